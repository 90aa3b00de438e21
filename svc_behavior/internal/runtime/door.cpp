/*
 * Runs the session of each door: a grant opens it, the door contact and the timer move it on, and
 * it ends on closing or when the unlock time runs out unused. An opening without a session or a
 * hold-open mode becomes a breach. The per-door records, signal modes, operator modes and relay
 * reports share mu_; the handlers decide and save under that lock, then send commands and events
 * after releasing it. Back-end session deletions and confirmed passages leave through two queues,
 * so a slow receiver does not delay the door. Relay reports are also used to end a hold-open mode
 * and to switch off relays left on.
 */
#include "svc_behavior/internal/runtime/door.h"

#include <algorithm>
#include <set>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::behavior::runtime {

// ---- Pure helpers
// ---------------------------------------------------------------------------------

DoorConfig DoorConfigFromAO(const AccessObject& ao) {
  // The config is derived anew from the access object at each use, so a new snapshot takes effect
  // without any cached copy to refresh.
  DoorConfig c;
  c.door_held_max_ms = SecondsPropMs(ao, "doorHeldMaxSec", 5);
  c.door_held_sound_enabled = YesProp(ao.props, "doorHeldSoundEnabled", "no");
  c.breach_sound_enabled = YesProp(ao.props, "breachSoundEnabled", "yes");
  c.invert_door_closed = BoolProp(ao.props, "invertDoorClosed");
  c.invert_exit_button = BoolProp(ao.props, "invertExitButton");
  c.invert_emergency_open = BoolProp(ao.props, "invertEmergencyOpen");
  return c;
}

// CurrentLocked passes records through here on reading, including the default record of a door
// that has none yet.
DoorRuntimeState NormalizeDoorRuntimeState(const std::string& serial, int64_t ao,
                                           DoorRuntimeState s) {
  return NormalizeRecordKeys(serial, ao, std::move(s));
}

// The three named states are live whatever the session id says. Another state counts just if it is
// not "idle", has no breach and carries a session id; a record in breach is therefore not live
// even if it still holds the id of an earlier session.
bool DoorSessionLive(const DoorRuntimeState& s) {
  if (s.state == "unlock_active" || s.state == "door_open" || s.state == "door_held_open")
    return true;
  return s.state != "idle" && !s.breach_active && !s.session_id.empty();
}

// The last millisecond belongs to the window: with expiry 13000 it is active at 13000 and over at
// 13001. The expiry checks elsewhere use `<` against now, which is the exact complement.
bool DoorGrantWindowActive(const DoorRuntimeState& s, int64_t now_ms) {
  return s.grant_expires_at_ms && *s.grant_expires_at_ms >= now_ms;
}

// Builds a fresh record and copies over the keys and the door position, so holder, rules, grant
// times and warnings vanish without being named. A field that has to survive the end of a session
// must be copied here.
DoorRuntimeState ClearDoorRuntimeSession(int64_t end_ms, DoorRuntimeState s) {
  DoorRuntimeState c;
  c.access_object_id = s.access_object_id;
  c.controller_serial = s.controller_serial;
  c.door_closed = s.door_closed;
  c.state = "idle";
  c.ended_at_ms = end_ms;
  return c;
}

// A disabled door did not finish a session, so the end time passed as 0 is removed again.
DoorRuntimeState DisabledDoorRuntimeState(DoorRuntimeState s) {
  DoorRuntimeState c = ClearDoorRuntimeSession(0, std::move(s));
  c.ended_at_ms.reset();
  return c;
}

// The countdown needs a door known to be open and a lock close time. The due time is fixed once:
// closed at 13000 with a limit of 5000 gives 18000, and a later change of the limit does not move
// it. From 18000 on the warning is set; when either condition is missing, due time and warning are
// both cleared.
void DoorRefreshHeldWarning(DoorRuntimeState& s, const DoorConfig& cfg, int64_t now_ms) {
  // door_closed is optional, and an empty optional does not equal false, so an unknown position
  // never counts as open.
  if (s.door_closed == false && s.lock_closed_at_ms) {
    if (!s.door_held_due_at_ms) s.door_held_due_at_ms = *s.lock_closed_at_ms + cfg.door_held_max_ms;
    if (now_ms >= *s.door_held_due_at_ms) s.door_held_warning_active = true;
    return;
  }
  s.door_held_due_at_ms.reset();
  s.door_held_warning_active = false;
}

// The rules come from the record, where StartGrant stored them from the decision, so a passage is
// accounted by the terms under which it was granted.
ConfirmedPassage ConfirmedPassageFromDoorState(const DoorRuntimeState& s) {
  ConfirmedPassage p;
  p.access_object_id = s.access_object_id;
  p.session_id = s.session_id;
  p.pass_id = s.pass_id;
  p.person_id = s.person_id;
  p.apb_perimeter = s.apb_perimeter;
  p.apb_direction = s.apb_direction;
  p.condition_sets = s.condition_sets;
  p.condition_clears = s.condition_clears;
  p.quota_spend_rules = s.quota_spend_rules;
  p.quota_spend_direction = s.quota_spend_direction;
  p.presence_zones = s.presence_zones;
  p.presence_direction = s.presence_direction;
  return p;
}

namespace {

std::string ModeSessionType(const std::optional<AOModeState>& m) {
  return m ? Trim(m->session_type) : std::string();
}

AOModeState Shown(std::string status, std::string mode, std::string ru, std::string importance,
                  std::string session_type, OptMs until = std::nullopt) {
  AOModeState m;
  m.status = std::move(status);
  m.mode = std::move(mode);
  m.mode_ru = std::move(ru);
  m.importance = std::move(importance);
  m.session_type = std::move(session_type);
  m.until_ms = until;
  return m;
}

}  // namespace

