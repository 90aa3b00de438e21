#include "svc_back/internal/accessruntime/store.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/thread_state.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace acs::accessruntime {
namespace {

APBPayload APB(const std::string& perimeter, int64_t person) {
  APBPayload p;
  p.perimeter_name = perimeter;
  p.person_id = person;
  return p;
}
PresencePayload Presence(const std::string& zone, int64_t person, const std::string& kind = "") {
  PresencePayload p;
  p.zone_name = zone;
  p.person_id = person;
  p.interval_kind = kind;
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    auto db = stores_.Open("access_runtime");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    store_ = std::make_unique<Store>(db_, stores_.Path("access_runtime"));
    ASSERT_TRUE(store_->InitNode(" 3905 ", "  ").ok());
  }
  void TearDown() override {
    store_.reset();
    db_->Close();
  }
  int64_t Count(const std::string& table) {
    auto r = db_->QueryRow("SELECT COUNT(*) FROM " + table + ";");
    return r.ok() && *r ? (*r)->Int(0) : -1;
  }
  std::string Meta(const std::string& key) {
    auto v = store_->GetMeta(key);
    return v.ok() && *v ? **v : "<none>";
  }
  // Committed local events carry the numbers 1, 2, ... without a gap, the last in "local_seq".
  void ExpectConsecutiveNumbers() {
    auto r = db_->QueryRow(
        "SELECT COUNT(*), COALESCE(MIN(origin_seq), 0), COALESCE(MAX(origin_seq), 0), "
        "COUNT(DISTINCT origin_seq) FROM runtime_event_log;");
    ASSERT_TRUE(r.ok() && *r);
    const int64_t n = (*r)->Int(0);
    EXPECT_EQ((*r)->Int(1), n > 0 ? 1 : 0);
    EXPECT_EQ((*r)->Int(2), n);
    EXPECT_EQ((*r)->Int(3), n);
    EXPECT_EQ(Meta("local_seq"), n > 0 ? std::to_string(n) : "<none>");
  }

  db::testing::TempStores stores_{"accessruntime_store"};
  std::shared_ptr<db::Store> db_;
  std::unique_ptr<Store> store_;
};

// A passage's reply tells whether the person is inside once it is applied, read in the passage's
// own transaction: the same as a read after it, a repeated passage included.
TEST_F(StoreTest, PassagesTellWhereThePersonIsOnceApplied) {
  struct Step {
    std::string what;
    std::function<Result<AppendResult>(bool*)> append;
    bool applied, inside;
    std::function<Result<bool>()> read_after;
  };
  auto in_perimeter = [&] { return store_->IsInsidePerimeter("P1", 7); };
  auto in_zone = [&] { return store_->IsInPresenceZone("Z1", 7); };
  const Step steps[] = {
      {"perimeter entered",
       [&](bool* in) { return store_->AppendAPBEnter("3905", "e1", APB("P1", 7), 3, in); }, true,
       true, in_perimeter},
      {"the same entry again",
       [&](bool* in) { return store_->AppendAPBEnter("3905", "e1", APB("P1", 7), 3, in); }, false,
       true, in_perimeter},
      {"perimeter left",
       [&](bool* in) { return store_->AppendAPBExit("3905", "e2", APB("P1", 7), in); }, true, false,
       in_perimeter},
      {"perimeter entered again",
       [&](bool* in) { return store_->AppendAPBEnter("3905", "e5", APB("P1", 7), 3, in); }, true,
       true, in_perimeter},
      {"the earlier exit again",
       [&](bool* in) { return store_->AppendAPBExit("3905", "e2", APB("P1", 7), in); }, false, true,
       in_perimeter},
      {"zone entered",
       [&](bool* in) {
         return store_->AppendPresenceEnter("3905", "e3", Presence("Z1", 7), 3, in);
       },
       true, true, in_zone},
      {"zone left",
       [&](bool* in) { return store_->AppendPresenceExit("3905", "e4", Presence("Z1", 7), in); },
       true, false, in_zone},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    bool inside = !step.inside;
    auto res = step.append(&inside);
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->applied, step.applied);
    EXPECT_EQ(inside, step.inside);
    auto after = step.read_after();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, step.inside);
  }
}

TEST_F(StoreTest, NodeIdentityAndSequence) {
  EXPECT_EQ(Meta("node_id"), "3905");
  EXPECT_EQ(Meta("node_role"), "active");
  EXPECT_EQ(Meta("schema_version"), "1");
  EXPECT_EQ(store_->InitNode("  ", "active").message(), "accessruntime: nodeID is required");

  auto a = store_->AppendAPBEnter("3905", "ev1", APB("P1", 7), 11);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_TRUE(a->applied);
  EXPECT_EQ(a->origin_seq, 1);
  auto b = store_->AppendQuotaDebit("3905", "ev1", {42, "remaining_uses", 0});
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->origin_seq, 2);  // same source event, another kind: another op id

  // The same call again changes nothing and consumes no number.
  auto again = store_->AppendAPBEnter("3905", "ev1", APB("P1", 7), 11);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->applied);
  EXPECT_EQ(again->origin_seq, 0);
  EXPECT_EQ(Meta("local_seq"), "2");
  EXPECT_EQ(Count("runtime_event_log"), 2);

  // A debit of amount 0 is stored as 1, its keys sorted.
  auto row = db_->QueryRow(
      "SELECT payload_json, state_class, op_id FROM runtime_event_log WHERE origin_seq=2;");
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ((*row)->Text(0), R"({"amount":1,"counterCode":"remaining_uses","passId":42})");
  EXPECT_EQ((*row)->Int(1), 2);
  EXPECT_EQ((*row)->Text(2), "ev1:quota:debit:42");

  // A stored sequence that is not a number restarts at 1.
  ASSERT_TRUE(store_->SetMeta("local_seq", "x").ok());
  auto c = store_->AppendAPBExit("3905", "ev2", APB("P1", 7));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->origin_seq, 1);
}

