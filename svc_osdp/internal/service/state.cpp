#include "svc_osdp/internal/service/state.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc {

RuntimeState::RuntimeState(Identity id, Selection sel, PublishFn publish,
                           std::shared_ptr<Commander> ctrl, std::shared_ptr<BackAPI> back)
    : id_(std::move(id)),
      publish_(std::move(publish)),
      ctrl_(std::move(ctrl)),
      back_(std::move(back)) {
  ApplySelection(std::move(sel));
}

RuntimeState::~RuntimeState() {
  // No delayed action runs once the destruction began.
  timers_.Stop();
}

// ---- Selection and tables ----

Selection RuntimeState::CurrentSelection() const {
  ReaderMutexLock l(mu_);
  return sel_;
}

int64_t RuntimeState::LineB() const {
  ReaderMutexLock l(mu_);
  return line_b_;
}

// Whether the selection changed does not matter here: it is in force either way.
void RuntimeState::ApplySelection(Selection sel) {
  (void)InstallSelection(std::move(sel), std::nullopt);
}

bool RuntimeState::ApplySelectionUnchangedSince(Selection sel, uint64_t seen) {
  return InstallSelection(std::move(sel), seen);
}

uint64_t RuntimeState::LocalChanges() const {
  ReaderMutexLock l(mu_);
  return local_changes_;
}

bool RuntimeState::InstallSelection(Selection sel, std::optional<uint64_t> unchanged_since) {
  std::map<int64_t, DeviceDTO> devs;
  std::map<std::string, BindingDTO> binds;
  for (const auto& b : sel.bindings)
    binds[BindingKey(b.device_id, b.component_type, b.component_dev_no)] = b;
  {
    WriterMutexLock l(mu_);
    if (unchanged_since && *unchanged_since != local_changes_) return false;
    // What the devices reported of themselves (capabilities, identity) stays known across a
    // reload whose slice does not carry it yet.
    for (auto* list : {&sel.devices, &sel.configured}) {
      for (auto& d : *list) {
        auto old = dev_by_id_.find(d.device_id);
        if (old == dev_by_id_.end()) continue;
        if (d.capabilities.empty()) d.capabilities = old->second.capabilities;
        if (!d.passport || !d.passport->Any()) d.passport = old->second.passport;
      }
    }
    for (const auto& d : sel.devices) devs[d.device_id] = d;
    line_b_ = sel.LineBNo();
    sel_ = std::move(sel);
    dev_by_id_ = devs;
    bindings_ = std::move(binds);
  }
  WriterMutexLock dl(dev_mu_);
  for (const auto& [id, d] : devs) dev_state_.try_emplace(id);
  return true;
}

