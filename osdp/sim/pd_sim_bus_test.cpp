// The serial bus's reply pacing: a reply is due when the command and the reply have crossed the
// wire at the device's speed, to the microsecond, plus the device's own delay.
#include <gtest/gtest.h>

#include "osdp/sim/pd_sim.h"

namespace acs::osdp::sim {
namespace {

TEST(ReplyDelayTest, WireTimeOfCommandAndReplyAtTheLineSpeed) {
  struct Case {
    size_t command, reply;
    int baud, extra_ms;
    int64_t want_us;
  };
  const Case cases[] = {
      {8, 8, 115200, 0, 1389},  // POLL and ACK: 160 bits
      {8, 8, 9600, 0, 16667},   // the same at 9600 baud
      {8, 8, 115200, 5, 6389},  // a device that answers late
      {20, 0, 38400, 0, 5209},  // no reply bytes: the command alone
      {8, 8, 0, 0, 0},          // unknown speed: no wire time
      {8, 8, 0, 3, 3000},       // unknown speed, the device's delay only
      {128, 128, 230400, 0, 11112},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyDelayUs(c.command, c.reply, c.baud, c.extra_ms), c.want_us)
        << c.command << "+" << c.reply << " bytes at " << c.baud << " baud, +" << c.extra_ms
        << " ms";
  }
}

}  // namespace
}  // namespace acs::osdp::sim
