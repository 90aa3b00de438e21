// The behaviour service: one Service per process. It reloads the compiled snapshot (configuration
// slice + permission slice) at start, on change notifications and on a poll period, rebuilds the
// access objects' runtime state from the back end's sessions, runs the state machines' timers once
// a second, and decides every card read at every access object (staged decision, then execution:
// relay command, reader feedback, access-object state and access event).
//
// Threads: Run's task does every reload; a timer task of the run runs the timer rounds once a
// second, so no timer waits behind a reload; MQTT handlers run on the client's delivery tasks
// concurrently. The current snapshot is replaced whole under `mu_` (held only for the swap or the
// read of the reference); the state machines have their own locks. The remembered permission
// slice is touched by the run task alone. The baselines of a reload are read from the device
// states that the service's own client keeps (device_states.h), not over a connection of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/fieldsvc/backclient.h"
#include "common/fieldsvc/mqtt.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/accessruntime.h"
#include "svc_behavior/internal/engine/backapi.h"
#include "svc_behavior/internal/engine/config.h"
#include "svc_behavior/internal/engine/decision.h"
#include "svc_behavior/internal/engine/device_states.h"
#include "svc_behavior/internal/engine/escort.h"
#include "svc_behavior/internal/engine/pin.h"
#include "svc_behavior/internal/engine/policies.h"
#include "svc_behavior/internal/engine/snapshot.h"
#include "svc_behavior/internal/engine/video_actions.h"
#include "svc_behavior/internal/runtime/backend_sessions.h"
#include "svc_behavior/internal/runtime/host.h"
#include "svc_behavior/internal/runtime/machines.h"

namespace acs::behavior::engine {

class Service : public runtime::DecisionHooks {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // `client` may be null (no MQTT: nothing is published or subscribed). `now` null: system clock;
  // `steady` (the deadline clock, see Host) null: the steady clock, or `now` alone when only it is
  // set. `publisher`, when set, takes the publications instead of the client.
  Service(Config cfg, std::shared_ptr<mqtt::Client> client, Clock now = nullptr,
          SteadyClock steady = nullptr, runtime::Publisher* publisher = nullptr);
  ~Service() override;

  // Start-up reload, announcements, subscriptions, then the loop until `cancel`; the orderly
  // stop publishes "service_stopped" and the "offline" state and closes the client. Error only
  // when a subscription is refused: "svc_behavior: subscribe to <what>: <the client's error>".
  Status Run(const CancelToken& cancel);

  // One reload with that reason ("startup", "poll", "data_change", "perm_change").
  Status Reload(const CancelToken& cancel, const std::string& reason);
  // The session step only ("ao_session_change"): with a snapshot, the sessions are applied again.
  Status ReloadSessions(const CancelToken& cancel, const std::string& reason);
  // Queues a reload reason unless one is already waiting.
  void QueueReload(const std::string& reason);

  // MQTT handlers.
  void HandleAccessObjectEvent(const std::string& topic, const std::string& payload);
  void HandleDataChange(const std::string& topic, const std::string& payload);
  void HandlePermChange(const std::string& topic, const std::string& payload);
  void HandleEffectiveDeviceState(const std::string& topic, const std::string& payload);
  void HandleDirectControl(const std::string& topic, const std::string& payload);

  // The decision driver of one card read.
  void ProcessAccessDecision(int64_t ao, const std::string& component_type, int64_t component_no,
                             const std::string& card_code);
  // The keys of one keypad event at that reader, for its PIN entry.
  void ProcessKeypress(int64_t ao, const std::string& component_type, int64_t component_no,
                       const std::string& keys);
  // Ends the PIN entries whose deadline has passed (once a second from the run loop).
  void ProcessSecondFactorTimers();
  // Ends the escort and sponsor waits whose deadline has passed with "deny.escort_timeout" (once a
  // second, after the PIN entries).
  void ProcessEscortTimers();
  // Opens the object as a remote unlock without a credential, reported as "grant.direct_control".
  void ProcessDirectUnlock(int64_t ao);

  CompiledPtr Current() const;
  // True once the operator modes of the object have been read: it was in the snapshot of a
  // session list the machines took. Until then no read at it is decided.
  bool ModesKnown(int64_t ao) const;
  runtime::Machines& machines() { return *machines_; }
  EscortWaits& escort_waits() { return escorts_; }
  PinEntries& pin_entries() { return pins_; }
  // The last will of a client of this instance.
  static fieldsvc::Will LastWill(const Config& cfg);

