// The integrity runtime and its HTTP API over real journal and configuration stores: sealing only
// verified rows, anchoring, the watermark, re-verification of sealed and of verified unsealed rows,
// the start-up check across a restart, one alarm per violation, and the status, full and tail
// checks.
#include "svc_back/internal/journalapi/integrity/integrity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/testing/recorder.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::journalapi::integrity {
namespace {

using json::Json;
using std::chrono::milliseconds;

constexpr int64_t kDay = 86400000;
// Noon of 2026-12-16 UTC; the tests run in UTC.
const TimePoint kNow = TimePoint(milliseconds(1797422400000));
const int64_t kToday = 1797379200000;  // midnight of that day

class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_db_ = *j;
    auto c = stores_.Open("config");
    ASSERT_TRUE(c.ok()) << c.status().message();
    config_ = *c;
    Restart();
  }
  void TearDown() override {
    integrity_.reset();
    server_.reset();
    journal_db_->Close();
    config_->Close();
  }
  // A new journal service and runtime on the same stores, as after a restart of the back end.
  void Restart(bool with_config = true) {
    integrity_.reset();
    server_.reset();
    auto s = Server::New(journal_db_, stores_.Path("journals"), "", "CTRL-1");
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(s).value();
    integrity_ = std::make_unique<Integrity>(
        *server_, with_config ? config_ : nullptr, [](const http::Request& r) {
          std::string op = r.headers.Get("X-Test-Operator");
          return op.empty() ? Actor{} : Actor{"operator", op, "op" + op};
        });
    integrity_->SetSealLimit(10);
    integrity_->Register();
    handler_ = server_->Handler();
  }

  void AppendAt(int64_t ts_ms, int n = 1) {
    while (n > 0) {
      std::vector<EventInput> batch;
      for (; n > 0 && batch.size() < Server::kMaxBatch; --n) {
        EventInput in;
        in.type_code = "person.updated";
        in.timestamp = TimePoint(milliseconds(ts_ms));
        in.summary = "Изменена персона " + std::to_string(++appended_);
        in.refs = {{"person", "person", std::to_string(appended_), "P"}};
        batch.push_back(std::move(in));
      }
      for (const Status& st : server_->AppendBatch(CancelToken(), std::move(batch)))
        ASSERT_TRUE(st.ok()) << st.message();
    }
  }
  int64_t Scalar(const std::string& sql, std::shared_ptr<db::Store> db = nullptr) {
    auto r = (db ? db : journal_db_)->QueryRow(sql);
    EXPECT_TRUE(r.ok()) << sql;
    return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
  }
  int64_t Events(const std::string& type) {
    return Scalar("SELECT COUNT(*) FROM journal_events WHERE type_code = '" + type + "'");
  }
  Json LastEventContext(const std::string& type, std::string* summary = nullptr,
                        std::string* severity = nullptr) {
    auto r = journal_db_->QueryRow(
        "SELECT context_json, summary, severity FROM journal_events WHERE type_code = ? ORDER BY "
        "event_id DESC LIMIT 1",
        {type});
    if (!r.ok() || !r->has_value()) return Json();
    if (summary) *summary = (*r)->Text(1);
    if (severity) *severity = (*r)->Text(2);
    return Json::parse((*r)->Text(0));
  }
  int64_t Watermark() {
    return Scalar("SELECT coalesce(MAX(verified_to_event_id), 0) FROM journal_integrity_watermark");
  }
  int64_t SealedTo() {
    return Scalar("SELECT coalesce(MAX(to_event_id), 0) FROM journal_segments");
  }

  struct Reply {
    int code;
    std::string body;
    Json json;
  };
  Reply Do(const std::string& method, const std::string& target, const std::string& op = "",
           CancelToken cancel = CancelToken()) {
    acs::testing::ResponseRecorder rec;
    http::Request req = acs::testing::NewRequest(method, target);
    if (!op.empty()) req.headers.Set("X-Test-Operator", op);
    req.cancel = cancel;
    handler_(rec, req);
    Reply r{rec.code(), rec.body(), Json()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  }

  db::testing::TempStores stores_{"integrity_test"};
  std::shared_ptr<db::Store> journal_db_, config_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Integrity> integrity_;
  http::Handler handler_;
  int64_t appended_ = 0;
};

