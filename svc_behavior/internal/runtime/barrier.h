// The boom-barrier state machine: a grant drives the boom open and waits for a passage, timers
// close it after the passage wait, the open hold or the auto-close deadline, the closed-position
// contact ends the closing. The boom never closes onto an active safety contact: a close that
// falls due while it is active holds the boom ("safety_hold"), a contact that becomes active while
// the boom closes opens it again into that hold, and a hold that outlasts the safety time-out
// raises an alarm event once and keeps holding until the contact clears. A pulse drive, whose boom
// would close by itself, keeps its open output on (with no end) while the contact holds an open
// boom, and releases it when the hold ends. An asserted passage sensor holds the close as the
// safety contact does, up to the hold time-out, after which the close goes ahead (announced). A
// boom without a closed-position contact counts as closing for its travel time. A boom found
// open at a restart before its safety contact reported is held until the contact reports.
//
// Threads: every entry point may be called from any thread; one mutex guards all barrier states,
// and commands, events and publications follow after it is released.
#pragma once

#include <map>
#include <string>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/host.h"

namespace acs::behavior::runtime {

struct BarrierConfig {
  int64_t drive_pulse_ms = 1000;
  int64_t passage_wait_ms = 20000;
  int64_t open_hold_ms = 3000;
  int64_t auto_close_ms = 30000;
  int64_t safety_timeout_ms = 60000;
  // How long a boom without a closed-position contact counts as closing after a close.
  int64_t close_travel_ms = 6000;
  bool invert_safety = false, invert_passage = false, invert_passage_in = false,
       invert_passage_out = false, invert_barrier_closed = false;
};

BarrierConfig BarrierConfigFromAO(const AccessObject& ao);

struct BarrierRuntimeState {
  int64_t access_object_id = 0;
  std::string controller_serial;
  // "idle", "open_awaiting_passage", "passage_confirmed", "no_passage", "safety_hold", "closing"
  std::string state;
  PassageGrant grant;
  std::string grant_direction;
  PassageGrant spent_grant;
  PassageSequence passage_seq;
  OptMs close_due_at_ms, auto_close_due_at_ms, safety_hold_since_ms;
  // The hold outlasted the safety time-out and its alarm went out; cleared when the contact
  // reports inactive.
  bool safety_untrusted = false;
  std::optional<bool> safety_active, barrier_closed;
  // A pulse drive's open output was last switched on for the safety contact (and not yet off).
  bool safety_output_on = false;
  // Without a closed-position contact: when the boom counts as down after a close.
  OptMs closing_until_ms;
  // The last level of each passage sensor by side ("in", "out", "both"; true: asserted).
  std::map<std::string, bool> passage_asserted;
  // A passage sensor held the close past the hold time-out: the sensors hold nothing until they
  // have all cleared once.
  bool passage_untrusted = false;
  // Held open across a restart before the safety contact reported: nothing closes the boom until
  // it does.
  bool awaiting_safety_report = false;
};

bool BarrierGrantLive(const BarrierRuntimeState& s, int64_t now_ms);
bool BarrierSafetyBlocking(const BarrierBindings& b, const BarrierRuntimeState& s);
// A passage sensor is asserted (a vehicle stands on it) and not past its hold time-out.
bool BarrierPassageHolding(const BarrierRuntimeState& s);
// What holds the close: the safety contact, an asserted passage sensor, or a safety contact or
// passage sensor whose level is not known (never reported, or its device offline).
// A bound safety contact or passage sensor whose level is not known: it has not reported since
// the start, or its device went offline since it last did.
bool BarrierInputsUnknown(const BarrierBindings& b, const BarrierRuntimeState& s);
bool BarrierCloseHeld(const BarrierBindings& b, const BarrierRuntimeState& s);
bool BarrierRuntimeStateEqual(const BarrierRuntimeState& a, const BarrierRuntimeState& b);
// The close step; returns the lifecycle event ("safety_hold_started" or "").
std::string CloseBarrier(const BarrierBindings& b, const BarrierConfig& cfg, BarrierRuntimeState& s,
                         int64_t now_ms);

struct BarrierContactBaseline {
  std::optional<bool> safety_active, barrier_closed;
  std::map<std::string, bool> passage;  // asserted by side
};

class BarrierMachine {
 public:
  explicit BarrierMachine(const Host& host) : host_(host) {}
  BarrierMachine(const BarrierMachine&) = delete;
  BarrierMachine& operator=(const BarrierMachine&) = delete;

