/*
 * Moves barriers between idle, open, closing and safety hold as grants, contact signals and timer
 * passes come in, and turns those moves into relay commands, journal events and published state.
 * The shared states are kept under `mu_`: a method copies one with CurrentLocked, changes the
 * copy, stores it, and sends or publishes only after releasing the mutex, because DriveOpen,
 * CloseCommand and PublishState take it themselves. A close goes ahead only while no safety or
 * passage input is active or unknown; otherwise the boom is held. Device reports and the start-up
 * baseline correct both the inputs and a drive relay that disagrees with the state.
 */
#include "svc_behavior/internal/runtime/barrier.h"

#include <set>

#include "common/log/log.h"

namespace acs::behavior::runtime {

// Turns the object's properties into milliseconds. A passage wait, auto-close, safety time-out or
// travel time of zero or less takes its default, so a passageWaitSec of 0 gives 20000 ms and not a
// wait that is over at once. The open hold has no such check here.
BarrierConfig BarrierConfigFromAO(const AccessObject& ao) {
  const Json& p = ao.props;
  BarrierConfig c;
  c.drive_pulse_ms = Int64Prop(p, "drivePulseMs", 1000);
  // A pulse must not be 0, because the commands below use a duration of 0 for an output with no
  // end.
  if (c.drive_pulse_ms < 1) c.drive_pulse_ms = 1000;
  c.drive_pulse_ms = HeldToTypeBounds(ao, "drivePulseMs", c.drive_pulse_ms);
  int64_t wait = Int64Prop(p, "passageWaitSec", 20);
  c.passage_wait_ms = wait <= 0 ? 20000 : SecondsPropMs(ao, "passageWaitSec", 20);
  c.open_hold_ms = SecondsPropMs(ao, "openHoldSec", 3);
  int64_t auto_close = Int64Prop(p, "autoCloseSec", 30);
  c.auto_close_ms = auto_close <= 0 ? 30000 : SecondsPropMs(ao, "autoCloseSec", 30);
  int64_t safety = Int64Prop(p, "safetyHoldTimeoutSec", 60);
  c.safety_timeout_ms = safety < 1 ? 60000 : SecondsPropMs(ao, "safetyHoldTimeoutSec", 60);
  int64_t travel = Int64Prop(p, "closeTravelSec", 6);
  c.close_travel_ms = travel < 1 ? 6000 : SecondsPropMs(ao, "closeTravelSec", 6);
  c.invert_safety = BoolProp(p, "invertSafety");
  c.invert_passage = BoolProp(p, "invertPassage");
  c.invert_passage_in = BoolProp(p, "invertPassageIn");
  c.invert_passage_out = BoolProp(p, "invertPassageOut");
  c.invert_barrier_closed = BoolProp(p, "invertBarrierClosed");
  return c;
}

// The expiry millisecond still counts: a grant expiring at 50000 is live at 50000 and over at
// 50001. A confirmed grant is no longer live, so one grant completes one passage.
bool BarrierGrantLive(const BarrierRuntimeState& s, int64_t now) {
  return s.grant.state == "grant_active" && s.grant.grant_expires_at_ms &&
         *s.grant.grant_expires_at_ms >= now && !s.grant.passage_confirmed;
}

namespace {

// A spent grant is the copy ConfirmPassage keeps after a passage. Until its original expiry a
// further passage is tied to that session instead of being journaled with no grant.
bool SpentGrantLive(const BarrierRuntimeState& s, int64_t now) {
  return s.spent_grant.grant_expires_at_ms && *s.spent_grant.grant_expires_at_ms >= now;
}

// A blank state reads as idle and a blank serial takes the given one, while a serial already
// stored is kept. The object id is overwritten in each case, so a default state becomes usable.
BarrierRuntimeState Normalize(const std::string& serial, int64_t ao, BarrierRuntimeState s) {
  s.access_object_id = ao;
  s.controller_serial = Trim(s.controller_serial);
  if (s.controller_serial.empty()) s.controller_serial = Trim(serial);
  if (Trim(s.state).empty()) s.state = "idle";
  return s;
}

// "closing" does not count as open, although the boom may still be up: from then on a hold drive
// is wanted off and a held safety output is released.
bool BoomOpen(const std::string& state) {
  return state == "open_awaiting_passage" || state == "passage_confirmed" ||
         state == "no_passage" || state == "safety_hold";
}

}  // namespace

bool BarrierSafetyBlocking(const BarrierBindings& b, const BarrierRuntimeState& s) {
  // An active safety contact always blocks the close, also after the hold's time-out.
  return b.safety.has_value() && s.safety_active == true;
}

// One asserted sensor is enough to hold. After a hold has timed out the sensors are disregarded,
// until HoldSignal finds them all clear and trusts them again.
bool BarrierPassageHolding(const BarrierRuntimeState& s) {
  if (s.passage_untrusted) return false;
  for (const auto& [side, asserted] : s.passage_asserted)
    if (asserted) return true;
  return false;
}

// An input that is bound but has not been read counts as unknown, and unknown holds the close. A
// passage side is known once it has an entry in the map, even a false one; an unbound input is not
// asked about.
bool BarrierInputsUnknown(const BarrierBindings& b, const BarrierRuntimeState& s) {
  if (b.safety && (!s.safety_active.has_value() || s.awaiting_safety_report)) return true;
  const PassageSensors sensors = b.Sensors();
  auto unknown = [&](const OptBinding& input, const char* side) {
    return input && !s.passage_asserted.count(side);
  };
  return unknown(sensors.contact, "both") || unknown(sensors.contact_in, "in") ||
         unknown(sensors.contact_out, "out");
}

bool BarrierCloseHeld(const BarrierBindings& b, const BarrierRuntimeState& s) {
  return BarrierSafetyBlocking(b, s) || BarrierPassageHolding(s) || BarrierInputsUnknown(b, s);
}

// Decides whether a change is worth publishing, not whether it is stored. Fields left out, such as
// the passage sensors, the travel end and the held output, can change while two states still
// compare equal, so callers store the state regardless.
bool BarrierRuntimeStateEqual(const BarrierRuntimeState& a, const BarrierRuntimeState& b) {
  return a.state == b.state && a.safety_untrusted == b.safety_untrusted &&
         a.close_due_at_ms == b.close_due_at_ms &&
         a.auto_close_due_at_ms == b.auto_close_due_at_ms &&
         a.safety_hold_since_ms == b.safety_hold_since_ms && a.safety_active == b.safety_active &&
         a.barrier_closed == b.barrier_closed && a.grant.session_id == b.grant.session_id &&
         a.grant.passage_confirmed == b.grant.passage_confirmed;
}

// Changes only the state passed in and sends nothing; the caller stores it and issues the close
// command. Returns the event to journal when the close turns into a new hold, or an empty string
// when the boom starts closing or was already held.
std::string CloseBarrier(const BarrierBindings& b, const BarrierConfig& cfg, BarrierRuntimeState& s,
                         int64_t now) {
  if (BarrierCloseHeld(b, s)) {
    // Keeps the time the hold began, so that repeated close attempts do not push back its
    // time-out.
    if (s.state == "safety_hold") return "";
    s.state = "safety_hold";
    s.safety_hold_since_ms = now;
    s.close_due_at_ms.reset();
    s.closing_until_ms.reset();
    return "safety_hold_started";
  }
  s.state = "closing";
  s.close_due_at_ms.reset();
  s.auto_close_due_at_ms.reset();
  s.safety_hold_since_ms.reset();
  // Without a position report the boom is taken to be on its way down for its travel time: the
  // safety contact and the passage sensors still open it again in that time.
  s.closing_until_ms.reset();
  // With the default travel of 6000 ms, a close at 100000 ends at 106000, and the first timer pass
  // after that sets the state to idle. With a position contact, PositionSignal does this instead.
  if (!b.closed_contact) s.closing_until_ms = now + cfg.close_travel_ms;
  return "";
}

// Returns a copy and adds nothing to the map: an object without a state reads as idle, and a
// change is lost unless the caller writes it back to `states_`.
BarrierRuntimeState BarrierMachine::CurrentLocked(const std::string& serial, int64_t ao) const {
  auto it = states_.find(ao);
  return Normalize(serial, ao, it == states_.end() ? BarrierRuntimeState{} : it->second);
}

BarrierRuntimeState BarrierMachine::CurrentState(int64_t ao) {
  MutexLock lock(mu_);
  return CurrentLocked(host_.controller_serial, ao);
}

bool BarrierMachine::CloseHeld(int64_t ao) {
  SnapshotPtr snap = host_.Snap();
  MutexLock lock(mu_);
  auto it = states_.find(ao);
  // An object that has no stored state has nothing to hold.
  if (it == states_.end()) return false;
  const BarrierRuntimeState& s = it->second;
  if (snap)
    if (auto b = snap->barriers.find(ao); b != snap->barriers.end())
      return BarrierCloseHeld(b->second, s);
  // Without bindings it cannot be told which inputs exist, so the cautious answer is given: a
  // safety contact that was never read differs from false and therefore counts as holding.
  return s.safety_active != false || BarrierPassageHolding(s) || s.awaiting_safety_report;
}

// Rebuilds the map from the snapshot, so objects no longer in it lose their state while the others
// carry theirs over a reload.
void BarrierMachine::ReplaceStates(const Snapshot& snap) {
  MutexLock lock(mu_);
  std::map<int64_t, BarrierRuntimeState> next;
  for (const auto& [ao, b] : snap.barriers) {
    BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    // A disabled barrier drops its grant, timers and holds but keeps its last contact readings,
    // which still describe the inputs when it is enabled again.
    if (!b.access_object.enabled) {
      s.state = "idle";
      s.grant = PassageGrant{};
      s.spent_grant = PassageGrant{};
      s.passage_seq.Reset();
      s.close_due_at_ms.reset();
      s.auto_close_due_at_ms.reset();
      s.safety_hold_since_ms.reset();
      s.safety_untrusted = false;
      s.closing_until_ms.reset();
      s.passage_untrusted = false;
      // What the drive output does now is read again at this reload's reconciliation.
      s.safety_output_on = false;
    }
    next[ao] = std::move(s);
  }
  states_ = std::move(next);
}

// ---- Grant and drive ----------------------------------------------------------------------------

bool BarrierMachine::PulseRunning(const OptBinding& relay) const {
  if (!relay || !host_.outputs) return false;
  auto end = host_.outputs->PulseEnd(relay->device_id, relay->component_dev_no);
  return end && host_.NowMs() < *end;
}

// The common way to open, both for a grant and for a reopening. The suffix keeps the request ids
// of one session's commands apart.
void BarrierMachine::DriveOpen(const BarrierBindings& b, const BarrierConfig& cfg,
                               const std::string& sid, const std::string& suffix) {
  if (!b.drive) return;
  {
    MutexLock lock(mu_);
    // A close still waiting for an earlier pulse must not follow this opening and bring the boom
    // down again.
    deferred_closes_.erase(b.access_object.access_object_id);
  }
  // Drive interlock: the close drive is ended before the open drive starts, so the two drives
  // are never commanded on together (also a close pulse sent before a restart, which the ledger
  // does not know of).
  if (b.drive_mode == "open_close" && b.drive_close)
    host_.PublishDeviceCommandValue(*b.drive_close, 0, 0, sid + "-close-stop");
  // A hold drive gets a duration of 0 and stays on until CloseCommand switches it off; the other
  // modes get a timed pulse.
  host_.PublishDeviceCommandValue(*b.drive, 1, b.drive_mode == "hold" ? 0 : cfg.drive_pulse_ms,
                                  sid + suffix);
}

void BarrierMachine::OpenCommand(const BarrierBindings& b, const BarrierConfig& cfg,
                                 const std::string& sid) {
  DriveOpen(b, cfg, sid, "-open");
}

// The means of closing depends on the drive: a hold relay is switched off, a separate close relay
// is pulsed, and in any other mode nothing is sent.
void BarrierMachine::CloseCommand(const BarrierBindings& b, const BarrierConfig& cfg,
                                  const std::string& request_id) {
  if (b.drive_mode == "hold") {
    if (b.drive) host_.PublishDeviceCommandValue(*b.drive, 0, 0, request_id);
  } else if (b.drive_mode == "open_close") {
    if (!b.drive_close) {
      Logf("svc_behavior: barrier close relay missing ao=%lld",
           static_cast<long long>(b.access_object.access_object_id));
      return;
    }
    // Drive interlock: the close pulse waits for the open pulse to end (the next timer pass
    // after it sends it).
    if (PulseRunning(b.drive)) {
      MutexLock lock(mu_);
      // Only the latest request is kept per object, so a second close during the same pulse
      // replaces the first and one close pulse is sent.
      deferred_closes_[b.access_object.access_object_id] = request_id;
      return;
    }
    host_.PublishDeviceCommandValue(*b.drive_close, 1, cfg.drive_pulse_ms, request_id);
  }
}

// Called at the start of each Timer pass. The state is judged afresh here, because contacts may
// have changed between the time the close was put off and the end of the open pulse.
void BarrierMachine::SendDeferredClose(const BarrierBindings& b, const BarrierConfig& cfg) {
  const int64_t ao = b.access_object.access_object_id;
  std::string request_id;
  bool held = false;
  PassageGrant grant;
  {
    MutexLock lock(mu_);
    auto it = deferred_closes_.find(ao);
    if (it == deferred_closes_.end()) return;
    // Idle is accepted below along with closing, since the travel time can run out while the close
    // is still waiting for the open pulse.
    BarrierRuntimeState s = CurrentLocked(host_.controller_serial, ao);
    // Only a boom still on its way down gets its close; one held or opened again meanwhile not.
    if (s.state != "closing" && s.state != "idle") {
      deferred_closes_.erase(it);
      return;
    }
    // The request stays in the map until the pulse is over, and a later pass tries again.
    if (PulseRunning(b.drive)) return;
    // Copied before the erase, which makes the iterator invalid.
    const std::string waiting = it->second;
    deferred_closes_.erase(it);
    if (BarrierCloseHeld(b, s)) {
      // What holds the close came up while it waited: the boom, still up, is held instead.
      s.state = "safety_hold";
      s.safety_hold_since_ms = host_.NowMs();
      s.closing_until_ms.reset();
      grant = s.grant;
      states_[ao] = s;
      held = true;
    } else {
      request_id = waiting;
    }
  }
  if (held) {
    host_.PublishPassageAccessEvent(ao, "", "safety_hold_started", Json::object(), grant);
    return PublishState(ao);
  }
  // Sent with the mutex released, because CloseCommand may take it to put the request off once
  // more.
  CloseCommand(b, cfg, request_id);
}

// Pulse mode is left out because its reopening goes through SafetyOutputChange, which keeps the
// output on instead of pulsing it.
void BarrierMachine::SafetyReopenCommand(const BarrierBindings& b, const BarrierConfig& cfg,
                                         const std::string& sid) {
  if (!b.drive || b.drive_mode == "pulse") return;
  DriveOpen(b, cfg, sid, "-safety-open");
}

// Works out whether a pulse drive's output must be held on, and records that in the state at once.
// Returns 1 or 0 to send only when the wish changes, so repeated signals send no repeated
// commands. Call it after the state transition, under the mutex, and send the result after
// release.
std::optional<int64_t> BarrierMachine::SafetyOutputChange(const BarrierBindings& b,
                                                          BarrierRuntimeState& s) {
  bool want = b.drive_mode == "pulse" && b.drive && BarrierCloseHeld(b, s) && BoomOpen(s.state);
  if (want == s.safety_output_on) return std::nullopt;
  s.safety_output_on = want;
  return want ? 1 : 0;
}

void BarrierMachine::SafetyOutputCommand(const BarrierBindings& b, std::optional<int64_t> value,
                                         const std::string& sid) {
  if (!value || !b.drive) return;
  // Held with no end: a safety hold is a hold-open, ended by the contact clearing.
  host_.PublishDeviceCommandValue(*b.drive, *value, 0,
                                  sid + (*value ? "-safety-open" : "-safety-release"));
}

// The guard comes first and gets a copy of the decision, as it may alter it; a refusal only
// republishes the state. After that the new state is stored before the relay is commanded, so a
// contact signal arriving in between already meets an open barrier.
void BarrierMachine::ExecuteGrant(const Snapshot& snap, int64_t ao,
                                  const std::string& component_type, int64_t component_no,
                                  const Decision& decided, const std::string& sid) {
  auto it = snap.barriers.find(ao);
  if (it == snap.barriers.end()) return;
  const BarrierBindings& b = it->second;
  Decision d = decided;
  if (!host_.GuardOpen(snap, ao, component_type, component_no, sid, d)) return PublishState(ao);
  std::string dir =
      TrimLower(host_.ComponentDirection(&snap, ao, component_type, component_no)) == "out" ? "out"
                                                                                            : "in";
  // With no drive bound the grant is journaled as a failed dispatch and the stored state stays as
  // it was.
  if (!b.drive) {
    PublishState(ao);
    host_.Hooks().PublishAccessEvent(ao, sid, component_type, component_no,
                                     FailedDispatchDecision());
    Logf("svc_behavior: barrier drive missing ao=%lld dir=%s", static_cast<long long>(ao),
         dir.c_str());
    return;
  }
  BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  PassageGrant grant;
  std::optional<int64_t> safety_output;
  {
    MutexLock lock(mu_);
    BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    // The open pulse replaces a held output; it is held again below while the contact is active.
    if (b.drive_mode == "pulse") s.safety_output_on = false;
    s.grant = PassageGrantFromDecision("grant_active", sid, now, cfg.passage_wait_ms, d);
    s.grant_direction = dir;
    s.state = "open_awaiting_passage";
    s.close_due_at_ms = s.grant.grant_expires_at_ms;
    s.auto_close_due_at_ms.reset();
    // The auto-close runs beside the passage wait: granted at 1000000 with the default 30 s, it is
    // due at 1030000. Pulse mode has none.
    if (b.drive_mode != "pulse") s.auto_close_due_at_ms = now + cfg.auto_close_ms;
    // The sensor sequence and the spent grant belong to the previous session; kept, they could
    // count an old half-passage or an extra one against this grant.
    s.passage_seq.Reset();
    s.spent_grant = PassageGrant{};
    s.safety_hold_since_ms.reset();
    s.closing_until_ms.reset();
    safety_output = SafetyOutputChange(b, s);
    if (safety_output == 0) safety_output.reset();  // nothing was held
    grant = s.grant;
    states_[ao] = s;
  }
  // The open pulse goes first and the held output after it, so that the command with no end is the
  // last one the relay gets.
  OpenCommand(b, cfg, sid);
  SafetyOutputCommand(b, safety_output, sid);
  PublishState(ao);
  host_.Hooks().PublishAccessEvent(ao, sid, component_type, component_no, d);
  // With no passage sensor nothing will confirm the passage later, so the grant itself counts as
  // one at once.
  if (!b.Sensors().Sensored())
    host_.Hooks().ConfirmedPassage(snap, PassageConsumerFromGrant(ao, "", grant));
}

void BarrierMachine::ProcessDirectUnlock(const Snapshot& snap, int64_t ao) {
  ExecuteGrant(snap, ao, "relay", 0, DirectControlDecision(), host_.NewSessionID(ao));
}

// ---- Contacts
// -------------------------------------------------------------------------------------

void BarrierMachine::ProcessIOChange(int64_t ao, int64_t no, const Json& data) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto it = snap->barriers.find(ao);
  if (it == snap->barriers.end()) return;
  const BarrierBindings& b = it->second;
  std::optional<bool> value = EventValue(data);
  if (!value) return;
  BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
  // Safety and passage inputs are active at the low level unless inverted: a false value with
  // invert off means asserted. The position contact is the other way round, where true with invert
  // off means closed.
  if (BoundAt(b.safety, no)) return HoldSignal(*snap, b, "", *value == cfg.invert_safety);
  if (BoundAt(b.closed_contact, no))
    return PositionSignal(*snap, b, *value != cfg.invert_barrier_closed);
  std::string side = b.Sensors().SensorSide(no);
  if (side.empty()) return;
  bool invert = side == "in"    ? cfg.invert_passage_in
                : side == "out" ? cfg.invert_passage_out
                                : cfg.invert_passage;
  bool asserted = (*value != invert) == false;
  // The hold is recorded before any passage is confirmed, so a close decided afterwards already
  // sees the sensor asserted.
  HoldSignal(*snap, b, side, asserted);
  // A single sensor confirms on assertion and knows no direction. With directional sensors the
  // order of the signals decides, and nothing is confirmed until the sequence yields a direction.
  if (side == "both") {
    if (asserted) ConfirmPassage(*snap, b, "");
    return;
  }
  std::string dir = ObserveSequence(*snap, ao, side, asserted);
  if (!dir.empty()) ConfirmPassage(*snap, b, dir);
}

