// End-to-end checks of the access runtime in the real tolm-server with a real broker: an
// anti-passback entry seen by the next decision, a condition reaching the permissions store
// through the outbox and coming back by the reseed after a restart, a quota debit lowering the
// remaining uses once, a presence interval closed and journaled, an operator's door mode journaled,
// announced and seen on the current-access stream, a deleted person's live state purged, and no
// acknowledged passage lost when the program is killed in the middle of a burst.
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/backend_test.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;
using testing::LoopbackAddress;
using testing::RawHttpClient;
using testing::WaitUntil;

class AccessRuntimeE2ETest : public testing::BackendTest {
 protected:
  // The outbox is drained every 100 ms instead of every 5 s, so its rows arrive soon.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        StartBackend("access-runtime-e2e-observer", "  accessRuntime:\n    outboxDrainMs: 100\n"));
  }

  HttpReply Runtime(const std::string& method, const std::string& path,
                    const std::string& body = "", const std::vector<std::string>& headers = {}) {
    Result<HttpReply> r =
        headers.empty()
            ? server_->ServiceRequest(method, "/api/access-runtime/api/v1" + path, body)
            : server_->Request(method, "/api/access-runtime/api/v1" + path, body, headers);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }
  Json RuntimeJSON(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    HttpReply r = Runtime(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return ParseJson(r.body);
  }
  std::shared_ptr<db::Store> Perm() {
    auto s = db::Store::Open(server_->data_dir() + "/db/permissions.sqlite");
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : nullptr;
  }
  int64_t PermInt(const std::string& sql) {
    auto s = Perm();
    if (!s) return -1;
    auto row = s->QueryRow(sql);
    int64_t v = row.ok() && *row ? (*row)->Int(0) : -1;
    s->Close();
    return v;
  }
  struct JournalRow {
    std::string actor_type, summary;
    Json context;
  };
  std::vector<JournalRow> Journal(const std::string& type) {
    std::vector<JournalRow> out;
    auto st = db::Store::Open(server_->data_dir() + "/db/journals.sqlite");
    if (!st.ok()) return out;
    (*st)
        ->Query(
            "SELECT actor_type, summary, context_json FROM journal_events WHERE type_code=? ORDER "
            "BY event_id;",
            {type},
            [&](const db::Row& r) {
              out.push_back({r.Text(0), r.Text(1), ParseJson(r.Text(2))});
              return Status::Ok();
            })
        .IgnoreError();
    (*st)->Close();
    return out;
  }
  std::vector<std::string> OperatorCookie() {
    auto r = server_->Request("POST", "/api/auth/api/v1/login",
                              R"({"login":"admin","password":"908172"})",
                              {"Content-Type: application/json"});
    EXPECT_TRUE(r.ok() && r->status == 200);
    if (!r.ok()) return {};
    const std::string& cookie = r->headers["set-cookie"];
    const std::string prefix = "vlx_operator_session=";
    size_t at = cookie.find(prefix);
    if (at == std::string::npos) return {};
    std::vector<std::string> h = {"Cookie: " + cookie.substr(at, cookie.find(';', at) - at),
                                  "Content-Type: application/json"};
    auto changed =
        server_->Request("POST", "/api/auth/api/v1/me/password",
                         R"({"currentPassword":"908172","newPassword":"Admin-Pass-2024!"})", h);
    EXPECT_TRUE(changed.ok() && changed->status == 200);
    return h;
  }
};

