#include "common/sync/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace acs {
namespace internal {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;

  void Cancel() {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
  }
};

}  // namespace internal

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

bool CancelToken::WaitFor(std::chrono::steady_clock::duration d) const {
  if (!state_) {
    // Never cancelled: just sleep out the time.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, d, [] { return false; });
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

void CancelToken::Wait() const {
  if (!state_) {
    for (;;) WaitFor(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::Unregister(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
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

bool CancelSource::cancelled() const { return token().cancelled(); }

CancelToken CancelSource::token() const { return CancelToken(state_); }

}  // namespace acs
