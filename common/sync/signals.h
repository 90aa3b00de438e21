// Orderly shutdown on SIGINT and SIGTERM.
//
// SignalContext blocks both signals in the calling thread (call it in main before any other thread
// starts, so every thread inherits the mask) and waits for them on a thread of its own. The first
// signal cancels token(); later ones are swallowed until Release(), after which the signals have
// their default effect again.
#pragma once

#include <atomic>
#include <thread>

#include "common/sync/cancel.h"

namespace acs {

class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  CancelToken token() const { return source_.token(); }
  // The signal number that cancelled the token, 0 when none has arrived.
  int signal() const { return signal_.load(); }
  // Stops swallowing signals; the default actions apply again.
  void Release();

 private:
  CancelSource source_;
  std::atomic<int> signal_{0};
  std::atomic<bool> released_{false};
  std::thread waiter_;
};

}  // namespace acs
