// Routes of the three access-object template families (behaviour, bindings, time): one handler
// serves a family's list and its records; the families differ in their store calls and body
// checks.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/templates.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Describes one template family as data and callbacks, so that a single set of handlers can serve
// all three. A write passes the strict body check first, then the family's store callback, then a
// read back whose result feeds both the audit event and the reply. The helpers further down decode
// body members without regard to letter case, and the registration fills the three families and
// then adds their routes. The route handlers refer to the families inside the shared handler
// object, so these must be filled before their routes are added and must stay in place afterwards.
struct Family {
  std::string prefix;  // event prefix
  std::string path;
  std::string created, updated, deleted;     // summary phrases
  std::function<Result<Json>(int64_t)> get;  // null when missing
  std::function<Result<Json>()> list;
  // Both create and update expect a body that decode_check has accepted: the helpers they use for
  // texts and flags skip a member of the wrong kind without reporting it.
  std::function<Result<int64_t>(const Json&)> create;
  std::function<Status(int64_t, const Json&)> update;
  std::function<Status(int64_t)> remove;
  std::function<Status(const Json&)> decode_check;  // strict member check of the body
};

class TemplateRoutes {
 public:
  explicit TemplateRoutes(Server& s) : s_(s) {}

  void List(const Family& f, ResponseWriter& w) {
    auto list = f.list();
    if (!list.ok()) return WriteServerError(w, list.status());
    WriteJSON(w, 200, *list);
  }

  void Create(const Family& f, ResponseWriter& w, Request& r) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    // Has to come before the store call, because it is the only step that refuses unknown members
    // and texts of the wrong kind.
    if (Status st = f.decode_check(*body); !st.ok()) return WriteBadRequest(w, st);
    auto id = f.create(*body);
    if (!id.ok()) return WriteBadRequest(w, id.status());
    // The reply is the stored record as read back. If that read fails, the creation still stands,
    // and the reply is 201 with null.
    Json rec = ReadBack(f, *id);
    Status audited = AuditTemplate(f, r, f.prefix + ".created", f.created, *id, std::nullopt, rec);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 201, rec);
  }

  void Read(const Family& f, ResponseWriter& w, int64_t id) {
    auto rec = f.get(id);
    if (!rec.ok()) return WriteServerError(w, rec.status());
    // A family's get callback reports a missing record as null inside a good result, so it needs
    // its own test beside the error above.
    if (rec->is_null()) return WriteError(w, 404, "not found");
    WriteJSON(w, 200, *rec);
  }

  void Update(const Family& f, ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    if (Status st = f.decode_check(*body); !st.ok()) return WriteBadRequest(w, st);
    // Taken before the update for the event. When the template is missing or unreadable this is
    // null, and the update call below decides the answer.
    Json before = ReadBack(f, id);
    Status st = f.update(id, *body);
    if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
    if (!st.ok()) return WriteBadRequest(w, st);
    // The second read gives the event its after state and the client its reply, both as the store
    // now holds them.
    Json rec = ReadBack(f, id);
    Status audited = AuditTemplate(f, r, f.prefix + ".updated", f.updated, id, before, rec);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, rec);
  }

  void Delete(const Family& f, ResponseWriter& w, Request& r, int64_t id) {
    // The last chance to read the record: the event takes the template's name and its before state
    // from here.
    Json before = ReadBack(f, id);
    Status st = f.remove(id);
    if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
    if (!st.ok()) return WriteServerError(w, st);
    Status audited =
        AuditTemplate(f, r, f.prefix + ".deleted", f.deleted, id, before, std::nullopt);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  // The routes of family `f` of this object.
  void Register(Server& server, const Family& fam, const std::shared_ptr<TemplateRoutes>& self) {
    const std::string& base = fam.path;
    // A path below the family that is not one template, or whose id is not a decimal above 0.
    http::Handler refuse = PathRefusal([n = base.size() + 1](const std::string& path) {
      // The captured length covers the family path and its slash, leaving just the tail. For a
      // tail of 5/x the message is "invalid templateId path"; for abc or 0 it is "invalid
      // templateId".
      std::string seg = TrimSlashes(path.substr(n));
      return seg.empty() || seg.find('/') != std::string::npos ? "invalid templateId path"
                                                               : "invalid templateId";
    });
    const http::RouteOptions item =
        RouteOptionsWith({{"id", DecimalParam([](int64_t id) { return id >= 1; }, refuse)}});
    // The handlers hold a reference to the family, not a copy, and the shared pointer they also
    // capture keeps its owner alive. Passing a family that is not a member of that object would
    // leave the reference dangling.
    auto f = [&fam]() -> const Family& { return fam; };  // a member of `self`
    server.AddRoute(
        "GET " + base, [self, f](ResponseWriter& w, Request&) { self->List(f(), w); },
        RouteOptionsWith());
    server.AddRoute(
        "POST " + base, [self, f](ResponseWriter& w, Request& r) { self->Create(f(), w, r); },
        RouteOptionsWith());
    server.AddRoute(
        "GET " + base + "/{id}",
        [self, f](ResponseWriter& w, Request& r) { self->Read(f(), w, r.PathInt("id")); }, item);
    server.AddRoute(
        "PUT " + base + "/{id}",
        [self, f](ResponseWriter& w, Request& r) { self->Update(f(), w, r, r.PathInt("id")); },
        item);
    server.AddRoute(
        "DELETE " + base + "/{id}",
        [self, f](ResponseWriter& w, Request& r) { self->Delete(f(), w, r, r.PathInt("id")); },
        item);
    // Catches what lies below the family path and matches no route above, using the same refusal
    // as a bad id.
    server.AddRoute(base + "/", refuse);
  }

  Family behavior_, binding_, time_;

 private:
  // Turns a failed read into null, the same value a missing record gives, so that a failed read
  // around a change does not fail the request itself.
  Json ReadBack(const Family& f, int64_t id) {
    auto rec = f.get(id);
    return rec.ok() ? *rec : Json(nullptr);
  }

  Status AuditTemplate(const Family& f, Request& r, const std::string& type,
                       const std::string& phrase, int64_t id, const std::optional<Json>& before,
                       const std::optional<Json>& after) {
    // The name comes from the after state when that is a record, otherwise from the before state.
    // A deletion passes no after state and so uses the old name; a creation that could not be read
    // back has neither, and the name stays empty.
    const Json& named = after && after->is_object() ? *after : (before ? *before : Json());
    std::string name =
        named.is_object() && named.contains("name") ? named["name"].get<std::string>() : "";
    std::string label = text::TrimSpace(name);
    // The journal link needs visible text, so template 7 with a blank name is labelled "шаблон 7".
    // The summary keeps the name as stored, without the trimming.
    if (label.empty()) label = "шаблон " + std::to_string(id);
    journalapi::EventInput ev;
    ev.type_code = type;
    ev.summary = phrase + ": " + name;
    ev.refs = {{"ao_template", "ao_template", std::to_string(id), label}};
    // Null stands for a record that could not be read or was not there, and it is left out so that
    // the event does not show it as a state.
    if (before && !before->is_null()) ev.changes_before = *before;
    if (after && !after->is_null()) ev.changes_after = *after;
    return s_.AppendChangeAudit(&r, std::move(ev));
  }

  Server& s_;
};

