// Access objects, their component rows, bindings, tags and the unconfigured list.
#include <algorithm>
#include <map>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi::accessobjects {

namespace {

// Builds the InvalidArgument status used for refusals here; AccessObjectErrorStatus in the route
// code turns that code into a 400.
Status Plain(std::string m) { return InvalidArgumentError(std::move(m)); }

// Collapses an empty object to null, so props whose last key was erased and props never given end
// up in the same form.
void DropEmpty(Json& props) {
  if (props.is_object() && props.empty()) props = Json(nullptr);
}

// Turns an absent or blank text into SQL NULL. The trimming serves the test alone: " A1 " is
// returned with its spaces.
db::Value NullIfEmpty(const std::optional<std::string>& s) {
  if (!s || text::TrimSpace(*s).empty()) return nullptr;
  return *s;
}

// Stores the mode by exception: the default "card_only" (or an empty mode) is expressed by the key
// being absent, so a stale key must be erased, not just left alone. Props that are not an object
// are replaced by an empty one first, because erase and indexing need an object.
void MergeIdentificationModeIntoProps(Json& props, const std::string& mode) {
  if (!props.is_object()) props = Json::object();
  if (mode.empty() || mode == "card_only")
    props.erase("identificationMode");
  else
    props["identificationMode"] = mode;
}

// Like the identification mode, the flag is written when true and erased when false, so a false
// value never appears as a member written here.
void MergeDenyUnderDuressIntoProps(Json& props, bool deny) {
  if (!props.is_object()) props = Json::object();
  if (deny)
    props["denyUnderDuress"] = true;
  else
    props.erase("denyUnderDuress");
}

// Has to run after the two merges above: they may leave an empty object behind, which DropEmpty
// then turns into null.
void DropDeprecatedAccessObjectPolicyProps(Json& props) {
  if (props.is_object()) props.erase("denyInternalExit");
  DropEmpty(props);
}

// Null props become the JSON text "null", not SQL NULL, so readers of props_json must accept a
// value that parses but is not an object. Sorted keys make equal props give equal text whatever
// order the members were added in.
std::string EncodeProps(const Json& props) {
  return props.is_null() ? std::string("null") : json::Write(props, {.sort_keys = true});
}

// Folds the case of the tag but not of the prefix, so callers must pass the prefix in lower case.
// " Route:A" matches "route:", while "myroute:a" does not, since the match starts at the first
// non-blank character.
bool HasPrefixFold(std::string_view tag, std::string_view prefix) {
  std::string t = text::ToLower(text::TrimSpace(tag));
  return t.starts_with(prefix);
}

}  // namespace

Json AccessObjectComponentDTO::ToJson() const {
  Json o = Json::object();
  o["accessObjectId"] = access_object_id;
  o["componentType"] = component_type;
  o["componentAccObjNo"] = component_acc_obj_no;
  // The member is left out when props are null, so a client sees no "props" key instead of a null
  // one.
  if (!props.is_null()) o["props"] = props;
  return o;
}

// For callers already holding a connection, such as the read inside UpdateAccessObject. A missing
// row is an empty optional with an OK status; an error status means that the query itself failed.
Result<std::optional<AccessObjectDTO>> GetAccessObject(db::Conn& c, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, c.QueryRow(std::string(hwapi::kAccessObjectSelectColumns) +
                                                "WHERE access_object_id=?;",
                                            {id}));
  if (!row) return std::optional<AccessObjectDTO>();
  return std::optional<AccessObjectDTO>(hwapi::ScanAccessObjectRow(*row));
}

// The same lookup for callers that hold just the store. Both overloads share the select columns
// that ScanAccessObjectRow reads by, so the two must stay in step with it.
Result<std::optional<AccessObjectDTO>> GetAccessObject(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(std::string(hwapi::kAccessObjectSelectColumns) +
                                                 "WHERE access_object_id=?;",
                                             {id}));
  if (!row) return std::optional<AccessObjectDTO>();
  return std::optional<AccessObjectDTO>(hwapi::ScanAccessObjectRow(*row));
}

// Trims the mode and matches it exactly against the list, case included: " card_escort " is
// accepted, "Card_Escort" is refused. An empty text means the default, "card_only", which
// MergeIdentificationModeIntoProps then stores as an absent key.
Result<std::string> NormalizeIdentificationMode(const std::string& mode_in) {
  std::string mode = text::TrimSpace(mode_in);
  if (mode.empty()) return std::string("card_only");
  for (const char* m :
       {"card_only", "card_escort", "card_pin_escort", "card_pin_verify", "card_pin_optional"}) {
    if (mode == m) return mode;
  }
  return Plain(Sprintf("invalid identificationMode %s", text::Quote(mode).c_str()));
}

