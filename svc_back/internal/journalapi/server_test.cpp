#include "svc_back/internal/journalapi/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/http/recorder.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "common/json/json.h"
#include "svc_back/internal/journalapi/csv_writer.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journal {
namespace {

using json::Json;
namespace fs = std::filesystem;

std::string ShaHex(const std::string& data) { return journalintegrity::Sha256Hex(data); }

std::string text_trim(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/journal_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/journals.sqlite";
    Open();
  }
  void TearDown() override {
    server_.reset();
    if (store_) store_->Close();
    fs::remove_all(dir_);
  }
  void Open() {
    auto store = db::openAndMigrate(path_, std::string(ACS_SOURCE_DIR) + "/svc_back/migrations/journals");
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = *store;
    auto s = Server::New(store_, path_, "migrations", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    server_->SetActorResolver([](const http::Request& r) {
      std::string op = r.headers.Get("X-Test-Operator");
      if (op.empty()) return Actor{};
      return Actor{"operator", op, "op" + op};
    });
    handler_ = server_->Handler();
  }

  struct Reply {
    int code;
    std::string body;
    Json json;
    http::Headers headers;
  };
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& op = "") {
    http::ResponseRecorder rec;
    http::Request req = http::NewRequest(method, target, body);
    if (!op.empty()) req.headers.Set("X-Test-Operator", op);
    handler_(rec, req);
    Reply r{rec.code(), rec.body(), Json(), rec.result_headers()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  }

  int64_t Append(EventInput in) {
    Status st = server_->AppendEvent(CancelToken(), std::move(in));
    EXPECT_TRUE(st.ok()) << st.message();
    auto row = store_->QueryRow("SELECT MAX(event_id) FROM journal_events");
    return (*row)->Int(0);
  }

  EventInput Simple(const std::string& type, int64_t ts_ms, std::string summary = "") {
    EventInput in;
    in.TypeCode = type;
    in.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts_ms));
    in.Summary = std::move(summary);
    return in;
  }

  // Recomputes every row hash from the stored columns, as verification does, and checks the links.
  void ExpectChainLinks(const std::string& start = "") {
    auto header = store_->QueryRow("SELECT genesis_hash, controller_serial, hash_v FROM journal_chain_header WHERE id = 1");
    ASSERT_TRUE(header.ok() && header->has_value());
    std::string prev = (*header)->Text(0);
    EXPECT_EQ(prev, ShaHex(std::string("vlx-journal-chain.v1\n") + (*header)->Text(1) + "\n1"));
    if (!start.empty()) prev = start;
    std::vector<journalintegrity::Row> rows;
    ASSERT_TRUE(store_->Query("SELECT event_id, ts_ms, controller_serial, category, domain, type_code, severity, result, "
                              "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, "
                              "link_changes_json, session_id, correlation_id, request_id, source_service, source_kind, "
                              "source_topic, row_hash, hash_v FROM journal_events ORDER BY event_id",
                              {}, [&](const db::Row& r) {
                                journalintegrity::Row row;
                                ScanRowColumns(r, &row);
                                row.ContextJSON = r.Text(13);
                                row.ChangesJSON = r.Text(14);
                                row.LinkChangesJSON = r.Text(15);
                                row.RowHash = r.Text(22);
                                row.HashV = static_cast<int>(r.Int(23));
                                rows.push_back(row);
                                return Status::Ok();
                              })
                    .ok());
    for (auto& row : rows) {
      ASSERT_TRUE(store_->Query("SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ?",
                                {row.EventID}, [&](const db::Row& r) {
                                  row.Refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
                                  return Status::Ok();
                                })
                      .ok());
      auto image = journalintegrity::CanonicalImage(row);
      ASSERT_TRUE(image.ok());
      EXPECT_EQ(row.HashV, 1);
      EXPECT_EQ(row.RowHash, ShaHex(prev + "\n" + *image)) << "event " << row.EventID;
      prev = row.RowHash;
    }
  }

  std::string dir_, path_;
  std::shared_ptr<db::Store> store_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
};

TEST_F(JournalTest, FirstAppendCreatesHeaderAndChains) {
  EventInput in = Simple("back.service_started", 1000);
  in.Result = "ok";
  in.Actor = {"service", "svc_back", "Сервис svc_back"};
  in.Refs = {{"service", "service", "svc_back", "svc_back"}};
  in.Context = Json{{"addr", "127.0.0.1:1"}};
  in.Source = {"svc_back", "process", "process:svc_back"};
  Append(in);
  auto head = store_->QueryRow("SELECT controller_serial, hash_v, genesis_hash FROM journal_chain_header");
  ASSERT_TRUE(head.ok() && head->has_value());
  EXPECT_EQ((*head)->Text(0), "CTRL-1");
  EXPECT_EQ((*head)->Int(1), 1);
  EXPECT_EQ((*head)->Text(2), "b048ba5d2c22257820340cd5c13a5dc2480551e8bb7e814669f3129694dcc4ff");
  for (int i = 0; i < 5; ++i) {
    EventInput e = Simple("pass.updated", 2000 + i, "Изменён пропуск <" + std::to_string(i) + ">");
    e.Refs = {{"", "pass", std::to_string(i), "P"}, {"operator", "operator", "7", "admin"}};
    e.ChangesBefore = Json{{"state", "a"}};
    e.ChangesAfter = Json{{"state", "b"}};
    e.Context = Json{{"b", 1}, {"a", "x&y"}};
    Append(e);
  }
  ExpectChainLinks();
}

TEST_F(JournalTest, ConcurrentAppendsStayLinear) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        EventInput e = Simple("device.comm_status", 0);
        e.Refs = {{"device", "device", std::to_string(t), ""}};
        EXPECT_TRUE(server_->AppendEvent(CancelToken(), e).ok());
      }
    });
  for (auto& th : threads) th.join();
  auto n = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ((*n)->Int(0), 100);
  ExpectChainLinks();
}

