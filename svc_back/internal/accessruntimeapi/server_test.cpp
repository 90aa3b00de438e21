#include "svc_back/internal/accessruntimeapi/server.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/recorder.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_back/internal/accessruntimeapi/background.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/registry/registry.h"

namespace acs::accessruntimeapi {
namespace {

using json::Json;

// Keeps what the real journal would accept (its own registry decides).
class RecordingJournal : public journalapi::EventAppender {
 public:
  Status AppendEvent(const CancelToken&, journalapi::EventInput in) override {
    static const Result<journalapi::registry::Registry> registry = journalapi::registry::Load();
    if (!registry.ok()) return registry.status();
    auto checked =
        registry->Classify(in.type_code, in.result, in.severity_override, in.alarm_override);
    if (!checked.ok()) {
      ADD_FAILURE() << "the journal refuses the event: " << checked.status().message();
      return checked.status();
    }
    MutexLock lock(mu);
    if (!fail_with.ok()) return fail_with;
    events.push_back(std::move(in));
    return Status::Ok();
  }
  std::vector<journalapi::EventInput> Of(const std::string& type) {
    MutexLock lock(mu);
    std::vector<journalapi::EventInput> out;
    for (const auto& e : events)
      if (e.type_code == type) out.push_back(e);
    return out;
  }
  Mutex mu;
  std::vector<journalapi::EventInput> events GUARDED_BY(mu);
  // When set, every append fails with it and nothing is kept (a full disk, a closed journal).
  Status fail_with GUARDED_BY(mu) = Status::Ok();
};

struct Reply {
  int status = 0;
  Json body;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    runtime_db_ = Open("access_runtime");
    perm_db_ = Open("permissions");
    hw_db_ = Open("config");
    store_ = std::make_unique<accessruntime::Store>(runtime_db_, "rt");
    ASSERT_TRUE(store_->InitNode("3905", "active").ok());
    server_ = std::make_unique<Server>(store_.get(), "3905");
    server_->SetContextDBs(perm_db_, hw_db_);
    server_->SetJournalAppender(&journal_);
    server_->SetActorResolver([](const http::Request& r) {
      std::string op = r.headers.Get("X-Test-Operator");
      return op.empty() ? journalapi::Actor{} : journalapi::Actor{"operator", op, "op" + op};
    });
    server_->SetPermChangePublisher([this](const std::string& type, const std::string& payload) {
      published_.push_back(type + " " + payload);
    });
    handler_ = server_->Handler();
  }
  void TearDown() override {
    server_.reset();
    store_.reset();
    for (auto* s : {&runtime_db_, &perm_db_, &hw_db_}) (*s)->Close();
  }
  std::shared_ptr<db::Store> Open(const std::string& name) {
    auto s = stores_.Open(name);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return *s;
  }
  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::string& operator_id = "") {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest(method, target, body);
    if (!operator_id.empty()) req.headers.Set("X-Test-Operator", operator_id);
    handler_(rec, req);
    Reply r{rec.code(), nullptr};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.body = *parsed;
    return r;
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(perm_db_->Exec(sql).ok()) << sql; }
  int64_t RuntimeCount(const std::string& sql) {
    auto r = runtime_db_->QueryRow(sql);
    return r.ok() && *r ? (*r)->Int(0) : -1;
  }

  db::testing::TempStores stores_{"accessruntimeapi"};
  std::shared_ptr<db::Store> runtime_db_, perm_db_, hw_db_;
  std::unique_ptr<accessruntime::Store> store_;
  std::unique_ptr<Server> server_;
  RecordingJournal journal_;
  std::vector<std::string> published_;
  http::Handler handler_;
};

