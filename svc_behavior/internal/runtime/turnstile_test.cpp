/*
 * Drives the turnstile machine through a test host with a settable clock and checks the relay
 * commands, published states, journal events and hook calls it leaves behind. TurnstileRig builds
 * one turnstile with a chosen sensor layout; a test then gives grants, moves the time with At and
 * feeds sensor values, where false means occupied unless inverted. Recorded output piles up until
 * Clear, so expected lists cover everything since the start of the test or the last Clear.
 */
#include "svc_behavior/internal/runtime/turnstile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr int64_t kGate = 20;
// Slots the contacts are bound to; ProcessIOChange uses them to tell which sensor changed.
constexpr int64_t kSingle = 5, kIn = 6, kOut = 7;  // sensor slots

Component Dir(std::string type, int64_t slot, std::string direction) {
  Component c;
  c.access_object_id = kGate;
  c.component_type = std::move(type);
  c.component_acc_obj_no = slot;
  // An empty direction leaves the property out altogether, which is the case of a component with
  // no direction configured.
  c.props = direction.empty() ? Json::object() : Json::object({{"direction", direction}});
  return c;
}

// The machine keeps a reference to the host of the base Rig, which is constructed before it and
// destroyed after it.
struct TurnstileRig : Rig {
  TurnstileMachine gates{host};
  TurnstileBindings b;

  // mode "single", "dual", "dual-half" (only the in sensor) or "none".
  explicit TurnstileRig(const std::string& mode = "single", Json props = Json::object(),
                        bool with_out_relay = true) {
    b.access_object = Object(kGate, "turnstile", std::move(props));
    // "none" is a single-sensor setup with no contact bound, and "dual-half" a dual one with only
    // the in contact. Neither counts as having sensors.
    b.passage_sensor_mode = mode == "single" || mode == "none" ? "single" : "dual";
    // Readers sit on device 1, relays on device 3 and contacts on device 4; the tests look for
    // these numbers in the commands.
    b.reader_in = Bind(1, "reader", 1, kGate, 0);
    b.reader_out = Bind(1, "reader", 2, kGate, 1);
    b.relay_in = Bind(3, "relay", 1, kGate, 0);
    if (with_out_relay) b.relay_out = Bind(3, "relay", 2, kGate, 1);
    if (mode == "single") b.passage_contact = Bind(4, "contact", 1, kGate, kSingle);
    if (mode == "dual" || mode == "dual-half")
      b.passage_contact_in = Bind(4, "contact", 2, kGate, kIn);
    if (mode == "dual") b.passage_contact_out = Bind(4, "contact", 3, kGate, kOut);
    // The odd spelling " OUT " checks that directions are trimmed and lowercased, and reader 9 has
    // none, to cover the default side.
    AddObject(b.access_object, "turnstile", {*b.reader_in, *b.reader_out, *b.relay_in},
              {Dir("reader", 0, "in"), Dir("reader", 1, " OUT "), Dir("relay", 0, ""),
               Dir("relay", 1, "out"), Dir("reader", 9, "")});
    // The snapshot holds its own copy, so a later change to b does not reach the machine; tests
    // edit snap->turnstiles instead.
    snap->turnstiles[kGate] = b;
  }
  // Reader slot 0 opens the in side and slot 1 the out side.
  void Grant(const std::string& sid, int64_t reader_slot = 0, Decision d = PersonGrant(7)) {
    gates.ExecuteGrant(*snap, kGate, "reader", reader_slot, d, sid);
  }
  void Sensor(int64_t slot, bool value) { gates.ProcessIOChange(kGate, slot, Value(value)); }
  // A dual-sensor passage: the first side occupied first, both freed in the same order.
  void Pass(int64_t first, int64_t second) {
    Sensor(first, false);
    Sensor(second, false);
    Sensor(first, true);
    Sensor(second, true);
  }
};

TEST(TurnstileConfig, UnlockTimeRules) {
  struct Case {
    Json v;
    int64_t ms;
  };
  // Fractions are cut to whole seconds, so 2.9 gives 2000, and a number written as a string is not
  // accepted. The null value stands for a property that is absent.
  for (const auto& c :
       std::vector<Case>{{0, 5000}, {-1, 5000}, {"5", 5000}, {2.9, 2000}, {Json(), 5000}}) {
    Json props = c.v.is_null() ? Json::object() : Json::object({{"localUnlockTimeSec", c.v}});
    EXPECT_EQ(TurnstileConfigFromAO(Object(kGate, "turnstile", props)).unlock_ms, c.ms)
        << c.v.dump();
  }
}

