// The live policy stages after the staged decision, on a compiled snapshot with a fixed clock and
// a scripted access runtime: one table of reads through anti-passback, conditions, quotas and
// presence; the recorders of a confirmed passage; and the access-runtime and video clients
// against a stand-in back end.
#include "svc_behavior/internal/engine/policies.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/text/text.h"
#include "svc_behavior/internal/engine/access_event.h"
#include "svc_behavior/internal/engine/decision.h"
#include "svc_behavior/internal/engine/standin_back.h"

namespace acs::behavior::engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Noon UTC on a fixed day. Inside counts back from it and the literal times in the helper test lie
// around it, so moving it breaks those expectations.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 12h;

// Scripted live state; every call is noted as "<operation> <argument>".
class FakeRuntime : public AccessRuntime {
 public:
  // Keyed by perimeter name, person and pass in turn. A key that was not scripted reads as an
  // empty list or a default counter, so a test fills in only what matters to it.
  std::map<std::string, std::vector<APBOccupancyItem>> occupancy;
  std::map<int64_t, std::vector<std::string>> conditions;
  std::map<int64_t, PassCounter> counters;
  // Makes each read fail at once, which with time left in the budget is the fail-open path.
  bool fail_reads = false;
  // A read runs to its timer, which ends it a millisecond before the time it was given, as an
  // HTTP client's millisecond timer can, and fails as timed out.
  bool reads_time_out = false;
  // Holds the first word that Note is given, such as "apb", "set" or "quota"; reads do not look at
  // it.
  std::set<std::string> failing_records;  // operations whose records fail
  // Reads and records share one list, in the order they were made, so a test can check order as
  // well as content.
  std::vector<std::string> calls;
  std::vector<std::chrono::milliseconds> read_times;  // the time each read was given

  bool Failed(std::chrono::milliseconds t) const {
    // The sleep is real. Given about 300 ms it ends about 1 ms early, inside the 50 ms slack, so
    // the stage must see the failure as out of time.
    if (reads_time_out) std::this_thread::sleep_for(t - 1ms);
    return fail_reads || reads_time_out;
  }

  // Adds an entry dated the given time before kNow, so each test states an age and compares it
  // with the cooldown and the auto-clear.
  void Inside(const std::string& perimeter, int64_t person, std::chrono::seconds ago) {
    occupancy[perimeter].push_back({perimeter, person, text::FormatRFC3339(kNow - ago), 1, ""});
  }

  Result<std::vector<APBOccupancyItem>> GetPerimeterOccupancy(const CancelToken&,
                                                              std::chrono::milliseconds t,
                                                              const std::string& p) override {
    // The call and its time are noted before the failure, so a read that fails can still be
    // checked.
    calls.push_back("occupancy " + p);
    read_times.push_back(t);
    if (Failed(t)) return UnavailableError("connection refused");
    return occupancy[p];
  }
  Result<std::vector<PersonConditionItem>> GetPersonConditions(const CancelToken&,
                                                               std::chrono::milliseconds t,
                                                               int64_t person) override {
    calls.push_back("conditions " + std::to_string(person));
    read_times.push_back(t);
    if (Failed(t)) return UnavailableError("connection refused");
    std::vector<PersonConditionItem> out;
    // Names go out just as scripted, with their spaces and letter case, which leaves the
    // normalising to the stage under test.
    for (const auto& c : conditions[person]) out.push_back({person, c, "", "", ""});
    return out;
  }
  Result<PassCounter> GetPassCounter(const CancelToken&, std::chrono::milliseconds t, int64_t pass,
                                     const std::string& code) override {
    calls.push_back("counter " + std::to_string(pass) + " " + code);
    read_times.push_back(t);
    if (Failed(t)) return UnavailableError("connection refused");
    // A pass that was not scripted gives a default PassCounter; the "no counter yet" row needs
    // that to leave the grant standing.
    return counters[pass];
  }
  Status Note(const std::string& op, const std::string& what) {
    // Notes the call first and fails afterwards, so a test can tell a report that failed from one
    // that was never made.
    calls.push_back(op + " " + what);
    return failing_records.count(op) ? UnavailableError("svc_back status 500: boom") : Status::Ok();
  }
  Status RecordAPBPassage(const APBPassageRequest& r) override {
    // Includes the session id, so the recorder test also proves that the passage's own id is sent
    // as the source event.
    return Note("apb", r.perimeter + " " + r.direction + " " + std::to_string(r.person_id) + " " +
                           r.source_event_id);
  }
  Status RecordConditionSet(const ConditionSetRequest& r) override {
    return Note("set", r.condition + " ttl=" + std::to_string(r.ttl_sec));
  }
  Status ClearPersonCondition(const ConditionClearRequest& r) override {
    return Note("clear", r.condition + " " + r.reason);
  }
  Status RecordQuotaSpendPassage(const QuotaSpendPassageRequest& r) override {
    // Shows how many rules were sent rather than their names.
    return Note("quota", std::to_string(r.pass_id) + " " + r.direction + " " +
                             std::to_string(r.rules.size()));
  }
  Status RecordPresencePassage(const PresencePassageRequest& r) override {
    return Note("presence", r.zone + " " + r.direction);
  }
  Status RecordPresenceSession(const PresenceSessionRequest& r) override {
    return Note("session", r.zone + (r.open ? " open" : " close"));
  }
};

