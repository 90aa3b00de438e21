// The door state machine: grants open an unlock window, the door contact turns it into a passage
// (or a breach when there is no session), the exit and emergency buttons unlock the door, a
// once-a-second pass relocks unused windows and raises the held-open warning (announced once, as
// the lifecycle event "door_held_open", for the journal). It also keeps the
// door's operator modes, the relay states of lock-relay devices (which end a hold-open mode once
// the relay is seen off again), the contact baseline at reloads and the registration of cards
// read while the door stands open in a session.
//
// Threads: every entry point may be called from any thread. One mutex (the base's) guards all door
// maps and the modes; each change is one read, change and save under it, and publications and relay
// commands follow after it is released; the back end's session deletions go out on the machine's
// session thread and passage reports to the recorders on its reporting thread, in the order
// confirmed, so no back-end call is made under the lock or on a decision's path.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/backend_worker.h"
#include "svc_behavior/internal/runtime/host.h"
#include "svc_behavior/internal/runtime/modes.h"

namespace acs::behavior::runtime {

struct DoorConfig {
  int64_t door_held_max_ms = 5000;
  bool door_held_sound_enabled = false;
  bool breach_sound_enabled = true;
  bool invert_door_closed = false;
  bool invert_exit_button = false;
  bool invert_emergency_open = false;
};

DoorConfig DoorConfigFromAO(const AccessObject& ao);

struct DoorRuntimeState {
  int64_t access_object_id = 0;
  std::string controller_serial;
  std::string state;  // "idle", "unlock_active", "door_open", "door_held_open", "breach"
  std::string session_id;
  OptMs granted_at_ms, grant_expires_at_ms, lock_closed_at_ms, started_at_ms, first_door_open_at_ms,
      ended_at_ms, door_held_due_at_ms;
  bool door_held_warning_active = false;
  std::optional<bool> door_closed;
  bool breach_active = false;
  std::string breach_reason;
  std::string actor_type, reason_code, matched_via, time_mode;
  std::optional<int64_t> person_id;
  std::string person_label;
  std::optional<int64_t> identifier_id;
  std::string identifier_label;
  std::optional<int64_t> pass_id;
  std::string pass_label;
  std::optional<int64_t> escort_person_id;
  std::string escort_person_label;
  std::string apb_perimeter, apb_direction;
  std::vector<std::string> condition_sets, condition_clears, quota_spend_rules;
  std::string quota_spend_direction;
  std::vector<std::string> presence_zones;
  std::string presence_direction;
};

DoorRuntimeState NormalizeDoorRuntimeState(const std::string& serial, int64_t ao,
                                           DoorRuntimeState s);
bool DoorSessionLive(const DoorRuntimeState& s);
bool DoorGrantWindowActive(const DoorRuntimeState& s, int64_t now_ms);
DoorRuntimeState ClearDoorRuntimeSession(int64_t end_ms, DoorRuntimeState s);
DoorRuntimeState DisabledDoorRuntimeState(DoorRuntimeState s);
void DoorRefreshHeldWarning(DoorRuntimeState& s, const DoorConfig& cfg, int64_t now_ms);
ConfirmedPassage ConfirmedPassageFromDoorState(const DoorRuntimeState& s);

// The mode shown for a door and the signal mode of its readers.
AOModeState DoorModeState(const std::optional<AOModeState>& mode, int64_t now_ms,
                          const DoorRuntimeState& s);
std::pair<std::string, bool> DesiredDoorSignalMode(const std::optional<AOModeState>& mode,
                                                   const DoorRuntimeState& s);

// Hands confirmed passages to the engine's recorders (the back end's quota, anti-passback,
// condition and presence records) on a thread of its own, one passage after another in the order
// they were posted, so a slow back end holds up neither a relay command nor an event handler.
// Destruction reports what is still queued, then stops the thread.
class PassageReportQueue : public BackendWorker {
 public:
  explicit PassageReportQueue(const Host& host);
  ~PassageReportQueue() override;

  void Post(SnapshotPtr snap, ConfirmedPassage p);

 private:
  bool OwesLocked() const override REQUIRES(mu_) { return !queue_.empty(); }
  void Round() override REQUIRES(mu_);
  bool DrainsAtStop() const override { return true; }

  const Host& host_;
  std::deque<std::pair<SnapshotPtr, ConfirmedPassage>> queue_ GUARDED_BY(mu_);
};

// The "door_service" deletions the doors owe the back end, sent on a thread of their own so that a
// slow or hung back end holds up no decision, relay command or timer (a deletion may take the
// session client's whole time-out). One deletion is owed per door; one that fails stays owed and is
// sent again at the next Retry (the door timer passes) until the back end takes it. Destruction
// waits for a deletion in flight, then stops the thread; what is still owed is left to the next
// start, which deletes every open "door_service" session.
class SessionDeleteQueue : public BackendWorker {
 public:
  explicit SessionDeleteQueue(const Host& host);
  ~SessionDeleteQueue() override;

  // Owes the deletion of the door's session and sends it now.
  void Post(const std::string& controller_serial, int64_t ao);
  size_t Owed();

 private:
  struct Debt {
    std::string serial;
    uint64_t seq = 0;  // which posting: only the posting that was sent is settled by its answer
  };
  bool OwesLocked() const override REQUIRES(mu_) { return !owed_.empty(); }
  void Round() override REQUIRES(mu_);

  const Host& host_;
  std::map<int64_t, Debt> owed_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
};

struct DoorRelayDeviceState {
  std::string comm;
  std::map<std::string, bool> outputs;
};

class DoorMachine : public ModeKeepingMachine {
 public:
  explicit DoorMachine(const Host& host)
      : ModeKeepingMachine("door_hold_open"),
        host_(host),
        session_deletes_(host),
        passage_reports_(host) {}
  DoorMachine(const DoorMachine&) = delete;
  DoorMachine& operator=(const DoorMachine&) = delete;

