// Store operations of the five access policies and their slice readers.
#include <algorithm>

#include "common/text/text.h"
#include "svc_back/internal/permapi/policy.h"

namespace acs::permapi {
namespace {

// Reads and writes five kinds of access policy, plus the rows that link presence zones to persons
// and routes to passes. Each kind pairs a column list with a scan function that reads by position,
// and shared templates run the queries. Creates and upserts clean their input, write through
// ExecPermMutation and return the row as read back, while replacing a set of links calls
// BumpPermVersionTx in its own transaction. The load functions gather rows, or the tags of one
// controller's access objects, into maps for lookup. Durations below zero are stored as 0.
int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

// An empty time leaves its key out altogether instead of writing an empty string, so readers of
// the JSON must expect either key to be absent.
void PutTimes(Json& j, const std::string& created, const std::string& updated) {
  if (!created.empty()) j["createdAt"] = created;
  if (!updated.empty()) j["updatedAt"] = updated;
}

// Runs a query without parameters and turns each row into a T through `scan`. An empty table gives
// an empty vector; a failed query gives only the error, and rows gathered so far are dropped.
template <typename T, typename Scan>
Result<std::vector<T>> ListRows(db::Store& db, const std::string& sql, Scan scan) {
  std::vector<T> out;
  ACS_RETURN_IF_ERROR(db.Query(sql, {}, [&](const db::Row& r) {
    out.push_back(scan(r));
    return Status::Ok();
  }));
  return out;
}

// Binds `name` to the one placeholder in `sql`. A missing row is a success with an empty optional,
// which lets the upserts tell a new policy from a stored one without handling an error.
template <typename T, typename Scan>
Result<std::optional<T>> GetRow(db::Store& db, const std::string& sql, const std::string& name,
                                Scan scan) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(sql, {name}));
  if (!row) return std::optional<T>();
  return std::optional<T>(scan(*row));
}

// Runs a versioned write, then reads the row back by name.
template <typename T, typename Getter>
Result<T> WriteAndReadBack(db::Store& db, const std::string& sql,
                           const std::vector<db::Value>& args, const std::string& name,
                           Getter get) {
  // The change count is not consulted; whether the row exists is settled by the read-back.
  ACS_ASSIGN_OR_RETURN(int64_t changed, ExecPermMutation(db, sql, args));
  (void)changed;
  // Reading back fills in what the statement leaves to the database, such as a route's route_id
  // and the datetime('now') stamp, so the caller gets the stored row and not an echo of its input.
  ACS_ASSIGN_OR_RETURN(std::optional<T> row, get(db, name));
  if (!row) return ErrNotFound();
  return *row;
}

// ---- conditions ----
constexpr const char* kConditionColumns =
    "SELECT name, label, ttl_sec, description, set_on, clear_on, created_at, updated_at FROM "
    "conditions ";
// The indexes follow kConditionColumns and the braces follow the field order of ConditionDTO. Most
// fields are text, so swapping two columns in one place only would compile and quietly mix up
// their values.
ConditionDTO ScanCondition(const db::Row& r) {
  return {r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
}
// created_at is missing from the update list, so rewriting a condition keeps its creation time.
// The ON CONFLICT clause needs a unique index on name.
constexpr const char* kConditionUpsert =
    "INSERT INTO conditions (name, label, ttl_sec, description, set_on, clear_on, updated_at) "
    "VALUES "
    "(?,?,?,?,?,?,datetime('now')) ON CONFLICT (name) DO UPDATE SET label=excluded.label, "
    "ttl_sec=excluded.ttl_sec, "
    "description=excluded.description, set_on=excluded.set_on, clear_on=excluded.clear_on, "
    "updated_at=datetime('now');";

// ---- perimeters ----
constexpr const char* kPerimeterColumns =
    "SELECT name, mode, repeat_entry_cooldown_sec, auto_clear_after_sec, deny_internal_exit, "
    "created_at, updated_at "
    "FROM perimeters ";
// The flag is stored as an integer and any non-zero value reads as true.
PerimeterDTO ScanPerimeter(const db::Row& r) {
  return {r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4) != 0, r.Text(5), r.Text(6)};
}

// ---- quota rules ----
constexpr const char* kQuotaColumns =
    "SELECT name, label, grace_sec, description, created_at, updated_at FROM quota_rules ";
