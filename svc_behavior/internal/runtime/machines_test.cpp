// A whole reload over one object of each family, built from components and bindings the way the
// engine compiles them.
#include "svc_behavior/internal/runtime/machines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "svc_behavior/internal/runtime/compile.h"
#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;

struct SiteRig : Rig {
  Machines m{host};
  SiteRig() {
    auto add = [&](int64_t ao, const std::string& handler, std::vector<Component> comps,
                   std::vector<Binding> binds) {
      snap->access_objects[ao] = Object(ao, handler);
      snap->handler_by_ao[ao] = handler;
      snap->components_by_ao[ao] = std::move(comps);
      snap->bindings_by_ao[ao] = std::move(binds);
    };
    add(4, "barrier",
        {Comp(4, "relay", 0, {{"role", "drive"}}), Comp(4, "contact", 1, {{"role", "safety"}})},
        {Bind(40, "relay", 1, 4, 0), Bind(41, "contact", 1, 4, 1)});
    add(3, "turnstile",
        {Comp(3, "relay", 0, {{"direction", "in"}}), Comp(3, "contact", 1, {{"role", "passage"}})},
        {Bind(30, "relay", 1, 3, 0), Bind(31, "contact", 1, 3, 1)});
    add(2, "cabinet",
        {Comp(2, "reader", 0, {{"role", "read"}}), Comp(2, "relay", 0, {{"role", "lock"}}),
         Comp(2, "contact", 1, {{"role", "doorClosed"}})},
        {Bind(20, "reader", 1, 2, 0), Bind(21, "relay", 1, 2, 0), Bind(22, "contact", 1, 2, 1)});
    add(1, "door",
        {Comp(1, "relay", 0, {{"role", "lock"}}), Comp(1, "contact", 1, {{"role", "doorClosed"}})},
        {Bind(10, "relay", 1, 1, 0), Bind(11, "contact", 1, 1, 1)});
    CompileBindings(*snap);
  }
};

TEST(Machines, ReloadHydratesEveryFamilyAndRepublishesInIdOrder) {
  SiteRig r;
  r.retained.SetInput(11, 1, false);  // the door stands open
  r.retained.SetInput(22, 1, false);  // so does the cabinet door
  r.retained.SetInput(41, 1, false);  // the barrier's safety contact is active
  std::vector<std::string> order;
  Machines::Reload reload;
  reload.reason = "startup";
  reload.sync_modes = [&] { order.push_back("sync"); };
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_THAT(order, ::testing::ElementsAre("sync"));
  EXPECT_EQ(r.m.doors.CurrentState(1).door_closed, false);
  EXPECT_EQ(r.m.cabinets.CurrentState(2).door_closed, false);
  EXPECT_EQ(r.m.barriers.CurrentState(4).safety_active, true);
  EXPECT_EQ(r.m.doors.CurrentState(1).state, "idle") << "a baseline raises no breach";

  std::vector<int64_t> ids;
  std::vector<Message> all = r.pub.All();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].retain && all[i].topic.find("/access_obj/") != std::string::npos)
      ids.push_back(all[i].payload["accessObjectId"]);
  ASSERT_GE(ids.size(), 4u);
  EXPECT_THAT(std::vector<int64_t>(ids.end() - 4, ids.end()), ::testing::ElementsAre(1, 2, 3, 4));

  r.retained.fail = CancelledError("context canceled");
  r.pub.Clear();
  EXPECT_EQ(r.m.ApplySessions(CancelToken(), *r.snap, reload).code(), StatusCode::kCancelled);
  EXPECT_TRUE(r.pub.States(1).empty()) << "a failed reload republishes nothing";
}

