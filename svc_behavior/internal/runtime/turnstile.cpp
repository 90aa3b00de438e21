/*
 * Opens a side of a turnstile for a limited time on a granted decision and closes it when a
 * passage is seen or the time runs out. ExecuteGrant stores the grant and then switches the relay;
 * sensor changes lead to ConfirmPassage, with paired sensors by way of ObserveSequence, and
 * ProcessTimers ends grants that nobody used. Changes are made on a copy taken by CurrentLocked
 * under mu_, and they count only once that copy is written back to states_. Commands and events
 * follow after the lock is released, since PublishState takes mu_ itself.
 */
#include "svc_behavior/internal/runtime/turnstile.h"

#include "common/log/log.h"

namespace acs::behavior::runtime {

TurnstileConfig TurnstileConfigFromAO(const AccessObject& ao) {
  TurnstileConfig c;
  // A zero time would ask for a lasting output; it takes the default like every other unusable
  // value, as a door's unlock does. An unlock is always a timed output.
  c.unlock_ms = SecondsPropMs(ao, "localUnlockTimeSec", 5);
  // Negative values end up here too: -1 gives 5000. The result sets both the relay's pulse and the
  // life of the grant.
  if (c.unlock_ms <= 0) c.unlock_ms = 5000;
  c.invert_passage = BoolProp(ao.props, "invertPassage");
  c.invert_passage_in = BoolProp(ao.props, "invertPassageIn");
  c.invert_passage_out = BoolProp(ao.props, "invertPassageOut");
  return c;
}

// The last millisecond still counts: a 5000 ms grant given at 0 is live at 5000 and dead at 5001.
// Timer tests the exact opposite, expiry < now, so the two comparisons must change together.
bool TurnstileSideLive(const PassageGrant& g, int64_t now_ms) {
  return g.state == "unlock_active" && g.grant_expires_at_ms && *g.grant_expires_at_ms >= now_ms &&
         !g.passage_confirmed;
}

namespace {

// The reference points into s, so writing through it changes the caller's copy. Any dir other than
// "out" selects the in side.
PassageGrant& SidePtr(TurnstileRuntimeState& s, const std::string& dir) {
  return dir == "out" ? s.out : s.in;
}

const OptBinding& SideRelay(const TurnstileBindings& b, const std::string& dir) {
  return dir == "out" ? b.relay_out : b.relay_in;
}

std::string LiveDirection(const TurnstileRuntimeState& s, int64_t now) {
  bool in = TurnstileSideLive(s.in, now), out = TurnstileSideLive(s.out, now);
  if (in && out) {
    // With both sides live the later grant wins, and a tie goes to out: in at 100 and out at 100
    // gives "out", in at 200 and out at 100 gives "in".
    if (s.out.granted_at_ms && (!s.in.granted_at_ms || *s.in.granted_at_ms <= *s.out.granted_at_ms))
      return "out";
    return "in";
  }
  return in ? "in" : out ? "out" : "";
}

// Makes a stored or default state usable: the id is forced to the map key, a serial already
// present wins over the one passed in, and a blank side state becomes "idle".
TurnstileRuntimeState Normalize(const std::string& serial, int64_t ao, TurnstileRuntimeState s) {
  s.access_object_id = ao;
  s.controller_serial = Trim(s.controller_serial);
  if (s.controller_serial.empty()) s.controller_serial = Trim(serial);
  if (Trim(s.in.state).empty()) s.in.state = "idle";
  if (Trim(s.out.state).empty()) s.out.state = "idle";
  return s;
}

}  // namespace

// Prefers the grant of the side that was really passed and otherwise takes whichever grant is
// live. A passage "out" with only the in side live returns "in", which ConfirmPassage can then
// report as a mismatch; with no live grant the result is empty.
std::string TurnstileGrantDirectionForPassage(const TurnstileRuntimeState& s, int64_t now,
                                              const std::string& actual_raw) {
  std::string actual = Trim(actual_raw);
  if (actual == "in" && TurnstileSideLive(s.in, now)) return "in";
  if (actual == "out" && TurnstileSideLive(s.out, now)) return "out";
  return LiveDirection(s, now);
}

// An unknown id gives a fresh idle state without adding it to states_, so the caller has to store
// it.
TurnstileRuntimeState TurnstileMachine::CurrentLocked(const std::string& serial, int64_t ao) const {
  auto it = states_.find(ao);
  return Normalize(serial, ao, it == states_.end() ? TurnstileRuntimeState{} : it->second);
}

TurnstileRuntimeState TurnstileMachine::CurrentState(int64_t ao) {
  MutexLock lock(mu_);
  return CurrentLocked(host_.controller_serial, ao);
}

void TurnstileMachine::ReplaceStates(const Snapshot& snap) {
  MutexLock lock(mu_);
  // Built from the snapshot alone, so the state of a turnstile that is no longer configured is
  // dropped, while enabled ones carry their running grants over.
  std::map<int64_t, TurnstileRuntimeState> next;
  for (const auto& [ao, b] : snap.turnstiles) {
    TurnstileRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    if (!b.access_object.enabled) {
      s.in = IdleGrant();
      s.out = IdleGrant();
      s.passage_seq.Reset();
      s.spent_grant = PassageGrant{};
    }
    next[ao] = std::move(s);
  }
  states_ = std::move(next);
}

std::string TurnstileMachine::GrantDirection(const Snapshot& snap, int64_t ao,
                                             const std::string& component_type, int64_t no) const {
  // A missing or unknown direction counts as "in".
  return TrimLower(host_.ComponentDirection(&snap, ao, component_type, no)) == "out" ? "out" : "in";
}

void TurnstileMachine::ExecuteGrant(const Snapshot& snap, int64_t ao,
                                    const std::string& component_type, int64_t component_no,
                                    const Decision& decided, const std::string& sid) {
  auto it = snap.turnstiles.find(ao);
  if (it == snap.turnstiles.end()) return;
  const TurnstileBindings& b = it->second;
  Decision d = decided;
  // A refusal by the guard leaves the grants and the relay untouched and only publishes the
  // current state.
  if (!host_.GuardOpen(snap, ao, component_type, component_no, sid, d)) return PublishState(ao);
  std::string dir = GrantDirection(snap, ao, component_type, component_no);
  const OptBinding& relay = SideRelay(b, dir);
  // Checked before any state is stored, so a side without a relay never holds a grant that could
  // not be carried out.
  if (!relay) {
    PublishState(ao);
    host_.Hooks().PublishAccessEvent(ao, sid, component_type, component_no,
                                     FailedDispatchDecision());
    Logf("svc_behavior: turnstile action target missing ao=%lld dir=%s", static_cast<long long>(ao),
         dir.c_str());
    return;
  }
  TurnstileConfig cfg = TurnstileConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  {
    MutexLock lock(mu_);
    TurnstileRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    // Replaces an earlier grant on this side and its expiry; a grant on the other side stays.
    SidePtr(s, dir) = PassageGrantFromDecision("unlock_active", sid, now, cfg.unlock_ms, d);
    // A half-seen passage and the last consumed grant belong to the time before this unlock. Left
    // in place, they could tie the next passage to the wrong session.
    s.passage_seq.Reset();
    s.spent_grant = PassageGrant{};
    states_[ao] = s;
  }
  // The state is stored first, so a sensor change that follows the unlock at once already finds
  // the grant.
  host_.PublishDeviceCommandValue(*relay, 1, cfg.unlock_ms, sid);
  PublishState(ao);
  host_.Hooks().PublishAccessEvent(ao, sid, component_type, component_no, d);
  // Without a full set of sensors nothing can confirm the passage, so it is reported as made right
  // away. The grant itself stays until Timer ends it.
  if (b.Sensors().Sensored()) return;
  host_.Hooks().ConfirmedPassage(snap, PassageFromDecision(ao, sid, d));
}

// Takes the same path as a reader's grant, guard included. The direction configured for relay slot
// 0 picks the side.
void TurnstileMachine::ProcessDirectUnlock(const Snapshot& snap, int64_t ao) {
  ExecuteGrant(snap, ao, "relay", 0, DirectControlDecision(), host_.NewSessionID(ao));
}

void TurnstileMachine::ProcessTimers() {
  SnapshotPtr snap = host_.Snap();
  if (!snap || snap->turnstiles.empty()) return;
  int64_t now = host_.NowMs();
  for (const auto& [ao, b] : snap->turnstiles) Timer(*snap, b, ao, now);
}

void TurnstileMachine::Timer(const Snapshot& snap, const TurnstileBindings& b, int64_t ao,
                             int64_t now) {
  std::vector<std::pair<std::string, PassageGrant>> expired;
  {
    MutexLock lock(mu_);
    TurnstileRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    for (const std::string dir : {"in", "out"}) {
      PassageGrant& g = SidePtr(s, dir);
      if (g.state == "unlock_active" && g.grant_expires_at_ms && *g.grant_expires_at_ms < now) {
        // The grant is copied before the side is idled, because the events below still need its
        // session.
        if (!g.passage_confirmed) expired.emplace_back(dir, g);
        g = IdleGrant();
      }
    }
    // Nothing is written back or published on a tick without an expired grant.
    if (expired.empty()) return;
    s.passage_seq.Reset();
    states_[ao] = s;
  }
  for (const auto& [dir, g] : expired) {
    if (const OptBinding& relay = SideRelay(b, dir))
      host_.PublishDeviceCommandValue(*relay, 0, 0, g.session_id + "-no-passage-relock");
    // Without full sensors ExecuteGrant has already reported the passage, so "no_passage" would
    // contradict it.
    if (b.Sensors().Sensored())
      host_.PublishPassageAccessEvent(ao, dir, "no_passage", Json::object(), g);
  }
  PublishState(ao);
}

void TurnstileMachine::PublishState(int64_t ao) {
  SnapshotPtr snap = host_.Snap();
  if (!snap || !snap->turnstiles.count(ao)) return;
  int64_t now = host_.NowMs();
  TurnstileRuntimeState s = CurrentState(ao);
  // Judged by the clock, not by the stored state: between expiry and the next timer tick a side
  // shows "unlock_active" with grantActive false.
  bool in = TurnstileSideLive(s.in, now), out = TurnstileSideLive(s.out, now);
  Json d = Json::object();
  std::string status = "idle", sid;
  if (in || out) {
    status = "granted";
    d["mode"] = "unlocked";
    d["modeRu"] = "Разблокирован";
    d["importance"] = "info";
    // Only one session fits in the message; with both sides live it is that of the in side.
    sid = Trim(in ? s.in.session_id : s.out.session_id);
  } else {
    d["mode"] = "duty";
    d["modeRu"] = "Дежурный";
    d["importance"] = "normal";
  }
  Json sides = Json::array();
  for (const auto& [name, g, live] :
       {std::tuple{"in", &s.in, in}, std::tuple{"out", &s.out, out}}) {
    Json side = Json::object();
    side["side"] = name;
    side["turnstileState"] = g->state;
    side["grantActive"] = live;
    if (live && g->grant_expires_at_ms) side["grantExpiresAtMs"] = *g->grant_expires_at_ms;
    sides.push_back(side);
  }
  d["sides"] = sides;
  host_.PublishAOStateDetails(ao, status, sid, d);
}

// ---- Passage confirmation ----------------------------------------------------------------------

void TurnstileMachine::ProcessIOChange(int64_t ao, int64_t no, const Json& data) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto it = snap->turnstiles.find(ao);
  if (it == snap->turnstiles.end()) return;
  const TurnstileBindings& b = it->second;
  // Empty for a contact that is not one of the passage sensors.
  std::string side = b.Sensors().SensorSide(no);
  if (side.empty()) return;
  std::optional<bool> raw = EventValue(data);
  if (!raw) return;
  TurnstileConfig cfg = TurnstileConfigFromAO(b.access_object);
  bool invert = side == "in"    ? cfg.invert_passage_in
                : side == "out" ? cfg.invert_passage_out
                                : cfg.invert_passage;
  // Without inversion a raw false means occupied; with inversion a raw true does, since true !=
  // true is false.
  bool value = *raw != invert;  // false: the sensor is occupied
  if (side == "both") {
    // A single sensor confirms on becoming occupied, with no direction. Its release is ignored, or
    // one person would count twice.
    if (!value) ConfirmPassage(*snap, b, "");
    return;
  }
  std::string dir = ObserveSequence(*snap, ao, side, !value);
  if (!dir.empty()) ConfirmPassage(*snap, b, dir);
}