json::Json Reader(int ao, int no, const char* direction) {
  json::Json c = {{"accessObjectId", ao}, {"componentType", "reader"}, {"componentAccObjNo", no}};
  // A null direction leaves the props out altogether, which DirectionOf reads as no direction.
  if (direction) c["props"] = {{"direction", direction}};
  return c;
}

json::Json ConfigSlice() {
  json::Json objects = json::Json::array();
  for (int id : {20, 22, 23, 24})
    objects.push_back({{"accessObjectId", id}, {"type", "door"}, {"name", "D"}});
  // The internal-exit refusal depends on the turnstile type. 21 and 25 differ in perimeter: one
  // refuses by default and the other allows the exit.
  for (int id : {21, 25})
    objects.push_back({{"accessObjectId", id}, {"type", "turnstile"}, {"name", "T"}});
  json::Json components = json::Json::array();
  // Every object has the same three readers, so a table row picks its direction by number: 0 goes
  // in, 1 goes out, 2 has none.
  for (int ao : {20, 21, 22, 23, 24, 25}) {
    components.push_back(Reader(ao, 0, "in"));
    // The spaces and capitals check that the direction is normalised on its way to the stages.
    components.push_back(Reader(ao, 1, " OUT "));
    components.push_back(Reader(ao, 2, nullptr));
  }
  return {{"controllerSerial", "C1"},
          {"accessObjects", objects},
          {"accessObjectComponents", components},
          {"bindings", json::Json::array()},
          {"accessObjectTags", json::Json::array()}};
}

json::Json PermDoc() {
  // Builds a minimal active person whose display name comes from the number.
  auto person = [](int id) {
    return json::Json{
        {"personId", id}, {"state", "active"}, {"displayName", "P" + std::to_string(id)}};
  };
  auto pass = [](int id, int person) {
    return json::Json{
        {"passId", id}, {"personId", person}, {"state", "active"}, {"timeMode", "normal"}};
  };
  json::Json passes = {{"100", pass(100, 1)}, {"200", pass(200, 2)}};
  // Only pass 200 has remaining uses, so only card 0003 reaches the quota read; pass 100 at the
  // same object shows that uncounted passes skip it.
  passes["200"]["remainingUses"] = 3;
  // The objects split the policies between them: 20, 21, 22 and 25 guard perimeters, 23 has the
  // condition rules and 24 the quota rule. 24 lies in zones z1 and z2, while person 1 belongs to
  // z1 alone and person 2 to none. The blank mode of hard1 checks that blank means hard, and the
  // blank names in the lists check that they are passed over.
  return {
      {"schema", "permSlice.v2"},
      {"controllerSerial", "C1"},
      {"version", 3},
      {"identifiersByCode",
       {{"card|0001",
         {{"identifierId", 1}, {"personId", 1}, {"state", "active"}, {"kind", "ordinary"}}},
        {"card|0002",
         {{"identifierId", 2}, {"personId", 1}, {"state", "active"}, {"kind", " Internal "}}},
        {"card|0003",
         {{"identifierId", 3}, {"personId", 2}, {"state", "active"}, {"kind", "ordinary"}}}}},
      {"personsById", {{"1", person(1)}, {"2", person(2)}}},
      {"passesById", passes},
      {"personToPassIds", {{"1", {100}}, {"2", {200}}}},
      {"passToAccessObjectIds", {{"100", {20, 21, 22, 23, 24, 25}}, {"200", {24}}}},
      {"aoPerimeters",
       {{"20", {"hard1"}}, {"21", {"hard1"}}, {"22", {"soft1", " ", "hard2"}}, {"25", {"hard2"}}}},
      {"perimeters",
       {{"hard1", {{"mode", ""}, {"repeatEntryCooldownSec", 10}, {"autoClearAfterSec", 3600}}},
        {"soft1", {{"mode", "Soft"}, {"repeatEntryCooldownSec", 0}, {"autoClearAfterSec", 0}}},
        {"hard2",
         {{"mode", "hard"},
          {"repeatEntryCooldownSec", 0},
          {"autoClearAfterSec", 0},
          {"denyInternalExit", false}}}}},
      {"conditions",
       {{"visited", {{"label", "V"}, {"ttlSec", 60}, {"setOn", " IN "}, {"clearOn", "out"}}},
        {"once", {{"label", "O"}, {"ttlSec", 0}, {"setOn", "in"}}}}},
      {"aoConditionRequiresAbsent", {{"23", {"drunk"}}}},
      {"aoConditionRequiresPresent", {{"23", {"Briefed"}}}},
      {"aoConditionSets", {{"23", {"visited", "once", "unlisted", " "}}}},
      {"aoQuotaSpend", {{"24", {"r1", " "}}}},
      {"aoPresence", {{"z1", {24}}, {"z2", {24, 20}}}},
      {"personPresence", {{"1", {"z1"}}, {"2", json::Json::array()}}},
  };
}