// Checks props in stages: features the type lacks, the shape of the schedules, the values of
// select, bool and int parameters, and last the keys that belong to other types. The first failure
// is returned. It writes nothing, so callers run it before their INSERT or UPDATE.
Status ValidateAccessObjectPropsForType(db::Conn& c, const std::string& type, const Json& props,
                                        const AoTypeDef& def) {
  // Null props have no members to check, and DropEmpty produces null on the way here, so this is a
  // normal case.
  if (!props.is_object()) return Status::Ok();
  // The feature flags are consulted just for this schema; a definition with another schema passes
  // this stage whatever its flags say.
  if (text::TrimSpace(def.schema) == "aoType.v2") {
    if (props.contains("timeProfiles") && !def.capabilities.features.access_schedule) {
      return Plain(Sprintf("профили времени недоступны для типа объекта доступа %s", type.c_str()));
    }
    if (props.contains("useProductionCalendar") && !def.capabilities.features.production_calendar) {
      return Plain(Sprintf("производственный календарь недоступен для типа объекта доступа %s",
                           type.c_str()));
    }
  }
  // Schedules are checked when written: a malformed profile is refused, never stored.
  if (auto it = props.find("timeProfiles"); it != props.end())
    ACS_RETURN_IF_ERROR(ValidateAccessObjectTimeProfilesProp(*it));
  ACS_RETURN_IF_ERROR(ValidateAccessObjectSelectParamValues(type, props, def));
  ACS_RETURN_IF_ERROR(ValidateAccessObjectBoolParamValues(type, props, def));
  ACS_RETURN_IF_ERROR(ValidateAccessObjectIntParamValues(type, props, def));
  // Gathers the parameter keys of the whole type table, so that a key known to another type can be
  // told from one that no type declares.
  std::set<std::string> all_keys;
  Status decode_error;
  ACS_RETURN_IF_ERROR(
      c.Query("SELECT components_json FROM access_object_types;", {}, [&](const db::Row& r) {
        auto parsed = json::Parse(r.Text(0));
        Result<AoTypeDef> d = parsed.ok() ? DecodeAccessObjectTypeRecord(
                                                "access_object_types.components_json", *parsed)
                                          : Result<AoTypeDef>(parsed.status());
        // One type row that cannot be parsed or decoded fails the check, even when it is not the
        // row of the object's own type.
        if (!d.ok()) {
          return Plain("decode access_object_types.components_json: " + d.status().message());
        }
        for (const auto& p : d->params) {
          std::string k = text::TrimSpace(p.key);
          if (!k.empty()) all_keys.insert(k);
        }
        return Status::Ok();
      }));
  // With no declared parameter in any type, no key can belong to a foreign type.
  if (all_keys.empty()) return Status::Ok();
  std::set<std::string> own;
  // Trimmed the same way as the keys in all_keys; otherwise a key with stray spaces would count as
  // foreign to its own type.
  for (const auto& p : def.params) own.insert(text::TrimSpace(p.key));
  for (const auto& [k, _] : props.items()) {
    // Refuses a key that some type declares but this one does not; a key that no type declares
    // passes. If type A declares "x" and type B declares "y", an object of type B may carry "y" or
    // an unknown "z", but not "x".
    if (all_keys.count(k) && !own.count(k)) {
      return Plain(Sprintf("параметр %s недоступен для типа объекта доступа %s",
                           text::Quote(k).c_str(), type.c_str()));
    }
  }
  return Status::Ok();
}