TEST_F(AccessRuntimeE2ETest, PassagesConditionsQuotaPresenceAndSessions) {
  // Anti-passback: the entry is recorded once; the next decision finds the person inside.
  const std::string entry =
      R"({"sourceEventId":"acc-1","perimeter":"Office","personId":7,"direction":"in"})";
  EXPECT_EQ(RuntimeJSON("POST", "/apb/passage", entry)["applied"], true);
  EXPECT_EQ(RuntimeJSON("POST", "/apb/passage", entry)["applied"], false);
  Json occupancy = RuntimeJSON("GET", "/apb/occupancy?perimeter=Office");
  ASSERT_EQ(occupancy["items"].size(), 1u);
  EXPECT_EQ(occupancy["items"][0]["personId"], 7);

  // A person and a pass with three uses in the permissions store (their routes are not served yet).
  {
    auto perm = Perm();
    ASSERT_TRUE(
        perm->Exec("INSERT INTO persons (person_id, display_name) VALUES (7, 'Анна');").ok());
    ASSERT_TRUE(perm->Exec("INSERT INTO passes (pass_id, person_id, number, remaining_uses) VALUES "
                           "(42, 7, 'A-42', 3);")
                    .ok());
    ASSERT_TRUE(
        perm->Exec("INSERT INTO presence_zones (name, label) VALUES ('store', 'Склад');").ok());
    perm->Close();
  }

  // A condition reaches the permissions store through the outbox.
  Json set = RuntimeJSON(
      "POST", "/conditions/set",
      R"({"sourceEventId":"acc-2","personId":7,"condition":"briefed","validUntil":"2099-01-01T03:00:00+03:00"})");
  EXPECT_EQ(set["validUntil"], "2099-01-01T00:00:00Z");
  EXPECT_TRUE(WaitUntil([&] {
    return PermInt(
               "SELECT COUNT(*) FROM person_conditions WHERE person_id=7 AND "
               "condition_name='briefed' AND "
               "expires_at='2099-01-01T00:00:00Z';") == 1;
  }));

  // A quota debit lowers the remaining uses exactly once, however often it is sent.
  const std::string exit_passage =
      R"({"sourceEventId":"acc-3","passId":42,"personId":7,"accessObjectId":1,"direction":"out","rules":["canteen"]})";
  EXPECT_EQ(RuntimeJSON("POST", "/quota-spend/passage", exit_passage)["results"][0]["action"],
            "debited");
  EXPECT_EQ(RuntimeJSON("POST", "/quota-spend/passage", exit_passage)["results"][0]["action"],
            "debited");
  EXPECT_EQ(RuntimeJSON("GET", "/pass-counter?passId=42")["effective"], 2);
  EXPECT_TRUE(WaitUntil(
      [&] { return PermInt("SELECT remaining_uses FROM passes WHERE pass_id=42;") == 2; }));
  // Its journal record follows through the journal drain.
  EXPECT_TRUE(WaitUntil([&] { return !Journal("access.quota_debited").empty(); }));
  EXPECT_EQ(Journal("access.quota_debited").size(), 1u);

  // A presence interval closed by the exit is journaled once.
  RuntimeJSON("POST", "/presence/passage",
              R"({"sourceEventId":"acc-4","zone":"store","personId":7,"direction":"in"})");
  const std::string out =
      R"({"sourceEventId":"acc-5","zone":"store","personId":7,"direction":"out"})";
  EXPECT_EQ(RuntimeJSON("POST", "/presence/passage", out)["inside"], false);
  RuntimeJSON("POST", "/presence/passage", out);
  EXPECT_TRUE(WaitUntil([&] { return !Journal("presence.interval_closed").empty(); }));
  auto closed = Journal("presence.interval_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].summary, "Закрыт интервал учёта присутствия: Склад");
  EXPECT_EQ(closed[0].context["closedBy"], "passage");

  // An operator blocks a door: journaled with the operator, announced, seen on the stream.
  auto cookie = OperatorCookie();
  ASSERT_FALSE(cookie.empty());
  RawHttpClient stream(LoopbackAddress(server_->port()));
  ASSERT_TRUE(stream.GetStream("/api/access-runtime/api/v1/current-access/events", {cookie[0]}));
  ASSERT_TRUE(stream.WaitForText("event: snapshot"));
  EXPECT_NE(stream.text().find("\"perimeterName\":\"Office\""), std::string::npos);
  HttpReply put = Runtime("PUT", "/ao-sessions/5",
                          R"({"sessionType":"door_blocked","startedAtMs":1000})", cookie);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(stream.WaitForText("\"sessionType\":\"door_blocked\""));
  auto modes = Journal("ao_session.updated");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].actor_type, "operator");
  auto note =
      inbox_.Wait("FEMO/perm_change/" + serial_ + "/ao_session_change", 1,
                  [](const Json& m) { return m["payload"]["sessionType"] == "door_blocked"; });
  EXPECT_EQ(note.size(), 1u);
  Json sessions = RuntimeJSON("GET", "/ao-sessions");
  ASSERT_EQ(sessions["items"].size(), 1u);
  EXPECT_EQ(sessions["controllerSerial"], serial_);

  // A fresh runtime store is reseeded from the permissions store at start and agrees with it.
  ASSERT_EQ(server_->Stop(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(server_->data_dir() + "/db/access_runtime.sqlite" +
                            std::string(suffix));
  }
  ASSERT_TRUE(server_->Restart().ok());
  Json conds = RuntimeJSON("GET", "/conditions?personId=7");
  ASSERT_EQ(conds["items"].size(), 1u);
  EXPECT_EQ(conds["items"][0]["condition"], "briefed");
  EXPECT_EQ(conds["items"][0]["validUntil"], "2099-01-01T00:00:00Z");
  EXPECT_EQ(RuntimeJSON("GET", "/pass-counter?passId=42")["effective"], 2);
  EXPECT_NE(server_->ReadLog().find("access_runtime: reseeded 1 person condition(s)"),
            std::string::npos);

  // Deleting the person in the permissions API purges the live state of the person and the pass.
  RuntimeJSON("POST", "/apb/passage",
              R"({"sourceEventId":"acc-6","perimeter":"Office","personId":7,"direction":"in"})");
  auto deleted = server_->ServiceRequest("DELETE", "/api/perm/api/v1/persons/7");
  ASSERT_TRUE(deleted.ok());
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_EQ(RuntimeJSON("GET", "/apb/occupancy?perimeter=Office")["items"].size(), 0u);
  EXPECT_EQ(RuntimeJSON("GET", "/conditions?personId=7")["items"].size(), 0u);
  EXPECT_EQ(RuntimeJSON("GET", "/pass-counter?passId=42")["hasCounter"], false);
}