TEST_F(IntegrityTest, TickSealsVerifiedRowsOfPastDaysAndAnchorsThem) {
  // No chain header yet: nothing to seal or anchor.
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_segments"), 0);

  AppendAt(kToday - kDay, 25);  // yesterday: 25 rows
  AppendAt(kToday + 1000, 3);   // today: 3 rows
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Watermark(), 28);
  // Two full segments of 10 and the rest of yesterday; today's rows stay unsealed.
  struct Seg {
    int64_t from, to, count;
  };
  std::vector<Seg> segs;
  ASSERT_TRUE(
      journal_db_
          ->Query(
              "SELECT from_event_id, to_event_id, count FROM journal_segments ORDER BY segment_id",
              {},
              [&](const db::Row& r) {
                segs.push_back({r.Int(0), r.Int(1), r.Int(2)});
                return Status::Ok();
              })
          .ok());
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].to, 10);
  EXPECT_EQ(segs[1].to, 20);
  EXPECT_EQ(segs[2].from, 21);
  EXPECT_EQ(segs[2].to, 25);
  EXPECT_EQ(segs[2].count, 5);
  // Each segment links on the one before (the first on the genesis hash); its root is its last
  // row's hash.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_segments s WHERE root_hash = "
                   "(SELECT row_hash FROM journal_events WHERE event_id = s.to_event_id) AND "
                   "prev_segment_root = "
                   "coalesce((SELECT root_hash FROM journal_segments p WHERE p.segment_id = "
                   "s.segment_id - 1), "
                   "(SELECT genesis_hash FROM journal_chain_header))"),
            3);
  EXPECT_EQ(
      Scalar("SELECT COUNT(*) FROM journal_segment_anchors WHERE controller_serial = 'CTRL-1'",
             config_),
      3);

  // A day later the rest is sealed; anchors are written once.
  integrity_->Tick(CancelToken(), kNow + std::chrono::hours(24));
  EXPECT_EQ(SealedTo(), 28);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_segment_anchors", config_), 4);
  EXPECT_EQ(Events("journal.integrity_violation"), 0);
}

TEST_F(IntegrityTest, WatermarkMovesAtMostTickRowsAndSealingWaitsForIt) {
  integrity_->SetSealLimit(Integrity::kSealLimit);
  AppendAt(kToday - kDay, static_cast<int>(Integrity::kTickRows) + 5);
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Watermark(), Integrity::kTickRows);
  EXPECT_EQ(SealedTo(), Integrity::kTickRows);
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Watermark(), Integrity::kTickRows + 5);
  EXPECT_EQ(SealedTo(), Integrity::kTickRows + 5);
}

// Verified rows of the current day stay unsealed; the ticks walk them again in turn, at most
// kTickRows a tick from where the last one stopped, so an edit after their first check is found
// without a full check.
TEST_F(IntegrityTest, VerifiedUnsealedRowsAreCheckedAgainInTurn) {
  integrity_->SetSealLimit(Integrity::kSealLimit);
  AppendAt(kToday + 1000, static_cast<int>(Integrity::kTickRows) + 5000);
  integrity_->Tick(CancelToken(), kNow);  // verifies and walks again (0, 20000]
  integrity_->Tick(CancelToken(), kNow);  // verifies and walks again (20000, 25000]
  ASSERT_EQ(Watermark(), Integrity::kTickRows + 5000);
  ASSERT_EQ(SealedTo(), 0);
  ASSERT_TRUE(
      journal_db_->Exec("UPDATE journal_events SET summary = 'x' WHERE event_id = 24000").ok());
  integrity_->Tick(CancelToken(), kNow);  // (0, 20000] again: not there yet
  EXPECT_EQ(Events("journal.integrity_violation"), 0);
  integrity_->Tick(CancelToken(), kNow);  // (20000, 25000]
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  Json ctx = LastEventContext("journal.integrity_violation");
  EXPECT_EQ(ctx["violationEventId"], 24000);
  EXPECT_EQ(ctx["violationKind"], "row");
  EXPECT_EQ(ctx["trigger"], "background");
}

