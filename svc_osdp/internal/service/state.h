// RuntimeState: the one object every task of an OSDP service process shares. It holds the
// process's identity, the instance selection in force with the device and binding tables built
// from it, the live hardware state of each device, the line's transport status and receive
// freshness, the exclusive line operations with their status shields, the reply waiters, the
// simulated timed outputs, and it publishes what the service tells the world: device and
// access-object events, retained device and line states, instance events and command results.
// It is made of parts that own their data, each with its own lock:
//   publication_ (Publication) the way out to the broker, the shutting-down flag and the order
//               lock (shared) held across each line-state publication, exclusively across the
//               terminal ones at shutdown: the one lock held while publishing;
//   tables_     (DeviceTables, shared lock) the selection, the device and binding tables, line B;
//   ops_        (LineOperations) the line operations, the resume window and the status shields;
//   transport_  (TransportStatus, shared) the primary transport's last report;
//   receipts_   (LineReceipts, shared) the last receive time of the lines;
//   *_waiters_  (ReplyWaiters, one lock each) the tasks waiting for a device's replies;
//   secure_     (SecureBlocks) the per-device locks of the secure blocks, the key creations that
//               got no answer and the store of the blocks the back end has not taken yet;
//   hw_         (HardwareStateTable, shared) the hardware state of every device;
// and keeps beside them, with its own lock:
//   sim_mu_     the simulated timed outputs (their ends run on the one timer thread, timers_).
// Its own members are defined in state.cpp (selection, transport and freshness), state_lines.cpp
// (line operations and waiters) and state_outputs.cpp (outputs, simulated timed outputs, hardware
// state); publications and the secure channel have their own files.
//
// Lock order: no two locks are held at once, and none is held while publishing, while talking to
// the back end or while submitting to the controller, except: publication_'s order lock first,
// held across a line-state publication (which takes the others below it one at a time); ops_ before
// tables_ (the scope of a paired line reads line B); a device's secure-block lock, held across that
// device's back-end write, before the others (tables_ among them), which it takes one at a time and
// never across the write; sim_mu_ before the timer thread's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"
#include "common/sync/bounded_queue.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/backapi.h"
#include "svc_osdp/internal/service/commander.h"
#include "svc_osdp/internal/service/devtables.h"
#include "svc_osdp/internal/service/hwstates.h"
#include "svc_osdp/internal/service/keystore.h"
#include "svc_osdp/internal/service/lineops.h"
#include "svc_osdp/internal/service/linkstatus.h"
#include "svc_osdp/internal/service/model.h"
#include "svc_osdp/internal/service/publication.h"
#include "svc_osdp/internal/service/secure.h"
#include "svc_osdp/internal/service/secureblocks.h"
#include "svc_osdp/internal/service/timers.h"
#include "svc_osdp/internal/service/waiters.h"