// Normalizes the type, checks the texts, then does the rest in one transaction: load the type
// definition, merge and check props, insert the row, and add the component rows the definition
// calls for. The new id is returned once the transaction has succeeded.
Result<int64_t> CreateAccessObject(db::Store& db, AccessObjectCreate in) {
  // Lower-cased and trimmed before the lookup, and this form is also what gets stored, so " Door "
  // and "door" name the same type.
  std::string type = text::TrimSpace(text::ToLower(in.type));
  if (type.empty()) return Plain("type is required");
  ACS_RETURN_IF_ERROR(text::CheckTextBytes("type", type));
  ACS_RETURN_IF_ERROR(text::CheckTextBytes("name", in.name));
  if (in.uao) ACS_RETURN_IF_ERROR(text::CheckTextBytes("uao", *in.uao));
  // Declared outside the lambda because the id is produced inside the transaction and returned
  // after it.
  int64_t new_id = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(tx, type));
    if (!def) return Plain("unknown access object type: " + type);
    bool enabled = in.enabled.value_or(true);
    std::string status = in.status.value_or("active");
    Json props = in.props;
    // Without a separate mode, an "identificationMode" already inside props stays as the caller
    // gave it and is not normalized here. UpdateAccessObject differs: there the merge runs
    // whenever props are written.
    if (in.identification_mode) {
      ACS_ASSIGN_OR_RETURN(std::string mode, NormalizeIdentificationMode(*in.identification_mode));
      MergeIdentificationModeIntoProps(props, mode);
    }
    if (in.deny_under_duress) MergeDenyUnderDuressIntoProps(props, *in.deny_under_duress);
    DropDeprecatedAccessObjectPolicyProps(props);
    // Validation comes after the merges and the dropped key, so what is checked is exactly what
    // EncodeProps writes below.
    ACS_RETURN_IF_ERROR(ValidateAccessObjectPropsForType(tx, type, props, *def));
    db::Value dm = in.direction_mode ? db::Value(*in.direction_mode) : db::Value(nullptr);
    ACS_ASSIGN_OR_RETURN(
        new_id,
        tx.ExecReturningId(
            "INSERT INTO access_objects (controller_serial, type, name, uao, enabled, status, "
            "direction_mode, props_json) VALUES (?,?,?,?,?,?,?,?);",
            {in.controller_serial, type, in.name, NullIfEmpty(in.uao), int64_t(enabled ? 1 : 0),
             status, dm, EncodeProps(props)}));
    // Runs in the same transaction as the object's INSERT and needs the id it returned; a failure
    // here makes the whole creation return an error.
    return CreateAccessObjectComponentsFromTypeDef(tx, new_id, *def);
  }));
  return new_id;
}

// Collects the given fields as "column=?" pieces with their values, validates under a read, then
// issues one UPDATE. Returns false when the object does not exist. An absent optional leaves its
// column alone; with nothing to set, an existing object gives true without a write.
Result<bool> UpdateAccessObject(db::Store& db, int64_t id, const AccessObjectUpdate& in) {
  if (in.name) ACS_RETURN_IF_ERROR(text::CheckTextBytes("name", *in.name));
  if (in.uao) ACS_RETURN_IF_ERROR(text::CheckTextBytes("uao", *in.uao));
  std::vector<std::string> sets;
  std::vector<db::Value> args;
  bool exists = true;
  // The comma operator keeps both pushes under one if. Placeholders are bound by position, so each
  // piece in sets needs its value pushed to args in the same step.
  if (in.name) sets.push_back("name=?"), args.emplace_back(*in.name);
  if (in.uao) sets.push_back("uao=?"), args.push_back(NullIfEmpty(in.uao));
  if (in.enabled) sets.push_back("enabled=?"), args.emplace_back(int64_t(*in.enabled ? 1 : 0));
  if (in.status) sets.push_back("status=?"), args.emplace_back(*in.status);
  if (in.direction_mode) sets.push_back("direction_mode=?"), args.emplace_back(*in.direction_mode);
  Status st = db.Read([&](db::Conn& c) -> Status {
    // The mode and the duress flag live inside props_json, so changing one of them means rewriting
    // the whole column from the current props.
    if (in.props || in.identification_mode || in.deny_under_duress) {
      std::optional<AccessObjectDTO> cur;
      ACS_ASSIGN_OR_RETURN(cur, GetAccessObject(c, id));
      std::string mode;
      bool deny = false;
      Json props = in.props ? *in.props : Json(nullptr);
      if (cur) {
        // The current mode and flag are the starting values, so new props given alone do not reset
        // them. They also win over the same keys inside those props: with a stored "card_only",
        // props holding "identificationMode": "card_escort" lose that key in the merge.
        mode = cur->identification_mode;
        deny = cur->deny_under_duress;
        // With no new props the stored ones are the base, so changing just the mode keeps the
        // other members.
        if (!in.props) props = cur->props.is_object() ? cur->props : Json::object();
      }
      if (in.identification_mode) {
        ACS_ASSIGN_OR_RETURN(mode, NormalizeIdentificationMode(*in.identification_mode));
      }
      if (in.deny_under_duress) deny = *in.deny_under_duress;
      if (!props.is_object()) props = Json::object();
      MergeIdentificationModeIntoProps(props, mode);
      MergeDenyUnderDuressIntoProps(props, deny);
      DropDeprecatedAccessObjectPolicyProps(props);
      // A missing object is reported through the flag, not as an error, so that the function can
      // answer false after the read.
      if (!cur) {
        exists = false;
      } else {
        ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(c, cur->type));
        if (!def) return Plain("unknown access object type: " + cur->type);
        ACS_RETURN_IF_ERROR(ValidateAccessObjectPropsForType(c, cur->type, props, *def));
        // allow_incomplete skips the check against the bindings but not the type check above.
        if (!in.allow_incomplete) {
          // The stored props as written: the lifted record's props plus nothing the rules read.
          ACS_RETURN_IF_ERROR(
              ValidateAccessObjectParamBindings(c, id, cur->type, cur->props, props, *def));
        }
      }
      sets.push_back("props_json=?");
      args.emplace_back(EncodeProps(props));
    } else {
      // No props to rebuild, so a cheap existence test replaces loading the object.
      ACS_ASSIGN_OR_RETURN(
          auto row, c.QueryRow("SELECT 1 FROM access_objects WHERE access_object_id=?;", {id}));
      exists = row.has_value();
    }
    return Status::Ok();
  });
  ACS_RETURN_IF_ERROR(st);
  // Tested before the empty-update shortcut below, so a missing object gives false even when no
  // field was given.
  if (!exists) return false;
  if (sets.empty()) return true;
  std::string sql = "UPDATE access_objects SET ";
  // The pieces are fixed column texts from above; values travel through args and never enter the
  // SQL. With name and enabled given, the statement reads "SET name=?, enabled=?, updated_at=...".
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += ", updated_at=datetime('now') WHERE access_object_id=?;";
  // The id must be appended last, since its placeholder stands in the WHERE clause after those of
  // the SET list.
  args.emplace_back(id);
  ACS_RETURN_IF_ERROR(db.Exec(sql, args));
  return true;
}

