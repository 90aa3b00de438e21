// The permission slice "permSlice.v2": the one document from which the behaviour service takes
// every access decision of a controller. BuildPermSlice reads the stores into a typed in-memory
// model (nothing is cached between builds, no transaction is held) and writes its hash form once
// through the wire JSON writer (SealPermSlice), keeping the text and its content hash: the reply
// is the same text with its first members (version, contentHash, generatedAt) written anew, so
// the document's text is produced once per build and held until the slice goes.
//
// Member order, map key order (ascending bytes, so decimal ids sort as text) and the omission rules
// are those of the document format. The content hash is the SHA-256 of the document written with
// version 0, empty contentHash and empty generatedAt, without the trailing line feed the HTTP reply
// carries: two slices of the same content have the same hash whatever their version and time.
//
// Grants the slice never gives: a pass of an archived (blacklisted) person admits nowhere (its
// access-object, tag and route lists are empty), and an access object whose stored time profile is
// malformed gets the closed profile for that key (its props undecodable: all three closed), with a
// log line naming the object.
//
// Tags match by one rule everywhere: the keys of tagToAccessObjectIds and the tags of
// passToTagIds and passTagAccessClasses are TagMatchKey texts (trimmed, case-folded).
//
// Builds run concurrently without locks (one build reads on three pooled connections at once); a
// PermSlice is used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/permapi/policy.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

inline constexpr std::string_view kPermSliceSchema = "permSlice.v2";

struct TimeProfiles {
  std::string normal, short_profile, extended;
  friend bool operator==(const TimeProfiles&, const TimeProfiles&) = default;
};

struct AOFeatures {
  bool access_schedule = false, production_calendar = false, anti_passback = false,
       conditional_access = false, component_scoped_grants = false, video_journal = false,
       operator_sessions = false;
  bool Any() const;
};

struct AOMeta {
  std::string identification_mode = "card_only";
  bool deny_under_duress = false;
  bool use_production_calendar = false;
  std::string semantic, passage_sides;
  bool confirmed_passage = false;
  std::string mode_model, runtime_handler;
  AOFeatures features;
};

struct CalendarDay {
  std::string date, type;
};

// The fields of the stored rows that the document carries (props and stamps are not read).
struct SliceIdentifier {
  int64_t identifier_id = 0;
  std::optional<int64_t> person_id;
  std::string state, type, code, kind;
  std::vector<std::string> verification_flags;
  std::optional<std::string> valid_from, valid_to;
};

struct SlicePerson {
  int64_t person_id = 0;
  std::string state, display_name, kind;
  bool requires_escort = false, can_escort = false;
  std::vector<AuthFactorRow> auth_factors;  // factor types ascending
};

struct SlicePass {
  int64_t pass_id = 0, person_id = 0;
  std::string state;
  std::optional<std::string> number, valid_from, valid_to;
  std::string time_mode;
  bool ignore_time = false;
  std::optional<int64_t> quota, remaining_uses, escort_host_person_id;
};

// What one pass may use on this controller.
struct PassGrants {
  std::vector<int64_t> identifier_ids;
  std::vector<int64_t> access_object_ids;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> components;  // scoped links only
  std::vector<std::string> tags;                                     // TagMatchKey texts
  std::map<std::string, AccessClasses> tag_classes;
  std::vector<std::string> routes;
};

