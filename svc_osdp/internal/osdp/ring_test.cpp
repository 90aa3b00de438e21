// A ring line on the two-ended simulated bus: failover when an end is cut off, split and rejoin,
// a flapping bus, with the ring state and events; and the controller's ring queries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "common/log/log.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "osdp/sim/ring_bus.h"
#include "svc_osdp/internal/osdp/line_fixture.h"

namespace acs::osdpsvc::osdp {
namespace {

using testing::EventRecorder;
using testing::QueueRecorder;

// Brings up a controller on both ends of a simulated bus with three devices, runs it on its own
// thread and records its two event streams. SetUp waits until each device has sent a PD status
// notification with value 1, so a test starts with polling under way.
class RingLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    for (int i = 0; i < 3; ++i) {
      acs::osdp::sim::DeviceConfig c;
      c.address = uint8_t(i + 1);
      c.baud = 115200;
      bus_.Add(std::make_shared<acs::osdp::sim::Device>(c));
    }
    auto links = bus_.Start(dir_);
    ASSERT_TRUE(links.ok()) << links.status().message();
    SerialClientPortConfig cfg;
    cfg.backoff_initial = std::chrono::milliseconds(100);
    cfg.backoff_max = std::chrono::milliseconds(400);
    auto a = std::make_shared<SerialClientPort>(links->first, Mode8N1(115200),
                                                std::chrono::nanoseconds(0), cfg);
    auto b = std::make_shared<SerialClientPort>(links->second, Mode8N1(115200),
                                                std::chrono::nanoseconds(0), cfg);
    ctrl_ = Controller::NewControllerWithSecondary(a, b);
    ASSERT_TRUE(ctrl_->IsRing());
    // The recorders attach before the controller thread starts, so they drain the queues from the
    // first event on.
    events_ = std::make_unique<EventRecorder>(ctrl_->Events());
    ring_ = std::make_unique<QueueRecorder<RedundancyEvent>>(*ctrl_->RedundancyEvents());
    run_ = std::thread([this] { ctrl_->Run(stop_.token()); });
    ReconfigureCommand rc;
    rc.baud = 115200;
    // Ids 11, 12 and 13 get the numbers 1, 2 and 3, matching the addresses of the simulated
    // devices above. A bus index is therefore the id minus 11: device(1) is id 12.
    for (int i = 0; i < 3; ++i) rc.devices.push_back({kIds[i], i + 1, {}, kFlagEnableNotification});
    ASSERT_TRUE(ctrl_->SubmitCommand(0, rc).ok());
    for (int64_t id : kIds) {
      ASSERT_TRUE(events_->Wait(
          [id](const OSDPEvent& e) {
            return testing::IsNotification(e, id, kNotificationPDStatus, 1);
          },
          5000))
          << id;
    }
  }
  // Runs even when an assertion in SetUp failed, hence the joinable check. The thread has to end
  // first, because Run uses the controller and destroying a joinable std::thread ends the process.
  // The recorders go next, while the controller whose queues they read still exists.
  void TearDown() override {
    stop_.Cancel();
    if (run_.joinable()) run_.join();
    ring_.reset();
    events_.reset();
    bus_.Stop();
  }

  // The search begins at position from in the recorded events. The default of 0 also accepts
  // events that arrived before the call; to wait for the effect of an action, pass the count taken
  // before it.
  bool WaitRing(const std::function<bool(const RedundancyEvent&)>& pred, int timeout_ms = 8000,
                size_t from = 0) {
    return ring_->Wait(pred, timeout_ms, from);
  }
  // Matches one exact route change. The route manager reports a move twice with the same reason:
  // quiet when it is submitted, not quiet when the device has answered on the new end. The
  // captures are copies, so the predicate may outlive the arguments.
  static std::function<bool(const RedundancyEvent&)> Move(int64_t id, int from, int to,
                                                          const std::string& reason, bool quiet) {
    return [=](const RedundancyEvent& e) {
      return e.kind == kEventPDRouteChanged && e.device_id == id && e.from_channel == from &&
             e.to_channel == to && e.reason == reason && e.quiet == quiet;
    };
  }
  // Polls the ring state, since entering or leaving failover emits no line event of its own. An
  // empty snapshot counts as not there yet.
  bool WaitSnapshot(const std::function<bool(const RedundancySnapshot&)>& pred,
                    int timeout_ms = 8000) {
    return acs::testing::WaitUntil(
        [&] {
          auto s = ctrl_->RingSnapshot();
          return s && pred(*s);
        },
        std::chrono::milliseconds(timeout_ms));
  }

