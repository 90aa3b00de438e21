/*
 * Writes and deletes sessions through the back-end client. Both calls check for a transport error
 * first and the status next; only PutAOSession goes on to parse the body, and it returns the
 * session the back end answered with, not its argument.
 */
#include "svc_behavior/internal/runtime/backend_sessions.h"

#include "common/aosession/session.h"
#include "common/log/log.h"

namespace acs::behavior::runtime {

namespace {

constexpr std::chrono::milliseconds kSessionTimeout{10000};

// The result already holds a "?", so further parameters are appended with "&". Escaping keeps a
// serial such as "CTL 1&2" in one parameter, as CTL+1%262.
std::string SessionPath(int64_t ao, const std::string& serial) {
  return "/api/access-runtime/api/v1/ao-sessions/" + std::to_string(ao) +
         "?controllerSerial=" + QueryEscape(serial);
}

}  // namespace

namespace {

Status StatusError(const httpclient::ClientResponse& resp) {
  return UnavailableError(Sprintf("svc_back status %d: %s", resp.status, resp.body.c_str()));
}

}  // namespace

Result<AOSession> BackendSessionStore::PutAOSession(const AOSession& session) {
  httpclient::ClientRequest req;
  req.method = "PUT";
  req.url = SessionPath(session.access_object_id, session.controller_serial);
  req.timeout = kSessionTimeout;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Write(aosession::ToJson(session));
  auto resp = back_.Do(req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return StatusError(*resp);
  auto body = json::ParseFirst(resp->body);
  // The context marks text that is not JSON; a session that FromJson rejects comes back with its
  // own error.
  if (!body.ok()) return body.status().WithContext("decode ao session");
  AOSession stored;
  ACS_RETURN_IF_ERROR(aosession::FromJson(*body, json::kLenient, &stored));
  return stored;
}

Status BackendSessionStore::DeleteAOSession(const std::string& serial, int64_t ao,
                                            const std::string& type) {
  httpclient::ClientRequest req;
  req.method = "DELETE";
  // The type is trimmed before escaping, otherwise outer blanks would be sent as "+".
  req.url = SessionPath(ao, serial) + "&sessionType=" + QueryEscape(Trim(type));
  req.timeout = kSessionTimeout;
  auto resp = back_.Do(req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return StatusError(*resp);
  return Status::Ok();
}

}  // namespace acs::behavior::runtime