TEST(Turnstile, SingleSensorConsumesTheLiveGrantOnce) {
  TurnstileRig r;
  r.Grant("s1");
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0]["deviceId"], 3);
  EXPECT_EQ(outs[0]["componentDevNo"], 1);
  // The relay gets the unlock time with the command, besides the separate relock sent on passage
  // or expiry.
  EXPECT_EQ(outs[0]["params"], Json::parse(R"({"value":1,"durationMs":5000})"));
  Json st = r.pub.LastState(kGate);
  EXPECT_EQ(st["status"], "granted");
  EXPECT_EQ(st["sessionId"], "s1");
  EXPECT_EQ(st["sides"][0]["grantActive"], true);
  EXPECT_EQ(st["sides"][0]["grantExpiresAtMs"], kT0 + 5000);
  EXPECT_EQ(st["sides"][1]["turnstileState"], "idle");
  EXPECT_TRUE(r.hooks.Passages().empty()) << "sensors confirm the passage";

  // Well inside the window, which lasts until 5000.
  r.At(1000);
  r.Sensor(kSingle, true);  // free: nothing
  r.Sensor(kSingle, false);
  // Only the occupied reading closes the relay; the free one before it added no command.
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-relock"));
  auto done = r.pub.Lifecycle("access_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["directionMode"], "in");
  EXPECT_EQ(done[0]["details"]["actorType"], "person");
  ASSERT_EQ(r.hooks.Passages().size(), 1u);
  EXPECT_EQ(r.hooks.Passages()[0].session_id, "s1");
  EXPECT_EQ(r.pub.LastState(kGate)["status"], "idle");

  // The grant is spent, so a second person consumes nothing and causes no further hook call.
  r.Sensor(kSingle, false);
  EXPECT_EQ(r.hooks.Passages().size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("access_completed").size(), 1u);
  EXPECT_TRUE(r.pub.Lifecycle("passage_extra").empty()) << "one sensor has no direction to report";
}

// With neither a grant nor a direction there is nothing to journal, and even the state is not
// published again.
TEST(Turnstile, SingleSensorWithoutGrantPublishesNothing) {
  TurnstileRig r;
  r.Sensor(kSingle, false);
  EXPECT_TRUE(r.pub.All().empty());
}

TEST(Turnstile, InvertedSingleSensorConfirmsOnTrue) {
  TurnstileRig r("single", Json::object({{"invertPassage", true}}));
  r.Grant("s1");
  // With inversion a raw false means the sensor is free, so the grant must survive it.
  r.Sensor(kSingle, false);
  EXPECT_TRUE(r.hooks.Passages().empty());
  r.Sensor(kSingle, true);
  EXPECT_EQ(r.hooks.Passages().size(), 1u);
}

