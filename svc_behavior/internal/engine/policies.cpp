/*
 * Holds a granted card decision to live state, and after the passage turns what was stamped on
 * that decision into reports. Each stage takes the decision by value and returns it, so
 * ApplyPolicyStages can chain them; a refusal built by PolicyDeny has granted false, and the
 * stages after it hand it on unchanged. PolicyContext carries the snapshot, the access runtime and
 * the deadline that the enforcing stages draw their read time from. The recorders read fields of
 * the same names as the stamps from the confirmed passage, so a stamp left blank here means
 * nothing is reported there.
 */
#include "svc_behavior/internal/engine/policies.h"

#include <algorithm>
#include <set>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_behavior/internal/engine/decision.h"

namespace acs::behavior::engine {

namespace {

const std::vector<std::string>& NamesOf(
    const std::unordered_map<int64_t, std::vector<std::string>>& m, int64_t ao) {
  // The empty list is static because the function returns a reference: callers bind it for their
  // whole run. A found entry points into the snapshot's map, so the snapshot must outlive the
  // result.
  static const std::vector<std::string> kNone;
  auto it = m.find(ao);
  return it == m.end() ? kNone : it->second;
}

// Gates the stages that need both a live read and the permission slice. The stamping stages test
// the slice alone, so they still work when no access runtime is set.
bool Usable(const PolicyContext& c) { return c.live && c.snap && c.snap->perm; }

// The time a live read may take: what is left of the decision's budget (rounded up to the
// millisecond, so a read that uses all of it ends past the budget), never more than one read's
// bound.
std::chrono::milliseconds ReadTime(const PolicyContext& c) {
  if (c.deadline == std::chrono::steady_clock::time_point{}) return kLiveReadTimeout;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(c.deadline - std::chrono::steady_clock::now());
  // A deadline one second past gives -1000 ms, which becomes 0: the read is still made, with no
  // time to spend. With 0.4 ms left the rounding above gives 1 ms.
  return std::clamp(left, std::chrono::milliseconds(0), kLiveReadTimeout);
}

// True once the decision's budget is spent, or all but its slack: a read that failed then is not
// failed open.
bool OutOfTime(const PolicyContext& c) {
  // With the 50 ms slack and a deadline 300 ms after the start, a read failing at 240 ms is still
  // in time (290 < 300) and one failing at 299 ms is not (349 >= 300).
  return c.deadline != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() + kDecisionBudgetSlack >= c.deadline;
}

// Callers reach this only after a failed read for which OutOfTime holds, and must test that before
// their fail-open branch, or a late failure would let the grant stand.
runtime::Decision RefuseOutOfTime(const PolicyContext& c, runtime::Decision d, const char* read,
                                  const Status& err) {
  Logf("svc_behavior: %s read ran out of the decision's time ao=%lld err=%s (refused)", read,
       static_cast<long long>(c.ao), err.message().c_str());
  return PolicyDeny(std::move(d), kDecisionLiveTimeoutReason);
}

// Records in the decision that a check failed open, with its error (cut to a length the journal
// takes, at a character boundary).
void NoteSkipped(runtime::Decision& d, const std::string& check, const Status& err) {
  constexpr size_t kMaxError = 200;
  std::string e = err.message();
  if (e.size() > kMaxError) {
    // The loop below steps back over UTF-8 continuation bytes. If a three-byte character fills
    // bytes 199 to 201, the cut moves from 200 to 199 and the whole character is dropped. The
    // ellipsis is added on top of the limit.
    size_t cut = kMaxError;
    while (cut > 0 && (static_cast<unsigned char>(e[cut]) & 0xC0) == 0x80) --cut;
    e = e.substr(0, cut) + "…";
  }
  d.skipped_checks.push_back(check + ": " + e);
}

// A "passage" trigger fires even when the reader has no direction. "never" equals neither
// "passage" nor a direction, so it does not fire.
bool TriggerFires(const std::string& trigger, const std::string& direction) {
  return trigger == "passage" || (!direction.empty() && trigger == direction);
}

bool InOrOut(std::string_view direction) { return direction == "in" || direction == "out"; }

// The zones of the object (in the slice's zone order).
std::vector<std::string> ZonesOfObject(const PermSlice& perm, int64_t ao) {
  std::vector<std::string> out;
  for (const auto& [zone, objects] : perm.ao_presence)
    for (int64_t id : objects)
      if (id == ao) {
        out.push_back(zone);
        // Leaving the inner loop here keeps a zone from being listed twice when it names the same
        // object twice.
        break;
      }
  return out;
}

// The match is exact, so callers pass the zone name already trimmed.
bool PersonInZone(const PermSlice& perm, int64_t person_id, const std::string& zone) {
  for (const auto& z : NamesOf(perm.person_presence, person_id))
    if (z == zone) return true;
  return false;
}

}  // namespace

runtime::Decision PolicyDeny(runtime::Decision d, const std::string& reason) {
  // The three outcome fields change together, so granted, result and reason_code cannot disagree.
  d.granted = false;
  d.result = "denied";
  d.reason_code = reason;
  d.matched_via.clear();
  d.time_mode.clear();
  d.second_factor_required = false;
  d.escort_required = false;
  // Anti-passback may have stamped an earlier perimeter before a later one refuses, and a refusal
  // must not carry that stamp.
  runtime::ClearPassageStamps(d);
  d.presence_zones.clear();
  d.presence_direction.clear();
  return d;
}

std::string PassageDirection(std::string_view reader_direction) {
  std::string d = runtime::TrimLower(reader_direction);
  // The empty result switches off anti-passback and the quota and presence stamps, and leaves only
  // "passage" triggers working for conditions.
  return InOrOut(d) ? d : "";
}

bool EnteredAtBefore(std::string_view entered_at, std::chrono::system_clock::time_point cutoff) {
  auto t = text::ParseRFC3339(runtime::Trim(entered_at));
  // An unreadable time is never "before". For anti-passback that means such an entry does not
  // expire by auto-clear and counts as still within a cooldown.
  return t.ok() && *t < cutoff;
}

std::string ConditionSetTrigger(const ConditionPolicy& c) {
  std::string t = runtime::TrimLower(c.set_on);
  return t.empty() ? "passage" : t;
}

std::string ConditionClearTrigger(const ConditionPolicy& c) {
  std::string t = runtime::TrimLower(c.clear_on);
  return t.empty() ? "never" : t;
}

// ---- Stages -------------------------------------------------------------------------------------

runtime::Decision EnforceAPB(const PolicyContext& c, runtime::Decision d) {
  // Walks the object's perimeters in list order. A hard violation refuses at once, a soft one
  // marks the grant and goes on, and a failed read ends the walk.
  if (!d.granted || !Usable(c) || !d.person) return d;
  const PermSlice& perm = *c.snap->perm;
  const auto& perimeters = NamesOf(perm.ao_perimeters, c.ao);
  if (perimeters.empty() || c.direction.empty()) return d;
  // True only for an internal identifier going out at an object whose handler is a turnstile; at a
  // door the same card follows the normal entry and exit rules.
  const bool internal_exit = c.direction == "out" && d.identifier &&
                             NormalizedIdentifierKind(d.identifier->kind) == "internal" &&
                             c.snap->Handler(c.ao) == "turnstile";
  const auto now = c.now;
  for (const auto& raw : perimeters) {
    const std::string name = runtime::Trim(raw);
    if (name.empty()) continue;
    // A perimeter the object lists but the slice does not describe keeps the default policy, and a
    // blank mode is then read as hard.
    Perimeter policy;
    if (auto it = perm.perimeters.find(name); it != perm.perimeters.end()) policy = it->second;
    if (runtime::Trim(policy.mode).empty()) policy.mode = "hard";
    // Tested before the occupancy read, so this refusal costs no live call. A policy that does not
    // set the flag refuses.
    if (internal_exit && policy.deny_internal_exit.value_or(true))
      return PolicyDeny(d, "deny.internal_exit");
    // The time is worked out again for each perimeter, so several reads share what is left of one
    // budget.
    auto items = c.live->GetPerimeterOccupancy(c.cancel, ReadTime(c), name);
    if (!items.ok() && OutOfTime(c))
      return RefuseOutOfTime(c, std::move(d), "APB occupancy", items.status());
    if (!items.ok()) {
      Logf("svc_behavior: APB occupancy read failed perimeter=%s ao=%lld err=%s (failing open)",
           name.c_str(), static_cast<long long>(c.ao), items.status().message().c_str());
      NoteSkipped(d, "anti-passback (" + name + ")", items.status());
      // The stamp is set although nothing was checked: RecordAPB reports nothing without it, and
      // the passage would then be missing from the occupancy.
      d.apb_perimeter = name;
      d.apb_direction = c.direction;
      return d;
    }
    const APBOccupancyItem* entry = nullptr;
    for (const auto& item : *items)
      if (item.person_id == d.person->person_id) {
        entry = &item;
        break;
      }
    bool inside = entry != nullptr;
    // With 3600 seconds, an entry two hours old no longer counts and the person is taken as
    // outside. Zero turns the expiry off.
    if (inside && policy.auto_clear_after_sec > 0 &&
        EnteredAtBefore(entry->entered_at, now - std::chrono::seconds(policy.auto_clear_after_sec)))
      inside = false;
    const char* violation = nullptr;
    // With a cooldown of 10 seconds, entering again 5 seconds after the last entry is tolerated
    // and after 15 seconds is a violation. With zero, any repeated entry is one.
    if (c.direction == "in" && inside &&
        !(policy.repeat_entry_cooldown_sec > 0 &&
          !EnteredAtBefore(entry->entered_at,
                           now - std::chrono::seconds(policy.repeat_entry_cooldown_sec))))
      violation = "deny.apb_violation";
    // An entry that auto-clear has dropped also counts as missing here, so leaving after it
    // expired is a violation.
    if (c.direction == "out" && !inside) violation = "deny.apb_no_entry";
    if (violation) {
      // Only "soft", in any letter case, tolerates a violation; any other mode refuses.
      if (!text::EqualFold(runtime::Trim(policy.mode), "soft")) return PolicyDeny(d, violation);
      // "deny." is five characters long, so "deny.apb_violation" becomes "apb_violation".
      d.apb_soft_violation = std::string(violation).substr(5);  // without "deny."
      d.reason_code = "grant.apb_soft_violation";
    }
    // Each perimeter overwrites the stamp, so the last one stays. RecordAPB looks up the full list
    // again.
    d.apb_perimeter = name;
    d.apb_direction = c.direction;
  }
  return d;
}

runtime::Decision EnforceConditions(const PolicyContext& c, runtime::Decision d) {
  if (!d.granted || !Usable(c) || !d.person) return d;
  const PermSlice& perm = *c.snap->perm;
  const auto& absent = NamesOf(perm.ao_condition_requires_absent, c.ao);
  const auto& present = NamesOf(perm.ao_condition_requires_present, c.ao);
  const auto& sets = NamesOf(perm.ao_condition_sets, c.ao);
  // Marks are read only when the object requires something of them; an object that just sets
  // conditions makes no live call.
  if (!absent.empty() || !present.empty()) {
    auto items = c.live->GetPersonConditions(c.cancel, ReadTime(c), d.person->person_id);
    if (!items.ok() && OutOfTime(c))
      return RefuseOutOfTime(c, std::move(d), "condition", items.status());
    if (!items.ok()) {
      Logf("svc_behavior: condition read failed person=%lld ao=%lld err=%s (failing open)",
           static_cast<long long>(d.person->person_id), static_cast<long long>(c.ao),
           items.status().message().c_str());
      // Only the requirement checks are skipped: the sets and clears below are still stamped, so
      // the passage is recorded in full.
      NoteSkipped(d, "conditions", items.status());
    } else {
      // Trimmed, lower-cased names on both sides let a live "DRUNK" match a configured "drunk".
      std::set<std::string> active;
      for (const auto& item : *items)
        if (std::string n = runtime::TrimLower(item.condition); !n.empty()) active.insert(n);
      // Forbidden marks are tested first, so a person who fails both lists gets
      // deny.condition_blocked.
      for (const auto& raw : absent) {
        std::string n = runtime::TrimLower(raw);
        if (!n.empty() && active.count(n)) return PolicyDeny(d, "deny.condition_blocked");
      }
      for (const auto& raw : present) {
        std::string n = runtime::TrimLower(raw);
        if (!n.empty() && !active.count(n)) return PolicyDeny(d, "deny.condition_required");
      }
    }
  }
  if (!sets.empty()) {
    std::vector<std::string> set_names, clear_names;
    for (const auto& raw : sets) {
      std::string name = runtime::Trim(raw);
      if (name.empty()) continue;
      // A condition the slice does not describe keeps an empty policy, which sets it on every
      // passage and never clears it.
      ConditionPolicy policy;
      if (auto it = perm.conditions.find(name); it != perm.conditions.end()) policy = it->second;
      // Setting wins when both triggers fire. A condition set on "in" and cleared on "out" goes to
      // one list on entry and the other on exit; one set on "in" with no clear trigger goes to
      // neither on exit.
      if (TriggerFires(ConditionSetTrigger(policy), c.direction)) {
        set_names.push_back(name);
      } else if (TriggerFires(ConditionClearTrigger(policy), c.direction)) {
        clear_names.push_back(name);
      }
    }
    d.condition_sets = std::move(set_names);
    d.condition_clears = std::move(clear_names);
  }
  return d;
}

runtime::Decision EnforceQuota(const PolicyContext& c, runtime::Decision d) {
  if (!d.granted || !c.live || !d.pass || !c.snap || !c.snap->perm) return d;
  auto pass = c.snap->perm->passes.find(d.pass->pass_id);
  // A pass whose record has no remaining_uses is not counted, so no read is made for it.
  if (pass == c.snap->perm->passes.end() || !pass->second.remaining_uses) return d;
  auto counter = c.live->GetPassCounter(c.cancel, ReadTime(c), d.pass->pass_id, "remaining_uses");
  if (!counter.ok() && OutOfTime(c))
    return RefuseOutOfTime(c, std::move(d), "quota", counter.status());
  if (!counter.ok()) {
    Logf("svc_behavior: quota read failed pass=%lld err=%s (failing open)",
         static_cast<long long>(d.pass->pass_id), counter.status().message().c_str());
    NoteSkipped(d, "quota", counter.status());
    return d;
  }
  // Without a live counter the grant stands. An effective value of 1 still allows this passage; 0
  // refuses.
  if (counter->has_counter && counter->effective < 1) return PolicyDeny(d, "deny.quota_exhausted");
  return d;
}

runtime::Decision StampQuotaSpend(const PolicyContext& c, runtime::Decision d) {
  // Needs no live read, so a grant whose quota check failed open is stamped all the same.
  if (!d.granted || !d.pass || !c.snap || !c.snap->perm) return d;
  auto pass = c.snap->perm->passes.find(d.pass->pass_id);
  if (pass == c.snap->perm->passes.end() || !pass->second.remaining_uses) return d;
  const auto& rules = NamesOf(c.snap->perm->ao_quota_spend, c.ao);
  if (rules.empty() || c.direction.empty()) return d;
  std::vector<std::string> names;
  for (const auto& r : rules)
    if (std::string n = runtime::Trim(r); !n.empty()) names.push_back(n);
  if (names.empty()) return d;
  d.quota_spend_rules = std::move(names);
  d.quota_spend_direction = c.direction;
  return d;
}

runtime::Decision StampPresence(const PolicyContext& c, runtime::Decision d) {
  if (!d.granted || !d.person || !c.snap || !c.snap->perm) return d;
  const PermSlice& perm = *c.snap->perm;
  std::vector<std::string> zones = ZonesOfObject(perm, c.ao);
  if (zones.empty() || c.direction.empty()) return d;
  std::vector<std::string> kept;
  // Keeps the object's zones that the person belongs to. At an object in z1 and z2, a member of z1
  // alone is stamped with z1.
  for (const auto& z : zones)
    if (std::string n = runtime::Trim(z); !n.empty() && PersonInZone(perm, d.person->person_id, n))
      kept.push_back(n);
  if (kept.empty()) return d;
  d.presence_zones = std::move(kept);
  d.presence_direction = c.direction;
  return d;
}

runtime::Decision ApplyPolicyStages(const PolicyContext& c, runtime::Decision d) {
  // The order settles which reason is given: when anti-passback and a condition would both refuse,
  // anti-passback's stands.
  d = EnforceAPB(c, std::move(d));
  d = EnforceConditions(c, std::move(d));
  d = EnforceQuota(c, std::move(d));
  d = StampQuotaSpend(c, std::move(d));
  return StampPresence(c, std::move(d));
}

// ---- Recorders ----------------------------------------------------------------------------------

namespace {

void RecordQuotaSpend(const CompiledSnapshot& snap, AccessRuntime& live,
                      const runtime::ConfirmedPassage& p) {
  const std::string direction = runtime::Trim(p.quota_spend_direction),
                    sid = runtime::Trim(p.session_id);
  // The direction is trimmed but not lower-cased, so it must already be "in" or "out" as
  // PassageDirection gives it.
  if (p.quota_spend_rules.empty() || !p.pass_id || !InOrOut(direction) || sid.empty()) return;
  // The fields are filled by position, so their order must match the request type. An unknown
  // person is sent as 0.
  QuotaSpendPassageRequest r{snap.controller_serial,  p.session_id,       *p.pass_id,
                             p.person_id.value_or(0), p.access_object_id, direction,
                             p.quota_spend_rules};
  if (Status st = live.RecordQuotaSpendPassage(r); !st.ok())
    Logf("svc_behavior: quota-spend passage report failed ao=%lld pass=%lld direction=%s err=%s",
         static_cast<long long>(p.access_object_id), static_cast<long long>(*p.pass_id),
         direction.c_str(), st.message().c_str());
}

void RecordAPB(const CompiledSnapshot& snap, AccessRuntime& live,
               const runtime::ConfirmedPassage& p) {
  const std::string stamped = runtime::Trim(p.apb_perimeter),
                    direction = runtime::Trim(p.apb_direction), sid = runtime::Trim(p.session_id);
  // The stamp is the gate: without it nothing is recorded, even if the object guards perimeters.
  if (stamped.empty() || !InOrOut(direction) || !p.person_id || sid.empty()) return;
  // The passage is recorded in every perimeter the object guards, not only the one stamped.
  std::vector<std::string> perimeters;
  if (snap.perm)
    for (const auto& raw : NamesOf(snap.perm->ao_perimeters, p.access_object_id))
      if (std::string n = runtime::Trim(raw); !n.empty()) perimeters.push_back(n);
  // Falls back to the stamped perimeter when the snapshot lists none for the object or has no
  // permission slice.
  if (perimeters.empty()) perimeters.push_back(stamped);
  for (const auto& name : perimeters) {
    APBPassageRequest r{snap.controller_serial, p.session_id, name,
                        *p.person_id,           direction,    p.access_object_id};
    if (Status st = live.RecordAPBPassage(r); !st.ok())
      Logf("svc_behavior: APB passage record failed ao=%lld perimeter=%s dir=%s err=%s",
           static_cast<long long>(p.access_object_id), name.c_str(), direction.c_str(),
           st.message().c_str());
  }
}

void RecordConditions(const CompiledSnapshot& snap, AccessRuntime& live,
                      const runtime::ConfirmedPassage& p) {
  if (!snap.perm || (p.condition_sets.empty() && p.condition_clears.empty()) || !p.person_id ||
      runtime::Trim(p.session_id).empty())
    return;
  for (const auto& raw : p.condition_sets) {
    std::string name = runtime::Trim(raw);
    if (name.empty()) continue;
    ConditionSetRequest r;
    r.controller_serial = snap.controller_serial;
    r.source_event_id = p.session_id;
    r.person_id = *p.person_id;
    r.condition = name;
    // The lifetime comes from the snapshot at the time of recording; a condition it does not
    // describe keeps the request's default.
    if (auto it = snap.perm->conditions.find(name); it != snap.perm->conditions.end())
      r.ttl_sec = it->second.ttl_sec;
    r.source_ao_id = p.access_object_id;
    if (Status st = live.RecordConditionSet(r); !st.ok())
      Logf(
          "svc_behavior: condition set on confirmed passage failed ao=%lld person=%lld "
          "condition=%s err=%s",
          static_cast<long long>(p.access_object_id), static_cast<long long>(*p.person_id),
          name.c_str(), st.message().c_str());
  }
  for (const auto& raw : p.condition_clears) {
    std::string name = runtime::Trim(raw);
    if (name.empty()) continue;
    ConditionClearRequest r{snap.controller_serial, p.session_id, *p.person_id, name, "passage"};
    if (Status st = live.ClearPersonCondition(r); !st.ok())
      Logf(
          "svc_behavior: condition clear on confirmed passage failed ao=%lld person=%lld "
          "condition=%s err=%s",
          static_cast<long long>(p.access_object_id), static_cast<long long>(*p.person_id),
          name.c_str(), st.message().c_str());
  }
}

void RecordPresence(const CompiledSnapshot& snap, AccessRuntime& live,
                    const runtime::ConfirmedPassage& p) {
  const std::string direction = runtime::Trim(p.presence_direction);
  if (p.presence_zones.empty() || !p.person_id || !InOrOut(direction) ||
      runtime::Trim(p.session_id).empty())
    return;
  // A failed report is logged and the loop goes on, so one zone cannot hold back the others.
  for (const auto& raw : p.presence_zones) {
    std::string zone = runtime::Trim(raw);
    if (zone.empty()) continue;
    PresencePassageRequest r{snap.controller_serial, p.session_id, zone,
                             *p.person_id,           direction,    p.access_object_id};
    if (Status st = live.RecordPresencePassage(r); !st.ok())
      Logf("svc_behavior: presence passage record failed ao=%lld zone=%s dir=%s err=%s",
           static_cast<long long>(p.access_object_id), zone.c_str(), direction.c_str(),
           st.message().c_str());
  }
}

}  // namespace

void RecordConfirmedPassage(const CompiledSnapshot& snap, AccessRuntime* live,
                            const runtime::ConfirmedPassage& p) {
  if (!live) return;
  RecordQuotaSpend(snap, *live, p);
  RecordAPB(snap, *live, p);
  RecordConditions(snap, *live, p);
  RecordPresence(snap, *live, p);
}

void RecordPresenceSessionBoundary(const CompiledSnapshot* snap, AccessRuntime* live,
                                   const std::string& key, int64_t ao, int64_t person_id,
                                   bool open) {
  if (!live || key.empty() || person_id <= 0 || !snap || !snap->perm) return;
  for (const auto& raw : ZonesOfObject(*snap->perm, ao)) {
    std::string zone = runtime::Trim(raw);
    // Closing ignores membership, so a person removed from a zone while a session was open still
    // has it closed there.
    if (zone.empty() || (open && !PersonInZone(*snap->perm, person_id, zone))) continue;
    PresenceSessionRequest r{snap->controller_serial, key, zone, person_id, ao, open};
    if (Status st = live->RecordPresenceSession(r); !st.ok())
      Logf("svc_behavior: presence session record failed ao=%lld zone=%s open=%s err=%s",
           static_cast<long long>(ao), zone.c_str(), open ? "true" : "false", st.message().c_str());
  }
}

}  // namespace acs::behavior::engine