TEST_F(IntegrityTest, TamperedRowsRaiseOneAlarmAndAreNeverSealed) {
  struct Case {
    std::string name;
    std::string tamper;  // run after the first tick confirmed rows 1..12 (sealed to 10)
    int64_t event_id;
    std::string kind;
    std::string detail;
    int64_t sealed_to;
    // Alarms of the append that follows (its own, of the head it finds moved).
    int64_t head_alarms = 0;
  };
  const Case cases[] = {
      {"unverified row edited", "UPDATE journal_events SET summary = 'x' WHERE event_id = 15", 15,
       "row", "row hash mismatch", 10},
      {"tail cut below the watermark", "DELETE FROM journal_events WHERE event_id > 11", 12,
       "chain", "verified watermark at event 12 beyond journal head 11 (truncated tail?)", 10, 1},
      {"verified row at the watermark edited",
       "UPDATE journal_events SET row_hash = 'ab' WHERE event_id = 12", 12, "chain",
       "verified row changed at the watermark", 10},
      {"sealed row edited", "UPDATE journal_events SET summary = 'x' WHERE event_id = 3", 3, "row",
       "row hash mismatch", 20},
  };
  auto alarms = [&](const char* trigger) {
    return Scalar(std::string("SELECT COUNT(*) FROM journal_events WHERE type_code = "
                              "'journal.integrity_violation' AND context_json ->> 'trigger' = '") +
                  trigger + "'");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        journal_db_
            ->Exec("DELETE FROM journal_events; DELETE FROM journal_segments; "
                   "DELETE FROM journal_integrity_watermark; DELETE FROM journal_chain_header; "
                   "DELETE FROM journal_chain_head; DELETE FROM sqlite_sequence")
            .ok());
    ASSERT_TRUE(
        config_->Exec("DELETE FROM journal_segment_anchors; DELETE FROM journal_watermark_anchors")
            .ok());
    Restart();
    AppendAt(kToday + 1, 12);
    integrity_->SetSealLimit(10);
    integrity_->Tick(CancelToken(), kNow);
    ASSERT_EQ(Watermark(), 12);
    ASSERT_EQ(SealedTo(), 10);
    AppendAt(kToday + 2, 8);  // rows 13..20 (ids above those of the journal's own events)
    ASSERT_TRUE(journal_db_->Exec(c.tamper).ok());
    const int64_t before = alarms("background");
    for (int i = 0; i < 3; ++i) integrity_->Tick(CancelToken(), kNow);
    EXPECT_EQ(alarms("background"), before + 1);
    EXPECT_EQ(alarms("append"), c.head_alarms);
    std::string summary;
    Json ctx = LastEventContext("journal.integrity_violation", &summary);
    EXPECT_EQ(ctx["violationKind"], c.kind);
    EXPECT_EQ(ctx["violationEventId"], c.event_id);
    EXPECT_EQ(ctx["detail"], c.detail);
    EXPECT_EQ(ctx["trigger"], "background");
    EXPECT_EQ(summary, "Нарушение целостности журнала (" + c.kind + ", событие №" +
                           std::to_string(c.event_id) + ")");
    // Nothing at or after a bad row that was not yet sealed is sealed.
    EXPECT_EQ(SealedTo(), c.sealed_to);
  }
}

