// HTTP routes of persons: the collection and one person, with journal events and notifications.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

// Starting from Json::array() keeps an empty list as [], so IdList({}) gives [] and IdList({7})
// gives [7].
Json IdList(std::initializer_list<int64_t> ids) {
  Json a = Json::array();
  for (int64_t id : ids) a.push_back(id);
  return a;
}

}  // namespace

// Every person, written as the store reads them: the answer goes out in chunks of the JSON writer
// (the first few hundred persons before the rest is read), so that a client shows the first rows of
// a long list at once. The bytes are those of the whole list written at once (null when there is
// no one). A store failure before the first chunk answers 500; after it the answer ends with its
// JSON unfinished, which every client reads as a failed answer.
void Server::WritePersonList(http::ResponseWriter& w) {
  // Set once the 200 status and headers are out; from then on a failure can no longer change the
  // status.
  bool started = false;
  // Set when a write or flush fails. The writer's callback sets it and the store walk below reads
  // it, which is how a lost client stops the reading.
  bool gone = false;
  json::StreamWriter out([&](std::string_view piece) {
    if (!started) {
      w.headers().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      started = true;
    }
    // Flushing each piece is what lets the first rows reach the client early; a failed Write skips
    // the Flush.
    gone = !w.Write(piece) || !w.Flush();
    return !gone;
  });
  bool any = false;
  // The array is opened by the first person and not before the walk, because an empty table has to
  // give null instead of [].
  Status st = EachPerson(*store_.db, [&](PersonDTO p) {
    if (!any) out.BeginArray();
    any = true;
    out.Value(p.ToJson());
    return gone ? CancelledError("the client left") : Status::Ok();
  });
  // Checked ahead of st, since the callback's own CancelledError must not be answered or logged as
  // a store failure.
  if (gone) return;
  if (!st.ok()) {
    // The test is on started, not any: persons may already be in the writer with no piece sent,
    // and a 500 is still possible then.
    if (!started) return httpx::WriteServerError(w, st);
    Logf("permapi: the person list was cut short: %s", st.message().c_str());
    return;
  }
  if (any)
    out.EndArray();
  else
    out.Null();
  out.Raw("\n");
  (void)out.Finish();  // false only when the client is gone
}

void Server::HandlePersonList(http::ResponseWriter& w, http::Request& r) { WritePersonList(w); }

void Server::HandlePersonCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  PersonCreate in;
  std::optional<int64_t> client_id;
  std::optional<std::string> state, name, kind;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptInt("personId", &client_id);
  rd.OptStr("state", &state);
  rd.OptStr("displayName", &name);
  rd.OptStr("kind", &kind);
  rd.OptBool("requiresEscort", &in.requires_escort);
  rd.OptBool("canEscort", &in.can_escort);
  // One check covers the whole body, and it comes before the store is touched, so a rejected body
  // creates nothing.
  if (Status st = FinishWithProps(rd, &in.props); !st.ok()) return httpx::WriteBadRequest(w, st);
  // Only the presence of personId is passed on, not its value; the id used from here on is the one
  // CreatePerson returns.
  in.person_id_present = client_id.has_value();
  in.state = state.value_or("");
  in.display_name = name.value_or("");
  in.kind = kind.value_or("");
  auto id = CreatePerson(*store_.db, in);
  if (!id.ok()) return WriteStoreError(w, id.status());
  // The person is read back so that the event and the answer show what the store holds, not what
  // the client sent.
  auto created = GetPerson(*store_.db, *id);
  if (!created.ok() || !*created) {
    return WriteError(w, 500,
                      created.ok() ? "person vanished after create" : created.status().message());
  }
  const PersonDTO& p = **created;
  journalapi::EventInput ev;
  ev.type_code = "person.created";
  ev.summary = "Создана персона: " + PersonAuditLabel(p);
  ev.refs.push_back(PersonAuditRef(*id, p));
  ev.changes_after = p.ToJson();
  ev.change_labels = PersonChangeLabels(std::nullopt, p);
  // The outcome is held until the notifications are out: the person is already stored, so
  // listeners must hear of it even if the journal write failed.
  Status audited = AppendAudit(&r, std::move(ev));
  // For a new person 7 this carries addedPersonIds [7] and removedPersonIds [].
  PublishPermChange("person_list_change",
                    Json{{"addedPersonIds", IdList({*id})}, {"removedPersonIds", IdList({})}});
  PublishPermChange("person_item_change", Json{{"personId", *id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 201, p.ToJson());
}

void Server::HandlePersonRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  WriteItemOr404(w, GetPerson(*store_.db, id), [](const PersonDTO& p) { return p.ToJson(); });
}