TEST_F(ServerTest, RouterMethodsAndMissingStore) {
  struct Case {
    std::string method, path;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"GET", "/api/v1/nothing", 404},
                                         {"GET", "/api/v1/conditions/", 404},
                                         {"HEAD", "/api/v1/apb/occupancy", 405},
                                         {"DELETE", "/api/v1/pass-counter", 405},
                                         {"GET", "/api/v1/apb/passage", 405},
                                         {"POST", "/api/v1/conditions", 405},
                                         {"POST", "/api/v1/current-access/events", 405},
                                         {"POST", "/api/v1/ao-sessions/7", 405},
                                         {"GET", "/api/v1/ao-sessions/0", 400},
                                         {"PUT", "/api/v1/ao-sessions/abc", 400},
                                         {"DELETE", "/api/v1/ao-sessions/7/x", 400},
                                         {"DELETE", "/api/v1/ao-sessions/-5", 400}}) {
    EXPECT_EQ(Do(c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  Server bare(nullptr, "3905");
  handler_ = bare.Handler();
  for (const Case& c : std::vector<Case>{{"GET", "/api/v1/apb/occupancy", 503},
                                         {"DELETE", "/api/v1/apb/occupancy", 503},
                                         {"DELETE", "/api/v1/pass-counter", 405},
                                         {"GET", "/api/v1/quota-debit", 405},
                                         {"POST", "/api/v1/quota-debit", 503},
                                         {"GET", "/api/v1/ao-sessions/x", 503},
                                         {"GET", "/api/v1/current-access/events", 503}}) {
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 503) {
      EXPECT_EQ(r.body["error"], "access_runtime store unavailable");
    }
  }
  bare.SweepQuotaSpendHolds(CancelToken(), std::chrono::system_clock::now());  // does nothing
}

TEST_F(ServerTest, WriteValidation) {
  struct Case {
    std::string path, body, error;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/v1/apb/passage", "", "EOF"},
           {"/api/v1/apb/passage", R"({"extra":1})", "json: unknown field \"extra\""},
           {"/api/v1/apb/passage", R"({"personId":"7"})", ""},
           {"/api/v1/apb/passage", R"({"perimeter":"P"})", "sourceEventId is required"},
           {"/api/v1/apb/passage", R"({"sourceEventId":"e","personId":1})",
            "perimeter is required"},
           {"/api/v1/apb/passage", R"({"sourceEventId":"e","perimeter":"P"})",
            "personId is required"},
           {"/api/v1/apb/passage",
            R"({"sourceEventId":"e","perimeter":"P","personId":1,"direction":"exit"})",
            "direction must be in or out"},
           {"/api/v1/apb/reset", R"({"perimeter":" "})", "perimeter is required"},
           {"/api/v1/presence/passage", R"({"sourceEventId":"e","personId":1})",
            "zone is required"},
           {"/api/v1/presence/session", R"({"zone":"Z","personId":1})", "sessionKey is required"},
           {"/api/v1/presence/reset", R"({})", "zone is required"},
           {"/api/v1/conditions/set", R"({"sourceEventId":"e","personId":1})",
            "condition is required"},
           {"/api/v1/conditions/set",
            R"({"sourceEventId":"e","condition":"c","personId":1,"validUntil":"soon"})",
            "invalid validUntil"},
           {"/api/v1/conditions/clear", R"({"condition":"c"})", "personId is required"},
           {"/api/v1/quota-debit", R"({"sourceEventId":"e"})", "passId is required"},
           {"/api/v1/quota-spend/passage", R"({"sourceEventId":"e","passId":1,"direction":"x"})",
            "direction must be in|out"},
       }) {
    Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(RuntimeCount("SELECT COUNT(*) FROM runtime_event_log;"), 0);
  for (const char* q : {"abc", "0", "-5"}) {
    EXPECT_EQ(Do("GET", std::string("/api/v1/conditions?personId=") + q).body["error"],
              "invalid personId");
  }
  EXPECT_EQ(Do("GET", "/api/v1/pass-counter?passId=x").body["error"], "passId is required");
}

TEST_F(ServerTest, AntiPassbackEntryRefusalInputsAndReset) {
  const std::string in =
      R"({"sourceEventId":"ev1","perimeter":" P ","personId":7,"direction":"IN","lastAoId":3})";
  Reply first = Do("POST", "/api/v1/apb/passage", in);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(
      first.body.dump(),
      R"({"applied":true,"opId":"ev1:apb:enter:P","perimeter":"P","personId":7,"direction":"in","inside":true})");
  Reply again = Do("POST", "/api/v1/apb/passage", in);
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.body["applied"]);
  EXPECT_EQ(again.body["opId"], "ev1:apb:enter:P");
  EXPECT_EQ(RuntimeCount("SELECT COUNT(*) FROM runtime_event_log;"), 1);

  Reply list = Do("GET", "/api/v1/apb/occupancy?perimeter=P");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["lastAoId"], 3);
  EXPECT_EQ(Do("GET", "/api/v1/apb/occupancy?perimeter=Q").body.dump(),
            R"({"perimeter":"Q","items":[]})");

  // Same source event, exit: another op id, applied.
  Reply out = Do("POST", "/api/v1/apb/passage",
                 R"({"sourceEventId":"ev1","perimeter":"P","personId":7,"direction":"out"})");
  EXPECT_TRUE(out.body["applied"]);
  EXPECT_FALSE(out.body["inside"]);

  // Two resets without an op id are both applied with the same reply id; an operator's is
  // journaled.
  Do("POST", "/api/v1/apb/passage",
     R"({"sourceEventId":"ev2","perimeter":"P","personId":7,"direction":"in"})");
  Reply reset = Do("POST", "/api/v1/apb/reset", R"({"perimeter":"P"})", "5");
  EXPECT_EQ(reset.body.dump(),
            R"({"applied":true,"opId":"apb:reset:P:0","perimeter":"P","personId":0})");
  EXPECT_TRUE(Do("POST", "/api/v1/apb/reset", R"({"perimeter":"P"})").body["applied"]);
  EXPECT_EQ(Do("GET", "/api/v1/apb/occupancy").body["items"].size(), 0u);
  auto audits = journal_.Of("apb.reset");
  ASSERT_EQ(audits.size(), 1u);  // the service-token reset is not an operator action
  EXPECT_EQ(audits[0].actor.id, "5");
  EXPECT_EQ(audits[0].refs[0].role, "operator");

  // The auto-clear sweep forgets entries older than the perimeter's age.
  Exec("INSERT INTO perimeters (name, auto_clear_after_sec) VALUES ('P', 60), ('Keep', 0);");
  Do("POST", "/api/v1/apb/passage",
     R"({"sourceEventId":"ev3","perimeter":"P","personId":8,"direction":"in"})");
  Do("POST", "/api/v1/apb/passage",
     R"({"sourceEventId":"ev3","perimeter":"Keep","personId":8,"direction":"in"})");
  const auto now = std::chrono::system_clock::now();
  server_->SweepStaleAPBOccupancy(now);
  EXPECT_EQ(Do("GET", "/api/v1/apb/occupancy").body["items"].size(), 2u);
  server_->SweepStaleAPBOccupancy(now + std::chrono::seconds(61));
  Reply left = Do("GET", "/api/v1/apb/occupancy");
  ASSERT_EQ(left.body["items"].size(), 1u);
  EXPECT_EQ(left.body["items"][0]["perimeterName"], "Keep");
}

