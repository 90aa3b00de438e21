#include "svc_osdp/internal/service/maintenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"

namespace acs::osdpsvc {

namespace {

using json::Json;

int ClampBusAddr(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, 0, discovery::kMaxBusAddr));
}

std::string IntList(const std::vector<int>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::to_string(v[i]);
  return s + "]";
}

Result<std::optional<int64_t>> OptInt(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::optional<int64_t>();
  if (!it->is_number_integer())
    return InvalidArgumentError(std::string(key) + " must be an integer");
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return InvalidArgumentError(std::string(key) + " is out of range");
  }
  return std::optional<int64_t>(it->get<int64_t>());
}

}  // namespace

const std::vector<int>& DefaultDiscoveryBaudrates() {
  static const std::vector<int> kBauds = {9600, 115200, 19200, 38400, 57600};
  return kBauds;
}

Result<DiscoverParams> DecodeDiscoverParams(const Json& params) {
  if (!params.is_object()) return InvalidArgumentError("params is not an object");
  DiscoverParams p;
  ACS_ASSIGN_OR_RETURN(auto line, OptInt(params, "lineNo"));
  p.line_no = line.value_or(0);
  if (auto it = params.find("mode"); it != params.end() && !it->is_null()) {
    if (!it->is_string()) return InvalidArgumentError("mode must be a string");
    p.mode = it->get<std::string>();
  }
  ACS_ASSIGN_OR_RETURN(p.addr_start, OptInt(params, "addrStart"));
  ACS_ASSIGN_OR_RETURN(p.addr_end, OptInt(params, "addrEnd"));
  ACS_ASSIGN_OR_RETURN(p.assign_start, OptInt(params, "assignStart"));
  if (auto it = params.find("probeBaudrates"); it != params.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidArgumentError("probeBaudrates must be a list of integers");
    for (const auto& b : *it) {
      if (!b.is_number_integer() || b.get<int64_t>() > INT32_MAX || b.get<int64_t>() < INT32_MIN) {
        return InvalidArgumentError("probeBaudrates must be a list of integers");
      }
      p.probe_baudrates.push_back(static_cast<int>(b.get<int64_t>()));
    }
  }
  if (auto it = params.find("engageNow"); it != params.end() && !it->is_null()) {
    if (!it->is_boolean()) return InvalidArgumentError("engageNow must be a boolean");
    p.engage_now = it->get<bool>();
  }
  return p;
}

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

LineMaintenance::LineMaintenance(RuntimeState& rt) : rt_(rt) {}

LineMaintenance::~LineMaintenance() { Stop(); }

void LineMaintenance::Spawn(std::function<void(const CancelToken&)> job) {
  MutexLock l(mu_);
  if (stopped_) return;
  // Tasks that have ended are joined here, so the list holds only running ones.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  CancelToken stop = stop_.token();
  tasks_.push_back({std::thread([job = std::move(job), stop, done] {
                      job(stop);
                      done->store(true);
                    }),
                    done});
}

void LineMaintenance::Stop() {
  std::vector<Task> tasks;
  {
    MutexLock l(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  stop_.Cancel();
  for (auto& t : tasks) t.thread.join();
}

void LineMaintenance::HandleDiscoverCommand(const std::string& topic, const std::string& cmd_type,
                                            const Json& params) {
  if (cmd_type != "discover" && cmd_type != "discover_cancel") return;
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
  if (cmd_type == "discover_cancel") return DiscoverCancel(p->line_no);
  DiscoverParams dp = *p;
  Spawn([this, dp](const CancelToken& stop) { Discover(dp, stop); });
}

Result<discovery::RunConfig> LineMaintenance::DiscoveryRunConfig(const DiscoverParams& p) const {
  Selection sel = rt_.CurrentSelection();
  if (sel.line_a.line_no == 0) return FailedPreconditionError("selection is empty");
  const std::string mode(text::TrimSpace(p.mode));
  const LineDTO& line =
      (sel.line_b && p.line_no == sel.line_b->line_no && p.line_no != sel.line_a.line_no)
          ? *sel.line_b
          : sel.line_a;
  discovery::RunConfig c;
  c.line_no = p.line_no;
  int64_t baud = line.baudrate;
  const bool can_change = LineSupportsBaudrate(line);
  if (!can_change && baud < 1) baud = 9600;
  if (baud < 1 || baud > INT32_MAX) return InvalidArgumentError("invalid configured baudrate");
  c.current_baud = static_cast<int>(baud);
  c.response_timeout =
      std::chrono::milliseconds(sel.read_timeout_ms >= 1 ? sel.read_timeout_ms : 200);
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
  if (!can_change) c.probe_baudrates = {c.current_baud};
  if (mode == "free_scan") {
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
  c.to_wire_addr = [rt, line_no](int addr) {
    return static_cast<int>(rt->ToWireAddr(line_no, addr));
  };
  return c;
}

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
  auto event = [&](const std::string& type, Json data) {
    Json d = Json::object({{"lineNo", line}, {"mode", p.mode}});
    for (auto& [k, v] : data.items()) d[k] = v;
    rt_.PublishInstanceEvent(type, d);
  };
  if (p.mode != "free_scan" && p.mode != "dalv") {
    event("discover_failed", Json::object({{"error", "unsupported discovery mode"}}));
    return;
  }
  auto op = rt_.BeginLineOperation(line, "discover");
  if (!op.started) {
    ACS_LOGF("discover: busy instance=%s line=%lld mode=%s active_kind=%s active_line=%lld",
             inst.c_str(), static_cast<long long>(line), mode, op.busy_kind.c_str(),
             static_cast<long long>(op.busy_line));
    event("discover_busy",
          Json::object({{"busyKind", op.busy_kind}, {"busyLineNo", op.busy_line}}));
    return;
  }
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{op.release};
  osdpline::Controller* raw = rt_.ctrl() ? rt_.ctrl()->Line() : nullptr;
  if (raw == nullptr) {
    ACS_LOGF("discover: raw unsupported instance=%s line=%lld mode=%s ctrl=%s", inst.c_str(),
             static_cast<long long>(line), mode, rt_.ctrl() ? "no-op controller" : "none");
    event("discover_failed",
          Json::object({{"error", "controller does not support raw discovery"}}));
    return;
  }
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
  CancelToken op_token = op.token;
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
  payload["devices"] = Json::array({device});
  const std::string topic = mqtt::topics::DeviceDetected(rt_.serial());
  if (Status st = rt_.PublishRaw(topic, MapEnvelope(rt_.serial(), payload), false); !st.ok()) {
    ACS_LOGF("dev_detected: mqtt publish error topic=%s err=%s", topic.c_str(),
             st.message().c_str());
  }
}

}  // namespace acs::osdpsvc

namespace acs::osdpsvc {

namespace {

// Waits `d` or until `cancel` fires; a non-positive duration succeeds at once.
Status WaitCtx(const CancelToken& cancel, std::chrono::milliseconds d) {
  if (d.count() <= 0) return Status();
  if (cancel.WaitFor(d)) return CancelledError("context canceled");
  return Status();
}

}  // namespace

Status LineMaintenance::WaitForDeviceComm(const CancelToken& cancel, int64_t id,
                                          const std::string& want,
                                          std::chrono::milliseconds timeout) {
  if (rt_.GetDeviceComm(id) == want) return Status();
  auto q = rt_.SubscribeCommWait(id);
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    std::shared_ptr<BoundedQueue<std::string>> q;
    ~Unsub() { rt.UnsubscribeCommWait(id, q); }
  } unsub{rt_, id, q};
  if (rt_.GetDeviceComm(id) == want) return Status();
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = q->PopFor(left, cancel);
    if (cancel.cancelled()) return CancelledError("context canceled");
    if (got && *got == want) return Status();
  }
  if (rt_.GetDeviceComm(id) == want) return Status();
  return DeadlineExceededError("timeout waiting for comm=" + want);
}