QuotaRuleDTO ScanQuota(const db::Row& r) {
  return {r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5)};
}
// The placeholders take name, label, grace_sec and description in that order; UpsertQuotaRule must
// pass its arguments the same way.
constexpr const char* kQuotaUpsert =
    "INSERT INTO quota_rules (name, label, grace_sec, description, updated_at) VALUES "
    "(?,?,?,?,datetime('now')) ON "
    "CONFLICT (name) DO UPDATE SET label=excluded.label, grace_sec=excluded.grace_sec, "
    "description=excluded.description, updated_at=datetime('now');";

// ---- presence zones ----
constexpr const char* kZoneColumns =
    "SELECT name, label, timeout_sec, description, created_at, updated_at FROM presence_zones ";
PresenceZoneDTO ScanZone(const db::Row& r) {
  return {r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4), r.Text(5)};
}
// Updates the row in place on a name conflict, leaving created_at as it was.
constexpr const char* kZoneUpsert =
    "INSERT INTO presence_zones (name, label, timeout_sec, description, updated_at) VALUES "
    "(?,?,?,?,datetime('now')) "
    "ON CONFLICT (name) DO UPDATE SET label=excluded.label, timeout_sec=excluded.timeout_sec, "
    "description=excluded.description, updated_at=datetime('now');";

// ---- routes ----
constexpr const char* kRouteColumns =
    "SELECT route_id, name, label, description, max_duration_sec, created_at, updated_at FROM "
    "routes ";
// route_id is selected first, so the name sits at index 1 here and not at 0 as in the other scans.
RouteDTO ScanRoute(const db::Row& r) {
  return {r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5), r.Text(6)};
}
// The description comes before the number here, the reverse of the quota and zone statements, and
// the arguments of UpsertRoute follow that. On a conflict the row is updated, not replaced, so its
// route_id stays and links in pass_routes still lead to it.
constexpr const char* kRouteUpsert =
    "INSERT INTO routes (name, label, description, max_duration_sec, updated_at) VALUES "
    "(?,?,?,?,datetime('now')) ON "
    "CONFLICT (name) DO UPDATE SET label=excluded.label, description=excluded.description, "
    "max_duration_sec=excluded.max_duration_sec, updated_at=datetime('now');";

// The names given (trimmed, blanks skipped) that `table` lacks, in order, repeats kept.
Result<std::vector<std::string>> MissingNames(db::Store* db, const char* table,
                                              const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  // Without a store no name can be checked, and the answer is the same as for an empty list:
  // nothing missing.
  if (db == nullptr || names.empty()) return missing;
  std::set<std::string> have;
  // The table name is joined into the text because SQL placeholders bind values, not identifiers.
  // Both callers in this file pass a literal, and caller input must not be passed here.
  ACS_RETURN_IF_ERROR(
      db->Query(std::string("SELECT name FROM ") + table + ";", {}, [&](const db::Row& r) {
        have.insert(text::TrimSpace(r.Text(0)));
        return Status::Ok();
      }));
  // Stored names were trimmed as well, so outer spaces on either side do not matter. With "lobby"
  // stored, the input " lobby ", "", "yard", "yard" gives "yard", "yard".
  for (const auto& n : names) {
    std::string t = text::TrimSpace(n);
    if (!t.empty() && !have.count(t)) missing.push_back(t);
  }
  return missing;
}

// The fallback stands in only for an absent value. A value that is present but blank gives an
// empty string, not the fallback.
std::string TrimOr(const std::optional<std::string>& v, std::string fallback) {
  return v ? text::TrimSpace(*v) : std::move(fallback);
}

}  // namespace

// ---- conditions ----

Json ConditionDTO::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["label"] = label;
  j["ttlSec"] = ttl_sec;
  j["description"] = description;
  j["setOn"] = set_on;
  j["clearOn"] = clear_on;
  PutTimes(j, created_at, updated_at);
  return j;
}

// Letter case and outer spaces are ignored, so " IN " gives "in". Blank input means the default,
// but any other unknown word is an error and does not fall back to it.
Result<std::string> NormalizeConditionSetOn(std::string_view v) {
  std::string t = text::ToLower(text::TrimSpace(v));
  if (t.empty()) return std::string("passage");
  if (t == "passage" || t == "in" || t == "out") return t;
  return InvalidArgumentError("invalid setOn: expected passage|in|out");
}

