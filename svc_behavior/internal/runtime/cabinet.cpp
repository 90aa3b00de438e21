/*
 * Keeps the grant, session and breach state of cabinets that have a lock relay and contacts on a
 * handle and a door. Card decisions and direct unlocks go through StartGrant, contact reports
 * through ProcessIOChange and elapsed time through Timer; each derives a new record from the
 * stored one under mu_, stores it with SaveLocked, and sends relay, reader and event output after
 * the lock is released. Two-sided cabinets are worked on one side at a time, as a view that is
 * merged back into the whole record. SaveLocked also queues session records and presence
 * boundaries, which CabinetRecordQueue::Round sends later, outside its own lock. ReplaceStates
 * rebuilds the table from held records and back-end sessions, and HydrateBaseline corrects it from
 * retained contact and relay levels.
 */
#include "svc_behavior/internal/runtime/cabinet.h"

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::behavior::runtime {

// ---- Configuration, records and predicates
// ---------------------------------------------------------

CabinetConfig CabinetConfigFromAO(const AccessObject& ao) {
  CabinetConfig c;
  c.unlock_close_ms = SecondsPropMs(ao, "unlockCloseSec", 5);
  c.breach_sound_enabled = YesProp(ao.props, "breachSoundEnabled", "yes");
  // Governs the buzzer alone: with "no" the overdue handle still gets its LED signal.
  c.handle_close_warning_sound = YesProp(ao.props, "handleCloseWarningSound", "no");
  c.handle_close_warning_delay_ms = SecondsPropMs(ao, "handleCloseWarningDelaySec", 5);
  // The signal choice acts on "blink_cyan" and "blink_amber"; another value, "none" included,
  // leaves the LED off while the door is open in a session.
  c.door_open_indication_mode = StringProp(ao.props, "doorOpenIndicationMode", "none");
  return c;
}

CabinetRuntimeState NormalizeCabinetRuntimeState(const std::string& serial, int64_t ao,
                                                 CabinetRuntimeState s) {
  return NormalizeRecordKeys(serial, ao, std::move(s));
}

namespace {

// Resets grant, session, breach, warning and holder fields in one go by assigning a fresh record,
// and carries over the two contact levels because they describe the hardware and not the session.
// The parameter is the shared base, so when a whole CabinetRuntimeState is passed, its own fields
// outside that base, such as the list of sides, stay as they are.
void ClearSession(CabinetSideFields& f) {
  CabinetSideFields c;
  c.state = "idle";
  c.handle_closed = f.handle_closed;
  c.door_closed = f.door_closed;
  f = c;
}

// Contact levels have three values: closed, open and not yet known. An unset level is not open,
// and CabinetSensorsClosed does not take it as closed either, so a negated HandleOpen means
// "closed or unknown".
bool HandleOpen(const CabinetSideFields& s) { return s.handle_closed == false; }
bool DoorOpen(const CabinetSideFields& s) { return s.door_closed == false; }

// The due time and the active flag go together. If the due time were left behind, the next handle
// warning would fire at once instead of after its delay.
void ClearWarning(CabinetSideFields& s) {
  s.handle_warning_due_at_ms.reset();
  s.handle_warning_active = false;
}

// Gives an empty string for a missing mode and for one that is not persistent, so a non-empty
// result also proves that the optional holds a value.
std::string ModeType(const std::optional<AOModeState>& m) {
  return m && m->persistent ? Trim(m->session_type) : std::string();
}

std::string Id(int64_t v) { return std::to_string(v); }

}  // namespace

// Clears the cabinet's own fields and then each side, because ClearSession on the whole record
// does not reach into the sides.
CabinetRuntimeState DisabledCabinetRuntimeState(CabinetRuntimeState s) {
  ClearSession(s);
  for (auto& side : s.sides) ClearSession(side);
  return s;
}

// The three named states count as live even without a start time. Beyond them a start time is
// needed, so a plain pending grant is not live, while a grant that replaced another holder's
// session is, since StartGrant gives it a start at once.
bool CabinetSessionLive(const CabinetSideFields& s) {
  if (s.state == "session_active" || s.state == "handle_open_await_door" ||
      s.state == "handle_open_overdue")
    return true;
  return s.started_at_ms.has_value() && s.state != "idle" && s.state != "breach";
}

// The last millisecond belongs to the window. A grant at 10000 with 5000 ms expires at 15000, so
// it is still active at 15000 and over at 15001. Without an expiry there is no window.
bool CabinetGrantWindowActive(const CabinetSideFields& s, int64_t now) {
  return s.grant_expires_at_ms && now <= *s.grant_expires_at_ms;
}

// Both contacts must be known to be closed. A side with no handle contact is judged by the door
// alone; otherwise its unset handle level would keep a session or breach from ending.
bool CabinetSensorsClosed(const CabinetSideFields& s, bool handle_bound) {
  return s.door_closed == true && (!handle_bound || s.handle_closed == true);
}

// Runs the countdown for a handle left open behind a closed door. The due time is set once and
// kept over repeated calls: with a delay of 5000 and a first call at 20000 it is 25000, and the
// first call at or after that raises the flag. A delay of 0 raises it in the same call and a
// negative one turns the warning off. Once the door is not closed or the handle is not open, the
// countdown is dropped.
void CabinetRefreshHandleWarning(CabinetSideFields& s, const CabinetConfig& cfg, int64_t now) {
  if (cfg.handle_close_warning_delay_ms >= 0 && HandleOpen(s) && s.door_closed == true) {
    if (!s.handle_warning_due_at_ms)
      s.handle_warning_due_at_ms = now + cfg.handle_close_warning_delay_ms;
    if (now >= *s.handle_warning_due_at_ms) s.handle_warning_active = true;
    return;
  }
  ClearWarning(s);
}

// An explicit actor type such as "direct_control" wins over what the decision says. SameHolder
// compares this result with the stored one, so both must be derived here.
std::string CabinetDecisionActorType(const std::string& actor_type, const Decision& d) {
  std::string a = Trim(actor_type);
  if (!a.empty()) return a;
  return d.person ? "person" : "access";
}

// Builds the published mode in layers: first from the record, then from contacts and window, and
// last from an operator's persistent mode, which may overwrite the earlier layers.
AOModeState CabinetModeState(const std::optional<AOModeState>& mode, int64_t now,
                             const CabinetRuntimeState& s) {
  AOModeState m;
  m.access_object_id = s.access_object_id;
  bool live = CabinetSessionLive(s);
  // A pending grant is tested before liveness, so it reads "granted" even when it already has a
  // start time.
  m.status = s.state == "grant_pending" ? "granted"
             : live                     ? "active"
             : s.state == "breach"      ? "alarm"
                                        : "idle";
  m.mode = "duty";
  m.mode_ru = "Дежурный";
  m.importance = "normal";
  // Access counts as open before anything has moved, as long as the grant window runs; after that
  // it takes a live session with an open door.
  bool access_open = CabinetGrantWindowActive(s, now) || (live && DoorOpen(s));
  // An open handle on a closed door outranks open access. If a grant window is still running at
  // that moment, the mode is "handle_open" with importance "warning", while session_type below is
  // still "cabinet_service" because access_open holds.
  if (HandleOpen(s) && s.door_closed == true) {
    m.mode = "handle_open";
    m.mode_ru = "Открыта ручка";
    m.importance = "warning";
  } else if (access_open) {
    m.mode = "access_open";
    m.mode_ru = "Открыт доступ";
    m.importance = "info";
  }
  // A breach raises the importance but leaves the mode, so a handle opened without a session still
  // reads "handle_open".
  if (s.breach_active) m.importance = "alarm";
  if (access_open || (live && HandleOpen(s))) m.session_type = "cabinet_service";
  std::string type = ModeType(mode);
  // A block shows only while nothing stronger is going on: a breach, a live session or a running
  // grant window hides it. Hold-open has no such condition and covers all three.
  bool blocked_rules =
      type == "cabinet_blocked" && !s.breach_active && !live && !CabinetGrantWindowActive(s, now);
  if (type == "cabinet_hold_open" || blocked_rules) {
    // Dereferencing mode is valid here because both conditions need a non-empty type, which
    // ModeType gives only for a mode that is present.
    AOModeState op = NormalizeAOModeState(*mode);
    m.status = type == "cabinet_hold_open" ? "active" : op.status;
    m.mode = op.mode;
    m.mode_ru = op.mode_ru;
    m.importance = op.importance;
    m.session_type = type;
    m.until_ms = op.until_ms;
  }
  return m;
}

// ---- Signal profiles
// ---------------------------------------------------------------------------------

CabinetSignalProfile DesiredCabinetSignalProfile(const CabinetConfig& cfg,
                                                 const CabinetRuntimeState& v,
                                                 const std::optional<AOModeState>& mode,
                                                 int64_t now) {
  // The duration argument is 0 in each LED profile below except the grant one, which passes the
  // time left.
  auto led = [](std::string m, int64_t on, int64_t off, int64_t dur, int64_t color,
                int64_t off_color) {
    return CabinetLEDSignal{std::move(m), {2, on, off, dur, color, off_color}};
  };
  auto buzzer = [](std::string m, int64_t on, int64_t off) {
    return CabinetBuzzerSignal{std::move(m), {2, on, off, 0}};
  };
  auto off_buzzer = [] { return CabinetBuzzerSignal{"off", {}}; };
  auto off_led = [] { return CabinetLEDSignal{"off", {}}; };
  std::string type = ModeType(mode);
  bool live = CabinetSessionLive(v);
  // The first match wins, so the order of these tests is the priority: hold-open, breach, open
  // handle, open door, running grant, block, off. Moving the block test above the grant, for
  // example, would hide a grant given before the block was set.
  if (type == "cabinet_hold_open")
    return {led("cabinet-hold-open-led", 100, 100, 0, 2, 2), off_buzzer()};
  if (v.breach_active)
    return {led("breach-led", 800, 400, 0, 1, 0),
            cfg.breach_sound_enabled ? buzzer("breach-buzzer", 800, 400) : off_buzzer()};
  if (live && HandleOpen(v) && v.door_closed == true) {
    if (v.handle_warning_active)
      return {led("handle-warning-led", 300, 300, 0, 3, 0),
              cfg.handle_close_warning_sound ? buzzer("handle-warning-buzzer", 120, 880)
                                             : off_buzzer()};
    return {led("handle-await-led", 100, 100, 0, 3, 3), off_buzzer()};
  }
  // Needs a handle known to be closed. A door open with the handle open or unknown falls to the
  // next test, where the configured indication mode decides.
  if (live && v.handle_closed == true && DoorOpen(v))
    return {led("session-door-open-led", 100, 800, 0, 3, 0), off_buzzer()};
  if (live && DoorOpen(v)) {
    if (cfg.door_open_indication_mode == "blink_cyan")
      return {led("door-open-led", 100, 800, 0, 6, 0), off_buzzer()};
    if (cfg.door_open_indication_mode == "blink_amber")
      return {led("door-open-led", 100, 800, 0, 3, 0), off_buzzer()};
    return {off_led(), off_buzzer()};
  }
  // The time left becomes the LED duration, so the signal matches the window: an expiry of 15000
  // seen at 12000 gives 3000. At exactly 15000 the result is 0 and the grant LED is skipped,
  // because 0 is the value the profiles without a duration use.
  int64_t remaining =
      v.grant_expires_at_ms ? std::max<int64_t>(0, *v.grant_expires_at_ms - now) : 0;
  if (remaining >= 1) return {led("grant-led", 100, 100, remaining, 2, 2), off_buzzer()};
  if (type == "cabinet_blocked")
    return {led("cabinet-blocked-led", 100, 100, 0, 1, 1), off_buzzer()};
  return {off_led(), off_buzzer()};
}

// Compares the wanted profile of each side that has a reader with the last one recorded for it,
// and sends the LED and the buzzer separately, each when it differs. With force both are sent even
// if nothing changed.
void CabinetMachine::ApplySignals(const CabinetBindings& b, const CabinetRuntimeState& s,
                                  bool force) {
  int64_t ao = b.access_object.access_object_id;
  int64_t now = host_.NowMs();
  std::optional<AOModeState> mode = PersistentMode(ao);
  CabinetConfig cfg = CabinetConfigFromAO(b.access_object);
  for (const auto& side : b.SideList()) {
    if (!side.reader) continue;
    CabinetRuntimeState view = CabinetSideView(s, side.side);
    CabinetSignalProfile want = DesiredCabinetSignalProfile(cfg, view, mode, now);
    CabinetSignalProfile last;
    {
      // Compare and record happen in one locked step, so two callers cannot both see the old
      // profile and send the same change. The lock is released before publishing.
      MutexLock lock(mu_);
      auto key = std::make_pair(ao, side.side);
      last = signal_profiles_[key];
      if (!force && last == want) continue;
      signal_profiles_[key] = want;
    }
    // Output ids start with the session id so that they can be tied to it; a side with no session
    // gets a fresh id.
    std::string base = Trim(view.session_id);
    if (base.empty()) base = host_.NewSessionID(ao);
    if (force || !(last.led == want.led)) {
      bool off = want.led.mode == "off";
      host_.PublishReaderLed(*side.reader, base + (off ? "-led-off" : "-" + want.led.mode),
                             off ? kReaderLedOff : want.led.params);
    }
    if (force || !(last.buzzer == want.buzzer)) {
      bool off = want.buzzer.mode == "off";
      host_.PublishReaderBuzzer(*side.reader, base + (off ? "-buzzer-off" : "-" + want.buzzer.mode),
                                off ? kReaderBuzzerOff : want.buzzer.params);
    }
  }
}

// ---- Records in the table and in the back end
// --------------------------------------------------------

namespace {

// The identity of one person's stay as SaveLocked compares it before and after a change. It is
// inactive unless a live session has both a valid person and a start time.
struct PresenceSession {
  std::string key;
  int64_t person_id = 0;
  bool active = false;
};

PresenceSession CabinetPresenceSession(const CabinetRuntimeState& s) {
  PresenceSession p;
  if (!CabinetSessionLive(s) || !s.person_id || *s.person_id <= 0 || !s.started_at_ms) return p;
  // The key holds the start time, so a new session on the same cabinet gets a new key even for the
  // same person. With serial "S1", cabinet 7 and start 1000 it is "cab:S1:7:1000"; a later grant
  // to the same holder keeps the start and therefore the key.
  p.key = "cab:" + Trim(s.controller_serial) + ":" + Id(s.access_object_id) + ":" +
          Id(*s.started_at_ms);
  p.person_id = *s.person_id;
  p.active = true;
  return p;
}

// Copies the record into the form kept by the back end. It is used for live sessions, and a
// missing start time is written as 0.
AOSession CabinetSessionFromState(const CabinetRuntimeState& s) {
  AOSession a;
  a.access_object_id = s.access_object_id;
  a.controller_serial = Trim(s.controller_serial);
  a.session_type = "cabinet_service";
  a.actor_type = Trim(s.actor_type);
  a.started_at_ms = s.started_at_ms.value_or(0);
  a.last_grant_at_ms = s.granted_at_ms;
  a.person_id = s.person_id;
  a.identifier_id = s.identifier_id;
  a.pass_id = s.pass_id;
  a.person_label = Trim(s.person_label);
  a.identifier_label = Trim(s.identifier_label);
  a.pass_label = Trim(s.pass_label);
  return a;
}

}  // namespace

// The caller must hold mu_. A cabinet without a stored record gives a normalized empty one, so
// callers need no separate case for it.
CabinetRuntimeState CabinetMachine::CurrentLocked(const std::string& serial, int64_t ao) const {
  auto it = states_.find(ao);
  return NormalizeCabinetRuntimeState(serial, ao,
                                      it == states_.end() ? CabinetRuntimeState{} : it->second);
}

CabinetRuntimeState CabinetMachine::CurrentState(int64_t ao) {
  SnapshotPtr snap = host_.Snap();
  MutexLock lock(mu_);
  return CurrentLocked(host_.Serial(snap.get()), ao);
}

std::map<int64_t, CabinetRuntimeState> CabinetMachine::SnapshotStates() {
  MutexLock lock(mu_);
  return states_;
}

std::map<int64_t, AOModeState> CabinetMachine::SnapshotModes() {
  MutexLock lock(mu_);
  return modes_.all();
}

void CabinetMachine::ReplaceModes(std::map<int64_t, AOModeState> modes) {
  MutexLock lock(mu_);
  modes_.Replace(std::move(modes));
}

// Takes mu_ itself, so code that already holds the lock asks modes_.HoldOpen directly.
bool CabinetMachine::HoldOpenActive(int64_t ao) {
  MutexLock lock(mu_);
  return modes_.HoldOpen(ao);
}

// The way the grant, contact, timer and baseline paths store a record; the caller holds mu_. It
// queues the matching back-end write and the presence boundaries under the same lock, so their
// order in the queue is the order of the state changes.
CabinetRuntimeState CabinetMachine::SaveLocked(CabinetRuntimeState s) {
  s = NormalizeCabinetRuntimeState(s.controller_serial, s.access_object_id, std::move(s));
  // Has to be read before states_ is overwritten below; afterwards the old session could not be
  // compared.
  PresenceSession before =
      CabinetPresenceSession(CurrentLocked(s.controller_serial, s.access_object_id));
  if (host_.back) {
    // An empty optional stands for "no live session" and becomes a delete in Send.
    std::optional<AOSession> live;
    if (CabinetSessionLive(s)) live = CabinetSessionFromState(s);
    records_.PostSession(s.controller_serial, s.access_object_id, std::move(live));
  }
  states_[s.access_object_id] = s;
  // A changed key closes the old stay and then opens the new one. When a grant replaces person 5
  // by person 9, the close for 5 is queued before the open for 9. A save within the same session
  // leaves the key alone and posts nothing.
  PresenceSession after = CabinetPresenceSession(s);
  if (before.active && (!after.active || after.key != before.key))
    records_.PostBoundary(before.key, s.access_object_id, before.person_id, false);
  if (after.active && (!before.active || after.key != before.key))
    records_.PostBoundary(after.key, s.access_object_id, after.person_id, true);
  return s;
}

// ---- The record queue
// ---------------------------------------------------------------------------------

namespace {

// Decides whether a queued write may be overwritten. Two deletes match each other, a delete and a
// session do not. Identifier, pass and last grant are not compared: they may change within one
// session, and then the newer write simply takes the place of the older.
bool SameSession(const std::optional<AOSession>& a, const std::optional<AOSession>& b) {
  if (!a || !b) return !a && !b;
  return a->started_at_ms == b->started_at_ms && a->person_id == b->person_id &&
         Trim(a->actor_type) == Trim(b->actor_type);
}

}  // namespace

CabinetRecordQueue::CabinetRecordQueue(const Host& host) : host_(host) { Start(); }

// A destructor body runs before the members are destroyed, so Stop is called while the queue's
// data still exists.
CabinetRecordQueue::~CabinetRecordQueue() { Stop(); }

// Only queues and wakes. It is called with the machine's mu_ held, so a call to the back end from
// here would hold up every path that needs the cabinet table.
void CabinetRecordQueue::PostSession(const std::string& controller_serial, int64_t ao,
                                     std::optional<AOSession> live) {
  {
    MutexLock lock(mu_);
    Line& line = lines_[ao];
    // The last write not yet on its way may be replaced by a newer one of the same session.
    const bool tail_unsent = line.writes.size() > (line.sending ? 1u : 0u);
    // With one write on its way and nothing behind it the size is 1, which is not above 1, so the
    // new write is appended. With a second one waiting the size is 2 and that second one may be
    // replaced. A delete followed by a new session stays as two entries.
    if (tail_unsent && SameSession(line.writes.back().session, live)) {
      line.writes.back() = {controller_serial, std::move(live)};
    } else {
      line.writes.push_back({controller_serial, std::move(live)});
    }
    MarkDueLocked();
  }
  Wake();
}

void CabinetRecordQueue::PostBoundary(const std::string& key, int64_t ao, int64_t person_id,
                                      bool open) {
  {
    MutexLock lock(mu_);
    boundaries_.push_back({key, ao, person_id, open});
    MarkDueLocked();
  }
  Wake();
}

// Counts the write being sent as well, since it is removed only after it succeeds.
size_t CabinetRecordQueue::Owed() {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [ao, line] : lines_) n += line.writes.size();
  return n;
}

