// Operator modes: the mode of each session type, the modes of a session list by handler, and the
// lock-relay commands that keep doors and cabinets in line with them across reloads.
#include "svc_behavior/internal/engine/modes.h"

#include <gtest/gtest.h>

#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::engine {
namespace {

using namespace runtime::testing;

// The default start of 1000 and empty importance let most rows name only an object and a type; the
// start time comes back in the request ids, as in "1-door_hold_open-1000-mode".
runtime::AOSession Session(int64_t ao, const std::string& type, const std::string& importance = "",
                           int64_t started = 1000) {
  runtime::AOSession s;
  s.access_object_id = ao;
  s.controller_serial = kSerial;
  s.session_type = type;
  s.importance = importance;
  s.started_at_ms = started;
  return s;
}

// Blanks around a type and the case of an importance must not matter. An importance outside the
// known ones falls back by type: "odd" on a blocked cabinet gives "warning", while "normal" on a
// hold-open door gives "info". A type of the other family, or one like "door_service", gives no
// mode.
TEST(OperatorModes, EverySessionTypeGivesItsMode) {
  struct Case {
    std::string family, type, importance;
    bool mode;
    std::string status, name, label, want_importance;
  } cases[] = {
      {"door", " door_blocked ", "", true, "blocked", "blocked", "Заблокирована", "warning"},
      {"door", "door_hold_open", "ALARM ", true, "active", "unlocked", "Разблокирована", "alarm"},
      {"door", "door_hold_open", "normal", true, "active", "unlocked", "Разблокирована", "info"},
      {"cabinet", "cabinet_blocked", "odd", true, "blocked", "blocked", "Заблокирован", "warning"},
      {"cabinet", "cabinet_hold_open", "", true, "active", "unlocked", "Разблокирован", "info"},
      {"cabinet", "door_blocked", "", false, "", "", "", ""},
      {"door", "door_service", "", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + " " + c.type);
    auto m = ModeStateFromSession(c.family, 7, Session(7, c.type, c.importance, 1234));
    // An ASSERT, since a wrong answer here would make the reads through m below meaningless; a
    // mismatch ends the whole test.
    ASSERT_EQ(m.has_value(), c.mode);
    if (!m) continue;
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(m->mode, c.name);
    EXPECT_EQ(m->mode_ru, c.label);
    EXPECT_EQ(m->importance, c.want_importance);
    // The id joins object, trimmed type and start, so " door_blocked " for object 7 started at
    // 1234 gives "7-door_blocked-1234".
    EXPECT_EQ(m->session_id, "7-" + runtime::Trim(c.type) + "-1234");
    EXPECT_TRUE(m->persistent);
  }
}

TEST(OperatorModes, RelaysFollowTheModesAcrossReloads) {
  Rig r;
  const runtime::Binding relay1 = Bind(9, "relay", 1, 1, 0), relay2 = Bind(9, "relay", 2, 2, 0),
                         cab_relay = Bind(8, "relay", 1, 3, 0);
  r.AddObject(Object(1, "door"), "door", {relay1});
  r.AddObject(Object(2, "door"), "door", {relay2});
  r.AddObject(Object(3, "cabinet"), "cabinet", {cab_relay});
  r.AddObject(Object(4, "turnstile"), "turnstile", {Bind(7, "relay", 1, 4, 0)});
  // Doors 1 and 2 sit on the same device 9 with relays 1 and 2, so the component number in a
  // command tells which door was driven.
  for (int64_t ao : {1, 2}) {
    runtime::DoorBindings d;
    d.access_object = r.snap->access_objects[ao];
    d.lock_relay = ao == 1 ? relay1 : relay2;
    r.snap->doors[ao] = d;
  }
  runtime::CabinetBindings cab;
  cab.access_object = r.snap->access_objects[3];
  cab.default_side.lock_relay = cab_relay;
  r.snap->cabinets[3] = cab;
  runtime::Machines machines(r.host);
  // One reload: the modes go into the machines before SyncPersistentModes, which is given no
  // session list and so has to find them there. Clearing the publisher first limits the result to
  // this round's commands, each written as "device/relay=value requestId".
  auto apply = [&](const std::vector<runtime::AOSession>& sessions) {
    r.pub.Clear();
    SessionModes modes = ModesFromSessions(*r.snap, sessions);
    machines.cabinets.ReplaceModes(modes.cabinets);
    machines.doors.ReplaceModes(modes.doors);
    SyncPersistentModes(*r.snap, r.host, machines);
    std::vector<std::string> sent;
    for (const auto& c : r.pub.SetOutputs())
      sent.push_back(std::to_string(c["deviceId"].get<int64_t>()) + "/" +
                     std::to_string(c["componentDevNo"].get<int64_t>()) + "=" +
                     std::to_string(c["params"]["value"].get<int64_t>()) + " " +
                     c["requestId"].get<std::string>());
    return sent;
  };
  using Sent = std::vector<std::string>;
  // Object 1 has two sessions, but "door_service" yields no mode, so its hold-open is the one that
  // counts.
  const std::vector<runtime::AOSession> modes = {
      Session(1, "door_service"), Session(1, "door_hold_open"), Session(2, "door_blocked"),
      Session(3, "cabinet_hold_open"), Session(4, "door_hold_open")};
  EXPECT_EQ(apply(modes),
            (Sent{"8/1=1 3-cabinet_hold_open-1000-mode", "9/1=1 1-door_hold_open-1000-mode"}))
      << "a blocked door that never had a mode, and a turnstile, get no command";
  for (const auto& c : r.pub.SetOutputs())
    EXPECT_EQ(c["params"]["durationMs"], 0) << "a hold-open has no time limit";
  EXPECT_EQ(machines.doors.PersistentMode(2)->session_type, "door_blocked");

  EXPECT_TRUE(apply(modes).empty()) << "nothing changed, nothing is sent";

  // The OSDP service reports the held-open door's relay off: its command was lost, send it again.
  runtime::EffectiveDeviceState off;
  // Both relays of device 9 are reported off. Only door 1 wants its relay on, so only "9/1=1" is
  // sent again; door 2 is blocked and stays silent, and nothing was reported for the cabinet's
  // device 8.
  off.comm = "online";
  off.outputs = {{"1", false}, {"2", false}};
  machines.doors.HandleEffectiveDeviceState(9, off);
  EXPECT_EQ(apply(modes), (Sent{"9/1=1 1-door_hold_open-1000-mode"}));

  // The modes end: the held-open relays are switched off; the blocked door's lock was never moved.
  Sent ended = apply({});
  // The size is asserted because the next lines index both entries. They compare just the start of
  // each text, leaving the rest of the request id open.
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].rfind("8/1=0 3-", 0), 0u) << ended[0];
  EXPECT_EQ(ended[1].rfind("9/1=0 1-", 0), 0u) << ended[1];
  EXPECT_FALSE(machines.doors.PersistentMode(1).has_value());

  // A disabled object keeps no mode: its hold-open switches nothing on, and the relay of a door
  // held open when it is disabled goes off.
  EXPECT_EQ(apply(modes).size(), 2u);
  // The session list stays the same from here on; only the snapshot changes, so the commands that
  // follow come from the disabling alone.
  r.snap->access_objects[1].enabled = false;
  r.snap->access_objects[3].enabled = false;
  Sent disabled = apply(modes);
  ASSERT_EQ(disabled.size(), 2u);
  EXPECT_EQ(disabled[0].rfind("8/1=0 3-", 0), 0u) << disabled[0];
  EXPECT_EQ(disabled[1].rfind("9/1=0 1-", 0), 0u) << disabled[1];
  EXPECT_FALSE(machines.doors.PersistentMode(1).has_value());
  // The switch-off is sent once: a further reload with the objects still disabled has nothing left
  // to undo.
  EXPECT_TRUE(apply(modes).empty());
}

}  // namespace
}  // namespace acs::behavior::engine
