// HTTP routes of identifiers: the collection, one identifier and its reissue, with journal events
// and notifications. A PIN's code is never answered nor journaled.
#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {
namespace {

using httpx::WriteError;
using httpx::WriteJSON;

// Both members are written whichever list is empty. A creation passes the new id as added, a
// deletion passes its id as removed, and a reissue passes just the new id, since the old
// identifier stays as a withdrawn row.
Json IdentifierListChange(const std::vector<int64_t>& added, const std::vector<int64_t>& removed) {
  return Json{{"addedIdentifierIds", IdJsonArray(added)},
              {"removedIdentifierIds", IdJsonArray(removed)}};
}

// No identifiers give JSON null, not an empty array, and clients see that difference. Items go
// through IdentifierPublicJson because IdentifierDTO::ToJson writes the code as stored, a PIN's
// included.
Json PublicList(const std::vector<IdentifierDTO>& v) {
  if (v.empty()) return Json();
  Json a = Json::array();
  for (const auto& d : v) a.push_back(IdentifierPublicJson(d));
  return a;
}

// Reads the members of a create body.
Status ReadIdentifierCreate(const Json& body, IdentifierCreate* in) {
  // The single reads report nothing themselves. Their outcome arrives with FinishWithProps at the
  // end, so `in` must not be used unless this function returns ok.
  json::ObjectReader rd(body, json::kStrict);
  std::optional<int64_t> client_id;
  std::optional<std::string> state, type, code, kind;
  rd.OptInt("identifierId", &client_id);
  rd.OptInt("personId", &in->person_id);
  rd.OptStr("state", &state);
  rd.OptStr("type", &type);
  rd.OptStr("code", &code);
  rd.OptStr("format", &in->format);
  rd.OptStr("kind", &kind);
  rd.StrList("verificationFlags", &in->verification_flags);
  rd.OptStr("validFrom", &in->valid_from);
  rd.OptStr("validTo", &in->valid_to);
  ACS_RETURN_IF_ERROR(FinishWithProps(rd, &in->props));
  // The value of a client's identifierId is dropped and its presence alone is kept, because
  // CreateIdentifier refuses a request that tries to choose the id.
  in->identifier_id_present = client_id.has_value();
  // An absent member becomes an empty string, which CreateIdentifier then settles: an empty state
  // turns into "active", an empty kind into "card", and an empty type or code is refused.
  in->state = state.value_or("");
  in->type = type.value_or("");
  in->code = code.value_or("");
  in->kind = kind.value_or("");
  return Status::Ok();
}

// Owner, format and the two dates need three states: absent leaves the value, null clears it, a
// value replaces it. The remaining members cannot be cleared by null, so a plain optional is
// enough for them.
Status ReadIdentifierUpdate(const Json& body, IdentifierUpdate* in) {
  ACS_RETURN_IF_ERROR(ReadPatchInt64(body, "personId", &in->person_id));
  ACS_RETURN_IF_ERROR(ReadPatchString(body, "format", &in->format));
  ACS_RETURN_IF_ERROR(ReadPatchString(body, "validFrom", &in->valid_from));
  ACS_RETURN_IF_ERROR(ReadPatchString(body, "validTo", &in->valid_to));
  json::ObjectReader rd(body, json::kStrict);
  // Marked as read; their values came from the three-state readers above.
  Json ignored;
  // The strict reader refuses a member that was not read through it, so without this loop a body
  // with just "validTo" would fail as an unknown field.
  for (const char* k : {"personId", "format", "validFrom", "validTo"}) rd.Raw(k, &ignored);
  rd.OptStr("state", &in->state);
  rd.OptStr("type", &in->type);
  rd.OptStr("code", &in->code);
  rd.OptStr("kind", &in->kind);
  std::vector<std::string> flags;
  // An empty array means "clear the flags" and an absent member means "leave them". Both give an
  // empty vector, so the separate mark is what tells them apart.
  bool has_flags = false;
  rd.StrList("verificationFlags", &flags, &has_flags);
  if (has_flags) in->verification_flags = flags;
  ACS_RETURN_IF_ERROR(FinishWithProps(rd, &in->props));
  return Status::Ok();
}

}  // namespace

