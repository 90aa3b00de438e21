/*
 * Drives a door state machine through a rig that binds one door's reader, relay, contact and
 * buttons into a snapshot. Tests feed it grants, raw input levels and timer passes on a clock they
 * set. They then compare the door's state with the published states, device commands, lifecycle
 * events and hook calls. Passage reports of grants and session writes finish apart from the call
 * that causes them, so a test waits for them before it counts. Later groups cover reader signals,
 * the baseline read at a reload, relay reports and card reads at an open door; two early ones hold
 * configured durations to their limits.
 */
#include "svc_behavior/internal/runtime/door.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/barrier.h"
#include "svc_behavior/internal/runtime/cabinet.h"
#include "svc_behavior/internal/runtime/test_support.h"
#include "svc_behavior/internal/runtime/turnstile.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr int64_t kDoor = 10;
// These slots are what ProcessIOChange receives, and they are not the component numbers on the
// device. The relay and the emergency button both have component number 3 on device 2, so the
// component type is what tells them apart.
constexpr int64_t kContact = 1, kExit = 2, kEmergency = 3;  // slots

// Base members are built before derived ones, so the host from Rig exists when the door machine
// takes it. The publisher, hooks and back end that tests read through the rig belong to the base
// as well.
struct DoorRig : Rig {
  DoorMachine doors{host};
  // The rig's working copy of the bindings. A test that edits it has to call Install again,
  // because the snapshot keeps the values assigned earlier.
  DoorBindings b;

  // Without a contact the machine cannot see an opening, so a grant counts as a passage at once;
  // without a relay the exit button has nothing to switch. A part left out stays an empty
  // optional.
  explicit DoorRig(Json props = Json::object(), bool with_contact = true, bool with_relay = true) {
    b.access_object = Object(kDoor, "door", std::move(props));
    b.reader = Bind(1, "reader", 1, kDoor, 0);
    if (with_relay) b.lock_relay = Bind(2, "relay", 3, kDoor, 0);
    if (with_contact) b.door_contact = Bind(2, "contact", 1, kDoor, kContact);
    b.exit_button = Bind(2, "contact", 2, kDoor, kExit);
    b.emergency_open = Bind(2, "contact", 3, kDoor, kEmergency);
    Install();
  }
  // Writes the same bindings to two places, the object's own list and the snapshot's door entry.
  // Reader signals follow the list, while registration looks up the door entry, so the two have to
  // agree.
  void Install() {
    std::vector<Binding> all;
    // Parts the constructor left out are empty optionals; skipping them here avoids dereferencing
    // one.
    for (auto* o : {&b.reader, &b.lock_relay, &b.door_contact, &b.exit_button, &b.emergency_open})
      if (*o) all.push_back(**o);
    AddObject(b.access_object, "door", all);
    snap->doors[kDoor] = b;
  }
  // Passes the raw contact level, before any inversion. With invertDoorClosed set, Contact(true)
  // therefore reports an open door.
  void Contact(bool closed) { doors.ProcessIOChange(kDoor, kContact, Value(closed)); }
  // The clock moves first, because the timer pass judges windows and due times by the time it
  // finds.
  void Tick(int64_t at) {
    At(at);
    doors.ProcessTimers();
  }
  DoorRuntimeState S() { return doors.CurrentState(kDoor); }
  // The passages handed to the recorders so far (they go out on a thread of their own).
  std::vector<ConfirmedPassage> Passages() {
    // Without this wait a count could be taken while a report is still on its way, and a test
    // would fail or pass by chance.
    doors.WaitPassageReports();
    return hooks.Passages();
  }
  // Puts the door in a persistent operator mode without starting a door session: the machine's
  // state stays idle, and what shows the mode is the published state and PersistentMode.
  void HoldOpen(const std::string& session = "h1") {
    AOModeState m;
    m.access_object_id = kDoor;
    m.session_type = "door_hold_open";
    m.session_id = session;
    m.mode = "hold_open";
    m.persistent = true;
    doors.ReplaceModes({{kDoor, m}});
  }
};

// Each property accepts one kind of value and falls back to its default on another. Seconds must
// be a number: 2.9 is cut to 2 s, -1 and the text "10" give the default 5000 ms, and 0 stands as
// 0. The sound switches read text, trimmed and in any letter case, and ignore a JSON boolean. The
// inversion is the reverse: it takes the boolean and ignores the text "true".
TEST(DoorConfig, PropsFollowTheirRules) {
  struct Case {
    Json props;
    int64_t held_ms;
    bool held_sound, breach_sound, invert;
  };
  std::vector<Case> cases = {
      {Json(), 5000, false, true, false},
      {{{"doorHeldMaxSec", 2.9}}, 2000, false, true, false},
      {{{"doorHeldMaxSec", -1}}, 5000, false, true, false},
      {{{"doorHeldMaxSec", 0}}, 0, false, true, false},
      {{{"doorHeldMaxSec", "10"}}, 5000, false, true, false},
      {{{"doorHeldSoundEnabled", "  YES "}}, 5000, true, true, false},
      {{{"doorHeldSoundEnabled", true}}, 5000, false, true, false},
      {{{"breachSoundEnabled", "no"}}, 5000, false, false, false},
      {{{"breachSoundEnabled", false}}, 5000, false, true, false},
      {{{"invertDoorClosed", "true"}}, 5000, false, true, false},
      {{{"invertDoorClosed", true}}, 5000, false, true, true},
  };
  // The properties are printed with each failed check, since the rows carry no name of their own.
  for (const auto& c : cases) {
    DoorConfig cfg = DoorConfigFromAO(Object(kDoor, "door", c.props));
    EXPECT_EQ(cfg.door_held_max_ms, c.held_ms) << c.props.dump();
    EXPECT_EQ(cfg.door_held_sound_enabled, c.held_sound) << c.props.dump();
    EXPECT_EQ(cfg.breach_sound_enabled, c.breach_sound) << c.props.dump();
    EXPECT_EQ(cfg.invert_door_closed, c.invert) << c.props.dump();
  }
}

