// The embedded MQTT broker: a mosquitto child that every pass makes sure runs and accepts TCP
// connections before anything else happens.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "common/files/paths.h"
#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeConnectTimeout = 500ms;
constexpr auto kProbeRetry = 200ms;
constexpr auto kStopPoll = 200ms;
constexpr auto kSyncWait = 2s;

// The broker's note of its periodic save of the in-memory database, every few seconds.
bool IsPeriodicSave(std::string_view line) {
  return line.find("Saving in-memory database to ") != std::string_view::npos;
}

// Passes the broker's output on to the supervisor's standard error line by line, without the
// periodic save notes (its log file keeps every line), until the broker has gone.
void RelayBrokerOutput(int fd) {
  // Holds the unfinished end of the output, since a read can stop in the middle of a line: after
  // "ab\ncd" the line "ab" is passed on and "cd" waits for the next read.
  std::string pending;
  char buf[4096];
  auto pass = [](std::string_view line) {
    if (IsPeriodicSave(line)) return;
    std::string out(line);
    out += '\n';
    // write may take only part of the line. On an error the rest of the line is dropped, but the
    // relay goes on reading, so that the pipe does not fill up and block the broker.
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      pass(std::string_view(pending).substr(0, nl));
    }
  }
  if (!pending.empty()) pass(pending);
  ::close(fd);
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One TCP connection attempt with a time-out; OK when it connected.
Status DialTCP(const std::string& addr, std::chrono::milliseconds timeout) {
  std::string host = addr, port;
  // The last colon separates the port, so "[::1]:1883" splits into "[::1]" and "1883"; the
  // brackets are removed before the lookup.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return InvalidArgumentError("dial tcp " + addr + ": missing port in address");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return UnavailableError("dial tcp " + addr + ": " + ::gai_strerror(rc));
  Status last = UnavailableError("dial tcp " + addr + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // The socket does not block, so a connect still under way is normal and poll bounds the
      // wait. Poll also reports a refused connection as ready; SO_ERROR tells the outcome, 0 for
      // connected.
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (n == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    if (err == 0) {
      ::freeaddrinfo(res);
      return Status::Ok();
    }
    last = UnavailableError("dial tcp " + addr + ": connect: " + std::strerror(err));
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace

// "mosquitto" on the search path, else in the system directories of daemons (which a user's
// search path often lacks).
Result<std::string> LookPathMosquitto() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = files::Join({dir, "mosquitto"});
    if (dir.front() != '/') candidate = "./" + candidate;
    // With PATH unset or empty the loop runs once and must not pick a mosquitto from the current
    // directory.
    if (!dirs.empty() && IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin"}) {
    std::string candidate = std::string(dir) + "/mosquitto";
    if (IsExecutableFile(candidate)) return candidate;
  }
  return NotFoundError("exec: \"mosquitto\": executable file not found in $PATH");
}

Status SyncWithBroker(const std::string& location, const std::string& client_id,
                      std::chrono::milliseconds wait, const fieldsvc::MqttLogin& login) {
  mqtt::DialOptions o;
  o.address = location;
  o.client_id = client_id;
  o.username = login.username;
  o.password = login.password;
  o.connect_wait = wait;
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<mqtt::Client> client, mqtt::Dial(o));
  mqtt::Close(client);
  return Status::Ok();
}

// True means that the broker can be used or that no embedded one is configured, false that a
// restart delay is still running, an error that a start or probe failed. The state is copied under
// mu_ and the lock released, because starting and probing take long and lock mu_ themselves. A
// broker that runs but is not ready yet goes straight to the probe.
Result<bool> Service::EnsureBroker(const CancelToken& ctx) {
  if (!cfg_.mqtt_embedded) return true;
  bool exists, running, ready, backing_off;
  {
    MutexLock lock(mu_);
    exists = broker_.has_value();
    running = exists && broker_->running;
    ready = running && broker_ready_;
    backing_off = exists && !broker_->running && broker_->next_start_at &&
                  *broker_->next_start_at > std::chrono::steady_clock::now();
    // The entry has to exist before StartBroker: RecordBrokerFailedStart ignores a failure without
    // it, and no restart delay would be set.
    if (!exists) {
      broker_.emplace();
      broker_->spec = {"mqtt_broker", "mqtt_broker", "", 0, "config:" + cfg_.mqtt_embedded_config};
      broker_->reason = "created";
    }
  }
  if (ready) return true;
  if (!running) {
    if (backing_off) return false;
    ACS_RETURN_IF_ERROR(StartBroker());
  }
  return ProbeBroker(ctx);
}

// Goes through the login, the broker's files, the program, the port and the output pipe before it
// starts the child. Each failure is recorded, so that EnsureBroker holds back the next try. The
// caller must have created broker_ and must not hold mu_.
Status Service::StartBroker() {
  if (!broker_access_.ok()) {
    std::string err = "embedded mqtt broker sign-in: " + broker_access_.message();
    RecordBrokerFailedStart(err);
    return UnavailableError(err);
  }
  if (Status st = WriteBrokerFiles(
          broker_files_, cfg_.mqtt_embedded_config, broker_logins_, LoginDir(),
          BrokerQueueFor(cfg_.start_timeout_ms, cfg_.stop_timeout_ms, cfg_.max_restart_backoff_ms));
      !st.ok()) {
    std::string err = "embedded mqtt broker sign-in: " + st.message();
    RecordBrokerFailedStart(err);
    return UnavailableError(err);
  }
  Result<std::string> path = LookPathMosquitto();
  if (!path.ok()) {
    std::string err = "mosquitto binary: " + path.status().message();
    RecordBrokerFailedStart(err);
    return UnavailableError(err);
  }
  // The broker's port is its own: a program that already listens there (a broker nobody
  // supervises, another installation) is reported instead of being taken for the embedded broker.
  const std::string addr = BrokerProbeAddr(cfg_.mqtt_location);
  if (DialTCP(addr, kProbeConnectTimeout).ok()) {
    std::string err = "embedded mqtt broker: " + addr + " is already taken by another program";
    RecordBrokerFailedStart(err);
    return UnavailableError(err);
  }
  // The broker's output reaches the supervisor's through a relay that leaves out its periodic
  // save notes.
  int output[2];
  // O_CLOEXEC keeps both ends out of other children; one that inherited the write end would, for
  // as long as it runs, keep the relay from seeing the end of the output.
  if (::pipe2(output, O_CLOEXEC) != 0) {
    Status st = ErrnoError("embedded mqtt broker output pipe", errno);
    RecordBrokerFailedStart(st.message());
    return st;
  }
  // Started as root the broker takes its own user, which clears its parent-death signal: a watch
  // of its own ends it with the supervisor.
  Child::Options start{*path, {"-c", broker_files_.config_path}, work_dir_, {}, output[1]};
  start.watched = true;
  start.watch_grace = std::chrono::duration_cast<std::chrono::milliseconds>(stop_timeout_);
  Result<std::shared_ptr<Child>> child = Child::Start(start);
  ::close(output[1]);
  // The supervisor's own copy of the write end is closed by now in either case, since the relay
  // ends only when no writer is left. Without a child there is no relay either, so the read end is
  // closed here.
  if (!child.ok()) {
    ::close(output[0]);
    RecordBrokerFailedStart(child.status().message());
    return child.status();
  }
  StartWaiter([fd = output[0]] { RelayBrokerOutput(fd); });
  std::shared_ptr<Child> c = *child;
  {
    // Recorded before the waiter starts: WaitBrokerProcess ignores a child that is not
    // broker_->cmd, so one that exits at once would otherwise stay marked as running.
    MutexLock lock(mu_);
    broker_->cmd = c;
    broker_->running = true;
    broker_->started_at = std::chrono::system_clock::now();
    broker_->started_steady = std::chrono::steady_clock::now();
    broker_->last_exit_err.clear();
    broker_->last_exit_code = 0;
    broker_->next_start_at.reset();
    broker_->reason = "started";
    broker_ready_ = false;
  }
  Logf("svc_ctrl: started embedded mqtt broker pid=%d config=%s", static_cast<int>(c->pid()),
       broker_files_.config_path.c_str());
  StartWaiter([this, c] { WaitBrokerProcess(c); });
  return Status::Ok();
}

// Waits for the child without holding mu_, then settles what its exit means. A stop asked for by
// StopBroker clears the delay, so the next pass may start the broker at once; any other exit
// counts as a restart and sets next_start_at.
void Service::WaitBrokerProcess(std::shared_ptr<Child> child) {
  ExitResult r = child->Wait();
  bool asked = false;
  int64_t restart_in = 0;
  {
    MutexLock lock(mu_);
    // An exit of a child that is no longer the recorded one must not touch the state of its
    // successor.
    if (!broker_ || broker_->cmd != child) return;
    broker_->running = false;
    broker_->cmd.reset();
    broker_->last_exit_err = r.error;
    broker_->last_exit_code = r.error.empty() ? 0 : r.code;
    broker_ready_ = false;
    if (broker_->intentionally_stop) {
      asked = true;
      broker_->intentionally_stop = false;
      broker_->next_start_at.reset();
      broker_->reason = "stopped";
    } else {
      ++broker_->restart_count;
      const auto now = std::chrono::steady_clock::now();
      // The streak is cleared before it is raised, so the exit of a broker that ran long enough
      // counts as the first of a new streak and its delay is worked out from 1.
      if (broker_->started_steady &&
          BackoffResets(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - *broker_->started_steady)
                  .count(),
              cfg_.max_restart_backoff_ms)) {
        broker_->backoff_streak = 0;
      }
      ++broker_->backoff_streak;
      broker_->next_start_at =
          now + std::chrono::milliseconds(BrokerRestartDelayMs(
                    cfg_.restart_backoff_ms, cfg_.max_restart_backoff_ms, broker_->backoff_streak));
      broker_->reason = "process_exit";
      restart_in =
          std::chrono::duration_cast<std::chrono::milliseconds>(*broker_->next_start_at - now)
              .count();
    }
  }
  if (asked) {
    Logf("svc_ctrl: embedded mqtt broker stopped");
  } else {
    Logf("svc_ctrl: embedded mqtt broker exited err=%s restartIn=%s",
         r.error.empty() ? "<nil>" : r.error.c_str(), FormatDurationMs(restart_in).c_str());
  }
}