namespace {

// The refusal of a path below the identifiers that names no route, or whose identifier id is not a
// decimal: a reissue path is POST's alone, any other one names no identifier.
void RefuseIdentifierPath(http::ResponseWriter& w, http::Request& r) {
  // One trailing slash is dropped first, as the routes accept it, so "/5/reissue/" is still
  // recognised as a reissue path.
  std::string_view trimmed = r.path;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // For example, GET on "/5/reissue" answers 405, while GET on "/abc" and POST on "/abc/reissue"
  // fall through to the 400 below.
  if (trimmed.ends_with("/reissue") && r.method != "POST") return WriteMethodNotAllowed(w);
  WriteError(w, 400, "invalid identifierId");
}

}  // namespace

void Server::RegisterIdentifierRoutes(http::Mux& mux) {
  auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
  // Adapts a handler that takes an id. PathInt can be read without a check because the Int64Param
  // of the item and reissue routes sends a path whose id is not a decimal to RefuseIdentifierPath,
  // before the handler runs.
  auto with_id = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, int64_t)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r, r.PathInt("id"));
    };
  };
  static const std::string kBase = "/api/v1/identifiers";
  http::RouteOptions collection;
  collection.trailing_slash = true;
  // Item routes start from a copy of the collection's options, and the reissue route from a copy
  // of the item's, so a setting made earlier in this chain reaches the later ones.
  http::RouteOptions item = collection;
  item.params.emplace("id", http::Int64Param(&RefuseIdentifierPath));
  // A reissue answers its method before its id.
  http::RouteOptions reissue = item;
  reissue.check = http::ParamCheck::kAfterMethod;
  mux.Handle("GET " + kBase, bind(&Server::HandleIdentifierList), collection);
  mux.Handle("POST " + kBase, bind(&Server::HandleIdentifierCreate), collection);
  mux.Handle("GET " + kBase + "/{id}", with_id(&Server::HandleIdentifierRead), item);
  mux.Handle("PUT " + kBase + "/{id}", with_id(&Server::HandleIdentifierUpdate), item);
  mux.Handle("DELETE " + kBase + "/{id}", with_id(&Server::HandleIdentifierDelete), item);
  mux.Handle("POST " + kBase + "/{id}/reissue", with_id(&Server::HandleIdentifierReissue), reissue);
  // Takes the paths below the base that match no pattern above, such as "/5/x", which is answered
  // with 400 and not with 404.
  mux.Handle(kBase + "/", &RefuseIdentifierPath);
}

void Server::HandleIdentifierList(http::ResponseWriter& w, http::Request& r) {
  // The owner filter is optional: without it the list holds the identifiers of everyone. A filter
  // that cannot be read is the client's mistake and answers 400, while a failed query below
  // answers 500.
  auto owner = PersonIdQuery(r);
  if (!owner.ok()) return httpx::WriteBadRequest(w, owner.status());
  auto list = ListIdentifiers(*store_.db, *owner);
  if (!list.ok()) return httpx::WriteServerError(w, list.status());
  WriteJSON(w, 200, PublicList(*list));
}

// Decodes and stores, then reads the row back and uses that for the journal, the announcements and
// the answer. They therefore show what was really stored, with the normalised type and code, the
// defaults and the timestamps, not what the client sent.
void Server::HandleIdentifierCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  IdentifierCreate in;
  if (Status st = ReadIdentifierCreate(body, &in); !st.ok()) return httpx::WriteBadRequest(w, st);
  auto id = CreateIdentifier(*store_.db, in);
  if (!id.ok()) return WriteStoreError(w, id.status());
  auto created = GetIdentifier(*store_.db, *id);
  if (!created.ok() || !*created) {
    return WriteError(
        w, 500, created.ok() ? "identifier vanished after create" : created.status().message());
  }
  const IdentifierDTO& d = **created;
  journalapi::EventInput ev;
  ev.type_code = "identifier.created";
  ev.summary = "Создан идентификатор: " + IdentifierAuditLabel(d);
  ev.refs = {IdentifierAuditRef(*id, d), PersonRefByID(store_, d.person_id.value_or(0))};
  ev.changes_after = IdentifierPublicJson(d);
  ev.change_labels = PersonIdChangeLabels(store_, "personId", std::nullopt, d.person_id);
  // The result is kept and not returned at once. The identifier is already committed, so clients
  // must hear of it even if its record failed; the failure is answered after both announcements.
  // Update, delete and reissue keep the same order.
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("identifier_list_change", IdentifierListChange({*id}, {}));
  PublishPermChange("identifier_item_change", Json{{"identifierId", *id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 201, IdentifierPublicJson(d));
}

void Server::HandleIdentifierRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  WriteItemOr404(w, GetIdentifier(*store_.db, id), IdentifierPublicJson);
}

