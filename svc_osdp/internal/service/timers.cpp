#include "svc_osdp/internal/service/timers.h"

namespace acs::osdpsvc {

Timers::Timers() { thread_ = std::thread([this] { Loop(); }); }

Timers::~Timers() { Stop(); }

void Timers::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    due_.clear();
    when_.clear();
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Timers::Id Timers::After(std::chrono::milliseconds d, std::function<void()> fn) {
  const auto at = Steady::now() + std::max(d, std::chrono::milliseconds(0));
  Id id;
  {
    std::lock_guard<std::mutex> l(mu_);
    id = next_++;
    if (stop_) return id;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    when_[id] = at;
  }
  cv_.notify_all();
  return id;
}

bool Timers::Cancel(Id id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  due_.erase({it->second, id});
  when_.erase(it);
  return true;
}

void Timers::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (due_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = due_.begin();
    // A copy: the wait reads its deadline again after waking, when a Cancel may have erased the
    // entry that held it.
    const Steady::time_point at = first->first.first;
    if (Steady::now() < at) {
      cv_.wait_until(l, at);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    l.unlock();
    fn();
    l.lock();
  }
}

}  // namespace acs::osdpsvc
