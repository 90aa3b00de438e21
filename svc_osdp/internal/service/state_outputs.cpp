// Outputs as commanded, the simulated timed outputs, and the devices' reported hardware state.
#include "svc_osdp/internal/service/state.h"

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

// ---- Outputs ----

void RuntimeState::SubmitOutputQuery(int64_t id) {
  if (!ctrl_) return;
  // A failure is only logged, because this also runs as a timer action, where no caller could take
  // a status.
  if (Status st = ctrl_->SubmitCommand(
          id, osdpsvc::osdp::StatusCommand{osdpsvc::osdp::kStatusReportOutput});
      !st.ok()) {
    ACS_LOGF("OSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
             st.message().c_str());
  }
}

Status RuntimeState::SubmitOutput(int64_t id, osdpsvc::osdp::OutputCommand cmd) {
  if (!ctrl_) return FailedPreconditionError("no controller");
  ACS_RETURN_IF_ERROR(ctrl_->SubmitCommand(id, cmd));
  // The acknowledgement settles the state the command sets (NoteOutputOutcome); only what a
  // device's own timer does at its end has to be asked for.
  const bool timed = (cmd.control_code == 5 || cmd.control_code == 6) && cmd.timer_count > 0;
  if (!timed) return Status::Ok();
  // The timer counts in steps of 100 ms, and 200 ms are added so the query comes after the
  // device's own timer has ended: a count of 50 asks after 5200 ms. Widening to 64 bits first
  // keeps a large count from overflowing.
  const auto after = std::chrono::milliseconds(int64_t{cmd.timer_count} * 100 + 200);
  timers_.After(after, [this, id] { SubmitOutputQuery(id); });
  return Status::Ok();
}

void RuntimeState::NoteOutputOutcome(const DeviceDTO& d, int outcome, int detail) {
  // The low byte is the output and the next byte the control code: 0x0503 means output 3, code 5.
  // Codes other than 1, 2, 5 and 6 publish nothing below.
  const int output = detail & 0xFF, code = (detail >> 8) & 0xFF;
  if (outcome >= 1) {
    // Permanent on (2) or off (1); timed on (5) or off (6) holds until the timer ends.
    if (code == 2 || code == 5) PublishOutputSettled(d, output, true);
    if (code == 1 || code == 6) PublishOutputSettled(d, output, false);
    return;
  }
  // Refused, lost or never sent: what the output does now is not known until the device says.
  hw_.Update(d.device_id, [](DevHWState& s) { s.got_ostat = false; });
  ACS_LOGF("OUT: not acknowledged deviceId=%lld output=%d outcome=%d; asking the output status",
           static_cast<long long>(d.device_id), output, outcome);
  SubmitOutputQuery(d.device_id);
}

Status RuntimeState::Submit(int64_t id, osdpsvc::osdp::CommandPayload p) {
  // Output commands take the detour through SubmitOutput so that a timed one also gets its
  // follow-up query.
  if (auto* out = std::get_if<osdpsvc::osdp::OutputCommand>(&p)) return SubmitOutput(id, *out);
  if (!ctrl_) return FailedPreconditionError("no controller");
  return ctrl_->SubmitCommand(id, std::move(p));
}

// ---- Simulated timed outputs ----

std::optional<bool> RuntimeState::GetOutputState(int64_t id, int output) const {
  // An unknown device and an unknown output both give nullopt, which callers must keep apart from
  // a known "off".
  return hw_.Read([&](const std::map<int64_t, DevHWState>& states) -> std::optional<bool> {
    auto it = states.find(id);
    if (it == states.end()) return std::nullopt;
    auto o = it->second.outputs.find(output);
    if (o == it->second.outputs.end()) return std::nullopt;
    return o->second;
  });
}

namespace {

// The timer count is 0, so SubmitOutput schedules no status query for these commands; the end
// comes from the timer in StartSimulation.
osdpsvc::osdp::OutputCommand OutputCmd(int output, bool on) { return {output, on ? 2 : 1, 0}; }

}  // namespace

