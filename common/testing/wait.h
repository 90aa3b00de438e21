// WaitUntil: asks a condition again until it holds or a time limit passes, for tests that wait for
// something another thread or process does. The pause between two asks starts at 1 ms and doubles
// up to 50 ms, so a condition that holds soon is seen at once and a slow one is not asked in a
// busy loop.
#pragma once

#include <chrono>
#include <functional>

namespace acs::testing {

// True as soon as `pred` holds; false when it still does not hold once `limit` has passed (it is
// asked one last time then).
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace acs::testing
