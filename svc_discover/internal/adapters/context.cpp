/*
 * Carries a cancel token and an optional deadline through an operation. Deriving a context copies
 * it and can only bring the deadline closer. Err is the single verdict that Done and Sleep rely
 * on.
 */
#include "svc_discover/internal/adapters/context.h"

#include <algorithm>
#include <string>

namespace acs::discover::adapters {

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(SteadyClock::now() +
                      std::chrono::duration_cast<SteadyClock::duration>(timeout));
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context c = *this;
  // With 2 s left, asking for 5 s keeps the 2 s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  // Cancellation is tested first, so it is the error reported when the deadline has passed too.
  if (cancel_.cancelled()) return ContextCanceled();
  if (deadline_ && SteadyClock::now() >= *deadline_) return ContextDeadlineExceeded();
  return Status::Ok();
}

Status Context::Sleep(std::chrono::nanoseconds d) const {
  const SteadyTime until =
      Bound(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d));
  // Loops because a wait may end early; the remaining time is recomputed each round.
  for (;;) {
    Status st = Err();
    if (!st.ok()) return st;
    const auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) break;
    if (cancel_.WaitFor(left)) return ContextCanceled();
  }
  // Distinguishes a full sleep from one the deadline cut short, which returns the deadline error.
  return Err();
}

SteadyTime Context::Bound(SteadyTime t) const {
  if (deadline_ && *deadline_ < t) return *deadline_;
  return t;
}

Status ContextDeadlineExceeded() { return DeadlineExceededError("context deadline exceeded"); }
Status ContextCanceled() { return CancelledError("context canceled"); }

bool IsTimeout(const Status& st) { return st.code() == StatusCode::kDeadlineExceeded; }

Status Wrap(std::string_view prefix, const Status& cause) {
  std::string m(prefix);
  m.append(": ").append(cause.message());
  // An OK cause becomes kInternal, so a wrapped status is never a success.
  return Status(cause.ok() ? StatusCode::kInternal : cause.code(), std::move(m));
}

}  // namespace acs::discover::adapters