TEST_F(StoreTest, AppendRefusalsRollBack) {
  Event ev;
  ev.event_type = "apb.enter";
  EXPECT_EQ(store_->AppendEvent(ev).status().message(), "accessruntime: op_id is required");
  ev.op_id = "x";
  ev.event_type = " ";
  EXPECT_EQ(store_->AppendEvent(ev).status().message(), "accessruntime: event_type is required");
  ev.event_type = " apb.enter";
  EXPECT_EQ(store_->AppendEvent(ev).status().message(),
            "accessruntime: unknown event_type \" apb.enter\"");
  ev.event_type = "apb.enter";
  ev.payload_json = R"({"perimeterName":5,"personId":1})";
  EXPECT_FALSE(store_->AppendEvent(ev).ok());
  EXPECT_FALSE(store_->AppendQuotaDebitOp("3905", " ", "ev", {1, "remaining_uses", 1}).ok());
  EXPECT_EQ(Count("runtime_event_log"), 0);
  EXPECT_EQ(Count("apb_zone_occupancy"), 0);
  EXPECT_EQ(Meta("local_seq"), "<none>");
}

TEST_F(StoreTest, AppendWithoutNodeFails) {
  auto fresh_db = stores_.Open("fresh", db::testing::MigrationsDir("access_runtime"));
  ASSERT_TRUE(fresh_db.ok());
  Store fresh(*fresh_db, "fresh");
  EXPECT_EQ(fresh.AppendAPBEnter("s", "e", APB("P", 1), 0).status().message(), kNodeNotConfigured);
  (*fresh_db)->Close();
}

TEST_F(StoreTest, ProjectionsApplyEachEventType) {
  // Anti-passback: a second entry keeps entered_at and replaces the access object.
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e1", APB("P1", 7), 11).ok());
  ASSERT_TRUE(db_->Exec("UPDATE apb_zone_occupancy SET entered_at='2020-01-01T00:00:00Z';").ok());
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e2", APB("P1", 7), 0).ok());
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e3", APB("P1", 8), 0).ok());
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e4", APB("P2", 7), 0).ok());
  auto occ = store_->ListOccupancy("P1");
  ASSERT_TRUE(occ.ok());
  ASSERT_EQ(occ->size(), 2u);
  EXPECT_EQ((*occ)[0].entered_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ((*occ)[0].last_ao_id, 0);
  EXPECT_EQ((*occ)[0].source_event_id, "e2");
  auto all = store_->ListOccupancy("  ");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  ASSERT_TRUE(store_->AppendAPBReset("s", "", {"P1", 7, "manual"}).ok());
  EXPECT_FALSE(*store_->IsInsidePerimeter("P1", 7));
  EXPECT_TRUE(*store_->IsInsidePerimeter("P1", 8));
  ASSERT_TRUE(store_->AppendAPBReset("s", "", {"P1", 0, ""}).ok());
  EXPECT_EQ(store_->ListOccupancy("P1")->size(), 0u);
  EXPECT_TRUE(*store_->IsInsidePerimeter("P2", 7));
  auto ref = db_->QueryRow(
      "SELECT subject_ref, subject_type FROM runtime_event_log WHERE event_type='apb.reset' "
      "ORDER BY seq DESC;");
  EXPECT_EQ((*ref)->Text(0), "P1");
  ASSERT_TRUE(store_->AppendAPBExit("s", "e5", APB("P2", 7)).ok());
  EXPECT_FALSE(*store_->IsInsidePerimeter("P2", 7));

  // Quota: debits before any seed go negative; holds are replaced and removed.
  ASSERT_TRUE(store_->AppendQuotaDebit("s", "q1", {42, "remaining_uses", 1}).ok());
  ASSERT_TRUE(store_->AppendQuotaDebit("s", "q2", {42, "remaining_uses", 1}).ok());
  auto counter = store_->GetPassCounterEffective(42, "remaining_uses");
  ASSERT_TRUE(counter.ok() && *counter);
  EXPECT_EQ((*counter)->delta_applied, 2);
  EXPECT_EQ((*counter)->effective, -2);
  ASSERT_TRUE(
      store_->AppendQuotaHoldSet("s", "h1", {42, "lunch", 7, 3, "2030-01-01T00:00:00Z"}).ok());
  ASSERT_TRUE(
      store_->AppendQuotaHoldSet("s", "h2", {42, "lunch", 0, 0, "2031-01-01T00:00:00Z"}).ok());
  auto hold = store_->GetQuotaSpendHold(42, "lunch");
  ASSERT_TRUE(hold.ok() && *hold);
  EXPECT_EQ((*hold)->deadline, "2031-01-01T00:00:00Z");
  EXPECT_EQ((*hold)->person_id, 0);
  EXPECT_EQ(store_->ListDueQuotaSpendHolds("2031-01-01T00:00:00Z")->size(), 1u);
  EXPECT_EQ(store_->ListDueQuotaSpendHolds("2030-12-31T23:59:59Z")->size(), 0u);
  EXPECT_EQ(store_->ListDueQuotaSpendHolds(" ").status().message(),
            "accessruntime: cutoff is required");
  ASSERT_TRUE(store_->AppendQuotaHoldClear("s", "", "h3", {42, "lunch", "exit"}).ok());
  EXPECT_FALSE(*store_->GetQuotaSpendHold(42, "lunch"));

  // Presence: the second entry keeps start and kind, also from a session.
  ASSERT_TRUE(store_->AppendPresenceEnter("s", "p1", Presence("Z", 7), 5).ok());
  ASSERT_TRUE(store_->AppendPresenceSessionOpen("s", "key1", Presence("Z", 7, "zone"), 6).ok());
  auto interval = store_->GetPresenceInterval("Z", 7);
  ASSERT_TRUE(interval.ok() && *interval);
  EXPECT_EQ((*interval)->interval_kind, "zone");
  EXPECT_EQ((*interval)->last_ao_id, 6);
  EXPECT_EQ((*interval)->source_event_id, "key1");
  ASSERT_TRUE(store_->AppendPresenceSessionOpen("s", "key2", Presence("Z", 8, "zone"), 0).ok());
  EXPECT_EQ((*store_->GetPresenceInterval("Z", 8))->interval_kind, "session");
  ASSERT_TRUE(store_->AppendPresenceSessionClose("s", "key1", Presence("Z", 7)).ok());
  EXPECT_FALSE(*store_->IsInPresenceZone("Z", 7));
  ASSERT_TRUE(store_->AppendPresenceReset("s", "", {"Z", 0, "manual", "operator"}).ok());
  EXPECT_EQ(store_->ListPresence("")->size(), 0u);

  // Sessions: a close of an unknown id is no failure.
  ASSERT_TRUE(store_
                  ->AppendSessionClose("s", "x",
                                       SessionPayload{"aos:s:1:door_service", 1, "door", 0, "", ""})
                  .ok());
}

TEST_F(StoreTest, OutboxQueuesInAppendOrder) {
  ASSERT_TRUE(store_->AppendConditionSet("s", "z", {7, "vip", "active", "", 0, 0}).ok());
  ASSERT_TRUE(store_->AppendConditionClear("s", "a", {7, "vip", "manual"}).ok());
  ASSERT_TRUE(store_->AppendQuotaDebit("s", "m", {42, "remaining_uses", 2}).ok());
  ASSERT_TRUE(store_->AppendAPBEnter("s", "n", APB("P", 7), 0).ok());  // not an outbox kind
  auto pending = store_->ListPendingOutbox();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].op_id, "z:condition:set:7:vip");
  EXPECT_EQ((*pending)[0].payload_json,
            R"({"baseVersion":0,"conditionKey":"vip","personId":7,"value":"active"})");
  EXPECT_EQ((*pending)[1].kind, "condition.clear");
  EXPECT_EQ((*pending)[2].kind, "quota.debit");
  EXPECT_EQ((*pending)[2].target, "center");
  EXPECT_EQ(*store_->PendingDebitAmount(42, "remaining_uses"), 2);

  ASSERT_TRUE(store_->MarkOutboxAttemptFailed("z:condition:set:7:vip", "busy").ok());
  ASSERT_TRUE(store_->MarkOutboxAttemptFailed("z:condition:set:7:vip", "  ").ok());
  ASSERT_TRUE(store_->MarkOutboxDelivered("m:quota:debit:42").ok());
  ASSERT_TRUE(store_->MarkOutboxParked("a:condition:clear:7:vip", "bad payload").ok());
  ASSERT_TRUE(store_->MarkOutboxDelivered("no-such-op").ok());
  pending = store_->ListPendingOutbox();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].attempts, 2);
  EXPECT_EQ((*pending)[0].last_error, "");
  EXPECT_EQ(*store_->PendingDebitAmount(42, "remaining_uses"), 0);
}