std::string BarrierMachine::ObserveSequence(const Snapshot& snap, int64_t ao,
                                            const std::string& side, bool asserted) {
  MutexLock lock(mu_);
  BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
  std::string dir = s.passage_seq.Observe(side, asserted);
  // Stored even when no direction came out, because the next signal continues from this step.
  states_[ao] = s;
  return dir;
}

// Completes a live grant once. The choice is made and stored under the mutex, so of two signals
// arriving together only one finds the grant live; the other is handled as extra or without a
// grant.
void BarrierMachine::ConfirmPassage(const Snapshot& snap, const BarrierBindings& b,
                                    const std::string& sensed) {
  int64_t ao = b.access_object.access_object_id;
  BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  bool live;
  std::string grant_dir;
  PassageGrant completed, spent;
  ConfirmedPassage passage;
  {
    MutexLock lock(mu_);
    BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    live = BarrierGrantLive(s, now);
    if (live) {
      grant_dir = s.grant_direction;
      completed = s.grant;
      completed.passage_confirmed = true;
      passage = PassageConsumerFromGrant(ao, sensed, completed);
      s.grant = completed;
      s.spent_grant = completed;
      s.state = "passage_confirmed";
      // A passage at 5000 with the default 3 s hold is due to close at 8000, and the first timer
      // pass later than that closes it.
      s.close_due_at_ms = now + cfg.open_hold_ms;
      states_[ao] = s;
    } else if (SpentGrantLive(s, now)) {
      spent = s.spent_grant;
    }
  }
  std::string dir = Trim(sensed);
  // Without a live grant the passage is at most journaled; the state, the close time and the
  // passage hook are left alone.
  if (!live) {
    std::string ev = PassageJournalEvent(sensed, "", !spent.session_id.empty());
    if (ev == "passage_extra") host_.PublishPassageAccessEvent(ao, dir, ev, Json::object(), spent);
    if (ev == "passage_without_grant")
      host_.PublishPassageAccessEvent(ao, dir, ev, Json::object(), PassageGrant{});
    return;
  }
  // A single sensor gives no direction, so the granted one is reported. The mismatch check below
  // still uses what was sensed, so this filling in cannot raise a mismatch.
  if (dir.empty()) dir = grant_dir;
  PublishState(ao);
  host_.PublishPassageAccessEvent(ao, dir, "access_completed", Json::object(), completed);
  if (PassageJournalEvent(sensed, grant_dir, false) == "passage_direction_mismatch")
    host_.PublishPassageAccessEvent(
        ao, dir, "passage_direction_mismatch",
        Json::object({{"expectedDirection", grant_dir}, {"actualDirection", dir}}), completed);
  host_.Hooks().ConfirmedPassage(snap, passage);
}

