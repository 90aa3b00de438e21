// The hang-up watcher of the HTTP server: cancels the request running on a connection whose peer
// hung up. Internal to the HTTP server.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs::http::internal {

// The per-request cancellation state, shared with the hang-up watcher.
struct RequestState {
  RequestState() = default;
  CancelSource source;
  std::atomic<bool> hangup{false};
};

// One connection as the hang-up watcher sees it: the request running on it (once its body is read)
// and whether the peer has hung up.
struct WatchSlot {
  uint64_t id = 0;
  int fd = -1;
  Mutex mu;
  std::shared_ptr<RequestState> running GUARDED_BY(mu);
  bool hung_up GUARDED_BY(mu) = false;
};

// Notices peers that close their side of a connection (or reset it) and cancels the request
// running on it. One thread for the whole server, waiting in epoll. A connection is registered
// once for its whole life, so a request costs no system call and no wake-up of the watcher: it
// only sets and clears the running request of its slot. A hang-up is final, so each socket
// reports it once (one-shot); one that comes while no request runs is remembered for the next.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();

  // Watches a connection's socket until Unregister; a socket that cannot be watched is never
  // reported.
  std::shared_ptr<WatchSlot> Register(int fd);

  // Before the socket closes.
  void Unregister(WatchSlot& slot);

  // The request now running on the connection: cancelled when the peer hangs up, at once when it
  // already has.
  static void Arm(WatchSlot& slot, std::shared_ptr<RequestState> state) {
    {
      MutexLock lock(slot.mu);
      if (!slot.hung_up) {
        slot.running = std::move(state);
        return;
      }
    }
    Fire(*state);
  }
  static void Disarm(WatchSlot& slot) {
    std::shared_ptr<RequestState> done;
    MutexLock lock(slot.mu);
    done.swap(slot.running);
  }

 private:
  static void Fire(RequestState& state) {
    state.hangup = true;
    state.source.Cancel();
  }

  void Run();

  Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<WatchSlot>> slots_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace acs::http::internal
