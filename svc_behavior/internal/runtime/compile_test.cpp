/*
 * Checks CompileBindings on small snapshots built by hand, one test per group of handlers. Builder
 * fills the input maps for an object, the test runs the compile once, and the expectations then
 * read the records back, mostly by component_dev_no, since each binding in a group carries a
 * number that tells it apart. The inputs deliberately mix letter case, stray blanks, repeated
 * roles and components without bindings, so changing a matching rule in the compile step shows up
 * here.
 */
#include "svc_behavior/internal/runtime/compile.h"

#include <gtest/gtest.h>

#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace testing;

// Collects the objects of one test. CompileBindings must be called after the last Add, because Add
// writes just the input maps and derives nothing.
struct Builder {
  Snapshot snap;
  void Add(int64_t ao, const std::string& handler, std::vector<Component> comps,
           std::vector<Binding> binds, Json props = Json::object()) {
    snap.access_objects[ao] = Object(ao, handler, std::move(props));
    snap.handler_by_ao[ao] = handler;
    // Components and bindings are stored in the order given, which matters: the door test relies
    // on list order to decide which binding and which repeated role wins.
    snap.components_by_ao[ao] = std::move(comps);
    snap.bindings_by_ao[ao] = std::move(binds);
  }
};

TEST(CompileBindings, DoorSlotsComeFromTheComponentRoles) {
  Builder s;
  // Slots 2, 4 and 5 share the role doorClosed. Slot 2 sets output number 5, slot 4 replaces it
  // with 6, and slot 5 has no binding and is skipped, so 6 remains. Slot 3 has no binding either,
  // which leaves emergency_open empty.
  s.Add(1, "door",
        {Comp(1, "reader", 0, {{"role", "read"}}), Comp(1, "relay", 0, {{"role", "lock"}}),
         Comp(1, "contact", 1, {{"role", " exitButton "}}),
         Comp(1, "contact", 2, {{"role", "doorClosed"}}),
         Comp(1, "contact", 3, {{"role", "emergencyOpen"}}),
         Comp(1, "contact", 4, {{"role", "doorClosed"}}),
         Comp(1, "contact", 5, {{"role", "doorClosed"}}),
         Comp(1, "contact", 6, {{"role", "ExitButton"}})},
        {Bind(7, "Reader", 1, 1, 0), Bind(6, "reader", 3, 1, 0), Bind(8, "relay", 1, 1, 0),
         Bind(9, "relay", 2, 1, 0), Bind(8, "CONTACT", 4, 1, 1), Bind(8, "contact", 5, 1, 2),
         Bind(8, "contact", 6, 1, 4), Bind(8, "contact", 7, 1, 6)});
  CompileBindings(s.snap);
  const DoorBindings& d = s.snap.doors.at(1);
  EXPECT_EQ(d.reader->device_id, 7) << "the first reader binding of slot 0";
  EXPECT_EQ(s.snap.reader_by_ao.at(1).device_id, 7);
  EXPECT_EQ(d.lock_relay->device_id, 8) << "the first relay binding of slot 0";
  EXPECT_EQ(d.lock_relay->component_dev_no, 1);
  EXPECT_EQ(s.snap.relay_by_ao.at(1).device_id, 8);
  // Slot 1 carries " exitButton " with blanks and is trimmed to a match, giving number 4; slot 6
  // carries "ExitButton", which matches no role, so its number 7 must not replace the 4.
  EXPECT_EQ(d.exit_button->component_dev_no, 4) << "a role is matched in its own letter case";
  EXPECT_EQ(d.door_contact->component_dev_no, 6)
      << "a later component with the same role replaces the earlier; one without a binding changes "
         "nothing";
  EXPECT_FALSE(d.emergency_open.has_value()) << "a component without a binding fills nothing";
  EXPECT_TRUE(s.snap.turnstiles.empty());
}