Status RuntimeState::ApplyConfig() {
  Selection sel = CurrentSelection();
  // Secrets are resolved here, before any lock of the state is taken.
  std::vector<osdpline::DeviceConfig> list;
  std::map<int64_t, std::string> refused;
  for (const auto& d : sel.devices) {
    auto sec = SecureConfigForRuntime(d);
    if (!sec) {
      refused[d.device_id] = SecureConfigFromProps(d.props).mode_error;
      continue;
    }
    osdpline::DeviceConfig c;
    c.device_id = d.device_id;
    c.address = static_cast<int>(ToWireAddr(d.line_no, d.osdp_addr));
    if (sec->scbk) c.scbk = *sec->scbk;
    if (sec->pending_scbk) c.pending_scbk = *sec->pending_scbk;
    c.flags = sec->flags;
    list.push_back(std::move(c));
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  {
    WriterMutexLock l(mu_);
    refused_ = refused;
  }
  for (const auto& [id, why] : refused) {
    ACS_LOGF("secure: device not run deviceId=%lld reason=%s", static_cast<long long>(id),
             why.c_str());
  }
  ACS_LOGF("Config: reconfigure %zu devices (lines %lld,%lld paired=%s reserved=%s)", list.size(),
           static_cast<long long>(sel.line_a.line_no), static_cast<long long>(sel.LineBNo()),
           sel.paired ? "true" : "false", sel.reserved ? "true" : "false");
  if (sel.paired) {
    std::string port = text::TrimSpace(sel.serial_port);
    if (port.empty()) port = sel.line_a.port;
    PublishInstanceEvent("pair_polling_disabled",
                         Json::object({{"lines", Json::array({sel.line_a.line_no, sel.LineBNo()})},
                                       {"reserved", sel.reserved},
                                       {"port", port}}));
    if (HasTransport() && sel.line_b) {
      std::string request_id = std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
      Json pair = Json::object(
          {{"lineA", sel.line_a.line_no}, {"lineB", sel.line_b->line_no}, {"port", port}});
      std::string mode =
          text::TrimSpace(sel.line_a.mode).empty() ? "normal" : text::TrimSpace(sel.line_a.mode);
      if (text::EqualFold(mode, "reserved")) {
        PublishInstanceEvent("gateway_config_intent",
                             Json::object({{"requestId", request_id},
                                           {"pair", pair},
                                           {"mode", "reserved"},
                                           {"enabled", sel.line_a.enabled},
                                           {"baudrate", sel.line_a.baudrate}}));
      } else {
        int idx = 1;
        for (const LineDTO* l : {&sel.line_a, &*sel.line_b}) {
          PublishInstanceEvent("gateway_config_intent", Json::object({{"requestId", request_id},
                                                                      {"pair", pair},
                                                                      {"mode", "normal"},
                                                                      {"lineIndex", idx++},
                                                                      {"enabled", l->enabled},
                                                                      {"baudrate", l->baudrate}}));
        }
      }
    }
    PublishLineState(sel.line_a.line_no, sel.line_a.mode, "disabled", 0, std::nullopt);
    if (sel.line_b)
      PublishLineState(sel.line_b->line_no, sel.line_b->mode, "disabled", 0, std::nullopt);
    return Status::Ok();
  }
  osdpline::ReconfigureCommand rc;
  rc.devices = std::move(list);
  rc.baud = static_cast<int>(sel.line_a.baudrate);
  ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(0, rc));
  if (sel.read_timeout_ms > 0) {
    ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(
        0, osdpline::SetRespTimeoutCommand{static_cast<int>(sel.read_timeout_ms)}));
  }
  PublishComputedLineState(sel.line_a.line_no, sel.line_a.mode);
  if (sel.line_b) PublishComputedLineState(sel.line_b->line_no, sel.line_b->mode);
  return Status::Ok();
}

int64_t RuntimeState::ToWireAddr(int64_t line, int64_t addr) const {
  ReaderMutexLock l(mu_);
  if (sel_.reserved || !sel_.paired || line_b_ == 0) return addr;
  return line == line_b_ ? (addr | 0x80) : (addr & 0x7F);
}

std::optional<DeviceDTO> RuntimeState::SnapshotDevice(int64_t id) const {
  ReaderMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<BindingDTO> RuntimeState::SnapshotBinding(int64_t id, const std::string& type,
                                                        int64_t no) const {
  ReaderMutexLock l(mu_);
  auto it = bindings_.find(BindingKey(id, type, no));
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::vector<DeviceDTO> RuntimeState::SnapshotDevices() const {
  ReaderMutexLock l(mu_);
  std::vector<DeviceDTO> out;
  for (const auto& [id, d] : dev_by_id_) out.push_back(d);
  return out;
}

// What a device reports of itself holds at once for everything that reads the selection (a bus
// scan tells the configured reader from a stranger on its address by the serial number), not only
// after the next reload brings it back from the back end.
void RuntimeState::UpdatePassport(int64_t id, const DevicePassport& p) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it != dev_by_id_.end()) it->second.passport = p;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) d.passport = p;
    }
  }
}

void RuntimeState::UpdateCapabilities(int64_t id, const json::Json& caps) {
  Json copy = caps.is_object() ? caps : Json::object();
  WriterMutexLock l(mu_);
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) d.capabilities = copy;
    }
  }
  auto it = dev_by_id_.find(id);
  if (it != dev_by_id_.end()) it->second.capabilities = std::move(copy);
}

std::optional<RuntimeState::Patched> RuntimeState::PatchDeviceRuntime(int64_t id, int64_t line,
                                                                      int64_t addr) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return std::nullopt;
  ++local_changes_;
  Patched p{it->second, it->second};
  p.after.line_no = line;
  p.after.osdp_addr = addr;
  it->second = p.after;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) {
        d.line_no = line;
        d.osdp_addr = addr;
        break;
      }
    }
  }
  return p;
}

bool RuntimeState::OwnsLineNo(int64_t line) const {
  ReaderMutexLock l(mu_);
  return line >= 1 && (line == id_.line_a || (line_b_ > 0 && line == line_b_));
}

std::string RuntimeState::GetLineMode(int64_t line) const {
  ReaderMutexLock l(mu_);
  if (line == sel_.line_a.line_no && line != 0) return sel_.line_a.mode;
  if (sel_.line_b && line == sel_.line_b->line_no) return sel_.line_b->mode;
  return "";
}