TEST_F(ServerTest, ConditionsSetListClearAndSweep) {
  Reply set = Do(
      "POST", "/api/v1/conditions/set",
      R"({"sourceEventId":"e1","personId":7,"condition":" VIP ","validUntil":"2099-01-01T03:00:00+03:00"})",
      "5");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["validUntil"], "2099-01-01T00:00:00Z");
  EXPECT_EQ(set.body["opId"], "e1:condition:set:7:VIP");
  EXPECT_FALSE(
      Do("POST", "/api/v1/conditions/set",
         R"({"sourceEventId":"e1","personId":7,"condition":"VIP","validUntil":"2099-01-01T00:00:00Z"})")
          .body["applied"]);
  // Four seconds: long enough to be listed on a slow (sanitized) build, short enough for the sweep
  // five seconds ahead to find it expired.
  Reply ttl = Do("POST", "/api/v1/conditions/set",
                 R"({"sourceEventId":"e2","personId":7,"condition":"short","ttlSec":4})");
  EXPECT_FALSE(ttl.body["validUntil"].get<std::string>().empty());
  Reply forever = Do("POST", "/api/v1/conditions/set",
                     R"({"sourceEventId":"e3","personId":8,"condition":"c"})");
  EXPECT_EQ(forever.body["validUntil"], "");

  Reply mine = Do("GET", "/api/v1/conditions?personId=7");
  EXPECT_EQ(mine.body["personId"], 7);
  ASSERT_EQ(mine.body["items"].size(), 2u);
  EXPECT_EQ(mine.body["items"][0]["condition"], "VIP");
  EXPECT_EQ(mine.body["items"][0]["value"], "active");
  Reply all = Do("GET", "/api/v1/conditions");
  EXPECT_FALSE(all.body.contains("personId"));
  EXPECT_EQ(all.body["items"].size(), 3u);

  // A condition past its validity disappears at once; the sweep deletes it later.
  server_->SweepExpiredConditionOverlays(std::chrono::system_clock::now() +
                                         std::chrono::seconds(5));
  EXPECT_EQ(Do("GET", "/api/v1/conditions?personId=7").body["items"].size(), 1u);

  // A clear without a source event is applied at every call, each with its own outbox row.
  Reply c1 = Do("POST", "/api/v1/conditions/clear", R"({"personId":7,"condition":"VIP"})", "5");
  Reply c2 = Do("POST", "/api/v1/conditions/clear", R"({"personId":7,"condition":"VIP"})");
  EXPECT_TRUE(c1.body["applied"]);
  EXPECT_TRUE(c2.body["applied"]);
  EXPECT_NE(c1.body["opId"], c2.body["opId"]);
  EXPECT_EQ(c1.body["opId"].get<std::string>().rfind("manual:", 0), 0u);
  EXPECT_EQ(RuntimeCount("SELECT COUNT(*) FROM runtime_outbox WHERE kind='condition.clear';"), 2);
  EXPECT_EQ(journal_.Of("person.condition.set").size(), 1u);
  EXPECT_EQ(journal_.Of("person.condition.cleared").size(), 1u);
}

TEST_F(ServerTest, QuotaSpendHoldsDebitsAndCounters) {
  Exec("INSERT INTO persons (person_id, display_name) VALUES (7, 'Ann');");
  Exec(
      "INSERT INTO passes (pass_id, person_id, number, remaining_uses) VALUES (42, 7, 'A-42', 5);");
  Exec(
      "INSERT INTO quota_rules (name, label, grace_sec) VALUES ('lunch', 'Обед', 60), ('gate', '', "
      "0);");
  auto spend = [&](const std::string& ev, const std::string& dir, const std::string& rules) {
    return Do("POST", "/api/v1/quota-spend/passage",
              R"({"sourceEventId":")" + ev +
                  R"(","passId":42,"personId":7,"accessObjectId":3,"direction":")" + dir +
                  R"(","rules":)" + rules + "}");
  };
  EXPECT_EQ(spend("e0", "in", R"([" ",""])").body.dump(), R"({"results":[]})");
  EXPECT_EQ(spend("e1", "in", R"([" lunch "])").body.dump(),
            R"({"results":[{"rule":"lunch","action":"hold_set"}]})");
  EXPECT_EQ(spend("e2", "out", R"(["lunch"])").body["results"][0]["action"], "hold_cleared");
  // Its repeat is answered the same and spends nothing.
  EXPECT_EQ(spend("e2", "out", R"(["lunch"])").body["results"][0]["action"], "hold_cleared");
  // An exit without a hold spends one use once, however often it is repeated.
  EXPECT_EQ(spend("e3", "OUT", R"(["lunch"])").body["results"][0]["action"], "debited");
  EXPECT_EQ(spend("e3", "out", R"(["lunch"])").body["results"][0]["action"], "debited");
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 1u);
  auto debits = journal_.Of("access.quota_debited");
  ASSERT_EQ(debits.size(), 1u);
  EXPECT_EQ(debits[0].summary, "Списан проход по пропуску: A-42");
  EXPECT_EQ((*debits[0].context)["quotaTrigger"], "exit");
  EXPECT_EQ((*debits[0].context)["quotaRuleLabel"], "Обед");

  // The decision read seeds a pass that the start-up seeding never saw: 5 uses less the debit
  // still waiting in the outbox.
  Reply counter = Do("GET", "/api/v1/pass-counter?passId=42");
  EXPECT_EQ(counter.body["hasCounter"], true);
  EXPECT_EQ(counter.body["effective"], 4);
  EXPECT_EQ(counter.body["counterCode"], "remaining_uses");
  // The drain applies the debit to the permissions store once; the overlay agrees.
  DrainOutboxOnce(store_.get(), perm_db_.get());
  DrainOutboxOnce(store_.get(), perm_db_.get());
  EXPECT_EQ((*perm_db_->QueryRow("SELECT remaining_uses FROM passes WHERE pass_id=42;"))->Int(0),
            4);
  EXPECT_EQ(Do("GET", "/api/v1/pass-counter?passId=42").body["effective"], 4);
  // A top-up in the permissions store reaches the decision.
  Exec("UPDATE passes SET remaining_uses=10 WHERE pass_id=42;");
  EXPECT_EQ(Do("GET", "/api/v1/pass-counter?passId=42").body["effective"], 10);

  // A due hold (grace 0) is spent by the sweep once, journaled with trigger "timer".
  EXPECT_EQ(spend("e4", "in", R"(["gate"])").body["results"][0]["action"], "hold_set");
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(1);
  server_->SweepQuotaSpendHolds(CancelToken(), later);
  server_->SweepQuotaSpendHolds(CancelToken(), later);
  EXPECT_FALSE(*store_->GetQuotaSpendHold(42, "gate"));
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 1u);
  debits = journal_.Of("access.quota_debited");
  ASSERT_EQ(debits.size(), 2u);
  EXPECT_EQ((*debits[1].context)["quotaTrigger"], "timer");
  EXPECT_EQ((*debits[1].context)["quotaRemaining"], 9);
  EXPECT_EQ(Do("GET", "/api/v1/pass-counter?passId=42").body["effective"], 9);

  // Direct debits: amount 0 spends 1, the counter code is not part of the op id.
  Reply d1 = Do("POST", "/api/v1/quota-debit", R"({"sourceEventId":"x","passId":42,"amount":3})");
  EXPECT_EQ(d1.body.dump(),
            R"({"applied":true,"opId":"x:quota:debit:42","hasCounter":true,"effective":6})");
  EXPECT_FALSE(Do("POST", "/api/v1/quota-debit",
                  R"({"sourceEventId":"x","passId":42,"counterCode":"other"})")
                   .body["applied"]);
  Reply none = Do("GET", "/api/v1/pass-counter?passId=99&counterCode=rides");
  EXPECT_EQ(
      none.body.dump(),
      R"({"hasCounter":false,"passId":99,"counterCode":"rides","baseRemaining":0,"deltaApplied":0,"effective":0})");
}

