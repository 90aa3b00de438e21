#include "svc_behavior/internal/runtime/barrier.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr int64_t kBar = 30;
constexpr int64_t kSafety = 2, kClosed = 3, kIn = 4, kOut = 5, kSingle = 6;

struct BarrierRig : Rig {
  BarrierMachine bars{host};
  BarrierBindings b;

  struct Options {
    std::string drive_mode = "pulse";
    std::string sensors = "dual";  // "dual", "single" or "none"
    bool close_relay = true, closed_contact = true, safety = true, drive = true;
    bool inputs_reported = true;
  };
  explicit BarrierRig(Options o, Json props = Json::object()) {
    b.access_object = Object(kBar, "barrier", std::move(props));
    b.drive_mode = o.drive_mode;
    b.passage_sensor_mode = o.sensors == "single" ? "single" : "dual";
    b.reader_in = Bind(1, "reader", 1, kBar, 0);
    b.reader_out = Bind(1, "reader", 2, kBar, 1);
    if (o.drive) b.drive = Bind(5, "relay", 1, kBar, 0);
    if (o.close_relay) b.drive_close = Bind(5, "relay", 2, kBar, 1);
    if (o.safety) b.safety = Bind(6, "contact", 2, kBar, kSafety);
    if (o.closed_contact) b.closed_contact = Bind(6, "contact", 5, kBar, kClosed);
    if (o.sensors == "dual") {
      b.passage_contact_in = Bind(6, "contact", 3, kBar, kIn);
      b.passage_contact_out = Bind(6, "contact", 4, kBar, kOut);
    }
    if (o.sensors == "single") b.passage_contact = Bind(6, "contact", 6, kBar, kSingle);
    Component out;
    out.access_object_id = kBar;
    out.component_type = "reader";
    out.component_acc_obj_no = 1;
    out.props = {{"direction", "out"}};
    AddObject(b.access_object, "barrier", {}, {out});
    snap->barriers[kBar] = b;
    // The safety contact and the passage sensors have reported clear: an input not known holds
    // every close.
    if (o.inputs_reported) {
      for (const OptBinding& in :
           {b.safety, b.passage_contact, b.passage_contact_in, b.passage_contact_out})
        if (in) Contact(in->component_acc_obj_no, true);
      pub.Clear();
    }
  }
  BarrierRig() : BarrierRig(Options{}) {}
  void Grant(const std::string& sid, int64_t slot = 0) {
    bars.ExecuteGrant(*snap, kBar, "reader", slot, PersonGrant(7), sid);
  }
  void Contact(int64_t slot, bool value) { bars.ProcessIOChange(kBar, slot, Value(value)); }
  void Pass(int64_t first, int64_t second) {
    Contact(first, false);
    Contact(second, false);
    Contact(first, true);
    Contact(second, true);
  }
  BarrierRuntimeState S() { return bars.CurrentState(kBar); }
  void Tick(int64_t at) {
    At(at);
    bars.ProcessTimers();
  }
};

TEST(BarrierConfig, PropsFollowTheirRules) {
  auto cfg = [](Json props) { return BarrierConfigFromAO(Object(kBar, "barrier", props)); };
  EXPECT_EQ(cfg(Json()).passage_wait_ms, 20000);
  EXPECT_EQ(cfg({{"passageWaitSec", 0}}).passage_wait_ms, 20000);
  EXPECT_EQ(cfg({{"passageWaitSec", -4}}).passage_wait_ms, 20000);
  EXPECT_EQ(cfg({{"passageWaitSec", "20"}}).passage_wait_ms, 20000);
  EXPECT_EQ(cfg({{"passageWaitSec", 7}}).passage_wait_ms, 7000);
  EXPECT_EQ(cfg({{"drivePulseMs", 0}}).drive_pulse_ms, 1000);
  EXPECT_EQ(cfg({{"drivePulseMs", 1500.7}}).drive_pulse_ms, 1500);
  EXPECT_EQ(cfg({{"safetyHoldTimeoutSec", 0}}).safety_timeout_ms, 60000);
  EXPECT_EQ(cfg({{"autoCloseSec", 0}}).auto_close_ms, 30000);
  EXPECT_EQ(cfg({{"openHoldSec", 0}}).open_hold_ms, 0);
  EXPECT_EQ(cfg({{"openHoldSec", -1}}).open_hold_ms, 3000);
  EXPECT_EQ(cfg({{"openHoldSec", 2.9}}).open_hold_ms, 2000);
  EXPECT_FALSE(cfg({{"invertSafety", "true"}}).invert_safety);
}

