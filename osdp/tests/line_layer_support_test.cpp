// What the line layer above the library relies on, against simulated devices: the age of an
// unanswered command, moving a PD to another channel while it runs, and the link statistics.
#include <gtest/gtest.h>

#include <memory>

#include "common/testing/wait.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"

namespace acs::osdp {
namespace {

using testing::Line;
using testing::RecordedEvent;

struct Pty {
  std::unique_ptr<sim::Bus> bus;
  int fd = -1;
  bool Start(const std::shared_ptr<sim::Device>& d, int baud) {
    sim::Bus::Options o;
    o.baud = baud;
    bus = std::make_unique<sim::Bus>(o);
    bus->Add(d);
    auto p = bus->StartPty();
    if (!p.ok()) return false;
    fd = testing::OpenPtySlave(*p, baud);
    return fd >= 0;
  }
  ~Pty() {
    if (bus) bus->Stop();
    if (fd >= 0) close(fd);
  }
};

std::shared_ptr<sim::Device> Dev(uint8_t addr) {
  sim::DeviceConfig c;
  c.address = addr;
  c.baud = 115200;
  return std::make_shared<sim::Device>(c);
}

// A command that rides through missed replies keeps the time of its first sending, so the time
// since the last command tells how long it has gone unanswered; once answered, the link time
// catches up. The link statistics of the window count the misses.
TEST(LineLayerSupport, UnansweredCommandAgeAndLinkStatistics) {
  auto d = Dev(1);
  Pty pty;
  ASSERT_TRUE(pty.Start(d, 115200));
  Line line(pty.fd, 115200, {{1}});
  ASSERT_EQ(line.With([](osdp_t* c) { return osdp_cp_set_link_stats_window(c, 2); }), 0);
  ASSERT_TRUE(line.WaitOnline(0, 3000));
  d->SetFault(sim::Fault::kNoReply);
  auto streak = [&] {
    return line.With([](osdp_t* c) { return osdp_cp_get_poll_timeout_streak(c, 0); });
  };
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return streak() > 1; }, std::chrono::seconds(3)));
  auto stamps = [&] {
    return line.With([](osdp_t* c) {
      return std::make_pair(osdp_cp_get_pd_last_cmd_tstamp(c, 0),
                            osdp_cp_get_pd_phy_link_tstamp(c, 0));
    });
  };
  auto [cmd1, link1] = stamps();
  // More polls go unanswered.
  const int streak1 = streak();
  ASSERT_TRUE(
      acs::testing::WaitUntil([&] { return streak() >= streak1 + 2; }, std::chrono::seconds(3)));
  // Named for the wait below, which captures cmd2 (clang 14 captures no structured binding).
  int64_t cmd2 = 0, link2 = 0;
  std::tie(cmd2, link2) = stamps();
  EXPECT_EQ(cmd1, cmd2);
  EXPECT_LT(link2, cmd2);
  EXPECT_GT(line.With([](osdp_t* c) { return osdp_cp_get_poll_timeout_streak(c, 0); }), 1);
  d->SetFault(sim::Fault::kNone, 0);
  int64_t cmd3 = 0, link3 = 0;
  acs::testing::WaitUntil(
      [&] {
        std::tie(cmd3, link3) = stamps();
        return link3 >= cmd3 && cmd3 > cmd2;
      },
      std::chrono::seconds(3));
  EXPECT_GE(link3, cmd3);
  EXPECT_EQ(line.With([](osdp_t* c) { return osdp_cp_get_poll_timeout_streak(c, 0); }), 0);
  ASSERT_TRUE(line.WaitEvent(
      [](const RecordedEvent& e) {
        return e.ev.type == OSDP_EVENT_STATUS_LINK_STATS && e.ev.link_stats.timeouts > 0 &&
               e.ev.link_stats.total > e.ev.link_stats.timeouts && e.ev.link_stats.window_sec == 2;
      },
      12000));
}

// The same device reachable on two lines: moved to the second channel, it is polled there and no
// longer on the first, and stays online.
TEST(LineLayerSupport, PdMovesToAnotherChannelWhileRunning) {
  auto d = Dev(3);
  Pty first, second;
  ASSERT_TRUE(first.Start(d, 115200));
  ASSERT_TRUE(second.Start(d, 115200));
  Line line(first.fd, 115200, {{3}});
  ASSERT_TRUE(line.WaitOnline(0, 3000));
  osdp_channel ch2 = testing::FdChannel(second.fd, 2);
  ASSERT_EQ(line.With([&](osdp_t* c) { return osdp_cp_set_pd_channel(c, 0, &ch2); }), 0);
  EXPECT_EQ(line.With([](osdp_t* c) { return osdp_cp_get_pd_channel_id(c, 0); }), 2);
  const size_t from = line.EventCount();
  const int polls = d->State().polls;
  EXPECT_TRUE(acs::testing::WaitUntil([&] { return d->State().polls > polls + 3; },
                                      std::chrono::seconds(3)));
  EXPECT_FALSE(line.WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 10, from));
  // The first line is not needed any more.
  first.bus->Stop();
  const int polls2 = d->State().polls;
  EXPECT_TRUE(
      acs::testing::WaitUntil([&] { return d->State().polls > polls2; }, std::chrono::seconds(3)));
  osdp_channel bad{};
  EXPECT_LT(line.With([&](osdp_t* c) { return osdp_cp_set_pd_channel(c, 0, &bad); }), 0);
  EXPECT_LT(line.With([&](osdp_t* c) { return osdp_cp_set_pd_channel(c, 4, &ch2); }), 0);
}

}  // namespace
}  // namespace acs::osdp