// Matches in the same way as the setOn rule, with "never" as one more accepted word and as the
// meaning of blank input.
Result<std::string> NormalizeConditionClearOn(std::string_view v) {
  std::string t = text::ToLower(text::TrimSpace(v));
  if (t.empty()) return std::string("never");
  if (t == "never" || t == "passage" || t == "in" || t == "out") return t;
  return InvalidArgumentError("invalid clearOn: expected never|passage|in|out");
}

Result<std::vector<ConditionDTO>> ListConditions(db::Store& db) {
  return ListRows<ConditionDTO>(db, std::string(kConditionColumns) + "ORDER BY name;",
                                ScanCondition);
}

// Compares the name exactly as passed. The trimming happens in UpsertCondition, so other callers
// have to pass the stored spelling.
Result<std::optional<ConditionDTO>> GetCondition(db::Store& db, const std::string& name) {
  return GetRow<ConditionDTO>(db, std::string(kConditionColumns) + "WHERE name=?;", name,
                              ScanCondition);
}

// The row name is not part of the input: it is the slug of the label, made unique by
// UniquePolicyName, which is why a blank label is refused. A later change of label through
// UpsertCondition leaves the name as it is.
Result<ConditionDTO> CreateCondition(db::Store& db, const ConditionInput& in) {
  const std::string label = TrimOr(in.label, "");
  if (label.empty()) return InvalidArgumentError("condition label is required");
  // An absent field keeps these defaults, and a blank one reaches the same values through the
  // normalizers.
  std::string set_on = "passage", clear_on = "never";
  if (in.set_on) {
    ACS_ASSIGN_OR_RETURN(set_on, NormalizeConditionSetOn(*in.set_on));
  }
  if (in.clear_on) {
    ACS_ASSIGN_OR_RETURN(clear_on, NormalizeConditionClearOn(*in.clear_on));
  }
  ACS_ASSIGN_OR_RETURN(std::string name,
                       UniquePolicyName(db, "conditions", SlugifyConditionName(label)));
  // A plain INSERT, unlike kConditionUpsert: if the name is already taken when it runs, the unique
  // index makes it fail instead of overwriting the other condition.
  return WriteAndReadBack<ConditionDTO>(db,
                                        "INSERT INTO conditions (name, label, ttl_sec, "
                                        "description, set_on, clear_on, updated_at) VALUES "
                                        "(?,?,?,?,?,?,datetime('now'));",
                                        {name, label, NonNegative(in.ttl_sec.value_or(0)),
                                         TrimOr(in.description, ""), set_on, clear_on},
                                        name, GetCondition);
}

// Works as a partial update: it starts from the stored row, or from defaults if there is none, and
// lays only the given fields over it. With a stored label "A" and ttl_sec 60, an input holding
// just ttl_sec -5 writes label "A" and ttl_sec 0.
Result<ConditionDTO> UpsertCondition(db::Store& db, const std::string& name_in,
                                     const ConditionInput& in) {
  const std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("condition name is required");
  ACS_ASSIGN_OR_RETURN(auto cur, GetCondition(db, name));
  // The initializer is positional and must follow the field order of ConditionDTO. The two
  // trailing empty times are not written; the returned row carries the database's own.
  ConditionDTO v = cur.value_or(ConditionDTO{name, "", 0, "", "passage", "never", "", ""});
  // A stored row may hold empty text here, so the write replaces it with the explicit default
  // unless the input gives another value.
  if (v.set_on.empty()) v.set_on = "passage";
  if (v.clear_on.empty()) v.clear_on = "never";
  if (in.label) v.label = text::TrimSpace(*in.label);
  if (in.description) v.description = text::TrimSpace(*in.description);
  if (in.ttl_sec) v.ttl_sec = NonNegative(*in.ttl_sec);
  // A bad word returns from here before anything is written, so the stored condition stays as it
  // was.
  if (in.set_on) {
    ACS_ASSIGN_OR_RETURN(v.set_on, NormalizeConditionSetOn(*in.set_on));
  }
  if (in.clear_on) {
    ACS_ASSIGN_OR_RETURN(v.clear_on, NormalizeConditionClearOn(*in.clear_on));
  }
  return WriteAndReadBack<ConditionDTO>(
      db, kConditionUpsert, {name, v.label, v.ttl_sec, v.description, v.set_on, v.clear_on}, name,
      GetCondition);
}