// Unlike doorHeldMaxSec, an unlock time of 0 does not stand: it falls back to 5000 ms, as negative
// numbers and text do. Fractions are cut to whole seconds, so 7.9 gives 7000 ms.
TEST(DoorUnlockTime, NegativeAndUnusableTimesNeverAskForALastingOutput) {
  EXPECT_EQ(UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", 0}})), 5000);
  EXPECT_EQ(UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", -3}})), 5000);
  EXPECT_EQ(UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", "7"}})), 5000);
  EXPECT_EQ(UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", 7.9}})), 7000);
  EXPECT_EQ(UnlockDurationMs(true, Object(1, "gate", {{"remoteUnlockTimeSec", 2}})), 2000);
  // A door reads its local time even for a remote opening. The remote value 2 is therefore not
  // looked at, and the missing local time gives the default.
  EXPECT_EQ(UnlockDurationMs(true, Object(1, "door", {{"remoteUnlockTimeSec", 2}})), 5000);
  // A remote opening of a door reads the local time, the type matched in any letter case; other
  // types, a door variant among them, read the remote time.
  Json both = {{"localUnlockTimeSec", 3}, {"remoteUnlockTimeSec", 10}};
  // The type is trimmed as well as compared without regard to case, so " Door " picks the 3 s and
  // not the 10 s.
  EXPECT_EQ(UnlockDurationMs(true, Object(1, " Door ", both)), 3000);
  EXPECT_EQ(UnlockDurationMs(true, Object(1, "door_2way", both)), 10000);
  EXPECT_EQ(UnlockDurationMs(true, Object(1, "door_2way", Json::object())), 5000);
}

// A duration stored beyond the bounds its type declares (before those were checked at write, or
// by another writer) is held to them: one card never keeps a lock open for a year.
TEST(TypeBounds, EveryDurationIsHeldToTheBoundsOfItsType) {
  // One year in seconds, or 31,536,000,000 ms once converted. That is more than a 32-bit integer
  // holds, so the conversion has to be done in 64 bits before the limit is applied.
  const Json year = 31536000;
  // The limits differ by property: 600000 ms for unlock times, 3600000 ms for a barrier's
  // auto-close and safety time-out. drivePulseMs is already in milliseconds and is held at both
  // ends, so 5 is raised to 100. A local unlock of 600 s sits exactly on its limit and is kept,
  // while the gate's remote 900 s passes 600000 ms untouched because no limit is declared for it.
  struct Case {
    const char* name;
    int64_t got, want;
  } cases[] = {
      {"door unlock", UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", year}})),
       600000},
      {"door held",
       DoorConfigFromAO(Object(1, "door", {{"doorHeldMaxSec", year}})).door_held_max_ms, 600000},
      {"turnstile unlock",
       TurnstileConfigFromAO(Object(1, "turnstile", {{"localUnlockTimeSec", year}})).unlock_ms,
       600000},
      {"cabinet unlock",
       CabinetConfigFromAO(Object(1, "cabinet", {{"unlockCloseSec", year}})).unlock_close_ms,
       600000},
      {"cabinet warning",
       CabinetConfigFromAO(Object(1, "cabinet_2way", {{"handleCloseWarningDelaySec", year}}))
           .handle_close_warning_delay_ms,
       600000},
      {"barrier passage wait",
       BarrierConfigFromAO(Object(1, "barrier", {{"passageWaitSec", year}})).passage_wait_ms,
       600000},
      {"barrier auto-close",
       BarrierConfigFromAO(Object(1, "barrier", {{"autoCloseSec", year}})).auto_close_ms, 3600000},
      {"barrier open hold",
       BarrierConfigFromAO(Object(1, "barrier", {{"openHoldSec", year}})).open_hold_ms, 600000},
      {"barrier safety time-out",
       BarrierConfigFromAO(Object(1, "barrier", {{"safetyHoldTimeoutSec", year}}))
           .safety_timeout_ms,
       3600000},
      {"barrier pulse",
       BarrierConfigFromAO(Object(1, "barrier", {{"drivePulseMs", year}})).drive_pulse_ms, 60000},
      {"barrier short pulse",
       BarrierConfigFromAO(Object(1, "barrier", {{"drivePulseMs", 5}})).drive_pulse_ms, 100},
      // Within the bounds, or without a declared one, the value stands.
      {"door unlock in bounds",
       UnlockDurationMs(false, Object(1, "door", {{"localUnlockTimeSec", 600}})), 600000},
      {"remote unlock of a plain object",
       UnlockDurationMs(true, Object(1, "gate", {{"remoteUnlockTimeSec", 900}})), 900000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Follows one session through its whole life: the grant opens a window, the first opening
// completes the passage and relocks, and the closing ends the session. StartGrant itself sends no
// relay command here; the caller does that after it.
TEST(Door, GrantOpenCloseCompletesOnePassage) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  DoorRuntimeState s = r.S();
  EXPECT_EQ(s.state, "unlock_active");
  EXPECT_EQ(s.actor_type, "person");
  Json st = r.pub.LastState(kDoor);
  EXPECT_EQ(st["status"], "granted");
  EXPECT_EQ(st["mode"], "unlocked");
  EXPECT_EQ(st["modeRu"], "Разблокирована");
  // The end of the window is the grant's time plus the duration handed to StartGrant.
  EXPECT_EQ(st["modeUntilMs"], kT0 + 5000);
  EXPECT_EQ(st["sessionId"], "s1");
  // No contact report has come yet, so the position is published as unknown and not as closed.
  EXPECT_TRUE(st["doorClosed"].is_null());
  EXPECT_TRUE(r.pub.Commands().empty()) << "no signal mode before or now";

  r.At(1000);
  r.Contact(false);
  s = r.S();
  EXPECT_EQ(s.state, "door_open");
  EXPECT_EQ(s.first_door_open_at_ms, kT0 + 1000);
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 1u);
  // The relock goes out when the door opens, at 1 s, and does not wait for the window to end at 5
  // s. Its request id is built from the session id, which ties the command to the grant.
  EXPECT_EQ(outs[0]["requestId"], "s1-lock-close");
  EXPECT_EQ(outs[0]["params"], Json::parse(R"({"value":0,"durationMs":0})"));
  auto done = r.pub.Lifecycle("access_completed");
  // The passage is complete at the opening. The same counts are checked again after the closing,
  // which must add neither a second event nor a second record.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["actorType"], "person");
  EXPECT_EQ(done[0]["details"]["actorId"], "7");
  EXPECT_EQ(done[0]["details"]["componentAccObjNo"], kContact);
  ASSERT_EQ(r.Passages().size(), 1u);
  EXPECT_EQ(r.Passages()[0].session_id, "s1");
  EXPECT_EQ(r.Passages()[0].apb_direction, "in");
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "active");

  r.At(3000);
  r.Contact(true);
  s = r.S();
  EXPECT_EQ(s.state, "idle");
  // The end time is that of the closing report, since no timer pass was needed to finish the
  // session.
  EXPECT_EQ(s.ended_at_ms, kT0 + 3000);
  EXPECT_EQ(s.door_closed, true);
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "idle");
  EXPECT_EQ(r.pub.LastState(kDoor)["endedAtMs"], kT0 + 3000);
  EXPECT_EQ(r.Passages().size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("access_completed").size(), 1u);
}

// A closed report ends a session only once the door has been open. Here it has not, so the person
// still has the rest of the window to go through.
TEST(Door, ClosedReportInTheWindowKeepsTheGrant) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(500);
  r.Contact(true);
  EXPECT_EQ(r.S().state, "unlock_active");
  EXPECT_EQ(r.S().session_id, "s1");
}

// The window includes its last millisecond: a pass at exactly 5000 leaves the lock open, and a
// relock needs a later time. Nothing happens between passes, so the session ends at 5400, when the
// pass ran, and not at 5000.
TEST(Door, UnusedWindowRelocksAtTheFirstPassAfterIt) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(5000);
  r.doors.ProcessTimers();
  EXPECT_EQ(r.S().state, "unlock_active") << "the window's last millisecond still counts";
  r.At(5400);
  r.doors.ProcessTimers();
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.S().ended_at_ms, kT0 + 5400);
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre("s1-lock-timeout-close"));
}

// The timer pass decides a relock under the machine's lock and sends it after: a grant that comes
// in between (here at the state the pass publishes before its relock) has its relay command sent
// first, and the relock decided before it is not sent after it.
TEST(Door, ARelockDecidedBeforeTheNextGrantIsNotSentAfterItsRelay) {
  // The competing grant is started from inside the publisher's callback, while ProcessTimers is
  // still running. This can work only if the machine does not hold its lock while it publishes.
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(5400);
  bool next_grant = false;
  r.pub.on_publish = [&](const Message& m) {
    if (next_grant || m.topic != mqtt::topics::AccessObjectState(kSerial, kDoor)) return;
    // Set before StartGrant, because that call publishes the same door's state and comes back into
    // this callback. Set later, the callback would start grants without end.
    next_grant = true;
    r.doors.StartGrant(kDoor, "s2", "", 5000, PersonGrant(8));
    // StartGrant sends no relay command, so the test sends it here, as the caller of a grant does.
    r.host.PublishDeviceCommandValue(*r.b.lock_relay, 1, 5000, "s2");
  };
  r.doors.ProcessTimers();
  ASSERT_TRUE(next_grant);
  // The relock of s1 must be missing altogether. Sent after the command of s2, it would lock the
  // door on the second person.
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s2"));
  EXPECT_EQ(r.S().session_id, "s2");
  EXPECT_EQ(r.S().state, "unlock_active");
}

