#include "svc_osdp/internal/service/state.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc {

namespace {

bool IsKind(const std::string& kind, std::initializer_list<const char*> kinds) {
  std::string k = text::TrimSpace(kind);
  for (const char* c : kinds) {
    if (k == c) return true;
  }
  return false;
}
bool ConsumerShieldKind(const std::string& k) { return IsKind(k, {"discover"}); }
bool TransportShieldKind(const std::string& k) {
  return IsKind(k, {"discover", "fix_baud", "reload"});
}

template <typename Q>
void RemoveWaiter(std::map<int64_t, std::vector<std::shared_ptr<Q>>>& table, int64_t id,
                  const std::shared_ptr<Q>& q) {
  auto it = table.find(id);
  if (it == table.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), q), v.end());
  if (v.empty()) table.erase(it);
}

// The waiters of `id`, copied with the table's lock held, so that they are notified without it.
template <typename Q>
std::vector<std::shared_ptr<Q>> WaitersOf(
    const std::map<int64_t, std::vector<std::shared_ptr<Q>>>& table, int64_t id) {
  auto it = table.find(id);
  return it == table.end() ? std::vector<std::shared_ptr<Q>>{} : it->second;
}

template <typename Q, typename V>
void Notify(const std::vector<std::shared_ptr<Q>>& waiters, const V& value) {
  for (auto& q : waiters) q->TryPush(value);
}

}  // namespace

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

void RuntimeState::UpdatePassport(int64_t id, const DevicePassport& p) {
  WriterMutexLock l(mu_);
  auto it = dev_by_id_.find(id);
  if (it != dev_by_id_.end()) it->second.passport = p;
}

void RuntimeState::UpdateCapabilities(int64_t id, const json::Json& caps) {
  Json copy = caps.is_object() ? caps : Json::object();
  WriterMutexLock l(mu_);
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

// ---- Line operations ----

std::vector<int64_t> RuntimeState::ScopeLocked(int64_t line) const {
  int64_t b = LineB();
  if (line >= 1 && b >= 1 && (line == id_.line_a || line == b)) return {id_.line_a, b};
  return {line};
}

std::shared_ptr<RuntimeState::Op> RuntimeState::ActiveOpLocked() const {
  int64_t b = LineB();
  if (id_.line_a > 0) {
    if (auto it = active_ops_.find(id_.line_a); it != active_ops_.end()) return it->second;
  }
  if (b > 0) {
    if (auto it = active_ops_.find(b); it != active_ops_.end()) return it->second;
  }
  if (!active_ops_.empty()) return active_ops_.begin()->second;
  return nullptr;
}

bool RuntimeState::ResumeOpenLocked(TimePoint now) const {
  return resume_until_ != TimePoint{} && now < resume_until_;
}

RuntimeState::LineOp RuntimeState::BeginLineOperation(int64_t line, const std::string& kind) {
  LineOp out;
  out.release = [] {};
  std::shared_ptr<Op> op;
  {
    MutexLock l(op_mu_);
    auto scope = ScopeLocked(line);
    for (int64_t s : scope) {
      if (auto it = active_ops_.find(s); it != active_ops_.end()) {
        ACS_LOGF("line-op: busy request kind=%s line=%lld active_kind=%s active_line=%lld",
                 kind.c_str(), static_cast<long long>(line), it->second->kind.c_str(),
                 static_cast<long long>(it->second->line_no));
        out.busy_kind = it->second->kind;
        out.busy_line = it->second->line_no;
        return out;
      }
    }
    op = std::make_shared<Op>(Op{kind, line, std::make_shared<CancelSource>()});
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
    for (int64_t s : scope) active_ops_[s] = op;
  }
  ACS_LOGF("line-op: start kind=%s line=%lld", kind.c_str(), static_cast<long long>(line));
  out.started = true;
  out.token = op->cancel->token();
  auto done = std::make_shared<std::once_flag>();
  out.release = [this, op, done] {
    std::call_once(*done, [&] {
      {
        MutexLock l(op_mu_);
        op->cancel->Cancel();
        for (auto it = active_ops_.begin(); it != active_ops_.end();) {
          it = it->second == op ? active_ops_.erase(it) : std::next(it);
        }
        resume_until_ = Clock::now() + resume_window_;
        resume_from_kind_ = text::TrimSpace(op->kind);
        resume_line_no_ = op->line_no;
      }
      op_cv_.NotifyAll();
      ACS_LOGF("line-op: finish kind=%s line=%lld", op->kind.c_str(),
               static_cast<long long>(op->line_no));
      ScheduleRepublish();
    });
  };
  return out;
}

void RuntimeState::ScheduleRepublish() {
  timers_.After(resume_window_, [this] {
    PublishAllLineStates();
    PublishAllDevStates();
  });
}

std::pair<bool, std::string> RuntimeState::CancelLineOperation(int64_t line,
                                                               const std::string& kind) {
  MutexLock l(op_mu_);
  for (int64_t s : ScopeLocked(line)) {
    auto it = active_ops_.find(s);
    if (it == active_ops_.end()) continue;
    const auto& op = it->second;
    if (!kind.empty() && kind != op->kind) return {false, op->kind};
    ACS_LOGF("line-op: cancel request kind=%s line=%lld active_kind=%s", kind.c_str(),
             static_cast<long long>(line), op->kind.c_str());
    op->cancel->Cancel();
    return {true, op->kind};
  }
  return {false, ""};
}

PhaseStatus RuntimeState::CurrentPhaseStatus() {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked())
    return {"transition", text::TrimSpace(op->kind), false, op->line_no};
  TimePoint now = Clock::now();
  if (ResumeOpenLocked(now)) return {"transition", "resume_runtime", false, resume_line_no_};
  if (resume_until_ != TimePoint{}) {
    resume_until_ = TimePoint{};
    resume_from_kind_.clear();
    resume_line_no_ = 0;
  }
  return {};
}

