/*
 * Turns a JSON document into a table of event types and answers lookups against it. LoadDocument
 * works in two passes: it first copies every entry into `types`, checking only JSON types, then
 * validates the entries in order and fills `index_`, which maps a trimmed code to a position in
 * `types`. Find reads that index, and both Get and Classify go through Find. Classify combines the
 * entry's defaults with the caller's overrides. Failures come back as a Status, and the first one
 * ends the load or the classification.
 */
#include "svc_back/internal/journalapi/registry/registry.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::journalapi::registry {
namespace internal {
// The `extern` is needed because a const at namespace scope otherwise has internal linkage and
// could not be defined in another source file.
extern const std::string_view kRegistryDocument;
}

namespace {

// Entries are matched against these lists exactly, without trimming or case folding, so "Audit" or
// "audit " fails the load.
constexpr std::array<std::string_view, 4> kCategories = {"access", "audit", "tech", "live"};
constexpr std::array<std::string_view, 5> kDomains = {"iam", "access_objects", "equipment",
                                                      "platform", "presence"};
constexpr std::array<std::string_view, 4> kChanges = {"none", "attributes", "links",
                                                      "attributes+links"};

template <typename Set>
bool OneOf(const Set& set, std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The rank is the position in kSeverities, so that array must stay ordered from mildest to
// gravest: "info" gives 0, "critical" gives 3, an unknown word -1.
int SeverityRank(std::string_view s) {
  for (int i = 0; i < int(std::size(kSeverities)); ++i)
    if (kSeverities[i] == s) return i;
  return -1;
}

Status ParseErr(const std::string& what) {
  return InvalidArgumentError("registry: parse: " + what);
}

// A missing or null key succeeds and leaves `*out` as it was, so the field keeps its default.
// Required fields are caught later by validation: an absent severity stays empty and matches no
// allowed value.
Status ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_string())
    return ParseErr(Sprintf("json: cannot unmarshal %s into field \"%s\" of type string",
                            it->type_name(), key));
  *out = it->get<std::string>();
  return Status::Ok();
}

Status ReadBool(const nlohmann::json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_boolean())
    return ParseErr(
        Sprintf("json: cannot unmarshal %s into field \"%s\" of type bool", it->type_name(), key));
  *out = it->get<bool>();
  return Status::Ok();
}

}  // namespace

std::optional<EventType> Registry::Get(std::string_view type_code) const {
  const EventType* t = Find(type_code);
  if (!t) return std::nullopt;
  return *t;
}

// The index stores positions, not pointers, so it stays correct when the registry is copied or
// moved. Reordering or removing elements of `types` after loading would break it.
const EventType* Registry::Find(std::string_view type_code) const {
  auto it = index_.find(text::TrimSpace(type_code));
  if (it == index_.end()) return nullptr;
  return &types[it->second];
}

Result<Classified> Registry::Classify(std::string_view type_code, std::string_view result,
                                      std::string_view severity_override,
                                      bool alarm_override) const {
  const std::string code = text::TrimSpace(type_code);
  Classified c;
  // Points into this registry's `types`, so the Classified result must not outlive the registry.
  c.type = Find(code);
  if (!c.type) return InvalidArgumentError("journal: unknown event type " + text::Quote(code));
  if (c.type->category == "live")
    return InvalidArgumentError("journal: live event type " + text::Quote(code) +
                                " cannot be persisted");
  c.severity = c.type->severity;
  const std::string over = text::TrimSpace(severity_override);
  // For a type without dynamic severity the override is ignored altogether, so even a misspelt one
  // causes no error.
  if (!over.empty() && c.type->dynamic_severity) {
    int rank = SeverityRank(over);
    if (rank < 0)
      return InvalidArgumentError("journal: " + code + ": invalid severity override " +
                                  text::Quote(over));
    // An override can raise the severity but not lower it: for a "notice" type (rank 1),
    // "critical" (3) wins while "info" (0) leaves "notice".
    if (rank > SeverityRank(c.severity)) c.severity = over;
  }
  c.alarm = c.type->alarm || alarm_override;
  c.result = text::TrimSpace(result);
  if (c.result.empty()) c.result = c.type->category == "audit" ? "ok" : "observed";
  if (!OneOf(kResults, c.result))
    return InvalidArgumentError("journal: " + code + ": invalid result " + text::Quote(c.result));
  return c;
}