// An object that no state machine keeps (a gate opened through its relay) shows "idle" again after
// every reload, in its place in the id order.
TEST(Machines, ObjectsWithoutAStateMachineAreRepublishedIdleAtEveryReload) {
  SiteRig r;
  r.snap->access_objects[5] = Object(5, "gate");
  r.snap->handler_by_ao[5] = "relay";
  r.snap->access_objects[6] = Object(6, "gate");  // no handler at all
  Machines::Reload reload;
  reload.reason = "poll";
  for (int round = 0; round < 2; ++round) {
    r.pub.Clear();
    ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
    std::vector<int64_t> ids;
    for (const auto& m : r.pub.All())
      if (m.retain && m.topic.find("/access_obj/") != std::string::npos)
        ids.push_back(m.payload["accessObjectId"]);
    EXPECT_THAT(ids, ::testing::ElementsAre(1, 2, 3, 4, 5, 6)) << round;
    for (int64_t ao : {5, 6}) {
      ASSERT_EQ(r.pub.States(ao).size(), 1u) << ao;
      Json st = r.pub.LastState(ao);
      EXPECT_EQ(st["status"], "idle");
      EXPECT_TRUE(st["sessionId"].is_null());
      EXPECT_EQ(st["layer"], "logic");
    }
  }
}

// A relay whose object leaves the configuration or is disabled is put off at the reload that does
// it: a lock held open by a mode or a hold drive has no end of its own. An output that an object
// still in service drives is left to it.
TEST(Machines, RelaysOfObjectsTakenOutOfServiceArePutOffAtThatReload) {
  SiteRig r;
  auto gate = [&](Snapshot& s, int64_t ao, int64_t device) {
    s.access_objects[ao] = Object(ao, "gate");
    s.handler_by_ao[ao] = "relay";
    s.bindings_by_ao[ao] = {Bind(device, "relay", 1, ao, 0)};
  };
  gate(*r.snap, 5, 50);
  CompileBindings(*r.snap);
  Machines::Reload reload;
  reload.reason = "startup";
  r.retained.SetInput(41, 1, true);  // the barrier's safety contact reads clear
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_TRUE(r.pub.SetOutputs().empty());

  // The door (1) and the barrier (4) are deleted, the cabinet (2) is disabled, and a new gate (6)
  // takes the output of the deleted gate (5).
  auto next = std::make_shared<Snapshot>(*r.snap);
  for (int64_t ao : {1, 4, 5}) {
    next->access_objects.erase(ao);
    next->handler_by_ao.erase(ao);
    next->bindings_by_ao.erase(ao);
    next->components_by_ao.erase(ao);
  }
  next->access_objects[2].enabled = false;
  gate(*next, 6, 50);
  CompileBindings(*next);
  r.snap = next;
  r.pub.Clear();
  reload.reason = "data_change";
  // The sessions that would hold those relays are closed; a block stays for a later re-enable.
  auto session = [](int64_t ao, const std::string& type) {
    AOSession s;
    s.access_object_id = ao;
    s.controller_serial = kSerial;
    s.session_type = type;
    s.started_at_ms = 1;
    return s;
  };
  const std::vector<AOSession> sessions = {
      session(1, "door_hold_open"), session(2, "cabinet_hold_open"), session(2, "cabinet_blocked"),
      session(9, "cabinet_service"), session(3, "door_blocked")};
  reload.sessions = &sessions;
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_EQ(r.back.DeletesOf("door_hold_open", 1), 1);
  EXPECT_EQ(r.back.DeletesOf("cabinet_hold_open", 2), 1);
  EXPECT_EQ(r.back.DeletesOf("cabinet_service", 9), 1);
  EXPECT_EQ(r.back.DeletesOf("cabinet_blocked"), 0);
  EXPECT_EQ(r.back.DeletesOf("door_blocked"), 0);
  // With the back end unreachable the step still puts nothing on, and the closing is tried again
  // at the next reload that lists the session.
  r.back.Fail(UnavailableError("connection refused"));
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_EQ(r.back.DeletesOf("door_hold_open", 1), 2);
  r.back.Fail(Status::Ok());
  reload.sessions = nullptr;
  std::vector<int64_t> off;
  for (const Json& c : r.pub.SetOutputs()) {
    EXPECT_EQ(c["params"]["value"], 0) << c.dump();
    EXPECT_EQ(c["params"]["durationMs"], 0) << c.dump();
    EXPECT_EQ(c["componentDevNo"], 1) << c.dump();
    off.push_back(c["deviceId"]);
  }
  EXPECT_THAT(off, ::testing::UnorderedElementsAre(10, 21, 40));

  // Once out of service, nothing more is sent for them.
  r.pub.Clear();
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_TRUE(r.pub.SetOutputs().empty());
}

