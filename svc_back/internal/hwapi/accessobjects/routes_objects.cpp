// Routes of the access objects: the list, one object, its components and its tags (its
// features are served by the feature routes).
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Serves access objects with their components and tags, from the request body to the store and on
// to the audit journal and the subscribers. A change is decoded strictly, stored, and followed by
// a permission version bump where the object or its tags changed; then the state is read back for
// the event and the published message. Changes are published even when the audit append failed,
// and only afterwards is that failure answered, because the store call has already succeeded. The
// registration binds the handlers to paths, adds the feature routes under the same id check, and
// refuses the remaining paths with a message chosen from their shape.
std::vector<journalapi::LinkRef> TagLinkRefs(const std::vector<std::string>& tags) {
  std::vector<journalapi::LinkRef> out;
  for (const auto& t : tags) {
    std::string v = text::TrimSpace(t);
    if (!v.empty()) out.push_back({"tag", v, v});
  }
  return out;
}

// The optional members that the create and the update bodies share.
template <typename In>
void ReadAccessObjectOptionals(json::ObjectReader& rd, In* in) {
  // Both input types must have these fields under the same names. It has to run before Finish, so
  // that the strict reader knows the members; one added here is accepted by create and update
  // alike.
  rd.OptStr("uao", &in->uao);
  rd.OptBool("enabled", &in->enabled);
  rd.OptStr("status", &in->status);
  rd.OptStr("directionMode", &in->direction_mode);
  rd.OptStr("identificationMode", &in->identification_mode);
  rd.OptBool("denyUnderDuress", &in->deny_under_duress);
}

Json IdList(std::initializer_list<int64_t> ids) {
  Json a = Json::array();
  for (auto id : ids) a.push_back(id);
  return a;
}

class ObjectRoutes {
 public:
  explicit ObjectRoutes(Server& s) : s_(s) {}

  void List(ResponseWriter& w, Request& r) {
    WriteList(w, ListAccessObjects(s_.db(), SerialOrDefault(s_, r)));
  }

  void Read(ResponseWriter& w, Request& r, int64_t id) {
    auto ao = GetAccessObject(s_.db(), id);
    if (!ao.ok()) return WriteServerError(w, ao.status());
    if (!*ao) return WriteError(w, 404, "not found");
    WriteJSON(w, 200, (*ao)->ToJson());
  }

  void ListComponents(ResponseWriter& w, Request& r, int64_t id) {
    WriteList(w, ListAccessObjectComponents(s_.db(), id));
  }

  void ListTags(ResponseWriter& w, Request& r, int64_t id) {
    auto tags = ListAccessObjectTags(s_.db(), id);
    if (!tags.ok()) return WriteServerError(w, tags.status());
    // An object without tags is answered with null and not an empty array. No existence check is
    // made here, so an unknown id is answered by whatever the store lists for it.
    if (tags->empty()) return WriteJSON(w, 200, Json(nullptr));
    Json out = Json::array();
    for (const auto& t : *tags) {
      Json e = Json::object();
      e["accessObjectId"] = id;
      e["tag"] = t;
      out.push_back(std::move(e));
    }
    WriteJSON(w, 200, out);
  }

  // Whether the access object exists; answers 404 (or 500 when it cannot be read) when not.
  bool Exists(ResponseWriter& w, int64_t id) {
    // When this returns false the reply has been written, so the caller must return without
    // writing another.
    auto ao = GetAccessObject(s_.db(), id);
    if (!ao.ok()) {
      WriteServerError(w, ao.status());
      return false;
    }
    if (!*ao) {
      WriteError(w, 404, "not found");
      return false;
    }
    return true;
  }

  void PublishItemChange(int64_t id, const AccessObjectDTO& ao) {
    s_.PublishDataChange("access_obj_item_change",
                         Payload({{"accessObjectId", id}, {"accessObject", ao.ToJson()}}));
  }

