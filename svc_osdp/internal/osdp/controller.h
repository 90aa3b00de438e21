// Controller: runs the OSDP library as control panel over one line: one port (channel 1), or a ring
// line whose two ends are two ports (channel 1 primary, channel 2 secondary). It owns the library
// context and the PD table of the last reconfiguration, one channel binding per port with its
// serial adapter, a command queue and an event queue (100 each, producers never wait), the I/O lock
// that lets a raw session take the bus from polling, and on a ring line the route manager.
//
// Use: construct, optionally set the activity sink, start Run on a thread of its own, submit a
// ReconfigureCommand (and a SetRespTimeoutCommand after it when the line has one), then submit
// commands and read Events(). A raw session is opened and closed around each raw job. Firing the
// stop token ends Run; the controller is not used after that.
//
// Threads and locks: the loop thread is the only caller of the library; it holds the I/O lock
// shared around every refresh and every command, and every library callback runs on it inside
// those calls. The loop refreshes the library every 1 ms, and at once when a channel's receive task
// has put new bytes in its ring and after each command, so a reply is read and the next frame sent
// as soon as the reply is in. Raw sessions, IsOnline, QueryFileTxStatus and the ring's health
// snapshot take the I/O lock exclusively, which pauses polling; the lock is not re-entrant, so a
// session's holder calls none of them before closing the session. SubmitCommand, Events and the
// ring queries (RingSnapshot, RoutePort, AllowBroadcast, RedundancyEvents) may be called from any
// thread. Lock order: I/O lock, route manager lock, endpoint lock or echo comparator lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/status/status.h"
#include "common/sync/bounded_queue.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "osdp/cp/osdp.h"
#include "svc_osdp/internal/osdp/file_transfer.h"
#include "svc_osdp/internal/osdp/model.h"
#include "svc_osdp/internal/osdp/redundancy.h"
#include "svc_osdp/internal/osdp/route_manager.h"
#include "svc_osdp/internal/osdp/serial_adapter.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp {

class Controller;

// Drops the leading and trailing parity bit of a Wiegand read whose bit count is not a multiple of
// 8 (a 26-bit read gives 24 bits); other reads pass unchanged. A 40- or 48-bit format therefore
// keeps its parity bits: that is the rule the enrolment side expects.
std::pair<Bytes, int> RemoveWiegandParityBits(const Bytes& data, int bit_count);

// Fills a zeroed library record for an OSDP command; "unsupported command payload" for the line
// and PD control commands, an error for data that does not fit its member.
Status BuildCommandRecord(const CommandPayload& payload, osdp_cmd* record);

struct ChannelBinding {
  int id = 0;
  std::shared_ptr<LinePort> port;
  std::unique_ptr<SerialAdapter> adapter;
  Controller* ctrl = nullptr;
  uint64_t handle = 0;
  // The port's connection count as the loop last saw it (loop task only).
  uint64_t connections_seen = 0;
};

// Exclusive raw access to one channel while polling pauses; Close (or destruction) resumes it.
class ControllerSession {
 public:
  ~ControllerSession();
  ControllerSession(const ControllerSession&) = delete;
  ControllerSession& operator=(const ControllerSession&) = delete;

  IoResult RawWrite(std::span<const uint8_t> data);
  int RawRead(std::span<uint8_t> buf);
  void RawFlush();
  // The port's mode becomes `baud` 8N1; 0 keeps the current speed.
  Status SetBaudrate(int baud);
  // Waits until the port is connected, for ports that can tell; at once for others.
  Status WaitTransportReady(std::chrono::nanoseconds timeout);
  Status Close();

 private:
  friend class Controller;
  ControllerSession(Controller* c, ChannelBinding* b) : controller_(c), binding_(b) {}
  Controller* controller_;
  ChannelBinding* binding_;
  std::once_flag close_once_;
};

class Controller : public RouteBackend {
 public:
  static constexpr size_t kQueueSize = 100;

  // A line on one port.
  static std::unique_ptr<Controller> NewController(std::shared_ptr<LinePort> port);
  // A ring line on two ports (primary, secondary).
  static std::unique_ptr<Controller> NewControllerWithSecondary(
      std::shared_ptr<LinePort> primary, std::shared_ptr<LinePort> secondary);
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The control-panel loop until `stop` fires; cleans up (library torn down, ports closed) on the
  // way out.
  void Run(const CancelToken& stop);

  // Queues the command without waiting; "command queue full" when 100 are waiting.
  Status SubmitCommand(int64_t device_id, CommandPayload payload);
  BoundedQueue<OSDPEvent>& Events() { return events_; }

  Result<std::unique_ptr<ControllerSession>> BeginSession() {
    return BeginSessionForChannel(kChannelPrimary);
  }
  Result<std::unique_ptr<ControllerSession>> BeginSessionForChannel(int channel_id);
  Status SetBaudrate(int baud) { return SetBaudrateForChannel(kChannelPrimary, baud); }
  Status SetBaudrateForChannel(int channel_id, int baud);
  Status SetReadTimeout(std::chrono::nanoseconds timeout);
  void SetRXActivitySink(SerialAdapter::ActivitySink sink);
  // How long an online device may stay silent before it is declared offline, applied at every
  // reconfiguration; zero or less: the library's 8 s. Call before Run.
  void SetOfflineAfter(std::chrono::milliseconds after) { offline_after_ = after; }
  // The period of the refreshes that no input or command asks for (1 ms). Call before Run.
  void SetRefreshPeriod(std::chrono::milliseconds period) { refresh_period_ = period; }
  Result<bool> IsOnline(int64_t device_id);