namespace acs::osdpsvc::service {

inline constexpr const char* kSource = "svc_osdp";

struct LinkStatsWindow {
  uint32_t window_sec = 0, total = 0, timeouts = 0, errors = 0;
};

// A feedback command (LED, buzzer, text) the device refused with a NAK.
struct RefusedCommand {
  int nak_code = 0;
  TimePoint at{};
};

struct DevHWState {
  std::string comm = "unknown";
  TimePoint last_seen{};
  bool secure_active = false;
  bool using_scbkd = false;
  std::map<int, bool> inputs, outputs;
  std::optional<bool> tamper, power_failure;
  std::optional<LinkStatsWindow> link_stats;
  bool keyset_in_flight = false;
  TimePoint keyset_started_at{};
  std::string keyset_key;
  bool did_query_lstat = false, did_query_istat = false, did_query_ostat = false;
  // The input and output status queries the capabilities call for, whether their report came,
  // and how often they were tried while the device was online this time.
  bool want_istat = false, want_ostat = false;
  bool got_istat = false, got_ostat = false;
  int status_query_tries = 0;
  // The last refusal of each feedback command ("led", "buzzer", "text") since it was last taken.
  std::map<std::string, RefusedCommand> refused;
  // The firmware version the device itself last reported in its identification, and when; a
  // reload of the configuration never changes it (the passport of the device table may be an
  // older record of the back end).
  std::optional<int64_t> reported_fw_version;
  // The whole identification the device last reported of itself (vendor, model, serial number).
  std::optional<DevicePassport> reported_identity;
  TimePoint reported_id_at{};
  // How often the device left the line or restarted its link (a restart answer, a link made
  // again), and when it last did.
  uint64_t restarts = 0;
  TimePoint restarted_at{};
};

// A COMSET reply, or (refused set) the controller's word that the COMSET was never sent.
struct COMSETSignal {
  int address = 0;
  int baud_rate = 0;
  std::string refused;
};

// Topic parsing (the topics themselves are built by common/mqtt/topics.h).
// The fifth level of the topic as a device id.
std::optional<int64_t> ParseDeviceIDFromTopic(std::string_view topic);
// Line and device of "FEMO/state/<serial>/line/effective/<line>/dev/<id>".
std::optional<std::pair<int64_t, int64_t>> ParseLineEffectiveDeviceStateTopic(
    const std::string& serial, std::string_view topic);
// The envelope as a map: its members and those of the payload in ascending key order.
std::string MapEnvelope(const std::string& serial, const json::Json& payload,
                        const std::string* trace_id = nullptr);

// The terminal line state: offline, with `reason` (trimmed) when it is not blank.
json::Json BuildTerminalLineStatePayload(TimePoint now, int64_t line, const std::string& mode,
                                         const std::string& instance_id, const std::string& reason);

class RuntimeState {
 public:
  using LineOp = osdpsvc::service::LineOp;
  using Patched = DeviceTables::Patched;
  struct Identity {
    std::string controller_serial;
    int64_t line_a = 0;
    std::string instance_id;
    std::string mqtt_addr;
    fieldsvc::MqttLogin mqtt_login;  // the service's sign-in at the broker
  };
  RuntimeState(Identity id, Selection sel, PublishFn publish, std::shared_ptr<Commander> ctrl,
               std::shared_ptr<BackAPI> back);
  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  const std::string& serial() const { return id_.controller_serial; }
  const std::string& instance_id() const { return id_.instance_id; }
  int64_t line_a() const { return id_.line_a; }
  const std::string& mqtt_addr() const { return id_.mqtt_addr; }
  const fieldsvc::MqttLogin& mqtt_login() const { return id_.mqtt_login; }
  bool HasTransport() const { return publication_.HasTransport(); }
  Commander* ctrl() const { return ctrl_.get(); }
  BackAPI* back() const { return back_.get(); }
  void SetShuttingDown() { publication_.SetShuttingDown(); }
  bool ShuttingDown() const { return publication_.ShuttingDown(); }
  // Tests: the clock of the line operations and simulations (wall clock by default).
  void SetResumeWindow(std::chrono::milliseconds w) { ops_.SetResumeWindow(w); }

  // ---- Selection and tables ----
  Selection CurrentSelection() const;
  int64_t LineB() const;
  // Installs the selection with fresh tables (hardware states of new devices created).
  void ApplySelection(Selection sel);
  // Changes made here to the selection in force (a device's secure block or its line and
  // address) since the start: a slice fetched before such a change is older than what runs.
  uint64_t LocalChanges() const;
  // ApplySelection, unless the selection in force changed here since LocalChanges() read
  // `seen`: false then, and nothing installed.
  bool ApplySelectionUnchangedSince(Selection sel, uint64_t seen);
  // Hands the device list to the controller, or announces a pair that is not polled.
  Status ApplyConfig();
  int64_t ToWireAddr(int64_t line, int64_t addr) const;
  std::optional<DeviceDTO> SnapshotDevice(int64_t id) const;
  std::optional<BindingDTO> SnapshotBinding(int64_t id, const std::string& type, int64_t no) const;
  std::vector<DeviceDTO> SnapshotDevices() const;  // ascending id
  void UpdatePassport(int64_t id, const DevicePassport& p);
  void UpdateCapabilities(int64_t id, const json::Json& caps);
  std::optional<Patched> PatchDeviceRuntime(int64_t id, int64_t line, int64_t addr);
  bool OwnsLineNo(int64_t line) const;
  std::string GetLineMode(int64_t line) const;
  void LocalUpdateDeviceProps(int64_t id, const json::Json& props);