  static constexpr int64_t kIds[3] = {11, 12, 13};
  acs::testing::TempDir tmp_{"osdp_ring"};
  std::string dir_;
  acs::osdp::sim::RingBus bus_{115200};
  std::unique_ptr<Controller> ctrl_;
  std::unique_ptr<EventRecorder> events_;
  std::unique_ptr<QueueRecorder<RedundancyEvent>> ring_;
  CancelSource stop_;
  std::thread run_;
};

TEST_F(RingLineTest, FailoverWhenAnEndIsCutOffAndReturnHomeWhenItComesBack) {
  ASSERT_TRUE(WaitSnapshot([](const RedundancySnapshot& s) {
    return s.mode == LineMode::kNormal && s.primary.connected && s.secondary.connected &&
           s.primary.rx_active && s.primary.echo && s.routes.size() == 3;
  }));
  EXPECT_EQ(ctrl_->RoutePort(11), "primary");
  EXPECT_TRUE(ctrl_->AllowBroadcast());

  // Bus end 0 is channel 1, the primary port; the secondary port is channel 2.
  ASSERT_TRUE(bus_.Unplug(0).ok());
  ASSERT_TRUE(WaitRing([](const RedundancyEvent& e) {
    return e.kind == kEventEndpointDown && e.to_channel == 1 && e.reason == "endpoint_health" &&
           !e.quiet;
  }));
  for (int64_t id : kIds) {
    EXPECT_TRUE(WaitRing(Move(id, 1, 2, "failover", true))) << id;
    EXPECT_TRUE(WaitRing(Move(id, 1, 2, "failover", false))) << id;  // confirmed once it answers
    EXPECT_EQ(ctrl_->RoutePort(id), "secondary");
  }
  ASSERT_TRUE(WaitSnapshot([](const RedundancySnapshot& s) {
    return s.mode == LineMode::kFailover && !s.primary.connected && s.secondary.connected &&
           !s.primary.rx_active;
  }));
  // Commands reach the devices over the other end.
  ASSERT_TRUE(ctrl_->SubmitCommand(12, OutputCommand{1, 2, 0}).ok());
  // The device acknowledges the command, then its output reads on. The state is asked as a bool:
  // an element of the std::vector<bool> of a copied-out state is a proxy into that copy, which must
  // not outlive it.
  EXPECT_TRUE(events_->Wait(
      [](const OSDPEvent& e) {
        return testing::IsNotification(e, 12, kNotificationCommandStatus, OSDP_CMD_OUTPUT) &&
               std::get<NotificationEvent>(e.data).arg1 >= 1;
      },
      8000));
  EXPECT_TRUE(acs::testing::WaitUntil([&]() -> bool { return bus_.device(1)->State().outputs[1]; },
                                      std::chrono::seconds(8)));

  // Taken before the plug so that older events cannot match. An end that was not open at the first
  // tick would already have left an endpoint-up event in the record.
  const size_t from = ring_->Count();
  ASSERT_TRUE(bus_.Plug(0).ok());
  ASSERT_TRUE(WaitRing(
      [](const RedundancyEvent& e) { return e.kind == kEventEndpointUp && e.to_channel == 1; },
      8000, from));
  for (int64_t id : kIds) {
    EXPECT_TRUE(WaitRing(Move(id, 2, 1, "rejoin_return", false), 8000, from)) << id;
    EXPECT_EQ(ctrl_->RoutePort(id), "primary");
  }
  EXPECT_TRUE(WaitSnapshot([](const RedundancySnapshot& s) {
    return s.mode == LineMode::kNormal && s.primary.connected;
  }));
}