  // ---- State ----
  DoorRuntimeState CurrentState(int64_t ao);
  // Reload: keeps the records of doors still configured (a disabled door's session ends), drops
  // the others, then deletes every "door_service" session of the list.
  void ReplaceStates(const Snapshot& snap, const std::vector<AOSession>& sessions);

  // ---- Grants and inputs ----
  // Opens a session; the caller drives the lock relay. Unlock time in ms.
  void StartGrant(int64_t ao, const std::string& session_id, const std::string& actor_type,
                  int64_t unlock_ms, const Decision& d);
  // An "io_change" of the door (slot number and the event's data).
  void ProcessIOChange(int64_t ao, int64_t component_no, const Json& data);
  void ProcessTimers();

  // ---- Publication ----
  void PublishState(int64_t ao, bool force);
  // Returns once the passages confirmed so far have gone to the recorders.
  void WaitPassageReports() { passage_reports_.WaitIdle(); }
  // Returns once the session deletions asked for so far have been tried.
  void WaitSessionWrites() { session_deletes_.WaitIdle(); }

  // ---- Operator modes (filled by the engine) ----
  // Replaces the door modes; a hold-open mode whose session is new must see its relay on before
  // a relay-off report ends it. PersistentMode, AppliedModes and SetAppliedMode come with the
  // base.
  void ReplaceModes(std::map<int64_t, AOModeState> modes);

  // ---- Relay states and hold-open ----
  // A retained effective device state that parsed; ignored unless it drives a door's lock relay.
  // The lock relay of a door with no live session and no hold-open mode that the device reports
  // on (a relock lost while a field service restarted) is switched off again.
  void HandleEffectiveDeviceState(int64_t device_id, const EffectiveDeviceState& state);
  // Reload step: replaces the relay states from `relay_reader` when set (switching off stray lock
  // relays as above), then reconciles the hold-open modes.
  Status HydrateRelayBaseline(const CancelToken& cancel, const Snapshot& snap,
                              bool reconcile_hold_open);
  std::function<Result<std::map<int64_t, DoorRelayDeviceState>>(const CancelToken&,
                                                                const Snapshot&)>
      relay_reader;
  std::optional<DoorRelayDeviceState> CurrentRelayState(int64_t device_id);

  // ---- Contact baseline ----
  Status HydrateBaseline(const CancelToken& cancel, const Snapshot& snap);
  void ApplyBaselineState(const Snapshot& snap, int64_t ao, bool value, const DoorBindings& b);

  // ---- Registration sessions ----
  std::optional<DoorRuntimeState> OpenRegistrationSession(const Snapshot* snap, int64_t ao);
  // True when the read was consumed as a registration in the open session.
  bool HandleSessionRegistration(const Snapshot* snap, int64_t ao,
                                 const std::string& component_type, int64_t component_no,
                                 int64_t attempt_ms, const Decision& d);

 private:
  DoorRuntimeState CurrentLocked(const std::string& serial, int64_t ao) const REQUIRES(mu_);
  // Stores the record; one without a live session owes the back end its session deletion.
  void SaveLocked(DoorRuntimeState s) REQUIRES(mu_);
  void ButtonOpen(int64_t ao, int64_t component_no, const std::string& actor_type,
                  const Decision& d);
  void SensorChange(const SnapshotPtr& snap, bool closed, const DoorBindings& b);
  void Timer(const Snapshot& snap, int64_t ao, int64_t now_ms, const DoorBindings& b);
  void PublishSignal(int64_t ao, const Binding& reader, bool sound, const std::string& base,
                     const std::string& mode);
  void PublishCompletedEvent(int64_t ao, int64_t contact_no, const DoorRuntimeState& s);
  void PublishLifecycleEvent(const std::string& name, const DoorBindings& b,
                             const DoorRuntimeState& s);
  // Queues the passage of the saved record for the recorders.
  void ReportPassage(SnapshotPtr snap, const DoorRuntimeState& s);
  // Marks the hold-open doors whose lock relay the stored states show on.
  void NoteRelaysOnLocked(const Snapshot& snap) REQUIRES(mu_);
  // The lock relays, among those of `devices`, that an online device reports on while their door
  // has no live session and no hold-open mode.
  std::vector<Binding> StrayRelaysLocked(const Snapshot& snap,
                                         const std::set<int64_t>& devices) const REQUIRES(mu_);
  void SwitchOffStrayRelays(const std::vector<Binding>& relays);
  bool HoldOpenShouldClear(const Snapshot& snap, int64_t ao);
  bool ReconcileHoldOpen(const Snapshot& snap, int64_t ao);
  Status ClearHoldOpenSession(const Snapshot& snap, int64_t ao);
  Decision SessionEscortCoverage(const Snapshot& snap, const DoorRuntimeState& session, int64_t ao,
                                 const std::string& component_type, int64_t component_no,
                                 Decision d);

  const Host& host_;
  std::map<int64_t, DoorRuntimeState> states_ GUARDED_BY(mu_);
  std::map<int64_t, std::string> signal_modes_ GUARDED_BY(mu_);
  std::map<int64_t, DoorRelayDeviceState> relay_states_ GUARDED_BY(mu_);
  // Doors in hold-open mode whose lock relay has been reported on since the mode was applied.
  std::map<int64_t, bool> hold_open_relay_seen_on_ GUARDED_BY(mu_);
  // The "door_service" deletions of records saved without a live session: a change is stored and
  // announced whether or not the back end answers, and the deletion follows off the caller's path.
  SessionDeleteQueue session_deletes_;
  PassageReportQueue passage_reports_;
};

}  // namespace acs::behavior::runtime
