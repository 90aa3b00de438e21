/*
 * Polls a condition on the caller's thread; steady_clock keeps wall-clock changes from moving the
 * deadline.
 */
#include "common/testing/wait.h"

#include <algorithm>
#include <thread>

namespace acs::testing {

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // The condition may have come true during the last sleep.
  return pred();
}

}  // namespace acs::testing