TEST_F(IntegrityTest, StartupCheckAfterRestart) {
  AppendAt(kToday - kDay, 30);
  Restart();
  integrity_->RunStartupCheck(CancelToken());
  EXPECT_EQ(Watermark(), 30);
  Reply st = Do("GET", "/api/v1/journal/integrity/status/");
  ASSERT_EQ(st.code, 200) << st.body;
  EXPECT_EQ(st.json["lastStartupCheck"]["trigger"], "startup");
  EXPECT_EQ(st.json["lastStartupCheck"]["result"]["checkedRows"], 30);
  EXPECT_TRUE(st.json["lastFullRun"].is_null());

  // An anchor that no longer matches is found by the next start-up check, with one alarm.
  integrity_->Tick(CancelToken(), kNow);
  ASSERT_GT(SealedTo(), 0);
  ASSERT_TRUE(
      config_->Exec("UPDATE journal_segment_anchors SET root_hash = 'ff' WHERE segment_id = 1")
          .ok());
  Restart();
  integrity_->RunStartupCheck(CancelToken());
  integrity_->RunStartupCheck(CancelToken());
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  Json ctx = LastEventContext("journal.integrity_violation");
  EXPECT_EQ(ctx["violationKind"], "anchor");
  EXPECT_EQ(ctx["violationSegmentId"], 1);
  EXPECT_EQ(ctx["trigger"], "startup");
  st = Do("GET", "/api/v1/journal/integrity/status");
  EXPECT_EQ(st.json["lastStartupCheck"]["result"]["ok"], false);
  EXPECT_EQ(st.json["lastStartupCheck"]["result"]["violation"]["detail"],
            "segment root differs from anchor");
}

// Rows cut from the tail after the watermark leave a journal whose chain is whole; the head the
// last append recorded is what shows the cut, at the next start, with one alarm.
TEST_F(IntegrityTest, TailCutAfterTheWatermarkIsFoundAtStart) {
  AppendAt(kToday - kDay, 30);
  integrity_->Tick(CancelToken(), kNow);
  ASSERT_EQ(Watermark(), 30);
  AppendAt(kToday + 1000, 5);  // rows 31..35, not yet verified
  server_.reset();
  ASSERT_TRUE(journal_db_->Exec("DELETE FROM journal_events WHERE event_id > 32").ok());
  Restart();
  integrity_->RunStartupCheck(CancelToken());
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  std::string summary;
  Json ctx = LastEventContext("journal.integrity_violation", &summary);
  EXPECT_EQ(ctx["trigger"], "startup");
  EXPECT_EQ(ctx["violationKind"], "chain");
  EXPECT_EQ(ctx["violationEventId"], 35);
  EXPECT_EQ(ctx["detail"],
            "journal head at event 32, behind event 35 of the last append (rows removed at the "
            "head?)");
  EXPECT_EQ(summary, "Нарушение целостности журнала (chain, событие №35)");
  // Found once: neither the next start nor the next append raises it again.
  Restart();
  integrity_->RunStartupCheck(CancelToken());
  AppendAt(kToday + 2000);
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
}

// The verdicts of the three checks a back end offers (start-up, full, tail), each the "result" of
// its run.
struct Verdicts {
  Json startup, full, tail;
};

// A journal of 30 rows of yesterday (sealed, 10 a segment, and anchored) and 5 of today (31..35),
// whose store is then tampered with as one with write access to it could.
class TamperedJournalTest : public IntegrityTest, public ::testing::WithParamInterface<int> {
 protected:
  Verdicts Checks() {
    Verdicts v;
    Restart();
    integrity_->RunStartupCheck(CancelToken());
    EXPECT_EQ(Do("POST", "/api/v1/journal/integrity/verify").code, 202);
    integrity_->WaitFullVerify();
    Reply st = Do("GET", "/api/v1/journal/integrity/status");
    v.startup = st.json["lastStartupCheck"]["result"];
    v.full = st.json["lastFullRun"]["result"];
    v.tail = Do("POST", "/api/v1/journal/integrity/verify-tail").json["result"];
    return v;
  }
  void Tamper(const std::string& sql) {
    server_.reset();
    ASSERT_TRUE(journal_db_->Exec(sql).ok()) << sql;
  }
  // The statements that cut the rows above `keep`, with their references.
  static std::string Cut(int64_t keep) {
    const std::string k = std::to_string(keep);
    return "DELETE FROM journal_event_refs WHERE event_id > " + k +
           "; DELETE FROM journal_events WHERE event_id > " + k + ";";
  }
  // The statement that moves `what` ("journal_chain_head", "journal_integrity_watermark") to the
  // row `to`.
  static std::string Move(const std::string& what, int64_t to) {
    const std::string id = what == "journal_chain_head" ? "event_id" : "verified_to_event_id";
    const std::string hash = what == "journal_chain_head" ? "row_hash" : "verified_hash";
    return "UPDATE " + what + " SET " + id + " = " + std::to_string(to) + ", " + hash +
           " = (SELECT row_hash FROM journal_events WHERE event_id = " + std::to_string(to) + ");";
  }
};