TEST(Barrier, PulseGrantPassageAndClose) {
  BarrierRig r;
  r.Grant("s1");
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0]["requestId"], "s1-open");
  EXPECT_EQ(outs[0]["params"], Json::parse(R"({"value":1,"durationMs":1000})"));
  BarrierRuntimeState s = r.S();
  EXPECT_EQ(s.state, "open_awaiting_passage");
  EXPECT_EQ(s.close_due_at_ms, kT0 + 20000);
  EXPECT_FALSE(s.auto_close_due_at_ms.has_value());
  Json st = r.pub.LastState(kBar);
  EXPECT_EQ(st["status"], "granted");
  EXPECT_EQ(st["grantUntilMs"], kT0 + 20000);
  EXPECT_EQ(st["sessionId"], "s1");
  EXPECT_EQ(st["safetyActive"], false);
  EXPECT_TRUE(st["barrierClosed"].is_null());
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);

  r.At(2000);
  r.Pass(kIn, kOut);
  EXPECT_EQ(r.S().state, "passage_confirmed");
  EXPECT_EQ(r.S().close_due_at_ms, kT0 + 5000);
  auto done = r.pub.Lifecycle("access_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["directionMode"], "in");
  ASSERT_EQ(r.hooks.Passages().size(), 1u);
  st = r.pub.LastState(kBar);
  EXPECT_EQ(st["status"], "granted");
  EXPECT_EQ(st["boomOpen"], true);
  EXPECT_FALSE(st.contains("grantUntilMs"));

  r.pub.Clear();
  r.Tick(4000);
  EXPECT_TRUE(r.pub.All().empty()) << "nothing due, nothing published";
  r.Tick(5001);
  EXPECT_EQ(r.S().state, "closing");
  EXPECT_TRUE(r.pub.SetOutputs().empty()) << "a pulse drive closes by itself";
  EXPECT_EQ(r.pub.LastState(kBar)["boomOpen"], false);
  r.Contact(kClosed, true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_TRUE(r.S().grant.session_id.empty());
  EXPECT_EQ(r.pub.LastState(kBar)["status"], "idle");
}

TEST(Barrier, HoldModeKeepsTheDriveOnUntilTheAutoClose) {
  BarrierRig::Options o;
  o.drive_mode = "hold";
  o.closed_contact = false;
  BarrierRig r(o);
  r.Grant("s1");
  EXPECT_EQ(r.pub.SetOutputs()[0]["params"]["durationMs"], 0);
  EXPECT_EQ(r.S().auto_close_due_at_ms, kT0 + 30000);
  r.At(1000);
  r.Pass(kIn, kOut);
  r.Tick(4001);
  EXPECT_EQ(r.S().state, "closing") << "no closed-position contact: closing for its travel time";
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1]["requestId"], "s1-close");
  EXPECT_EQ(outs[1]["params"], Json::parse(R"({"value":0,"durationMs":0})"));
  EXPECT_EQ(outs[1]["componentDevNo"], 1);
}

TEST(Barrier, AWallClockStepBackDoesNotHoldTheBoomOpen) {
  BarrierRig::Options o;
  o.drive_mode = "hold";
  o.closed_contact = false;
  BarrierRig r(o);
  r.UseSteadyClock();
  r.Grant("s1");
  r.Elapse(1000, 1000);
  r.Pass(kIn, kOut);
  r.Elapse(4001, -3600 * 1000 + 4001);
  r.bars.ProcessTimers();
  EXPECT_EQ(r.S().state, "closing");
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1]["requestId"], "s1-close");
}