TEST_F(RingLineTest, SplitBusMovesTheFarDevicesAndRejoinBringsThemHome) {
  ASSERT_TRUE(WaitSnapshot(
      [](const RedundancySnapshot& s) { return s.mode == LineMode::kNormal && s.primary.echo; }));
  // Both ends stay connected after this cut, so the lost echo is what reveals it. The first device
  // stays reachable from the primary end, the other two from the secondary.
  bus_.Cut(1);  // between the first and the second device
  ASSERT_TRUE(WaitRing([](const RedundancyEvent& e) {
    return e.kind == kEventLineSegmented && e.mode == LineMode::kSplit && e.reason == "echo_lost";
  }));
  // The reason depends on timing. A device whose last command already counts as missed when the
  // split is found moves with split_entry; one whose miss completes later moves with
  // timeout_streak.
  for (int64_t id : {12, 13}) {
    EXPECT_TRUE(WaitRing([id](const RedundancyEvent& e) {
      return e.kind == kEventPDRouteChanged && e.device_id == id && e.from_channel == 1 &&
             e.to_channel == 2 && !e.quiet &&
             (e.reason == "split_entry" || e.reason == "timeout_streak");
    })) << id;
  }
  EXPECT_EQ(ctrl_->RoutePort(11), "primary");
  EXPECT_EQ(ctrl_->RoutePort(13), "secondary");
  EXPECT_FALSE(ctrl_->AllowBroadcast());
  auto snap = ctrl_->RingSnapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->mode, LineMode::kSplit);
  EXPECT_TRUE(snap->primary.connected && snap->secondary.connected);
  // A broadcast COMSET is refused while the line is split.
  ASSERT_TRUE(ctrl_->SubmitCommand(11, CommunicationSetCommand{127, 9600}).ok());
  // Submitting succeeds all the same; the refusal shows as an event whose reason names the blocked
  // operation.
  EXPECT_TRUE(WaitRing([](const RedundancyEvent& e) {
    return e.kind == kEventBroadcastBlocked && e.device_id == 11 && e.reason == "comset_broadcast";
  }));

  const size_t from = ring_->Count();
  bus_.Join(1);
  ASSERT_TRUE(WaitRing(
      [](const RedundancyEvent& e) {
        return e.kind == kEventLineRejoined && e.mode == LineMode::kNormal && e.reason == "echo_ok";
      },
      8000, from));
  for (int64_t id : {12, 13})
    EXPECT_TRUE(WaitRing(Move(id, 2, 1, "rejoin_return", false), 8000, from)) << id;
  EXPECT_TRUE(ctrl_->AllowBroadcast());
  EXPECT_EQ(ctrl_->RoutePort(13), "primary");
}

TEST_F(RingLineTest, FlappingBusRaisesTheEchoFlapAlarm) {
  ASSERT_TRUE(WaitSnapshot(
      [](const RedundancySnapshot& s) { return s.mode == LineMode::kNormal && s.primary.echo; }));
  // A short reply wait sends enough unanswered frames during each cut for the echo to be lost.
  ASSERT_TRUE(ctrl_->SubmitCommand(0, SetRespTimeoutCommand{40}).ok());
  bool raised = false;
  // One round lasts about 600 ms, so 14 rounds give roughly 8.4 seconds to collect more losses
  // than the flap threshold. The loop ends at the first alarm.
  for (int i = 0; i < 14 && !raised; ++i) {
    bus_.Cut(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bus_.Join(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Device id 0 marks the alarm for the whole line; a flapping device raises the same kind with
    // its own id and the reason flap.
    raised =
        ring_
            ->Find([](const RedundancyEvent& e) {
              return e.kind == kEventSegmentUnstable && e.reason == "echo_flap" && e.device_id == 0;
            })
            .has_value();
  }
  EXPECT_TRUE(raised);
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
