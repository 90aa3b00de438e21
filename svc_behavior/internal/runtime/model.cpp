/*
 * Turns loosely typed JSON and compiled snapshot data into the values the state machines work
 * with, and holds no state of its own. Property readers answer missing or unusable values with a
 * fallback, while level readers answer with an empty optional, so that "unknown" stays apart from
 * "off". A decision is built or rewritten here, becomes a PassageGrant when a passage window
 * opens, and the grant becomes a ConfirmedPassage once somebody is sensed going through; without a
 * grant the decision is converted directly. Device messages are parsed into effective states,
 * which the level functions then look up by binding.
 */
#include "svc_behavior/internal/runtime/model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/aotypes/aotypes.h"
#include "common/text/text.h"

namespace acs::behavior::runtime {

std::string Trim(std::string_view s) { return text::TrimSpace(s); }
std::string TrimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// ---- Props
// ---------------------------------------------------------------------------------------

namespace {

// Answers null for a non-object as well as for a missing key, so callers need no type check of
// their own. The pointer refers into `obj` and is good only while that value lives unchanged.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// A found value is trimmed and lowercased (" Hold " gives "hold"), and a blank one counts as
// missing. The fallback is returned exactly as given, so callers that compare the result should
// pass it in lower case.
std::string StringProp(const Json& props, std::string_view key, std::string_view fallback) {
  const Json* v = Member(props, key);
  if (!v || !v->is_string()) return std::string(fallback);
  std::string s = TrimLower(v->get<std::string>());
  return s.empty() ? std::string(fallback) : s;
}

// Fractions are cut towards zero (2.9 gives 2, -0.5 gives 0). Numbers written as strings are not
// parsed and give the fallback.
int64_t Int64Prop(const Json& props, std::string_view key, int64_t fallback) {
  const Json* v = Member(props, key);
  if (!v || !v->is_number()) return fallback;
  // The JSON library counts unsigned values as integers too, so they are excluded here and get
  // their own range check below.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? fallback
                                                                          : static_cast<int64_t>(u);
  }
  double d = std::trunc(v->get<double>());
  // Converting a NaN, an infinity or a double outside the int64 range is undefined behaviour. The
  // limit sits a little under 2^63 (about 9.223e18), so whatever passes can be cast.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return fallback;
  return static_cast<int64_t>(d);
}

// Only a JSON true counts: 1, "true" and "yes" all read as false.
bool BoolProp(const Json& props, std::string_view key) {
  const Json* v = Member(props, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The fallback decides for a missing, blank or non-string value: with "yes" the property is on
// unless it says otherwise.
bool YesProp(const Json& props, std::string_view key, std::string_view fallback) {
  return StringProp(props, key, fallback) == "yes";
}

// A parameter for which the object's type declares no bounds passes through unchanged.
int64_t HeldToTypeBounds(const AccessObject& ao, std::string_view key, int64_t value) {
  auto bounds = aotypes::IntParamBounds(ao.type, key);
  return bounds ? std::clamp(value, bounds->min, bounds->max) : value;
}

// The default replaces a negative value before the type's bounds apply, so the default is held to
// them too. For -3 with a default of 5 and no bounds the result is 5000. Zero is kept unless the
// bounds raise it; callers that need a positive time must check for it, as UnlockDurationMs does.
int64_t SecondsPropMs(const AccessObject& ao, std::string_view key, int64_t default_sec) {
  int64_t v = Int64Prop(ao.props, key, default_sec);
  if (v < 0) v = default_sec;
  v = HeldToTypeBounds(ao, key, v);
  // Keep absurd values of a param no type bounds from overflowing; a year is beyond any time.
  if (v > 86400LL * 365) v = 86400LL * 365;
  // After the cap the product is at most 31,536,000,000, far inside int64.
  return v * 1000;
}

// Strings, nulls, arrays and objects give no value rather than false. Floats are compared as
// doubles because reading 0.5 as an integer would cut it to 0 and turn it into false.
std::optional<bool> BoolFromAny(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_number()) return v.get<int64_t>() != 0;
  return std::nullopt;
}

std::optional<bool> EventValue(const Json& data) {
  const Json* v = Member(data, "value");
  if (!v) return std::nullopt;
  return BoolFromAny(*v);
}

// The remote time applies only to objects other than doors; a door uses its local time for remote
// unlocks as well. The type is compared without regard to case or surrounding blanks.
int64_t UnlockDurationMs(bool remote, const AccessObject& ao) {
  std::string key = remote && !text::EqualFold(Trim(ao.type), "door") ? "remoteUnlockTimeSec"
                                                                      : "localUnlockTimeSec";
  // A zero or negative time would ask for a lasting output; it takes the default like every other
  // unusable value. An unlock is always a timed output.
  int64_t ms = SecondsPropMs(ao, key, 5);
  return ms > 0 ? ms : 5000;
}

// ---- Snapshot
// ------------------------------------------------------------------------------------

bool PassageSensors::Sensored() const {
  // In "dual" mode one bound contact is not enough, since the direction is told from the pair. Any
  // other mode needs just the single contact.
  if (mode == "dual") return contact_in.has_value() && contact_out.has_value();
  return contact.has_value();
}

// Gives "in" or "out" in dual mode, "both" for the single contact, which cannot tell a direction,
// and an empty string for a contact that is not a passage sensor here.
std::string PassageSensors::SensorSide(int64_t no) const {
  if (mode == "dual") {
    if (BoundAt(contact_in, no)) return "in";
    if (BoundAt(contact_out, no)) return "out";
    return "";
  }
  return BoundAt(contact, no) ? "both" : "";
}

// The list has at least one entry: a cabinet without explicit sides is treated as having its
// default side. It is returned by value, so a reference to an entry must not outlive the list.
std::vector<CabinetSideBindings> CabinetBindings::SideList() const {
  if (!sides.empty()) return sides;
  return {default_side};
}

// A reader bound to no side is attributed to the default side, whereas ContactRoleAndSide reports
// an unknown contact as no match.
std::string CabinetBindings::SideOfReader(int64_t slot) const {
  for (const auto& s : SideList())
    if (BoundAt(s.reader, slot)) return s.side;
  return default_side.side;
}

// The code must match exactly. An unknown one gives a side with no values filled in, not the
// default side.
CabinetSideBindings CabinetBindings::SideByCode(std::string_view code) const {
  for (const auto& s : SideList())
    if (s.side == code) return s;
  return {};
}

// Sides are tried in list order and the handle before the door, so a slot bound to both roles of
// one side reads as "handle".
std::optional<std::pair<std::string, std::string>> CabinetBindings::ContactRoleAndSide(
    int64_t slot) const {
  for (const auto& s : SideList()) {
    if (BoundAt(s.handle_contact, slot)) return std::make_pair(std::string("handle"), s.side);
    if (BoundAt(s.door_contact, slot)) return std::make_pair(std::string("door"), s.side);
  }
  return std::nullopt;
}

std::string Snapshot::Handler(int64_t ao) const {
  auto it = handler_by_ao.find(ao);
  return it == handler_by_ao.end() ? std::string() : it->second;
}

// Object and relay are returned as copies, so the result stays usable after the snapshot is
// replaced. The distinct errors tell a missing snapshot from a missing object or relay.
Result<std::pair<AccessObject, Binding>> EnsureAOAction(const Snapshot* snap, int64_t ao) {
  if (!snap) return FailedPreconditionError("snapshot unavailable");
  auto o = snap->access_objects.find(ao);
  if (o == snap->access_objects.end()) return NotFoundError("access object not found");
  auto r = snap->relay_by_ao.find(ao);
  if (r == snap->relay_by_ao.end()) return NotFoundError("relay binding not found");
  return std::make_pair(o->second, r->second);
}

// ---- Decisions
// -----------------------------------------------------------------------------------

Decision DirectControlDecision() {
  // No person, identifier or pass is filled in, so a PassageGrant made from this decision has the
  // actor type "access".
  Decision d;
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.direct_control";
  d.matched_via = "directControl";
  return d;
}

Decision FailedDispatchDecision() {
  Decision d;
  d.result = "error";
  d.reason_code = "error.command_dispatch_failed";
  return d;
}

// Both the result and the reason code must match; either one alone is not a registration.
bool IsRegistrationDecision(const Decision& d) {
  return Trim(d.result) == "registered" && Trim(d.reason_code) == "access.person_registered";
}

std::string EscortLabel(const PermPerson& escort) {
  std::string label = Trim(escort.display_name);
  return label.empty() ? "персона " + std::to_string(escort.person_id) : label;
}

// Clearing both requirement flags makes the grant final: no second factor or escort is asked for
// again. The pass, time mode and passage stamps of the incoming decision are kept. With a null
// escort its escort fields stay as they came.
Decision EscortGrantDecision(const PermPerson* escort, Decision d) {
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.escort";
  d.second_factor_required = false;
  d.escort_required = false;
  if (escort) {
    d.escort_person_id = escort->person_id;
    d.escort_person_label = EscortLabel(*escort);
  }
  return d;
}

// Removes what the decision gathered on its way to a grant, including the escort and the stamps
// that would otherwise be applied as a passage. Person, identifier and pass stay, so the denial
// still tells whom it concerns.
Decision EscortDenyDecision(Decision d, std::string reason_code) {
  d.granted = false;
  d.result = "denied";
  d.reason_code = std::move(reason_code);
  d.time_mode.clear();
  d.matched_via.clear();
  d.second_factor_required = false;
  d.escort_required = false;
  d.escort_person_id.reset();
  d.escort_person_label.clear();
  d.escort_card_code.clear();
  d.sponsored = false;
  ClearPassageStamps(d);
  return d;
}

// The guest's pass replaces the one in the decision and supplies the time mode, while the host is
// recorded in the escort fields. In contrast, EscortGrantDecision leaves pass and time mode alone.
Decision SponsorPassGrantDecision(Decision d, const DecisionPass& guest_pass,
                                  const PermPerson* host) {
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.escort_sponsored";
  d.sponsored = true;
  d.pass = guest_pass;
  d.time_mode = guest_pass.time_mode;
  d.matched_via.clear();
  d.second_factor_required = false;
  d.escort_required = false;
  if (host) {
    d.escort_person_id = host->person_id;
    d.escort_person_label = EscortLabel(*host);
  }
  return d;
}

// Covers the perimeter, condition and quota stamps; the presence zones and direction are not
// touched.
void ClearPassageStamps(Decision& d) {
  d.apb_perimeter.clear();
  d.apb_direction.clear();
  d.apb_soft_violation.clear();
  d.condition_sets.clear();
  d.condition_clears.clear();
  d.quota_spend_rules.clear();
  d.quota_spend_direction.clear();
}

// ---- Passages
// --------------------------------------------------------------------------------------

PassageGrant PassageGrantFromDecision(std::string state, std::string session_id, int64_t now_ms,
                                      int64_t window_ms, const Decision& d) {
  // The window counts from `now_ms`: a grant at 10000 with a window of 5000 expires at 15000.
  // Stamps are trimmed here so that a blank one is later recognised as empty. Everything is
  // copied, so the grant does not depend on the decision afterwards.
  PassageGrant g;
  g.state = std::move(state);
  g.session_id = std::move(session_id);
  g.granted_at_ms = now_ms;
  g.grant_expires_at_ms = now_ms + window_ms;
  g.actor_type = d.person ? "person" : "access";
  g.reason_code = Trim(d.reason_code);
  g.matched_via = Trim(d.matched_via);
  g.time_mode = Trim(d.time_mode);
  g.apb_perimeter = Trim(d.apb_perimeter);
  g.apb_direction = Trim(d.apb_direction);
  g.quota_spend_direction = Trim(d.quota_spend_direction);
  g.presence_direction = Trim(d.presence_direction);
  g.condition_sets = d.condition_sets;
  g.condition_clears = d.condition_clears;
  g.quota_spend_rules = d.quota_spend_rules;
  g.presence_zones = d.presence_zones;
  if (d.person) {
    g.person_id = d.person->person_id;
    g.person_label = Trim(d.person->display_name);
  }
  if (d.identifier) g.identifier_id = d.identifier->identifier_id;
  if (d.pass) {
    g.pass_id = d.pass->pass_id;
    g.pass_label = Trim(d.pass->number);
  }
  return g;
}

// Tells the direction from the order in which two sensors are first asserted. In on, out on, in
// off, out off gives "in", returned by the last call; the other calls return an empty string. The
// sensors need not overlap: in on, in off, out on, out off also gives "in". Repeated reports of
// one side do not change the order.
std::string PassageSequence::Observe(std::string_view raw_side, bool asserted) {
  std::string side = TrimLower(raw_side);
  if (side != "in" && side != "out") return "";
  bool& held = side == "in" ? in_held : out_held;
  if (asserted) {
    held = true;
    if (first.empty())
      first = side;
    else if (second.empty() && side != first)
      second = side;
    return "";
  }
  held = false;
  // Both sides must have been seen and both be free again, so a person still standing in one
  // sensor has not passed yet.
  if (!first.empty() && !second.empty() && !in_held && !out_held) {
    std::string dir = first;
    Reset();
    return dir;
  }
  return "";
}

ConfirmedPassage PassageConsumerFromGrant(int64_t ao, std::string_view sensed_direction,
                                          const PassageGrant& g) {
  std::string sensed = Trim(sensed_direction);
  // The sensed direction corrects a stamped one but does not create one: stamped "in" and sensed
  // "out" gives "out", while an empty stamp stays empty, so a rule that did not apply to the grant
  // is not given a direction.
  auto dir = [&](const std::string& stamped) {
    std::string s = Trim(stamped);
    return !sensed.empty() && !s.empty() ? sensed : s;
  };
  ConfirmedPassage p;
  p.access_object_id = ao;
  p.session_id = g.session_id;
  p.pass_id = g.pass_id;
  p.person_id = g.person_id;
  p.apb_perimeter = g.apb_perimeter;
  p.apb_direction = dir(g.apb_direction);
  p.condition_sets = g.condition_sets;
  p.condition_clears = g.condition_clears;
  p.quota_spend_rules = g.quota_spend_rules;
  p.quota_spend_direction = dir(g.quota_spend_direction);
  p.presence_zones = g.presence_zones;
  p.presence_direction = dir(g.presence_direction);
  return p;
}

// The counterpart of PassageConsumerFromGrant for a passage with no sensed direction: the stamped
// directions are taken as they are.
ConfirmedPassage PassageFromDecision(int64_t ao, const std::string& session_id, const Decision& d) {
  ConfirmedPassage p;
  p.access_object_id = ao;
  p.session_id = session_id;
  if (d.pass) p.pass_id = d.pass->pass_id;
  if (d.person) p.person_id = d.person->person_id;
  p.apb_perimeter = Trim(d.apb_perimeter);
  p.apb_direction = Trim(d.apb_direction);
  p.condition_sets = d.condition_sets;
  p.condition_clears = d.condition_clears;
  p.quota_spend_rules = d.quota_spend_rules;
  p.quota_spend_direction = Trim(d.quota_spend_direction);
  p.presence_zones = d.presence_zones;
  p.presence_direction = Trim(d.presence_direction);
  return p;
}

// An empty result means there is nothing to journal: no direction was sensed, or it agrees with
// the grant. Sensed "in" against a grant for "out" is a mismatch. Without a grant, a spent one
// that is still live makes the passage an extra one.
std::string PassageJournalEvent(std::string_view sensed_raw, std::string_view grant_raw,
                                bool spent_grant_live) {
  std::string sensed = Trim(sensed_raw), grant = Trim(grant_raw);
  if (sensed.empty()) return "";
  if (grant.empty()) return spent_grant_live ? "passage_extra" : "passage_without_grant";
  if (grant != sensed) return "passage_direction_mismatch";
  return "";
}

// ---- Modes
// -------------------------------------------------------------------------------------------

AOModeState NormalizeAOModeState(AOModeState m) {
  if (m.access_object_id < 1) m.access_object_id = 0;
  if (m.status.empty()) m.status = "idle";
  if (m.mode.empty()) m.mode = "duty";
  if (m.mode_ru.empty()) m.mode_ru = "Дежурный";
  // Importance is matched after trimming and lowercasing (" ALARM" gives "alarm"), and any value
  // outside the three becomes "normal".
  std::string imp = TrimLower(m.importance);
  m.importance = imp == "info" || imp == "warning" || imp == "alarm" ? imp : "normal";
  return m;
}

// ---- Effective device states
// ---------------------------------------------------------------------

std::optional<ParsedDeviceState> ParseEffectiveDeviceStateMessage(std::string_view topic,
                                                                  std::string_view payload) {
  // The topic only has to be non-blank; the device is identified by the payload alone. A wrongly
  // typed field rejects the whole message, while a missing "comm" or "details" is accepted and
  // leaves its part of the state unset.
  if (Trim(topic).empty() || payload.empty()) return std::nullopt;
  auto parsed = json::Parse(payload);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json* body = Member(*parsed, "payload");
  if (!body || !body->is_object()) return std::nullopt;
  const Json* id = Member(*body, "deviceId");
  if (!id || !id->is_number_integer()) return std::nullopt;
  ParsedDeviceState out;
  // Clearing the top bit keeps the cast from producing a negative id; values up to 2^63-1 are
  // unchanged.
  out.device_id = id->is_number_unsigned() ? static_cast<int64_t>(id->get<uint64_t>() & INT64_MAX)
                                           : id->get<int64_t>();
  if (out.device_id < 1) return std::nullopt;
  if (const Json* comm = Member(*body, "comm")) {
    if (!comm->is_string()) return std::nullopt;
    out.state.comm = TrimLower(comm->get<std::string>());
  }
  if (const Json* details = Member(*body, "details")) {
    if (!details->is_object()) return std::nullopt;
    for (auto [key, target] :
         {std::pair{"inputs", &out.state.inputs}, std::pair{"outputs", &out.state.outputs}}) {
      const Json* m = Member(*details, key);
      if (!m) continue;
      if (!m->is_object()) return std::nullopt;
      // A level that cannot be read as on or off is skipped, not stored as false, so the lookups
      // below report it as unknown.
      for (auto it = m->begin(); it != m->end(); ++it)
        if (auto b = BoolFromAny(it.value())) (*target)[it.key()] = *b;
    }
  }
  return out;
}

// Ignores the device's connection, so the level may be the last one known from an offline device.
// Components are keyed by their number as text, such as "1".
std::optional<bool> InputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                               const OptBinding& b) {
  if (!b) return std::nullopt;
  auto dev = seen.find(b->device_id);
  if (dev == seen.end()) return std::nullopt;
  auto in = dev->second.inputs.find(std::to_string(b->component_dev_no));
  if (in == dev->second.inputs.end()) return std::nullopt;
  return in->second;
}

// An offline device's level counts as unknown here. Use this where acting on an old reading would
// be wrong, and InputLevel where the last known one will do.
std::optional<bool> OnlineInputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                                     const OptBinding& b) {
  if (!b) return std::nullopt;
  auto dev = seen.find(b->device_id);
  if (dev == seen.end() || TrimLower(dev->second.comm) != "online") return std::nullopt;
  return InputLevel(seen, b);
}

// The same rule for outputs: no value means unbound, unseen, not online or not reported, and must
// not be taken for "off".
std::optional<bool> OnlineOutputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                                      const OptBinding& b) {
  if (!b) return std::nullopt;
  auto dev = seen.find(b->device_id);
  if (dev == seen.end() || TrimLower(dev->second.comm) != "online") return std::nullopt;
  auto out = dev->second.outputs.find(std::to_string(b->component_dev_no));
  if (out == dev->second.outputs.end()) return std::nullopt;
  return out->second;
}

}  // namespace acs::behavior::runtime