std::shared_ptr<CompiledSnapshot> Compile() {
  // The document goes through the real parser and compiler, so the tests also depend on their
  // field names and defaults.
  auto perm = ParsePermSlice(PermDoc());
  EXPECT_TRUE(perm.ok()) << perm.status().message();
  json::Json config = ConfigSlice();
  auto snap = CompileSnapshot(&config, std::make_shared<PermSlice>(*perm));
  EXPECT_TRUE(snap.ok()) << snap.status().message();
  // A failure is reported above and gives null, so each test asserts the pointer before it uses
  // it.
  return snap.ok() ? *snap : nullptr;
}

// The reader direction the driver hands the stages.
std::string DirectionOf(const CompiledSnapshot& snap, int64_t ao, int64_t reader) {
  // Throws for an object that has no components, so callers must use one from ConfigSlice.
  for (const auto& c : snap.components_by_ao.at(ao))
    if (c.component_acc_obj_no == reader)
      return c.props.is_object() ? PassageDirection(c.props.value("direction", "")) : "";
  return "";
}

runtime::Decision Decide(const CompiledSnapshot& snap, FakeRuntime* live, const std::string& card,
                         int64_t ao, int64_t reader) {
  // The staged decision is made first, at the same fixed time, and the live stages then work on
  // its result as they would for a real read.
  runtime::Decision d = EvaluateCard(&snap, ao, reader, card, CheckTime::Local(kNow));
  // The deadline keeps its default, so each read gets the full kLiveReadTimeout and a failed one
  // fails open however slowly the test runs.
  PolicyContext c;
  c.snap = &snap;
  c.live = live;
  c.now = kNow;
  c.ao = ao;
  c.direction = DirectionOf(snap, ao, reader);
  return ApplyPolicyStages(c, d);
}

using Strings = std::vector<std::string>;

// A failed read fails open only while the decision's budget lasts; once it is spent the read is
// given no time and the decision is refused. A read that times out on the budget's last
// millisecond ran out of the decision's time too.
TEST(PolicyStages, AReadThatFailsOnceTheBudgetIsSpentRefuses) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  struct Case {
    const char* name;
    // Counted from the moment the context is built; a negative value is a budget that is already
    // spent.
    std::chrono::milliseconds deadline_in;
    bool times_out;  // the read runs to its timer rather than failing at once
    const char* result;
    const char* reason;
  };
  // The 300 ms of the last row exceed the 50 ms slack, so its read starts with time in hand and
  // only its end falls within the slack.
  const std::vector<Case> cases = {
      {"within the budget", 60s, false, "granted", "grant.pass_match"},
      {"budget spent", -1s, false, "denied", "deny.live_check_timeout"},
      {"a read timed out at the budget's end", 300ms, true, "denied", "deny.live_check_timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeRuntime live;
    // Each row uses exactly one way of failing, at once or by running to the timer.
    live.fail_reads = !k.times_out;
    live.reads_time_out = k.times_out;
    PolicyContext c;
    c.snap = snap.get();
    c.live = &live;
    c.now = kNow;
    c.deadline = std::chrono::steady_clock::now() + k.deadline_in;
    c.ao = 20;
    c.direction = "in";
    // Card 0001 at object 20 needs a single live read, the occupancy of hard1: the object has no
    // condition rules and the pass is not counted. The result therefore depends on that one read.
    runtime::Decision d =
        ApplyPolicyStages(c, EvaluateCard(snap.get(), 20, 0, "0001", CheckTime::Local(kNow)));
    EXPECT_EQ(d.result, k.result);
    EXPECT_EQ(d.reason_code, k.reason);
    // A spent budget does not skip the call: the read is made with zero time, and the refusal
    // follows from its failure.
    ASSERT_FALSE(live.read_times.empty());
    for (auto t : live.read_times) {
      EXPECT_LE(t, kLiveReadTimeout);
      // A budget one second overdue must give exactly 0, not a negative time.
      if (k.deadline_in < 0s) {
        EXPECT_EQ(t.count(), 0);
      }
    }
  }
}