// Takes a changed reading of the safety contact (empty side) or of a passage sensor. An assertion
// while the boom is closing opens it again; a clearing ends a hold only when no other input is
// active or unknown.
void BarrierMachine::HoldSignal(const Snapshot& snap, const BarrierBindings& b,
                                const std::string& side, bool asserted) {
  int64_t ao = b.access_object.access_object_id;
  BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  const bool safety = side.empty();
  bool cleared = false, reopened = false;
  PassageGrant grant;
  std::optional<int64_t> safety_output;
  {
    MutexLock lock(mu_);
    BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    if (safety) {
      s.safety_active = asserted;
      s.awaiting_safety_report = false;
      if (!asserted) s.safety_untrusted = false;
    } else {
      s.passage_asserted[side] = asserted;
      bool any = false;
      for (const auto& [other, on] : s.passage_asserted) any = any || on;
      // One clear sensor is not enough: trust returns only when all known sides are clear,
      // otherwise a sensor stuck on would hold again after its time-out.
      if (!any) s.passage_untrusted = false;
    }
    // False for a passage sensor that has timed out, so its assertion does not reopen a closing
    // boom.
    const bool holds = safety ? BarrierSafetyBlocking(b, s) : BarrierPassageHolding(s);
    if (!asserted && s.state == "safety_hold" && !BarrierCloseHeld(b, s)) {
      // Nothing holds the close at this point, so this goes to closing and the returned event name
      // is empty.
      CloseBarrier(b, cfg, s, now);
      cleared = true;
    } else if (asserted && s.state == "closing" && holds) {
      // The boom is on its way down onto someone: it opens again and holds.
      s.state = "safety_hold";
      s.safety_hold_since_ms = now;
      s.close_due_at_ms.reset();
      s.closing_until_ms.reset();
      reopened = true;
    }
    // Taken after the transition: a reopening in pulse mode gives 1 to hold the output, and a
    // cleared hold gives 0 to release it.
    safety_output = SafetyOutputChange(b, s);
    grant = s.grant;
    states_[ao] = s;
  }
  // A passage sensor that moved nothing is not published. A safety change is, because its reading
  // is part of the published details.
  if (!safety && !reopened && !cleared && !safety_output) return;
  std::string sid = Trim(grant.session_id).empty() ? host_.NewSessionID(ao) : grant.session_id;
  SafetyOutputCommand(b, safety_output, sid);
  if (reopened) {
    SafetyReopenCommand(b, cfg, sid);
    host_.PublishPassageAccessEvent(ao, "", "safety_hold_started", Json::object(), grant);
  }
  if (cleared) {
    host_.PublishPassageAccessEvent(ao, "", "safety_hold_cleared", Json::object(), grant);
    CloseCommand(b, cfg, grant.session_id + "-close");
  }
  PublishState(ao);
}