// Selects only the columns that SliceCondition carries; description and times are left out.
Result<std::map<std::string, SliceCondition>> LoadConditionPolicies(db::Store* db) {
  std::map<std::string, SliceCondition> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query("SELECT name, label, ttl_sec, set_on, clear_on FROM conditions;",
                                {}, [&](const db::Row& r) {
                                  SliceCondition c{r.Text(1), r.Int(2), r.Text(3), r.Text(4)};
                                  // A stored default and a stored empty text become the same slice
                                  // value, while "in" and "out" pass through unchanged.
                                  if (c.set_on == "passage") c.set_on.clear();
                                  if (c.clear_on == "never") c.clear_on.clear();
                                  out[r.Text(0)] = std::move(c);
                                  return Status::Ok();
                                }));
  return out;
}

// Sorts the condition tags of one controller's access objects into three maps by binding. One
// object may appear in several maps, and several times in one list if several of its tags name
// conditions.
Result<ConditionBadges> LoadAccessObjectConditionBadges(db::Store* hw, const std::string& serial) {
  ConditionBadges out;
  ACS_RETURN_IF_ERROR(
      ScanControllerTags(hw, serial, false, [&](int64_t id, const std::string& tag) {
        // Tags that are not condition tags come back with an empty name and are passed over. The
        // pair is not const, so the name can be moved into the list below.
        auto [name, binding] = ConditionNameFromTag(tag);
        if (name.empty()) return;
        // The last branch takes every binding other than the first two, which for a non-empty name
        // leaves "require". A new kind of binding would land there too unless it gets a branch of
        // its own.
        AONames& m = binding == "set"              ? out.sets
                     : binding == "require_absent" ? out.requires_absent
                                                   : out.requires_present;
        // Keys are decimal text, so the map orders them as strings: "10" comes before "9".
        m[std::to_string(id)].push_back(std::move(name));
      }));
  return out;
}

// ---- perimeters ----

Json PerimeterDTO::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["mode"] = mode;
  j["repeatEntryCooldownSec"] = repeat_entry_cooldown_sec;
  j["autoClearAfterSec"] = auto_clear_after_sec;
  j["denyInternalExit"] = deny_internal_exit;
  PutTimes(j, created_at, updated_at);
  return j;
}

// Cannot fail, unlike the condition normalizers: " Soft " gives "soft", and everything else, empty
// or misspelt text included, gives "hard".
std::string NormalizePerimeterMode(std::string_view mode) {
  return text::ToLower(text::TrimSpace(mode)) == "soft" ? "soft" : "hard";
}

Result<std::vector<PerimeterDTO>> ListPerimeters(db::Store& db) {
  return ListRows<PerimeterDTO>(db, std::string(kPerimeterColumns) + "ORDER BY name;",
                                ScanPerimeter);
}

Result<std::optional<PerimeterDTO>> GetPerimeter(db::Store& db, const std::string& name) {
  return GetRow<PerimeterDTO>(db, std::string(kPerimeterColumns) + "WHERE name=?;", name,
                              ScanPerimeter);
}

