/*
 * Installs the selection of lines and devices the process runs, turns it into controller commands
 * or announcements, and judges from transport reports, ring state and receive times whether the
 * line works. A selection enters through ApplySelection or its conditional twin; ApplyConfig later
 * reads it back and acts on it, so installing alone sends nothing to the controller. Most other
 * methods pass the call to a member that does its own locking. Two calls in a row may therefore
 * see different selections, which is why ApplyConfig works from a single copy.
 */
#include "svc_osdp/internal/service/state.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

// ops_ reads id_.line_a because the parameter id is already moved from. Its callbacks capture this
// and reach members declared after ops_, so they must not run before construction has finished.
RuntimeState::RuntimeState(Identity id, Selection sel, PublishFn publish,
                           std::shared_ptr<Commander> ctrl, std::shared_ptr<BackAPI> back)
    : id_(std::move(id)),
      publication_(std::move(publish)),
      ctrl_(std::move(ctrl)),
      back_(std::move(back)),
      ops_(
          id_.line_a, [this] { return LineB(); }, [this] { ScheduleRepublish(); }) {
  // Done in the body, once hw_ exists: installing a selection creates hardware states there.
  ApplySelection(std::move(sel));
}

RuntimeState::~RuntimeState() {
  // No delayed action runs once the destruction began.
  timers_.Stop();
}

// ---- Selection and tables ----

Selection RuntimeState::CurrentSelection() const { return tables_.CurrentSelection(); }

int64_t RuntimeState::LineB() const { return tables_.LineB(); }

// Whether the selection changed does not matter here: it is in force either way.
void RuntimeState::ApplySelection(Selection sel) {
  (void)InstallSelection(std::move(sel), std::nullopt);
}

// With seen at 4 and the count already at 5, nothing is installed and the newer local change stays
// in force.
bool RuntimeState::ApplySelectionUnchangedSince(Selection sel, uint64_t seen) {
  return InstallSelection(std::move(sel), seen);
}

uint64_t RuntimeState::LocalChanges() const { return tables_.LocalChanges(); }

bool RuntimeState::InstallSelection(Selection sel, std::optional<uint64_t> unchanged_since) {
  // An absent result means the change check refused the selection. Hardware states are created
  // after Install has returned, so the two locks are never nested.
  auto devs = tables_.Install(std::move(sel), unchanged_since);
  if (!devs) return false;
  hw_.Ensure(*devs);
  return true;
}

