// Route handlers of the access-object model.
#include "svc_back/internal/hwapi/accessobjects/routes.h"

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/accessobjects/templates.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi::accessobjects {

namespace {

using http::Request;
using http::ResponseWriter;

Json StatusOK() { return Json{{"status", "ok"}}; }

// Decodes the body into an object; a non-object value is a decode error.
Result<Json> DecodeObject(Request& r) {
  ACS_ASSIGN_OR_RETURN(Json v, DecodeBody(r));
  if (!v.is_object() && !v.is_null()) {
    return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) + " into an object");
  }
  return v.is_null() ? Json::object() : v;
}

// A member that must be an object when present (null: absent).
Status ObjectMember(const Json& body, const char* key, Json* out) {
  for (const auto& [k, v] : body.items()) {
    if (!text::EqualFold(k, key)) continue;
    if (v.is_null()) {
      *out = Json(nullptr);
    } else if (!v.is_object()) {
      return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"%s\" of type map", v.type_name(), key));
    } else {
      *out = v;
    }
  }
  return Status::Ok();
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('/', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.front() == '/') s.erase(s.begin());
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


std::string SerialOrDefault(Server& s, Request& r) {
  std::string q = r.Query("controllerSerial");
  return q.empty() ? s.controller_serial() : q;
}

std::string AccessObjectAuditLabel(const AccessObjectDTO& a) {
  std::string n = text::TrimSpace(a.name);
  return n.empty() ? "объект доступа" : n;
}

journal::Ref AccessObjectAuditRef(int64_t id, const AccessObjectDTO& a) {
  return {"access_object", "access_object", std::to_string(id), AccessObjectAuditLabel(a)};
}

std::string DeviceModelAuditLabel(const DeviceDTO& d) {
  std::string v = text::TrimSpace(d.vendor_name.value_or("")), m = text::TrimSpace(d.model_name.value_or(""));
  if (!v.empty() && !m.empty()) return v + " " + m;
  if (!m.empty()) return m;
  if (!v.empty()) return v;
  if (d.pid_model && *d.pid_model > 0) return Sprintf("модель %lld", (long long)*d.pid_model);
  return "устройство";
}

std::vector<journal::LinkRef> TagLinkRefs(const std::vector<std::string>& tags) {
  std::vector<journal::LinkRef> out;
  for (const auto& t : tags) {
    std::string v = text::TrimSpace(t);
    if (!v.empty()) out.push_back({"tag", v, v});
  }
  return out;
}

AccessObjectDTO MustGetAccessObjectOrEmpty(db::Store& db, int64_t id) {
  auto r = GetAccessObject(db, id);
  if (!r.ok()) {
    AccessObjectDTO a;
    a.access_object_id = id;
    return a;
  }
  return r->value_or(AccessObjectDTO{});
}

// Bad input (a missing or unknown type, a refused parameter or binding) is the caller's to fix: 400.
int AccessObjectErrorStatus(const Status& st) {
  if (IsAccessObjectConfigError(st) || st.code() == StatusCode::kInvalidArgument) return 400;
  if (st.code() == StatusCode::kNotFound) return 404;
  return 500;
}

Json Payload(std::initializer_list<std::pair<std::string, Json>> members) { return json::SortedObject(members); }

// The optional members that the create and the update bodies share.
template <typename In>
void ReadAccessObjectOptionals(json::ObjectReader& rd, In* in) {
  rd.OptStr("uao", &in->uao);
  rd.OptBool("enabled", &in->enabled);
  rd.OptStr("status", &in->status);
  rd.OptStr("directionMode", &in->direction_mode);
  rd.OptStr("identificationMode", &in->identification_mode);
  rd.OptBool("denyUnderDuress", &in->deny_under_duress);
}

// Answers a listing: 200 with the list (null when empty), or err_status with the error.
template <typename T>
void WriteList(ResponseWriter& w, const Result<std::vector<T>>& list, int err_status = 500) {
  if (!list.ok()) return WriteError(w, err_status, list.status().message());
  WriteJSON(w, 200, ListOrNull(*list));
}