// Keeps at most one running simulation per key; a new start replaces the old end. Example: output
// 3 is off and is switched on for 5 s, then again 2 s later. The second call takes "off" from the
// first entry, cancels its timer, and the output goes off 7 s after the first start. The lock is
// not held during Submit.
void RuntimeState::StartSimulation(
    int64_t id, const std::string& key, std::optional<bool> restore_hint,
    osdpsvc::osdp::CommandPayload start,
    std::function<osdpsvc::osdp::CommandPayload(std::optional<bool>)> end,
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
  // Cancel cannot stop an action the timer thread has already taken out. Such an action waits for
  // sim_mu_, then finds a newer generation under its key and returns without ending the new
  // simulation.
  const uint64_t gen = ++sim_gen_;
  if (auto it = sims_.find(key); it != sims_.end()) {
    timers_.Cancel(it->second.timer);
    if (!restore) restore = it->second.restore;
  }
  // The action needs sim_mu_, which is held here until the entry is stored, so even a very short
  // delay cannot look for the entry too early.
  Timers::Id timer = timers_.After(d, [this, key, gen, id, end = std::move(end)] {
    std::optional<bool> r;
    {
      MutexLock l(sim_mu_);
      auto it = sims_.find(key);
      if (it == sims_.end() || it->second.gen != gen) return;
      r = it->second.restore;
      // The entry goes before the end command is sent, so a later start takes its own restore hint
      // instead of this one.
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
  // With no known state, the opposite of the commanded one is restored: an output switched on goes
  // back to off.
  std::optional<bool> known = GetOutputState(id, output);
  // A key such as "7|out|3" names device, kind and number, so outputs, buzzers and LEDs with equal
  // numbers do not replace each other's simulations.
  StartSimulation(
      id, std::to_string(id) + "|out|" + std::to_string(output), known.value_or(!on),
      OutputCmd(output, on),
      [output](std::optional<bool> r) -> osdpsvc::osdp::CommandPayload {
        return OutputCmd(output, r.value_or(false));
      },
      d);
}

void RuntimeState::SimulateTimedBuzzer(int64_t id, int reader, std::chrono::milliseconds d) {
  // The tone runs on until the end command: on for 100 ms, no off time, repeated without end.
  // An on-time of 0 would be refused by readers.
  StartSimulation(
      id, std::to_string(id) + "|buz|" + std::to_string(reader), std::nullopt,
      osdpsvc::osdp::BuzzerCommand{reader, 2, 1, 0, 0},
      [reader](std::optional<bool>) -> osdpsvc::osdp::CommandPayload {
        return osdpsvc::osdp::BuzzerCommand{reader, 1, 0, 0, 0};
      },
      d);
}

void RuntimeState::SimulateTimedLED(int64_t id, int reader, int led, int color,
                                    std::chrono::milliseconds d) {
  // Captured by value, because the end command is built on the timer thread after this method has
  // returned. The end is the same command with colour 0; the colour shown before is not restored.
  auto steady = [reader, led](int c) {
    osdpsvc::osdp::LEDCommand cmd;
    cmd.reader_no = reader;
    cmd.led_no = led;
    cmd.permanent = osdpsvc::osdp::LEDColor{1, 1, 1, c, c, 0};
    return cmd;
  };
  StartSimulation(
      id, std::to_string(id) + "|led|" + std::to_string(reader) + "|" + std::to_string(led),
      std::nullopt, steady(color),
      [steady](std::optional<bool>) -> osdpsvc::osdp::CommandPayload { return steady(0); }, d);
}

// ---- Hardware state ----

void RuntimeState::TouchDevice(int64_t id) {
  hw_.Update(id, [](DevHWState& s) { s.last_seen = Clock::now(); });
}
void RuntimeState::SetDeviceComm(int64_t id, const std::string& comm) {
  hw_.Update(id, [&](DevHWState& s) { s.comm = comm; });
}
std::string RuntimeState::GetDeviceComm(int64_t id) const {
  return hw_.Read([&](const std::map<int64_t, DevHWState>& states) -> std::string {
    auto it = states.find(id);
    // A device whose state was never set reads the same as one with no entry.
    if (it == states.end() || it->second.comm.empty()) return "unknown";
    return it->second.comm;
  });
}
void RuntimeState::SetDeviceLinkStats(int64_t id, LinkStatsWindow w) {
  hw_.Update(id, [&](DevHWState& s) { s.link_stats = w; });
}
bool RuntimeState::MarkQuery(int64_t id, bool DevHWState::*flag) {
  // Test and set happen in one Update call, so only the call that turned the flag on gets true and
  // should send the query.
  return hw_.Update(id, [&](DevHWState& s) {
    if (s.*flag) return false;
    s.*flag = true;
    return true;
  });
}
bool RuntimeState::MarkDidQueryLstat(int64_t id) {
  return MarkQuery(id, &DevHWState::did_query_lstat);
}

void RuntimeState::WantStatusQueries(int64_t id, bool inputs, bool outputs) {
  hw_.Update(id, [&](DevHWState& s) {
    // Wishes only add up: passing false does not withdraw an earlier one. They also stay recorded
    // while the device is not online.
    s.want_istat = s.want_istat || inputs;
    s.want_ostat = s.want_ostat || outputs;
  });
  SendStatusQueries(id, false);
}

void RuntimeState::SendStatusQueries(int64_t id, bool retry) {
  constexpr int kMaxTries = 3;
  bool istat = false, ostat = false;
  const bool send = hw_.Update(id, [&](DevHWState& s) {
    if (s.comm != "online") return false;
    // A first send sets the count to 0 and the retries raise it to 1, 2 and 3; the next retry is
    // refused. That makes up to four sends until a non-retry call or ForgetStatusReports resets
    // the count.
    if (retry && s.status_query_tries >= kMaxTries) return false;
    istat = s.want_istat && !s.got_istat;
    ostat = s.want_ostat && !s.got_ostat;
    if (!istat && !ostat) return false;
    s.status_query_tries = retry ? s.status_query_tries + 1 : 0;
    if (istat) s.did_query_istat = true;
    if (ostat) s.did_query_ostat = true;
    return true;
  });
  if (!send) return;
  if (!ctrl_) return;
  if (istat) {
    if (Status st = ctrl_->SubmitCommand(
            id, osdpsvc::osdp::StatusCommand{osdpsvc::osdp::kStatusReportInput});
        !st.ok()) {
      ACS_LOGF("ISTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
    }
  }
  if (ostat) {
    if (Status st = ctrl_->SubmitCommand(
            id, osdpsvc::osdp::StatusCommand{osdpsvc::osdp::kStatusReportOutput});
        !st.ok()) {
      ACS_LOGF("OSTAT: submit failed deviceId=%lld err=%s", static_cast<long long>(id),
               st.message().c_str());
    }
  }
}
void RuntimeState::ForgetStatusReports(int64_t id) {
  // The wishes are left in place, so the next SendStatusQueries on an online device asks again for
  // each wanted report, even as a retry, since the count is back at 0.
  hw_.Update(id, [](DevHWState& s) {
    s.got_istat = false;
    s.got_ostat = false;
    s.status_query_tries = 0;
  });
}
void RuntimeState::NoteReportedIdentity(int64_t id, const DevicePassport& reported) {
  hw_.Update(id, [&](DevHWState& s) {
    s.reported_fw_version = reported.fw_version;
    s.reported_identity = reported;
    s.reported_id_at = Clock::now();
  });
}
void RuntimeState::NoteDeviceRestart(int64_t id) {
  hw_.Update(id, [](DevHWState& s) {
    ++s.restarts;
    s.restarted_at = Clock::now();
  });
}
// Returns a copy, so later updates do not show in it.
DevHWState RuntimeState::HWState(int64_t id) const { return hw_.Get(id); }

}  // namespace acs::osdpsvc::service