// Ends a close when the contact reports the boom down, which also ends its grant. In other states
// only the reading is stored, so a closed contact just after an opening does not cancel that
// grant.
void BarrierMachine::PositionSignal(const Snapshot& snap, const BarrierBindings& b, bool closed) {
  int64_t ao = b.access_object.access_object_id;
  {
    MutexLock lock(mu_);
    BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    s.barrier_closed = closed;
    if (closed && s.state == "closing") {
      s.state = "idle";
      s.grant = PassageGrant{};
    }
    states_[ao] = s;
  }
  PublishState(ao);
}

// ---- Timers and publication
// -----------------------------------------------------------------------

void BarrierMachine::ProcessTimers() {
  SnapshotPtr snap = host_.Snap();
  if (!snap || snap->barriers.empty()) return;
  int64_t now = host_.NowMs();
  for (const auto& [ao, b] : snap->barriers) Timer(*snap, b, ao, now);
}

// One pass for one barrier. Transitions are decided on a copy under the mutex, while events and
// commands are collected and sent afterwards. `before` is kept to see what changed and to supply
// the session, which `s` may have lost on going idle.
void BarrierMachine::Timer(const Snapshot& snap, const BarrierBindings& b, int64_t ao,
                           int64_t now) {
  BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
  SendDeferredClose(b, cfg);
  std::vector<std::pair<std::string, Json>> events;
  BarrierRuntimeState before, s;
  bool wait_over_sensored = false;
  std::optional<int64_t> safety_output;
  {
    MutexLock lock(mu_);
    before = CurrentLocked(snap.controller_serial, ao);
    s = before;
    auto close = [&] {
      std::string ev = CloseBarrier(b, cfg, s, now);
      if (!ev.empty()) events.emplace_back(ev, Json::object());
    };
    // With the default 60 s a hold begun at 100000 times out from 160000 on.
    if (s.state == "safety_hold" && s.safety_hold_since_ms &&
        now - *s.safety_hold_since_ms >= cfg.safety_timeout_ms) {
      // The hold outlasting the time-out is announced once; the boom keeps holding while the
      // safety contact stays active. A passage sensor holds no longer: the close goes ahead.
      if (!s.safety_untrusted && BarrierSafetyBlocking(b, s)) {
        s.safety_untrusted = true;
        events.emplace_back("safety_hold_timeout", Json::object());
      }
      if (BarrierPassageHolding(s)) {
        // Marking the sensors untrusted is what lets the close below go ahead, unless the safety
        // contact or an unread input still holds it.
        s.passage_untrusted = true;
        events.emplace_back("safety_hold_timeout", Json::object({{"heldBy", "passage"}}));
      }
      if (!BarrierCloseHeld(b, s)) close();
    }
    if (s.state == "closing" && s.closing_until_ms && *s.closing_until_ms < now) {
      // The travel time is over: the boom is down.
      s.state = "idle";
      s.closing_until_ms.reset();
      s.grant = PassageGrant{};
    } else if (s.state == "open_awaiting_passage" && s.close_due_at_ms &&
               *s.close_due_at_ms < now) {
      // Only a passing value: close() replaces it with closing or safety_hold before the state is
      // stored. The flag on the next line remembers that the wait ran out, and only a barrier with
      // sensors can report it.
      s.state = "no_passage";
      wait_over_sensored = b.Sensors().Sensored();
      close();
    } else if (s.state == "passage_confirmed" && s.close_due_at_ms && *s.close_due_at_ms < now) {
      close();
    } else if (s.auto_close_due_at_ms && *s.auto_close_due_at_ms < now &&
               (s.state == "open_awaiting_passage" || s.state == "passage_confirmed")) {
      close();
    }
    safety_output = SafetyOutputChange(b, s);
    states_[ao] = s;
  }
  const PassageGrant& grant = before.grant;
  // Sent before the early return below, since the comparison there does not look at the held
  // output.
  if (safety_output)
    SafetyOutputCommand(b, safety_output,
                        Trim(grant.session_id).empty() ? host_.NewSessionID(ao) : grant.session_id);
  if (BarrierRuntimeStateEqual(before, s) && events.empty()) return;
  if (wait_over_sensored)
    host_.PublishPassageAccessEvent(ao, before.grant_direction, "no_passage", Json::object(),
                                    grant);
  for (const auto& [ev, details] : events)
    host_.PublishPassageAccessEvent(ao, "", ev, details, grant);
  // The close is commanded once, on leaving an open or held state. Going from closing to idle only
  // means that the travel time is over and sends nothing.
  if (s.state != before.state && before.state != "closing" &&
      (s.state == "closing" || s.state == "idle"))
    CloseCommand(b, cfg, grant.session_id + "-close");
  PublishState(ao);
}