Json IdList(std::initializer_list<int64_t> ids) {
  Json a = Json::array();
  for (auto id : ids) a.push_back(id);
  return a;
}

class Api {
 public:
  Api(Server& s, std::shared_ptr<ProductionCalendarProviderRegistry> reg) : s_(s), reg_(std::move(reg)) {}

  void Types(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w);
    WriteList(w, ListAccessObjectTypes(s_.db()));
  }

  void AccessObjects(ResponseWriter& w, Request& r) {
    static const std::string kPrefix = "/api/v1/access-objects/";
    const std::string& path = r.path;
    bool under = path.starts_with(kPrefix);
    std::string rest = under ? path.substr(kPrefix.size()) : "";
    if (under && path.find("/features") != std::string::npos) {
      auto parts = Split(TrimSlashes(rest));
      if ((parts.size() != 2 && parts.size() != 3) || parts[1] != "features") {
        return WriteError(w, 400, "invalid features path");
      }
      auto id = ParseId(parts[0]);
      if (!id) return WriteError(w, 400, "invalid accessObjectId");
      if (parts.size() == 2) {
        if (r.method != "GET") return MethodNotAllowed(w);
        return WriteList(w, ListAccessObjectFeatures(s_.db(), *id), 400);
      }
      if (r.method == "PUT") return PutFeature(w, r, *id, parts[2]);
      if (r.method == "DELETE") return DeleteFeature(w, r, *id, parts[2]);
      return MethodNotAllowed(w);
    }
    if (under && (path.ends_with("/components") || path.ends_with("/components/"))) {
      auto id = SubresourceId(w, rest, "components");
      if (!id) return;
      if (r.method == "GET") {
        return WriteList(w, ListAccessObjectComponents(s_.db(), *id));
      }
      if (r.method == "POST") return PostComponent(w, r, *id);
      return MethodNotAllowed(w);
    }
    if (under && (path.ends_with("/tags") || path.ends_with("/tags/"))) {
      auto id = SubresourceId(w, rest, "tags");
      if (!id) return;
      if (r.method == "GET") {
        auto tags = ListAccessObjectTags(s_.db(), *id);
        if (!tags.ok()) return WriteError(w, 500, tags.status().message());
        if (tags->empty()) return WriteJSON(w, 200, Json(nullptr));
        Json out = Json::array();
        for (const auto& t : *tags) {
          Json e = Json::object();
          e["accessObjectId"] = *id;
          e["tag"] = t;
          out.push_back(std::move(e));
        }
        return WriteJSON(w, 200, out);
      }
      if (r.method == "PUT") return PutTags(w, r, *id);
      return MethodNotAllowed(w);
    }
    if (path == "/api/v1/access-objects" || path == kPrefix) {
      if (r.method == "GET") {
        return WriteList(w, ListAccessObjects(s_.db(), SerialOrDefault(s_, r)));
      }
      if (r.method == "POST") return Create(w, r);
      return MethodNotAllowed(w);
    }
    std::string seg = TrimSlashes(rest);
    if (seg.empty() || seg.find('/') != std::string::npos) return WriteError(w, 400, "invalid accessObjectId path");
    auto id = ParseId(seg);
    if (!id) return WriteError(w, 400, "invalid accessObjectId");
    if (r.method == "GET") {
      auto ao = GetAccessObject(s_.db(), *id);
      if (!ao.ok()) return WriteError(w, 500, ao.status().message());
      if (!*ao) return WriteError(w, 404, "not found");
      return WriteJSON(w, 200, (*ao)->ToJson());
    }
    if (r.method == "PUT") return Update(w, r, *id);
    if (r.method == "DELETE") return Delete(w, r, *id);
    MethodNotAllowed(w);
  }

  void Bindings(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      return WriteList(w, ListBindings(s_.db(), SerialOrDefault(s_, r)));
    }
    if (r.method != "POST" && r.method != "DELETE") return MethodNotAllowed(w);
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    BindingDTO b;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Int("deviceId", &b.device_id);
    rd.Str("componentType", &b.component_type);
    rd.Int("componentDevNo", &b.component_dev_no);
    rd.Int("accessObjectId", &b.access_object_id);
    rd.Int("componentAccObjNo", &b.component_acc_obj_no);
    rd.Bool("allowIncomplete", &b.allow_incomplete);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    bool created = r.method == "POST";
    if (created) {
      Status st = CreateBinding(s_.db(), b);
      if (db::IsUniqueViolation(st)) return WriteError(w, 409, "binding already exists");
      if (db::IsForeignKeyViolation(st)) return WriteError(w, 404, "device or access object not found");
      if (!st.ok()) return WriteError(w, 500, st.message());
    } else {
      auto removed = DeleteBinding(s_.db(), b);
      if (!removed.ok()) return WriteError(w, AccessObjectErrorStatus(removed.status()), removed.status().message());
      if (!*removed) return WriteJSON(w, 200, StatusOK());
    }
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), b.access_object_id);
    DeviceDTO dev = MustGetDeviceOrEmpty(s_.db(), b.device_id);
    journal::EventInput ev = AccessObjectEvent(created ? "binding.created" : "binding.deleted",
                                               created ? "Создана привязка устройства к объекту доступа: "
                                                       : "Удалена привязка устройства к объекту доступа: ",
                                               b.access_object_id, ao);
    ev.Refs.push_back({"device", "device", std::to_string(b.device_id), DeviceModelAuditLabel(dev)});
    journal::LinkSet ls;
    ls.Relation = "bindings";
    journal::LinkRef link{"device", std::to_string(b.device_id), DeviceModelAuditLabel(dev)};
    (created ? ls.After : ls.Before).push_back(link);
    ev.LinkSets.push_back(std::move(ls));
    ev.Context = Json{{"binding", b.ToJson()}};
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    Json one = Json::array({b.ToJson()});
    s_.PublishDataChange("bindings_change", Payload({{"added", created ? one : Json::array()},
                                                     {"removed", created ? Json::array() : one}}))
        .IgnoreError();
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, created ? 201 : 200, created ? Json{{"status", "created"}} : StatusOK());
  }

  // ---- templates ----
  struct Family {
    std::string prefix;  // event prefix
    std::string path;
    std::string created, updated, deleted;  // summary phrases
    std::function<Result<Json>(int64_t)> get;  // null when missing
    std::function<Result<Json>()> list;
    std::function<Result<int64_t>(const Json&)> create;
    std::function<Status(int64_t, const Json&)> update;
    std::function<Status(int64_t)> remove;
    std::function<Status(const Json&)> decode_check;  // strict member check of the body
  };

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
      Status audited = AuditTemplate(f, r, f.prefix + ".created", f.created, *id, std::nullopt, rec);
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 201, rec);
    }
    std::string seg = TrimSlashes(r.path.substr(f.path.size() + 1));
    if (seg.empty() || seg.find('/') != std::string::npos) return WriteError(w, 400, "invalid templateId path");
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
      Status audited = AuditTemplate(f, r, f.prefix + ".deleted", f.deleted, *id, before, std::nullopt);
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

  void BulkDraft(ResponseWriter& w, Request& r) {
    if (r.method == "GET") {
      auto d = GetAccessObjectBulkDraft(s_.db());
      if (!d.ok()) return WriteError(w, 500, d.status().message());
      auto parsed = json::Parse(*d);
      if (!parsed.ok()) return WriteError(w, 500, parsed.status().message());
      Json out = Json::object();
      out["draft"] = *parsed;
      return WriteJSON(w, 200, out);
    }
    if (r.method == "PUT" || r.method == "POST") {
      auto body = DecodeObject(r);
      if (!body.ok()) return WriteError(w, 400, body.status().message());
      std::string draft;
      for (const auto& [k, v] : body->items()) {
        if (!text::EqualFold(k, "draft")) return WriteError(w, 400, "json: unknown field " + text::Quote(k));
        draft = json::Write(v);
      }
      if (Status st = SaveAccessObjectBulkDraft(s_.db(), draft); !st.ok()) return WriteError(w, 400, st.message());
      return WriteJSON(w, 200, StatusOK());
    }
    if (r.method == "DELETE") {
      if (Status st = ClearAccessObjectBulkDraft(s_.db()); !st.ok()) return WriteError(w, 500, st.message());
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

  void Calendars(ResponseWriter& w, Request& r) {
    static const std::string kBase = "/api/v1/production-calendars";
    if (r.path == kBase || r.path == kBase + "/") {
      if (r.method != "GET") return MethodNotAllowed(w);
      return WriteList(w, ListProductionCalendars(s_.db()));
    }
    auto parts = Split(TrimSlashes(r.path.substr(kBase.size() + 1)));
    if (parts.empty() || text::TrimSpace(parts[0]).empty()) return WriteError(w, 400, "invalid year path");
    auto y = text::ParseInt64(parts[0]);
    if (!y.ok()) return WriteError(w, 400, "invalid year");
    if (*y < 2000 || *y > 2100) return WriteError(w, 400, Sprintf("invalid production calendar year %lld", (long long)*y));
    int year = static_cast<int>(*y);
    if (parts.size() == 2 && parts[1] == "load") {
      if (r.method != "POST") return MethodNotAllowed(w);
      return LoadCalendar(w, r, year);
    }
    if (parts.size() != 1) return WriteError(w, 400, "invalid production calendar path");
    if (r.method == "GET") {
      auto c = GetProductionCalendar(s_.db(), year);
      if (!c.ok()) return WriteError(w, 500, c.status().message());
      if (!*c) return WriteError(w, 404, "not found");
      return WriteJSON(w, 200, (*c)->ToJson());
    }
    if (r.method == "PUT") return PutCalendar(w, r, year);
    if (r.method == "DELETE") {
      auto prev = GetProductionCalendar(s_.db(), year);
      Status st = DeleteProductionCalendar(s_.db(), year);
      if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
      if (!st.ok()) return WriteError(w, 500, st.message());
      journal::EventInput ev;
      ev.TypeCode = "production_calendar.deleted";
      ev.Summary = Sprintf("Удалён производственный календарь: %d", year);
      ev.Refs = {CalendarRef(year)};
      if (prev.ok() && *prev) ev.ChangesBefore = (*prev)->ToJson();
      Status audited = s_.AppendChangeAudit(&r, std::move(ev));
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

  Family behavior_, binding_, time_;

 private:
  static std::optional<int64_t> ParseId(const std::string& s) {
    auto v = text::ParseInt64(s);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

  // The id of "<id>/<name>" (the path below the access objects), or nullopt after answering 400.
  static std::optional<int64_t> SubresourceId(ResponseWriter& w, const std::string& rest, const std::string& name) {
    auto parts = Split(TrimSlashes(rest));
    if (parts.size() != 2 || parts[1] != name) {
      WriteError(w, 400, "invalid " + name + " path");
      return std::nullopt;
    }
    auto id = ParseId(parts[0]);
    if (!id) WriteError(w, 400, "invalid accessObjectId");
    return id;
  }

  // An audit event about one access object: "<phrase><label>" with the object's ref.
  static journal::EventInput AccessObjectEvent(std::string type, const std::string& phrase, int64_t id,
                                               const AccessObjectDTO& ao) {
    journal::EventInput ev;
    ev.TypeCode = std::move(type);
    ev.Summary = phrase + AccessObjectAuditLabel(ao);
    ev.Refs = {AccessObjectAuditRef(id, ao)};
    return ev;
  }

  void PublishItemChange(int64_t id, const AccessObjectDTO& ao) {
    s_.PublishDataChange("access_obj_item_change", Payload({{"accessObjectId", id}, {"accessObject", ao.ToJson()}}))
        .IgnoreError();
  }

  Json ReadBack(const Family& f, int64_t id) {
    auto rec = f.get(id);
    return rec.ok() ? *rec : Json(nullptr);
  }

  Status AuditTemplate(const Family& f, Request& r, const std::string& type, const std::string& phrase, int64_t id,
                     const std::optional<Json>& before, const std::optional<Json>& after) {
    const Json& named = after && after->is_object() ? *after : (before ? *before : Json());
    std::string name = named.is_object() && named.contains("name") ? named["name"].get<std::string>() : "";
    std::string label = text::TrimSpace(name);
    if (label.empty()) label = "шаблон " + std::to_string(id);
    journal::EventInput ev;
    ev.TypeCode = type;
    ev.Summary = phrase + ": " + name;
    ev.Refs = {{"ao_template", "ao_template", std::to_string(id), label}};
    if (before && !before->is_null()) ev.ChangesBefore = *before;
    if (after && !after->is_null()) ev.ChangesAfter = *after;
    return s_.AppendChangeAudit(&r, std::move(ev));
  }

  static journal::Ref CalendarRef(int year) {
    return {"production_calendar", "production_calendar", std::to_string(year), "календарь " + std::to_string(year)};
  }

  void Create(ResponseWriter& w, Request& r) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    AccessObjectCreate in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("controllerSerial", &in.controller_serial);
    rd.Str("type", &in.type);
    rd.Str("name", &in.name);
    ReadAccessObjectOptionals(rd, &in);
    Json props;
    rd.Raw("props", &props);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = ObjectMember(*body, "props", &in.props); !st.ok()) return WriteError(w, 400, st.message());
    if (in.controller_serial.empty()) in.controller_serial = s_.controller_serial();
    auto id = CreateAccessObject(s_.db(), in);
    if (!id.ok()) return WriteError(w, AccessObjectErrorStatus(id.status()), id.status().message());
    s_.BumpPermVersion();
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), *id);
    journal::EventInput ev = AccessObjectEvent("access_object.created", "Создан объект доступа: ", *id, ao);
    ev.ChangesAfter = ao.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    s_.PublishDataChange("access_obj_list_change",
                         Payload({{"addedAccessObjectIds", IdList({*id})}, {"removedAccessObjectIds", Json::array()}}))
        .IgnoreError();
    PublishItemChange(*id, ao);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 201, Json{{"accessObjectId", *id}});
  }

  void Update(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    AccessObjectUpdate in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.OptStr("name", &in.name);
    ReadAccessObjectOptionals(rd, &in);
    Json props;
    bool has_props = false;
    rd.Raw("props", &props, &has_props);
    rd.Bool("allowIncomplete", &in.allow_incomplete);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    Json pm;
    if (Status st = ObjectMember(*body, "props", &pm); !st.ok()) return WriteError(w, 400, st.message());
    if (has_props) in.props = pm;
    AccessObjectDTO before = MustGetAccessObjectOrEmpty(s_.db(), id);
    auto exists = UpdateAccessObject(s_.db(), id, in);
    if (!exists.ok()) return WriteError(w, AccessObjectErrorStatus(exists.status()), exists.status().message());
    if (!*exists) return WriteError(w, 404, "not found");
    s_.BumpPermVersion();
    AccessObjectDTO after = MustGetAccessObjectOrEmpty(s_.db(), id);
    journal::EventInput ev = AccessObjectEvent("access_object.updated", "Изменён объект доступа: ", id, after);
    ev.ChangesBefore = before.ToJson();
    ev.ChangesAfter = after.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    PublishItemChange(id, after);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  void Delete(ResponseWriter& w, Request& r, int64_t id) {
    AccessObjectDTO before = MustGetAccessObjectOrEmpty(s_.db(), id);
    auto removed = DeleteAccessObject(s_.db(), id);
    if (!removed.ok()) return WriteError(w, 500, removed.status().message());
    if (!*removed) return WriteError(w, 404, "not found");
    s_.BumpPermVersion();
    s_.CleanPermStaleRefs();
    journal::EventInput ev = AccessObjectEvent("access_object.deleted", "Удалён объект доступа: ", id, before);
    ev.ChangesBefore = before.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    s_.PublishDataChange("access_obj_list_change",
                         Payload({{"addedAccessObjectIds", Json::array()}, {"removedAccessObjectIds", IdList({id})}}))
        .IgnoreError();
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  void PostComponent(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    int64_t ignored_id = 0, no = 0;
    std::string type;
    Json props;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Int("accessObjectId", &ignored_id);
    rd.Str("componentType", &type);
    rd.Int("componentAccObjNo", &no);
    rd.Raw("props", &props);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    Json pm;
    if (Status st = ObjectMember(*body, "props", &pm); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = CreateAccessObjectComponent(s_.db(), id, type, no, pm); !st.ok()) {
      return WriteError(w, 500, st.message());
    }
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), id);
    PublishItemChange(id, ao);
    WriteJSON(w, 201, Json{{"status", "created"}});
  }

  void PutTags(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    std::vector<std::string> tags;
    json::ObjectReader rd(*body, json::kStrict);
    rd.StrList("tags", &tags);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    auto current = ListAccessObjectTags(s_.db(), id);
    if (!current.ok()) return WriteError(w, 500, current.status().message());
    auto old_set = NormalizedStringSet(*current), new_set = NormalizedStringSet(tags);
    if (old_set == new_set) return WriteJSON(w, 200, StatusOK());
    if (Status st = s_.ValidateAccessObjectRouteCatalog(new_set); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = s_.ValidateAccessObjectPresenceCatalog(new_set); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = ReplaceAccessObjectTags(s_.db(), id, tags); !st.ok()) return WriteError(w, 400, st.message());
    s_.BumpPermVersion();
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), id);
    journal::EventInput ev =
        AccessObjectEvent("access_object.tags.updated", "Изменены теги объекта доступа: ", id, ao);
    ev.LinkSets.push_back({"tags", TagLinkRefs(old_set), TagLinkRefs(new_set)});
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    s_.PublishDataChange("ao_tags_change", Payload({{"accessObjectId", id},
                                                    {"tags", new_set.empty() ? Json(nullptr) : Json(new_set)}}))
        .IgnoreError();
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  void PutFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    AccessObjectFeatureInput in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.OptBool("enabled", &in.enabled);
    Json cfg;
    rd.Raw("config", &cfg);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    if (Status st = ObjectMember(*body, "config", &in.config); !st.ok()) return WriteError(w, 400, st.message());
    auto saved = UpsertAccessObjectFeature(s_.db(), id, feature, in);
    if (!saved.ok()) return WriteError(w, 400, saved.status().message());
    s_.BumpPermVersion();
    s_.PublishDataChange("access_obj_features_change", Payload({{"accessObjectId", id}, {"feature", saved->ToJson()}}))
        .IgnoreError();
    WriteJSON(w, 200, saved->ToJson());
  }

  void DeleteFeature(ResponseWriter& w, Request& r, int64_t id, const std::string& feature) {
    if (Status st = DeleteAccessObjectFeature(s_.db(), id, feature); !st.ok()) return WriteError(w, 400, st.message());
    s_.BumpPermVersion();
    s_.PublishDataChange("access_obj_features_change",
                         Payload({{"accessObjectId", id}, {"deleted", true}, {"featureType", feature}}))
        .IgnoreError();
    WriteJSON(w, 200, StatusOK());
  }

  static Result<DayMap> DayMember(const Json& body, const char* key, bool* present) {
    DayMap out;
    *present = false;
    for (const auto& [k, v] : body.items()) {
      if (!text::EqualFold(k, key) || v.is_null()) continue;
      if (!v.is_object()) {
        return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"%s\" of type map", v.type_name(), key));
      }
      out.clear();
      *present = true;
      for (const auto& [d, t] : v.items()) {
        if (!t.is_string()) {
          return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"%s\" of type string", t.type_name(), key));
        }
        out[d] = t.get<std::string>();
      }
    }
    return out;
  }

  void PutCalendar(ResponseWriter& w, Request& r, int year) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    std::string provider;
    std::optional<std::string> loaded_at;
    Json raw;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("loadedAt", &loaded_at);
    rd.Raw("sourceDays", &raw);
    rd.Raw("days", &raw);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    bool has_src = false, has_days = false;
    auto src = DayMember(*body, "sourceDays", &has_src);
    if (!src.ok()) return WriteError(w, 400, src.status().message());
    auto days = DayMember(*body, "days", &has_days);
    if (!days.ok()) return WriteError(w, 400, days.status().message());
    auto prev = GetProductionCalendar(s_.db(), year);
    bool had = prev.ok() && prev->has_value();
    auto stored = UpsertProductionCalendar(s_.db(), *reg_, year, provider, loaded_at.value_or(""), &*src, &*days);
    if (!stored.ok()) return WriteError(w, 400, stored.status().message());
    journal::EventInput ev;
    ev.TypeCode = had ? "production_calendar.updated" : "production_calendar.created";
    ev.Summary = Sprintf("%s производственный календарь: %d", had ? "Изменён" : "Создан", year);
    ev.Refs = {CalendarRef(year)};
    if (had) ev.ChangesBefore = (*prev)->ToJson();
    ev.ChangesAfter = stored->ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, stored->ToJson());
  }

  void LoadCalendar(ResponseWriter& w, Request& r, int year) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    std::string provider;
    std::optional<std::string> mode_in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("mode", &mode_in);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    auto loaded = LoadProductionCalendarFromProvider(r.cancel, *reg_, year, provider);
    if (!loaded.ok()) return WriteError(w, 502, loaded.status().message());
    std::string mode = text::ToLower(text::TrimSpace(mode_in.value_or("")));
    if (mode.empty()) mode = "replace";
    if (mode == "replace") return WriteJSON(w, 200, loaded->ToJson());
    if (mode != "merge-unchanged") return WriteError(w, 400, "invalid load mode");
    auto stored = GetProductionCalendar(s_.db(), year);
    if (!stored.ok()) return WriteError(w, 500, stored.status().message());
    if (*stored) {
      for (const auto& [date, type] : (*stored)->days) {
        auto src = (*stored)->source_days.find(date);
        if (src != (*stored)->source_days.end() && src->second == type) continue;
        if (loaded->days.count(date)) loaded->days[date] = type;
      }
    }
    WriteJSON(w, 200, loaded->ToJson());
  }

  Server& s_;
  std::shared_ptr<ProductionCalendarProviderRegistry> reg_;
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
        return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"%s\" of type string", v.type_name(), key));
      }
    }
  }
  return Status::Ok();
}