TEST(Barrier, OpenCloseModeUsesTheCloseRelayAndLogsWhenItIsMissing) {
  BarrierRig::Options o;
  o.drive_mode = "open_close";
  BarrierRig r(o);
  r.Grant("s1");
  r.Tick(20001);
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 3u);
  // The open drive starts after the close drive is stopped; the close pulse follows.
  EXPECT_EQ(outs[0]["requestId"], "s1-close-stop");
  EXPECT_EQ(outs[0]["params"]["value"], 0);
  EXPECT_EQ(outs[1]["requestId"], "s1-open");
  EXPECT_EQ(outs[2]["componentDevNo"], 2);
  EXPECT_EQ(outs[2]["params"]["value"], 1);

  o.close_relay = false;
  BarrierRig missing(o);
  missing.Grant("s1");
  missing.Tick(20001);
  EXPECT_EQ(missing.S().state, "closing");
  EXPECT_EQ(missing.pub.SetOutputs().size(), 1u);
}

// Drive interlock: a vehicle passes right after the open pulse started and the open hold is 0; the
// close pulse waits until the open pulse has ended, and a boom held meanwhile gets none.
TEST(Barrier, AnOpenCloseClosePulseNeverStartsWhileTheOpenPulseRuns) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "the safety contact becomes active meanwhile" : "nothing holds it");
    BarrierRig::Options o;
    o.drive_mode = "open_close";
    o.closed_contact = false;
    BarrierRig r(o, Json::object({{"openHoldSec", 0}}));
    r.Grant("s1");  // the open pulse: 1000 ms from kT0
    r.At(150);
    r.Pass(kIn, kOut);
    r.Tick(400);  // the open hold ran out while the open pulse runs
    auto on = [&](int64_t out) {
      size_t n = 0;
      for (auto& c : r.pub.SetOutputs())
        if (c["componentDevNo"] == out && c["params"]["value"] == 1) ++n;
      return n;
    };
    EXPECT_EQ(on(2), 0u) << "a close pulse while the open pulse runs";
    EXPECT_EQ(r.S().state, "closing");
    if (held) r.Contact(kSafety, false);
    r.Tick(1400);  // the open pulse has ended
    EXPECT_EQ(on(2), held ? 0u : 1u);
    EXPECT_EQ(r.S().state, held ? "safety_hold" : "closing");
  }
}

TEST(Barrier, PassageWaitRunsOut) {
  BarrierRig r;
  r.Grant("s1", 1);
  EXPECT_EQ(r.S().grant_direction, "out");
  r.Tick(20001);
  EXPECT_EQ(r.S().state, "closing");
  auto none = r.pub.Lifecycle("no_passage");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["details"]["directionMode"], "out");
  EXPECT_EQ(none[0]["sessionId"], "s1");

  BarrierRig::Options o;
  o.sensors = "none";
  BarrierRig bare(o);
  bare.Grant("s1");
  EXPECT_EQ(bare.hooks.Passages().size(), 1u) << "no sensors: counted at the grant";
  EXPECT_EQ(bare.S().state, "open_awaiting_passage");
  bare.Tick(20001);
  EXPECT_TRUE(bare.pub.Lifecycle("no_passage").empty());
}

TEST(Barrier, SafetyHoldsTheCloseUntilTheContactClears) {
  BarrierRig::Options o;
  o.drive_mode = "hold";
  BarrierRig r(o);
  r.Grant("s1");
  r.Contact(kSafety, false);  // active
  EXPECT_EQ(r.S().safety_active, true);
  EXPECT_EQ(r.S().state, "open_awaiting_passage");
  r.Tick(20001);
  EXPECT_EQ(r.S().state, "safety_hold");
  ASSERT_EQ(r.pub.Lifecycle("safety_hold_started").size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_started")[0]["details"]["eventSemantic"],
            "observed_state");
  EXPECT_EQ(r.pub.SetOutputs().size(), 1u) << "no close command while held";
  EXPECT_EQ(r.pub.LastState(kBar)["boomOpen"], true);
  r.Tick(25000);
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_started").size(), 1u);

  r.Contact(kSafety, true);
  EXPECT_EQ(r.S().state, "closing");
  ASSERT_EQ(r.pub.Lifecycle("safety_hold_cleared").size(), 1u);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-open", "s1-close"));
}

