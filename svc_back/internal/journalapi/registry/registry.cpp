#include "svc_back/internal/journalapi/registry/registry.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::journal::registry {
namespace internal {
extern const std::string_view kRegistryDocument;
}

namespace {

constexpr std::array<std::string_view, 4> kCategories = {"access", "audit", "tech", "live"};
constexpr std::array<std::string_view, 5> kDomains = {"iam", "access_objects", "equipment", "platform",
                                                      "presence"};
constexpr std::array<std::string_view, 4> kChanges = {"none", "attributes", "links", "attributes+links"};

template <typename Set>
bool OneOf(const Set& set, std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

int SeverityRank(std::string_view s) {
  for (int i = 0; i < int(std::size(kSeverities)); ++i)
    if (kSeverities[i] == s) return i;
  return -1;
}

Status ParseErr(const std::string& what) { return InvalidArgumentError("registry: parse: " + what); }

Status ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_string())
    return ParseErr(Sprintf("json: cannot unmarshal %s into field \"%s\" of type string", it->type_name(), key));
  *out = it->get<std::string>();
  return Status::Ok();
}

Status ReadBool(const nlohmann::json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Status::Ok();
  if (!it->is_boolean())
    return ParseErr(Sprintf("json: cannot unmarshal %s into field \"%s\" of type bool", it->type_name(), key));
  *out = it->get<bool>();
  return Status::Ok();
}

}  // namespace

std::optional<EventType> Registry::Get(std::string_view type_code) const {
  const EventType* t = Find(type_code);
  if (!t) return std::nullopt;
  return *t;
}

const EventType* Registry::Find(std::string_view type_code) const {
  auto it = index_.find(text::TrimSpace(type_code));
  if (it == index_.end()) return nullptr;
  return &Types[it->second];
}

Result<Classified> Registry::Classify(std::string_view type_code, std::string_view result,
                                      std::string_view severity_override, bool alarm_override) const {
  const std::string code = text::TrimSpace(type_code);
  Classified c;
  c.Type = Find(code);
  if (!c.Type) return InvalidArgumentError("journal: unknown event type " + text::Quote(code));
  if (c.Type->Category == "live")
    return InvalidArgumentError("journal: live event type " + text::Quote(code) + " cannot be persisted");
  c.Severity = c.Type->Severity;
  const std::string over = text::TrimSpace(severity_override);
  if (!over.empty() && c.Type->DynamicSeverity) {
    int rank = SeverityRank(over);
    if (rank < 0) return InvalidArgumentError("journal: " + code + ": invalid severity override " + text::Quote(over));
    if (rank > SeverityRank(c.Severity)) c.Severity = over;
  }
  c.Alarm = c.Type->Alarm || alarm_override;
  c.Result = text::TrimSpace(result);
  if (c.Result.empty()) c.Result = c.Type->Category == "audit" ? "ok" : "observed";
  if (!OneOf(kResults, c.Result))
    return InvalidArgumentError("journal: " + code + ": invalid result " + text::Quote(c.Result));
  return c;
}

std::string_view BuiltinDocument() { return internal::kRegistryDocument; }

Result<Registry> LoadDocument(std::string_view document) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded()) return ParseErr("invalid JSON document");
  if (!doc.is_object()) return ParseErr(Sprintf("json: cannot unmarshal %s into registry", doc.type_name()));
  Registry reg;
  ACS_RETURN_IF_ERROR(ReadString(doc, "version", &reg.Version));
  auto types = doc.find("types");
  if (types != doc.end() && !types->is_null() && !types->is_array())
    return ParseErr(Sprintf("json: cannot unmarshal %s into field \"types\"", types->type_name()));
  if (types != doc.end() && types->is_array()) {
    for (const auto& item : *types) {
      if (!item.is_object()) return ParseErr(Sprintf("json: cannot unmarshal %s into an event type", item.type_name()));
      EventType t;
      ACS_RETURN_IF_ERROR(ReadString(item, "typeCode", &t.TypeCode));
      ACS_RETURN_IF_ERROR(ReadString(item, "category", &t.Category));
      ACS_RETURN_IF_ERROR(ReadString(item, "domain", &t.Domain));
      ACS_RETURN_IF_ERROR(ReadString(item, "severity", &t.Severity));
      ACS_RETURN_IF_ERROR(ReadBool(item, "dynamicSeverity", &t.DynamicSeverity));
      ACS_RETURN_IF_ERROR(ReadBool(item, "alarm", &t.Alarm));
      ACS_RETURN_IF_ERROR(ReadString(item, "titleRu", &t.TitleRu));
      ACS_RETURN_IF_ERROR(ReadString(item, "changes", &t.Changes));
      if (auto roles = item.find("refRoles"); roles != item.end() && !roles->is_null()) {
        if (!roles->is_array()) return ParseErr("json: cannot unmarshal into field \"refRoles\" of type []string");
        for (const auto& r : *roles) {
          if (!r.is_string()) return ParseErr("json: cannot unmarshal into field \"refRoles\" of type string");
          t.RefRoles.push_back(r.get<std::string>());
        }
      }
      reg.Types.push_back(std::move(t));
    }
  }
  if (text::TrimSpace(reg.Version).empty()) return InvalidArgumentError("registry: missing version");
  for (size_t i = 0; i < reg.Types.size(); ++i) {
    const EventType& t = reg.Types[i];
    std::string code = text::TrimSpace(t.TypeCode);
    if (code.empty()) return InvalidArgumentError(Sprintf("registry: entry %zu: empty typeCode", i));
    if (reg.index_.count(code)) return InvalidArgumentError("registry: duplicate typeCode " + text::Quote(code));
    if (!OneOf(kCategories, t.Category))
      return InvalidArgumentError("registry: " + code + ": invalid category " + text::Quote(t.Category));
    if (!OneOf(kDomains, t.Domain))
      return InvalidArgumentError("registry: " + code + ": invalid domain " + text::Quote(t.Domain));
    if (!OneOf(kSeverities, t.Severity))
      return InvalidArgumentError("registry: " + code + ": invalid severity " + text::Quote(t.Severity));
    if (!OneOf(kChanges, t.Changes))
      return InvalidArgumentError("registry: " + code + ": invalid changes " + text::Quote(t.Changes));
    if (text::TrimSpace(t.TitleRu).empty()) return InvalidArgumentError("registry: " + code + ": empty titleRu");
    if (t.Category == "live") {
      if (t.Changes != "none") return InvalidArgumentError("registry: " + code + ": live events cannot carry changes");
      if (t.Alarm) return InvalidArgumentError("registry: " + code + ": live events cannot be alarms");
    }
    reg.index_[code] = i;
  }
  return reg;
}

Result<Registry> Load() { return LoadDocument(internal::kRegistryDocument); }

}  // namespace acs::journal::registry