// Must be called without the mutex, which CurrentState takes. An object missing from the current
// snapshot is not published.
void BarrierMachine::PublishState(int64_t ao) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto it = snap->barriers.find(ao);
  if (it == snap->barriers.end()) return;
  int64_t now = host_.NowMs();
  BarrierRuntimeState s = CurrentState(ao);
  bool open = BoomOpen(s.state), live = BarrierGrantLive(s, now);
  // A boom that is up counts as granted even after its grant has expired, for example during a
  // long safety hold; grantUntilMs is then left out.
  bool granted = live || open;
  Json d = Json::object();
  d["barrierState"] = s.state;
  d["driveMode"] = it->second.drive_mode;
  d["boomOpen"] = open;
  d["safetyBound"] = it->second.safety.has_value();
  d["safetyActive"] = s.safety_active ? Json(*s.safety_active) : Json(nullptr);
  d["safetyTrusted"] = !s.safety_untrusted;
  d["barrierClosed"] = s.barrier_closed ? Json(*s.barrier_closed) : Json(nullptr);
  d["mode"] = granted ? "unlocked" : "duty";
  d["modeRu"] = granted ? "Разблокирован" : "Дежурный";
  d["importance"] = granted ? "info" : "normal";
  if (live) d["grantUntilMs"] = *s.grant.grant_expires_at_ms;
  host_.PublishAOStateDetails(ao, granted ? "granted" : "idle", granted ? s.grant.session_id : "",
                              d);
}

