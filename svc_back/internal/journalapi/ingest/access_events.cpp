// Access events of the behaviour service ("FEMO/access_events/<serial>"): one "access." journal
// event per message, with the access object, person, pass, identifier and escort as references.
#include "common/text/text.h"
#include "svc_back/internal/displaymeta/displaymeta.h"
#include "svc_back/internal/journalapi/ingest/ingest.h"

namespace acs::journalapi::ingest {

using json::Json;

namespace {

// details may be a null Json, as BuildAccessEvents passes one when the message has no usable
// details. Callers take an empty result to mean that the value is absent.
std::string TrimmedText(const Json& details, std::string_view key) {
  return text::TrimSpace(StringFromAny(Member(details, key)));
}

// Collects the context stored with an access event. Text values are written only when they are not
// blank, so a text key that is present carries a value.
Json BuildAccessEventContext(const Json& details, const std::string& reason_code,
                             const std::string& lifecycle, bool duress,
                             const AccessObjectInfo& ao) {
  Json ctx = Json::object();
  auto set = [&](const char* key, const std::string& v) {
    if (!v.empty()) ctx[key] = v;
  };
  set("reasonCode", reason_code);
  set("accessObjectType", ao.type);
  set("identificationMode", ao.identification_mode);
  set("lifecycleEvent", lifecycle);
  // Written only when true; a context without the key means no duress.
  if (duress) ctx["duress"] = true;
  for (const char* key : {"matchedVia", "readerDirection", "directionMode", "cardCode",
                          "expectedDirection", "actualDirection", "side"})
    set(key, TrimmedText(details, key));
  // The label group goes with a side value, so it is left out when the message names no side.
  if (ctx.contains("side")) set("sideLabelGroup", ao.side_label_group);
  for (const char* key : {"timeMode", "cabinetState", "doorState", "breachReason", "componentType"})
    set(key, TrimmedText(details, key));
  // Tested by presence and stored as a number, so a component number of 0 is kept, where the text
  // keys would drop a blank.
  if (details.is_object() && details.contains("componentAccObjNo"))
    ctx["componentAccObjNo"] = Int64FromAny(details["componentAccObjNo"]);
  for (const char* key : {"apbPerimeter", "apbDirection", "apbViolation", "skippedChecks"})
    set(key, TrimmedText(details, key));
  return ctx;
}

}  // namespace

// Takes eventSemantic when it is one of the five known values. Anything else falls through to the
// lifecycle event: breach_started and breach_cleared describe a state, other lifecycle events a
// phase. With eventSemantic "other" and lifecycleEvent "breach_started" the result is
// "observed_state"; with neither it is "access_action".
std::string DeriveAccessEventSemantic(const Json& details) {
  if (!details.is_object()) return "access_action";
  std::string s = TrimmedText(details, "eventSemantic");
  for (const char* known : {"access_phase", "access_action", "system_action", "observed_state",
                            "registration_at_point"})
    if (s == known) return s;
  std::string lifecycle = TrimmedText(details, "lifecycleEvent");
  if (!lifecycle.empty())
    return lifecycle == "breach_started" || lifecycle == "breach_cleared" ? "observed_state"
                                                                          : "access_phase";
  return "access_action";
}

// Turning "access" into an empty type matters to DeriveAccessActor, which then picks the actor
// from the ids in the message. "direct_control" becomes "operator"; other types pass through
// trimmed.
std::string NormalizeAccessActorType(std::string_view type) {
  std::string t = text::TrimSpace(type);
  if (t == "access") return "";
  if (t == "direct_control") return "operator";
  return t;
}

// Either sign is enough, since a message may carry only one of them.
bool IsDirectControlAccess(const Json& details) {
  return TrimmedText(details, "matchedVia") == "directControl" ||
         TrimmedText(details, "reasonCode") == "grant.direct_control";
}

// The explicit flag or either of the two reason codes is enough. A flag that is absent or cannot
// be read as a boolean counts as false, and a flag of false does not overrule a duress reason
// code.
bool IsDuressAccessEvent(const Json& details, std::string_view reason_code) {
  auto flag = BoolFromAny(Member(details, "duress"));
  std::string reason = text::TrimSpace(reason_code);
  return (flag && *flag) || reason == "deny.duress" || reason == "grant.duress";
}

// Decides who acted, giving the message's own actor fields priority and using the ids and labels
// found by BuildAccessEvents to fill the gaps.
Actor DeriveAccessActor(const Json& details, int64_t person_id, int64_t identifier_id,
                        const std::string& person_label, const std::string& identifier_label) {
  // An observed state, such as a breach, is nobody's action, so it gets an empty actor even when
  // the message names a person.
  if (!details.is_object() || DeriveAccessEventSemantic(details) == "observed_state") return {};
  Actor a{NormalizeAccessActorType(StringFromAny(Member(details, "actorType"))),
          TrimmedText(details, "actorId"), TrimmedText(details, "actorLabel")};
  if (a.type == "operator") {
    if (a.label.empty()) a.label = "Оператор";
    return a;
  }
  // Only the blank fields are filled. With actorType "person", no actorId and personId 11 the
  // actor becomes person 11; an actorId in the message would be kept.
  if (a.type == "identifier" || a.type == "person") {
    const bool person = a.type == "person";
    int64_t id = person ? person_id : identifier_id;
    if (a.id.empty() && id > 0) a.id = std::to_string(id);
    if (a.label.empty()) a.label = text::TrimSpace(person ? person_label : identifier_label);
    return a;
  }
  // Without a type the person comes before the identifier, and direct control is tried last. With
  // actorType "access", personId 11 and identifierId 7 the actor is person 11, and the message's
  // actorId and actorLabel are not used.
  if (a.type.empty()) {
    if (person_id > 0) return {"person", std::to_string(person_id), person_label};
    if (identifier_id > 0) return {"identifier", std::to_string(identifier_id), identifier_label};
    if (IsDirectControlAccess(details)) return {"operator", "", "Оператор"};
  }
  // Other types keep the id and label from the message, and so does an empty type that nothing
  // above resolved.
  return a;
}

// Joins the outcome with the object and the participant, leaving out empty parots: "denied",
// "Дверь 1" and "карта 42" give "Доступ запрещён: Дверь 1 / карта 42". An unknown result gets the
// neutral wording.
std::string BuildAccessSummary(std::string_view result, std::string_view ao_label,
                               std::string_view participant) {
  std::string r = text::TrimSpace(result);
  std::string s = r == "error"        ? "Ошибка доступа"
                  : r == "denied"     ? "Доступ запрещён"
                  : r == "granted"    ? "Доступ разрешён"
                  : r == "registered" ? "Зарегистрирована персона"
                                      : "Событие доступа";
  if (!ao_label.empty()) s += ": " + std::string(ao_label);
  if (!participant.empty()) s += " / " + std::string(participant);
  return s;
}

// Looks for the wording in three steps: the fixed table, then the display dictionary, then the
// bare code. A lifecycle event unknown to both still gets a readable line that shows its code.
std::string BuildAccessLifecycleSummary(std::string_view lifecycle_event,
                                        std::string_view ao_label) {
  std::string label = text::TrimSpace(ao_label);
  if (label.empty()) label = "объект доступа";
  std::string ev = text::TrimSpace(lifecycle_event);
  static const std::pair<std::string_view, std::string_view> kFixed[] = {
      {"handle_locked", "Ручка шкафа заблокирована: "},
      {"handle_unlocked", "Ручка шкафа разблокирована: "},
      {"access_started", "Сессия доступа началась: "},
      {"access_finished", "Сессия доступа завершена: "},
      {"access_completed", "Проход совершен: "},
      {"breach_started", "Зафиксировано нарушение доступа: "},
      {"breach_cleared", "Нарушение доступа снято: "},
      {"door_held_open", "Дверь удерживается открытой: "},
  };
  for (const auto& [code, prefix] : kFixed)
    if (ev == code) return std::string(prefix) + label;
  auto dict = displaymeta::LookupJournalValueLabel("journal.lifecycle", ev);
  // A dictionary entry with blank text counts as no entry, or the summary would begin with a
  // colon.
  if (dict && !text::TrimSpace(*dict).empty()) return text::TrimSpace(*dict) + ": " + label;
  return "Событие доступа " + ev + ": " + label;
}

// A best-effort lookup: with no hardware database, a failed query or an unknown id, the caller
// gets the default AccessObjectInfo and no error, so the event is still built.
AccessObjectInfo Ingest::LookupAccessObjectInfo(int64_t access_object_id) const {
  AccessObjectInfo info;
  if (!hw_db_) return info;
  auto row = hw_db_->QueryRow(
      "SELECT type, name, enabled, props_json FROM access_objects WHERE access_object_id = ?",
      {access_object_id});
  if (!row.ok() || !row->has_value()) return info;
  const db::Row& r = **row;
  std::string name = text::TrimSpace(r.Text(1));
  // The generic label is given only to a row found with a blank name; when there is no row the
  // label keeps its default.
  info.label = name.empty() ? "объект доступа" : name;
  info.type = r.Text(0);
  info.enabled = r.Int(2) != 0;
  std::optional<std::string> props = r.OptText(3);
  // Properties that are absent, blank, malformed or not an object leave the identification mode at
  // its default; the label and type read above still stand.
  if (props && !text::TrimSpace(*props).empty() && *props != "{}") {
    auto parsed = json::Parse(*props);
    if (parsed.ok() && parsed->is_object()) {
      const Json& mode = Member(*parsed, "identificationMode");
      if (mode.is_string()) info.identification_mode = text::TrimSpace(mode.get<std::string>());
    }
  }
  // A second query, on the object type, because the label group belongs to the type and not to the
  // single object.
  info.side_label_group = LookupAccessObjectTypeSideLabelGroup(info.type);
  return info;
}

// Returns "" whenever the group cannot be found: no database, a blank or unknown type, a document
// that is empty, "null" or not an object, or a group that is not a string.
std::string Ingest::LookupAccessObjectTypeSideLabelGroup(std::string_view type) const {
  std::string t = text::TrimSpace(type);
  if (!hw_db_ || t.empty()) return "";
  auto row =
      hw_db_->QueryRow("SELECT components_json FROM access_object_types WHERE type = ?", {t});
  if (!row.ok() || !row->has_value()) return "";
  std::optional<std::string> doc = (*row)->OptText(0);
  if (!doc) return "";
  std::string d = text::TrimSpace(*doc);
  if (d.empty() || d == "{}" || d == "null") return "";
  auto parsed = json::Parse(d);
  if (!parsed.ok() || !parsed->is_object()) return "";
  const Json& group = Member(*parsed, "sideLabelGroup");
  return group.is_string() ? text::TrimSpace(group.get<std::string>()) : "";
}

// Turns one message into at most one event in out. A message that cannot be decoded or has no
// positive accessObjectId is an error, while an unregistered event type is skipped with an Ok
// status. The event is assembled from the result first and then corrected by the lifecycle event,
// if there is one.
Status Ingest::BuildAccessEvents(const std::string& topic, const std::string& bytes, Events* out) {
  auto env = DecodeEnvelope(bytes);
  if (!env.ok()) return env.status();
  auto payload_r = PayloadObject(env->payload);
  if (!payload_r.ok()) return payload_r.status();
  const Json& payload = *payload_r;
  const int64_t ao_id = Int64FromAny(Member(payload, "accessObjectId"));
  if (ao_id < 1) return InvalidArgumentError("missing accessObjectId");
  const std::string result = text::TrimSpace(StringFromAny(Member(payload, "result")));
  const std::string session_id = text::TrimSpace(StringFromAny(Member(payload, "sessionId")));
  Json details = Member(payload, "details");
  // Anything but an object is replaced by null, so the lookups below find nothing in it and fall
  // back to their defaults.
  if (!details.is_object()) details = Json();

  const AccessObjectInfo ao = LookupAccessObjectInfo(ao_id);

  const int64_t person_id = Int64FromAny(Member(details, "personId"));
  const int64_t identifier_id = Int64FromAny(Member(details, "identifierId"));
  const int64_t pass_id = Int64FromAny(Member(details, "passId"));
  std::string person_label = TrimmedText(details, "personLabel");
  std::string identifier_label = TrimmedText(details, "identifierLabel");
  std::string pass_label = TrimmedText(details, "passLabel");
  // Labels sent in the message win; the stores are asked only for a blank label with a positive
  // id.
  if (person_label.empty() && person_id > 0) person_label = LookupPersonLabel(person_id);
  if (identifier_label.empty() && identifier_id > 0)
    identifier_label = LookupIdentifierLabel(identifier_id);
  if (pass_label.empty() && pass_id > 0) pass_label = LookupPassLabel(pass_id);

  // A result that is not recognised stays "observed". "error" is the one result stored under
  // another word, "failed"; "granted" gives type access.granted and result "granted".
  std::string type_code = "access.observed", stored_result = "observed";
  if (result == "error") {
    type_code = "access.error";
    stored_result = "failed";
  } else if (result == "denied" || result == "granted" || result == "registered") {
    type_code = "access." + result;
    stored_result = result;
  }

  std::string participant;
  // One participant is enough for the summary: the first label that is not blank, in the order
  // person, pass, identifier.
  for (const std::string* l : {&person_label, &pass_label, &identifier_label}) {
    if (!text::TrimSpace(*l).empty()) {
      participant = text::TrimSpace(*l);
      break;
    }
  }
  const std::string card_code = TrimmedText(details, "cardCode");
  // A decision that names only the card (a refusal before the card was matched): the card and,
  // where the permissions store knows the card, its holder.
  std::optional<CardHolder> holder;
  if (person_id <= 0 && identifier_id <= 0 && !card_code.empty())
    holder = LookupCardHolder(card_code);
  // The card is named only when no label was found. With cardCode 42 the text is "карта 42",
  // followed by the holder's label when the holder is known.
  if (participant.empty() && !card_code.empty()) {
    participant = "карта " + card_code;
    if (holder && !holder->person_label.empty()) participant += " — " + holder->person_label;
  }
  std::string summary = BuildAccessSummary(result, ao.label, participant);

  const std::string lifecycle = TrimmedText(details, "lifecycleEvent");
  // A lifecycle event overrides what the result gave. With result "granted" and lifecycleEvent
  // "access_completed" the type becomes access.access_completed, the result "observed" and the
  // summary "Проход совершен: " with the object's label. The participant then no longer appears in
  // the summary, but the references below still name it.
  if (!lifecycle.empty()) {
    type_code = "access." + lifecycle;
    stored_result = "observed";
    summary = BuildAccessLifecycleSummary(lifecycle, ao.label);
  }
  // Has to come after the lifecycle step, since only then is the type code final.
  if (SkipUnregisteredIngestType(topic, type_code)) return Status::Ok();

  const std::string reason_code = TrimmedText(details, "reasonCode");
  const bool duress = IsDuressAccessEvent(details, reason_code);

  EventInput in = BaseInput(*env, topic);
  in.type_code = type_code;
  in.result = stored_result;
  // Duress forces critical severity and, two lines down, the alarm, whatever severity or alarm
  // flag the message carries.
  in.severity_override = duress ? "critical" : TrimmedText(details, "severity");
  auto alarm = BoolFromAny(Member(details, "alarm"));
  in.alarm_override = duress || (alarm && *alarm);
  in.actor = DeriveAccessActor(details, person_id, identifier_id, person_label, identifier_label);
  in.summary = summary;
  in.refs.push_back({"access_object", "access_object", std::to_string(ao_id), ao.label});
  if (person_id > 0)
    in.refs.push_back({"person", "person", std::to_string(person_id), person_label});
  if (pass_id > 0) in.refs.push_back({"pass", "pass", std::to_string(pass_id), pass_label});
  if (identifier_id > 0)
    in.refs.push_back(
        {"identifier", "identifier", std::to_string(identifier_id), identifier_label});
  // holder is looked up only when the message has neither a person nor an identifier id, so these
  // references cannot repeat the ones added above.
  if (holder) {
    in.refs.push_back(
        {"identifier", "identifier", std::to_string(holder->identifier_id), card_code});
    if (holder->person_id > 0)
      in.refs.push_back(
          {"person", "person", std::to_string(holder->person_id), holder->person_label});
  }
  const int64_t escort_id = Int64FromAny(Member(details, "escortPersonId"));
  if (escort_id > 0) {
    std::string label = TrimmedText(details, "escortPersonLabel");
    if (label.empty()) label = LookupPersonLabel(escort_id);
    // The escort is a person in the role "escort", which keeps it apart from the person who passes
    // when both are in one event.
    in.refs.push_back({"escort", "person", std::to_string(escort_id), label});
  }
  in.context = BuildAccessEventContext(details, reason_code, lifecycle, duress, ao);
  in.session_id = session_id;
  // The session doubles as the correlation id, so the events of one access session can be found
  // together.
  in.correlation_id = session_id;
  StampIngestID(in, "access", payload);
  out->push_back(std::move(in));
  return Status::Ok();
}

}  // namespace acs::journalapi::ingest
