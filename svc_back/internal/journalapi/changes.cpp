/*
 * Turns two states of an object into a list of field changes, labels them, and writes and reads
 * them as JSON. Both sides are flattened to maps from dotted path to value, and the sorted union
 * of the paths is compared value by value. Link lists are compared separately, as sets keyed by
 * type and id. ApplyChangeLabels edits a finished diff in place, so it belongs between
 * BuildChanges and ChangesToJson. The context functions at the end find labels for event values
 * through a constant rule table; no mutable state is shared.
 */
#include "svc_back/internal/journalapi/changes.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "common/text/text.h"
#include "svc_back/internal/displaymeta/displaymeta.h"

namespace acs::journalapi {
namespace {

std::string LastSegmentLower(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string out(last);
  // tolower is undefined for negative values, so bytes of non-ASCII text must pass through
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Go's %T of a decoded JSON value.
std::string GoTypeName(const json::Json& v) {
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_number()) return "json.Number";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "<nil>";
  return "map[string]interface {}";
}

// Flattening stops at this depth, and when the dotted paths would take more than this many bytes:
// the rest of such an object is compared as one value at its path. Bounds stack and memory
// whatever the stored value looks like.
constexpr int kFlattenDepth = 32;
constexpr size_t kFlattenPathBytes = 4 << 20;

// Recursive walk that shares one budget across the whole tree. Arrays are leaves and are not
// entered. An empty nested object adds no entry at all, so {"a":{}} flattens to nothing.
void FlattenInto(const std::string& prefix, const json::Json& obj,
                 std::map<std::string, json::Json>* out, int depth, size_t* budget) {
  if (!prefix.empty()) {
    // Each member repeats the prefix and a dot in its own path; key lengths are not counted. Three
    // members under "props" cost 3 * 6 = 18 bytes. The cost is charged before the members are
    // visited, so an object is either expanded or kept whole. The root has no prefix and costs
    // nothing.
    size_t cost = obj.size() * (prefix.size() + 1);
    if (depth >= kFlattenDepth || cost > *budget) {
      (*out)[prefix] = obj;
      return;
    }
    *budget -= cost;
  }
  for (const auto& [key, value] : obj.items()) {
    std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      FlattenInto(path, value, out, depth + 1, budget);
    } else {
      (*out)[path] = value;
    }
  }
}

// Deep equality where numbers compare by kind and written text (1 and 1.0 differ).
bool DeepEqual(const json::Json& a, const json::Json& b) {
  if (a.is_number() && b.is_number()) {
    // The writer prints 2.0 as 2, so the text alone would make an integer and a double look equal.
    // Signed and unsigned integers still match when their digits do.
    if (a.is_number_float() != b.is_number_float()) return false;
    return json::Write(a) == json::Write(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    // Order counts in arrays: [1,2] and [2,1] differ.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!DeepEqual(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding each key of a in b is enough; b cannot hold an extra one.
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !DeepEqual(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::string NumberText(double d) {
  // The limit stays below the int64 maximum of about 9.22e18, because casting a larger double is
  // undefined. So 6.0 gives "6", while 6.5, 1e19 and non-finite values go to the JSON writer.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18)
    return std::to_string(static_cast<int64_t>(d));
  return json::Write(json::Json(d));
}

}  // namespace

// The whole last segment must match, ignoring case: "x.CreatedAt" counts, "createdAtX" does not.
bool IsServiceField(std::string_view path) {
  std::string last = LastSegmentLower(path);
  return last == "createdat" || last == "updatedat";
}

// Here a word anywhere in the last segment is enough, so "pinStatus" and "a.apiKey" match. Parent
// segments are not looked at: "secret.name" does not match.
bool IsMaskedField(std::string_view path) {
  std::string last = LastSegmentLower(path);
  for (const char* word : {"pin", "password", "secret", "token", "key"})
    if (last.find(word) != std::string::npos) return true;
  return false;
}

Result<std::map<std::string, json::Json>> FlattenForDiff(const std::optional<json::Json>& value) {
  std::map<std::string, json::Json> out;
  if (!value.has_value()) return out;
  // Only the status is used; the text is dropped. This check runs before the type check, so a
  // value that cannot be written reports the writer's error even when it is not an object.
  auto written = json::TryWrite(*value);
  if (!written.ok()) return written.status();
  if (!value->is_object())
    return InvalidArgumentError("expected object, got " + GoTypeName(*value));
  // The budget is fresh for each call, so the two sides of a diff do not use up each other's.
  size_t budget = kFlattenPathBytes;
  FlattenInto("", *value, &out, 0, &budget);
  return out;
}

Result<std::vector<Change>> BuildChanges(const std::optional<json::Json>& before,
                                         const std::optional<json::Json>& after) {
  auto b = FlattenForDiff(before);
  if (!b.ok()) return b.status().WithContext("changes: before");
  auto a = FlattenForDiff(after);
  if (!a.ok()) return a.status().WithContext("changes: after");
  std::set<std::string> paths;
  for (const auto& [k, v] : *b) paths.insert(k);
  for (const auto& [k, v] : *a) paths.insert(k);
  std::vector<Change> out;
  for (const auto& path : paths) {  // std::set iterates in byte order
    if (IsServiceField(path)) continue;
    auto bi = b->find(path);
    auto ai = a->find(path);
    bool has_b = bi != b->end(), has_a = ai != a->end();
    // Real values are compared before masking; afterwards both sides would read "***" and a
    // changed secret would vanish from the diff. A path present on one side only is a change even
    // if its value is null.
    if (has_b && has_a && DeepEqual(bi->second, ai->second)) continue;
    Change c;
    c.field = path;
    bool masked = IsMaskedField(path);
    if (has_b) c.before = masked ? json::Json(std::string(kMaskedValue)) : bi->second;
    if (has_a) c.after = masked ? json::Json(std::string(kMaskedValue)) : ai->second;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<LinkChange> BuildLinkChanges(const std::string& relation,
                                         const std::vector<LinkRef>& before,
                                         const std::vector<LinkRef>& after) {
  using Key = std::pair<std::string, std::string>;
  // The label is not part of the key, so a member whose label alone changed is not reported. If a
  // list repeats a type and id, the last entry wins.
  std::map<Key, LinkRef> b, a;
  for (const auto& m : before) b[{m.type, m.id}] = m;
  for (const auto& m : after) a[{m.type, m.id}] = m;
  std::vector<LinkChange> out;
  for (const auto& [k, m] : a)
    if (!b.count(k)) out.push_back({relation, "added", m});
  for (const auto& [k, m] : b)
    if (!a.count(k)) out.push_back({relation, "removed", m});
  // Maps iterate by (type, id); "added" entries were appended before "removed" ones.
  return out;
}

std::string ChangeScalarKey(const json::Json& v) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and one
  // above the int64 maximum would not survive get<int64_t>.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return NumberText(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return "";
}

// Matches labels to values by field path and ChangeScalarKey text, so the number 5 and the string
// "5" share a label. The order of labels is kept within a field and a label already set is not
// replaced, so the first match wins. The label's field is trimmed, then must equal the whole
// dotted path.
void ApplyChangeLabels(std::vector<Change>& changes, const std::vector<ChangeValueLabel>& labels) {
  if (changes.empty() || labels.empty()) return;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>>
      by_field;  // field -> (key, label)
  for (const auto& l : labels) {
    std::string field = text::TrimSpace(l.field), label = text::TrimSpace(l.label);
    if (field.empty() || label.empty()) continue;
    by_field[field].emplace_back(ChangeScalarKey(l.value), label);
  }
  for (auto& c : changes) {
    auto it = by_field.find(c.field);
    if (it == by_field.end()) continue;
    for (const auto& [key, label] : it->second) {
      // Arrays, objects, null and empty text all have the key "". Skipping it keeps a label from
      // attaching to unrelated values.
      if (key.empty()) continue;
      if (c.before && !c.before->is_null() && c.before_label.empty() &&
          ChangeScalarKey(*c.before) == key)
        c.before_label = label;
      if (c.after && !c.after->is_null() && c.after_label.empty() &&
          ChangeScalarKey(*c.after) == key)
        c.after_label = label;
    }
  }
}

// Sorting the keys makes the text independent of the order in which members were inserted.
Result<std::string> MarshalCanonical(const std::optional<json::Json>& value) {
  if (!value.has_value()) return std::string("null");
  return json::TryWrite(*value, json::WriteOptions{.sort_keys = true});
}

// A null side is left out just like an absent one, so the two cannot be told apart after
// ParseChanges. Empty labels are left out too and read back as "".
json::Json ChangeToJson(const Change& c) {
  json::Json o = json::Json::object();
  o["field"] = c.field;
  if (c.before && !c.before->is_null()) o["before"] = *c.before;
  if (c.after && !c.after->is_null()) o["after"] = *c.after;
  if (!c.before_label.empty()) o["beforeLabel"] = c.before_label;
  if (!c.after_label.empty()) o["afterLabel"] = c.after_label;
  return o;
}

// Type and id are written even when empty; only an empty label is dropped.
json::Json LinkChangeToJson(const LinkChange& c) {
  json::Json ref = json::Json::object();
  ref["type"] = c.ref.type;
  ref["id"] = c.ref.id;
  if (!c.ref.label.empty()) ref["label"] = c.ref.label;
  json::Json o = json::Json::object();
  o["relation"] = c.relation;
  o["op"] = c.op;
  o["ref"] = std::move(ref);
  return o;
}

json::Json ChangesToJson(const std::vector<Change>& changes) {
  json::Json arr = json::Json::array();
  for (const auto& c : changes) arr.push_back(ChangeToJson(c));
  return arr;
}

json::Json LinkChangesToJson(const std::vector<LinkChange>& changes) {
  json::Json arr = json::Json::array();
  for (const auto& c : changes) arr.push_back(LinkChangeToJson(c));
  return arr;
}

namespace {
// A missing member and one of another type both give "", so readers do not reject an item for it.
// Callers check that o is an object first.
std::string StrMember(const json::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::vector<Change> ParseChanges(std::string_view text) {
  std::vector<Change> out;
  if (text == "[]") return out;  // most events: nothing to parse
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    // One item that is not an object discards the whole list, including the changes already read.
    if (!item.is_object()) return {};
    Change c;
    c.field = StrMember(item, "field");
    // Null is treated as absent, matching what ChangeToJson writes.
    if (auto it = item.find("before"); it != item.end() && !it->is_null()) c.before = *it;
    if (auto it = item.find("after"); it != item.end() && !it->is_null()) c.after = *it;
    c.before_label = StrMember(item, "beforeLabel");
    c.after_label = StrMember(item, "afterLabel");
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<LinkChange> ParseLinkChanges(std::string_view text) {
  std::vector<LinkChange> out;
  if (text == "[]") return out;  // most events: nothing to parse
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (!item.is_object()) return {};
    LinkChange c;
    c.relation = StrMember(item, "relation");
    c.op = StrMember(item, "op");
    // Without an object under "ref" the link is still kept, with empty type, id and label. The op
    // text is taken as it stands.
    if (auto it = item.find("ref"); it != item.end() && it->is_object()) {
      c.ref.type = StrMember(*it, "type");
      c.ref.id = StrMember(*it, "id");
      c.ref.label = StrMember(*it, "label");
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string DisplayValueString(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return NumberText(v.get<double>());
  return "";
}

// Each row reads a context member, looks its value up in a value group and stores the label under
// the display key. The keys may differ, as with reasonCode and reasonText, and several rows may
// share a group. The table is built on first use and lives until the program ends, so the
// reference stays valid.
const std::vector<ContextDisplayRule>& ContextDisplayRules() {
  static const std::vector<ContextDisplayRule> kRules = {
      {"reasonCode", "journal.reasonCode", "reasonText"},
      {"accessObjectType", "accessObject.type", "accessObjectType"},
      {"identificationMode", "accessObject.identificationMode", "identificationMode"},
      {"directionMode", "journal.directionMode", "directionMode"},
      {"expectedDirection", "accessObject.side", "expectedDirection"},
      {"actualDirection", "accessObject.side", "actualDirection"},
      {"readerDirection", "common.readerDirection", "readerDirection"},
      {"timeMode", "journal.timeMode", "timeMode"},
      {"matchedVia", "journal.matchedVia", "matchedVia"},
      {"statusKind", "journal.statusKind", "statusKind"},
      {"statusValue", "journal.statusValue", "statusValue"},
      {"lifecycleEvent", "journal.lifecycle", "lifecycleEvent"},
      {"apbDirection", "apb.direction", "apbDirection"},
      {"apbViolation", "apb.violation", "apbViolation"},
      {"duress", "access.duress", "duress"},
      {"violationKind", "journal.violationKind", "violationKind"},
      {"reason", "journal.operationReason", "operationReason"},
      {"componentType", "common.componentType", "componentType"},
      {"endpoint", "redundancy.port", "endpoint"},
      {"fromPort", "redundancy.port", "fromPort"},
      {"toPort", "redundancy.port", "toPort"},
  };
  return kRules;
}

std::map<std::string, std::string> BuildContextDisplay(const json::Json& ctx) {
  std::map<std::string, std::string> out;
  if (!ctx.is_object() || ctx.empty()) return out;
  auto member = [&](std::string_view key) -> std::string {
    auto it = ctx.find(std::string(key));
    return it == ctx.end() ? std::string() : DisplayValueString(*it);
  };
  std::string side = member("side");
  // Side is handled outside the table because the context may name its own group in
  // sideLabelGroup. A missing or blank name falls back to "accessObject.side".
  if (!side.empty()) {
    std::string group = text::TrimSpace(member("sideLabelGroup"));
    if (group.empty()) group = "accessObject.side";
    if (auto label = displaymeta::LookupJournalValueLabel(group, side)) out["side"] = *label;
  }
  for (const auto& rule : ContextDisplayRules()) {
    std::string v = member(rule.context_key);
    if (v.empty()) continue;
    // A value without a label adds no entry, so callers see a missing key and not the raw value.
    if (auto label = displaymeta::LookupJournalValueLabel(rule.value_group, v))
      out[std::string(rule.display_key)] = *label;
  }
  return out;
}

std::map<std::string, std::string> BuildEventDisplay(std::string_view context_json) {
  if (context_json.empty()) return {};
  auto parsed = json::Parse(context_json);
  // Bad text counts as having no labels; valid JSON that is not an object is turned away in
  // BuildContextDisplay.
  if (!parsed.ok()) return {};
  return BuildContextDisplay(*parsed);
}

}  // namespace acs::journalapi
