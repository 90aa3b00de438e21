/*
 * Scans /proc for processes whose command line begins with given arguments, and ends the ones it
 * is handed with SIGTERM, then SIGKILL. Search and ending are separate calls joined only by pid
 * and program path, so the second checks the path again once it holds a pidfd. From there a list
 * of descriptors carries the state: -1 marks a process that has ended, and both waits and the
 * final count go by it. Each descriptor is closed once, where its process is dropped, seen to end
 * or counted as alive.
 */
#include "svc_ctrl/internal/runtime/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/log/log.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

// Bounded because even SIGKILL takes effect late on a process stuck in the kernel. With a grace of
// 10 s the two waits together last at most about 15 s.
constexpr auto kKillWait = 5s;

// The pidfd calls, made directly (the C library's header of them is not usable from C++ here).
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// Each argument in cmdline ends with a NUL, so "/bin/a", "-c", "x" come back as three strings. A
// process that is gone gives an empty list.
std::vector<std::string> CommandLine(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
  return args;
}

// An unreadable stat counts as a zombie too, so a process that vanished during the scan is
// skipped.
bool Zombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string stat = ss.str();
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

bool Matches(const std::vector<std::string>& args,
             const std::vector<std::vector<std::string>>& prefixes) {
  for (const auto& prefix : prefixes) {
    // An empty prefix would match every process.
    if (prefix.empty() || args.size() < prefix.size()) continue;
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; ++i) same = args[i] == prefix[i];
    if (same) return true;
  }
  return false;
}

// Waits until every pidfd in `fds` (-1: done) has ended or `limit` passed; marks ended ones -1.
void WaitEnded(std::vector<int>& fds, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> polls;
    for (int fd : fds) {
      if (fd >= 0) polls.push_back({fd, POLLIN, 0});
    }
    if (polls.empty()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    int n = ::poll(polls.data(), polls.size(), static_cast<int>(left.count()));
    // After an interrupted poll no revents are set, and the next round waits only for the time
    // left.
    if (n < 0 && errno != EINTR) return;
    for (const pollfd& p : polls) {
      // A pidfd becomes readable when its process ends, so no parent relationship is needed.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      for (int& fd : fds) {
        if (fd == p.fd) {
          ::close(fd);
          fd = -1;
        }
      }
    }
  }
}

}  // namespace

std::vector<Leftover> FindLeftovers(const std::vector<std::vector<std::string>>& prefixes) {
  std::vector<Leftover> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::vector<std::string> args = CommandLine(static_cast<pid_t>(pid));
    if (!Matches(args, prefixes) || Zombie(static_cast<pid_t>(pid))) continue;
    // args[0] exists, since Matches accepts only lists at least as long as a non-empty prefix.
    out.push_back({static_cast<pid_t>(pid), args[0]});
  }
  ::closedir(d);
  return out;
}

int EndLeftovers(const std::vector<Leftover>& found, std::chrono::milliseconds grace) {
  std::vector<int> fds;
  for (const Leftover& l : found) {
    int fd = PidfdOpen(l.pid);
    if (fd < 0) continue;  // gone already
    // The pid may have been reused between the search and the pidfd: the command line is read
    // again now that the process is held.
    std::vector<std::string> args = CommandLine(l.pid);
    if (args.empty() || args[0] != l.program) {
      ::close(fd);
      continue;
    }
    Logf("svc_ctrl: ending %s pid=%d left running by an earlier supervisor", l.program.c_str(),
         static_cast<int>(l.pid));
    if (PidfdSignal(fd, SIGTERM) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // All have been signalled by now, so they share one grace period instead of waiting in turn.
  WaitEnded(fds, grace);
  for (int fd : fds) {
    if (fd >= 0)
      (void)PidfdSignal(fd, SIGKILL);  // one that ended already is what the wait looks for
  }
  WaitEnded(fds, kKillWait);
  int alive = 0;
  for (int fd : fds) {
    if (fd >= 0) {
      ++alive;
      ::close(fd);
    }
  }
  return alive;
}

}  // namespace acs::svcctrl::runtime
