// Access policies: conditions, anti-passback perimeters, quota rules, presence zones and routes,
// their names and tags, their rows per person and pass, and the readers of the permission slice.
//
// Policies are bound to access objects by functional tags whose prefix (matched in any letter
// case after trimming) names the kind of binding and whose rest names the policy. Every write goes
// through ExecPermMutation (one transaction with the version rise). The outbox reconcilers write
// without raising the version. Stateless; safe on any number of threads.
#pragma once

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
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

// ---- names and tags ----
std::string SlugifyConditionName(std::string_view label);
std::string SlugifyPresenceZoneName(std::string_view label);
std::string SlugifyRouteName(std::string_view label);
// A name of `table` ("conditions", "quota_rules", "presence_zones", "routes") not yet taken:
// base, else base_2, base_3, ...
Result<std::string> UniquePolicyName(db::Store& db, std::string_view table,
                                     const std::string& base);

bool IsConditionTag(std::string_view tag);
bool IsPerimeterTag(std::string_view tag);
bool IsQuotaSpendTag(std::string_view tag);
bool IsPresenceTag(std::string_view tag);
bool IsRouteTag(std::string_view tag);
bool IsPolicyTag(std::string_view tag);
std::string PerimeterNameFromTag(std::string_view tag);
std::string QuotaRuleNameFromTag(std::string_view tag);
std::string PresenceZoneNameFromTag(std::string_view tag);
std::string RouteNameFromTag(std::string_view tag);
// The condition name and its binding ("set", "require_absent", "require"); both empty otherwise.
std::pair<std::string, std::string> ConditionNameFromTag(std::string_view tag);

// Decimal access-object id → policy names of one controller's access objects, in tag order.
using AONames = std::map<std::string, std::vector<std::string>>;
// Policy name → ids of the controller's access objects whose tags name it.
using NameAOs = std::map<std::string, std::vector<int64_t>>;

// One scan of the (access-object id, tag) pairs of a controller's access objects, ordered by id
// then tag (by_tag: by tag then id). Without a hardware store nothing is read.
Status ScanControllerTags(db::Store* hw, const std::string& serial, bool by_tag,
                          const std::function<void(int64_t, const std::string&)>& fn);
// The per-access-object names that `extract` reads from the tags (empty names skipped).
Result<AONames> GatherAONames(db::Store* hw, const std::string& serial,
                              std::string (*extract)(std::string_view));
// The per-name access objects that `extract` reads from the tags (empty names skipped).
Result<NameAOs> GatherNameAOs(db::Store* hw, const std::string& serial,
                              std::string (*extract)(std::string_view));

// ---- conditions ----
struct ConditionDTO {
  std::string name, label;
  int64_t ttl_sec = 0;
  std::string description, set_on, clear_on, created_at, updated_at;
  Json ToJson() const;
};
struct ConditionInput {
  std::optional<std::string> label, description, set_on, clear_on;
  std::optional<int64_t> ttl_sec;
};
struct SliceCondition {
  std::string label;
  int64_t ttl_sec = 0;
  std::string set_on, clear_on;  // empty: "passage" / "never"
};
Result<std::string> NormalizeConditionSetOn(std::string_view v);
Result<std::string> NormalizeConditionClearOn(std::string_view v);
Result<ConditionDTO> CreateCondition(db::Store& db, const ConditionInput& in);
Result<std::vector<ConditionDTO>> ListConditions(db::Store& db);
Result<std::optional<ConditionDTO>> GetCondition(db::Store& db, const std::string& name);
Result<ConditionDTO> UpsertCondition(db::Store& db, const std::string& name,
                                     const ConditionInput& in);
Result<std::map<std::string, SliceCondition>> LoadConditionPolicies(db::Store* db);
struct ConditionBadges {
  AONames sets, requires_absent, requires_present;
};
Result<ConditionBadges> LoadAccessObjectConditionBadges(db::Store* hw, const std::string& serial);