// The watermark is anchored in the configuration store as it advances: rows cut at or below it,
// with the head and the watermark moved to match, or a watermark moved back, are found by every
// check and by the tick. Rows appended since the last tick stay the window that the journal store
// alone vouches for.
class AnchoredWatermarkTest : public TamperedJournalTest {};
TEST_P(AnchoredWatermarkTest, ACutAtOrBelowItIsFoundByEveryCheck) {
  struct Case {
    const char* what;
    std::string tamper;
    const char* detail;  // "" when every check answers ok
  };
  const Case cases[] = {
      {"rows cut below the anchor, head and watermark moved",
       Cut(32) + Move("journal_chain_head", 32) + Move("journal_integrity_watermark", 32),
       "event 35, which the anchored verification watermark reached, is gone from the journal "
       "(rows cut?)"},
      {"watermark moved back", Move("journal_integrity_watermark", 31),
       "the journal's verification watermark at event 31 is behind event 35 of its anchor (moved "
       "back?)"},
      {"rows appended after the last tick cut, head moved",
       Cut(35) + Move("journal_chain_head", 35), ""},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.what);
  AppendAt(kToday - kDay, 30);
  integrity_->Tick(CancelToken(), kNow);
  AppendAt(kToday + 1000, 5);
  integrity_->Tick(CancelToken(), kNow);
  ASSERT_EQ(Watermark(), 35);
  ASSERT_EQ(SealedTo(), 30);
  ASSERT_EQ(Scalar("SELECT verified_to_event_id FROM journal_watermark_anchors WHERE "
                   "controller_serial = 'CTRL-1'",
                   config_),
            35);
  AppendAt(kToday + 2000, 2);  // 36, 37: after the last tick
  Tamper(c.tamper);
  Verdicts v = Checks();
  for (const Json* r : {&v.startup, &v.full, &v.tail}) {
    if (*c.detail == '\0') {
      EXPECT_EQ((*r)["ok"], true) << r->dump();
      continue;
    }
    EXPECT_EQ((*r)["ok"], false) << r->dump();
    EXPECT_EQ((*r)["violation"]["kind"], "anchor") << r->dump();
    EXPECT_EQ((*r)["violation"]["eventId"], 35) << r->dump();
    EXPECT_EQ((*r)["violation"]["detail"], c.detail) << r->dump();
  }
  // The tick finds it as well; one alarm for it all.
  EXPECT_EQ(integrity_->CheckWatermark(CancelToken()).value_or(false), *c.detail != '\0');
  integrity_->Tick(CancelToken(), kNow);
  EXPECT_EQ(Events("journal.integrity_violation"), *c.detail == '\0' ? 0 : 1);
  if (*c.detail == '\0') return;
  Json ctx = LastEventContext("journal.integrity_violation");
  EXPECT_EQ(ctx["violationKind"], "anchor");
  EXPECT_EQ(ctx["violationEventId"], 35);
  EXPECT_EQ(ctx["detail"], c.detail);
}
INSTANTIATE_TEST_SUITE_P(Tampering, AnchoredWatermarkTest, ::testing::Range(0, 3));