// For a start that produced no process, hence exit code -1. The delay here is restart_backoff_ms
// alone and does not grow; with the default of 1000 the next try comes a second later at the
// earliest.
void Service::RecordBrokerFailedStart(const std::string& error) {
  MutexLock lock(mu_);
  if (!broker_) return;
  broker_->running = false;
  broker_->cmd.reset();
  broker_->last_exit_err = error;
  broker_->last_exit_code = -1;
  ++broker_->restart_count;
  broker_->next_start_at =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.restart_backoff_ms);
  broker_->reason = "start_failed";
}

Result<bool> Service::ProbeBroker(const CancelToken& ctx) {
  Status st = WaitBrokerReady(ctx);
  if (!st.ok()) {
    StopBroker();
    return st;
  }
  MutexLock lock(mu_);
  // Counts only together with running, as EnsureBroker reads it, so an exit just before this line
  // is not taken for a ready broker.
  broker_ready_ = true;
  return true;
}

Status Service::WaitBrokerReady(const CancelToken& ctx) {
  const std::string addr = BrokerProbeAddr(cfg_.mqtt_location);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg_.start_timeout_ms);
  for (;;) {
    Status st = DialTCP(addr, kProbeConnectTimeout);
    if (st.ok()) {
      Logf("svc_ctrl: embedded mqtt broker ready at %s", addr.c_str());
      return Status::Ok();
    }
    {
      MutexLock lock(mu_);
      // WaitBrokerProcess clears running; without this check a broker that died at once would be
      // probed for the full start time-out.
      if (!broker_ || !broker_->running) {
        return UnavailableError("embedded mqtt broker exited during readiness probe");
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return DeadlineExceededError("embedded mqtt broker readiness probe " + addr + ": " +
                                   st.message());
    }
    if (ctx.WaitFor(kProbeRetry)) return CancelledError("context canceled");
  }
}