TEST_F(JournalTest, AppendDefaultsAndValidation) {
  struct Case {
    std::string type, result, severity_override;
    bool alarm_override;
    std::string want_error, want_result, want_severity;
    int want_alarm;
  };
  const Case cases[] = {
      {"no.such", "", "", false, "journal: unknown event type \"no.such\"", "", "", 0},
      {"device.card_read", "", "", false, "journal: live event type \"device.card_read\" cannot be persisted", "", "", 0},
      {"  pass.updated ", "", "", false, "", "ok", "notice", 0},
      {"access.observed", "", "", false, "", "observed", "notice", 0},
      {"back.service_started", "", "", false, "", "observed", "info", 0},
      {"pass.updated", "accepted", "", false, "journal: pass.updated: invalid result \"accepted\"", "", "", 0},
      {"access.denied", "denied", "critical", false, "", "denied", "critical", 0},
      {"access.denied", "denied", "info", false, "", "denied", "notice", 0},
      {"access.denied", "denied", "urgent", false, "journal: access.denied: invalid severity override \"urgent\"", "", "", 0},
      {"pass.updated", "", "urgent", false, "", "ok", "notice", 0},
      {"pass.updated", "", "", true, "", "ok", "notice", 1},
      {"access.tamper_started", "", "", false, "", "observed", "warning", 1},
  };
  for (const auto& c : cases) {
    EventInput in = Simple(c.type, 5000);
    in.Result = c.result;
    in.SeverityOverride = c.severity_override;
    in.AlarmOverride = c.alarm_override;
    auto before = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
    Status st = server_->AppendEvent(CancelToken(), in);
    if (!c.want_error.empty()) {
      EXPECT_EQ(st.message(), c.want_error) << c.type;
      auto after = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
      EXPECT_EQ((*before)->Int(0), (*after)->Int(0));
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.type << ": " << st.message();
    auto row = store_->QueryRow(
        "SELECT type_code, result, severity, alarm_relevant, summary, context_json, changes_json, link_changes_json "
        "FROM journal_events ORDER BY event_id DESC LIMIT 1");
    EXPECT_EQ((*row)->Text(0), text_trim(c.type));
    EXPECT_EQ((*row)->Text(1), c.want_result) << c.type;
    EXPECT_EQ((*row)->Text(2), c.want_severity) << c.type;
    EXPECT_EQ((*row)->Int(3), c.want_alarm) << c.type;
    EXPECT_FALSE((*row)->Text(4).empty());
    EXPECT_EQ((*row)->Text(5), "{}");
    EXPECT_EQ((*row)->Text(6), "[]");
    EXPECT_EQ((*row)->Text(7), "[]");
  }
  auto title = store_->QueryRow("SELECT summary FROM journal_events WHERE type_code = 'back.service_started'");
  EXPECT_EQ((*title)->Text(0), "Запущен сервер системы");

  EventInput no_serial = Simple("pass.updated", 1);
  auto s2 = Server::New(store_, path_, "", "");
  EXPECT_EQ((*s2)->AppendEvent(CancelToken(), no_serial).message(), "journal: missing controller serial");
  ExpectChainLinks();
}

TEST_F(JournalTest, RefsNormalisedAndChangesStored) {
  EventInput in = Simple("pass.updated", 7000, "  сводка ");
  in.Refs = {{"", "pass", "5", "first"}, {"pass", "pass", "5", "second"}, {"x", "", "1", ""}, {"x", "t", " ", ""},
             {" operator ", " operator ", " 7 ", " admin "}};
  in.ChangesBefore = Json{{"name", "a"}, {"secretKey", "s1"}, {"updatedAt", "t1"}};
  in.ChangesAfter = Json{{"name", "b"}, {"secretKey", "s2"}, {"updatedAt", "t2"}};
  in.ChangeLabels = {{"name", Json("b"), "Бэ"}};
  in.LinkSets = {{"tags", {{"tag", "a", ""}}, {{"tag", "b", "B"}}}};
  int64_t id = Append(in);
  std::vector<std::string> refs;
  ASSERT_TRUE(store_->Query("SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = ? ORDER BY rowid",
                            {id}, [&](const db::Row& r) {
                              refs.push_back(r.Text(0) + "|" + r.Text(1) + "|" + r.Text(2) + "|" + r.Text(3));
                              return Status::Ok();
                            })
                  .ok());
  EXPECT_EQ(refs, (std::vector<std::string>{"pass|pass|5|first", "operator|operator|7|admin"}));
  auto row = store_->QueryRow("SELECT summary, changes_json, link_changes_json FROM journal_events WHERE event_id = ?", {id});
  EXPECT_EQ((*row)->Text(0), "сводка");
  EXPECT_EQ((*row)->Text(1),
            R"([{"after":"b","afterLabel":"Бэ","before":"a","field":"name"},{"after":"***","before":"***","field":"secretKey"}])");
  EXPECT_EQ((*row)->Text(2),
            R"([{"op":"added","ref":{"id":"b","label":"B","type":"tag"},"relation":"tags"},)"
            R"({"op":"removed","ref":{"id":"a","type":"tag"},"relation":"tags"}])");
}

TEST_F(JournalTest, FailedAppendStoresNothingAndChainContinues) {
  Append(Simple("pass.updated", 1000));
  ASSERT_TRUE(store_->Exec("ALTER TABLE journal_event_refs RENAME TO refs_away").ok());
  EventInput bad = Simple("pass.updated", 2000);
  bad.Refs = {{"pass", "pass", "1", ""}};
  Status st = server_->AppendEvent(CancelToken(), bad);
  EXPECT_FALSE(st.ok());
  auto n = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ((*n)->Int(0), 1);
  ASSERT_TRUE(store_->Exec("ALTER TABLE refs_away RENAME TO journal_event_refs").ok());
  Append(bad);
  ExpectChainLinks();
}

TEST_F(JournalTest, FailedFirstAppendLeavesTheHeaderToTheNextOne) {
  ASSERT_TRUE(store_->Exec("ALTER TABLE journal_event_refs RENAME TO refs_away").ok());
  EventInput in = Simple("pass.updated", 1000);
  in.Refs = {{"pass", "pass", "1", ""}};
  EXPECT_FALSE(server_->AppendEvent(CancelToken(), in).ok());
  auto header = store_->QueryRow("SELECT COUNT(*) FROM journal_chain_header");
  EXPECT_EQ((*header)->Int(0), 0);
  ASSERT_TRUE(store_->Exec("ALTER TABLE refs_away RENAME TO journal_event_refs").ok());
  Append(in);
  Append(Simple("pass.updated", 2000));
  ExpectChainLinks();
}

// The severity, result and source filters are answered from indexes, not by a scan of the events;
// combinations of the event's columns are counted from one index without the rows.
TEST_F(JournalTest, FiltersOfTheQueryHaveTheirIndexes) {
  const std::pair<std::string, std::string> cases[] = {
      {"severity", "journal_events_by_severity"},
      {"result", "journal_events_by_result"},
      {"source_service", "journal_events_by_source"},
  };
  for (const auto& [column, index] : cases) {
    std::string plan;
    ASSERT_TRUE(store_
                    ->Query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM journal_events e WHERE e." + column + " IN (?)",
                            {std::string("x")},
                            [&](const db::Row& r) {
                              plan += r.Text(3) + "\n";
                              return Status::Ok();
                            })
                    .ok());
    EXPECT_NE(plan.find(index), std::string::npos) << column << ": " << plan;
  }
  // A count over several of those columns reads the index of all of them and no event row.
  std::string plan;
  ASSERT_TRUE(store_
                  ->Query("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM journal_events e INDEXED BY journal_events_by_facets "
                          "WHERE e.category IN (?) AND e.domain IN (?) AND e.severity IN (?) AND e.result IN (?) AND "
                          "e.source_service IN (?) AND e.type_code IN (?) AND e.ts_ms >= ? AND e.ts_ms <= ?",
                          {std::string("a"), std::string("b"), std::string("c"), std::string("d"), std::string("e"),
                           std::string("f"), int64_t(1), int64_t(2)},
                          [&](const db::Row& r) {
                            plan += r.Text(3) + "\n";
                            return Status::Ok();
                          })
                  .ok());
  EXPECT_NE(plan.find("COVERING INDEX journal_events_by_facets"), std::string::npos) << plan;
}