TEST(Turnstile, DualSensorsGivePassagesInEachDirection) {
  TurnstileRig r("dual");
  r.Grant("s1");
  r.Pass(kIn, kOut);
  ASSERT_EQ(r.pub.Lifecycle("access_completed").size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("access_completed")[0]["details"]["directionMode"], "in");

  // Drops the output of the first passage, so the checks below see the second grant alone.
  r.pub.Clear();
  r.Grant("s2", 1);
  EXPECT_EQ(r.pub.SetOutputs()[0]["componentDevNo"], 2) << "the out reader unlocks the out side";
  r.Pass(kOut, kIn);
  auto done = r.pub.Lifecycle("access_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["directionMode"], "out");
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s2", "s2-relock"));
  EXPECT_TRUE(r.pub.Lifecycle("passage_direction_mismatch").empty());
}

// The person may leave the first sensor before reaching the second. The release must not forget
// which side came first, or the direction would be lost.
TEST(Turnstile, DualSequenceKeepsTheFirstSideAcrossARelease) {
  TurnstileRig r("dual");
  r.Grant("s1");
  r.Sensor(kIn, false);
  r.Sensor(kIn, true);
  EXPECT_TRUE(r.hooks.Passages().empty());
  r.Sensor(kOut, false);
  r.Sensor(kOut, true);
  ASSERT_EQ(r.pub.Lifecycle("access_completed").size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("access_completed")[0]["details"]["directionMode"], "in");
}

// Only the in side is granted but the person walks out. The machine falls back to the in grant,
// closes the in relay and reports both directions.
TEST(Turnstile, PassageAgainstTheGrantIsAMismatchRecordedInItsDirection) {
  TurnstileRig r("dual");
  Decision d = PersonGrant(7);
  // Set to "in" so that the last checks can show the actual direction replacing them in what the
  // hook receives.
  d.quota_spend_direction = "in";
  d.presence_direction = "in";
  r.Grant("s1", 0, d);
  r.Pass(kOut, kIn);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-relock"));
  EXPECT_EQ(r.pub.SetOutputs()[1]["componentDevNo"], 1) << "the in relay relocks";
  auto done = r.pub.Lifecycle("access_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["directionMode"], "out");
  auto mismatch = r.pub.Lifecycle("passage_direction_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["details"]["expectedDirection"], "in");
  EXPECT_EQ(mismatch[0]["details"]["actualDirection"], "out");
  ASSERT_EQ(r.hooks.Passages().size(), 1u);
  // Quota, presence and apb follow the way the person really went, not the grant.
  EXPECT_EQ(r.hooks.Passages()[0].apb_direction, "out");
  EXPECT_EQ(r.hooks.Passages()[0].quota_spend_direction, "out");
  EXPECT_EQ(r.hooks.Passages()[0].presence_direction, "out");
}

TEST(Turnstile, ExtraPassageWithinTheSpentWindowThenWithoutGrant) {
  TurnstileRig r("dual");
  r.Grant("s1");
  // The grant runs from 0 to 5000. The first passage at 1000 consumes it, and the second, at the
  // same time, falls in the rest of that window and is tied to s1.
  r.At(1000);
  r.Pass(kIn, kOut);
  r.Pass(kIn, kOut);
  auto extra = r.pub.Lifecycle("passage_extra");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]["sessionId"], "s1");
  EXPECT_EQ(extra[0]["details"]["eventSemantic"], "observed_state");
  EXPECT_EQ(extra[0]["details"]["personId"], 7);
  // The extra passage names the person of the spent grant but carries no actor type.
  EXPECT_FALSE(extra[0]["details"].contains("actorType"));
  // Past 5000 the spent grant no longer explains a passage, so the event has no session and no
  // person.
  r.At(6000);
  r.Pass(kIn, kOut);
  auto without = r.pub.Lifecycle("passage_without_grant");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0]["sessionId"], "");
  EXPECT_FALSE(without[0]["details"].contains("personId"));
  // Neither the extra passage nor the one without a grant reaches the hook.
  EXPECT_EQ(r.hooks.Passages().size(), 1u);
}

TEST(Turnstile, NoPassageRelocksAndIsReportedOnlyWithSensors) {
  for (const std::string mode : {"single", "none", "dual-half"}) {
    TurnstileRig r(mode);
    r.Grant("s1");
    // Without full sensors the passage is reported together with the grant; with a sensor it has
    // to wait for one.
    EXPECT_EQ(r.hooks.Passages().size(), mode == "single" ? 0u : 1u) << mode;
    // The grant is still live at its exact expiry, 5000, and ends one millisecond later.
    r.At(5000);
    r.gates.ProcessTimers();
    EXPECT_EQ(r.gates.CurrentState(kGate).in.state, "unlock_active") << mode;
    r.At(5001);
    r.gates.ProcessTimers();
    EXPECT_EQ(r.gates.CurrentState(kGate).in.state, "idle") << mode;
    EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-no-passage-relock")) << mode;
    auto none = r.pub.Lifecycle("no_passage");
    // The modes without full sensors relock as well, but their passage was already reported, so
    // "no_passage" would be false there.
    EXPECT_EQ(none.size(), mode == "single" ? 1u : 0u) << mode;
    if (!none.empty()) {
      EXPECT_EQ(none[0]["details"]["eventSemantic"], "access_phase");
    }
    EXPECT_EQ(r.pub.LastState(kGate)["status"], "idle") << mode;
    r.pub.Clear();
    // The side is idle by now, so a further tick must stay silent and not repeat the relock.
    r.gates.ProcessTimers();
    EXPECT_TRUE(r.pub.All().empty()) << mode;
  }
}