// ---- Device reports
// ------------------------------------------------------------------------------

namespace {

struct HoldInput {
  OptBinding binding;
  std::string side;  // "" for the safety contact
  bool invert = false;
};

// Lists the inputs that can hold a close, each with its own polarity. The position contact is
// absent because it never holds one. Unbound inputs stay in the list with an empty binding, so
// callers must check for that.
std::vector<HoldInput> HoldInputs(const BarrierBindings& b, const BarrierConfig& cfg) {
  const PassageSensors sensors = b.Sensors();
  return {{b.safety, "", cfg.invert_safety},
          {sensors.contact, "both", cfg.invert_passage},
          {sensors.contact_in, "in", cfg.invert_passage_in},
          {sensors.contact_out, "out", cfg.invert_passage_out}};
}

}  // namespace

// Brings the hold inputs in line with a full report from one device. It feeds HoldSignal and never
// ConfirmPassage, so a reading repeated after a reconnection can hold the boom but is not counted
// as a passage.
void BarrierMachine::HandleDeviceReport(const Snapshot& snap, int64_t device_id,
                                        const EffectiveDeviceState& state) {
  const std::map<int64_t, EffectiveDeviceState> seen{{device_id, state}};
  for (const auto& [ao, b] : snap.barriers) {
    const BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
    for (const HoldInput& in : HoldInputs(b, cfg)) {
      if (!in.binding || in.binding->device_id != device_id) continue;
      std::optional<bool> raw = OnlineInputLevel(seen, in.binding);
      std::optional<bool> known;
      bool lost = false;
      std::optional<int64_t> output;
      std::string sid;
      {
        MutexLock lock(mu_);
        BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
        if (in.side.empty()) {
          // While a safety report is awaited the stored value does not count as known, so even an
          // unchanged reading goes on to HoldSignal and ends the waiting.
          if (!s.awaiting_safety_report) known = s.safety_active;
        } else if (auto it = s.passage_asserted.find(in.side); it != s.passage_asserted.end()) {
          known = it->second;
        }
        // Only an input known until now is lost here, so repeated offline reports are neither
        // logged nor published again.
        if (!raw && known) {
          // The device went offline: what the input reads is no longer known, and it holds the
          // close until a fresh report reads it clear.
          if (in.side.empty())
            s.safety_active.reset();
          else
            s.passage_asserted.erase(in.side);
          // Unknown counts as held, so an open barrier in pulse mode may need its output held from
          // this moment.
          output = SafetyOutputChange(b, s);
          sid = s.grant.session_id;
          states_[ao] = s;
          lost = true;
        }
      }
      if (lost) {
        Logf("svc_behavior: barrier ao=%lld %s input unknown (device %lld offline): close held",
             static_cast<long long>(ao), in.side.empty() ? "safety" : "passage",
             static_cast<long long>(device_id));
        SafetyOutputCommand(b, output, Trim(sid).empty() ? host_.NewSessionID(ao) : sid);
        PublishState(ao);
        continue;
      }
      if (!raw) continue;
      const bool asserted = *raw == in.invert;
      // An empty `known` equals neither true nor false, so the first reading after a loss gets
      // through.
      if (known == asserted) continue;
      HoldSignal(snap, b, in.side, asserted);
    }
  }
  // Comes after the inputs, because whether a relay found on may be switched off depends on them.
  ReconcileDriveRelays(snap, seen);
}

