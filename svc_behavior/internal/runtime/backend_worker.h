// The thread of a queue that takes what a machine owes the back end (session writes and
// deletions, passage reports) off the machine's path, so that no lock, decision, relay command or
// timer waits for the back end.
//
// The owner changes the queue under `mu_`, marks a round due (MarkDueLocked) and, with the mutex
// released, wakes the thread (Wake). The thread runs one Round at a time, with `mu_` held on entry
// and exit; a round releases it around its back-end calls. Retry asks for a round while something
// is owed (the timer passes call it, so a failed call is made again); WaitIdle returns once no
// round is under way or asked for. The derived queue starts the thread at the end of its
// constructor and stops it at the start of its destructor, so that a round never runs on a queue
// that is not whole; at the stop a round that is due is run first when the queue drains at stop.
//
// Threads: every public call may come from any thread.
#pragma once

#include <thread>

#include "common/sync/mutex.h"

namespace acs::behavior::runtime {

class BackendWorker {
 public:
  BackendWorker(const BackendWorker&) = delete;
  BackendWorker& operator=(const BackendWorker&) = delete;

  // Asks for a round when something is owed.
  void Retry();
  // Returns once no round is under way or asked for.
  void WaitIdle();

 protected:
  BackendWorker() = default;
  virtual ~BackendWorker() = default;

  void Start();
  void Stop();
  void MarkDueLocked() REQUIRES(mu_) { due_ = true; }
  void Wake() { cv_.NotifyAll(); }
  bool StoppingLocked() const REQUIRES(mu_) { return stop_; }

  Mutex mu_;

 private:
  // True while something is owed that a round would send.
  virtual bool OwesLocked() const REQUIRES(mu_) = 0;
  // Sends what is owed; may release `mu_` around its calls and holds it again on return.
  virtual void Round() REQUIRES(mu_) = 0;
  // A round due at the stop is run before the thread ends.
  virtual bool DrainsAtStop() const { return false; }
  void Run();

  CondVar cv_;
  bool due_ GUARDED_BY(mu_) = false, busy_ GUARDED_BY(mu_) = false, stop_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

}  // namespace acs::behavior::runtime