// Each row runs one card at one reader against its own scripted state and checks the outcome, the
// reason and all the stamps together. A stage that leaves a stamp where it should not therefore
// fails the row as surely as a wrong outcome does.
TEST(PolicyStages, EveryStageDecidesAsTheTableSays) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  struct Case {
    const char* name;
    const char* card;
    int64_t ao, reader;
    // Scripts the live state before the decision is made; rows that need nothing live use the
    // shared empty one.
    std::function<void(FakeRuntime&)> setup;
    const char* result;
    const char* reason;
    // The stamps default to empty, so a row that names none, as most refusals do, asserts that
    // none is left on the decision.
    std::string apb_perimeter = "", apb_direction = "", soft = "";
    Strings sets = {}, clears = {}, quota = {}, zones = {};
    Strings calls = {};  // the live reads made; empty: not checked
  };
  auto none = [](FakeRuntime&) {};
  const std::vector<Case> cases = {
      // Anti-passback.
      {"entering a perimeter one is outside of",
       "0001",
       20,
       0,
       none,
       "granted",
       "grant.pass_match",
       "hard1",
       "in",
       "",
       {},
       {},
       {},
       {},
       {"occupancy hard1"}},
      {"re-entry within the cooldown is tolerated", "0001", 20, 0,
       [](FakeRuntime& f) { f.Inside("hard1", 1, 5s); }, "granted", "grant.pass_match", "hard1",
       "in"},
      {"re-entry after the cooldown", "0001", 20, 0,
       [](FakeRuntime& f) { f.Inside("hard1", 1, 15s); }, "denied", "deny.apb_violation"},
      {"an entry older than the auto-clear is stale", "0001", 20, 0,
       [](FakeRuntime& f) { f.Inside("hard1", 1, 2h); }, "granted", "grant.pass_match", "hard1",
       "in"},
      {"another person's entry does not count", "0001", 20, 0,
       [](FakeRuntime& f) { f.Inside("hard1", 9, 15s); }, "granted", "grant.pass_match", "hard1",
       "in"},
      {"unreadable entry time counts as recent", "0001", 20, 0,
       [](FakeRuntime& f) {
         // The text cannot be read as a time, so the entry is neither stale nor past the 10-second
         // cooldown of hard1, and the entry is tolerated.
         f.occupancy["hard1"].push_back({"hard1", 1, "yesterday", 20, ""});
       },
       "granted", "grant.pass_match", "hard1", "in"},
      {"leaving without having entered", "0001", 20, 1, none, "denied", "deny.apb_no_entry"},
      {"leaving after entering", "0001", 20, 1, [](FakeRuntime& f) { f.Inside("hard1", 1, 60s); },
       "granted", "grant.pass_match", "hard1", "out"},
      {"a reader without direction is not checked",
       "0001",
       20,
       2,
       [](FakeRuntime& f) { f.Inside("hard1", 1, 15s); },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {},
       {},
       {},
       {},
       {}},
      {"a soft violation keeps the grant; the last perimeter is stamped",
       "0001",
       22,
       0,
       [](FakeRuntime& f) { f.Inside("soft1", 1, 1h); },
       "granted",
       "grant.apb_soft_violation",
       "hard2",
       "in",
       "apb_violation",
       {},
       {},
       {},
       {},
       {"occupancy soft1", "occupancy hard2"}},
      {"soft no-entry then hard no-entry denies", "0001", 22, 1, none, "denied",
       "deny.apb_no_entry"},
      {"occupancy unreadable fails open, stamped", "0001", 20, 0,
       [](FakeRuntime& f) { f.fail_reads = true; }, "granted", "grant.pass_match", "hard1", "in"},
      {"internal identifier leaving through a turnstile",
       "0002",
       21,
       1,
       none,
       "denied",
       "deny.internal_exit",
       "",
       "",
       "",
       {},
       {},
       {},
       {},
       {}},
      {"internal identifier at a door's exit follows the normal rules", "0002", 20, 1,
       [](FakeRuntime& f) { f.Inside("hard1", 1, 60s); }, "granted", "grant.pass_match", "hard1",
       "out"},
      {"internal exit allowed where the perimeter says so",
       "0002",
       25,
       1,
       [](FakeRuntime& f) { f.Inside("hard2", 1, 60s); },
       "granted",
       "grant.pass_match",
       "hard2",
       "out",
       "",
       {},
       {},
       {},
       {},
       {"occupancy hard2"}},
      // Conditions.
      {"a required-absent mark in another letter case", "0001", 23, 0,
       [](FakeRuntime& f) {
         // The required mark is present as well, so the refusal can come only from the forbidden
         // one.
         f.conditions[1] = {"DRUNK", "briefed"};
       },
       "denied", "deny.condition_blocked"},
      {"a required mark missing", "0001", 23, 0, none, "denied", "deny.condition_required"},
      {"requirements met; entering sets",
       "0001",
       23,
       0,
       [](FakeRuntime& f) { f.conditions[1] = {" briefed "}; },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {"visited", "once", "unlisted"},
       {}},
      {"requirements met; leaving clears",
       "0001",
       23,
       1,
       [](FakeRuntime& f) { f.conditions[1] = {"briefed"}; },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {"unlisted"},
       {"visited"}},
      {"reader without direction: only passage triggers",
       "0001",
       23,
       2,
       [](FakeRuntime& f) { f.conditions[1] = {"briefed"}; },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {"unlisted"},
       {}},
      {"conditions unreadable fail open, still stamped",
       "0001",
       23,
       0,
       [](FakeRuntime& f) { f.fail_reads = true; },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {"visited", "once", "unlisted"},
       {}},
      // Quotas and presence.
      {"live counter spent",
       "0003",
       24,
       0,
       [](FakeRuntime& f) { f.counters[200] = {true, 200, "remaining_uses", 3, 3, 0}; },
       "denied",
       "deny.quota_exhausted",
       "",
       "",
       "",
       {},
       {},
       {},
       {},
       {"counter 200 remaining_uses"}},
      {"no counter yet: quota stamped, not a zone member",
       "0003",
       24,
       0,
       none,
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {},
       {},
       {"r1"}},
      {"counter unreadable fails open",
       "0003",
       24,
       1,
       [](FakeRuntime& f) { f.fail_reads = true; },
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {},
       {},
       {"r1"}},
      {"no quota stamp without direction", "0003", 24, 2, none, "granted", "grant.pass_match"},
      {"a pass without remaining uses is never counted; member zone stamped",
       "0001",
       24,
       0,
       none,
       "granted",
       "grant.pass_match",
       "",
       "",
       "",
       {},
       {},
       {},
       {"z1"},
       {}},
      // Refusals pass through untouched.
      {"an unknown card reads nothing live", "ffff", 20, 0, none, "denied",
       "deny.identifier_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runtime for each row keeps calls and scripted state from leaking into the next.
    FakeRuntime live;
    c.setup(live);
    runtime::Decision d = Decide(*snap, &live, c.card, c.ao, c.reader);
    EXPECT_EQ(d.result, c.result);
    EXPECT_EQ(d.reason_code, c.reason);
    // Checks that the flag and the result text tell the same story, since they are separate
    // fields.
    EXPECT_EQ(d.granted, std::string(c.result) == "granted");
    EXPECT_EQ(d.apb_perimeter, c.apb_perimeter);
    EXPECT_EQ(d.apb_direction, c.apb_direction);
    EXPECT_EQ(d.apb_soft_violation, c.soft);
    EXPECT_EQ(d.condition_sets, c.sets);
    EXPECT_EQ(d.condition_clears, c.clears);
    EXPECT_EQ(d.quota_spend_rules, c.quota);
    // The direction is expected only with rules: a quota stamp carries both or neither.
    EXPECT_EQ(d.quota_spend_direction, c.quota.empty() ? "" : DirectionOf(*snap, c.ao, c.reader));
    EXPECT_EQ(d.presence_zones, c.zones);
    // The unknown card is left out because its refusal comes from the staged decision and not from
    // PolicyDeny, whose kept and cleared fields are checked here.
    if (!d.granted && std::string(c.reason) != "deny.identifier_not_found") {
      EXPECT_TRUE(d.person.has_value()) << "a policy refusal keeps the person";
      EXPECT_TRUE(d.matched_via.empty());
      EXPECT_TRUE(d.time_mode.empty());
    }
    // The reads are compared when the row lists some, when its name contains "not checked", or for
    // the two reasons that must come before any read. Renaming the row for the reader without
    // direction would therefore drop its check.
    if (!c.calls.empty() || std::string(c.name).find("not checked") != std::string::npos ||
        std::string(c.reason) == "deny.internal_exit" ||
        std::string(c.reason) == "deny.identifier_not_found") {
      Strings reads;
      for (const auto& call : live.calls)
        if (call.starts_with("occupancy") || call.starts_with("counter") ||
            call.starts_with("conditions"))
          reads.push_back(call);
      // An exact match: an extra read, a missing one or a different order fails the row. For the
      // internal exit the expected list is empty.
      EXPECT_EQ(reads, c.calls);
    }
  }
}