// The caller chooses the name, which is only trimmed and not turned into a slug. Fields absent
// from the input keep their stored value.
Result<PerimeterDTO> UpsertPerimeter(db::Store& db, const std::string& name_in,
                                     const PerimeterInput& in) {
  const std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("perimeter name is required");
  ACS_ASSIGN_OR_RETURN(auto cur, GetPerimeter(db, name));
  // A new perimeter starts as "hard", with both durations 0 and internal exit denied, the same
  // flag default as in PerimeterDTO.
  PerimeterDTO v = cur.value_or(PerimeterDTO{name, "hard", 0, 0, true, "", ""});
  // Runs even when the input has no mode, so an unusual mode already stored is written back as
  // "soft" or "hard".
  v.mode = NormalizePerimeterMode(in.mode ? *in.mode : v.mode);
  if (in.repeat_entry_cooldown_sec)
    v.repeat_entry_cooldown_sec = NonNegative(*in.repeat_entry_cooldown_sec);
  if (in.auto_clear_after_sec) v.auto_clear_after_sec = NonNegative(*in.auto_clear_after_sec);
  if (in.deny_internal_exit) v.deny_internal_exit = *in.deny_internal_exit;
  // The placeholders follow the column list, with the flag turned into a database value by
  // BoolValue; ScanPerimeter reads it back as non-zero for true.
  return WriteAndReadBack<PerimeterDTO>(
      db,
      "INSERT INTO perimeters (name, mode, repeat_entry_cooldown_sec, auto_clear_after_sec, "
      "deny_internal_exit, "
      "updated_at) VALUES (?,?,?,?,?,datetime('now')) ON CONFLICT (name) DO UPDATE SET "
      "mode=excluded.mode, "
      "repeat_entry_cooldown_sec=excluded.repeat_entry_cooldown_sec, "
      "auto_clear_after_sec=excluded.auto_clear_after_sec, "
      "deny_internal_exit=excluded.deny_internal_exit, "
      "updated_at=datetime('now');",
      {name, v.mode, v.repeat_entry_cooldown_sec, v.auto_clear_after_sec,
       db::BoolValue(v.deny_internal_exit)},
      name, GetPerimeter);
}

Result<std::map<std::string, PerimeterDTO>> LoadPerimeterPolicies(db::Store* db) {
  std::map<std::string, PerimeterDTO> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(kPerimeterColumns, {}, [&](const db::Row& r) {
    PerimeterDTO p = ScanPerimeter(r);
    // Only the loaded copy is normalized. The table keeps its spelling until the next upsert, and
    // ListPerimeters shows it unchanged.
    p.mode = NormalizePerimeterMode(p.mode);
    out[p.name] = std::move(p);
    return Status::Ok();
  }));
  return out;
}

// Keyed by access object, so an object whose tags name two perimeters has both in its list.
Result<AONames> LoadAccessObjectPerimeters(db::Store* hw, const std::string& serial) {
  return GatherAONames(hw, serial, &PerimeterNameFromTag);
}

// ---- quota rules ----

Json QuotaRuleDTO::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["label"] = label;
  j["graceSec"] = grace_sec;
  j["description"] = description;
  PutTimes(j, created_at, updated_at);
  return j;
}

Result<std::vector<QuotaRuleDTO>> ListQuotaRules(db::Store& db) {
  return ListRows<QuotaRuleDTO>(db, std::string(kQuotaColumns) + "ORDER BY name;", ScanQuota);
}

Result<std::optional<QuotaRuleDTO>> GetQuotaRule(db::Store& db, const std::string& name) {
  return GetRow<QuotaRuleDTO>(db, std::string(kQuotaColumns) + "WHERE name=?;", name, ScanQuota);
}

// Uses the same slug function as conditions, but looks for a free name in quota_rules only, so a
// quota rule and a condition may bear the same name.
Result<QuotaRuleDTO> CreateQuotaRule(db::Store& db, const QuotaRuleInput& in) {
  const std::string label = TrimOr(in.label, "");
  if (label.empty()) return InvalidArgumentError("quota rule label is required");
  ACS_ASSIGN_OR_RETURN(std::string name,
                       UniquePolicyName(db, "quota_rules", SlugifyConditionName(label)));
  return WriteAndReadBack<QuotaRuleDTO>(
      db,
      "INSERT INTO quota_rules (name, label, grace_sec, description, updated_at) VALUES "
      "(?,?,?,?,datetime('now'));",
      {name, label, NonNegative(in.grace_sec.value_or(0)), TrimOr(in.description, "")}, name,
      GetQuotaRule);
}

// Absent and blank differ: a label that is not given keeps the stored text, while one given as
// blank clears it.
Result<QuotaRuleDTO> UpsertQuotaRule(db::Store& db, const std::string& name_in,
                                     const QuotaRuleInput& in) {
  const std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("quota rule name is required");
  ACS_ASSIGN_OR_RETURN(auto cur, GetQuotaRule(db, name));
  // For an unknown name this starts from an empty rule with grace_sec 0, so the call creates the
  // rule instead of reporting it as not found.
  QuotaRuleDTO v = cur.value_or(QuotaRuleDTO{name, "", 0, "", "", ""});
  if (in.label) v.label = text::TrimSpace(*in.label);
  if (in.description) v.description = text::TrimSpace(*in.description);
  if (in.grace_sec) v.grace_sec = NonNegative(*in.grace_sec);
  return WriteAndReadBack<QuotaRuleDTO>(
      db, kQuotaUpsert, {name, v.label, v.grace_sec, v.description}, name, GetQuotaRule);
}

