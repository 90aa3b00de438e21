// The ao-sessions route: list the open sessions of a controller, put and delete one session.
#include "common/log/log.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {
namespace {

constexpr std::string_view kCollection = "/api/v1/ao-sessions";

json::Json RecordToDTO(const accessruntime::AOSessionRecord& s) {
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

Status DTOToRecord(const json::Json& body, accessruntime::AOSessionRecord* s) {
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

// The labels of the operator modes in journal summaries.
std::string SessionTypeLabel(const std::string& type) {
  if (type == "door_blocked") return "блокировка двери";
  if (type == "door_hold_open") return "удержание двери открытой";
  if (type == "cabinet_blocked") return "блокировка шкафа";
  if (type == "cabinet_hold_open") return "удержание шкафа открытым";
  return type;
}

}  // namespace

void Server::HandleAOSessions(http::ResponseWriter& w, http::Request& r) {
  if (StoreMissing(w, *this)) return;
  const std::string serial = ResolveSerial(r.Query("controllerSerial"));
  if (r.path == kCollection || r.path == std::string(kCollection) + "/") {
    if (MethodNot(w, r, "GET")) return;
    auto list = store_->ListAOSessions(serial);
    if (!list.ok()) return httpx::WriteError(w, 500, list.status().message());
    json::Json items = json::Json::array();
    for (const auto& s : *list) items.push_back(RecordToDTO(s));
    json::Json out = json::Json::object();
    out["controllerSerial"] = serial;
    out["items"] = std::move(items);
    return httpx::WriteJSON(w, 200, out);
  }
  auto id = text::ParseInt64(text::TrimSpace(r.path.substr(kCollection.size() + 1)));
  if (!id.ok() || *id < 1) return httpx::WriteError(w, 400, "invalid accessObjectId");
  const int64_t ao = *id;
  if (r.method == "PUT") {
    json::Json body;
    if (!DecodeBody(w, r, &body)) return;
    accessruntime::AOSessionRecord rec;
    if (Status st = DTOToRecord(body, &rec); !st.ok()) return httpx::WriteError(w, 400, st.message());
    rec.access_object_id = ao;
    rec.controller_serial = serial;
    Result<accessruntime::AOSessionRecord> stored = InternalError("");
    std::optional<accessruntime::AOSessionRecord> before;
    {
      auto guard = session_locks_.Lock(serial + '\x1f' + std::to_string(ao));
      if (auto b = store_->GetAOSession(serial, ao, rec.session_type.empty() ? "cabinet_service" : rec.session_type);
          b.ok()) {
        before = *b;
      }
      stored = store_->PutAOSession(rec);
    }
    if (!stored.ok()) return httpx::WriteError(w, 400, stored.status().message());
    if (accessruntime::IsOperatorModeSessionType(stored->session_type)) {
      if (auto op = OperatorOf(r)) {
        const std::string label = LookupAOLabel(ao);
        journal::EventInput ev;
        ev.ControllerSerial = serial;
        ev.TypeCode = "ao_session.updated";
        ev.Summary = "Изменён режим объекта доступа: " + label + " -> " + SessionTypeLabel(stored->session_type);
        ev.Refs.push_back({"access_object", "access_object", std::to_string(ao), label});
        if (before) ev.ChangesBefore = RecordToDTO(*before);
        ev.ChangesAfter = RecordToDTO(*stored);
        ev.Context = json::Json{{"sessionType", stored->session_type}, {"importance", stored->importance}};
        AppendOperatorAudit(r, *op, std::move(ev));
        if (perm_change_) {
          json::Json payload = json::Json::object();
          payload["action"] = "upsert";
          payload["accessObjectId"] = ao;
          payload["sessionType"] = stored->session_type;
          payload["importance"] = stored->importance;
          perm_change_("ao_session_change", json::Write(payload));
        }
      }
    }
    return httpx::WriteJSON(w, 200, RecordToDTO(*stored));
  }
  if (r.method == "DELETE") {
    const std::string type = text::TrimSpace(r.Query("sessionType"));
    if (BadRequest(w, type.empty(), "sessionType is required")) return;
    std::optional<accessruntime::AOSessionRecord> before;
    Status st;
    {
      auto guard = session_locks_.Lock(serial + '\x1f' + std::to_string(ao));
      if (auto b = store_->GetAOSession(serial, ao, type); b.ok()) before = *b;
      st = store_->DeleteAOSession(serial, ao, type);
    }
    if (!st.ok()) return httpx::WriteError(w, 500, st.message());
    if (before && accessruntime::IsOperatorModeSessionType(type)) {
      if (auto op = OperatorOf(r)) {
        const std::string label = LookupAOLabel(ao);
        journal::EventInput ev;
        ev.ControllerSerial = serial;
        ev.TypeCode = "ao_session.deleted";
        ev.Summary = "Снят режим объекта доступа: " + label;
        ev.Refs.push_back({"access_object", "access_object", std::to_string(ao), label});
        ev.ChangesBefore = RecordToDTO(*before);
        ev.Context = json::Json{{"sessionType", before->session_type}};
        AppendOperatorAudit(r, *op, std::move(ev));
        if (perm_change_) {
          json::Json payload = json::Json::object();
          payload["action"] = "delete";
          payload["accessObjectId"] = ao;
          perm_change_("ao_session_change", json::Write(payload));
        }
      }
    }
    json::Json out = json::Json::object();
    out["status"] = "ok";
    return httpx::WriteJSON(w, 200, out);
  }
  httpx::WriteError(w, 405, "method not allowed");
}

}  // namespace acs::accessruntimeapi