// A journal that held events before the text index came finds them once it is there.
TEST_F(JournalTest, SearchIndexCoversEventsStoredBefore) {
  server_.reset();
  store_->Close();
  fs::remove(path_);
  const fs::path early = dir_ + "/early";
  fs::create_directories(early);
  for (const auto& f : fs::directory_iterator(std::string(ACS_SOURCE_DIR) + "/svc_back/migrations/journals")) {
    if (f.path().filename().string() < "0004") fs::copy_file(f.path(), early / f.path().filename());
  }
  {
    auto old = db::openAndMigrate(path_, early.string());
    ASSERT_TRUE(old.ok()) << old.status().message();
    auto s = Server::New(*old, path_, "", "CTRL-1");
    ASSERT_TRUE(s.ok());
    EventInput in = Simple("pass.updated", 1000, "Старое событие");
    in.Refs = {{"person", "person", "1", "Сидоров"}};
    ASSERT_TRUE((*s)->AppendEvent(CancelToken(), in).ok());
    (*old)->Close();
  }
  Open();
  for (const char* needle : {"арое соб", "Сидоров"}) {
    ListEventsQuery q;
    q.Limit = 10;
    q.Filter.Search = needle;
    auto found = server_->ListEvents(*store_, q);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->TotalCount, 1) << needle;
  }
}

TEST_F(JournalTest, ChainContinuesOnSegmentRootAfterPrune) {
  Append(Simple("pass.updated", 1000));
  int64_t last = Append(Simple("pass.updated", 2000));
  auto root = store_->QueryRow("SELECT row_hash FROM journal_events WHERE event_id = ?", {last});
  std::string root_hash = (*root)->Text(0);
  ASSERT_TRUE(store_->Exec("INSERT INTO journal_segments (from_event_id, to_event_id, from_ts_ms, to_ts_ms, count, "
                           "prev_segment_root, root_hash, hash_v) VALUES (1, ?, 1000, 2000, 2, '', ?, 1)",
                           {last, root_hash})
                  .ok());
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events").ok());
  server_.reset();
  auto s = Server::New(store_, path_, "", "CTRL-1");
  server_ = std::move(s).value();
  ASSERT_TRUE(server_->AppendEvent(CancelToken(), Simple("pass.updated", 3000)).ok());
  auto row = store_->QueryRow("SELECT event_id, row_hash FROM journal_events");
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Int(0), last + 1);  // ids never repeat
  ExpectChainLinks(root_hash);  // the first remaining row chains on the newest segment's root
}

TEST_F(JournalTest, MissingRowHashRefusesAppend) {
  Append(Simple("pass.updated", 1000));
  ASSERT_TRUE(store_->Exec("UPDATE journal_events SET row_hash = ''").ok());
  server_.reset();
  server_ = std::move(Server::New(store_, path_, "", "CTRL-1")).value();
  Status st = server_->AppendEvent(CancelToken(), Simple("pass.updated", 2000));
  EXPECT_EQ(st.message(),
            "journal: chain head: journal head row has no row_hash (pre-integrity database, recreate journals.sqlite)");
}


TEST_F(JournalTest, OperationalStreamOverHttp) {
  server_->SetPermissionChecker([](const http::Request& r, const std::string& key) {
    return key == "equipment.devices.read" && r.headers.Get("X-Live") == "1";
  });
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  http::Server srv(opts, handler_);
  ASSERT_TRUE(srv.Listen().ok());
  std::thread serve([&] { srv.Serve().IgnoreError(); });
  auto open_stream = [&](const std::string& query, bool live) {
    auto c = std::make_unique<http::testing::RawConn>(srv.BoundAddress());
    c->Send("GET /api/v1/journal/stream/operational?" + query + " HTTP/1.1\r\nHost: x\r\n" +
            (live ? "X-Live: 1\r\n" : "") + "\r\n");
    auto hello = c->ReadUntil(": ok\n\n");
    EXPECT_TRUE(hello.has_value());
    if (hello) {
      EXPECT_NE(hello->find("text/event-stream"), std::string::npos);
    }
    return c;
  };
  auto with_live = open_stream("category=access&includeLiveOnlyEquipment=yes", true);
  auto without = open_stream("category=access&includeLiveOnlyEquipment=yes", false);
  for (int i = 0; i < 100 && server_->hub().ClientCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Append(Simple("person.updated", 1000, "audit-event"));
  JournalEvent live;
  live.Category = "live";
  live.Domain = "equipment";
  live.TypeCode = "device.card_read";
  live.Summary = "live-card";
  live.LiveOnly = true;
  live.LiveKey = "k1";
  server_->PublishEvent(live);
  Append(Simple("access.denied", 2000, "access-event"));

  auto got = with_live->ReadUntil("access-event");
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("\"liveOnly\":true"), std::string::npos);
  EXPECT_EQ(got->find("audit-event"), std::string::npos);
  EXPECT_NE(got->find("data: {\"eventId\":"), std::string::npos);
  auto other = without->ReadUntil("access-event");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->find("live-card"), std::string::npos);

  http::testing::RawConn post(srv.BoundAddress());
  post.Send("POST /api/v1/journal/stream/operational HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  auto answer = post.ReadUntil("\r\n");
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find("405"), std::string::npos);

  srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::milliseconds(200)).IgnoreError();
  serve.join();
}

// Fixture with a small journal for the query tests.
class QueryTest : public JournalTest {
 protected:
  void ExpectIndexedLikePlain(const std::vector<std::string>& queries);
  void SetUp() override {
    JournalTest::SetUp();
    EventInput a = Simple("access.denied", 1000, "Доступ запрещён 50%_off");
    a.Result = "denied";
    a.Refs = {{"person", "person", "7", "Иванов"}, {"access_object", "access_object", "3", "Дверь"}};
    a.Context = Json{{"reasonCode", "deny.schedule"}, {"side", "in"}};
    a.Source = {"svc_behavior", "mqtt", "t"};
    id_denied_ = Append(a);
    EventInput b = Simple("person.updated", 2000, "Изменена персона");
    b.Refs = {{"operator", "operator", "1", "admin"}, {"person", "person", "07", "Петров"}};
    b.Source = {"svc_back", "http", "api:/x"};
    id_person_ = Append(b);
    EventInput c = Simple("access.tamper_started", 3000, "Тампер");
    c.Refs = {{"device", "device", "9", "Считыватель"}};
    id_alarm_ = Append(c);
    EventInput d = Simple("device.comm_status", 3000, "Связь");
    d.SeverityOverride = "warning";
    d.Refs = {{"journal_event", "journal_event", std::to_string(id_denied_), ""}};
    id_tech_ = Append(d);
  }
  std::vector<int64_t> Ids(const Reply& r) {
    std::vector<int64_t> ids;
    for (const auto& item : r.json["items"]) ids.push_back(item["eventId"].get<int64_t>());
    return ids;
  }
  int64_t id_denied_, id_person_, id_alarm_, id_tech_;
};