// No timer pass has run by 5200, so the session is still live and the opening 200 ms after the
// window counts as its passage. The lock's closing is recorded at 5000, the end of the window, and
// not at the time of the report.
TEST(Door, OpenedJustAfterTheWindowCountsTheLockClosedAtItsEnd) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(5200);
  r.Contact(false);
  DoorRuntimeState s = r.S();
  EXPECT_EQ(s.state, "door_open");
  EXPECT_EQ(s.lock_closed_at_ms, kT0 + 5000);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1-lock-close"));
  EXPECT_EQ(r.pub.Lifecycle("access_completed").size(), 1u);
}

TEST(Door, AWallClockStepBackNeitherStretchesTheWindowNorHidesABreach) {
  DoorRig r;
  r.UseSteadyClock();
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  // Puts the wall clock an hour behind while steady time keeps running.
  constexpr int64_t kHourBack = -3600 * 1000;
  // Steady time is 5400 ms past the grant, while the wall clock shows 3,594,600 ms before it.
  // Judged by the wall clock, the window would stay open for about another hour.
  r.Elapse(5400, kHourBack + 5400);
  r.doors.ProcessTimers();
  EXPECT_EQ(r.S().state, "idle") << "the window ran out on the steady clock";
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre("s1-lock-timeout-close"));
  r.Elapse(11000, kHourBack + 11000);
  // The timer pass has already ended the session, so this opening finds none to belong to and is a
  // breach, not a late passage.
  r.Contact(false);
  EXPECT_EQ(r.S().state, "breach") << "an opening 11 s after the grant is not its passage";
  EXPECT_EQ(r.S().breach_reason, "door_open_without_session");
  EXPECT_TRUE(r.pub.Lifecycle("access_completed").empty());
}

// The warning time runs from the end of the unlock window, not from the opening. With the door
// opened at 1 s, the window over at 5 s and 5 s allowed, the warning is due at 10 s. The pass at 6
// s only records the lock's closing and that due time.
TEST(Door, HeldOpenWarningStartsDoorHeldMaxAfterTheWindowAndIsAnnouncedOnce) {
  DoorRig r(Json::object({{"doorHeldMaxSec", 5}, {"doorHeldSoundEnabled", "yes"}}));
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(1000);
  r.Contact(false);
  r.At(6000);
  r.doors.ProcessTimers();
  DoorRuntimeState s = r.S();
  EXPECT_EQ(s.lock_closed_at_ms, kT0 + 5000);
  EXPECT_EQ(s.door_held_due_at_ms, kT0 + 10000);
  EXPECT_EQ(s.state, "door_open");
  // Drops the earlier commands and states, so the checks below see what the warning itself sends.
  r.pub.Clear();
  r.At(10000);
  r.doors.ProcessTimers();
  EXPECT_EQ(r.S().state, "door_held_open");
  Json st = r.pub.LastState(kDoor);
  EXPECT_EQ(st["doorHeldWarning"], true);
  EXPECT_EQ(st["modeRu"], "Дверь удерживается");
  EXPECT_THAT(r.pub.CommandIds(),
              ElementsAre("s1-door-held-open-alert", "s1-door-held-open-alert-buzzer"));
  EXPECT_EQ(r.pub.Commands()[1]["params"]["offMs"], 880);
  // The warning is announced once, for the journal, with the session's person.
  r.At(11000);
  // A second pass after the due time, to show that the event is tied to entering the state and not
  // to each pass that finds the door still open.
  r.doors.ProcessTimers();
  auto held = r.pub.Lifecycle("door_held_open");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["sessionId"], "s1");
  EXPECT_EQ(held[0]["details"]["doorState"], "door_held_open");
  EXPECT_EQ(held[0]["details"]["actorType"], "person");
  r.At(12000);
  r.Contact(true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_FALSE(r.S().door_held_warning_active);
  EXPECT_EQ(r.pub.Lifecycle("door_held_open").size(), 1u);
}

// An open report with no session and no hold-open mode is a breach. With the sound switched off,
// the reader still gets the light, and its buzzer command is an explicit off.
TEST(Door, ForcedOpeningIsABreachAnnouncedOnceAndClearedOnClosing) {
  DoorRig r(Json::object({{"breachSoundEnabled", "no"}}));
  r.Contact(false);
  EXPECT_EQ(r.S().state, "breach");
  EXPECT_EQ(r.S().breach_reason, "door_open_without_session");
  auto started = r.pub.Lifecycle("breach_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"]["eventSemantic"], "observed_state");
  // Nobody was granted access, so the event carries no actor and an empty session id.
  EXPECT_FALSE(started[0]["details"].contains("actorType"));
  EXPECT_EQ(started[0]["sessionId"], "");
  Json st = r.pub.LastState(kDoor);
  EXPECT_EQ(st["status"], "alarm");
  EXPECT_EQ(st["modeRu"], "Взлом двери");
  auto ids = r.pub.CommandIds();
  // The ids have a generated prefix, so the checks compare their endings.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_THAT(ids[0], ::testing::EndsWith("-door-breach-alert"));
  EXPECT_THAT(ids[1], ::testing::EndsWith("-door-breach-alert-buzzer-off"));
  EXPECT_EQ(r.pub.Commands()[0]["params"]["onMs"], 800);

  // A repeated open report must not announce the breach again; the state already holds it.
  r.Contact(false);
  EXPECT_EQ(r.pub.Lifecycle("breach_started").size(), 1u);
  r.Contact(true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
  // The door did open and close, but without a grant that is neither a passage nor a reason to
  // touch the relay.
  EXPECT_TRUE(r.Passages().empty());
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

// The read feedback and the signal modes in the reader commands' one parameter form.
TEST(Door, ButtonFeedbackAndSignalModesGoOutAsWholeReaderCommands) {
  // One run brings out three groups of commands: the button's feedback, the breach signals and
  // their switching off. The pass at 6 s has to end the button's session first, or the opening
  // after it would count as a passage and not as a breach.
  DoorRig r;
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));
  r.At(6000);
  r.doors.ProcessTimers();
  r.Contact(false);
  r.Contact(true);
  std::vector<std::string> sent;  // request ids without the generated session id
  // Keeps what follows the second dash. This works as long as the generated session id holds
  // exactly one dash itself; with another id format the expected texts below would no longer
  // match.
  for (const auto& c : r.pub.ReaderCommandParams())
    sent.push_back(c.substr(c.find('-', c.find('-') + 1) + 1));
  EXPECT_THAT(
      sent,
      ElementsAre(R"(beep {"readerNo":1,"controlCode":2,"onMs":120,"offMs":100,"repCount":2})",
                  R"(grant-led {"readerNo":1,"ledNo":0,"controlCode":2,"onMs":200,)"
                  R"("offMs":0,"durationMs":200,"color":2,"offColor":0})",
                  R"(door-breach-alert {"readerNo":1,"ledNo":0,"controlCode":2,"onMs":800,)"
                  R"("offMs":400,"durationMs":0,"color":1,"offColor":0})",
                  R"(door-breach-alert-buzzer {"readerNo":1,"controlCode":2,"onMs":800,)"
                  R"("offMs":400,"repCount":0})",
                  R"(door-mode-led-off {"readerNo":1,"ledNo":0,"controlCode":1,"onMs":0,)"
                  R"("offMs":0,"durationMs":0,"color":0,"offColor":0})",
                  R"(door-mode-buzzer-off {"readerNo":1,"controlCode":1,"onMs":0,)"
                  R"("offMs":0,"repCount":0})"));
}