// After the append's head alarm (rows cut at the head, or the recorded head moved back) the chain
// goes on from the head found, and every check names the alarm's finding as long as the alarm's
// row is in the live journal; the finding is not journaled a second time.
class HeadAlarmVerdictTest : public TamperedJournalTest {};
TEST_P(HeadAlarmVerdictTest, EveryCheckNamesTheFinding) {
  struct Case {
    const char* what;
    std::string tamper;
    const char* detail;
  };
  const Case cases[] = {
      {"rows cut at the head", Cut(32),
       "journal head at event 32, behind event 35 of the last append (rows removed at the head?)"},
      {"recorded head moved back", Move("journal_chain_head", 32),
       "journal head at event 35, beyond event 32 of the last append (rows written outside the "
       "journal?)"},
  };
  const Case& c = cases[GetParam()];
  SCOPED_TRACE(c.what);
  AppendAt(kToday - kDay, 30);
  integrity_->Tick(CancelToken(), kNow);  // the watermark and its anchor at 30
  AppendAt(kToday + 1000, 5);             // 31..35
  Tamper(c.tamper);
  Restart();
  AppendAt(kToday + 2000);  // the append finds the other head: one alarm, then the event
  ASSERT_EQ(Events("journal.integrity_violation"), 1);
  const int64_t alarm =
      Scalar("SELECT event_id FROM journal_events WHERE type_code = 'journal.integrity_violation'");
  Verdicts v = Checks();
  for (const Json* r : {&v.startup, &v.full, &v.tail}) {
    EXPECT_EQ((*r)["ok"], false) << r->dump();
    EXPECT_EQ((*r)["violation"]["kind"], "chain") << r->dump();
    EXPECT_EQ((*r)["violation"]["alarmEventId"], alarm) << r->dump();
    EXPECT_EQ((*r)["violation"]["detail"],
              "head alarm at event " + std::to_string(alarm) + ": " + c.detail)
        << r->dump();
  }
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  std::string summary;
  LastEventContext("journal.integrity_checked", &summary);
  EXPECT_EQ(summary, "Проверка целостности живого журнала: обнаружено нарушение (chain)");
}
INSTANTIATE_TEST_SUITE_P(Tampering, HeadAlarmVerdictTest, ::testing::Range(0, 2));