  // ---- DecisionHooks ----
  void PublishAccessEvent(int64_t ao, const std::string& session_id,
                          const std::string& component_type, int64_t component_no,
                          const runtime::Decision& d) override;
  runtime::Decision EvaluateCard(const runtime::Snapshot& snap, int64_t ao, int64_t reader_slot,
                                 const std::string& card_code) override;
  std::string IdentificationMode(const runtime::Snapshot& snap, int64_t ao) override;
  void ConfirmedPassage(const runtime::Snapshot& snap,
                        const behavior::runtime::ConfirmedPassage& p) override;
  void DoorAttemptSnapshot(int64_t attempt_ms, const runtime::AccessObject& ao) override;
  void CabinetSessionRecording(bool start, const runtime::AccessObject& ao) override;
  void PresenceSessionBoundary(const std::string& key, int64_t ao, int64_t person_id,
                               bool open) override;
  bool BeginSecondFactor(const runtime::Snapshot& snap, int64_t ao,
                         const std::string& component_type, int64_t reader_slot,
                         const std::string& session_id, const runtime::Decision& d) override;
  runtime::Decision EnforceSponsoredStages(const runtime::Snapshot& snap, int64_t ao,
                                           const std::string& component_type, int64_t component_no,
                                           runtime::Decision d) override;
  std::optional<std::pair<runtime::DecisionPass, int64_t>> FindEscortHostPass(
      const runtime::Snapshot& snap, int64_t guest_person_id) override;
  bool HandleEscortPairings(const runtime::Snapshot& snap, int64_t ao,
                            const std::string& component_type, int64_t reader_slot,
                            const std::string& attempt_time, bool pin,
                            const runtime::Decision& d) override;
  // The one check before anything opens for a decision, on the current snapshot and modes: the
  // standing refusals, the block, the holder's card, person, pass and schedule as they are now
  // (a sponsored guest: the host pass still in force), and the escort or host the passage rests
  // on (still a person who may escort, whose own card still opens here). Free exits pass; a
  // direct unlock is refused only at a disabled object. A refusal keeps the decision's identity.
  runtime::Decision GuardOpen(int64_t ao, const std::string& component_type, int64_t component_no,
                              runtime::Decision d) override;
  // The objects at which reads are refused because a change of their operator modes was
  // announced and the session read that followed failed (all objects: -1).
  std::set<int64_t> ModesStale() const;