Status LineMaintenance::WaitForCOMSET(const CancelToken& cancel, int64_t id,
                                      const std::shared_ptr<BoundedQueue<COMSETSignal>>& q,
                                      int addr, int baud, bool match_baud,
                                      std::chrono::milliseconds timeout) {
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    const std::shared_ptr<BoundedQueue<COMSETSignal>>& q;
    ~Unsub() { rt.UnsubscribeCOMSETWait(id, q); }
  } unsub{rt_, id, q};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = q->PopFor(left, cancel);
    if (cancel.cancelled()) return CancelledError("context canceled");
    if (got && !got->refused.empty()) return FailedPreconditionError(got->refused);
    if (got && got->address == addr && (!match_baud || got->baud_rate == baud)) return Status();
  }
  return DeadlineExceededError(
      match_baud ? Sprintf("timeout waiting for com_set addr=%d baud=%d", addr, baud)
                 : Sprintf("timeout waiting for com_set addr=%d", addr));
}

void LineMaintenance::HandleFixBaudCommand(const Json& params) {
  if (params.is_null() || (params.is_object() && params.empty())) {
    ACS_LOGF("fix_baud: missing params instance=%s", rt_.instance_id().c_str());
    return;
  }
  auto p = DecodeDiscoverParams(params);
  if (!p.ok()) {
    ACS_LOGF("fix_baud: params decode failed instance=%s err=%s", rt_.instance_id().c_str(),
             p.status().message().c_str());
    return;
  }
  const int64_t line = p->line_no;
  std::vector<int> probes = p->probe_baudrates;
  Spawn([this, line, probes](const CancelToken& stop) { FixBaud(line, probes, stop); });
}