TEST(Barrier, AHoldPastTheSafetyTimeoutAlarmsOnceAndNeverClosesOntoTheSensor) {
  BarrierRig::Options o;
  o.drive_mode = "hold";
  BarrierRig r(o, Json::object({{"safetyHoldTimeoutSec", 10}}));
  r.Grant("s1");
  r.Contact(kSafety, false);
  r.Tick(20001);
  ASSERT_EQ(r.S().state, "safety_hold");
  r.Tick(30001);
  EXPECT_EQ(r.S().state, "safety_hold");
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_timeout").size(), 1u);
  EXPECT_EQ(r.pub.LastState(kBar)["safetyTrusted"], false);
  EXPECT_EQ(r.pub.SetOutputs().size(), 1u);
  r.Tick(45000);
  r.Tick(90000);
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_timeout").size(), 1u);
  EXPECT_EQ(r.S().state, "safety_hold");
  r.Contact(kSafety, true);
  EXPECT_EQ(r.S().state, "closing");
  EXPECT_EQ(r.pub.LastState(kBar)["safetyTrusted"], true);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-open", "s1-close"));
}

// In every drive mode a safety contact that becomes active while the boom closes opens it again
// and holds it until the contact clears; a pulse drive, whose boom would close by itself, holds
// its open output (with no end) for as long as the contact holds the boom.
TEST(Barrier, ASafetyContactActiveWhileClosingOpensTheBoomAgainAndHoldsIt) {
  struct Case {
    std::string mode;
    std::vector<std::string>
        reopen;  // set_output after the close: "<id suffix> <value>/<duration>"
    std::vector<std::string> release;  // set_output when the contact clears
  };
  const std::vector<Case> cases = {
      {"pulse", {"-safety-open 1/0"}, {"-safety-release 0/0"}},
      {"hold", {"-safety-open 1/0"}, {"-close 0/0"}},
      {"open_close", {"-close-stop 0/0", "-safety-open 1/1000"}, {"-close 1/1000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    BarrierRig::Options o;
    o.drive_mode = c.mode;
    BarrierRig r(o);
    r.Contact(kSafety, true);  // inactive
    r.Grant("s1");
    r.Tick(20001);
    ASSERT_EQ(r.S().state, "closing");
    auto described = [&](size_t from) {
      std::vector<std::string> out;
      auto outs = r.pub.SetOutputs();
      for (size_t i = from; i < outs.size(); ++i)
        out.push_back(outs[i]["requestId"].get<std::string>().substr(2) + " " +
                      std::to_string(outs[i]["params"]["value"].get<int64_t>()) + "/" +
                      std::to_string(outs[i]["params"]["durationMs"].get<int64_t>()));
      return out;
    };
    size_t before = r.pub.SetOutputs().size();
    r.At(20500);
    r.Contact(kSafety, false);  // active while the boom comes down
    EXPECT_EQ(r.S().state, "safety_hold");
    EXPECT_EQ(r.S().safety_hold_since_ms, kT0 + 20500);
    EXPECT_EQ(r.pub.Lifecycle("safety_hold_started").size(), 1u);
    EXPECT_EQ(r.pub.LastState(kBar)["boomOpen"], true);
    EXPECT_EQ(described(before), c.reopen);
    r.Contact(kClosed, true);
    EXPECT_EQ(r.S().state, "safety_hold") << "a held boom is not closed by a position report";
    before = r.pub.SetOutputs().size();
    r.Tick(22000);
    r.Contact(kSafety, false);
    EXPECT_EQ(r.pub.SetOutputs().size(), before) << "held: nothing more is sent";
    r.Contact(kSafety, true);
    EXPECT_EQ(r.S().state, "closing");
    EXPECT_EQ(r.pub.Lifecycle("safety_hold_cleared").size(), 1u);
    EXPECT_EQ(described(before), c.release);
  }
}

// An open_close drive that reopens for the safety contact ends the close pulse first: the close
// and the open output are never on together.
TEST(Barrier, AnOpenCloseSafetyReopenEndsTheClosePulseFirst) {
  BarrierRig::Options o;
  o.drive_mode = "open_close";
  BarrierRig r(o);
  r.Contact(kSafety, true);  // inactive
  r.Grant("s1");
  r.Tick(20001);
  ASSERT_EQ(r.S().state, "closing");
  r.pub.Clear();
  r.At(20300);
  r.Contact(kSafety, false);
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0]["componentDevNo"], 2);  // the close relay
  EXPECT_EQ(outs[0]["params"], Json::parse(R"({"value":0,"durationMs":0})"));
  EXPECT_EQ(outs[1]["componentDevNo"], 1);  // then the open relay
  EXPECT_EQ(outs[1]["params"]["value"], 1);
}