// A check that fails open (its read failed within the decision's time) lets the grant stand, and
// the decision and its access event say which check was skipped and why, so such grants can be
// found in the journal; a decision whose checks all ran says nothing of the kind.
TEST(PolicyStages, AFailedOpenCheckIsNamedInTheDecisionAndItsEvent) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  struct Case {
    const char* name;
    const char* card;
    int64_t ao, reader;
    bool fail;
    // The text NoteSkipped writes: the name of the check, for anti-passback with its perimeter,
    // then the error the fake returns.
    Strings skipped;
  } cases[] = {
      {"anti-passback", "0001", 20, 0, true, {"anti-passback (hard1): connection refused"}},
      {"conditions", "0001", 23, 0, true, {"conditions: connection refused"}},
      {"quota", "0003", 24, 1, true, {"quota: connection refused"}},
      {"every read answered", "0001", 20, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime live;
    live.fail_reads = c.fail;
    // Decide sets no deadline, so the failure cannot count as out of time and the grant has to
    // stand.
    runtime::Decision d = Decide(*snap, &live, c.card, c.ao, c.reader);
    EXPECT_TRUE(d.granted);
    EXPECT_EQ(d.skipped_checks, c.skipped);
    json::Json event = AccessEventPayload(c.ao, "s1", "reader", c.reader, "in", d);
    if (c.skipped.empty()) {
      // The key must be absent, not present and empty, when all checks ran.
      EXPECT_FALSE(event["details"].contains("skippedChecks"));
    } else {
      // With a single skipped check the event carries its text as it is, so the first entry can be
      // compared directly.
      EXPECT_EQ(event["details"]["skippedChecks"], c.skipped[0]);
    }
  }
}

