#include "svc_back/internal/accessruntime/session_json.h"

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::accessruntime {

json::Json AOSessionToJson(const AOSessionRecord& s) {
  json::Json j = json::Json::object();
  j["accessObjectId"] = s.access_object_id;
  j["controllerSerial"] = s.controller_serial;
  j["sessionType"] = s.session_type;
  if (!s.importance.empty()) j["importance"] = s.importance;
  if (!s.actor_type.empty()) j["actorType"] = s.actor_type;
  j["startedAtMs"] = s.started_at_ms;
  if (s.last_grant_at_ms) j["lastGrantAtMs"] = *s.last_grant_at_ms;
  if (s.person_id) j["personId"] = *s.person_id;
  if (!s.person_label.empty()) j["personLabel"] = s.person_label;
  if (s.identifier_id) j["identifierId"] = *s.identifier_id;
  if (!s.identifier_label.empty()) j["identifierLabel"] = s.identifier_label;
  if (s.pass_id) j["passId"] = *s.pass_id;
  if (!s.pass_label.empty()) j["passLabel"] = s.pass_label;
  if (!s.updated_at.empty()) j["updatedAt"] = s.updated_at;
  return j;
}

Status AOSessionFromJson(const json::Json& body, AOSessionRecord* s) {
  std::string ignored_updated_at;
  json::ObjectReader rd(body, json::kStrict);
  rd.Int("accessObjectId", &s->access_object_id);
  rd.Str("controllerSerial", &s->controller_serial);
  rd.Str("sessionType", &s->session_type);
  rd.Str("importance", &s->importance);
  rd.Str("actorType", &s->actor_type);
  rd.Int("startedAtMs", &s->started_at_ms);
  rd.OptInt("lastGrantAtMs", &s->last_grant_at_ms);
  rd.OptInt("personId", &s->person_id);
  rd.Str("personLabel", &s->person_label);
  rd.OptInt("identifierId", &s->identifier_id);
  rd.Str("identifierLabel", &s->identifier_label);
  rd.OptInt("passId", &s->pass_id);
  rd.Str("passLabel", &s->pass_label);
  rd.Str("updatedAt", &ignored_updated_at);
  return rd.Finish();
}

std::string AOSessionTypeLabel(const std::string& session_type) {
  const std::string type = text::TrimSpace(session_type);
  if (type == "door_blocked") return "блокировка двери";
  if (type == "door_hold_open") return "удержание двери открытой";
  if (type == "cabinet_blocked") return "блокировка шкафа";
  if (type == "cabinet_hold_open") return "удержание шкафа открытым";
  return type;
}

}  // namespace acs::accessruntime
