// Fixtures of the journal server tests: a migrated temporary journal store, the server on it with a
// test actor resolver, requests through its handler, and a recomputation of the hash chain;
// QueryTest adds a small journal of four events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/recorder.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journalapi::testing {

using json::Json;

namespace fs = std::filesystem;

inline std::string ShaHex(const std::string& data) { return journalintegrity::Sha256Hex(data); }

// SetUp opens the store and builds the server on it; handler_ comes from that server, so a new
// server needs a new handler, and Open() replaces all three together. The server member is dropped
// before its store is closed.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time zone is fixed before the store and the server exist, so results that depend on
    // local time are the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    dir_ = stores_.dir();
    path_ = stores_.Path("journals");
    Open();
  }
  void TearDown() override {
    server_.reset();
    // store_ is null when an assertion ended SetUp early, and TearDown still runs then.
    if (store_) store_->Close();
  }
  // May be called again in a test, once the earlier server is reset and its store closed. A failed
  // ASSERT leaves only this helper, not the calling test.
  void Open() {
    auto store = stores_.Open("journals");
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = *store;
    auto s = Server::New(store_, path_, "migrations", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    server_->SetActorResolver([](const http::Request& r) {
      // The request header names the actor: "5" becomes an operator with id "5" and label "op5".
      // Without the header the actor is empty.
      std::string op = r.headers.Get("X-Test-Operator");
      if (op.empty()) return Actor{};
      return Actor{"operator", op, "op" + op};
    });
    handler_ = server_->Handler();
  }
  // Replaces the journal with an empty one migrated only by the shipped migrations whose file names
  // sort below `first_left_out` ("0004": a journal as it was before the fourth came); the test
  // fills it and calls Open() to bring it up to date.
  Result<std::shared_ptr<db::Store>> OpenEmptyJournalBefore(const std::string& first_left_out) {
    // The server goes first because it works on the store, and the store is closed before its file
    // is removed.
    server_.reset();
    store_->Close();
    fs::remove(path_);
    // Use this once per test: copy_file throws when the target from an earlier call is already
    // there.
    const fs::path early = dir_ + "/early";
    fs::create_directories(early);
    for (const auto& f : fs::directory_iterator(db::testing::MigrationsDir("journals"))) {
      // Names compare as text: "0003_x.sql" sorts below "0004" and is copied, while "0004_y.sql"
      // is longer than "0004", sorts above it and stays out.
      if (f.path().filename().string() < first_left_out)
        fs::copy_file(f.path(), early / f.path().filename());
    }
    return stores_.Open("journals", early.string());
  }
  // Appends `events` to such an empty journal through a server of its own, then brings the journal
  // up to date with Open().
  void AppendToJournalBefore(const std::string& first_left_out,
                             const std::vector<EventInput>& events) {
    // This store and server are local; the members stay unusable until the Open() at the end.
    auto old = OpenEmptyJournalBefore(first_left_out);
    ASSERT_TRUE(old.ok()) << old.status().message();
    auto s = Server::New(*old, path_, "", "CTRL-1");
    ASSERT_TRUE(s.ok());
    for (const auto& in : events) ASSERT_TRUE((*s)->AppendEvent(CancelToken(), in).ok());
    (*old)->Close();
    Open();
  }

  // `json` stays null when the body does not parse, so a test can still check the code and the raw
  // body.
  struct Reply {
    int code;
    std::string body;
    Json json;
    http::Headers headers;
  };
  // Calls the handler directly, without a socket. A non-empty `op` makes the request come from
  // that operator through the resolver set in Open().
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& op = "") {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, target, body);
    if (!op.empty()) req.headers.Set("X-Test-Operator", op);
    handler_(rec, req);
    Reply r{rec.code(), rec.body(), Json(), rec.result_headers()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  }

  // Returns the id of the new event as the greatest in the table, which holds only while nothing
  // else appends at the same time.
  int64_t Append(EventInput in) {
    Status st = server_->AppendEvent(CancelToken(), std::move(in));
    EXPECT_TRUE(st.ok()) << st.message();
    auto row = store_->QueryRow("SELECT MAX(event_id) FROM journal_events");
    return (*row)->Int(0);
  }

  // The time counts from the Unix epoch, so 1000 is one second after it. Fields not set here keep
  // their defaults for the test to fill in.
  EventInput Simple(const std::string& type, int64_t ts_ms, std::string summary = "") {
    EventInput in;
    in.type_code = type;
    in.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts_ms));
    in.summary = std::move(summary);
    return in;
  }

  // Recomputes every row hash from the stored columns, as verification does, and checks the links.
  void ExpectChainLinks(const std::string& start = "") {
    auto header = store_->QueryRow(
        "SELECT genesis_hash, controller_serial, hash_v FROM journal_chain_header WHERE id = 1");
    ASSERT_TRUE(header.ok() && header->has_value());
    std::string prev = (*header)->Text(0);
    // The genesis hash covers three lines without a final line break: the chain tag, the
    // controller serial and "1".
    EXPECT_EQ(prev, ShaHex(std::string("vlx-journal-chain.v1\n") + (*header)->Text(1) + "\n1"));
    // A given `start` replaces the genesis hash as predecessor, for a journal whose first row
    // continues an earlier chain.
    if (!start.empty()) prev = start;
    std::vector<journalintegrity::Row> rows;
    ASSERT_TRUE(store_
                    ->Query("SELECT event_id, ts_ms, controller_serial, category, domain, "
                            "type_code, severity, result, "
                            "alarm_relevant, actor_type, actor_id, actor_label, summary, "
                            "context_json, changes_json, "
                            "link_changes_json, session_id, correlation_id, request_id, "
                            "source_service, source_kind, "
                            "source_topic, row_hash, hash_v FROM journal_events ORDER BY event_id",
                            {},
                            [&](const db::Row& r) {
                              journalintegrity::Row row;
                              // The column numbers below follow the SELECT list, and
                              // ScanRowColumns reads from the same row: a column added in the
                              // middle shifts them all.
                              ScanRowColumns(r, &row);
                              row.context_json = r.Text(13);
                              row.changes_json = r.Text(14);
                              row.link_changes_json = r.Text(15);
                              row.row_hash = r.Text(22);
                              row.hash_v = static_cast<int>(r.Int(23));
                              rows.push_back(row);
                              return Status::Ok();
                            })
                    .ok());
    // The references are part of the hashed image, so they must be loaded before it is built.
    for (auto& row : rows) {
      ASSERT_TRUE(
          store_
              ->Query(
                  "SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ?",
                  {row.event_id},
                  [&](const db::Row& r) {
                    row.refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
                    return Status::Ok();
                  })
              .ok());
      auto image = journalintegrity::CanonicalImage(row);
      ASSERT_TRUE(image.ok());
      EXPECT_EQ(row.hash_v, 1);
      EXPECT_EQ(row.row_hash, ShaHex(prev + "\n" + *image)) << "event " << row.event_id;
      // The next link starts from the stored hash, not the computed one, so a bad row is reported
      // at its own event and does not make every later row fail.
      prev = row.row_hash;
    }
  }

  // Declared first and therefore destroyed last, after the store and the server that use its
  // files.
  db::testing::TempStores stores_{"journal_test"};
  std::string dir_, path_;
  std::shared_ptr<db::Store> store_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