// The decision counter follows the permissions store whichever way its count moves, less the
// debits it has not applied yet, at a decision read and at the start after a restart.
TEST_F(ServerTest, PassCountersFollowThePermissionsStoreDownAndAcrossRestarts) {
  Exec("INSERT INTO persons (person_id, display_name) VALUES (7, 'Ann');");
  Exec(
      "INSERT INTO passes (pass_id, person_id, number, remaining_uses) VALUES (42, 7, 'A-42', 5);");
  auto effective = [&] {
    Reply r = Do("GET", "/api/v1/pass-counter?passId=42");
    EXPECT_EQ(r.body["hasCounter"], true) << r.body.dump();
    return r.body["effective"].get<int64_t>();
  };
  auto debit = [&](const std::string& source) {
    Reply r =
        Do("POST", "/api/v1/quota-debit", R"({"sourceEventId":")" + source + R"(","passId":42})");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    ASSERT_EQ(r.body["applied"], true);
  };
  auto restart = [&] {
    server_.reset();
    store_.reset();
    runtime_db_->Close();
    perm_db_->Close();
    runtime_db_ = Open("access_runtime");
    perm_db_ = Open("permissions");
    store_ = std::make_unique<accessruntime::Store>(runtime_db_, "rt");
    ASSERT_TRUE(store_->InitNode("3905", "active").ok());
    ReseedQuotaOverlay(store_.get(), perm_db_.get());
    server_ = std::make_unique<Server>(store_.get(), "3905");
    server_->SetContextDBs(perm_db_, hw_db_);
    handler_ = server_->Handler();
  };
  auto overlay = [&] {
    auto c = store_->GetPassCounterEffective(42, "remaining_uses");
    return c.ok() && *c ? (*c)->effective : -100;
  };

  EXPECT_EQ(effective(), 5);
  debit("d1");
  EXPECT_EQ(effective(), 4);
  // Lowered in the permissions store (a pass edited before it is handed out): 2 less the pending
  // debit.
  Exec("UPDATE passes SET remaining_uses=2 WHERE pass_id=42;");
  EXPECT_EQ(effective(), 1);
  // The debit delivered: the permissions store holds 1 and nothing is pending.
  DrainOutboxOnce(store_.get(), perm_db_.get());
  EXPECT_EQ((*perm_db_->QueryRow("SELECT remaining_uses FROM passes WHERE pass_id=42;"))->Int(0),
            1);
  EXPECT_EQ(effective(), 1);

  // An older store restored while the back end is down, with a debit still pending: the start
  // already follows it, before any decision reads the counter.
  Exec("UPDATE passes SET remaining_uses=9 WHERE pass_id=42;");
  EXPECT_EQ(effective(), 9);
  debit("d2");
  server_.reset();
  Exec("UPDATE passes SET remaining_uses=3 WHERE pass_id=42;");
  restart();
  EXPECT_EQ(overlay(), 2);
  EXPECT_EQ(effective(), 2);
  // Spent to the last use: refused from then on, also after a further restart.
  debit("d3");
  debit("d4");
  EXPECT_EQ(effective(), 0);
  restart();
  EXPECT_EQ(overlay(), 0);
  DrainOutboxOnce(store_.get(), perm_db_.get());
  EXPECT_EQ((*perm_db_->QueryRow("SELECT remaining_uses FROM passes WHERE pass_id=42;"))->Int(0),
            0);
  EXPECT_EQ(effective(), 0);
  // A top-up still reaches it.
  Exec("UPDATE passes SET remaining_uses=4 WHERE pass_id=42;");
  EXPECT_EQ(effective(), 4);
}

