// The baud repair job ("fix_baud").
#include <set>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/maintenance_job.h"

namespace acs::osdpsvc::service {

namespace {

using json::Json;

// Waits `d` or until `cancel` fires; a non-positive duration succeeds at once.
Status WaitCtx(const CancelToken& cancel, std::chrono::milliseconds d) {
  if (d.count() <= 0) return Status();
  // A true result from WaitFor means the token fired before the time ran out, so callers see a
  // full wait as ok and a cut-short one as an error.
  if (cancel.WaitFor(d)) return CancelledError("context canceled");
  return Status();
}

}  // namespace

// Null or empty params and params that fail to decode end here with a log line only: no job is
// started and no instance event goes out.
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
  // Copied out of the decoded params and captured by value below, so the job does not depend on
  // locals of this call.
  std::vector<int> probes = p->probe_baudrates;
  Spawn([this, line, probes](const CancelToken& stop) { FixBaud(line, probes, stop); });
}

// Finds offline devices of one line by switching the line through the probe speeds. A device that
// comes online at a probe speed is told by COMSET to use the line's configured speed. The line
// then returns to that speed and the devices that confirmed are checked there. Each early return
// first queues its last word through `event`.
void LineMaintenance::FixBaud(int64_t line, const std::vector<int>& probes,
                              const CancelToken& stop) {
  // Declared first, so destroyed last. On the way out the speed is restored while the line
  // operation is still held, then the operation is released, and only then are the queued events
  // sent. Moving this below `op` or `restore` would break that order.
  OutcomeOnExit outcome;
  // Puts the line number into the event and merges `data` over it. Progress and started events are
  // published at once; a last word is queued with its own copies of the type and data, because
  // these locals are gone when it is sent.
  auto event = [&](const std::string& type, Json data) {
    Json d = Json::object({{"lineNo", line}});
    for (auto& [k, v] : data.items()) d[k] = v;
    if (!IsLastWord(type)) return rt_.PublishInstanceEvent(type, d);
    outcome.Add([this, type, d] { rt_.PublishInstanceEvent(type, d); });
  };
  Commander* ctrl = rt_.ctrl();
  osdpsvc::osdp::Controller* raw = ctrl ? ctrl->Line() : nullptr;
  // A null controller or line passes this test and is left to the checks below; only a line that
  // exists and forbids broadcast is blocked.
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
  // From here the line is reserved until the job returns. If another operation holds it, the busy
  // event names that operation's kind and line.
  HeldLineOp op(rt_.BeginLineOperation(line, "fix_baud"));
  if (!op->started) {
    ACS_LOGF("fix_baud: busy line=%lld active_kind=%s active_line=%lld",
             static_cast<long long>(line), op->busy_kind.c_str(),
             static_cast<long long>(op->busy_line));
    return event("fix_baud_busy", Json::object({{"busyKind", op->busy_kind},
                                                {"busyLineNo", op->busy_line},
                                                {"requestedBy", "fix_baud"}}));
  }
  // The job's waits end at a cancel of the operation and at a stop of the service.
  CancelSource job(op->token);
  // The callback refers to `job`, so the registration must stay declared after it: it is then
  // destroyed first.
  CancelRegistration on_stop(stop, [&job] { job.Cancel(); });
  const CancelToken cancel = job.token();

  if (!ctrl->CanSetBaud()) {
    ACS_LOGF("fix_baud: unsupported line=%lld ctrl=no-op controller", static_cast<long long>(line));
    return event("fix_baud_unsupported",
                 Json::object({{"error", "controller does not support SetBaudrate"},
                               {"controllerType", "NoopCommander"}}));
  }
  // The speed to return to comes from the configured selection, not from the controller. A line
  // that matches neither A nor B leaves the target at 0, which the range check below rejects.
  Selection sel = rt_.CurrentSelection();
  int64_t target = 0;
  if (line == sel.line_a.line_no && line != 0) {
    target = sel.line_a.baudrate;
  } else if (sel.line_b && line == sel.line_b->line_no) {
    target = sel.line_b->baudrate;
  }
  // The upper bound keeps the cast to int below from losing digits.
  if (target < 1 || target > INT32_MAX) {
    ACS_LOGF("fix_baud: failed line=%lld reason=invalid_target_baud lineA=%lld lineB=%lld",
             static_cast<long long>(line), static_cast<long long>(rt_.line_a()),
             static_cast<long long>(rt_.LineB()));
    return event("fix_baud_failed", Json::object({{"lineA", rt_.line_a()},
                                                  {"lineB", rt_.LineB()},
                                                  {"error", "invalid target baud for line"}}));
  }
  const int target_baud = static_cast<int>(target);
  // `id` is the key for comm state, COMSET waits and commands; `addr` is the configured address,
  // reported in events and turned into a wire address before sending.
  struct Candidate {
    int64_t id;
    int64_t addr;
  };
  std::vector<Candidate> candidates;
  // Disabled devices are not polled, so they could never come online at a probe speed.
  for (const DeviceDTO& d : rt_.SnapshotDevices()) {
    // A device that is online already answers at the current speed, so it gets no COMSET and is
    // not counted as a candidate.
    if (d.line_no != line || !d.enabled || rt_.GetDeviceComm(d.device_id) == "online") continue;
    candidates.push_back({d.device_id, d.osdp_addr});
  }
  const int n_cand = static_cast<int>(candidates.size());
  event("fix_baud_started",
        Json::object(
            {{"targetBaud", target_baud}, {"probeBaudrates", probes}, {"candidates", n_cand}}));
  ACS_LOGF("fix_baud: start lineNo=%lld targetBaud=%d probes=%s candidates=%d",
           static_cast<long long>(line), target_baud, IntList(probes).c_str(), n_cand);
  // The speed has not been touched yet, so there is nothing to put back.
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
  // Runs on each return after this point, including cancels, and does not look at the cancel
  // token. If it fails after a cancel, listeners get fix_baud_cancelled first and fix_baud_failed
  // second, since the cancel was queued earlier.
  struct Restore {
    LineMaintenance* self;
    OutcomeOnExit& outcome;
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
        // Built by hand, line number included, because a local struct cannot use the enclosing
        // function's `event` lambda.
        Json d = Json::object({{"lineNo", line},
                               {"phase", "restore_target_baud"},
                               {"targetBaud", target},
                               {"error", st.message()}});
        // The queued call runs after this guard is destroyed, so it captures the state's address
        // and not the guard's `self`.
        RuntimeState* rt = &self->rt_;
        outcome.Add([rt, d] { rt->PublishInstanceEvent("fix_baud_failed", d); });
        return;
      }
      self->rt_.MarkTransportConnected();
      ACS_LOGF("fix_baud: line=%lld back at targetBaud=%d", static_cast<long long>(line), target);
    }
  } restore{this, outcome, ctrl, line, target_baud, switched, restored};

  const int probe_total = static_cast<int>(probes.size());
  // Devices that confirmed their COMSET. Later probes skip them, doneDevices counts them while
  // probing, and only they are verified at the end.
  std::set<int64_t> confirmed;
  // `attempted` counts pairs of device and speed, not devices: three candidates that stay silent
  // at two probe speeds give 6.
  int attempted = 0, online_detected = 0, comset_sent = 0, comset_confirmed = 0, comset_failed = 0,
      verified = 0;
  Json failures = Json::array();
  // `where` goes to the log only; the event carries just the line number.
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
    // A speed below 1 is skipped without an event but keeps its place in the numbering: probes
    // 9600, 0, 19200 report index 1 and 3 of 3.
    if (probe < 1) continue;
    const int done = static_cast<int>(confirmed.size());
    ACS_LOGF("fix_baud: probe start line=%lld baud=%d index=%d/%d done=%d/%d",
             static_cast<long long>(line), probe, i, probe_total, done, n_cand);
    Json base =
        Json::object({{"probeBaud", probe}, {"probeIndex", i}, {"probeTotal", probe_total}});
    // Adds the probe's place and the current totals to a progress event. doneDevices is read at
    // each call, so it grows within a probe.
    auto with = [&](Json extra) {
      Json j = base;
      for (auto& [k, v] : extra.items()) j[k] = v;
      j["candidates"] = n_cand;
      j["doneDevices"] = static_cast<int>(confirmed.size());
      return j;
    };
    progress("probing", with(Json::object({{"targetBaud", target_baud}})));
    // Set before the call, so that even a failed speed change leads to a restore on an early
    // return.
    switched = true;
    if (Status st = ctrl->SetBaudrate(probe); !st.ok()) {
      ACS_LOGF("fix_baud: SetBaudrate(%d) failed: %s", probe, st.message().c_str());
      progress("probe_failed", with(Json::object({{"error", st.message()}})));
      continue;
    }
    rt_.MarkTransportConnected();
    // Gives the line a second at the new speed before any device is judged by its comm state.
    if (!WaitCtx(cancel, std::chrono::seconds(1)).ok()) {
      return cancelled(Sprintf("during_baud_settle baud=%d", probe).c_str());
    }
    for (const Candidate& c : candidates) {
      if (cancel.cancelled()) return cancelled(Sprintf("during_candidates baud=%d", probe).c_str());
      // A confirmed device has accepted the target speed, so it is not looked for at further probe
      // speeds.
      if (confirmed.count(c.id)) continue;
      ++attempted;
      Json dev = Json::object({{"deviceId", c.id}, {"osdpAddr", c.addr}});
      auto dev_with = [&](const char* counter, int value) {
        Json j = dev;
        j[counter] = value;
        return with(j);
      };
      progress("candidate_wait_online", dev_with("attemptedOnlineChecks", attempted));
      // With five silent candidates a probe lasts up to about 1 + 5 × 4 = 21 seconds. A timeout
      // only means the device did not appear at this speed, so it is not added to `failures`, and
      // the next probe tries it again.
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
      // COMSET sets address and speed together, so the device's own wire address is sent along to
      // change the speed alone.
      const int wire = static_cast<int>(rt_.ToWireAddr(line, c.addr));
      // Subscribed before the command is submitted, so that a quick reply is not missed. If the
      // submit fails, the wait is never reached and the subscription is dropped here.
      auto q = rt_.SubscribeCOMSETWait(c.id);
      if (Status st =
              ctrl->SubmitCommand(c.id, osdpsvc::osdp::CommunicationSetCommand{wire, target_baud});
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
        // Counts both failed submits and missing confirmations. The device stays out of
        // `confirmed`, so a later probe may try it again.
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
  // Done here and not left to the guard, because the check below needs the line at its target
  // speed.
  if (Status st = ctrl->SetBaudrate(target_baud); !st.ok()) {
    restored = true;  // reported here; not tried a second time on the way out
    ACS_LOGF("fix_baud: restore target baud failed lineNo=%lld targetBaud=%d err=%s",
             static_cast<long long>(line), target_baud, st.message().c_str());
    return event("fix_baud_failed", Json::object({{"phase", "restore_target_baud"},
                                                  {"targetBaud", target_baud},
                                                  {"error", st.message()}}));
  }
  // From here a cancel returns without a further speed change.
  restored = true;
  rt_.MarkTransportConnected();
  if (!WaitCtx(cancel, std::chrono::seconds(1)).ok()) return cancelled("during_restore_settle");
  for (const Candidate& c : candidates) {
    if (!confirmed.count(c.id)) continue;
    // In this phase doneDevices counts verified devices, no longer confirmed ones.
    progress("verify_online", Json::object({{"targetBaud", target_baud},
                                            {"deviceId", c.id},
                                            {"osdpAddr", c.addr},
                                            {"probeTotal", probe_total},
                                            {"candidates", n_cand},
                                            {"doneDevices", verified},
                                            {"verifiedOnline", verified}}));
    // One device that stays away does not stop the check of the others: of three confirmed with
    // one timeout, verifiedOnline is 2 and `failures` gains one entry.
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
  // Done means the job ran to its end, not that each device was repaired. Say four candidates meet
  // two probes, two confirm at the first, one at the second and one never answers:
  // attemptedOnlineChecks is 4 + 2 = 6, and onlineDetected, comsetSent and comsetConfirmed are 3.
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

}  // namespace acs::osdpsvc::service
