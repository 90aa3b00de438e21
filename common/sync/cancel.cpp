#include "common/sync/cancel.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "common/sync/mutex.h"

namespace acs {
namespace internal {

struct CancelState {
  using Callbacks = std::map<uint64_t, std::function<void()>>;
  Mutex mu;
  CondVar cv;
  // Written with mu held, read without it.
  std::atomic<bool> cancelled{false};
  uint64_t next_id GUARDED_BY(mu) = 1;
  Callbacks callbacks GUARDED_BY(mu);
  // The callback Cancel runs right now (0: none) and the thread running it: Unregister waits for
  // it, so a callback never runs on after its registration is gone.
  uint64_t running GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);

  void Cancel() EXCLUDES(mu) {
    ReleasableMutexLock lock(mu);
    if (cancelled) return;
    cancelled = true;
    cv.NotifyAll();
    // One at a time, outside the lock: a callback may take its own locks or cancel others.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      running_thread = std::this_thread::get_id();
      std::function<void()> fn = std::move(it->second);
      callbacks.erase(it);
      lock.Unlock();
      fn();
      lock.Lock();
      running = 0;
      cv.NotifyAll();
    }
  }
};

}  // namespace internal

bool CancelToken::cancelled() const { return state_ && state_->cancelled.load(); }

bool CancelToken::WaitFor(std::chrono::steady_clock::duration d) const {
  if (!state_) {
    // Never cancelled: just sleep out the time.
    Mutex mu;
    CondVar cv;
    MutexLock lock(mu);
    const auto until = std::chrono::steady_clock::now() + d;
    while (cv.WaitUntil(mu, until)) {
    }
    return false;
  }
  MutexLock lock(state_->mu);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!state_->cancelled.load() && state_->cv.WaitUntil(state_->mu, until)) {
  }
  return state_->cancelled.load();
}

void CancelToken::Wait() const {
  if (!state_) {
    for (;;) WaitFor(std::chrono::hours(24));
  }
  MutexLock lock(state_->mu);
  while (!state_->cancelled.load()) state_->cv.Wait(state_->mu);
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  if (state_->cancelled.load()) {
    fn();
    return 0;
  }
  // The entry is allocated before the lock is taken and only linked in under it: many threads
  // may register on one token at once (the process's shutdown token), so the lock is held as
  // briefly as it can be.
  internal::CancelState::Callbacks scratch;
  auto entry = scratch.extract(scratch.emplace(0, std::move(fn)).first);
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_id++;
      entry.key() = id;
      state_->callbacks.insert(std::move(entry));
      return id;
    }
  }
  entry.mapped()();
  return 0;
}

void CancelToken::Unregister(uint64_t id) const {
  if (!state_ || id == 0) return;
  internal::CancelState::Callbacks::node_type entry;  // freed after the lock is let go
  MutexLock lock(state_->mu);
  entry = state_->callbacks.extract(id);
  // A callback running on another thread finishes first (its own thread may unregister it).
  while (state_->running == id && state_->running_thread != std::this_thread::get_id()) {
    state_->cv.Wait(state_->mu);
  }
}

CancelSource::CancelSource() : state_(std::make_shared<internal::CancelState>()) {}

CancelSource::CancelSource(const CancelToken& parent)
    : state_(std::make_shared<internal::CancelState>()), parent_(parent) {
  std::weak_ptr<internal::CancelState> weak = state_;
  parent_registration_ = parent_.OnCancel([weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
}

CancelSource::~CancelSource() { parent_.Unregister(parent_registration_); }

void CancelSource::Cancel() { state_->Cancel(); }

bool CancelSource::cancelled() const { return state_->cancelled.load(); }

CancelToken CancelSource::token() const { return CancelToken(state_); }

}  // namespace acs
