// Routes of the three access-object template families (behaviour, bindings, time): one handler
// serves a family's list and its records; the families differ in their store calls and body
// checks.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/templates.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

struct Family {
  std::string prefix;  // event prefix
  std::string path;
  std::string created, updated, deleted;     // summary phrases
  std::function<Result<Json>(int64_t)> get;  // null when missing
  std::function<Result<Json>()> list;
  std::function<Result<int64_t>(const Json&)> create;
  std::function<Status(int64_t, const Json&)> update;
  std::function<Status(int64_t)> remove;
  std::function<Status(const Json&)> decode_check;  // strict member check of the body
};

class TemplateRoutes {
 public:
  explicit TemplateRoutes(Server& s) : s_(s) {}

  void Template(const Family& f, ResponseWriter& w, Request& r) {
    if (r.path == f.path || r.path == f.path + "/") {
      if (r.method == "GET") {
        auto list = f.list();
        if (!list.ok()) return WriteError(w, 500, list.status().message());
        return WriteJSON(w, 200, *list);
      }
      if (r.method != "POST") return MethodNotAllowed(w);
      auto body = DecodeObject(r);
      if (!body.ok()) return WriteError(w, 400, body.status().message());
      if (Status st = f.decode_check(*body); !st.ok()) return WriteError(w, 400, st.message());
      auto id = f.create(*body);
      if (!id.ok()) return WriteError(w, 400, id.status().message());
      Json rec = ReadBack(f, *id);
      Status audited =
          AuditTemplate(f, r, f.prefix + ".created", f.created, *id, std::nullopt, rec);
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 201, rec);
    }
    std::string seg = TrimSlashes(r.path.substr(f.path.size() + 1));
    if (seg.empty() || seg.find('/') != std::string::npos)
      return WriteError(w, 400, "invalid templateId path");
    auto id = text::ParseInt64(seg);
    if (!id.ok() || *id < 1) return WriteError(w, 400, "invalid templateId");
    if (r.method == "GET") {
      auto rec = f.get(*id);
      if (!rec.ok()) return WriteError(w, 500, rec.status().message());
      if (rec->is_null()) return WriteError(w, 404, "not found");
      return WriteJSON(w, 200, *rec);
    }
    if (r.method == "PUT") {
      auto body = DecodeObject(r);
      if (!body.ok()) return WriteError(w, 400, body.status().message());
      if (Status st = f.decode_check(*body); !st.ok()) return WriteError(w, 400, st.message());
      Json before = ReadBack(f, *id);
      Status st = f.update(*id, *body);
      if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
      if (!st.ok()) return WriteError(w, 400, st.message());
      Json rec = ReadBack(f, *id);
      Status audited = AuditTemplate(f, r, f.prefix + ".updated", f.updated, *id, before, rec);
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 200, rec);
    }
    if (r.method == "DELETE") {
      Json before = ReadBack(f, *id);
      Status st = f.remove(*id);
      if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
      if (!st.ok()) return WriteError(w, 500, st.message());
      Status audited =
          AuditTemplate(f, r, f.prefix + ".deleted", f.deleted, *id, before, std::nullopt);
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

  Family behavior_, binding_, time_;

 private:
  Json ReadBack(const Family& f, int64_t id) {
    auto rec = f.get(id);
    return rec.ok() ? *rec : Json(nullptr);
  }

  Status AuditTemplate(const Family& f, Request& r, const std::string& type,
                       const std::string& phrase, int64_t id, const std::optional<Json>& before,
                       const std::optional<Json>& after) {
    const Json& named = after && after->is_object() ? *after : (before ? *before : Json());
    std::string name =
        named.is_object() && named.contains("name") ? named["name"].get<std::string>() : "";
    std::string label = text::TrimSpace(name);
    if (label.empty()) label = "шаблон " + std::to_string(id);
    journalapi::EventInput ev;
    ev.type_code = type;
    ev.summary = phrase + ": " + name;
    ev.refs = {{"ao_template", "ao_template", std::to_string(id), label}};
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

Status StrictMembers(const Json& body, std::initializer_list<const char*> keys) {
  for (const auto& [k, _] : body.items()) {
    bool ok = false;
    for (const char* key : keys) ok = ok || text::EqualFold(k, key);
    if (!ok) return InvalidArgumentError("json: unknown field " + text::Quote(k));
  }
  return Status::Ok();
}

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
      if (text::EqualFold(k, key) && !v.is_null() && !v.is_string()) {
        return InvalidArgumentError(
            Sprintf("json: cannot decode %s into field \"%s\" of type string", v.type_name(), key));
      }
    }
  }
  return Status::Ok();
}

Result<std::vector<BindingTemplateRow>> DecodeRows(const Json& body) {
  std::vector<BindingTemplateRow> rows;
  for (const auto& [k, v] : body.items()) {
    if (!text::EqualFold(k, "rows") || v.is_null()) continue;
    if (!v.is_array())
      return InvalidArgumentError(
          Sprintf("json: cannot decode %s into field \"rows\" of type array", v.type_name()));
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
      ACS_RETURN_IF_ERROR(rd.Finish());
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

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

bool BoolMember(const Json& body, const char* key) {
  bool out = false;
  for (const auto& [k, v] : body.items())
    if (text::EqualFold(k, key) && v.is_boolean()) out = v.get<bool>();
  return out;
}

template <typename T>
Result<Json> RecordOrNull(Result<std::optional<T>> r) {
  if (!r.ok()) return r.status();
  return *r ? (*r)->ToJson() : Json(nullptr);
}

}  // namespace

void RegisterTemplateRoutes(Server& server) {
  auto api = std::make_shared<TemplateRoutes>(server);
  Server* s = &server;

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
               ACS_ASSIGN_OR_RETURN(auto rows, DecodeRows(b));
               return UpdateAccessObjectBindingTemplate(s->db(), id, StrMember(b, "name"),
                                                        StrMember(b, "type"), rows);
             },
             [s](int64_t id) { return DeleteAccessObjectBindingTemplate(s->db(), id); },
             [](const Json& b) -> Status {
               ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "type", "rows"}));
               ACS_RETURN_IF_ERROR(CheckTexts(b, {"name", "type"}));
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
        for (const auto& [k, v] : b.items()) {
          if (text::EqualFold(k, "useProductionCalendar") && !v.is_null() && !v.is_boolean()) {
            return InvalidArgumentError(
                Sprintf("json: cannot decode %s into field \"useProductionCalendar\" of type bool",
                        v.type_name()));
          }
        }
        return DecodeProfiles(b).status();
      }};

  AddRouteWithSlash(server, "/api/v1/access-object-behavior-templates",
                    [api](ResponseWriter& w, Request& r) { api->Template(api->behavior_, w, r); });
  AddRouteWithSlash(server, "/api/v1/access-object-binding-templates",
                    [api](ResponseWriter& w, Request& r) { api->Template(api->binding_, w, r); });
  AddRouteWithSlash(server, "/api/v1/access-object-time-templates",
                    [api](ResponseWriter& w, Request& r) { api->Template(api->time_, w, r); });
}

}  // namespace acs::hwapi::accessobjects::internal