void Service::StopBrokerAfterClose(const std::string& client_id) {
  bool ready = false;
  {
    MutexLock lock(mu_);
    ready = broker_ && broker_->running && broker_ready_;
  }
  // Only a ready broker is asked to answer; otherwise the sign-in could hold up the stop for
  // nothing. The suffix keeps the client id distinct, since a broker drops a client when another
  // signs in with the same id. A failure is only logged and the stop follows anyway.
  if (ready) {
    Status st =
        SyncWithBroker(cfg_.mqtt_location, client_id + "_leaving", kSyncWait, LoginOf("svc_ctrl"));
    if (!st.ok())
      Logf("svc_ctrl: embedded mqtt broker did not answer before its stop: %s",
           st.message().c_str());
  }
  StopBroker();
}

void Service::StopBroker() {
  std::shared_ptr<Child> child;
  {
    MutexLock lock(mu_);
    if (!broker_ || !broker_->running || !broker_->cmd) return;
    // Set before the signal, so that WaitBrokerProcess sees a wanted stop however fast the broker
    // exits.
    broker_->intentionally_stop = true;
    broker_->reason = "shutdown";
    child = broker_->cmd;
  }
  Logf("svc_ctrl: stopping embedded mqtt broker");
  child->Signal(SIGTERM);
  // Takes mu_ anew for each look, because WaitBrokerProcess needs it to record the exit this loop
  // waits for.
  auto still_running = [&] {
    MutexLock lock(mu_);
    return broker_ && broker_->running && broker_->cmd == child;
  };
  const auto deadline = std::chrono::steady_clock::now() + stop_timeout_;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!still_running()) return;
    std::this_thread::sleep_for(kStopPoll);
  }
  // After the time-out the whole process group is killed and the function returns without waiting;
  // WaitBrokerProcess records the exit.
  if (still_running()) child->KillGroup();
}

}  // namespace acs::svcctrl::runtime
