// The bus discovery job ("discover", "discover_cancel").
#include <algorithm>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;

// The clamp works on the 64-bit value and the narrowing comes after it. 4294967301 thus becomes
// kMaxBusAddr; narrowed first, it would wrap to 5 and pass as a valid address. Negative values
// become 0.
int ClampBusAddr(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, discovery::kMaxBusAddr));
}

}  // namespace

// A key is left out when its value is unknown, so a missing "baudrate" or "serialNumber" does not
// mean zero. "passport" is the exception: without a PDID it is still there, as an empty object.
// The outer serial number and the one in the passport come from separate fields, so either can
// appear alone.
Json DetectedDevicePayload(const discovery::DetectedDevice& d) {
  Json j = Json::object({{"osdpAddr", d.osdp_addr}});
  if (d.baudrate != 0) j["baudrate"] = d.baudrate;
  if (!d.discovery_via.empty()) j["discoveryVia"] = d.discovery_via;
  if (d.serial_number) j["serialNumber"] = *d.serial_number;
  Json passport = Json::object();
  if (d.pdid) {
    passport["vendorCode"] = d.pdid->vendor_code;
    passport["model"] = d.pdid->model;
    passport["version"] = d.pdid->version;
    passport["serialNumber"] = d.pdid->serial_number;
    passport["fwVersion"] = d.pdid->firmware_version;
  }
  j["passport"] = passport;
  return j;
}

void LineMaintenance::HandleDiscoverCommand(const std::string& topic, const std::string& cmd_type,
                                            const Json& params) {
  if (cmd_type != "discover" && cmd_type != "discover_cancel") return;
  // An empty request is dropped with a log line and no event. Other shapes, an array or a string
  // included, go on to the decoder.
  if (params.is_null() || (params.is_object() && params.empty())) {
    ACS_LOGF("discover: missing params topic=%s type=%s", topic.c_str(), cmd_type.c_str());
    return;
  }
  auto p = DecodeDiscoverParams(params);
  if (!p.ok()) {
    ACS_LOGF("discover: params decode failed topic=%s err=%s", topic.c_str(),
             p.status().message().c_str());
    return;
  }
  // The cancel is carried out in this call while the scan goes to Spawn, so a cancel need not wait
  // behind the scan it is meant to end.
  if (cmd_type == "discover_cancel") return DiscoverCancel(p->line_no);
  // The lambda needs its own copy, since `p` is gone once this handler returns.
  DiscoverParams dp = *p;
  Spawn([this, dp](const CancelToken& stop) { Discover(dp, stop); });
}

Result<discovery::RunConfig> LineMaintenance::DiscoveryRunConfig(const DiscoverParams& p) const {
  Selection sel = rt_.CurrentSelection();
  if (sel.line_a.line_no == 0) return FailedPreconditionError("selection is empty");
  const std::string mode(text::TrimSpace(p.mode));
  // Line B is taken when its number matches and line A does not carry the same number. Otherwise
  // line A's settings apply, even if the number matches neither line. The reference points into
  // the local `sel`.
  const LineDTO& line =
      (sel.line_b && p.line_no == sel.line_b->line_no && p.line_no != sel.line_a.line_no)
          ? *sel.line_b
          : sel.line_a;
  discovery::RunConfig c;
  c.line_no = p.line_no;
  int64_t baud = line.baudrate;
  const bool can_change = LineSupportsBaudrate(line);
  // A line with a fixed speed may have none configured and then counts as 9600. A line that can
  // change its speed gets no such default and is refused by the next check.
  if (!can_change && baud < 1) baud = 9600;
  if (baud < 1 || baud > INT32_MAX) return InvalidArgumentError("invalid configured baudrate");
  c.current_baud = static_cast<int>(baud);
  c.response_timeout =
      std::chrono::milliseconds(sel.read_timeout_ms >= 1 ? sel.read_timeout_ms : 200);
  // Addresses and serial numbers already taken on this line. A device without a serial number in
  // its passport adds its address alone; devices of the other line are skipped, because the same
  // address may be in use there too.
  for (const DeviceDTO& d : sel.configured) {
    if (d.line_no != p.line_no) continue;
    c.known_addrs[static_cast<int>(d.osdp_addr)] = true;
    if (d.passport && d.passport->serial_number) {
      auto s = static_cast<uint64_t>(*d.passport->serial_number);
      c.known_serials[s] = true;
      c.known_serial_addrs[s] = static_cast<int>(d.osdp_addr);
    }
  }
  c.probe_baudrates = p.probe_baudrates.empty() ? DefaultDiscoveryBaudrates() : p.probe_baudrates;
  // This overrides even a list given by the caller: a request for 9600 and 115200 on a line fixed
  // at 38400 probes 38400 alone.
  if (!can_change) c.probe_baudrates = {c.current_baud};
  if (mode == "free_scan") {
    // Both bounds are clamped before they are compared, so -5 to 10 is scanned as 0 to 10, while
    // 20 to 10 is refused. A missing bound opens the range to that end.
    c.addr_start = ClampBusAddr(p.addr_start.value_or(0));
    c.addr_end = ClampBusAddr(p.addr_end.value_or(discovery::kMaxBusAddr));
    if (c.addr_start > c.addr_end) {
      return InvalidArgumentError(
          Sprintf("invalid free_scan range %d-%d", c.addr_start, c.addr_end));
    }
  } else {
    c.addr_start = 0;
    c.addr_end = discovery::kMaxBusAddr;
  }
  c.assign_start = (mode == "dalv" && p.assign_start) ? ClampBusAddr(*p.assign_start) : 2;
  c.inter_packet_gap = std::chrono::milliseconds(50);
  c.baud_settle = std::chrono::milliseconds(150);
  c.collect_window = std::chrono::seconds(3);
  const int64_t line_no = p.line_no;
  RuntimeState* rt = &rt_;
  // The callback is used after this function has returned, so it holds the line number by value
  // and a pointer to the runtime state instead of references to locals. The runtime state must
  // outlive the configuration.
  c.to_wire_addr = [rt, line_no](int addr) {
    return static_cast<int>(rt->ToWireAddr(line_no, addr));
  };
  return c;
}

