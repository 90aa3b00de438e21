// The osdp-sim program driven over its standard input, with the library on its pseudo-terminal,
// and the simulator's TCP mode; its command line (the devices it starts, --help, refusals).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/wait.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"
#include "tests/support/sim_process.h"

namespace acs::osdp {
namespace {

// The program's exit status and everything it wrote.
struct SimRun {
  // Stays -1 when the program could not be started, which matches neither the 0 nor the 2 the
  // tests expect.
  int status = -1;
  std::string out;
};
// Runs bin/osdp-sim to its end and collects what it wrote. The reads last until the program closes
// its output, so this suits only command lines on which it ends by itself.
SimRun RunSim(const std::vector<std::string>& args) {
  acs::testing::SpawnOptions o;
  o.argv = {acs::testing::BuildRoot() + "/bin/osdp-sim"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.pipe_stdout = true;
  o.pipe_stderr = true;
  auto child = acs::testing::ChildProcess::Spawn(std::move(o));
  if (!child.ok()) return {};
  SimRun r;
  // Stdout is read to its end and then stderr, so out holds them one after the other, not
  // interleaved as written. Reading comes before Wait because a child blocked on a full pipe would
  // not exit.
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  }
  r.status = child->Wait(std::chrono::seconds(10));
  return r;
}

using testing::Line;
using testing::RecordedEvent;

// Control lines disturb or drive two readers on one line; the effect is checked on the library's
// side by events and on the simulator's side by its state line.
TEST(SimProgram, ServesThePseudoTerminalAndObeysControlLines) {
  auto started =
      acs::testing::SimProcess::Start({"--pty", "--baud", "115200", "--device", "3", "--device",
                                       "4,key=000102030405060708090a0b0c0d0e0f"});
  ASSERT_TRUE(started.ok()) << started.status().message();
  acs::testing::SimProcess& sim = **started;
  int fd = testing::OpenPtySlave(sim.Endpoint(), 115200);
  ASSERT_GE(fd, 0);
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
  {
    // The library numbers its readers by position and the simulator names them by address: 0 here
    // is address 3, 1 is address 4. The enclosing block ends line before fd is closed.
    Line line(fd, 115200,
              {{3}, {4, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE, key}});
    ASSERT_TRUE(line.WaitOnline(0, 3000));
    ASSERT_TRUE(line.WaitOnline(1, 3000));
    EXPECT_EQ(sim.Send("noise both"), "ok");
    EXPECT_EQ(sim.Send("noise loud"), "error: noise needs off, idle, reply or both");
    EXPECT_EQ(sim.Send("fault 4 busysc 3"), "ok");
    EXPECT_EQ(sim.Send("silent 3 300"), "ok");
    EXPECT_EQ(sim.Send("silent 3"), "error: silent needs a time in milliseconds");
    // 26 bits fill three bytes and two bits of a fourth, so the low six bits of 0x40 are padding.
    // The event must report 26, not 32.
    EXPECT_EQ(sim.Send("card 3 12345640 26 1"), "ok");
    // The card comes after the reader's silence, through the noise and the other reader's busy
    // answers; an instrumented build on a loaded machine needs more than two seconds for that.
    EXPECT_TRUE(line.WaitEvent(
        [](const RecordedEvent& e) {
          return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD && e.ev.cardread.length == 26;
        },
        5000));
    osdp_cmd o{};
    o.id = OSDP_CMD_OUTPUT;
    o.output = {0, 2, 0};
    ASSERT_EQ(line.Submit(1, o), 0);
    std::string st;
    // The command still has to travel over the line after Submit, so the state is asked for
    // repeatedly. st keeps the last answer, which the checks below use and print even when the
    // wait runs out.
    acs::testing::WaitUntil(
        [&] {
          st = sim.Send("state 4");
          return st.find("outputs=1000") != std::string::npos;
        },
        std::chrono::seconds(2));
    EXPECT_NE(st.find("outputs=1000"), std::string::npos) << st;
    EXPECT_NE(st.find("secure=scbk"), std::string::npos) << st;
    EXPECT_NE(st.find("plain=0"), std::string::npos)
        << st;  // enforced: nothing but bring-up in plain text
    EXPECT_EQ(st.find("0001020304"), std::string::npos) << st;
    EXPECT_EQ(sim.Send("fault 9 none"), "error: no device at that address");
  }
  close(fd);
}

// Start must fail for each argument: for instance a key of 2 bytes instead of 16, and 127, one
// above the highest device address.
TEST(SimProgram, RefusesBadDeviceArguments) {
  // Each exits with an error before printing anything.
  for (const char* dev :
       {"1,key=0011", "abc", "1x", "-1", "127", "", "2,rxbuf=12", "3,serial=x", "4,baud=fast"}) {
    SCOPED_TRACE(dev);
    EXPECT_FALSE(acs::testing::SimProcess::Start({"--pty", "--device", dev}).ok());
  }
}

// Devices as the command line starts them: two readers on one address at different speeds (only
// the one at the line's speed answers), a reader of another make, model and firmware; control
// lines name a device by its serial number and set its vendor replies.
TEST(SimProgram, DevicesStartAsTheirOptionsSay) {
  // The first device names no speed and runs at the line's 115200. The third names no serial
  // number and gets 4096 plus its address, 4101.
  auto started =
      acs::testing::SimProcess::Start({"--pty", "--baud", "115200", "--device", "1,serial=8193",
                                       "--device", "1,serial=8194,baud=9600", "--device",
                                       "5,vendor=123456,model=7,version=2,fw=0.9.3,restartms=500"});
  ASSERT_TRUE(started.ok()) << started.status().message();
  acs::testing::SimProcess& sim = **started;
  int fd = testing::OpenPtySlave(sim.Endpoint(), 115200);
  ASSERT_GE(fd, 0);
  {
    Line line(fd, 115200, {{1}, {5}});
    ASSERT_TRUE(line.WaitOnline(0, 3000));
    ASSERT_TRUE(line.WaitOnline(1, 3000));
    struct Id {
      int pd;
      uint32_t vendor, serial, firmware;
      int model, version;
    };
    // The first reader shows the default identity, the second its options: vendor digits are read
    // as hex, and fw=0.9.3 becomes one byte for each part, 0x000903.
    for (const Id& want :
         {Id{0, 0xA14C0D, 8193, 0x010000, 1, 1}, Id{1, 0x123456, 4101, 0x000903, 7, 2}}) {
      SCOPED_TRACE(want.pd);
      EXPECT_TRUE(line.WaitEvent(
          [&](const RecordedEvent& e) {
            return e.pd == want.pd && e.ev.type == OSDP_EVENT_STATUS_PDID &&
                   e.ev.pdid.vendor_code == want.vendor && e.ev.pdid.serial_number == want.serial &&
                   e.ev.pdid.firmware_version == want.firmware && e.ev.pdid.model == want.model &&
                   e.ev.pdid.version == want.version;
          },
          2000));
    }
    // Serial 8194 shares address 1, so its answer would have come as reader 0's. Both readers have
    // identified themselves by now, hence the short wait.
    EXPECT_FALSE(line.WaitEvent(
        [](const RecordedEvent& e) {
          return e.ev.type == OSDP_EVENT_STATUS_PDID && e.ev.pdid.serial_number == 8194;
        },
        10));
  }
  close(fd);
  struct Want {
    std::string device, field, value;
  };
  // The simulator still runs after the library has gone, so its counters can be read. The 9600
  // reader must have counted no polls, and the bare address 1 finds serial 8193 although two
  // devices have it.
  const std::vector<Want> wants = {
      {"serial=8193", "addr", "1"},   {"serial=8193", "baud", "115200"},
      {"serial=8194", "addr", "1"},   {"serial=8194", "baud", "9600"},
      {"serial=8194", "polls", "0"},  {"1", "serial", "8193"},
      {"5", "serial", "4101"},        {"serial=4101", "activations", "0"},
      {"serial=4101", "resets", "0"},
  };
  for (const Want& w : wants)
    EXPECT_EQ(sim.StateField(w.device, w.field), w.value) << w.device << " " << w.field;
  struct Control {
    std::string line, reply;
  };
  // Status -1 is the lowest accepted and 256 is one too many. Address 127, which no device can
  // have, gets the same answer as an unknown serial number.
  const std::vector<Control> lines = {
      {"vendor serial=8194 F3 4", "ok"},
      {"vendor 5 86 -1", "ok"},
      {"vendor 5 XYZ 0", "error: vendor needs a command code in hex and a status -1..255"},
      {"vendor 5 F3 256", "error: vendor needs a command code in hex and a status -1..255"},
      {"state serial=9999", "error: no device at that address"},
      {"state 127", "error: no device at that address"},
      {"card serial=8194 1234ABCD 32", "ok"},
  };
  for (const Control& c : lines) EXPECT_EQ(sim.Send(c.line), c.reply) << c.line;
}

// RunSim joins both output streams, so neither half of this test depends on which one carries the
// text.
TEST(SimProgram, HelpNamesEveryOptionAndBadOptionsAreRefused) {
  SimRun help = RunSim({"--help"});
  EXPECT_EQ(help.status, 0);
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
  // Several rows sit just outside a limit, such as a seventh hex digit in vendor or model 256. The
  // repeated address 1 is refused only because both devices get the default serial 4096 + 1 =
  // 4097; distinct serials may share an address.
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
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_NE(r.out.find(c.error), std::string::npos) << r.out;
  }
}

TEST(SimTcp, DevicesAnswerOverTcp) {
  sim::Bus::Options o;
  o.check_line_baud = false;
  o.baud = 115200;
  sim::Bus bus(o);
  sim::DeviceConfig c;
  c.address = 7;
  c.baud = 115200;
  bus.Add(std::make_shared<sim::Device>(c));
  // Port 0 lets the system pick a free one; the number to connect to comes back in port.
  auto port = bus.StartTcp(0);
  ASSERT_TRUE(port.ok());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  codec::Bytes poll = codec::BuildPacket(7, codec::kCmdId, codec::Bytes{0});
  ASSERT_EQ(write(s, poll.data(), poll.size()), ssize_t(poll.size()));
  codec::Bytes buf;
  std::optional<codec::Packet> got;
  // TCP may deliver the reply in pieces, so buf grows over the rounds until a whole packet can be
  // taken from it. MSG_DONTWAIT keeps a round from blocking past the time limit.
  acs::testing::WaitUntil(
      [&] {
        uint8_t b[256];
        ssize_t n = recv(s, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) buf.insert(buf.end(), b, b + n);
        auto r = codec::TryExtractPacket(buf);
        if (r.packet) got = r.packet;
        return got.has_value();
      },
      std::chrono::seconds(1));
  // Both are shut down before the assertion, so a missing reply does not leave them open.
  close(s);
  bus.Stop();
  ASSERT_TRUE(got);
  // A reply carries the device's address with the top bit set: 0x80 | 7 = 0x87.
  EXPECT_EQ(got->addr, 0x87);
  EXPECT_EQ(codec::PacketCodeName(&*got), "PDID");
  EXPECT_EQ(codec::ParsePdId(got->data)->vendor_code, 0xA14C0Du);
}

}  // namespace
}  // namespace acs::osdp
