// The controller's side of a ring line: the route manager's back end, channel moves, the echo taps
// and the ring queries.
#include "common/log/log.h"
#include "svc_osdp/internal/osdp/bridge.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::osdp {
namespace {
// Compared with a strict less-than in RingSnapshot, so a channel whose last reception is exactly 3
// s old no longer counts as receiving.
constexpr std::chrono::seconds kRxActiveWindow(3);
}  // namespace

// The taps test redundancy_ when data arrives, not when they are added, so wiring works with or
// without a manager in place. They capture this, so the controller must outlive any adapter that
// can still call them.
void Controller::WireRedundancyTaps() {
  for (int ch : {kChannelPrimary, kChannelSecondary}) {
    ChannelBinding* b = Binding(ch);
    if (b == nullptr || !b->adapter) continue;
    b->adapter->AddRxDataTap([this, ch](WallTime ts, Bytes data) {
      if (redundancy_) redundancy_->NoteRX(ch, ts, data);
    });
    b->adapter->AddTxDataTap([this, ch](WallTime ts, Bytes data) {
      if (redundancy_) redundancy_->NoteTX(ch, ts, data);
    });
  }
}

// A port that knows its connection state answers directly. For other ports, life is inferred from
// the adapter's read error count: the channel is dead from the call that notices a changed count
// until the window has passed without another change. With a 3 s window and a change noticed at 10
// s, it is dead at 12 s and alive again at 13 s.
bool Controller::EndpointAlive(int channel) {
  ChannelBinding* b = Binding(channel);
  if (b == nullptr || !b->port) return false;
  if (auto* c = dynamic_cast<ConnectionStateSource*>(b->port.get())) return c->IsConnected();
  const uint64_t errors = b->adapter ? b->adapter->StatsSnapshot().read_errors : 0;
  const auto window = redundancy_ ? redundancy_->config().endpoint_err_window
                                  : std::chrono::nanoseconds(std::chrono::seconds(3));
  const WallTime now = std::chrono::system_clock::now();
  MutexLock l(endpoint_mu_);
  if (last_read_errors_[channel] != errors) {
    last_read_errors_[channel] = errors;
    last_read_err_at_[channel] = now;
  }
  const WallTime at = last_read_err_at_[channel];
  // A default WallTime means no change of the count was ever noticed, which counts as alive.
  return at == WallTime() || now - at >= window;
}

std::optional<HealthSnapshot> Controller::PDHealthSnapshot() {
  WriterMutexLock io(io_mu_);
  if (ctx_ == nullptr) return std::nullopt;
  HealthSnapshot s;
  s.now_lib_ms = osdp_cp_now_ms(ctx_);
  s.resp_timeout_ms = osdp_cp_get_resp_timeout(ctx_);
  uint8_t mask[16];
  osdp_get_status_mask(ctx_, mask);
  for (const auto& [idx, id] : index_to_device_id_) {
    PDHealth h;
    h.device_id = id;
    // The mask holds 16 * 8 = 128 bits, one per PD index: index 10 is bit 2 of byte 1. A higher
    // index is reported offline instead of reading past the array.
    h.online = idx < 128 && ((mask[idx / 8] >> (idx % 8)) & 1) != 0;
    int streak = 0, ft = 0, ch = 0;
    int64_t link = 0, bus = 0, cmd = 0;
    // If the query fails, the device still enters the snapshot with its online bit, and the other
    // fields keep their defaults.
    if (PdHealth(ctx_, idx, &streak, &ft, &ch, &link, &bus, &cmd) == 0) {
      h.poll_timeout_streak = streak;
      h.transfer_in_progress = ft != 0;
      h.channel = ch;
      h.phy_link_tstamp = link;
      h.phy_bus_tstamp = bus;
      h.last_cmd_tstamp = cmd;
    }
    s.pds.push_back(h);
  }
  return s;
}

// An OK status says that the command was accepted, not that the device has changed channel.
Status Controller::SubmitMigration(int64_t device_id, int channel) {
  return SubmitCommand(device_id, SetPDChannelCommand{channel});
}

Status Controller::SubmitTransferAbort(int64_t device_id) {
  return SubmitCommand(device_id, FileTxCommand{0, true});
}