 private:
  Status ApplySessions(const CancelToken& cancel, const CompiledSnapshot& snap,
                       const std::string& reason);
  Result<std::shared_ptr<const PermSlice>> ResolvePermSlice(const CancelToken& cancel,
                                                            bool* remembered);
  // The refusal that every read at the object gets before it is evaluated: it is disabled
  // ("deny.ao_disabled"), or its operator modes are unknown ("deny.ao_modes_unknown"); none
  // otherwise.
  std::optional<runtime::Decision> StandingRefusal(const CompiledSnapshot& snap, int64_t ao) const;
  // The operator mode of the door or cabinet blocks it.
  bool Blocked(const CompiledSnapshot& snap, int64_t ao);
  bool Blocked(int64_t ao);
  // The refusal of `card_code` at the place on `snap` now, or nullopt when it still opens.
  // `sponsored`: the holder passes on the host pass of `d`, which must still be in force.
  std::optional<std::string> RefusedNow(const CompiledSnapshot& snap, const ReadPlace& place,
                                        const std::string& card_code, bool sponsored,
                                        const runtime::Decision& d);
  // Executes and reports a decision made at `attempt_ms` (a door's attempt is photographed where
  // the object asks for it; 0: not a card read).
  void StageExecuteSession(const CompiledSnapshot& snap, int64_t ao,
                           const std::string& component_type, int64_t component_no,
                           const runtime::Decision& d, const std::string& session_id,
                           int64_t attempt_ms);
  void SnapshotDoorAttempt(const CompiledSnapshot& snap, int64_t ao, int64_t attempt_ms);
  // Opens a door or a plain object through its relay for the unlock time (remote: a direct
  // unlock) and reports it; an object without a relay reports "error.command_dispatch_failed".
  void OpenThroughRelay(const CompiledSnapshot& snap, int64_t ao, const std::string& component_type,
                        int64_t component_no, const runtime::Decision& d, const std::string& sid,
                        bool remote, int64_t attempt_ms);
  // The live policy stages of a read at that component, on `snap`.
  runtime::Decision PolicyStages(const CompiledSnapshot& snap, int64_t ao,
                                 const std::string& component_type, int64_t component_no,
                                 runtime::Decision d);
  PolicyContext PolicyContextAt(const CompiledSnapshot& snap, int64_t ao,
                                const std::string& component_type, int64_t component_no);
  // Offers a read to the sponsor and then the escort pairing and executes what they leave; true
  // when one of them consumed the read.
  bool RunEscortPairings(const CompiledSnapshot& snap, const ReadPlace& place, bool pin,
                         const runtime::Decision& d);
  void ExecuteEscortStep(const CompiledSnapshot& snap, EscortStep s);
  // Executes a decision at `place` that the cabinet's own read path did not: through the cabinet
  // machine at a cabinet, else as any decision is executed.
  void ExecuteAtPlace(const CompiledSnapshot& snap, const ReadPlace& place,
                      const runtime::Decision& d, const std::string& session_id);
  // The sponsored grant through anti-passback, conditions, quota and the quota-spend stamps (no
  // presence stamp), then executed where the guest read.
  void ExecuteSponsoredOpen(const CompiledSnapshot& snap, const PendingSponsor& wait,
                            runtime::Decision d, const std::string& session_id);
  // PIN entries of the escort (for the escorted passage) and of the host (for the guest's wait).
  void BeginCompanionSecondFactor(const CompiledSnapshot& snap, const ReadPlace& place,
                                  const std::string& session_id, const runtime::Decision& d,
                                  const runtime::PermPerson& companion,
                                  std::optional<PendingSponsor> sponsor,
                                  const std::string& companion_card_code);
  // Opens a PIN entry for the decision's person, or executes the decision at once without one.
  void BeginSecondFactorRouted(const CompiledSnapshot& snap, int64_t ao,
                               const std::string& component_type, int64_t component_no,
                               const runtime::Decision& d, int64_t attempt_ms);
  // Verifies and executes a removed PIN entry (completed or expired alike).
  void FinishSecondFactor(PendingSecondFactor e);
  void GrantSecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e, bool duress);
  void DenySecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e,
                        const char* reason, bool duress);
  void PublishDeniedState(const CompiledSnapshot& snap, int64_t ao, const std::string& status,
                          const std::string& session_id);
  void PublishPlainState(int64_t ao, const std::string& status, const std::string& session_id);
  void PublishServiceState(const std::string& status, json::Json details);
  void PublishServiceEvent(const std::string& event_type, json::Json data);
  json::Json BaseDetails() const;

  // The run (service_run.cpp): its parts and phases, and what they ask of the service.
  class Running;
  // Sets the stop for the run's waits and wakes them.
  void Wake();
  // Waits until a reload is queued, `next_poll` or the stop; false at the stop. `*reason`: the
  // queued reload's (taken off the queue), none when the wait ran out.
  bool NextReload(std::chrono::steady_clock::time_point next_poll,
                  std::optional<std::string>* reason);
  // The timer rounds until the stop, once a second (the run's timer task).
  void RunTimers();
  void Tick();

  Config cfg_;
  fieldsvc::BackClient back_client_;
  BehaviorBack back_;
  runtime::BackendSessionStore sessions_;
  AccessRuntimeClient live_;
  VideoClient video_;
  VideoActions video_actions_{&video_};
  std::shared_ptr<mqtt::Client> mqtt_;
  std::unique_ptr<runtime::EnvelopePublisher> publisher_;
  std::unique_ptr<DeviceStateBook> device_states_;
  runtime::Host host_;
  std::unique_ptr<runtime::Machines> machines_;
  std::chrono::steady_clock::time_point started_at_;

  mutable SharedMutex mu_;
  CompiledPtr snapshot_ GUARDED_BY(mu_);
  // The objects of the snapshot whose session list the machines last took (ModesKnown).
  std::set<int64_t> modes_known_ GUARDED_BY(mu_);
  // Objects named by session changes announced since the last session list was taken (-1: a
  // change that named none), and whether the last session read failed.
  std::set<int64_t> sessions_pending_ GUARDED_BY(mu_);
  bool session_read_failed_ GUARDED_BY(mu_) = false;

  PinEntries pins_;
  EscortWaits escorts_;

  // Run task only.
  std::shared_ptr<const PermSlice> last_perm_;
  int64_t last_perm_version_ = 0;
  std::string last_perm_date_;

  Mutex reload_mu_;
  CondVar reload_cv_;
  std::optional<std::string> pending_reload_ GUARDED_BY(reload_mu_);
  bool wake_ GUARDED_BY(reload_mu_) = false;
};

}  // namespace acs::behavior::engine