Result<std::vector<BindingTemplateRow>> DecodeRows(const Json& body) {
  std::vector<BindingTemplateRow> rows;
  for (const auto& [k, v] : body.items()) {
    if (!text::EqualFold(k, "rows") || v.is_null()) continue;
    if (!v.is_array()) return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"rows\" of type array", v.type_name()));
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
    if (!v.is_object()) return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"profiles\" of type map", v.type_name()));
    out.clear();
    for (const auto& [pk, pv] : v.items()) {
      if (!pv.is_string()) {
        return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"profiles\" of type string", pv.type_name()));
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

void Register(Server& server, RoutesOptions options) {
  auto reg = options.calendar_providers ? options.calendar_providers : NewProductionCalendarProviderRegistry();
  auto api = std::make_shared<Api>(server, reg);
  Server* s = &server;

  api->behavior_ = Api::Family{
      "ao_behavior_template",
      "/api/v1/access-object-behavior-templates",
      "Создан шаблон поведения объекта доступа",
      "Изменён шаблон поведения объекта доступа",
      "Удалён шаблон поведения объекта доступа",
      [s](int64_t id) { return RecordOrNull(GetAccessObjectBehaviorTemplate(s->db(), id)); },
      [s]() -> Result<Json> {
        ACS_ASSIGN_OR_RETURN(auto l, ListAccessObjectBehaviorTemplates(s->db()));
        return ListJson(l);
      },
      [s](const Json& b) {
        Json props;
        ObjectMember(b, "props", &props).IgnoreError();
        return CreateAccessObjectBehaviorTemplate(s->db(), StrMember(b, "name"), StrMember(b, "type"), props);
      },
      [s](int64_t id, const Json& b) {
        Json props;
        ObjectMember(b, "props", &props).IgnoreError();
        return UpdateAccessObjectBehaviorTemplate(s->db(), id, StrMember(b, "name"), StrMember(b, "type"), props);
      },
      [s](int64_t id) { return DeleteAccessObjectBehaviorTemplate(s->db(), id); },
      [](const Json& b) -> Status {
        ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "type", "props"}));
        ACS_RETURN_IF_ERROR(CheckTexts(b, {"name", "type"}));
        Json props;
        return ObjectMember(b, "props", &props);
      }};
  api->binding_ = Api::Family{
      "ao_binding_template",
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
        return CreateAccessObjectBindingTemplate(s->db(), StrMember(b, "name"), StrMember(b, "type"), rows);
      },
      [s](int64_t id, const Json& b) -> Status {
        ACS_ASSIGN_OR_RETURN(auto rows, DecodeRows(b));
        return UpdateAccessObjectBindingTemplate(s->db(), id, StrMember(b, "name"), StrMember(b, "type"), rows);
      },
      [s](int64_t id) { return DeleteAccessObjectBindingTemplate(s->db(), id); },
      [](const Json& b) -> Status {
        ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "type", "rows"}));
        ACS_RETURN_IF_ERROR(CheckTexts(b, {"name", "type"}));
        return DecodeRows(b).status();
      }};
  api->time_ = Api::Family{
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
        return CreateAccessObjectTimeTemplate(s->db(), StrMember(b, "name"), p, BoolMember(b, "useProductionCalendar"));
      },
      [s](int64_t id, const Json& b) -> Status {
        ACS_ASSIGN_OR_RETURN(auto p, DecodeProfiles(b));
        return UpdateAccessObjectTimeTemplate(s->db(), id, StrMember(b, "name"), p, BoolMember(b, "useProductionCalendar"));
      },
      [s](int64_t id) { return DeleteAccessObjectTimeTemplate(s->db(), id); },
      [](const Json& b) -> Status {
        ACS_RETURN_IF_ERROR(StrictMembers(b, {"name", "profiles", "useProductionCalendar"}));
        ACS_RETURN_IF_ERROR(CheckTexts(b, {"name"}));
        for (const auto& [k, v] : b.items()) {
          if (text::EqualFold(k, "useProductionCalendar") && !v.is_null() && !v.is_boolean()) {
            return InvalidArgumentError(Sprintf("json: cannot decode %s into field \"useProductionCalendar\" of type bool",
                                                v.type_name()));
          }
        }
        return DecodeProfiles(b).status();
      }};

  auto add = [&](const std::string& path, std::function<void(Api&, ResponseWriter&, Request&)> fn) {
    http::Handler h = [api, fn](ResponseWriter& w, Request& r) { fn(*api, w, r); };
    server.AddRoute(path, h);
    server.AddRoute(path + "/", h);
  };
  add("/api/v1/access-object-types", [](Api& a, ResponseWriter& w, Request& r) { a.Types(w, r); });
  add("/api/v1/access-objects", [](Api& a, ResponseWriter& w, Request& r) { a.AccessObjects(w, r); });
  server.AddRoute("/api/v1/bindings", [api](ResponseWriter& w, Request& r) { api->Bindings(w, r); });
  add("/api/v1/access-object-behavior-templates",
      [](Api& a, ResponseWriter& w, Request& r) { a.Template(a.behavior_, w, r); });
  add("/api/v1/access-object-binding-templates",
      [](Api& a, ResponseWriter& w, Request& r) { a.Template(a.binding_, w, r); });
  add("/api/v1/access-object-time-templates", [](Api& a, ResponseWriter& w, Request& r) { a.Template(a.time_, w, r); });
  add("/api/v1/access-object-bulk-draft", [](Api& a, ResponseWriter& w, Request& r) { a.BulkDraft(w, r); });
  add("/api/v1/production-calendars", [](Api& a, ResponseWriter& w, Request& r) { a.Calendars(w, r); });
}

}  // namespace acs::hwapi::accessobjects