TEST_F(StoreTest, SeedsKeepOrResetState) {
  struct Case {
    int64_t version, remaining, want_base, want_delta;
  };
  ASSERT_TRUE(store_->SeedCounterBase(9, "remaining_uses", 5, 10).ok());
  ASSERT_TRUE(store_->AppendQuotaDebit("s", "d1", {9, "remaining_uses", 3}).ok());
  for (const Case& c : {Case{5, 12, 12, 3}, Case{6, 20, 20, 0}, Case{2, 8, 8, 0}}) {
    ASSERT_TRUE(store_->SeedCounterBase(9, "remaining_uses", c.version, c.remaining).ok());
    auto got = store_->GetPassCounterEffective(9, "remaining_uses");
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ((*got)->base_version, c.version);
    EXPECT_EQ((*got)->base_remaining, c.want_base);
    EXPECT_EQ((*got)->delta_applied, c.want_delta);
  }

  ASSERT_TRUE(store_->AppendConditionSet("s", "c1", {7, "vip", "gold", "", 0, 0}).ok());
  ASSERT_TRUE(store_->SeedPersonCondition(7, "vip", "silver", " ", 0).ok());
  ASSERT_TRUE(store_->SeedPersonCondition(8, "vip", "", "2030-01-01T00:00:00Z", 0).ok());
  auto kept = store_->GetPersonCondition(7, "vip");
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->op_id, "c1:condition:set:7:vip");
  EXPECT_EQ((*kept)->value, "silver");
  auto seeded = store_->GetPersonCondition(8, "vip");
  EXPECT_EQ((*seeded)->op_id, "");
  EXPECT_EQ((*seeded)->value, "");
}

// The authority answers the remaining uses it is told less the pending debits it is handed.
TEST_F(StoreTest, CountersFollowTheAuthorityBothWaysAndKeepDebitsAppendedMeanwhile) {
  std::optional<int64_t> remaining;
  std::vector<std::vector<PendingDebit>> seen;
  std::function<void()> inside;  // run at each call of the authority
  auto follow = [&] {
    return store_->FollowCounter(9, "remaining_uses",
                                 [&](const std::vector<PendingDebit>& pending) {
                                   seen.push_back(pending);
                                   if (inside) inside();
                                   std::optional<int64_t> want = remaining;
                                   for (const auto& d : pending) {
                                     if (want) *want -= d.amount;
                                   }
                                   return Result<std::optional<int64_t>>(want);
                                 });
  };
  auto effective = [&]() -> std::optional<int64_t> {
    auto c = store_->GetPassCounterEffective(9, "remaining_uses");
    if (!c.ok() || !*c) return std::nullopt;
    return (*c)->effective;
  };

  // No counter on either side: nothing is made.
  auto none = follow();
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(effective());

  ASSERT_TRUE(store_->AppendQuotaDebit("s", "d1", {9, "remaining_uses", 3}).ok());
  struct Step {
    std::optional<int64_t> remaining;
    int64_t want;
  };
  // Seeded, lowered (a restored or edited store), raised, and kept when the authority has none.
  for (const Step& st :
       {Step{10, 7}, Step{5, 2}, Step{1, -2}, Step{20, 17}, Step{std::nullopt, 17}}) {
    remaining = st.remaining;
    seen.clear();
    auto got = follow();
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->effective, st.want);
    EXPECT_EQ((*got)->delta_applied, 3);
    EXPECT_EQ(effective(), st.want);
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen[0].size(), 1u);
    EXPECT_EQ(seen[0][0].op_id, "d1:quota:debit:9");
    EXPECT_EQ(seen[0][0].amount, 3);
  }

  // A debit appended while the counter is rebased is never lost: it waits for the rebase and
  // comes off the new base.
  remaining = 8;
  std::thread debit;
  std::atomic<pid_t> debit_tid{0};
  std::atomic<bool> debited{false};
  int calls = 0;
  inside = [&] {
    if (++calls != 2) return;  // the second call is the one inside the write
    debit = std::thread([&] {
      debit_tid = testing::CurrentThreadId();
      EXPECT_TRUE(store_->AppendQuotaDebit("s", "d2", {9, "remaining_uses", 1}).ok());
      debited = true;
    });
    // Until the debit has started its append and waits (or is done).
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return debited || (debit_tid != 0 && testing::ThreadSleeps(debit_tid)); }));
  };
  auto raced = follow();
  ASSERT_TRUE(raced.ok()) << raced.status().message();
  ASSERT_TRUE(debit.joinable());
  debit.join();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(effective(), 8 - 3 - 1);
  // Both stores agree now: nothing is written again.
  inside = nullptr;
  seen.clear();
  auto again = follow();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->effective, 4);
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].size(), 2u);
  EXPECT_EQ(seen[0][1].op_id, "d2:quota:debit:9");
}

