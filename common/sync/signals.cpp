/*
 * Turns SIGINT and SIGTERM into a cancellation: the constructor blocks them and starts a thread
 * that takes them with sigwait, so Cancel and its callbacks run on an ordinary thread, not inside
 * a signal handler.
 */
#include "common/sync/signals.h"

#include <pthread.h>
#include <signal.h>

namespace acs {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);  // internal wake-up for Release()
  return set;
}

}  // namespace

SignalContext::SignalContext() {
  sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([this, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (released_.load()) return;
      if (sig == SIGUSR2) continue;
      int expected = 0;
      signal_.compare_exchange_strong(expected, sig);
      source_.Cancel();
    }
  });
}

SignalContext::~SignalContext() { Release(); }

void SignalContext::Release() {
  // Set before SIGUSR2 is sent, so the woken waiter sees it and returns; a second call ends here.
  if (released_.exchange(true)) return;
  pthread_kill(waiter_.native_handle(), SIGUSR2);
  waiter_.join();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace acs