// True while the back end's record for this cabinet may lag behind the table. ReplaceStates uses
// it to avoid restoring an outdated session.
bool CabinetRecordQueue::Owes(int64_t ao) {
  MutexLock lock(mu_);
  auto it = lines_.find(ao);
  return it != lines_.end() && !it->second.writes.empty();
}

// Runs without mu_, on a copy of the write. With no back end it reports success, so Round drops
// the entry instead of keeping it for ever.
Status CabinetRecordQueue::Send(int64_t ao, const Write& w) {
  if (!host_.back) return Status::Ok();
  if (w.session) return host_.back->PutAOSession(*w.session).status();
  return host_.back->DeleteAOSession(w.serial, ao, "cabinet_service");
}

// Entered and left with mu_ held, but releases it around each outside call, so posts can arrive in
// the middle of a round. Session writes go first and the collected boundaries last.
void CabinetRecordQueue::Round() {
  std::deque<Boundary> boundaries;
  // Takes the boundaries out of the queue at once. They are handed to the hook a single time, and
  // those posted during this round wait for the next.
  boundaries.swap(boundaries_);
  // The ids are copied because lines_ may gain entries while the lock is released.
  std::vector<int64_t> aos;
  for (const auto& [ao, line] : lines_) aos.push_back(ao);
  // Each cabinet's line is sent in order until it is empty or a write fails.
  for (int64_t ao : aos) {
    while (!StoppingLocked()) {
      auto it = lines_.find(ao);
      if (it == lines_.end() || it->second.writes.empty()) break;
      // A copy, because the queue may change during the send. The sending flag set next keeps
      // PostSession from replacing this front entry, so the entry removed after success is the one
      // that was sent.
      const Write w = it->second.writes.front();
      it->second.sending = true;
      mu_.Unlock();
      Status st = Send(ao, w);
      mu_.Lock();
      // Looked up again after the unlocked gap. The entry is still there, because posting adds to
      // a line and does not remove it.
      it = lines_.find(ao);
      it->second.sending = false;
      if (!st.ok()) {
        Logf("svc_behavior: cabinet session %s failed ao=%lld err=%s (sent again)",
             w.session ? "write" : "delete", static_cast<long long>(ao), st.message().c_str());
        // The failed write stays at the front, so later writes for this cabinet cannot overtake
        // it. The loop goes on with the other cabinets. As sending is false again, a newer write
        // of the same session may replace the failed one if nothing stands behind it.
        break;
      }
      it->second.writes.pop_front();
      if (it->second.writes.empty()) lines_.erase(it);
    }
  }
  // The hook is called without the lock, so posts are not held up and a hook that leads to another
  // post does not block on mu_.
  mu_.Unlock();
  for (const Boundary& b : boundaries)
    host_.Hooks().PresenceSessionBoundary(b.key, b.ao, b.person_id, b.open);
  mu_.Lock();
}