  void Create(ResponseWriter& w, Request& r) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    AccessObjectCreate in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("controllerSerial", &in.controller_serial);
    rd.Str("type", &in.type);
    rd.Str("name", &in.name);
    ReadAccessObjectOptionals(rd, &in);
    // Read only so that the strict reader accepts the name; the decoded value comes from
    // ObjectMember below.
    Json props;
    rd.Raw("props", &props);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    if (Status st = ObjectMember(*body, "props", &in.props); !st.ok())
      return WriteBadRequest(w, st);
    // An empty or missing serial means the server's own controller, filled in before the store
    // sees the input.
    if (in.controller_serial.empty()) in.controller_serial = s_.controller_serial();
    auto id = CreateAccessObject(s_.db(), in);
    // The status code depends on the kind of store error, unlike the fixed 400 used for errors in
    // the body.
    if (!id.ok()) return WriteError(w, AccessObjectErrorStatus(id.status()), id.status().message());
    s_.BumpPermVersion();
    // Read back after the insert, so the event and the published message show the stored object
    // and not the request.
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), *id);
    journalapi::EventInput ev =
        AccessObjectEvent("access_object.created", "Создан объект доступа: ", *id, ao);
    ev.changes_after = ao.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    // A new object is announced twice: first as an id added to the list, then with its full
    // contents as an item change.
    s_.PublishDataChange("access_obj_list_change",
                         Payload({{"addedAccessObjectIds", IdList({*id})},
                                  {"removedAccessObjectIds", Json::array()}}));
    PublishItemChange(*id, ao);
    // Checked after publishing, because the object exists by now and subscribers must learn of it
    // whatever became of the audit entry.
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 201, Json{{"accessObjectId", *id}});
  }

  void Update(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    AccessObjectUpdate in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.OptStr("name", &in.name);
    ReadAccessObjectOptionals(rd, &in);
    Json props;
    // Tells a body without props from one that has it. Only in the second case is in.props set, so
    // an update that leaves the member out does not pass a value for it to the store.
    bool has_props = false;
    rd.Raw("props", &props, &has_props);
    rd.Bool("allowIncomplete", &in.allow_incomplete);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    Json pm;
    if (Status st = ObjectMember(*body, "props", &pm); !st.ok()) return WriteBadRequest(w, st);
    if (has_props) in.props = pm;
    // Has to be read before the update, as it is the before state of the event.
    AccessObjectDTO before = MustGetAccessObjectOrEmpty(s_.db(), id);
    auto exists = UpdateAccessObject(s_.db(), id, in);
    if (!exists.ok())
      return WriteError(w, AccessObjectErrorStatus(exists.status()), exists.status().message());
    // The store reports a missing object as a false result, not as an error; this returns before
    // the version bump, the audit and the publishing.
    if (!*exists) return WriteError(w, 404, "not found");
    s_.BumpPermVersion();
    AccessObjectDTO after = MustGetAccessObjectOrEmpty(s_.db(), id);
    journalapi::EventInput ev =
        AccessObjectEvent("access_object.updated", "Изменён объект доступа: ", id, after);
    ev.changes_before = before.ToJson();
    ev.changes_after = after.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    PublishItemChange(id, after);
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  void Delete(ResponseWriter& w, Request& r, int64_t id) {
    // Once the row is gone its contents can no longer be read, and both the event text and its
    // before state need them.
    AccessObjectDTO before = MustGetAccessObjectOrEmpty(s_.db(), id);
    auto removed = DeleteAccessObject(s_.db(), id);
    if (!removed.ok()) return WriteServerError(w, removed.status());
    if (!*removed) return WriteError(w, 404, "not found");
    s_.BumpPermVersion();
    // Runs after the deletion, so that references to the removed object count as stale by then.
    s_.CleanPermStaleRefs();
    journalapi::EventInput ev =
        AccessObjectEvent("access_object.deleted", "Удалён объект доступа: ", id, before);
    ev.changes_before = before.ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    s_.PublishDataChange("access_obj_list_change",
                         Payload({{"addedAccessObjectIds", Json::array()},
                                  {"removedAccessObjectIds", IdList({id})}}));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  void PostComponent(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    // The body may repeat the object id, and it is read so that the strict reader accepts it, but
    // the id from the path is the one used.
    int64_t ignored_id = 0, no = 0;
    std::string type;
    Json props;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Int("accessObjectId", &ignored_id);
    rd.Str("componentType", &type);
    rd.Int("componentAccObjNo", &no);
    rd.Raw("props", &props);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    Json pm;
    if (Status st = ObjectMember(*body, "props", &pm); !st.ok()) return WriteBadRequest(w, st);
    // Checked before the insert so that an unknown object is answered 404; the foreign key check
    // below covers an object deleted between the two steps.
    if (!Exists(w, id)) return;
    Status st = CreateAccessObjectComponent(s_.db(), id, type, no, pm);
    // Must be tested before the general error branch, or a duplicate would be answered 500. For
    // type X, number 2 and object 5 the reply is 409 with "component X 2 of access object 5
    // already exists".
    if (db::IsUniqueViolation(st)) {
      return WriteError(w, 409,
                        "component " + type + " " + std::to_string(no) + " of access object " +
                            std::to_string(id) + " already exists");
    }
    if (db::IsForeignKeyViolation(st)) return WriteError(w, 404, "not found");  // deleted meanwhile
    if (!st.ok()) return WriteServerError(w, st);
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), id);
    // Published as a change of the whole object, read back after the insert.
    PublishItemChange(id, ao);
    WriteJSON(w, 201, Json{{"status", "created"}});
  }

  void PutTags(ResponseWriter& w, Request& r, int64_t id) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    std::vector<std::string> tags;
    json::ObjectReader rd(*body, json::kStrict);
    rd.StrList("tags", &tags);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    if (!Exists(w, id)) return;
    auto current = ListAccessObjectTags(s_.db(), id);
    if (!current.ok()) return WriteServerError(w, current.status());
    // Both sides go through the same normalization, so the comparison is not upset by differences
    // it removes.
    auto old_set = NormalizedStringSet(*current), new_set = NormalizedStringSet(tags);
    // Sending the tags the object already has ends here with 200: no catalog check, no write, no
    // version bump and no event.
    if (old_set == new_set) return WriteJSON(w, 200, StatusOK());
    // Both catalog checks come before the write, so a refusal by either leaves the stored tags as
    // they were.
    if (Status st = s_.ValidateAccessObjectRouteCatalog(new_set); !st.ok())
      return WriteBadRequest(w, st);
    if (Status st = s_.ValidateAccessObjectPresenceCatalog(new_set); !st.ok())
      return WriteBadRequest(w, st);
    // A foreign key violation is singled out to keep the 404 for an object that vanished after the
    // check above; other failures are answered 400.
    if (Status st = ReplaceAccessObjectTags(s_.db(), id, tags); !st.ok()) {
      if (db::IsForeignKeyViolation(st))
        return WriteError(w, 404, "not found");  // deleted meanwhile
      return WriteBadRequest(w, st);
    }
    s_.BumpPermVersion();
    // A tag taken off its last object leaves pass links to it behind, which a later object with
    // that tag would take up: they go now, as with a deleted object.
    s_.CleanPermStaleRefs();
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), id);
    journalapi::EventInput ev =
        AccessObjectEvent("access_object.tags.updated", "Изменены теги объекта доступа: ", id, ao);
    // The event records the tags as an old and a new set of links, not as before and after states
    // of the object.
    ev.link_sets.push_back({"tags", TagLinkRefs(old_set), TagLinkRefs(new_set)});
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    // An empty set is published as null, the same form the tag listing uses for an object without
    // tags.
    s_.PublishDataChange("ao_tags_change",
                         Payload({{"accessObjectId", id},
                                  {"tags", new_set.empty() ? Json(nullptr) : Json(new_set)}}));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  Server& s_;
};