void LineMaintenance::FixBaud(int64_t line, const std::vector<int>& probes,
                              const CancelToken& stop) {
  auto event = [&](const std::string& type, Json data) {
    Json d = Json::object({{"lineNo", line}});
    for (auto& [k, v] : data.items()) d[k] = v;
    rt_.PublishInstanceEvent(type, d);
  };
  Commander* ctrl = rt_.ctrl();
  osdpline::Controller* raw = ctrl ? ctrl->Line() : nullptr;
  if (raw != nullptr && !raw->AllowBroadcast()) {
    ACS_LOGF("fix_baud: restricted line=%lld reason=split_mode", static_cast<long long>(line));
    return event("fix_baud_blocked", Json::object({{"reason", "line_split_broadcast_forbidden"}}));
  }
  if (ctrl == nullptr) {
    ACS_LOGF("fix_baud: failed line=%lld reason=nil_controller", static_cast<long long>(line));
    return event("fix_baud_failed", Json::object({{"error", "nil controller"}}));
  }
  if (probes.empty()) {
    ACS_LOGF("fix_baud: failed line=%lld reason=empty_probes", static_cast<long long>(line));
    return event("fix_baud_failed", Json::object({{"error", "probeBaudrates is empty"}}));
  }
  auto op = rt_.BeginLineOperation(line, "fix_baud");
  if (!op.started) {
    ACS_LOGF("fix_baud: busy line=%lld active_kind=%s active_line=%lld",
             static_cast<long long>(line), op.busy_kind.c_str(),
             static_cast<long long>(op.busy_line));
    return event("fix_baud_busy", Json::object({{"busyKind", op.busy_kind},
                                                {"busyLineNo", op.busy_line},
                                                {"requestedBy", "fix_baud"}}));
  }
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{op.release};
  // The job's waits end at a cancel of the operation and at a stop of the service.
  CancelSource job(op.token);
  CancelRegistration on_stop(stop, [&job] { job.Cancel(); });
  const CancelToken cancel = job.token();

  if (!ctrl->CanSetBaud()) {
    ACS_LOGF("fix_baud: unsupported line=%lld ctrl=no-op controller", static_cast<long long>(line));
    return event("fix_baud_unsupported",
                 Json::object({{"error", "controller does not support SetBaudrate"},
                               {"controllerType", "NoopCommander"}}));
  }
  Selection sel = rt_.CurrentSelection();
  int64_t target = 0;
  if (line == sel.line_a.line_no && line != 0) {
    target = sel.line_a.baudrate;
  } else if (sel.line_b && line == sel.line_b->line_no) {
    target = sel.line_b->baudrate;
  }
  if (target < 1 || target > INT32_MAX) {
    ACS_LOGF("fix_baud: failed line=%lld reason=invalid_target_baud lineA=%lld lineB=%lld",
             static_cast<long long>(line), static_cast<long long>(rt_.line_a()),
             static_cast<long long>(rt_.LineB()));
    return event("fix_baud_failed", Json::object({{"lineA", rt_.line_a()},
                                                  {"lineB", rt_.LineB()},
                                                  {"error", "invalid target baud for line"}}));
  }
  const int target_baud = static_cast<int>(target);
  struct Candidate {
    int64_t id;
    int64_t addr;
  };
  std::vector<Candidate> candidates;
  // Disabled devices are not polled, so they could never come online at a probe speed.
  for (const DeviceDTO& d : rt_.SnapshotDevices()) {
    if (d.line_no != line || !d.enabled || rt_.GetDeviceComm(d.device_id) == "online") continue;
    candidates.push_back({d.device_id, d.osdp_addr});
  }
  const int n_cand = static_cast<int>(candidates.size());
  event("fix_baud_started",
        Json::object(
            {{"targetBaud", target_baud}, {"probeBaudrates", probes}, {"candidates", n_cand}}));
  ACS_LOGF("fix_baud: start lineNo=%lld targetBaud=%d probes=%s candidates=%d",
           static_cast<long long>(line), target_baud, IntList(probes).c_str(), n_cand);
  if (candidates.empty()) {
    ACS_LOGF("fix_baud: done lineNo=%lld no_candidates", static_cast<long long>(line));
    return event("fix_baud_done", Json::object({{"targetBaud", target_baud},
                                                {"probeBaudrates", probes},
                                                {"candidates", 0},
                                                {"attempted", 0},
                                                {"verifiedOnline", 0}}));
  }

  // From the first speed change on, every way out puts the line back to its own speed, and the
  // line's instance events say when that failed.
  bool switched = false, restored = false;
  struct Restore {
    LineMaintenance* self;
    Commander* ctrl;
    int64_t line;
    int target;
    bool& switched;
    bool& restored;
    ~Restore() {
      if (!switched || restored) return;
      if (Status st = ctrl->SetBaudrate(target); !st.ok()) {
        ACS_LOGF("fix_baud: restore target baud failed lineNo=%lld targetBaud=%d err=%s",
                 static_cast<long long>(line), target, st.message().c_str());
        self->rt_.PublishInstanceEvent("fix_baud_failed",
                                       Json::object({{"lineNo", line},
                                                     {"phase", "restore_target_baud"},
                                                     {"targetBaud", target},
                                                     {"error", st.message()}}));
        return;
      }
      self->rt_.MarkTransportConnected();
      ACS_LOGF("fix_baud: line=%lld back at targetBaud=%d", static_cast<long long>(line), target);
    }
  } restore{this, ctrl, line, target_baud, switched, restored};

  const int probe_total = static_cast<int>(probes.size());
  std::set<int64_t> confirmed;
  int attempted = 0, online_detected = 0, comset_sent = 0, comset_confirmed = 0, comset_failed = 0,
      verified = 0;
  Json failures = Json::array();
  auto cancelled = [&](const char* where) {
    ACS_LOGF("fix_baud: cancelled line=%lld %s", static_cast<long long>(line), where);
    event("fix_baud_cancelled", Json::object());
  };
  auto progress = [&](const std::string& phase, Json members) {
    Json d = Json::object({{"phase", phase}});
    for (auto& [k, v] : members.items()) d[k] = v;
    event("fix_baud_progress", d);
  };

  for (int i = 1; i <= probe_total; ++i) {
    const int probe = probes[i - 1];
    if (cancel.cancelled()) return cancelled(Sprintf("before_probe index=%d", i).c_str());
    if (probe < 1) continue;
    const int done = static_cast<int>(confirmed.size());
    ACS_LOGF("fix_baud: probe start line=%lld baud=%d index=%d/%d done=%d/%d",
             static_cast<long long>(line), probe, i, probe_total, done, n_cand);
    Json base =
        Json::object({{"probeBaud", probe}, {"probeIndex", i}, {"probeTotal", probe_total}});
    auto with = [&](Json extra) {
      Json j = base;
      for (auto& [k, v] : extra.items()) j[k] = v;
      j["candidates"] = n_cand;
      j["doneDevices"] = static_cast<int>(confirmed.size());
      return j;
    };
    progress("probing", with(Json::object({{"targetBaud", target_baud}})));
    switched = true;
    if (Status st = ctrl->SetBaudrate(probe); !st.ok()) {
      ACS_LOGF("fix_baud: SetBaudrate(%d) failed: %s", probe, st.message().c_str());
      progress("probe_failed", with(Json::object({{"error", st.message()}})));
      continue;
    }
    rt_.MarkTransportConnected();
    if (!WaitCtx(cancel, std::chrono::seconds(1)).ok()) {
      return cancelled(Sprintf("during_baud_settle baud=%d", probe).c_str());
    }
    for (const Candidate& c : candidates) {
      if (cancel.cancelled()) return cancelled(Sprintf("during_candidates baud=%d", probe).c_str());
      if (confirmed.count(c.id)) continue;
      ++attempted;
      Json dev = Json::object({{"deviceId", c.id}, {"osdpAddr", c.addr}});
      auto dev_with = [&](const char* counter, int value) {
        Json j = dev;
        j[counter] = value;
        return with(j);
      };
      progress("candidate_wait_online", dev_with("attemptedOnlineChecks", attempted));
      if (!WaitForDeviceComm(cancel, c.id, "online", std::chrono::seconds(4)).ok()) {
        if (cancel.cancelled()) {
          return cancelled(
              Sprintf("waiting_online device=%lld baud=%d", static_cast<long long>(c.id), probe)
                  .c_str());
        }
        continue;
      }
      ++online_detected;
      progress("candidate_online", dev_with("onlineDetected", online_detected));
      const int wire = static_cast<int>(rt_.ToWireAddr(line, c.addr));
      auto q = rt_.SubscribeCOMSETWait(c.id);
      if (Status st =
              ctrl->SubmitCommand(c.id, osdpline::CommunicationSetCommand{wire, target_baud});
          !st.ok()) {
        rt_.UnsubscribeCOMSETWait(c.id, q);
        ACS_LOGF("fix_baud: COMSET failed deviceId=%lld probe=%d targetBaud=%d err=%s",
                 static_cast<long long>(c.id), probe, target_baud, st.message().c_str());
        failures.push_back(Json::object({{"deviceId", c.id},
                                         {"osdpAddr", c.addr},
                                         {"phase", "comset_send"},
                                         {"error", st.message()},
                                         {"probeBaud", probe}}));
        ++comset_failed;
        continue;
      }
      ++comset_sent;
      progress("comset_sent", dev_with("comsetSent", comset_sent));
      if (Status st = WaitForCOMSET(cancel, c.id, q, wire, target_baud, true,
                                    std::chrono::milliseconds(2500));
          !st.ok()) {
        ACS_LOGF("fix_baud: comset confirm failed line=%lld device=%lld addr=%lld probe=%d err=%s",
                 static_cast<long long>(line), static_cast<long long>(c.id),
                 static_cast<long long>(c.addr), probe, st.message().c_str());
        failures.push_back(Json::object({{"deviceId", c.id},
                                         {"osdpAddr", c.addr},
                                         {"phase", "comset_confirm"},
                                         {"error", st.message()},
                                         {"probeBaud", probe}}));
        if (cancel.cancelled()) {
          return cancelled(
              Sprintf("waiting_comset device=%lld", static_cast<long long>(c.id)).c_str());
        }
        ++comset_failed;
        continue;
      }
      confirmed.insert(c.id);
      ++comset_confirmed;
      progress("comset_confirmed", dev_with("comsetConfirmed", comset_confirmed));
    }
  }

  progress("restore_target_baud",
           Json::object({{"targetBaud", target_baud},
                         {"probeTotal", probe_total},
                         {"candidates", n_cand},
                         {"doneDevices", static_cast<int>(confirmed.size())}}));
  if (Status st = ctrl->SetBaudrate(target_baud); !st.ok()) {
    restored = true;  // reported here; not tried a second time on the way out
    ACS_LOGF("fix_baud: restore target baud failed lineNo=%lld targetBaud=%d err=%s",
             static_cast<long long>(line), target_baud, st.message().c_str());
    return event("fix_baud_failed", Json::object({{"phase", "restore_target_baud"},
                                                  {"targetBaud", target_baud},
                                                  {"error", st.message()}}));
  }
  restored = true;
  rt_.MarkTransportConnected();
  if (!WaitCtx(cancel, std::chrono::seconds(1)).ok()) return cancelled("during_restore_settle");
  for (const Candidate& c : candidates) {
    if (!confirmed.count(c.id)) continue;
    progress("verify_online", Json::object({{"targetBaud", target_baud},
                                            {"deviceId", c.id},
                                            {"osdpAddr", c.addr},
                                            {"probeTotal", probe_total},
                                            {"candidates", n_cand},
                                            {"doneDevices", verified},
                                            {"verifiedOnline", verified}}));
    if (Status st = WaitForDeviceComm(cancel, c.id, "online", std::chrono::seconds(4)); st.ok()) {
      ++verified;
    } else {
      ACS_LOGF("fix_baud: verify failed line=%lld device=%lld addr=%lld err=%s",
               static_cast<long long>(line), static_cast<long long>(c.id),
               static_cast<long long>(c.addr), st.message().c_str());
      failures.push_back(Json::object({{"deviceId", c.id},
                                       {"osdpAddr", c.addr},
                                       {"phase", "verify_online"},
                                       {"error", st.message()},
                                       {"targetBaud", target_baud}}));
      if (cancel.cancelled()) {
        return cancelled(
            Sprintf("during_verify device=%lld", static_cast<long long>(c.id)).c_str());
      }
    }
  }
  event("fix_baud_done", Json::object({{"targetBaud", target_baud},
                                       {"probeBaudrates", probes},
                                       {"candidates", n_cand},
                                       {"attemptedOnlineChecks", attempted},
                                       {"onlineDetected", online_detected},
                                       {"comsetSent", comset_sent},
                                       {"comsetConfirmed", comset_confirmed},
                                       {"comsetFailed", comset_failed},
                                       {"verifiedOnline", verified},
                                       {"failures", failures}}));
  ACS_LOGF(
      "fix_baud: done lineNo=%lld targetBaud=%d candidates=%d attemptedOnlineChecks=%d "
      "onlineDetected=%d "
      "comsetSent=%d comsetConfirmed=%d comsetFailed=%d verifiedOnline=%d",
      static_cast<long long>(line), target_baud, n_cand, attempted, online_detected, comset_sent,
      comset_confirmed, comset_failed, verified);
}

}  // namespace acs::osdpsvc