// An unlock time of 0 would switch the relay on with no end; it takes the default timed unlock.
TEST(Turnstile, ZeroUnlockTimeStillSendsATimedUnlock) {
  TurnstileRig r("single", Json::object({{"localUnlockTimeSec", 0}}));
  r.Grant("s1");
  ASSERT_EQ(r.pub.SetOutputs().size(), 1u);
  EXPECT_EQ(r.pub.SetOutputs()[0]["params"], Json::parse(R"({"value":1,"durationMs":5000})"));
  // The stored grant must use the same 5000 ms as the relay command, so the boundary is checked
  // here too.
  r.At(5000);
  r.gates.ProcessTimers();
  EXPECT_EQ(r.gates.CurrentState(kGate).in.state, "unlock_active");
  r.At(5001);
  r.gates.ProcessTimers();
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-no-passage-relock"));
}

TEST(Turnstile, BothSidesLiveAndSecondGrants) {
  TurnstileRig r;
  // Both grants get the same time, with a on the out side and b on the in side. The state shows b,
  // yet the passage consumes a, because a tie goes to out.
  r.Grant("a", 1);
  r.Grant("b", 0);
  EXPECT_EQ(r.pub.LastState(kGate)["sessionId"], "b") << "the in side's session is shown";
  r.Sensor(kSingle, false);
  EXPECT_EQ(r.pub.Lifecycle("access_completed")[0]["sessionId"], "a")
      << "equal times: the out grant";

  // The in side still holds b, so c replaces it and d then replaces c. The last grant brings its
  // own session and start time.
  r.Grant("c", 0);
  r.At(10);
  r.Grant("d", 0);
  TurnstileRuntimeState s = r.gates.CurrentState(kGate);
  EXPECT_EQ(s.in.session_id, "d");
  EXPECT_EQ(s.in.granted_at_ms, kT0 + 10);
}

TEST(Turnstile, DirectionOfTheReaderAndTheDirectUnlock) {
  TurnstileRig r;
  r.Grant("s1", 9);  // a reader without a direction
  EXPECT_EQ(r.gates.CurrentState(kGate).in.session_id, "s1");
  // Relay slot 0 has no direction either, so the direct unlock lands on the in side and replaces
  // s1.
  r.gates.ProcessDirectUnlock(*r.snap, kGate);
  TurnstileRuntimeState s = r.gates.CurrentState(kGate);
  EXPECT_EQ(s.in.reason_code, "grant.direct_control");
  EXPECT_EQ(s.in.actor_type, "access");
  ASSERT_EQ(r.hooks.AccessEvents().size(), 2u);
  EXPECT_EQ(r.hooks.AccessEvents()[1].component_type, "relay");
}

// The out reader grants, but no out relay is bound. The failure is reported in place of the grant,
// the side stays idle, and the state is still published once.
TEST(Turnstile, MissingRelayIsADispatchErrorWithoutStateChange) {
  TurnstileRig r("single", Json::object(), /*with_out_relay=*/false);
  r.Grant("s1", 1);
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.reason_code, "error.command_dispatch_failed");
  EXPECT_EQ(r.gates.CurrentState(kGate).out.state, "idle");
  EXPECT_TRUE(r.pub.SetOutputs().empty());
  EXPECT_EQ(r.pub.States(kGate).size(), 1u);
}

TEST(Turnstile, ReloadKeepsEnabledGrantsAndIdlesDisabledTurnstiles) {
  TurnstileRig r;
  r.Grant("s1");
  // Reloading an unchanged configuration must not cut off someone who has just been let in.
  r.gates.ReplaceStates(*r.snap);
  EXPECT_EQ(r.gates.CurrentState(kGate).in.session_id, "s1");
  // Edited in place; the machine acts on the change only when ReplaceStates reads the snapshot
  // again.
  r.snap->turnstiles[kGate].access_object.enabled = false;
  r.gates.ReplaceStates(*r.snap);
  EXPECT_EQ(r.gates.CurrentState(kGate).in.state, "idle");
  EXPECT_TRUE(r.gates.CurrentState(kGate).in.session_id.empty());
}

}  // namespace
}  // namespace acs::behavior::runtime
