// Template and bulk-draft store operations.
#include "svc_back/internal/hwapi/accessobjects/templates.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"

namespace acs::hwapi::accessobjects {

namespace {

// Rule failures in the template operations are reported as invalid arguments, not as the
// configuration errors used for access objects.
Status Plain(std::string m) { return InvalidArgumentError(std::move(m)); }
std::string Q(std::string_view s) { return text::Quote(s); }

// Reached through ExpectChanged when an update or delete finds no row. The Get functions report a
// missing row differently, with an empty optional.
Status NoRows() { return NotFoundError("sql: no rows in result set"); }

// Text of a value in its default printed form (selects).
std::string PrintedForm(const Json& v) {
  // Lets a select option be matched by a value that is not text: a JSON true becomes "true" and is
  // then compared with the option values.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  if (v.is_number()) return AccessObjectFeatureStringFromAny(v);
  return json::Write(v);
}

// Checks a behavior template and brings it to the form that is stored. The name and type are
// rewritten through the pointers, so callers must pass their own copies and store those
// afterwards. The returned props hold only the keys that were given: missing params are not filled
// with defaults, which is what later makes a template "partial". The first problem found ends the
// check.
Result<Json> NormalizeBehavior(db::Store& db, std::string* name, std::string* type,
                               const Json& props_in) {
  *name = text::TrimSpace(*name);
  *type = text::TrimSpace(text::ToLower(*type));
  if (name->empty()) return Plain("name is required");
  if (type->empty()) return Plain("type is required");
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(db, *type));
  if (!def) return Plain("unknown access object type: " + *type);
  // Later steps rely on the param descriptions of this schema, so a type with any other schema
  // cannot have behavior templates.
  if (text::TrimSpace(def->schema) != "aoType.v2") {
    return Plain(Sprintf("access object type %s does not provide aoType.v2 params", type->c_str()));
  }
  // The index points into def->params, so def must stay alive and unchanged while the loop below
  // uses it. Params with a blank key are left out and so cannot be set.
  std::map<std::string, const AoTypeParam*> idx;
  for (const auto& p : def->params) {
    std::string k = text::TrimSpace(p.key);
    if (!k.empty()) idx[k] = &p;
  }
  Json out = Json::object();
  // Props that are absent or not an object count as empty, which yields a valid template with no
  // values.
  if (!props_in.is_object()) return out;
  for (const auto& [key, v] : props_in.items()) {
    auto it = idx.find(key);
    // An unknown key is an error and is not dropped, so a misspelt param does not vanish from the
    // saved template unnoticed.
    if (it == idx.end())
      return Plain(Sprintf("unknown behavior prop %s for access object type %s", Q(key).c_str(),
                           type->c_str()));
    const AoTypeParam& p = *it->second;
    std::string pt = text::ToLower(text::TrimSpace(p.type));
    if (pt == "int") {
      // The coerced number is what gets stored, so the text "5" and the number 5.0 both end up as
      // the integer 5.
      ACS_ASSIGN_OR_RETURN(int64_t n, CoerceAOBehaviorTemplateInt(key, v));
      // Bounds go through the same coercion as the value, so a type may declare them as text or as
      // a whole float. A bound that cannot be read is reported as a fault of the bound, and only
      // when the param is actually given. Both ends are inclusive: with min 1 and max 10, 1 and 10
      // pass while 0 and 11 are refused.
      if (!p.min.is_null()) {
        auto mn = CoerceAOBehaviorTemplateInt(key + ".min", p.min);
        if (!mn.ok())
          return Plain(Sprintf("invalid min for behavior prop %s: %s", Q(key).c_str(),
                               mn.status().message().c_str()));
        if (n < *mn)
          return Plain(Sprintf("behavior prop %s must be >= %lld", Q(key).c_str(), (long long)*mn));
      }
      if (!p.max.is_null()) {
        auto mx = CoerceAOBehaviorTemplateInt(key + ".max", p.max);
        if (!mx.ok())
          return Plain(Sprintf("invalid max for behavior prop %s: %s", Q(key).c_str(),
                               mx.status().message().c_str()));
        if (n > *mx)
          return Plain(Sprintf("behavior prop %s must be <= %lld", Q(key).c_str(), (long long)*mx));
      }
      out[key] = n;
    } else if (pt == "bool") {
      // Unlike integers, booleans are not coerced: the text "true" is refused.
      if (!v.is_boolean())
        return Plain(Sprintf("behavior prop %s must be boolean", Q(key).c_str()));
      out[key] = v;
    } else if (pt == "select") {
      std::string s = text::TrimSpace(PrintedForm(v));
      // A select may be left out of the template, but once present it needs a value. Text made of
      // spaces is trimmed to nothing and stops here.
      if (s.empty())
        return Plain(Sprintf("behavior prop %s is required when present", Q(key).c_str()));
      // Null is excluded explicitly, because its printed form "<nil>" is ordinary text that could
      // otherwise be compared with the options.
      bool ok = !v.is_null() && std::any_of(p.options.begin(), p.options.end(),
                                            [&](const auto& o) { return o.value == s; });
      if (!ok)
        return Plain(
            Sprintf("invalid option %s for behavior prop %s", Q(s).c_str(), Q(key).c_str()));
      out[key] = s;
    } else {
      // Reached only for a param that was given, so a type may declare params of other kinds as
      // long as the template does not set them.
      return Plain(
          Sprintf("unsupported behavior prop type %s for %s", Q(p.type).c_str(), Q(key).c_str()));
    }
  }
  return out;
}

// Tells whether the template covers its whole type. With params a (int) and b (bool), props
// holding only a give "partial", and props holding both give "full", even if b is false, because
// presence alone counts. A type that is gone or has another schema also gives "partial", so its
// templates can still be listed.
Result<std::string> BehaviorKind(db::Store& db, const BehaviorTemplateDTO& t) {
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(db, t.type));
  if (!def || text::TrimSpace(def->schema) != "aoType.v2") return std::string("partial");
  for (const auto& p : def->params) {
    std::string k = text::TrimSpace(p.key);
    std::string pt = text::ToLower(text::TrimSpace(p.type));
    // Params that NormalizeBehavior would not accept are skipped, since no template could ever
    // contain them and "full" would be out of reach.
    if (k.empty() || (pt != "int" && pt != "select" && pt != "bool")) continue;
    if (!t.props.is_object() || !t.props.contains(k)) return std::string("partial");
  }
  return std::string("full");
}