  // ---- Transport and freshness ----
  void ObserveTransportEvent(const std::string& transport, const std::string& target,
                             const std::string& status, const std::string& cause,
                             const std::string& details_json);
  void MarkTransportConnected();
  json::Json TransportDetails() const;
  void MarkLineRX();
  TimePoint LineLastRXAt(int64_t line) const;
  bool HasFreshLineRX(std::chrono::milliseconds d) const;
  std::string CurrentOperationalStatus() const;
  bool LineHasPollTargets() const;

  // ---- Line operations ----
  LineOp BeginLineOperation(int64_t line, const std::string& kind);
  std::pair<bool, std::string> CancelLineOperation(int64_t line, const std::string& kind);
  PhaseStatus CurrentPhaseStatus();
  std::optional<json::Json> CurrentLineOperationStatus() const;
  bool ConsumerStatusShieldActive() const;
  bool TransportStatusShieldActive() const;
  // Blocks until no line operation holds `line`'s scope or `cancel` fires; true when free.
  bool WaitLineFree(int64_t line, const CancelToken& cancel);
  Result<int64_t> RuntimeTargetBaud(int64_t line) const;
  Status SyncRuntimeTargetBaud(int64_t line, const std::string& reason);

  // ---- Waiters ----
  std::shared_ptr<BoundedQueue<std::string>> SubscribeCommWait(int64_t id);
  void UnsubscribeCommWait(int64_t id, const std::shared_ptr<BoundedQueue<std::string>>& q);
  std::shared_ptr<BoundedQueue<COMSETSignal>> SubscribeCOMSETWait(int64_t id);
  void UnsubscribeCOMSETWait(int64_t id, const std::shared_ptr<BoundedQueue<COMSETSignal>>& q);
  std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>> SubscribeMfgWait(int64_t id);
  void UnsubscribeMfgWait(int64_t id,
                          const std::shared_ptr<BoundedQueue<osdpsvc::osdp::MfgReplyEvent>>& q);
  // Acknowledgements and refusals (NAK outcomes) of the device's manufacturer commands, with
  // their argument.
  std::shared_ptr<BoundedQueue<int>> SubscribeMfgAckWait(int64_t id);
  void UnsubscribeMfgAckWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q);
  std::shared_ptr<BoundedQueue<int>> SubscribeMfgNakWait(int64_t id);
  void UnsubscribeMfgNakWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q);
  void NotifyCommWaiters(int64_t id, const std::string& comm);
  void NotifyCOMSETWaiters(int64_t id, COMSETSignal s);
  void NotifyMfgWaiters(int64_t id, const osdpsvc::osdp::MfgReplyEvent& e);
  void NotifyMfgAckWaiters(int64_t id, int arg1);
  void NotifyMfgNakWaiters(int64_t id, int arg1);

  // ---- Outputs ----
  // Queues the OUT command. Its acknowledgement settles the output's published state
  // (NoteOutputOutcome); a timed command gets an output status query once its timer ran out.
  Status SubmitOutput(int64_t id, osdpsvc::osdp::OutputCommand cmd);
  // The outcome of an OUT command (`detail`: output number + 256 x control code): an ACK publishes
  // the state it set; anything else asks the device for its output status.
  void NoteOutputOutcome(const DeviceDTO& d, int outcome, int detail);

  // ---- Simulated timed outputs ----
  std::optional<bool> GetOutputState(int64_t id, int output) const;
  void SimulateTimedOutput(int64_t id, int output, bool on, std::chrono::milliseconds d);
  void SimulateTimedBuzzer(int64_t id, int reader, std::chrono::milliseconds d);
  void SimulateTimedLED(int64_t id, int reader, int led, int color, std::chrono::milliseconds d);

  // ---- Hardware state ----
  void TouchDevice(int64_t id);
  void SetDeviceComm(int64_t id, const std::string& comm);
  std::string GetDeviceComm(int64_t id) const;
  void SetDeviceLinkStats(int64_t id, LinkStatsWindow w);
  bool MarkDidQueryLstat(int64_t id);
  // The one-time input and output status queries: wanted once the capabilities name contacts or
  // relays, sent while the device is online (a device in its secure handshake refuses them), and
  // sent again at each return online and after a refusal (a few times) until their report came.
  void WantStatusQueries(int64_t id, bool inputs, bool outputs);
  // `retry`: after a refused query (bounded); otherwise the device just came online.
  void SendStatusQueries(int64_t id, bool retry);
  // The input and output status reports of the device are out of date: the next
  // SendStatusQueries asks for them again.
  void ForgetStatusReports(int64_t id);
  DevHWState HWState(int64_t id) const;
  // The device's own identification report, as it arrived.
  void NoteReportedIdentity(int64_t id, const DevicePassport& reported);
  // The device went offline or restarted its link.
  void NoteDeviceRestart(int64_t id);

  // ---- Publications ----
  void PublishDevEvent(const DeviceDTO& d, int64_t component_no, const std::string& component_type,
                       const std::string& event_type, const json::Json& data);
  void PublishAOEvent(const BindingDTO& b, const std::string& component_type, const DeviceDTO& d,
                      const std::string& event_type, const json::Json& data);
  void PublishInputStatus(const DeviceDTO& d, const std::vector<bool>& states);
  void PublishOutputStatus(const DeviceDTO& d, const std::vector<bool>& states);
  // One output's state as an acknowledged command set it.
  void PublishOutputSettled(const DeviceDTO& d, int output, bool on);
  void PublishLocalStatus(const DeviceDTO& d, bool tamper, bool power_failure);
  void PublishDevStateFull(const DeviceDTO& d);
  // The outcome of a feedback command (library command id, outcome): a NAK is kept in the
  // device's state and logged, a later acknowledgement of the same command clears it.
  void NoteFeedbackOutcome(const DeviceDTO& d, int command, int outcome);
  void PublishAllDevStates();
  void PublishDevReplace(int64_t id, const DevicePassport& p, const json::Json& caps);
  void PublishInstanceEvent(const std::string& event_type, const json::Json& data);
  void PublishLineState(int64_t line, const std::string& mode, const std::string& comm,
                        int64_t errors, const std::optional<LinkStatsWindow>& stats);
  void PublishComputedLineState(int64_t line, const std::string& mode);
  void PublishAllLineStates();
  void PublishTerminalLineState(int64_t line, const std::string& mode, const std::string& reason);
  // Sets the shutting-down flag and publishes the terminal "shutdown" states; no line state is
  // published after them (the event processor, the ring bridge and the republication after a
  // line operation find the flag).
  void PublishShutdownLineStates();
  void PublishDeviceCmdResult(const std::string& trace_id, const json::Json& result);
  Status PublishRaw(const std::string& topic, const std::string& payload, bool retained);

  // ---- Secure channel ----
  // The flags and key of a device with its secret references resolved (no lock held); none when
  // the device must not run (its block is refused).
  std::optional<RuntimeSecure> SecureConfigForRuntime(const DeviceDTO& d);
  // `on_pending`: the session came up on the pending key, which the reader therefore holds.
  void HandleSecureStatusNotification(const DeviceDTO& d, bool active, bool using_scbkd,
                                      bool on_pending = false);
  // The outcome of a KEYSET in flight that never took: the keyset failed, and why.
  void HandleKeysetRefused(const DeviceDTO& d, int outcome);
  // The secure handshake failed on every key the device was tried with: an install from the
  // default key has failed.
  void HandleSecureHandshakeFailed(const DeviceDTO& d);
  void RunSecureMaintenance();
  json::Json SecureStatusSnapshot(const DeviceDTO& d) const;
  Status PersistSecureConfig(int64_t id, SecureChannelConfig cfg);
  // Where the secure blocks the back end has not taken yet are kept; set before any task runs.
  void SetKeyStore(std::shared_ptr<KeyStore> keys) { secure_.SetKeyStore(std::move(keys)); }
  // A device's secure block kept here wins over the one of a slice that does not carry it yet (a
  // reload never goes back to an older key); one the slice carries is forgotten here.
  void OverlayKeptSecureBlocks(Selection* sel);
  // Writes the props of every device with a kept block to the back end again; the ones it takes
  // are forgotten here.
  void RetryKeptSecureBlocks();
  // Moves the keys that kept blocks hold as text (a key file written before keys lived in the
  // secret store) into the secret store, the blocks then naming them by reference. A key leaves
  // the file only once the store has it; while the back end is unreachable the file stays as it
  // is and the next maintenance pass tries again. True when no kept block holds a key as text.
  bool MigrateKeptKeys();

 private:
  bool InstallSelection(Selection sel, std::optional<uint64_t> unchanged_since);
  void ScheduleRepublish();
  bool MarkQuery(int64_t id, bool DevHWState::*flag);
  void PublishStatusChanges(const DeviceDTO& d, const std::vector<bool>& states, bool inputs);
  // Applies (index, state) updates to the inputs or outputs, publishes each change and the full
  // state; `full_report`: the updates are the device's whole status report.
  void PublishStateUpdates(const DeviceDTO& d, const std::vector<std::pair<int, bool>>& updates,
                           bool inputs, bool full_report);
  void SubmitOutputQuery(int64_t id);
  // Submits the command; an OUT command through SubmitOutput.
  Status Submit(int64_t id, osdpsvc::osdp::CommandPayload p);
  // Submits `start` now and `end(restore)` after `d`, unless a newer simulation of the key came.
  void StartSimulation(int64_t id, const std::string& key, std::optional<bool> restore_hint,
                       osdpsvc::osdp::CommandPayload start,
                       std::function<osdpsvc::osdp::CommandPayload(std::optional<bool>)> end,
                       std::chrono::milliseconds d);
  std::shared_ptr<Mutex> SecureLock(int64_t id);
  Result<std::string> ResolveSCBKHex(const std::string& ref);
  // A new secret holding the key the device is given; its reference. When an earlier try for
  // the same key lost its answer, the secret that try made is looked for and taken first.
  // `drawn`: a key this service drew for a rotation (KeyForRotation).
  Result<std::string> StoreSCBK(int64_t id, const std::string& key_hex, bool drawn = false);
  // The key of a due rotation: the one drawn for it before, while its secret's creation went
  // unanswered, or a new one.
  Result<std::string> KeyForRotation(int64_t id);
  void SubmitPendingKeyset(const DeviceDTO& d, SecureChannelConfig cfg);
  void FailPendingKeyset(const DeviceDTO& d, const std::string& reason, SecureChannelConfig cfg);
  void ClearKeysetInFlight(int64_t id);
  void PromoteRuntimeToProduction(int64_t id);

  const Identity id_;
  Publication publication_;
  const std::shared_ptr<Commander> ctrl_;
  const std::shared_ptr<BackAPI> back_;

  DeviceTables tables_;
  LineOperations ops_;
  TransportStatus transport_;
  LineReceipts receipts_;

  HardwareStateTable<DevHWState> hw_;

  ReplyWaiters<std::string> comm_waiters_{1};
  ReplyWaiters<COMSETSignal> comset_waiters_{1};
  ReplyWaiters<osdpsvc::osdp::MfgReplyEvent> mfg_waiters_{2};
  ReplyWaiters<int> mfg_ack_waiters_{2}, mfg_nak_waiters_{2};

  struct Sim {
    uint64_t gen = 0;             // which simulation of the key is in force
    Timers::Id timer = 0;         // its end
    std::optional<bool> restore;  // outputs: the state from before the first simulation of the key
  };
  Mutex sim_mu_;
  std::map<std::string, Sim> sims_ GUARDED_BY(sim_mu_);
  uint64_t sim_gen_ GUARDED_BY(sim_mu_) = 0;

  SecureBlocks secure_;

  // The one thread of every delayed action (ends of simulations, status queries after timed
  // outputs, republication after line operations); last, so that it ends before the rest goes.
  Timers timers_;
};

}  // namespace acs::osdpsvc::service