// ---- Contact baseline
// --------------------------------------------------------------------------------

Status BarrierMachine::HydrateBaseline(const CancelToken& cancel, const Snapshot& snap) {
  if (snap.barriers.empty() || !host_.retained) return Status::Ok();
  std::set<int64_t> devices;
  for (const auto& [ao, b] : snap.barriers) {
    // Only the bindings matter here, so a default configuration will do.
    for (const HoldInput& in : HoldInputs(b, BarrierConfig{}))
      if (in.binding) devices.insert(in.binding->device_id);
    if (b.closed_contact) devices.insert(b.closed_contact->device_id);
    // The same read tells the drive relay's output, compared once the contacts are applied.
    if (b.drive && (b.drive_mode == "hold" || b.drive_mode == "pulse"))
      devices.insert(b.drive->device_id);
  }
  if (devices.empty()) return Status::Ok();
  auto seen = host_.retained->Read(cancel, host_.Serial(&snap), devices);
  if (!seen.ok()) return seen.status();
  std::map<int64_t, BarrierContactBaseline> baseline;
  for (const auto& [ao, b] : snap.barriers) {
    BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
    BarrierContactBaseline c;
    // A safety or passage input is known only from a device online now.
    if (auto raw = OnlineInputLevel(*seen, b.safety)) c.safety_active = *raw == cfg.invert_safety;
    for (const HoldInput& in : HoldInputs(b, cfg))
      if (!in.side.empty())
        if (auto raw = OnlineInputLevel(*seen, in.binding)) c.passage[in.side] = *raw == in.invert;
    // The position never decides whether a close is held, so it is not limited to devices that are
    // online as the readings above are.
    if (auto raw = InputLevel(*seen, b.closed_contact))
      c.barrier_closed = *raw != cfg.invert_barrier_closed;
    // Objects with no reading are left out and keep what they had.
    if (c.safety_active || c.barrier_closed || !c.passage.empty()) baseline[ao] = c;
  }
  if (!baseline.empty()) ApplyBaseline(snap, baseline);
  ReconcileDriveRelays(snap, *seen);
  return Status::Ok();
}