// Turns one row into a template. The column order must match the SELECT lists of both the list and
// the get function.
Result<BehaviorTemplateDTO> ScanBehavior(db::Store& db, const db::Row& r) {
  BehaviorTemplateDTO t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  t.type = r.Text(2);
  std::string pj = r.Text(3);
  t.props = Json::object();
  // A blank column means no props. Text that does not parse is an error naming the template, while
  // valid JSON of another shape, such as null, leaves the props empty.
  if (!text::TrimSpace(pj).empty()) {
    auto parsed = json::Parse(pj);
    if (!parsed.ok()) {
      return Plain(Sprintf("decode access_object_behavior_templates(%lld).props_json: %s",
                           (long long)t.template_id, parsed.status().message().c_str()));
    }
    if (parsed->is_object()) t.props = *parsed;
  }
  t.schema_ref = r.Text(4);
  // The kind is worked out on each read and is not stored, so it follows later changes of the type
  // definition. It needs the type and props to be filled in first.
  ACS_ASSIGN_OR_RETURN(t.kind, BehaviorKind(db, t));
  return t;
}

// Runs a query without parameters and converts its rows with scan, keeping the order of the query.
template <typename T, typename ScanFn>
Result<std::vector<T>> ListRows(db::Store& db, const std::string& sql, ScanFn scan) {
  // Rows are gathered first and converted after the query has ended, because scan may query the
  // store itself, as ScanBehavior does to load the type definition.
  std::vector<db::Row> rows;
  ACS_RETURN_IF_ERROR(db.Query(sql, {}, [&](const db::Row& r) {
    rows.push_back(r);
    return Status::Ok();
  }));
  std::vector<T> out;
  for (const auto& r : rows) {
    // One row that cannot be converted fails the whole list, and no partial result is returned.
    ACS_ASSIGN_OR_RETURN(T t, scan(r));
    out.push_back(std::move(t));
  }
  return out;
}

