#include "svc_ctrl/internal/runtime/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace acs::svcctrl {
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

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<std::shared_ptr<Child>> Child::Start(const Options& o) {
  const std::string what = "fork/exec " + o.path;
  SpawnSetup s;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  int err = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnattr_setpgroup(&s.attr, 0);
  if (err == 0) err = posix_spawnattr_setsigmask(&s.attr, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (err == 0) err = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (err == 0 && !o.dir.empty()) err = posix_spawn_file_actions_addchdir_np(&s.actions, o.dir.c_str());
  if (err != 0) return ErrnoError(what, err);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.path.c_str()));
  for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  err = ::posix_spawn(&pid, o.path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (err != 0) {
    std::string msg = what + ": " + ErrnoText(err);
    return err == ENOENT ? NotFoundError(msg) : UnavailableError(msg);
  }
  return std::shared_ptr<Child>(new Child(pid));
}

Child::~Child() = default;

ExitResult Child::Wait() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int st = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) (void)::kill(pid_, sig);
}

void Child::KillGroup() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) (void)::kill(-pid_, SIGKILL);
}

}  // namespace acs::svcctrl