TEST_F(IntegrityTest, RoutesAndStatus) {
  struct Case {
    std::string method, path;
    int code;
  };
  const Case cases[] = {
      {"POST", "/api/v1/journal/integrity/status", 405},
      {"GET", "/api/v1/journal/integrity/verify", 405},
      {"GET", "/api/v1/journal/integrity/verify-tail", 405},
      {"GET", "/api/v1/journal/integrity/other", 404},
      {"GET", "/api/v1/journal/integrity/status/x", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Do(c.method, c.path);
    EXPECT_EQ(r.code, c.code) << r.body;
    if (c.code == 405) {
      EXPECT_EQ(r.json["error"], "method not allowed");
    } else {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  Reply st = Do("GET", "/api/v1/journal/integrity/status");
  ASSERT_EQ(st.code, 200) << st.body;
  EXPECT_EQ(st.json["hashV"], 1);
  EXPECT_EQ(st.json["headEventId"], 0);
  EXPECT_EQ(st.json["running"], false);
  EXPECT_EQ(st.json["segments"]["count"], 0);
  EXPECT_EQ(st.json["segments"]["compromised"], Json::array());
  EXPECT_FALSE(st.json["segments"].contains("lastSegmentId"));
  EXPECT_EQ(st.json["anchors"]["available"], true);
  EXPECT_EQ(st.json["anchors"]["pending"], 0);

  Restart(false);
  AppendAt(kToday - kDay, 12);
  integrity_->Tick(CancelToken(), kNow);
  st = Do("GET", "/api/v1/journal/integrity/status");
  EXPECT_EQ(st.json["anchors"], Json({{"available", false}}));
  EXPECT_EQ(st.json["segments"]["count"], 2);
  EXPECT_EQ(st.json["segments"]["lastToEventId"], 12);
  EXPECT_EQ(st.json["watermark"]["verifiedToEventId"], 12);
  ASSERT_TRUE(
      journal_db_
          ->Exec("UPDATE journal_segments SET compromised_at = 'x', compromised_event_id = 4, "
                 "compromised_count = 1 WHERE segment_id = 1")
          .ok());
  st = Do("GET", "/api/v1/journal/integrity/status");
  ASSERT_EQ(st.json["segments"]["compromised"].size(), 1u);
  EXPECT_EQ(st.json["segments"]["compromised"][0]["firstBadEventId"], 4);
  EXPECT_FALSE(st.json["segments"]["compromised"][0].contains("detail"));
}

TEST_F(IntegrityTest, FullVerifyRunsDetachedAndIsJournaled) {
  AppendAt(kToday - kDay, 15);
  integrity_->Tick(CancelToken(), kNow);
  Reply r = Do("POST", "/api/v1/journal/integrity/verify", "7");
  EXPECT_EQ(r.code, 202);
  EXPECT_EQ(r.json, Json({{"started", true}}));
  integrity_->WaitFullVerify();
  Reply st = Do("GET", "/api/v1/journal/integrity/status");
  EXPECT_EQ(st.json["lastFullRun"]["trigger"], "manual");
  EXPECT_EQ(st.json["lastFullRun"]["result"]["ok"], true);
  EXPECT_EQ(st.json["lastFullRun"]["result"]["checkedRows"], 15);
  std::string summary;
  Json ctx = LastEventContext("journal.integrity_checked", &summary);
  EXPECT_EQ(summary, "Проверка целостности журнала: без нарушений (15 событий)");
  EXPECT_EQ(ctx["trigger"], "manual");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM journal_event_refs WHERE role = 'operator' AND ref_id = "
                   "'7' AND event_id = "
                   "(SELECT MAX(event_id) FROM journal_events WHERE type_code = "
                   "'journal.integrity_checked')"),
            1);

  ASSERT_TRUE(journal_db_->Exec("UPDATE journal_events SET summary = 'x' WHERE event_id = 4").ok());
  EXPECT_EQ(Do("POST", "/api/v1/journal/integrity/verify").code, 202);
  integrity_->WaitFullVerify();
  std::string severity;
  ctx = LastEventContext("journal.integrity_checked", &summary, &severity);
  EXPECT_EQ(summary, "Проверка целостности журнала: обнаружено нарушение (row)");
  EXPECT_EQ(severity, "warning");
  EXPECT_EQ(ctx["violationEventId"], 4);
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  EXPECT_EQ(LastEventContext("journal.integrity_violation")["trigger"], "manual");
}

TEST_F(IntegrityTest, TailVerifyReportsViolationsAndInterruptions) {
  AppendAt(kToday + 1, 12);
  integrity_->Tick(CancelToken(), kNow);  // sealed to 10
  Reply ok = Do("POST", "/api/v1/journal/integrity/verify-tail");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.json["trigger"], "manual_tail");
  EXPECT_EQ(ok.json["result"]["fromEventId"], 11);
  EXPECT_EQ(ok.json["result"]["ok"], true);
  std::string summary;
  LastEventContext("journal.integrity_checked", &summary);
  EXPECT_EQ(summary, "Проверка целостности живого журнала: без нарушений (2 событий)");

  // A client gone before the walk: interrupted, and not reported as clean.
  CancelSource gone;
  gone.Cancel();
  Reply cut = Do("POST", "/api/v1/journal/integrity/verify-tail", "", gone.token());
  ASSERT_EQ(cut.code, 200) << cut.body;
  EXPECT_EQ(cut.json["result"]["truncated"], true);

  ASSERT_TRUE(
      journal_db_->Exec("UPDATE journal_events SET summary = 'x' WHERE event_id = 11").ok());
  for (int i = 0; i < 2; ++i) {
    Reply bad = Do("POST", "/api/v1/journal/integrity/verify-tail");
    ASSERT_EQ(bad.code, 200) << bad.body;
    EXPECT_EQ(bad.json["result"]["ok"], false);
    EXPECT_EQ(bad.json["result"]["violation"]["eventId"], 11);
  }
  std::string severity;
  Json ctx = LastEventContext("journal.integrity_checked", &summary, &severity);
  EXPECT_EQ(summary, "Проверка целостности живого журнала: обнаружено нарушение (row)");
  EXPECT_EQ(severity, "warning");
  EXPECT_EQ(Events("journal.integrity_violation"), 1);
  EXPECT_EQ(LastEventContext("journal.integrity_violation")["trigger"], "manual_tail");
}

