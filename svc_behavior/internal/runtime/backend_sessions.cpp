#include "svc_behavior/internal/runtime/backend_sessions.h"

#include "common/log/log.h"

namespace acs::behavior {

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Json AOSessionToJson(const AOSession& s) {
  Json j = Json::object();
  j["accessObjectId"] = s.access_object_id;
  j["controllerSerial"] = s.controller_serial;
  j["sessionType"] = s.session_type;
  if (!s.importance.empty()) j["importance"] = s.importance;
  if (!s.actor_type.empty()) j["actorType"] = s.actor_type;
  j["startedAtMs"] = s.started_at_ms;
  if (s.last_grant_at_ms) j["lastGrantAtMs"] = *s.last_grant_at_ms;
  if (s.person_id) j["personId"] = *s.person_id;
  if (s.identifier_id) j["identifierId"] = *s.identifier_id;
  if (s.pass_id) j["passId"] = *s.pass_id;
  j["personLabel"] = s.person_label;
  j["identifierLabel"] = s.identifier_label;
  j["passLabel"] = s.pass_label;
  if (!s.updated_at.empty()) j["updatedAt"] = s.updated_at;
  return j;
}

Result<AOSession> AOSessionFromJson(const Json& j) {
  AOSession s;
  json::ObjectReader r(j, json::kLenient);
  r.Int("accessObjectId", &s.access_object_id);
  r.Str("controllerSerial", &s.controller_serial);
  r.Str("sessionType", &s.session_type);
  r.Str("importance", &s.importance);
  r.Str("actorType", &s.actor_type);
  r.Int("startedAtMs", &s.started_at_ms);
  r.OptInt("lastGrantAtMs", &s.last_grant_at_ms);
  r.OptInt("personId", &s.person_id);
  r.OptInt("identifierId", &s.identifier_id);
  r.OptInt("passId", &s.pass_id);
  r.Str("personLabel", &s.person_label);
  r.Str("identifierLabel", &s.identifier_label);
  r.Str("passLabel", &s.pass_label);
  r.Str("updatedAt", &s.updated_at);
  ACS_RETURN_IF_ERROR(r.Finish());
  return s;
}

namespace {

constexpr std::chrono::milliseconds kSessionTimeout{10000};

std::string SessionPath(int64_t ao, const std::string& serial) {
  return "/api/access-runtime/api/v1/ao-sessions/" + std::to_string(ao) + "?controllerSerial=" + QueryEscape(serial);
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
  req.body = json::Write(AOSessionToJson(session));
  auto resp = back_.Do(req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return StatusError(*resp);
  auto body = json::ParseFirst(resp->body);
  if (!body.ok()) return body.status().WithContext("decode ao session");
  return AOSessionFromJson(*body);
}

Status BackendSessionStore::DeleteAOSession(const std::string& serial, int64_t ao, const std::string& type) {
  httpclient::ClientRequest req;
  req.method = "DELETE";
  req.url = SessionPath(ao, serial) + "&sessionType=" + QueryEscape(Trim(type));
  req.timeout = kSessionTimeout;
  auto resp = back_.Do(req);
  if (!resp.ok()) return resp.status();
  if (resp->status != 200) return StatusError(*resp);
  return Status::Ok();
}

}  // namespace acs::behavior