// Chooses what operators see, highest priority first. Hold-open hides even a breach, whereas a
// blocked mode gives way to a breach and to a live session, so a grant on a blocked door is shown
// while it lasts. `mode` is dereferenced just where its session type matched, which implies that
// it is present.
AOModeState DoorModeState(const std::optional<AOModeState>& mode, int64_t now_ms,
                          const DoorRuntimeState& s) {
  std::string type = ModeSessionType(mode);
  if (type == "door_hold_open") {
    AOModeState m = NormalizeAOModeState(*mode);
    m.status = "active";
    m.session_type = "door_hold_open";
    return m;
  }
  if (type == "door_blocked" && !s.breach_active && !DoorSessionLive(s)) {
    AOModeState m = NormalizeAOModeState(*mode);
    m.session_type = "door_blocked";
    return m;
  }
  if (s.state == "breach") return Shown("alarm", "access_open", "Взлом двери", "alarm", "");
  if (s.state == "door_open")
    return Shown("active", "access_open", "Дверь открыта", "info", "door_service");
  auto granted = [&] {
    return Shown("granted", "unlocked", "Разблокирована", "info", "door_service",
                 s.grant_expires_at_ms);
  };
  if (s.state == "unlock_active") return granted();
  if (s.state == "door_held_open")
    return Shown("active", "access_open", "Дверь удерживается", "warning", "door_service");
  // Catches a record in some other state whose grant time has not run out yet; it is still shown
  // as unlocked.
  if (DoorGrantWindowActive(s, now_ms)) return granted();
  return Shown("idle", "duty", "Дежурный", "normal", "");
}

// Returns the reader signal and whether it asks for sound. The order matters: hold-open silences
// the alerts, a breach outranks the held warning, and the warning outranks the plain open-door
// light. An empty name means that no signal is wanted.
std::pair<std::string, bool> DesiredDoorSignalMode(const std::optional<AOModeState>& mode,
                                                   const DoorRuntimeState& s) {
  std::string type = ModeSessionType(mode);
  if (type == "door_hold_open") return {"door-hold-open-led", false};
  if (s.breach_active) return {"door-breach-alert", true};
  if (s.door_held_warning_active) return {"door-held-open-alert", true};
  if (s.state == "door_open") return {"door-session-open-led", false};
  if (type == "door_blocked" && !DoorSessionLive(s)) return {"door-blocked-led", false};
  return {"", false};
}

// ---- State -------------------------------------------------------------------------------------

DoorRuntimeState DoorMachine::CurrentLocked(const std::string& serial, int64_t ao) const {
  auto it = states_.find(ao);
  return NormalizeDoorRuntimeState(serial, ao,
                                   it == states_.end() ? DoorRuntimeState{} : it->second);
}

DoorRuntimeState DoorMachine::CurrentState(int64_t ao) {
  MutexLock lock(mu_);
  return CurrentLocked(host_.controller_serial, ao);
}

// mu_ must be held. Callers read states_[ao] back right after this, so the record must carry the
// same ao as its own id. Saving a record without a live session queues the removal of its back-end
// session; the post itself does no back-end call, which keeps the time under mu_ short.
void DoorMachine::SaveLocked(DoorRuntimeState s) {
  s = NormalizeDoorRuntimeState(s.controller_serial, s.access_object_id, std::move(s));
  if (!DoorSessionLive(s) && host_.back)
    session_deletes_.Post(s.controller_serial, s.access_object_id);
  states_[s.access_object_id] = std::move(s);
}

// Carries the door records over to a new snapshot: doors that are gone are dropped, disabled ones
// are reset but keep their position, and the others go on with their session. Remembered reader
// signals of dropped doors go too.
void DoorMachine::ReplaceStates(const Snapshot& snap, const std::vector<AOSession>& sessions) {
  {
    // One hold over rebuild and install: a record saved meanwhile is never lost.
    MutexLock lock(mu_);
    std::map<int64_t, DoorRuntimeState> next;
    for (auto& [ao, rec] : states_) {
      auto door = snap.doors.find(ao);
      if (door == snap.doors.end()) continue;
      DoorRuntimeState s = NormalizeDoorRuntimeState(snap.controller_serial, ao, rec);
      if (!door->second.access_object.enabled) s = DisabledDoorRuntimeState(std::move(s));
      next[ao] = std::move(s);
    }
    states_ = std::move(next);
    for (auto it = signal_modes_.begin(); it != signal_modes_.end();)
      it = snap.doors.count(it->first) ? std::next(it) : signal_modes_.erase(it);
  }
  // From here on mu_ is free, because these deletions call the back end directly. They do not pass
  // through the queue: a failure is logged and the loop moves on to the next session.
  if (!host_.back) return;
  for (const auto& s : sessions)
    if (Trim(s.session_type) == "door_service")
      if (Status st = host_.back->DeleteAOSession(snap.controller_serial, s.access_object_id,
                                                  "door_service");
          !st.ok()) {
        Logf("svc_behavior: delete door_service session ao=%lld failed: %s",
             static_cast<long long>(s.access_object_id), st.message().c_str());
      }
}

// ---- Grant
// ----------------------------------------------------------------------------------------

