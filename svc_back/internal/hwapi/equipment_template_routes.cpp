// Routes of the equipment settings templates: list and create on the collection path, read,
// update and delete on the item path. Every write is journaled.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/equipment_templates.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"

namespace acs::hwapi {

namespace {

// Validation refusals are the operator's to fix; a store that fails is the server's fault.
int NormalizeStatus(const Status& s) {
  return s.code() == StatusCode::kInvalidArgument ? 400 : 500;
}

journalapi::Ref TemplateAuditRef(int64_t id, const std::string& name) {
  return journalapi::Ref{"equipment_template", "equipment_template", std::to_string(id), name};
}

// The read that a reply or a journal record holds after a write: the stored template, or an
// empty one when it cannot be read.
EquipmentTemplate ReadOrEmpty(db::Store& db, int64_t id) {
  // A failed read and a missing row look the same here, so the result cannot tell whether a
  // template exists; update and delete take their 404 from the write itself.
  auto t = GetEquipmentTemplate(db, id);
  if (t.ok() && t->has_value()) return **t;
  return EquipmentTemplate{};
}

}  // namespace

void Server::HandleEquipmentTemplateList(http::ResponseWriter& w, http::Request& r) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto list = ListEquipmentTemplates(*db_);
    if (!list.ok()) return ReadError(500, list.status().message());
    return {200, ListOrNull(*list)};
  });
}

void Server::HandleEquipmentTemplateCreate(http::ResponseWriter& w, http::Request& r) {
  auto in = DecodeBodyAs(r, DecodeEquipmentTemplateInput);
  if (!in.ok()) return WriteBadRequest(w, in.status());
  auto normalized = NormalizeEquipmentTemplateInput(*in, StoreDALVModelLookup(*db_));
  if (!normalized.ok())
    return WriteError(w, NormalizeStatus(normalized.status()), normalized.status().message());
  // The journal record is made after this write succeeds, so a refused or failed creation leaves
  // no record.
  auto id = CreateEquipmentTemplate(*db_, *normalized);
  if (!id.ok()) return WriteServerError(w, id.status());
  // The reply is built from the stored row, not from the request, so the caller sees the
  // normalised settings together with the id and schema reference set on insertion.
  EquipmentTemplate created = ReadOrEmpty(*db_, *id);
  journalapi::EventInput ev;
  ev.type_code = "equipment_settings_template.created";
  ev.summary = "Создан шаблон настроек оборудования: " + created.name;
  ev.refs.push_back(TemplateAuditRef(*id, created.name));
  // ToJournal leaves the card keys out, whereas the reply's ToJson masks them; swapping the two
  // would put masks into the journal.
  ev.changes_after = created.ToJournal();
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  return WriteJSON(w, 201, created.ToJson());
}

void Server::HandleEquipmentTemplateRead(http::ResponseWriter& w, http::Request& r, int64_t id) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto t = GetEquipmentTemplate(*db_, id);
    if (!t.ok()) return ReadError(500, t.status().message());
    if (!t->has_value()) return ReadError(404, "not found");
    return {200, (*t)->ToJson()};
  });
}

void Server::HandleEquipmentTemplateUpdate(http::ResponseWriter& w, http::Request& r, int64_t id) {
  auto in = DecodeBodyAs(r, DecodeEquipmentTemplateInput);
  if (!in.ok()) return WriteBadRequest(w, in.status());
  // This has to be read before the write: it supplies both the keys behind the masks and the
  // "before" side of the journal record.
  EquipmentTemplate before = ReadOrEmpty(*db_, id);
  // Answers show a card key as a mask, and a client that edits only the name sends that mask back.
  // It has to be replaced before normalisation, which would otherwise take the mask for the key
  // itself.
  RestoreMaskedTemplateKeys(*in, before);
  auto normalized = NormalizeEquipmentTemplateInput(*in, StoreDALVModelLookup(*db_));
  if (!normalized.ok())
    return WriteError(w, NormalizeStatus(normalized.status()), normalized.status().message());
  if (Status st = UpdateEquipmentTemplate(*db_, id, *normalized); !st.ok())
    return WriteError(w, st.code() == StatusCode::kNotFound ? 404 : 500, st.message());
  EquipmentTemplate after = ReadOrEmpty(*db_, id);
  journalapi::EventInput ev;
  ev.type_code = "equipment_settings_template.updated";
  // The name comes from the normalised input, so the summary and the reference still carry it if
  // the read after the write gave an empty template.
  ev.summary = "Изменён шаблон настроек оборудования: " + normalized->name;
  ev.refs.push_back(TemplateAuditRef(id, normalized->name));
  ev.changes_before = before.ToJournal();
  ev.changes_after = after.ToJournal();
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  return WriteJSON(w, 200, after.ToJson());
}

void Server::HandleEquipmentTemplateDelete(http::ResponseWriter& w, http::Request& r, int64_t id) {
  // After the deletion there is no row left to name in the summary or to keep in the journal, so
  // the copy is taken first. A missing id gives an empty copy here, and the deletion then answers
  // 404.
  EquipmentTemplate before = ReadOrEmpty(*db_, id);
  if (Status st = DeleteEquipmentTemplate(*db_, id); !st.ok())
    return WriteError(w, st.code() == StatusCode::kNotFound ? 404 : 500, st.message());
  journalapi::EventInput ev;
  ev.type_code = "equipment_settings_template.deleted";
  ev.summary = "Удалён шаблон настроек оборудования: " + before.name;
  ev.refs.push_back(TemplateAuditRef(id, before.name));
  ev.changes_before = before.ToJournal();
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  Json ok = Json::object();
  ok["status"] = "ok";
  return WriteJSON(w, 200, ok);
}

}  // namespace acs::hwapi