TEST_F(AccessRuntimeE2ETest, KillDuringBurstLosesNoAcknowledgedPassage) {
  struct Acknowledged {
    Mutex mu;
    std::set<int64_t> persons GUARDED_BY(mu);
  } acked;
  std::atomic<int64_t> next{1};
  std::atomic<bool> stop{false};
  auto sender = [&] {
    while (!stop) {
      const int64_t person = next++;
      const std::string body = R"({"sourceEventId":"burst-)" + std::to_string(person) +
                               R"(","perimeter":"Burst","personId":)" + std::to_string(person) +
                               R"(,"direction":"in"})";
      auto r = server_->ServiceRequest("POST", "/api/access-runtime/api/v1/apb/passage", body);
      if (r.ok() && r->status == 200) {
        MutexLock lock(acked.mu);
        acked.persons.insert(person);
      }
    }
  };
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; i++) senders.emplace_back(sender);
  EXPECT_TRUE(WaitUntil([&] {
    MutexLock lock(acked.mu);
    return acked.persons.size() >= 100;
  }));
  EXPECT_EQ(server_->Stop(9), 128 + 9);
  stop = true;
  for (auto& t : senders) t.join();
  std::set<int64_t> acknowledged;
  {
    MutexLock lock(acked.mu);
    acknowledged = acked.persons;
  }
  ASSERT_TRUE(server_->Restart().ok());
  Json occupancy = RuntimeJSON("GET", "/apb/occupancy?perimeter=Burst");
  std::set<int64_t> stored;
  for (const auto& it : occupancy["items"]) stored.insert(it["personId"].get<int64_t>());
  std::vector<int64_t> lost;
  for (int64_t p : acknowledged)
    if (!stored.count(p)) lost.push_back(p);
  EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged passages lost of "
                            << acknowledged.size();
  EXPECT_GE(acknowledged.size(), 100u);
}

}  // namespace
}  // namespace acs
