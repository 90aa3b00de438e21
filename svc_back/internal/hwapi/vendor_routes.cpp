// Routes of the vendor catalogue.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

// An empty catalogue goes through ListOrNull too, and a store failure is answered as 500 with the
// store's own text.
void Server::HandleVendorList(http::ResponseWriter& w, http::Request& r) {
  AnswerRead(w, r, [&]() -> ReadAnswer {
    auto list = ListVendorsWithModels(*db_);
    if (!list.ok()) return ReadError(500, list.status().message());
    return {200, ListOrNull(*list)};
  });
}

// Writes only the vendor's own row; models are stored through HandleVendorModelUpsert. The vendor
// is read back after the write, so the audit event and the answer both show the stored state, with
// the models it already had.
void Server::HandleVendorUpsert(http::ResponseWriter& w, http::Request& r) {
  auto body = DecodeBody(r);
  if (!body.ok()) return WriteBadRequest(w, body.status());
  int64_t code = 0;
  std::string name;
  Json models;
  json::ObjectReader rd(*body, json::kStrict);
  rd.Int("vendorCode", &code);
  rd.Str("vendorName", &name);
  rd.Raw("models", &models, nullptr);
  if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
  // Zero is the starting value of code, so a missing vendorCode and an explicit 0 get the same
  // 400. The name is trimmed only for this test and is stored as it was sent.
  if (code == 0 || text::TrimSpace(name).empty())
    return WriteError(w, 400, "vendorCode and vendorName required");
  if (Status st = UpsertVendor(*db_, code, name); !st.ok()) return WriteServerError(w, st);
  auto v = GetVendorWithModels(*db_, code);
  if (!v.ok()) return WriteServerError(w, v.status());
  if (!*v) return WriteError(w, 404, "not found");
  journalapi::EventInput ev;
  ev.type_code = "vendor.upserted";
  ev.summary = "Добавлен или обновлён производитель: " + (*v)->vendor_name;
  ev.refs.push_back(journalapi::Ref{"vendor", "vendor", std::to_string(code), (*v)->vendor_name});
  ev.changes_after = (*v)->ToJson();
  Status audited = AppendChangeAudit(&r, std::move(ev));
  // The vendor row is already written when the audit is appended, so this failure answer does not
  // mean that nothing changed. Sending the same request again overwrites the row with the same
  // values.
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  return WriteJSON(w, 200, (*v)->ToJson());
}

void Server::HandleVendorRead(http::ResponseWriter& w, http::Request& r, int64_t code) {
  auto v = GetVendorWithModels(*db_, code);
  if (!v.ok()) return WriteServerError(w, v.status());
  if (!*v) return WriteError(w, 404, "not found");
  WriteJSON(w, 200, (*v)->ToJson());
}

// The vendor comes from the path: a body with vendorCode 5 sent to the path of vendor 7 changes
// vendor 7, since the body's code is read into ignored_code and not used further.
void Server::HandleVendorModelUpsert(http::ResponseWriter& w, http::Request& r, int64_t code) {
  auto body = DecodeBody(r);
  if (!body.ok()) return WriteBadRequest(w, body.status());
  int64_t ignored_code = 0, model = 0;
  std::string model_name;
  json::ObjectReader rd(*body, json::kStrict);
  rd.Int("vendorCode", &ignored_code);
  rd.Int("model", &model);
  rd.Str("modelName", &model_name);
  if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
  if (model == 0 || text::TrimSpace(model_name).empty())
    return WriteError(w, 400, "model and modelName required");
  if (Status st = UpsertVendorModel(*db_, code, model, model_name); !st.ok())
    return WriteServerError(w, st);
  // UpsertVendorModel adds a vendor row when there is none, so a model sent for an unknown code is
  // answered with a vendor named like "Vendor 7" rather than a 404.
  auto v = GetVendorWithModels(*db_, code);
  if (!v.ok()) return WriteServerError(w, v.status());
  if (!*v) return WriteError(w, 404, "not found");
  journalapi::EventInput ev;
  ev.type_code = "vendor_model.upserted";
  ev.summary = "Добавлена или обновлена модель производителя: " + (*v)->vendor_name;
  ev.refs.push_back(journalapi::Ref{"vendor", "vendor", std::to_string(code), (*v)->vendor_name});
  Json ctx = Json::object();
  ctx["vendorCode"] = code;
  ctx["model"] = model;
  ctx["modelName"] = model_name;
  ev.context = ctx;
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, (*v)->ToJson());
}

}  // namespace acs::hwapi