// Fixture with a small journal for the query tests.
class QueryTest : public JournalTest {
 protected:
  void ExpectIndexedLikePlain(const std::vector<std::string>& queries);
  void SetUp() override {
    // The base must run first, since Append needs its server.
    JournalTest::SetUp();
    // The summary holds "%" and "_", the wildcards of SQL LIKE, so a search for them as plain text
    // can be tested.
    EventInput a = Simple("access.denied", 1000, "Доступ запрещён 50%_off");
    a.result = "denied";
    a.refs = {{"person", "person", "7", "Иванов"},
              {"access_object", "access_object", "3", "Дверь"}};
    a.context = Json{{"reasonCode", "deny.schedule"}, {"side", "in"}};
    a.source = {"svc_behavior", "mqtt", "t"};
    id_denied_ = Append(a);
    EventInput b = Simple("person.updated", 2000, "Изменена персона");
    // Person "07" differs from the "7" of the first event as text but equals it as a number, which
    // tells the two kinds of comparison apart.
    b.refs = {{"operator", "operator", "1", "admin"}, {"person", "person", "07", "Петров"}};
    b.source = {"svc_back", "http", "api:/x"};
    id_person_ = Append(b);
    EventInput c = Simple("access.tamper_started", 3000, "Тампер");
    c.refs = {{"device", "device", "9", "Считыватель"}};
    id_alarm_ = Append(c);
    // Shares its time with the event before, so only the event id can order the two. It refers to
    // the first event by id, which is why that one must be appended earlier.
    EventInput d = Simple("device.comm_status", 3000, "Связь");
    d.severity_override = "warning";
    d.refs = {{"journal_event", "journal_event", std::to_string(id_denied_), ""}};
    id_tech_ = Append(d);
  }
  // Keeps the order of the reply, so tests can check sorting as well as content.
  std::vector<int64_t> Ids(const Reply& r) {
    std::vector<int64_t> ids;
    for (const auto& item : r.json["items"]) ids.push_back(item["eventId"].get<int64_t>());
    return ids;
  }
  int64_t id_denied_, id_person_, id_alarm_, id_tech_;
};

}  // namespace acs::journalapi::testing
