// Routes of the pending device revisions ("/api/v1/device-revision/{id}..."): read, drop, apply all
// (with a preview when bindings would be lost), apply only the passport or only the capabilities.
// Every change is journaled; a drop and an apply that removed bindings are announced.
#include <string_view>

#include "common/text/text.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// A missing revision is the caller's 404, a missing part a 409; the rest are the store's.
int RevisionStatusFor(const Status& st) {
  if (st.code() == StatusCode::kNotFound) return 404;
  if (st.code() == StatusCode::kFailedPrecondition) return 409;
  return 500;
}

// A blank body counts as confirm false, so a plain POST asks for the apply without agreeing to
// lose bindings. The strict reader refuses unknown members: {"confirm":true,"force":true} ends in
// a 400 from HandleRevisionApplyAll rather than in an apply.
Result<bool> DecodeApplyConfirm(http::Request& r) {
  ACS_ASSIGN_OR_RETURN(std::string body, r.ReadBody());
  // Tested before parsing, because an empty text is not a JSON document and would come back as a
  // parse fault.
  if (text::TrimSpace(body).empty()) return false;
  ACS_ASSIGN_OR_RETURN(Json doc, json::ParseFirst(body));
  bool confirm = false;
  json::ObjectReader rd(doc, json::kStrict);
  rd.Bool("confirm", &confirm);
  ACS_RETURN_IF_ERROR(rd.Finish());
  return confirm;
}

// Holds what the revision events share: type, summary and device reference, the last two built
// from the same `after` record. Callers add the change sides or the context they need.
journalapi::EventInput RevisionEvent(const char* type_code, const char* summary_prefix, int64_t id,
                                     const DeviceDTO& after) {
  journalapi::EventInput ev;
  ev.type_code = type_code;
  ev.summary = std::string(summary_prefix) + DeviceAuditLabel(id, after);
  ev.refs = {DeviceAuditRef(id, after)};
  return ev;
}

}  // namespace

// Applies one half of the revision and leaves the other to its own call. The part name is checked
// before the store is touched, so an unknown part gets 400 even for a device without a revision.
void Server::HandleRevisionApplyPart(http::ResponseWriter& w, http::Request& r, int64_t id) {
  const std::string part = r.PathValue("part");
  if (part != "passport" && part != "capabilities") return WriteError(w, 400, "invalid apply part");
  const bool passport = part == "passport";
  Status st =
      passport ? ApplyDeviceRevisionPassport(*db_, id) : ApplyDeviceRevisionCapabilities(*db_, id);
  if (!st.ok()) return WriteError(w, RevisionStatusFor(st), st.message());
  // Read again after the apply, so that the label and reference in the journal come from the
  // record as it now stands.
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  Status audited = AppendChangeAudit(
      &r, passport ? RevisionEvent("device_revision.passport.applied",
                                   "Применён паспорт устройства: ", id, after)
                   : RevisionEvent("device_revision.capabilities.applied",
                                   "Применены возможности устройства: ", id, after));
  // The part is already applied at this point; a journal failure changes the answer but does not
  // take the apply back.
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, json::SortedObject({{"status", "ok"}}));
}

void Server::HandleRevisionRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto rev = GetDeviceRevision(*db_, id);
    if (!rev.ok()) return ReadError(500, rev.status().message());
    if (!*rev) return ReadError(404, "not found");
    return {200, (*rev)->ToJson()};
  });
}

// Deletes the pending revision, then settles the device state from what is left. The existence
// check is on the device, not on the revision: a device without one still gets 200 and a journal
// entry.
void Server::HandleRevisionDrop(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto current = GetDevice(*db_, id);
  if (!current.ok()) return WriteServerError(w, current.status());
  if (!*current) return WriteError(w, 404, "not found");
  const DeviceDTO before = **current;
  // The revision has to go before the state is computed, since the new state is to reflect the
  // saved data without it.
  Status st = DeleteDeviceRevision(*db_, id);
  if (!st.ok()) return WriteServerError(w, st);
  // A detected device awaiting acceptance keeps its state: only acceptance or reset end it.
  if (before.state != "new") {
    auto state = ComputeDeviceStateFromSavedData(*db_, id);
    if (!state.ok()) return WriteServerError(w, state.status());
    Status set = SetDeviceState(*db_, id, *state);
    if (!set.ok()) return WriteServerError(w, set);
  }
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  journalapi::EventInput ev =
      RevisionEvent("device_revision.deleted", "Удалена ревизия устройства: ", id, after);
  ev.changes_before = DeviceJournalCopy(before);
  ev.changes_after = DeviceJournalCopy(after);
  Status audited = AppendChangeAudit(&r, std::move(ev));
  // Announced before the journal status is looked at: the drop has taken place either way, and
  // listeners must hear of it.
  PublishDeviceItemChange(id, after);
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, json::SortedObject({{"status", "ok"}}));
}

void Server::HandleRevisionApplyAll(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto confirm = DecodeApplyConfirm(r);
  if (!confirm.ok()) return WriteBadRequest(w, confirm.status());
  auto res = ApplyDeviceRevisionAll(*db_, id, *confirm);
  if (!res.ok()) return WriteError(w, RevisionStatusFor(res.status()), res.status().message());
  // A preview returns here, ahead of the announcement and the journal. The caller sees what would
  // be lost and repeats the request with confirm true.
  if (res->status == "preview") return WriteJSON(w, 200, res->ToJson());
  // The bindings message goes out just when something was removed; its "added" list stays empty
  // because an apply reports removals alone.
  if (!res->removed_bindings.empty()) {
    Json removed = Json::array();
    for (const auto& b : res->removed_bindings) removed.push_back(b.ToJson());
    PublishDataChange("bindings_change", json::SortedObject({{"added", Json::array()},
                                                             {"removed", std::move(removed)}}));
  }
  DeviceDTO after = MustGetDeviceOrEmpty(*db_, id);
  journalapi::EventInput ev =
      RevisionEvent("device_revision.applied", "Применена ревизия устройства: ", id, after);
  // The number of lost bindings is kept with the event; an apply that removed none writes
  // {"removedBindings":0,"status":"ok"}.
  ev.context =
      json::SortedObject({{"removedBindings", static_cast<int64_t>(res->removed_bindings.size())},
                          {"status", res->status}});
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, res->ToJson());
}

}  // namespace acs::hwapi
