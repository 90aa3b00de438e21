// The live policy stages of a card decision and the recorders of a confirmed passage:
// anti-passback (who is inside a perimeter), person conditions (marks a passage sets or clears and
// an object requires absent or present), pass quotas (the live remaining-uses counter and the
// rules a passage spends) and presence zones.
//
// The stages run after the staged decision, in the order of ApplyPolicyStages; each can only
// turn a grant into a refusal or stamp it with what its passage must record. Their live reads
// share one time budget per decision (kDecisionLiveBudget from the context's start): a read that
// fails within it fails open (the error is logged with "(failing open)" and the decision stands);
// a read that fails once the budget is spent (or is not made for want of time) refuses it with
// kDecisionLiveTimeoutReason, so a hung back end never holds a door longer than the budget and
// never lets an unchecked read through. The recorders run once a passage is confirmed; each logs
// and drops its own failures, and the access runtime applies a repeated report (same session id)
// once.
//
// Stateless functions; safe from any thread. No lock is held across a back-end call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/sync/cancel.h"
#include "svc_behavior/internal/engine/accessruntime.h"
#include "svc_behavior/internal/engine/snapshot.h"

namespace acs::behavior::engine {

inline constexpr std::chrono::milliseconds kDecisionLiveBudget = kLiveReadTimeout;
inline constexpr char kDecisionLiveTimeoutReason[] = "deny.live_check_timeout";
// How close to the budget's end a failed read counts as out of time. A read's own timer ends it
// on its clock's millisecond, which can fall a hair before the budget's end on ours; such a read
// ran out of the decision's time and must refuse, not fail open.
inline constexpr std::chrono::milliseconds kDecisionBudgetSlack{50};

// What a stage reads besides the decision: the snapshot the decision was made on, the access
// runtime (null: no live stage runs), the service clock's now, the end of the decision's live-read
// budget (the steady clock's epoch: each read gets kLiveReadTimeout and no budget is shared) and
// the read's direction ("in", "out" or "" as PassageDirection gives it).
struct PolicyContext {
  const CompiledSnapshot* snap = nullptr;
  AccessRuntime* live = nullptr;
  std::chrono::system_clock::time_point now;
  std::chrono::steady_clock::time_point deadline{};
  CancelToken cancel;
  int64_t ao = 0;
  std::string direction;
};

// A refusal by a live stage, or of a kept grant that no longer holds, keeps who and what was read
// and drops how it matched, every stamp and the second factor and escort that only a grant waits
// for.
runtime::Decision PolicyDeny(runtime::Decision d, const std::string& reason);

// "in" or "out" when the reader direction, trimmed and lower-cased, is one of them; else "".
std::string PassageDirection(std::string_view reader_direction);
// True when `entered_at` reads as an RFC 3339 time earlier than `cutoff`; false when it is later,
// equal or unreadable.
bool EnteredAtBefore(std::string_view entered_at, std::chrono::system_clock::time_point cutoff);
// The trigger of a condition: "passage" when its set trigger is blank; "never" when its clear
// trigger is blank; otherwise the trimmed, lower-cased text.
std::string ConditionSetTrigger(const ConditionPolicy& c);
std::string ConditionClearTrigger(const ConditionPolicy& c);

runtime::Decision EnforceAPB(const PolicyContext& c, runtime::Decision d);
runtime::Decision EnforceConditions(const PolicyContext& c, runtime::Decision d);
runtime::Decision EnforceQuota(const PolicyContext& c, runtime::Decision d);
runtime::Decision StampQuotaSpend(const PolicyContext& c, runtime::Decision d);
runtime::Decision StampPresence(const PolicyContext& c, runtime::Decision d);
// Anti-passback, conditions, quota, quota-spend stamps, presence stamps.
runtime::Decision ApplyPolicyStages(const PolicyContext& c, runtime::Decision d);

// The four recorders of a confirmed passage in their fixed order: quota spend, anti-passback,
// conditions, presence; each independent of the others' success. An object that guards several
// perimeters records the passage in each of them.
void RecordConfirmedPassage(const CompiledSnapshot& snap, AccessRuntime* live,
                            const runtime::ConfirmedPassage& p);

// Opens or closes the presence sessions of a key-cabinet session in the object's zones: opening
// only in the zones the person belongs to, closing in every zone of the object.
void RecordPresenceSessionBoundary(const CompiledSnapshot* snap, AccessRuntime* live,
                                   const std::string& key, int64_t ao, int64_t person_id,
                                   bool open);

}  // namespace acs::behavior::engine