TEST_F(QueryTest, ListFilters) {
  using V = std::vector<int64_t>;
  struct Case {
    std::string query;
    V want;
  };
  const Case cases[] = {
      {"", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"category=access", {id_alarm_, id_denied_}},
      {"category=audit,%20tech&category=", {id_tech_, id_person_}},
      {"domain=iam", {id_person_}},
      {"severity=warning", {id_tech_, id_alarm_}},
      {"result=denied", {id_denied_}},
      {"typeCode=person.updated&typeCode=access.denied", {id_person_, id_denied_}},
      {"sourceService=svc_behavior", {id_denied_}},
      {"scope=audit", {id_person_}},
      {"scope=audit:platform&scope=access", {id_alarm_, id_denied_}},
      {"scope=access:access_objects", {id_alarm_, id_denied_}},
      {"ref=person:7", {id_denied_}},
      {"ref=person:007", {}},
      {"refType=person&refId=07", {id_person_}},
      {"ref=journal_event:" + std::to_string(id_denied_), {id_tech_, id_denied_}},
      {"hasRefType=device", {id_alarm_, id_person_}},
      {"q=50%25_", {id_denied_}},
      {"q=%25", {id_denied_}},
      {"q=%D0%BF%D0%B5%D1%82%D1%80", {}},  // "петр": the store's LIKE folds ASCII only
      {"q=%D0%9F%D0%B5%D1%82%D1%80", {id_person_}},
      {"fromTsMs=2000&toTsMs=3000", {id_tech_, id_alarm_, id_person_}},
      {"fromTsMs=-5", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"cursor=0:0", {id_tech_, id_alarm_, id_person_, id_denied_}},
      {"cursor=3000:" + std::to_string(id_tech_), {id_alarm_, id_person_, id_denied_}},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/journal/events?" + c.query);
    ASSERT_EQ(r.code, 200) << c.query << " " << r.body;
    EXPECT_EQ(Ids(r), c.want) << c.query;
    EXPECT_EQ(r.json["totalCount"].get<int64_t>(), static_cast<int64_t>(c.query.starts_with("cursor=3000") ? 4 : c.want.size()))
        << c.query;
  }
}

// The rows, counts and cursors of every query, page by page, equal those of the plain conditions
// on a store without the text and reference-type indexes (a second handle on the same file reads
// as an archive does).
void QueryTest::ExpectIndexedLikePlain(const std::vector<std::string>& queries) {
  auto plain = db::openAndMigrate(path_, std::string(ACS_SOURCE_DIR) + "/svc_back/migrations/journals");
  ASSERT_TRUE(plain.ok());
  for (const auto& query : queries) {
    for (int64_t limit : {1, 100}) {
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      std::string cursor;
      for (int page = 0; page < 10; ++page) {
        ListEventsQuery q;
        ASSERT_TRUE(ParseListEventsQuery(ValuesFromQuery(query + (cursor.empty() ? "" : "&cursor=" + cursor)), &q).ok());
        q.Limit = limit;
        auto indexed = server_->ListEvents(*store_, q);
        auto like = server_->ListEvents(**plain, q);
        ASSERT_TRUE(indexed.ok() && like.ok()) << (indexed.ok() ? like.status() : indexed.status()).message();
        std::vector<int64_t> a, b;
        for (const auto& e : indexed->Items) a.push_back(e.EventID);
        for (const auto& e : like->Items) b.push_back(e.EventID);
        EXPECT_EQ(a, b);
        EXPECT_EQ(indexed->TotalCount, like->TotalCount);
        EXPECT_EQ(indexed->NextCursor, like->NextCursor);
        cursor = like->NextCursor;
        if (cursor.empty()) break;
      }
    }
  }
  (*plain)->Close();
}

// The text index only narrows a search and the reference-type index only orders the walk: the
// events found are those the plain conditions find on a store without either (a second handle on
// the same file reads as an archive does), page by page.
TEST_F(QueryTest, IndexedShapesKeepTheRows) {
  Append(Simple("pass.updated", 4000, R"(Сказал "да" и OFF)"));
  EventInput late = Simple("access.granted", 2000, "Проход");
  late.Refs = {{"device", "device", "9", "Считыватель"}, {"person", "person", "7", "Иванов"}};
  Append(late);
  std::vector<std::string> queries;
  for (const char* needle : {"50%25_", "%25", "_", "%D0%BF%D0%B5%D1%82%D1%80", "%D0%9F%D0%B5%D1%82%D1%80",
                             "%D0%94%D0%B2%D0%B5%D1%80%D1%8C", "%D0%B2%D0%B5%D1%80%D1%8C", "%D0%94%D0%92%D0%95%D0%A0%D0%AC",
                             "%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2%20%D0%94%D0%B2", "off", "OFF", "Off", "%22%D0%B4%D0%B0%22",
                             "%22", "%D1%8C", "zz%20top", "%FF%D0%94%D0%B2%D0%B5%D1%80%D1%8C",
                             // longer than the pieces a search examines: "Доступ запрещён 50%_off"
                             "%D0%94%D0%BE%D1%81%D1%82%D1%83%D0%BF%20%D0%B7%D0%B0%D0%BF%D1%80%D0%B5%D1%89%D1%91%D0%BD%2050%25_off"}) {
    queries.push_back(std::string("q=") + needle);
  }
  for (const char* filter :
       {"hasRefType=device", "hasRefType=device,person", "hasRefType=device&hasRefType=device", "hasRefType=nothing",
        "hasRefType=person&category=access", "hasRefType=device&category=audit", "hasRefType=person&fromTsMs=2000",
        "hasRefType=person&toTsMs=2000", "hasRefType=journal_event&q=%D0%A1%D0%B2", "hasRefType=device&mark=x",
        "hasRefType=person", "hasRefType=person,device", "hasRefType=person&hasRefType=person", "q=%D1%8C&category=access",
        "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&category=audit", "q=%D0%A1%D0%BA%D0%B0%D0%B7%D0%B0%D0%BB%0A%22",
        "q=%D0%B0%0A%D0%B0&fromTsMs=1000", "q=%D1%8C&hasRefType=person", "ref=person:7", "ref=person:7,device:9",
        "ref=person:7&ref=person:07", "refType=person&refId=7&ref=device:9", "ref=person:7&category=access",
        "ref=journal_event:1&ref=person:7", "ref=journal_event:x", "category=access&severity=warning",
        "severity=info,warning&result=granted&fromTsMs=1500", "scope=access&sourceService=svc_behavior",
        "domain=iam&typeCode=person.updated&toTsMs=3000", "category=tech&domain=iam",
        "scope=access&scope=audit:iam", "scope=access:access_objects&scope=access&scope=tech:equipment&severity=info"}) {
    queries.push_back(filter);
  }
  ExpectIndexedLikePlain(queries);
}