  BarrierRuntimeState CurrentState(int64_t ao);
  // The barrier's close is held by what it last read: its safety contact is active (or has not
  // reported since a restart), or a passage sensor is asserted.
  bool CloseHeld(int64_t ao);
  void ReplaceStates(const Snapshot& snap);

  void ExecuteGrant(const Snapshot& snap, int64_t ao, const std::string& component_type,
                    int64_t component_no, const Decision& d, const std::string& session_id);
  void ProcessDirectUnlock(const Snapshot& snap, int64_t ao);
  void ProcessIOChange(int64_t ao, int64_t component_no, const Json& data);
  void ProcessTimers();
  void PublishState(int64_t ao);

  // Reload step: seeds the safety and closed-position contacts from the retained device states.
  Status HydrateBaseline(const CancelToken& cancel, const Snapshot& snap);
  void ApplyBaseline(const Snapshot& snap,
                     const std::map<int64_t, BarrierContactBaseline>& baseline);
  // Brings the drive relay of every hold and pulse drive that an online device reports in line
  // with the barrier: a hold drive's relay is on while the boom counts as open, a pulse drive's
  // while it holds its output for the safety contact. A relay left on without a reason (a barrier
  // held open across a restart, a lost close) is switched off, unless the safety contact is active:
  // then the open boom is held ("safety_hold") until the contact clears. A relay found off that
  // should be on is switched on again.
  void ReconcileDriveRelays(const Snapshot& snap,
                            const std::map<int64_t, EffectiveDeviceState>& seen);
  // A live effective state of one device: the safety and passage inputs it carries become known
  // (or unknown while it is offline) as a contact change would make them, and the drive relays it
  // carries are reconciled.
  void HandleDeviceReport(const Snapshot& snap, int64_t device_id,
                          const EffectiveDeviceState& state);

 private:
  BarrierRuntimeState CurrentLocked(const std::string& serial, int64_t ao) const REQUIRES(mu_);
  // A change of what may hold the close: the safety contact (`side` empty) or the passage sensor
  // of that side.
  void HoldSignal(const Snapshot& snap, const BarrierBindings& b, const std::string& side,
                  bool asserted);
  void PositionSignal(const Snapshot& snap, const BarrierBindings& b, bool closed);
  std::string ObserveSequence(const Snapshot& snap, int64_t ao, const std::string& side,
                              bool asserted);
  void ConfirmPassage(const Snapshot& snap, const BarrierBindings& b, const std::string& sensed);
  void Timer(const Snapshot& snap, const BarrierBindings& b, int64_t ao, int64_t now_ms);
  void OpenCommand(const BarrierBindings& b, const BarrierConfig& cfg, const std::string& sid);
  void CloseCommand(const BarrierBindings& b, const BarrierConfig& cfg,
                    const std::string& request_id);
  // Drives a closing boom open again for the safety contact (hold and open_close drives, whose
  // close pulse ends first; a pulse drive opens through its held output).
  void SafetyReopenCommand(const BarrierBindings& b, const BarrierConfig& cfg,
                           const std::string& sid);
  // Pulse drive: records in `s` whether the open output is to be held for the safety contact;
  // returns the value to send when that changes.
  static std::optional<int64_t> SafetyOutputChange(const BarrierBindings& b,
                                                   BarrierRuntimeState& s);
  void SafetyOutputCommand(const BarrierBindings& b, std::optional<int64_t> value,
                           const std::string& sid);
  // A timed pulse sent on the relay still runs (the deadline clock, the host's output ledger).
  bool PulseRunning(const OptBinding& relay) const;
  // The open drive under the interlock: a running close pulse is stopped first, a close waiting
  // for the open pulse is dropped.
  void DriveOpen(const BarrierBindings& b, const BarrierConfig& cfg, const std::string& sid,
                 const std::string& suffix);
  // The close that waited for the open pulse to end, sent once it has (timer pass).
  void SendDeferredClose(const BarrierBindings& b, const BarrierConfig& cfg);

  const Host& host_;
  Mutex mu_;
  std::map<int64_t, BarrierRuntimeState> states_ GUARDED_BY(mu_);
  // Open_close drives: the request id of a close that waits for the open pulse to end.
  std::map<int64_t, std::string> deferred_closes_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::runtime