// Turns a count of changed rows into a status. SQLite counts a matched row even when its values
// stay the same, so zero means that no row has the given id. Store errors pass through unchanged.
Status ExpectChanged(Result<int64_t> n) {
  if (!n.ok()) return n.status();
  return *n == 0 ? NoRows() : Status::Ok();
}

}  // namespace

Json BehaviorTemplateDTO::ToJson() const {
  Json o = Json::object();
  o["templateId"] = template_id;
  o["name"] = name;
  o["type"] = type;
  // Writing with sorted keys and parsing the text again puts the props in key order, whatever
  // order they were given or stored in.
  o["props"] = props.is_object() ? json::Parse(json::Write(props, {.sort_keys = true})).value()
                                 : Json::object();
  o["kind"] = kind;
  o["schemaRef"] = schema_ref;
  return o;
}

// Reads an integer from a JSON integer, a whole float or decimal text, and refuses everything
// else, including booleans and null. The key serves only the error message, which is why callers
// pass names such as "x.min" for bounds.
Result<int64_t> CoerceAOBehaviorTemplateInt(const std::string& key, const Json& v) {
  Status bad = Plain(Sprintf("behavior prop %s must be integer", Q(key).c_str()));
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return bad;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range is checked before the cast, because converting a double that int64 cannot hold is
    // undefined. The lower limit is exactly the smallest int64 and is allowed. The upper one is
    // 2^63, one more than the largest int64, and is therefore excluded.
    if (!std::isfinite(d) || d < -9.223372036854775808e18 || d >= 9.223372036854775808e18)
      return bad;
    int64_t n = static_cast<int64_t>(d);
    // Casting drops the fraction, so comparing back finds it: 3.0 becomes 3 and passes, while 3.5
    // becomes 3, differs from 3.5 and is refused.
    if (static_cast<double>(n) != d) return bad;
    return n;
  }
  if (v.is_string()) {
    std::string s = text::TrimSpace(v.get<std::string>());
    // One leading plus is accepted and removed, so "+5" reads as 5. A second plus, as in "++5", is
    // still there after this step and is refused below, as is a lone "+", which leaves nothing.
    if (!s.empty() && s[0] == '+') s = s.substr(1);
    auto n = text::ParseInt64(s);
    if (!n.ok() || s.empty() || s[0] == '+') return bad;
    return *n;
  }
  return bad;
}

// Sorting by lowercase name and then by id keeps the order stable when several templates share a
// name.
Result<std::vector<BehaviorTemplateDTO>> ListAccessObjectBehaviorTemplates(db::Store& db) {
  return ListRows<BehaviorTemplateDTO>(db,
                                       "SELECT template_id, name, type, props_json, schema_ref "
                                       "FROM access_object_behavior_templates ORDER BY "
                                       "lower(name), template_id;",
                                       [&](const db::Row& r) { return ScanBehavior(db, r); });
}

// A missing id gives an empty optional, while a row that exists but cannot be decoded gives an
// error.
Result<std::optional<BehaviorTemplateDTO>> GetAccessObjectBehaviorTemplate(db::Store& db,
                                                                           int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db.QueryRow("SELECT template_id, name, type, props_json, schema_ref FROM "
                                   "access_object_behavior_templates WHERE template_id=?;",
                                   {id}));
  if (!row) return std::optional<BehaviorTemplateDTO>();
  ACS_ASSIGN_OR_RETURN(auto t, ScanBehavior(db, *row));
  return std::optional<BehaviorTemplateDTO>(std::move(t));
}

Result<int64_t> CreateAccessObjectBehaviorTemplate(db::Store& db, const std::string& name_in,
                                                   const std::string& type_in, const Json& props) {
  // Copies are needed because NormalizeBehavior rewrites both, and the normalized forms are what
  // the statement binds.
  std::string name = name_in, type = type_in;
  ACS_ASSIGN_OR_RETURN(Json norm, NormalizeBehavior(db, &name, &type, props));
  // The schema_ref literal is the schema that NormalizeBehavior has just demanded of the type, so
  // the two must change together. Sorted keys make equal props produce equal stored text.
  return db.ExecReturningId(
      "INSERT INTO access_object_behavior_templates (name, type, props_json, schema_ref, "
      "updated_at) VALUES "
      "(?,?,?,'aoType.v2',datetime('now'));",
      {name, type, json::Write(norm, {.sort_keys = true})});
}

