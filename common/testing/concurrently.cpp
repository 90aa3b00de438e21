/*
 * Starts one thread per step, joins them all, then looks for a failure by position rather than by
 * time.
 */
#include "common/testing/concurrently.h"

#include <thread>

namespace acs::testing {

Status RunConcurrently(const std::vector<std::function<Status()>>& steps) {
  std::vector<Status> results(steps.size(), Status::Ok());
  std::vector<std::thread> threads;
  threads.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    // Each thread writes only its own presized slot, so no lock is needed; i is copied because the
    // loop changes it.
    threads.emplace_back([&, i] { results[i] = steps[i](); });
  }
  for (std::thread& t : threads) t.join();
  for (Status& st : results) {
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace acs::testing