// A passage's journal record is queued in the passage's own transaction and reaches the journal
// through the drain: while the journal fails it waits, across a restart too, and is appended once
// the journal takes it, under its op id, with the time and counter of the passage. A record that
// can never be built is parked and holds up no other.
TEST_F(ServerTest, PassageJournalRecordsWaitForTheJournal) {
  Exec("INSERT INTO persons (person_id, display_name) VALUES (7, 'Ann');");
  Exec(
      "INSERT INTO passes (pass_id, person_id, number, remaining_uses) VALUES (42, 7, 'A-42', 5);");
  Exec("INSERT INTO presence_zones (name, label, timeout_sec) VALUES ('Z', 'Склад', 0);");
  ASSERT_EQ(Do("GET", "/api/v1/pass-counter?passId=42").body["effective"], 5);
  {
    MutexLock lock(journal_.mu);
    journal_.fail_with = UnavailableError("database or disk is full");
  }
  const auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
  ASSERT_EQ(Do("POST", "/api/v1/quota-spend/passage",
               R"({"sourceEventId":"q1","passId":42,"personId":7,"direction":"out","rules":["r"]})")
                .status,
            200);
  for (const char* dir : {"in", "out"}) {
    ASSERT_EQ(Do("POST", "/api/v1/presence/passage",
                 std::string(R"({"sourceEventId":"z-)") + dir +
                     R"(","zone":"Z","personId":7,"direction":")" + dir + R"("})")
                  .status,
              200);
  }
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 0u);
  auto queued = store_->ListPendingJournal(10);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].attempts, 1);
  // A record of a kind no drain knows, queued between them.
  ASSERT_TRUE(runtime_db_
                  ->Exec("INSERT INTO runtime_outbox (op_id, target, kind, payload_json, status, "
                         "attempts, created_at) VALUES ('odd:journal', 'journal', 'odd.kind', "
                         "'{\"facts\":{}}', 'pending', 0, '2026-01-01T00:00:00Z');")
                  .ok());

  // A restart over the same store, the journal well again.
  server_ = std::make_unique<Server>(store_.get(), "3905");
  server_->SetContextDBs(perm_db_, hw_db_);
  {
    MutexLock lock(journal_.mu);
    journal_.fail_with = Status::Ok();
  }
  server_->SetJournalAppender(&journal_);
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 2u);
  EXPECT_TRUE(store_->ListPendingJournal(10)->empty());
  EXPECT_EQ(RuntimeCount("SELECT COUNT(*) FROM runtime_outbox WHERE status='parked' AND "
                         "op_id='odd:journal';"),
            1);
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 0u);
  auto debits = journal_.Of("access.quota_debited");
  ASSERT_EQ(debits.size(), 1u);
  EXPECT_EQ(debits[0].ingest_id, "q1:quota:spend:r:42:journal");
  EXPECT_EQ((*debits[0].context)["quotaRemaining"], 4);
  EXPECT_EQ(debits[0].summary, "Списан проход по пропуску: A-42");
  EXPECT_GE(debits[0].timestamp, before);
  EXPECT_LE(debits[0].timestamp, std::chrono::system_clock::now());
  auto closed = journal_.Of("presence.interval_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ingest_id, "z-out:presence:out:Z:journal");
  EXPECT_EQ((*closed[0].context)["closedBy"], "passage");

  // Without a journal nothing is queued.
  server_ = std::make_unique<Server>(store_.get(), "3905");
  server_->SetContextDBs(perm_db_, hw_db_);
  handler_ = server_->Handler();
  ASSERT_EQ(Do("POST", "/api/v1/quota-spend/passage",
               R"({"sourceEventId":"q2","passId":42,"personId":7,"direction":"out","rules":["r"]})")
                .status,
            200);
  EXPECT_TRUE(store_->ListPendingJournal(10)->empty());
}

