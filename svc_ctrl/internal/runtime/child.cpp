#include "svc_ctrl/internal/runtime/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

extern char** environ;

namespace acs::svcctrl::runtime {
namespace {

// strerror in the lower-case form the system's logs use ("no such file or directory").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SignalText(int sig) {
  const char* name = ::strsignal(sig);
  std::string s = name != nullptr ? name : ("signal " + std::to_string(sig));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t MonotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The watch of a program started `watched` (see child.h), in the process the supervisor forked:
// system calls only, as between fork and exec. Every signal is blocked here (as the fork left it);
// the ones it acts on are read from a signal descriptor. Never returns.
[[noreturn]] void WatchProgram(pid_t program, pid_t supervisor, int64_t grace_ms) {
  // Nothing of the supervisor's beyond 0-2 is held here (its lock on the configuration file among
  // them): the program has its own copies, closed at its exec.
  (void)::close_range(3, ~0U, 0);
  // Named apart from its supervisor, whose command line it keeps (it does not exec), so that a
  // look at the processes finds one svc_ctrl.
  (void)::prctl(PR_SET_NAME, "broker-watch");
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&wanted, sig);
  const int sfd = ::signalfd(-1, &wanted, SFD_CLOEXEC);
  int64_t kill_at = -1;  // once the supervisor is gone: when the program gets SIGKILL
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(program, &st, WNOHANG);
    if (r == program || (r < 0 && errno == ECHILD)) {
      if (r == program && WIFSIGNALED(st)) {
        // Ends the same way: the default action of the same signal, unblocked.
        const int sig = WTERMSIG(st);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
        ::kill(::getpid(), sig);
        ::_exit(128 + sig);
      }
      ::_exit(r == program && WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    if (kill_at < 0 && ::getppid() != supervisor) {
      (void)::kill(program, SIGTERM);
      kill_at = MonotonicMs() + grace_ms;
    }
    int timeout = -1;
    if (kill_at >= 0) {
      const int64_t left = kill_at - MonotonicMs();
      if (left <= 0) {
        (void)::kill(program, SIGKILL);
        kill_at = INT64_MAX;
      } else {
        timeout = static_cast<int>(std::min<int64_t>(left, 1000));
      }
    }
    if (sfd < 0) {
      // Without a signal descriptor the watch still notices the program and the supervisor, once
      // a second.
      ::poll(nullptr, 0, timeout < 0 ? 1000 : timeout);
      continue;
    }
    pollfd p{sfd, POLLIN, 0};
    if (::poll(&p, 1, timeout) <= 0) continue;
    signalfd_siginfo info{};
    if (::read(sfd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    if (sig != SIGCHLD) (void)::kill(program, sig);
  }
}

}  // namespace

Result<std::shared_ptr<Child>> Child::Start(const Options& o) {
  const std::string what = "fork/exec " + o.path;
  // Everything the new process needs is made before the fork: between fork and exec it makes
  // system calls only (no allocation, no lock), as a process forked from many threads must.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.path.c_str()));
  for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* dir = o.dir.empty() ? nullptr : o.dir.c_str();
  const int output_fd = o.output_fd;
  const bool watched = o.watched;
  const int64_t watch_grace_ms = o.watch_grace.count();
  // The environment: the supervisor's own, with the entries of `o.env` in place of its own of
  // the same names.
  std::vector<char*> envp;
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : o.env) replaced = replaced || name_of(extra) == name_of(entry);
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& extra : o.env) envp.push_back(const_cast<char*>(extra.c_str()));
  envp.push_back(nullptr);
  int report[2];  // the exec's errno, when it fails; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) return ErrnoError(what, errno);
  const pid_t parent = ::getpid();

  // No signal handler of ours may run in the new process before it resets them.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);  // a failed report shows as exit code 127
      ::_exit(127);
    };
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      // Fails only for signals that cannot be caught: their disposition is already the default.
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    if (::setpgid(0, 0) != 0) fail(errno);
    // The program ends with its supervisor: SIGTERM when the supervisor dies for any reason (kill
    // -9 included). A supervisor that died before this line is seen by getppid.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(128 + SIGTERM);
    if (watched) {
      // This process becomes the program's watch; the program goes on below, in its group.
      const pid_t program = ::fork();
      if (program < 0) fail(errno);
      if (program > 0) WatchProgram(program, parent, watch_grace_ms);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null < 0) fail(errno);
    if (null != 0) {
      if (::dup2(null, 0) < 0) fail(errno);
      ::close(null);
    }
    if (output_fd >= 0) {
      if (::dup2(output_fd, 1) < 0 || ::dup2(output_fd, 2) < 0) fail(errno);
    }
    // No descriptor of the supervisor beyond 0-2 reaches the program (the report pipe closes at
    // the exec as well).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    fail(errno);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return ErrnoError(what, fork_errno);
  }
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::string msg = what + ": " + ErrnoText(exec_errno);
    return exec_errno == ENOENT ? NotFoundError(msg) : UnavailableError(msg);
  }
  return std::shared_ptr<Child>(new Child(pid));
}

Child::~Child() = default;

ExitResult Child::Wait() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int st = 0;
  {
    MutexLock lock(mu_);
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ExitResult r;
  if (WIFEXITED(st)) {
    r.code = WEXITSTATUS(st);
    if (r.code != 0) r.error = "exit status " + std::to_string(r.code);
  } else if (WIFSIGNALED(st)) {
    r.code = -1;
    r.error = "signal: " + SignalText(WTERMSIG(st));
  } else {
    r.code = -1;
    r.error = "wait: unknown status";
  }
  return r;
}

void Child::Signal(int sig) {
  MutexLock lock(mu_);
  if (!reaped_) (void)::kill(pid_, sig);  // a child that has just ended is reaped all the same
}

void Child::KillGroup() {
  MutexLock lock(mu_);
  if (!reaped_) (void)::kill(-pid_, SIGKILL);  // a group that has just ended is reaped all the same
}

}  // namespace acs::svcctrl::runtime
