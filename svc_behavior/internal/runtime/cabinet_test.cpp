/*
 * Drives a `CabinetMachine` through grants, contact reports, timer passes, mode changes and
 * reloads, and checks the resulting state, relay and reader commands, lifecycle events and
 * back-end writes. Apart from the config and fold tests, the tests build a `CabinetRig`, which
 * puts one cabinet into a snapshot and feeds the machine through short helpers. The clock moves
 * when a test sets it, and times are offsets from `kT0`. Session records are written apart from
 * the calls that cause them, so a test calls `WaitRecords` before it counts them.
 */
#include "svc_behavior/internal/runtime/cabinet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/testing/wait.h"

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;
using ::testing::ElementsAre;

constexpr int64_t kCab = 40;
// One-sided slots: reader 0, relay 0, handle 1, door 2. Two-sided: side "a" reader 0, relay 0,
// handle 2, door 3; side "b" reader 1, relay 1, handle 4, door 5.
constexpr int64_t kHandle = 1, kDoorC = 2, kHandleA = 2, kDoorA = 3, kHandleB = 4, kDoorB = 5;

// `cabs` is built from `host`, which comes from the base; bases are constructed before members, so
// it is ready by then. The recorders the tests read, such as `pub`, `hooks` and `back`, come from
// `Rig` as well.
struct CabinetRig : Rig {
  CabinetMachine cabs{host};
  CabinetBindings b;

  explicit CabinetRig(bool two_sided = false, Json props = Json::object(), bool handle = true) {
    b.access_object = Object(kCab, "cabinet", std::move(props));
    std::vector<Binding> all;
    // Readers sit on device 1, relays on device 2 and contacts on device 3. Reader and relay
    // numbers are the slot plus one, so side "b" with relay slot 1 is expected as `componentDevNo`
    // 2, while a contact's number equals its slot.
    auto side = [&](std::string code, int64_t reader, int64_t relay, int64_t h, int64_t d) {
      CabinetSideBindings s;
      s.side = std::move(code);
      s.reader = Bind(1, "reader", reader + 1, kCab, reader);
      s.lock_relay = Bind(2, "relay", relay + 1, kCab, relay);
      if (handle) s.handle_contact = Bind(3, "contact", h, kCab, h);
      s.door_contact = Bind(3, "contact", d, kCab, d);
      // Collects the bindings that are set; with `handle` false the handle contact is empty and is
      // skipped.
      for (auto* o : {&s.reader, &s.lock_relay, &s.handle_contact, &s.door_contact})
        if (*o) all.push_back(**o);
      return s;
    };
    if (two_sided) {
      b.sides = {side("a", 0, 0, kHandleA, kDoorA), side("b", 1, 1, kHandleB, kDoorB)};
      // The first side doubles as the default, which is where a grant from an unknown reader slot
      // is expected to land.
      b.default_side = b.sides[0];
    } else {
      b.default_side = side("", 0, 0, kHandle, kDoorC);
    }
    AddObject(b.access_object, "cabinet", all);
    // The snapshot takes a copy of `b`. A test that changes the cabinet after construction has to
    // edit `snap->cabinets[kCab]`, since a change to `b` would no longer reach it.
    snap->cabinets[kCab] = b;
  }
  // `closed` is the contact's reading, so false means open. The type is spelled "Contact" although
  // the bindings say "contact", so these tests also rely on case being ignored.
  void Contact(int64_t slot, bool closed) {
    cabs.ProcessIOChange(kCab, "Contact", slot, Value(closed));
  }
  // `slot` is the reader's slot and picks the side. The default decision is for person 7, so two
  // plain grants come from the same holder.
  bool Grant(const std::string& sid, Decision d = PersonGrant(7), int64_t slot = 0) {
    return cabs.StartGrant(kCab, sid, "", slot, d);
  }
  CabinetRuntimeState S() { return cabs.CurrentState(kCab); }
  // Sets the clock before the timers run, so deadlines are judged at `at`. `At` alone moves the
  // time and lets nothing lapse.
  void Tick(int64_t at) {
    At(at);
    cabs.ProcessTimers();
  }
  // Replaces the whole set of modes with this one; passing an empty set to `ReplaceModes` ends it.
  void Mode(const std::string& type) {
    AOModeState m;
    m.access_object_id = kCab;
    m.session_type = type;
    m.persistent = true;
    m.mode = type;
    cabs.ReplaceModes({{kCab, m}});
  }
};

TEST(CabinetConfig, PropsFollowTheirRules) {
  auto cfg = [](Json props) { return CabinetConfigFromAO(Object(kCab, "cabinet", props)); };
  EXPECT_EQ(cfg(Json()).unlock_close_ms, 5000);
  // A negative value falls back to 5000, while 0 is a valid setting and stays 0. Fractions are cut
  // to whole seconds, so 2.9 becomes 2000, and the string "7" is not read as a number.
  EXPECT_EQ(cfg({{"unlockCloseSec", -1}}).unlock_close_ms, 5000);
  EXPECT_EQ(cfg({{"unlockCloseSec", 0}}).unlock_close_ms, 0);
  EXPECT_EQ(cfg({{"unlockCloseSec", 2.9}}).unlock_close_ms, 2000);
  EXPECT_EQ(cfg({{"unlockCloseSec", "7"}}).unlock_close_ms, 5000);
  // Text is trimmed and compared without case, and "yes" switches the sound on while "true" does
  // not. A numeric 0 is not taken as "off".
  EXPECT_TRUE(cfg({{"breachSoundEnabled", " YES "}}).breach_sound_enabled);
  EXPECT_FALSE(cfg({{"breachSoundEnabled", "true"}}).breach_sound_enabled);
  EXPECT_TRUE(cfg({{"breachSoundEnabled", 0}}).breach_sound_enabled);
  EXPECT_EQ(cfg({{"doorOpenIndicationMode", " Blink_Cyan"}}).door_open_indication_mode,
            "blink_cyan");
}