// Replaces the whole template: props that are not given again are lost, since nothing is merged
// with the stored row. Validation runs first, so bad input is reported even when the id does not
// exist.
Status UpdateAccessObjectBehaviorTemplate(db::Store& db, int64_t id, const std::string& name_in,
                                          const std::string& type_in, const Json& props) {
  std::string name = name_in, type = type_in;
  ACS_ASSIGN_OR_RETURN(Json norm, NormalizeBehavior(db, &name, &type, props));
  return ExpectChanged(
      db.ExecChanges("UPDATE access_object_behavior_templates SET name=?, type=?, props_json=?, "
                     "schema_ref='aoType.v2', "
                     "updated_at=datetime('now') WHERE template_id=?;",
                     {name, type, json::Write(norm, {.sort_keys = true}), id}));
}

Status DeleteAccessObjectBehaviorTemplate(db::Store& db, int64_t id) {
  return ExpectChanged(
      db.ExecChanges("DELETE FROM access_object_behavior_templates WHERE template_id=?;", {id}));
}

// ---- binding templates ----

Json BindingTemplateRow::ToJson() const {
  Json o = Json::object();
  o["componentType"] = component_type;
  o["componentAccObjNo"] = component_acc_obj_no;
  o["required"] = required;
  // Optional device fields are written only when set. ScanBinding leaves a missing key unset, so
  // an absent value survives saving and loading and does not turn into 0.
  if (device_vendor_code) o["deviceVendorCode"] = *device_vendor_code;
  if (device_model) o["deviceModel"] = *device_model;
  if (component_dev_no) o["componentDevNo"] = *component_dev_no;
  return o;
}

Json BindingTemplateDTO::ToJson() const {
  Json o = Json::object();
  o["templateId"] = template_id;
  o["name"] = name;
  o["type"] = type;
  Json arr = Json::array();
  for (const auto& r : rows) arr.push_back(r.ToJson());
  o["rows"] = std::move(arr);
  return o;
}

namespace {

// Checks binding rows against the slots of the type and returns them in input order. As in
// NormalizeBehavior, the name and type are rewritten in place for the caller to store. An empty
// list of rows is accepted.
Result<std::vector<BindingTemplateRow>> NormalizeBinding(
    db::Store& db, std::string* name, std::string* type,
    const std::vector<BindingTemplateRow>& rows) {
  *name = text::TrimSpace(*name);
  *type = text::TrimSpace(text::ToLower(*type));
  if (name->empty()) return Plain("name is required");
  if (type->empty()) return Plain("type is required");
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(db, *type));
  if (!def) return Plain("unknown access object type: " + *type);
  // Slots and rows are both keyed by AoComponentKey. If the type has just the slot "reader:1", a
  // row of "Reader" with number 1 matches it, and a row with number 2 is refused.
  std::set<std::string> slots;
  for (const auto& ref : AccessObjectTypeSlotRefs(*def))
    slots.insert(AoComponentKey(ref.component_type, ref.component_acc_obj_no));
  std::vector<BindingTemplateRow> out;
  for (const auto& r : rows) {
    // The copy carries the required flag and the device fields over as given; only the component
    // type is normalized.
    BindingTemplateRow n = r;
    n.component_type = text::TrimSpace(text::ToLower(r.component_type));
    if (n.component_type != "reader" && n.component_type != "relay" &&
        n.component_type != "contact") {
      return Plain(Sprintf("invalid componentType %s", Q(r.component_type).c_str()));
    }
    // Tested before the slot lookup so that a negative number gets its own message.
    if (n.component_acc_obj_no < 0) return Plain("componentAccObjNo must be >= 0");
    if (!slots.count(AoComponentKey(n.component_type, n.component_acc_obj_no))) {
      return Plain(Sprintf("тип объекта доступа %s не имеет слота %s №%lld", type->c_str(),
                           n.component_type.c_str(), (long long)n.component_acc_obj_no));
    }
    // A device number is optional, and 0 is a valid one.
    if (n.component_dev_no && *n.component_dev_no < 0) return Plain("componentDevNo must be >= 0");
    out.push_back(std::move(n));
  }
  return out;
}