// A boom without a closed-position contact counts as closing for its travel time after a close,
// and an active safety contact in that time opens it again, as with a bound contact.
TEST(Barrier, WithoutAClosedPositionContactTheBoomClosesForItsTravelTime) {
  struct Case {
    const char* name;
    Json props;
    int64_t travel_ms;
  } cases[] = {
      {"default travel time", Json::object(), 6000},
      {"travel time of the object", {{"closeTravelSec", 2}}, 2000},
      {"beyond the type's bounds", {{"closeTravelSec", 3600}}, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarrierRig::Options o;
    o.drive_mode = "hold";
    o.closed_contact = false;
    BarrierRig r(o, c.props);
    EXPECT_EQ(BarrierConfigFromAO(r.b.access_object).close_travel_ms, c.travel_ms);
    r.Contact(kSafety, true);  // inactive
    r.Grant("s1");
    r.Tick(20001);
    ASSERT_EQ(r.S().state, "closing");
    EXPECT_EQ(r.pub.LastState(kBar)["boomOpen"], false);
    r.At(20001 + c.travel_ms - 200);
    r.Contact(kSafety, false);  // someone under the boom as it comes down
    EXPECT_EQ(r.S().state, "safety_hold");
    EXPECT_EQ(r.pub.SetOutputIds().back(), "s1-safety-open");
    r.Contact(kSafety, true);
    ASSERT_EQ(r.S().state, "closing");
    r.Tick(20001 + c.travel_ms - 200 + c.travel_ms - 500);
    EXPECT_EQ(r.S().state, "closing");
    r.Tick(20001 + c.travel_ms - 200 + c.travel_ms + 1);
    EXPECT_EQ(r.S().state, "idle");
    EXPECT_TRUE(r.S().grant.session_id.empty());
    EXPECT_EQ(r.pub.LastState(kBar)["status"], "idle");
  }
}

// An asserted passage sensor (a vehicle standing on it) holds the close as an active safety
// contact does: the close waits until it clears, or goes ahead at the hold time-out, announced.
TEST(Barrier, AnAssertedPassageSensorHoldsTheClose) {
  BarrierRig::Options o;
  o.drive_mode = "hold";
  o.safety = false;
  o.sensors = "single";
  BarrierRig r(o, Json::object({{"safetyHoldTimeoutSec", 10}}));
  r.Grant("s1");
  r.At(1000);
  r.Contact(kSingle, false);  // the vehicle is on the sensor: the passage counts
  ASSERT_EQ(r.S().state, "passage_confirmed");
  r.Tick(4001);  // the open hold is over while it still stands there
  EXPECT_EQ(r.S().state, "safety_hold");
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_started").size(), 1u);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-open")) << "no close while held";
  r.At(5000);
  r.Contact(kSingle, true);  // it drove on
  EXPECT_EQ(r.S().state, "closing");
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_cleared").size(), 1u);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-open", "s1-close"));

  // Asserted while the boom comes down: it opens again and holds.
  r.At(5500);
  r.Contact(kSingle, false);
  EXPECT_EQ(r.S().state, "safety_hold");
  EXPECT_EQ(r.pub.SetOutputIds().back(), "s1-safety-open");
  // It stays: at the hold time-out the close goes ahead, announced.
  r.Tick(15000);
  EXPECT_EQ(r.S().state, "safety_hold");
  r.Tick(15501);
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_timeout").size(), 1u);
  EXPECT_EQ(r.S().state, "closing");
  EXPECT_EQ(r.pub.SetOutputIds().back(), "s1-close");
  // Still asserted: a sensor past its time-out holds nothing until it has cleared once.
  r.Grant("s2");
  r.Tick(40001);
  EXPECT_EQ(r.S().state, "closing");
  r.Contact(kSingle, true);
  r.Grant("s3");
  r.At(41000);
  r.Contact(kSingle, false);
  r.Tick(45001);
  EXPECT_EQ(r.S().state, "safety_hold") << "cleared once, the sensor holds again";
}