Status RuntimeState::ApplyConfig() {
  Selection sel = CurrentSelection();
  // Secrets are resolved here, before any lock of the state is taken.
  std::vector<osdpsvc::osdp::DeviceConfig> list;
  std::map<int64_t, std::string> refused;
  for (const auto& d : sel.devices) {
    // A refused device stays out of the list, while the others still run. The result carries no
    // reason, so the props are read again for the text that is recorded and logged.
    auto sec = SecureConfigForRuntime(d);
    if (!sec) {
      refused[d.device_id] = SecureConfigFromProps(d.props).mode_error;
      continue;
    }
    osdpsvc::osdp::DeviceConfig c;
    c.device_id = d.device_id;
    c.address = static_cast<int>(ToWireAddr(d.line_no, d.osdp_addr));
    // A missing key leaves the field at its default; the flags are copied either way.
    if (sec->scbk) c.scbk = *sec->scbk;
    if (sec->pending_scbk) c.pending_scbk = *sec->pending_scbk;
    c.flags = sec->flags;
    list.push_back(std::move(c));
  }
  // Sorting by id makes the command independent of the order of devices in the selection.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  // Recorded ahead of the paired branch, so refusals are known for a pair that is not polled too.
  tables_.SetRefused(refused);
  for (const auto& [id, why] : refused) {
    ACS_LOGF("secure: device not run deviceId=%lld reason=%s", static_cast<long long>(id),
             why.c_str());
  }
  ACS_LOGF("Config: reconfigure %zu devices (lines %lld,%lld paired=%s reserved=%s)", list.size(),
           static_cast<long long>(sel.line_a.line_no), static_cast<long long>(sel.LineBNo()),
           sel.paired ? "true" : "false", sel.reserved ? "true" : "false");
  // A pair returns from this branch without any controller command; the list built above serves
  // just for the count in the log.
  if (sel.paired) {
    std::string port = text::TrimSpace(sel.serial_port);
    if (port.empty()) port = sel.line_a.port;
    PublishInstanceEvent("pair_polling_disabled",
                         Json::object({{"lines", Json::array({sel.line_a.line_no, sel.LineBNo()})},
                                       {"reserved", sel.reserved},
                                       {"port", port}}));
    // The intent events need the full record of line B, whereas the event above makes do with its
    // number.
    if (HasTransport() && sel.line_b) {
      // Both events of normal mode carry this one id, which ties them together.
      std::string request_id = std::to_string(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
      Json pair = Json::object(
          {{"lineA", sel.line_a.line_no}, {"lineB", sel.line_b->line_no}, {"port", port}});
      std::string mode =
          text::TrimSpace(sel.line_a.mode).empty() ? "normal" : text::TrimSpace(sel.line_a.mode);
      // Line A's mode decides for the pair, ignoring case and outer blanks: " Reserved " takes
      // this branch, while a blank or any other mode is announced as "normal".
      if (text::EqualFold(mode, "reserved")) {
        // One event covers the pair, with line A's settings and no lineIndex.
        PublishInstanceEvent("gateway_config_intent",
                             Json::object({{"requestId", request_id},
                                           {"pair", pair},
                                           {"mode", "reserved"},
                                           {"enabled", sel.line_a.enabled},
                                           {"baudrate", sel.line_a.baudrate}}));
      } else {
        int idx = 1;
        // Line A goes out with lineIndex 1 and line B with 2, each with its own enabled flag and
        // baud rate.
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
  osdpsvc::osdp::ReconfigureCommand rc;
  rc.devices = std::move(list);
  rc.baud = static_cast<int>(sel.line_a.baudrate);
  // A failure here returns at once: no timeout is sent and no line state published. The controller
  // must exist for an unpaired selection.
  ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(0, rc));
  // Zero or a negative value leaves the controller's response timeout as it is.
  if (sel.read_timeout_ms > 0) {
    ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(
        0, osdpsvc::osdp::SetRespTimeoutCommand{static_cast<int>(sel.read_timeout_ms)}));
  }
  PublishComputedLineState(sel.line_a.line_no, sel.line_a.mode);
  if (sel.line_b) PublishComputedLineState(sel.line_b->line_no, sel.line_b->mode);
  return Status::Ok();
}

int64_t RuntimeState::ToWireAddr(int64_t line, int64_t addr) const {
  return tables_.ToWireAddr(line, addr);
}

// Returned by value, so the caller holds no lock and does not see later updates; take a new
// snapshot after changing the device.
std::optional<DeviceDTO> RuntimeState::SnapshotDevice(int64_t id) const {
  return tables_.Device(id);
}

std::optional<BindingDTO> RuntimeState::SnapshotBinding(int64_t id, const std::string& type,
                                                        int64_t no) const {
  return tables_.Binding(id, type, no);
}

std::vector<DeviceDTO> RuntimeState::SnapshotDevices() const { return tables_.Devices(); }

void RuntimeState::UpdatePassport(int64_t id, const DevicePassport& p) {
  tables_.UpdatePassport(id, p);
}

void RuntimeState::UpdateCapabilities(int64_t id, const json::Json& caps) {
  tables_.UpdateCapabilities(id, caps);
}

std::optional<RuntimeState::Patched> RuntimeState::PatchDeviceRuntime(int64_t id, int64_t line,
                                                                      int64_t addr) {
  return tables_.Patch(id, line, addr);
}

// Judged against the line A fixed at construction, not the one in the current selection.
bool RuntimeState::OwnsLineNo(int64_t line) const { return tables_.OwnsLineNo(id_.line_a, line); }

std::string RuntimeState::GetLineMode(int64_t line) const { return tables_.LineMode(line); }

void RuntimeState::LocalUpdateDeviceProps(int64_t id, const json::Json& props) {
  tables_.LocalUpdateProps(id, props);
}

// ---- Transport and freshness ----

void RuntimeState::ObserveTransportEvent(const std::string& transport, const std::string& target,
                                         const std::string& status, const std::string& cause,
                                         const std::string& details_json) {
  // While the shield is up, reports of trouble are dropped and the last recorded status stands;
  // "connected" still gets through.
  if (TransportStatusShieldActive() && text::TrimSpace(status) != "connected") return;
  Json details;
  if (!details_json.empty()) {
    // Text that does not parse, or parses to something other than an object, such as [1], leaves
    // the details empty; the event is recorded all the same.
    auto parsed = json::ParseFirst(details_json);
    if (parsed.ok() && parsed->is_object()) details = *parsed;
  }
  transport_.Observe(transport, target, status, cause, std::move(details));
}

void RuntimeState::MarkTransportConnected() { transport_.MarkConnected(); }

json::Json RuntimeState::TransportDetails() const {
  // A ring mode other than 0 overrides "available" from the transport's report; without a
  // controller, a snapshot or such a mode, the report stands.
  std::optional<osdpsvc::osdp::RedundancySnapshot> ring =
      ctrl_ ? ctrl_->RingSnapshot() : std::nullopt;
  Json out = transport_.Details();
  if (ring && static_cast<int>(ring->mode) != 0)
    out["available"] = ring->mode != osdpsvc::osdp::LineMode::kDown;
  return out;
}

// Both lines get the same timestamp, whichever of them received.
void RuntimeState::MarkLineRX() { receipts_.Mark(id_.line_a, LineB(), Clock::now()); }

TimePoint RuntimeState::LineLastRXAt(int64_t line) const { return receipts_.LastAt(line); }

bool RuntimeState::HasFreshLineRX(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return false;
  return receipts_.AnyWithin(d, Clock::now());
}

// The first source with a verdict wins, so the order matters: shutdown beats the shield, and a
// ring that is down gives "unavailable" even if a frame arrived a second ago.
std::string RuntimeState::CurrentOperationalStatus() const {
  if (ShuttingDown()) return "offline";
  if (TransportStatusShieldActive()) return "ok";
  if (auto ring = ctrl_ ? ctrl_->RingSnapshot() : std::nullopt;
      ring && static_cast<int>(ring->mode) != 0) {
    return ring->mode == osdpsvc::osdp::LineMode::kDown ? "unavailable" : "ok";
  }
  if (transport_.Available(HasTransport())) return "ok";
  // Last resort when the transport does not count as available: a frame received 45 seconds ago
  // still gives "ok", one from 61 seconds ago does not.
  if (HasFreshLineRX(std::chrono::seconds(60))) return "ok";
  return "unavailable";
}

bool RuntimeState::LineHasPollTargets() const { return tables_.HasPollTargets(); }

}  // namespace acs::osdpsvc::service
