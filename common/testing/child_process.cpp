/*
 * Starts programs for tests with posix_spawn and follows them to their end. Spawn prepares
 * arguments, environment, pipes and signal settings, then hands the process id and the parent's
 * pipe ends to a ChildProcess. From then on a positive pid_ means a child not yet reaped; the
 * calls that reap it set pid_ back to -1, so later calls cannot signal an id the system may have
 * given to another process. RunProgram combines these parts, draining stderr on a second thread
 * while it waits.
 */
#include "common/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace acs::testing {
namespace {

// Sets the parent-death signal of the program it runs, then runs it: posix_spawn itself cannot.
constexpr const char* kDeathSignalRunner = "/usr/bin/setpriv";

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Turns a wait status into one number the way a shell does: exit 3 gives 3, death by SIGTERM (15)
// gives 143.
int ExitCode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The test's environment with `set` applied and `unset` removed, as "NAME=value" strings.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& set,
                                          const std::vector<std::string>& unset) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Names in `set` are skipped here because they are appended below; otherwise the child would
    // get two entries for one name. A name in both `set` and `unset` ends up set.
    if (set.count(name) != 0 || std::find(unset.begin(), unset.end(), name) != unset.end())
      continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// The pointers borrow the strings' buffers, so `strings` must stay alive and unchanged until
// posix_spawn has returned. The closing null marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns what posix_spawn needs and destroys it on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// A pipe whose both ends close on exec; the child gets its end through dup2.
Status MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe2", errno);
  return Status::Ok();
}

