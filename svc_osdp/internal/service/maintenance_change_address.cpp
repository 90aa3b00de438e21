// The address change job ("change_address").
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

using json::Json;

void LineMaintenance::HandleChangeAddress(const DeviceDTO& d, const Json& params,
                                          const std::string& trace_id) {
  const int64_t line = LenientInt(params, "lineNo"), addr = LenientInt(params, "osdpAddr"),
                id = d.device_id;
  Spawn([this, id, line, addr, trace_id](const CancelToken& stop) {
    ChangeAddress(id, line, addr, trace_id, stop);
  });
}

void LineMaintenance::ChangeAddress(int64_t device_id, int64_t line_no, int64_t new_addr,
                                    const std::string& trace_id, const CancelToken& stop) {
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  OutcomeOnExit outcome;
  // Set once the COMSET has gone out: a failure from then on leaves it open where the reader is.
  bool sent = false;
  // Addresses are written whenever they are known, 0 included; members left out are unknown.
  auto result = [&](const std::string& error, std::optional<int64_t> old_addr, int64_t new_a,
                    int64_t line) {
    Json r = Json::object({{"deviceId", device_id},
                           {"componentType", "device"},
                           {"cmdType", "change_address"},
                           {"status", error.empty() ? "ok" : "error"}});
    if (!error.empty()) r["error"] = error;
    if (!error.empty() && sent) r["addressOutcome"] = "unknown";
    if (line != 0) r["lineNo"] = line;
    if (old_addr) r["oldAddress"] = *old_addr;
    r["newAddress"] = new_a;
    if (!error.empty()) {
      ACS_LOGF("change_address: failed deviceId=%lld err=%s", static_cast<long long>(device_id),
               error.c_str());
    }
    outcome.Add([this, trace_id, r] { rt_.PublishDeviceCmdResult(trace_id, r); });
  };
  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return result("nil controller", std::nullopt, new_addr, 0);
  if (!d) return result("device not found in runtime", std::nullopt, new_addr, 0);
  auto fail = [&](const std::string& error) { result(error, d->osdp_addr, new_addr, d->line_no); };
  if (line_no < 1) return fail("lineNo must be > 0");
  // Logical addresses; a paired line's second half is reached through the wire address.
  if (!osdpaddr::ValidChange(new_addr))
    return fail(osdpaddr::RangeError("osdpAddr", osdpaddr::kChangeMax));
  if (line_no != d->line_no)
    return fail("physical address change is only supported on the current line");
  if (new_addr == d->osdp_addr) return fail("new address matches current address");
  HeldLineOp op(rt_.BeginLineOperation(d->line_no, "change_address"));
  if (!op->started) {
    return fail(Sprintf("line is busy with %s on %lld", op->busy_kind.c_str(),
                        static_cast<long long>(op->busy_line)));
  }
  CancelSource job(op->token);
  CancelRegistration on_stop(stop, [&job] { job.Cancel(); });
  const CancelToken cancel = job.token();
  if (cancel.cancelled()) return fail("address change cancelled");

  const int wire = static_cast<int>(rt_.ToWireAddr(d->line_no, new_addr));
  // The speed the COMSET carries: the line's own; a line that cannot change its speed and names
  // none takes the first discovery speed and accepts any speed in the reply.
  Selection sel = rt_.CurrentSelection();
  std::optional<LineDTO> ln;
  if (sel.line_a.line_no == d->line_no) {
    ln = sel.line_a;
  } else if (sel.line_b && sel.line_b->line_no == d->line_no) {
    ln = *sel.line_b;
  }
  if (!ln) return fail("line baudrate is unknown");
  int baud = 0;
  bool match_baud = false;
  if (ln->baudrate > 0 && ln->baudrate <= INT32_MAX) {
    baud = static_cast<int>(ln->baudrate);
    match_baud = LineSupportsBaudrate(*ln);
  } else if (LineSupportsBaudrate(*ln)) {
    return fail("line baudrate is unknown");
  } else {
    baud = DefaultDiscoveryBaudrates().front();
  }
  // The bus is asked first: a device the records do not know may answer at the address, and a
  // COMSET would then leave two devices there.
  if (osdpsvc::osdp::Controller* raw = ctrl->Line()) {
    auto there = IdentifyOnLine(raw, d->line_no, {static_cast<int>(new_addr)}, op->token, stop);
    if (!there.ok()) {
      return fail("address " + std::to_string(new_addr) +
                  " could not be checked on the bus: " + there.status().message());
    }
    if (auto it = there->find(static_cast<int>(new_addr)); it != there->end()) {
      std::string who = "a device";
      if (it->second) {
        who = Sprintf("a device (vendor %06X model %d serial %u)", it->second->vendor_code,
                      it->second->model, it->second->serial_number);
      }
      return fail(Sprintf("address %lld is taken on the bus: %s answers there",
                          static_cast<long long>(new_addr), who.c_str()));
    }
    if (cancel.cancelled()) return fail("address change cancelled");
  }
  auto q = rt_.SubscribeCOMSETWait(device_id);
  if (Status st =
          ctrl->SubmitCommand(device_id, osdpsvc::osdp::CommunicationSetCommand{wire, baud});
      !st.ok()) {
    rt_.UnsubscribeCOMSETWait(device_id, q);
    return fail(st.message());
  }
  sent = true;
  if (Status st =
          WaitForCOMSET(cancel, device_id, q, wire, baud, match_baud, std::chrono::seconds(5));
      !st.ok()) {
    // A COMSET the controller never sent leaves the reader where it was.
    if (st.code() == StatusCode::kFailedPrecondition) sent = false;
    return fail(st.message());
  }
  // The line layer polls the device at its new address from its COMSET reply on; the tables
  // follow here.
  sent = false;  // the reply came: the reader is at its new address
  auto patched = rt_.PatchDeviceRuntime(device_id, d->line_no, new_addr);
  if (!patched) return fail("runtime patch failed");
  PublishMoved(*patched);
  ACS_LOGF("change_address: runtime patched deviceId=%lld line=%lld old_addr=%lld new_addr=%lld",
           static_cast<long long>(device_id), static_cast<long long>(patched->after.line_no),
           static_cast<long long>(patched->before.osdp_addr),
           static_cast<long long>(patched->after.osdp_addr));
  result("", patched->before.osdp_addr, patched->after.osdp_addr, patched->after.line_no);
}

}  // namespace acs::osdpsvc::service
