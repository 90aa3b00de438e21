// The vocabulary of a ring line: one RS-485 bus whose two ends are wired to two ports of the
// controller (channel 1 the primary end, channel 2 the secondary end). Line modes, the timing
// configuration with its defaults, the snapshots handed to the service, and the ring events.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "svc_osdp/internal/osdp/serial_adapter.h"

namespace acs::osdpsvc::osdp {

enum class LineMode : int {
  kUnknown = 0,
  kNormal = 1,    // both ends alive, frames cross the bus from end to end
  kSplit = 2,     // both ends alive, but the bus is cut between them
  kFailover = 3,  // exactly one end alive
  kDown = 4,      // neither end alive
};

// "normal", "split", "failover", "down"; any other value "unknown".
std::string LineModeText(LineMode m);

// Direction index of a channel (1 gives 0, 2 gives 1), -1 for any other channel.
int DirIndex(int channel);
// 2 for channel 1, 1 for any other value.
int OtherChannel(int channel);
// "secondary" for channel 2, "primary" for every other value.
const char* PortName(int channel);

struct RedundancyConfig {
  using Duration = std::chrono::nanoseconds;
  Duration bus_alive_window = std::chrono::seconds(3);
  Duration echo_window = std::chrono::milliseconds(30);
  int echo_miss_threshold = 3;
  Duration echo_silence_window = std::chrono::milliseconds(500);
  int echo_silence_min_frames = 3;
  Duration flap_window = std::chrono::seconds(60);
  int flap_threshold = 6;
  Duration tick_interval = std::chrono::milliseconds(100);
  Duration endpoint_err_window = std::chrono::seconds(3);

  // Every field that is zero or negative replaced by its default.
  RedundancyConfig WithDefaults() const;
};

RedundancyConfig DefaultRedundancyConfig();

struct RedundancyEndpointSnapshot {
  bool connected = false;
  bool rx_active = false;
  bool echo = false;
  bool bus_alive = false;
  SerialAdapterStatsSnapshot stats;
};

struct RouteSnapshot {
  int64_t device_id = 0;
  int channel = 0;
  WallTime since;
  int fails_in_row = 0;
};

struct RedundancySnapshot {
  LineMode mode = LineMode::kUnknown;
  RedundancyEndpointSnapshot primary;
  RedundancyEndpointSnapshot secondary;
  std::vector<RouteSnapshot> routes;
};

// Kinds of ring events (exact texts).
inline constexpr const char* kEventEndpointUp = "endpoint_up";
inline constexpr const char* kEventEndpointDown = "endpoint_down";
inline constexpr const char* kEventLineSegmented = "line_segmented";
inline constexpr const char* kEventLineRejoined = "line_rejoined";
inline constexpr const char* kEventPDRouteChanged = "pd_route_changed";
inline constexpr const char* kEventTransferAbortForMigration = "transfer_abort_for_migration";
inline constexpr const char* kEventSegmentUnstable = "segment_unstable";
inline constexpr const char* kEventSegmentStable = "segment_stable";
inline constexpr const char* kEventBroadcastBlocked = "broadcast_blocked";

struct RedundancyEvent {
  std::string kind;
  int64_t device_id = 0;  // 0 for events of the whole line
  LineMode mode = LineMode::kUnknown;
  int from_channel = 0;
  int to_channel = 0;
  std::string reason;
  bool quiet = false;  // state effects only; not published as an instance event
  WallTime ts;
};

}  // namespace acs::osdpsvc::osdp