void Server::HandlePersonUpdate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  PersonUpdate in;
  json::ObjectReader rd(body, json::kStrict);
  // Fields go straight into PersonUpdate without the empty-string defaults that creation applies,
  // so an absent field is not turned into "".
  rd.OptStr("state", &in.state);
  rd.OptStr("displayName", &in.display_name);
  rd.OptStr("kind", &in.kind);
  rd.OptBool("requiresEscort", &in.requires_escort);
  rd.OptBool("canEscort", &in.can_escort);
  if (Status st = FinishWithProps(rd, &in.props); !st.ok()) return httpx::WriteBadRequest(w, st);
  // Must be read before UpdatePerson, or the journal would have no old values to compare with.
  auto before = GetPerson(*store_.db, id);
  // Only a successful read that finds no one ends here; a failed read lets the update go on, and
  // the event then lacks its "before" part.
  if (before.ok() && !*before) return WriteStoreError(w, ErrNotFound());
  if (Status st = UpdatePerson(*store_.db, id, in); !st.ok()) return WriteStoreError(w, st);
  auto after = GetPerson(*store_.db, id);
  if (!after.ok() || !*after) {
    return WriteError(w, 500,
                      after.ok() ? "person vanished after update" : after.status().message());
  }
  const std::optional<PersonDTO> prev = before.ok() ? *before : std::nullopt;
  journalapi::EventInput ev;
  ev.type_code = "person.updated";
  ev.summary = "Изменена персона: " + PersonAuditLabel(**after);
  ev.refs.push_back(PersonAuditRef(id, **after));
  if (prev) ev.changes_before = prev->ToJson();
  ev.changes_after = (*after)->ToJson();
  ev.change_labels = PersonChangeLabels(prev, *after);
  Status audited = AppendAudit(&r, std::move(ev));
  // No person_list_change here, as an update neither adds nor removes a person.
  PublishPermChange("person_item_change", Json{{"personId", id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, (*after)->ToJson());
}

void Server::HandlePersonDelete(http::ResponseWriter& w, http::Request& r, int64_t id) {
  // Read ahead of the deletion, the last moment the person's data can be had for the journal. A
  // failure or a missing person is not reported here; the result of DeletePerson decides the
  // answer.
  auto before = GetPerson(*store_.db, id);
  auto pass_ids = DeletePerson(*store_.db, id);
  if (!pass_ids.ok()) return WriteStoreError(w, pass_ids.status());
  // Uses the pass ids handed back by the deletion, and runs before the journal step so that a
  // failed journal write cannot leave the runtime state behind.
  PurgeRuntimeForPerson(id, *pass_ids);
  PersonDTO p;
  p.person_id = id;
  if (before.ok() && *before) p = **before;
  journalapi::EventInput ev;
  ev.type_code = "person.deleted";
  ev.summary = "Удалена персона: " + PersonAuditLabel(p);
  ev.refs.push_back(PersonAuditRef(id, p));
  if (before.ok() && *before) ev.changes_before = p.ToJson();
  ev.change_labels = PersonChangeLabels(before.ok() ? *before : std::nullopt, std::nullopt);
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("person_list_change",
                    Json{{"addedPersonIds", IdList({})}, {"removedPersonIds", IdList({id})}});
  // The deletion stands even when this failure is answered; purge and notification are already
  // done.
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, Json{{"status", "ok"}});
}

}  // namespace acs::permapi