void DoorMachine::StartGrant(int64_t ao, const std::string& session_id,
                             const std::string& actor_type, int64_t unlock_ms, const Decision& d) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto door = snap->doors.find(ao);
  if (door == snap->doors.end() || !door->second.lock_relay) {
    PublishState(ao, false);
    host_.Hooks().PublishAccessEvent(ao, session_id, "relay", 0, FailedDispatchDecision());
    Logf("svc_behavior: door action target missing ao=%lld", static_cast<long long>(ao));
    return;
  }
  const DoorBindings& b = door->second;
  int64_t now = host_.NowMs();
  DoorRuntimeState saved;
  bool breach_ended = false;
  {
    MutexLock lock(mu_);
    DoorRuntimeState prev = CurrentLocked(snap->controller_serial, ao);
    DoorRuntimeState s = prev;
    s.state = "unlock_active";
    s.session_id = session_id;
    s.granted_at_ms = now;
    // With now 10000 and unlock_ms 3000 the window runs through 13000. The later steps take this
    // value, not the moment of the timer call, as the time the lock closed.
    s.grant_expires_at_ms = now + unlock_ms;
    s.lock_closed_at_ms.reset();
    s.ended_at_ms.reset();
    s.door_held_due_at_ms.reset();
    s.door_held_warning_active = false;
    s.breach_active = false;
    s.breach_reason.clear();
    std::string actor = Trim(actor_type);
    // An actor given by the caller wins; otherwise it is "person" if the decision names one, else
    // "access".
    s.actor_type = !actor.empty() ? actor : d.person ? "person" : "access";
    s.reason_code = Trim(d.reason_code);
    s.matched_via = Trim(d.matched_via);
    s.time_mode = Trim(d.time_mode);
    s.apb_perimeter = Trim(d.apb_perimeter);
    s.apb_direction = Trim(d.apb_direction);
    s.condition_sets = d.condition_sets;
    s.condition_clears = d.condition_clears;
    s.quota_spend_rules = d.quota_spend_rules;
    s.quota_spend_direction = d.quota_spend_direction;
    s.presence_zones = d.presence_zones;
    s.presence_direction = d.presence_direction;
    StampDecisionIdentity(s, d);
    // Cleared before the copy, so that an escort from the previous grant cannot stay on this one.
    s.escort_person_id.reset();
    s.escort_person_label.clear();
    if (d.escort_person_id) {
      s.escort_person_id = d.escort_person_id;
      s.escort_person_label = Trim(d.escort_person_label);
    }
    // Without a contact no opening will ever be reported, so the grant itself counts as the
    // opening, and the passage is reported at the end of this method.
    if (!b.door_contact) {
      s.started_at_ms = now;
      s.first_door_open_at_ms = now;
    }
    SaveLocked(s);
    // Taken while mu_ is still held: the events below must describe this grant and not what a
    // concurrent sensor report made of it.
    saved = states_[ao];
    breach_ended = prev.breach_active;
  }
  PublishState(ao, false);
  // A grant ends a breach like a closing does: the alarm it opened is closed.
  if (breach_ended) PublishLifecycleEvent("breach_cleared", b, saved);
  // The caller's relay command is not held up by the records: they follow on their own thread.
  if (!b.door_contact) ReportPassage(snap, saved);
}

void DoorMachine::ReportPassage(SnapshotPtr snap, const DoorRuntimeState& s) {
  passage_reports_.Post(std::move(snap), ConfirmedPassageFromDoorState(s));
}

SessionDeleteQueue::SessionDeleteQueue(const Host& host) : host_(host) { Start(); }

// Stops here, while owed_ still exists, because Round works on it.
SessionDeleteQueue::~SessionDeleteQueue() { Stop(); }

// Debts are kept per door, so several posts for one door collapse into a single deletion. The
// growing sequence number marks the latest of them for Round.
void SessionDeleteQueue::Post(const std::string& controller_serial, int64_t ao) {
  {
    MutexLock lock(mu_);
    owed_[ao] = {controller_serial, ++seq_};
    MarkDueLocked();
  }
  Wake();
}

size_t SessionDeleteQueue::Owed() {
  MutexLock lock(mu_);
  return owed_.size();
}

// Entered and left with mu_ held. The back end is called on a copy with the lock released, so Post
// does not wait for it. A failed deletion simply stays in owed_ for a later round.
void SessionDeleteQueue::Round() {
  const std::map<int64_t, Debt> batch = owed_;
  mu_.Unlock();
  std::vector<std::pair<int64_t, uint64_t>> taken;
  for (const auto& [ao, owed] : batch) {
    Status st =
        host_.back ? host_.back->DeleteAOSession(owed.serial, ao, "door_service") : Status::Ok();
    if (st.ok()) {
      taken.emplace_back(ao, owed.seq);
    } else {
      Logf("svc_behavior: door session delete failed ao=%lld err=%s (sent again)",
           static_cast<long long>(ao), st.message().c_str());
    }
  }
  mu_.Lock();
  // If a new post arrived during the call, its debt must survive: the batch held sequence 1, the
  // map now holds 2, the numbers differ and the entry stays.
  for (const auto& [ao, seq] : taken)
    if (auto it = owed_.find(ao); it != owed_.end() && it->second.seq == seq) owed_.erase(it);
}

PassageReportQueue::PassageReportQueue(const Host& host) : host_(host) { Start(); }

PassageReportQueue::~PassageReportQueue() { Stop(); }

// Each report keeps the snapshot it was made under, so a snapshot change while it waits does not
// alter how it is handled.
void PassageReportQueue::Post(SnapshotPtr snap, ConfirmedPassage p) {
  if (!snap) return;
  {
    MutexLock lock(mu_);
    queue_.emplace_back(std::move(snap), std::move(p));
    MarkDueLocked();
  }
  Wake();
}

// Entered and left with mu_ held.
void PassageReportQueue::Round() {
  // One passage after another, in the order posted.
  while (!queue_.empty()) {
    auto [snap, passage] = std::move(queue_.front());
    // Removed before the hook runs, while the lock is held, so a concurrent Post cannot disturb
    // the entry being handled. It is not put back afterwards.
    queue_.pop_front();
    mu_.Unlock();
    host_.Hooks().ConfirmedPassage(*snap, passage);
    mu_.Lock();
  }
}

// ---- Inputs
// -----------------------------------------------------------------------------------------