void Server::HandleIdentifierUpdate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  IdentifierUpdate in;
  if (Status st = ReadIdentifierUpdate(body, &in); !st.ok()) return httpx::WriteBadRequest(w, st);
  // Read before the write because the event needs the earlier values. A failure here does not stop
  // the update: the event then goes without its "before" part.
  auto before = GetIdentifier(*store_.db, id);
  if (Status st = UpdateIdentifier(*store_.db, id, in); !st.ok()) return WriteStoreError(w, st);
  auto after = GetIdentifier(*store_.db, id);
  if (!after.ok() || !*after) {
    return WriteError(w, 500,
                      after.ok() ? "identifier vanished after update" : after.status().message());
  }
  const IdentifierDTO& d = **after;
  const std::optional<IdentifierDTO> prev = before.ok() ? *before : std::nullopt;
  const std::optional<int64_t> prev_owner = prev ? prev->person_id : std::nullopt;
  journalapi::EventInput ev;
  ev.type_code = "identifier.updated";
  ev.summary = "Изменён идентификатор: " + IdentifierAuditLabel(d);
  ev.refs = {IdentifierAuditRef(id, d), PersonRefByID(store_, d.person_id.value_or(0))};
  // When the owner changes, both persons are referenced. An identifier moved from person 3 to
  // person 5 refers to 5 as the owner above and to 3 here, so the event can be found from either
  // side.
  if (prev_owner != d.person_id) ev.refs.push_back(PersonRefByID(store_, prev_owner.value_or(0)));
  if (prev) ev.changes_before = IdentifierPublicJson(*prev);
  ev.changes_after = IdentifierPublicJson(d);
  ev.change_labels = PersonIdChangeLabels(store_, "personId", prev_owner, d.person_id);
  Status audited = AppendAudit(&r, std::move(ev));
  // An update adds or removes no identifier, so the item is announced and the list is not.
  PublishPermChange("identifier_item_change", Json{{"identifierId", id}});
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  return WriteJSON(w, 200, IdentifierPublicJson(d));
}

void Server::HandleIdentifierDelete(http::ResponseWriter& w, http::Request& r, int64_t id) {
  // The row and its owner are looked up before the deletion, since afterwards nothing is left to
  // build the label and the references from.
  auto before = GetIdentifier(*store_.db, id);
  const std::optional<IdentifierDTO> prev = before.ok() ? *before : std::nullopt;
  const journalapi::Ref owner =
      PersonRefByID(store_, prev && prev->person_id ? *prev->person_id : 0);
  // A row that was missing or unreadable above has not been refused yet: the delete itself decides
  // the outcome.
  if (Status st = DeleteIdentifier(*store_.db, id); !st.ok()) {
    // The identifier is the last one of a limited pass.
    if (st.code() == StatusCode::kFailedPrecondition) return WriteError(w, 409, st.message());
    return WriteStoreError(w, st);
  }
  // If the earlier row could not be read, the event is built on a record that holds just the id.
  IdentifierDTO d;
  d.identifier_id = id;
  if (prev) d = *prev;
  journalapi::EventInput ev;
  ev.type_code = "identifier.deleted";
  ev.summary = "Удалён идентификатор: " + IdentifierAuditLabel(d);
  ev.refs = {IdentifierAuditRef(id, d), owner};
  if (prev) ev.changes_before = IdentifierPublicJson(*prev);
  // The owner stands on the "before" side and nobody on the "after" side: the mirror image of a
  // creation.
  ev.change_labels = PersonIdChangeLabels(store_, "personId", d.person_id, std::nullopt);
  Status audited = AppendAudit(&r, std::move(ev));
  PublishPermChange("identifier_list_change", IdentifierListChange({}, {id}));
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  return WriteJSON(w, 200, Json{{"status", "ok"}});
}