// Follows one session with default settings: grant at 0, handle open at 1000, door open at 2000,
// both closed at 3000. The handle sets the start time, but `access_started` waits for the door.
TEST(Cabinet, GrantHandleDoorAndCloseMakeOneSession) {
  CabinetRig r;
  ASSERT_TRUE(r.Grant("s1"));
  EXPECT_EQ(r.S().state, "grant_pending");
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1"));
  EXPECT_EQ(r.pub.SetOutputs()[0]["params"], Json::parse(R"({"value":1,"durationMs":5000})"));
  EXPECT_THAT(r.pub.CommandIds(), ::testing::Contains("s1-grant-led"));
  EXPECT_THAT(r.pub.CommandIds(), ::testing::Contains("s1-buzzer-off"));
  EXPECT_EQ(r.pub.LastState(kCab)["status"], "granted");
  EXPECT_EQ(r.pub.LastState(kCab)["mode"], "access_open");
  EXPECT_FALSE(r.pub.LastState(kCab).contains("sides"));
  // The record writes run apart from the grant; without this wait the count below could be read
  // too early.
  r.cabs.WaitRecords();
  EXPECT_EQ(r.back.DeletesOf("cabinet_service"), 1) << "a grant alone is no session yet";

  r.At(1000);
  // Opening the handle uses up the unlock: the relay is switched back at once under the id
  // "s1-lock-close" instead of waiting for the 5000 ms pulse to run out.
  r.Contact(kHandle, false);
  EXPECT_EQ(r.S().state, "handle_open_await_door");
  EXPECT_EQ(r.S().started_at_ms, kT0 + 1000);
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-lock-close"));
  EXPECT_EQ(r.pub.Lifecycle("handle_unlocked").size(), 1u);
  EXPECT_TRUE(r.pub.Lifecycle("access_started").empty());
  r.cabs.WaitRecords();
  ASSERT_EQ(r.back.Puts().size(), 1u);
  EXPECT_EQ(r.back.Puts()[0].session_type, "cabinet_service");
  EXPECT_EQ(r.back.Puts()[0].started_at_ms, kT0 + 1000);
  EXPECT_THAT(r.hooks.Presence(), ElementsAre("open cab:CTL1:40:" + std::to_string(kT0 + 1000)));

  r.At(2000);
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().state, "session_active");
  auto started = r.pub.Lifecycle("access_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"]["actorType"], "person");
  EXPECT_EQ(started[0]["details"]["actorId"], "7");
  EXPECT_THAT(r.hooks.Recordings(), ElementsAre(true));

  r.At(3000);
  // The door closes while the handle is open, which sets the warning for 3000 + 5000 = 8000. The
  // session needs both contacts closed to end.
  r.Contact(kDoorC, true);
  EXPECT_EQ(r.S().state, "session_active") << "the handle is still open";
  EXPECT_EQ(r.S().handle_warning_due_at_ms, kT0 + 8000);
  // The clock has not moved since the door closed, so the end time is still 3000.
  r.Contact(kHandle, true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.S().ended_at_ms, kT0 + 3000);
  EXPECT_EQ(r.pub.Lifecycle("handle_locked").size(), 1u);
  EXPECT_EQ(r.pub.Lifecycle("access_finished").size(), 1u);
  EXPECT_THAT(r.hooks.Recordings(), ElementsAre(true, false));
  r.cabs.WaitRecords();
  EXPECT_EQ(r.hooks.Presence().size(), 2u);
  r.Contact(kDoorC, true);
  EXPECT_EQ(r.pub.Lifecycle("access_finished").size(), 1u) << "a session end is announced once";
}