// The grant takes over a door that is already open and in breach. The clearing event carries the
// state after the change, so it shows unlock_active and not breach.
TEST(Door, GrantDuringABreachClosesTheBreach) {
  DoorRig r;
  r.Contact(false);
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  EXPECT_FALSE(r.S().breach_active);
  auto cleared = r.pub.Lifecycle("breach_cleared");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["details"]["doorState"], "unlock_active");
}

// The mode does not end sessions or refuse grants; it holds back the relock that would follow
// them. The first grant is used and the second runs out, which are the two ways a session would
// otherwise lock the door.
TEST(Door, HoldOpenModeMakesNoBreachAndNeverRelocks) {
  DoorRig r;
  r.HoldOpen();
  r.Contact(false);
  // The machine's own state stays idle while the published one is active, because the published
  // state takes the mode into account.
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_FALSE(r.S().breach_active);
  Json st = r.pub.LastState(kDoor);
  EXPECT_EQ(st["status"], "active");
  EXPECT_EQ(st["sessionType"], "door_hold_open");
  r.Contact(true);
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(1000);
  r.Contact(false);
  r.At(9000);
  r.doors.ProcessTimers();
  r.Contact(true);
  r.doors.StartGrant(kDoor, "s2", "", 5000, PersonGrant(7));
  r.At(20000);
  r.doors.ProcessTimers();
  // A single relock here would lock a door the operator wants open.
  EXPECT_TRUE(r.pub.SetOutputs().empty());
  for (const auto& c : r.pub.Commands()) {
    if (c["componentType"] == "led") {
      EXPECT_THAT(c["requestId"].get<std::string>(), ::testing::EndsWith("-door-hold-open-led"));
    }
  }
}

// For a button the machine does the whole job itself: it starts the session, sends the relay
// command and reports the access event. For a card grant the relay command is left to the caller.
TEST(Door, ExitButtonUnlocksAndItsPassageGoesOut) {
  DoorRig r(Json::object({{"localUnlockTimeSec", 4}}));
  r.doors.ProcessIOChange(kDoor, kExit, Value(false));
  EXPECT_EQ(r.S().state, "idle") << "a release does nothing";
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));
  DoorRuntimeState s = r.S();
  EXPECT_EQ(s.state, "unlock_active");
  EXPECT_EQ(s.actor_type, "exit_button");
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 1u);
  // The configured 4 s reaches the relay as its duration in milliseconds.
  EXPECT_EQ(outs[0]["params"], Json::parse(R"({"value":1,"durationMs":4000})"));
  // The opening command uses the bare session id as its request id; commands that follow in the
  // session add a suffix to it.
  EXPECT_EQ(outs[0]["requestId"], s.session_id);
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].component_type, "contact");
  EXPECT_EQ(r.hooks.AccessEvents()[0].component_no, kExit);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.reason_code, "grant.exit_button");
  auto ids = r.pub.CommandIds();
  EXPECT_THAT(ids, ::testing::Contains(s.session_id + "-beep"));
  EXPECT_THAT(ids, ::testing::Contains(s.session_id + "-grant-led"));
  r.At(500);
  r.Contact(false);
  auto done = r.pub.Lifecycle("access_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["details"]["matchedVia"], "exitButton");
  EXPECT_EQ(done[0]["details"]["directionMode"], "out");
  EXPECT_EQ(done[0]["details"]["reasonCode"], "grant.exit_button");
  // The button does not tell who pressed it, so the passage goes out without an actor type.
  EXPECT_FALSE(done[0]["details"].contains("actorType"));
}

// With the exit button inverted, the level true is its released state and false is a press. The
// inversion does not reach the emergency button, which still opens on 1 and takes over the session
// the exit button has just started.
TEST(Door, InvertedButtonsAndEmergencyOpen) {
  DoorRig r(Json::object({{"invertExitButton", true}}));
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));
  EXPECT_EQ(r.S().state, "idle");
  r.doors.ProcessIOChange(kDoor, kExit, Value(false));
  EXPECT_EQ(r.S().actor_type, "exit_button");
  r.doors.ProcessIOChange(kDoor, kEmergency, Value(1));
  EXPECT_EQ(r.S().actor_type, "emergency_open");
  EXPECT_EQ(r.S().reason_code, "grant.emergency_open");
}

// With no relay to command, no session may start, or the door would be shown as unlocked while the
// lock stayed shut. The press is still reported, as an error from the contact that caused it.
TEST(Door, ExitButtonWithoutRelayReportsADispatchError) {
  DoorRig r(Json::object(), true, /*with_relay=*/false);
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));
  EXPECT_EQ(r.S().state, "idle");
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.result, "error");
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.reason_code, "error.command_dispatch_failed");
  EXPECT_EQ(r.hooks.AccessEvents()[0].component_type, "contact");
  EXPECT_EQ(r.pub.States(kDoor).size(), 1u);
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

// Booleans and numbers count as levels, with 0.0 as false and any other number tested, here 2, as
// true. Text is ignored even when it looks like a number, so "0" leaves the position unknown. A
// slot with no binding, here 99, changes nothing.
TEST(Door, EventValuesOfOtherKindsAreIgnored) {
  DoorRig r;
  r.doors.ProcessIOChange(kDoor, kContact, Value("0"));
  r.doors.ProcessIOChange(kDoor, kContact, Json::object());
  EXPECT_FALSE(r.S().door_closed.has_value());
  r.doors.ProcessIOChange(kDoor, kContact, Value(0.0));
  EXPECT_EQ(r.S().door_closed, false);
  r.doors.ProcessIOChange(kDoor, kContact, Value(2));
  EXPECT_EQ(r.S().door_closed, true);
  r.doors.ProcessIOChange(kDoor, 99, Value(true));
  EXPECT_EQ(r.S().state, "idle");
}

// With no contact to wait for, the grant time also stands as the opening time. The completion
// event is left out because no opening was observed. The window still runs, and the timer pass
// relocks after it.
TEST(Door, WithoutDoorContactAGrantIsAPassageAtOnce) {
  DoorRig r(Json::object(), /*with_contact=*/false);
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  ASSERT_EQ(r.Passages().size(), 1u);
  EXPECT_EQ(r.S().first_door_open_at_ms, kT0);
  EXPECT_TRUE(r.pub.Lifecycle("access_completed").empty());
  r.At(6000);
  r.doors.ProcessTimers();
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre("s1-lock-timeout-close"));
}