// Stored rows use the same JSON form as the API output, so renaming a key in
// BindingTemplateRow::ToJson also changes the stored format that ScanBinding has to read.
std::string EncodeRows(const std::vector<BindingTemplateRow>& rows) {
  Json arr = Json::array();
  for (const auto& r : rows) arr.push_back(r.ToJson());
  return json::Write(arr);
}

// Turns one row into a template without consulting the type, so a template stays readable after
// its type's slots change. Slots are checked only when it is saved.
Result<BindingTemplateDTO> ScanBinding(const db::Row& r) {
  BindingTemplateDTO t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  t.type = r.Text(2);
  std::string rj = r.Text(3);
  if (!text::TrimSpace(rj).empty()) {
    auto parsed = json::Parse(rj);
    // A JSON null is accepted as an empty list; any other value that is not an array is an error.
    if (!parsed.ok() || !(parsed->is_array() || parsed->is_null())) {
      return Plain(Sprintf("decode access_object_binding_templates(%lld).rows_json: %s",
                           (long long)t.template_id,
                           parsed.ok() ? "not an array" : parsed.status().message().c_str()));
    }
    if (parsed->is_array()) {
      for (const auto& e : *parsed) {
        // An element that is not an object still adds a row with default fields, so the number of
        // rows matches the stored array.
        BindingTemplateRow row;
        if (e.is_object()) {
          row.component_type = e.value("componentType", "");
          row.component_acc_obj_no = e.value("componentAccObjNo", int64_t(0));
          row.required = e.value("required", false);
          // The optional numbers are taken only if they are numeric. Otherwise the field stays
          // unset and ToJson leaves it out.
          if (e.contains("deviceVendorCode") && e["deviceVendorCode"].is_number())
            row.device_vendor_code = e["deviceVendorCode"].get<int64_t>();
          if (e.contains("deviceModel") && e["deviceModel"].is_number())
            row.device_model = e["deviceModel"].get<int64_t>();
          if (e.contains("componentDevNo") && e["componentDevNo"].is_number())
            row.component_dev_no = e["componentDevNo"].get<int64_t>();
        }
        t.rows.push_back(std::move(row));
      }
    }
  }
  return t;
}

}  // namespace

Result<std::vector<BindingTemplateDTO>> ListAccessObjectBindingTemplates(db::Store& db) {
  // ScanBinding needs no store access, so it is passed directly, without a lambda that captures
  // db.
  return ListRows<BindingTemplateDTO>(
      db,
      "SELECT template_id, name, type, rows_json FROM access_object_binding_templates ORDER BY "
      "lower(name), template_id;",
      ScanBinding);
}

Result<std::optional<BindingTemplateDTO>> GetAccessObjectBindingTemplate(db::Store& db,
                                                                         int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT template_id, name, type, rows_json FROM "
                                             "access_object_binding_templates WHERE template_id=?;",
                                             {id}));
  if (!row) return std::optional<BindingTemplateDTO>();
  ACS_ASSIGN_OR_RETURN(auto t, ScanBinding(*row));
  return std::optional<BindingTemplateDTO>(std::move(t));
}

Result<int64_t> CreateAccessObjectBindingTemplate(db::Store& db, const std::string& name_in,
                                                  const std::string& type_in,
                                                  const std::vector<BindingTemplateRow>& rows) {
  // These copies receive the trimmed name and the lowercase type from NormalizeBinding, and the
  // statement stores them.
  std::string name = name_in, type = type_in;
  ACS_ASSIGN_OR_RETURN(auto norm, NormalizeBinding(db, &name, &type, rows));
  return db.ExecReturningId(
      "INSERT INTO access_object_binding_templates (name, type, rows_json, updated_at) VALUES "
      "(?,?,?,datetime('now'));",
      {name, type, EncodeRows(norm)});
}

// The given rows replace the stored list as a whole, after the same checks as on creation. An
// unknown id ends as a not-found error.
Status UpdateAccessObjectBindingTemplate(db::Store& db, int64_t id, const std::string& name_in,
                                         const std::string& type_in,
                                         const std::vector<BindingTemplateRow>& rows) {
  std::string name = name_in, type = type_in;
  ACS_ASSIGN_OR_RETURN(auto norm, NormalizeBinding(db, &name, &type, rows));
  return ExpectChanged(
      db.ExecChanges("UPDATE access_object_binding_templates SET name=?, type=?, rows_json=?, "
                     "updated_at=datetime('now') WHERE "
                     "template_id=?;",
                     {name, type, EncodeRows(norm), id}));
}