TEST(Cabinet, OpeningWithoutGrantIsABreachUntilEverythingCloses) {
  CabinetRig r;
  // With the handle known to be closed, the door is the one open contact, which fixes the expected
  // breach reason.
  r.Contact(kHandle, true);
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().door_closed, false) << "the reading is kept";
  EXPECT_EQ(r.S().breach_reason, "door_open_without_session");
  auto started = r.pub.Lifecycle("breach_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0]["details"].contains("side"));
  EXPECT_FALSE(started[0]["details"].contains("actorType"));
  EXPECT_EQ(r.pub.LastState(kCab)["status"], "alarm");
  EXPECT_THAT(r.pub.CommandIds(), ::testing::Contains(::testing::EndsWith("-breach-buzzer")));
  // The handle now opens during the breach, so closing the door alone must not clear it; it takes
  // the handle's closing as well.
  r.Contact(kHandle, false);
  EXPECT_EQ(r.S().door_closed, false) << "the reading is kept";
  r.Contact(kDoorC, true);
  EXPECT_EQ(r.S().state, "breach") << "the handle is still open";
  r.Contact(kHandle, true);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

TEST(Cabinet, AGrantDuringABreachClosesTheBreach) {
  CabinetRig r;
  r.Contact(kHandle, false);
  ASSERT_TRUE(r.S().breach_active);
  // The grant finds the handle already open, so it passes `grant_pending` by: the breach ends, the
  // state goes straight to `handle_open_await_door`, and the unlock is followed at once by the
  // relock.
  ASSERT_TRUE(r.Grant("s1"));
  EXPECT_FALSE(r.S().breach_active);
  EXPECT_EQ(r.S().state, "handle_open_await_door") << "the handle already reads open";
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-lock-close"));
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
  EXPECT_TRUE(r.pub.Lifecycle("handle_unlocked").empty()) << "a grant publishes no handle events";
}

TEST(Cabinet, LapsedGrantReturnsToIdleAndRelocks) {
  // A window of 0 makes the grant expire at `kT0` itself, yet the relay pulse still lasts 1000 ms.
  // The expiry moment counts as inside the window, so the grant holds at 0 and lapses at 1.
  CabinetRig r(false, Json::object({{"unlockCloseSec", 0}}));
  ASSERT_TRUE(r.Grant("s1"));
  EXPECT_EQ(r.pub.SetOutputs()[0]["params"], Json::parse(R"({"value":1,"durationMs":1000})"));
  r.Tick(0);
  EXPECT_EQ(r.S().state, "grant_pending") << "the window's last millisecond";
  r.Tick(1);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_TRUE(r.S().session_id.empty());
  EXPECT_THAT(r.pub.SetOutputIds(), ElementsAre("s1", "s1-lock-timeout-close"));
  EXPECT_EQ(r.pub.SetOutputs()[1]["params"]["value"], 0);
  // No contact opened, so no session started and there is none to finish.
  EXPECT_TRUE(r.pub.Lifecycle("access_finished").empty());
}

// Every unlock ends by itself, also with a window of 0 s and for a re-grant to the holder of a
// live session, which no timer pass relocks.
TEST(Cabinet, EveryUnlockPulseCarriesAnEnd) {
  for (Json secs : {Json(0), Json(5)}) {
    SCOPED_TRACE(secs.dump());
    CabinetRig r(false, Json::object({{"unlockCloseSec", secs}}));
    ASSERT_TRUE(r.Grant("s1"));
    r.Contact(kHandle, false);
    r.Contact(kDoorC, false);
    ASSERT_EQ(r.S().state, "session_active");
    r.At(1000);
    // The open door keeps the session alive while the handle closes. With the handle open, a grant
    // would send a relock straight after the unlock, as the breach test shows; here the pulse's
    // own duration has to end it.
    r.Contact(kHandle, true);
    ASSERT_TRUE(r.Grant("s2"));
    EXPECT_EQ(r.S().session_id, "s1") << "the same holder keeps the session";
    // Far beyond the 5 s window, so a relock by the timers would have had its chance before the
    // commands are gathered.
    r.Tick(60000);
    std::vector<Json> ons;
    for (auto& c : r.pub.SetOutputs())
      if (c["params"]["value"] == 1) ons.push_back(c);
    ASSERT_EQ(ons.size(), 2u);
    // Value 1 with duration 0 is the form that holds the relay on, as the hold-open reload case
    // expects. A duration of at least 1 shows that the unlock is a pulse.
    for (auto& c : ons) EXPECT_GE(c["params"]["durationMs"].get<int64_t>(), 1) << c["requestId"];
    EXPECT_EQ(ons[1]["requestId"], "s2");
  }
}

TEST(Cabinet, RepeatedClosedReportsKeepAValidGrant) {
  CabinetRig r;
  ASSERT_TRUE(r.Grant("s1"));
  r.At(500);
  // Both reports say closed before anything was opened, so they must not be taken for the end of a
  // visit. The door then opens at 2000, inside the 5000 ms window, and starts the session even
  // though the handle never reported.
  r.Contact(kDoorC, true);
  r.Contact(kDoorC, true);
  r.Tick(1000);
  EXPECT_EQ(r.S().state, "grant_pending");
  r.At(2000);
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().state, "session_active");
  EXPECT_FALSE(r.S().breach_active);
}