// Recorders that answer only when the test lets them: a back end as slow as it likes.
struct SlowRecorders : RecordingHooks {
  // Guards the two fields below, which the test's thread and the thread that delivers passage
  // reports both use.
  Mutex gate_mu;
  CondVar gate_cv;
  bool open GUARDED_BY(gate_mu) = false;
  int entered GUARDED_BY(gate_mu) = 0;
  // Holds each record until Open is called or five seconds have passed, then lets the base class
  // store it. The type is written with its namespace because inside this class the plain name
  // means the method.
  void ConfirmedPassage(const Snapshot& snap,
                        const behavior::runtime::ConfirmedPassage& p) override {
    {
      MutexLock lock(gate_mu);
      entered++;
      gate_cv.NotifyAll();
      // Bounded only so that a caller waiting on the records cannot hang the test for good.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // The flag is tested again after each wake-up, so a wake-up for another reason does not let
      // the record through; the loop also ends when the wait returns false.
      while (!open && gate_cv.WaitUntil(gate_mu, until)) {
      }
    }
    // Called after the inner block has released the gate, so the base class does its recording
    // without holding this mutex.
    RecordingHooks::ConfirmedPassage(snap, p);
  }
  // The flag stays set, so records that arrive later pass without waiting.
  void Open() {
    MutexLock lock(gate_mu);
    open = true;
    gate_cv.NotifyAll();
  }
  // Records the back end has answered so far.
  size_t Answered() { return Passages().size(); }
};

// At a door without door contact the grant's passage is recorded at once, but the relay command
// never waits for the back end's records, and the records keep their order.
TEST(Door, PassageRecordsNeverHoldUpTheRelayCommand) {
  DoorRig r(Json::object(), /*with_contact=*/false);
  SlowRecorders slow;
  // The host keeps a bare pointer, and this object is destroyed before the rig, which was declared
  // earlier. The reports therefore have to be finished, by the wait further down, before the test
  // ends.
  r.host.hooks = &slow;
  // The engine's order: the grant, then its relay command.
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.host.PublishDeviceCommandValue(*r.b.lock_relay, 1, 5000, "s1");
  EXPECT_EQ(slow.Answered(), 0u) << "the relay command goes out before the back end answers";
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1"));
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));  // the exit button: its own grant and relay
  auto outs = r.pub.SetOutputs();
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[1]["params"]["value"], 1);
  r.At(1000);
  r.doors.StartGrant(kDoor, "s3", "", 5000, PersonGrant(8));
  // Three passages are due by now, from s1, the button and s3, and still none is answered. The
  // calls above returned all the same, so none of them waited.
  EXPECT_EQ(slow.Answered(), 0u);
  slow.Open();
  r.doors.WaitPassageReports();
  std::vector<std::string> sessions;
  for (const auto& p : slow.Passages()) sessions.push_back(p.session_id);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0], "s1");
  // The middle record belongs to the button's session, whose id is generated; it is recovered from
  // the request id of the button's relay command.
  EXPECT_EQ(sessions[1], outs[1]["requestId"].get<std::string>());
  EXPECT_EQ(sessions[2], "s3");
  EXPECT_EQ(slow.Passages()[2].person_id, 8);
}

// A disabled door still takes note of its contact's position but draws nothing from it: no breach
// and no event. The exit button is not held back, so people inside can leave.
TEST(Door, DisabledDoorIgnoresContactsButTheExitButtonStillOpens) {
  DoorRig r;
  r.b.access_object.enabled = false;
  r.Install();
  r.Contact(false);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_FALSE(r.S().breach_active);
  EXPECT_EQ(r.S().door_closed, false);
  EXPECT_TRUE(r.pub.Events().empty());
  r.doors.ProcessIOChange(kDoor, kExit, Value(true));
  EXPECT_EQ(r.S().state, "unlock_active");
}

// Egress: the exit and emergency buttons open the door whatever operator mode it is in.
TEST(Door, ButtonsOpenTheDoorInEveryMode) {
  for (const char* mode : {"door_blocked", "door_hold_open"}) {
    for (int64_t button : {kExit, kEmergency}) {
      SCOPED_TRACE(std::string(mode) + " button " + std::to_string(button));
      // A new rig for each mode and button, so a session started by one press cannot hide a
      // failure of the next.
      DoorRig r;
      AOModeState m;
      m.access_object_id = kDoor;
      m.session_type = mode;
      m.persistent = true;
      r.doors.ReplaceModes({{kDoor, m}});
      r.doors.ProcessIOChange(kDoor, button, Value(true));
      EXPECT_EQ(r.S().state, "unlock_active");
      auto outs = r.pub.SetOutputs();
      ASSERT_EQ(outs.size(), 1u);
      EXPECT_EQ(outs[0]["params"]["value"], 1);
      EXPECT_EQ(outs[0]["params"]["durationMs"], 5000);
      ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
      EXPECT_EQ(r.hooks.AccessEvents()[0].decision.result, "granted");
    }
  }
}

// A door that closes while the access runtime is unreachable goes idle at once; the session
// deletion it owes is sent again at the timer passes until the back end takes it.
TEST(Door, AFailedSessionDeletionKeepsTheChangeAndIsSentAgain) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(1000);
  r.Contact(false);
  // Lets the writes of the opening finish while the back end still works, so the failure set below
  // meets the closing's deletion alone.
  r.doors.WaitSessionWrites();
  r.pub.Clear();
  r.back.Fail(UnavailableError("svc_back status 500: down"));
  r.At(2000);
  r.Contact(true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "idle");
  r.doors.WaitSessionWrites();
  // The count covers the whole test, so the later checks compare it with an earlier value and not
  // with a fixed number.
  const int tried = r.back.DeletesOf("door_service");
  EXPECT_GE(tried, 1);
  r.Tick(3000);
  r.doors.WaitSessionWrites();
  EXPECT_GT(r.back.DeletesOf("door_service"), tried) << "the deletion is sent again";
  r.back.Fail(Status::Ok());
  // The first pass after the recovery gets the deletion through. The pass at 5 s must then add
  // nothing, which shows that the debt is cleared.
  r.Tick(4000);
  r.doors.WaitSessionWrites();
  const int taken = r.back.DeletesOf("door_service");
  r.Tick(5000);
  r.doors.WaitSessionWrites();
  EXPECT_EQ(r.back.DeletesOf("door_service"), taken) << "a deletion taken is not sent again";
}

// A door forced open while the access runtime is unreachable is alarmed at once; the session
// deletion the breach needs is sent again at every timer pass until the back end takes it.
TEST(Door, ABreachIsRaisedWhileTheBackEndIsUnreachable) {
  // The failure is set before the first report, so the alarm has to be raised without any answer
  // from the back end.
  DoorRig r;
  r.back.Fail(UnavailableError("svc_back status 503: down"));
  r.Contact(false);
  EXPECT_EQ(r.S().state, "breach");
  EXPECT_EQ(r.S().door_closed, false);
  ASSERT_EQ(r.pub.Lifecycle("breach_started").size(), 1u);
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "alarm");
  EXPECT_THAT(r.pub.CommandIds(), ::testing::Contains(::testing::EndsWith("-door-breach-alert")));
  r.doors.WaitSessionWrites();
  int tried = r.back.DeletesOf("door_service");
  EXPECT_EQ(tried, 1);
  r.Contact(false);
  EXPECT_EQ(r.pub.Lifecycle("breach_started").size(), 1u) << "announced once";

  r.Tick(1000);
  r.doors.WaitSessionWrites();
  EXPECT_GT(r.back.DeletesOf("door_service"), tried) << "the deletion is sent again";
  r.back.Fail(Status::Ok());
  r.Tick(2000);
  r.doors.WaitSessionWrites();
  tried = r.back.DeletesOf("door_service");
  r.Tick(3000);
  r.doors.WaitSessionWrites();
  EXPECT_EQ(r.back.DeletesOf("door_service"), tried) << "a deletion taken is not sent again";
  // Neither the retries nor the accepted deletion may touch the breach; it ends when the door
  // closes.
  EXPECT_EQ(r.S().state, "breach");
  r.Contact(true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
}

