// The permission slice of one controller ("permSlice.v2") as the behaviour engine reads it: the
// persons, identifiers and passes with their links, time profiles, per-object meta and the
// production-calendar window, indexed for the card decision. Built once per download and never
// changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_behavior/internal/runtime/frozen_map.h"

namespace acs::behavior::engine {

struct SliceIdentifier {
  int64_t identifier_id = 0;
  std::optional<int64_t> person_id;
  std::string state, kind, valid_from, valid_to;
};

// A second factor of a person: an Argon2id verifier of its secret.
struct AuthFactor {
  std::string factor_type, algorithm, verifier, salt, status;
  int64_t pin_length = 0;
};

struct SlicePerson {
  int64_t person_id = 0;
  std::string state, display_name, kind;
  bool requires_escort = false, can_escort = false;
  runtime::FrozenMap<std::string, AuthFactor> auth_factors;  // by factor type ("pin")
};

struct SlicePass {
  int64_t pass_id = 0;
  int64_t person_id = 0;
  std::string state, number, valid_from, valid_to, time_mode;
  bool ignore_time = false;
  std::optional<int64_t> remaining_uses;
  std::optional<int64_t> escort_host_person_id;
};

struct TimeProfiles {
  std::string normal, short_day, extended;
};

struct AOMeta {
  std::string identification_mode, runtime_handler, mode_model;
  bool use_production_calendar = false;
  bool deny_under_duress = false;
};

// The anti-passback policy of a perimeter.
struct Perimeter {
  std::string mode;  // "soft" keeps the grant; anything else denies
  int64_t repeat_entry_cooldown_sec = 0, auto_clear_after_sec = 0;
  std::optional<bool> deny_internal_exit;  // absent counts as true
};

struct ConditionPolicy {
  std::string label;
  int64_t ttl_sec = 0;
  std::string set_on, clear_on;
};

struct PermSlice {
  std::string schema, controller_serial;
  int64_t version = 0;
  // Keys "<type>|<code>"; card codes are held in lower case so that a read in any letter case
  // finds its card.
  // The tables with an entry per person, pass or identifier are FrozenMaps: a site's slice is
  // kept at about the size of its entries.
  runtime::FrozenMap<std::string, SliceIdentifier> identifiers_by_code;
  runtime::FrozenMap<int64_t, SlicePerson> persons;
  runtime::FrozenMap<int64_t, SlicePass> passes;
  runtime::FrozenMap<int64_t, std::vector<int64_t>> person_to_pass_ids, pass_to_identifier_ids,
      pass_to_access_object_ids;
  std::unordered_map<std::string, std::vector<int64_t>> pass_to_ao_components;  // "<pass>:<ao>"
  runtime::FrozenMap<int64_t, std::vector<std::string>> pass_to_tag_ids, pass_routes;
  // pass id -> tag -> access-object type -> access class
  std::unordered_map<int64_t, std::map<std::string, std::map<std::string, std::string>>>
      pass_tag_access_classes;
  std::unordered_map<std::string, std::vector<int64_t>> tag_to_access_object_ids, ao_routes;
  std::map<std::string, TimeProfiles> time_profiles;  // decimal access-object id -> profiles
  std::unordered_map<int64_t, AOMeta> ao_meta;
  std::vector<std::pair<std::string, std::string>> calendar_window;  // (date, type)
  // Live policies: by access-object id the perimeters it guards, the conditions it sets or
  // clears, requires absent or present, the quota rules a passage spends; by zone the objects of a
  // presence zone; by person the zones the person belongs to.
  std::unordered_map<int64_t, std::vector<std::string>> ao_perimeters, ao_condition_sets,
      ao_condition_requires_absent, ao_condition_requires_present, ao_quota_spend;
  std::map<std::string, Perimeter> perimeters;
  std::map<std::string, ConditionPolicy> conditions;
  std::map<std::string, std::vector<int64_t>> ao_presence;
  std::unordered_map<int64_t, std::vector<std::string>> person_presence;

  const AOMeta* Meta(int64_t ao) const;
};

// Reads the slice document. Errors: "json: cannot decode permission slice: not an object",
// "permSlice timeProfile idx %d out of range (pool=%d) for key %q".
Result<PermSlice> ParsePermSlice(const json::Json& doc);

// Reads the slice from its JSON text (the first value of it) without building the document's
// tree: the same slice and errors as ParsePermSlice of the text's tree, and the JSON reader's
// errors for text that is not JSON. Memory stays near the slice's own size; a document whose maps
// name one member twice is read through the tree instead.
Result<PermSlice> ParsePermSliceText(std::string_view text);

// Lenient member readers of the documents the engine reads: a JSON number truncated toward zero
// (nullopt / 0 for anything else), a JSON string (empty for anything else).
std::optional<int64_t> MemberOptInt(const json::Json& obj, const char* key);
int64_t MemberInt(const json::Json& obj, const char* key);
std::string MemberText(const json::Json& obj, const char* key);

// The card key of a read or an enrolled code: "card|" and the trimmed, lower-cased code.
std::string CardKey(std::string_view code);

}  // namespace acs::behavior::engine
