// EchoComparator: on a ring line a frame sent on one end crosses the whole bus and reaches the
// receiver of the other end while the bus is intact. The comparator watches both ends' byte
// streams (the adapters' data taps) and keeps, per direction (0: sent on the primary end, heard on
// the secondary; 1: the reverse), whether the echo is good, a split vote when an end has been
// sending into silence, whether any echo was heard recently, and a log of echo losses.
//
// Threads: one mutex guards everything; NoteTX runs on writing tasks, NoteRX on the adapters'
// receive tasks, the rest on the route manager's task (after the route manager's own lock). It
// keeps copies of the bytes it is given. Times are passed in, so tests drive it without a clock.
#pragma once

#include <deque>
#include <vector>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/redundancy.h"

namespace acs::osdpsvc::osdp {

class EchoComparator {
 public:
  explicit EchoComparator(const RedundancyConfig& cfg);

  void NoteTX(int channel, WallTime ts, const Bytes& data);
  void NoteRX(int channel, WallTime ts, const Bytes& data);
  void Tick(WallTime now);
  // No direction votes for a split.
  bool BusHealthySlow(WallTime now);
  // An echo was heard in either direction within the last 3 s.
  bool FreshHit(WallTime now);
  bool EchoObserved(int dir, WallTime now);
  // Echo losses within `window` before now; older ones are dropped for good.
  int RecentLossCount(WallTime now, std::chrono::nanoseconds window);
  void NoteEndpointUp(int dir);
  void NoteEndpointDown(int dir);

  // Test views.
  bool echo_ok(int dir);
  int miss(int dir);
  size_t pending(int dir);
  size_t tx_log(int dir);

 private:
  struct PendingFrame {
    Bytes frame;
    WallTime ts;
    WallTime deadline;
  };
  struct RxChunk {
    Bytes data;
    WallTime ts;
  };
  struct Direction {
    std::deque<PendingFrame> pending;
    std::deque<RxChunk> rx_log;
    bool echo_ok = true;
    int miss = 0;
    WallTime last_tx{};
    WallTime last_hit{};
    bool need_hit = false;
    std::deque<WallTime> tx_log;
    WallTime silence_start{};
  };

  bool DirSplitVoteLocked(int d, WallTime now) REQUIRES(mu_);
  bool RxContainsLocked(int d, const Bytes& frame, WallTime tx_ts) REQUIRES(mu_);
  void PruneRxLocked(int d, WallTime now) REQUIRES(mu_);
  void ResetOnEndpointChange(int dir);

  const std::chrono::nanoseconds window_;
  const int miss_threshold_;
  const std::chrono::nanoseconds silence_window_;
  const int silence_min_frames_;
  Mutex mu_;
  Direction dir_[2] GUARDED_BY(mu_);
  std::deque<WallTime> losses_ GUARDED_BY(mu_);
};

}  // namespace acs::osdpsvc::osdp