TEST(PolicyStages, WithoutAnAccessRuntimeOnlyTheStampsRemain) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  // With a null runtime the three enforcing stages return the decision as it came, while
  // StampPresence needs only the snapshot and still finds person 1 in z1.
  runtime::Decision d = Decide(*snap, nullptr, "0001", 24, 0);
  EXPECT_EQ(d.reason_code, "grant.pass_match");
  EXPECT_EQ(d.presence_zones, Strings{"z1"});
  EXPECT_TRUE(d.apb_perimeter.empty());
}

TEST(PolicyHelpers, TimesAndTriggers) {
  EXPECT_TRUE(EnteredAtBefore(" 2026-06-01T11:59:59Z ", kNow));
  // Half a second before noon, with a fraction and a numeric offset, checks that these forms of
  // the time are read too.
  EXPECT_TRUE(EnteredAtBefore("2026-06-01T11:59:59.5+00:00", kNow));
  // Equal to the cutoff is not before it, so an entry exactly as old as a limit has not yet passed
  // it.
  EXPECT_FALSE(EnteredAtBefore("2026-06-01T12:00:00Z", kNow));
  // Unreadable text gives false rather than an error, which is what makes anti-passback treat such
  // an entry as recent.
  EXPECT_FALSE(EnteredAtBefore("soon", kNow));
  EXPECT_EQ(PassageDirection(" In "), "in");
  // A two-way reader has no single direction, so it is handled like one without any.
  EXPECT_EQ(PassageDirection("both"), "");
  // An empty policy shows both defaults: set on every passage, never cleared.
  EXPECT_EQ(ConditionSetTrigger({}), "passage");
  EXPECT_EQ(ConditionClearTrigger({}), "never");
  EXPECT_EQ(ConditionClearTrigger({"", 0, "", " OUT "}), "out");
}

TEST(ConfirmedPassageRecorders, RunInOrderEachIndependentlyAndRecordEveryPerimeter) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  runtime::ConfirmedPassage p;
  // Object 22 lists soft1, a blank name and hard2, while the passage is stamped with hard2 alone.
  // Two reports are expected: one for each real name and none for the blank.
  p.access_object_id = 22;
  p.session_id = "22-1";
  p.pass_id = 100;
  p.person_id = 1;
  p.apb_perimeter = "hard2";
  p.apb_direction = "in";
  // The blank name must be passed over without a call.
  p.condition_sets = {"visited", " "};
  p.condition_clears = {"once"};
  p.quota_spend_rules = {"r1"};
  // Differs from the other directions on purpose, which shows that each recorder uses its own
  // stamp.
  p.quota_spend_direction = "out";
  p.presence_zones = {"z1", "z2"};
  // The spaces check that the recorder trims the direction before it tests and sends it.
  p.presence_direction = " in ";
  FakeRuntime live;
  // The first two recorders fail on all their reports, so the calls after them prove that a
  // failure stops neither the loop nor the later recorders.
  live.failing_records = {"quota", "apb"};
  RecordConfirmedPassage(*snap, &live, p);
  // The lifetime of 60 for visited is not in the passage: the recorder looks it up in the
  // snapshot. The clear carries the fixed reason "passage".
  EXPECT_EQ(live.calls, (Strings{"quota 100 out 1", "apb soft1 in 1 22-1", "apb hard2 in 1 22-1",
                                 "set visited ttl=60", "clear once passage", "presence z1 in",
                                 "presence z2 in"}));

  // Nothing without a session id, a person or a usable direction.
  for (auto change : std::vector<std::function<void(runtime::ConfirmedPassage&)>>{
           [](runtime::ConfirmedPassage& q) { q.session_id = " "; },
           [](runtime::ConfirmedPassage& q) {
             q.person_id.reset();
             // The pass has to go as well: a quota spend needs a pass but no person, and would
             // still be reported without this.
             q.pass_id.reset();
           },
       }) {
    runtime::ConfirmedPassage q = p;
    change(q);
    FakeRuntime quiet;
    RecordConfirmedPassage(*snap, &quiet, q);
    EXPECT_TRUE(quiet.calls.empty());
  }
  runtime::ConfirmedPassage sideways = p;
  sideways.apb_direction = sideways.quota_spend_direction = sideways.presence_direction = "both";
  // Condition marks do not depend on a direction, so they would be recorded even with "both";
  // emptying them leaves only the recorders that check it.
  sideways.condition_sets.clear();
  sideways.condition_clears.clear();
  FakeRuntime quiet;
  RecordConfirmedPassage(*snap, &quiet, sideways);
  EXPECT_TRUE(quiet.calls.empty());
}

