// Timers: one thread that runs every delayed action of the runtime state at its time (the end of
// a simulated timed output, the status query after a timed output, the republication after a line
// operation), however many are pending and however long they wait.
//
// Threads: After and Cancel may be called from any thread, also from inside an action; actions run
// one after another on the timer thread, without any lock of this class held. Destruction (or
// Stop) ends the thread after the running action; actions still pending are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

class Timers {
 public:
  using Id = uint64_t;
  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` once `d` has passed (at once for 0 or less); the id cancels it.
  Id After(std::chrono::milliseconds d, std::function<void()> fn);
  // True when the action was pending and will not run.
  bool Cancel(Id id);
  void Stop();

 private:
  using Steady = std::chrono::steady_clock;
  void Loop();

  Mutex mu_;
  CondVar cv_;  // an action was added, or the timers stop
  std::map<std::pair<Steady::time_point, Id>, std::function<void()>> due_ GUARDED_BY(mu_);
  std::map<Id, Steady::time_point> when_ GUARDED_BY(mu_);
  Id next_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace acs::osdpsvc::service
