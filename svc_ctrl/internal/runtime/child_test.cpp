#include "svc_ctrl/internal/runtime/child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::svcctrl::runtime {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Processes of process group `pgid` that are not zombies.
int LiveInGroup(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") ++n;
  }
  return n;
}

// The child sees: its own process group, the given directory, standard input from /dev/null, no
// descriptor beyond 0-2 of ours, no blocked signals and SIGINT at its default.
TEST(ChildTest, StartsIsolated) {
  acs::testing::TempDir tmp("ctrl-child");
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.path();
  int leak = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leak, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ::signal(SIGINT, SIG_IGN);
  const std::string script =
      "pwd > out; ls /proc/self/fd | sort -n | tr '\\n' ' ' >> out; echo >> out;"
      "readlink /proc/self/fd/0 >> out; grep -E '^(SigBlk|SigIgn)' /proc/self/status >> out;"
      "ps -o pgid= -p $$ | tr -d ' ' >> out; echo $$ >> out";
  auto c = Child::Start({"/bin/sh", {"-c", script}, dir});
  ::signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ExitResult r = (*c)->Wait();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.error, "");
  std::istringstream out(ReadFile(dir + "/out"));
  std::string cwd, fds, stdin_target, blk, ign, pgid, pid;
  std::getline(out, cwd);
  std::getline(out, fds);
  std::getline(out, stdin_target);
  std::getline(out, blk);
  std::getline(out, ign);
  std::getline(out, pgid);
  std::getline(out, pid);
  EXPECT_EQ(cwd, dir);
  EXPECT_EQ(fds, "0 1 2 3 ") << "3 is ls's own directory handle";
  EXPECT_EQ(stdin_target, "/dev/null");
  // Standard signals only (1-31): the C library keeps two real-time signals of its own.
  auto standard = [](const std::string& line) {
    return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(blk.rfind("SigBlk:", 0), 0u);
  EXPECT_EQ(standard(blk), 0u) << blk;
  EXPECT_EQ(standard(ign), 0u) << ign;
  EXPECT_EQ(pgid, pid);
}

TEST(ChildTest, ExitResults) {
  struct Case {
    std::string script;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "exit status 3"},
      {"kill -KILL $$", -1, "signal: killed"},
      {"kill -TERM $$", -1, "signal: terminated"},
  };
  for (const Case& c : cases) {
    auto child = Child::Start({"/bin/sh", {"-c", c.script}, ""});
    ASSERT_TRUE(child.ok());
    ExitResult r = (*child)->Wait();
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.error, c.error) << c.script;
  }
  auto missing = Child::Start({"/nonexistent/prog", {}, ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
  EXPECT_EQ(missing.status().message(), "fork/exec /nonexistent/prog: no such file or directory");
}

TEST(ChildTest, KillGroupEndsGrandchildren) {
  auto c = Child::Start({"/bin/sh", {"-c", "sleep 60 & sleep 60; wait"}, ""});
  ASSERT_TRUE(c.ok());
  const pid_t pgid = (*c)->pid();
  (*c)->KillGroup();
  ExitResult r = (*c)->Wait();
  EXPECT_EQ(r.error, "signal: killed");
  // The background sleep was in the same group: nothing of the group is left alive (it may take
  // the kernel a moment to deliver).
  testing::WaitUntil([&] { return LiveInGroup(pgid) == 0; });
  EXPECT_EQ(LiveInGroup(pgid), 0);
  (*c)->Signal(SIGTERM);  // after the exit: no effect, no error
}

// A program ends with the supervisor that started it, also when the supervisor is killed with
// SIGKILL and cannot stop it itself.
TEST(ChildTest, EndsWhenItsSupervisorDies) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    auto c = Child::Start({"/bin/sleep", {"300"}, ""});
    const pid_t pid = c.ok() ? (*c)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  int st = 0;
  ASSERT_EQ(::waitpid(supervisor, &st, 0), supervisor);
  auto alive = [&] {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  EXPECT_TRUE(acs::testing::WaitUntil([&] { return !alive(); }, std::chrono::seconds(10)))
      << "the child outlived its supervisor";
  if (alive()) ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace acs::svcctrl::runtime
