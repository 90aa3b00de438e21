// What the access-object state machines need of the behaviour engine that drives them, as small
// interfaces the engine implements (or leaves unset):
//
//   Publisher        one MQTT publication (the engine wraps it in the envelope); EnvelopePublisher
//                    is the standard implementation over a broker client.
//   SessionStore     the back end's access-object sessions ("door_service", "door_hold_open",
//                    "cabinet_service"); absent: nothing is written or deleted.
//   DecisionHooks    the engine's decision pipeline and journal: access events, confirmed-passage
//                    consumers, video requests, the card decision for cabinets and the escort and
//                    PIN stages. Every hook has a do-nothing default.
//   RetainedStateReader  the one-off read of the retained effective device states at a reload;
//                    MqttRetainedReader reads them with a short-lived client of its own, so the
//                    engine's permanent subscription of the same topics is left alone.
//
// Host bundles them with the clock and the current snapshot and offers the publications every
// family shares. A Host is configured once, before the machines run; its members are then only
// read, so it may be used from any thread. Every seam must itself be thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::runtime {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes payload on topic at QoS 0; failures are the publisher's to log.
  virtual void Publish(const std::string& topic, const Json& payload, bool retain) = 0;
};

// Wraps every payload in the envelope (source "svc_behavior", time stamp in whole seconds) and
// publishes it with the client; logs "svc_behavior: publish failed topic=%s err=%s".
class EnvelopePublisher : public Publisher {
 public:
  EnvelopePublisher(std::shared_ptr<mqtt::Client> client, std::string controller_serial,
                    std::function<std::chrono::system_clock::time_point()> now = nullptr);
  void Publish(const std::string& topic, const Json& payload, bool retain) override;

 private:
  std::shared_ptr<mqtt::Client> client_;
  std::string controller_serial_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores the session; returns the stored session.
  virtual Result<AOSession> PutAOSession(const AOSession& session) = 0;
  // Deletes the open session of that type (success also when there is none).
  virtual Status DeleteAOSession(const std::string& controller_serial, int64_t access_object_id,
                                 const std::string& session_type) = 0;
};

class DecisionHooks {
 public:
  virtual ~DecisionHooks() = default;

  // The access event of a decision for the reading component.
  virtual void PublishAccessEvent(int64_t ao, const std::string& session_id,
                                  const std::string& component_type, int64_t component_no,
                                  const Decision& d) {}
  // Quota spend, anti-passback, conditions and presence records of a confirmed passage, in that
  // order.
  virtual void ConfirmedPassage(const Snapshot& snap,
                                const behavior::runtime::ConfirmedPassage& p) {}
  virtual void DoorAttemptSnapshot(int64_t attempt_ms, const AccessObject& ao) {}
  virtual void CabinetSessionRecording(bool start, const AccessObject& ao) {}
  virtual void PresenceSessionBoundary(const std::string& key, int64_t ao, int64_t person_id,
                                       bool open) {}

  // Escort and sponsor coverage of a read at an open door: the anti-passback, conditions and
  // quota stages with the quota-spend and presence stamps, applied to a sponsored grant.
  virtual Decision EnforceSponsoredStages(const Snapshot& snap, int64_t ao,
                                          const std::string& component_type, int64_t component_no,
                                          Decision d) {
    return d;
  }
  // The guest's active escort-host pass: its host person id; nullopt when none.
  virtual std::optional<std::pair<DecisionPass, int64_t>> FindEscortHostPass(
      const Snapshot& snap, int64_t guest_person_id) {
    return std::nullopt;
  }

  // Card decision pipeline for a cabinet read.
  virtual Decision EvaluateCard(const Snapshot& snap, int64_t ao, int64_t reader_slot,
                                const std::string& card_code) {
    Decision d;
    d.result = "denied";
    d.reason_code = "deny.not_evaluated";
    return d;
  }
  virtual std::string IdentificationMode(const Snapshot& snap, int64_t ao) { return "card_only"; }
  // True when a sponsor or escort pairing consumed the read.
  virtual bool HandleEscortPairings(const Snapshot& snap, int64_t ao,
                                    const std::string& component_type, int64_t reader_slot,
                                    const std::string& attempt_time, bool pin, const Decision& d) {
    return false;
  }
  // Opens a PIN entry for a cabinet read; it ends in the cabinet's second-factor grant or denial.
  // Returns false when the decision has no person (the caller grants at once).
  virtual bool BeginSecondFactor(const Snapshot& snap, int64_t ao,
                                 const std::string& component_type, int64_t reader_slot,
                                 const std::string& session_id, const Decision& d) {
    return false;
  }
  // The last look at a granted decision before the output that opens for it is commanded: the
  // decision as it stands on the current configuration and operator modes (a refusal when they
  // no longer allow it). Every path that opens for a decision asks it right before its command.
  virtual Decision GuardOpen(int64_t ao, const std::string& component_type, int64_t component_no,
                             Decision d) {
    return d;
  }
};

