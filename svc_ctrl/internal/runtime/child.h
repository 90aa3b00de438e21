// One child program of the supervisor.
//
// Start forks and executes the program: in a process group of its own, with the given current
// directory, the supervisor's environment, standard input from /dev/null, standard output and
// error shared with the supervisor (or one descriptor of the caller's), no other descriptor
// inherited, an empty signal mask and every
// signal at its default action (the supervisor blocks SIGINT and SIGTERM in its own threads). The
// child receives SIGTERM when the thread that started it ends, so children end with their
// supervisor even when it is killed (kill -9); the supervisor starts them from its run loop, the
// thread that lives as long as the program. A program that cannot be started is reported by Start
// itself.
//
// A program that changes its user at start (the broker, started as root, takes its own user)
// loses its parent-death signal there. Such a program is started `watched`: the process the
// supervisor forks stays (it does not exec), keeps the parent-death signal, and forks the program
// itself into its process group. This watch passes SIGTERM, SIGINT and SIGHUP on to the program,
// ends as the program ended (its exit status, or the same signal), and when the supervisor dies
// sends the program SIGTERM, then SIGKILL once `watch_grace` has passed. The pid the supervisor
// holds is the watch's; KillGroup reaches both.
//
// The pid is never signalled after the child was reaped, so a reused pid cannot be hit: Wait
// first waits without reaping, then reaps under the lock that Signal and KillGroup take.
//
// Thread safety: Wait is called by one task (the child's waiting task); Signal, KillGroup and
// pid from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::svcctrl::runtime {

// How a child ended: `error` is empty for a clean exit with status 0.
struct ExitResult {
  int code = 0;       // the exit status 1-255; -1 for a signal or a start failure; 0 otherwise
  std::string error;  // "exit status 3", "signal: killed", "fork/exec <path>: <why>"
};

class Child {
 public:
  struct Options {
    std::string path;
    std::vector<std::string> args;  // after the program name
    std::string dir;                // current directory of the child
    // "NAME=value" entries added to the supervisor's environment (replacing its own NAME).
    std::vector<std::string> env = {};
    // Above -1: the child's standard output and error go to this descriptor instead of the
    // supervisor's (the caller keeps and closes it).
    int output_fd = -1;
    // Started under a watch of its own (above).
    bool watched = false;
    std::chrono::milliseconds watch_grace{10000};
  };

  // Errors carry "fork/exec <path>: <reason>"; a missing program file is kNotFound.
  static Result<std::shared_ptr<Child>> Start(const Options& options);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited, reaps it and tells how it ended.
  ExitResult Wait();
  // Sends `sig` to the child's process only; nothing once its exit was seen.
  void Signal(int sig);
  // Sends SIGKILL to the child's whole process group; nothing once its exit was seen.
  void KillGroup();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
};

}  // namespace acs::svcctrl::runtime