template <typename T>
Json ListJson(const std::vector<T>& v) {
  return ListOrNull(v);
}

// Refuses the first member whose name matches none of the keys. The comparison ignores case, so
// Name passes for name, while nmae is refused as an unknown field. It looks at names only; the
// kinds of the values are checked elsewhere.
Status StrictMembers(const Json& body, std::initializer_list<const char*> keys) {
  for (const auto& [k, _] : body.items()) {
    bool ok = false;
    for (const char* key : keys) ok = ok || text::EqualFold(k, key);
    if (!ok) return InvalidArgumentError("json: unknown field " + text::Quote(k));
  }
  return Status::Ok();
}

// Returns an empty string when the member is missing, null or not a string, so the kind must have
// been checked by CheckTexts before. If the name occurs in several spellings, the last string
// visited wins.
std::string StrMember(const Json& body, const char* key) {
  std::string out;
  for (const auto& [k, v] : body.items())
    if (text::EqualFold(k, key) && v.is_string()) out = v.get<std::string>();
  return out;
}

// Reads name/type texts and a typed member, failing on wrong kinds as the strict decoder does.
Status CheckTexts(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    for (const auto& [k, v] : body.items()) {
      // Null is let through on purpose of the lookup in StrMember, which then treats it like a
      // missing member.
      if (text::EqualFold(k, key) && !v.is_null() && !v.is_string()) {
        return InvalidArgumentError(
            Sprintf("json: cannot decode %s into field \"%s\" of type string", v.type_name(), key));
      }
    }
  }
  return Status::Ok();
}