Result<std::map<std::string, QuotaRuleDTO>> LoadQuotaRulePolicies(db::Store* db) {
  std::map<std::string, QuotaRuleDTO> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(kQuotaColumns, {}, [&](const db::Row& r) {
    QuotaRuleDTO q = ScanQuota(r);
    // The key is read before the assignment moves the object's contents, since std::move itself
    // moves nothing.
    out[q.name] = std::move(q);
    return Status::Ok();
  }));
  return out;
}

// Reads only tags in the hardware store. A name found there is not checked against quota_rules, so
// it may have no entry in the map of LoadQuotaRulePolicies.
Result<AONames> LoadAccessObjectQuotaBadges(db::Store* hw, const std::string& serial) {
  return GatherAONames(hw, serial, &QuotaRuleNameFromTag);
}

// ---- presence zones ----

Json PresenceZoneDTO::ToJson() const {
  Json j = Json::object();
  j["name"] = name;
  j["label"] = label;
  j["timeoutSec"] = timeout_sec;
  j["description"] = description;
  PutTimes(j, created_at, updated_at);
  return j;
}

Result<std::vector<PresenceZoneDTO>> ListPresenceZones(db::Store& db) {
  return ListRows<PresenceZoneDTO>(db, std::string(kZoneColumns) + "ORDER BY name;", ScanZone);
}

Result<std::optional<PresenceZoneDTO>> GetPresenceZone(db::Store& db, const std::string& name) {
  return GetRow<PresenceZoneDTO>(db, std::string(kZoneColumns) + "WHERE name=?;", name, ScanZone);
}

// Unlike conditions and quota rules, no label is demanded: an absent one goes to
// SlugifyPresenceZoneName as empty text and is stored that way.
Result<PresenceZoneDTO> CreatePresenceZone(db::Store& db, const PresenceZoneInput& in) {
  const std::string label = TrimOr(in.label, "");
  ACS_ASSIGN_OR_RETURN(std::string name,
                       UniquePolicyName(db, "presence_zones", SlugifyPresenceZoneName(label)));
  return WriteAndReadBack<PresenceZoneDTO>(
      db,
      "INSERT INTO presence_zones (name, label, timeout_sec, description, updated_at) VALUES "
      "(?,?,?,?,datetime('now'));",
      {name, label, NonNegative(in.timeout_sec.value_or(0)), TrimOr(in.description, "")}, name,
      GetPresenceZone);
}

// Lays the given fields over the stored zone or over an empty one. With timeout_sec 300 stored, an
// input without a timeout keeps 300, and an input of -1 stores 0.
Result<PresenceZoneDTO> UpsertPresenceZone(db::Store& db, const std::string& name_in,
                                           const PresenceZoneInput& in) {
  const std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("presence zone name is required");
  ACS_ASSIGN_OR_RETURN(auto cur, GetPresenceZone(db, name));
  PresenceZoneDTO v = cur.value_or(PresenceZoneDTO{name, "", 0, "", "", ""});
  if (in.label) v.label = text::TrimSpace(*in.label);
  if (in.description) v.description = text::TrimSpace(*in.description);
  if (in.timeout_sec) v.timeout_sec = NonNegative(*in.timeout_sec);
  return WriteAndReadBack<PresenceZoneDTO>(
      db, kZoneUpsert, {name, v.label, v.timeout_sec, v.description}, name, GetPresenceZone);
}

// Returns the names that were not found, so an empty result means that every non-blank name
// exists.
Result<std::vector<std::string>> PresenceZoneNamesExist(db::Store* db,
                                                        const std::vector<std::string>& names) {
  return MissingNames(db, "presence_zones", names);
}

Result<std::map<std::string, PresenceZoneDTO>> LoadPresenceZonePolicies(db::Store* db) {
  std::map<std::string, PresenceZoneDTO> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(kZoneColumns, {}, [&](const db::Row& r) {
    PresenceZoneDTO z = ScanZone(r);
    out[z.name] = std::move(z);
    return Status::Ok();
  }));
  return out;
}