// Builds the whole table anew for the cabinets in the snapshot; those no longer in it fall out.
// Sessions are converted before the lock is taken, and the new table is swapped in under it.
void CabinetMachine::ReplaceStates(const Snapshot& snap, const std::vector<AOSession>& sessions) {
  std::map<int64_t, CabinetRuntimeState> from_sessions;
  for (const auto& a : sessions) {
    // The list may hold sessions of other kinds or of objects that are not cabinets in this
    // snapshot.
    if (Trim(a.session_type) != "cabinet_service" || !snap.cabinets.count(a.access_object_id))
      continue;
    CabinetRuntimeState s;
    s.state = "session_active";
    s.access_object_id = a.access_object_id;
    // The snapshot's serial takes precedence, and the session's own one is used when that is
    // blank.
    s.controller_serial = Trim(snap.controller_serial).empty() ? Trim(a.controller_serial)
                                                               : Trim(snap.controller_serial);
    s.session_id = host_.NewSessionID(a.access_object_id);
    s.started_at_ms = a.started_at_ms;
    s.granted_at_ms = a.last_grant_at_ms;
    s.actor_type = Trim(a.actor_type);
    s.person_label = Trim(a.person_label);
    s.identifier_label = Trim(a.identifier_label);
    s.pass_label = Trim(a.pass_label);
    s.person_id = a.person_id;
    s.identifier_id = a.identifier_id;
    s.pass_id = a.pass_id;
    from_sessions[a.access_object_id] =
        NormalizeCabinetRuntimeState(snap.controller_serial, a.access_object_id, s);
  }
  int64_t now = host_.NowMs();
  MutexLock lock(mu_);
  std::map<int64_t, CabinetRuntimeState> next;
  for (const auto& [ao, b] : snap.cabinets) {
    CabinetRuntimeState s;
    auto held = states_.find(ao);
    // A record this process holds keeps its running grant window, session (with its id) and
    // breach; the back end's sessions only restore what a restart lost.
    bool keep = held != states_.end() &&
                (CabinetSessionLive(held->second) || CabinetGrantWindowActive(held->second, now) ||
                 held->second.breach_active);
    // A stored session is used only if no write is owed for the cabinet. If a session ended here
    // but its delete has not gone through, the back end still lists it, and restoring it would
    // bring back a finished session. A held record that is neither live, granted nor in breach is
    // not carried over, so its contact levels have to come from a new report or the baseline.
    if (keep)
      s = held->second;
    else if (auto it = from_sessions.find(ao); it != from_sessions.end() && !records_.Owes(ao))
      s = it->second;
    s = NormalizeCabinetRuntimeState(snap.controller_serial, ao, std::move(s));
    s = CabinetEnsureSides(std::move(s), b);
    // A disabled cabinet keeps its contact levels but loses any grant, session or breach,
    // whichever source the record came from.
    if (!b.access_object.enabled) s = DisabledCabinetRuntimeState(std::move(s));
    next[ao] = NormalizeCabinetRuntimeState(snap.controller_serial, ao, std::move(s));
  }
  states_ = std::move(next);
  // Drops the remembered signals of removed cabinets, so that a cabinet added again later is not
  // compared with an old profile.
  for (auto it = signal_profiles_.begin(); it != signal_profiles_.end();)
    it = states_.count(it->first.first) ? std::next(it) : signal_profiles_.erase(it);
  std::erase_if(modes_.applied(),
                [&](const auto& entry) REQUIRES(mu_) { return !states_.count(entry.first); });
}