// One request yields two journal events, one for the identifier withdrawn and one for the
// identifier issued, each referring to the other, followed by announcements for both identifiers
// and for every pass whose links moved.
void Server::HandleIdentifierReissue(http::ResponseWriter& w, http::Request& r, int64_t id) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  std::string code;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("code", &code);
  if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
  // Unlike update and delete, a failed read ends the request here, before anything is changed,
  // because both events are built on the old row.
  auto old_before = GetIdentifier(*store_.db, id);
  if (!old_before.ok()) return httpx::WriteServerError(w, old_before.status());
  if (!*old_before) return WriteStoreError(w, ErrNotFound());
  auto res = ReissueIdentifier(*store_.db, id, code);
  if (!res.ok()) return WriteStoreError(w, res.status());
  const int64_t new_id = res->new_identifier_id;
  // Read again to show the old identifier as the reissue left it. If this fails, the withdrawal
  // event simply lacks its "after" part.
  auto old_after = GetIdentifier(*store_.db, id);
  auto created = GetIdentifier(*store_.db, new_id);
  if (!created.ok() || !*created) {
    return WriteError(
        w, 500, created.ok() ? "identifier vanished after reissue" : created.status().message());
  }
  const IdentifierDTO& before = **old_before;
  const IdentifierDTO& fresh = **created;
  // The new identifier inherits the owner of the old one, so one set of labels and one owner
  // reference serve both events. The old row cannot supply the owner any more: withdrawing it
  // cleared that column.
  const auto labels = PersonIdChangeLabels(store_, "personId", before.person_id, fresh.person_id);
  const journalapi::Ref owner = PersonRefByID(store_, fresh.person_id.value_or(0));
  const Json reason = Json{{"reason", "reissue"}};

  journalapi::EventInput withdrawn;
  withdrawn.type_code = "identifier.withdrawn";
  withdrawn.summary = "Изъят идентификатор при перевыпуске: " + IdentifierAuditLabel(before);
  withdrawn.refs = {
      IdentifierAuditRef(id, before),
      owner,
      {"replacement", "identifier", std::to_string(new_id), IdentifierAuditLabel(fresh)}};
  withdrawn.changes_before = IdentifierPublicJson(before);
  if (old_after.ok() && *old_after) withdrawn.changes_after = IdentifierPublicJson(**old_after);
  withdrawn.change_labels = labels;
  withdrawn.context = reason;
  Status audited = AppendAudit(&r, std::move(withdrawn));

  journalapi::EventInput issued;
  issued.type_code = "identifier.issued";
  issued.summary = "Выдан идентификатор при перевыпуске: " + IdentifierAuditLabel(fresh);
  issued.refs = {IdentifierAuditRef(new_id, fresh),
                 owner,
                 {"replaced", "identifier", std::to_string(id), IdentifierAuditLabel(before)}};
  issued.changes_after = IdentifierPublicJson(fresh);
  issued.change_labels = labels;
  issued.context = reason;
  Status issued_audited = AppendAudit(&r, std::move(issued));
  // Both events are attempted even when the first one fails. The first failure is the one
  // answered, and a failure of the second counts if the first went well.
  if (audited.ok()) audited = issued_audited;

  PublishPermChange("identifier_list_change", IdentifierListChange({new_id}, {}));
  // The old identifier changed its state and owner but still exists, so it is announced as a
  // changed item and not as removed from the list.
  PublishPermChange("identifier_item_change", Json{{"identifierId", id}});
  PublishPermChange("identifier_item_change", Json{{"identifierId", new_id}});
  // The links are read after the reissue has committed, so each announcement carries the full
  // current list of the pass, with the new id in place of the old.
  for (int64_t pass_id : res->moved_pass_ids) {
    auto links = ListPassIdentifierLinks(*store_.db, pass_id);
    // The reissue is already done, so a list that cannot be read costs this pass its announcement
    // and does not fail the request.
    if (!links.ok()) continue;
    PublishPermChange("pass_identifiers_change",
                      Json{{"passId", pass_id}, {"identifierIds", IdJsonArray(*links)}});
  }
  if (!audited.ok()) return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 201, IdentifierPublicJson(fresh));
}

}  // namespace acs::permapi