namespace acs::osdpsvc {

void LineMaintenance::HandleChangeAddress(const DeviceDTO& d, const Json& params,
                                          const std::string& trace_id) {
  auto num = [&](const char* key) -> int64_t {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
      return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    return it->get<int64_t>();
  };
  const int64_t line = num("lineNo"), addr = num("osdpAddr"), id = d.device_id;
  Spawn([this, id, line, addr, trace_id](const CancelToken& stop) {
    ChangeAddress(id, line, addr, trace_id, stop);
  });
}

void LineMaintenance::ChangeAddress(int64_t device_id, int64_t line_no, int64_t new_addr,
                                    const std::string& trace_id, const CancelToken& stop) {
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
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
    rt_.PublishDeviceCmdResult(trace_id, r);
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
  auto op = rt_.BeginLineOperation(d->line_no, "change_address");
  if (!op.started) {
    return fail(Sprintf("line is busy with %s on %lld", op.busy_kind.c_str(),
                        static_cast<long long>(op.busy_line)));
  }
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{op.release};
  CancelSource job(op.token);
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
  if (osdpline::Controller* raw = ctrl->Line()) {
    auto there = IdentifyOnLine(raw, d->line_no, {static_cast<int>(new_addr)}, op.token, stop);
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
  if (Status st = ctrl->SubmitCommand(device_id, osdpline::CommunicationSetCommand{wire, baud});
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

void LineMaintenance::PublishMoved(const RuntimeState::Patched& patched) {
  rt_.PublishDevEvent(patched.after, 0, "device", "address_changed",
                      Json::object({{"oldAddress", patched.before.osdp_addr},
                                    {"newAddress", patched.after.osdp_addr}}));
  rt_.PublishDevStateFull(patched.after);
  if (std::string m = rt_.GetLineMode(patched.before.line_no); !m.empty()) {
    rt_.PublishComputedLineState(patched.before.line_no, m);
  }
  if (patched.after.line_no != patched.before.line_no) {
    if (std::string m = rt_.GetLineMode(patched.after.line_no); !m.empty()) {
      rt_.PublishComputedLineState(patched.after.line_no, m);
    }
  }
}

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

Result<std::map<int, std::optional<discovery::PDID>>> LineMaintenance::IdentifyOnLine(
    osdpline::Controller* raw, int64_t line_no, const std::vector<int>& addrs,
    const CancelToken& op_token, const CancelToken& stop) {
  const Selection sel = rt_.CurrentSelection();
  const LineDTO& line = sel.line_b && sel.line_b->line_no == line_no ? *sel.line_b : sel.line_a;
  discovery::RunConfig c;
  c.line_no = line_no;
  c.current_baud = line.baudrate > 0 && line.baudrate <= INT32_MAX
                       ? static_cast<int>(line.baudrate)
                       : DefaultDiscoveryBaudrates().front();
  c.response_timeout =
      std::chrono::milliseconds(sel.read_timeout_ms >= 1 ? sel.read_timeout_ms : 200);
  RuntimeState* rt = &rt_;
  c.to_wire_addr = [rt, line_no](int a) { return static_cast<int>(rt->ToWireAddr(line_no, a)); };
  c.is_cancelled = [op_token, stop] { return op_token.cancelled() || stop.cancelled(); };
  discovery::ControllerSessionProvider provider(raw);
  discovery::Service svc(&provider, c);
  return svc.Identify(addrs);
}

void LineMaintenance::CheckAddress(int64_t device_id, int64_t old_addr, int64_t new_addr,
                                   const std::string& trace_id, const CancelToken& stop) {
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  Commander* ctrl = rt_.ctrl();
  osdpline::Controller* raw = ctrl ? ctrl->Line() : nullptr;
  if (!d || raw == nullptr) return;
  // When the line is free: a busy line is asked again at the next call.
  RuntimeState::LineOp op = rt_.BeginLineOperation(d->line_no, "address_check");
  if (!op.started) return;
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{op.release};
  const Selection sel = rt_.CurrentSelection();
  auto found = IdentifyOnLine(
      raw, d->line_no, {static_cast<int>(old_addr), static_cast<int>(new_addr)}, op.token, stop);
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
  rt_.PublishDeviceCmdResult(trace_id, r);
}

}  // namespace acs::osdpsvc

namespace acs::osdpsvc {

namespace {

std::string FwVersionText(int64_t v) {
  return Sprintf("%d.%d.%d", static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                 static_cast<int>(v & 0xFF));
}

std::string FwVersionText(const std::optional<DevicePassport>& p) {
  return p && p->fw_version ? FwVersionText(*p->fw_version) : "";
}

// A link restart in the middle of a transfer costs the device what it had received; the file is
// sent again from its beginning, at most this many times in one write.
constexpr int kMaxTransferRestarts = 3;

// The identity the device last reported of itself, else the back end's record of it.
DevicePassport KnownIdentity(const DevHWState& hw, const DeviceDTO& d) {
  if (hw.reported_identity) return *hw.reported_identity;
  return d.passport.value_or(DevicePassport{});
}

std::string IdentityText(const DevicePassport& p) {
  auto num = [](const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : std::string("unknown");
  };
  return Sprintf(
      "vendor %s model %s serial %s",
      p.vendor_code ? Sprintf("%06llX", static_cast<long long>(*p.vendor_code)).c_str() : "unknown",
      num(p.model).c_str(), num(p.serial_number).c_str());
}

// Whether `now` names another device than `was`; a member only one of them knows does not count.
bool OtherDevice(const DevicePassport& was, const DevicePassport& now) {
  auto differs = [](const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    return a && b && *a != *b;
  };
  return differs(was.vendor_code, now.vendor_code) || differs(was.model, now.model) ||
         differs(was.serial_number, now.serial_number);
}

Status ReplacedError(const DevicePassport& was, const DevicePassport& now) {
  return FailedPreconditionError("the device was replaced during the transfer: it was " +
                                 IdentityText(was) + ", now " + IdentityText(now));
}

// A member of the wrong type stays zero; the others are taken.
int64_t LenientInt(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  return it->get<int64_t>();
}

std::string LenientString(const Json& params, const char* key) {
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct TempImage {
  int fd = -1;
  std::string path;
  ~TempImage() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

void LineMaintenance::HandleFirmwareWrite(const DeviceDTO& d, const Json& params,
                                          const std::string& trace_id) {
  FirmwareParams p;
  if (params.is_object()) {
    p.name = std::string(text::TrimSpace(LenientString(params, "name")));
    p.fw_version = std::string(text::TrimSpace(LenientString(params, "fwVersion")));
    p.sha256 = text::ToLower(std::string(text::TrimSpace(LenientString(params, "sha256"))));
    p.size = LenientInt(params, "size");
    p.file_id = LenientInt(params, "fileId");
    p.serial_number = LenientInt(params, "serialNumber");
    p.vendor_code = LenientInt(params, "vendorCode");
  }
  const int64_t id = d.device_id;
  Spawn([this, id, p, trace_id](const CancelToken& stop) { FirmwareWrite(id, p, trace_id, stop); });
}

void LineMaintenance::HandleFirmwareCancel(const DeviceDTO& d, const std::string& trace_id) {
  std::shared_ptr<Flash> h;
  {
    MutexLock l(fw_mu_);
    if (auto it = fw_active_.find(d.device_id); it != fw_active_.end()) h = it->second;
  }
  if (h) {
    h->cancelled.store(true);
    if (osdpline::Controller* c = rt_.ctrl() ? rt_.ctrl()->Line() : nullptr) {
      if (Status st = c->CancelFileTransfer(d.device_id, h->file_id); !st.ok()) {
        ACS_LOGF("firmware_cancel: deviceId=%lld submit file-transfer cancel failed: %s",
                 static_cast<long long>(d.device_id), st.message().c_str());
      }
    }
    h->cancel.Cancel();
  }
  const std::string status = h ? "ok" : "noop";
  ACS_LOGF("firmware_cancel: deviceId=%lld status=%s", static_cast<long long>(d.device_id),
           status.c_str());
  Json data =
      Json::object({{"stage", "cancel_requested"}, {"traceId", trace_id}, {"status", status}});
  Json r = Json::object({{"deviceId", d.device_id},
                         {"componentType", "device"},
                         {"cmdType", "firmware_cancel"},
                         {"status", status}});
  if (!h) {
    data["error"] = "no firmware write in progress for this device";
    r["error"] = "no firmware write in progress for this device";
  }
  r["data"] = data;
  rt_.PublishDeviceCmdResult(trace_id, r);
}

bool LineMaintenance::ConfirmFileTransferCancelled(osdpline::Controller* flasher, int64_t id,
                                                   int file_id) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto last_try = std::chrono::steady_clock::time_point{};
  bool queued = false;
  while (std::chrono::steady_clock::now() < until) {
    auto now = std::chrono::steady_clock::now();
    if (last_try == std::chrono::steady_clock::time_point{} ||
        now - last_try > std::chrono::milliseconds(500)) {
      last_try = now;
      if (Status st = flasher->CancelFileTransfer(id, file_id); st.ok()) {
        queued = true;
      } else {
        ACS_LOGF("firmware_cancel: deviceId=%lld resubmit file-transfer cancel failed: %s",
                 static_cast<long long>(id), st.message().c_str());
      }
    }
    auto s = flasher->QueryFileTxStatus(id);
    if (!s.ok()) return true;
    if (queued && !s->in_progress) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  ACS_LOGF(
      "firmware_cancel: deviceId=%lld OSDP file transfer did NOT stop after cancel flag (still in "
      "progress)",
      static_cast<long long>(id));
  return false;
}

FileTransferEstimate EstimateFileTransfer(int64_t size, int fragment, int baud, int others) {
  using std::chrono::milliseconds;
  if (fragment < 1) fragment = osdpline::kFileTxFragmentSize;
  if (baud < 1) baud = 9600;
  others = std::max(others, 0);
  const int64_t fragments = std::max<int64_t>((size + fragment - 1) / fragment, 1);
  // Bytes on the wire, secure channel included: a fragment's framing and padding (40), its status
  // reply (30), a poll and its answer (28); 10 bits a byte; 15 ms of turnaround per exchange.
  constexpr int64_t kTurnMs = 15;
  const int64_t fragment_ms = (int64_t(fragment) + 40 + 30) * 10000 / baud + kTurnMs;
  const int64_t poll_ms = 28 * 10000 / baud + kTurnMs;
  const int64_t expected = fragments * (fragment_ms + (others + 1) * poll_ms);
  return {milliseconds(expected), milliseconds(2 * expected + 60000)};
}

LineMaintenance::TransferLine LineMaintenance::TransferLineOf(int64_t device_id) const {
  TransferLine t;
  const Selection sel = rt_.CurrentSelection();
  auto d = rt_.SnapshotDevice(device_id);
  const int64_t line_no = d ? d->line_no : sel.line_a.line_no;
  const LineDTO& line = sel.line_b && sel.line_b->line_no == line_no ? *sel.line_b : sel.line_a;
  if (line.baudrate > 0 && line.baudrate <= INT32_MAX) t.baud = static_cast<int>(line.baudrate);
  for (const DeviceDTO& other : sel.devices) {
    if (other.line_no == line_no && other.device_id != device_id && other.enabled) ++t.others;
  }
  return t;
}

// Restarting the device's link in the panel makes it go through its bring-up again, in which it
// identifies itself.
static Status RestartPanelLink(Commander* ctrl, int64_t id) {
  Status st = ctrl->SubmitCommand(id, osdpline::DisablePDCommand{});
  if (st.ok()) st = ctrl->SubmitCommand(id, osdpline::EnablePDCommand{});
  if (!st.ok()) {
    ACS_LOGF("firmware_write: deviceId=%lld link restart failed: %s", static_cast<long long>(id),
             st.message().c_str());
  }
  return st;
}

Status LineMaintenance::ConfirmSameDevice(const CancelToken& cancel, int64_t id,
                                          const DevicePassport& identity) {
  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return FailedPreconditionError("nil controller");
  const TimePoint asked = Clock::now();
  if (Status st = RestartPanelLink(ctrl, id); !st.ok()) return st;
  osdpline::Controller* line = ctrl->Line();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
    const DevHWState hw = rt_.HWState(id);
    if (hw.reported_identity && hw.reported_id_at >= asked) {
      if (OtherDevice(identity, *hw.reported_identity))
        return ReplacedError(identity, *hw.reported_identity);
      // The same device: the file goes again once it is back online.
      auto on = line ? line->IsOnline(id) : Result<bool>(true);
      if (on.ok() && *on) return Status();
    }
    if (std::chrono::steady_clock::now() >= until) {
      return UnavailableError(
          "the device restarted its link and did not come back identified within 20 s");
    }
    if (cancel.WaitFor(std::chrono::milliseconds(200)))
      return CancelledError("file transfer cancelled: context canceled");
  }
}

Status LineMaintenance::WaitFileTransfer(const CancelToken& cancel, osdpline::Controller* flasher,
                                         int64_t id, Flash& h, const TransferLine& line,
                                         const DevicePassport& identity,
                                         const std::function<void(int, const Json&)>& progress) {
  const auto t0 = std::chrono::steady_clock::now();
  const TimePoint wall0 = Clock::now();
  const auto start_deadline = t0 + std::chrono::seconds(20);
  // The limit follows from the file's size and the fragment size, known from the first status.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  FileTransferEstimate est;
  int last_percent = -1;
  bool started = false;
  for (;;) {
    if (h.cancelled.load()) {
      ConfirmFileTransferCancelled(flasher, id, h.file_id);
      return CancelledError("file transfer cancelled");
    }
    if (cancel.WaitFor(std::chrono::milliseconds(300))) {
      if (h.cancelled.load()) {
        ConfirmFileTransferCancelled(flasher, id, h.file_id);
        return CancelledError("file transfer cancelled");
      }
      return CancelledError("file transfer cancelled: context canceled");
    }
    auto s = flasher->QueryFileTxStatus(id);
    if (!s.ok()) {
      if (!started && std::chrono::steady_clock::now() < start_deadline) continue;
      return UnavailableError("file transfer status: " + s.status().message());
    }
    if (s->in_progress || s->size > 0 || s->offset > 0) started = true;
    // Another device identified itself at the address: it gets nothing more of this image.
    if (const DevHWState hw = rt_.HWState(id); hw.reported_identity && hw.reported_id_at >= wall0 &&
                                               OtherDevice(identity, *hw.reported_identity)) {
      ConfirmFileTransferCancelled(flasher, id, h.file_id);
      return ReplacedError(identity, *hw.reported_identity);
    }
    if (!deadline && s->size > 0) {
      est = EstimateFileTransfer(s->size, s->fragment, line.baud, line.others);
      deadline = t0 + est.limit;
    }
    const int percent =
        s->size < 1 ? 0 : static_cast<int>(static_cast<int64_t>(s->offset) * 100 / s->size);
    if (percent != last_percent) {
      Json extra = Json::object({{"offset", s->offset}, {"size", s->size}});
      if (deadline) {
        // From the rate so far once bytes have gone, else from the estimate.
        TimePoint end = wall0 + est.expected;
        if (s->offset > 0) {
          const auto elapsed = Clock::now() - wall0;
          end = wall0 + std::chrono::duration_cast<Clock::duration>(
                            elapsed * (double(s->size) / double(s->offset)));
        }
        extra["expectedEndAt"] = text::FormatRFC3339(end);
        extra["limitAt"] = text::FormatRFC3339(wall0 + est.limit);
      }
      progress(percent, extra);
      last_percent = percent;
    }
    if (started && s->errors > 0) {
      return UnavailableError(Sprintf("file transfer failed: %d error(s) at offset %d/%d",
                                      s->errors, s->offset, s->size));
    }
    if (s->done) return Status();
    // The line layer ended the transfer (the device went offline or restarted its link): the
    // write ends now with that reason rather than at its deadline.
    if (s->Stopped()) {
      const std::string why =
          Sprintf("file transfer ended: %s at offset %d/%d",
                  osdpline::FileTxEndReason(s->outcome).c_str(), s->offset, s->size);
      if (s->outcome == osdpline::kFileTxOutcomeLinkRestarted) return DataLossError(why);
      return UnavailableError(why);
    }
    auto now = std::chrono::steady_clock::now();
    if (!started && now > start_deadline)
      return DeadlineExceededError("file transfer did not start");
    if (deadline && now > *deadline) {
      return DeadlineExceededError(Sprintf("file transfer timed out at %d/%d (limit %lld s)",
                                           s->offset, s->size,
                                           static_cast<long long>(est.limit.count() / 1000)));
    }
  }
}

std::pair<std::string, std::string> LineMaintenance::VerifyPostFlashFirmware(
    const CancelToken& cancel, osdpline::Controller* flasher, int64_t id,
    const std::string& previous, const std::string& expected, TimePoint since) {
  auto online = [&] {
    auto r = flasher->IsOnline(id);
    return r.ok() && *r;
  };
  const auto cancelled = std::make_pair(std::string(), std::string("cancelled"));
  auto verdict = [&](const std::string& seen) -> std::pair<std::string, std::string> {
    if (seen.empty()) return {"", "online_no_pdid"};
    if (!expected.empty()) {
      if (seen == expected) return {seen, "verified"};
      return {seen, seen == previous ? "online_unchanged" : "version_mismatch"};
    }
    return {seen, seen != previous ? "verified" : "online_unchanged"};
  };
  // Only what the device itself reports counts: the passport of the device table is the back
  // end's record, which a reload puts back as it was stored.
  auto reported_since = [&](TimePoint t) {
    const DevHWState hw = rt_.HWState(id);
    return hw.reported_fw_version && hw.reported_id_at >= t ? FwVersionText(*hw.reported_fw_version)
                                                            : std::string();
  };
  // The restart: a device may answer on its old firmware for a moment after its reply and
  // reboot later. Within 20 s it leaves the line, restarts its link, or reports a new version
  // of itself; what it reports before that is the firmware it is leaving.
  bool restarted = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until;) {
    if (const std::string v = reported_since(since); !v.empty() && v != previous) return verdict(v);
    if (!online()) {
      // Its return.
      for (auto back = std::chrono::steady_clock::now() + std::chrono::seconds(90); !online();) {
        if (std::chrono::steady_clock::now() >= back) return {"", "timeout_offline"};
        if (cancel.WaitFor(std::chrono::milliseconds(500))) return cancelled;
      }
      restarted = true;
      break;
    }
    if (rt_.HWState(id).restarted_at >= since) {
      restarted = true;
      break;
    }
    if (cancel.WaitFor(std::chrono::milliseconds(300))) return cancelled;
  }
  if (!restarted) {
    ACS_LOGF("firmware_write: deviceId=%lld showed no restart within 20 s of the activation",
             static_cast<long long>(id));
  }
  // Its identification after the restart names what it runs now. A restart shorter than the
  // offline time only restarts the device's link, and the panel would keep the identity it read
  // before: the link is started afresh, so that the device identifies itself again.
  const TimePoint asked = Clock::now();
  if (Commander* ctrl = rt_.ctrl()) RestartPanelLink(ctrl, id).IgnoreError();  // logged there
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);;) {
    seen = reported_since(asked);
    if (!seen.empty()) break;
    if (std::chrono::steady_clock::now() >= until) break;
    if (cancel.WaitFor(std::chrono::milliseconds(500))) return cancelled;
  }
  return verdict(seen);
}

void LineMaintenance::FirmwareWrite(int64_t device_id, const FirmwareParams& p,
                                    const std::string& trace_id, const CancelToken& stop) {
  auto publish_event = [&](const std::string& type, const Json& data) {
    if (auto d = rt_.SnapshotDevice(device_id)) rt_.PublishDevEvent(*d, 0, "device", type, data);
  };
  auto progress = [&](const std::string& stage, int percent, Json extra) {
    Json data = Json::object(
        {{"stage", stage}, {"percent", percent}, {"name", p.name}, {"traceId", trace_id}});
    for (auto& [k, v] : extra.items()) data[k] = v;
    publish_event("firmware_write_progress", data);
  };
  // The device's write slot is given up before the result goes out, so a command sent on the
  // result is never refused as "already in progress".
  std::shared_ptr<Flash> h;
  auto release = [&] {
    if (!h) return;
    MutexLock l(fw_mu_);
    if (auto it = fw_active_.find(device_id); it != fw_active_.end() && it->second == h)
      fw_active_.erase(it);
  };
  auto result = [&](const std::string& status, const std::string& stage, const std::string& message,
                    Json extra) {
    release();
    Json data = Json::object(
        {{"stage", stage}, {"name", p.name}, {"traceId", trace_id}, {"status", status}});
    if (!message.empty()) data["error"] = message;
    for (auto& [k, v] : extra.items()) data[k] = v;
    publish_event("firmware_write_result", data);
    Json r = Json::object({{"deviceId", device_id},
                           {"componentType", "device"},
                           {"cmdType", "firmware_write"},
                           {"status", status}});
    if (!message.empty()) r["error"] = message;
    r["data"] = data;
    rt_.PublishDeviceCmdResult(trace_id, r);
    if (status == "error") {
      ACS_LOGF("firmware_write: deviceId=%lld stage=%s error=%s", static_cast<long long>(device_id),
               stage.c_str(), message.c_str());
    }
  };
  auto fail = [&](const std::string& stage, const std::string& message) {
    result("error", stage, message, Json::object());
  };
  auto cancelled_at = [&](const char* stage) {
    ACS_LOGF("firmware_write: deviceId=%lld cancelled at stage=%s (0x89 NOT sent)",
             static_cast<long long>(device_id), stage);
    result("cancelled", "cancelled", "", Json::object({{"cancelStage", stage}}));
  };

  Commander* ctrl = rt_.ctrl();
  if (ctrl == nullptr) return fail("init", "nil controller");
  std::optional<DeviceDTO> d = rt_.SnapshotDevice(device_id);
  if (!d) return fail("init", "device not found in runtime");
  osdpline::Controller* flasher = ctrl->Line();
  if (flasher == nullptr) return fail("init", "controller does not support OSDP file transfer");

  h = std::make_shared<Flash>();
  h->file_id = static_cast<int>(p.file_id);
  {
    MutexLock l(fw_mu_);
    if (fw_active_.count(device_id)) {
      h.reset();
    } else {
      fw_active_[device_id] = h;
    }
  }
  if (!h) return fail("init", "firmware write already in progress for this device");
  struct Clear {
    LineMaintenance* self;
    int64_t id;
    std::shared_ptr<Flash> h;
    ~Clear() {
      MutexLock l(self->fw_mu_);
      if (auto it = self->fw_active_.find(id); it != self->fw_active_.end() && it->second == h)
        self->fw_active_.erase(it);
    }
  } clear{this, device_id, h};
  CancelRegistration on_stop(stop, [h] { h->cancel.Cancel(); });
  const CancelToken cancel = h->cancel.token();

  uint32_t serial = static_cast<uint32_t>(p.serial_number & 0xFFFFFFFF);
  if (serial == 0 && d->passport && d->passport->serial_number) {
    serial = static_cast<uint32_t>(*d->passport->serial_number & 0xFFFFFFFF);
  }
  if (serial == 0)
    return fail("init", "device serial number is unknown (required for 0x89 activation)");
  uint32_t vendor = static_cast<uint32_t>(p.vendor_code & 0xFFFFFFFF);
  if (vendor == 0 && d->passport && d->passport->vendor_code) {
    vendor = static_cast<uint32_t>(*d->passport->vendor_code & 0xFFFFFFFF);
  }
  if (vendor == 0) vendor = 0xA14C0D;
  if (p.name.empty()) return fail("init", "firmware file name is empty");
  if (p.sha256.empty()) return fail("init", "expected sha256 is empty");
  if (auto on = flasher->IsOnline(device_id); !on.ok() || !*on)
    return fail("init", "device is offline");

  progress("downloading", 0, Json::object());
  // The image lives in a private file (0600) used through its descriptor from download to
  // transfer, so what is sent is exactly what was checked.
  TempImage img;
  {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/fw-" +
                       std::to_string(device_id) + "-XXXXXX.bin";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    img.fd = ::mkstemps(buf.data(), 4);
    if (img.fd < 0)
      return fail("downloading", "temp file: " + ErrnoError("mkstemp", errno).message());
    img.path = buf.data();
    ::fchmod(img.fd, 0600);
  }
  auto dl = rt_.back()
                ? rt_.back()->DownloadFirmware(p.name, img.fd, cancel)
                : Result<BackAPI::Download>(FailedPreconditionError("svc_back base URL is empty"));
  if (!dl.ok()) {
    if (h->cancelled.load()) return cancelled_at("downloading");
    return fail("downloading", "download: " + dl.status().message());
  }
  if (h->cancelled.load()) return cancelled_at("downloading");

  progress("verifying", 0, Json::object({{"size", dl->bytes}}));
  if (dl->sha256 != p.sha256) {
    return fail("verifying", "sha256 mismatch: got " + dl->sha256 + " expected " + p.sha256);
  }
  if (p.size >= 1 && dl->bytes != p.size) {
    return fail("verifying",
                Sprintf("size mismatch: got %lld expected %lld", static_cast<long long>(dl->bytes),
                        static_cast<long long>(p.size)));
  }

  progress("transferring", 0, Json::object({{"size", dl->bytes}, {"fileId", p.file_id}}));
  const std::string fd_path = "/proc/self/fd/" + std::to_string(img.fd);
  const TransferLine line = TransferLineOf(device_id);
  const DevicePassport identity = KnownIdentity(rt_.HWState(device_id), *d);
  Status wt;
  for (int restarts = 0;; ++restarts) {
    if (Status st = flasher->StartFileTransfer(device_id, h->file_id, fd_path); !st.ok()) {
      return fail("transferring", "start file transfer: " + st.message());
    }
    wt =
        WaitFileTransfer(cancel, flasher, device_id, *h, line, identity,
                         [&](int percent, const Json& x) { progress("transferring", percent, x); });
    if (wt.code() != StatusCode::kDataLoss || h->cancelled.load() ||
        restarts >= kMaxTransferRestarts)
      break;
    // A restarted device may be another one now: the rest goes only to the same device.
    if (Status same = ConfirmSameDevice(cancel, device_id, identity); !same.ok()) {
      wt = same;
      break;
    }
    ACS_LOGF(
        "firmware_write: deviceId=%lld %s; the file is sent again from its beginning (%d of %d)",
        static_cast<long long>(device_id), wt.message().c_str(), restarts + 1,
        kMaxTransferRestarts);
    progress("transferring", 0,
             Json::object({{"size", dl->bytes},
                           {"fileId", p.file_id},
                           {"restarts", restarts + 1},
                           {"restartReason", wt.message()}}));
  }
  if (!wt.ok()) {
    if (h->cancelled.load()) return cancelled_at("transferring");
    return fail("transferring", wt.message());
  }
  if (h->cancelled.load()) return cancelled_at("transferring");

  progress("activating", 100, Json::object());
  auto replies = rt_.SubscribeMfgWait(device_id);
  auto naks = rt_.SubscribeMfgNakWait(device_id);
  struct Unsub {
    RuntimeState& rt;
    int64_t id;
    std::shared_ptr<BoundedQueue<osdpline::MfgReplyEvent>> r;
    std::shared_ptr<BoundedQueue<int>> n;
    ~Unsub() {
      rt.UnsubscribeMfgWait(id, r);
      rt.UnsubscribeMfgNakWait(id, n);
    }
  } unsub{rt_, device_id, replies, naks};
  osdp::Bytes act = {0x89,
                     0x04,
                     static_cast<uint8_t>(serial),
                     static_cast<uint8_t>(serial >> 8),
                     static_cast<uint8_t>(serial >> 16),
                     static_cast<uint8_t>(serial >> 24)};
  if (Status st = ctrl->SubmitCommand(device_id, osdpline::MfgCommand{vendor, act}); !st.ok()) {
    return fail("activating", "submit 0x89: " + st.message());
  }
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    std::string err;
    for (;;) {
      if (cancel.cancelled()) {
        err = Sprintf("0x89 activation aborted before ACK from device %lld: context canceled",
                      static_cast<long long>(device_id));
        break;
      }
      if (auto n = naks->TryPop()) {
        err = Sprintf("0x89 activation NAKed by device %lld (serial mismatch or rejected, arg1=%d)",
                      static_cast<long long>(device_id), *n);
        break;
      }
      if (auto r = replies->PopFor(std::chrono::milliseconds(50), cancel)) {
        if (r->data.size() >= 3 && r->data[0] == 0x89) {
          if (r->data[2] != 0) {
            err = Sprintf("0x89 activation rejected by device %lld: DALV reply status=0x%02X",
                          static_cast<long long>(device_id), r->data[2]);
          }
          break;
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= until) {
        err = Sprintf("0x89 activation timed out with no ACK from device %lld",
                      static_cast<long long>(device_id));
        break;
      }
    }
    if (!err.empty()) {
      if (cancel.cancelled()) {
        if (Status st = flasher->CancelFileTransfer(device_id, h->file_id); !st.ok()) {
          ACS_LOGF("firmware_cancel: deviceId=%lld submit file-transfer cancel failed: %s",
                   static_cast<long long>(device_id), st.message().c_str());
        }
      }
      return fail("activating", err);
    }
  }

  // What the device reports of itself after its restart is what it runs after the activation.
  const TimePoint activated_at = Clock::now();
  progress("verifying_pdid", 100, Json::object());
  const std::string previous = FwVersionText(d->passport);
  auto [version, verdict] =
      VerifyPostFlashFirmware(cancel, flasher, device_id, previous, p.fw_version, activated_at);
  // A device that never came back, or came back on the version it had or on another than the
  // file's, was not flashed with this file.
  std::string failure;
  if (verdict == "timeout_offline") {
    failure = "the device did not come back after the activation";
  } else if (verdict == "online_unchanged") {
    failure = "the device came back with firmware " + version + ", not a new version";
    if (!p.fw_version.empty()) failure += " (the file carries " + p.fw_version + ")";
  } else if (verdict == "version_mismatch") {
    failure =
        "the device came back with firmware " + version + ", but the file carries " + p.fw_version;
  }
  result(failure.empty() ? "ok" : "error", failure.empty() ? "done" : "verifying_pdid", failure,
         Json::object({{"size", dl->bytes},
                       {"sha256", dl->sha256},
                       {"fileId", p.file_id},
                       {"serialNumber", serial},
                       {"vendorCode", vendor},
                       {"previousFwVersion", previous},
                       {"firmwareVersion", version},
                       {"fileFwVersion", p.fw_version},
                       {"verify", verdict}}));
}

}  // namespace acs::osdpsvc