// Rows are kept in id order, in flat vectors: a slice of many persons costs a few allocations per
// row, and the writer walks them in the document's text order without building any keyed tree.
struct PermSlice {
  std::string controller_serial;
  int64_t version = 0;
  std::string content_hash;
  std::string generated_at;
  std::vector<SliceIdentifier> identifiers;
  std::vector<std::pair<std::string, size_t>> identifiers_by_code;  // key → index, keys ascending
  std::vector<SlicePerson> persons;                                 // person ids ascending
  std::vector<SlicePass> passes;                                    // pass ids ascending
  std::vector<PassGrants> grants;                                   // beside passes
  std::vector<std::pair<int64_t, std::vector<int64_t>>>
      person_to_pass;                                      // every person, ids ascending
  std::map<std::string, std::vector<int64_t>> tag_to_aos;  // TagMatchKey → ids
  std::map<int64_t, TimeProfiles> time_profiles;
  std::map<int64_t, AOMeta> ao_meta;
  std::vector<CalendarDay> calendar;
  AONames ao_perimeters;
  std::map<std::string, PerimeterDTO> perimeters;
  std::map<std::string, SliceCondition> conditions;
  ConditionBadges condition_badges;
  std::map<std::string, QuotaRuleDTO> quota_rules;
  AONames ao_quota_spend;
  std::map<std::string, RouteDTO> routes;
  NameAOs ao_routes;
  std::map<std::string, PresenceZoneDTO> presence_zones;
  NameAOs ao_presence;
  AONames person_presence;
  // The persons and the passes in the text order of their ids (the order of the document's maps),
  // worked out once by the build (OrderForWriting) for both writes of the slice, its hash form and
  // the reply. A slice made field by field leaves them empty, and the writer works them out.
  std::vector<size_t> person_text_order, pass_text_order;
  // The hash form's text, written once by the build (SealPermSlice), in the writer's chunks (kept
  // as written: no copy of the whole text, no block of its size): its bytes from body_at on (every
  // member after generatedAt, and the closing brace) are those of the reply too, which differs in
  // its first members alone. Empty in a slice made field by field.
  std::vector<std::string> hash_form;
  size_t body_at = 0;
  // Storage left by a slice built before into the same object (BuildPermSliceInto): the chunks
  // of its text, which the next seal writes into, so that a rebuild reuses the memory of the one
  // before instead of taking fresh pages. Never part of the document.
  std::vector<std::string> spare_text;
};

// Builds the slice of `serial`; `now` sets generatedAt and the calendar window (local time).
Result<PermSlice> BuildPermSlice(
    const Store& s, const std::string& serial,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same into `out`, which may hold a slice built before: every member is built anew (nothing
// of the slice before is kept but the room of its row lists, of their rows' texts and lists, and
// of its text: a rebuild of as many rows takes no memory row by row); on an error `out` holds no
// document.
Status BuildPermSliceInto(const Store& s, const std::string& serial,
                          std::chrono::system_clock::time_point now, PermSlice* out);

// Fills the slice's text orders from its persons and passes.
void OrderForWriting(PermSlice& slice);
// Writes the hash form once into the slice (hash_form, body_at) and sets its content hash.
void SealPermSlice(PermSlice& slice);
// The reply's members before the body: from "{" to the value of generatedAt.
std::string PermSliceReplyHead(const PermSlice& slice);
// Hands the pieces of the sealed slice's body (its text from body_at on) to `piece` in order,
// until it returns false; false then.
bool ForEachPermSliceBodyPiece(const PermSlice& slice,
                               const std::function<bool(std::string_view)>& piece);
// Writes the document (`for_hash`: the hash form) into `w`.
void WritePermSlice(const PermSlice& slice, json::StreamWriter& w, bool for_hash);
// The document as one text (tests and small slices); the HTTP route streams instead.
std::string PermSliceText(const PermSlice& slice);
// SHA-256 (64 lower-case hex digits) of the hash form, streamed into the digest.
std::string ComputePermSliceContentHash(const PermSlice& slice);

// Readers of the access-object inputs (exposed for tests).
Result<std::map<std::string, std::vector<int64_t>>> LoadTagToAccessObjectIDs(
    db::Store* hw, const std::string& serial);
Result<std::map<int64_t, TimeProfiles>> LoadAccessObjectTimeProfiles(
    db::Store* hw, const std::string& serial, const std::set<int64_t>& relevant);
Result<std::map<int64_t, AOMeta>> LoadAccessObjectMeta(db::Store* hw, const std::string& serial,
                                                       const std::set<int64_t>& relevant);
Result<std::vector<CalendarDay>> BuildProductionCalendarWindowAt(
    db::Store* hw, std::chrono::system_clock::time_point now);
Result<std::map<std::string, std::string>> LoadProductionCalendarDays(db::Store* hw, int year);
std::string NormalizeProductionCalendarDayType(std::string_view t);
// Time profiles of one access object's props text: none when the props (blank or JSON null) or
// their `timeProfiles` (absent or null) set no schedule, which leaves the object unrestricted;
// malformed values fail closed, and `closed` receives the keys that were refused, "props" when
// the text did not decode.
std::optional<TimeProfiles> ExtractTimeProfiles(std::string_view props_text,
                                                std::vector<std::string>* closed);
std::string ExtractIdentificationMode(const Json& props);
bool ExtractPropFlag(const Json& props, std::string_view key);
std::string RuntimeHandlerFromAOCaps(std::string_view mode_model, std::string_view type);

}  // namespace acs::permapi