void DoorMachine::ProcessIOChange(int64_t ao, int64_t no, const Json& data) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto door = snap->doors.find(ao);
  if (door == snap->doors.end()) return;
  std::optional<bool> value = EventValue(data);
  if (!value) return;
  const DoorBindings& b = door->second;
  DoorConfig cfg = DoorConfigFromAO(b.access_object);
  if (BoundAt(b.door_contact, no)) {
    // Comparing with the invert flag flips the level when it is set: true with no inversion means
    // closed, true with inversion means open.
    SensorChange(snap, *value != cfg.invert_door_closed, b);
  } else if (BoundAt(b.exit_button, no)) {
    // Pressing acts and releasing does not, so one push gives one grant.
    if (*value != cfg.invert_exit_button) {
      Decision d;
      d.granted = true;
      d.result = "granted";
      d.reason_code = "grant.exit_button";
      d.matched_via = "exitButton";
      ButtonOpen(ao, no, "exit_button", d);
    }
  } else if (BoundAt(b.emergency_open, no) && *value != cfg.invert_emergency_open) {
    Decision d;
    d.granted = true;
    d.result = "granted";
    d.reason_code = "grant.emergency_open";
    d.matched_via = "emergencyOpen";
    ButtonOpen(ao, no, "emergency_open", d);
  }
}

void DoorMachine::ButtonOpen(int64_t ao, int64_t no, const std::string& actor_type,
                             const Decision& d) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto target = EnsureAOAction(snap.get(), ao);
  if (!target.ok()) {
    std::string sid = host_.NewSessionID(ao);
    PublishState(ao, false);
    host_.Hooks().PublishAccessEvent(ao, sid, "contact", no, FailedDispatchDecision());
    Logf("svc_behavior: door button target missing ao=%lld err=%s", static_cast<long long>(ao),
         target.status().message().c_str());
    return;
  }
  // One session id links the grant, the relay command, the reader feedback and the access event.
  std::string sid = host_.NewSessionID(ao);
  int64_t dur = UnlockDurationMs(false, target->first);
  // The grant is recorded before the relay is switched. In the other order a quick opening could
  // reach SensorChange while no session exists and be taken for a breach.
  StartGrant(ao, sid, actor_type, dur, d);
  host_.PublishDeviceCommandValue(target->second, 1, dur, sid);
  host_.PublishReaderFeedback(*snap, ao, "contact", no, sid, Host::Feedback::kDoorBeep);
  host_.PublishReaderFeedback(*snap, ao, "contact", no, sid, Host::Feedback::kGrantLED);
  host_.Hooks().PublishAccessEvent(ao, sid, "contact", no, d);
  // Forced, so that a standing door signal is sent again after the beep and light above, even if
  // it has not changed.
  PublishState(ao, true);
}

// Applies a contact report to the door record. The cases are tested in order: disabled door,
// running breach, open grant window, live session past its window, and no session at all. Each one
// just edits a copy under mu_; the commands and events follow once it is saved and the lock is
// free.
void DoorMachine::SensorChange(const SnapshotPtr& snap, bool closed, const DoorBindings& b) {
  int64_t ao = b.access_object.access_object_id;
  DoorConfig cfg = DoorConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  bool completed = false;
  std::string close_lock;
  uint64_t close_decided = 0;
  DoorRuntimeState prev, saved;
  {
    MutexLock lock(mu_);
    prev = CurrentLocked(snap->controller_serial, ao);
    DoorRuntimeState s = prev;
    s.door_closed = closed;
    bool hold_open = modes_.HoldOpen(ao);
    auto lock_close_id = [&] {
      std::string sid = Trim(s.session_id);
      // Stamped when the close is decided, under mu_, though the command is sent later; the stamp
      // travels with it to PublishDeviceCommandValue.
      close_decided = host_.OutputStamp();
      return (sid.empty() ? host_.NewSessionID(ao) : sid) + "-lock-close";
    };
    auto clear_held = [&] {
      s.lock_closed_at_ms.reset();
      s.door_held_due_at_ms.reset();
      s.door_held_warning_active = false;
    };
    // A disabled door keeps the new position and nothing else, so an opening there raises no
    // breach.
    if (!b.access_object.enabled) {
      s = DisabledDoorRuntimeState(std::move(s));
    } else if (prev.breach_active) {
      if (closed) {
        s.state = "idle";
        s.breach_active = false;
        s.breach_reason.clear();
      } else {
        s.state = "breach";
      }
      clear_held();
    } else if (DoorGrantWindowActive(prev, now)) {
      if (closed) {
        // A closed report before the first opening is no end: the door is still waiting to be
        // used. Granted at 10000 for 3000 ms, a closed report at 10500 keeps the session, but
        // opened at 11000 and closed at 12000 ends it, with 12000 as the end time.
        if (!(prev.state == "unlock_active" && !prev.first_door_open_at_ms))
          s = ClearDoorRuntimeSession(now, std::move(s));
      } else {
        if (!s.started_at_ms) s.started_at_ms = now;
        if (!s.first_door_open_at_ms) {
          s.first_door_open_at_ms = now;
          // Set on the first opening alone, so opening the door twice within one grant reports one
          // passage.
          completed = true;
        }
        s.ended_at_ms.reset();
        s.state = "door_open";
        // The lock is closed as soon as the door opens, unless the door is held open by mode.
        // lock_closed_at_ms is not set here, so time left in the window does not count towards the
        // held limit.
        if (b.lock_relay && !hold_open) close_lock = lock_close_id();
        DoorRefreshHeldWarning(s, cfg, now);
        if (s.door_held_warning_active) s.state = "door_held_open";
      }
    } else if (DoorSessionLive(prev)) {
      if (closed) {
        s = ClearDoorRuntimeSession(now, std::move(s));
      } else {
        if (!s.first_door_open_at_ms) {
          s.first_door_open_at_ms = now;
          completed = true;
        }
        s.ended_at_ms.reset();
        s.state = "door_open";
        // The window is over but the timer may not have run yet. The lock then counts as closed
        // from the expiry, not from now: expiry 13000 and an opening at 13200 give 13000, and a
        // 5000 ms limit falls due at 18000.
        if (!s.lock_closed_at_ms && b.lock_relay && !hold_open) {
          close_lock = lock_close_id();
          if (s.grant_expires_at_ms && *s.grant_expires_at_ms < now)
            s.lock_closed_at_ms = s.grant_expires_at_ms;
        }
        DoorRefreshHeldWarning(s, cfg, now);
        if (s.door_held_warning_active) s.state = "door_held_open";
      }
    } else if (closed) {
      s.state = "idle";
    } else {
      clear_held();
      // In hold-open mode an opening without a session is normal; otherwise it is a breach, since
      // no grant explains it.
      if (hold_open) {
        s.state = "idle";
        s.breach_active = false;
        s.breach_reason.clear();
      } else {
        s.state = "breach";
        s.breach_active = true;
        s.breach_reason = "door_open_without_session";
      }
    }
    // A forced door is alarmed whether or not the back end answers: the session deletion it needs
    // follows off this path.
    SaveLocked(s);
    saved = states_[ao];
  }
  PublishState(ao, false);
  // The command goes out after the lock is released; close_lock is filled just where lock_relay
  // was checked, so the dereference holds.
  if (!close_lock.empty())
    host_.PublishDeviceCommandValue(*b.lock_relay, 0, 0, close_lock, close_decided);
  // Comparing the record before and after yields the change itself, so a repeated contact report
  // does not repeat the event.
  if (!prev.breach_active && saved.breach_active) PublishLifecycleEvent("breach_started", b, saved);
  if (prev.breach_active && !saved.breach_active) PublishLifecycleEvent("breach_cleared", b, saved);
  if (!prev.door_held_warning_active && saved.door_held_warning_active)
    PublishLifecycleEvent("door_held_open", b, saved);
  if (completed) {
    // ProcessIOChange calls this method just for a bound contact, which is what makes this
    // dereference valid.
    PublishCompletedEvent(ao, b.door_contact->component_acc_obj_no, saved);
    ReportPassage(snap, saved);
  }
}

