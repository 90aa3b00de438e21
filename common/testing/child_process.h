// ChildProcess: one program started for a test with posix_spawn, in a process group of its own.
//
//   SpawnOptions o;
//   o.argv = {"/path/to/program", "-config", cfg};
//   o.output_path = dir + "/program.log";  // stdout and stderr appended there
//   ACS_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::Spawn(std::move(o)));
//   ...
//   int status = child.Stop(SIGTERM, std::chrono::seconds(5));
//
// The child starts with no signal blocked or ignored (whatever the test runner blocks), the
// environment of the test with `env` set and `unset_env` removed, and standard input from
// /dev/null unless it is piped. It receives SIGKILL when the thread that started it ends (the
// test process dies, a helper thread returns), so no program outlives a crashed test. The
// destructor kills the whole group of a child still running and reaps it. Movable, not copyable;
// not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/status/status.h"

namespace acs::testing {

struct SpawnOptions {
  std::vector<std::string> argv;           // argv[0] is the program's path
  std::map<std::string, std::string> env;  // set in the child's environment
  std::vector<std::string> unset_env;      // removed from it
  std::string output_path;                 // stdout and stderr appended here; "" inherits them
  bool pipe_stdin = false;                 // the parent writes the child's input (stdin_fd)
  bool pipe_stdout = false;                // the parent reads its output (stdout_fd)
  bool pipe_stderr = false;                // the parent reads its error output (stderr_fd)
};

class ChildProcess {
 public:
  static Result<ChildProcess> Spawn(SpawnOptions options);

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's process id (also its group's id); -1 when none runs or it has been reaped.
  pid_t pid() const { return pid_; }
  // True while the child runs; reaps it once it has ended.
  bool Running();
  // Sends `sig` to the child alone (not its group) and waits up to `limit` for its end. Returns
  // the exit status, 128+signal for a child ended by a signal, or -1 when it did not end in time
  // (its group is then killed) or none runs.
  int Stop(int sig, std::chrono::milliseconds limit);
  // Waits up to `limit` for the child to end by itself; the status as Stop gives it.
  int Wait(std::chrono::milliseconds limit);
  // Sends `sig` to the child alone, without waiting.
  void Signal(int sig) const;

  // The parent's ends of the pipes asked for (-1 otherwise). Take* hands the descriptor over to
  // the caller, who closes it; the others stay owned and are closed with the child.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();

 private:
  void Reset();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Runs a program to its end and returns its exit status (as ChildProcess::Stop gives it) and
// everything it wrote to stderr; a program still running after `limit` is killed (status -1).
struct ProgramRun {
  int status = -1;
  std::string stderr_text;
};
ProgramRun RunProgram(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace acs::testing