// The person is not looked up, so an unknown id gives an empty list just as a person without zones
// does.
Result<std::vector<std::string>> ListPersonPresenceZones(db::Store& db, int64_t person_id) {
  std::vector<std::string> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT zone_name FROM person_presence_zones WHERE person_id=? ORDER BY zone_name;",
               {person_id}, [&](const db::Row& r) {
                 out.push_back(r.Text(0));
                 return Status::Ok();
               }));
  return out;
}

// Replaces the whole set, not single entries: with zones a and b stored, the input b, c leaves b
// and c, and an empty input removes all of them.
Status ReplacePersonPresenceZones(db::Store& db, int64_t person_id,
                                  const std::vector<std::string>& zones_in) {
  const auto zones = UniqueTrimmedStrings(zones_in);
  // All names are checked before the transaction opens, so one unknown zone ends the call with the
  // stored set untouched.
  for (const auto& z : zones) {
    ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT 1 FROM presence_zones WHERE name=?;", {z}));
    if (!row) return InvalidArgumentError("unknown presence zone: " + z);
  }
  // Delete and inserts share one transaction, so the person is not left without zones between the
  // two steps.
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM person_presence_zones WHERE person_id=?;", {person_id}));
    for (const auto& z : zones) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT OR IGNORE INTO person_presence_zones (person_id, zone_name) VALUES (?,?);",
          {person_id, z}));
    }
    // Called even if the new set equals the old one, since the two are not compared.
    return BumpPermVersionTx(tx);
  });
}

Result<AONames> LoadAllPersonPresenceZones(db::Store* db, const std::vector<int64_t>* persons) {
  AONames out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(
      "SELECT person_id, zone_name FROM person_presence_zones ORDER BY person_id, zone_name;", {},
      [&](const db::Row& r) {
        // binary_search relies on ascending ids; with an unsorted list it could miss a person and
        // drop the rows without an error. Returning Ok only skips this row, and the scan goes on.
        // A null `persons` means no filter.
        if (persons != nullptr && !std::binary_search(persons->begin(), persons->end(), r.Int(0)))
          return Status::Ok();
        out[std::to_string(r.Int(0))].push_back(r.Text(1));
        return Status::Ok();
      }));
  return out;
}

// Turned the other way round from the perimeter and quota readers: the key is the zone name and
// the value lists the access objects.
Result<NameAOs> LoadAccessObjectPresence(db::Store* hw, const std::string& serial) {
  return GatherNameAOs(hw, serial, &PresenceZoneNameFromTag);
}

// ---- routes ----

Json RouteDTO::ToJson() const {
  Json j = Json::object();
  j["routeId"] = route_id;
  j["name"] = name;
  j["label"] = label;
  j["description"] = description;
  j["maxDurationSec"] = max_duration_sec;
  PutTimes(j, created_at, updated_at);
  return j;
}

Result<std::vector<RouteDTO>> ListRoutes(db::Store& db) {
  return ListRows<RouteDTO>(db, std::string(kRouteColumns) + "ORDER BY name;", ScanRoute);
}

Result<std::optional<RouteDTO>> GetRoute(db::Store& db, const std::string& name) {
  return GetRow<RouteDTO>(db, std::string(kRouteColumns) + "WHERE name=?;", name, ScanRoute);
}

// Here too an absent label is accepted and reaches the slug function as empty text.
Result<RouteDTO> CreateRoute(db::Store& db, const RouteInput& in) {
  const std::string label = TrimOr(in.label, "");
  ACS_ASSIGN_OR_RETURN(std::string name, UniquePolicyName(db, "routes", SlugifyRouteName(label)));
  // The arguments put the description before the duration, matching the column list of this
  // statement.
  return WriteAndReadBack<RouteDTO>(
      db,
      "INSERT INTO routes (name, label, description, max_duration_sec, updated_at) VALUES "
      "(?,?,?,?,datetime('now'));",
      {name, label, TrimOr(in.description, ""), NonNegative(in.max_duration_sec.value_or(0))}, name,
      GetRoute);
}

