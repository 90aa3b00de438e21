// Access-object sessions through the permissions API: operators put doors and cabinets into
// operator modes (blocked, held open) and take them out again. The sessions live in the access
// runtime, reached through the AOSessionStore hook; changes of the four operator modes are
// journaled and announced as "ao_session_change", and a change whose journal record fails is
// answered 500 (the change stays made and announced).
#include "common/aosession/session.h"
#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/text/text.h"
#include "svc_back/internal/accessruntime/session_json.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {

using httpx::WriteError;
using httpx::WriteJSON;

namespace {

// Serves the list, put and delete requests for the sessions of one controller's access objects.
// Each route first checks that a session store is set; the handler then takes the serial from the
// request and the object id from the path, and calls the store. Put and delete also get back the
// record as it was before, which feeds the journal entry. For operator modes the journal is
// written first, the change is published next, and only then does the journal's result decide the
// answer.
constexpr std::string_view kAOSessionsPath = "/api/v1/behavior/ao-sessions";

}  // namespace

// An adapter between the handlers' store interface and the access runtime: each method forwards to
// the store given here, which must not be null.
RuntimeAOSessionStore::RuntimeAOSessionStore(accessruntime::Store* store) : store_(store) {}

// Through before the caller receives the record that was removed. The delete handler needs it,
// since after the call the store can no longer say what was there.
Status RuntimeAOSessionStore::DeleteAOSession(
    const std::string& serial, int64_t ao_id, const std::string& type,
    std::optional<accessruntime::AOSessionRecord>* before) {
  return store_->DeleteAOSession(serial, ao_id, type, before);
}

// An absent session is an empty optional inside a successful result, so callers can tell it from a
// failed read.
Result<std::optional<accessruntime::AOSessionRecord>> RuntimeAOSessionStore::GetAOSession(
    const std::string& serial, int64_t ao_id, const std::string& type) {
  return store_->GetAOSession(serial, ao_id, type);
}

Result<std::vector<accessruntime::AOSessionRecord>> RuntimeAOSessionStore::ListAOSessions(
    const std::string& serial) {
  return store_->ListAOSessions(serial);
}

Result<accessruntime::AOSessionRecord> RuntimeAOSessionStore::PutAOSession(
    accessruntime::AOSessionRecord rec, std::optional<accessruntime::AOSessionRecord>* before) {
  // Drops an update time that came with the record, so a time a client put in the body is not
  // passed on to the store as real.
  rec.updated_at.clear();
  return store_->PutAOSession(std::move(rec), before);
}

// Without a session store every path of the sessions answers 503, before its method and its id.
bool Server::AOSessionsAvailable(http::ResponseWriter& w) {
  // After a false result the answer has already been written, so the caller must return without
  // writing another.
  if (ao_sessions_ != nullptr) return true;
  WriteError(w, 503, "ao session store unavailable");
  return false;
}

// For each path the routes with a method come with one without, which takes the remaining methods
// and answers that they are not allowed. The last route catches whatever else lies below the base
// path.
void Server::RegisterAOSessionRoutes(http::Mux& mux) {
  const std::string base(kAOSessionsPath);
  // Wraps a handler so that the store is checked on each request and not once at registration; the
  // routes can therefore be registered before a store is set.
  auto available = [this](http::Handler next) -> http::Handler {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (AOSessionsAvailable(w)) next(w, r);
    };
  };
  auto not_allowed = available(httpjson::MethodNotAllowedAnswer());
  // A path below the sessions that is not one access object's: 404 for more than one segment,
  // 400 with the reader's text for a segment that is not a decimal.
  const http::Handler refuse = available([base](http::ResponseWriter& w, http::Request& r) {
    // Parses the path again only to learn why it was refused. Below the base path, "12/x" has two
    // segments and gives 404, while "abc" is one segment but no number and gives 400.
    auto id = LastPathInt64(r.path, base + "/");
    WriteError(w, IsNotFound(id.status()) ? 404 : 400, id.status().message());
  });
  http::RouteOptions collection;
  collection.trailing_slash = true;
  http::RouteOptions item = collection;
  // An id that does not parse goes to refuse instead of the handler, so the put and delete
  // handlers can read PathInt without a check of their own.
  item.params.emplace("id", http::Int64Param(refuse));
  // Turns a member function into a handler behind the availability check. Binding new routes
  // through it keeps the handlers' use of ao_sessions_ free of null checks.
  auto bind = [this, available](void (Server::*fn)(http::ResponseWriter&, http::Request&)) {
    return available(http::BindHandler(this, fn));
  };
  mux.Handle("GET " + base, bind(&Server::HandleAOSessionList), collection);
  mux.Handle(base, not_allowed, collection);
  mux.Handle("PUT " + base + "/{id}", bind(&Server::HandleAOSessionPut), item);
  mux.Handle("DELETE " + base + "/{id}", bind(&Server::HandleAOSessionDelete), item);
  mux.Handle(base + "/{id}", not_allowed, item);
  // Takes the paths below the base that the item routes do not match, such as those with more than
  // one segment, so they get the same kind of error as a bad id.
  mux.Handle(base + "/", refuse);
}

