// The ring's published data: the redundancy block, instance event data and refreshes, the line's
// ring setting.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "svc_osdp/internal/osdp/ring_publish.h"
#include "svc_osdp/internal/osdp/serial_port.h"

namespace acs::osdpsvc::osdp {
namespace {

// The secondary end is left untouched and must still appear in full, with false flags and zero
// counters. The route added below has no trace in the expected text, which pins that routes stay
// out of the block.
TEST(RingPublish, RedundancyBlock) {
  RedundancySnapshot s;
  s.mode = LineMode::kFailover;
  s.primary.connected = true;
  s.primary.rx_active = true;
  // Five different numbers, so that two counters swapped on the way into the JSON would show.
  s.primary.stats = {10, 20, 1, 2, 3};
  s.routes.push_back({5, 2, WallTime(), 0});
  EXPECT_EQ(
      json::Write(BuildRingRedundancyPayload(s)),
      R"({"mode":"failover","endpoints":{"primary":{"connected":true,"rxActive":true,"echo":false,"busAlive":false,)"
      R"("counters":{"rxBytes":10,"txBytes":20,"rxDrops":1,"readErrors":2,"writeErrors":3}},)"
      R"("secondary":{"connected":false,"rxActive":false,"echo":false,"busAlive":false,)"
      R"("counters":{"rxBytes":0,"txBytes":0,"rxDrops":0,"readErrors":0,"writeErrors":0}}}})");
}

// Compares the whole JSON text, so a key too many, missing or in another place fails. The
// endpoint_down case has to_channel 2 and gives "secondary"; endpoint_up has 0 and gives
// "primary", and its empty reason leaves the key out. The quiet route change shows that the flag
// alters neither the data nor the refresh.
TEST(RingPublish, EventDataByKind) {
  // Only device 7 has an address, so the broadcast_blocked case for device 9 carries deviceId
  // without osdpAddr.
  auto addr = [](int64_t id) -> std::optional<int64_t> {
    if (id == 7) return 3;
    return std::nullopt;
  };
  struct {
    RedundancyEvent ev;
    const char* data;
    RingRefresh refresh;
  } cases[] = {
      {{kEventEndpointDown, 0, LineMode::kFailover, 0, 2, "endpoint_health"},
       R"({"lineNo":4,"mode":"failover","reason":"endpoint_health","endpoint":"secondary"})",
       RingRefresh::kLineStates},
      {{kEventPDRouteChanged, 7, LineMode::kNormal, 1, 2, "failover", true},
       R"({"lineNo":4,"mode":"normal","reason":"failover","fromPort":"primary","toPort":"secondary","deviceId":7,"osdpAddr":3})",
       RingRefresh::kDeviceState},
      {{kEventTransferAbortForMigration, 7, LineMode::kFailover, 1, 2, "failover"},
       R"({"lineNo":4,"mode":"failover","reason":"failover","fromPort":"primary","toPort":"secondary","deviceId":7,"osdpAddr":3})",
       RingRefresh::kNone},
      {{kEventSegmentUnstable, 0, LineMode::kNormal, 0, 0, "echo_flap"},
       R"({"lineNo":4,"mode":"normal","reason":"echo_flap"})",
       RingRefresh::kNone},
      {{kEventBroadcastBlocked, 9, LineMode::kSplit, 0, 0, "comset_broadcast"},
       R"({"lineNo":4,"mode":"split","reason":"comset_broadcast","deviceId":9})",
       RingRefresh::kNone},
      {{kEventLineRejoined, 0, LineMode::kNormal, 0, 0, "echo_ok"},
       R"({"lineNo":4,"mode":"normal","reason":"echo_ok"})",
       RingRefresh::kLineStates},
      {{kEventEndpointUp, 0, LineMode::kUnknown, 0, 0, ""},
       R"({"lineNo":4,"mode":"unknown","endpoint":"primary"})",
       RingRefresh::kLineStates},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Write(RedundancyEventData(c.ev, 4, addr)), c.data) << c.ev.kind;
    EXPECT_EQ(RefreshFor(c.ev), c.refresh) << c.ev.kind;
  }
}

// Writes each publishing call down as text in the order made, so a test can check what was
// published and in which sequence. Device 7 is the one configured device, and clearing `transport`
// plays a service without MQTT.
class RecordingPublisher : public RingPublisher {
 public:
  bool HasTransport() override { return transport; }
  int64_t LineNo() override { return 2; }
  std::optional<int64_t> OsdpAddr(int64_t id) override {
    if (id == 7) return 1;
    return std::nullopt;
  }
  void PublishInstanceEvent(const std::string& t, const json::Json& d) override {
    calls.push_back("event " + t + " " + json::Write(d));
  }
  void PublishAllLineStates() override { calls.push_back("lines"); }
  void PublishDevStateFull(int64_t id) override { calls.push_back("device " + std::to_string(id)); }
  bool transport = true;
  std::vector<std::string> calls;
};

TEST(RingPublish, QuietMoveRefreshesTheDeviceOnly) {
  RecordingPublisher p;
  PublishRedundancyEvent(p, {kEventPDRouteChanged, 7, LineMode::kNormal, 1, 2, "failover", true});
  EXPECT_EQ(p.calls, (std::vector<std::string>{"device 7"}));
  p.calls.clear();
  // Not quiet this time, but OsdpAddr has nothing for device 8, so the one call left is the
  // instance event.
  PublishRedundancyEvent(p, {kEventPDRouteChanged, 8, LineMode::kNormal, 1, 2, "failover", false});
  ASSERT_EQ(p.calls.size(), 1u);  // not configured: no device refresh
  p.calls.clear();
  p.transport = false;
  // With a transport this event would record two calls, the instance event and "lines".
  PublishRedundancyEvent(p, {kEventEndpointDown, 0, LineMode::kFailover, 0, 1, "endpoint_health"});
  EXPECT_TRUE(p.calls.empty());
}

// A controller built on one port has no ring queue, so the bridge returns an empty thread: there
// is nothing to stop or join.
TEST(RingPublish, SinglePortLineHasNoRingState) {
  auto port = std::make_shared<SerialClientPort>("/nonexistent/tty", Mode8N1(9600),
                                                 std::chrono::nanoseconds(0));
  auto ctrl = Controller::NewController(port);
  RecordingPublisher p;
  CancelSource stop;
  std::thread t = RunRedundancyEventBridge(*ctrl, p, stop.token());
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(ctrl->RedundancyEvents(), nullptr);
  EXPECT_FALSE(ctrl->RingSnapshot());
  EXPECT_FALSE(ctrl->RoutePort(1));
  EXPECT_TRUE(ctrl->AllowBroadcast());
}

// A member of the wrong type falls back alone: "enabled" as text gives false while the port beside
// it is still read, and a numeric port gives an empty one while the ring stays enabled. A port of
// blanks is trimmed to nothing.
TEST(RingPublish, LineSetting) {
  struct {
    const char* props;
    bool enabled;
    const char* port;
  } cases[] = {
      {R"({})", false, ""},
      {R"({"redundancy":"yes"})", false, ""},
      {R"({"redundancy":{}})", false, ""},
      {R"({"redundancy":{"enabled":"true","secondaryPort":"/dev/ttyB"}})", false, "/dev/ttyB"},
      {R"({"redundancy":{"enabled":1}})", false, ""},
      {R"({"redundancy":{"enabled":true,"secondaryPort":"  "}})", true, ""},
      {R"({"redundancy":{"enabled":true,"secondaryPort":5}})", true, ""},
      {R"({"redundancy":{"enabled":true}})", true, ""},
      {R"({"redundancy":{"enabled":true,"secondaryPort":" /dev/ttyUSB1 "}})", true, "/dev/ttyUSB1"},
  };
  for (const auto& c : cases) {
    auto j = json::Parse(c.props);
    ASSERT_TRUE(j.ok());
    auto r = LineRedundancyConfigFromProps(*j);
    EXPECT_EQ(r.enabled, c.enabled) << c.props;
    EXPECT_EQ(r.secondary_port, c.port) << c.props;
  }
  // A default-constructed Json is null, not an object, so the first check returns the zero value.
  EXPECT_FALSE(LineRedundancyConfigFromProps(json::Json()).enabled);
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
