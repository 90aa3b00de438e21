// Supervisor timings: from svc_ctrl's start to a healthy tolm-server (embedded broker started and
// probed first), and from a kill -9 of tolm-server to its replacement answering "/health" (with
// the default first restart delay of 1 s). Prints the figures of a few rounds.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "tests/support/supervisor_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a real supervisor process for a number of rounds and takes two times in each: start to
// healthy, and kill to healthy replacement. Both are measured by polling through WaitFor, and the
// samples of all rounds go to Report at the end. Each round creates its own supervisor and stops
// it, so a round doesn't begin with the last one's processes. A wait that runs out prints the
// supervisor's log and ends the benchmark.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Polls every 5 ms, so a measured time can be late by about that much plus the predicate's own run
// time. The deadline is checked between calls and doesn't interrupt a predicate that blocks.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Takes a copy because it sorts. The median is the element at size / 2: index 1 of 3 rounds, and
// the upper of the two middle values for 4.
void Report(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  std::printf("%-28s rounds=%zu min=%.0f ms median=%.0f ms max=%.0f ms\n", what, v.size(),
              v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  acs::bench::PrintConditions(std::to_string(rounds) + " rounds");
  std::vector<double> start_to_healthy, crash_to_healthy;
  for (int i = 0; i < rounds; ++i) {
    acs::testing::SupervisorOptions o;
    o.health_poll_ms = 2000;  // the defaults of an installation
    o.restart_backoff_ms = 1000;
    o.max_restart_backoff_ms = 30000;
    o.stop_timeout_ms = 15000;
    auto s = acs::testing::SupervisorProcess::Create(o);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.status().message().c_str());
      return 1;
    }
    auto& ctrl = **s;
    const auto t0 = Clock::now();
    if (!ctrl.Start().ok() || !WaitFor([&] { return ctrl.Healthy(); }, 120s)) {
      std::fprintf(stderr, "no healthy back end:\n%s\n", ctrl.ReadLog().c_str());
      return 1;
    }
    start_to_healthy.push_back(Ms(Clock::now() - t0));

    const int old = ctrl.PidOf("tolm-server");
    const auto t1 = Clock::now();
    ::kill(old, SIGKILL);
    if (!WaitFor(
            [&] {
              int p = ctrl.PidOf("tolm-server");
              // A healthy answer alone isn't enough: just after the kill the old pid may still be
              // reported. Requiring a positive pid other than the old one makes the wait end on
              // the replacement.
              return p > 0 && p != old && ctrl.Healthy();
            },
            120s)) {
      std::fprintf(stderr, "no replacement:\n%s\n", ctrl.ReadLog().c_str());
      return 1;
    }
    // This includes the restart delay of 1000 ms set above, so it can't be read as the server's
    // start time alone.
    crash_to_healthy.push_back(Ms(Clock::now() - t1));
    ctrl.Stop(SIGTERM, 60s);
  }
  Report("svc_ctrl start -> healthy", start_to_healthy);
  Report("crash -> replacement healthy", crash_to_healthy);
  acs::bench::PrintLoad("at the end");
  return 0;
}
