#include "svc_osdp/internal/service/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>

namespace acs::osdpsvc::service {
namespace {

using namespace std::chrono_literals;

// A firmware write may take as long as the file needs on its line: the limit grows with the
// file's size, the reader's fragment size, the line's speed and the devices polled beside it,
// and always leaves a margin over the expected time.
TEST(FileTransferEstimateTest, TheLimitFollowsTheFileAndTheLine) {
  // A reader with a 128-byte receive buffer takes fragments of 109 bytes in plain text.
  constexpr int kSmallReader = 109;
  struct Case {
    const char* what;
    int64_t size;
    int fragment, baud, others;
    std::chrono::minutes at_least;  // what such a transfer has been seen to take, or more
  } cases[] = {
      {"300 KiB to a small reader at 9600 baud (seen at 9.5 minutes)", 300 * 1024, kSmallReader,
       9600, 0, 10min},
      {"the same with seven other readers on the line", 300 * 1024, kSmallReader, 9600, 7, 15min},
      {"1 MiB at 9600 baud", 1 << 20, kSmallReader, 9600, 0, 30min},
      {"64 MiB, the largest image the store takes", int64_t(64) << 20, kSmallReader, 9600, 0, 24h},
      {"300 KiB with full fragments at 115200 baud", 300 * 1024, 256, 115200, 0, 1min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FileTransferEstimate e = EstimateFileTransfer(c.size, c.fragment, c.baud, c.others);
    EXPECT_GE(e.expected, c.at_least);
    EXPECT_GE(e.limit, 2 * e.expected);
    EXPECT_GE(e.limit - 2 * e.expected, 1min);
  }
  // Faster lines and larger fragments take less; more devices polled beside take more.
  const auto base = EstimateFileTransfer(300 * 1024, kSmallReader, 9600, 0).expected;
  EXPECT_LT(EstimateFileTransfer(300 * 1024, kSmallReader, 38400, 0).expected, base);
  EXPECT_LT(EstimateFileTransfer(300 * 1024, 256, 9600, 0).expected, base);
  EXPECT_GT(EstimateFileTransfer(300 * 1024, kSmallReader, 9600, 3).expected, base);
  // A size or speed the line did not give falls back to the defaults, never to no time at all.
  EXPECT_GT(EstimateFileTransfer(0, 0, 0, -1).limit, 1min);
}

}  // namespace
}  // namespace acs::osdpsvc::service