TEST(Cabinet, AGrantWhoseRelayCannotBeDrivenIsAnError) {
  CabinetRig norelay;
  // Removes the relay in the snapshot, after the rig has copied its bindings there. The grant must
  // then return false and leave an access event with the error reason.
  norelay.snap->cabinets[kCab].default_side.lock_relay.reset();
  EXPECT_FALSE(norelay.Grant("s1"));
  ASSERT_EQ(norelay.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(norelay.hooks.AccessEvents()[0].decision.reason_code, "error.command_dispatch_failed");
  EXPECT_EQ(norelay.pub.LastState(kCab)["cabinetState"], "idle")
      << "the whole state, not a bare one";
}

// A hung back end holds up no cabinet: grants, openings and closings go on while the first session
// write waits, and once the back end answers the writes land in the order of the sessions (the
// first session's start, its end, the next session's start). A write the back end refuses is sent
// again at the timer round.
TEST(Cabinet, SessionWritesWaitForTheBackEndWithoutHoldingTheCabinet) {
  CabinetRig r;
  // A latch that opens once: writes wait until `Release`, and later ones pass straight through
  // because `open` is never set back.
  struct Gate {
    Mutex mu;
    CondVar cv;
    bool open GUARDED_BY(mu) = false;
    void Wait() {
      MutexLock lock(mu);
      while (!open) cv.Wait(mu);
    }
    void Release() {
      MutexLock lock(mu);
      open = true;
      cv.NotifyAll();
    }
  };
  // Shared with the `hold` callback. Locals are destroyed in reverse order, so the gate's own
  // variable goes before `r`; the callback's copy keeps the gate alive for the rig's teardown.
  auto gate = std::make_shared<Gate>();
  r.back.hold = [gate] { gate->Wait(); };
  std::atomic<bool> done{false};
  // Runs on its own thread so that a cabinet stuck on the back end shows up as an unset `done` and
  // not as a test that hangs.
  std::thread sessions([&] {
    r.Grant("s1");
    r.At(1000);
    r.Contact(kHandle, false);  // the first session starts
    r.Contact(kDoorC, false);
    r.At(2000);
    r.Contact(kDoorC, true);
    r.Contact(kHandle, true);  // and ends
    r.At(3000);
    r.Grant("s2", PersonGrant(8));
    r.At(4000);
    r.Contact(kHandle, false);  // the next one starts
    r.cabs.ProcessTimers();
    done = true;
  });
  const bool went_on = acs::testing::WaitUntil([&] { return done.load(); });
  // The gate opens before the join, since a thread stuck behind it would never finish. The
  // assertion comes after the join, because a failed `ASSERT` returns from the test and destroying
  // a thread that is still joinable ends the program.
  gate->Release();
  sessions.join();
  ASSERT_TRUE(went_on) << "the cabinet waited for the back end";
  EXPECT_EQ(r.S().started_at_ms, kT0 + 4000);
  EXPECT_EQ(r.pub.Lifecycle("access_finished").size(), 1u);
  r.cabs.WaitRecords();
  const std::vector<std::string> order = r.back.Order();
  // Gives the position of the first match, or the list's size when there is none. The two
  // `ASSERT_LT` checks rule out that case before the positions are used as offsets.
  auto first = [&](const std::string& what) {
    return std::find(order.begin(), order.end(), what) - order.begin();
  };
  const auto start1 = first("put " + std::to_string(kT0 + 1000)),
             start2 = first("put " + std::to_string(kT0 + 4000));
  ASSERT_LT(start1, static_cast<long>(order.size())) << ::testing::PrintToString(order);
  ASSERT_LT(start2, static_cast<long>(order.size())) << ::testing::PrintToString(order);
  EXPECT_EQ(order.back(), "put " + std::to_string(kT0 + 4000)) << ::testing::PrintToString(order);
  // The search begins at the first start because a grant alone already deletes the record; from
  // the list's beginning, that earlier delete would pass for the session's end.
  const auto end1 = std::find(order.begin() + start1, order.end(), "delete cabinet_service");
  EXPECT_LT(end1 - order.begin(), start2) << ::testing::PrintToString(order);
  EXPECT_THAT(r.hooks.Presence(), ElementsAre("open cab:CTL1:40:" + std::to_string(kT0 + 1000),
                                              "close cab:CTL1:40:" + std::to_string(kT0 + 1000),
                                              "open cab:CTL1:40:" + std::to_string(kT0 + 4000)));

  // Refused, the last write stays owed and goes again at the timer round until it is taken.
  r.back.Fail(UnavailableError("svc_back status 500: down"));
  r.At(5000);
  // The door last read closed, so closing the handle ends the second session. Its delete is
  // refused and stays as the one owed record.
  r.Contact(kHandle, true);
  r.cabs.WaitRecords();
  EXPECT_EQ(r.cabs.OwedRecords(), 1u);
  r.back.Fail(Status::Ok());
  // Clearing the failure sends nothing by itself; the timer pass puts the owed write out again,
  // and the wait lets it land.
  r.cabs.ProcessTimers();
  r.cabs.WaitRecords();
  EXPECT_EQ(r.cabs.OwedRecords(), 0u);
  EXPECT_EQ(r.back.Order().back(), "delete cabinet_service");
}

// The back end's record of a cabinet whose end is still owed to it is older than the cabinet's
// own: a reload meanwhile does not bring the ended session back.
TEST(CabinetReload, ASessionWhoseEndIsStillOwedIsNotRestored) {
  CabinetRig r;
  // Set before the grant, so the session's start and its end are both refused and the back end's
  // record falls behind the cabinet.
  r.back.Fail(UnavailableError("svc_back status 503: busy"));
  ASSERT_TRUE(r.Grant("s1"));
  r.At(1000);
  r.Contact(kHandle, false);
  r.At(2000);
  // The door never opened here, but the session ends once both contacts read closed, so its closed
  // reading is supplied.
  r.Contact(kDoorC, true);
  r.Contact(kHandle, true);
  ASSERT_EQ(r.S().state, "idle");
  r.cabs.WaitRecords();
  ASSERT_GE(r.cabs.OwedRecords(), 1u);
  AOSession stale;
  stale.access_object_id = kCab;
  stale.session_type = "cabinet_service";
  // The same start time as the session that just ended, so this is that very session as the back
  // end still remembers it.
  stale.started_at_ms = kT0 + 1000;
  r.cabs.ReplaceStates(*r.snap, {stale});
  EXPECT_EQ(r.S().state, "idle") << "an ended session came back from the back end";
}

TEST(Cabinet, SameHolderKeepsTheSessionAnotherHolderTakesItOver) {
  CabinetRig r;
  ASSERT_TRUE(r.Grant("s1"));
  r.At(1000);
  r.Contact(kDoorC, false);
  ASSERT_EQ(r.S().state, "session_active");
  r.At(2000);
  // The same person again: the unlock goes out under the new id "s2" and the window now ends at
  // 2000 + 5000 = 7000, while the session keeps its id "s1" and its start at 1000.
  ASSERT_TRUE(r.Grant("s2"));
  EXPECT_EQ(r.S().session_id, "s1");
  EXPECT_EQ(r.S().started_at_ms, kT0 + 1000);
  EXPECT_EQ(r.S().grant_expires_at_ms, kT0 + 7000);
  EXPECT_EQ(r.pub.SetOutputIds().back(), "s2");
  EXPECT_TRUE(r.pub.Lifecycle("access_finished").empty());

  r.At(3000);
  // Person 8 ends the session of person 7. The door is already open, so the new session starts at
  // the grant's own time, 3000, without a new contact report.
  ASSERT_TRUE(r.Grant("s3", PersonGrant(8, "Анна")));
  EXPECT_EQ(r.S().session_id, "s3");
  EXPECT_EQ(r.S().started_at_ms, kT0 + 3000);
  EXPECT_EQ(r.S().person_id, 8);
  auto finished = r.pub.Lifecycle("access_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["sessionId"], "s1");
  EXPECT_EQ(r.pub.Lifecycle("access_started").size(), 2u) << "the new holder's door is open";
}

TEST(Cabinet, TwoSidedGrantsAndBreachesNameTheirSide) {
  CabinetRig r(true);
  // Reader slot 1 belongs to side "b", at index 1 in `sides`. The folded state shows the pending
  // grant because the other side is idle.
  ASSERT_TRUE(r.Grant("s1", PersonGrant(7), 1));
  CabinetRuntimeState s = r.S();
  ASSERT_EQ(s.sides.size(), 2u);
  EXPECT_EQ(s.sides[0].state, "idle");
  EXPECT_EQ(s.sides[1].state, "grant_pending");
  EXPECT_EQ(s.state, "grant_pending");
  EXPECT_EQ(r.pub.SetOutputs()[0]["componentDevNo"], 2);
  Json st = r.pub.LastState(kCab);
  ASSERT_EQ(st["sides"].size(), 2u);
  EXPECT_EQ(st["sides"][1]["cabinetState"], "grant_pending");

  // The grant covers side "b" only, so opening the door of side "a" is a breach although the
  // cabinet as a whole has a grant pending.
  r.Contact(kDoorA, false);
  EXPECT_EQ(r.S().door_closed, false) << "the reading is kept";
  auto started = r.pub.Lifecycle("breach_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["details"]["side"], "a");
  EXPECT_EQ(started[0]["details"]["doorClosed"], false);
  r.Contact(kHandleA, true);
  r.Contact(kDoorA, true);
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
  EXPECT_FALSE(r.pub.Lifecycle("breach_cleared")[0]["details"].contains("side"));
  // In the fold a breach outranks a pending grant, so the grant of side "b" shows again once side
  // "a" has cleared.
  EXPECT_EQ(r.S().state, "grant_pending");

  ASSERT_TRUE(r.Grant("s2", PersonGrant(7), 9));  // no such reader: the first side
  EXPECT_EQ(r.S().sides[0].state, "grant_pending");
}

TEST(Cabinet, HandleLeftOpenBehindAClosedDoorBecomesOverdue) {
  CabinetRig r(
      false, Json::object({{"handleCloseWarningDelaySec", 2}, {"handleCloseWarningSound", "yes"}}));
  ASSERT_TRUE(r.Grant("s1"));
  // The warning is about a handle open behind a closed door, so the door's closed reading comes
  // first. The handle opens at 100 with a delay of 2 s, which makes 2100 the due time.
  r.Contact(kDoorC, true);
  r.At(100);
  r.Contact(kHandle, false);
  EXPECT_EQ(r.S().handle_warning_due_at_ms, kT0 + 2100);
  r.Tick(2000);
  EXPECT_EQ(r.S().state, "handle_open_await_door");
  r.pub.Clear();
  // The due moment itself counts: at 2000 the state holds, at 2100 it is overdue. The publisher
  // was cleared just before, so the exact list below contains nothing but the two warning
  // commands.
  r.Tick(2100);
  EXPECT_EQ(r.S().state, "handle_open_overdue");
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre("s1-handle-warning-led", "s1-handle-warning-buzzer"));
  // Opening the door turns the overdue handle into an active session and takes the warning back.
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().state, "session_active");
  EXPECT_FALSE(r.S().handle_warning_active);
}

// The cabinet signals in the reader commands' one parameter form.
TEST(Cabinet, SignalsGoOutAsWholeReaderCommands) {
  CabinetRig r(
      false, Json::object({{"handleCloseWarningDelaySec", 2}, {"handleCloseWarningSound", "yes"}}));
  ASSERT_TRUE(r.Grant("s1"));
  r.Contact(kDoorC, true);
  r.Contact(kHandle, false);
  // The handle opened at 0 with a 2 s delay, so this pass raises the warning. The door then opens
  // and everything closes, which brings out the final "led-off" command.
  r.Tick(2000);
  r.Contact(kDoorC, false);
  r.Contact(kDoorC, true);
  r.Contact(kHandle, true);
  auto written = r.pub.ReaderCommandParams();
  // Entries are compared as text, the command id followed by its parameters, so key order and
  // every value must match. `Contains` leaves the order of the commands and any further ones open.
  for (const char* want :
       {R"(s1-grant-led {"readerNo":1,"ledNo":0,"controlCode":2,"onMs":100,)"
        R"("offMs":100,"durationMs":5000,"color":2,"offColor":2})",
        R"(s1-buzzer-off {"readerNo":1,"controlCode":1,"onMs":0,"offMs":0,"repCount":0})",
        R"(s1-handle-warning-led {"readerNo":1,"ledNo":0,"controlCode":2,"onMs":300,)"
        R"("offMs":300,"durationMs":0,"color":3,"offColor":0})",
        R"(s1-handle-warning-buzzer {"readerNo":1,"controlCode":2,"onMs":120,)"
        R"("offMs":880,"repCount":0})",
        R"(s1-led-off {"readerNo":1,"ledNo":0,"controlCode":1,"onMs":0,)"
        R"("offMs":0,"durationMs":0,"color":0,"offColor":0})"})
    EXPECT_THAT(written, ::testing::Contains(std::string(want)));
}

TEST(Cabinet, HoldOpenSuppressesBreachesAndRelayCommands) {
  CabinetRig r;
  r.Mode("cabinet_hold_open");
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_TRUE(r.pub.Lifecycle("breach_started").empty());
  EXPECT_EQ(r.pub.LastState(kCab)["status"], "active");
  // The door closes again so that the grant starts from a closed door. Neither the grant nor the
  // handle's opening then sends a relay command, but the handle event is still published.
  r.Contact(kDoorC, true);
  ASSERT_TRUE(r.Grant("s1"));
  r.Contact(kHandle, false);
  EXPECT_TRUE(r.pub.SetOutputs().empty());
  EXPECT_EQ(r.pub.Lifecycle("handle_unlocked").size(), 1u);
}

TEST(Cabinet, BlockedCabinetDeniesReadsWithoutTouchingTheLock) {
  CabinetRig r;
  r.Mode("cabinet_blocked");
  // The code is trimmed but kept as text, so " 0042 " is recorded as "0042" with its leading
  // zeros.
  r.cabs.ProcessAccessDecision(*r.snap, kCab, "reader", 0, " 0042 ");
  ASSERT_EQ(r.hooks.AccessEvents().size(), 1u);
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.reason_code, "deny.ao_blocked");
  EXPECT_EQ(r.hooks.AccessEvents()[0].decision.card_code, "0042");
  EXPECT_EQ(r.pub.States(kCab).size(), 2u);
  EXPECT_TRUE(r.pub.SetOutputs().empty());
  EXPECT_THAT(r.pub.CommandIds(), ElementsAre(::testing::EndsWith("-deny")));
}

