// Routes of the vendor catalogue.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

void Server::HandleVendors(http::ResponseWriter& w, http::Request& r) {
  std::string rest = r.path.substr(std::string_view("/api/v1/vendors").size());
  while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) {
    if (r.method == "GET") {
      return AnswerRead(w, r, [&]() -> ReadAnswer {
        auto list = ListVendorsWithModels(*db_);
        if (!list.ok()) return ReadError(500, list.status().message());
        return {200, ListOrNull(*list)};
      });
    }
    if (r.method != "POST") return MethodNotAllowed(w);
    auto body = DecodeBody(r);
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    int64_t code = 0;
    std::string name;
    Json models;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Int("vendorCode", &code);
    rd.Str("vendorName", &name);
    rd.Raw("models", &models, nullptr);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    if (code == 0 || text::TrimSpace(name).empty())
      return WriteError(w, 400, "vendorCode and vendorName required");
    if (Status st = UpsertVendor(*db_, code, name); !st.ok())
      return WriteError(w, 500, st.message());
    auto v = GetVendorWithModels(*db_, code);
    if (!v.ok()) return WriteError(w, 500, v.status().message());
    if (!*v) return WriteError(w, 404, "not found");
    journal::EventInput ev;
    ev.type_code = "vendor.upserted";
    ev.summary = "Добавлен или обновлён производитель: " + (*v)->vendor_name;
    ev.refs.push_back(journal::Ref{"vendor", "vendor", std::to_string(code), (*v)->vendor_name});
    ev.changes_after = (*v)->ToJson();
    Status audited = AppendChangeAudit(&r, std::move(ev));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    return WriteJSON(w, 200, (*v)->ToJson());
  }
  std::vector<std::string> parts;
  size_t slash = rest.find('/');
  parts.push_back(rest.substr(0, slash));
  if (slash != std::string::npos) parts.push_back(rest.substr(slash + 1));
  auto code = text::ParseInt64(parts[0]);
  if (!code.ok() || *code == 0) return WriteError(w, 400, "invalid vendorCode");
  if (parts.size() == 1) {
    if (r.method != "GET") return MethodNotAllowed(w);
    auto v = GetVendorWithModels(*db_, *code);
    if (!v.ok()) return WriteError(w, 500, v.status().message());
    if (!*v) return WriteError(w, 404, "not found");
    return WriteJSON(w, 200, (*v)->ToJson());
  }
  if (parts[1] != "models") return WriteError(w, 400, "invalid vendors path");
  if (r.method != "POST") return MethodNotAllowed(w);
  auto body = DecodeBody(r);
  if (!body.ok()) return WriteError(w, 400, body.status().message());
  int64_t ignored_code = 0, model = 0;
  std::string model_name;
  json::ObjectReader rd(*body, json::kStrict);
  rd.Int("vendorCode", &ignored_code);
  rd.Int("model", &model);
  rd.Str("modelName", &model_name);
  if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
  if (model == 0 || text::TrimSpace(model_name).empty())
    return WriteError(w, 400, "model and modelName required");
  if (Status st = UpsertVendorModel(*db_, *code, model, model_name); !st.ok())
    return WriteError(w, 500, st.message());
  auto v = GetVendorWithModels(*db_, *code);
  if (!v.ok()) return WriteError(w, 500, v.status().message());
  if (!*v) return WriteError(w, 404, "not found");
  journal::EventInput ev;
  ev.type_code = "vendor_model.upserted";
  ev.summary = "Добавлена или обновлена модель производителя: " + (*v)->vendor_name;
  ev.refs.push_back(journal::Ref{"vendor", "vendor", std::to_string(*code), (*v)->vendor_name});
  Json ctx = Json::object();
  ctx["vendorCode"] = *code;
  ctx["model"] = model;
  ctx["modelName"] = model_name;
  ev.context = ctx;
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, (*v)->ToJson());
}

}  // namespace acs::hwapi
