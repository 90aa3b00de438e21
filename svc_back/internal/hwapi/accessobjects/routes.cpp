// Route registration of the access-object model and the helpers its route files share.
#include "svc_back/internal/hwapi/accessobjects/routes.h"

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// A blank name falls back to a generic label, so that audit texts do not end in nothing.
std::string AccessObjectAuditLabel(const AccessObjectDTO& a) {
  std::string n = text::TrimSpace(a.name);
  return n.empty() ? "объект доступа" : n;
}

// The id is taken separately from the record, so the ref names the right object even when the
// record could not be loaded.
journalapi::Ref AccessObjectAuditRef(int64_t id, const AccessObjectDTO& a) {
  return {"access_object", "access_object", std::to_string(id), AccessObjectAuditLabel(a)};
}

}  // namespace

Json StatusOK() { return Json{{"status", "ok"}}; }

// Accepts null as an empty object, so callers can read members without a separate test. Arrays,
// strings and numbers are refused with the name of the type found.
Result<Json> DecodeObject(Request& r) {
  ACS_ASSIGN_OR_RETURN(Json v, DecodeBody(r));
  if (!v.is_object() && !v.is_null()) {
    return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) +
                                " into an object");
  }
  return v.is_null() ? Json::object() : v;
}

// Matches the key without regard to case. When no member matches, *out keeps the value it had, so
// the caller sets the default beforehand.
Status ObjectMember(const Json& body, const char* key, Json* out) {
  for (const auto& [k, v] : body.items()) {
    // The loop goes on after a match: with both "props" and "Props" present, the one visited last
    // sets *out, and a wrong type in either is an error.
    if (!text::EqualFold(k, key)) continue;
    if (v.is_null()) {
      *out = Json(nullptr);
    } else if (!v.is_object()) {
      return InvalidArgumentError(
          Sprintf("json: cannot decode %s into field \"%s\" of type map", v.type_name(), key));
    } else {
      *out = v;
    }
  }
  return Status::Ok();
}

// Keeps empty parts: "a//b" gives "a", "", "b", and "a/" gives "a", "". Callers that do not want
// the outer empty parts use TrimSlashes first.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find('/', start);
    // The last part has no closing "/", so npos is passed as the length to take the rest of the
    // text; p - start would be meaningless there.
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
  // An empty value in the query counts as absent.
  return q.empty() ? s.controller_serial() : q;
}

// Hides a failed read instead of returning it. Meant for labels in audit events, where the change
// is already made and a missing name should not stop the answer.
AccessObjectDTO MustGetAccessObjectOrEmpty(db::Store& db, int64_t id) {
  auto r = GetAccessObject(db, id);
  if (!r.ok()) {
    AccessObjectDTO a;
    a.access_object_id = id;
    return a;
  }
  return r->value_or(AccessObjectDTO{});
}

// The configuration test comes first, so such an error answers 400 whatever its status code is.
// What is neither bad input nor not found counts as a server error.
int AccessObjectErrorStatus(const Status& st) {
  if (IsAccessObjectConfigError(st) || st.code() == StatusCode::kInvalidArgument) return 400;
  if (st.code() == StatusCode::kNotFound) return 404;
  return 500;
}

Json Payload(std::initializer_list<std::pair<std::string, Json>> members) {
  return json::SortedObject(members);
}

// The label is used in both the summary and the ref, so the two name the object alike. The
// caller's phrase must end with its own separator, since nothing is put between them.
journalapi::EventInput AccessObjectEvent(std::string type, const std::string& phrase, int64_t id,
                                         const AccessObjectDTO& ao) {
  journalapi::EventInput ev;
  ev.type_code = std::move(type);
  ev.summary = phrase + AccessObjectAuditLabel(ao);
  ev.refs = {AccessObjectAuditRef(id, ao)};
  return ev;
}

http::RouteOptions RouteOptionsWith(std::map<std::string, http::ParamType, std::less<>> params) {
  http::RouteOptions o;
  o.params = std::move(params);
  o.trailing_slash = true;
  return o;
}

// Parses the segment as a signed 64-bit number and then applies the route's own range test, so
// text that is not a number or overflows is refused like an id out of range. *n is written on
// success alone.
http::ParamType DecimalParam(bool (*valid)(int64_t), http::Handler refuse) {
  return http::ParamType{[valid](std::string_view s, int64_t* n) {
                           auto v = text::ParseInt64(s);
                           if (!v.ok() || !valid(*v)) return false;
                           *n = *v;
                           return true;
                         },
                         std::move(refuse)};
}

// The message is built per request from the actual path; the function is moved into the handler,
// which therefore outlives this call.
http::Handler PathRefusal(std::function<std::string(const std::string& path)> message) {
  return [message = std::move(message)](ResponseWriter& w, Request& r) {
    WriteError(w, 400, message(r.path));
  };
}

// Two patterns are needed for one handler: for "GET" and "/a" they are "GET /a" and "GET
// /a/{rest...}", the second catching the deeper paths.
void AddRouteAndBelow(Server& server, const std::string& method, const std::string& path,
                      const http::Handler& handler) {
  server.AddRoute(method + " " + path, handler, RouteOptionsWith());
  server.AddRoute(method + " " + path + "/{rest...}", handler, RouteOptionsWith());
}

}  // namespace acs::hwapi::accessobjects::internal

namespace acs::hwapi::accessobjects {

void Register(Server& server, RoutesOptions options) {
  // A registry given by the caller replaces the built-in one entirely; the two are not merged.
  // This lets the calendar routes run against other providers.
  auto reg = options.calendar_providers ? options.calendar_providers
                                        : NewProductionCalendarProviderRegistry();
  internal::RegisterTypeRoutes(server);
  internal::RegisterObjectRoutes(server);
  internal::RegisterBindingRoutes(server);
  internal::RegisterTemplateRoutes(server);
  internal::RegisterBulkDraftRoutes(server);
  internal::RegisterCalendarRoutes(server, std::move(reg));
}

}  // namespace acs::hwapi::accessobjects
