// Child processes: start, watch, restart with a growing delay, stop with SIGTERM then SIGKILL.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/log/log.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopPoll = 200ms;
// After SIGKILL the kernel ends the child at once; this only bounds a child stuck in the kernel.
constexpr auto kKillWait = 5s;

int64_t MsUntil(SteadyTime t, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
}

}  // namespace

std::string ProcessActualState(const ManagedProcess* p, SteadyTime now) {
  if (p == nullptr) return "unknown";
  if (p->running) return p->not_answering.empty() ? "running" : "not_answering";
  if (p->desired_state == "stopped") return "stopped";
  if (p->next_start_at && *p->next_start_at > now) return "backoff";
  return "stopped";
}

ManagedProcess& Service::FindOrCreateLocked(const ProcessSpec& spec) {
  auto [it, created] = processes_.try_emplace(spec.service_id);
  if (created) {
    it->second.desired_state = "running";
    it->second.reason = "created";
  }
  it->second.spec = spec;
  return it->second;
}

Status Service::EnsureProcess(const CancelToken& ctx, const ProcessSpec& spec) {
  const std::string& id = spec.service_id;
  ReleasableMutexLock lock(mu_);
  if (stopped_by_user_.count(id) != 0) {
    ManagedProcess& p = FindOrCreateLocked(spec);
    p.desired_state = "stopped";
    p.reason = "manual_stop";
    const bool running = p.running;
    lock.Unlock();
    if (running) {
      StopProcess(id, "manual_stop");
    } else {
      PublishProcessState(id);
    }
    return Status::Ok();
  }
  auto it = processes_.find(id);
  if (it != processes_.end()) {
    it->second.desired_state = "running";
    if (it->second.running) {
      if (it->second.spec.spec_hash == spec.spec_hash) return Status::Ok();
      lock.Unlock();
      RestartProcess(id, "spec_changed");
      lock.Lock();
      it = processes_.find(id);
    }
    if (it != processes_.end()) {
      // An old child whose exit is not recorded yet still holds what the new one needs (a serial
      // port, a listening address): the start waits for a later pass.
      if (it->second.running) return Status::Ok();
      if (it->second.next_start_at &&
          *it->second.next_start_at > std::chrono::steady_clock::now()) {
        return Status::Ok();
      }
    }
  }
  FindOrCreateLocked(spec).desired_state = "running";
  lock.Unlock();
  (void)ctx;
  return StartProcess(spec);
}

Status Service::StartProcess(const ProcessSpec& spec) {
  const std::string& id = spec.service_id;
  ACS_ASSIGN_OR_RETURN(Command cmd, CommandFor(spec, work_dir_, config_path_));
  // A program that is not installed is no fault of the pass and no failed start: nothing is
  // attempted, the others still start, and this one starts in the first pass that finds it.
  struct stat st {};
  if (::stat(cmd.path.c_str(), &st) != 0 && errno == ENOENT) {
    RecordNotInstalled(id, cmd.path);
    return Status::Ok();
  }
  // Under the embedded broker each program signs in with its own login, handed over in its
  // environment (never on its command line).
  std::vector<std::string> env;
  if (cfg_.mqtt_embedded) {
    fieldsvc::MqttLogin login = LoginOf(spec.service_type);
    if (!login.username.empty()) {
      env = {"VLX_MQTT_USERNAME=" + login.username, "VLX_MQTT_PASSWORD=" + login.password};
    }
  }
  Result<std::shared_ptr<Child>> child =
      Child::Start({cmd.path, cmd.args, work_dir_, std::move(env)});
  if (!child.ok() && child.status().code() == StatusCode::kNotFound) {
    RecordNotInstalled(id, cmd.path);  // removed between the look and the start
    return Status::Ok();
  }
  if (!child.ok()) {
    RecordFailedStart(id, child.status().message());
    return child.status();
  }
  std::shared_ptr<Child> c = *child;
  {
    MutexLock lock(mu_);
    ManagedProcess& p = FindOrCreateLocked(spec);
    p.cmd = c;
    p.running = true;
    p.started_at = std::chrono::system_clock::now();
    p.started_steady = std::chrono::steady_clock::now();
    p.last_exit_err.clear();
    p.last_exit_code = 0;
    p.intentionally_stop = false;
    p.next_start_at.reset();
    p.reason = "started";
    p.healthy_since_start = false;
    p.last_state_at.reset();
    p.connection_lost_at.reset();
    p.not_answering.clear();
    p.stopped_since.reset();
  }
  Logf("svc_ctrl: started %s pid=%d", id.c_str(), static_cast<int>(c->pid()));
  PublishProcessState(id);
  StartWaiter([this, id, c] { WaitProcess(id, c); });
  return Status::Ok();
}