// Detaches recording sessions and deletes the object in one transaction. Returns false when no row
// had that id, which is not an error.
Result<bool> DeleteAccessObject(db::Store& db, int64_t id) {
  bool removed = false;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    // The video integration's sessions keep their rows without the object.
    ACS_ASSIGN_OR_RETURN(
        auto has_video,
        tx.QueryRow(
            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='video_recording_sessions';"));
    // The sessions table may not exist in this database, and SQLite refuses an UPDATE that names
    // an unknown table, so its presence is looked up first.
    if (has_video) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "UPDATE video_recording_sessions SET access_object_id=NULL WHERE access_object_id=?;",
          {id}));
    }
    ACS_ASSIGN_OR_RETURN(
        int64_t n, tx.ExecChanges("DELETE FROM access_objects WHERE access_object_id=?;", {id}));
    removed = n > 0;
    return Status::Ok();
  }));
  return removed;
}

Result<std::vector<AccessObjectComponentDTO>> ListAccessObjectComponents(db::Store& db,
                                                                         int64_t id) {
  std::vector<AccessObjectComponentDTO> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT access_object_id, component_type, component_acc_obj_no, props_json FROM "
               "access_object_components WHERE "
               "access_object_id=? ORDER BY component_type, component_acc_obj_no;",
               {id}, [&](const db::Row& r) {
                 out.push_back({r.Int(0), r.Text(1), r.Int(2), ParseObjectColumn(r.OptText(3))});
                 return Status::Ok();
               }));
  return out;
}

// Inserts one component row by hand, next to those CreateAccessObject derives from the type
// definition. The type, number and props are stored as given, with no check here; a constraint
// violation comes back as the status.
Status CreateAccessObjectComponent(db::Store& db, int64_t id, const std::string& type, int64_t no,
                                   const Json& props) {
  return db.Exec(
      "INSERT INTO access_object_components (access_object_id, component_type, "
      "component_acc_obj_no, props_json) VALUES "
      "(?,?,?,?);",
      {id, type, no, EncodeProps(props)});
}

// Leaves duplicates and unknown ids to the table's constraints; the bindings route tells the two
// violations apart from the returned status.
Status CreateBinding(db::Store& db, const BindingDTO& b) {
  return db.Exec(
      "INSERT INTO component_bindings (device_id, component_type, component_dev_no, "
      "access_object_id, "
      "component_acc_obj_no) VALUES (?,?,?,?,?);",
      {b.device_id, b.component_type, b.component_dev_no, b.access_object_id,
       b.component_acc_obj_no});
}

