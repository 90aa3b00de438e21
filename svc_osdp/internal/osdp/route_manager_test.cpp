// The echo comparator and the route manager against a fake controller, on a clock the test moves.
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "svc_osdp/internal/osdp/route_manager.h"

namespace acs::osdpsvc::osdp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

WallTime T0() { return WallTime(seconds(1'700'000'000)); }

TEST(RedundancyModel, ModeTextAndDefaults) {
  EXPECT_EQ(LineModeText(LineMode::kSplit), "split");
  for (int v : {0, 5, -1}) EXPECT_EQ(LineModeText(LineMode(v)), "unknown");
  RedundancyConfig c;
  c.echo_window = milliseconds(-1);
  c.flap_threshold = 0;
  c.tick_interval = std::chrono::nanoseconds(1);
  RedundancyConfig d = c.WithDefaults();
  EXPECT_EQ(d.echo_window, milliseconds(30));
  EXPECT_EQ(d.flap_threshold, 6);
  EXPECT_EQ(d.tick_interval, std::chrono::nanoseconds(1));
  EXPECT_EQ(OtherChannel(1), 2);
  EXPECT_EQ(OtherChannel(7), 1);
  EXPECT_STREQ(PortName(0), "primary");
  EXPECT_STREQ(PortName(2), "secondary");
}

TEST(EchoComparator, HitsMissesAndLosses) {
  EchoComparator c(DefaultRedundancyConfig());
  const WallTime t = T0();
  const Bytes frame = {0x53, 1, 8, 0, 4, 0x60, 0xAA, 0xBB};
  // Heard on the other end in two reads, within the window: a hit; on the same end: never.
  c.NoteTX(1, t, frame);
  c.NoteRX(1, t + milliseconds(1), frame);
  EXPECT_EQ(c.pending(0), 1u);
  c.NoteRX(2, t + milliseconds(5), Bytes(frame.begin(), frame.begin() + 3));
  c.NoteRX(2, t + milliseconds(9), Bytes(frame.begin() + 3, frame.end()));
  EXPECT_EQ(c.pending(0), 0u);
  EXPECT_TRUE(c.FreshHit(t + milliseconds(10)));
  // Inside a longer chunk with other bytes around it: a hit.
  c.NoteTX(1, t + milliseconds(100), frame);
  Bytes longer = {9, 9, 0x53, 1, 8, 0, 4, 0x60, 0xAA, 0xBB, 7};
  c.NoteRX(2, t + milliseconds(110), longer);
  EXPECT_EQ(c.pending(0), 0u);
  // Too late: no hit, and it expires at the first tick after its deadline.
  c.NoteTX(1, t + milliseconds(200), frame);
  c.NoteRX(2, t + milliseconds(240), frame);
  EXPECT_EQ(c.pending(0), 1u);
  c.Tick(t + milliseconds(231));
  EXPECT_EQ(c.miss(0), 1);
  // Three expirations in a row lose the echo once; the next hit restores it.
  c.NoteTX(1, t + milliseconds(300), frame);
  c.NoteTX(1, t + milliseconds(310), frame);
  c.NoteTX(1, t + milliseconds(320), frame);
  c.Tick(t + milliseconds(400));
  EXPECT_FALSE(c.echo_ok(0));
  EXPECT_EQ(c.RecentLossCount(t + milliseconds(400), seconds(60)), 1);
  c.NoteTX(1, t + milliseconds(500), frame);
  c.NoteTX(1, t + milliseconds(501), Bytes{});  // empty: nothing
  c.NoteTX(3, t + milliseconds(501), frame);    // no direction: nothing
  EXPECT_EQ(c.pending(0), 1u);
  c.NoteRX(2, t + milliseconds(505), frame);
  EXPECT_TRUE(c.echo_ok(0));
  EXPECT_EQ(c.miss(0), 0);
}

TEST(EchoComparator, SilenceVotesAndEndpointChanges) {
  EchoComparator c(DefaultRedundancyConfig());
  const WallTime t = T0();
  EXPECT_TRUE(c.BusHealthySlow(t));
  EXPECT_TRUE(c.EchoObserved(0, t));
  EXPECT_FALSE(c.FreshHit(t));
  c.NoteTX(2, t, Bytes{1});
  c.NoteTX(2, t + milliseconds(300), Bytes{2});
  EXPECT_TRUE(c.BusHealthySlow(t + milliseconds(600)));  // two frames only
  c.NoteTX(2, t + milliseconds(550), Bytes{3});
  EXPECT_FALSE(c.BusHealthySlow(t + milliseconds(600)));
  EXPECT_FALSE(c.EchoObserved(1, t + milliseconds(600)));  // sent recently, no hit
  EXPECT_TRUE(c.BusHealthySlow(t + milliseconds(3600)));   // last sending too old to vote
  EXPECT_TRUE(c.EchoObserved(1, t + milliseconds(3600)));
  c.NoteEndpointUp(0);
  EXPECT_FALSE(c.EchoObserved(0, t));
  for (int i = 0; i < 70; ++i) c.NoteTX(1, t + milliseconds(i), Bytes{uint8_t(i)});
  EXPECT_EQ(c.pending(0), 64u);
  EXPECT_EQ(c.tx_log(0), 16u);
  c.NoteRX(2, t + milliseconds(69), Bytes{69});
  EXPECT_TRUE(c.EchoObserved(0, t + milliseconds(70)));
}

class FakeBackend : public RouteBackend {
 public:
  bool EndpointAlive(int ch) override { return alive[ch == 2 ? 1 : 0]; }
  std::optional<HealthSnapshot> PDHealthSnapshot() override {
    if (!configured) return std::nullopt;
    return snap;
  }
  Status SubmitMigration(int64_t id, int ch) override {
    if (fail_migrations > 0) {
      --fail_migrations;
      return ResourceExhaustedError("command queue full");
    }
    migrations.push_back({id, ch});
    for (auto& h : snap.pds) {
      if (h.device_id == id) h.channel = ch;  // the library follows at once
    }
    return Status();
  }
  Status SubmitTransferAbort(int64_t id) override {
    aborts.push_back(id);
    return Status();
  }
  PDHealth& Pd(int64_t id) {
    for (auto& h : snap.pds) {
      if (h.device_id == id) return h;
    }
    snap.pds.push_back({id, true, 0, false, 1, 0, 0, 0});
    return snap.pds.back();
  }
  // Every PD got a command at `ms` and answered it.
  void AnswerAll(int64_t ms) {
    snap.now_lib_ms = ms;
    for (auto& h : snap.pds) {
      h.last_cmd_tstamp = ms;
      h.phy_link_tstamp = ms;
      h.phy_bus_tstamp = ms;
    }
  }
  bool alive[2] = {true, true};
  bool configured = true;
  int fail_migrations = 0;
  HealthSnapshot snap{{}, 1000, 200};
  std::vector<std::pair<int64_t, int>> migrations;
  std::vector<int64_t> aborts;
};

class RouteManagerTest : public ::testing::Test {
 protected:
  RouteManagerTest() : rm_(&be_, DefaultRedundancyConfig(), [this] { return now_; }) {}
  void SetUp() override {
    SetLogSink([this](std::string_view s) { log_.emplace_back(s); });
  }
  void TearDown() override { SetLogSink({}); }
  void TickAt(milliseconds after) {
    now_ = T0() + after;
    rm_.Tick();
  }
  std::vector<RedundancyEvent> Drain() {
    std::vector<RedundancyEvent> out;
    while (auto e = rm_.Events().TryPop()) out.push_back(std::move(*e));
    return out;
  }
  static int Count(const std::vector<RedundancyEvent>& ev, const std::string& kind,
                   const std::string& reason, int quiet = -1) {
    int n = 0;
    for (const auto& e : ev)
      n += e.kind == kind && e.reason == reason && (quiet < 0 || e.quiet == bool(quiet));
    return n;
  }

  FakeBackend be_;
  WallTime now_ = T0();
  RouteManager rm_;
  std::vector<std::string> log_;
};

TEST_F(RouteManagerTest, PrimaryEndDiesAndComesBack) {
  for (int64_t id : {1, 2, 3}) be_.Pd(id);
  be_.AnswerAll(1000);
  TickAt(milliseconds(0));
  EXPECT_EQ(rm_.Routes().size(), 3u);
  EXPECT_TRUE(Drain().empty());
  be_.alive[0] = false;
  TickAt(milliseconds(100));
  auto ev = Drain();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].kind, kEventEndpointDown);
  EXPECT_EQ(ev[0].to_channel, 1);
  EXPECT_EQ(ev[0].mode, LineMode::kNormal);  // the mode before this tick's update
  EXPECT_EQ(rm_.Mode(), LineMode::kFailover);
  EXPECT_EQ(Count(ev, kEventPDRouteChanged, "failover", 1), 3);
  // Confirmed once a command sent after the move is answered.
  TickAt(milliseconds(200));
  EXPECT_EQ(Count(Drain(), kEventPDRouteChanged, "failover", 0), 0);
  be_.AnswerAll(1300);
  TickAt(milliseconds(300));
  ev = Drain();
  EXPECT_EQ(Count(ev, kEventPDRouteChanged, "failover", 0), 3);
  for (const auto& e : ev) EXPECT_EQ(e.from_channel, 1);
  EXPECT_EQ(rm_.RouteChannel(2), 2);
  // Back: failover to normal returns everyone home, without a line event.
  be_.alive[0] = true;
  TickAt(milliseconds(400));
  ev = Drain();
  EXPECT_EQ(Count(ev, kEventEndpointUp, "endpoint_health"), 1);
  EXPECT_EQ(Count(ev, kEventPDRouteChanged, "rejoin_return", 1), 3);
  EXPECT_EQ(Count(ev, kEventLineRejoined, "echo_ok"), 0);
  EXPECT_EQ(rm_.Mode(), LineMode::kNormal);
}

TEST_F(RouteManagerTest, TransferDelaysFailoverAndFailedReturnIsRetried) {
  be_.Pd(1);
  be_.AnswerAll(1000);
  TickAt(milliseconds(0));
  be_.Pd(1).transfer_in_progress = true;
  be_.alive[0] = false;
  TickAt(milliseconds(100));
  TickAt(milliseconds(200));
  auto ev = Drain();
  EXPECT_EQ(Count(ev, kEventTransferAbortForMigration, "failover"), 2);
  EXPECT_EQ(be_.aborts.size(), 2u);
  EXPECT_EQ(rm_.RouteChannel(1), 1);
  be_.Pd(1).transfer_in_progress = false;
  TickAt(milliseconds(300));
  EXPECT_EQ(rm_.RouteChannel(1), 2);
  be_.AnswerAll(1400);
  TickAt(milliseconds(400));
  Drain();
  // The return home fails (queue full) at the mode change and at its retry in the same pass, and
  // is tried again at the next pass.
  be_.alive[0] = true;
  be_.fail_migrations = 2;
  TickAt(milliseconds(500));
  EXPECT_EQ(rm_.RouteChannel(1), 2);
  EXPECT_NE(
      std::find(log_.begin(), log_.end(),
                "osdp.redundancy: migration submit failed device=1 channel=1: command queue full"),
      log_.end());
  TickAt(milliseconds(600));
  EXPECT_EQ(rm_.RouteChannel(1), 1);
  EXPECT_EQ(Count(Drain(), kEventPDRouteChanged, "rejoin_return", 1), 1);
}

TEST_F(RouteManagerTest, DownModeStepsNothingAndDownToNormalReturnsNobody) {
  be_.Pd(1);
  be_.AnswerAll(1000);
  TickAt(milliseconds(0));
  be_.alive[0] = be_.alive[1] = false;
  TickAt(milliseconds(100));
  EXPECT_EQ(rm_.Mode(), LineMode::kDown);
  EXPECT_TRUE(be_.migrations.empty());
  be_.alive[0] = be_.alive[1] = true;
  TickAt(milliseconds(200));
  EXPECT_EQ(rm_.Mode(), LineMode::kNormal);
  EXPECT_TRUE(be_.migrations.empty());
}

TEST_F(RouteManagerTest, FlappingDeviceIsNamedAndSettles) {
  be_.Pd(7);
  int64_t lib = 1000;
  be_.AnswerAll(lib);
  TickAt(milliseconds(0));
  // Seven confirmed switches: the primary end dies and returns, over and over.
  int64_t t = 0;
  for (int i = 0; i < 7; ++i) {
    be_.alive[0] = (i % 2) == 1;
    TickAt(milliseconds(t += 100));  // move
    be_.AnswerAll(lib += 100);
    TickAt(milliseconds(t += 100));  // confirm
  }
  auto ev = Drain();
  ASSERT_EQ(Count(ev, kEventSegmentUnstable, "flap"), 1);
  for (const auto& e : ev) {
    if (e.kind == kEventSegmentUnstable) {
      EXPECT_EQ(e.device_id, 7);
    }
  }
  // A minute later the switches have left the window.
  TickAt(milliseconds(t + 61000));
  ev = Drain();
  ASSERT_EQ(Count(ev, kEventSegmentStable, "flap_settled"), 1);
}

TEST_F(RouteManagerTest, ReconcileAdoptsTheLibraryChannelAfterOneSecond) {
  be_.Pd(4);
  be_.AnswerAll(1000);
  TickAt(milliseconds(0));
  be_.alive[0] = false;
  TickAt(milliseconds(100));  // moved to 2
  be_.AnswerAll(1200);
  TickAt(milliseconds(200));  // confirmed
  Drain();
  be_.alive[0] = true;
  be_.fail_migrations = 100;  // returns home are refused ...
  be_.Pd(4).channel = 1;      // ... but the library polls it on 1 after all
  TickAt(milliseconds(600));
  EXPECT_EQ(rm_.RouteChannel(4), 2);  // the move is only half a second old
  TickAt(milliseconds(1100));
  EXPECT_EQ(rm_.RouteChannel(4), 1);
  be_.AnswerAll(2000);
  TickAt(milliseconds(1200));
  auto ev = Drain();
  ASSERT_EQ(Count(ev, kEventPDRouteChanged, "reconcile", 0), 1);
  for (const auto& e : ev) {
    if (e.reason == "reconcile") {
      EXPECT_EQ(e.from_channel, 2);
    }
  }
}

TEST_F(RouteManagerTest, SplitMovesOverdueDevicesOnceAndBlocksBroadcasts) {
  for (int64_t id : {1, 2}) be_.Pd(id);
  be_.AnswerAll(1000);
  TickAt(milliseconds(0));
  // Device 2 stops answering; frames sent on the primary end are no longer heard at the other.
  be_.snap.now_lib_ms = 1400;
  be_.Pd(1).last_cmd_tstamp = be_.Pd(1).phy_link_tstamp = 1390;
  be_.Pd(2).last_cmd_tstamp = 1050;
  for (int i = 0; i < 6; ++i) rm_.NoteTX(1, T0() + milliseconds(100 * i), Bytes{uint8_t(i)});
  TickAt(milliseconds(600));
  EXPECT_EQ(rm_.Mode(), LineMode::kSplit);
  EXPECT_FALSE(rm_.AllowBroadcast());
  auto ev = Drain();
  EXPECT_EQ(Count(ev, kEventLineSegmented, "echo_lost"), 1);
  EXPECT_EQ(Count(ev, kEventPDRouteChanged, "split_entry", 1), 1);
  EXPECT_EQ(rm_.RouteChannel(2), 2);
  EXPECT_EQ(rm_.RouteChannel(1), 1);
  rm_.EmitBroadcastBlocked(1, "comset_broadcast");
  ev = Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, kEventBroadcastBlocked);
  EXPECT_EQ(ev[0].mode, LineMode::kSplit);
}

TEST_F(RouteManagerTest, QueueDropsThe65thEventAndRebuildKeepsListedRoutes) {
  for (int i = 0; i < 70; ++i) rm_.EmitBroadcastBlocked(i, "x");
  EXPECT_EQ(rm_.Events().size(), 64u);
  EXPECT_EQ(log_.back(), "osdp.redundancy: event queue full, dropping broadcast_blocked");
  Drain();
  for (int64_t id : {1, 2}) be_.Pd(id);
  TickAt(milliseconds(0));
  auto kept = rm_.PreserveRoutesForRebuild({2, 9});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[2], 1);
  EXPECT_TRUE(rm_.PreserveRoutesForRebuild({}).empty());
  EXPECT_TRUE(rm_.Routes().empty());
  // Without a library context liveness is still tracked.
  be_.configured = false;
  be_.alive[1] = false;
  TickAt(milliseconds(100));
  EXPECT_EQ(rm_.Mode(), LineMode::kFailover);
  EXPECT_EQ(Count(Drain(), kEventEndpointDown, "endpoint_health"), 1);
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