  IoResult RawWrite(std::span<const uint8_t> data);
  int RawRead(std::span<uint8_t> buf);
  void RawFlush();

  // File transfer.
  Status RegisterFileSource(int64_t device_id, int file_id, const std::string& local_path);
  Status StartFileTransfer(int64_t device_id, int file_id, const std::string& local_path);
  Status CancelFileTransfer(int64_t device_id, int file_id);
  Result<FileTxStatus> QueryFileTxStatus(int64_t device_id);

  // Ring queries; without a second end: no queue, no snapshot, no port, broadcasts allowed.
  BoundedQueue<RedundancyEvent>* RedundancyEvents();
  std::optional<RedundancySnapshot> RingSnapshot();
  std::optional<std::string> RoutePort(int64_t device_id);
  bool AllowBroadcast();
  bool IsRing() const { return redundancy_ != nullptr; }

  // Translations between the library's records and the model (public for tests).
  Status ExecuteCommand(int pd, const CommandPayload& payload);
  OSDPEvent ProcessEvent(const osdp_event& ev, int pd);
  // Called by the library's event callback.
  void DeliverEvent(int pd, const osdp_event& ev);

 private:
  friend class ControllerSession;
  struct InternalCommand {
    int64_t device_id = 0;
    CommandPayload payload;
  };

  Controller(std::shared_ptr<LinePort> primary, std::shared_ptr<LinePort> secondary);
  ChannelBinding* Binding(int channel_id);
  std::unique_ptr<ChannelBinding> MakeBinding(int id, std::shared_ptr<LinePort> port);
  void HandleCommand(InternalCommand& cmd);
  void HandleReconfigure(const ReconfigureCommand& cmd);
  void HandleSetRespTimeout(const SetRespTimeoutCommand& cmd);
  void FlushLibraryCommands();
  void FreePdInfo();
  void ReleaseContext();
  void Cleanup();
  std::optional<int> IndexOf(int64_t device_id) const;
  int64_t DeviceIdOf(int pd) const;

  // File transfer internals (loop task).
  Status ApplyFileSourceRegistration(int pd, std::shared_ptr<FileTxSource> source);
  void ReleaseFileSource(int pd);
  void ClearFileSources();

  // Ring internals.
  void WireRedundancyTaps();
  Status ApplySetPDChannel(int pd, int channel);
  void RestoreRoutesAfterRebuild();
  bool EndpointAlive(int channel) override;
  std::optional<HealthSnapshot> PDHealthSnapshot() override;
  Status SubmitMigration(int64_t device_id, int channel) override;
  Status SubmitTransferAbort(int64_t device_id) override;

  osdp_t* ctx_ = nullptr;
  std::shared_ptr<LinePort> port_;
  std::chrono::milliseconds offline_after_{0};   // SetOfflineAfter; read by the loop thread
  std::chrono::milliseconds refresh_period_{1};  // SetRefreshPeriod; read by the loop thread

  Mutex cmd_mu_;
  CondVar cmd_cv_;
  std::deque<InternalCommand> cmds_ GUARDED_BY(cmd_mu_);
  bool stopping_ GUARDED_BY(cmd_mu_) = false;
  // New input in a channel's ring, or a command just handed to the library: refresh now.
  bool refresh_asked_ GUARDED_BY(cmd_mu_) = false;
  void AskRefresh();

  BoundedQueue<OSDPEvent> events_{kQueueSize};
  std::map<int, std::unique_ptr<ChannelBinding>> bindings_;
  uint64_t ctrl_handle_ = 0;
  std::map<int64_t, int> device_id_to_index_;
  std::map<int, int64_t> index_to_device_id_;
  // Held shared by the loop thread while it drives the library, exclusively by the other threads
  // that call into it, so that they never run beside the loop or one another.
  SharedMutex io_mu_;
  std::vector<osdp_pd_info_t> pd_info_;
  std::vector<std::array<uint8_t, 16>> scbk_keys_;
  std::map<int, std::shared_ptr<FileTxSource>> file_sources_;
  std::map<int, uint64_t> file_handles_;
  std::unique_ptr<RouteManager> redundancy_;
  Mutex endpoint_mu_;
  std::map<int, uint64_t> last_read_errors_ GUARDED_BY(endpoint_mu_);
  std::map<int, WallTime> last_read_err_at_ GUARDED_BY(endpoint_mu_);
  bool cleaned_up_ = false;
  // After a reconfiguration: when the offline time has passed, every device that has not come
  // online in the new context is reported offline (loop thread only).
  std::optional<std::chrono::steady_clock::time_point> offline_check_at_;
  void CheckOfflineAfterReconfigure();
  void NoteRemadeLinks();
};

}  // namespace acs::osdpsvc::osdp