TEST(Machines, InputChangesAndTimersReachTheirFamily) {
  SiteRig r;
  r.m.ProcessIOChange(1, "contact", 1, Value(false));
  EXPECT_EQ(r.m.doors.CurrentState(1).state, "breach");
  r.m.ProcessIOChange(2, "relay", 1, Value(false));
  EXPECT_FALSE(r.m.cabinets.CurrentState(2).door_closed.has_value())
      << "cabinets take contacts only";
  r.m.ProcessIOChange(2, "contact", 1, Value(false));
  EXPECT_EQ(r.m.cabinets.CurrentState(2).state, "breach");
  r.m.ProcessIOChange(4, "input", 1, Value(false));
  EXPECT_FALSE(r.m.barriers.CurrentState(4).safety_active.has_value());
  r.m.ProcessIOChange(4, "CONTACT", 1, Value(false));
  EXPECT_EQ(r.m.barriers.CurrentState(4).safety_active, true);
  r.m.ProcessIOChange(99, "contact", 1, Value(false));

  r.m.turnstiles.ProcessDirectUnlock(*r.snap, 3);
  r.At(6000);
  r.pub.Clear();
  r.m.ProcessTimers();
  EXPECT_EQ(r.m.turnstiles.CurrentState(3).in.state, "idle");
  EXPECT_EQ(r.pub.Lifecycle("no_passage").size(), 1u);
}

EffectiveDeviceState Reported(std::map<std::string, bool> outputs,
                              std::map<std::string, bool> inputs = {},
                              std::string comm = "online") {
  EffectiveDeviceState s;
  s.comm = std::move(comm);
  s.outputs = std::move(outputs);
  s.inputs = std::move(inputs);
  return s;
}

// The "off" commands sent on `device`'s output `out` since the last look.
size_t OffsSent(SiteRig& r, int64_t device, int64_t out) {
  size_t n = 0;
  for (const Json& c : r.pub.SetOutputs())
    if (c["deviceId"] == device && c["componentDevNo"] == out && c["params"]["value"] == 0) ++n;
  r.pub.Clear();
  return n;
}

// An output a device reports on is switched off at that report when nothing explains it: an
// output no object drives (never known, or unbound from a held-open door), a pulse that should
// have ended, a hold drive whose close was lost; a running pulse is left alone.
TEST(Machines, AnOutputReportedOnWithoutALiveReasonIsSwitchedOff) {
  SiteRig r;
  r.snap->access_objects[4].props = {{"driveMode", "hold"}};
  CompileBindings(*r.snap);
  r.retained.SetInput(41, 1, true);  // the barrier's safety contact reads clear
  Machines::Reload reload;
  reload.reason = "startup";
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  r.pub.Clear();

  r.m.HandleDeviceReport(99, Reported({{"1", true}}));
  EXPECT_EQ(OffsSent(r, 99, 1), 1u) << "an output no object drives";

  r.m.turnstiles.ExecuteGrant(*r.snap, 3, "relay", 0, PersonGrant(7), "t1");  // a 5 s pulse
  r.pub.Clear();
  r.m.HandleDeviceReport(30, Reported({{"1", true}}));
  EXPECT_EQ(OffsSent(r, 30, 1), 0u) << "the grant's pulse runs";
  r.At(5000 + Machines::kPulseReportGraceMs + 1);
  r.m.HandleDeviceReport(30, Reported({{"1", true}}));
  EXPECT_EQ(OffsSent(r, 30, 1), 1u) << "the pulse is long over";

  // The hold drive's close was lost: the device reports it on while the barrier is at rest.
  r.m.HandleDeviceReport(40, Reported({{"1", true}}));
  EXPECT_EQ(OffsSent(r, 40, 1), 1u) << "a hold drive on at a barrier at rest";

  // The lock relay of a held-open door is unbound from it.
  auto next = std::make_shared<Snapshot>(*r.snap);
  next->bindings_by_ao[1] = {Bind(11, "contact", 1, 1, 1)};
  CompileBindings(*next);
  r.snap = next;
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  r.pub.Clear();
  r.m.HandleDeviceReport(10, Reported({{"1", true}}));
  EXPECT_EQ(OffsSent(r, 10, 1), 1u) << "a relay unbound from its door";
}

