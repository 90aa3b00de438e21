#include "svc_osdp/internal/osdp/controller.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "osdp/sc/secure_channel.h"
#include "svc_osdp/internal/osdp/bridge.h"

namespace acs::osdpsvc::osdp {
namespace {

// How long past the reply time-out a session waits for the exchange in flight: the reply
// time-out runs from the moment the frame has left the line, and a frame of 380 bytes takes
// 400 ms to leave it at 9600 baud.
constexpr std::chrono::milliseconds kSessionFinishMargin{400};

void WipeKey(std::array<uint8_t, 16>& k) {
  acs::osdp::sc::Wipe(std::span<uint8_t>(k.data(), k.size()));
}

}  // namespace

// ---- Construction ----

std::unique_ptr<Controller> Controller::NewController(std::shared_ptr<LinePort> port) {
  return std::unique_ptr<Controller>(new Controller(std::move(port), nullptr));
}

std::unique_ptr<Controller> Controller::NewControllerWithSecondary(
    std::shared_ptr<LinePort> primary, std::shared_ptr<LinePort> secondary) {
  return std::unique_ptr<Controller>(new Controller(std::move(primary), std::move(secondary)));
}

std::unique_ptr<ChannelBinding> Controller::MakeBinding(int id, std::shared_ptr<LinePort> port) {
  auto b = std::make_unique<ChannelBinding>();
  b->id = id;
  b->port = port;
  b->adapter = std::make_unique<SerialAdapter>(std::move(port), SerialAdapter::kRingSize);
  b->adapter->SetRxReadySink([this] { AskRefresh(); });
  b->ctrl = this;
  b->handle = NewHandle(HandleKind::kChannel, b.get());
  return b;
}

Controller::Controller(std::shared_ptr<LinePort> primary, std::shared_ptr<LinePort> secondary)
    : port_(primary) {
  ctrl_handle_ = NewHandle(HandleKind::kController, this);
  bindings_[kChannelPrimary] = MakeBinding(kChannelPrimary, std::move(primary));
  if (secondary) {
    bindings_[kChannelSecondary] = MakeBinding(kChannelSecondary, std::move(secondary));
    redundancy_ = std::make_unique<RouteManager>(this, DefaultRedundancyConfig());
    WireRedundancyTaps();
  }
}

Controller::~Controller() { Cleanup(); }

ChannelBinding* Controller::Binding(int channel_id) {
  auto it = bindings_.find(channel_id);
  return it == bindings_.end() ? nullptr : it->second.get();
}

// ---- Queues ----

Status Controller::SubmitCommand(int64_t device_id, CommandPayload payload) {
  {
    MutexLock l(cmd_mu_);
    if (cmds_.size() >= kQueueSize) return ResourceExhaustedError("command queue full");
    cmds_.push_back({device_id, std::move(payload)});
  }
  cmd_cv_.NotifyOne();
  return Status();
}

void Controller::AskRefresh() {
  {
    MutexLock l(cmd_mu_);
    refresh_asked_ = true;
  }
  cmd_cv_.NotifyOne();
}

void Controller::DeliverEvent(int pd, const osdp_event& ev) {
  OSDPEvent e = ProcessEvent(ev, pd);
  if (!events_.TryPush(std::move(e))) ACS_LOGF("osdp.ctrl: event queue full, dropping event");
}

// ---- The loop ----

void Controller::Run(const CancelToken& stop) {
  ACS_LOGF("osdp.ctrl: polling loop started (idle)");
  for (auto& [id, b] : bindings_) {
    if (b->adapter) b->adapter->Start();
  }
  CancelSource ring_stop(stop);
  std::thread ring_task;
  if (redundancy_) {
    RouteManager* rm = redundancy_.get();
    CancelToken t = ring_stop.token();
    ring_task = std::thread([rm, t] { rm->Run(t); });
  }
  CancelRegistration wake(stop, [this] {
    {
      MutexLock l(cmd_mu_);
      stopping_ = true;
    }
    cmd_cv_.NotifyAll();
  });

  const auto period = refresh_period_;
  auto next_tick = std::chrono::steady_clock::now() + period;
  bool last_was_command = false;
  for (;;) {
    std::optional<InternalCommand> cmd;
    bool tick = false;
    {
      MutexLock l(cmd_mu_);
      while (!stopping_ && cmds_.empty() && !refresh_asked_ &&
             cmd_cv_.WaitUntil(cmd_mu_, next_tick)) {
      }
      if (stopping_) break;
      const auto now = std::chrono::steady_clock::now();
      const bool period_due = now >= next_tick;
      const bool refresh_due = period_due || refresh_asked_;
      // When both are ready, alternate so that neither starves the other.
      if (!cmds_.empty() && !(refresh_due && last_was_command)) {
        cmd = std::move(cmds_.front());
        cmds_.pop_front();
        refresh_asked_ = true;  // what the command queued goes out at once
      } else if (refresh_due) {
        tick = true;
        refresh_asked_ = false;
        if (period_due) {
          next_tick += period;
          if (next_tick <= now) next_tick = now + period;  // missed ticks are not made up
        }
      }
    }
    if (cmd) {
      last_was_command = true;
      ReaderMutexLock io(io_mu_);
      HandleCommand(*cmd);
    } else if (tick) {
      last_was_command = false;
      ReaderMutexLock io(io_mu_);
      NoteRemadeLinks();
      if (ctx_ != nullptr) osdp_cp_refresh(ctx_);
      if (offline_check_at_ && std::chrono::steady_clock::now() >= *offline_check_at_)
        CheckOfflineAfterReconfigure();
    }
  }
  ring_stop.Cancel();
  if (ring_task.joinable()) ring_task.join();
  Cleanup();
}

// A channel whose port connected again since the last look: the devices behind it are taken as
// restarted (a device that starts afresh answers any sequence number, so nothing on the wire
// would tell).
void Controller::NoteRemadeLinks() {
  for (auto& [id, b] : bindings_) {
    auto* c = dynamic_cast<ConnectionStateSource*>(b->port.get());
    if (c == nullptr) continue;
    const uint64_t n = c->Connections();
    const bool remade = b->connections_seen > 0 && n > b->connections_seen;
    b->connections_seen = n;
    if (!remade || ctx_ == nullptr) continue;
    const int pds = osdp_cp_channel_link_remade(ctx_, id);
    ACS_LOGF("osdp.ctrl: channel %d connected again; %d device(s) restart their link", id, pds);
  }
}

void Controller::HandleCommand(InternalCommand& cmd) {
  if (auto* r = std::get_if<ReconfigureCommand>(&cmd.payload)) {
    HandleReconfigure(*r);
    return;
  }
  if (auto* t = std::get_if<SetRespTimeoutCommand>(&cmd.payload)) {
    HandleSetRespTimeout(*t);
    return;
  }
  if (ctx_ == nullptr) {
    ACS_LOGF("osdp.ctrl: controller not configured, ignoring command for device id %lld",
             (long long)cmd.device_id);
    return;
  }
  auto idx = IndexOf(cmd.device_id);
  if (!idx) {
    ACS_LOGF("osdp.ctrl: unknown device id %lld", (long long)cmd.device_id);
    return;
  }
  Status s = ExecuteCommand(*idx, cmd.payload);
  if (!s.ok()) {
    ACS_LOGF("osdp.ctrl: command execution failed (deviceId %lld): %s", (long long)cmd.device_id,
             s.message().c_str());
  }
}

std::optional<int> Controller::IndexOf(int64_t device_id) const {
  auto it = device_id_to_index_.find(device_id);
  if (it == device_id_to_index_.end()) return std::nullopt;
  return it->second;
}

int64_t Controller::DeviceIdOf(int pd) const {
  auto it = index_to_device_id_.find(pd);
  return it == index_to_device_id_.end() ? 0 : it->second;
}

void Controller::FlushLibraryCommands() {
  for (const auto& [idx, id] : index_to_device_id_) osdp_cp_flush_commands(ctx_, idx);
}

// Drops every PD's queued library commands, ends the file registrations, tears the library context
// down, and frees the PD records and key copies.
void Controller::ReleaseContext() {
  if (ctx_ != nullptr) {
    FlushLibraryCommands();
    ClearFileSources();
    osdp_cp_teardown(ctx_);
    ctx_ = nullptr;
  }
  FreePdInfo();
}

void Controller::FreePdInfo() {
  pd_info_.clear();
  for (auto& k : scbk_keys_) WipeKey(k);
  scbk_keys_.clear();
}

void Controller::HandleReconfigure(const ReconfigureCommand& cmd) {
  ACS_LOGF("osdp.ctrl: reconfiguring controller");
  offline_check_at_.reset();
  ReleaseContext();
  device_id_to_index_.clear();
  index_to_device_id_.clear();
  if (cmd.devices.empty()) {
    ACS_LOGF("osdp.ctrl: config empty, pausing");
    return;
  }
  pd_info_.assign(cmd.devices.size(), osdp_pd_info_t{});
  scbk_keys_.reserve(cmd.devices.size());  // the library keeps pointers into this storage
  ChannelBinding* primary = Binding(kChannelPrimary);
  for (size_t i = 0; i < cmd.devices.size(); ++i) {
    const DeviceConfig& d = cmd.devices[i];
    device_id_to_index_[d.device_id] = int(i);
    index_to_device_id_[int(i)] = d.device_id;
    osdp_pd_info_t& info = pd_info_[i];
    info.address = d.address;
    info.baud_rate = cmd.baud < 1 ? 9600 : cmd.baud;
    info.flags = d.flags;
    if (d.scbk.size() == 16) {
      scbk_keys_.emplace_back();
      std::memcpy(scbk_keys_.back().data(), d.scbk.data(), 16);
      info.scbk = scbk_keys_.back().data();
    } else if (!d.scbk.empty()) {
      // Never the key itself: its length and the device.
      ACS_LOGF(
          "osdp.ctrl: device %lld: secure channel key of %zu bytes refused (16 expected); "
          "configured without a key",
          (long long)d.device_id, d.scbk.size());
    }
    SetupChannelForPd(&info, primary->handle, kChannelPrimary);
  }
  ctx_ = osdp_cp_setup(int(pd_info_.size()), pd_info_.data());
  if (ctx_ == nullptr) {
    ACS_LOGF("osdp.ctrl: osdp_cp_setup failed");
    return;
  }
  for (size_t i = 0; i < cmd.devices.size(); ++i) {
    if (cmd.devices[i].pending_scbk.size() == 16) {
      // Fails only for an index outside the setup just made from the same list.
      (void)osdp_cp_set_pd_pending_scbk(ctx_, int(i), cmd.devices[i].pending_scbk.data());
    }
  }
  osdp_cp_set_stale_rx_tolerance(ctx_, StaleRxTolerance() ? 1 : 0);
  ACS_LOGF("osdp.ctrl: stale-RX tolerance enabled=%s (VLX_OSDP_STALE_RX_TOLERANCE)",
           StaleRxTolerance() ? "true" : "false");
  if (offline_after_.count() > 0) {
    const int ms = static_cast<int>(std::min<int64_t>(offline_after_.count(), 600000));
    if (osdp_cp_set_offline_after(ctx_, ms) == 0)
      ACS_LOGF("osdp.ctrl: devices go offline after %d ms of silence", ms);
  }
  SetupEventCallback(ctx_, ctrl_handle_);
  if (redundancy_) RestoreRoutesAfterRebuild();
  offline_check_at_ = std::chrono::steady_clock::now() +
                      (offline_after_.count() > 0 ? std::min<std::chrono::milliseconds>(
                                                        offline_after_, std::chrono::minutes(10))
                                                  : std::chrono::milliseconds(8000));
  ACS_LOGF("osdp.ctrl: controller reconfigured with %zu devices", cmd.devices.size());
}

// The new context starts every device offline and reports only those that come online: a device
// that was online before the reconfiguration and never answers again would stay online for the
// service. Once the offline time has passed, every device still not online is reported offline.
void Controller::CheckOfflineAfterReconfigure() {
  offline_check_at_.reset();
  if (ctx_ == nullptr) return;
  uint8_t mask[16];
  osdp_get_status_mask(ctx_, mask);
  for (const auto& [idx, id] : index_to_device_id_) {
    if (idx < 128 && ((mask[idx / 8] >> (idx % 8)) & 1) != 0) continue;
    ACS_LOGF("osdp.ctrl: device %lld has not answered since the reconfiguration; reported offline",
             (long long)id);
    OSDPEvent e;
    e.device_id = id;
    e.type = kEventNotification;
    e.data = NotificationEvent{kNotificationPDStatus, 0, 0};
    if (!events_.TryPush(std::move(e))) ACS_LOGF("osdp.ctrl: event queue full, dropping event");
  }
}

void Controller::HandleSetRespTimeout(const SetRespTimeoutCommand& cmd) {
  if (ctx_ == nullptr) {
    ACS_LOGF("osdp.ctrl: SetRespTimeout ignored (controller not configured) ms=%d", cmd.ms);
    return;
  }
  if (cmd.ms < 1) {
    ACS_LOGF("osdp.ctrl: SetRespTimeout invalid ms=%d", cmd.ms);
    return;
  }
  if (osdp_cp_set_resp_timeout(ctx_, cmd.ms) < 0) {
    ACS_LOGF("osdp.ctrl: SetRespTimeout rejected by libosdp ms=%d", cmd.ms);
    return;
  }
  ACS_LOGF("osdp.ctrl: applied CP response timeout ms=%d", cmd.ms);
}

void Controller::Cleanup() {
  if (cleaned_up_) return;
  cleaned_up_ = true;
  ReleaseContext();
  for (int ch : {kChannelPrimary, kChannelSecondary}) {
    auto it = bindings_.find(ch);
    if (it == bindings_.end()) continue;
    ChannelBinding* b = it->second.get();
    if (b->adapter) {
      b->adapter->Stop();
    } else if (b->port) {
      b->port->Close().IgnoreError();  // the port is dropped: nothing is left to act on a failure
    }
    DeleteHandle(b->handle);
  }
  // The bindings themselves stay (without handles) so that queries after the end find no library
  // but never a dangling adapter.
  DeleteHandle(ctrl_handle_);
}

// ---- Sessions and raw access ----

// The session holds io_mu_ exclusively from here until its Close: a hand-over between two objects
// that the thread-safety analysis cannot follow, so neither end is checked.
Result<std::unique_ptr<ControllerSession>> Controller::BeginSessionForChannel(int channel_id)
    NO_THREAD_SAFETY_ANALYSIS {
  ChannelBinding* b = Binding(channel_id);
  if (b == nullptr || !b->adapter) {
    return FailedPreconditionError(Sprintf("raw transport unavailable on channel %d", channel_id));
  }
  io_mu_.Lock();
  // A frame the loop sent may still await its reply. The session begins once that exchange has
  // ended, its reply taken as the loop takes it (a card read in it is delivered) or its time-out
  // run: otherwise the reply would be lost to the loop and read as the answer to the session's
  // first frame.
  if (ctx_ != nullptr) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(osdp_cp_get_resp_timeout(ctx_)) +
                       kSessionFinishMargin;
    while (osdp_cp_finish_exchanges(ctx_) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::unique_ptr<ControllerSession>(new ControllerSession(this, b));
}

ControllerSession::~ControllerSession() {
  Close().IgnoreError();
}  // a destructor has no one to report to

Status ControllerSession::Close() {
  std::call_once(close_once_, [this]() NO_THREAD_SAFETY_ANALYSIS {
    if (controller_ != nullptr) controller_->io_mu_.Unlock();
  });
  return Status();
}

IoResult ControllerSession::RawWrite(std::span<const uint8_t> data) {
  if (binding_ == nullptr || !binding_->adapter)
    return {0, FailedPreconditionError("raw transport unavailable")};
  return binding_->adapter->WriteBlocking(data);
}

int ControllerSession::RawRead(std::span<uint8_t> buf) {
  if (binding_ == nullptr || !binding_->adapter) return 0;
  return binding_->adapter->ReadFromBuffer(buf);
}

void ControllerSession::RawFlush() {
  if (binding_ != nullptr && binding_->adapter) binding_->adapter->Flush();
}

Status ControllerSession::SetBaudrate(int baud) {
  if (controller_ == nullptr || binding_ == nullptr)
    return FailedPreconditionError("nil controller session");
  if (baud == 0) {
    ACS_LOGF("osdp.ctrl: SetBaudrate baud=0; keeping current transport speed");
    return Status();
  }
  LinePort* port = binding_->port.get();
  if (port == nullptr) return InvalidArgumentError("nil port");
  if (baud < 1) return InvalidArgumentError(Sprintf("invalid baudrate: %d", baud));
  auto* ms = dynamic_cast<ModeSetter*>(port);
  if (ms == nullptr) {
    return FailedPreconditionError(
        Sprintf("port does not support SetMode (%s)", port->TypeName().c_str()));
  }
  SerialMode m = Mode8N1(baud);
  return ms->SetMode(&m);
}

Status ControllerSession::WaitTransportReady(std::chrono::nanoseconds timeout) {
  if (binding_ == nullptr || !binding_->port) return Status();
  if (auto* w = dynamic_cast<ReadyWaiter*>(binding_->port.get())) return w->WaitReady(timeout);
  return Status();
}

Status Controller::SetBaudrateForChannel(int channel_id, int baud) {
  ACS_LOGF("osdp.ctrl: SetBaudrate start baud=%d channel=%d; pausing CP loop", baud, channel_id);
  auto s = BeginSessionForChannel(channel_id);
  if (!s.ok()) return s.status();
  Status r = (*s)->SetBaudrate(baud);
  (*s)->Close().IgnoreError();  // the baud change's own result is the one returned
  ACS_LOGF("osdp.ctrl: SetBaudrate finish baud=%d channel=%d; resuming CP loop", baud, channel_id);
  return r;
}

Status Controller::SetReadTimeout(std::chrono::nanoseconds timeout) {
  if (!port_) return InvalidArgumentError("nil port");
  auto* r = dynamic_cast<ReadTimeoutSetter*>(port_.get());
  if (r == nullptr) {
    return FailedPreconditionError(
        Sprintf("port does not support SetReadTimeout (%s)", port_->TypeName().c_str()));
  }
  return r->SetReadTimeout(timeout);
}

void Controller::SetRXActivitySink(SerialAdapter::ActivitySink sink) {
  for (int ch : {kChannelPrimary, kChannelSecondary}) {
    if (ChannelBinding* b = Binding(ch); b && b->adapter) b->adapter->SetRxActivitySink(sink);
  }
}

Result<bool> Controller::IsOnline(int64_t device_id) {
  WriterMutexLock io(io_mu_);
  if (ctx_ == nullptr) return FailedPreconditionError("controller not configured");
  auto idx = IndexOf(device_id);
  if (!idx) return NotFoundError(Sprintf("unknown device id %lld", (long long)device_id));
  if (*idx >= 128) return false;
  uint8_t mask[16];
  osdp_get_status_mask(ctx_, mask);
  return ((mask[*idx / 8] >> (*idx % 8)) & 1) != 0;
}

IoResult Controller::RawWrite(std::span<const uint8_t> data) {
  ChannelBinding* b = Binding(kChannelPrimary);
  if (b == nullptr || !b->adapter) return {0, FailedPreconditionError("raw transport unavailable")};
  return b->adapter->Write(data);
}

int Controller::RawRead(std::span<uint8_t> buf) {
  ChannelBinding* b = Binding(kChannelPrimary);
  if (b == nullptr || !b->adapter) return 0;
  return b->adapter->ReadFromBuffer(buf);
}

void Controller::RawFlush() {
  ChannelBinding* b = Binding(kChannelPrimary);
  if (b != nullptr && b->adapter) b->adapter->Flush();
}

}  // namespace acs::osdpsvc::osdp