std::optional<json::Json> RuntimeState::CurrentLineOperationStatus() const {
  MutexLock l(op_mu_);
  auto op = ActiveOpLocked();
  if (!op) return std::nullopt;
  return Json::object({{"active", true},
                       {"inProgress", true},
                       {"kind", op->kind},
                       {"lineNo", op->line_no},
                       {"temporaryBaud", IsKind(op->kind, {"discover", "fix_baud"})}});
}

bool RuntimeState::ConsumerStatusShieldActive() const {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked()) return ConsumerShieldKind(op->kind);
  return ResumeOpenLocked(Clock::now()) && ConsumerShieldKind(resume_from_kind_);
}

bool RuntimeState::TransportStatusShieldActive() const {
  MutexLock l(op_mu_);
  if (auto op = ActiveOpLocked()) return TransportShieldKind(op->kind);
  return ResumeOpenLocked(Clock::now()) && TransportShieldKind(resume_from_kind_);
}

bool RuntimeState::WaitLineFree(int64_t line, const CancelToken& cancel) {
  CancelRegistration reg(cancel, [this] {
    MutexLock l(op_mu_);
    op_cv_.NotifyAll();
  });
  MutexLock l(op_mu_);
  for (;;) {
    if (cancel.cancelled()) break;
    bool busy = false;
    for (int64_t s : ScopeLocked(line)) busy = busy || active_ops_.count(s) != 0;
    if (!busy) break;
    op_cv_.Wait(op_mu_);
  }
  return !cancel.cancelled();
}

Result<int64_t> RuntimeState::RuntimeTargetBaud(int64_t line) const {
  ReaderMutexLock l(mu_);
  if (sel_.paired) return int64_t{0};
  const LineDTO* ln = nullptr;
  if (line == 0 || line == sel_.line_a.line_no) {
    ln = &sel_.line_a;
  } else if (sel_.line_b && line == sel_.line_b->line_no) {
    ln = &*sel_.line_b;
  } else {
    return NotFoundError("line " + std::to_string(line) + " is not configured in selection");
  }
  if (ln->baudrate < 0 || (ln->baudrate == 0 && LineSupportsBaudrate(*ln))) {
    return InvalidArgumentError("invalid runtime baudrate for line " + std::to_string(ln->line_no));
  }
  return ln->baudrate;
}