// ---- Publication
// ---------------------------------------------------------------------------------------

void CabinetMachine::PublishState(const CabinetBindings& b, const CabinetRuntimeState& s) {
  // An unknown contact or time is published as null, which keeps it apart from false and 0.
  auto opt_bool = [](const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); };
  auto opt_ms = [](const OptMs& v) { return v ? Json(*v) : Json(nullptr); };
  AOModeState m =
      CabinetModeState(PersistentMode(b.access_object.access_object_id), host_.NowMs(), s);
  Json d = Json::object();
  d["cabinetState"] = s.state;
  d["handleClosed"] = opt_bool(s.handle_closed);
  d["doorClosed"] = opt_bool(s.door_closed);
  d["startedAtMs"] = opt_ms(s.started_at_ms);
  d["firstDoorOpenAtMs"] = opt_ms(s.first_door_open_at_ms);
  d["endedAtMs"] = opt_ms(s.ended_at_ms);
  d["breachActive"] = s.breach_active;
  d["breachReason"] = s.breach_reason;
  AppendHolderAndMode(d, s.person_label, s.identifier_label, s.pass_label, m);
  if (b.TwoSided()) {
    Json sides = Json::array();
    for (const auto& side : s.sides)
      sides.push_back(Json::object({{"side", side.side},
                                    {"cabinetState", side.state},
                                    {"handleClosed", opt_bool(side.handle_closed)},
                                    {"doorClosed", opt_bool(side.door_closed)},
                                    {"handleWarningActive", side.handle_warning_active},
                                    {"breachActive", side.breach_active},
                                    {"breachReason", side.breach_reason}}));
    d["sides"] = sides;
  }
  host_.PublishAOStateDetails(b.access_object.access_object_id, m.status, s.session_id, d);
}

// Publishes the state again without changing it. A cabinet that is not in the snapshot is skipped.
void CabinetMachine::PublishCurrent(const Snapshot& snap, int64_t ao) {
  auto it = snap.cabinets.find(ao);
  if (it == snap.cabinets.end()) return;
  PublishState(it->second, CabinetEnsureSides(CurrentState(ao), it->second));
}

// With a side given, the contact levels come from that side, while the session and holder come
// from the whole record. Unknown levels and missing ids are left out of the event, unlike in
// PublishState, which sends null for unknown levels.
void CabinetMachine::PublishLifecycleEvent(const CabinetBindings& b, const CabinetRuntimeState& s,
                                           const std::string& name, const std::string& side) {
  std::string trimmed = Trim(name);
  bool observed = false;
  CabinetRuntimeState contacts = Trim(side).empty() ? s : CabinetSideView(s, side);
  Json d = LifecycleEventStart(name, &observed);
  d["cabinetState"] = s.state;
  if (!Trim(side).empty()) d["side"] = side;
  if (contacts.handle_closed) d["handleClosed"] = *contacts.handle_closed;
  if (contacts.door_closed) d["doorClosed"] = *contacts.door_closed;
  if (s.person_id) d["personId"] = *s.person_id;
  if (!Trim(s.person_label).empty()) d["personLabel"] = s.person_label;
  if (s.identifier_id) d["identifierId"] = *s.identifier_id;
  if (!Trim(s.identifier_label).empty()) d["identifierLabel"] = s.identifier_label;
  if (s.pass_id) d["passId"] = *s.pass_id;
  if (!Trim(s.pass_label).empty()) d["passLabel"] = s.pass_label;
  if (!observed)
    AppendLifecycleActor(d, s.actor_type, s.person_id, s.person_label, s.identifier_id,
                         s.identifier_label);
  host_.PublishObservedEvent(b.access_object.access_object_id, s.session_id, d);
  // Recording follows these two event names exactly, so renaming an event would also stop the
  // recording calls.
  if (trimmed == "access_started") host_.Hooks().CabinetSessionRecording(true, b.access_object);
  if (trimmed == "access_finished") host_.Hooks().CabinetSessionRecording(false, b.access_object);
}

// Turns the difference between two stored records into output. The state goes out first, then the
// events of each side, then those of the cabinet, and the reader signals last. It must be called
// after the save and without mu_, since HoldOpenActive and ApplySignals take that lock.
void CabinetMachine::PublishTransition(const CabinetBindings& b, const CabinetRuntimeState& prev,
                                       const CabinetRuntimeState& next) {
  PublishState(b, next);
  int64_t ao = b.access_object.access_object_id;
  for (const auto& code : CabinetStateSides(next)) {
    CabinetSideBindings side = b.SideByCode(code);
    CabinetRuntimeState pv = CabinetSideView(prev, code), nv = CabinetSideView(next, code);
    // Once the side's session has started, the rest of the unlock pulse is no longer needed, so
    // the relay is switched off early. Under hold-open it must stay on and is left alone.
    if (pv.state == "grant_pending" && nv.started_at_ms && side.lock_relay && !HoldOpenActive(ao))
      host_.PublishDeviceCommandValue(*side.lock_relay, 0, 0, next.session_id + "-lock-close");
    // Locking looks at the session before the change and unlocking at the one after it. The
    // closing handle may be what ends the session, and the opening handle may be what starts it.
    if (HandleOpen(pv) && !HandleOpen(nv) && prev.started_at_ms)
      PublishLifecycleEvent(b, next, "handle_locked", code);
    if (!HandleOpen(pv) && HandleOpen(nv) && next.started_at_ms)
      PublishLifecycleEvent(b, next, "handle_unlocked", code);
  }
  // Access starts with the first door opening and not with the handle. Turning the handle gives
  // the session a start time but no "access_started".
  if (!prev.first_door_open_at_ms && next.first_door_open_at_ms)
    PublishLifecycleEvent(b, next, "access_started", "");
  if (!prev.breach_active && next.breach_active) {
    // Names the first side in breach; for a record without sides the code stays empty and the
    // event carries no side.
    std::string code;
    for (const auto& side : next.sides)
      if (side.breach_active) {
        code = side.side;
        break;
      }
    PublishLifecycleEvent(b, next, "breach_started", code);
  }
  if (prev.breach_active && !next.breach_active)
    PublishLifecycleEvent(b, next, "breach_cleared", "");
  // Needs a session that was running and an end time set by this change. A lapsed grant had no
  // start, so it ends without this event.
  if (prev.started_at_ms && !prev.ended_at_ms && next.state == "idle" && next.ended_at_ms)
    PublishLifecycleEvent(b, next, "access_finished", "");
  ApplySignals(b, next, true);
}