// ---- Timers
// -----------------------------------------------------------------------------------------

void DoorMachine::ProcessTimers() {
  SnapshotPtr snap = host_.Snap();
  if (!snap || snap->doors.empty()) return;
  int64_t now = host_.NowMs();
  session_deletes_.Retry();
  for (const auto& [ao, b] : snap->doors) Timer(*snap, ao, now, b);
}

// Does the work that no sensor report triggers: it starts the held-open warning on an open door
// and closes a grant that ran out unused. The record is saved and published just if something
// changed, so an idle tick causes no traffic.
void DoorMachine::Timer(const Snapshot& snap, int64_t ao, int64_t now, const DoorBindings& b) {
  DoorConfig cfg = DoorConfigFromAO(b.access_object);
  std::string relock;
  uint64_t relock_decided = 0;
  bool changed = false, held_started = false;
  DoorRuntimeState saved;
  {
    MutexLock lock(mu_);
    DoorRuntimeState prev = CurrentLocked(snap.controller_serial, ao);
    DoorRuntimeState s = prev;
    if (DoorSessionLive(prev) && prev.door_closed == false) {
      // The lock time is set to the expiry rather than to now, so a late tick does not lengthen
      // the held limit.
      if (!s.lock_closed_at_ms && s.grant_expires_at_ms && *s.grant_expires_at_ms < now) {
        s.lock_closed_at_ms = s.grant_expires_at_ms;
        changed = true;
      }
      DoorRefreshHeldWarning(s, cfg, now);
      if (s.door_held_warning_active != prev.door_held_warning_active) changed = true;
      if (s.door_held_warning_active && s.state != "door_held_open") {
        s.state = "door_held_open";
        changed = true;
      }
    } else if (prev.state == "unlock_active" &&
               (!prev.grant_expires_at_ms || *prev.grant_expires_at_ms < now)) {
      // In hold-open mode the session still ends, but the relay must stay on for the mode.
      if (b.lock_relay && !modes_.HoldOpen(ao)) {
        std::string sid = Trim(prev.session_id);
        relock = (sid.empty() ? host_.NewSessionID(ao) : sid) + "-lock-timeout-close";
        relock_decided = host_.OutputStamp();
      }
      s = ClearDoorRuntimeSession(now, std::move(s));
      changed = true;
    }
    if (changed) {
      SaveLocked(s);
      saved = states_[ao];
      held_started = !prev.door_held_warning_active && saved.door_held_warning_active;
    }
  }
  if (changed) PublishState(ao, false);
  if (!relock.empty()) host_.PublishDeviceCommandValue(*b.lock_relay, 0, 0, relock, relock_decided);
  if (held_started) PublishLifecycleEvent("door_held_open", b, saved);
}

// ---- Publication
// ----------------------------------------------------------------------------------