TEST_F(StoreTest, ConditionValidityAndSweep) {
  const auto now = *text::ParseRFC3339("2030-01-01T00:00:00Z");
  ASSERT_TRUE(
      store_->SeedPersonCondition(7, "a", "x", "2030-01-01T00:00:00Z", 0).ok());  // ends now
  ASSERT_TRUE(store_->SeedPersonCondition(7, "b", "x", "2030-01-01T00:00:01Z", 0).ok());
  ASSERT_TRUE(store_->SeedPersonCondition(7, "c", "x", "never", 0).ok());
  ASSERT_TRUE(store_->SeedPersonCondition(7, "d", "x", "", 0).ok());
  ASSERT_TRUE(store_->SeedPersonCondition(6, "e", "x", "2030-01-01T00:00:02Z", 0).ok());
  auto active = store_->ActiveConditions(7, now);
  ASSERT_TRUE(active.ok());
  std::vector<std::string> keys;
  for (const auto& c : *active) keys.push_back(c.condition_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(store_->ListActiveConditions(now)->size(), 4u);
  EXPECT_EQ(*store_->SweepExpiredConditions("2030-01-01T00:00:00Z"), 0);
  EXPECT_EQ(*store_->SweepExpiredConditions("2030-01-01T00:00:01Z"), 1);
  EXPECT_EQ(store_->SweepExpiredConditions("").status().message(),
            "accessruntime: cutoff is required");
}

TEST_F(StoreTest, StaleOccupancySweepAndPurges) {
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e1", APB("P1", 7), 0).ok());
  ASSERT_TRUE(store_->AppendAPBEnter("s", "e2", APB("P2", 7), 0).ok());
  ASSERT_TRUE(db_->Exec("UPDATE apb_zone_occupancy SET entered_at='2020-01-01T00:00:00Z';").ok());
  EXPECT_EQ(*store_->SweepStaleOccupancy("P1", "2020-01-01T00:00:00Z"), 0);  // equal stays
  EXPECT_EQ(*store_->SweepStaleOccupancy("P1", "2020-01-01T00:00:01Z"), 1);
  EXPECT_TRUE(*store_->IsInsidePerimeter("P2", 7));

  ASSERT_TRUE(store_->AppendPresenceEnter("s", "e3", Presence("Z", 7), 0).ok());
  ASSERT_TRUE(store_->AppendConditionSet("s", "e4", {7, "vip", "", "", 0, 0}).ok());
  ASSERT_TRUE(store_->AppendQuotaHoldSet("s", "e5", {42, "r", 7, 0, "2030-01-01T00:00:00Z"}).ok());
  ASSERT_TRUE(store_->AppendQuotaDebit("s", "e6", {42, "remaining_uses", 1}).ok());
  ASSERT_TRUE(store_->PurgePersonRuntime(7).ok());
  EXPECT_EQ(Count("apb_zone_occupancy"), 0);
  EXPECT_EQ(Count("presence_interval"), 0);
  EXPECT_EQ(Count("person_condition_overlay"), 0);
  EXPECT_EQ(Count("quota_spend_hold"), 1);  // holds belong to passes
  ASSERT_TRUE(store_->PurgePassRuntime(42).ok());
  EXPECT_EQ(Count("quota_spend_hold"), 0);
  EXPECT_EQ(Count("pass_counter_overlay"), 0);
}

TEST_F(StoreTest, SessionTypesAndLifecycle) {
  struct TypeCase {
    std::string type, kind, mode;
    std::vector<std::string> excludes;
  };
  for (const TypeCase& c :
       std::vector<TypeCase>{{"door_blocked", "door", "blocked", {"door_hold_open"}},
                             {"cabinet_hold_open", "cabinet", "hold_open", {"cabinet_blocked"}},
                             {"door_service", "door", "", {}},
                             {"turnstile_service", "turnstile", "", {}},
                             {"_odd", "_odd", "", {}},
                             {"plain", "plain", "", {}},
                             {" lift_hold ", "lift", "hold", {}}}) {
    EXPECT_EQ(SessionKindFor(c.type), c.kind) << c.type;
    EXPECT_EQ(SessionOperatorModeFor(c.type), c.mode) << c.type;
    EXPECT_EQ(MutuallyExclusiveAOSessionTypes(c.type), c.excludes) << c.type;
  }
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" ALARM ", "alarm"}, {"info", "info"}, {"critical", "normal"}, {"", "normal"}}) {
    EXPECT_EQ(NormalizeAOImportance(in), want);
  }
  EXPECT_EQ(AOSessionID(" 12345 ", 7, " door_blocked"), "aos:12345:7:door_blocked");

  AOSessionRecord rec;
  rec.access_object_id = 7;
  rec.controller_serial = "3905";
  rec.started_at_ms = 1000;
  auto put = store_->PutAOSession(rec);
  ASSERT_TRUE(put.ok()) << put.status().message();
  EXPECT_EQ(put->session_type, "cabinet_service");
  EXPECT_EQ(put->importance, "normal");
  EXPECT_FALSE(put->person_id);

  rec.session_type = "door_hold_open";
  ASSERT_TRUE(store_->PutAOSession(rec).ok());
  rec.session_type = "door_blocked";
  rec.importance = " ALARM ";
  rec.person_id = 0;
  auto blocked = store_->PutAOSession(rec);
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(blocked->importance, "alarm");
  auto list = store_->ListAOSessions("3905");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> types;
  for (const auto& s : *list) types.push_back(s.session_type);
  EXPECT_EQ(types, (std::vector<std::string>{"cabinet_service", "door_blocked"}));
  auto close_count =
      db_->QueryRow("SELECT COUNT(*) FROM runtime_event_log WHERE event_type='session.close';");
  EXPECT_EQ((*close_count)->Int(0), 1);

  // Deleting twice logs one close; a reopen keeps opened_at and closed_at.
  ASSERT_TRUE(store_->DeleteAOSession("3905", 7, "door_blocked").ok());
  ASSERT_TRUE(store_->DeleteAOSession("3905", 7, "door_blocked").ok());
  close_count =
      db_->QueryRow("SELECT COUNT(*) FROM runtime_event_log WHERE event_type='session.close';");
  EXPECT_EQ((*close_count)->Int(0), 2);
  ASSERT_TRUE(store_->PutAOSession(rec).ok());
  auto row = db_->QueryRow(
      "SELECT status, closed_at IS NOT NULL FROM ao_runtime_session WHERE session_id=?;",
      {std::string("aos:3905:7:door_blocked")});
  EXPECT_EQ((*row)->Text(0), "open");
  EXPECT_EQ((*row)->Int(1), 1);

  struct Refusal {
    int64_t ao;
    std::string serial;
    int64_t started;
    std::string message;
  };
  for (const Refusal& c : {Refusal{0, "s", 1, "accessruntime: accessObjectId is required"},
                           Refusal{1, " ", 1, "accessruntime: controllerSerial is required"},
                           Refusal{1, "s", 0, "accessruntime: startedAtMs is required"}}) {
    AOSessionRecord bad;
    bad.access_object_id = c.ao;
    bad.controller_serial = c.serial;
    bad.started_at_ms = c.started;
    EXPECT_EQ(store_->PutAOSession(bad).status().message(), c.message);
  }
  EXPECT_EQ(store_->DeleteAOSession("3905", 7, " ").message(),
            "accessruntime: sessionType is required");
  EXPECT_EQ(store_->ListAOSessions("other")->size(), 0u);
}