TEST(ConfirmedPassageRecorders, CabinetSessionsOpenInMemberZonesAndCloseInAll) {
  auto snap = Compile();
  ASSERT_TRUE(snap);
  FakeRuntime live;
  // Person 1 belongs to z1 alone, so opening gives one call, although object 24 lies in z1 and z2.
  RecordPresenceSessionBoundary(snap.get(), &live, "cab:C1:24:1000", 24, 1, true);
  // The same session closes in both zones, whether or not it was opened there.
  RecordPresenceSessionBoundary(snap.get(), &live, "cab:C1:24:1000", 24, 1, false);
  // An empty key or a person number of 0 must give no call, so these two lines add nothing to the
  // expected list.
  RecordPresenceSessionBoundary(snap.get(), &live, "", 24, 1, true);
  RecordPresenceSessionBoundary(snap.get(), &live, "cab:C1:24:1000", 24, 0, true);
  EXPECT_EQ(live.calls, (Strings{"session z1 open", "session z1 close", "session z2 close"}));
}

// ---- HTTP clients -------------------------------------------------------------------------------

class RuntimeClientTest : public ::testing::Test {
 protected:
  standin::StandInBack back_;
  fieldsvc::BackClient client_{back_.URL(), "tok", std::chrono::milliseconds(10000)};
  AccessRuntimeClient live_{client_};
  VideoClient video_{client_};
  static constexpr const char* kBase = "/api/access-runtime/api/v1/";
  std::string P(const char* rest) { return std::string(kBase) + rest; }
  // Gives the parsed body of request number i to the path. When there are too few requests it
  // records a failure and returns a null value instead of reading past the end.
  json::Json BodyOf(const std::string& path, size_t i = 0) {
    auto seen = back_.Seen(path);
    EXPECT_GT(seen.size(), i);
    return seen.size() > i ? json::Json::parse(seen[i].body) : json::Json();
  }
};

TEST_F(RuntimeClientTest, ReadsSendTheirQueryAndDecodeTheReply) {
  // The space and the ampersand in the name would break a query that was not encoded.
  back_.Set("GET " + P("apb/occupancy"),
            {{"perimeter", "a b&c"},
             {"items", json::Json::array({{{"perimeterName", "a b&c"},
                                           {"personId", 7},
                                           {"enteredAt", "2026-06-01T10:00:00Z"},
                                           {"lastAoId", 3}}})}});
  // The spaces around the name must be gone from the query checked below, while the one inside it
  // stays.
  auto occ = live_.GetPerimeterOccupancy({}, 3s, " a b&c ");
  ASSERT_TRUE(occ.ok()) << occ.status().message();
  ASSERT_EQ(occ->size(), 1u);
  EXPECT_EQ((*occ)[0].person_id, 7);
  EXPECT_EQ((*occ)[0].entered_at, "2026-06-01T10:00:00Z");
  // The inner space is sent as a plus and the ampersand as %26, so the name stays one parameter.
  EXPECT_EQ(back_.Seen(P("apb/occupancy"))[0].query, "perimeter=a+b%26c");

  // The reply leaves out the item list, which must read as no conditions and not as an error.
  back_.Set(P("conditions"), {{"personId", 7}});
  auto conds = live_.GetPersonConditions({}, 3s, 7);
  ASSERT_TRUE(conds.ok());
  EXPECT_TRUE(conds->empty()) << "an absent item list is empty";
  EXPECT_EQ(back_.Seen(P("conditions"))[0].query, "personId=7");

  back_.Set(P("pass-counter"), {{"hasCounter", true},
                                {"passId", 5},
                                {"counterCode", "remaining_uses"},
                                {"baseRemaining", 3},
                                {"deltaApplied", 3},
                                {"effective", 0}});
  // The counter code is trimmed before it is sent, as the query below shows.
  auto counter = live_.GetPassCounter({}, 3s, 5, " remaining_uses ");
  ASSERT_TRUE(counter.ok());
  EXPECT_TRUE(counter->has_counter);
  EXPECT_EQ(counter->effective, 0);
  EXPECT_EQ(back_.Seen(P("pass-counter"))[0].query, "passId=5&counterCode=remaining_uses");

  // A route that is not there, an error reply and a reply that is not the record are errors.
  back_.Remove(P("conditions"));
  auto missing = live_.GetPersonConditions({}, 3s, 7);
  ASSERT_FALSE(missing.ok());
  // The message holds the status and the body unchanged, including the newline at its end, so this
  // text must match exactly.
  EXPECT_EQ(missing.status().message(), "svc_back status 404: 404 page not found\n");
  back_.Answer(P("pass-counter"), {500, {}, "{\"error\":\"store\nunavailable\"}", {}});
  auto failed = live_.GetPassCounter({}, 3s, 5, "remaining_uses");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "svc_back status 500: {\"error\":\"store\nunavailable\"}");
  // An empty success has no record to decode. Were it accepted, a missing counter would look like
  // an answer.
  back_.Answer(P("pass-counter"), {204, {}, "", {}});
  EXPECT_FALSE(live_.GetPassCounter({}, 3s, 5, "remaining_uses").ok())
      << "a GET accepts exactly 200";
}