void DoorMachine::PublishState(int64_t ao, bool force) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto door = snap->doors.find(ao);
  if (door == snap->doors.end()) return;
  DoorRuntimeState s = CurrentState(ao);
  std::optional<AOModeState> mode = PersistentMode(ao);
  AOModeState shown = DoorModeState(mode, host_.NowMs(), s);
  auto opt = [](const OptMs& v) { return v ? Json(*v) : Json(nullptr); };
  Json d = Json::object();
  d["doorState"] = s.state;
  d["doorClosed"] = s.door_closed ? Json(*s.door_closed) : Json(nullptr);
  d["startedAtMs"] = opt(s.started_at_ms);
  d["firstDoorOpenAtMs"] = opt(s.first_door_open_at_ms);
  d["endedAtMs"] = opt(s.ended_at_ms);
  d["breachActive"] = s.breach_active;
  d["breachReason"] = s.breach_reason;
  d["doorHeldWarning"] = s.door_held_warning_active;
  AppendHolderAndMode(d, s.person_label, s.identifier_label, s.pass_label, shown);
  if (s.escort_person_id) {
    d["escortPersonId"] = *s.escort_person_id;
    if (!Trim(s.escort_person_label).empty()) d["escortPersonLabel"] = Trim(s.escort_person_label);
  }
  if (shown.until_ms) d["modeUntilMs"] = *shown.until_ms;
  host_.PublishAOStateDetails(ao, shown.status, s.session_id, d);

  std::vector<Binding> targets;
  if (auto it = snap->bindings_by_ao.find(ao); it != snap->bindings_by_ao.end())
    for (const auto& bind : it->second)
      if (text::EqualFold(bind.component_type, "reader")) targets.push_back(bind);
  // Readers are served in slot order, whatever order the bindings were stored in.
  std::stable_sort(targets.begin(), targets.end(), [](const Binding& a, const Binding& b) {
    return a.component_acc_obj_no < b.component_acc_obj_no;
  });
  if (targets.empty()) return;
  auto [sig, wants] = DesiredDoorSignalMode(mode, s);
  if (ModeSessionType(PersistentMode(ao)) == "door_hold_open") wants = false;
  DoorConfig cfg = DoorConfigFromAO(door->second.access_object);
  // Each alert has its own sound setting: the breach follows breachSoundEnabled, a signal that
  // asks for sound otherwise follows doorHeldSoundEnabled.
  bool sound = sig == "door-breach-alert" ? cfg.breach_sound_enabled
                                          : (wants && cfg.door_held_sound_enabled);
  {
    MutexLock lock(mu_);
    std::string prev = Trim(signal_modes_[ao]);
    if (!force && prev == sig) return;
    // Nothing was shown and nothing is wanted, so even a forced call sends nothing. Going from a
    // signal to none does pass, once, and makes PublishSignal switch the reader off.
    if (prev.empty() && sig.empty()) return;
    signal_modes_[ao] = sig;
  }
  std::string base = Trim(s.session_id);
  if (base.empty()) base = host_.NewSessionID(ao);
  for (const auto& t : targets) PublishSignal(ao, t, sound, base, sig);
}

// Sends one light and one buzzer command per reader. A mode without a pattern, the empty one
// included, switches both off.
void DoorMachine::PublishSignal(int64_t ao, const Binding& reader, bool sound,
                                const std::string& base, const std::string& mode) {
  struct Pattern {
    int64_t on, off, color, off_color;
    int64_t buzz_on, buzz_off;  // 0: the buzzer stays off
  };
  static const std::map<std::string, Pattern> patterns = {
      {"door-blocked-led", {100, 100, 1, 1, 0, 0}},
      {"door-breach-alert", {800, 400, 1, 0, 800, 400}},
      {"door-hold-open-led", {100, 100, 2, 2, 0, 0}},
      {"door-held-open-alert", {300, 300, 1, 0, 120, 880}},
      {"door-session-open-led", {100, 800, 3, 0, 0, 0}},
  };
  auto it = patterns.find(mode);
  if (it == patterns.end()) {
    host_.PublishReaderLed(reader, base + "-door-mode-led-off", kReaderLedOff);
    host_.PublishReaderBuzzer(reader, base + "-door-mode-buzzer-off", kReaderBuzzerOff);
    return;
  }
  const Pattern& p = it->second;
  std::string id = base + "-" + mode;
  host_.PublishReaderLed(reader, id, {2, p.on, p.off, 0, p.color, p.off_color});
  // A silent pattern sends an explicit buzzer-off: when a breach alert gives way to
  // door-session-open-led, the earlier buzzing has to be stopped.
  if (sound && p.buzz_on > 0)
    host_.PublishReaderBuzzer(reader, id + "-buzzer", {2, p.buzz_on, p.buzz_off, 0});
  else
    host_.PublishReaderBuzzer(reader, id + "-buzzer-off", kReaderBuzzerOff);
}

void DoorMachine::PublishCompletedEvent(int64_t ao, int64_t contact_no, const DoorRuntimeState& s) {
  Json d = Json::object();
  d["eventSemantic"] = "access_phase";
  d["lifecycleEvent"] = "access_completed";
  d["componentType"] = "contact";
  d["componentAccObjNo"] = contact_no;
  // Blank texts are left out of the event instead of being sent as empty fields.
  auto text = [&](const char* k, const std::string& v) {
    if (!Trim(v).empty()) d[k] = Trim(v);
  };
  text("reasonCode", s.reason_code);
  text("matchedVia", s.matched_via);
  text("timeMode", s.time_mode);
  std::string via = Trim(s.matched_via);
  // Both buttons are reported as a passage outwards.
  if (via == "exitButton" || via == "emergencyOpen") d["directionMode"] = "out";
  if (s.person_id) d["personId"] = *s.person_id;
  if (s.identifier_id) d["identifierId"] = *s.identifier_id;
  if (s.pass_id) d["passId"] = *s.pass_id;
  text("personLabel", s.person_label);
  text("identifierLabel", s.identifier_label);
  text("passLabel", s.pass_label);
  AppendPassageActor(d, s.actor_type, s.person_id, s.person_label);
  host_.PublishObservedEvent(ao, s.session_id, d);
}

void DoorMachine::PublishLifecycleEvent(const std::string& name, const DoorBindings& b,
                                        const DoorRuntimeState& s) {
  bool observed = false;
  // The event name decides `observed`; for an observed event the actor of the record is left out
  // below.
  Json d = LifecycleEventStart(name, &observed);
  d["doorState"] = s.state;
  if (s.door_closed) d["doorClosed"] = *s.door_closed;
  if (!Trim(s.breach_reason).empty()) d["breachReason"] = s.breach_reason;
  if (b.door_contact) {
    d["componentType"] = "contact";
    d["componentAccObjNo"] = b.door_contact->component_acc_obj_no;
  }
  if (!observed)
    AppendLifecycleActor(d, s.actor_type, s.person_id, s.person_label, s.identifier_id,
                         s.identifier_label);
  host_.PublishObservedEvent(b.access_object.access_object_id, s.session_id, d);
}