// Compares each reported drive output with what the state wants and either switches the relay or,
// if the boom must not come down, adopts the open position as a hold. Commands and events are
// collected under the mutex and sent after it is released.
void BarrierMachine::ReconcileDriveRelays(const Snapshot& snap,
                                          const std::map<int64_t, EffectiveDeviceState>& seen) {
  int64_t now = host_.NowMs();
  struct Send {
    Binding relay;
    int64_t value;
    std::string request_id;
  };
  std::vector<Send> sends;
  std::vector<std::pair<int64_t, PassageGrant>> held;
  {
    MutexLock lock(mu_);
    for (const auto& [ao, b] : snap.barriers) {
      bool pulse = b.drive_mode == "pulse";
      // Only these two modes have an output that should match the state; with open_close both
      // relays are merely pulsed.
      if (!pulse && b.drive_mode != "hold") continue;
      std::optional<bool> on = OnlineOutputLevel(seen, b.drive);
      if (!on) continue;
      BarrierRuntimeState s = CurrentLocked(snap.controller_serial, ao);
      std::string sid =
          Trim(s.grant.session_id).empty() ? host_.NewSessionID(ao) : s.grant.session_id;
      bool open = BoomOpen(s.state);
      // A hold drive is wanted on while the boom is open. A pulse drive is wanted on only as a
      // held safety output.
      bool want_on = pulse ? s.safety_output_on : open;
      if (*on == want_on) continue;
      if (!*on) {
        sends.push_back({*b.drive, 1, sid + (pulse ? "-safety-open" : "-drive-reconcile-open")});
        continue;
      }
      if (pulse && open) continue;  // a grant's open pulse may still run; it ends by itself
      // A safety contact that has not reported is not known to be clear.
      if (b.safety && !s.safety_active) s.awaiting_safety_report = true;
      // For example, after a restart the state is idle and a hold relay reports on: with the
      // safety contact unread the barrier goes to safety_hold and the relay stays on; with all
      // inputs clear the relay is switched off below.
      if (BarrierCloseHeld(b, s)) {
        // The boom stands open over an active (or unknown) safety contact: it is held, not
        // closed, under a session id of its own that its close will carry.
        s.state = "safety_hold";
        s.safety_hold_since_ms = now;
        s.close_due_at_ms.reset();
        s.closing_until_ms.reset();
        if (Trim(s.grant.session_id).empty()) s.grant.session_id = sid;
        // Records that the output is already on, so that the end of the hold sends the release.
        if (pulse) s.safety_output_on = true;
        states_[ao] = s;
        held.emplace_back(ao, s.grant);
        continue;
      }
      sends.push_back({*b.drive, 0, sid + "-drive-reconcile-close"});
    }
  }
  for (const auto& send : sends) {
    Logf(
        "svc_behavior: barrier drive relay reported %s, switching it %s ao=%lld deviceId=%lld "
        "output=%lld",
        send.value ? "off" : "on", send.value ? "on" : "off",
        static_cast<long long>(send.relay.access_object_id),
        static_cast<long long>(send.relay.device_id),
        static_cast<long long>(send.relay.component_dev_no));
    host_.PublishDeviceCommandValue(send.relay, send.value, 0, send.request_id);
  }
  for (const auto& [ao, grant] : held) {
    host_.PublishPassageAccessEvent(ao, "", "safety_hold_started", Json::object(), grant);
    PublishState(ao);
  }
}

// Takes over the readings without starting or ending a hold: no event or command comes from here.
// A reading missing from the baseline leaves the stored one as it is.
void BarrierMachine::ApplyBaseline(const Snapshot& snap,
                                   const std::map<int64_t, BarrierContactBaseline>& baseline) {
  std::vector<int64_t> changed;
  {
    MutexLock lock(mu_);
    for (const auto& [ao, c] : baseline) {
      if (!snap.barriers.count(ao)) continue;
      BarrierRuntimeState before = CurrentLocked(snap.controller_serial, ao), s = before;
      if (c.safety_active) {
        s.safety_active = c.safety_active;
        s.awaiting_safety_report = false;
        if (!*c.safety_active) s.safety_untrusted = false;
      }
      if (c.barrier_closed) s.barrier_closed = c.barrier_closed;
      for (const auto& [side, asserted] : c.passage) s.passage_asserted[side] = asserted;
      states_[ao] = s;
      // Objects are only noted here and published after the mutex is released. A change in passage
      // sensors alone compares equal and is not published.
      if (!BarrierRuntimeStateEqual(before, s)) changed.push_back(ao);
    }
  }
  for (int64_t ao : changed) PublishState(ao);
}

}  // namespace acs::behavior::runtime
