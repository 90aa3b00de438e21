/*
 * Turns the loose component and binding lists of a snapshot into typed per-object records, in one
 * pass over access_objects with a branch per handler. The slot-0 reader and relay of an object are
 * picked first, because the door record and the cabinet fallback reuse them; then its components
 * are walked, each is paired with its binding, and its role, direction or side decides which slot
 * it fills. The result maps are cleared up front, so a second run on the same snapshot replaces
 * the records instead of adding to them. An object with another handler gets no record beyond its
 * reader and relay entries.
 */
#include "svc_behavior/internal/runtime/compile.h"

#include <algorithm>

#include "common/text/text.h"

namespace acs::behavior::runtime {

namespace {

// Props that are not an object, a missing key and a value that is not a string read as "", so
// callers can compare the result without further checks.
std::string TextProp(const Json& props, const char* key) {
  if (!props.is_object()) return "";
  auto it = props.find(key);
  return it != props.end() && it->is_string() ? Trim(it->get<std::string>()) : "";
}

OptBinding BindingOf(const std::vector<Binding>& bindings, const std::string& type, int64_t no) {
  for (const auto& b : bindings)
    if (text::EqualFold(b.component_type, type) && b.component_acc_obj_no == no) return b;
  return std::nullopt;
}

bool IsType(const Component& c, const char* type) {
  return text::EqualFold(Trim(c.component_type), type);
}

// Unlike InOutSlot, this keeps a contact whose direction is neither "in" nor "out": a missing
// direction arrives as "" and fills `single`.
void PassageSlot(const std::string& direction, const OptBinding& b, OptBinding& single,
                 OptBinding& in, OptBinding& out) {
  (direction == "in" ? in : direction == "out" ? out : single) = b;
}

// A component of one direction: "in" or "out"; any other direction binds nothing.
void InOutSlot(const std::string& direction, const OptBinding& b, OptBinding& in, OptBinding& out) {
  if (direction == "in") in = b;
  if (direction == "out") out = b;
}

// Calls `fn(component, binding, role, direction)` for each component that has a binding.
template <typename Fn>
void ForEachBound(const std::vector<Component>& components, const std::vector<Binding>& bindings,
                  Fn fn) {
  for (const auto& c : components) {
    OptBinding b = BindingOf(bindings, c.component_type, c.component_acc_obj_no);
    if (!b) continue;
    // The direction is lower-cased but the role is not, so "IN" matches "in" while a role
    // "Passage" would not match "passage".
    fn(c, b, TextProp(c.props, "role"), text::ToLower(TextProp(c.props, "direction")));
  }
}

}  // namespace

void CompileBindings(Snapshot& snap) {
  snap.reader_by_ao.clear();
  snap.relay_by_ao.clear();
  snap.doors.clear();
  snap.turnstiles.clear();
  snap.barriers.clear();
  snap.cabinets.clear();
  static const std::vector<Component> kNoComponents;
  static const std::vector<Binding> kNoBindings;
  for (const auto& [ao, object] : snap.access_objects) {
    auto bit = snap.bindings_by_ao.find(ao);
    const auto& bindings = bit == snap.bindings_by_ao.end() ? kNoBindings : bit->second;
    auto cit = snap.components_by_ao.find(ao);
    const auto& components = cit == snap.components_by_ao.end() ? kNoComponents : cit->second;
    OptBinding reader, relay;
    for (const auto& b : bindings) {
      if (b.component_acc_obj_no != 0) continue;
      // The `!reader` test makes the first match win: with slot-0 readers on devices 7 and 3, in
      // that order, device 7 is taken.
      if (text::EqualFold(b.component_type, "reader") && !reader) reader = b;
      if (text::EqualFold(b.component_type, "relay") && !relay) relay = b;
    }
    if (reader) snap.reader_by_ao[ao] = *reader;
    if (relay) snap.relay_by_ao[ao] = *relay;
    std::string handler = snap.Handler(ao);

    if (handler == "door") {
      DoorBindings d;
      d.access_object = object;
      d.reader = reader;
      d.lock_relay = relay;
      for (const auto& c : components) {
        std::string role = TextProp(c.props, "role");
        // Door slots go by role alone; the component type serves just to find the binding. Reader
        // and lock roles yield no slot here, since those two come from slot 0 above.
        OptBinding* slot = role == "doorClosed"      ? &d.door_contact
                           : role == "exitButton"    ? &d.exit_button
                           : role == "emergencyOpen" ? &d.emergency_open
                                                     : nullptr;
        if (!slot) continue;
        // A later component with the same role replaces the earlier one.
        if (OptBinding b = BindingOf(bindings, c.component_type, c.component_acc_obj_no)) *slot = b;
      }
      snap.doors[ao] = d;
    } else if (handler == "turnstile") {
      TurnstileBindings t;
      t.access_object = object;
      // Anything but "dual" means "single" here, a missing property included. The barrier branch
      // differs: a missing property means "dual" there, while an unknown value still gives
      // "single".
      t.passage_sensor_mode =
          StringProp(object.props, "passageSensorMode", "") == "dual" ? "dual" : "single";
      ForEachBound(components, bindings,
                   [&](const Component& c, const OptBinding& b, const std::string& role,
                       const std::string& dir) {
                     if (IsType(c, "reader")) InOutSlot(dir, b, t.reader_in, t.reader_out);
                     if (IsType(c, "relay")) InOutSlot(dir, b, t.relay_in, t.relay_out);
                     if (IsType(c, "contact") && role == "passage")
                       PassageSlot(dir, b, t.passage_contact, t.passage_contact_in,
                                   t.passage_contact_out);
                   });
      snap.turnstiles[ao] = t;
    } else if (handler == "barrier") {
      BarrierBindings r;
      r.access_object = object;
      std::string drive = StringProp(object.props, "driveMode", "pulse");
      // An unknown drive mode such as "swing" falls back to "pulse", so the record holds one of
      // three known values.
      r.drive_mode = drive == "hold" || drive == "open_close" ? drive : "pulse";
      r.passage_sensor_mode =
          StringProp(object.props, "passageSensorMode", "dual") == "dual" ? "dual" : "single";
      ForEachBound(components, bindings,
                   [&](const Component& c, const OptBinding& b, const std::string& role,
                       const std::string& dir) {
                     if (IsType(c, "reader")) InOutSlot(dir, b, r.reader_in, r.reader_out);
                     if (IsType(c, "relay") && role == "drive") r.drive = b;
                     if (IsType(c, "relay") && role == "driveClose") r.drive_close = b;
                     if (IsType(c, "contact") && role == "safety") r.safety = b;
                     if (IsType(c, "contact") && role == "barrierClosed") r.closed_contact = b;
                     if (IsType(c, "contact") && role == "passage")
                       PassageSlot(dir, b, r.passage_contact, r.passage_contact_in,
                                   r.passage_contact_out);
                   });
      snap.barriers[ao] = r;
    } else if (handler == "cabinet") {
      CabinetBindings cab;
      cab.access_object = object;
      // `components` refers into the snapshot, so a copy is sorted and the stored order stays as
      // it was. The sorted order decides both the order of the sides and which of two components
      // with the same role wins.
      std::vector<Component> sorted = components;
      std::stable_sort(sorted.begin(), sorted.end(), [](const Component& a, const Component& b) {
        std::string ta = text::ToLower(Trim(a.component_type)),
                    tb = text::ToLower(Trim(b.component_type));
        return ta != tb ? ta < tb : a.component_acc_obj_no < b.component_acc_obj_no;
      });
      std::vector<std::string> codes;
      for (const auto& c : sorted) {
        std::string code = text::ToLower(TextProp(c.props, "side"));
        // A code is added at its first appearance in sorted order, so "Rear" and "rear" give one
        // side and its position does not depend on how the components were listed.
        if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end())
          codes.push_back(code);
      }
      // A side holds the components with its code; the default side those without a code.
      auto fill = [&](CabinetSideBindings& side) {
        for (const auto& c : sorted) {
          if (text::ToLower(TextProp(c.props, "side")) != side.side) continue;
          OptBinding b = BindingOf(bindings, c.component_type, c.component_acc_obj_no);
          if (!b) continue;
          std::string role = TextProp(c.props, "role");
          // Reader and relay keep the first match in sorted order, while the contacts below take
          // the last. With lock relays on slots 0 and 1 of one side slot 0 wins; with doorClosed
          // contacts on slots 1 and 2 slot 2 wins.
          if (IsType(c, "reader") && role == "read" && !side.reader) side.reader = b;
          if (IsType(c, "relay") && role == "lock" && !side.lock_relay) side.lock_relay = b;
          if (IsType(c, "contact") && role == "handleClosed") side.handle_contact = b;
          if (IsType(c, "contact") && role == "doorClosed") side.door_contact = b;
        }
      };
      for (const auto& code : codes) {
        CabinetSideBindings side;
        side.side = code;
        fill(side);
        cab.sides.push_back(side);
      }
      // The fallback to the object's slot-0 reader and relay applies just when no component names
      // a side. A named side that lacks a reader stays without one.
      if (cab.sides.empty()) {
        fill(cab.default_side);
        if (!cab.default_side.reader) cab.default_side.reader = reader;
        if (!cab.default_side.lock_relay) cab.default_side.lock_relay = relay;
      } else {
        // A copy, not a reference: changing sides[0] afterwards would not change the default side.
        cab.default_side = cab.sides.front();
      }
      snap.cabinets[ao] = cab;
    }
  }
}

}  // namespace acs::behavior::runtime