TEST(CompileBindings, TurnstileAndBarrierSlotsAndModes) {
  Builder s;
  // The reader direction "IN" must land in reader_in, which proves the lower-casing. No relay has
  // direction "out", so relay_out has to stay empty rather than borrow the "in" relay.
  s.Add(2, "turnstile",
        {Comp(2, "reader", 0, {{"direction", "IN"}}), Comp(2, "reader", 1, {{"direction", "out"}}),
         Comp(2, "relay", 0, {{"direction", "in"}}),
         Comp(2, "contact", 2, {{"role", "passage"}, {"direction", "in"}}),
         Comp(2, "contact", 3, {{"role", "passage"}, {"direction", "out"}})},
        {Bind(1, "reader", 1, 2, 0), Bind(1, "reader", 2, 2, 1), Bind(2, "relay", 1, 2, 0),
         Bind(3, "contact", 1, 2, 2), Bind(3, "contact", 2, 2, 3)},
        {{"passageSensorMode", "dual"}});
  // The passage contact on slot 4 has no direction, so it is expected in the single
  // passage_contact and not in the in or out slot.
  s.Add(3, "barrier",
        {Comp(3, "relay", 0, {{"role", "drive"}}), Comp(3, "relay", 1, {{"role", "driveClose"}}),
         Comp(3, "contact", 2, {{"role", "safety"}}),
         Comp(3, "contact", 3, {{"role", "barrierClosed"}}),
         Comp(3, "contact", 4, {{"role", "passage"}})},
        {Bind(5, "relay", 1, 3, 0), Bind(5, "relay", 2, 3, 1), Bind(6, "contact", 1, 3, 2),
         Bind(6, "contact", 2, 3, 3), Bind(6, "contact", 3, 3, 4)},
        {{"driveMode", " Hold "}, {"passageSensorMode", "single"}});
  // A barrier without components or bindings still gets a record, here used to read the defaults:
  // "swing" becomes "pulse" and the missing sensor mode becomes "dual".
  s.Add(4, "barrier", {}, {}, {{"driveMode", "swing"}});
  CompileBindings(s.snap);
  const TurnstileBindings& t = s.snap.turnstiles.at(2);
  EXPECT_EQ(t.passage_sensor_mode, "dual");
  EXPECT_EQ(t.reader_in->component_dev_no, 1);
  EXPECT_EQ(t.reader_out->component_dev_no, 2);
  EXPECT_TRUE(t.relay_in.has_value());
  EXPECT_FALSE(t.relay_out.has_value());
  EXPECT_TRUE(t.Sensors().Sensored());
  const BarrierBindings& b = s.snap.barriers.at(3);
  // The property was given as " Hold ", so this also pins that blanks and letter case in the drive
  // mode do not matter.
  EXPECT_EQ(b.drive_mode, "hold");
  EXPECT_EQ(b.passage_sensor_mode, "single");
  EXPECT_EQ(b.drive->component_dev_no, 1);
  EXPECT_EQ(b.drive_close->component_dev_no, 2);
  EXPECT_EQ(b.safety->component_dev_no, 1);
  EXPECT_EQ(b.closed_contact->component_dev_no, 2);
  EXPECT_EQ(b.passage_contact->component_dev_no, 3);
  EXPECT_EQ(s.snap.barriers.at(4).drive_mode, "pulse");
  EXPECT_EQ(s.snap.barriers.at(4).passage_sensor_mode, "dual");
}

TEST(CompileBindings, CabinetSides) {
  Builder s;
  // The rear reader is listed first on purpose. After sorting by type and slot the contacts lead,
  // and contact 0 is on the front, so the sides come out as front, then rear.
  s.Add(5, "cabinet",
        {Comp(5, "reader", 1, {{"role", "read"}, {"side", "Rear"}}),
         Comp(5, "reader", 0, {{"role", "read"}, {"side", "front"}}),
         Comp(5, "relay", 0, {{"role", "lock"}, {"side", "front"}}),
         Comp(5, "relay", 1, {{"role", "lock"}, {"side", "rear"}}),
         Comp(5, "contact", 0, {{"role", "handleClosed"}, {"side", "front"}}),
         Comp(5, "contact", 1, {{"role", "doorClosed"}, {"side", "front"}}),
         Comp(5, "contact", 2, {{"role", "doorClosed"}, {"side", "rear"}}),
         Comp(5, "contact", 3, {{"role", "doorClosed"}})},
        {Bind(1, "reader", 1, 5, 0), Bind(1, "reader", 2, 5, 1), Bind(2, "relay", 1, 5, 0),
         Bind(2, "relay", 2, 5, 1), Bind(3, "contact", 1, 5, 0), Bind(3, "contact", 2, 5, 1),
         Bind(3, "contact", 3, 5, 2), Bind(3, "contact", 4, 5, 3)});
  // This cabinet has no reader or relay component and no side code, so its default side must take
  // both from the slot-0 bindings, number 9 each.
  s.Add(6, "cabinet", {Comp(6, "contact", 1, {{"role", "doorClosed"}})},
        {Bind(1, "reader", 9, 6, 0), Bind(2, "relay", 9, 6, 0), Bind(3, "contact", 7, 6, 1)});
  CompileBindings(s.snap);
  const CabinetBindings& two = s.snap.cabinets.at(5);
  ASSERT_EQ(two.sides.size(), 2u);
  EXPECT_EQ(two.sides[0].side, "front") << "sides in the order of the sorted components";
  EXPECT_EQ(two.sides[1].side, "rear");
  EXPECT_EQ(two.sides[0].handle_contact->component_dev_no, 1);
  EXPECT_EQ(two.sides[0].door_contact->component_dev_no, 2);
  EXPECT_FALSE(two.sides[1].handle_contact.has_value());
  EXPECT_EQ(two.sides[1].door_contact->component_dev_no, 3)
      << "a contact without a side belongs to none";
  EXPECT_EQ(two.sides[1].reader->component_dev_no, 2);
  // With named sides present the default side repeats the first of them.
  EXPECT_EQ(two.default_side.side, "front");
  // The argument is the reader's slot number, not its number on the device: slot 1 is the rear
  // reader, whose component_dev_no is 2.
  EXPECT_EQ(two.SideOfReader(1), "rear");
  EXPECT_EQ(two.ContactRoleAndSide(2)->first, "door");

  const CabinetBindings& one = s.snap.cabinets.at(6);
  EXPECT_TRUE(one.sides.empty());
  EXPECT_EQ(one.default_side.reader->component_dev_no, 9) << "falls back to the object's reader";
  EXPECT_EQ(one.default_side.lock_relay->component_dev_no, 9);
  EXPECT_EQ(one.default_side.door_contact->component_dev_no, 7);
}

}  // namespace
}  // namespace acs::behavior::runtime