// Runs one scan from start to end in the calling thread. It checks line and mode, claims the line,
// builds the configuration and then hands control to discovery::Service, which reports back
// through on_progress. Every exit after the line check leaves one closing event: busy, failed,
// cancelled or done.
void LineMaintenance::Discover(const DiscoverParams& p, const CancelToken& stop) {
  const std::string& inst = rt_.instance_id();
  const int64_t line = p.line_no;
  const char* mode = p.mode.c_str();
  if (line != rt_.line_a() && (rt_.LineB() == 0 || line != rt_.LineB())) {
    ACS_LOGF("discover: ignore instance=%s line=%lld mode=%s lines=[%lld,%lld]", inst.c_str(),
             static_cast<long long>(line), mode, static_cast<long long>(rt_.line_a()),
             static_cast<long long>(rt_.LineB()));
    return;
  }
  // Locals are destroyed in reverse order, so this one, declared before `op`, goes after it. The
  // closing events kept here therefore follow the end of the line operation; declared below `op`,
  // they would precede it.
  OutcomeOnExit outcome;
  // Keys in `data` win over the common lineNo and mode. A closing event is queued in `outcome`
  // with copies of its type and data, since both are gone by the time it is published; other
  // events go out at once.
  auto event = [&](const std::string& type, Json data) {
    Json d = Json::object({{"lineNo", line}, {"mode", p.mode}});
    for (auto& [k, v] : data.items()) d[k] = v;
    if (!IsLastWord(type)) return rt_.PublishInstanceEvent(type, d);
    outcome.Add([this, type, d] { rt_.PublishInstanceEvent(type, d); });
  };
  if (p.mode != "free_scan" && p.mode != "dalv") {
    event("discover_failed", Json::object({{"error", "unsupported discovery mode"}}));
    return;
  }
  HeldLineOp op(rt_.BeginLineOperation(line, "discover"));
  if (!op->started) {
    ACS_LOGF("discover: busy instance=%s line=%lld mode=%s active_kind=%s active_line=%lld",
             inst.c_str(), static_cast<long long>(line), mode, op->busy_kind.c_str(),
             static_cast<long long>(op->busy_line));
    event("discover_busy",
          Json::object({{"busyKind", op->busy_kind}, {"busyLineNo", op->busy_line}}));
    return;
  }
  osdpsvc::osdp::Controller* raw = rt_.ctrl() ? rt_.ctrl()->Line() : nullptr;
  if (raw == nullptr) {
    ACS_LOGF("discover: raw unsupported instance=%s line=%lld mode=%s ctrl=%s", inst.c_str(),
             static_cast<long long>(line), mode, rt_.ctrl() ? "no-op controller" : "none");
    event("discover_failed",
          Json::object({{"error", "controller does not support raw discovery"}}));
    return;
  }
  // The configuration is built while the line is already claimed. "discover_started" follows only
  // when it succeeds, so a failure up to here shows a closing event without a start.
  auto cfg = DiscoveryRunConfig(p);
  if (!cfg.ok()) {
    ACS_LOGF("discover: config failed instance=%s line=%lld mode=%s err=%s", inst.c_str(),
             static_cast<long long>(line), mode, cfg.status().message().c_str());
    event("discover_failed", Json::object({{"error", cfg.status().message()}}));
    return;
  }
  event("discover_started", Json::object({{"probeBaudrates", cfg->probe_baudrates},
                                          {"addrStart", cfg->addr_start},
                                          {"addrEnd", cfg->addr_end},
                                          {"assignStart", cfg->assign_start},
                                          {"knownAddrs", cfg->known_addrs.size()}}));
  ACS_LOGF(
      "discover: start instance=%s line=%lld mode=%s currentBaud=%d probes=%s range=%d-%d "
      "assign_start=%d known=%zu",
      inst.c_str(), static_cast<long long>(line), mode, cfg->current_baud,
      IntList(cfg->probe_baudrates).c_str(), cfg->addr_start, cfg->addr_end, cfg->assign_start,
      cfg->known_addrs.size());
  CancelToken op_token = op->token;
  // Two sources can end the scan: the token of the line operation, which belongs to the claim that
  // DiscoverCancel addresses, and the token Spawn gave the job.
  cfg->is_cancelled = [op_token, stop] { return op_token.cancelled() || stop.cancelled(); };
  cfg->on_progress = [&](const discovery::Progress& pr) {
    event("discover_progress", Json::object({{"phase", pr.phase},
                                             {"baudrate", pr.baudrate},
                                             {"addr", pr.addr},
                                             {"checked", pr.checked},
                                             {"found", pr.found},
                                             {"total", pr.total},
                                             {"baudIndex", pr.baud_index},
                                             {"baudTotal", pr.baud_total},
                                             {"message", pr.message}}));
    // A step that found a device leads to three messages: the progress event above,
    // "discover_detected", and the separate MQTT message of PublishDevDetected.
    if (!pr.device) return;
    Json dev = DetectedDevicePayload(*pr.device);
    event("discover_detected",
          Json::object({{"device", dev}, {"found", pr.found}, {"total", pr.total}}));
    PublishDevDetected(p, dev);
  };
  discovery::ControllerSessionProvider provider(raw);
  discovery::Service svc(&provider, *cfg);
  discovery::ScanResult r;
  if (p.mode == "free_scan") {
    r = svc.RunFreeScan();
  } else {
    r = svc.RunDALVScan();
  }
  // Cancellation is tested before the general error branch; in the other order a cancelled scan
  // would be announced as "discover_failed".
  if (discovery::IsCancelled(r.status)) {
    ACS_LOGF("discover: cancelled instance=%s line=%lld mode=%s", inst.c_str(),
             static_cast<long long>(line), mode);
    event("discover_cancelled", Json::object());
  } else if (!r.status.ok()) {
    ACS_LOGF("discover: failed instance=%s line=%lld mode=%s err=%s", inst.c_str(),
             static_cast<long long>(line), mode, r.status.message().c_str());
    event("discover_failed", Json::object({{"error", r.status.message()}}));
  } else {
    event("discover_done", Json::object({{"detected", r.devices.size()}}));
    ACS_LOGF("discover: done instance=%s line=%lld mode=%s detected=%zu", inst.c_str(),
             static_cast<long long>(line), mode, r.devices.size());
  }
}

