/*
 * Steers the PDs of a two-ended line by one pass per tick: endpoint liveness, route table, line
 * mode, then a step for each PD and the flap alarms. The order matters, since later stages read
 * what earlier ones stored. A move has two phases: MigrateLocked queues it and emits a quiet
 * event, and StepPDLocked emits the confirming one after the PD has answered. EndpointAlive and
 * the submit calls run with mu_ held, so a back end must not take the controller I/O lock or call
 * a locking method here from them.
 */
#include "svc_osdp/internal/osdp/route_manager.h"

#include <algorithm>
#include <unordered_set>

#include "common/log/log.h"

namespace acs::osdpsvc::osdp {
namespace {

int64_t WholeMs(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
bool Answered(const PDHealth& h) {
  return h.last_cmd_tstamp > 0 && !(h.phy_link_tstamp < h.last_cmd_tstamp);
}

}  // namespace

// cfg_ is declared before echo_, so the comparator is built from the config with its defaults
// filled in.
RouteManager::RouteManager(RouteBackend* backend, const RedundancyConfig& cfg, Clock clock)
    : cfg_(cfg.WithDefaults()), backend_(backend), echo_(cfg_), now_(std::move(clock)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void RouteManager::Run(const CancelToken& stop) {
  auto next = std::chrono::steady_clock::now() + cfg_.tick_interval;
  while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
    Tick();
    // After a slow tick the schedule restarts from the present. With a 100 ms interval, a tick
    // that takes 250 ms is followed by the next one 350 ms after it began, not at once.
    const auto now = std::chrono::steady_clock::now();
    next += cfg_.tick_interval;
    if (next <= now) next = now + cfg_.tick_interval;  // ticks do not accumulate
  }
}

void RouteManager::EmitLocked(RedundancyEvent ev) {
  std::string kind = ev.kind;
  if (!events_.TryPush(std::move(ev)))
    ACS_LOGF("osdp.redundancy: event queue full, dropping %s", kind.c_str());
}

void RouteManager::Emit(const char* kind, int64_t device_id, int from, int to,
                        const std::string& reason, bool quiet, WallTime ts) {
  RedundancyEvent ev;
  ev.kind = kind;
  ev.device_id = device_id;
  // Stamps the current mode, so a mode change has to be stored before its events are emitted.
  ev.mode = mode_;
  ev.from_channel = from;
  ev.to_channel = to;
  ev.reason = reason;
  ev.quiet = quiet;
  ev.ts = ts;
  EmitLocked(std::move(ev));
}

void RouteManager::Tick() {
  const WallTime now = now_();
  echo_.Tick(now);
  // Taken before mu_, because the lock order puts the controller I/O lock first.
  std::optional<HealthSnapshot> snap = backend_->PDHealthSnapshot();
  MutexLock l(mu_);
  UpdateEndpointAliveLocked(kChannelPrimary, backend_->EndpointAlive(kChannelPrimary), now);
  UpdateEndpointAliveLocked(kChannelSecondary, backend_->EndpointAlive(kChannelSecondary), now);
  if (!snap) {
    UpdateModeLocked(now, nullptr, nullptr);
  } else {
    Seen seen;
    for (const PDHealth& h : snap->pds) {
      seen[h.device_id] = h;
      auto it = routes_.find(h.device_id);
      if (it != routes_.end()) {
        ReconcileChannelLocked(h.device_id, it->second, h, now);
      } else {
        // A new PD starts on the channel the library reports, already journaled, so its first
        // sight is not reported as a move.
        RouteEntry e;
        e.channel = h.channel;
        e.last_journaled_channel = h.channel;
        e.since = now;
        routes_[h.device_id] = e;
      }
    }
    for (auto it = routes_.begin(); it != routes_.end();) {
      it = seen.count(it->first) ? std::next(it) : routes_.erase(it);
    }
    // The newest bus timestamp among the PDs the library polls on an end decides, measured on the
    // library's clock. An end without such a timestamp is not bus-alive.
    for (int ch : {kChannelPrimary, kChannelSecondary}) {
      int64_t newest = 0;
      for (const PDHealth& h : snap->pds) {
        if (h.channel == ch) newest = std::max(newest, h.phy_bus_tstamp);
      }
      bus_alive_[ch == kChannelSecondary ? 1 : 0] =
          newest > 0 && snap->now_lib_ms - newest <= WholeMs(cfg_.bus_alive_window);
    }
    UpdateModeLocked(now, &seen, &*snap);
    if (mode_ != LineMode::kDown) {
      for (auto& [id, e] : routes_) StepPDLocked(id, e, now, *snap, seen[id]);
    }
  }
  // Alarms rise above the threshold and clear at half of it, so a count near the limit does not
  // toggle them. With a threshold of 5, six switches raise the alarm and two clear it.
  for (auto& [id, e] : routes_) {
    PruneSwitchesLocked(e, now);
    if (e.unstable && int(e.switches.size()) <= cfg_.flap_threshold / 2) {
      e.unstable = false;
      Emit(kEventSegmentStable, id, 0, 0, "flap_settled", false, now);
    }
  }
  const int losses = echo_.RecentLossCount(now, cfg_.flap_window);
  if (!echo_flap_alarm_ && losses > cfg_.flap_threshold) {
    echo_flap_alarm_ = true;
    Emit(kEventSegmentUnstable, 0, 0, 0, "echo_flap", false, now);
  } else if (echo_flap_alarm_ && losses <= cfg_.flap_threshold / 2) {
    echo_flap_alarm_ = false;
    Emit(kEventSegmentStable, 0, 0, 0, "echo_settled", false, now);
  }
}

// Acts on changes alone. Both ends start as alive, so an end that is dead at the first tick is
// reported as down.
void RouteManager::UpdateEndpointAliveLocked(int channel, bool alive, WallTime now) {
  bool& cur = AliveRef(channel);
  if (cur == alive) return;
  cur = alive;
  const int d = DirIndex(channel);
  if (alive) {
    echo_.NoteEndpointUp(d);
  } else {
    echo_.NoteEndpointDown(d);
  }
  Emit(alive ? kEventEndpointUp : kEventEndpointDown, 0, 0, channel, "endpoint_health", false, now);
}

namespace {
LineMode ComputeLineMode(bool primary, bool secondary, bool echo_ok) {
  if (primary && secondary) return echo_ok ? LineMode::kNormal : LineMode::kSplit;
  if (primary || secondary) return LineMode::kFailover;
  return LineMode::kDown;
}
}  // namespace

void RouteManager::UpdateModeLocked(WallTime now, const Seen* seen, const HealthSnapshot* snap) {
  const bool echo_ok = echo_.BusHealthySlow(now);
  LineMode next = ComputeLineMode(alive_[0], alive_[1], echo_ok);
  // A split turns back to normal only with a fresh echo hit; a healthy verdict from the comparator
  // is not enough.
  if (mode_ == LineMode::kSplit && next == LineMode::kNormal && !echo_.FreshHit(now))
    next = LineMode::kSplit;
  if (next == mode_) return;
  const LineMode prev = mode_;
  mode_ = next;
  static const Seen kNone;
  const Seen& s = seen ? *seen : kNone;
  if (next == LineMode::kSplit) {
    Emit(kEventLineSegmented, 0, 0, 0, "echo_lost", false, now);
    if (prev == LineMode::kNormal) SplitEntrySweepLocked(now, s, snap);
  } else if (next == LineMode::kNormal && prev == LineMode::kSplit) {
    Emit(kEventLineRejoined, 0, 0, 0, "echo_ok", false, now);
    MassReturnHomeLocked(now, seen);
  } else if (next == LineMode::kNormal && prev == LineMode::kFailover) {
    MassReturnHomeLocked(now, seen);
  }
  // Outside normal mode a deferred return is dropped. The next change from split or failover to
  // normal collects the PDs on the secondary end again.
  if (next != LineMode::kNormal) {
    for (auto& [id, e] : routes_) e.pending_home = false;
  }
  ACS_LOGF("osdp.redundancy: line mode %s -> %s (echo=%s alive primary=%s secondary=%s)",
           LineModeText(prev).c_str(), LineModeText(next).c_str(), echo_ok ? "true" : "false",
           alive_[0] ? "true" : "false", alive_[1] ? "true" : "false");
}

// An unanswered command counts as missed once the reply time and one more tick have passed. With a
// 200 ms timeout and a 100 ms tick, a command sent at 1000 is missed from 1301 on. A command
// already stored in miss_cmd_tstamp is not counted again.
bool RouteManager::PhyMissCompleted(const PDHealth& h, const RouteEntry& e,
                                    const HealthSnapshot& snap) const {
  return h.last_cmd_tstamp > 0 && h.phy_link_tstamp < h.last_cmd_tstamp &&
         h.last_cmd_tstamp != e.miss_cmd_tstamp &&
         snap.now_lib_ms - h.last_cmd_tstamp > snap.resp_timeout_ms + WholeMs(cfg_.tick_interval);
}

void RouteManager::SplitEntrySweepLocked(WallTime now, const Seen& seen,
                                         const HealthSnapshot* snap) {
  if (snap == nullptr) return;
  for (auto& [id, e] : routes_) {
    auto it = seen.find(id);
    if (it == seen.end()) continue;
    const PDHealth& h = it->second;
    const int other = OtherChannel(e.channel);
    if (AliveRef(other) && !h.transfer_in_progress && PhyMissCompleted(h, e, *snap)) {
      // Tick steps the same PD right after the sweep with the same health data. Marking the
      // command here keeps the PD from being sent back at once.
      e.miss_cmd_tstamp = h.last_cmd_tstamp;
      MigrateLocked(id, e, other, "split_entry", now, h);
    }
  }
}

// PDs on the secondary end go home, but a running file transfer defers the move through
// pending_home. A PD without health data gets a blank record and is moved at once.
void RouteManager::MassReturnHomeLocked(WallTime now, const Seen* seen) {
  for (auto& [id, e] : routes_) {
    if (e.channel != kChannelSecondary) continue;
    PDHealth h;
    if (seen != nullptr) {
      if (auto it = seen->find(id); it != seen->end()) h = it->second;
    }
    if (h.transfer_in_progress) {
      e.pending_home = true;
    } else {
      MigrateLocked(id, e, kChannelPrimary, "rejoin_return", now, h);
    }
  }
}

// Confirms an earlier move first, then tries at most one new one: away from a dead end, home, or
// away from silence on a split line, in that order.
void RouteManager::StepPDLocked(int64_t id, RouteEntry& e, WallTime now, const HealthSnapshot& snap,
                                const PDHealth& h) {
  e.fails_in_row = h.poll_timeout_streak;
  const bool answered = Answered(h);
  if (answered || (h.online && h.poll_timeout_streak == 0)) e.since = now;
  // An answer confirms a move only if its command is newer than the last one known at the move. If
  // that was 5000, a late reply to it confirms nothing, but an answered command at 5100 does. A PD
  // that is back on its journaled channel has nothing to confirm.
  if (e.channel != e.last_journaled_channel && h.last_cmd_tstamp > e.confirm_after_cmd &&
      answered) {
    const std::string reason = e.pending_reason.empty() ? "route_confirmed" : e.pending_reason;
    const int old = e.last_journaled_channel;
    e.last_journaled_channel = e.channel;
    e.pending_reason.clear();
    NoteSwitchLocked(id, e, now);
    Emit(kEventPDRouteChanged, id, old, e.channel, reason, false, now);
  }
  const int other = OtherChannel(e.channel);
  if (!AliveRef(e.channel) && AliveRef(other)) {
    // A file transfer is cancelled first; a later pass that finds it ended moves the PD.
    if (h.transfer_in_progress) {
      Status s = backend_->SubmitTransferAbort(id);
      if (!s.ok())
        ACS_LOGF("osdp.redundancy: transfer abort submit failed device=%lld: %s", (long long)id,
                 s.message().c_str());
      Emit(kEventTransferAbortForMigration, id, e.channel, other, "failover", false, now);
    } else {
      MigrateLocked(id, e, other, "failover", now, h);
    }
    return;
  }
  if (e.pending_home) {
    // A return that could not be submitted stays pending, so the next pass tries it again.
    if (mode_ == LineMode::kNormal && e.channel == kChannelSecondary && !h.transfer_in_progress &&
        AliveRef(kChannelPrimary)) {
      // Cleared before the call, because MigrateLocked sets it again when the submit fails.
      e.pending_home = false;
      MigrateLocked(id, e, kChannelPrimary, "rejoin_return", now, h);
    }
    return;
  }
  if (mode_ == LineMode::kSplit && AliveRef(other) && !h.transfer_in_progress &&
      PhyMissCompleted(h, e, snap)) {
    e.miss_cmd_tstamp = h.last_cmd_tstamp;
    MigrateLocked(id, e, other, "timeout_streak", now, h);
  }
}

// Changes the table as soon as the request is queued, ahead of the library. On a failed submit the
// route stays as it was.
void RouteManager::MigrateLocked(int64_t id, RouteEntry& e, int to, const std::string& reason,
                                 WallTime now, const PDHealth& h) {
  Status s = backend_->SubmitMigration(id, to);
  if (!s.ok()) {
    ACS_LOGF("osdp.redundancy: migration submit failed device=%lld channel=%d: %s", (long long)id,
             to, s.message().c_str());
    // A failed return to the primary end is tried again at the next pass.
    if (reason == "rejoin_return") e.pending_home = true;
    return;
  }
  const int old = e.channel;
  e.channel = to;
  e.migrated_at = now;
  e.since = now;
  e.fails_in_row = 0;
  e.pending_reason = reason;
  e.confirm_after_cmd = h.last_cmd_tstamp;
  Emit(kEventPDRouteChanged, id, old, to, reason, true, now);
  ACS_LOGF("osdp.redundancy: PD %lld route %d -> %d (%s)", (long long)id, old, to, reason.c_str());
}

void RouteManager::ReconcileChannelLocked(int64_t id, RouteEntry& e, const PDHealth& h,
                                          WallTime now) {
  if (h.channel == 0 || h.channel == e.channel) return;
  // A queued change may take a while to show in the library's health, so a mismatch is left alone
  // for one second after a move.
  if (e.migrated_at != WallTime() && now - e.migrated_at < std::chrono::seconds(1)) return;
  ACS_LOGF("osdp.redundancy: PD %lld route table desync: table=%d factual=%d; reconciling",
           (long long)id, e.channel, h.channel);
  // The journaled channel is left as it is, so a correction away from it is reported once the PD
  // answers.
  e.channel = h.channel;
  e.migrated_at = now;
  e.pending_reason = "reconcile";
  e.confirm_after_cmd = h.last_cmd_tstamp;
}

void RouteManager::NoteSwitchLocked(int64_t id, RouteEntry& e, WallTime now) {
  e.switches.push_back(now);
  PruneSwitchesLocked(e, now);
  if (!e.unstable && int(e.switches.size()) > cfg_.flap_threshold) {
    e.unstable = true;
    // The alarm names the device that flaps.
    Emit(kEventSegmentUnstable, id, 0, 0, "flap", false, now);
  }
}

void RouteManager::PruneSwitchesLocked(RouteEntry& e, WallTime now) {
  // A switch exactly as old as the window is dropped. The cast fits the window to the clock's own
  // unit, which can be coarser than nanoseconds.
  const auto cutoff = now - std::chrono::duration_cast<WallTime::duration>(cfg_.flap_window);
  e.switches.erase(std::remove_if(e.switches.begin(), e.switches.end(),
                                  [&](WallTime t) { return !(t > cutoff); }),
                   e.switches.end());
}

LineMode RouteManager::Mode() {
  MutexLock l(mu_);
  return mode_;
}

bool RouteManager::AllowBroadcast() {
  MutexLock l(mu_);
  // On a split line a broadcast from one end would miss the devices beyond the cut. In failover
  // and down modes the answer is still yes.
  return mode_ != LineMode::kSplit;
}

std::vector<RouteSnapshot> RouteManager::Routes() {
  MutexLock l(mu_);
  std::vector<RouteSnapshot> out;
  out.reserve(routes_.size());
  for (const auto& [id, e] : routes_) out.push_back({id, e.channel, e.since, e.fails_in_row});
  return out;
}

std::optional<int> RouteManager::RouteChannel(int64_t device_id) {
  MutexLock l(mu_);
  auto it = routes_.find(device_id);
  if (it == routes_.end()) return std::nullopt;
  return it->second.channel;
}

EndpointStates RouteManager::EndpointStatesNow() {
  EndpointStates s;
  WallTime now;
  {
    MutexLock l(mu_);
    s.alive[0] = alive_[0];
    s.alive[1] = alive_[1];
    s.bus_alive[0] = bus_alive_[0];
    s.bus_alive[1] = bus_alive_[1];
    now = now_();
  }
  // The comparator is asked after mu_ is released. An end that is down reports no echo, whatever
  // the comparator answers.
  s.echo_primary = echo_.EchoObserved(0, now) && s.alive[0];
  s.echo_secondary = echo_.EchoObserved(1, now) && s.alive[1];
  return s;
}

void RouteManager::EmitBroadcastBlocked(int64_t device_id, const std::string& operation) {
  MutexLock l(mu_);
  Emit(kEventBroadcastBlocked, device_id, 0, 0, operation, false, now_());
}

// Command marks go back to 0, so timestamps from before the rebuild cannot affect later misses or
// confirmations. Setting migrated_at also gives the library one second before Tick corrects a
// differing channel. The switch history, the unstable flag and a pending return are kept.
std::map<int64_t, int> RouteManager::PreserveRoutesForRebuild(
    const std::vector<int64_t>& device_ids) {
  MutexLock l(mu_);
  std::unordered_set<int64_t> keep(device_ids.begin(), device_ids.end());
  for (auto it = routes_.begin(); it != routes_.end();)
    it = keep.count(it->first) ? std::next(it) : routes_.erase(it);
  std::map<int64_t, int> out;
  if (routes_.empty()) return out;
  const WallTime now = now_();
  for (auto& [id, e] : routes_) {
    e.since = now;
    e.migrated_at = now;
    e.fails_in_row = 0;
    e.miss_cmd_tstamp = 0;
    e.confirm_after_cmd = 0;
    e.last_journaled_channel = e.channel;
    e.pending_reason.clear();
    out[id] = e.channel;
  }
  return out;
}

}  // namespace acs::osdpsvc::osdp