Result<RouteDTO> UpsertRoute(db::Store& db, const std::string& name_in, const RouteInput& in) {
  const std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("route name is required");
  ACS_ASSIGN_OR_RETURN(auto cur, GetRoute(db, name));
  // The route_id of 0 is a filler that is not among the values written; the returned route has the
  // real id from the read-back.
  RouteDTO v = cur.value_or(RouteDTO{0, name, "", "", 0, "", ""});
  if (in.label) v.label = text::TrimSpace(*in.label);
  if (in.description) v.description = text::TrimSpace(*in.description);
  if (in.max_duration_sec) v.max_duration_sec = NonNegative(*in.max_duration_sec);
  return WriteAndReadBack<RouteDTO>(
      db, kRouteUpsert, {name, v.label, v.description, v.max_duration_sec}, name, GetRoute);
}

// An empty result means that every non-blank name belongs to a route.
Result<std::vector<std::string>> RouteNamesExist(db::Store* db,
                                                 const std::vector<std::string>& names) {
  return MissingNames(db, "routes", names);
}

// The query sets no order because the map sorts by name anyway.
Result<std::map<std::string, RouteDTO>> LoadRoutePolicies(db::Store* db) {
  std::map<std::string, RouteDTO> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(kRouteColumns, {}, [&](const db::Row& r) {
    RouteDTO rt = ScanRoute(r);
    out[rt.name] = std::move(rt);
    return Status::Ok();
  }));
  return out;
}

// Links hold route ids while callers work with names, hence the join. Being an inner join, it
// leaves out a link whose route no longer exists.
Result<std::vector<std::string>> ListPassRouteLinks(db::Store& db, int64_t pass_id) {
  std::vector<std::string> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT r.name FROM pass_routes pr JOIN routes r ON r.route_id=pr.route_id WHERE "
               "pr.pass_id=? ORDER BY r.name;",
               {pass_id}, [&](const db::Row& r) {
                 out.push_back(r.Text(0));
                 return Status::Ok();
               }));
  return out;
}

// Replaces all routes of a pass. Unlike the zone counterpart, it loads the owner first, because
// the state of the pass decides whether routes may be set.
Status ReplacePassRouteLinks(db::Store& db, int64_t pass_id,
                             const std::vector<std::string>& routes_in) {
  ACS_ASSIGN_OR_RETURN(auto pass, GetPass(db, pass_id));
  if (!pass) return ErrNotFound();
  const auto routes = UniqueTrimmedStrings(routes_in);
  // A pass still in state "request" cannot be given routes, but an empty list is let through and
  // clears what is there. Blank entries do not count if UniqueTrimmedStrings leaves none.
  if (pass->state == "request" && !routes.empty()) {
    return InvalidArgumentError("заявка на пропуск: маршруты назначаются при выпуске пропуска");
  }
  // Names are turned into ids before the transaction opens, so an unknown route returns an error
  // while the old links are still in place.
  std::vector<int64_t> ids;
  for (const auto& name : routes) {
    ACS_ASSIGN_OR_RETURN(auto row,
                         db.QueryRow("SELECT route_id FROM routes WHERE name=?;", {name}));
    if (!row) return InvalidArgumentError("unknown route: " + name);
    ids.push_back(row->Int(0));
  }
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM pass_routes WHERE pass_id=?;", {pass_id}));
    // Inserts the ids found above, so no name has to be looked up while the transaction is open.
    for (int64_t id : ids) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT OR IGNORE INTO pass_routes (pass_id, route_id) VALUES (?,?);", {pass_id, id}));
    }
    return BumpPermVersionTx(tx);
  });
}

// Keyed by the numeric pass id, not by decimal text as the person zones are. A pass without routes
// has no entry, so a lookup must allow for a missing key.
Result<std::map<int64_t, std::vector<std::string>>> LoadAllPassRouteLinks(db::Store* db) {
  std::map<int64_t, std::vector<std::string>> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(
      "SELECT pr.pass_id, r.name FROM pass_routes pr JOIN routes r ON r.route_id=pr.route_id "
      "ORDER BY pr.pass_id, r.name;",
      {}, [&](const db::Row& r) {
        out[r.Int(0)].push_back(r.Text(1));
        return Status::Ok();
      }));
  return out;
}

// Gives the access objects per route name, as the tags state them; the names are not compared with
// the routes table.
Result<NameAOs> LoadAccessObjectRoutes(db::Store* hw, const std::string& serial) {
  return GatherNameAOs(hw, serial, &RouteNameFromTag);
}

}  // namespace acs::permapi