// A put and a delete are each one step: the caller learns the session of the same type as the step
// found it, and a put whose opening fails leaves the exclusive partner it would have closed open.
TEST_F(StoreTest, SessionWritesAreOneStep) {
  AOSessionRecord rec;
  rec.access_object_id = 9;
  rec.controller_serial = "3905";
  rec.started_at_ms = 1000;
  rec.session_type = "door_hold_open";
  std::optional<AOSessionRecord> before = AOSessionRecord{};
  ASSERT_TRUE(store_->PutAOSession(rec, &before).ok());
  EXPECT_FALSE(before.has_value());
  rec.importance = "alarm";
  ASSERT_TRUE(store_->PutAOSession(rec, &before).ok());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->importance, "normal");
  ASSERT_TRUE(store_->DeleteAOSession("3905", 9, "door_hold_open", &before).ok());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->importance, "alarm");
  ASSERT_TRUE(store_->DeleteAOSession("3905", 9, "door_hold_open", &before).ok());
  EXPECT_FALSE(before.has_value());

  ASSERT_TRUE(store_->PutAOSession(rec).ok());
  ASSERT_TRUE(
      db_->Exec(
             "CREATE TRIGGER refuse_open BEFORE INSERT ON runtime_event_log "
             "WHEN NEW.event_type='session.open' BEGIN SELECT RAISE(ABORT, 'open refused'); END;")
          .ok());
  rec.session_type = "door_blocked";
  EXPECT_EQ(store_->PutAOSession(rec).status().message(), "open refused");
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_open;").ok());
  auto open = store_->GetAOSession("3905", 9, "door_hold_open");
  ASSERT_TRUE(open.ok());
  EXPECT_TRUE(open->has_value());
  EXPECT_FALSE(store_->GetAOSession("3905", 9, "door_blocked")->has_value());
}

// Writers from many threads at once, some of them refused by the store and some repeating an
// operation another thread appends: every acknowledged append is in the log once, with a sequence
// number of its own; a refused one is absent and answers its own error, without taking the
// writes committed beside it along; a repeated operation is applied by exactly one writer.
TEST_F(StoreTest, ConcurrentWritersEachGetTheirOwnOutcome) {
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_seven BEFORE INSERT ON runtime_event_log WHEN "
                        "NEW.subject_ref LIKE "
                        "'%7' BEGIN SELECT RAISE(ABORT, 'person refused'); END;")
                  .ok());
  constexpr int kThreads = 6, kEach = 40;
  std::atomic<int> applied{0}, refused{0}, repeated{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every second write is the same operation in two threads (t and t^1).
        const int owner = i % 2 == 0 ? t : (t & ~1);
        const int64_t person = owner * 1000 + i;
        auto r =
            store_->AppendAPBEnter("3905", "ev-" + std::to_string(person), APB("P", person), 3);
        if (person % 10 == 7) {
          (!r.ok() && r.status().message() == "person refused" ? refused : wrong)++;
        } else if (!r.ok()) {
          wrong++;
        } else {
          (r->applied ? applied : repeated)++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Distinct operations: kEach/2 of each thread's own, and kEach/2 shared by each pair.
  int64_t distinct = 0, distinct_refused = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const int owner = i % 2 == 0 ? t : (t & ~1);
      if (owner != t && i % 2 == 1) continue;  // counted with its owner
      ++distinct;
      if ((owner * 1000 + i) % 10 == 7) ++distinct_refused;
    }
  EXPECT_EQ(applied.load(), distinct - distinct_refused);
  EXPECT_EQ(Count("runtime_event_log WHERE event_type='apb.enter'"), applied.load());
  auto seqs = db_->QueryRow(
      "SELECT COUNT(DISTINCT origin_seq) FROM runtime_event_log WHERE event_type='apb.enter';");
  ASSERT_TRUE(seqs.ok() && *seqs);
  EXPECT_EQ((*seqs)->Int(0), applied.load());
  EXPECT_EQ(Count("runtime_event_log WHERE subject_ref LIKE '%7'"), 0);
  EXPECT_EQ(Count("apb_zone_occupancy"), applied.load());
  ExpectConsecutiveNumbers();
}