void Service::WaitProcess(std::string id, std::shared_ptr<Child> child) {
  ExitResult r = child->Wait();
  bool asked = false;
  int64_t restart_in = 0;
  {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end() || it->second.cmd != child) return;
    ManagedProcess& p = it->second;
    p.running = false;
    p.cmd.reset();
    p.last_exit_err = r.error;
    p.last_exit_code = r.error.empty() ? 0 : r.code;
    if (p.intentionally_stop) {
      asked = true;
      p.next_start_at.reset();
      p.intentionally_stop = false;
      if (p.desired_state != "stopped") p.desired_state = "running";
      if (p.reason.empty()) p.reason = "stopped";
    } else {
      ++p.restart_count;
      const auto now = std::chrono::steady_clock::now();
      // A program that was well since its start is not in a crash loop: its exit costs the
      // first delay only. So does one that ran long enough.
      if (p.healthy_since_start ||
          (p.started_steady &&
           BackoffResets(MsUntil(now, *p.started_steady), cfg_.max_restart_backoff_ms))) {
        p.backoff_streak = 0;
      }
      ++p.backoff_streak;
      p.next_start_at =
          now + std::chrono::milliseconds(NextBackoffMs(
                    cfg_.restart_backoff_ms, cfg_.max_restart_backoff_ms, p.backoff_streak));
      p.reason = "process_exit";
      restart_in = MsUntil(*p.next_start_at, now);
    }
  }
  if (asked) {
    Logf("svc_ctrl: stopped %s", id.c_str());
  } else {
    Logf("svc_ctrl: process %s exited err=%s restartIn=%s", id.c_str(),
         r.error.empty() ? "<nil>" : r.error.c_str(), FormatDurationMs(restart_in).c_str());
  }
  PublishProcessState(id);
}

void Service::RecordNotInstalled(const std::string& id, const std::string& path) {
  bool first = false;
  {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return;
    ManagedProcess& p = it->second;
    first = p.reason != "not_installed";
    p.running = false;
    p.cmd.reset();
    p.last_exit_err = "not installed: " + path;
    p.last_exit_code = 0;
    p.reason = "not_installed";
  }
  if (!first) return;
  Logf("svc_ctrl: %s not installed (%s), starting it once the program exists", id.c_str(),
       path.c_str());
  PublishProcessState(id);
}

void Service::RecordFailedStart(const std::string& id, const std::string& error) {
  {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return;
    ManagedProcess& p = it->second;
    p.running = false;
    p.cmd.reset();
    p.last_exit_err = error;
    p.last_exit_code = -1;
    ++p.restart_count;
    p.next_start_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.restart_backoff_ms);
    p.reason = "start_failed";
  }
  PublishProcessState(id);
}

void Service::RestartProcess(const std::string& id, const std::string& reason) {
  Logf("svc_ctrl: restarting %s reason=%s", id.c_str(), reason.c_str());
  {
    MutexLock lock(mu_);
    stopped_by_user_.erase(id);
    auto it = processes_.find(id);
    if (it != processes_.end()) {
      it->second.desired_state = "running";
      it->second.reason = reason;
    }
  }
  StopProcess(id, reason);
}

void Service::StopProcess(const std::string& id, const std::string& reason) {
  std::shared_ptr<Child> child;
  {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end()) {
      it->second.reason = reason;
      if (it->second.running && it->second.cmd) {
        it->second.intentionally_stop = true;
        child = it->second.cmd;
      }
    }
    if (!child && it == processes_.end()) return;
  }
  if (!child) {
    PublishProcessState(id);
    return;
  }
  Logf("svc_ctrl: stopping %s reason=%s", id.c_str(), reason.c_str());
  child->Signal(SIGTERM);
  // A stopped process (SIGSTOP) takes the SIGTERM only once it runs again.
  child->Signal(SIGCONT);
  auto still_running = [&] {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    return it != processes_.end() && it->second.running && it->second.cmd == child;
  };
  const auto deadline = std::chrono::steady_clock::now() + stop_timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!still_running()) {
      PublishProcessState(id);
      return;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kStopPoll, deadline - std::chrono::steady_clock::now()));
  }
  if (!still_running()) {
    PublishProcessState(id);
    return;
  }
  // SIGKILL to the child's whole group, and wait until its exit is recorded, so that a
  // replacement never runs beside it.
  child->KillGroup();
  const auto kill_deadline = std::chrono::steady_clock::now() + kKillWait;
  while (still_running() && std::chrono::steady_clock::now() < kill_deadline) {
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace acs::svcctrl::runtime