// ---- Access decision and grant
// ----------------------------------------------------------------------

void CabinetMachine::PublishDenied(const Snapshot& snap, int64_t ao,
                                   const std::string& component_type, int64_t slot,
                                   const std::string& sid, const Decision& d) {
  // The retained state always carries the cabinet's whole state; a denial does not change it.
  PublishCurrent(snap, ao);
  host_.PublishReaderFeedback(snap, ao, component_type, slot, sid, Host::Feedback::kDenyBeep);
  host_.PublishReaderFeedback(snap, ao, component_type, slot, sid, Host::Feedback::kDenyLED);
  host_.Hooks().PublishAccessEvent(ao, sid, component_type, slot, d);
}

// Takes a card through its checks in order: block, evaluation, registration, escort, denial,
// second factor, guard and finally the grant. A step that settles the matter returns, so just one
// outcome is reported.
void CabinetMachine::ProcessAccessDecision(const Snapshot& snap, int64_t ao,
                                           const std::string& component_type, int64_t slot,
                                           const std::string& card_code) {
  DecisionHooks& hooks = host_.Hooks();
  // Tested before the card is evaluated, so a persistent block also refuses cards that would
  // otherwise be granted.
  if (ModeType(PersistentMode(ao)) == "cabinet_blocked") {
    std::string sid = host_.NewSessionID(ao);
    Decision d;
    d.result = "denied";
    d.reason_code = "deny.ao_blocked";
    d.description = "cabinet blocked by session";
    d.card_code = Trim(card_code);
    PublishCurrent(snap, ao);
    host_.PublishReaderFeedback(snap, ao, component_type, slot, sid, Host::Feedback::kDenyBeep);
    hooks.PublishAccessEvent(ao, sid, component_type, slot, d);
    PublishCurrent(snap, ao);
    return;
  }
  Decision d = hooks.EvaluateCard(snap, ao, slot, card_code);
  std::string sid = host_.NewSessionID(ao);
  // A card read for registration is reported as an event but opens nothing and gives no denial
  // signal.
  if (IsRegistrationDecision(d)) {
    PublishCurrent(snap, ao);
    hooks.PublishAccessEvent(ao, sid, component_type, slot, d);
    return;
  }
  std::string attempt = text::FormatRFC3339Nano(host_.Now());
  std::string id_mode = hooks.IdentificationMode(snap, ao);
  bool pin = id_mode == "card_pin_verify" || id_mode == "card_pin_escort";
  // Comes before the test of d.granted, so the escort logic also sees cards that were denied on
  // their own.
  if (hooks.HandleEscortPairings(snap, ao, component_type, slot, attempt, pin, d)) return;
  if (!d.granted) return PublishDenied(snap, ao, component_type, slot, sid, d);
  if (d.second_factor_required && hooks.BeginSecondFactor(snap, ao, component_type, slot, sid, d))
    return;
  if (!host_.GuardOpen(snap, ao, component_type, slot, sid, d)) return PublishCurrent(snap, ao);
  // The access event is published only for a grant that was started. For a missing cabinet or
  // relay StartGrant has already published a failed-dispatch event, and a second one here would
  // contradict it.
  if (StartGrant(ao, sid, "", slot, d)) hooks.PublishAccessEvent(ao, sid, component_type, slot, d);
}

// Finishes a grant that waited for its second factor. It takes the current snapshot and asks the
// guard again, because the configuration or the conditions may have changed since the card was
// read.
void CabinetMachine::GrantSecondFactor(int64_t ao, const std::string& component_type, int64_t slot,
                                       const std::string& sid, const Decision& decided) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  Decision d = decided;
  if (!host_.GuardOpen(*snap, ao, component_type, slot, sid, d)) return PublishCurrent(*snap, ao);
  if (StartGrant(ao, sid, "", slot, d))
    host_.Hooks().PublishAccessEvent(ao, sid, component_type, slot, d);
}

void CabinetMachine::DenySecondFactor(const Snapshot& snap, int64_t ao,
                                      const std::string& component_type, int64_t slot,
                                      const std::string& sid, const Decision& d) {
  PublishDenied(snap, ao, component_type, slot, sid, d);
}

// Unlocks without a card. The "direct_control" actor type makes a later direct unlock count as the
// same holder, so it extends the session instead of replacing it.
void CabinetMachine::ProcessDirectUnlock(const Snapshot& snap, int64_t ao) {
  std::string sid = host_.NewSessionID(ao);
  Decision d = DirectControlDecision();
  if (!host_.GuardOpen(snap, ao, "relay", 0, sid, d)) return PublishCurrent(snap, ao);
  if (StartGrant(ao, sid, "direct_control", 0, d))
    host_.Hooks().PublishAccessEvent(ao, sid, "relay", 0, d);
}

namespace {

// The unlock pulse always ends by itself. A window of 0 s would ask for a lasting output, and a
// re-grant to the holder of a live session is never ended by the timer pass; such a window gets
// the one second in which that pass would end a lapsed grant.
int64_t UnlockPulseMs(const CabinetConfig& cfg) {
  return cfg.unlock_close_ms >= 1 ? cfg.unlock_close_ms : 1000;
}

// Tells a repeated grant from a change of holder. Direct control is matched by actor type alone;
// otherwise identifier, pass and person must all agree, and an id missing on both sides counts as
// equal. The same person with a second card is therefore a new holder, and the running session is
// replaced.
bool SameHolder(const CabinetRuntimeState& view, const Decision& d, const std::string& actor_type) {
  std::string actor = CabinetDecisionActorType(actor_type, d);
  if (actor != Trim(view.actor_type)) return false;
  if (Trim(view.actor_type) == "direct_control") return true;
  auto id_of = [](const auto& opt, auto field) -> std::optional<int64_t> {
    if (!opt) return std::nullopt;
    return (*opt).*field;
  };
  return id_of(d.identifier, &DecisionIdentifier::identifier_id) == view.identifier_id &&
         id_of(d.pass, &DecisionPass::pass_id) == view.pass_id &&
         id_of(d.person, &DecisionPerson::person_id) == view.person_id;
}

// Turns a side into a fresh pending grant for the new holder. Traces of the earlier session,
// breach and warning are removed, but the contact levels stay, because PromoteGrantToSession reads
// them next.
CabinetRuntimeState PendingState(const std::string& serial, int64_t ao, const std::string& sid,
                                 CabinetRuntimeState v, const Decision& d,
                                 const std::string& actor_type, int64_t now, int64_t unlock_ms) {
  v = NormalizeCabinetRuntimeState(serial, ao, std::move(v));
  v.state = "grant_pending";
  v.session_id = sid;
  v.granted_at_ms = now;
  v.grant_expires_at_ms = now + unlock_ms;
  v.started_at_ms.reset();
  v.first_door_open_at_ms.reset();
  v.ended_at_ms.reset();
  ClearWarning(v);
  v.door_open_seen = false;
  v.breach_active = false;
  v.breach_reason.clear();
  v.actor_type = CabinetDecisionActorType(actor_type, d);
  StampDecisionIdentity(v, d);
  return v;
}

// Lets a grant start its session at once when the contacts are already open, since no further
// "opened" report may come. Open handle with the door not open gives "handle_open_await_door"; an
// open door gives "session_active" whatever the handle says. With neither open the grant stays as
// it is and waits for a contact. Times already set are kept, so a repeated grant does not move the
// start.
void PromoteGrantToSession(CabinetRuntimeState& v, const CabinetConfig& cfg, int64_t now) {
  if (HandleOpen(v)) {
    if (!v.started_at_ms) v.started_at_ms = now;
    if (!DoorOpen(v)) {
      v.state = "handle_open_await_door";
      CabinetRefreshHandleWarning(v, cfg, now);
      return;
    }
  } else {
    if (!DoorOpen(v)) return;
    if (!v.started_at_ms) v.started_at_ms = now;
  }
  if (!v.first_door_open_at_ms) v.first_door_open_at_ms = now;
  v.door_open_seen = true;
  v.state = "session_active";
  ClearWarning(v);
}

}  // namespace

