/*
 * Turns a session into its JSON object and back; the member names stand in both functions, so a
 * name changed in one must change in the other.
 */
#include "common/aosession/session.h"

#include "common/json/json.h"

namespace acs::aosession {

json::Json ToJson(const AOSession& s) {
  json::Json j = json::Json::object();
  j["accessObjectId"] = s.access_object_id;
  j["controllerSerial"] = s.controller_serial;
  j["sessionType"] = s.session_type;
  // Texts are tested for emptiness but the optional numbers for presence, so a personId of 0 is
  // still written while an empty personLabel is not.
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

Status FromJson(const json::Json& j, bool strict, AOSession* s) {
  // The member calls below are not checked one by one; Finish() carries the outcome for all of
  // them, so its status must reach the caller.
  json::ObjectReader r(j, strict);
  r.Int("accessObjectId", &s->access_object_id);
  r.Str("controllerSerial", &s->controller_serial);
  r.Str("sessionType", &s->session_type);
  r.Str("importance", &s->importance);
  r.Str("actorType", &s->actor_type);
  r.Int("startedAtMs", &s->started_at_ms);
  // For the optional numbers a null clears the field, while an absent member keeps the old value.
  r.OptInt("lastGrantAtMs", &s->last_grant_at_ms);
  r.OptInt("personId", &s->person_id);
  r.Str("personLabel", &s->person_label);
  r.OptInt("identifierId", &s->identifier_id);
  r.Str("identifierLabel", &s->identifier_label);
  r.OptInt("passId", &s->pass_id);
  r.Str("passLabel", &s->pass_label);
  r.Str("updatedAt", &s->updated_at);
  return r.Finish();
}

}  // namespace acs::aosession
