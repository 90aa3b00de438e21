// Routes of the device bindings of access objects: listing, creating and removing one.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Holds the handlers for the bindings resource. Its one field is the server reference, so one
// instance serves concurrent requests without a lock of its own.
class BindingRoutes {
 public:
  explicit BindingRoutes(Server& s) : s_(s) {}

  void List(ResponseWriter& w, Request& r) {
    WriteList(w, ListBindings(s_.db(), SerialOrDefault(s_, r)));
  }

  // Creates (POST) or removes (DELETE) the binding of the body.
  void Change(ResponseWriter& w, Request& r, bool created) {
    // The body is decoded and checked in full before the database is touched, so a malformed
    // request changes nothing.
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    BindingDTO b;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Int("deviceId", &b.device_id);
    rd.Str("componentType", &b.component_type);
    rd.Int("componentDevNo", &b.component_dev_no);
    rd.Int("accessObjectId", &b.access_object_id);
    rd.Int("componentAccObjNo", &b.component_acc_obj_no);
    rd.Bool("allowIncomplete", &b.allow_incomplete);
    // The reads above return nothing themselves; their errors surface here, and b must not be used
    // before this check.
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    if (created) {
      Status st = CreateBinding(s_.db(), b);
      // Both constraint violations are caused by the request, so they get their own codes ahead of
      // the general server error: a duplicate is 409, an unknown device or object 404.
      if (db::IsUniqueViolation(st)) return WriteError(w, 409, "binding already exists");
      if (db::IsForeignKeyViolation(st))
        return WriteError(w, 404, "device or access object not found");
      if (!st.ok()) return WriteServerError(w, st);
    } else {
      auto removed = DeleteBinding(s_.db(), b);
      if (!removed.ok())
        return WriteError(w, AccessObjectErrorStatus(removed.status()), removed.status().message());
      // Removing a binding that is not there answers 200 as well, but returns before the audit and
      // the published change, since nothing changed.
      if (!*removed) return WriteJSON(w, 200, StatusOK());
    }
    // Read after the change, just to label the audit event; a failed read of the object still
    // leaves its id in the event.
    AccessObjectDTO ao = MustGetAccessObjectOrEmpty(s_.db(), b.access_object_id);
    DeviceDTO dev = MustGetDeviceOrEmpty(s_.db(), b.device_id);
    journalapi::EventInput ev =
        AccessObjectEvent(created ? "binding.created" : "binding.deleted",
                          created ? "Создана привязка устройства к объекту доступа: "
                                  : "Удалена привязка устройства к объекту доступа: ",
                          b.access_object_id, ao);
    ev.refs.push_back(
        {"device", "device", std::to_string(b.device_id), DeviceAuditLabel(b.device_id, dev)});
    // Describes the change as seen from the object's list of bindings: a created link appears in
    // "after" with "before" empty, a removed one the other way round.
    journalapi::LinkSet ls;
    ls.relation = "bindings";
    journalapi::LinkRef link{"device", std::to_string(b.device_id),
                             DeviceAuditLabel(b.device_id, dev)};
    (created ? ls.after : ls.before).push_back(link);
    ev.link_sets.push_back(std::move(ls));
    ev.context = Json{{"binding", b.ToJson()}};
    // The result is kept, not returned at once: the row is already changed, so listeners must be
    // told even when the audit entry could not be written. The failure is answered after
    // publishing.
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    Json one = Json::array({b.ToJson()});
    // Both members are present in either case, one of them as an empty array, so a listener can
    // apply the payload without knowing which operation ran.
    s_.PublishDataChange("bindings_change", Payload({{"added", created ? one : Json::array()},
                                                     {"removed", created ? Json::array() : one}}));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, created ? 201 : 200, created ? Json{{"status", "created"}} : StatusOK());
  }

  // Not owned; the server has to outlive the handlers registered on it.
  Server& s_;
};

}  // namespace

// The handlers capture the shared pointer by value, which keeps the BindingRoutes object alive
// after this function returns.
void RegisterBindingRoutes(Server& server) {
  auto api = std::make_shared<BindingRoutes>(server);
  const http::RouteOptions exact;  // no trailing "/"
  server.AddRoute(
      "GET /api/v1/bindings", [api](ResponseWriter& w, Request& r) { api->List(w, r); }, exact);
  // Registers POST and DELETE from one body. The flag is captured by value, because the loop
  // variable is gone by the time a request arrives.
  for (bool created : {true, false}) {
    server.AddRoute(
        created ? "POST /api/v1/bindings" : "DELETE /api/v1/bindings",
        [api, created](ResponseWriter& w, Request& r) { api->Change(w, r, created); }, exact);
  }
}

}  // namespace acs::hwapi::accessobjects::internal