// Gives or renews a grant on the side whose reader was used. The same holder in a live session
// gets a new window, another holder replaces the session, and without a session a pending grant is
// created. Returns false when nothing was started.
bool CabinetMachine::StartGrant(int64_t ao, const std::string& sid, const std::string& actor_type,
                                int64_t slot, const Decision& d) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return false;
  auto it = snap->cabinets.find(ao);
  std::string code = it != snap->cabinets.end() ? it->second.SideOfReader(slot) : "";
  CabinetSideBindings side =
      it != snap->cabinets.end() ? it->second.SideByCode(code) : CabinetSideBindings{};
  auto fail = [&] {
    PublishCurrent(*snap, ao);
    host_.Hooks().PublishAccessEvent(ao, sid, "relay", 0, FailedDispatchDecision());
  };
  if (it == snap->cabinets.end() || !side.lock_relay) {
    fail();
    Logf("svc_behavior: cabinet action target missing ao=%lld side=%s", static_cast<long long>(ao),
         text::Quote(code).c_str());
    return false;
  }
  const CabinetBindings& b = it->second;
  CabinetConfig cfg = CabinetConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  CabinetRuntimeState prev, saved;
  bool replaced_session = false, breach_ended = false;
  CabinetRuntimeState view;
  {
    // The old record is read and the new one stored under one lock, so a contact report cannot
    // slip in between and be overwritten. Commands and events follow after the release.
    MutexLock lock(mu_);
    prev = CabinetEnsureSides(CurrentLocked(snap->controller_serial, ao), b);
    CabinetRuntimeState pv = CabinetSideView(prev, code);
    bool live = CabinetSessionLive(pv);
    bool replace = live && !SameHolder(pv, d, actor_type);
    if (live && !replace) {
      // The same holder keeps the session id, start time and door history; just the window is
      // renewed. A grant at 30000 with 5000 ms moves the expiry to 35000.
      view = pv;
      view.granted_at_ms = now;
      view.grant_expires_at_ms = now + cfg.unlock_close_ms;
      view.ended_at_ms.reset();
      view.breach_active = false;
      view.breach_reason.clear();
    } else {
      view = PendingState(snap->controller_serial, ao, sid, pv, d, actor_type, now,
                          cfg.unlock_close_ms);
      if (replace) {
        // The new holder's session begins right now, because the cabinet is already in use.
        // PendingState had cleared the start time, and leaving it unset would make the session
        // look like an unused grant.
        view.started_at_ms = now;
        view.first_door_open_at_ms.reset();
        view.door_open_seen = false;
      }
    }
    PromoteGrantToSession(view, cfg, now);
    // On a two-sided cabinet the session counts as replaced only if no other side is still live;
    // otherwise access to the cabinet as a whole goes on.
    replaced_session = replace && !CabinetSessionLiveExcept(prev, code);
    saved = SaveLocked(CabinetApplySideView(prev, code, view));
    // Compares the whole cabinet, so a breach that remains on the other side keeps this false.
    breach_ended = prev.breach_active && !saved.breach_active;
  }
  PublishState(b, saved);
  bool hold_open = HoldOpenActive(ao);
  // Hold-open already keeps the relay on. A timed pulse would end that state when it ran out, so
  // no command is sent.
  if (!hold_open) host_.PublishDeviceCommandValue(*side.lock_relay, 1, UnlockPulseMs(cfg), sid);
  // With the handle already open there is no turn to wait for, so the off command follows
  // directly. It must come after the pulse, or the pulse would leave the relay on.
  if (HandleOpen(view) && !hold_open)
    host_.PublishDeviceCommandValue(*side.lock_relay, 0, 0, sid + "-lock-close");
  if (replaced_session) {
    // The finish event is built from prev so that it names the old holder, and it goes out before
    // the start for the new one. That start follows only if the door is open now, which
    // PromoteGrantToSession has recorded.
    PublishLifecycleEvent(b, prev, "access_finished", "");
    if (saved.first_door_open_at_ms) PublishLifecycleEvent(b, saved, "access_started", "");
  }
  // A grant ends a breach like the contacts closing do: the alarm it opened is closed.
  if (breach_ended) PublishLifecycleEvent(b, saved, "breach_cleared", "");
  ApplySignals(b, saved, true);
  return true;
}

// ---- Contacts and timers
// ----------------------------------------------------------------------------

void CabinetMachine::ProcessIOChange(int64_t ao, const std::string& component_type, int64_t slot,
                                     const Json& data) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  auto it = snap->cabinets.find(ao);
  if (it == snap->cabinets.end() || !text::EqualFold(Trim(component_type), "contact")) return;
  std::optional<bool> closed = EventValue(data);
  if (!closed) return;
  const CabinetBindings& b = it->second;
  auto role = b.ContactRoleAndSide(slot);
  if (!role) return;
  const std::string& code = role->second;
  CabinetSideBindings side = b.SideByCode(code);
  bool handle_bound = side.handle_contact.has_value();
  CabinetConfig cfg = CabinetConfigFromAO(b.access_object);
  int64_t now = host_.NowMs();
  CabinetRuntimeState prev, saved;
  {
    MutexLock lock(mu_);
    prev = CabinetEnsureSides(CurrentLocked(snap->controller_serial, ao), b);
    CabinetRuntimeState pv = CabinetSideView(prev, code), v = pv;
    bool handle = role->first == "handle";
    (handle ? v.handle_closed : v.door_closed) = *closed;
    bool opened = !*closed;
    // The order of the branches matters: an existing breach is dealt with before a grant or
    // session, and an open contact is a breach only if none of the earlier cases explains it.
    if (!b.access_object.enabled) {
      v = DisabledCabinetRuntimeState(std::move(v));
    } else if (pv.breach_active || pv.state == "breach") {
      // A breach lasts until all bound contacts are known to be closed, and its first reason is
      // kept. If the door set it off and then closes while the handle is open or unknown, the
      // breach stays on.
      v.state = "breach";
      v.breach_active = true;
      ClearWarning(v);
      if (CabinetSensorsClosed(v, handle_bound)) {
        v.state = "idle";
        v.breach_active = false;
        v.breach_reason.clear();
      }
    } else if (CabinetGrantWindowActive(pv, now) && !CabinetSessionLive(pv)) {
      v.breach_active = false;
      v.breach_reason.clear();
      v.ended_at_ms.reset();
      if (opened) {
        // The window ends with the session it started. A "closed" report keeps it: the lock is
        // still released, so a repeated report must not turn the grant into a breach.
        v.grant_expires_at_ms.reset();
        if (!handle) {
          if (!v.started_at_ms) v.started_at_ms = now;
          if (!v.first_door_open_at_ms) v.first_door_open_at_ms = now;
          v.door_open_seen = true;
          v.state = "session_active";
          ClearWarning(v);
        } else {
          if (!v.started_at_ms) v.started_at_ms = now;
          // Turning the handle uses the grant but does not yet count as access; the session waits
          // here until the door opens.
          v.state = v.door_open_seen ? "session_active" : "handle_open_await_door";
          CabinetRefreshHandleWarning(v, cfg, now);
        }
      }
    } else if (CabinetSessionLive(pv)) {
      if (!handle && opened) {
        if (!v.first_door_open_at_ms) v.first_door_open_at_ms = now;
        v.door_open_seen = true;
        v.state = "session_active";
        // An open door ends the handle warning. If the door closes again with the handle still
        // open, the full delay starts anew.
        ClearWarning(v);
      } else if (CabinetSensorsClosed(v, handle_bound)) {
        // Closing the last open contact is what ends a session; closing the door while the handle
        // is open leads to the warning branch below instead.
        v.state = "idle";
        v.ended_at_ms = now;
        ClearWarning(v);
      } else {
        CabinetRefreshHandleWarning(v, cfg, now);
        // The refresh has to come first, because with a delay of 0 it can make the side overdue in
        // this same report.
        v.state = v.handle_warning_active ? "handle_open_overdue"
                  : v.door_open_seen      ? "session_active"
                                          : "handle_open_await_door";
      }
    } else if (!opened) {
      v.state = "idle";
    } else if (modes_.HoldOpen(ao)) {
      // Under hold-open a contact may open without a grant, so the opening is recorded without a
      // session or breach.
      v.state = "idle";
      v.breach_active = false;
      v.breach_reason.clear();
      ClearWarning(v);
    } else {
      v.state = "breach";
      v.breach_active = true;
      // Gives "handle_open_without_session" or "door_open_without_session", the same texts that
      // BreachReasonFromState uses.
      v.breach_reason = role->first + "_open_without_session";
      ClearWarning(v);
    }
    CabinetRuntimeState next = CabinetApplySideView(prev, code, v);
    if (!b.access_object.enabled) next = DisabledCabinetRuntimeState(std::move(next));
    saved = SaveLocked(std::move(next));
  }
  PublishTransition(b, prev, saved);
}

