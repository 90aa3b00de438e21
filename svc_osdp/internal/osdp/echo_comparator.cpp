/*
 * Matches the bytes sent on one end against those heard on the other within a time window. NoteTX
 * queues a frame as pending, NoteRX removes the pending frames it finds in the received bytes, and
 * Tick turns frames past their deadline into misses and, after enough of them, a recorded loss.
 * The queries judge that state against the time passed in, so Tick must keep being called for
 * misses and losses to show up.
 */
#include "svc_osdp/internal/osdp/echo_comparator.h"

#include <algorithm>

#include "common/log/log.h"

namespace acs::osdpsvc::osdp {
namespace {
constexpr std::chrono::seconds kFresh(3);
constexpr size_t kMaxPending = 64;
constexpr size_t kMaxTxLog = 16;
// The default time point means "not set", so a real event must not carry it.
bool IsSet(WallTime t) { return t != WallTime(); }
}  // namespace

EchoComparator::EchoComparator(const RedundancyConfig& cfg)
    : window_(cfg.echo_window),
      miss_threshold_(cfg.echo_miss_threshold),
      silence_window_(cfg.echo_silence_window),
      silence_min_frames_(cfg.echo_silence_min_frames) {}

void EchoComparator::NoteTX(int channel, WallTime ts, const Bytes& data) {
  const int d = DirIndex(channel);
  if (d < 0 || data.empty()) return;
  MutexLock l(mu_);
  Direction& dir = dir_[d];
  dir.pending.push_back({data, ts, ts + std::chrono::duration_cast<WallTime::duration>(window_)});
  dir.last_tx = ts;
  dir.tx_log.push_back(ts);
  while (dir.tx_log.size() > kMaxTxLog) dir.tx_log.pop_front();
  // Set by the first send since the last echo or endpoint change; later sends leave it alone, so
  // it measures how long the silence has lasted.
  if (!IsSet(dir.silence_start)) dir.silence_start = ts;
  while (dir.pending.size() > kMaxPending) dir.pending.pop_front();
}

void EchoComparator::NoteRX(int channel, WallTime ts, const Bytes& data) {
  const int d = DirIndex(channel);
  if (d < 0 || data.empty()) return;
  // What this end hears was sent on the other, so the pending frames come from the opposite
  // direction while rx_log stays with the receiving end.
  const int src = 1 - d;
  MutexLock l(mu_);
  dir_[d].rx_log.push_back({data, ts});
  PruneRxLocked(d, ts);
  Direction& s = dir_[src];
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (!RxContainsLocked(d, it->frame, it->ts)) {
      ++it;
      continue;
    }
    s.miss = 0;
    if (!s.echo_ok) {
      // The length only: a frame may carry card data or a key.
      ACS_LOGF("osdp.redundancy: echo restored dir %d->%d (frame of %zu bytes)", src, d,
               it->frame.size());
    }
    s.echo_ok = true;
    s.last_hit = ts;
    s.need_hit = false;
    s.silence_start = WallTime();
    it = s.pending.erase(it);
  }
}

