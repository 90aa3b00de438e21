// BoundedQueue: a fixed-capacity FIFO whose producers never block. TryPush drops the item and
// returns false when the queue is full (a slow consumer loses items, a publisher is never held up).
// Consumers wait with a time-out or a cancellation token. Safe for many producers and consumers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/sync/cancel.h"

namespace acs {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool TryPush(T item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // Waits up to `timeout` for an item; empty when none came, when the queue was closed and drained,
  // or when `cancel` fired.
  std::optional<T> PopFor(std::chrono::steady_clock::duration timeout,
                          const CancelToken& cancel = CancelToken()) {
    CancelRegistration reg(cancel, [this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_ || cancel.cancelled(); });
    if (cancel.cancelled()) return std::nullopt;
    return PopLocked();
  }

  // Further pushes fail; waiting consumers wake up.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  void Wake() {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace acs