// The exit of a quota spend decides in its own transaction: a hold is cleared and spends nothing,
// no hold spends one use; a repeated exit appends nothing and answers as the first did, also when
// a hold was set after the first (a later entry's hold is not cleared by an old exit).
TEST_F(StoreTest, QuotaExitClearsTheHoldOrSpendsOnceRepeatsIncluded) {
  auto exit = [&](const std::string& ev) {
    return store_->AppendQuotaExit("s", ev, ev + ":clear", {42, "lunch", "exit_within_grace"},
                                   ev + ":spend", {42, "remaining_uses", 0});
  };
  auto debits = [&] {
    auto amount = store_->PendingDebitAmount(42, "remaining_uses");
    return amount.ok() ? *amount : -1;
  };
  ASSERT_TRUE(
      store_->AppendQuotaHoldSet("s", "in1", {42, "lunch", 7, 3, "2030-01-01T00:00:00Z"}).ok());
  struct Case {
    const char* what;
    const char* ev;
    bool set_hold_before;
    bool hold_cleared, applied;
    int64_t debits_after;
    bool hold_after;
  };
  const Case cases[] = {
      {"exit within the grace clears the hold", "out1", false, true, true, 0, false},
      {"its repeat changes nothing", "out1", false, true, false, 0, false},
      {"its repeat after a new hold keeps that hold and spends nothing", "out1", true, true, false,
       0, true},
      {"an exit with the new hold clears it", "out2", false, true, true, 0, false},
      {"an exit without a hold spends one use", "out3", false, false, true, 1, false},
      {"its repeat spends nothing", "out3", false, false, false, 1, false},
      {"its repeat after a new hold keeps that hold", "out3", true, false, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set_hold_before) {
      ASSERT_TRUE(store_
                      ->AppendQuotaHoldSet("s", std::string("in-") + c.what,
                                           {42, "lunch", 7, 3, "2030-01-01T00:00:00Z"})
                      .ok());
    }
    auto r = exit(c.ev);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->hold_cleared, c.hold_cleared);
    EXPECT_EQ(r->append.applied, c.applied);
    EXPECT_EQ(debits(), c.debits_after);
    auto hold = store_->GetQuotaSpendHold(42, "lunch");
    ASSERT_TRUE(hold.ok());
    EXPECT_EQ(hold->has_value(), c.hold_after);
  }
  EXPECT_EQ(Count("runtime_event_log WHERE event_type='quota.debit'"), 1);
  EXPECT_EQ(Count("runtime_event_log WHERE event_type='quota.hold_clear'"), 2);
  auto counter = store_->GetPassCounterEffective(42, "remaining_uses");
  ASSERT_TRUE(counter.ok() && *counter);
  EXPECT_EQ((*counter)->delta_applied, 1);
}

// A commit that fails (here a deferred foreign key, checked only at COMMIT) keeps nothing of its
// batch: every writer of that batch answers the failure and none of them reports success; every
// writer that reports success is in the log, each with its own answer.
TEST_F(StoreTest, FailedCommitFailsEveryWriterOfItsBatch) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE commit_guard (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE commit_refs (ref INTEGER REFERENCES commit_guard(id) "
                        "DEFERRABLE INITIALLY DEFERRED);"
                        "CREATE TRIGGER fail_commit AFTER INSERT ON runtime_event_log WHEN "
                        "NEW.subject_ref LIKE '%7' BEGIN INSERT INTO commit_refs VALUES (1); END;")
                  .ok());
  constexpr int kThreads = 6, kEach = 40;
  struct Outcome {
    int64_t person = 0;
    bool ok = false;
    bool applied = false;
    std::string error;
  };
  std::vector<std::vector<Outcome>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int64_t person = t * 1000 + i;
        auto r =
            store_->AppendAPBEnter("3905", "ev-" + std::to_string(person), APB("P", person), 3);
        outcomes[t].push_back(
            {person, r.ok(), r.ok() && r->applied, r.ok() ? std::string() : r.status().message()});
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t succeeded = 0;
  for (const auto& thread : outcomes) {
    for (const Outcome& o : thread) {
      const int64_t logged =
          Count("runtime_event_log WHERE subject_ref='" + std::to_string(o.person) + "'");
      if (o.ok) {
        ++succeeded;
        EXPECT_TRUE(o.applied) << o.person;
        EXPECT_EQ(logged, 1) << o.person;
      } else {
        EXPECT_EQ(logged, 0) << o.person;
        EXPECT_NE(o.error.find("FOREIGN KEY constraint failed"), std::string::npos) << o.error;
      }
      if (o.person % 10 == 7) {
        EXPECT_FALSE(o.ok) << o.person;
      }
    }
  }
  EXPECT_EQ(Count("runtime_event_log WHERE event_type='apb.enter'"), succeeded);
  EXPECT_EQ(Count("apb_zone_occupancy"), succeeded);
  EXPECT_EQ(Count("commit_refs"), 0);
  // The sequence numbers of the committed appends are all distinct.
  auto seqs = db_->QueryRow(
      "SELECT COUNT(DISTINCT origin_seq) FROM runtime_event_log WHERE event_type='apb.enter';");
  ASSERT_TRUE(seqs.ok() && *seqs);
  EXPECT_EQ((*seqs)->Int(0), succeeded);
  // A batch rolled back handed out no numbers: the committed ones have no gap.
  ExpectConsecutiveNumbers();
}

// Holds the writing thread inside a write of its own until Release: a counter follow that finds
// no row (the authority's answer differs), whose write asks the authority again inside its
// transaction and waits there.
class HeldWriter {
 public:
  explicit HeldWriter(Store& store)
      : follow_([this, &store] {
          auto r = store.FollowCounter(
              9, "remaining_uses",
              [&](const std::vector<PendingDebit>&) -> Result<std::optional<int64_t>> {
                if (++calls_ == 2) {
                  inside_ = true;
                  testing::WaitUntil([&] { return release_.load(); }, std::chrono::seconds(60));
                }
                return std::optional<int64_t>(5);
              });
          EXPECT_TRUE(r.ok()) << r.status().message();
        }) {}
  ~HeldWriter() { Release(); }
  bool Held() {
    return testing::WaitUntil([&] { return inside_.load(); }, std::chrono::seconds(30));
  }
  void Release() {
    release_ = true;
    if (follow_.joinable()) follow_.join();
  }