// An object that many events refer to is paged by walking its type's events in time order; the
// events come in a time order that differs from their ids.
TEST_F(QueryTest, ManyReferencesKeepTheRows) {
  Status st = store_->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < 2600; ++i) {
      auto id = tx.ExecReturningId(
          "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
          "summary) VALUES (?, 'C', 'access', 'access_objects', 'access.granted', 'info', 'granted', 'x')",
          {int64_t(10000 + (i * 7919) % 2600 / 3)});
      if (!id.ok()) return id.status();
      ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id) VALUES (?, 'p', "
                                  "'person', ?)",
                                  {*id, std::to_string(i % 5 == 0 ? 2 : 1)}));
      if (i % 3 == 0) {
        ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id) VALUES (?, "
                                    "'d', 'device', '9')",
                                    {*id}));
      }
    }
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectIndexedLikePlain({"ref=person:1", "ref=person:1,person:2", "ref=person:2", "ref=person:1&ref=device:9",
                          "ref=person:7&ref=person:1", "hasRefType=device"});
}

// A combination of the event's columns that few events match is paged from the index of those
// columns; the rows, their order (ties in time included) and the counts stay those of the plain
// conditions.
TEST_F(QueryTest, FewMatchesOfSeveralColumnsKeepTheRows) {
  Status st = store_->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < 2600; ++i) {
      const bool rare = i % 700 == 5 || i % 700 == 6;
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
          "source_service, summary) VALUES (?, 'C', ?, 'access_objects', 'access.granted', ?, ?, 'svc_x', 'x')",
          {int64_t(10000 + i / 2), i % 2 ? "access" : "tech", rare ? "critical" : "info", i % 3 ? "ok" : "granted"}));
    }
    return Status::Ok();
  });
  ASSERT_TRUE(st.ok()) << st.message();
  ExpectIndexedLikePlain({"severity=critical&result=ok", "severity=critical&result=ok,granted&category=access",
                          "severity=critical&sourceService=svc_x&fromTsMs=10100", "scope=tech&scope=audit&severity=critical",
                          "severity=warning&result=ok"});
}

// Counts kept per filter follow appends (older timestamps included), marks and pruning.
TEST_F(QueryTest, TotalCountFollowsTheJournal) {
  auto total = [&](const std::string& query) {
    Reply r = Do("GET", "/api/v1/journal/events?" + query);
    EXPECT_EQ(r.code, 200) << r.body;
    return r.json["totalCount"].get<int64_t>();
  };
  EXPECT_EQ(total("category=access"), 2);
  EXPECT_EQ(total("category=access&limit=1"), 2);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 1);  // "Дверь"
  Append(Simple("access.denied", 500, "Дверь заперта"));   // an older timestamp, a newer id
  Append(Simple("pass.updated", 6000));
  EXPECT_EQ(total("category=access"), 3);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 2);
  EXPECT_EQ(total(""), 6);
  EXPECT_EQ(total("mark=m1"), 0);
  ASSERT_EQ(Do("PUT", "/api/v1/journal/events/" + std::to_string(id_alarm_) + "/marks/m1").code, 200);
  EXPECT_EQ(total("mark=m1"), 1);
  // Pruning removes the oldest events.
  ASSERT_TRUE(store_->Exec("DELETE FROM journal_events WHERE event_id <= ?", {id_denied_}).ok());
  EXPECT_EQ(total("category=access"), 2);
  EXPECT_EQ(total("q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C"), 1);
  auto rows = store_->QueryRow("SELECT COUNT(*) FROM journal_events");
  EXPECT_EQ(total(""), (*rows)->Int(0));  // the mark's audit event joined, the denied event went
}

TEST_F(QueryTest, ListErrors) {
  struct Case {
    std::string query, error;
  };
  const Case cases[] = {
      {"category=Access", "invalid category \"Access\""},
      {"domain=moon", "invalid domain \"moon\""},
      {"severity=x", "invalid severity \"x\""},
      {"result=x", "invalid result \"x\""},
      {"scope=nope", "invalid scope category \"nope\""},
      {"scope=audit:", "invalid scope domain \"audit:\""},
      {"ref=person", "invalid ref \"person\" (want type:id)"},
      {"refType=person", "refType and refId must be provided together"},
      {"limit=0", "invalid limit"},
      {"limit=501", "invalid limit"},
      {"limit=x", "invalid limit"},
      {"fromTsMs=x", "invalid fromTsMs"},
      {"toTsMs=1.5", "invalid toTsMs"},
      {"cursor=1:2:3", "invalid cursor"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/api/v1/journal/events?" + c.query);
    EXPECT_EQ(r.code, 400) << c.query;
    EXPECT_EQ(r.json["error"], c.error) << c.query;
  }
  EXPECT_EQ(Do("POST", "/api/v1/journal/events").code, 405);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?archive=s1").code, 404);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/1/marks").code, 404);
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/1/x/y/z").code, 404);
}

TEST_F(QueryTest, PagingAndSingleEvent) {
  Reply p1 = Do("GET", "/api/v1/journal/events?limit=2");
  EXPECT_EQ(Ids(p1), (std::vector<int64_t>{id_tech_, id_alarm_}));
  ASSERT_TRUE(p1.json.contains("nextCursor"));
  EXPECT_EQ(p1.json["nextCursor"], "3000:" + std::to_string(id_alarm_));
  Reply p2 = Do("GET", "/api/v1/journal/events?limit=2&cursor=" + p1.json["nextCursor"].get<std::string>());
  EXPECT_EQ(Ids(p2), (std::vector<int64_t>{id_person_, id_denied_}));
  EXPECT_FALSE(p2.json.contains("nextCursor"));
  EXPECT_EQ(Do("GET", "/api/v1/journal/events?limit=4").json.contains("nextCursor"), false);

  Reply one = Do("GET", "/api/v1/journal/events/" + std::to_string(id_denied_));
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(one.json["typeCode"], "access.denied");
  EXPECT_EQ(one.json["display"]["side"], "Вход");
  EXPECT_EQ(one.json["display"]["reasonText"], "Доступ запрещён: вне разрешённого расписания");
  EXPECT_EQ(one.json["refs"].size(), 2u);
  EXPECT_EQ(one.json["refs"][0]["role"], "access_object");  // ordered by role
  EXPECT_FALSE(one.json.contains("marks"));
  EXPECT_FALSE(one.json.contains("alarmRelevant"));
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/999").code, 404);
  for (const char* bad : {"abc", "0", "-1", ""}) {
    Reply r = Do("GET", std::string("/api/v1/journal/events/") + bad + (std::string(bad).empty() ? "x" : ""));
    EXPECT_EQ(r.code, 400) << bad;
  }
}