Status DeleteAccessObjectBindingTemplate(db::Store& db, int64_t id) {
  return ExpectChanged(
      db.ExecChanges("DELETE FROM access_object_binding_templates WHERE template_id=?;", {id}));
}

// ---- time templates ----

Json TimeTemplateDTO::ToJson() const {
  Json o = Json::object();
  o["templateId"] = template_id;
  o["name"] = name;
  Json p = Json::object();
  for (const auto& [k, v] : profiles) p[k] = v;  // std::map: extended, normal, short
  o["profiles"] = std::move(p);
  o["useProductionCalendar"] = use_production_calendar;
  o["schemaRef"] = schema_ref;
  return o;
}

namespace {

// Produces a map that holds exactly the three profiles "normal", "short" and "extended", whichever
// of them were given. Both saving and loading go through it.
Result<std::map<std::string, std::string>> NormalizeTime(
    std::string* name, const std::map<std::string, std::string>& in) {
  *name = text::TrimSpace(*name);
  if (name->empty()) return Plain("name is required");
  // Unknown names are rejected in a pass of their own, because the loop below looks up just the
  // three known names and would silently ignore the rest.
  for (const auto& [k, _] : in) {
    if (k != "normal" && k != "short" && k != "extended")
      return Plain(Sprintf("unknown time profile %s", Q(k).c_str()));
  }
  std::map<std::string, std::string> out;
  for (const char* k : {"normal", "short", "extended"}) {
    auto it = in.find(k);
    // A missing or blank profile becomes the always-open one. Giving only "normal" therefore
    // stores "short" and "extended" as always open, not as copies of "normal".
    if (it == in.end() || text::TrimSpace(it->second).empty()) {
      out[k] = AlwaysOpenTimeProfile();
      continue;
    }
    // The text returned by the validator is kept, not the input text.
    ACS_ASSIGN_OR_RETURN(out[k], ValidateAccessObjectTimeProfile(k, it->second));
  }
  return out;
}

std::string EncodeProfiles(const std::map<std::string, std::string>& p) {
  std::map<std::string, Json> m(p.begin(), p.end());
  return json::Write(json::FromMap(m));
}

Result<TimeTemplateDTO> ScanTime(const db::Row& r) {
  TimeTemplateDTO t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  std::string pj = r.Text(2);
  std::map<std::string, std::string> profiles;
  if (!text::TrimSpace(pj).empty()) {
    auto parsed = json::Parse(pj);
    // A JSON null counts as no profiles, which NormalizeTime then fills with always-open ones.
    if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
      return Plain(Sprintf("decode access_object_time_templates(%lld).profiles_json: %s",
                           (long long)t.template_id,
                           parsed.ok() ? "not an object" : parsed.status().message().c_str()));
    }
    if (parsed->is_object()) {
      for (const auto& [k, v] : parsed->items()) {
        if (!v.is_string() && !v.is_null()) {
          return Plain(Sprintf(
              "decode access_object_time_templates(%lld).profiles_json: profile %s is not a string",
              (long long)t.template_id, Q(k).c_str()));
        }
        // A null profile becomes blank text, which NormalizeTime treats like a missing one.
        profiles[k] = v.is_string() ? v.get<std::string>() : "";
      }
    }
  }
  // NormalizeTime trims the name it is given, so it works on a copy and the template keeps the
  // name as stored. Its name check still applies: a stored blank name makes the scan fail.
  std::string name = t.name;
  ACS_ASSIGN_OR_RETURN(t.profiles, NormalizeTime(&name, profiles));
  t.use_production_calendar = r.Int(3) != 0;
  t.schema_ref = r.Text(4);
  return t;
}

}  // namespace

Result<std::vector<TimeTemplateDTO>> ListAccessObjectTimeTemplates(db::Store& db) {
  return ListRows<TimeTemplateDTO>(
      db,
      "SELECT template_id, name, profiles_json, use_production_calendar, schema_ref FROM "
      "access_object_time_templates ORDER BY lower(name), template_id;",
      ScanTime);
}