TEST_F(RuntimeClientTest, RecordsPostTheirBodiesAndAcceptAny2xx) {
  for (const char* route : {"apb/passage", "conditions/set", "conditions/clear",
                            "quota-spend/passage", "presence/passage", "presence/session"})
    back_.Answer(P(route), {204, {}, "", {}});
  ASSERT_TRUE(live_.RecordAPBPassage({"C1", "s1", "hall", 7, "in", 3}).ok());
  // Compares the whole body, so a renamed, missing or extra field fails the test.
  EXPECT_EQ(BodyOf(P("apb/passage")), (json::Json{{"controllerSerial", "C1"},
                                                  {"sourceEventId", "s1"},
                                                  {"perimeter", "hall"},
                                                  {"personId", 7},
                                                  {"direction", "in"},
                                                  {"lastAoId", 3}}));
  // The blank text and the two zeros must be left out of the body, which the exact comparison
  // below checks; the second request fills them in.
  ASSERT_TRUE(live_.RecordConditionSet({"C1", "s1", 7, "visited", "", 0, 0}).ok());
  ASSERT_TRUE(live_.RecordConditionSet({"C1", "s2", 7, "visited", "x", 60, 3}).ok());
  EXPECT_EQ(BodyOf(P("conditions/set")), (json::Json{{"controllerSerial", "C1"},
                                                     {"sourceEventId", "s1"},
                                                     {"personId", 7},
                                                     {"condition", "visited"}}));
  // Index 1 is the second request to this route, the one with a lifetime and an object.
  EXPECT_EQ(BodyOf(P("conditions/set"), 1)["ttlSec"], 60);
  EXPECT_EQ(BodyOf(P("conditions/set"), 1)["sourceAoId"], 3);
  // The blank source event must be missing from the body rather than sent as empty text.
  ASSERT_TRUE(live_.ClearPersonCondition({"C1", "", 7, "visited", "passage"}).ok());
  EXPECT_FALSE(BodyOf(P("conditions/clear")).contains("sourceEventId"));
  EXPECT_EQ(BodyOf(P("conditions/clear"))["reason"], "passage");
  // RecordQuotaSpend sends 0 for an unknown person, and this checks that the client then leaves
  // the field out.
  ASSERT_TRUE(live_.RecordQuotaSpendPassage({"C1", "s1", 5, 0, 3, "out", {"r1", "r2"}}).ok());
  json::Json quota = BodyOf(P("quota-spend/passage"));
  EXPECT_FALSE(quota.contains("personId")) << "a zero person is left out";
  EXPECT_EQ(quota["rules"], json::Json::array({"r1", "r2"}));
  ASSERT_TRUE(live_.RecordPresencePassage({"C1", "s1", "z1", 7, "out", 3}).ok());
  EXPECT_EQ(BodyOf(P("presence/passage"))["zone"], "z1");
  ASSERT_TRUE(live_.RecordPresenceSession({"C1", "cab:C1:3:5", "z1", 7, 3, true}).ok());
  EXPECT_EQ(BodyOf(P("presence/session"))["open"], true);
  // The key given to the presence session goes out under its own name, sessionKey, unlike the
  // sourceEventId of the passage reports.
  EXPECT_EQ(BodyOf(P("presence/session"))["sessionKey"], "cab:C1:3:5");

  // Replaces the 204 set above: a refused write must return an error that carries the status and
  // the reply's text, which the recorders then log.
  back_.Answer(P("apb/passage"), {400, {}, "{\"error\":\"perimeter is required\"}", {}});
  Status refused = live_.RecordAPBPassage({"C1", "s1", "", 7, "in", 3});
  EXPECT_EQ(refused.message(), "svc_back status 400: {\"error\":\"perimeter is required\"}");

  back_.Set("/api/hw/api/v1/video-service/snapshot", {{"status", "ok"}});
  back_.Set("/api/hw/api/v1/video-service/recording", {{"status", "ok"}});
  // A capture time of spaces alone counts as none and is left out of the body; the next call shows
  // a real one sent trimmed, with its fraction kept.
  ASSERT_TRUE(video_.CreateObservationSnapshot(3, "   ").ok());
  ASSERT_TRUE(video_.CreateObservationSnapshot(3, " 2026-06-01T12:00:00.5Z ").ok());
  ASSERT_TRUE(video_.SetObservationRecording(3, true).ok());
  // The exact match proves that the blank capture time added no field.
  EXPECT_EQ(BodyOf("/api/hw/api/v1/video-service/snapshot"), (json::Json{{"accessObjectId", 3}}));
  EXPECT_EQ(BodyOf("/api/hw/api/v1/video-service/snapshot", 1)["capturedAt"],
            "2026-06-01T12:00:00.5Z");
  EXPECT_EQ(BodyOf("/api/hw/api/v1/video-service/recording"),
            (json::Json{{"accessObjectId", 3}, {"recording", true}}));
}

}  // namespace
}  // namespace acs::behavior::engine