// What the service last commanded on each output, on the deadline clock: the end of a timed
// pulse, or held on with no end. An output that a device reports on is explained by a pulse that
// still runs. Commands go out on each output in the order they were decided: a machine decides
// under its own lock and sends after it, so a command decided earlier could otherwise follow one
// decided later (a relock of the last session after the relay of the next grant). Thread-safe.
class OutputLedger {
 public:
  // A decision's place in that order: taken where the command is decided (under the machine's
  // lock, when the command is sent after it is let go).
  uint64_t Stamp() { return next_stamp_.fetch_add(1) + 1; }
  // Notes the command and runs `send`, unless a command decided after it (a higher stamp) has
  // already gone out on the output: then false, and nothing is sent. Sends run one at a time
  // (under send_mu_, not the lock of the records), so they keep the order of their stamps.
  bool Command(const Binding& b, int64_t value, int64_t duration_ms, int64_t now_ms, uint64_t stamp,
               const std::function<void()>& send);
  // The end of the last pulse sent on the output when it had one and was not switched off since.
  std::optional<int64_t> PulseEnd(int64_t device_id, int64_t output_no);

 private:
  std::atomic<uint64_t> next_stamp_{0};
  Mutex send_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  std::map<std::pair<int64_t, int64_t>, int64_t> pulse_end_ GUARDED_BY(mu_);
  std::map<std::pair<int64_t, int64_t>, uint64_t> last_stamp_ GUARDED_BY(mu_);
};

class RetainedStateReader {
 public:
  virtual ~RetainedStateReader() = default;
  // The retained effective states of `devices` that arrive within the read's window (350 ms),
  // returning as soon as every device reported. Cancellation returns kCancelled.
  virtual Result<std::map<int64_t, EffectiveDeviceState>> Read(
      const CancelToken& cancel, const std::string& controller_serial,
      const std::set<int64_t>& devices) = 0;
};

// Reads with a short-lived client of its own on the broker at `address`.
class MqttRetainedReader : public RetainedStateReader {
 public:
  explicit MqttRetainedReader(std::string address,
                              std::chrono::milliseconds window = std::chrono::milliseconds(350));
  Result<std::map<int64_t, EffectiveDeviceState>> Read(const CancelToken& cancel,
                                                       const std::string& controller_serial,
                                                       const std::set<int64_t>& devices) override;

 private:
  std::string address_;
  std::chrono::milliseconds window_;
};

// The parameters of a reader LED command (LED 0) and of a reader buzzer command.
struct ReaderLed {
  int64_t control_code = 0, on_ms = 0, off_ms = 0, duration_ms = 0, color = 0, off_color = 0;
  bool operator==(const ReaderLed&) const = default;
};
struct ReaderBuzzer {
  int64_t control_code = 0, on_ms = 0, off_ms = 0, rep_count = 0;
  bool operator==(const ReaderBuzzer&) const = default;
};
// Control code 1 with nothing else: the LED or buzzer off.
inline constexpr ReaderLed kReaderLedOff{1};
inline constexpr ReaderBuzzer kReaderBuzzerOff{1};

// The service's two clocks. Wall time (`Now`) is what is published, journaled and checked
// against schedules and dates. Every deadline of the machines and the decision windows runs on
// the deadline clock (`NowMs`, `DeadlineNow`): Unix milliseconds at the host's start advanced by
// the steady clock, so a step of the system clock neither holds an output nor stretches a window.
// A test that sets only `now` drives both with it.
struct Host {
  std::string controller_serial;
  std::function<SnapshotPtr()> snapshot;                          // current snapshot or null
  std::function<std::chrono::system_clock::time_point()> now;     // wall clock; null: system
  std::function<std::chrono::steady_clock::time_point()> steady;  // null: the steady clock
  // Where the deadline clock starts: this wall time at this steady time.
  std::chrono::system_clock::time_point wall_anchor = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady_anchor = std::chrono::steady_clock::now();
  std::shared_ptr<OutputLedger> outputs = std::make_shared<OutputLedger>();
  Publisher* publisher = nullptr;           // null: nothing is published
  SessionStore* back = nullptr;             // null: no session calls
  DecisionHooks* hooks = nullptr;           // null: defaults
  RetainedStateReader* retained = nullptr;  // null: no baseline read