// Failed session writes are retried before the snapshot is checked, so they go on even when no
// cabinet is configured. All cabinets are then judged by one common time.
void CabinetMachine::ProcessTimers() {
  records_.Retry();
  SnapshotPtr snap = host_.Snap();
  if (!snap || snap->cabinets.empty()) return;
  int64_t now = host_.NowMs();
  for (const auto& [ao, b] : snap->cabinets) Timer(*snap, ao, now, b);
}

// Handles what happens without a report: a grant that nobody used and a handle warning that falls
// due. A pass without a change stores and publishes nothing.
void CabinetMachine::Timer(const Snapshot& snap, int64_t ao, int64_t now,
                           const CabinetBindings& b) {
  CabinetConfig cfg = CabinetConfigFromAO(b.access_object);
  CabinetRuntimeState prev, saved;
  std::vector<std::pair<Binding, std::string>> relocks;
  uint64_t relocks_decided = 0;
  {
    MutexLock lock(mu_);
    // Taken under the same lock as the decision and sent with each relock, so the command carries
    // the moment it was decided and not the later moment it is published.
    relocks_decided = host_.OutputStamp();
    prev = CabinetEnsureSides(CurrentLocked(snap.controller_serial, ao), b);
    CabinetRuntimeState next = prev;
    bool changed = false;
    for (const auto& code : CabinetStateSides(prev)) {
      CabinetRuntimeState pv = CabinetSideView(prev, code), v = pv;
      bool side_changed = false;
      if (pv.state == "grant_pending" && !CabinetGrantWindowActive(pv, now)) {
        // The lock gets an explicit end: an unlock of 0 s asked for a lasting output.
        CabinetSideBindings side = b.SideByCode(code);
        if (side.lock_relay && !modes_.HoldOpen(ao))
          relocks.emplace_back(*side.lock_relay, Trim(pv.session_id) + "-lock-timeout-close");
        ClearSession(v);
        // ClearSession has just reset this flag, so the earlier value is put back.
        v.door_open_seen = pv.door_open_seen;
        side_changed = true;
      } else if (!pv.breach_active) {
        CabinetRefreshHandleWarning(v, cfg, now);
        side_changed = v.handle_warning_active != pv.handle_warning_active;
        // Moves the state along with the flag, also when the flag had been raised earlier but the
        // state had not followed.
        if (v.handle_warning_active && v.state != "handle_open_overdue") {
          v.state = "handle_open_overdue";
          side_changed = true;
        }
      }
      if (side_changed) {
        next = CabinetApplySideView(next, code, v);
        changed = true;
      }
    }
    if (!changed) return;
    saved = SaveLocked(std::move(next));
  }
  // Relocks go out before the transition is published. Each id is built from the session id saved
  // before ClearSession emptied it.
  for (const auto& [relay, id] : relocks)
    host_.PublishDeviceCommandValue(relay, 0, 0, id, relocks_decided);
  PublishTransition(b, prev, saved);
}

// ---- Baseline and mode clear
// ----------------------------------------------------------------------------

namespace {

// Compares the fields that ReconcileBaselineState or the warning refresh can change and that make
// a save worthwhile, so that a baseline which confirms the stored state causes no write.
bool CabinetRuntimeStateEqual(const CabinetSideFields& a, const CabinetSideFields& b) {
  return a.handle_closed == b.handle_closed && a.door_closed == b.door_closed &&
         a.state == b.state && a.breach_active == b.breach_active &&
         a.breach_reason == b.breach_reason && a.handle_warning_active == b.handle_warning_active &&
         a.ended_at_ms == b.ended_at_ms && a.handle_warning_due_at_ms == b.handle_warning_due_at_ms;
}

// Brings a side in line with contact levels that were read instead of reported. It can end a
// breach or a session and move a live session between its states, but it raises no breach: an open
// door without a session is left as it is.
void ReconcileBaselineState(CabinetSideFields& v, bool handle_bound, int64_t t) {
  if (v.breach_active && CabinetSensorsClosed(v, handle_bound)) {
    v.state = "idle";
    v.breach_active = false;
    v.breach_reason.clear();
    ClearWarning(v);
  }
  if (!CabinetSessionLive(v)) return;
  if (CabinetSensorsClosed(v, handle_bound)) {
    v.state = "idle";
    // An end time that is already set is kept, as the baseline knows only that the session is over
    // and not when.
    if (!v.ended_at_ms) v.ended_at_ms = t;
    ClearWarning(v);
    // The used window is dropped too. Otherwise ReconcileLockRelays, which runs afterwards, would
    // accept a relay that is still on.
    v.grant_expires_at_ms.reset();
    return;
  }
  v.ended_at_ms.reset();
  if (DoorOpen(v)) {
    if (!v.first_door_open_at_ms) v.first_door_open_at_ms = t;
    v.door_open_seen = true;
    v.state = "session_active";
    ClearWarning(v);
  } else if (HandleOpen(v) && v.door_closed == true) {
    // The warning is cleared here, and ApplyBaseline then starts it again with the full delay
    // counted from the baseline.
    v.state = "handle_open_await_door";
    ClearWarning(v);
  }
}

// The door is named first, so with both contacts open the reason is "door_open_without_session".
std::string BreachReasonFromState(const CabinetSideFields& v) {
  if (DoorOpen(v)) return "door_open_without_session";
  if (HandleOpen(v)) return "handle_open_without_session";
  return "breach_without_session";
}

}  // namespace

