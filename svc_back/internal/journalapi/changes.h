// Change records of journal events and the canonical JSON form of every structured journal column.
//
//   - BuildChanges: field-by-field diff of two JSON objects (flattened to dotted paths); service
//     fields (last segment createdAt/updatedAt) are skipped, secret-like fields (last segment
//     containing pin, password, secret, token or key) are reported with "***" on each present side.
//   - BuildLinkChanges: added/removed members of one relation.
//   - ApplyChangeLabels: display labels for values of the diff.
//   - MarshalCanonical: compact JSON, object keys sorted, written by the one wire writer; this is
//   the
//     text stored in context_json, changes_json and link_changes_json and covered by the row hash.
//   - BuildEventDisplay: the display map of an event (display key -> label) from its context.
//
// All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::journalapi {

struct Change {
  std::string field;
  std::optional<json::Json> before;  // absent or null: left out
  std::optional<json::Json> after;
  std::string before_label;
  std::string after_label;
};

struct LinkChange {
  std::string relation;
  std::string op;  // "added" or "removed"
  LinkRef ref;
};

inline constexpr std::string_view kMaskedValue = "***";

bool IsServiceField(std::string_view path);
bool IsMaskedField(std::string_view path);

// Flattens an object into path -> leaf value. Absent gives an empty map. Errors: the value cannot
// be written as JSON, or is not an object ("expected object, got <type>").
Result<std::map<std::string, json::Json>> FlattenForDiff(const std::optional<json::Json>& value);

// Sorted by field path. Errors "changes: before: ..." / "changes: after: ...".
Result<std::vector<Change>> BuildChanges(const std::optional<json::Json>& before,
                                         const std::optional<json::Json>& after);

// Added members (by type and id) first, then removed ones, each sorted by type, then id.
std::vector<LinkChange> BuildLinkChanges(const std::string& relation,
                                         const std::vector<LinkRef>& before,
                                         const std::vector<LinkRef>& after);

void ApplyChangeLabels(std::vector<Change>& changes, const std::vector<ChangeValueLabel>& labels);

// Comparison key of a scalar: integers in decimal, integral doubles as integers, other doubles in
// shortest form, text as itself, flags "true"/"false"; anything else "".
std::string ChangeScalarKey(const json::Json& v);

// Canonical JSON text; an absent value gives "null". Fails only for values that cannot be written.
Result<std::string> MarshalCanonical(const std::optional<json::Json>& value);

json::Json ChangeToJson(const Change& c);
json::Json LinkChangeToJson(const LinkChange& c);
json::Json ChangesToJson(const std::vector<Change>& changes);
json::Json LinkChangesToJson(const std::vector<LinkChange>& changes);
// Readers of stored lists; text that does not parse gives an empty list.
std::vector<Change> ParseChanges(std::string_view text);
std::vector<LinkChange> ParseLinkChanges(std::string_view text);

// Text of a context value for dictionary look-ups: text unchanged, flags, numbers (integral ones as
// integers); "" for anything else.
std::string DisplayValueString(const json::Json& v);

struct ContextDisplayRule {
  std::string_view context_key;
  std::string_view value_group;
  std::string_view display_key;
};
const std::vector<ContextDisplayRule>& ContextDisplayRules();

// Display map from a stored context text; empty when nothing is labelled.
std::map<std::string, std::string> BuildEventDisplay(std::string_view context_json);
// The same over a parsed context.
std::map<std::string, std::string> BuildContextDisplay(const json::Json& context);

}  // namespace acs::journalapi