Status RuntimeState::SyncRuntimeTargetBaud(int64_t line, const std::string& reason) {
  ACS_ASSIGN_OR_RETURN(int64_t baud, RuntimeTargetBaud(line));
  if (!ctrl_ || !ctrl_->CanSetBaud()) return Status::Ok();
  if (Status st = ctrl_->SetBaudrate(static_cast<int>(baud)); !st.ok()) {
    return Status(st.code(), "sync runtime baud line=" + std::to_string(line) +
                                 " reason=" + text::TrimSpace(reason) +
                                 " targetBaud=" + std::to_string(baud) + ": " + st.message());
  }
  MarkTransportConnected();
  ACS_LOGF("runtime-baud: synced line=%lld targetBaud=%lld reason=%s", static_cast<long long>(line),
           static_cast<long long>(baud), reason.c_str());
  return Status::Ok();
}

// ---- Waiters ----

std::shared_ptr<BoundedQueue<std::string>> RuntimeState::SubscribeCommWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<std::string>>(1);
  MutexLock l(wait_mu_);
  comm_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeCommWait(int64_t id,
                                       const std::shared_ptr<BoundedQueue<std::string>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(comm_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<COMSETSignal>> RuntimeState::SubscribeCOMSETWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<COMSETSignal>>(1);
  MutexLock l(wait_mu_);
  comset_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeCOMSETWait(int64_t id,
                                         const std::shared_ptr<BoundedQueue<COMSETSignal>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(comset_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>> RuntimeState::SubscribeMfgWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<osdpline::MfgReplyEvent>>(2);
  MutexLock l(wait_mu_);
  mfg_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgWait(
    int64_t id, const std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgAckWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<int>>(2);
  MutexLock l(wait_mu_);
  mfg_ack_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgAckWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_ack_waiters_, id, q);
}
std::shared_ptr<BoundedQueue<int>> RuntimeState::SubscribeMfgNakWait(int64_t id) {
  auto q = std::make_shared<BoundedQueue<int>>(2);
  MutexLock l(wait_mu_);
  mfg_nak_waiters_[id].push_back(q);
  return q;
}
void RuntimeState::UnsubscribeMfgNakWait(int64_t id, const std::shared_ptr<BoundedQueue<int>>& q) {
  MutexLock l(wait_mu_);
  RemoveWaiter(mfg_nak_waiters_, id, q);
}
void RuntimeState::NotifyCommWaiters(int64_t id, const std::string& comm) {
  std::vector<std::shared_ptr<BoundedQueue<std::string>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(comm_waiters_, id);
  }
  Notify(waiters, comm);
}
void RuntimeState::NotifyCOMSETWaiters(int64_t id, COMSETSignal s) {
  std::vector<std::shared_ptr<BoundedQueue<COMSETSignal>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(comset_waiters_, id);
  }
  Notify(waiters, s);
}
void RuntimeState::NotifyMfgWaiters(int64_t id, const osdpline::MfgReplyEvent& e) {
  std::vector<std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_waiters_, id);
  }
  Notify(waiters, e);
}
void RuntimeState::NotifyMfgAckWaiters(int64_t id, int arg1) {
  std::vector<std::shared_ptr<BoundedQueue<int>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_ack_waiters_, id);
  }
  Notify(waiters, arg1);
}
void RuntimeState::NotifyMfgNakWaiters(int64_t id, int arg1) {
  std::vector<std::shared_ptr<BoundedQueue<int>>> waiters;
  {
    MutexLock l(wait_mu_);
    waiters = WaitersOf(mfg_nak_waiters_, id);
  }
  Notify(waiters, arg1);
}

// ---- Outputs ----