// The runner sets the death signal only once it runs, and the signal is tied to the thread that
// is the parent at that moment: a thread that started the child and ended before then takes
// nothing with it. Waits until the runner has replaced itself with the program (or the child has
// already ended), so the child is bound to its starter when Spawn returns.
void AwaitDeathSignalSet(pid_t pid) {
  char runner[PATH_MAX] = {};
  // /proc shows the executable with symbolic links resolved, so the runner's path must be resolved
  // too before the two can be compared.
  if (::realpath(kDeathSignalRunner, runner) == nullptr) return;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    char now[PATH_MAX] = {};
    // readlink does not terminate its result; the zeroed buffer with one byte held back does.
    const ssize_t n = ::readlink(exe.c_str(), now, sizeof now - 1);
    // An unreadable link means the child has ended, another path that the program has replaced the
    // runner. This relies on posix_spawn returning only after the runner was executed: a link
    // still naming the test's own program would end the wait too early.
    if (n <= 0 || std::strcmp(now, runner) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::Spawn(SpawnOptions options) {
  if (options.argv.empty()) return InvalidArgumentError("spawn: no program");
  const std::string& program = options.argv[0];
  // Checked here because under the runner posix_spawn succeeds even if the program is missing, and
  // the failure would show only as the runner's exit status.
  if (::access(program.c_str(), X_OK) != 0) return ErrnoError("spawn " + program, errno);

  std::vector<std::string> argv;
  // Without the runner the program is started directly and has no death signal.
  const bool bound = ::access(kDeathSignalRunner, X_OK) == 0;
  if (bound) {
    // {"/bin/sh", "-c", "x"} becomes setpriv --pdeathsig KILL -- /bin/sh -c x. The runner executes
    // the program in its own process, so the id from posix_spawn stays the program's.
    argv = {kDeathSignalRunner, "--pdeathsig", "KILL", "--"};
  }
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  std::vector<std::string> env = ChildEnvironment(options.env, options.unset_env);

  SpawnSetup setup;
  // -1 marks an end that is not open, so close_all can run at any stage.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  Status st = Status::Ok();
  if (options.pipe_stdin) st = MakePipe(in);
  if (st.ok() && options.pipe_stdout) st = MakePipe(out);
  if (st.ok() && options.pipe_stderr) st = MakePipe(err);
  if (!st.ok()) {
    close_all();
    return st;
  }
  posix_spawn_file_actions_t* fa = &setup.actions;
  if (options.pipe_stdin) {
    // The copy made by dup2 does not close on exec, while the pipe's original ends do. The child
    // thus keeps no write end of its own input, which would hide the end of that input from it.
    posix_spawn_file_actions_adddup2(fa, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // File actions run in the order they are added. The pipes come after the file and win: with
  // output_path and pipe_stderr both set, stdout goes to the file and stderr to the pipe.
  if (!options.output_path.empty()) {
    posix_spawn_file_actions_addopen(fa, STDOUT_FILENO, options.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(fa, STDOUT_FILENO, STDERR_FILENO);
  }
  if (options.pipe_stdout) posix_spawn_file_actions_adddup2(fa, out[1], STDOUT_FILENO);
  if (options.pipe_stderr) posix_spawn_file_actions_adddup2(fa, err[1], STDERR_FILENO);

  // A group of its own, so the teardown reaches what the program starts; no signal blocked or
  // ignored, whatever the test runner blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of these two signals cannot be changed, so they are left out of the set to reset.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Group 0 means a new group whose id is the child's own process id, which is why Reset can kill
  // the group through -pid_.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Taken only now that both vectors are complete, since adding strings could move the buffers.
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int rc = ::posix_spawn(&pid, argp[0], fa, &setup.attr, argp.data(), envp.data());
  if (rc != 0) {
    close_all();
    return ErrnoError("posix_spawn " + program, rc);
  }
  if (bound) AwaitDeathSignalSet(pid);
  ChildProcess child;
  child.pid_ = pid;
  child.stdin_fd_ = in[1];
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  // The ends now owned by `child` are marked as gone, so close_all closes just the child's ends.
  // If the parent kept a write end of stdout or stderr, its reads would never reach the end of
  // file.
  in[1] = out[0] = err[0] = -1;
  close_all();
  return child;
}

ChildProcess::~ChildProcess() { Reset(); }

// The members start at -1, so the Reset inside the assignment finds nothing to kill or close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

void ChildProcess::Reset() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // 0 means still running. Otherwise the child was reaped here and its status dropped, so a later
  // Wait returns -1.
  if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void ChildProcess::Signal(int sig) const {
  // The check matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

int ChildProcess::Stop(int sig, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  return Wait(limit);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  for (;;) {
    int st = 0;
    // Polled before the deadline is checked, so even a limit of 0 collects a child that has
    // already ended.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return ExitCode(st);
    }
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Reset();
      return -1;
    }
    std::this_thread::sleep_for(pause);
    // The pauses grow 1, 2, 4, 8, 16, then 20 ms: short programs are noticed quickly, long ones
    // polled rarely.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

int ChildProcess::TakeStdin() { return std::exchange(stdin_fd_, -1); }
int ChildProcess::TakeStdout() { return std::exchange(stdout_fd_, -1); }
int ChildProcess::TakeStderr() { return std::exchange(stderr_fd_, -1); }

ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds limit) {
  ProgramRun run;
  SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.pipe_stderr = true;
  Result<ChildProcess> child = ChildProcess::Spawn(std::move(o));
  if (!child.ok()) {
    // A program that could not be started leaves status at -1, with the reason in place of its
    // error output.
    run.stderr_text = child.status().message();
    return run;
  }
  // Taken out of the child because Wait closes the descriptors it still owns when the limit
  // passes, while the reader may be using this one.
  const int fd = child->TakeStderr();
  std::string text;
  // Reads while the program runs: a program that fills the pipe would otherwise block in its write
  // until the limit.
  std::thread reader([&text, fd] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  });
  run.status = child->Wait(limit);
  // The reader appends to `text` until the end of file, so it must finish before the text is
  // moved.
  reader.join();
  ::close(fd);
  run.stderr_text = std::move(text);
  return run;
}

}  // namespace acs::testing