TEST(Cabinet, CardReadsGoThroughTheDecision) {
  CabinetRig r;
  // The same card is read three times with different decisions: refused, granted but waiting for a
  // second factor, and granted outright. Just the last one may move the cabinet out of idle.
  r.hooks.card_decision = Denied("deny.schedule");
  r.cabs.ProcessAccessDecision(*r.snap, kCab, "reader", 0, "1");
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.LastState(kCab)["cabinetState"], "idle");
  r.hooks.card_decision = PersonGrant(7);
  r.hooks.card_decision.second_factor_required = true;
  r.cabs.ProcessAccessDecision(*r.snap, kCab, "reader", 0, "1");
  EXPECT_EQ(r.hooks.second_factor_begun, 1);
  EXPECT_EQ(r.S().state, "idle") << "the grant waits for the PIN";
  r.hooks.card_decision.second_factor_required = false;
  r.cabs.ProcessAccessDecision(*r.snap, kCab, "reader", 0, "1");
  EXPECT_EQ(r.S().state, "grant_pending");
  EXPECT_EQ(r.hooks.AccessEvents().back().decision.result, "granted");
}

TEST(CabinetReload, KeepsLiveSessionsWithTheirIdsAndRestoresOthersFromTheBackEnd) {
  CabinetRig r;
  ASSERT_TRUE(r.Grant("s1"));
  r.Contact(kDoorC, false);
  AOSession a;
  a.access_object_id = kCab;
  a.session_type = "cabinet_service";
  a.started_at_ms = kT0;
  // The back end's record carries no session id here. The live session must keep "s1" and its door
  // reading instead of being rebuilt from that record.
  r.cabs.ReplaceStates(*r.snap, {a});
  EXPECT_EQ(r.S().session_id, "s1");
  EXPECT_EQ(r.S().door_closed, false);

  // A fresh rig has nothing in memory, as after a restart, so the session has to come from the
  // back end's record. The contacts stay unknown until a baseline reads them.
  CabinetRig restarted;
  a.person_id = 7;
  a.person_label = " Иван ";
  restarted.cabs.ReplaceStates(*restarted.snap, {a});
  CabinetRuntimeState s = restarted.S();
  EXPECT_EQ(s.state, "session_active");
  EXPECT_EQ(s.person_label, "Иван");
  EXPECT_FALSE(s.door_closed.has_value());

  restarted.retained.SetInput(3, kDoorC, false);
  ASSERT_TRUE(restarted.cabs.HydrateBaseline(CancelToken(), *restarted.snap).ok());
  EXPECT_EQ(restarted.S().state, "session_active");
  EXPECT_TRUE(restarted.S().door_open_seen);
  EXPECT_EQ(restarted.pub.States(kCab).size(), 1u);
  restarted.cabs.WaitRecords();
  EXPECT_EQ(restarted.back.Puts().size(), 1u);

  // Now both contacts read closed, so the baseline finds the session over, records its end and
  // deletes the back end's record.
  restarted.retained.SetInput(3, kDoorC, true);
  restarted.retained.SetInput(3, kHandle, true);
  ASSERT_TRUE(restarted.cabs.HydrateBaseline(CancelToken(), *restarted.snap).ok());
  EXPECT_EQ(restarted.S().state, "idle");
  EXPECT_TRUE(restarted.S().ended_at_ms.has_value());
  restarted.cabs.WaitRecords();
  EXPECT_EQ(restarted.back.DeletesOf("cabinet_service"), 1);
  // The count stays at 2, one state from each earlier baseline, because this one brings no new
  // reading.
  ASSERT_TRUE(restarted.cabs.HydrateBaseline(CancelToken(), *restarted.snap).ok());
  EXPECT_EQ(restarted.pub.States(kCab).size(), 2u) << "readings equal to the state change nothing";
}

