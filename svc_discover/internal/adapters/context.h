// The time limit and stop signal under which a discovery operation runs.
//
// A Context has an optional deadline on the steady clock and a cancellation token. It is a value:
// copies share the token. Err() tells why it ended: a passed deadline is kDeadlineExceeded
// "context deadline exceeded", a cancelled token kCancelled "context canceled". Safe to use from
// any thread.
#pragma once

#include <chrono>
#include <optional>

#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::discover::adapters {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class Context {
 public:
  Context() = default;
  explicit Context(CancelToken cancel) : cancel_(std::move(cancel)) {}

  // A copy that also ends `timeout` from now (or at its own earlier deadline).
  Context WithTimeout(std::chrono::nanoseconds timeout) const;
  // A copy whose deadline is `deadline`, or its own when that is earlier.
  Context WithDeadline(SteadyTime deadline) const;
  // A context with the same token and no deadline of its own.
  Context WithoutDeadline() const { return Context(cancel_); }

  const std::optional<SteadyTime>& deadline() const { return deadline_; }
  const CancelToken& cancel() const { return cancel_; }

  bool Done() const;
  // Ok while running.
  Status Err() const;
  // Waits `d`; the context's error when it ends first.
  Status Sleep(std::chrono::nanoseconds d) const;
  // `t`, or the deadline when that is earlier.
  SteadyTime Bound(SteadyTime t) const;

 private:
  std::optional<SteadyTime> deadline_;
  CancelToken cancel_;
};

Status ContextDeadlineExceeded();
Status ContextCanceled();

// True for a time-out: a socket deadline that passed or an expired context deadline, also when
// wrapped (the code is kept by wrapping). False for a cancelled context.
bool IsTimeout(const Status& st);

// "<prefix>: <cause>", keeping the cause's code so that its kind can still be told.
Status Wrap(std::string_view prefix, const Status& cause);

}  // namespace acs::discover::adapters