 private:
  std::atomic<int> calls_{0};
  std::atomic<bool> inside_{false}, release_{false};
  std::thread follow_;
};

// Starts `writes` one after another on threads of their own, each once the one before is queued
// behind the held writer; whether all of them queued.
bool QueueBehind(Store& store, std::vector<std::function<void()>> writes,
                 std::vector<std::thread>& threads) {
  for (size_t i = 0; i < writes.size(); ++i) {
    threads.emplace_back(std::move(writes[i]));
    // One at a time, so that the queue's order is known.
    if (!testing::WaitUntil([&] { return store.QueuedWrites() == i + 1; },
                            std::chrono::seconds(30)))
      return false;
  }
  return true;
}

// The writes that queue while the writing thread runs a batch join that batch's transaction,
// numbered in the order they queued, each answered after its commit.
TEST_F(StoreTest, WritesQueuedWhileABatchRunsJoinItsCommitInTheirOrder) {
  HeldWriter held(*store_);
  ASSERT_TRUE(held.Held());
  constexpr int kWriters = 5;
  std::vector<int64_t> seq(kWriters, -1);
  std::vector<std::function<void()>> writes;
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back([&, i] {
      auto r = store_->AppendAPBEnter("3905", "q" + std::to_string(i), APB("P", 100 + i), 3);
      if (r.ok() && r->applied) seq[i] = r->origin_seq;
    });
  }
  std::vector<std::thread> writers;
  const bool queued = QueueBehind(*store_, std::move(writes), writers);
  const uint64_t commits = store_->WriteCommitCount();
  held.Release();
  for (auto& w : writers) w.join();
  ASSERT_TRUE(queued) << "the writes did not queue behind the batch";
  // One commit (the counter's write and the five queued while it ran), counted twice.
  EXPECT_EQ(store_->WriteCommitCount() - commits, 2u);
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(seq[i], i + 1) << i;
  EXPECT_EQ(Count("apb_zone_occupancy"), kWriters);
  ExpectConsecutiveNumbers();
}

// A write that fails after it joined a running batch keeps nothing of that batch: each of its
// writes runs again alone, and only the failed one answers a failure.
TEST_F(StoreTest, AFailedWriteJoiningABatchFailsAlone) {
  HeldWriter held(*store_);
  ASSERT_TRUE(held.Held());
  Result<AppendResult> first = AppendResult{}, bad = AppendResult{}, last = AppendResult{};
  Event unknown;
  unknown.op_id = "u1";
  unknown.event_type = "no.such";
  std::vector<std::thread> writers;
  const bool queued =
      QueueBehind(*store_,
                  {[&] { first = store_->AppendAPBEnter("3905", "q1", APB("P", 1), 3); },
                   [&] { bad = store_->AppendEvent(unknown); },
                   [&] { last = store_->AppendAPBEnter("3905", "q2", APB("P", 2), 3); }},
                  writers);
  held.Release();
  for (auto& w : writers) w.join();
  ASSERT_TRUE(queued) << "the writes did not queue behind the batch";
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(last.ok()) << last.status().message();
  EXPECT_TRUE(first->applied && last->applied);
  EXPECT_EQ(bad.status().message(), "accessruntime: unknown event_type \"no.such\"");
  EXPECT_EQ(Count("apb_zone_occupancy"), 2);
  EXPECT_EQ(Count("pass_counter_overlay"), 1);
  ExpectConsecutiveNumbers();
}

// The number in the WAL file's header that moves each time the WAL starts again from its
// beginning (0 before the file has a header).
uint32_t WalRestarts(const std::string& wal_path) {
  FILE* f = std::fopen(wal_path.c_str(), "rb");
  if (f == nullptr) return 0;
  unsigned char header[16] = {};
  const size_t got = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  if (got < sizeof header) return 0;
  return (uint32_t{header[12]} << 24) | (uint32_t{header[13]} << 16) | (uint32_t{header[14]} << 8) |
         uint32_t{header[15]};
}

// Writers that never pause, beside a reader that never pauses: the WAL is still copied back into
// the file up to its end and started again from its beginning, again and again, instead of
// growing with every write.
TEST_F(StoreTest, WalStartsAgainWhileWritesNeverPause) {
  const std::string wal = stores_.Path("access_runtime") + "-wal";
  const uint32_t before = WalRestarts(wal);
  constexpr uint32_t kRestarts = 3;
  // Far more writes than the restarts take (some hundreds of batches each).
  constexpr int kThreads = 4, kMaxEach = 4000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)store_->IsInsidePerimeter("P", 1);
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kMaxEach && !done.load(); ++i) {
        const std::string ev = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (!store_->AppendAPBEnter("3905", ev, APB("P", t * 100000 + i), 3).ok()) failed++;
        if (t == 0 && WalRestarts(wal) >= before + kRestarts) done = true;
      }
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(WalRestarts(wal), before + kRestarts);
}

// The frames the WAL holds after its last restart (its size: a 32-byte header, then per frame a
// 24-byte header and one page of 4096 bytes).
int64_t WalFrames(const std::string& wal_path) {
  std::error_code ec;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(wal_path, ec));
  return ec || size < 32 ? 0 : (size - 32) / (24 + 4096);
}