// Feeds one sensor change into the stored sequence and returns a direction once a passage is
// recognized, else an empty string. Reading and storing share one lock, so concurrent changes
// cannot overwrite each other.
std::string TurnstileMachine::ObserveSequence(const Snapshot& snap, int64_t ao,
                                              const std::string& side, bool asserted) {
  MutexLock lock(mu_);
  TurnstileRuntimeState s = CurrentLocked(snap.controller_serial, ao);
  std::string dir = s.passage_seq.Observe(side, asserted);
  states_[ao] = s;
  return dir;
}

void TurnstileMachine::ConfirmPassage(const Snapshot& snap, const TurnstileBindings& b,
                                      const std::string& actual) {
  int64_t ao = b.access_object.access_object_id;
  int64_t now = host_.NowMs();
  std::string grant_dir;
  PassageGrant completed, spent;
  ConfirmedPassage passage;
  {
    MutexLock lock(mu_);
    TurnstileRuntimeState s = CurrentLocked(snap.controller_serial, ao);
    grant_dir = TurnstileGrantDirectionForPassage(s, now, actual);
    if (!grant_dir.empty()) {
      PassageGrant& g = SidePtr(s, grant_dir);
      // Set before the copy, so that the completed and the spent grant both carry the flag.
      g.passage_confirmed = true;
      completed = g;
      passage = PassageConsumerFromGrant(ao, actual, completed);
      g = IdleGrant();
      // Kept until its original expiry: for a grant from 0 to 5000 used at 1000, another passage
      // at 3000 is still tied to this session.
      s.spent_grant = completed;
      states_[ao] = s;
    } else if (s.spent_grant.grant_expires_at_ms && *s.spent_grant.grant_expires_at_ms >= now) {
      spent = s.spent_grant;
    }
  }
  if (grant_dir.empty()) {
    std::string ev =
        PassageJournalEvent(actual, "", !spent.session_id.empty() || spent.granted_at_ms);
    if (ev == "passage_extra")
      host_.PublishPassageAccessEvent(ao, Trim(actual), ev, Json::object(), spent);
    if (ev == "passage_without_grant")
      host_.PublishPassageAccessEvent(ao, Trim(actual), ev, Json::object(), PassageGrant{});
    return;
  }
  // The journal shows the direction really walked; a single sensor knows none and takes that of
  // the grant.
  std::string dir = Trim(actual).empty() ? grant_dir : Trim(actual);
  // The relay to close is the one the grant opened, even when the passage went the other way.
  if (const OptBinding& relay = SideRelay(b, grant_dir))
    host_.PublishDeviceCommandValue(*relay, 0, 0, completed.session_id + "-relock");
  PublishState(ao);
  host_.PublishPassageAccessEvent(ao, dir, "access_completed", Json::object(), completed);
  if (PassageJournalEvent(actual, grant_dir, false) == "passage_direction_mismatch")
    host_.PublishPassageAccessEvent(
        ao, dir, "passage_direction_mismatch",
        Json::object({{"expectedDirection", grant_dir}, {"actualDirection", dir}}), completed);
  host_.Hooks().ConfirmedPassage(snap, passage);
}

}  // namespace acs::behavior::runtime
