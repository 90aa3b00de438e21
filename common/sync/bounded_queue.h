// BoundedQueue: a fixed-capacity FIFO whose producers never block. TryPush drops the item and
// returns false when the queue is full (a slow consumer loses items, a publisher is never held up).
// Consumers wait with a time-out or a cancellation token. Safe for many producers and consumers.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.NotifyOne();
    return true;
  }

  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Waits up to `timeout` for an item; empty when none came, when the queue was closed and drained,
  // or when `cancel` fired.
  std::optional<T> PopFor(std::chrono::steady_clock::duration timeout,
                          const CancelToken& cancel = CancelToken()) {
    CancelRegistration reg(cancel, [this] { Wake(); });
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (items_.empty() && !closed_ && !cancel.cancelled() && cv_.WaitUntil(mu_, until)) {
    }
    if (cancel.cancelled()) return std::nullopt;
    return PopLocked();
  }

  // Further pushes fail; waiting consumers wake up.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.NotifyAll();
  }

  size_t size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  void Wake() {
    { MutexLock lock(mu_); }
    cv_.NotifyAll();
  }
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace acs
