/*
 * Runs small shell scripts as real child processes and checks how they end, what they inherit and
 * what is killed with them. The scripts report through their exit status, a log file or a pipe.
 * Where a test depends on another process reaching some state, it polls /proc or the child with
 * WaitUntil instead of sleeping for a fixed time.
 */
#include "common/testing/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

SpawnOptions Shell(const std::string& script) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// No such process any more, or only its zombie waiting for whoever adopted it.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "42 (sleep) Z 1 ...". The name may itself hold spaces or parentheses, so the
  // last ')' is sought; here it is at 9 and the state letter at 11. A text without ')' counts as
  // gone.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Whether the process ignores SIGTERM now (its "SigIgn" mask in /proc).
bool IgnoresTerm(pid_t pid) {
  const std::string status = ReadTextFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("SigIgn:\t");
  if (at == std::string::npos) return false;
  // The 8 skips "SigIgn:" and its tab; the mask is hexadecimal. Signal n has bit n-1, so SIGTERM
  // (15) is bit 14, 0x4000.
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  return (mask & (1ull << (SIGTERM - 1))) != 0;
}

TEST(ChildProcessTest, ReportsHowTheProgramEnded) {
  // In the last script, field 5 of the stat line is the process group, which equals $$ only if the
  // shell leads its own group.
  struct Case {
    std::string script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
      // The child gets its own process group and environment as asked.
      {"test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$", 0},
  };
  for (const Case& c : cases) {
    auto child = ChildProcess::Spawn(Shell(c.script));
    ASSERT_TRUE(child.ok()) << child.status().message();
    EXPECT_EQ(child->Wait(20s), c.status) << c.script;
    EXPECT_FALSE(child->Running());
  }
}

TEST(ChildProcessTest, SetsAndRemovesEnvironmentVariables) {
  ::setenv("ACS_CHILD_TEST_DROPPED", "x", 1);
  // ${NAME+x} gives x even for a variable set to nothing, so the second test passes only if the
  // variable is truly absent.
  SpawnOptions o =
      Shell("test \"$ACS_CHILD_TEST_SET\" = 'a b' && test -z \"${ACS_CHILD_TEST_DROPPED+x}\"");
  o.env = {{"ACS_CHILD_TEST_SET", "a b"}};
  o.unset_env = {"ACS_CHILD_TEST_DROPPED"};
  auto child = ChildProcess::Spawn(std::move(o));
  ::unsetenv("ACS_CHILD_TEST_DROPPED");
  ASSERT_TRUE(child.ok()) << child.status().message();
  EXPECT_EQ(child->Wait(20s), 0);
}

TEST(ChildProcessTest, AppendsBothOutputsToTheLogFile) {
  TempDir dir("child-test");
  // Earlier content shows that the log is appended to, not truncated.
  ASSERT_TRUE(dir.Write("out.log", "before\n").ok());
  SpawnOptions o = Shell("echo out; echo err >&2; read line; echo \"in:$line\"");
  o.output_path = dir.File("out.log");
  auto child = ChildProcess::Spawn(std::move(o));
  ASSERT_TRUE(child.ok()) << child.status().message();
  EXPECT_EQ(child->Wait(20s), 0);
  // Standard input is /dev/null: the read finds its end at once.
  EXPECT_EQ(ReadTextFile(dir.File("out.log")), "before\nout\nerr\nin:\n");
}

TEST(ChildProcessTest, PipesStandardInputAndOutput) {
  SpawnOptions o = Shell("read line; echo \"got $line\"");
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = ChildProcess::Spawn(std::move(o));
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The stream takes over the descriptor, so it must be taken from the child; otherwise both would
  // close it.
  FILE* to = ::fdopen(child->TakeStdin(), "w");
  std::fputs("hello\n", to);
  // Closing flushes the line that the shell's read is waiting for.
  std::fclose(to);
  char buf[64] = {};
  ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "got hello\n");
  EXPECT_EQ(child->Wait(20s), 0);
}

TEST(ChildProcessTest, ProgramSeesSignalsTheTestBlocksOrIgnores) {
  // A blocked signal and an ignored one are both inherited through exec, so each is tried with a
  // child of its own.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore {
  }, old_int{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  // exec puts sleep in the shell's place, so the signal, sent to the child alone, reaches sleep
  // itself.
  auto term_child = ChildProcess::Spawn(Shell("exec sleep 30"));
  auto int_child = ChildProcess::Spawn(Shell("exec sleep 30"));
  ::sigaction(SIGINT, &old_int, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Checked only after the test's own signal settings are restored, since a failed assertion
  // leaves the function.
  ASSERT_TRUE(term_child.ok() && int_child.ok());
  EXPECT_EQ(term_child->Stop(SIGTERM, 20s), 128 + SIGTERM);
  EXPECT_EQ(int_child->Stop(SIGINT, 20s), 128 + SIGINT);
}

TEST(ChildProcessTest, StopKillsAProgramThatOutlastsTheLimit) {
  auto child = ChildProcess::Spawn(Shell("trap '' TERM; while :; do sleep 1; done"));
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The shell must have set its trap before the signal comes.
  ASSERT_TRUE(WaitUntil([&] { return IgnoresTerm(child->pid()); }));
  // After 100 ms Wait kills the group and returns -1, not 128+SIGKILL.
  EXPECT_EQ(child->Stop(SIGTERM, 100ms), -1);
  EXPECT_FALSE(child->Running());
  EXPECT_EQ(child->pid(), -1);
}

TEST(ChildProcessTest, DestructorEndsWhatTheProgramStarted) {
  pid_t grandchild = -1;
  {
    // The background sleep stays in the shell's group and its id is printed; `wait` keeps the
    // shell alive until the destructor runs.
    SpawnOptions o = Shell("sleep 30 & echo $!; wait");
    o.pipe_stdout = true;
    auto child = ChildProcess::Spawn(std::move(o));
    ASSERT_TRUE(child.ok()) << child.status().message();
    char buf[32] = {};
    ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf - 1), 0);
    grandchild = std::atoi(buf);
    ASSERT_GT(grandchild, 0);
  }
  // sleep is not a child of this process and cannot be waited for, so its end is polled.
  EXPECT_TRUE(WaitUntil([&] { return Gone(grandchild); }));
}

TEST(ChildProcessTest, ProgramEndsWithTheThreadThatStartedIt) {
  // Spawn binds the child to its starting thread only through this program.
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv on this machine";
  ChildProcess child;
  std::thread starter([&] {
    auto started = ChildProcess::Spawn(Shell("exec sleep 30"));
    ASSERT_TRUE(started.ok()) << started.status().message();
    // Moved out so that the destructor of `started` does not kill the program; only the end of the
    // thread is left to do it.
    child = std::move(*started);
  });
  starter.join();
  EXPECT_TRUE(WaitUntil([&] { return !child.Running(); }));
}

TEST(ChildProcessTest, RefusesAMissingProgram) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto child = ChildProcess::Spawn(std::move(o));
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.status().message().find("/nonexistent/program"), std::string::npos);
  // An empty argv is refused before argv[0] is read.
  EXPECT_FALSE(ChildProcess::Spawn(SpawnOptions{}).ok());
}

TEST(RunProgramTest, ReturnsTheStatusAndTheErrorOutput) {
  ProgramRun run =
      RunProgram({"/bin/sh", "-c", "echo \"bad $ACS_RUN\" >&2; exit 2"}, {{"ACS_RUN", "input"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.stderr_text, "bad input\n");
}

}  // namespace
}  // namespace acs::testing
