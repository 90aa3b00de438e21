// The follow-up of address changes whose outcome the back end never heard.
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

using json::Json;

void LineMaintenance::CheckMarkedAddresses() {
  for (const DeviceDTO& d : rt_.SnapshotDevices()) {
    if (!d.props.is_object()) continue;
    auto it = d.props.find("addressCheck");
    if (it == d.props.end() || !it->is_object()) continue;
    const Json& mark = *it;
    // A mark that names where the reader is leaves nothing to check.
    if (mark.contains("readerAt")) continue;
    auto num = [&](const char* k) {
      auto v = mark.find(k);
      return v != mark.end() && v->is_number_integer() ? v->get<int64_t>() : int64_t(-1);
    };
    const int64_t old_addr = num("oldOsdpAddr"), new_addr = num("newOsdpAddr");
    auto t = mark.find("traceId");
    const std::string trace = t != mark.end() && t->is_string() ? t->get<std::string>() : "";
    if (trace.empty() || !osdpaddr::Valid(old_addr) || !osdpaddr::Valid(new_addr) ||
        old_addr == new_addr)
      continue;
    {
      MutexLock l(check_mu_);
      if (checks_done_.count(trace) || !checks_running_.insert(trace).second) continue;
    }
    const int64_t id = d.device_id;
    Spawn([this, id, old_addr, new_addr, trace](const CancelToken& stop) {
      CheckAddress(id, old_addr, new_addr, trace, stop);
      MutexLock l(check_mu_);
      checks_running_.erase(trace);
    });
  }
}

void LineMaintenance::CheckAddress(int64_t device_id, int64_t old_addr, int64_t new_addr,
                                   const std::string& trace_id, const CancelToken& stop) {
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  Commander* ctrl = rt_.ctrl();
  osdpsvc::osdp::Controller* raw = ctrl ? ctrl->Line() : nullptr;
  if (!d || raw == nullptr) return;
  OutcomeOnExit outcome;
  // When the line is free: a busy line is asked again at the next call.
  HeldLineOp op(rt_.BeginLineOperation(d->line_no, "address_check"));
  if (!op->started) return;
  const Selection sel = rt_.CurrentSelection();
  auto found = IdentifyOnLine(
      raw, d->line_no, {static_cast<int>(old_addr), static_cast<int>(new_addr)}, op->token, stop);
  if (!found.ok()) {
    ACS_LOGF("address_check: deviceId=%lld not read: %s", static_cast<long long>(device_id),
             found.status().message().c_str());
    return;
  }
  // The device is the one that answers with its serial number; without a known serial number,
  // whatever answers.
  const std::optional<int64_t> serial =
      d->passport && d->passport->serial_number ? d->passport->serial_number : std::nullopt;
  auto there = [&](int64_t a) {
    auto it = found->find(static_cast<int>(a));
    if (it == found->end()) return false;
    if (!serial) return true;
    return it->second && int64_t{it->second->serial_number} == *serial;
  };
  const bool at_old = there(old_addr), at_new = there(new_addr);
  ACS_LOGF("address_check: deviceId=%lld old_addr=%lld (%s) new_addr=%lld (%s)",
           static_cast<long long>(device_id), static_cast<long long>(old_addr),
           at_old ? "answers" : "silent", static_cast<long long>(new_addr),
           at_new ? "answers" : "silent");
  if (at_old == at_new) return;  // neither (or both, not to be told apart): asked again later
  Json r =
      Json::object({{"deviceId", device_id},
                    {"componentType", "device"},
                    {"cmdType", "change_address"},
                    {"lineNo", d->line_no},
                    {"oldAddress", old_addr},
                    {"newAddress", new_addr},
                    {"addressCheck", Json::object({{"foundAt", at_new ? new_addr : old_addr}})}});
  if (at_new) {
    // The reader took the change: the tables and the line follow it now, unless another device
    // of the line has that address (then the back end keeps the record where it was, marked).
    bool taken = false;
    for (const DeviceDTO& other : sel.devices) {
      taken = taken || (other.device_id != device_id && other.line_no == d->line_no &&
                        other.osdp_addr == new_addr);
    }
    if (!taken && d->osdp_addr != new_addr) {
      if (auto patched = rt_.PatchDeviceRuntime(device_id, d->line_no, new_addr)) {
        if (Status st = rt_.ApplyConfig(); !st.ok()) {
          ACS_LOGF("address_check: deviceId=%lld reconfigure failed: %s",
                   static_cast<long long>(device_id), st.message().c_str());
        }
        PublishMoved(*patched);
      }
    }
    r["status"] = "ok";
  } else {
    r["status"] = "error";
    r["error"] = Sprintf("the reader did not move: it answers at address %lld",
                         static_cast<long long>(old_addr));
  }
  {
    MutexLock l(check_mu_);
    checks_done_.insert(trace_id);
  }
  outcome.Add([this, trace_id, r] { rt_.PublishDeviceCmdResult(trace_id, r); });
}

}  // namespace acs::osdpsvc::service