TEST_F(QueryTest, AlarmsAcknowledge) {
  Reply list = Do("GET", "/api/v1/journal/alarms");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(Ids(list), (std::vector<int64_t>{id_alarm_}));
  EXPECT_EQ(list.json["totalCount"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms?archive=x").code, 400);
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge").code, 405);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_person_) + "/acknowledge").json["error"],
            "event is not alarm-relevant");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/999/acknowledge").code, 404);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/1/acknowledge", "{bad").json["error"], "invalid request body");

  Reply ack = Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge",
                 R"({"comment":"  проверено "})", "5");
  ASSERT_EQ(ack.code, 200) << ack.body;
  EXPECT_EQ(ack.json["acknowledged"], true);
  Reply again = Do("POST", "/api/v1/journal/alarms/" + std::to_string(id_alarm_) + "/acknowledge");
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.json["error"], "alarm already acknowledged");
  EXPECT_EQ(Do("GET", "/api/v1/journal/alarms").json["totalCount"], 0);

  Reply evt = Do("GET", "/api/v1/journal/events?typeCode=alarm.acknowledged");
  ASSERT_EQ(evt.json["items"].size(), 1u);
  const Json& e = evt.json["items"][0];
  EXPECT_EQ(e["summary"], "Тревога принята оператором: Тампер");
  EXPECT_EQ(e["context"]["comment"], "проверено");
  EXPECT_EQ(e["actorId"], "5");
  EXPECT_EQ(e["refs"].size(), 2u);

  // Group: two new alarms, one already acknowledged, repeats collapse.
  int64_t a2 = Append(Simple("access.breach_started", 4000, "Взлом"));
  int64_t a3 = Append(Simple("access.passage_extra", 4001, "Лишний"));
  std::string ids = std::to_string(a2) + "," + std::to_string(a2) + "," + std::to_string(a3) + "," + std::to_string(id_alarm_);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[0]})").json["error"], "invalid event id");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[]})").json["error"], "eventIds is required");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", "").json["error"], "invalid request body");
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[999,)" + std::to_string(a2) + "]}").json["error"],
            "event 999 not found");
  std::string many = "[";
  for (int i = 1; i <= 201; ++i) many += (i > 1 ? "," : "") + std::to_string(i);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":)" + many + "]}").json["error"],
            "too many event ids (max 200)");
  Reply group = Do("POST", "/api/v1/journal/alarms/acknowledge",
                   R"({"eventIds":[)" + ids + R"(],"participant":{"type":"person","id":"7","label":"Иванов"}})", "5");
  ASSERT_EQ(group.code, 200) << group.body;
  EXPECT_EQ(group.json["acknowledged"], Json::array({a2, a3}));
  EXPECT_EQ(group.json["alreadyAcknowledged"], Json::array({id_alarm_}));
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/" + std::to_string(a3) + "/acknowledge").code, 409);
  EXPECT_EQ(Do("POST", "/api/v1/journal/alarms/acknowledge", R"({"eventIds":[)" + ids + "]}").code, 409);
  Reply last = Do("GET", "/api/v1/journal/events?typeCode=alarm.acknowledged&limit=1");
  EXPECT_EQ(last.json["items"][0]["summary"], "Групповое принятие тревог оператором (Иванов): 2");
  EXPECT_EQ(last.json["items"][0]["context"]["groupSize"], 2);
  ExpectChainLinks();
}

TEST_F(QueryTest, Marks) {
  std::string base = "/api/v1/journal/events/" + std::to_string(id_person_) + "/marks/";
  Reply add = Do("PUT", base + "%20incident-1%20", "", "5");
  ASSERT_EQ(add.code, 200) << add.body;
  EXPECT_EQ(add.json["tag"], "incident-1");
  EXPECT_EQ(add.json["added"], true);
  EXPECT_EQ(Do("PUT", base + "incident-1", "", "5").json["added"], false);
  EXPECT_EQ(Do("PUT", "/api/v1/journal/events/" + std::to_string(id_denied_) + "/marks/Alpha").code, 200);
  EXPECT_EQ(Do("PUT", base + "beta").code, 200);
  EXPECT_EQ(Do("GET", base + "beta").code, 405);
  EXPECT_EQ(Do("PUT", base + "x?archive=s").code, 400);
  EXPECT_EQ(Do("PUT", "/api/v1/journal/events/999/marks/x").json["error"], "event not found");
  std::string cyr64, cyr65;
  for (int i = 0; i < 64; ++i) cyr64 += "ж";
  cyr65 = cyr64 + "ж";
  EXPECT_EQ(Do("PUT", base + cyr64).code, 200);
  EXPECT_EQ(Do("PUT", base + cyr65).json["error"], "invalid mark tag");
  EXPECT_EQ(Do("PUT", base + "%20%20").json["error"], "invalid mark tag");

  Reply tags = Do("GET", "/api/v1/journal/marks");
  ASSERT_EQ(tags.code, 200);
  std::vector<std::string> names;
  for (const auto& t : tags.json["items"]) names.push_back(t["tag"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "incident-1", cyr64}));

  Reply marked = Do("GET", "/api/v1/journal/events?mark=incident-1&mark=Alpha");
  EXPECT_EQ(Ids(marked), (std::vector<int64_t>{id_person_, id_denied_}));
  Reply one = Do("GET", "/api/v1/journal/events/" + std::to_string(id_person_));
  ASSERT_TRUE(one.json.contains("marks"));
  EXPECT_EQ(one.json["marks"][1]["tag"], "incident-1");
  EXPECT_EQ(one.json["marks"][1]["createdBy"], "op5");
  EXPECT_FALSE(one.json["marks"][1]["createdAt"].get<std::string>().empty());

  Reply del = Do("DELETE", base + "incident-1", "", "5");
  EXPECT_EQ(del.json["removed"], true);
  EXPECT_EQ(Do("DELETE", base + "incident-1").json["removed"], false);
  Reply audits = Do("GET", "/api/v1/journal/events?typeCode=journal.mark.added,journal.mark.removed&limit=500");
  EXPECT_EQ(audits.json["totalCount"], 5);  // 4 adds, 1 remove
  const Json& removed = audits.json["items"][0];
  EXPECT_EQ(removed["summary"], "Снята метка «incident-1» с события журнала №" + std::to_string(id_person_));
  EXPECT_EQ(removed["refs"].size(), 2u);
  ExpectChainLinks();
}