// A missing or null rows member gives an empty list, not an error. Called twice for each write:
// once by the body check, which keeps only the status, and once by the store callback, which uses
// the rows.
Result<std::vector<BindingTemplateRow>> DecodeRows(const Json& body) {
  std::vector<BindingTemplateRow> rows;
  for (const auto& [k, v] : body.items()) {
    if (!text::EqualFold(k, "rows") || v.is_null()) continue;
    if (!v.is_array())
      return InvalidArgumentError(
          Sprintf("json: cannot decode %s into field \"rows\" of type array", v.type_name()));
    // A second spelling such as Rows replaces the rows gathered so far and does not append to
    // them.
    rows.clear();
    for (const auto& e : v) {
      BindingTemplateRow row;
      json::ObjectReader rd(e, json::kStrict);
      rd.Str("componentType", &row.component_type);
      rd.Int("componentAccObjNo", &row.component_acc_obj_no);
      rd.Bool("required", &row.required);
      rd.OptInt("deviceVendorCode", &row.device_vendor_code);
      rd.OptInt("deviceModel", &row.device_model);
      rd.OptInt("componentDevNo", &row.component_dev_no);
      // One bad row fails the whole list, so a template is not stored with part of its rows.
      ACS_RETURN_IF_ERROR(rd.Finish());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Works like DecodeRows, with text keys and text values: missing or null gives an empty map, and a
// value that is not a string, null included, fails the body.
Result<std::map<std::string, std::string>> DecodeProfiles(const Json& body) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : body.items()) {
    if (!text::EqualFold(k, "profiles") || v.is_null()) continue;
    if (!v.is_object())
      return InvalidArgumentError(
          Sprintf("json: cannot decode %s into field \"profiles\" of type map", v.type_name()));
    out.clear();
    for (const auto& [pk, pv] : v.items()) {
      if (!pv.is_string()) {
        return InvalidArgumentError(Sprintf(
            "json: cannot decode %s into field \"profiles\" of type string", pv.type_name()));
      }
      out[pk] = pv.get<std::string>();
    }
  }
  return out;
}

// Returns false for a member that is missing, null or of another kind, so a caller cannot tell
// these from an explicit false. The time family's body check refuses the other kinds before this
// is used.
bool BoolMember(const Json& body, const char* key) {
  bool out = false;
  for (const auto& [k, v] : body.items())
    if (text::EqualFold(k, key) && v.is_boolean()) out = v.get<bool>();
  return out;
}

// Keeps three outcomes apart for the family's get callback: an error stays an error, an empty
// optional becomes JSON null, and a record becomes its JSON form. The read handler turns these
// into 500, 404 and 200.
template <typename T>
Result<Json> RecordOrNull(Result<std::optional<T>> r) {
  if (!r.ok()) return r.status();
  return *r ? (*r)->ToJson() : Json(nullptr);
}

}  // namespace