// Nothing changes in the session, yet a live report still leads to one deletion and one published
// state. A baseline that finds the level unchanged does neither.
TEST(Door, IdleClosedReportStillSavesAndRepublishes) {
  DoorRig r;
  r.Contact(true);
  r.doors.WaitSessionWrites();
  EXPECT_EQ(r.back.DeletesOf("door_service"), 1);
  EXPECT_EQ(r.pub.States(kDoor).size(), 1u);
}

// Three reloads with different rules. An enabled door keeps its running session although the
// stored list is empty, a disabled door loses its session, and a door gone from the snapshot loses
// its record.
TEST(Door, ReloadKeepsSessionsEndsDisabledOnesAndDeletesServiceSessions) {
  DoorRig r;
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  r.At(1000);
  r.Contact(false);
  r.doors.ReplaceStates(*r.snap, {});
  EXPECT_EQ(r.S().state, "door_open");
  EXPECT_EQ(r.S().session_id, "s1");

  AOSession svc, other;
  // A stored door_service session is deleted. The hold-open one is listed after it and is not, or
  // the last deletion would name kDoor.
  svc.access_object_id = kDoor + 1;
  svc.session_type = "door_service";
  other.access_object_id = kDoor;
  other.session_type = "door_hold_open";
  r.b.access_object.enabled = false;
  r.Install();
  r.doors.ReplaceStates(*r.snap, {svc, other});
  DoorRuntimeState s = r.S();
  EXPECT_EQ(s.state, "idle");
  // Ending a session because the door is disabled sets no end time, unlike a closing, but the last
  // known door position is kept.
  EXPECT_FALSE(s.ended_at_ms.has_value());
  EXPECT_EQ(s.door_closed, false);
  EXPECT_EQ(r.back.LastDelete().ao, kDoor + 1);

  r.snap->doors.clear();
  r.doors.ReplaceStates(*r.snap, {});
  // Put back so that the door can be asked about again; what is left of its record then shows as
  // an unknown position.
  r.snap->doors[kDoor] = r.b;
  EXPECT_FALSE(r.S().door_closed.has_value()) << "a removed door loses its record";
}

// Signals are sent when the mode changes, or again when the caller forces them. A door that has
// never had a signal mode gets none even then.
TEST(DoorSignals, RepeatsOnlyWhenForcedAndOrdersReaders) {
  DoorRig r;
  r.snap->bindings_by_ao[kDoor].push_back(Bind(5, "Reader", 4, kDoor, 1));
  // Puts the reader of slot 1 ahead of slot 0 in the list, so the right order can come only from
  // sorting by slot. The capital in "Reader" also checks that the type is matched in any letter
  // case.
  std::swap(r.snap->bindings_by_ao[kDoor].front(), r.snap->bindings_by_ao[kDoor].back());
  AOModeState blocked;
  blocked.session_type = "door_blocked";
  blocked.persistent = true;
  blocked.mode = "blocked";
  r.doors.ReplaceModes({{kDoor, blocked}});
  r.doors.PublishState(kDoor, false);
  auto cmds = r.pub.Commands();
  // Two readers with two commands each. The readers share one request id, so the id alone does not
  // tell which of them a command was for.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0]["deviceId"], 1);  // reader slot 0 first
  EXPECT_EQ(cmds[2]["deviceId"], 5);
  EXPECT_EQ(cmds[0]["params"]["color"], 1);
  EXPECT_EQ(cmds[0]["params"]["offColor"], 1);
  EXPECT_EQ(cmds[0]["requestId"], cmds[2]["requestId"]);
  // The mode is the same and nothing is forced, so the count stays at 4; the forced call below
  // sends the set again and makes it 8.
  r.doors.PublishState(kDoor, false);
  EXPECT_EQ(r.pub.Commands().size(), 4u);
  r.doors.PublishState(kDoor, true);
  EXPECT_EQ(r.pub.Commands().size(), 8u);

  r.pub.Clear();
  // The grant overrides the blocked signals for its session, so both readers are told to switch
  // light and buzzer off, under the session's id.
  r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "granted");
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre("s1-door-mode-led-off", "s1-door-mode-buzzer-off",
                                              "s1-door-mode-led-off", "s1-door-mode-buzzer-off"));

  DoorRig quiet;
  quiet.doors.PublishState(kDoor, true);
  EXPECT_TRUE(quiet.pub.Commands().empty());
}

// A level found at start-up says nothing about when the door opened, so an open door without a
// session is noted and published but raises no breach.
TEST(DoorBaseline, ContactLevelsAreAppliedWithoutAlarms) {
  DoorRig r(Json::object({{"invertDoorClosed", false}}));
  r.retained.SetInput(2, 1, false);
  ASSERT_TRUE(r.doors.HydrateBaseline(CancelToken(), *r.snap).ok());
  // The door contact is on device 2, so that is the one device asked; the reader's device 1 is
  // left out.
  EXPECT_THAT(r.retained.asked, ElementsAre(2));
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.S().door_closed, false);
  EXPECT_EQ(r.pub.States(kDoor).size(), 1u);
  EXPECT_TRUE(r.pub.Events().empty());
  EXPECT_TRUE(r.pub.SetOutputs().empty());

  ASSERT_TRUE(r.doors.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_EQ(r.pub.States(kDoor).size(), 1u) << "an unchanged level is neither saved nor published";

  r.retained.fail = CancelledError("context canceled");
  // A failed read is handed to the caller with its own code, so a cancelled start can be told from
  // other errors.
  EXPECT_EQ(r.doors.HydrateBaseline(CancelToken(), *r.snap).code(), StatusCode::kCancelled);
}

// A found level moves a running session as a report would. A door that was open and is found
// closed ends it at the time of the read, 2 s. A grant not yet used survives a closed door. At 7
// s, with no timer pass since the grant, an open door still belongs to it, and the lock counts as
// closed at 5 s.
TEST(DoorBaseline, SessionsFollowTheFoundLevel) {
  struct Case {
    std::string name;
    int64_t now;
    bool open_first;
    bool level_closed;
    std::string want;
  };
  for (const Case& c :
       std::vector<Case>{{"open session closes", 2000, true, true, "idle"},
                         {"fresh grant stays", 2000, false, true, "unlock_active"},
                         {"expired grant found open", 7000, false, false, "door_open"}}) {
    DoorRig r;
    r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
    if (c.open_first) {
      r.At(1000);
      r.Contact(false);
    }
    r.At(c.now);
    r.retained.SetInput(2, 1, c.level_closed);
    ASSERT_TRUE(r.doors.HydrateBaseline(CancelToken(), *r.snap).ok());
    EXPECT_EQ(r.S().state, c.want) << c.name;
    if (c.want == "idle") {
      EXPECT_EQ(r.S().ended_at_ms, kT0 + c.now) << c.name;
    }
    if (c.want == "door_open") {
      EXPECT_EQ(r.S().lock_closed_at_ms, kT0 + 5000) << c.name;
    }
  }
}

