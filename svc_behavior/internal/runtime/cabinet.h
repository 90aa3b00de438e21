// The key-cabinet state machine. Each side of a cabinet has a reader, a lock relay that releases
// the handle, a handle contact and a door contact: a grant releases the lock for a window, the
// handle or the door opening starts a session, the contacts reading closed again end it, an
// opening without a grant is a breach, a handle left open behind a closed door becomes overdue.
// A live session is kept in the back end as a "cabinet_service" session so that it survives a
// restart. A two-sided cabinet keeps one record per side and folds them into the whole record.
//
// Threads: every entry point may be called from any thread. One mutex (the base's) guards all
// cabinet maps and the modes; every change is one read, change and save under it, and
// publications, relay and reader commands follow after it is released. What a save owes the back
// end (the session record and the presence-session boundaries) is handed to the cabinet's record
// queue and sent from its thread, so no back-end call runs under the cabinet lock.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"

#include "svc_behavior/internal/runtime/backend_worker.h"
#include "svc_behavior/internal/runtime/host.h"
#include "svc_behavior/internal/runtime/modes.h"

namespace acs::behavior::runtime {

struct CabinetConfig {
  int64_t unlock_close_ms = 5000;
  bool breach_sound_enabled = true;
  bool handle_close_warning_sound = false;
  int64_t handle_close_warning_delay_ms = 5000;
  std::string door_open_indication_mode = "none";
};

CabinetConfig CabinetConfigFromAO(const AccessObject& ao);

// The fields a side shares with the whole record.
struct CabinetSideFields {
  // "idle", "grant_pending", "handle_open_await_door", "session_active", "handle_open_overdue",
  // "breach"
  std::string state;
  std::string session_id;
  OptMs granted_at_ms, grant_expires_at_ms, started_at_ms, first_door_open_at_ms, ended_at_ms,
      handle_warning_due_at_ms;
  bool handle_warning_active = false;
  std::optional<bool> handle_closed, door_closed;
  bool door_open_seen = false;
  bool breach_active = false;
  std::string breach_reason;
  std::string actor_type;
  std::optional<int64_t> person_id;
  std::string person_label;
  std::optional<int64_t> identifier_id;
  std::string identifier_label;
  std::optional<int64_t> pass_id;
  std::string pass_label;
};

struct CabinetSideRuntimeState : CabinetSideFields {
  std::string side;
};

struct CabinetRuntimeState : CabinetSideFields {
  int64_t access_object_id = 0;
  std::string controller_serial;
  std::vector<CabinetSideRuntimeState> sides;
  std::string updated_at;
  int64_t version = 0;
};

CabinetRuntimeState NormalizeCabinetRuntimeState(const std::string& serial, int64_t ao,
                                                 CabinetRuntimeState s);
CabinetRuntimeState DisabledCabinetRuntimeState(CabinetRuntimeState s);
bool CabinetSessionLive(const CabinetSideFields& s);
bool CabinetGrantWindowActive(const CabinetSideFields& s, int64_t now_ms);
bool CabinetSensorsClosed(const CabinetSideFields& s, bool handle_bound);
void CabinetRefreshHandleWarning(CabinetSideFields& s, const CabinetConfig& cfg, int64_t now_ms);
std::string CabinetDecisionActorType(const std::string& actor_type, const Decision& d);

// Sides: views of one side, writing them back, folding the sides into the whole record.
CabinetRuntimeState CabinetEnsureSides(CabinetRuntimeState s, const CabinetBindings& b);
CabinetRuntimeState CabinetSideView(const CabinetRuntimeState& s, const std::string& side);
CabinetRuntimeState CabinetApplySideView(const CabinetRuntimeState& s, const std::string& side,
                                         const CabinetRuntimeState& view);
CabinetRuntimeState CabinetFoldSides(CabinetRuntimeState s);
std::string CabinetFoldState(const std::vector<CabinetSideRuntimeState>& sides);
bool CabinetSessionLiveExcept(const CabinetRuntimeState& s, const std::string& side);
std::vector<std::string> CabinetStateSides(const CabinetRuntimeState& s);

// A signal's name ("off": the LED or buzzer off) and the command that shows it.
struct CabinetLEDSignal {
  std::string mode;
  ReaderLed params;
  bool operator==(const CabinetLEDSignal&) const = default;
};
struct CabinetBuzzerSignal {
  std::string mode;
  ReaderBuzzer params;
  bool operator==(const CabinetBuzzerSignal&) const = default;
};
struct CabinetSignalProfile {
  CabinetLEDSignal led;
  CabinetBuzzerSignal buzzer;
  bool operator==(const CabinetSignalProfile&) const = default;
};

CabinetSignalProfile DesiredCabinetSignalProfile(const CabinetConfig& cfg,
                                                 const CabinetRuntimeState& view,
                                                 const std::optional<AOModeState>& mode,
                                                 int64_t now_ms);

// The mode shown for a cabinet (status, mode, label, importance, session type).
AOModeState CabinetModeState(const std::optional<AOModeState>& mode, int64_t now_ms,
                             const CabinetRuntimeState& s);

struct CabinetContactBaseline {
  std::optional<bool> handle_closed, door_closed;
  std::map<std::string, std::pair<std::optional<bool>, std::optional<bool>>> sides;  // handle, door
};

// The records the cabinets owe the back end, sent on a thread of their own so that a slow or hung
// back end holds up no cabinet lock, decision, relay command or timer: each cabinet's
// "cabinet_service" session writes (a put of the live session or its deletion) and the
// presence-session boundaries. A cabinet's writes reach the back end one at a time in the order
// they were made, so one session's end is never overtaken by the next one's start; a put that
// follows an unsent put of the same session replaces it, and a deletion after an unsent deletion
// is dropped. A write that fails stays first in its cabinet's line and is sent again at the next
// Retry (the timer round) until the back end takes it. A boundary is sent once, in order (its
// recorder logs a failure). Destruction waits for the call in flight, then stops the thread; what
// is still owed is left to the next start, which rebuilds the cabinets from the back end.
class CabinetRecordQueue : public BackendWorker {
 public:
  explicit CabinetRecordQueue(const Host& host);
  ~CabinetRecordQueue() override;