// The refusal of a path below the access objects that names no route, or whose access object id
// is not a decimal: the first of its checks it fails, in the order of the features, the
// components, the tags and then one object.
std::string ObjectPathError(const std::string& path) {
  static const std::string kPrefix = "/api/v1/access-objects/";
  const std::string rest = TrimSlashes(path.substr(kPrefix.size()));
  // Tested first, so a path containing this text gets a features message whatever it ends with.
  // abc/features/x has three parts with features second, so the id is blamed; 5/features/a/b has
  // four, so the path is blamed.
  if (path.find("/features") != std::string::npos) {
    auto parts = Split(rest);
    bool shaped = (parts.size() == 2 || parts.size() == 3) && parts[1] == "features";
    return shaped ? "invalid accessObjectId" : "invalid features path";
  }
  for (const std::string name : {"components", "tags"}) {
    // The name must close the path, with or without a slash after it. abc/tags has the right
    // shape, so the id is blamed; 5/x/tags splits into three parts and gives "invalid tags path".
    if (!path.ends_with("/" + name) && !path.ends_with("/" + name + "/")) continue;
    auto parts = Split(rest);
    bool shaped = parts.size() == 2 && parts[1] == name;
    return shaped ? "invalid accessObjectId" : "invalid " + name + " path";
  }
  // What remains should be a single id: nothing at all, or 5/other, gives "invalid accessObjectId
  // path", while abc gives "invalid accessObjectId".
  if (rest.empty() || rest.find('/') != std::string::npos) return "invalid accessObjectId path";
  return "invalid accessObjectId";
}

}  // namespace