// ---- Operator modes
// -----------------------------------------------------------------------------------

void DoorMachine::ReplaceModes(std::map<int64_t, AOModeState> modes) {
  MutexLock lock(mu_);
  std::map<int64_t, bool> seen;
  for (const auto& [ao, m] : modes) {
    if (!modes_.IsHoldOpen(m)) continue;
    const AOModeState* old = modes_.Find(ao);
    bool same = old && modes_.IsHoldOpen(*old) && old->session_id == m.session_id;
    seen[ao] = same && hold_open_relay_seen_on_[ao];
  }
  hold_open_relay_seen_on_ = std::move(seen);
  modes_.Replace(std::move(modes));
}

// ---- Relay states and hold-open
// ------------------------------------------------------------------------

namespace {

// Covers the primary relay of each door, the one on slot 0, and skips bindings without a positive
// device id.
std::set<int64_t> DoorRelayDevices(const Snapshot& snap) {
  std::set<int64_t> out;
  for (const auto& [ao, relay] : snap.relay_by_ao)
    if (snap.Handler(ao) == "door" && relay.device_id > 0) out.insert(relay.device_id);
  return out;
}

// Lower-cased and trimmed here, so the later comparisons with "online" can be exact.
DoorRelayDeviceState NormalizeRelayState(const std::string& comm,
                                         std::map<std::string, bool> outputs) {
  return {TrimLower(comm), std::move(outputs)};
}

}  // namespace

// Takes in a relay report. The relays seen on are noted before ReconcileHoldOpen runs, since that
// check relies on the note; stray relays are collected under mu_ but switched off after it is
// released.
void DoorMachine::HandleEffectiveDeviceState(int64_t device_id, const EffectiveDeviceState& state) {
  SnapshotPtr snap = host_.Snap();
  if (!snap || device_id < 1 || !DoorRelayDevices(*snap).count(device_id)) return;
  std::vector<Binding> stray;
  {
    MutexLock lock(mu_);
    relay_states_[device_id] = NormalizeRelayState(state.comm, state.outputs);
    NoteRelaysOnLocked(*snap);
    stray = StrayRelaysLocked(*snap, {device_id});
  }
  SwitchOffStrayRelays(stray);
  for (const auto& [ao, relay] : snap->relay_by_ao)
    if (relay.device_id == device_id && snap->Handler(ao) == "door") ReconcileHoldOpen(*snap, ao);
}

// mu_ must be held. A relay is stray when its online device reports it on although the door has
// neither a hold-open mode nor a live session. Anything unknown, such as a missing device or
// output, leaves the relay alone.
std::vector<Binding> DoorMachine::StrayRelaysLocked(const Snapshot& snap,
                                                    const std::set<int64_t>& devices) const {
  std::vector<Binding> out;
  for (const auto& [ao, relay] : snap.relay_by_ao) {
    if (!devices.count(relay.device_id) || snap.Handler(ao) != "door" || modes_.HoldOpen(ao))
      continue;
    auto dev = relay_states_.find(relay.device_id);
    if (dev == relay_states_.end() || dev->second.comm != "online") continue;
    // Outputs are keyed by the decimal text of the number: output 3 is looked up as "3".
    auto on = dev->second.outputs.find(std::to_string(relay.component_dev_no));
    if (on == dev->second.outputs.end() || !on->second) continue;
    auto s = states_.find(ao);
    if (s != states_.end() && DoorSessionLive(s->second)) continue;
    out.push_back(relay);
  }
  return out;
}

void DoorMachine::SwitchOffStrayRelays(const std::vector<Binding>& relays) {
  for (const Binding& relay : relays) {
    Logf(
        "svc_behavior: lock relay on at an idle door, switching it off ao=%lld deviceId=%lld "
        "output=%lld",
        static_cast<long long>(relay.access_object_id), static_cast<long long>(relay.device_id),
        static_cast<long long>(relay.component_dev_no));
    host_.PublishDeviceCommandValue(
        relay, 0, 0, host_.NewSessionID(relay.access_object_id) + "-lock-reconcile-close");
  }
}

// mu_ must be held. This just sets the note and never resets it; a later off report has to find it
// still true.
void DoorMachine::NoteRelaysOnLocked(const Snapshot& snap) {
  for (const auto& [ao, relay] : snap.relay_by_ao) {
    auto dev = relay_states_.find(relay.device_id);
    if (dev == relay_states_.end() || !modes_.HoldOpen(ao)) continue;
    auto out = dev->second.outputs.find(std::to_string(relay.component_dev_no));
    if (out != dev->second.outputs.end() && out->second) hold_open_relay_seen_on_[ao] = true;
  }
}

std::optional<DoorRelayDeviceState> DoorMachine::CurrentRelayState(int64_t device_id) {
  MutexLock lock(mu_);
  auto it = relay_states_.find(device_id);
  if (it == relay_states_.end()) return std::nullopt;
  return it->second;
}

// Replaces the relay picture with a fresh reading, so devices absent from it are forgotten. A
// failed read returns before anything is changed. Without a relay_reader just the hold-open check
// is made, on what is already known.
Status DoorMachine::HydrateRelayBaseline(const CancelToken& cancel, const Snapshot& snap,
                                         bool reconcile_hold_open) {
  if (relay_reader) {
    auto states = relay_reader(cancel, snap);
    if (!states.ok()) return states.status();
    std::set<int64_t> relevant = DoorRelayDevices(snap);
    std::map<int64_t, DoorRelayDeviceState> next;
    for (const auto& [dev, st] : *states)
      if (relevant.count(dev)) next[dev] = NormalizeRelayState(st.comm, st.outputs);
    std::vector<Binding> stray;
    {
      MutexLock lock(mu_);
      relay_states_ = std::move(next);
      NoteRelaysOnLocked(snap);
      stray = StrayRelaysLocked(snap, relevant);
    }
    SwitchOffStrayRelays(stray);
  }
  if (reconcile_hold_open)
    for (const auto& [ao, h] : snap.handler_by_ao)
      if (h == "door") ReconcileHoldOpen(snap, ao);
  return Status::Ok();
}