// A baseline raises no breach but does end one, and announces it, since the start was announced
// and would otherwise stay open in the journal.
TEST(DoorBaseline, ABreachFoundClosedIsClearedWithItsEvent) {
  DoorRig r(Json::object({{"invertDoorClosed", true}}));
  r.Contact(true);  // inverted: open
  ASSERT_EQ(r.S().state, "breach");
  r.retained.SetInput(2, 1, false);  // inverted: closed
  ASSERT_TRUE(r.doors.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
}

struct RelayRig : DoorRig {
  // Keys are component numbers as text, so "3" is the lock relay; device 2 is the one it is bound
  // on.
  void Report(const std::string& comm, std::map<std::string, bool> outputs, int64_t device = 2) {
    doors.HandleEffectiveDeviceState(device, EffectiveDeviceState{comm, {}, std::move(outputs)});
  }
};

// The mode can end through the relay only after an on report has been seen. The first off report
// is older than the mode's effect, and acting on it would cancel the mode just set.
TEST(DoorHoldOpen, ARelayOffReportEndsTheModeOnlyAfterTheRelayWasSeenOn) {
  RelayRig r;
  r.HoldOpen();
  r.Report("online", {{"3", false}});
  EXPECT_TRUE(r.doors.PersistentMode(kDoor).has_value())
      << "a report from before the mode took effect";
  r.Report("online", {{"3", true}});
  EXPECT_TRUE(r.doors.PersistentMode(kDoor).has_value());
  r.pub.Clear();
  // The communication status is trimmed and compared in any letter case, so this counts as online.
  r.Report(" ONLINE ", {{"3", false}});
  EXPECT_FALSE(r.doors.PersistentMode(kDoor).has_value());
  EXPECT_EQ(r.back.DeletesOf("door_hold_open"), 1);
  EXPECT_EQ(r.doors.AppliedModes()[kDoor], "closed");
  EXPECT_EQ(r.pub.LastState(kDoor)["status"], "idle");
  // The relay has already reported itself off, so ending the mode needs no command to it.
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

TEST(DoorHoldOpen, ReportsThatMustNotEndTheMode) {
  struct Case {
    std::string name;
    std::string comm;
    std::map<std::string, bool> outputs;
    int64_t device;
  };
  for (const Case& c : std::vector<Case>{{"offline", "offline", {{"3", false}}, 2},
                                         {"output missing", "online", {{"4", false}}, 2},
                                         {"output on", "online", {{"3", true}}, 2},
                                         {"other device", "online", {{"3", false}}, 9}}) {
    RelayRig r;
    r.HoldOpen();
    // The relay is seen on first, so that the off report alone would end the mode. What keeps it
    // in each row is that row's own difference.
    r.Report("online", {{"3", true}});
    r.Report(c.comm, c.outputs, c.device);
    EXPECT_TRUE(r.doors.PersistentMode(kDoor).has_value()) << c.name;
  }
  RelayRig r;
  r.Report("online", {{"3", false}}, 9);
  EXPECT_FALSE(r.doors.CurrentRelayState(9).has_value())
      << "devices without a door relay are not stored";
}

// The last argument decides whether an off relay may end the mode in this reload. The off state
// read while it is false does not make the machine forget that the relay was on, because later
// calls still end the mode.
TEST(DoorHoldOpen, ReloadReconcilesUnlessThePermissionsChanged) {
  RelayRig r;
  r.HoldOpen();
  r.doors.relay_reader = [](const CancelToken&,
                            const Snapshot&) -> Result<std::map<int64_t, DoorRelayDeviceState>> {
    return std::map<int64_t, DoorRelayDeviceState>{{2, {"online", {{"3", true}}}}};
  };
  ASSERT_TRUE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, true).ok());
  r.doors.relay_reader = [](const CancelToken&,
                            const Snapshot&) -> Result<std::map<int64_t, DoorRelayDeviceState>> {
    return std::map<int64_t, DoorRelayDeviceState>{{2, {"online", {{"3", false}}}}};
  };
  ASSERT_TRUE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, false).ok());
  EXPECT_TRUE(r.doors.PersistentMode(kDoor).has_value());
  r.back.Fail(UnavailableError("svc_back status 500: down"));
  // The call succeeds although the deletion fails. The mode is kept so that it does not vanish
  // here while its stored session lives on, and the next reload tries again.
  ASSERT_TRUE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, true).ok());
  EXPECT_TRUE(r.doors.PersistentMode(kDoor).has_value()) << "a failed deletion keeps the mode";
  r.back.Fail(Status::Ok());
  ASSERT_TRUE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, true).ok());
  EXPECT_FALSE(r.doors.PersistentMode(kDoor).has_value());
  r.doors.relay_reader = [](const CancelToken&,
                            const Snapshot&) -> Result<std::map<int64_t, DoorRelayDeviceState>> {
    return UnavailableError("no source");
  };
  // With no relay states to work from, the error goes back to the caller.
  EXPECT_FALSE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, true).ok());
}

// A lock relay reported on at a door that no session holds open (its relock was lost while a field
// service restarted) is switched off; a live session, a hold-open mode, an offline device or
// another output keep it as it is.
TEST(DoorRelay, AStrayRelayOnAtAnIdleDoorIsSwitchedOff) {
  // The rule looks at sessions and modes, not at the door's position. A breach has no session, so
  // its relay is switched off like that of an idle door. A window that has run out still has its
  // session until a timer pass, which sends the relock itself.
  struct Case {
    std::string name;
    std::function<void(RelayRig&)> setup;
    std::string comm;
    std::map<std::string, bool> outputs;
    bool switched_off;
  };
  auto nothing = [](RelayRig&) {};
  for (const Case& c : std::vector<Case>{
           {"idle, on", nothing, "online", {{"3", true}}, true},
           {"idle, off", nothing, "online", {{"3", false}}, false},
           {"idle, other output on", nothing, "online", {{"1", true}, {"3", false}}, false},
           {"idle, offline", nothing, "offline", {{"3", true}}, false},
           {"unlock window",
            [](RelayRig& r) { r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7)); },
            "online",
            {{"3", true}},
            false},
           {"window over, not yet relocked",
            [](RelayRig& r) {
              r.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
              r.At(6000);
            },
            "online",
            {{"3", true}},
            false},
           {"hold-open mode", [](RelayRig& r) { r.HoldOpen(); }, "online", {{"3", true}}, false},
           {"breach", [](RelayRig& r) { r.Contact(false); }, "online", {{"3", true}}, true},
       }) {
    RelayRig r;
    c.setup(r);
    // Clears what the setup sent, so the commands counted below come from the report.
    r.pub.Clear();
    r.Report(c.comm, c.outputs);
    auto cmds = r.pub.SetOutputs();
    if (!c.switched_off) {
      EXPECT_TRUE(cmds.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u) << c.name;
    EXPECT_EQ(cmds[0]["componentDevNo"], 3) << c.name;
    EXPECT_EQ(cmds[0]["params"]["value"], 0) << c.name;
    EXPECT_EQ(cmds[0]["params"]["durationMs"], 0) << c.name;
  }
  // The same at a reload, from the states read then.
  RelayRig r;
  r.doors.relay_reader = [](const CancelToken&,
                            const Snapshot&) -> Result<std::map<int64_t, DoorRelayDeviceState>> {
    return std::map<int64_t, DoorRelayDeviceState>{{2, {"online", {{"3", true}}}}};
  };
  // The false here keeps hold-open modes from being ended, but the stray relay is switched off all
  // the same.
  ASSERT_TRUE(r.doors.HydrateRelayBaseline(CancelToken(), *r.snap, false).ok());
  ASSERT_EQ(r.pub.SetOutputs().size(), 1u);
  EXPECT_EQ(r.pub.SetOutputs()[0]["params"]["value"], 0);
}

