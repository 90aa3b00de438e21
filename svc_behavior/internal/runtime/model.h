// The records the access-object state machines work on: the compiled configuration snapshot the
// behaviour engine hands them (access objects, components, bindings and the per-family binding
// records), access decisions, passage grants and confirmed passages, operator modes, back-end
// sessions and the effective device states published by the OSDP service.
//
// Times are Unix milliseconds of the service clock; optional values tell absent from zero.
// Everything here is a plain value type, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/aosession/session.h"
#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_behavior/internal/runtime/frozen_map.h"

namespace acs::behavior::runtime {

using json::Json;
using OptMs = std::optional<int64_t>;

std::string Trim(std::string_view s);
std::string TrimLower(std::string_view s);

// ---- Configuration snapshot ------------------------------------------------------------------

struct AccessObject {
  int64_t access_object_id = 0;
  std::string type;
  std::string name;
  bool enabled = true;
  std::string status;
  std::string direction_mode;
  Json props;  // a JSON object, or null when the object has no props
};

struct Component {
  int64_t access_object_id = 0;
  std::string component_type;
  int64_t component_acc_obj_no = 0;
  Json props;  // "role", "direction", "side"
};

// A device input or output bound to an access-object slot.
struct Binding {
  int64_t device_id = 0;
  std::string component_type;
  int64_t component_dev_no = 0;  // the device's input or output number
  int64_t access_object_id = 0;
  int64_t component_acc_obj_no = 0;  // the slot on the access object
};

using OptBinding = std::optional<Binding>;

// True when b is bound and sits on slot `no`.
inline bool BoundAt(const OptBinding& b, int64_t no) { return b && b->component_acc_obj_no == no; }

struct DoorBindings {
  AccessObject access_object;
  OptBinding reader, lock_relay, door_contact, exit_button, emergency_open;
};

// Passage sensors of a turnstile or barrier: "dual" (one per direction) or another mode (one
// sensor for both directions).
struct PassageSensors {
  std::string mode;
  OptBinding contact, contact_in, contact_out;

  // True when the sensors of the mode are bound.
  bool Sensored() const;
  // The side ("in", "out" or "both") of the sensor on slot `no`, or "" when it is none.
  std::string SensorSide(int64_t no) const;
};

struct TurnstileBindings {
  AccessObject access_object;
  std::string passage_sensor_mode = "single";
  OptBinding reader_in, reader_out, relay_in, relay_out;
  OptBinding passage_contact, passage_contact_in, passage_contact_out;

  PassageSensors Sensors() const {
    return {passage_sensor_mode, passage_contact, passage_contact_in, passage_contact_out};
  }
};

struct BarrierBindings {
  AccessObject access_object;
  std::string drive_mode = "pulse";  // "pulse", "hold" or "open_close"
  std::string passage_sensor_mode = "dual";
  OptBinding reader_in, reader_out, drive, drive_close, safety, closed_contact;
  OptBinding passage_contact, passage_contact_in, passage_contact_out;

  PassageSensors Sensors() const {
    return {passage_sensor_mode, passage_contact, passage_contact_in, passage_contact_out};
  }
};

struct CabinetSideBindings {
  std::string side;
  OptBinding reader, lock_relay, handle_contact, door_contact;
};

struct CabinetBindings {
  AccessObject access_object;
  CabinetSideBindings default_side;
  std::vector<CabinetSideBindings> sides;

  // `sides`, or only the default side when there are none.
  std::vector<CabinetSideBindings> SideList() const;
  bool TwoSided() const { return sides.size() > 1; }
  // The code of the first side whose reader sits on `slot`, else the default side's code.
  std::string SideOfReader(int64_t slot) const;
  // The side with that code, or an empty side.
  CabinetSideBindings SideByCode(std::string_view code) const;
  // Role "handle" or "door" and the side of the contact on `slot`; nullopt when none.
  std::optional<std::pair<std::string, std::string>> ContactRoleAndSide(int64_t slot) const;
};

struct PermPerson {
  int64_t person_id = 0;
  std::string display_name;
  bool can_escort = false;
};

// One compiled configuration, built whole at a reload and never changed afterwards.
struct Snapshot {
  std::string controller_serial;
  std::map<int64_t, AccessObject> access_objects;
  std::map<int64_t, std::vector<Component>> components_by_ao;
  std::map<int64_t, std::vector<Binding>> bindings_by_ao;
  std::map<int64_t, Binding> reader_by_ao, relay_by_ao;
  std::map<int64_t, std::string>
      handler_by_ao;  // "door", "static", "barrier", "cabinet", "turnstile"
  std::map<int64_t, DoorBindings> doors;
  std::map<int64_t, TurnstileBindings> turnstiles;
  std::map<int64_t, BarrierBindings> barriers;
  std::map<int64_t, CabinetBindings> cabinets;
  FrozenMap<int64_t, PermPerson> persons;  // the permission slice's persons by id