// Says whether the relay was switched off behind a hold-open mode: seen on under this mode, its
// device online, and now reported off. An unknown state or an offline device keeps the mode.
bool DoorMachine::HoldOpenShouldClear(const Snapshot& snap, int64_t ao) {
  if (ModeSessionType(PersistentMode(ao)) != "door_hold_open") return false;
  auto target = EnsureAOAction(&snap, ao);
  if (!target.ok()) return false;
  MutexLock lock(mu_);
  // A report that predates the mode's relay command must not end the mode.
  if (!hold_open_relay_seen_on_[ao]) return false;
  auto dev = relay_states_.find(target->second.device_id);
  if (dev == relay_states_.end() || dev->second.comm != "online") return false;
  auto out = dev->second.outputs.find(std::to_string(target->second.component_dev_no));
  return out != dev->second.outputs.end() && !out->second;
}

// True just if the mode was ended, or had already gone by the time of clearing. After a failed
// deletion the mode remains, so a later relay report can try again.
bool DoorMachine::ReconcileHoldOpen(const Snapshot& snap, int64_t ao) {
  if (!HoldOpenShouldClear(snap, ao)) return false;
  Status st = ClearHoldOpenSession(snap, ao);
  if (st.ok()) return true;
  Logf("svc_behavior: clear door_hold_open failed ao=%lld err=%s", static_cast<long long>(ao),
       st.message().c_str());
  return false;
}

Status DoorMachine::ClearHoldOpenSession(const Snapshot& snap, int64_t ao) {
  if (ModeSessionType(PersistentMode(ao)) != "door_hold_open") return Status::Ok();
  // The back end comes first: if its deletion fails, the mode in memory stays and both sides still
  // agree.
  if (host_.back) {
    Status st = host_.back->DeleteAOSession(snap.controller_serial, ao, "door_hold_open");
    if (!st.ok()) return st;
  }
  {
    MutexLock lock(mu_);
    modes_.Erase(ao);
    modes_.applied()[ao] = "closed";
    hold_open_relay_seen_on_.erase(ao);
  }
  PublishState(ao, false);
  return Status::Ok();
}

// ---- Contact baseline
// ---------------------------------------------------------------------------------

Status DoorMachine::HydrateBaseline(const CancelToken& cancel, const Snapshot& snap) {
  if (snap.doors.empty() || !host_.retained) return Status::Ok();
  std::set<int64_t> devices;
  for (const auto& [ao, b] : snap.doors)
    if (b.door_contact) devices.insert(b.door_contact->device_id);
  if (devices.empty()) return Status::Ok();
  auto seen = host_.retained->Read(cancel, host_.Serial(&snap), devices);
  if (!seen.ok()) return seen.status();
  for (const auto& [ao, b] : snap.doors)
    if (auto level = InputLevel(*seen, b.door_contact)) ApplyBaselineState(snap, ao, *level, b);
  return Status::Ok();
}

// A gentler form of SensorChange for a position that may be old: an open door without a session
// raises no breach, the lock gets no command, and a first opening is recorded without reporting a
// passage.
void DoorMachine::ApplyBaselineState(const Snapshot& snap, int64_t ao, bool value,
                                     const DoorBindings& b) {
  DoorConfig cfg = DoorConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  bool changed = false, breach_ended = false, held_started = false;
  DoorRuntimeState saved;
  {
    MutexLock lock(mu_);
    DoorRuntimeState prev = CurrentLocked(snap.controller_serial, ao);
    DoorRuntimeState s = prev;
    bool closed = value != cfg.invert_door_closed;
    // An unknown position differs from both values, so the first level is always stored.
    if (s.door_closed != closed) {
      s.door_closed = closed;
      changed = true;
    }
    if (prev.breach_active && closed) {
      s.state = "idle";
      s.breach_active = false;
      s.breach_reason.clear();
      s.lock_closed_at_ms.reset();
      s.door_held_due_at_ms.reset();
      s.door_held_warning_active = false;
      changed = breach_ended = true;
    }
    // Tests the edited copy: a breach ended just above has left it "idle", so this block is
    // skipped for it.
    if (DoorSessionLive(s)) {
      if (!closed) {
        if (!s.lock_closed_at_ms && s.grant_expires_at_ms && *s.grant_expires_at_ms < now)
          s.lock_closed_at_ms = s.grant_expires_at_ms;
        if (!s.first_door_open_at_ms) s.first_door_open_at_ms = now;
        s.state = "door_open";
        DoorRefreshHeldWarning(s, cfg, now);
        if (s.door_held_warning_active) s.state = "door_held_open";
        changed = true;
      } else if (s.state != "unlock_active") {
        // A closed door ends a session that was past waiting; one still in "unlock_active" is
        // kept, since the door may yet be opened.
        s = ClearDoorRuntimeSession(now, std::move(s));
        changed = true;
      }
    }
    if (!changed) return;
    SaveLocked(s);
    saved = states_[ao];
    held_started = !prev.door_held_warning_active && saved.door_held_warning_active;
  }
  PublishState(ao, false);
  if (breach_ended) PublishLifecycleEvent("breach_cleared", b, saved);
  if (held_started) PublishLifecycleEvent("door_held_open", b, saved);
}

}  // namespace acs::behavior::runtime
