// The ao-sessions route: list the open sessions of a controller, put and delete one session.
#include "common/aosession/session.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntime/session_json.h"
#include "svc_back/internal/accessruntimeapi/internal.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::accessruntimeapi {

// Serves HTTP requests that read, upsert and remove access-object sessions, keyed by a controller
// serial that each handler first resolves from the query. The handlers work through store_ and
// answer in JSON. Put and delete go further when the session type is an operator mode and the
// request carries an operator: after the store call succeeds they append an audit event, then call
// perm_change_ if it is set. The audit status is held until the end and decides between the normal
// reply and an audit failure reply.
void Server::HandleAOSessionList(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ResolveSerial(r.Query("controllerSerial"));
  auto list = store_->ListAOSessions(serial);
  if (!list.ok()) return httpx::WriteServerError(w, list.status());
  // Starting from an explicit array makes a controller without sessions yield an empty list in
  // "items".
  json::Json items = json::Json::array();
  for (const auto& s : *list) items.push_back(aosession::ToJson(s));
  json::Json out = json::Json::object();
  out["controllerSerial"] = serial;
  out["items"] = std::move(items);
  httpx::WriteJSON(w, 200, out);
}

void Server::HandleAOSessionPut(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ResolveSerial(r.Query("controllerSerial"));
  const int64_t ao = r.PathInt("id");
  json::Json body;
  // A false result ends the handler with no reply written here, so DecodeBody has to answer the
  // client itself.
  if (!DecodeBody(w, r, &body)) return;
  accessruntime::AOSessionRecord rec;
  if (Status st = accessruntime::AOSessionFromJson(body, &rec); !st.ok())
    return httpx::WriteBadRequest(w, st);
  // Set after parsing, so the path id and the resolved serial override anything the body put in
  // these fields.
  rec.access_object_id = ao;
  rec.controller_serial = serial;
  std::optional<accessruntime::AOSessionRecord> before;
  auto stored = store_->PutAOSession(rec, &before);
  if (!stored.ok()) return httpx::WriteBadRequest(w, stored.status());
  Status audited = Status::Ok();
  // Tests the type of the record the store returned, not the one parsed from the request. Other
  // types are saved with no audit event and no notification.
  if (accessruntime::IsOperatorModeSessionType(stored->session_type)) {
    if (auto op = OperatorOf(r)) {
      const std::string label = LookupAOLabel(ao);
      journalapi::EventInput ev;
      ev.controller_serial = serial;
      ev.type_code = "ao_session.updated";
      ev.summary = "Изменён режим объекта доступа: " + label + " -> " +
                   accessruntime::AOSessionTypeLabel(stored->session_type);
      ev.refs.push_back({"access_object", "access_object", std::to_string(ao), label});
      // An empty before leaves the event with changes_after alone.
      if (before) ev.changes_before = aosession::ToJson(*before);
      ev.changes_after = aosession::ToJson(*stored);
      ev.context =
          json::Json{{"sessionType", stored->session_type}, {"importance", stored->importance}};
      audited = AppendOperatorAudit(r, *op, std::move(ev));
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
  // By now the session is stored and perm_change_ may have run, so an audit failure reply does not
  // mean the change was undone.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  return httpx::WriteJSON(w, 200, aosession::ToJson(*stored));
}

void Server::HandleAOSessionDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ResolveSerial(r.Query("controllerSerial"));
  const int64_t ao = r.PathInt("id");
  const std::string type = text::TrimSpace(r.Query("sessionType"));
  // The type is trimmed first, so a value of only spaces is rejected just like a missing one.
  if (BadRequest(w, type.empty(), "sessionType is required")) return;
  std::optional<accessruntime::AOSessionRecord> before;
  Status st = store_->DeleteAOSession(serial, ao, type, &before);
  if (!st.ok()) return httpx::WriteServerError(w, st);
  Status audited = Status::Ok();
  // When the store reports no previous record, audit and notification are skipped and the reply is
  // still 200 with status "ok".
  if (before && accessruntime::IsOperatorModeSessionType(type)) {
    if (auto op = OperatorOf(r)) {
      const std::string label = LookupAOLabel(ao);
      journalapi::EventInput ev;
      ev.controller_serial = serial;
      ev.type_code = "ao_session.deleted";
      ev.summary = "Снят режим объекта доступа: " + label;
      ev.refs.push_back({"access_object", "access_object", std::to_string(ao), label});
      ev.changes_before = aosession::ToJson(*before);
      ev.context = json::Json{{"sessionType", before->session_type}};
      audited = AppendOperatorAudit(r, *op, std::move(ev));
      // Unlike the upsert payload, this one carries no session type: deleting for object 7 sends
      // action "delete" and accessObjectId 7.
      if (perm_change_) {
        json::Json payload = json::Json::object();
        payload["action"] = "delete";
        payload["accessObjectId"] = ao;
        perm_change_("ao_session_change", json::Write(payload));
      }
    }
  }
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  json::Json out = json::Json::object();
  out["status"] = "ok";
  return httpx::WriteJSON(w, 200, out);
}

}  // namespace acs::accessruntimeapi