Status RuntimeState::SubmitOutput(int64_t id, osdpline::OutputCommand cmd) {
  if (!ctrl_) return FailedPreconditionError("no controller");
  ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(id, cmd));
  // The device answers the query after the command (one queue per device), with the new state.
  const osdpline::StatusCommand query{osdpline::kStatusReportOutput};
  if (Status st = ctrl_->SubmitCommand(id, query); !st.ok()) {
    ACS_LOGF("OSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
             st.message().c_str());
  }
  const bool timed = (cmd.control_code == 5 || cmd.control_code == 6) && cmd.timer_count > 0;
  if (!timed) return Status::Ok();
  const auto after = std::chrono::milliseconds(int64_t{cmd.timer_count} * 100 + 200);
  timers_.After(after, [this, id, query] {
    if (Status st = ctrl_->SubmitCommand(id, query); !st.ok()) {
      ACS_LOGF("OSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
    }
  });
  return Status::Ok();
}

Status RuntimeState::Submit(int64_t id, osdpline::CommandPayload p) {
  if (auto* out = std::get_if<osdpline::OutputCommand>(&p)) return SubmitOutput(id, *out);
  if (!ctrl_) return FailedPreconditionError("no controller");
  return ctrl_->SubmitCommand(id, std::move(p));
}

// ---- Simulated timed outputs ----

std::optional<bool> RuntimeState::GetOutputState(int64_t id, int output) const {
  ReaderMutexLock l(dev_mu_);
  auto it = dev_state_.find(id);
  if (it == dev_state_.end()) return std::nullopt;
  auto o = it->second.outputs.find(output);
  if (o == it->second.outputs.end()) return std::nullopt;
  return o->second;
}

namespace {

osdpline::OutputCommand OutputCmd(int output, bool on) { return {output, on ? 2 : 1, 0}; }

}  // namespace

void RuntimeState::StartSimulation(int64_t id, const std::string& key,
                                   std::optional<bool> restore_hint, osdpline::CommandPayload start,
                                   std::function<osdpline::CommandPayload(std::optional<bool>)> end,
                                   std::chrono::milliseconds d) {
  if (!ctrl_ || d.count() <= 0) return;
  std::optional<bool> restore;
  {
    MutexLock l(sim_mu_);
    // A repeated simulation restores what was there before the first one.
    if (auto it = sims_.find(key); it != sims_.end()) restore = it->second.restore;
  }
  if (!restore) restore = restore_hint;
  // A start that cannot be queued changes nothing: a simulation already running on the key keeps
  // its end, so an output it switched on is still switched off.
  if (!Submit(id, std::move(start)).ok()) return;
  MutexLock l(sim_mu_);
  const uint64_t gen = ++sim_gen_;
  if (auto it = sims_.find(key); it != sims_.end()) {
    timers_.Cancel(it->second.timer);
    if (!restore) restore = it->second.restore;
  }
  Timers::Id timer = timers_.After(d, [this, key, gen, id, end = std::move(end)] {
    std::optional<bool> r;
    {
      MutexLock l(sim_mu_);
      auto it = sims_.find(key);
      if (it == sims_.end() || it->second.gen != gen) return;
      r = it->second.restore;
      sims_.erase(it);
    }
    if (Status st = Submit(id, end(r)); !st.ok()) {
      ACS_LOGF("timed output: restore submit failed deviceId=%lld err=%s",
               static_cast<long long>(id), st.message().c_str());
    }
  });
  sims_[key] = Sim{gen, timer, restore};
}

void RuntimeState::SimulateTimedOutput(int64_t id, int output, bool on,
                                       std::chrono::milliseconds d) {
  std::optional<bool> known = GetOutputState(id, output);
  StartSimulation(
      id, std::to_string(id) + "|out|" + std::to_string(output), known.value_or(!on),
      OutputCmd(output, on),
      [output](std::optional<bool> r) -> osdpline::CommandPayload {
        return OutputCmd(output, r.value_or(false));
      },
      d);
}

void RuntimeState::SimulateTimedBuzzer(int64_t id, int reader, std::chrono::milliseconds d) {
  // The tone runs on until the end command: on for 100 ms, no off time, repeated without end.
  // An on-time of 0 would be refused by readers.
  StartSimulation(
      id, std::to_string(id) + "|buz|" + std::to_string(reader), std::nullopt,
      osdpline::BuzzerCommand{reader, 2, 1, 0, 0},
      [reader](std::optional<bool>) -> osdpline::CommandPayload {
        return osdpline::BuzzerCommand{reader, 1, 0, 0, 0};
      },
      d);
}

