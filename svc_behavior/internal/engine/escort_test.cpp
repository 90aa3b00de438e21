// Escort and sponsor waits at one reader with a fixed clock: scenarios of reads (and timer sweeps)
// and what each leaves to the service; the host-pass lookup and the decision transformations.
#include "svc_behavior/internal/engine/escort.h"

#include <gtest/gtest.h>

#include <map>

namespace acs::behavior::engine {
namespace {

using namespace std::chrono_literals;

// Noon on 1 June 2026. Act times are offsets from this point, so the results do not depend on the
// wall clock.
const auto kT0 = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 12h;

// 1 and 4 need an escort, 2 may escort, 3 may not; 5 and 6 are guests (5's host is 2, 6's is 3).
const std::map<int64_t, runtime::PermPerson> kPersons = {
    {1, {1, "Гость", false}},  {2, {2, " Охрана ", true}}, {3, {3, "Сотрудник", false}},
    {4, {4, "Второй", false}}, {5, {5, "Визитёр", false}}, {6, {6, "Курьер", false}},
};
// Pass ids 50 and 60 differ from the person * 100 ids that Granted gives out. "pass 50" in a
// result therefore shows that the guest's host pass was used and not the host's own pass 200.
const std::map<int64_t, std::pair<runtime::DecisionPass, int64_t>> kHostPasses = {
    {5, {runtime::DecisionPass{50, "G-50", "short"}, 2}},
    {6, {runtime::DecisionPass{60, "G-60", "normal"}, 3}},
};

// A person missing from kPersons makes at() throw, so a scenario can only use the people listed
// above.
runtime::Decision Of(int64_t person) {
  runtime::Decision d;
  d.person = runtime::DecisionPerson{person, kPersons.at(person).display_name};
  d.identifier = runtime::DecisionIdentifier{person * 10};
  d.card_code = "c" + std::to_string(person);
  return d;
}
// The pass id tells whose passage was settled: "pass 100" belongs to person 1 even when the read
// of person 2 produced the step.
runtime::Decision Granted(int64_t person) {
  runtime::Decision d = Of(person);
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.pass";
  d.pass = runtime::DecisionPass{person * 100, "P", "normal"};
  d.time_mode = "normal";
  d.apb_perimeter = "Main";
  d.quota_spend_rules = {"lunch"};
  return d;
}
runtime::Decision NeedsEscort(int64_t person) {
  runtime::Decision d = Granted(person);
  d.escort_required = true;
  return d;
}
// Sets no pass, so a pass in a sponsored result can only have come from the host-pass lookup.
runtime::Decision Refused(int64_t person, const char* reason) {
  runtime::Decision d = Of(person);
  d.result = "denied";
  d.reason_code = reason;
  return d;
}
// A refusal by a later stage that kept the escort flag of the grant it replaced.
runtime::Decision RefusedNeedingEscort(int64_t person, const char* reason) {
  runtime::Decision d = NeedsEscort(person);
  // Clears the grant but leaves escort_required set. A handler that looked at the flag alone would
  // start a wait for this read.
  d.granted = false;
  d.result = "denied";
  d.reason_code = reason;
  return d;
}
// Names no person, so HandleSponsor leaves a running wait untouched and HandleEscort returns
// before it looks for one.
runtime::Decision Unknown() {
  runtime::Decision d;
  d.result = "denied";
  d.reason_code = "deny.identifier_not_found";
  return d;
}

// One act at the reader: a read offered to the sponsor pairing, then (unless consumed) to the
// escort pairing, as the service does; or a sweep of the timers.
struct Act {
  std::chrono::milliseconds at;
  std::optional<runtime::Decision> read;  // none: a sweep
  bool pin = false;
  bool registration_open = false;
};
// Leaves registration_open false; the registration test switches it on afterwards.
Act Read(std::chrono::milliseconds at, runtime::Decision d, bool pin = false) {
  return {at, std::move(d), pin, false};
}
// The missing read is what makes Play run a sweep instead of the two handlers.
Act Sweep(std::chrono::milliseconds at) { return {at, std::nullopt}; }

// Turns a step into one line, so that a whole scenario can be compared as a list of strings. Only
// the parts that matter for the kind are printed.
std::string Describe(const EscortStep& s) {
  using K = EscortStep::Kind;
  const runtime::Decision& d = s.decision;
  std::string out;
  switch (s.kind) {
    case K::kNotConsumed: return "not consumed";
    case K::kConsumed: return "consumed";
    case K::kExecute: out = "execute"; break;
    case K::kEscortPin: out = "escort pin"; break;
    case K::kSponsoredOpen: out = "sponsored open"; break;
    case K::kSponsorPin: out = "sponsor pin"; break;
  }
  out += " " + s.session_id;
  // PIN steps stop here, before the decision is printed, because kSponsorPin leaves it at its
  // defaults. Both kinds must come with a pin_person, which is dereferenced unchecked.
  if (s.kind == K::kEscortPin || s.kind == K::kSponsorPin)
    return out + " pin of " + std::to_string(s.pin_person->person_id);
  out += " " + d.reason_code;
  // The label is put in quotes so that stray blanks show. Person 2 is stored with a blank on each
  // side of the name, and the expected text has none.
  if (d.escort_person_id)
    out += " escort " + std::to_string(*d.escort_person_id) + " '" + d.escort_person_label + "'";
  if (d.pass) out += " pass " + std::to_string(d.pass->pass_id);
  return out;
}

// Adds one line for each read, but for a sweep one line for each expired wait and nothing when
// none expired. A list of results shorter than the list of acts therefore shows that a sweep
// stayed silent.
std::vector<std::string> Play(const std::vector<Act>& acts, EscortWaits& waits) {
  std::vector<std::string> out;
  auto host_pass = [](int64_t guest) -> std::optional<std::pair<runtime::DecisionPass, int64_t>> {
    auto it = kHostPasses.find(guest);
    if (it == kHostPasses.end()) return std::nullopt;
    return it->second;
  };
  for (const Act& a : acts) {
    const auto now = kT0 + a.at;
    if (!a.read) {
      for (const auto& s : waits.Sweep(now)) out.push_back("sweep: " + Describe(s));
      continue;
    }
    EscortRead r;
    // Object, type and component number are the same for each act, so all reads of a scenario
    // share one reader key; only the time differs.
    r.place = {
        7, "reader", 0,
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()};
    r.decision = *a.read;
    r.pin = a.pin;
    r.registration_open = a.registration_open;
    // An unknown card leaves the reader empty, in step with its decision that names nobody.
    if (r.decision.person) r.reader = kPersons.at(r.decision.person->person_id);
    // The id holds the whole seconds of the read: a wait started at 4 s runs under "s4". Two waits
    // started within the same second would get equal ids, so the scenarios start theirs in
    // different seconds.
    r.fresh_session_id = "s" + std::to_string(a.at.count() / 1000);
    r.now = now;
    EscortStep s = waits.HandleSponsor(r, host_pass);
    // A read consumed by the sponsor pairing must not reach the escort pairing, or one card read
    // could act on two waits.
    if (!s.consumed()) s = waits.HandleEscort(r);
    out.push_back(Describe(s));
  }
  return out;
}

TEST(EscortWaits, ScenariosAtOneReader) {
  struct Case {
    const char* name;
    std::vector<Act> acts;
    std::vector<std::string> want;
  };
  // In the first case the wait starts at 0 s with a deadline of 15 s, and the read at 10 s moves
  // it to 25 s. The sweep at 24 s finds nothing due, the one at 25.5 s denies under s0, and the
  // one at 40 s finds the map empty. Five acts thus leave three lines.
  const std::vector<Case> cases = {
      {"an escorted person waits, reads again and times out once",
       {Read(0s, NeedsEscort(1)), Read(10s, NeedsEscort(1)), Sweep(24s), Sweep(25500ms),
        Sweep(40s)},
       {"consumed", "consumed", "sweep: execute s0 deny.escort_timeout pass 100"}},
      {"the escort's granted read lets the waiting person pass",
       {Read(0s, NeedsEscort(1)), Read(3s, Granted(2)), Sweep(30s)},
       {"consumed", "execute s0 grant.escort escort 2 'Охрана' pass 100"}},
      {"an escort refused at the reader ends the wait",
       {Read(0s, NeedsEscort(1)), Read(3s, Refused(2, "deny.schedule"))},
       {"consumed", "execute s0 deny.escort_no_access pass 100"}},
      {"a person who may not escort ends the wait",
       {Read(0s, NeedsEscort(1)), Read(3s, Granted(3))},
       {"consumed", "execute s0 deny.escort_invalid pass 100"}},
      {"a second person needing an escort takes the reader over",
       {Read(0s, NeedsEscort(1)), Read(4s, NeedsEscort(4)), Read(5s, Granted(2))},
       {"consumed", "execute s0 deny.escort_superseded pass 100",
        "execute s4 grant.escort escort 2 'Охрана' pass 400"}},
      {"where a PIN is asked the escort's PIN entry opens for the waiting passage",
       {Read(0s, NeedsEscort(1)), Read(2s, Granted(2), true)},
       {"consumed", "escort pin s0 pin of 2"}},
      {"a refusal that still carries the escort flag waits for nobody and is never escorted",
       {Read(0s, RefusedNeedingEscort(1, "deny.apb_violation")), Read(1s, Granted(2)),
        Read(2s, RefusedNeedingEscort(4, "deny.condition_blocked")), Sweep(30s)},
       {"not consumed", "not consumed", "not consumed"}},
      {"such a refusal during a wait does not take the reader over",
       {Read(0s, NeedsEscort(1)), Read(1s, RefusedNeedingEscort(4, "deny.condition_blocked")),
        Read(2s, Granted(2))},
       {"consumed", "execute s0 deny.escort_invalid pass 100", "not consumed"}},
      {"reads that need no pairing go on",
       {Read(0s, Granted(3)), Read(1s, Unknown()), Read(2s, Refused(3, "deny.ao_not_allowed"))},
       {"not consumed", "not consumed", "not consumed"}},
      {"a guest waits for the host, whose granted read lets the guest pass on the host pass",
       {Read(0s, Refused(5, "deny.ao_not_allowed")), Read(6s, Granted(2))},
       {"consumed", "sponsored open s0 grant.escort_sponsored escort 2 'Охрана' pass 50"}},
      {"an unknown card during a sponsor wait leaves the wait; the guest times out",
       {Read(0s, Refused(5, "deny.ao_not_allowed")), Read(1s, Unknown()),
        Read(5s, Refused(5, "deny.ao_not_allowed")), Sweep(19s), Sweep(21s)},
       {"consumed", "not consumed", "consumed", "sweep: execute s0 deny.escort_timeout"}},
      {"a host refused at the reader, or one who may not escort, ends the wait",
       {Read(0s, Refused(5, "deny.ao_not_allowed")), Read(1s, Refused(2, "deny.schedule")),
        Read(2s, Refused(6, "deny.ao_not_allowed")), Read(3s, Granted(3))},
       {"consumed", "execute s0 deny.escort_no_access", "consumed",
        "execute s2 deny.escort_invalid"}},
      {"another refused guest takes the reader over; anybody else ends the wait",
       {Read(0s, Refused(5, "deny.ao_not_allowed")), Read(1s, Refused(6, "deny.ao_not_allowed")),
        Read(2s, Granted(1))},
       {"consumed", "execute s0 deny.escort_superseded", "execute s1 deny.escort_invalid"}},
      {"where a PIN is asked the host's PIN entry opens",
       {Read(0s, Refused(5, "deny.ao_not_allowed")), Read(1s, Granted(2), true)},
       {"consumed", "sponsor pin s0 pin of 2"}},
      {"both kinds of wait at one reader time out in one sweep, escorts first",
       {Read(0s, NeedsEscort(1)), Read(1s, Refused(5, "deny.ao_not_allowed")), Sweep(17s)},
       {"consumed", "consumed", "sweep: execute s0 deny.escort_timeout pass 100",
        "sweep: execute s1 deny.escort_timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so a wait left open by one scenario cannot meet the reads of the
    // next.
    EscortWaits waits;
    EXPECT_EQ(Play(c.acts, waits), c.want);
  }
}

// Without the flag both reads would be consumed, each starting a wait of its own kind.
TEST(EscortWaits, AnOpenRegistrationSessionStartsNoWait) {
  EscortWaits waits;
  std::vector<Act> acts = {Read(0s, NeedsEscort(1)), Read(1s, Refused(5, "deny.ao_not_allowed"))};
  for (Act& a : acts) a.registration_open = true;
  EXPECT_EQ(Play(acts, waits), (std::vector<std::string>{"not consumed", "not consumed"}));
  // "not consumed" only describes the returned steps; the counts show that nothing was stored
  // either.
  EXPECT_EQ(waits.EscortWaitCount() + waits.SponsorWaitCount(), 0u);
}

// The two places differ only in the component number, which has to be enough to keep the waits
// apart.
TEST(EscortWaits, WaitsOfDifferentReadersAreApart) {
  EscortWaits waits;
  EscortRead r;
  r.decision = NeedsEscort(1);
  r.reader = kPersons.at(1);
  r.now = kT0;
  r.place = {7, "reader", 0, 0};
  EXPECT_TRUE(waits.HandleEscort(r).consumed());
  r.place = {7, "reader", 1, 0};
  // The same person already waits at component 0. This read starts a second wait and does not
  // extend the first.
  EXPECT_TRUE(waits.HandleEscort(r).consumed());
  // r.place still names component 1, so person 2 settles the wait there. The one at component 0 is
  // left, which gives the count of 1.
  r.decision = Granted(2);
  r.reader = kPersons.at(2);
  EXPECT_EQ(waits.HandleEscort(r).kind, EscortStep::Kind::kExecute);
  EXPECT_EQ(waits.EscortWaitCount(), 1u);
}

// The refusal is given stamps beforehand, so the test shows which of them a sponsored grant drops
// and which it keeps.
TEST(EscortDecisions, SponsorGrantAndDenial) {
  PendingSponsor w;
  w.guest_pass = runtime::DecisionPass{50, "G-50", "short"};
  w.guest_decision = Refused(5, "deny.ao_not_allowed");
  w.guest_decision.matched_via = "pass";
  w.guest_decision.condition_sets = {"x"};
  w.guest_decision.presence_zones = {"Z"};
  // A name of blanks only makes the label fall back to a text with the person id, checked below
  // for id 9.
  const runtime::PermPerson nameless{9, "  ", true};
  runtime::Decision g = SponsorGrantDecision(w, &nameless);
  EXPECT_TRUE(g.granted);
  EXPECT_EQ(g.result, "granted");
  EXPECT_EQ(g.reason_code, "grant.escort_sponsored");
  ASSERT_TRUE(g.pass.has_value());
  EXPECT_EQ(g.pass->pass_id, 50);
  // The refusal had no time mode; "short" comes from the guest's pass 50.
  EXPECT_EQ(g.time_mode, "short");
  EXPECT_EQ(g.matched_via, "");
  EXPECT_TRUE(g.condition_sets.empty());
  EXPECT_EQ(g.presence_zones, std::vector<std::string>{"Z"}) << "presence stamps pass through";
  EXPECT_EQ(g.escort_person_id.value_or(0), 9);
  EXPECT_EQ(g.escort_person_label, "персона 9");

  // Starts from the grant and not from the refusal, so that pass 50, host 9 and the time mode are
  // there to be removed. The guest's person and card have to survive.
  runtime::Decision d = SponsorDenyDecision(g, "deny.escort_timeout");
  EXPECT_FALSE(d.granted);
  EXPECT_EQ(d.result, "denied");
  EXPECT_EQ(d.reason_code, "deny.escort_timeout");
  EXPECT_FALSE(d.pass.has_value());
  EXPECT_FALSE(d.escort_person_id.has_value());
  EXPECT_EQ(d.time_mode, "");
  ASSERT_TRUE(d.person.has_value());
  EXPECT_EQ(d.person->person_id, 5);
  EXPECT_EQ(d.card_code, "c5");
}

TEST(EscortDecisions, HostPassIsTheFirstActiveInDatePassNamingAHost) {
  auto perm = std::make_shared<PermSlice>();
  auto pass = [&](int64_t id, std::string state, std::optional<int64_t> host, std::string from = "",
                  std::string to = "") {
    SlicePass p;
    p.pass_id = id;
    p.person_id = 5;
    p.state = std::move(state);
    p.number = "G-" + std::to_string(id);
    p.time_mode = "normal";
    p.escort_host_person_id = host;
    p.valid_from = std::move(from);
    p.valid_to = std::move(to);
    perm->passes[id] = p;
  };
  // Passes 1 to 4 each miss one condition on 1 June: no host, host 0, not active, not yet valid.
  // Pass 5 ends on that very day and still counts, so the last day is included.
  pass(1, "active", std::nullopt);
  pass(2, "active", 0);
  pass(3, "suspended", 7);
  pass(4, "active", 8, "2026-06-02");
  pass(5, "active", 9, "2026-05-01", "2026-06-01");
  pass(6, "active", 10);
  // The lookup goes by these lists and not by person_id in the pass, which is 5 throughout. Person
  // 4 gets only the first four passes and so has no match on 1 June.
  perm->person_to_pass_ids[5] = {1, 2, 3, 4, 5, 6};
  perm->person_to_pass_ids[4] = {1, 2, 3, 4};
  CompiledSnapshot snap;
  snap.perm = perm;

  auto found = FindEscortHostPass(&snap, 5, "2026-06-01");
  ASSERT_TRUE(found.has_value());
  // Pass 6 fits as well, but comes later in the list.
  EXPECT_EQ(found->first.pass_id, 5);
  EXPECT_EQ(found->second, 9);
  EXPECT_FALSE(FindEscortHostPass(&snap, 4, "2026-06-01")) << "valid from tomorrow";
  // One day later pass 4 has become valid, and its host 8 is found.
  EXPECT_EQ(FindEscortHostPass(&snap, 4, "2026-06-02")->second, 8);
  EXPECT_FALSE(FindEscortHostPass(&snap, 99, "2026-06-01"));
  EXPECT_FALSE(FindEscortHostPass(nullptr, 5, "2026-06-01"));
}

}  // namespace
}  // namespace acs::behavior::engine