// A check held at the start of its walk: a second request of the same kind answers 409 and
// starts nothing; once the first has ended the next one runs.
TEST_F(IntegrityTest, OneFullAndOneTailCheckAtATime) {
  AppendAt(kToday + 1, 12);
  integrity_->Tick(CancelToken(), kNow);
  struct Gate {
    Mutex mu;
    CondVar cv;
    int entered GUARDED_BY(mu) = 0;
    bool open GUARDED_BY(mu) = false;
  } gate;
  integrity_->SetCheckStartHook([&gate](const std::string&) {
    MutexLock lock(gate.mu);
    ++gate.entered;
    while (!gate.open) gate.cv.Wait(gate.mu);
  });
  auto entered = [&gate] {
    MutexLock lock(gate.mu);
    return gate.entered;
  };
  struct Case {
    const char* path;
    int started;  // the answer of a check that runs
    const char* busy;
  };
  const Case cases[] = {
      {"/api/v1/journal/integrity/verify", 202, "integrity verification already running"},
      {"/api/v1/journal/integrity/verify-tail", 200, "integrity tail verification already running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    {
      MutexLock lock(gate.mu);
      gate.entered = 0;
      gate.open = false;
    }
    const int64_t checks_before = Events("journal.integrity_checked");
    Reply first{};
    std::thread request([&] { first = Do("POST", c.path); });
    ASSERT_TRUE(acs::testing::WaitUntil([&] { return entered() == 1; }));
    for (int i = 0; i < 2; ++i) {
      Reply busy = Do("POST", c.path);
      EXPECT_EQ(busy.code, 409) << busy.body;
      EXPECT_EQ(busy.json, Json({{"error", c.busy}}));
    }
    if (c.started == 202) {
      request.join();
      EXPECT_EQ(first.code, 202) << first.body;
      EXPECT_EQ(Do("GET", "/api/v1/journal/integrity/status").json["running"], true);
    }
    EXPECT_EQ(entered(), 1);
    {
      MutexLock lock(gate.mu);
      gate.open = true;
      gate.cv.NotifyAll();
    }
    if (request.joinable()) request.join();
    integrity_->WaitFullVerify();
    EXPECT_EQ(first.code, c.started) << first.body;
    EXPECT_EQ(Events("journal.integrity_checked"), checks_before + 1);
    Reply next = Do("POST", c.path);
    EXPECT_EQ(next.code, c.started) << next.body;
    integrity_->WaitFullVerify();
    EXPECT_EQ(entered(), 2);
    EXPECT_EQ(Events("journal.integrity_checked"), checks_before + 2);
  }
}

TEST(IntegrityText, ViolationSummaries) {
  EXPECT_EQ(ViolationSummary({"row", 42, 0, "", "", ""}),
            "Нарушение целостности журнала (row, событие №42)");
  EXPECT_EQ(ViolationSummary({"segment", 0, 3, "", "", ""}),
            "Нарушение целостности журнала (segment, сегмент №3)");
  EXPECT_EQ(ViolationSummary({"chain", 0, 0, "", "", ""}), "Нарушение целостности журнала (chain)");
}

}  // namespace
}  // namespace acs::journalapi::integrity