void RegisterTemplateRoutes(Server& server) {
  auto api = std::make_shared<TemplateRoutes>(server);
  // The callbacks capture this plain pointer and own nothing, so the server must outlive the
  // routes that call them.
  Server* s = &server;

  // The fields are filled by position. A field added to Family needs its value at the same place
  // in all three families, and swapping two of one type, such as the created and updated phrases,
  // would still compile.
  api->behavior_ =
      Family{"ao_behavior_template",
             "/api/v1/access-object-behavior-templates",
             "Создан шаблон поведения объекта доступа",
             "Изменён шаблон поведения объекта доступа",
             "Удалён шаблон поведения объекта доступа",
             [s](int64_t id) { return RecordOrNull(GetAccessObjectBehaviorTemplate(s->db(), id)); },
             [s]() -> Result<Json> {
               ACS_ASSIGN_OR_RETURN(auto l, ListAccessObjectBehaviorTemplates(s->db()));
               return ListJson(l);
             },
             [s](const Json& b) -> Result<int64_t> {
               Json props;
               ACS_RETURN_IF_ERROR(ObjectMember(b, "props", &props));
               return CreateAccessObjectBehaviorTemplate(s->db(), StrMember(b, "name"),
                                                         StrMember(b, "type"), props);
             },
             [s](int64_t id, const Json& b) {
               Json props;
               ACS_RETURN_IF_ERROR(ObjectMember(b, "props", &props));
               return UpdateAccessObjectBehaviorTemplate(s->db(), id, StrMember(b, "name"),
                                                         StrMember(b, "type"), props);
             },
             [s](int64_t id) { return DeleteAccessObjectBehaviorTemplate(s->db(), id); },
             [](const Json& b) -> Status {
               // Unknown names are reported first, then texts of the wrong kind, then props, so a
               // body with several faults is answered with the first of these.
               ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "type", "props"}));
               ACS_RETURN_IF_ERROR(CheckTexts(b, {"name", "type"}));
               Json props;
               return ObjectMember(b, "props", &props);
             }};
  api->binding_ =
      Family{"ao_binding_template",
             "/api/v1/access-object-binding-templates",
             "Создан шаблон привязок объекта доступа",
             "Изменён шаблон привязок объекта доступа",
             "Удалён шаблон привязок объекта доступа",
             [s](int64_t id) { return RecordOrNull(GetAccessObjectBindingTemplate(s->db(), id)); },
             [s]() -> Result<Json> {
               ACS_ASSIGN_OR_RETURN(auto l, ListAccessObjectBindingTemplates(s->db()));
               return ListJson(l);
             },
             [s](const Json& b) -> Result<int64_t> {
               ACS_ASSIGN_OR_RETURN(auto rows, DecodeRows(b));
               return CreateAccessObjectBindingTemplate(s->db(), StrMember(b, "name"),
                                                        StrMember(b, "type"), rows);
             },
             [s](int64_t id, const Json& b) -> Status {
               // Decoded again from the body, because the check passes on a status and not the
               // rows it built.
               ACS_ASSIGN_OR_RETURN(auto rows, DecodeRows(b));
               return UpdateAccessObjectBindingTemplate(s->db(), id, StrMember(b, "name"),
                                                        StrMember(b, "type"), rows);
             },
             [s](int64_t id) { return DeleteAccessObjectBindingTemplate(s->db(), id); },
             [](const Json& b) -> Status {
               ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "type", "rows"}));
               ACS_RETURN_IF_ERROR(CheckTexts(b, {"name", "type"}));
               // The rows are decoded in full and dropped; only whether they decode matters at
               // this point.
               return DecodeRows(b).status();
             }};
  api->time_ = Family{
      "ao_time_template",
      "/api/v1/access-object-time-templates",
      "Создан временной шаблон объекта доступа",
      "Изменён временной шаблон объекта доступа",
      "Удалён временной шаблон объекта доступа",
      [s](int64_t id) { return RecordOrNull(GetAccessObjectTimeTemplate(s->db(), id)); },
      [s]() -> Result<Json> {
        ACS_ASSIGN_OR_RETURN(auto l, ListAccessObjectTimeTemplates(s->db()));
        return ListJson(l);
      },
      [s](const Json& b) -> Result<int64_t> {
        ACS_ASSIGN_OR_RETURN(auto p, DecodeProfiles(b));
        return CreateAccessObjectTimeTemplate(s->db(), StrMember(b, "name"), p,
                                              BoolMember(b, "useProductionCalendar"));
      },
      [s](int64_t id, const Json& b) -> Status {
        ACS_ASSIGN_OR_RETURN(auto p, DecodeProfiles(b));
        return UpdateAccessObjectTimeTemplate(s->db(), id, StrMember(b, "name"), p,
                                              BoolMember(b, "useProductionCalendar"));
      },
      [s](int64_t id) { return DeleteAccessObjectTimeTemplate(s->db(), id); },
      [](const Json& b) -> Status {
        ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "profiles", "useProductionCalendar"}));
        ACS_RETURN_IF_ERROR(CheckTexts(b, {"name"}));
        // BoolMember would read a text such as "yes" as false, so kinds other than boolean and
        // null are refused here.
        for (const auto& [k, v] : b.items()) {
          if (text::EqualFold(k, "useProductionCalendar") && !v.is_null() && !v.is_boolean()) {
            return InvalidArgumentError(
                Sprintf("json: cannot decode %s into field \"useProductionCalendar\" of type bool",
                        v.type_name()));
          }
        }
        return DecodeProfiles(b).status();
      }};

  // Iterates over pointers to the members, not over copies, since the handlers go on referring to
  // the family after this loop has ended.
  for (const Family* f : {&api->behavior_, &api->binding_, &api->time_}) {
    api->Register(server, *f, api);
  }
}

}  // namespace acs::hwapi::accessobjects::internal