void RegisterObjectRoutes(Server& server) {
  auto api = std::make_shared<ObjectRoutes>(server);
  static const std::string kBase = "/api/v1/access-objects";
  const http::Handler refuse = PathRefusal(&ObjectPathError);
  // The predicate adds no range of its own, unlike the template routes, whose ids start at 1. Text
  // that is not a decimal goes to the shared refusal.
  const http::RouteOptions item =
      RouteOptionsWith({{"id", DecimalParam([](int64_t) { return true; }, refuse)}});
  using ItemHandler = void (ObjectRoutes::*)(ResponseWriter&, Request&, int64_t);
  // Turns a member function into a route handler; the captured shared pointer keeps the handler
  // object alive as long as the route.
  auto with_id = [api](ItemHandler fn) -> http::Handler {
    return [api, fn](ResponseWriter& w, Request& r) { ((*api).*fn)(w, r, r.PathInt("id")); };
  };
  server.AddRoute(
      "GET " + kBase, [api](ResponseWriter& w, Request& r) { api->List(w, r); },
      RouteOptionsWith());
  server.AddRoute(
      "POST " + kBase, [api](ResponseWriter& w, Request& r) { api->Create(w, r); },
      RouteOptionsWith());
  server.AddRoute("GET " + kBase + "/{id}", with_id(&ObjectRoutes::Read), item);
  server.AddRoute("PUT " + kBase + "/{id}", with_id(&ObjectRoutes::Update), item);
  server.AddRoute("DELETE " + kBase + "/{id}", with_id(&ObjectRoutes::Delete), item);
  server.AddRoute("GET " + kBase + "/{id}/components", with_id(&ObjectRoutes::ListComponents),
                  item);
  server.AddRoute("POST " + kBase + "/{id}/components", with_id(&ObjectRoutes::PostComponent),
                  item);
  server.AddRoute("GET " + kBase + "/{id}/tags", with_id(&ObjectRoutes::ListTags), item);
  server.AddRoute("PUT " + kBase + "/{id}/tags", with_id(&ObjectRoutes::PutTags), item);
  // The feature routes get the same item options, so their id is checked and refused exactly as
  // here.
  RegisterFeatureRoutes(server, item);
  // Registered without a method and with a closing slash, so it takes what lies below the base and
  // matches no route above.
  server.AddRoute(kBase + "/", refuse);
}

}  // namespace acs::hwapi::accessobjects::internal
