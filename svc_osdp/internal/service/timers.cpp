/*
 * Actions wait in a map ordered by deadline and then id, with a second map from id to deadline so
 * that Cancel can find the ordered entry. Both maps change together under mu_. The loop sleeps
 * until the earliest deadline, takes the action out of both maps and runs it unlocked, so an
 * action may itself call After or Cancel.
 */
#include "svc_osdp/internal/service/timers.h"

namespace acs::osdpsvc::service {

Timers::Timers() {
  thread_ = std::thread([this] { Loop(); });
}

Timers::~Timers() { Stop(); }

void Timers::Stop() {
  {
    MutexLock l(mu_);
    stop_ = true;
    due_.clear();
    when_.clear();
  }
  cv_.NotifyAll();
  // An action that calls Stop runs on this very thread, and a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Timers::Id Timers::After(std::chrono::milliseconds d, std::function<void()> fn) {
  const auto at = Steady::now() + std::max(d, std::chrono::milliseconds(0));
  Id id;
  {
    MutexLock l(mu_);
    id = next_++;
    if (stop_) return id;
    due_.emplace(std::make_pair(at, id), std::move(fn));
    when_[id] = at;
  }
  cv_.NotifyAll();
  return id;
}

bool Timers::Cancel(Id id) {
  MutexLock l(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  due_.erase({it->second, id});
  when_.erase(it);
  return true;
}

void Timers::Loop() {
  mu_.Lock();
  while (!stop_) {
    if (due_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    auto first = due_.begin();
    if (Steady::now() < first->first.first) {
      cv_.WaitUntil(mu_, first->first.first);  // the deadline is taken by value
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    mu_.Unlock();
    fn();
    mu_.Lock();
  }
  mu_.Unlock();
}

}  // namespace acs::osdpsvc::service