// A journal that refuses appends (a full disk, say): the mark is stored, and the answer says its
// record failed instead of reporting success.
TEST_F(QueryTest, MarksWhoseRecordFailsAnswerTheFailure) {
  ASSERT_TRUE(store_
                  ->Exec("CREATE TRIGGER refuse_marks BEFORE INSERT ON journal_events "
                         "WHEN NEW.type_code LIKE 'journal.mark.%' BEGIN SELECT RAISE(ABORT, 'disk is full'); END;")
                  .ok());
  const std::string mark = "/api/v1/journal/events/" + std::to_string(id_person_) + "/marks/held";
  for (const char* method : {"PUT", "DELETE"}) {
    Reply r = Do(method, mark, "", "5");
    EXPECT_EQ(r.code, 500) << method << " " << r.body;
    EXPECT_NE(r.json.value("error", "").find("change stored, but its journal record failed"), std::string::npos)
        << r.body;
    auto row = store_->QueryRow("SELECT COUNT(*) FROM journal_event_marks WHERE tag = 'held'");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Int(0), std::string(method) == "PUT" ? 1 : 0) << method;
  }
  ExpectChainLinks();
}

TEST_F(QueryTest, MetaHealthSchema) {
  Reply meta = Do("GET", "/api/v1/journal/meta?archive=x");
  ASSERT_EQ(meta.code, 200);
  EXPECT_EQ(meta.json["types"].size(), 218u);
  EXPECT_EQ(meta.json["domains"][2], "presence");
  EXPECT_EQ(meta.json["dictionary"]["version"], "journal-display.v3");
  bool live_seen = false;
  for (const auto& t : meta.json["types"])
    if (t["typeCode"] == "device.card_read") live_seen = t["liveOnly"] == true && !t.contains("alarm");
  EXPECT_TRUE(live_seen);
  EXPECT_EQ(Do("POST", "/api/v1/journal/meta").code, 405);
  Reply health = Do("DELETE", "/health");
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.json["status"], "ok");
  EXPECT_EQ(health.json["databasePath"], path_);
  Reply schema = Do("GET", "/schema");
  ASSERT_EQ(schema.code, 200);
  bool found = false;
  for (const auto& t : schema.json["tables"]) found |= t["name"] == "journal_events";
  EXPECT_TRUE(found);
}

// A small RFC 4180 reader, to check that the export parses back.
std::vector<std::vector<std::string>> ParseCsv(const std::string& s, char sep) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, in_quotes = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        cell.push_back(c);
      }
    } else if (c == '"' && cell.empty() && !quoted) {
      in_quotes = quoted = true;
    } else if (c == sep) {
      row.push_back(cell);
      cell.clear();
      quoted = false;
    } else if (c == '\n') {
      row.push_back(cell);
      rows.push_back(row);
      row.clear();
      cell.clear();
      quoted = false;
    } else {
      cell.push_back(c);
    }
  }
  return rows;
}

TEST_F(QueryTest, CsvExportRoundTrip) {
  EventInput tricky = Simple("person.updated", 5000, "=SUM(A1);\"quoted\", line\nbreak");
  tricky.Actor = {"operator", "3", ""};
  tricky.Refs = {{"person", "person", "11", "@evil"}, {"person", "person", "12", " "}};
  tricky.Context = Json{{"side", "out"}, {"obj", {{"b", 1}, {"a", "<"}}}, {"n", -5}, {"empty", ""}};
  int64_t tid = Append(tricky);

  Reply r = Do("POST", "/api/v1/journal/events/export",
               R"({"participants":["person"," ","person"],"contextFields":["side","obj","n","empty","missing"],)"
               R"("category":["audit","access"]})",
               "5");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition").rfind("attachment; filename=\"journal-export-", 0), 0u);
  ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
  auto rows = ParseCsv(r.body.substr(3), ';');
  ASSERT_EQ(rows.size(), 5u);  // header + 4 events (tricky, tamper, person, denied)
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Дата/время", "Тип", "Категория", "Важность", "Результат", "Актор",
                                                "Сводка", "Персона", "Сторона объекта доступа", "obj", "n", "empty",
                                                "missing"}));
  const auto& t = rows[1];
  EXPECT_EQ(t[0], "01.01.1970 00:00:05");
  EXPECT_EQ(t[1], "Изменена персона");
  EXPECT_EQ(t[2], "Аудит");
  EXPECT_EQ(t[3], "Внимание");
  EXPECT_EQ(t[4], "Успешно");
  EXPECT_EQ(t[5], "operator:3");
  EXPECT_EQ(t[6], "'=SUM(A1);\"quoted\", line\nbreak");  // formula neutralised
  EXPECT_EQ(t[7], "'@evil; 12");
  EXPECT_EQ(t[8], "Выход");
  EXPECT_EQ(t[9], "{\"a\":\"\\u003c\",\"b\":1}");
  EXPECT_EQ(t[10], "'-5");
  EXPECT_EQ(t[11], "\"\"");
  EXPECT_EQ(t[12], "");
  EXPECT_EQ(rows[4][1], "Доступ запрещён");
  EXPECT_EQ(rows[4][4], "Запрещено");

  // Raw mode with ",".
  Reply raw = Do("POST", "/api/v1/journal/events/export", R"({"valuesMode":"raw","delimiter":",","typeCode":["access.denied"]})");
  auto raw_rows = ParseCsv(raw.body.substr(3), ',');
  ASSERT_EQ(raw_rows.size(), 2u);
  EXPECT_EQ(raw_rows[1][1], "access.denied");
  EXPECT_EQ(raw_rows[1][4], "denied");
  EXPECT_EQ(raw_rows[1][6], "Доступ запрещён 50%_off");

  // The export journals itself.
  Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created");
  ASSERT_EQ(ev.json["items"].size(), 2u);
  const Json& first = ev.json["items"][1];
  EXPECT_EQ(first["summary"], "Выполнен экспорт событий журнала (строк: 4)");
  EXPECT_EQ(first["context"]["columns"], 13);
  EXPECT_EQ(first["context"]["participants"], Json::array({"person"}));
  EXPECT_EQ(first["context"]["filter"], "category=audit,access");
  EXPECT_EQ(first["refs"][0]["type"], "operator");
  EXPECT_EQ(ev.json["items"][0]["refs"][0]["id"], "svc_back");
  (void)tid;
}

TEST_F(QueryTest, CsvExportErrors) {
  struct Case {
    std::string body, error;
  };
  std::string many = "[";
  for (int i = 0; i < 65; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]";
  const Case cases[] = {
      {"", "invalid json: EOF"},
      {R"({"delimiter":"|"})", "delimiter must be ';' or ','"},
      {R"({"delimiter":";;"})", "delimiter must be ';' or ','"},
      {R"({"valuesMode":"Raw"})", "valuesMode must be \"localized\" or \"raw\""},
      {R"({"contextFields":)" + many + "}", "too many columns (max 64 participants and 64 context fields)"},
      {R"({"category":["nope"]})", "invalid category \"nope\""},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/api/v1/journal/events/export", c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    EXPECT_EQ(r.json["error"], c.error) << c.body;
  }
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/export").code, 405);
  Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created");
  EXPECT_EQ(ev.json["totalCount"], 0);
}

