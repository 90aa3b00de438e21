// What the access-object route files share: body and path reading, the access-object audit event,
// the listing answer and the registration of each resource's routes. Internal to this package:
// only its route files include it. Stateless; safe on any number of request threads.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/hwapi/accessobjects/calendars.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi::accessobjects::internal {

using http::Request;
using http::ResponseWriter;

// {"status": "ok"}
Json StatusOK();

// Decodes the body into an object; a non-object value is a decode error.
Result<Json> DecodeObject(Request& r);

// A member that must be an object when present (null: absent).
Status ObjectMember(const Json& body, const char* key, Json* out);

// `s` cut at every "/" (an empty text gives one empty part).
std::vector<std::string> Split(const std::string& s);

// `s` without its leading and trailing "/".
std::string TrimSlashes(std::string s);

// The "controllerSerial" query parameter, or the server's own serial when it is absent.
std::string SerialOrDefault(Server& s, Request& r);

// The access object, or an empty one carrying only `id` when it cannot be read.
AccessObjectDTO MustGetAccessObjectOrEmpty(db::Store& db, int64_t id);

// Bad input (a missing or unknown type, a refused parameter or binding) is the caller's to fix:
// 400.
int AccessObjectErrorStatus(const Status& st);

// A data-change payload with its members in key order.
Json Payload(std::initializer_list<std::pair<std::string, Json>> members);

// An audit event about one access object: "<phrase><label>" with the object's ref.
journalapi::EventInput AccessObjectEvent(std::string type, const std::string& phrase, int64_t id,
                                         const AccessObjectDTO& ao);

// Answers a listing: 200 with the list (null when empty), or err_status with the error.
template <typename T>
void WriteList(ResponseWriter& w, const Result<std::vector<T>>& list, int err_status = 500) {
  if (!list.ok()) return WriteError(w, err_status, list.status().message());
  WriteJSON(w, 200, ListOrNull(*list));
}

// The options of an access-object route: the path with one "/" more is the same route, and the
// parameters of `params` are typed (checked before the method).
http::RouteOptions RouteOptionsWith(
    std::map<std::string, http::ParamType, std::less<>> params = {});

// A decimal parameter for which `valid` holds; any other segment is answered by `refuse`.
http::ParamType DecimalParam(bool (*valid)(int64_t), http::Handler refuse);

// A handler answering 400 {"error": message(r.path)}: the refusal of a path below a resource
// that names no route of it, or whose id its type refuses.
http::Handler PathRefusal(std::function<std::string(const std::string& path)> message);

// Registers `handler` as the route of `method` on `path` and on every path below it.
void AddRouteAndBelow(Server& server, const std::string& method, const std::string& path,
                      const http::Handler& handler);

// Each resource's routes on the server's router (one file each).
void RegisterTypeRoutes(Server& server);
void RegisterObjectRoutes(Server& server);
void RegisterBindingRoutes(Server& server);
void RegisterTemplateRoutes(Server& server);
void RegisterBulkDraftRoutes(Server& server);
void RegisterCalendarRoutes(Server& server,
                            std::shared_ptr<ProductionCalendarProviderRegistry> providers);

// The feature routes of the access objects, with `item` the options of their "{id}" routes.
void RegisterFeatureRoutes(Server& server, const http::RouteOptions& item);

}  // namespace acs::hwapi::accessobjects::internal