// A barrier whose close is held by its safety contact is deleted: its drive stays on while the
// contact stays active (or unknown), and goes off once the contact reads clear.
TEST(Machines, ADeletedBarrierHeldByItsSafetyContactLetsGoOnceTheContactClears) {
  SiteRig r;
  r.snap->access_objects[4].props = {{"driveMode", "hold"}};
  CompileBindings(*r.snap);
  r.retained.SetInput(41, 1, false);  // the safety contact is active
  Machines::Reload reload;
  reload.reason = "startup";
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  r.m.barriers.ExecuteGrant(*r.snap, 4, "reader", 0, PersonGrant(7), "b1");
  auto next = std::make_shared<Snapshot>(*r.snap);
  next->access_objects.erase(4);
  next->handler_by_ao.erase(4);
  next->bindings_by_ao.erase(4);
  next->components_by_ao.erase(4);
  CompileBindings(*next);
  r.snap = next;
  r.pub.Clear();
  reload.reason = "data_change";
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  EXPECT_EQ(OffsSent(r, 40, 1), 0u) << "deleted while the contact holds it";
  r.m.HandleDeviceReport(40, Reported({{"1", true}}));
  r.m.HandleDeviceReport(41, Reported({}, {{"1", false}}));
  EXPECT_EQ(OffsSent(r, 40, 1), 0u) << "the contact is still active";
  r.m.HandleDeviceReport(41, Reported({}, {}, "offline"));
  EXPECT_EQ(OffsSent(r, 40, 1), 0u) << "the contact's device is offline";
  r.m.HandleDeviceReport(41, Reported({}, {{"1", true}}));
  EXPECT_EQ(OffsSent(r, 40, 1), 1u) << "the contact reads clear";
  r.m.HandleDeviceReport(40, Reported({{"1", false}}));
  r.m.HandleDeviceReport(41, Reported({}, {{"1", true}}));
  EXPECT_EQ(OffsSent(r, 40, 1), 0u) << "let go once";
}

// The safety contact's device goes offline while the boom is open: the close that falls due is
// held and announced, whatever the time-out, and goes ahead only on a fresh clear report.
TEST(Machines, ABarrierWhoseSafetyDeviceIsOfflineHoldsItsClose) {
  SiteRig r;
  r.snap->access_objects[4].props = {{"driveMode", "hold"}};
  CompileBindings(*r.snap);
  r.retained.SetInput(41, 1, true);
  Machines::Reload reload;
  reload.reason = "startup";
  ASSERT_TRUE(r.m.ApplySessions(CancelToken(), *r.snap, reload).ok());
  r.m.barriers.ExecuteGrant(*r.snap, 4, "reader", 0, PersonGrant(7), "b1");
  r.m.HandleDeviceReport(41, Reported({}, {}, "offline"));
  r.pub.Clear();
  for (int64_t at : {20001, 40000, 90000, 200000}) {
    r.At(at);
    r.m.barriers.ProcessTimers();
  }
  EXPECT_EQ(r.m.barriers.CurrentState(4).state, "safety_hold");
  EXPECT_EQ(r.pub.Lifecycle("safety_hold_started").size(), 1u);
  EXPECT_EQ(OffsSent(r, 40, 1), 0u) << "a close onto an unknown contact";
  r.m.HandleDeviceReport(41, Reported({}, {{"1", true}}));
  EXPECT_EQ(r.m.barriers.CurrentState(4).state, "closing");
  EXPECT_EQ(OffsSent(r, 40, 1), 1u);
}

}  // namespace
}  // namespace acs::behavior::runtime