struct RegistrationRig : DoorRig {
  // Brings the door into the state registration needs: a live session s1 with the door open. The
  // wait comes before the clearing, because a report of s1 arriving later would be counted as one
  // of the reads.
  RegistrationRig() {
    doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
    At(1000);
    Contact(false);
    doors.WaitPassageReports();
    pub.Clear();
    hooks.ClearPassages();
  }
  // Returns what the machine returns: true when the read was dealt with as a registration, false
  // when the caller has to go on with it.
  bool Read(const Decision& d) {
    return doors.HandleSessionRegistration(snap.get(), kDoor, "reader", 0, kT0 + 1500, d);
  }
};

// Each read gets a new session id, so two people at one open door leave two separate records,
// while the door stays in s1. The records are made in the call itself, so no wait is needed, and
// no relay command is sent.
TEST(DoorRegistration, GrantedReadsAreEachRecordedUnderTheirOwnSession) {
  RegistrationRig r;
  EXPECT_TRUE(r.Read(PersonGrant(8)));
  EXPECT_TRUE(r.Read(PersonGrant(9)));
  ASSERT_EQ(r.hooks.Passages().size(), 2u);
  EXPECT_NE(r.hooks.Passages()[0].session_id, r.hooks.Passages()[1].session_id);
  EXPECT_NE(r.hooks.Passages()[0].session_id, "s1");
  EXPECT_EQ(r.hooks.AccessEvents().size(), 2u);
  EXPECT_EQ(r.hooks.AttemptSnapshots().size(), 2u);
  EXPECT_TRUE(r.pub.SetOutputs().empty());
  EXPECT_EQ(r.S().session_id, "s1");
}

// The person may already have walked through the open door, so the refusal is raised to critical
// with an alarm, whatever severity the decision came with. It never becomes a passage.
TEST(DoorRegistration, ADeniedReadIsAnAlarmedPassageWithoutGrant) {
  RegistrationRig r;
  EXPECT_TRUE(r.Read(Denied("deny.schedule")));
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.severity, "critical");
  EXPECT_TRUE(r.hooks.AccessEvents()[0].decision.alarm);
  auto without = r.pub.Lifecycle("passage_without_grant");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0]["details"]["componentType"], "reader");
  EXPECT_TRUE(r.hooks.Passages().empty());
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

TEST(DoorRegistration, ReadsNeedingASecondFactorRecordNothing) {
  RegistrationRig r;
  Decision d = PersonGrant(8);
  d.second_factor_required = true;
  // False hands the read back, so the completed decision can come through here later and be
  // recorded once.
  EXPECT_FALSE(r.Read(d));
  EXPECT_TRUE(r.hooks.Passages().empty());
  EXPECT_TRUE(r.hooks.AccessEvents().empty());
}

// Such a decision is not a grant, but it is recognised before the denial branch, so it raises no
// alarm. The state is published again with the running session still in it.
TEST(DoorRegistration, ARegistrationDecisionRepublishesTheWholeState) {
  RegistrationRig r;
  Decision d;
  d.result = "registered";
  d.reason_code = "access.person_registered";
  EXPECT_TRUE(r.Read(d));
  Json st = r.pub.LastState(kDoor);
  EXPECT_EQ(st["doorState"], "door_open");
  EXPECT_EQ(st["sessionId"], "s1");
  EXPECT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_TRUE(r.hooks.Passages().empty());
}

// Three ways to be turned away: the door is closed inside a live session, the door is open but
// only through a mode and so without a session, and there is no snapshot.
TEST(DoorRegistration, OnlyAnOpenLiveSessionRegisters) {
  DoorRig closed;
  closed.doors.StartGrant(kDoor, "s1", "", 5000, PersonGrant(7));
  closed.Contact(true);
  EXPECT_FALSE(closed.doors.HandleSessionRegistration(closed.snap.get(), kDoor, "reader", 0, kT0,
                                                      PersonGrant(8)));
  DoorRig idle_open;
  idle_open.HoldOpen();
  idle_open.Contact(false);
  EXPECT_FALSE(idle_open.doors.HandleSessionRegistration(idle_open.snap.get(), kDoor, "reader", 0,
                                                         kT0, PersonGrant(8)));
  EXPECT_FALSE(
      idle_open.doors.HandleSessionRegistration(nullptr, kDoor, "reader", 0, kT0, PersonGrant(8)));
}

// The session's escort, person 50, can cover two kinds of read: a grant that needs an escort, and
// a refusal with deny.ao_not_allowed for a guest whose host is that escort. With host 51 the guest
// is refused as lacking an escort. With no host pass the first reason stands, and so does any
// other refusal, even with the escort flag set.
TEST(DoorRegistration, EscortAndSponsorCoverage) {
  struct Case {
    std::string name;
    bool escort_required;
    std::string deny_reason;
    bool escort_can;
    std::optional<int64_t> host;
    std::string want_reason;
  };
  std::vector<Case> cases = {
      {"escort covers", true, "", true, std::nullopt, "grant.escort"},
      {"escort may not escort", true, "", false, std::nullopt, "deny.escort_required"},
      {"guest of the escort", false, "deny.ao_not_allowed", true, 50, "grant.escort_sponsored"},
      {"guest of another host", false, "deny.ao_not_allowed", true, 51, "deny.escort_required"},
      {"no host pass", false, "deny.ao_not_allowed", true, std::nullopt, "deny.ao_not_allowed"},
      {"a refusal that kept the escort flag", true, "deny.apb_violation", true, std::nullopt,
       "deny.apb_violation"},
  };
  for (const Case& c : cases) {
    DoorRig r;
    r.snap->persons[50] = PermPerson{50, "", c.escort_can};
    Decision grant = PersonGrant(7);
    // The session takes its escort from the grant that opened it, so the id is set before
    // StartGrant.
    grant.escort_person_id = 50;
    r.doors.StartGrant(kDoor, "s1", "", 5000, grant);
    r.Contact(false);
    r.doors.WaitPassageReports();
    // Drops the passage of s1, so the counts below belong to the read.
    r.hooks.ClearPassages();
    Decision d = PersonGrant(8);
    // An empty reason in the row leaves the read as a grant; otherwise it is turned into a refusal
    // with that reason.
    if (!c.deny_reason.empty()) {
      d.granted = false;
      d.result = "denied";
      d.reason_code = c.deny_reason;
    }
    d.escort_required = c.escort_required;
    if (c.host) r.hooks.host_pass = std::make_pair(DecisionPass{900, "G-1", "guest"}, *c.host);
    ASSERT_TRUE(r.doors.HandleSessionRegistration(r.snap.get(), kDoor, "reader", 0, kT0, d))
        << c.name;
    ASSERT_EQ(r.hooks.AccessEvents().size(), 1u) << c.name;
    const Decision got = r.hooks.AccessEvents()[0].decision;
    EXPECT_EQ(got.reason_code, c.want_reason) << c.name;
    if (c.want_reason == "grant.escort") {
      EXPECT_EQ(got.escort_person_label, "персона 50");
    }
    if (!got.granted) {
      EXPECT_TRUE(r.hooks.Passages().empty()) << c.name;
    }
    if (c.want_reason == "grant.escort_sponsored") {
      // The grant that replaces the refusal carries the guest's own pass, found through the host
      // lookup.
      EXPECT_EQ(got.pass->pass_id, 900);
      EXPECT_EQ(got.apb_direction, "in") << "the sponsored grant runs through the stages";
      EXPECT_EQ(r.hooks.Passages().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace acs::behavior::runtime