  std::string Handler(int64_t ao) const;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// The object and its relay binding; errors "snapshot unavailable", "access object not found",
// "relay binding not found".
Result<std::pair<AccessObject, Binding>> EnsureAOAction(const Snapshot* snap, int64_t ao);

// ---- Decisions ---------------------------------------------------------------------------------

struct DecisionPerson {
  int64_t person_id = 0;
  std::string display_name;
};
struct DecisionIdentifier {
  int64_t identifier_id = 0;
  std::string kind;  // the identifier's kind as the slice gives it
};
struct DecisionPass {
  int64_t pass_id = 0;
  std::string number;
  std::string time_mode;
};

// The outcome of one access attempt.
struct Decision {
  bool granted = false;
  std::string result;
  std::string reason_code;
  std::optional<DecisionIdentifier> identifier;
  std::optional<DecisionPerson> person;
  std::optional<DecisionPass> pass;
  std::string time_mode, matched_via, description, card_code;
  bool second_factor_required = false;
  bool escort_required = false;
  std::optional<int64_t> escort_person_id;
  std::string escort_person_label;
  // The card the escort or the sponsoring host presented for this passage: the grant rests on
  // it as much as on the holder's own card.
  std::string escort_card_code;
  // The holder passes on a sponsoring host's pass, not on a pass of their own.
  bool sponsored = false;
  std::string apb_perimeter, apb_direction;
  std::string apb_soft_violation;  // "apb_violation" or "apb_no_entry" of a soft perimeter
  std::vector<std::string> condition_sets, condition_clears, quota_spend_rules;
  std::string quota_spend_direction;
  std::vector<std::string> presence_zones;
  std::string presence_direction;
  bool duress = false;
  std::string severity;
  bool alarm = false;
  // The live checks that failed open (their read failed within the decision's time), each named
  // with its error: the grant stands, and its record says so.
  std::vector<std::string> skipped_checks;
};

Decision DirectControlDecision();
Decision FailedDispatchDecision();  // "error", "error.command_dispatch_failed"
bool IsRegistrationDecision(const Decision& d);
// The escort's trimmed display name, or "персона <id>" when it is empty.
std::string EscortLabel(const PermPerson& escort);
Decision EscortGrantDecision(const PermPerson* escort, Decision d);
Decision EscortDenyDecision(Decision d, std::string reason_code);
// A guest passing on the host pass `guest_pass`, with the host as escort (stamps kept).
Decision SponsorPassGrantDecision(Decision d, const DecisionPass& guest_pass,
                                  const PermPerson* host);
// Empties the anti-passback, condition and quota-spend stamps (not the presence stamps).
void ClearPassageStamps(Decision& d);

// The record with its keys set: the object id, the trimmed controller serial (`serial` when the
// record has none) and the trimmed state ("idle" when it has none).
template <class Record>
Record NormalizeRecordKeys(const std::string& serial, int64_t ao, Record s) {
  s.access_object_id = ao;
  s.controller_serial = Trim(s.controller_serial);
  if (s.controller_serial.empty()) s.controller_serial = Trim(serial);
  s.state = Trim(s.state);
  if (s.state.empty()) s.state = "idle";
  return s;
}

// Replaces the person, identifier and pass fields of a record by those the decision names (the
// labels of identifier and pass stay empty).
template <class Record>
void StampDecisionIdentity(Record& r, const Decision& d) {
  r.person_id.reset();
  r.person_label.clear();
  r.identifier_id.reset();
  r.identifier_label.clear();
  r.pass_id.reset();
  r.pass_label.clear();
  if (d.person) {
    r.person_id = d.person->person_id;
    r.person_label = Trim(d.person->display_name);
  }
  if (d.identifier) r.identifier_id = d.identifier->identifier_id;
  if (d.pass) r.pass_id = d.pass->pass_id;
}

// ---- Passages --------------------------------------------------------------------------------

// The grant of one passage side ("idle"/"unlock_active" for a turnstile side, "grant_active" for a
// barrier).
struct PassageGrant {
  std::string state;
  std::string session_id;
  OptMs granted_at_ms, grant_expires_at_ms;
  std::string actor_type, reason_code, matched_via, time_mode;
  std::optional<int64_t> person_id;
  std::string person_label;
  std::optional<int64_t> identifier_id;
  std::optional<int64_t> pass_id;
  std::string pass_label;
  std::string apb_perimeter, apb_direction;
  std::vector<std::string> condition_sets, condition_clears, quota_spend_rules;
  std::string quota_spend_direction;
  std::vector<std::string> presence_zones;
  std::string presence_direction;
  bool passage_confirmed = false;
};

PassageGrant PassageGrantFromDecision(std::string state, std::string session_id, int64_t now_ms,
                                      int64_t window_ms, const Decision& d);

// The progress of a dual-sensor passage: both sensors occupied one after the other, then free.
struct PassageSequence {
  std::string first, second;
  bool in_held = false, out_held = false;

