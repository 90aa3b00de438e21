/*
 * Turns one runtime decision into the JSON event that reports it. The details are gathered first
 * in a std::map and then nested under "details", beside the access object, the session and the
 * result. Texts that pass through put_text are trimmed and left out when blank. The decision is
 * only read, and nothing is kept between calls.
 */
#include "svc_behavior/internal/engine/access_event.h"

#include <map>

namespace acs::behavior::engine {

json::Json AccessEventPayload(int64_t ao, const std::string& session_id,
                              const std::string& component_type, int64_t component_no,
                              const std::string& reader_direction, const runtime::Decision& d) {
  std::map<std::string, json::Json> det;
  det["eventSemantic"] =
      runtime::IsRegistrationDecision(d) ? "registration_at_point" : "access_action";
  det["reasonCode"] = d.reason_code;
  det["componentType"] = component_type;
  det["componentAccObjNo"] = component_no;
  // A blank value leaves the key as it was, so it neither adds an empty member nor wipes a value
  // set earlier; the severity lines below rely on this.
  auto put_text = [&](const char* key, const std::string& v) {
    if (!runtime::Trim(v).empty()) det[key] = runtime::Trim(v);
  };
  put_text("readerDirection", reader_direction);
  std::string via = runtime::Trim(d.matched_via);
  if (via == "exitButton" || via == "emergencyOpen") det["directionMode"] = "out";
  if (d.identifier) det["identifierId"] = d.identifier->identifier_id;
  put_text("cardCode", d.card_code);
  if (d.person) {
    det["personId"] = d.person->person_id;
    put_text("personLabel", d.person->display_name);
  }
  if (d.pass) {
    det["passId"] = d.pass->pass_id;
    put_text("passLabel", d.pass->number);
  }
  if (!d.time_mode.empty()) det["timeMode"] = d.time_mode;
  if (!d.matched_via.empty()) det["matchedVia"] = d.matched_via;
  if (!runtime::Trim(d.apb_perimeter).empty()) {
    det["apbPerimeter"] = runtime::Trim(d.apb_perimeter);
    put_text("apbDirection", d.apb_direction);
  }
  put_text("apbViolation", d.apb_soft_violation);
  // Must come before d.severity is written: a severity given in the decision replaces "critical",
  // and a blank one leaves it.
  if (d.duress) {
    det["duress"] = true;
    det["severity"] = "critical";
  }
  put_text("severity", d.severity);
  // A grant whose live checks failed open says which and why, so it can be found in the journal.
  std::string skipped;
  // Joins with "; " between entries, so "a" and "b" give "a; b"; an empty list gives an empty
  // text, which put_text drops.
  for (const auto& s : d.skipped_checks) skipped += (skipped.empty() ? "" : "; ") + s;
  put_text("skippedChecks", skipped);
  if (d.alarm) det["alarm"] = true;
  if (d.escort_person_id) {
    det["escortPersonId"] = *d.escort_person_id;
    put_text("escortPersonLabel", d.escort_person_label);
  }
  // The first match wins: a known person, then a bare identifier, then the operator. A decision
  // with none of them, such as an unknown card, carries no actor members.
  if (d.person) {
    det["actorType"] = "person";
    det["actorId"] = std::to_string(d.person->person_id);
    std::string label = runtime::Trim(d.person->display_name);
    det["actorLabel"] = label.empty() ? "персона " + std::to_string(d.person->person_id) : label;
  } else if (d.identifier) {
    det["actorType"] = "identifier";
    det["actorId"] = std::to_string(d.identifier->identifier_id);
    det["actorLabel"] = "идентификатор " + std::to_string(d.identifier->identifier_id);
  } else if (via == "directControl" || runtime::Trim(d.reason_code) == "grant.direct_control") {
    det["actorType"] = "operator";
    det["actorLabel"] = "Оператор";
  }
  std::map<std::string, json::Json> p;
  p["accessObjectId"] = ao;
  p["sessionId"] = session_id;
  p["result"] = d.result;
  p["details"] = json::FromMap(det);
  return json::FromMap(p);
}

}  // namespace acs::behavior::engine
