/*
 * Fetches what a reload needs from the back end: configuration, permission version, permission
 * slice and access-object sessions. Each fetch builds a path with the escaped serial and goes
 * through GetBody, either directly or by way of GetJSON, which adds the parsing. The missing_ok
 * flag decides how an absent route is treated: permission reads accept it and get nullopt, while
 * configuration and session reads fail. Nothing is stored here, so the caller decides what to keep
 * when a fetch fails.
 */
#include "svc_behavior/internal/engine/backapi.h"

#include "common/aosession/session.h"
#include "common/log/log.h"
#include "svc_behavior/internal/runtime/backend_sessions.h"

namespace acs::behavior::engine {

// The missing-route test has to come before the general status check, which would turn the 404
// into an error. A content type such as "application/json; charset=utf-8" counts as JSON because
// only the part "json" is looked for.
Result<std::optional<std::string>> BehaviorBack::GetBody(const CancelToken& cancel,
                                                         const std::string& path,
                                                         bool missing_ok) const {
  ACS_ASSIGN_OR_RETURN(auto resp, back_.Get(path, cancel));
  // A back end without the route answers 404, or (behind its web front) the application page.
  if (missing_ok &&
      (resp.status == 404 ||
       (resp.status == 200 && resp.Header("Content-Type").find("json") == std::string::npos)))
    return std::optional<std::string>();
  // Without missing_ok a 404 ends here; a web page sent with status 200 passes and is left to the
  // parser to reject.
  if (resp.status != 200)
    return UnavailableError(Sprintf("svc_back status %d: %s", resp.status, resp.body.c_str()));
  return std::optional<std::string>(std::move(resp.body));
}

Result<std::optional<json::Json>> BehaviorBack::GetJSON(const CancelToken& cancel,
                                                        const std::string& path,
                                                        bool missing_ok) const {
  ACS_ASSIGN_OR_RETURN(auto body, GetBody(cancel, path, missing_ok));
  // Keeps "route missing" apart from "reply unreadable": the first is an empty optional, the
  // second an error.
  if (!body) return std::optional<json::Json>();
  ACS_ASSIGN_OR_RETURN(json::Json parsed, json::ParseFirst(*body));
  return std::optional<json::Json>(std::move(parsed));
}

Result<json::Json> BehaviorBack::FetchBehaviorConfig(const CancelToken& cancel,
                                                     const std::string& serial) const {
  ACS_ASSIGN_OR_RETURN(auto body, GetJSON(cancel,
                                          "/api/hw/api/v1/behavior/config?controllerSerial=" +
                                              httpclient::QueryEscape(serial),
                                          false));
  // The dereference holds because GetJSON returns nullopt only when missing_ok is true, and it is
  // false here.
  json::Json slice = std::move(*body);
  if (!slice.is_object())
    return InvalidArgumentError("json: cannot decode behavior config slice: not an object");
  // Fills in the serial when it is absent, empty or not a string; a different non-empty serial in
  // the reply is kept as sent.
  auto it = slice.find("controllerSerial");
  if (it == slice.end() || !it->is_string() || it->get<std::string>().empty())
    slice["controllerSerial"] = serial;
  return slice;
}

Result<int64_t> BehaviorBack::FetchPermVersion(const CancelToken& cancel,
                                               const std::string& serial) const {
  ACS_ASSIGN_OR_RETURN(auto body,
                       GetJSON(cancel,
                               "/api/perm/api/v1/behavior/perm-version?controllerSerial=" +
                                   httpclient::QueryEscape(serial),
                               true));
  // NotFound, unlike the Unavailable of a bad status, lets the caller tell a back end without this
  // route from one that failed.
  if (!body) return NotFoundError("perm version route not available");
  // The version must be a JSON integer: 7 is accepted, "7" and 7.0 are refused. A reply that is
  // not an object is caught by the next test before the iterators are compared.
  auto it = body->is_object() ? body->find("version") : body->end();
  if (!body->is_object() || it == body->end() || !it->is_number_integer())
    return InvalidArgumentError("json: perm version without version");
  return it->get<int64_t>();
}

Result<PermSlice> BehaviorBack::FetchPermSlice(const CancelToken& cancel,
                                               const std::string& serial) const {
  ACS_ASSIGN_OR_RETURN(auto body, GetBody(cancel,
                                          "/api/perm/api/v1/behavior/perm-slice?controllerSerial=" +
                                              httpclient::QueryEscape(serial),
                                          true));
  if (!body) {
    Logf("svc_behavior: perm slice route not available, using an empty permission slice");
    // Even the empty slice carries the serial, so it is labelled like a fetched one.
    PermSlice empty;
    empty.controller_serial = serial;
    return empty;
  }
  // The slice is the largest document of all (tens of MiB at a large site): it is read straight
  // into the slice, without a tree of the whole document.
  ACS_ASSIGN_OR_RETURN(PermSlice slice, ParsePermSliceText(*body));
  // Frees the raw text as soon as the slice is built, so that the two large copies do not stay in
  // memory together until the return.
  body.reset();
  if (slice.controller_serial.empty()) slice.controller_serial = serial;
  return slice;
}

Result<std::vector<runtime::AOSession>> BehaviorBack::FetchAOSessions(
    const CancelToken& cancel, const std::string& serial) const {
  // The sessions carry the operator modes: an answer that is not the session list is a failed
  // read, never "no sessions", so the modes in force stay in force.
  ACS_ASSIGN_OR_RETURN(auto body,
                       GetJSON(cancel,
                               "/api/access-runtime/api/v1/ao-sessions?controllerSerial=" +
                                   httpclient::QueryEscape(serial),
                               false));
  if (!body->is_object())
    return InvalidArgumentError("json: cannot decode ao-sessions: not an object");
  auto items = body->find("items");
  if (items == body->end() || !items->is_array())
    return InvalidArgumentError("json: cannot decode ao-sessions: items is not a list");
  std::vector<runtime::AOSession> out;
  for (const auto& item : *items) {
    runtime::AOSession s;
    // One unreadable session fails the whole fetch; a shortened list would look as if that session
    // had ended.
    ACS_RETURN_IF_ERROR(aosession::FromJson(item, json::kLenient, &s));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace acs::behavior::engine
