/*
 * Runs a queue's rounds one at a time on a single thread, which sleeps until a round is due or a
 * stop is asked for.
 */
#include "svc_behavior/internal/runtime/backend_worker.h"

namespace acs::behavior::runtime {

void BackendWorker::Start() {
  worker_ = std::thread([this] { Run(); });
}

void BackendWorker::Stop() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  if (worker_.joinable()) worker_.join();
}

void BackendWorker::Retry() {
  {
    MutexLock lock(mu_);
    if (!OwesLocked()) return;
    due_ = true;
  }
  cv_.NotifyAll();
}

void BackendWorker::WaitIdle() {
  MutexLock lock(mu_);
  while (due_ || busy_) cv_.Wait(mu_);
}

void BackendWorker::Run() {
  MutexLock lock(mu_);
  while (true) {
    while (!stop_ && !due_) cv_.Wait(mu_);
    if (stop_ && !(due_ && DrainsAtStop())) return;
    // Cleared before Round can release the mutex, so a round asked for meanwhile sets it again and
    // runs next.
    due_ = false;
    busy_ = true;
    Round();
    busy_ = false;
    cv_.NotifyAll();
  }
}

}  // namespace acs::behavior::runtime