void RuntimeState::LocalUpdateDeviceProps(int64_t id, const json::Json& props) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it == dev_by_id_.end()) return;
  ++local_changes_;
  it->second.props = props;
  for (auto* list : {&sel_.devices, &sel_.configured}) {
    for (auto& d : *list) {
      if (d.device_id == id) {
        d.props = props;
        break;
      }
    }
  }
}

// ---- Transport and freshness ----

void RuntimeState::ObserveTransportEvent(const std::string& transport, const std::string& target,
                                         const std::string& status, const std::string& cause,
                                         const std::string& details_json) {
  std::string st = text::TrimSpace(status);
  if (TransportStatusShieldActive() && st != "connected") return;
  Json details;
  if (!details_json.empty()) {
    auto parsed = json::ParseFirst(details_json);
    if (parsed.ok() && parsed->is_object()) details = *parsed;
  }
  WriterMutexLock l(transport_mu_);
  transport_available_ = st == "connected";
  transport_type_ = text::TrimSpace(transport);
  transport_target_ = text::TrimSpace(target);
  transport_cause_ = text::TrimSpace(cause);
  transport_state_ = st;
  transport_details_ = details;
}

void RuntimeState::MarkTransportConnected() {
  WriterMutexLock l(transport_mu_);
  transport_available_ = true;
  transport_state_ = "connected";
  transport_cause_.clear();
  transport_details_ = Json();
}

json::Json RuntimeState::TransportDetails() const {
  std::optional<osdpline::RedundancySnapshot> ring = ctrl_ ? ctrl_->RingSnapshot() : std::nullopt;
  ReaderMutexLock l(transport_mu_);
  Json out = Json::object();
  out["available"] = transport_available_;
  out["status"] = transport_state_;
  if (ring && static_cast<int>(ring->mode) != 0)
    out["available"] = ring->mode != osdpline::LineMode::kDown;
  if (!transport_type_.empty()) out["type"] = transport_type_;
  if (!transport_target_.empty()) out["target"] = transport_target_;
  if (!transport_cause_.empty()) out["cause"] = transport_cause_;
  if (transport_details_.is_object()) {
    for (auto it = transport_details_.begin(); it != transport_details_.end(); ++it)
      out[it.key()] = it.value();
  }
  return out;
}

void RuntimeState::MarkLineRX() {
  TimePoint now = Clock::now();
  int64_t b = LineB();
  WriterMutexLock l(line_mu_);
  line_last_rx_[id_.line_a] = now;
  if (b > 0) line_last_rx_[b] = now;
}

TimePoint RuntimeState::LineLastRXAt(int64_t line) const {
  ReaderMutexLock l(line_mu_);
  auto it = line_last_rx_.find(line);
  return it == line_last_rx_.end() ? TimePoint{} : it->second;
}

bool RuntimeState::HasFreshLineRX(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return false;
  TimePoint now = Clock::now();
  ReaderMutexLock l(line_mu_);
  for (const auto& [line, t] : line_last_rx_) {
    if (t != TimePoint{} && now - t < d) return true;
  }
  return false;
}

std::string RuntimeState::CurrentOperationalStatus() const {
  if (ShuttingDown()) return "offline";
  if (TransportStatusShieldActive()) return "ok";
  if (auto ring = ctrl_ ? ctrl_->RingSnapshot() : std::nullopt;
      ring && static_cast<int>(ring->mode) != 0) {
    return ring->mode == osdpline::LineMode::kDown ? "unavailable" : "ok";
  }
  {
    ReaderMutexLock l(transport_mu_);
    if (transport_available_) return "ok";
    if (HasTransport() && transport_state_.empty() && transport_type_.empty() &&
        transport_target_.empty() && transport_cause_.empty()) {
      return "ok";
    }
  }
  if (HasFreshLineRX(std::chrono::seconds(60))) return "ok";
  return "unavailable";
}

bool RuntimeState::LineHasPollTargets() const {
  ReaderMutexLock l(mu_);
  std::map<int64_t, bool> lines;
  if (sel_.line_a.line_no > 0) lines[sel_.line_a.line_no] = sel_.line_a.enabled;
  if (sel_.line_b && sel_.line_b->line_no > 0) lines[sel_.line_b->line_no] = sel_.line_b->enabled;
  for (const auto& d : sel_.devices) {
    auto it = lines.find(d.line_no);
    if (d.enabled && it != lines.end() && it->second) return true;
  }
  return false;
}

}  // namespace acs::osdpsvc