  SnapshotPtr Snap() const { return snapshot ? snapshot() : nullptr; }
  // The deadline clock in Unix milliseconds, and as a time point.
  int64_t NowMs() const;
  std::chrono::system_clock::time_point DeadlineNow() const;
  // Wall time, and in Unix milliseconds.
  std::chrono::system_clock::time_point Now() const;
  int64_t WallMs() const;
  DecisionHooks& Hooks() const;
  // "%d-%d": the object id and the current Unix time in nanoseconds.
  std::string NewSessionID(int64_t ao) const;
  // The serial of the snapshot when it has one, else the configured one.
  std::string Serial(const Snapshot* snap) const;

  void Publish(const std::string& topic, const Json& payload, bool retain) const;
  // Retained "FEMO/state/<serial>/access_obj/<ao>": layer, accessObjectId, status, sessionId
  // (null when empty), then every member of details.
  void PublishAOStateDetails(int64_t ao, const std::string& status, const std::string& session_id,
                             const Json& details) const;
  // "set_output" with value and duration (0 when below 1) on the binding. `decided` is the
  // command's stamp (OutputStamp) when it was decided before this call, under a machine's lock;
  // 0: decided now. A command decided before one already sent on the output is dropped (logged).
  void PublishDeviceCommandValue(const Binding& b, int64_t value, int64_t duration_ms,
                                 const std::string& request_id, uint64_t decided = 0) const;
  // A stamp for a command decided now and sent later (0 without a ledger).
  uint64_t OutputStamp() const { return outputs ? outputs->Stamp() : 0; }
  // An observed passage lifecycle event on the access-event topic.
  void PublishPassageAccessEvent(int64_t ao, const std::string& direction,
                                 const std::string& lifecycle_event, const Json& extra,
                                 const PassageGrant& g) const;
  // Publishes an access event with its own "eventId" (a new one when the payload has none), by
  // which the journal stores a message delivered twice only once.
  void PublishAccessEventTopic(const Json& payload) const;
  // An observed event: accessObjectId, sessionId, result "observed", details.
  void PublishObservedEvent(int64_t ao, const std::string& session_id, const Json& details) const;
  // Reader feedback of one read (grant beep and LED, deny beep and LED); `door_only` feedback is
  // sent only to doors.
  enum class Feedback { kDoorBeep, kGrantLED, kDenyBeep, kDenyLED };
  void PublishReaderFeedback(const Snapshot& snap, int64_t ao, const std::string& component_type,
                             int64_t component_no, const std::string& session_id, Feedback f) const;
  // The engine's last look (DecisionHooks::GuardOpen) at a decision whose output is about to
  // open; true when it still grants. A refusal replaces `d` and gets the reader's deny feedback and
  // its access event; the caller publishes its object's state and opens nothing.
  bool GuardOpen(const Snapshot& snap, int64_t ao, const std::string& component_type,
                 int64_t component_no, const std::string& session_id, Decision& d) const;
  // The trimmed "direction" prop of the object's component of that type and number.
  std::string ComponentDirection(const Snapshot* snap, int64_t ao,
                                 const std::string& component_type, int64_t component_no) const;
  // The reader LED or buzzer command of the reader binding.
  void PublishReaderCommand(const Binding& reader, const std::string& request_id, bool led,
                            const Json& params) const;
  void PublishReaderLed(const Binding& reader, const std::string& request_id,
                        const ReaderLed& led) const;
  void PublishReaderBuzzer(const Binding& reader, const std::string& request_id,
                           const ReaderBuzzer& buzzer) const;
};

// 32 random lower-case hex digits: the id of one access event.
std::string NewEventID();

// The members a door's or cabinet's state details end with: the holder's labels (trimmed), then
// the mode shown (mode, modeRu, importance, sessionType).
void AppendHolderAndMode(Json& details, const std::string& person_label,
                         const std::string& identifier_label, const std::string& pass_label,
                         const AOModeState& shown);

// The members a door's or cabinet's lifecycle event starts with: eventSemantic, "observed_state"
// for "breach_started" and "breach_cleared" (*observed: an observed state, named without actor),
// else "access_phase", and lifecycleEvent.
Json LifecycleEventStart(const std::string& name, bool* observed);

// The actor of a passage event: a person with its id and label, or the operator of a direct
// unlock; other actors add nothing.
void AppendPassageActor(Json& details, const std::string& actor_type,
                        std::optional<int64_t> person_id, const std::string& person_label);

// The actor of a lifecycle event: a person or an identifier with id and label, or the operator.
void AppendLifecycleActor(Json& details, const std::string& actor_type,
                          std::optional<int64_t> person_id, const std::string& person_label,
                          std::optional<int64_t> identifier_id,
                          const std::string& identifier_label);

}  // namespace acs::behavior::runtime