// A pulse drive holds its open output from the moment the contact becomes active under an open
// boom, also across a new grant's open pulse, and through the hold a timed close runs into.
TEST(Barrier, APulseDriveHoldsItsOpenOutputWhileTheContactHoldsTheBoom) {
  BarrierRig r;
  r.Grant("s1");
  r.At(1000);
  r.Contact(kSafety, false);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-open", "s1-safety-open"));
  EXPECT_EQ(r.pub.SetOutputs()[1]["params"], Json::parse(R"({"value":1,"durationMs":0})"));
  r.At(2000);
  r.Grant("s2");
  EXPECT_THAT(r.pub.SetOutputIds(),
              ElementsAre("s1-open", "s1-safety-open", "s2-open", "s2-safety-open"));
  r.Tick(22001);
  EXPECT_EQ(r.S().state, "safety_hold");
  EXPECT_EQ(r.pub.SetOutputs().size(), 4u);
  r.Contact(kSafety, true);
  EXPECT_EQ(r.S().state, "closing");
  EXPECT_EQ(r.pub.SetOutputIds().back(), "s2-safety-release");
  EXPECT_EQ(r.pub.SetOutputs().back()["params"], Json::parse(R"({"value":0,"durationMs":0})"));

  BarrierRig idle;
  idle.Contact(kSafety, false);
  EXPECT_TRUE(idle.pub.SetOutputs().empty()) << "a closed boom is not opened by the contact";

  // A barrier disabled while it holds over the contact never lets go of the boom on its own.
  BarrierRig disabled;
  disabled.Grant("s1");
  disabled.Contact(kSafety, false);
  disabled.snap->barriers[kBar].access_object.enabled = false;
  disabled.bars.ReplaceStates(*disabled.snap);
  disabled.Tick(1000);
  EXPECT_EQ(disabled.pub.SetOutputIds().back(), "s1-safety-open");
}

TEST(Barrier, PositionContactOnlyEndsAClosing) {
  BarrierRig r(BarrierRig::Options{}, Json::object({{"invertBarrierClosed", true}}));
  r.Grant("s1");
  r.Contact(kClosed, false);  // inverted: closed
  EXPECT_EQ(r.S().barrier_closed, true);
  EXPECT_EQ(r.S().state, "open_awaiting_passage");
  r.Contact(kClosed, true);  // the boom left its closed position
  r.Tick(20001);
  EXPECT_EQ(r.S().state, "closing");
  r.Contact(kClosed, true);
  EXPECT_EQ(r.S().state, "closing") << "an open report keeps it closing";
  EXPECT_EQ(r.pub.LastState(kBar)["barrierClosed"], false);
  r.Contact(kClosed, false);
  EXPECT_EQ(r.S().state, "idle");
}