// Asks first whether the access object can do without this binding, unless allow_incomplete is
// set, then deletes. False means that no row matched, so the call can be repeated without an
// error.
Result<bool> DeleteBinding(db::Store& db, const BindingDTO& b) {
  if (!b.allow_incomplete) {
    ACS_RETURN_IF_ERROR(
        db.Read([&](db::Conn& c) { return ValidateAccessObjectBindingRemovable(c, b); }));
  }
  // The five columns together identify the binding; a row that differs in one of them is left in
  // place.
  ACS_ASSIGN_OR_RETURN(
      int64_t n,
      db.ExecChanges("DELETE FROM component_bindings WHERE device_id=? AND component_type=? AND "
                     "component_dev_no=? AND access_object_id=? AND component_acc_obj_no=?;",
                     {b.device_id, b.component_type, b.component_dev_no, b.access_object_id,
                      b.component_acc_obj_no}));
  return n > 0;
}

Result<std::vector<std::string>> ListAccessObjectTags(db::Store& db, int64_t id) {
  std::vector<std::string> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT tag FROM access_object_tags WHERE access_object_id=? ORDER BY tag;", {id},
               [&](const db::Row& r) {
                 out.push_back(r.Text(0));
                 return Status::Ok();
               }));
  return out;
}

bool IsAccessObjectPerimeterTag(std::string_view t) { return HasPrefixFold(t, "perimeter:"); }
// Two prefixes count as one kind, because requiring and denying a condition depend on the same
// feature of the type.
bool IsAccessObjectConditionTag(std::string_view t) {
  return HasPrefixFold(t, "condition_require:") || HasPrefixFold(t, "condition_deny:");
}
bool IsAccessObjectQuotaSpendTag(std::string_view t) { return HasPrefixFold(t, "quota_spend:"); }
bool IsAccessObjectRouteTag(std::string_view t) { return HasPrefixFold(t, "route:"); }
bool IsAccessObjectPresenceTag(std::string_view t) { return HasPrefixFold(t, "presence:"); }

// Finds which kinds of functional tag are present, then checks each kind against the capabilities
// of the object's type. Tags without a known prefix are not restricted.
Status ValidateAccessObjectFunctionalTags(db::Store& db, int64_t id,
                                          const std::vector<std::string>& tags) {
  bool perimeter = false, condition = false, quota = false, route = false, presence = false;
  // The flags are gathered over the whole list, so the order of the checks below, not the order of
  // the tags, decides which refusal is returned.
  for (const auto& t : tags) {
    perimeter |= IsAccessObjectPerimeterTag(t);
    condition |= IsAccessObjectConditionTag(t);
    quota |= IsAccessObjectQuotaSpendTag(t);
    route |= IsAccessObjectRouteTag(t);
    presence |= IsAccessObjectPresenceTag(t);
  }
  // With plain tags alone, such as "lobby", the object is not even read, so a missing id is not
  // noticed here.
  if (!(perimeter || condition || quota || route || presence)) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto ao, GetAccessObject(db, id));
  if (!ao) return NotFoundError("not found");
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(db, ao->type));
  // Tags are not restricted when the type has no definition or its definition uses another schema.
  if (!def || text::TrimSpace(def->schema) != "aoType.v2") return Status::Ok();
  const auto& c = def->capabilities;
  // Points into ao, which has to stay alive and unchanged until the last message is built.
  const char* type = ao->type.c_str();
  if (perimeter && !c.features.anti_passback)
    return Plain(Sprintf("АПБ недоступен для типа объекта доступа %s", type));
  if (condition && !c.features.conditional_access) {
    return Plain(Sprintf("условия доступа недоступны для типа объекта доступа %s", type));
  }
  if (quota && !c.confirmed_passage)
    return Plain(Sprintf("списание кратности недоступно для типа объекта доступа %s", type));
  if (route && !c.confirmed_passage)
    return Plain(Sprintf("маршрут недоступен для типа объекта доступа %s", type));
  // Presence needs either a confirmed passage or the "cabinet" mode model, compared without regard
  // to case; the route and quota tags above accept confirmed passage alone.
  if (presence && !c.confirmed_passage && !text::EqualFold(c.mode_model, "cabinet")) {
    return Plain(Sprintf("учёт присутствия недоступен для типа объекта доступа %s", type));
  }
  return Status::Ok();
}