void Server::HandleAOSessionList(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ControllerSerialParam(r, serial_);
  ScheduleLazyCleanup();
  auto list = ao_sessions_->ListAOSessions(serial);
  if (!list.ok()) return WriteStoreError(w, list.status());
  // Starts as an array, so a controller without sessions answers "items": [] and not null. The
  // serial in the answer tells the client which controller was read.
  Json items = Json::array();
  for (const auto& s : *list) items.push_back(aosession::ToJson(s));
  WriteJSON(w, 200, Json{{"controllerSerial", serial}, {"items", std::move(items)}});
}

void Server::HandleAOSessionPut(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ControllerSerialParam(r, serial_);
  const int64_t ao = r.PathInt("id");
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  accessruntime::AOSessionRecord rec;
  if (Status st = accessruntime::AOSessionFromJson(body, &rec); !st.ok())
    return httpx::WriteBadRequest(w, st);
  // Set after decoding, so the path and the resolved serial win over the body. A PUT to id 7 whose
  // body names object 9 still changes object 7.
  rec.access_object_id = ao;
  rec.controller_serial = serial;
  // Stays empty when the session is new; the journal entry then has no earlier state, which marks
  // a creation.
  std::optional<accessruntime::AOSessionRecord> before;
  auto stored = ao_sessions_->PutAOSession(rec, &before);
  if (!stored.ok()) return WriteStoreError(w, stored.status());
  // Starts as ok, so session types that are not operator modes skip the journal and the event and
  // go straight to the normal answer.
  Status audited = Status::Ok();
  // Judged by the record the store returned, not by the request, so the journal, the event and the
  // answer all describe what was really kept.
  if (accessruntime::IsOperatorModeSessionType(stored->session_type)) {
    const std::string label = AccessObjectLabel(store_, serial, ao);
    journalapi::EventInput ev;
    ev.type_code = "ao_session.updated";
    ev.summary = "Изменён режим объекта доступа: " + label + " -> " +
                 accessruntime::AOSessionTypeLabel(stored->session_type);
    ev.refs.push_back({"access_object", "access_object", std::to_string(ao), label});
    if (before) ev.changes_before = aosession::ToJson(*before);
    ev.changes_after = aosession::ToJson(*stored);
    ev.context = Json{{"sessionType", stored->session_type}, {"importance", stored->importance}};
    // The journal's result is kept, not returned at once. The mode has already changed, so
    // listeners must hear of it even when the record fails; an early return here would leave them
    // showing the old mode.
    audited = AppendAudit(&r, std::move(ev));
    PublishPermChange("ao_session_change", Json{{"action", "upsert"},
                                                {"accessObjectId", ao},
                                                {"sessionType", stored->session_type},
                                                {"importance", stored->importance}});
  }
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, aosession::ToJson(*stored));
}

void Server::HandleAOSessionDelete(http::ResponseWriter& w, http::Request& r) {
  const std::string serial = ControllerSerialParam(r, serial_);
  const int64_t ao = r.PathInt("id");
  // The object id alone does not name a session, because the store tells an object's sessions
  // apart by type. The value is trimmed first, so one made only of spaces counts as missing.
  const std::string type = text::TrimSpace(r.Query("sessionType"));
  if (type.empty()) return WriteError(w, 400, "sessionType is required");
  std::optional<accessruntime::AOSessionRecord> before;
  if (Status st = ao_sessions_->DeleteAOSession(serial, ao, type, &before); !st.ok())
    return WriteStoreError(w, st);
  Status audited = Status::Ok();
  // When the store succeeds but hands back no earlier record, nothing was removed: there is no
  // journal entry and no event, and the answer is still 200. Otherwise the removed record's own
  // type decides whether it was an operator mode.
  if (before && accessruntime::IsOperatorModeSessionType(before->session_type)) {
    const std::string label = AccessObjectLabel(store_, serial, ao);
    journalapi::EventInput ev;
    ev.type_code = "ao_session.deleted";
    ev.summary = "Снят режим объекта доступа: " + label;
    ev.refs.push_back({"access_object", "access_object", std::to_string(ao), label});
    // Only the earlier state is set, as nothing remains after a delete.
    ev.changes_before = aosession::ToJson(*before);
    ev.context = Json{{"sessionType", before->session_type}};
    audited = AppendAudit(&r, std::move(ev));
    PublishPermChange("ao_session_change", Json{{"action", "delete"}, {"accessObjectId", ao}});
  }
  // Checked after publishing, as in the put handler, so a failed journal record changes the answer
  // but does not hold back the event.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

}  // namespace acs::permapi