// A passage writes the pages of the rows it changes: the log row and its op id, the sequence
// number and the state row with its person index, no sequence table beside the log and no key
// index beside the state table.
TEST_F(StoreTest, APassageWritesOnlyThePagesOfItsRows) {
  const std::string wal = stores_.Path("access_runtime") + "-wal";
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(store_->AppendAPBEnter("3905", "warm" + std::to_string(i), APB("P", i), 3).ok());
  struct Case {
    std::string what;
    std::function<Result<AppendResult>()> append;
    int64_t max_frames;
  };
  const Case cases[] = {
      {"anti-passback entry", [&] { return store_->AppendAPBEnter("3905", "e1", APB("P", 7), 3); },
       5},
      {"presence entry",
       [&] { return store_->AppendPresenceEnter("3905", "e1", Presence("Z", 7), 3); }, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto truncated = db_->QueryRow("PRAGMA wal_checkpoint(TRUNCATE);");
    ASSERT_TRUE(truncated.ok() && *truncated && (*truncated)->Int(0) == 0);
    ASSERT_EQ(WalFrames(wal), 0);
    auto res = c.append();
    ASSERT_TRUE(res.ok()) << res.status().message();
    ASSERT_TRUE(res->applied);
    EXPECT_LE(WalFrames(wal), c.max_frames);
  }
  auto numbered = db_->QueryRow("SELECT COUNT(*) FROM sqlite_sequence;");
  ASSERT_TRUE(numbered.ok() && *numbered);
  EXPECT_EQ((*numbered)->Int(0), 0);
}

// A store made by the earlier schema is migrated with everything in it: each state row, the log
// with its numbers (the next event numbered after the last), the outbox in its order with its
// pending and delivered rows, the queued journal records and the pending debits.
TEST(StoreMigration, AStoreOfTheEarlierSchemaKeepsEverything) {
  db::testing::TempStores stores("accessruntime_migration");
  ASSERT_TRUE(stores.ok());
  const std::string all = db::testing::MigrationsDir("access_runtime");
  const std::string earlier = stores.File("earlier_migrations");
  std::filesystem::create_directory(earlier);
  for (const char* name : {"0001_access_runtime.sql", "0002_pending_debit_index.sql"})
    std::filesystem::copy_file(all + "/" + name, earlier + "/" + name);
  const JournalNote note{"quota.debited", R"({"rule":"r"})", 42, "remaining_uses"};
  {
    auto db = stores.Open("access_runtime", earlier);
    ASSERT_TRUE(db.ok()) << db.status().message();
    Store store(*db, stores.Path("access_runtime"));
    ASSERT_TRUE(store.InitNode("3905", "active").ok());
    ASSERT_TRUE(store.AppendAPBEnter("3905", "e1", APB("P", 7), 3).ok());
    ASSERT_TRUE(store.AppendPresenceEnter("3905", "e1", Presence("Z", 7), 3).ok());
    ASSERT_TRUE(
        store.AppendQuotaHoldSet("3905", "e1", {42, "r", 7, 3, "2026-12-18T06:00:00Z"}).ok());
    ASSERT_TRUE(store.SeedCounterBase(42, "remaining_uses", 1, 10).ok());
    ASSERT_TRUE(store.AppendQuotaDebit("3905", "e0", {42, "remaining_uses", 1}).ok());
    ASSERT_TRUE(
        store.AppendQuotaDebitOp("3905", "e2:debit", "e2", {42, "remaining_uses", 2}, &note).ok());
    ASSERT_TRUE(store.AppendConditionSet("3905", "e3", {7, "vip", "yes", "", 0, 0}).ok());
    ASSERT_TRUE(store.MarkOutboxDelivered("e0:quota:debit:42").ok());
    (*db)->Close();
  }
  auto db = stores.Open("access_runtime", all);
  ASSERT_TRUE(db.ok()) << db.status().message();
  Store store(*db, stores.Path("access_runtime"));

  auto occupancy = store.ListOccupancy("");
  ASSERT_TRUE(occupancy.ok());
  ASSERT_EQ(occupancy->size(), 1u);
  EXPECT_EQ((*occupancy)[0].person_id, 7);
  EXPECT_EQ((*occupancy)[0].last_ao_id, 3);
  EXPECT_EQ((*occupancy)[0].source_event_id, "e1");
  auto presence = store.GetPresenceInterval("Z", 7);
  ASSERT_TRUE(presence.ok() && *presence);
  EXPECT_EQ((*presence)->interval_kind, "zone");
  auto hold = store.GetQuotaSpendHold(42, "r");
  ASSERT_TRUE(hold.ok() && *hold);
  EXPECT_EQ((*hold)->deadline, "2026-12-18T06:00:00Z");
  auto counter = store.GetPassCounterEffective(42, "remaining_uses");
  ASSERT_TRUE(counter.ok() && *counter);
  EXPECT_EQ((*counter)->effective, 7);
  auto condition = store.GetPersonCondition(7, "vip");
  ASSERT_TRUE(condition.ok() && *condition);
  EXPECT_EQ((*condition)->value, "yes");

  auto pending = store.ListPendingOutbox();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].op_id, "e2:debit");
  EXPECT_EQ((*pending)[1].op_id, "e3:condition:set:7:vip");
  EXPECT_EQ(*store.PendingDebitAmount(42, "remaining_uses"), 2);
  auto journal = store.ListPendingJournal(10);
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ(journal->size(), 1u);
  EXPECT_EQ((*journal)[0].op_id, "e2:debit:journal");
  EXPECT_EQ((*journal)[0].counter_effective, std::optional<int64_t>(7));

  // The log goes on from its last numbers; new outbox rows queue after the old ones.
  auto next = store.AppendQuotaDebit("3905", "e4", {42, "remaining_uses", 1});
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->origin_seq, 7);
  pending = store.ListPendingOutbox();
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[2].op_id, "e4:quota:debit:42");
  auto log = (*db)->QueryRow(
      "SELECT COUNT(*), MAX(seq), (SELECT origin_seq FROM runtime_event_log ORDER BY seq DESC "
      "LIMIT 1) FROM runtime_event_log;");
  ASSERT_TRUE(log.ok() && *log);
  EXPECT_EQ((*log)->Int(0), 7);
  EXPECT_EQ((*log)->Int(1), 7);
  EXPECT_EQ((*log)->Int(2), 7);
  auto delivered = (*db)->QueryRow(
      "SELECT status, delivered_at IS NOT NULL FROM runtime_outbox WHERE "
      "op_id='e0:quota:debit:42';");
  ASSERT_TRUE(delivered.ok() && *delivered);
  EXPECT_EQ((*delivered)->Text(0), "delivered");
  EXPECT_EQ((*delivered)->Int(1), 1);
}

}  // namespace
}  // namespace acs::accessruntime
