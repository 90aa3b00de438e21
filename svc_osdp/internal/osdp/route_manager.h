// RouteManager: decides, for every PD of a ring line, on which end the library polls it, and keeps
// the line mode. Every tick (100 ms) it reads both ends' liveness and the library's health of every
// PD from its back end (the controller), turns the echo comparator's verdict into a line mode,
// moves PDs to the other end when their end dies or when the line is split and a PD stops
// answering, moves them home when the line is whole again, confirms each move once the PD answers,
// watches for flapping, and reports all of it as RedundancyEvents on a queue of 64.
//
// Threads: Tick runs only on the route manager's task; every other operation may be called from
// any task and takes the route manager's lock. Lock order: controller I/O lock, route manager
// lock, then the comparator's lock. Events leave through a put that never waits.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status/status.h"
#include "common/sync/bounded_queue.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/echo_comparator.h"
#include "svc_osdp/internal/osdp/redundancy.h"

namespace acs::osdpsvc::osdp {

struct PDHealth {
  int64_t device_id = 0;
  bool online = false;
  int poll_timeout_streak = 0;
  bool transfer_in_progress = false;
  int channel = 0;
  int64_t phy_link_tstamp = 0;
  int64_t phy_bus_tstamp = 0;
  int64_t last_cmd_tstamp = 0;
};

struct HealthSnapshot {
  std::vector<PDHealth> pds;
  int64_t now_lib_ms = 0;
  int64_t resp_timeout_ms = 0;
};

// What the route manager needs of the controller.
class RouteBackend {
 public:
  virtual ~RouteBackend() = default;
  virtual bool EndpointAlive(int channel) = 0;
  // None while the library holds no control-panel context.
  virtual std::optional<HealthSnapshot> PDHealthSnapshot() = 0;
  // Queue a channel change / the cancel of a file transfer without waiting.
  virtual Status SubmitMigration(int64_t device_id, int channel) = 0;
  virtual Status SubmitTransferAbort(int64_t device_id) = 0;
};

struct EndpointStates {
  bool alive[2] = {true, true};
  bool echo_primary = true;
  bool echo_secondary = true;
  bool bus_alive[2] = {false, false};
};

class RouteManager {
 public:
  using Clock = std::function<WallTime()>;
  static constexpr size_t kEventQueueSize = 64;

  RouteManager(RouteBackend* backend, const RedundancyConfig& cfg, Clock clock = {});

  // Ticks every TickInterval until `stop` fires.
  void Run(const CancelToken& stop);
  void Tick();

  void NoteTX(int channel, WallTime ts, const Bytes& data) { echo_.NoteTX(channel, ts, data); }
  void NoteRX(int channel, WallTime ts, const Bytes& data) { echo_.NoteRX(channel, ts, data); }

  BoundedQueue<RedundancyEvent>& Events() { return events_; }
  LineMode Mode();
  bool AllowBroadcast();
  std::vector<RouteSnapshot> Routes();
  std::optional<int> RouteChannel(int64_t device_id);
  EndpointStates EndpointStatesNow();
  void EmitBroadcastBlocked(int64_t device_id, const std::string& operation);
  // Keeps the entries of the listed devices, takes pending moves as confirmed, and answers the
  // channel of every remaining entry.
  std::map<int64_t, int> PreserveRoutesForRebuild(const std::vector<int64_t>& device_ids);

  const RedundancyConfig& config() const { return cfg_; }
  EchoComparator& echo() { return echo_; }

 private:
  struct RouteEntry {
    int channel = 0;
    WallTime since{};
    int fails_in_row = 0;
    WallTime migrated_at{};
    int64_t miss_cmd_tstamp = 0;
    int last_journaled_channel = 0;
    std::string pending_reason;
    int64_t confirm_after_cmd = 0;
    bool pending_home = false;
    std::vector<WallTime> switches;
    bool unstable = false;
  };
  using Seen = std::unordered_map<int64_t, PDHealth>;

  bool& AliveRef(int channel) REQUIRES(mu_) { return alive_[channel == kChannelSecondary ? 1 : 0]; }
  void UpdateEndpointAliveLocked(int channel, bool alive, WallTime now) REQUIRES(mu_);
  void UpdateModeLocked(WallTime now, const Seen* seen, const HealthSnapshot* snap) REQUIRES(mu_);
  bool PhyMissCompleted(const PDHealth& h, const RouteEntry& e, const HealthSnapshot& snap) const;
  void SplitEntrySweepLocked(WallTime now, const Seen& seen, const HealthSnapshot* snap)
      REQUIRES(mu_);
  void MassReturnHomeLocked(WallTime now, const Seen* seen) REQUIRES(mu_);
  void StepPDLocked(int64_t id, RouteEntry& e, WallTime now, const HealthSnapshot& snap,
                    const PDHealth& h) REQUIRES(mu_);
  void MigrateLocked(int64_t id, RouteEntry& e, int to, const std::string& reason, WallTime now,
                     const PDHealth& h) REQUIRES(mu_);
  void ReconcileChannelLocked(int64_t id, RouteEntry& e, const PDHealth& h, WallTime now)
      REQUIRES(mu_);
  void NoteSwitchLocked(int64_t id, RouteEntry& e, WallTime now) REQUIRES(mu_);
  void PruneSwitchesLocked(RouteEntry& e, WallTime now) REQUIRES(mu_);
  void EmitLocked(RedundancyEvent ev) REQUIRES(mu_);
  void Emit(const char* kind, int64_t device_id, int from, int to, const std::string& reason,
            bool quiet, WallTime ts) REQUIRES(mu_);

  const RedundancyConfig cfg_;
  RouteBackend* const backend_;
  EchoComparator echo_;
  Mutex mu_;
  std::unordered_map<int64_t, RouteEntry> routes_ GUARDED_BY(mu_);
  LineMode mode_ GUARDED_BY(mu_) = LineMode::kNormal;
  bool alive_[2] GUARDED_BY(mu_) = {true, true};
  bool bus_alive_[2] GUARDED_BY(mu_) = {false, false};
  BoundedQueue<RedundancyEvent> events_{kEventQueueSize};
  bool echo_flap_alarm_ GUARDED_BY(mu_) = false;
  Clock now_;
};

}  // namespace acs::osdpsvc::osdp