TEST_F(ServerTest, PresenceIntervalsJournaledOnce) {
  Exec(
      "INSERT INTO presence_zones (name, label, timeout_sec) VALUES ('Z', 'Склад', 600), ('Blank', "
      "'', 0);");
  auto passage = [&](const std::string& ev, int64_t person, const std::string& dir) {
    return Do("POST", "/api/v1/presence/passage",
              R"({"sourceEventId":")" + ev + R"(","zone":"Z","personId":)" +
                  std::to_string(person) + R"(,"direction":")" + dir + R"(","lastAoId":4})");
  };
  EXPECT_TRUE(passage("a1", 7, "in").body["inside"]);
  Reply exit = passage("a2", 7, "out");
  EXPECT_EQ(exit.body["opId"], "a2:presence:out:Z");
  EXPECT_FALSE(passage("a2", 7, "out").body["applied"]);
  EXPECT_FALSE(passage("a3", 7, "out").body["inside"]);  // nothing open: applied, no journal
  EXPECT_EQ(server_->DrainJournalOnce(CancelToken()), 1u);
  auto closed = journal_.Of("presence.interval_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].summary, "Закрыт интервал учёта присутствия: Склад");
  EXPECT_EQ((*closed[0].context)["closedBy"], "passage");
  EXPECT_TRUE((*closed[0].context)["durationSec"].is_number());
  EXPECT_EQ(closed[0].refs.back().label, "Склад");

  // A cabinet session shares the row with a passage interval.
  passage("b1", 8, "in");
  Reply open = Do("POST", "/api/v1/presence/session",
                  R"({"sessionKey":"k1","zone":"Z","personId":8,"open":true})");
  EXPECT_EQ(open.body["opId"], "k1:presence:session:open:Z");
  Reply close = Do("POST", "/api/v1/presence/session",
                   R"({"sessionKey":"k1","zone":"Z","personId":8,"open":false})");
  EXPECT_FALSE(close.body["inside"]);
  closed = journal_.Of("presence.interval_closed");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ((*closed[1].context)["intervalKind"], "zone");

  // A zone reset closes three intervals with one exit time.
  for (int64_t p : {1, 2, 3}) passage("c" + std::to_string(p), p, "in");
  Reply reset = Do("POST", "/api/v1/presence/reset", R"({"zone":"Z"})", "5");
  EXPECT_EQ(reset.body["opId"], "presence:reset:Z:0");
  closed = journal_.Of("presence.interval_closed");
  ASSERT_EQ(closed.size(), 5u);
  EXPECT_EQ((*closed[2].context)["exitedAt"], (*closed[4].context)["exitedAt"]);
  EXPECT_EQ((*closed[4].context)["closedBy"], "operator");
  EXPECT_EQ(journal_.Of("presence.reset").size(), 1u);
  Do("POST", "/api/v1/presence/reset", R"({"zone":"Blank"})");
  EXPECT_EQ(journal_.Of("presence.interval_closed").size(), 5u);

  // Time-out: 600 s after entry closes, 599 s keeps; closed once, duration null.
  passage("d1", 9, "in");
  auto iv = *store_->GetPresenceInterval("Z", 9);
  const auto entered = *text::ParseRFC3339(iv->entered_at);
  server_->SweepPresenceTimeouts(CancelToken(), entered + std::chrono::seconds(599));
  EXPECT_TRUE(*store_->IsInPresenceZone("Z", 9));
  server_->SweepPresenceTimeouts(CancelToken(), entered + std::chrono::seconds(600));
  server_->SweepPresenceTimeouts(CancelToken(), entered + std::chrono::seconds(601));
  EXPECT_FALSE(*store_->IsInPresenceZone("Z", 9));
  closed = journal_.Of("presence.interval_closed");
  ASSERT_EQ(closed.size(), 6u);
  EXPECT_TRUE((*closed[5].context)["durationSec"].is_null());
  EXPECT_EQ((*closed[5].context)["closedByTimeout"], true);
  EXPECT_EQ((*closed[5].context)["exitedAt"], UTCSeconds(entered + std::chrono::seconds(600)));
  EXPECT_EQ(Do("GET", "/api/v1/presence/occupancy?zone=Z").body.dump(),
            R"({"zone":"Z","items":[]})");
}

// A reset of a whole zone while an exit, an entry and the time-out sweep of its persons run: each
// closed interval is journaled once, and the entry that came meanwhile is not removed unjournaled.
TEST_F(ServerTest, ZoneResetRacingPersonWritesJournalsEachIntervalOnce) {
  Exec("INSERT INTO presence_zones (name, label, timeout_sec) VALUES ('Z', 'Склад', 600);");
  auto passage = [&](const std::string& ev, int64_t person, const std::string& dir) {
    return Do("POST", "/api/v1/presence/passage",
              R"({"sourceEventId":")" + ev + R"(","zone":"Z","personId":)" +
                  std::to_string(person) + R"(,"direction":")" + dir + R"("})");
  };
  ASSERT_TRUE(passage("in1", 1, "in").body["inside"]);
  ASSERT_TRUE(passage("in2", 2, "in").body["inside"]);

  // Racers started once the reset has read the zone; each runs until it is done or waits.
  struct Racer {
    const char* name;
    std::function<void()> run;
  };
  const Racer racers[] = {
      {"exit of 1", [&] { passage("out1", 1, "out"); }},
      {"entry of 3", [&] { passage("in3", 3, "in"); }},
      {"time-out sweep",
       [&] {
         server_->SweepPresenceTimeouts(CancelToken(),
                                        std::chrono::system_clock::now() + std::chrono::hours(2));
       }},
  };
  std::vector<std::thread> threads;
  server_->SetPresenceZoneResetHookForTest([&] {
    for (const Racer& racer : racers) {
      auto tid = std::make_shared<std::atomic<pid_t>>(0);
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads.emplace_back([&racer, tid, done] {
        *tid = testing::CurrentThreadId();
        racer.run();
        *done = true;
      });
      EXPECT_TRUE(testing::WaitUntil([&] {
        return *done || (*tid != 0 && testing::ThreadSleeps(*tid));
      })) << racer.name;
    }
  });
  Reply reset = Do("POST", "/api/v1/presence/reset", R"({"zone":"Z"})");
  ASSERT_EQ(reset.status, 200) << reset.body.dump();
  for (auto& t : threads) t.join();
  server_->SetPresenceZoneResetHookForTest(nullptr);
  ASSERT_EQ(threads.size(), 3u);

  std::map<int64_t, int> journaled;
  for (const auto& e : journal_.Of("presence.interval_closed"))
    journaled[(*e.context)["personId"].get<int64_t>()]++;
  EXPECT_EQ(journaled[1], 1);
  EXPECT_EQ(journaled[2], 1);
  // Person 3 entered after the reset: still inside, or its interval journaled; never both, never
  // neither.
  const bool inside = *store_->IsInPresenceZone("Z", 3);
  EXPECT_EQ(journaled[3], inside ? 0 : 1);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(*store_->IsInPresenceZone("Z", 1));
  EXPECT_FALSE(*store_->IsInPresenceZone("Z", 2));
}

TEST_F(ServerTest, SessionRouteJournalsOperatorModes) {
  const std::string body =
      R"({"sessionType":"door_hold_open","startedAtMs":1000,"importance":" ALARM "})";
  Reply put = Do("PUT", "/api/v1/ao-sessions/7?controllerSerial=3905", body, "5");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body["importance"], "alarm");
  EXPECT_EQ(put.body["accessObjectId"], 7);
  Reply blocked = Do("PUT", "/api/v1/ao-sessions/7",
                     R"({"sessionType":"door_blocked","startedAtMs":2000,"updatedAt":"x"})", "5");
  ASSERT_EQ(blocked.status, 200);
  Reply list = Do("GET", "/api/v1/ao-sessions");
  EXPECT_EQ(list.body["controllerSerial"], "3905");
  ASSERT_EQ(list.body["items"].size(), 1u);
  EXPECT_EQ(list.body["items"][0]["sessionType"], "door_blocked");
  EXPECT_EQ(journal_.Of("ao_session.updated").size(), 2u);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(
      published_[1],
      R"(ao_session_change {"action":"upsert","accessObjectId":7,"sessionType":"door_blocked","importance":"normal"})");

  // The behaviour service's own sessions are neither journaled nor announced.
  EXPECT_EQ(Do("PUT", "/api/v1/ao-sessions/8", R"({"startedAtMs":5})").body["sessionType"],
            "cabinet_service");
  EXPECT_EQ(Do("DELETE", "/api/v1/ao-sessions/8?sessionType=cabinet_service").body["status"], "ok");
  EXPECT_EQ(Do("DELETE", "/api/v1/ao-sessions/7?sessionType=door_blocked", "", "5").body["status"],
            "ok");
  EXPECT_EQ(Do("DELETE", "/api/v1/ao-sessions/7?sessionType=door_blocked", "", "5").body["status"],
            "ok");
  EXPECT_EQ(journal_.Of("ao_session.deleted").size(), 1u);
  EXPECT_EQ(published_.back(), R"(ao_session_change {"action":"delete","accessObjectId":7})");

  struct Case {
    std::string method, target, body, error;
  };
  for (const Case& c : std::vector<Case>{
           {"DELETE", "/api/v1/ao-sessions/7", "", "sessionType is required"},
           {"PUT", "/api/v1/ao-sessions/7", R"({"sessionType":"door_blocked"})",
            "accessruntime: startedAtMs is required"},
           {"PUT", "/api/v1/ao-sessions/7", R"({"bogus":1})", "json: unknown field \"bogus\""}}) {
    Reply r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(Do("GET", "/api/v1/ao-sessions?controllerSerial=other").body.dump(),
            R"({"controllerSerial":"other","items":[]})");
}

// A journal that refuses appends: an operator's action is made (and a mode change announced) all
// the same, and answered with the record's failure; the service's own writes answer as usual.
TEST_F(ServerTest, OperatorActionsWhoseRecordFailsAnswerTheFailure) {
  Exec("INSERT INTO presence_zones (name, label, timeout_sec) VALUES ('Z', 'Склад', 0);");
  ASSERT_EQ(Do("POST", "/api/v1/apb/passage",
               R"({"sourceEventId":"e0","perimeter":"P","personId":7,"direction":"in"})")
                .status,
            200);
  {
    MutexLock lock(journal_.mu);
    journal_.fail_with = UnavailableError("database or disk is full");
  }
  struct Case {
    std::string method, target, body;
    std::string read, read_has;  // what shows the change made
  };
  const std::vector<Case> cases = {
      {"POST", "/api/v1/apb/reset", R"({"perimeter":"P"})", "/api/v1/apb/occupancy?perimeter=P",
       R"("items":[])"},
      {"POST", "/api/v1/conditions/set", R"({"sourceEventId":"e1","personId":7,"condition":"VIP"})",
       "/api/v1/conditions?personId=7", R"("condition":"VIP")"},
      {"POST", "/api/v1/conditions/clear", R"({"personId":7,"condition":"VIP"})",
       "/api/v1/conditions?personId=7", R"("items":[])"},
      {"POST", "/api/v1/presence/reset", R"({"zone":"Z"})", "/api/v1/presence/occupancy?zone=Z",
       R"("items":[])"},
      {"PUT", "/api/v1/ao-sessions/7", R"({"sessionType":"door_blocked","startedAtMs":1000})",
       "/api/v1/ao-sessions", R"("sessionType":"door_blocked")"},
      {"DELETE", "/api/v1/ao-sessions/7?sessionType=door_blocked", "", "/api/v1/ao-sessions",
       R"("items":[])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Do(c.method, c.target, c.body, "5");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(
        r.body.dump(),
        R"({"error":"change stored, but its journal record failed: database or disk is full"})");
    EXPECT_NE(Do("GET", c.read).body.dump().find(c.read_has), std::string::npos);
  }
  EXPECT_EQ(published_.size(), 2u);  // the mode set and cleared
  // Without an operator nothing is journaled, so nothing fails.
  EXPECT_EQ(Do("POST", "/api/v1/conditions/clear", R"({"personId":7,"condition":"VIP"})").status,
            200);
  EXPECT_EQ(Do("PUT", "/api/v1/ao-sessions/7", R"({"sessionType":"door_blocked","startedAtMs":1})")
                .status,
            200);
  MutexLock lock(journal_.mu);
  EXPECT_TRUE(journal_.events.empty());
}

TEST_F(ServerTest, OutboxDrainInAppendOrderAndReseed) {
  Exec("INSERT INTO persons (person_id, display_name) VALUES (7, 'Ann');");
  // A set followed by a clear of the same condition within one second ends cleared.
  Do("POST", "/api/v1/conditions/set",
     R"({"sourceEventId":"z","personId":7,"condition":"vip","sourceAoId":3})");
  Do("POST", "/api/v1/conditions/clear", R"({"sourceEventId":"a","personId":7,"condition":"vip"})");
  Do("POST", "/api/v1/conditions/set",
     R"({"sourceEventId":"m","personId":7,"condition":"guest","validUntil":"2099-01-01T00:00:00Z"})");
  // An entry of an unknown kind stays pending; one that can never decode is parked.
  ASSERT_TRUE(
      runtime_db_
          ->Exec(
              "INSERT INTO runtime_outbox (op_id, target, kind, payload_json, status, created_at) "
              "VALUES ('odd', 'center', 'other.kind', '{}', 'pending', 'x'), ('bad', 'center', "
              "'quota.debit', '{\"passId\":\"x\"}', 'pending', 'x');")
          .ok());
  for (int i = 0; i < 6; i++) DrainOutboxOnce(store_.get(), perm_db_.get());
  auto cond = perm_db_->QueryRow(
      "SELECT group_concat(condition_name) FROM person_conditions WHERE person_id=7;");
  EXPECT_EQ((*cond)->Text(0), "guest");
  auto pending = store_->ListPendingOutbox();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].op_id, "odd");
  EXPECT_EQ((*pending)[0].attempts, 0);
  EXPECT_EQ(
      RuntimeCount("SELECT attempts FROM runtime_outbox WHERE op_id='bad' AND status='parked';"),
      4);

  // A fresh runtime store reseeds from the permissions store and agrees with it.
  ASSERT_TRUE(runtime_db_->Exec("DELETE FROM person_condition_overlay;").ok());
  Exec(
      "INSERT INTO passes (pass_id, person_id, remaining_uses) VALUES (1, 7, 3), (2, 7, NULL), (3, "
      "7, 0);");
  ReseedConditionOverlay(store_.get(), perm_db_.get());
  ReseedQuotaOverlay(store_.get(), perm_db_.get());
  Reply conds = Do("GET", "/api/v1/conditions?personId=7");
  ASSERT_EQ(conds.body["items"].size(), 1u);
  EXPECT_EQ(conds.body["items"][0]["condition"], "guest");
  EXPECT_EQ(conds.body["items"][0]["validUntil"], "2099-01-01T00:00:00Z");
  EXPECT_EQ((*store_->GetPassCounterEffective(1, "remaining_uses"))->effective, 3);
  EXPECT_FALSE(*store_->GetPassCounterEffective(2, "remaining_uses"));
  EXPECT_EQ((*store_->GetPassCounterEffective(3, "remaining_uses"))->base_remaining, 0);
}

