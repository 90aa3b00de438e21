// ReplyWaiters: the tasks waiting for one kind of device reply (a communication state, a COMSET
// reply, a manufacturer reply, an acknowledgement or a refusal), by device. A waiter subscribes
// before it sends its command, so the reply cannot come before the waiter exists, and reads the
// replies from its own queue; a reply that finds the queue full is dropped for that waiter.
//
// Threads: any. One lock per kind of reply, held only to copy or change the table, never while a
// queue is offered a reply and never with another lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "common/sync/bounded_queue.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

template <typename T>
class ReplyWaiters {
 public:
  using Queue = BoundedQueue<T>;

  // `capacity`: how many replies each waiter's queue holds.
  explicit ReplyWaiters(size_t capacity) : capacity_(capacity) {}
  ReplyWaiters(const ReplyWaiters&) = delete;
  ReplyWaiters& operator=(const ReplyWaiters&) = delete;

  std::shared_ptr<Queue> Subscribe(int64_t id) {
    auto q = std::make_shared<Queue>(capacity_);
    MutexLock l(mu_);
    by_device_[id].push_back(q);
    return q;
  }

  void Unsubscribe(int64_t id, const std::shared_ptr<Queue>& q) {
    MutexLock l(mu_);
    auto it = by_device_.find(id);
    if (it == by_device_.end()) return;
    auto& v = it->second;
    v.erase(std::remove(v.begin(), v.end(), q), v.end());
    if (v.empty()) by_device_.erase(it);
  }

  // Offers `value` to every waiter of `id`; the waiters are copied under the lock and offered the
  // value without it.
  void Notify(int64_t id, const T& value) {
    std::vector<std::shared_ptr<Queue>> waiters;
    {
      MutexLock l(mu_);
      if (auto it = by_device_.find(id); it != by_device_.end()) waiters = it->second;
    }
    for (auto& q : waiters) q->TryPush(value);
  }

 private:
  const size_t capacity_;
  Mutex mu_;
  std::map<int64_t, std::vector<std::shared_ptr<Queue>>> by_device_ GUARDED_BY(mu_);
};

}  // namespace acs::osdpsvc::service
