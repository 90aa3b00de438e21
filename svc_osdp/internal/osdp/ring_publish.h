// The ring line in the service's published data: the "redundancy" block of the retained line state,
// the data of the ring instance events, which retained states an event refreshes, the event
// bridge that carries the controller's ring events to a publisher, and the line's ring setting.
//
// Threads: the builders are pure; the bridge runs one task of its own that is the only caller of
// its publisher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/json/json_fwd.h"
#include "common/sync/cancel.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::osdp {

// {"mode", "endpoints": {"primary": {...}, "secondary": {...}}} with "connected", "rxActive",
// "echo", "busAlive" and "counters" per end; the routes are not part of it.
json::Json BuildRingRedundancyPayload(const RedundancySnapshot& s);

// The instance event data: "lineNo", "mode", "reason" (when not empty) and the keys of the event's
// kind; "deviceId" only for a device id of 1 or more, "osdpAddr" only when `osdp_addr` knows it.
json::Json RedundancyEventData(const RedundancyEvent& ev, int64_t line_no,
                               const std::function<std::optional<int64_t>(int64_t)>& osdp_addr);

enum class RingRefresh { kNone, kLineStates, kDeviceState };
// Which retained states an event refreshes: the line states for the end and line events, the
// device's state for a route change of a device of 1 or more, nothing otherwise.
RingRefresh RefreshFor(const RedundancyEvent& ev);

// What the bridge needs of the service runtime.
class RingPublisher {
 public:
  virtual ~RingPublisher() = default;
  // Absent MQTT: the bridge takes events and drops them.
  virtual bool HasTransport() = 0;
  virtual int64_t LineNo() = 0;
  // The configured OSDP address of a device, when it is configured.
  virtual std::optional<int64_t> OsdpAddr(int64_t device_id) = 0;
  virtual void PublishInstanceEvent(const std::string& event_type, const json::Json& data) = 0;
  virtual void PublishAllLineStates() = 0;
  virtual void PublishDevStateFull(int64_t device_id) = 0;
};

// Publishes one event: the instance event unless quiet, then the refresh.
void PublishRedundancyEvent(RingPublisher& pub, const RedundancyEvent& ev);

// Starts the bridge task when the controller has a ring (an empty thread otherwise); it ends when
// `stop` fires. The caller joins the returned thread.
std::thread RunRedundancyEventBridge(Controller& ctrl, RingPublisher& pub, const CancelToken& stop);

struct LineRedundancyConfig {
  bool enabled = false;
  std::string secondary_port;
};

// From the line's props: the object member "redundancy" with at least one member, its boolean
// "enabled" and its string "secondaryPort" (trimmed); anything else gives the zero value.
LineRedundancyConfig LineRedundancyConfigFromProps(const json::Json& props);

}  // namespace acs::osdpsvc::osdp