TEST_F(ServerTest, BackgroundLoopsRunAndStopInOrder) {
  Do("POST", "/api/v1/conditions/set", R"({"sourceEventId":"z","personId":7,"condition":"vip"})");
  LoopPeriods fast{std::chrono::milliseconds(5), std::chrono::milliseconds(5),
                   std::chrono::milliseconds(5)};
  CancelSource parent;
  BackgroundLoops loops(parent.token(), store_.get(), perm_db_, server_.get(), fast);
  loops.Start();
  testing::WaitUntil([&] { return store_->ListPendingOutbox()->empty(); });
  loops.Stop();
  EXPECT_TRUE(store_->ListPendingOutbox()->empty());
  // Stopped: a new row stays pending.
  Do("POST", "/api/v1/conditions/set", R"({"sourceEventId":"y","personId":7,"condition":"vip"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(store_->ListPendingOutbox()->size(), 1u);
}

// A writer that accepts `limit` writes and then reports the client gone.
class LimitedWriter : public http::ResponseWriter {
 public:
  explicit LimitedWriter(int limit) : limit_(limit) {}
  http::Headers& headers() override { return headers_; }
  void WriteHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  bool Write(std::string_view d) override {
    if (writes_++ >= limit_) return false;
    body += d;
    return true;
  }
  bool Flush() override { return writes_ <= limit_; }
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }
  std::string body;

 private:
  http::Headers headers_;
  int status_ = 0, limit_, writes_ = 0;
};