  void Reset() { *this = PassageSequence{}; }
  // Feeds one edge; returns the direction of a completed passage, else "".
  std::string Observe(std::string_view side, bool asserted);
};

struct ConfirmedPassage {
  int64_t access_object_id = 0;
  std::string session_id;
  std::optional<int64_t> pass_id, person_id;
  std::string apb_perimeter, apb_direction;
  std::vector<std::string> condition_sets, condition_clears, quota_spend_rules;
  std::string quota_spend_direction;
  std::vector<std::string> presence_zones;
  std::string presence_direction;
};

ConfirmedPassage PassageConsumerFromGrant(int64_t ao, std::string_view sensed_direction,
                                          const PassageGrant& g);
ConfirmedPassage PassageFromDecision(int64_t ao, const std::string& session_id, const Decision& d);
// "passage_extra", "passage_without_grant", "passage_direction_mismatch" or "".
std::string PassageJournalEvent(std::string_view sensed, std::string_view grant_direction,
                                bool spent_grant_live);

// ---- Operator modes and back-end sessions
// ----------------------------------------------------------

struct AOModeState {
  int64_t access_object_id = 0;
  std::string status, mode, mode_ru, importance;
  std::string
      session_type;  // "door_blocked", "door_hold_open", "cabinet_blocked", "cabinet_hold_open"
  std::string session_id;
  OptMs until_ms;
  bool persistent = false;
};

AOModeState NormalizeAOModeState(AOModeState m);

// The back end's access-object session.
using AOSession = aosession::AOSession;

// ---- Effective device states -------------------------------------------------------------------

struct EffectiveDeviceState {
  std::string comm;
  std::map<std::string, bool> inputs, outputs;
};

struct ParsedDeviceState {
  int64_t device_id = 0;
  EffectiveDeviceState state;
};

// The retained effective state of one device; nullopt when the message is unusable.
std::optional<ParsedDeviceState> ParseEffectiveDeviceStateMessage(std::string_view topic,
                                                                  std::string_view payload);

// The level of input `no` of device `device` among `seen`; nullopt when unknown.
std::optional<bool> InputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                               const OptBinding& b);
// The level of an input binding as an online device reports it; nullopt when the device was not
// seen, is not online, or reports no such input.
std::optional<bool> OnlineInputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                                     const OptBinding& b);
// The output level of an output binding as an online device reports it; nullopt when the device
// was not seen, is not online, or reports no such output.
std::optional<bool> OnlineOutputLevel(const std::map<int64_t, EffectiveDeviceState>& seen,
                                      const OptBinding& b);

// ---- Props -------------------------------------------------------------------------------------

// Trimmed, lower-cased text; `fallback` for an absent key, another kind or blank text.
std::string StringProp(const Json& props, std::string_view key, std::string_view fallback);
// A JSON number truncated toward zero; `fallback` for anything else.
int64_t Int64Prop(const Json& props, std::string_view key, int64_t fallback);
// A JSON boolean; false for anything else.
bool BoolProp(const Json& props, std::string_view key);
// A yes/no flag with its default text.
bool YesProp(const Json& props, std::string_view key, std::string_view fallback);
// The value held to the bounds that the object's type declares for the param `key` (the built-in
// type definitions, common/aotypes); as it is when the type declares none.
int64_t HeldToTypeBounds(const AccessObject& ao, std::string_view key, int64_t value);
// A param of seconds in milliseconds, with the rule "below 0 gives the default", held to the
// bounds of the object's type.
int64_t SecondsPropMs(const AccessObject& ao, std::string_view key, int64_t default_sec);

// A "value" member read as a boolean: a bool as it is, a number true when not zero.
std::optional<bool> BoolFromAny(const Json& v);
std::optional<bool> EventValue(const Json& data);

// Unlock time of a grant: "localUnlockTimeSec" (or "remoteUnlockTimeSec" for a remote unlock of
// an object that is not a door) in ms; absent, another kind or a negative value give 5000.
int64_t UnlockDurationMs(bool remote, const AccessObject& ao);

std::string Trim(std::string_view s);
std::string TrimLower(std::string_view s);

}  // namespace acs::behavior::runtime