// At every reload the lock relay is compared with the output its device reports and switched
// again when they differ: a lost "hold-open ended", a hold-open that ended while the service was
// down (a restart: nothing applied yet), a lost hold-open command. A running grant window and
// unreported or offline outputs are left alone.
TEST(CabinetReload, LockRelaysFollowTheCabinetWhateverWasLost) {
  // `hold_open_before` is the mode applied before the reload and `hold_open_now` the one after it.
  // Both false with `reported_on` true is a relay left on that no known mode explains, which has
  // to be switched off with "0/0".
  struct Case {
    std::string name;
    bool hold_open_before, hold_open_now, grant;
    bool reported_on;
    std::string comm;
    std::vector<std::string> sent;  // "<value>/<duration>"
  };
  const std::vector<Case> cases = {
      {"hold-open ended, its off lost", true, false, false, true, "online", {"0/0"}},
      {"hold-open ended while down", false, false, false, true, " ONLINE ", {"0/0"}},
      {"hold-open on lost", false, true, false, false, "online", {"1/0"}},
      {"hold-open in force", true, true, false, true, "online", {}},
      {"at rest", false, false, false, false, "online", {}},
      {"grant window runs", false, false, true, true, "online", {}},
      {"device offline", false, false, false, true, "offline", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CabinetRig r;
    if (c.hold_open_before) r.Mode("cabinet_hold_open");
    if (c.grant) {
      ASSERT_TRUE(r.Grant("s1"));
    }
    // Modes are brought up to date before the states and the baseline, since the relay is compared
    // with the mode in force at that point.
    if (!c.hold_open_now) r.cabs.ReplaceModes({});
    if (c.hold_open_now) r.Mode("cabinet_hold_open");
    r.cabs.ReplaceStates(*r.snap, {});
    r.retained.SetOutput(2, 1, c.reported_on, c.comm);
    // Drops what the mode changes and the grant sent, so `sent` holds the baseline's own relay
    // commands.
    r.pub.Clear();
    ASSERT_TRUE(r.cabs.HydrateBaseline(CancelToken(), *r.snap).ok());
    EXPECT_TRUE(r.retained.asked.count(2)) << "the lock relay's device is read";
    std::vector<std::string> sent;
    for (auto& o : r.pub.SetOutputs()) {
      EXPECT_EQ(o["deviceId"], 2);
      EXPECT_EQ(o["componentDevNo"], 1);
      sent.push_back(std::to_string(o["params"]["value"].get<int64_t>()) + "/" +
                     std::to_string(o["params"]["durationMs"].get<int64_t>()));
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(CabinetReload, ABaselineThatClosesABreachAnnouncesIt) {
  CabinetRig r;
  r.Contact(kDoorC, false);
  ASSERT_TRUE(r.S().breach_active);
  // The readings change in the retained store without a contact report, so the baseline is what
  // notices that the breach is over and announces it.
  r.retained.SetInput(3, kDoorC, true);
  r.retained.SetInput(3, kHandle, true);
  ASSERT_TRUE(r.cabs.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("breach_cleared").size(), 1u);
  // A back end that refuses the session write holds up no baseline: the write stays owed.
  r.back.Fail(UnavailableError("down"));
  r.retained.SetInput(3, kDoorC, false);
  ASSERT_TRUE(r.cabs.HydrateBaseline(CancelToken(), *r.snap).ok());
  EXPECT_EQ(r.S().door_closed, false) << "the reading is kept";
  r.cabs.WaitRecords();
  EXPECT_GE(r.cabs.OwedRecords(), 1u);
}

TEST(CabinetReload, ModeClearRaisesNewBreachesOnlyOnce) {
  CabinetRig r;
  r.Contact(kDoorC, false);
  // Taken while the breach is on. The reconcile pass compares with it and so can tell a breach
  // that goes on from a new one.
  auto prev_states = r.cabs.SnapshotStates();
  r.cabs.ReplaceStates(*r.snap, {});
  r.cabs.ReconcileModeClear(*r.snap, {}, prev_states, "poll");
  EXPECT_EQ(r.S().door_closed, false) << "the reading is kept";
  EXPECT_EQ(r.pub.Lifecycle("breach_started").size(), 1u)
      << "a breach still on is not announced again";

  CabinetRig ended;
  ended.Mode("cabinet_hold_open");
  ended.Contact(kDoorC, true);
  // Hold-open suppresses the breach but the open reading is kept, and that reading raises the
  // breach once the mode is gone.
  ended.Contact(kHandle, false);
  ASSERT_EQ(ended.S().state, "idle");
  // Taken before the modes are replaced, because the reconcile pass needs to know which mode has
  // ended.
  auto prev_modes = ended.cabs.SnapshotModes();
  ended.cabs.ReplaceModes({});
  ended.cabs.ReconcileModeClear(*ended.snap, prev_modes, ended.cabs.SnapshotStates(), "poll");
  EXPECT_EQ(ended.S().state, "idle") << "only a permission change ends the mode this way";
  // The reason is trimmed before it is compared. With this one the open handle counts as a breach,
  // while "poll" left the cabinet idle with the same modes and states.
  ended.cabs.ReconcileModeClear(*ended.snap, prev_modes, ended.cabs.SnapshotStates(),
                                " perm_change ");
  EXPECT_EQ(ended.S().state, "breach");
  EXPECT_EQ(ended.S().breach_reason, "handle_open_without_session");
  EXPECT_EQ(ended.pub.Lifecycle("breach_started").size(), 1u);
}

TEST(Cabinet, DisabledCabinetRecordsReadingsAndStaysIdle) {
  CabinetRig r;
  r.snap->cabinets[kCab].access_object.enabled = false;
  r.Contact(kDoorC, false);
  EXPECT_EQ(r.S().state, "idle");
  EXPECT_EQ(r.S().door_closed, false);
  EXPECT_TRUE(r.pub.Lifecycle("breach_started").empty());
  r.cabs.WaitRecords();
  EXPECT_EQ(r.back.DeletesOf("cabinet_service"), 1);
  // Neither report may change the door reading: the first has the wrong type for that slot, the
  // second carries the text "true" instead of a boolean.
  r.cabs.ProcessIOChange(kCab, "relay", kDoorC, Value(true));
  r.cabs.ProcessIOChange(kCab, "contact", kDoorC, Value("true"));
  EXPECT_EQ(r.S().door_closed, false);
}

TEST(CabinetSides, FoldSummarisesTheSides) {
  CabinetRuntimeState s;
  s.sides.resize(2);
  s.sides[0].side = "a";
  s.sides[1].side = "b";
  s.sides[0].state = "idle";
  s.sides[1].state = "breach";
  s.sides[1].breach_active = true;
  s.sides[1].breach_reason = "door_open_without_session";
  // Side "b" has no door reading, so the fold takes the closed one from side "a". When "b" later
  // reads open, that one open door decides for the whole.
  s.sides[0].door_closed = true;
  CabinetRuntimeState f = CabinetFoldSides(s);
  EXPECT_EQ(f.state, "breach");
  EXPECT_TRUE(f.breach_active);
  EXPECT_EQ(f.breach_reason, "door_open_without_session");
  EXPECT_EQ(f.door_closed, true);
  // A handle waiting for its door outranks a breach on the other side, so the folded state changes
  // although side "b" is still in breach.
  s.sides[0].state = "handle_open_await_door";
  s.sides[1].door_closed = false;
  f = CabinetFoldSides(s);
  EXPECT_EQ(f.state, "handle_open_await_door");
  EXPECT_EQ(f.door_closed, false);

  s.sides[0] = CabinetSideRuntimeState{};
  s.sides[0].side = "a";
  s.sides[0].state = "idle";
  s.sides[0].started_at_ms = 1000;
  s.sides[0].ended_at_ms = 1500;
  s.sides[0].session_id = "first";
  s.sides[1] = CabinetSideRuntimeState{};
  s.sides[1].side = "b";
  s.sides[1].state = "idle";
  s.sides[1].started_at_ms = 2000;
  s.sides[1].ended_at_ms = 2500;
  // The whole spans both visits: the earliest start is 1000, the latest end is 2500, and the side
  // that started first gives the session id.
  f = CabinetFoldSides(s);
  EXPECT_EQ(f.started_at_ms, 1000);
  EXPECT_EQ(f.ended_at_ms, 2500);
  EXPECT_EQ(f.session_id, "first");
  // Side "b" still holds its end time of 2500, but its state makes it live, so the whole must show
  // no end.
  s.sides[1].state = "session_active";
  EXPECT_FALSE(CabinetFoldSides(s).ended_at_ms.has_value());
}

}  // namespace
}  // namespace acs::behavior::runtime