TEST_F(ServerTest, CurrentAccessStream) {
  Exec("INSERT INTO persons (person_id, display_name) VALUES (7, ' Ann ');");
  Exec("INSERT INTO conditions (name, label) VALUES ('vip', 'Гость VIP');");
  Do("POST", "/api/v1/apb/passage",
     R"({"sourceEventId":"e","perimeter":"P","personId":7,"direction":"in"})");
  Do("POST", "/api/v1/apb/passage",
     R"({"sourceEventId":"e2","perimeter":"P","personId":9,"direction":"in","lastAoId":4})");
  Do("POST", "/api/v1/conditions/set", R"({"sourceEventId":"e","personId":7,"condition":"vip"})");
  Do("POST", "/api/v1/conditions/set", R"({"sourceEventId":"e","personId":9,"condition":"raw"})");
  Do("PUT", "/api/v1/ao-sessions/4",
     R"({"sessionType":"door_blocked","startedAtMs":1000,"personId":9})");
  Do("PUT", "/api/v1/ao-sessions/5", R"({"sessionType":"lift_x","startedAtMs":1000})");
  auto snap =
      BuildCurrentAccessSnapshot(*server_, perm_db_, hw_db_, std::chrono::system_clock::now());
  ASSERT_TRUE(snap.ok()) << snap.status().message();
  const Json& s = *snap;
  EXPECT_EQ(s["presence"][0]["personLabel"], "Ann");
  EXPECT_FALSE(s["presence"][0].contains("lastAoLabel"));
  EXPECT_EQ(s["presence"][1]["personLabel"], "ID 9");
  EXPECT_EQ(s["presence"][1]["lastAoLabel"], "АО #4");
  EXPECT_EQ(s["conditions"][0]["conditionLabel"], "Гость VIP");
  EXPECT_EQ(s["conditions"][1]["conditionLabel"], "raw");
  EXPECT_EQ(s["sessions"][0]["sessionTypeLabel"], "Заблокировано");
  EXPECT_EQ(s["sessions"][0]["personLabel"], "ID 9");
  EXPECT_EQ(s["sessions"][1]["sessionTypeLabel"], "lift_x");

  // Unchanged snapshots are not sent again; the heartbeat is; a failed write ends the stream.
  server_->SetStreamTimings({std::chrono::milliseconds(1), std::chrono::milliseconds(20)});
  LimitedWriter w(2);
  http::Request req = testing::NewRequest("GET", "/api/v1/current-access/events");
  handler_(w, req);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(w.body.rfind("event: snapshot\ndata: {\"presence\":[", 0), 0u);
  EXPECT_EQ(w.body.find("event: snapshot", 1), std::string::npos);
  EXPECT_NE(w.body.find("\n\n: heartbeat\n\n"), std::string::npos);

  // A client that goes away ends it too.
  CancelSource gone;
  http::Request req2 = testing::NewRequest("GET", "/api/v1/current-access/events");
  req2.cancel = gone.token();
  gone.Cancel();
  LimitedWriter w2(100);
  handler_(w2, req2);
  EXPECT_EQ(w2.body.rfind("event: snapshot", 0), 0u);
}

}  // namespace
}  // namespace acs::accessruntimeapi