Result<Registry> LoadDocument(std::string_view document) {
  // The final `false` turns off exceptions, so malformed input yields a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded()) return ParseErr("invalid JSON document");
  if (!doc.is_object())
    return ParseErr(Sprintf("json: cannot unmarshal %s into registry", doc.type_name()));
  Registry reg;
  ACS_RETURN_IF_ERROR(ReadString(doc, "version", &reg.version));
  auto types = doc.find("types");
  // A missing or null "types" is accepted and gives an empty registry.
  if (types != doc.end() && !types->is_null() && !types->is_array())
    return ParseErr(Sprintf("json: cannot unmarshal %s into field \"types\"", types->type_name()));
  if (types != doc.end() && types->is_array()) {
    for (const auto& item : *types) {
      if (!item.is_object())
        return ParseErr(Sprintf("json: cannot unmarshal %s into an event type", item.type_name()));
      EventType t;
      ACS_RETURN_IF_ERROR(ReadString(item, "typeCode", &t.type_code));
      ACS_RETURN_IF_ERROR(ReadString(item, "category", &t.category));
      ACS_RETURN_IF_ERROR(ReadString(item, "domain", &t.domain));
      ACS_RETURN_IF_ERROR(ReadString(item, "severity", &t.severity));
      ACS_RETURN_IF_ERROR(ReadBool(item, "dynamicSeverity", &t.dynamic_severity));
      ACS_RETURN_IF_ERROR(ReadBool(item, "alarm", &t.alarm));
      ACS_RETURN_IF_ERROR(ReadString(item, "titleRu", &t.title_ru));
      ACS_RETURN_IF_ERROR(ReadString(item, "changes", &t.changes));
      if (auto roles = item.find("refRoles"); roles != item.end() && !roles->is_null()) {
        if (!roles->is_array())
          return ParseErr("json: cannot unmarshal into field \"refRoles\" of type []string");
        // Unlike a null string field, a null element inside the array is an error.
        for (const auto& r : *roles) {
          if (!r.is_string())
            return ParseErr("json: cannot unmarshal into field \"refRoles\" of type string");
          t.ref_roles.push_back(r.get<std::string>());
        }
      }
      reg.types.push_back(std::move(t));
    }
  }
  if (text::TrimSpace(reg.version).empty())
    return InvalidArgumentError("registry: missing version");
  // Runs only after the whole document is read, so a wrong JSON type in a late entry is reported
  // before an invalid category in an early one.
  for (size_t i = 0; i < reg.types.size(); ++i) {
    const EventType& t = reg.types[i];
    std::string code = text::TrimSpace(t.type_code);
    if (code.empty())
      return InvalidArgumentError(Sprintf("registry: entry %zu: empty typeCode", i));
    // Duplicates are judged on the trimmed code, so "a.b" and " a.b" collide, although `type_code`
    // keeps its original spacing.
    if (reg.index_.count(code))
      return InvalidArgumentError("registry: duplicate typeCode " + text::Quote(code));
    if (!OneOf(kCategories, t.category))
      return InvalidArgumentError("registry: " + code + ": invalid category " +
                                  text::Quote(t.category));
    if (!OneOf(kDomains, t.domain))
      return InvalidArgumentError("registry: " + code + ": invalid domain " +
                                  text::Quote(t.domain));
    if (!OneOf(kSeverities, t.severity))
      return InvalidArgumentError("registry: " + code + ": invalid severity " +
                                  text::Quote(t.severity));
    if (!OneOf(kChanges, t.changes))
      return InvalidArgumentError("registry: " + code + ": invalid changes " +
                                  text::Quote(t.changes));
    if (text::TrimSpace(t.title_ru).empty())
      return InvalidArgumentError("registry: " + code + ": empty titleRu");
    if (t.category == "live") {
      if (t.changes != "none")
        return InvalidArgumentError("registry: " + code + ": live events cannot carry changes");
      if (t.alarm)
        return InvalidArgumentError("registry: " + code + ": live events cannot be alarms");
    }
    reg.index_[code] = i;
  }
  return reg;
}

Result<Registry> Load() { return LoadDocument(internal::kRegistryDocument); }

}  // namespace acs::journalapi::registry