// An answer whose client goes away after `limit` bytes.
class DroppingWriter : public http::ResponseRecorder {
 public:
  explicit DroppingWriter(size_t limit) : limit_(limit) {}
  bool Write(std::string_view data) override {
    if (written_ + data.size() > limit_) return false;
    written_ += data.size();
    return ResponseRecorder::Write(data);
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

class BulkExportTest : public QueryTest {
 protected:
  // `n` more device.comm_status events at ts 10001..10000+n, written directly (the export does not
  // look at the chain).
  void Bulk(int n) {
    Status st = store_->Exec(
        "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
        "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
        "session_id, correlation_id, request_id, source_service, source_kind, source_topic, row_hash, hash_v) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT 10000 + i, 'CTRL-1', 'tech', 'equipment', 'device.comm_status', 'info', 'observed', 0, '', '', '', "
        "'bulk ' || i, '{}', '[]', '[]', '', '', '', 'svc_behavior', 'mqtt', 't', 'x', 1 FROM n",
        {int64_t(n)});
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Json LastExportRecord() {
    Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created&limit=1");
    return ev.json["items"].empty() ? Json() : ev.json["items"][0];
  }
};

TEST_F(BulkExportTest, MoreThanTheRowLimitEndsWithAMarkerRowAndSaysSoInTheJournal) {
  Bulk(50001);  // with the fixture's own device.comm_status event: 50002 matching
  Reply r = Do("POST", "/api/v1/journal/events/export", R"({"typeCode":["device.comm_status"],"valuesMode":"raw"})");
  ASSERT_EQ(r.code, 200);
  auto rows = ParseCsv(r.body.substr(3), ';');
  ASSERT_EQ(rows.size(), 1u + 50000u + 1u);
  EXPECT_EQ(rows[1][6], "bulk 50001");  // newest first
  EXPECT_EQ(rows[50000][6], "bulk 2");
  const auto& marker = rows.back();
  ASSERT_EQ(marker.size(), rows[0].size());
  EXPECT_EQ(marker[0], "… выгружены первые 50000 событий из 50002; сузьте фильтр для полной выгрузки …");
  for (size_t i = 1; i < marker.size(); ++i) EXPECT_EQ(marker[i], "");
  Json rec = LastExportRecord();
  EXPECT_EQ(rec["summary"], "Выполнен экспорт событий журнала (строк: 50000 из 50002)");
  EXPECT_EQ(rec["context"]["truncated"], true);
  EXPECT_EQ(rec["context"]["rowCount"], 50000);
  EXPECT_EQ(rec["context"]["totalCount"], 50002);
  EXPECT_FALSE(rec["context"].contains("aborted"));

  // Exactly the limit: every row, no marker, not truncated.
  Reply exact = Do("POST", "/api/v1/journal/events/export",
                   R"({"typeCode":["device.comm_status"],"fromTsMs":10002,"valuesMode":"raw"})");
  auto exact_rows = ParseCsv(exact.body.substr(3), ';');
  ASSERT_EQ(exact_rows.size(), 1u + 50000u);
  EXPECT_EQ(exact_rows.back()[6], "bulk 2");
  rec = LastExportRecord();
  EXPECT_EQ(rec["summary"], "Выполнен экспорт событий журнала (строк: 50000)");
  EXPECT_FALSE(rec["context"].contains("truncated"));
}

TEST_F(BulkExportTest, AClientThatGoesAwayAbortsTheFileAndTheJournalSaysSo) {
  Bulk(3000);
  DroppingWriter w(64 * 1024);
  http::Request req = http::NewRequest("POST", "/api/v1/journal/events/export", R"({"typeCode":["device.comm_status"]})");
  handler_(w, req);
  EXPECT_EQ(w.code(), 200);  // the answer had begun
  EXPECT_LE(w.body().size(), 64u * 1024);
  Json rec = LastExportRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["context"]["aborted"], true);
  EXPECT_EQ(rec["context"]["totalCount"], 3001);
  EXPECT_LT(rec["context"]["rowCount"].get<int64_t>(), 3001);
  EXPECT_FALSE(rec["context"].contains("truncated"));

  // A client gone before the first byte: nothing written, still journaled as aborted.
  DroppingWriter none(0);
  http::Request again = http::NewRequest("POST", "/api/v1/journal/events/export", "{}");
  handler_(none, again);
  rec = LastExportRecord();
  EXPECT_EQ(rec["context"]["aborted"], true);
  EXPECT_EQ(rec["context"]["rowCount"], 0);
}

TEST(CsvCell, Quoting) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""}, {"plain", "plain"}, {"a;b", "\"a;b\""}, {"a,b", "a,b"}, {"q\"q", "\"q\"\"q\""},
      {" lead", "\" lead\""}, {"\\.", "\"\\.\""}, {"=1+1", "'=1+1"}, {"+7", "'+7"}, {"@x", "'@x"},
      {"-", "'-"}, {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""}, {"line\r\nx", "\"line\r\nx\""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvWriter::FormatCell(c.in, ';'), c.want) << c.in;
}

TEST(HubTest, SlowClientLosesOverflowThenResumes) {
  Hub hub;
  auto q = hub.Subscribe();
  auto make = [](int64_t id) {
    JournalEvent e;
    e.EventID = id;
    return HubMessage{std::make_shared<const JournalEvent>(e), std::make_shared<const std::string>("x")};
  };
  for (int i = 1; i <= 130; ++i) hub.Broadcast(make(i));
  EXPECT_EQ(q->Queued(), 128u);
  for (int i = 0; i < 128; ++i) q->TryPop();
  hub.Broadcast(make(131));
  auto m = q->TryPop();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->value.event->EventID, 131);
  hub.Unsubscribe(q);
  EXPECT_EQ(hub.ClientCount(), 0u);
}

TEST(StreamFilter, MatchesLikeTheList) {
  JournalEvent e;
  e.EventID = 42;
  e.Category = "access";
  e.Domain = "access_objects";
  e.Summary = "Проход ПЕТРОВА";
  e.Refs = {{"person", "person", "7", "Петров"}};
  EventFilter f;
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f.Search = "петрова";
  EXPECT_TRUE(MatchesEventFilter(e, f));  // any letter case, Cyrillic included
  f = {};
  f.Refs = {{"journal_event", "42"}};
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f.Refs = {{"person", "07"}};
  EXPECT_FALSE(MatchesEventFilter(e, f));
  f = {};
  f.HasRefTypes = {"device"};
  EXPECT_FALSE(MatchesEventFilter(e, f));
  e.Category = "audit";
  EXPECT_TRUE(MatchesEventFilter(e, f));
  f = {};
  f.Scopes = {{"audit", "iam"}};
  EXPECT_FALSE(MatchesEventFilter(e, f));
}

}  // namespace
}  // namespace acs::journal