// The given list becomes the whole set of tags: the old rows are deleted and the new ones inserted
// in one transaction. Checks run before it, so refused tags leave the old ones untouched. An empty
// list clears the tags.
Status ReplaceAccessObjectTags(db::Store& db, int64_t id, const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) ACS_RETURN_IF_ERROR(text::CheckTextBytes("tag", tag));
  ACS_RETURN_IF_ERROR(ValidateAccessObjectFunctionalTags(db, id, tags));
  return db.WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM access_object_tags WHERE access_object_id=?;", {id}));
    // A tag given twice is one tag (the table keys on it).
    for (const std::string& tag : NormalizedStringSet(tags)) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO access_object_tags (access_object_id, tag) VALUES (?,?);", {id, tag}));
    }
    return Status::Ok();
  });
}

// Trims, drops blanks, removes duplicates and sorts, all through the set: {" b", "a", "b", ""}
// gives {"a", "b"}. Case is kept and counts, so "A" and "a" stay two entries.
std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in) {
  std::set<std::string> s;
  for (const auto& v : in) {
    std::string t = text::TrimSpace(v);
    if (!t.empty()) s.insert(t);
  }
  return {s.begin(), s.end()};
}

// Reads the enabled objects of one controller, works out which slots each needs from its type and
// props, and lists those with a needed slot left unbound. The objects are collected first, so the
// later lookups do not run inside the row callback.
Result<std::vector<UnconfiguredAccessObject>> ListUnconfiguredAccessObjects(
    db::Store& db, const std::string& serial) {
  struct Obj {
    int64_t id;
    std::string type, name;
    Json props;
  };
  std::vector<Obj> objs;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT access_object_id, type, name, COALESCE(props_json,'') FROM access_objects "
               "WHERE controller_serial=? AND "
               "enabled=1 ORDER BY access_object_id;",
               {serial}, [&](const db::Row& r) {
                 std::string p = r.Text(3);
                 Json props;
                 if (!p.empty()) {
                   auto parsed = json::Parse(p);
                   // Text that does not parse, or is not an object (such as the "null" EncodeProps
                   // writes), leaves props null, so one bad row does not fail the listing.
                   if (parsed.ok() && parsed->is_object()) props = *parsed;
                 }
                 objs.push_back({r.Int(0), r.Text(1), r.Text(2), props});
                 return Status::Ok();
               }));
  std::vector<UnconfiguredAccessObject> out;
  Status st = db.Read([&](db::Conn& c) -> Status {
    // Holds each type's definition for the length of the call. A type without a definition is
    // cached too, as an empty optional, so it is looked up once.
    std::map<std::string, std::optional<AoTypeDef>> cache;
    for (const auto& o : objs) {
      auto it = cache.find(o.type);
      if (it == cache.end()) {
        ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(c, o.type));
        it = cache.emplace(o.type, std::move(def)).first;
      }
      // Without a definition there is no telling which slots are needed, so the object is left out
      // of the list.
      if (!it->second) continue;
      const AoTypeDef& def = *it->second;
      if (def.type.empty() && def.slots.empty()) continue;
      std::vector<std::string> required;
      for (const auto& ref : AccessObjectTypeSlotRefs(def)) {
        // Whether a slot is needed depends on the object's props as well as the type, so two
        // objects of one type can need different slots.
        if (AccessObjectSlotRequired(o.props, def, *ref.slot)) {
          // The key must be built the same way as those in the set LoadAccessObjectBoundSlots
          // returns, or the lookup below would find nothing.
          required.push_back(AoComponentKey(ref.component_type, ref.component_acc_obj_no));
        }
      }
      // An object with no required slot is listed directly, without loading its bindings.
      if (required.empty()) {
        out.push_back({o.id, o.name, o.type});
        continue;
      }
      ACS_ASSIGN_OR_RETURN(auto bound, LoadAccessObjectBoundSlots(c, o.id));
      for (const auto& k : required) {
        if (!bound.count(k)) {
          out.push_back({o.id, o.name, o.type});
          // One unbound slot is enough; going on would list the object once for each further gap.
          break;
        }
      }
    }
    return Status::Ok();
  });
  ACS_RETURN_IF_ERROR(st);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.access_object_id < b.access_object_id; });
  return out;
}

}  // namespace acs::hwapi::accessobjects