bool EchoComparator::RxContainsLocked(int d, const Bytes& frame, WallTime tx_ts) {
  const auto w = std::chrono::duration_cast<WallTime::duration>(window_);
  Bytes joined;
  // A frame can arrive split over several chunks, so they are joined before the search. The range
  // also reaches back before tx_ts, which accepts an echo stamped earlier than its send.
  for (const auto& c : dir_[d].rx_log) {
    if (c.ts >= tx_ts - w && c.ts <= tx_ts + w)
      joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  if (joined.size() < frame.size() || frame.empty()) return false;
  return std::search(joined.begin(), joined.end(), frame.begin(), frame.end()) != joined.end();
}

void EchoComparator::PruneRxLocked(int d, WallTime now) {
  // Two windows are kept because a frame waits up to one window after its send, and its search
  // reaches one window before it.
  const auto cutoff = now - 2 * std::chrono::duration_cast<WallTime::duration>(window_);
  auto& log = dir_[d].rx_log;
  log.erase(
      std::remove_if(log.begin(), log.end(), [&](const RxChunk& c) { return !(c.ts > cutoff); }),
      log.end());
}

void EchoComparator::Tick(WallTime now) {
  MutexLock l(mu_);
  for (int d = 0; d < 2; ++d) {
    Direction& dir = dir_[d];
    for (auto it = dir.pending.begin(); it != dir.pending.end();) {
      if (!(it->deadline < now)) {
        ++it;
        continue;
      }
      it = dir.pending.erase(it);
      ++dir.miss;
      // Testing echo_ok gives one loss per outage: with a threshold of 3, the third miss in a row
      // records it and the fourth only raises the count.
      if (dir.miss >= miss_threshold_ && dir.echo_ok) {
        ACS_LOGF("osdp.redundancy: echo lost dir %d->%d (%d consecutive misses)", d, 1 - d,
                 dir.miss);
        dir.echo_ok = false;
        losses_.push_back(now);
      }
    }
    PruneRxLocked(d, now);
    WallTime cutoff = now - 2 * std::chrono::duration_cast<WallTime::duration>(silence_window_);
    // Sends from a silence still running must not age out, since the split vote counts them.
    if (IsSet(dir.silence_start) && dir.silence_start < cutoff) cutoff = dir.silence_start;
    while (!dir.tx_log.empty() && dir.tx_log.front() < cutoff) dir.tx_log.pop_front();
  }
}

bool EchoComparator::DirSplitVoteLocked(int d, WallTime now) {
  const Direction& dir = dir_[d];
  if (!IsSet(dir.silence_start)) return false;
  // Silence alone is no vote: it must have lasted the whole window, with a send in the last 3 s
  // and enough frames sent since it began.
  if (now - dir.silence_start < silence_window_) return false;
  if (!IsSet(dir.last_tx) || now - dir.last_tx > kFresh) return false;
  int n = 0;
  for (WallTime t : dir.tx_log) n += t >= dir.silence_start ? 1 : 0;
  return n >= silence_min_frames_;
}

bool EchoComparator::BusHealthySlow(WallTime now) {
  MutexLock l(mu_);
  return !DirSplitVoteLocked(0, now) && !DirSplitVoteLocked(1, now);
}

bool EchoComparator::FreshHit(WallTime now) {
  MutexLock l(mu_);
  for (const auto& dir : dir_) {
    if (IsSet(dir.last_hit) && now - dir.last_hit <= kFresh) return true;
  }
  return false;
}

bool EchoComparator::EchoObserved(int d, WallTime now) {
  if (d < 0 || d > 1) return true;
  MutexLock l(mu_);
  const Direction& dir = dir_[d];
  if (!dir.echo_ok || dir.need_hit) return false;
  // An idle direction keeps its good state. With the last hit at 6 s and the last send at 10 s,
  // the answer is false at 10 s but true again at 14 s, when the send is no longer recent.
  const bool sent_recently = IsSet(dir.last_tx) && now - dir.last_tx <= kFresh;
  const bool hit_recently = IsSet(dir.last_hit) && now - dir.last_hit <= kFresh;
  return !(sent_recently && !hit_recently);
}

int EchoComparator::RecentLossCount(WallTime now, std::chrono::nanoseconds window) {
  MutexLock l(mu_);
  const auto cutoff = now - std::chrono::duration_cast<WallTime::duration>(window);
  while (!losses_.empty() && losses_.front() < cutoff) losses_.pop_front();
  return int(losses_.size());
}

void EchoComparator::ResetOnEndpointChange(int d) {
  if (d < 0 || d > 1) return;
  MutexLock l(mu_);
  Direction& dir = dir_[d];
  // Earlier echoes prove nothing about the changed endpoint, so EchoObserved answers false until
  // NoteRX matches a frame again.
  dir.need_hit = true;
  dir.last_hit = WallTime();
  dir.silence_start = WallTime();
  dir.tx_log.clear();
}

void EchoComparator::NoteEndpointUp(int d) { ResetOnEndpointChange(d); }
void EchoComparator::NoteEndpointDown(int d) { ResetOnEndpointChange(d); }

bool EchoComparator::echo_ok(int d) {
  MutexLock l(mu_);
  return dir_[d].echo_ok;
}
int EchoComparator::miss(int d) {
  MutexLock l(mu_);
  return dir_[d].miss;
}
size_t EchoComparator::pending(int d) {
  MutexLock l(mu_);
  return dir_[d].pending.size();
}
size_t EchoComparator::tx_log(int d) {
  MutexLock l(mu_);
  return dir_[d].tx_log.size();
}

}  // namespace acs::osdpsvc::osdp