Status Controller::ApplySetPDChannel(int pd, int channel) {
  if (ctx_ == nullptr) return FailedPreconditionError("set PD channel: controller not configured");
  if (channel == 0) return InvalidArgumentError("set PD channel: invalid channel id 0");
  ChannelBinding* b = Binding(channel);
  if (b == nullptr) {
    return FailedPreconditionError(
        Sprintf("set PD channel: channel %d is not assembled on this controller", channel));
  }
  // Flushed before the library is pointed at this channel, so that leftovers there do not mix with
  // the device's first exchange. The flush has happened even if the library then refuses the move.
  if (b->adapter) b->adapter->Flush();
  if (SetPdChannel(ctx_, pd, channel, b->handle) < 0) {
    return FailedPreconditionError(
        Sprintf("set PD channel %d rejected by libosdp (file transfer in progress?)", channel));
  }
  ACS_LOGF("osdp.ctrl: PD index %d migrated to channel %d", pd, channel);
  return Status();
}

// Needs redundancy_ and ctx_ in place. A route that cannot be applied does not stop the others.
void Controller::RestoreRoutesAfterRebuild() {
  std::vector<int64_t> ids;
  for (const auto& [id, idx] : device_id_to_index_) ids.push_back(id);
  for (const auto& [id, ch] : redundancy_->PreserveRoutesForRebuild(ids)) {
    // Skipping primary routes relies on the rebuilt context starting its devices on that channel.
    if (ch == kChannelPrimary) continue;
    auto idx = IndexOf(id);
    ChannelBinding* b = Binding(ch);
    if (!idx || b == nullptr) continue;
    if (b->adapter) b->adapter->Flush();
    if (SetPdChannel(ctx_, *idx, ch, b->handle) >= 0) {
      ACS_LOGF("osdp.ctrl: PD index %d re-applied to channel %d after reconfigure", *idx, ch);
    } else {
      ACS_LOGF(
          "osdp.ctrl: route re-apply failed device=%lld channel=%d (the next reconcile adopts the "
          "library's channel)",
          (long long)id, ch);
    }
  }
}

// The pointer leads into redundancy_ and is valid only as long as that object lives.
BoundedQueue<RedundancyEvent>* Controller::RedundancyEvents() {
  return redundancy_ ? &redundancy_->Events() : nullptr;
}

bool Controller::AllowBroadcast() { return redundancy_ ? redundancy_->AllowBroadcast() : true; }

std::optional<std::string> Controller::RoutePort(int64_t device_id) {
  if (!redundancy_) return std::nullopt;
  auto ch = redundancy_->RouteChannel(device_id);
  // A device without a known route is also reported as primary; nullopt is kept for a controller
  // without a manager.
  return std::string(ch && *ch == kChannelSecondary ? "secondary" : "primary");
}

std::optional<RedundancySnapshot> Controller::RingSnapshot() {
  if (!redundancy_) return std::nullopt;
  // Read once, so both endpoints are filled from the same reading.
  const EndpointStates st = redundancy_->EndpointStatesNow();
  const WallTime now = std::chrono::system_clock::now();
  RedundancySnapshot s;
  s.mode = redundancy_->Mode();
  s.routes = redundancy_->Routes();
  auto fill = [&](int ch, RedundancyEndpointSnapshot& e, bool echo) {
    const int i = ch == kChannelSecondary ? 1 : 0;
    e.connected = st.alive[i];
    e.bus_alive = st.bus_alive[i];
    e.echo = echo;
    ChannelBinding* b = Binding(ch);
    if (b != nullptr && b->adapter) {
      e.stats = b->adapter->StatsSnapshot();
      const WallTime last = b->adapter->LastRxActivity();
      // A default WallTime stands for no reception yet. Requiring connected keeps an endpoint that
      // was just lost from showing as active on the strength of data received moments before.
      e.rx_active = e.connected && last != WallTime() && now - last < kRxActiveWindow;
    }
  };
  fill(kChannelPrimary, s.primary, st.echo_primary);
  fill(kChannelSecondary, s.secondary, st.echo_secondary);
  return s;
}

}  // namespace acs::osdpsvc::osdp