  // Owes the cabinet's session write: `live` is the session to put, none its deletion.
  void PostSession(const std::string& controller_serial, int64_t ao, std::optional<AOSession> live);
  void PostBoundary(const std::string& key, int64_t ao, int64_t person_id, bool open);
  size_t Owed();
  // True while a write of the cabinet is owed or on its way: the back end's record is older.
  bool Owes(int64_t ao);

 private:
  struct Write {
    std::string serial;
    std::optional<AOSession> session;
  };
  struct Line {
    std::deque<Write> writes;  // the first is the one being sent, or sent next
    bool sending = false;
  };
  struct Boundary {
    std::string key;
    int64_t ao = 0, person_id = 0;
    bool open = false;
  };
  bool OwesLocked() const override REQUIRES(mu_) { return !lines_.empty(); }
  void Round() override REQUIRES(mu_);
  Status Send(int64_t ao, const Write& w);

  const Host& host_;
  std::map<int64_t, Line> lines_ GUARDED_BY(mu_);
  std::deque<Boundary> boundaries_ GUARDED_BY(mu_);
};

class CabinetMachine : public ModeKeepingMachine {
 public:
  explicit CabinetMachine(const Host& host)
      : ModeKeepingMachine("cabinet_hold_open"), host_(host), records_(host) {}
  CabinetMachine(const CabinetMachine&) = delete;
  CabinetMachine& operator=(const CabinetMachine&) = delete;