TEST(Barrier, PassagesWithoutALiveGrant) {
  BarrierRig r;
  r.Grant("s1");
  r.Pass(kOut, kIn);
  auto mismatch = r.pub.Lifecycle("passage_direction_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["details"]["expectedDirection"], "in");
  EXPECT_EQ(mismatch[0]["details"]["actualDirection"], "out");
  r.Pass(kIn, kOut);
  EXPECT_EQ(r.pub.Lifecycle("passage_extra").size(), 1u);
  r.At(20001);
  r.Pass(kIn, kOut);
  EXPECT_EQ(r.pub.Lifecycle("passage_without_grant").size(), 1u);
  EXPECT_EQ(r.hooks.Passages().size(), 1u);

  BarrierRig::Options o;
  o.sensors = "single";
  BarrierRig single(o);
  single.Contact(kSingle, false);
  EXPECT_TRUE(single.pub.All().empty());
  single.bars.ProcessIOChange(kBar, kSingle, Value("1"));
  EXPECT_TRUE(single.pub.All().empty());
}

TEST(Barrier, MissingDriveIsADispatchError) {
  BarrierRig::Options o;
  o.drive = false;
  BarrierRig r(o);
  r.Grant("s1");
  EXPECT_EQ(r.S().state, "idle");
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.reason_code, "error.command_dispatch_failed");
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

TEST(Barrier, ReloadKeepsEnabledBarriersAndResetsDisabledOnes) {
  BarrierRig r;
  r.Grant("s1");
  r.Contact(kSafety, false);
  r.bars.ReplaceStates(*r.snap);
  EXPECT_EQ(r.S().state, "open_awaiting_passage");
  r.snap->barriers[kBar].access_object.enabled = false;
  r.bars.ReplaceStates(*r.snap);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_TRUE(r.S().grant.session_id.empty());
  EXPECT_EQ(r.S().safety_active, true);
}

// At every reload the drive relay is compared with the output its device reports: a boom held open
// across a restart or a lost close command is closed (or, over an active safety contact, held until
// the contact clears), a lost open command is sent again. A pulse still running, an offline device
// and an open_close drive (pulses only) are left alone.
TEST(BarrierBaseline, DriveRelaysFollowTheBarrierWhateverWasLost) {
  struct Case {
    std::string name, mode;
    std::function<void(BarrierRig&)> before;  // what happened before the reload (none: a restart)
    bool reported_on;
    std::string comm;
    std::optional<bool> safety_active;  // none: the contact has not reported yet
    std::vector<std::string> sent;      // "<request id suffix> <value>/<duration>"
    std::string state;
  };
  auto grant = [](BarrierRig& r) { r.Grant("s1"); };
  auto closed = [](BarrierRig& r) {
    r.Grant("s1");
    r.Tick(20001);
  };
  const std::vector<Case> cases = {
      {"hold, open across a restart",
       "hold",
       nullptr,
       true,
       "online",
       false,
       {"-drive-reconcile-close 0/0"},
       "idle"},
      {"hold, open across a restart over the contact",
       "hold",
       nullptr,
       true,
       "online",
       true,
       {},
       "safety_hold"},
      {"hold, open across a restart before the contact reported",
       "hold",
       nullptr,
       true,
       "online",
       std::nullopt,
       {},
       "safety_hold"},
      {"hold, close lost",
       "hold",
       closed,
       true,
       "online",
       false,
       {"-drive-reconcile-close 0/0"},
       "closing"},
      {"hold, open lost",
       "hold",
       grant,
       false,
       "online",
       false,
       {"-drive-reconcile-open 1/0"},
       "open_awaiting_passage"},
      {"hold, open as it should be",
       "hold",
       grant,
       true,
       "online",
       false,
       {},
       "open_awaiting_passage"},
      {"pulse, held across a restart",
       "pulse",
       nullptr,
       true,
       "online",
       false,
       {"-drive-reconcile-close 0/0"},
       "idle"},
      {"pulse, held across a restart over the contact",
       "pulse",
       nullptr,
       true,
       "online",
       true,
       {},
       "safety_hold"},
      {"pulse, its grant pulse runs",
       "pulse",
       grant,
       true,
       "online",
       false,
       {},
       "open_awaiting_passage"},
      {"hold, device offline", "hold", nullptr, true, "offline", false, {}, "idle"},
      {"open_close", "open_close", nullptr, true, "online", false, {}, "idle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarrierRig::Options o;
    o.drive_mode = c.mode;
    BarrierRig r(o);
    if (c.before) c.before(r);
    r.bars.ReplaceStates(*r.snap);
    // Not reported since the restart: the contacts' device has not been heard from online.
    if (!c.safety_active) r.bars.HandleDeviceReport(*r.snap, 6, EffectiveDeviceState{"offline"});
    if (c.safety_active) r.retained.SetInput(6, 2, !*c.safety_active);
    r.retained.SetOutput(5, 1, c.reported_on, c.comm);
    r.pub.Clear();
    ASSERT_TRUE(r.bars.HydrateBaseline(CancelToken(), *r.snap).ok());
    std::vector<std::string> sent;
    for (auto& out : r.pub.SetOutputs()) {
      EXPECT_EQ(out["componentDevNo"], 1);
      std::string id = out["requestId"].get<std::string>();
      sent.push_back(
          id.substr(id.find("-drive-") != std::string::npos ? id.find("-drive-") : id.rfind('-')) +
          " " + std::to_string(out["params"]["value"].get<int64_t>()) + "/" +
          std::to_string(out["params"]["durationMs"].get<int64_t>()));
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(r.S().state, c.state);
    EXPECT_EQ(r.pub.Lifecycle("safety_hold_started").size(), c.state == "safety_hold" ? 1u : 0u);
    if (c.state == "safety_hold") {
      EXPECT_EQ(r.pub.LastState(kBar)["boomOpen"], true);
      const std::string sid = r.S().grant.session_id;
      EXPECT_EQ(sid.rfind(std::to_string(kBar) + "-", 0), 0u) << "the hold keeps a session id";
      EXPECT_EQ(r.pub.LastState(kBar)["sessionId"], sid);
      // No report and no time-out closes a boom whose contact is unknown or active.
      r.Tick(600000);
      EXPECT_EQ(r.S().state, "safety_hold");
      r.Contact(kIn, true);
      r.Contact(kOut, true);
      EXPECT_EQ(r.S().state, "safety_hold") << "the passage sensors alone do not clear the hold";
      r.pub.Clear();
      r.Contact(kSafety, true);  // the contact reports clear: now the boom closes
      ASSERT_EQ(r.pub.SetOutputs().size(), 1u);
      EXPECT_EQ(r.pub.SetOutputs()[0]["params"], Json::parse(R"({"value":0,"durationMs":0})"));
      EXPECT_EQ(r.pub.SetOutputs()[0]["requestId"].get<std::string>().rfind(sid + "-", 0), 0u);
      EXPECT_EQ(r.S().state, "closing");
    }
  }
}

TEST(BarrierBaseline, ContactsAreSeededWithTheirPolarity) {
  BarrierRig r;
  r.retained.SetInput(6, 2, false);  // safety input reads false: active
  ASSERT_TRUE(r.bars.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_THAT(r.retained.asked, ElementsAre(5, 6)) << "the contacts' and the drive relay's devices";
  EXPECT_EQ(r.S().safety_active, true);
  EXPECT_FALSE(r.S().barrier_closed.has_value());
  EXPECT_EQ(r.pub.States(kBar).size(), 1u);
  ASSERT_TRUE(r.bars.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_EQ(r.pub.States(kBar).size(), 1u) << "nothing changed, nothing published";

  BarrierRig inverted(BarrierRig::Options{}, Json::object({{"invertSafety", true}}));
  inverted.retained.SetInput(6, 2, false);
  ASSERT_TRUE(inverted.bars.HydrateBaseline(CancelToken(), *inverted.snap).ok());
  EXPECT_EQ(inverted.S().safety_active, false);

  inverted.retained.fail = CancelledError("context canceled");
  EXPECT_FALSE(inverted.bars.HydrateBaseline(CancelToken(), *inverted.snap).ok());

  BarrierRig::Options o;
  o.safety = false;
  o.closed_contact = false;
  o.drive = false;
  o.sensors = "none";
  BarrierRig bare(o);
  ASSERT_TRUE(bare.bars.HydrateBaseline(CancelToken(), *bare.snap).ok());
  EXPECT_EQ(bare.retained.reads, 0);
}

}  // namespace
}  // namespace acs::behavior::runtime