// ---- perimeters ----
struct PerimeterDTO {
  std::string name, mode;
  int64_t repeat_entry_cooldown_sec = 0, auto_clear_after_sec = 0;
  bool deny_internal_exit = true;
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct PerimeterInput {
  std::optional<std::string> mode;
  std::optional<int64_t> repeat_entry_cooldown_sec, auto_clear_after_sec;
  std::optional<bool> deny_internal_exit;
};
std::string NormalizePerimeterMode(std::string_view mode);
Result<std::vector<PerimeterDTO>> ListPerimeters(db::Store& db);
Result<std::optional<PerimeterDTO>> GetPerimeter(db::Store& db, const std::string& name);
Result<PerimeterDTO> UpsertPerimeter(db::Store& db, const std::string& name,
                                     const PerimeterInput& in);
Result<std::map<std::string, PerimeterDTO>> LoadPerimeterPolicies(db::Store* db);
Result<AONames> LoadAccessObjectPerimeters(db::Store* hw, const std::string& serial);

// ---- quota rules ----
struct QuotaRuleDTO {
  std::string name, label;
  int64_t grace_sec = 0;
  std::string description, created_at, updated_at;
  Json ToJson() const;
};
struct QuotaRuleInput {
  std::optional<std::string> label, description;
  std::optional<int64_t> grace_sec;
};
Result<QuotaRuleDTO> CreateQuotaRule(db::Store& db, const QuotaRuleInput& in);
Result<std::vector<QuotaRuleDTO>> ListQuotaRules(db::Store& db);
Result<std::optional<QuotaRuleDTO>> GetQuotaRule(db::Store& db, const std::string& name);
Result<QuotaRuleDTO> UpsertQuotaRule(db::Store& db, const std::string& name,
                                     const QuotaRuleInput& in);
Result<std::map<std::string, QuotaRuleDTO>> LoadQuotaRulePolicies(db::Store* db);
Result<AONames> LoadAccessObjectQuotaBadges(db::Store* hw, const std::string& serial);

// ---- presence zones ----
struct PresenceZoneDTO {
  std::string name, label;
  int64_t timeout_sec = 0;
  std::string description, created_at, updated_at;
  Json ToJson() const;
};
struct PresenceZoneInput {
  std::optional<std::string> label, description;
  std::optional<int64_t> timeout_sec;
};
Result<PresenceZoneDTO> CreatePresenceZone(db::Store& db, const PresenceZoneInput& in);
Result<std::vector<PresenceZoneDTO>> ListPresenceZones(db::Store& db);
Result<std::optional<PresenceZoneDTO>> GetPresenceZone(db::Store& db, const std::string& name);
Result<PresenceZoneDTO> UpsertPresenceZone(db::Store& db, const std::string& name,
                                           const PresenceZoneInput& in);
// The given names (trimmed, blanks skipped) that no zone bears, in order and repeats kept.
Result<std::vector<std::string>> PresenceZoneNamesExist(db::Store* db,
                                                        const std::vector<std::string>& names);
Result<std::map<std::string, PresenceZoneDTO>> LoadPresenceZonePolicies(db::Store* db);
Result<std::vector<std::string>> ListPersonPresenceZones(db::Store& db, int64_t person_id);
Status ReplacePersonPresenceZones(db::Store& db, int64_t person_id,
                                  const std::vector<std::string>& zones);
// Decimal person id → zone names; rows of persons outside `persons` (when given: ids ascending)
// are skipped.
Result<AONames> LoadAllPersonPresenceZones(db::Store* db, const std::vector<int64_t>* persons);
Result<NameAOs> LoadAccessObjectPresence(db::Store* hw, const std::string& serial);

// ---- routes ----
struct RouteDTO {
  int64_t route_id = 0;
  std::string name, label, description;
  int64_t max_duration_sec = 0;
  std::string created_at, updated_at;
  Json ToJson() const;
};
struct RouteInput {
  std::optional<std::string> label, description;
  std::optional<int64_t> max_duration_sec;
};
Result<RouteDTO> CreateRoute(db::Store& db, const RouteInput& in);
Result<std::vector<RouteDTO>> ListRoutes(db::Store& db);
Result<std::optional<RouteDTO>> GetRoute(db::Store& db, const std::string& name);
Result<RouteDTO> UpsertRoute(db::Store& db, const std::string& name, const RouteInput& in);
Result<std::vector<std::string>> RouteNamesExist(db::Store* db,
                                                 const std::vector<std::string>& names);
Result<std::map<std::string, RouteDTO>> LoadRoutePolicies(db::Store* db);
Result<std::vector<std::string>> ListPassRouteLinks(db::Store& db, int64_t pass_id);
Status ReplacePassRouteLinks(db::Store& db, int64_t pass_id,
                             const std::vector<std::string>& routes);
Result<std::map<int64_t, std::vector<std::string>>> LoadAllPassRouteLinks(db::Store* db);
Result<NameAOs> LoadAccessObjectRoutes(db::Store* hw, const std::string& serial);

}  // namespace acs::permapi