  CabinetRuntimeState CurrentState(int64_t ao);
  std::map<int64_t, CabinetRuntimeState> SnapshotStates();
  std::map<int64_t, AOModeState> SnapshotModes();
  // Reload: rebuilds every cabinet from the back end's "cabinet_service" sessions; a cabinet whose
  // record is still live (or has a running grant window) keeps it with its session id, and one
  // that still owes the back end a write is not rebuilt from the back end's older record.
  void ReplaceStates(const Snapshot& snap, const std::vector<AOSession>& sessions);
  // PersistentMode, AppliedModes and SetAppliedMode come with the base.
  void ReplaceModes(std::map<int64_t, AOModeState> modes);

  // ---- Grants ----
  void ProcessAccessDecision(const Snapshot& snap, int64_t ao, const std::string& component_type,
                             int64_t reader_slot, const std::string& card_code);
  void GrantSecondFactor(int64_t ao, const std::string& component_type, int64_t reader_slot,
                         const std::string& session_id, const Decision& d);
  void DenySecondFactor(const Snapshot& snap, int64_t ao, const std::string& component_type,
                        int64_t reader_slot, const std::string& session_id, const Decision& d);
  void ProcessDirectUnlock(const Snapshot& snap, int64_t ao);
  // Returns false when the lock relay could not be driven (the error was published).
  bool StartGrant(int64_t ao, const std::string& session_id, const std::string& actor_type,
                  int64_t reader_slot, const Decision& d);

  // ---- Contacts and timers ----
  void ProcessIOChange(int64_t ao, const std::string& component_type, int64_t slot,
                       const Json& data);
  void ProcessTimers();
  // Returns once the records owed the back end have been sent (or failed and wait for a retry).
  void WaitRecords() { records_.WaitIdle(); }
  size_t OwedRecords() { return records_.Owed(); }

  // ---- Publication ----
  void PublishState(const CabinetBindings& b, const CabinetRuntimeState& s);
  void ApplySignals(const CabinetBindings& b, const CabinetRuntimeState& s, bool force);

  // ---- Reload ----
  Status HydrateBaseline(const CancelToken& cancel, const Snapshot& snap);
  Status ApplyBaseline(const Snapshot& snap,
                       const std::map<int64_t, CabinetContactBaseline>& baseline);
  // Brings every lock relay that an online device reports in line with the cabinet: on (with no
  // end) under the hold-open mode, off unless a grant window of its side runs; a relay that
  // matches, or whose output is not reported, is left alone.
  void ReconcileLockRelays(const Snapshot& snap,
                           const std::map<int64_t, EffectiveDeviceState>& seen);
  void ReconcileModeClear(const Snapshot& snap, const std::map<int64_t, AOModeState>& prev_modes,
                          const std::map<int64_t, CabinetRuntimeState>& prev_states,
                          const std::string& reason);

 private:
  CabinetRuntimeState CurrentLocked(const std::string& serial, int64_t ao) const REQUIRES(mu_);
  CabinetRuntimeState SaveLocked(CabinetRuntimeState s) REQUIRES(mu_);
  bool HoldOpenActive(int64_t ao);
  void Timer(const Snapshot& snap, int64_t ao, int64_t now_ms, const CabinetBindings& b);
  void PublishTransition(const CabinetBindings& b, const CabinetRuntimeState& prev,
                         const CabinetRuntimeState& next);
  void PublishLifecycleEvent(const CabinetBindings& b, const CabinetRuntimeState& s,
                             const std::string& name, const std::string& side);
  void PublishDenied(const Snapshot& snap, int64_t ao, const std::string& component_type,
                     int64_t slot, const std::string& session_id, const Decision& d);
  void PublishCurrent(const Snapshot& snap, int64_t ao);

  const Host& host_;
  std::map<int64_t, CabinetRuntimeState> states_ GUARDED_BY(mu_);
  std::map<std::pair<int64_t, std::string>, CabinetSignalProfile> signal_profiles_ GUARDED_BY(mu_);
  CabinetRecordQueue records_;  // last: its thread stops before the maps go
};

}  // namespace acs::behavior::runtime
