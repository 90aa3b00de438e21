// The osdp-sim program driven over its standard input, with the library on its pseudo-terminal,
// and the simulator's TCP mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "common/testing/wait.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"
#include "tests/support/sim_process.h"

namespace acs::osdp {
namespace {

using testing::Line;
using testing::RecordedEvent;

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
    Line line(fd, 115200,
              {{3}, {4, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE, key}});
    ASSERT_TRUE(line.WaitOnline(0, 3000));
    ASSERT_TRUE(line.WaitOnline(1, 3000));
    EXPECT_EQ(sim.Send("noise both"), "ok");
    EXPECT_EQ(sim.Send("noise loud"), "error: noise needs off, idle, reply or both");
    EXPECT_EQ(sim.Send("fault 4 busysc 3"), "ok");
    EXPECT_EQ(sim.Send("silent 3 300"), "ok");
    EXPECT_EQ(sim.Send("silent 3"), "error: silent needs a time in milliseconds");
    EXPECT_EQ(sim.Send("card 3 12345640 26 1"), "ok");
    EXPECT_TRUE(line.WaitEvent(
        [](const RecordedEvent& e) {
          return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD && e.ev.cardread.length == 26;
        },
        2000));
    osdp_cmd o{};
    o.id = OSDP_CMD_OUTPUT;
    o.output = {0, 2, 0};
    ASSERT_EQ(line.Submit(1, o), 0);
    std::string st;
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

TEST(SimProgram, RefusesBadDeviceArguments) {
  // Each exits with an error before printing anything.
  for (const char* dev :
       {"1,key=0011", "abc", "1x", "-1", "127", "", "2,rxbuf=12", "3,serial=x", "4,baud=fast"}) {
    SCOPED_TRACE(dev);
    EXPECT_FALSE(acs::testing::SimProcess::Start({"--pty", "--device", dev}).ok());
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
  auto port = bus.StartTcp(0);
  ASSERT_TRUE(port.ok());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(*port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Bytes poll = BuildPacket(7, kCmdId, Bytes{0});
  ASSERT_EQ(write(s, poll.data(), poll.size()), ssize_t(poll.size()));
  Bytes buf;
  std::optional<Packet> got;
  acs::testing::WaitUntil(
      [&] {
        uint8_t b[256];
        ssize_t n = recv(s, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) buf.insert(buf.end(), b, b + n);
        auto r = TryExtractPacket(buf);
        if (r.packet) got = r.packet;
        return got.has_value();
      },
      std::chrono::seconds(1));
  close(s);
  bus.Stop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, 0x87);
  EXPECT_EQ(PacketCodeName(&*got), "PDID");
  EXPECT_EQ(ParsePdId(got->data)->vendor_code, 0xA14C0Du);
}

}  // namespace
}  // namespace acs::osdp