Result<std::optional<TimeTemplateDTO>> GetAccessObjectTimeTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT template_id, name, profiles_json, use_production_calendar, "
                            "schema_ref FROM access_object_time_templates WHERE template_id=?;",
                            {id}));
  if (!row) return std::optional<TimeTemplateDTO>();
  ACS_ASSIGN_OR_RETURN(auto t, ScanTime(*row));
  return std::optional<TimeTemplateDTO>(std::move(t));
}

// Stores all three profiles, including those filled in as always open, so the row does not show
// which ones the caller left out.
Result<int64_t> CreateAccessObjectTimeTemplate(db::Store& db, const std::string& name_in,
                                               const std::map<std::string, std::string>& profiles,
                                               bool use_pc) {
  std::string name = name_in;
  ACS_ASSIGN_OR_RETURN(auto norm, NormalizeTime(&name, profiles));
  // SQLite has no separate boolean type, so the calendar flag is bound as 0 or 1 and read back by
  // comparing with 0.
  return db.ExecReturningId(
      "INSERT INTO access_object_time_templates (name, profiles_json, use_production_calendar, "
      "schema_ref, updated_at) "
      "VALUES (?,?,?,'aoTimeProfiles.v2',datetime('now'));",
      {name, EncodeProfiles(norm), int64_t(use_pc ? 1 : 0)});
}

// Profiles left out of the call are reset to always open and do not keep their stored text,
// because the full normalized set is written each time.
Status UpdateAccessObjectTimeTemplate(db::Store& db, int64_t id, const std::string& name_in,
                                      const std::map<std::string, std::string>& profiles,
                                      bool use_pc) {
  std::string name = name_in;
  ACS_ASSIGN_OR_RETURN(auto norm, NormalizeTime(&name, profiles));
  return ExpectChanged(db.ExecChanges(
      "UPDATE access_object_time_templates SET name=?, profiles_json=?, use_production_calendar=?, "
      "schema_ref='aoTimeProfiles.v2', updated_at=datetime('now') WHERE template_id=?;",
      {name, EncodeProfiles(norm), int64_t(use_pc ? 1 : 0), id}));
}

Status DeleteAccessObjectTimeTemplate(db::Store& db, int64_t id) {
  return ExpectChanged(
      db.ExecChanges("DELETE FROM access_object_time_templates WHERE template_id=?;", {id}));
}

// ---- bulk draft ----

Result<std::string> GetAccessObjectBulkDraft(db::Store& db) {
  // There is a single draft, shared by all callers, under the key 'global'. A missing row and a
  // blank text both read as an empty object, so callers do not have to tell "never saved" from
  // "cleared".
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db.QueryRow("SELECT draft_json FROM access_object_bulk_drafts WHERE draft_key='global';"));
  if (!row) return std::string("{}");
  std::string t = text::TrimSpace(row->Text(0));
  if (t.empty()) return std::string("{}");
  // The text is parsed only to check it. A broken draft is reported as data loss and not replaced
  // by an empty one, which keeps the damage visible.
  if (!json::Parse(t).ok())
    return DataLossError("access_object_bulk_drafts.global contains invalid JSON");
  // The stored text goes back as it is apart from trimming, so its key order and number formatting
  // are preserved.
  return t;
}

Status SaveAccessObjectBulkDraft(db::Store& db, const std::string& draft) {
  std::string t = text::TrimSpace(draft);
  // Saving blank text stores an empty object, so it passes the JSON check below instead of failing
  // it.
  if (t.empty()) t = "{}";
  if (!json::Parse(t).ok()) return Plain("draft must be valid JSON");
  // Inserts the row the first time and overwrites it afterwards, in one statement. The name
  // excluded refers to the values of the insert that met the existing key, so the last save wins.
  return db.Exec(
      "INSERT INTO access_object_bulk_drafts (draft_key, draft_json, updated_at) VALUES ('global', "
      "?, datetime('now')) "
      "ON CONFLICT(draft_key) DO UPDATE SET draft_json=excluded.draft_json, "
      "updated_at=excluded.updated_at;",
      {t});
}

// Clearing a draft that does not exist succeeds, as the number of deleted rows is not checked. The
// next read then gives an empty object.
Status ClearAccessObjectBulkDraft(db::Store& db) {
  return db.Exec("DELETE FROM access_object_bulk_drafts WHERE draft_key='global';");
}

}  // namespace acs::hwapi::accessobjects