void RuntimeState::SimulateTimedLED(int64_t id, int reader, int led, int color,
                                    std::chrono::milliseconds d) {
  auto steady = [reader, led](int c) {
    osdpline::LEDCommand cmd;
    cmd.reader_no = reader;
    cmd.led_no = led;
    cmd.permanent = osdpline::LEDColor{1, 1, 1, c, c, 0};
    return cmd;
  };
  StartSimulation(
      id, std::to_string(id) + "|led|" + std::to_string(reader) + "|" + std::to_string(led),
      std::nullopt, steady(color),
      [steady](std::optional<bool>) -> osdpline::CommandPayload { return steady(0); }, d);
}

// ---- Hardware state ----

DevHWState& RuntimeState::HWLocked(int64_t id) { return dev_state_[id]; }

void RuntimeState::TouchDevice(int64_t id) {
  WriterMutexLock l(dev_mu_);
  HWLocked(id).last_seen = Clock::now();
}
void RuntimeState::SetDeviceComm(int64_t id, const std::string& comm) {
  WriterMutexLock l(dev_mu_);
  HWLocked(id).comm = comm;
}
std::string RuntimeState::GetDeviceComm(int64_t id) const {
  ReaderMutexLock l(dev_mu_);
  auto it = dev_state_.find(id);
  if (it == dev_state_.end() || it->second.comm.empty()) return "unknown";
  return it->second.comm;
}
void RuntimeState::SetDeviceLinkStats(int64_t id, LinkStatsWindow w) {
  WriterMutexLock l(dev_mu_);
  HWLocked(id).link_stats = w;
}
bool RuntimeState::MarkQuery(int64_t id, bool DevHWState::*flag) {
  WriterMutexLock l(dev_mu_);
  DevHWState& s = HWLocked(id);
  if (s.*flag) return false;
  s.*flag = true;
  return true;
}
bool RuntimeState::MarkDidQueryLstat(int64_t id) {
  return MarkQuery(id, &DevHWState::did_query_lstat);
}

void RuntimeState::WantStatusQueries(int64_t id, bool inputs, bool outputs) {
  {
    WriterMutexLock l(dev_mu_);
    DevHWState& s = HWLocked(id);
    s.want_istat = s.want_istat || inputs;
    s.want_ostat = s.want_ostat || outputs;
  }
  SendStatusQueries(id, false);
}

void RuntimeState::SendStatusQueries(int64_t id, bool retry) {
  constexpr int kMaxTries = 3;
  bool istat = false, ostat = false;
  {
    WriterMutexLock l(dev_mu_);
    DevHWState& s = HWLocked(id);
    if (s.comm != "online") return;
    if (retry && s.status_query_tries >= kMaxTries) return;
    istat = s.want_istat && !s.got_istat;
    ostat = s.want_ostat && !s.got_ostat;
    if (!istat && !ostat) return;
    s.status_query_tries = retry ? s.status_query_tries + 1 : 0;
    if (istat) s.did_query_istat = true;
    if (ostat) s.did_query_ostat = true;
  }
  if (!ctrl_) return;
  if (istat) {
    if (Status st = ctrl_->SubmitCommand(id, osdpline::StatusCommand{osdpline::kStatusReportInput});
        !st.ok()) {
      ACS_LOGF("ISTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
    }
  }
  if (ostat) {
    if (Status st =
            ctrl_->SubmitCommand(id, osdpline::StatusCommand{osdpline::kStatusReportOutput});
        !st.ok()) {
      ACS_LOGF("OSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
    }
  }
}
void RuntimeState::ForgetStatusReports(int64_t id) {
  WriterMutexLock l(dev_mu_);
  DevHWState& s = HWLocked(id);
  s.got_istat = false;
  s.got_ostat = false;
  s.status_query_tries = 0;
}
DevHWState RuntimeState::HWState(int64_t id) const {
  ReaderMutexLock l(dev_mu_);
  auto it = dev_state_.find(id);
  return it == dev_state_.end() ? DevHWState{} : it->second;
}

}  // namespace acs::osdpsvc
