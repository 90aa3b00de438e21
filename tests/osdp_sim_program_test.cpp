// The osdp-sim program's command line: the devices it starts (another speed or address, two
// readers on one address, a reader of another make, the firmware and restart time of a file
// transfer) show in their state lines, control lines name a device by its serial number, the
// vendor replies can be set, --help describes every option, and bad options are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/testing/child_process.h"
#include "tests/support/sim_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using testing::SimProcess;

// The program's exit status and everything it wrote.
struct SimRun {
  // Stays -1 when the program could not be spawned, which matches neither the 0 nor the 2 the
  // tests expect, so a failed start fails the test.
  int status = -1;
  std::string out;
};
// Runs the program to its end with the given arguments. It suits only command lines that make the
// program exit by itself, such as --help or a refused option; a simulator that keeps running would
// hold the reads below open.
SimRun RunSim(const std::vector<std::string>& args) {
  testing::SpawnOptions o;
  o.argv = {std::string(ACS_ROOT_DIR) + "/bin/osdp-sim"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  auto child = testing::ChildProcess::Spawn(std::move(o));
  if (!child.ok()) return {};
  SimRun r;
  // Each pipe is read until end of file or an error, stdout first, so out holds all of stdout
  // followed by all of stderr, whatever order they were written in.
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  }
  // The wait comes after the reads, so the child is not left blocked on a full pipe while its exit
  // is awaited; the 10 seconds count from here.
  r.status = child->Wait(10s);
  return r;
}

TEST(OsdpSimProgram, DevicesStartAsTheirOptionsSay) {
  // Two devices share address 1 and differ by serial. The first gives no baud and takes the 19200
  // of --baud, while the second overrides it with 9600. The device at address 5 gives no serial.
  auto sim = SimProcess::Start({"--pty", "--baud", "19200", "--device", "1,serial=8193", "--device",
                                "1,serial=8194,baud=9600", "--device",
                                "5,vendor=123456,model=7,version=2,fw=0.9.3,restartms=500"});
  ASSERT_TRUE(sim.ok()) << sim.status().message();
  SimProcess& s = **sim;
  EXPECT_TRUE(s.Endpoint().starts_with("/dev/pts/")) << s.Endpoint();
  struct Want {
    std::string device, field, value;
  };
  // A plain address that two devices share answers for the first one listed, so "1" gives 8193.
  // Without a serial option the expected number is 4096 plus the address: 4096 + 5 = 4101.
  const std::vector<Want> wants = {
      {"serial=8193", "addr", "1"},
      {"serial=8193", "baud", "19200"},
      {"serial=8194", "addr", "1"},
      {"serial=8194", "baud", "9600"},
      {"1", "serial", "8193"},
      {"5", "serial", "4101"},
      {"serial=4101", "activations", "0"},
      {"serial=4101", "resets", "0"},
  };
  for (const Want& w : wants)
    EXPECT_EQ(s.StateField(w.device, w.field), w.value) << w.device << " " << w.field;

  struct Line {
    std::string line, reply;
  };
  // Status -1 is the lowest value accepted and 256 is one past the highest. XYZ fails as hex. An
  // unknown serial gets the same error text as an unused address.
  const std::vector<Line> lines = {
      {"vendor serial=8194 F3 4", "ok"},
      {"vendor 5 86 -1", "ok"},
      {"vendor 5 XYZ 0", "error: vendor needs a command code in hex and a status -1..255"},
      {"vendor 5 F3 256", "error: vendor needs a command code in hex and a status -1..255"},
      {"state serial=9999", "error: no device at that address"},
      {"state 127", "error: no device at that address"},
      {"card serial=8194 1234ABCD 32", "ok"},
  };
  for (const Line& l : lines) EXPECT_EQ(s.Send(l.line), l.reply) << l.line;
}

TEST(OsdpSimProgram, HelpNamesEveryOptionAndBadOptionsAreRefused) {
  SimRun help = RunSim({"--help"});
  EXPECT_EQ(help.status, 0);
  // These are plain substrings, looked for in stdout and stderr together.
  for (const char* word :
       {"--pty",       "--tcp",       "--baud",           "--device",
        "key=",        "install",     "secure",           "serial=",
        "baud=",       "vendor=",     "model=",           "version=",
        "fw=",         "restartms=",  "rxbuf=",           "cmdscb",
        "keyackplain", "toneneedson", "share an address", "serial=N for the device",
        "vendor DEV"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Most values sit just outside a limit: seven hex digits, 256, address 127. The repeated "1" is
  // refused for its serial, not its address: both devices default to 4096 + 1 = 4097.
  const std::vector<Case> cases = {
      {{"--device", "1,fw=2.x"}, "fw must be M.m.b, each 0..255"},
      {{"--device", "1,fw=1.2.3.4"}, "fw must be M.m.b, each 0..255"},
      {{"--device", "1,vendor=1234567"}, "vendor must be up to 6 hex digits"},
      {{"--device", "1,vendor=-1"}, "vendor must be up to 6 hex digits"},
      {{"--device", "1,model=256"}, "model must be a number 0..255"},
      {{"--device", "1,restartms=x"}, "restartms must be a number 0..600000"},
      {{"--device", "127"}, "device address must be a number 0..126"},
      {{"--device", "1", "--device", "1"}, "two devices with serial 4097"},
      {{"--baud", "fast", "--device", "1"}, "--baud needs a number 1200..921600"},
      {{"--tcp", "-5", "--device", "1"}, "--tcp needs a port number 0..65535"},
      {{"--pty"}, "at least one --device is needed"},
      {{"--colour"}, "unknown or incomplete argument: --colour"},
  };
  for (const Case& c : cases) {
    SimRun r = RunSim(c.args);
    // Bad options must exit with 2, which also tells a refusal apart from a failed spawn.
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace acs