// Reads the retained levels of the contact and relay devices in one request and applies them. With
// no cabinets, no retained source or no bound devices there is nothing to do and the result is Ok;
// a failed read is returned before any state is touched.
Status CabinetMachine::HydrateBaseline(const CancelToken& cancel, const Snapshot& snap) {
  if (snap.cabinets.empty() || !host_.retained) return Status::Ok();
  std::set<int64_t> devices;
  for (const auto& [ao, b] : snap.cabinets)
    for (const auto& side : b.SideList()) {
      if (side.handle_contact) devices.insert(side.handle_contact->device_id);
      if (side.door_contact) devices.insert(side.door_contact->device_id);
      // The same read tells the lock relays' outputs, compared after the contacts are applied.
      if (side.lock_relay) devices.insert(side.lock_relay->device_id);
    }
  if (devices.empty()) return Status::Ok();
  auto seen = host_.retained->Read(cancel, host_.Serial(&snap), devices);
  if (!seen.ok()) return seen.status();
  std::map<int64_t, CabinetContactBaseline> baseline;
  for (const auto& [ao, b] : snap.cabinets) {
    CabinetContactBaseline c;
    bool any = false;
    for (const auto& side : b.SideList()) {
      auto handle = InputLevel(*seen, side.handle_contact),
           door = InputLevel(*seen, side.door_contact);
      // A side without any known level adds nothing. A cabinet where this holds for each side is
      // left out of the baseline, so its stored levels stay.
      if (!handle && !door) continue;
      any = true;
      if (b.TwoSided()) {
        c.sides[side.side] = {handle, door};
      } else {
        c.handle_closed = handle;
        c.door_closed = door;
      }
    }
    if (any) baseline[ao] = c;
  }
  Status applied = baseline.empty() ? Status::Ok() : ApplyBaseline(snap, baseline);
  // Must follow ApplyBaseline, because the contacts may just have ended a session and its window,
  // which changes whether the relay may be on.
  ReconcileLockRelays(snap, *seen);
  return applied;
}

// Compares the reported lock outputs with what the state calls for and corrects the differences.
// The corrections are collected under the lock and sent after it.
void CabinetMachine::ReconcileLockRelays(const Snapshot& snap,
                                         const std::map<int64_t, EffectiveDeviceState>& seen) {
  int64_t now = host_.NowMs();
  std::vector<std::pair<Binding, int64_t>> sends;
  {
    MutexLock lock(mu_);
    for (const auto& [ao, b] : snap.cabinets) {
      CabinetRuntimeState s = CabinetEnsureSides(CurrentLocked(snap.controller_serial, ao), b);
      bool hold_open = modes_.HoldOpen(ao);
      for (const auto& side : b.SideList()) {
        std::optional<bool> on = OnlineOutputLevel(seen, side.lock_relay);
        // No level for the output means there is nothing to compare, so no command is sent.
        if (!on) continue;
        // A running grant window may hold the relay on (a timed unlock that ends by itself).
        bool window = CabinetGrantWindowActive(CabinetSideView(s, side.side), now);
        if (hold_open && !*on) sends.emplace_back(*side.lock_relay, 1);
        // A relay reported on at 16000 whose window ended at 15000 is switched off; with a window
        // up to 17000 it is left to end by itself.
        if (!hold_open && *on && !window) sends.emplace_back(*side.lock_relay, 0);
      }
    }
  }
  for (const auto& [relay, value] : sends) {
    Logf(
        "svc_behavior: cabinet lock relay reported %s, switching it %s ao=%lld deviceId=%lld "
        "output=%lld",
        value ? "off under hold-open" : "on", value ? "on" : "off",
        static_cast<long long>(relay.access_object_id), static_cast<long long>(relay.device_id),
        static_cast<long long>(relay.component_dev_no));
    host_.PublishDeviceCommandValue(relay, value, 0,
                                    host_.NewSessionID(relay.access_object_id) +
                                        (value ? "-lock-reconcile-open" : "-lock-reconcile-close"));
  }
}

// Applies the levels cabinet by cabinet, each under its own short lock, and publishes only the
// cabinets that changed.
Status CabinetMachine::ApplyBaseline(const Snapshot& snap,
                                     const std::map<int64_t, CabinetContactBaseline>& baseline) {
  int64_t now = host_.NowMs();
  for (const auto& [ao, c] : baseline) {
    auto it = snap.cabinets.find(ao);
    if (it == snap.cabinets.end()) continue;
    const CabinetBindings& b = it->second;
    CabinetConfig cfg = CabinetConfigFromAO(b.access_object);
    CabinetRuntimeState prev, saved;
    bool changed = false;
    {
      MutexLock lock(mu_);
      prev = CabinetEnsureSides(CurrentLocked(snap.controller_serial, ao), b);
      CabinetRuntimeState next = prev;
      for (const auto& code : CabinetStateSides(prev)) {
        CabinetSideBindings side = b.SideByCode(code);
        std::optional<bool> handle, door;
        // Levels given per side apply to that side alone, and a side missing from the map gets
        // none. The flat levels are used only when the map is empty, as for a one-sided cabinet.
        if (auto s = c.sides.find(code); s != c.sides.end()) {
          handle = s->second.first;
          door = s->second.second;
        } else if (c.sides.empty()) {
          handle = c.handle_closed;
          door = c.door_closed;
        }
        CabinetRuntimeState pv = CabinetSideView(prev, code), v = pv;
        // A missing level says nothing about the contact, so the stored value is kept instead of
        // becoming unknown.
        if (handle && v.handle_closed != handle) {
          v.handle_closed = handle;
          changed = true;
        }
        if (door && v.door_closed != door) {
          v.door_closed = door;
          changed = true;
        }
        ReconcileBaselineState(v, side.handle_contact.has_value(), now);
        if (CabinetSessionLive(v)) CabinetRefreshHandleWarning(v, cfg, now);
        if (!CabinetRuntimeStateEqual(pv, v)) changed = true;
        // Merged even when this side did not change; whether the record is saved depends on the
        // sides together.
        next = CabinetApplySideView(next, code, v);
      }
      if (!changed) continue;
      saved = SaveLocked(std::move(next));
    }
    PublishState(b, saved);
    if (prev.breach_active && !saved.breach_active)
      PublishLifecycleEvent(b, saved, "breach_cleared", "");
  }
  return Status::Ok();
}

// Raises a breach for contacts that are open when the rule that allowed it is gone. If hold-open
// is taken away while the door stands open, no new contact report comes, so the breach has to be
// found here by comparing modes and states from before and after.
void CabinetMachine::ReconcileModeClear(const Snapshot& snap,
                                        const std::map<int64_t, AOModeState>& prev_modes,
                                        const std::map<int64_t, CabinetRuntimeState>& prev_states,
                                        const std::string& reason) {
  for (const auto& [ao, b] : snap.cabinets) {
    if (!b.access_object.enabled) continue;
    AOModeState prev_mode;
    if (auto it = prev_modes.find(ao); it != prev_modes.end()) prev_mode = it->second;
    std::optional<AOModeState> mode = PersistentMode(ao);
    auto prev_state = prev_states.find(ao);
    CabinetRuntimeState raised;
    std::string first;
    {
      MutexLock lock(mu_);
      CabinetRuntimeState cur = CabinetEnsureSides(CurrentLocked(snap.controller_serial, ao), b);
      // A live session explains the open contact, so the whole cabinet is skipped.
      if (CabinetSessionLive(cur)) continue;
      // A cabinet qualifies if it was in breach before. With the reason "perm_change" it also
      // qualifies when hold-open ended with no persistent mode in its place, or when it is now
      // blocked.
      bool due = prev_state != prev_states.end() && prev_state->second.breach_active;
      if (!due && Trim(reason) == "perm_change")
        due = (Trim(prev_mode.session_type) == "cabinet_hold_open" && !mode) ||
              ModeType(mode) == "cabinet_blocked";
      if (!due) continue;
      CabinetRuntimeState work = cur;
      for (const auto& code : CabinetStateSides(cur)) {
        CabinetSideBindings side = b.SideByCode(code);
        CabinetRuntimeState v = CabinetSideView(cur, code);
        // A breach still on is already announced; only new ones are raised.
        if (v.breach_active || CabinetSensorsClosed(v, side.handle_contact.has_value())) continue;
        // Not closed can also mean unknown. A breach needs a contact that is known to be open.
        if (!HandleOpen(v) && !DoorOpen(v)) continue;
        v.state = "breach";
        v.breach_active = true;
        v.breach_reason = BreachReasonFromState(v);
        ClearWarning(v);
        work = CabinetApplySideView(work, code, v);
        // An id of 0 in raised means that no side has been raised yet, so the first side found
        // names the event. Further sides are added to work, and one event covers the cabinet.
        if (raised.access_object_id == 0) first = code;
        raised = work;
      }
      if (raised.access_object_id == 0) continue;
      states_[ao] = raised;
    }
    PublishLifecycleEvent(b, raised, "breach_started", first);
  }
}

}  // namespace acs::behavior::runtime