// This only asks for the end of the scan. The answer here is "discover_cancel_requested"; Discover
// itself sends the closing event once the scan has returned. If no matching operation is active,
// there is a log line and no event.
void LineMaintenance::DiscoverCancel(int64_t line) {
  if (line != rt_.line_a() && (rt_.LineB() == 0 || line != rt_.LineB())) return;
  auto [accepted, kind] = rt_.CancelLineOperation(line, "discover");
  if (accepted) {
    ACS_LOGF("discover: cancel accepted instance=%s line=%lld mode=%s", rt_.instance_id().c_str(),
             static_cast<long long>(line), kind.c_str());
    rt_.PublishInstanceEvent("discover_cancel_requested",
                             Json::object({{"lineNo", line}, {"mode", kind}}));
  } else {
    ACS_LOGF("discover: cancel ignored instance=%s line=%lld active_op_mismatch",
             rt_.instance_id().c_str(), static_cast<long long>(line));
  }
}

void LineMaintenance::PublishDevDetected(const DiscoverParams& p, const Json& device) {
  if (!rt_.HasTransport()) return;
  Json payload = Json::object({{"lineNo", p.line_no}, {"mode", p.mode}});
  if (p.engage_now) payload["engageNow"] = true;
  // The message format takes a list, but each call carries one device, so devices are announced as
  // they are found. A failed publish is logged and the scan goes on.
  payload["devices"] = Json::array({device});
  const std::string topic = mqtt::topics::DeviceDetected(rt_.serial());
  if (Status st = rt_.PublishRaw(topic, MapEnvelope(rt_.serial(), payload), false); !st.ok()) {
    ACS_LOGF("dev_detected: mqtt publish error topic=%s err=%s", topic.c_str(),
             st.message().c_str());
  }
}

}  // namespace acs::osdpsvc::service
