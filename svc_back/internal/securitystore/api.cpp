// The HTTP API of the secret store, mounted under "/api/security" (the prefix is removed before
// these handlers see the path). Every route needs a principal at level "read"; creating needs
// "add", changing and deleting "full"; only a field service with the service token resolves,
// always for a named usage and only for the usages of the field services (secure-channel and card
// keys). The field service may also add the one kind of secret it makes
// itself: a secure-channel key ("osdp_scbk", usable only as such) it installs on a device.
#include <map>

#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/securitystore/store.h"

namespace acs::securitystore {
namespace {

using json::Json;

int LevelRank(const std::vector<std::string>& permissions) {
  static const std::map<std::string, int> kRanks = {
      {"security.secrets.read", 1}, {"security.secrets.add", 2}, {"security.secrets.full", 3}};
  int best = 0;
  for (const std::string& p : permissions) {
    auto it = kRanks.find(p);
    if (it != kRanks.end() && it->second > best) best = it->second;
  }
  return best;
}

bool HasLevel(const Principal& p, int rank) { return LevelRank(p.permissions) >= rank; }

// The usages a field service may resolve with the service token.
bool FieldServiceUsage(const std::string& usage) {
  const std::string u = text::TrimSpace(usage);
  return u == "osdp_scbk" || u == "card_key";
}

constexpr int kRead = 1;
constexpr int kAdd = 2;
constexpr int kFull = 3;

void WriteMeta(http::ResponseWriter& w, int status, const SecretMeta& m) {
  Result<Json> j = json::ParseFirst(SecretMetaJSON(m));
  httpx::WriteJSON(w, status, j.ok() ? *j : Json::object());
}

Json MetaJSON(const SecretMeta& m) {
  Result<Json> j = json::ParseFirst(SecretMetaJSON(m));
  return j.ok() ? *j : Json::object();
}

// Reads a SecretInput: unknown members are ignored; absent or null `usages` and `metadata` stay
// absent.
Status DecodeInput(http::Request& r, SecretInput* in) {
  Json body;
  ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
  json::ObjectReader rd(body, json::kLenient);
  rd.Str("name", &in->name);
  rd.Str("description", &in->description);
  rd.Str("materialType", &in->material_type);
  rd.Str("algorithm", &in->algorithm);
  rd.Str("encoding", &in->encoding);
  rd.Str("value", &in->value);
  std::vector<std::string> usages;
  bool usages_present = false;
  rd.StrList("usages", &usages, &usages_present);
  Json metadata;
  bool metadata_present = false;
  rd.Raw("metadata", &metadata, &metadata_present);
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (usages_present) in->usages = std::move(usages);
  if (metadata_present) {
    if (!metadata.is_object()) {
      return InvalidArgumentError(std::string("json: cannot decode ") + metadata.type_name() +
                                  " into field \"metadata\" of type object");
    }
    in->metadata_json = json::Write(metadata);
  }
  return Status::Ok();
}

// The caller the guard of the routes found, for the handlers.
constexpr std::string_view kPrincipalKey = "securitystore.principal";

const Principal& CallerOf(const http::Request& r) { return *r.memo->Get<Principal>(kPrincipalKey); }

std::string RefOf(const http::Request& r) { return text::TrimSpace(r.PathValue("ref")); }

}  // namespace

std::vector<std::string> Server::RoutePatterns() { return BuildRouter(nullptr)->Patterns(); }

http::Handler Server::Handler() const { return http::SharedMuxHandler(BuildRouter(this)); }

std::shared_ptr<http::Mux> Server::BuildRouter(const Server* s) {
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  // Every path of the API needs a principal at level "read", whatever the method and the path.
  mux->GuardPrefix("/api/v1/secrets", [s](http::ResponseWriter& w, http::Request& r) {
    std::optional<Principal> p = s->principal_fn_ ? s->principal_fn_(r) : std::nullopt;
    if (!p) return httpx::WriteError(w, 401, "permission denied"), false;
    if (!HasLevel(*p, kRead)) return httpx::WriteError(w, 403, "permission denied"), false;
    r.memo->Set<Principal>(std::string(kPrincipalKey),
                           std::make_shared<const Principal>(std::move(*p)));
    return true;
  });
  auto bind = [s](void (Server::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [s, fn](http::ResponseWriter& w, http::Request& r) { (s->*fn)(w, r); };
  };
  http::RouteOptions one;
  one.trailing_slash = true;
  mux->Handle("GET /api/v1/secrets", bind(&Server::HandleList));
  mux->Handle("POST /api/v1/secrets", bind(&Server::HandleCreate));
  mux->Handle("GET /api/v1/secrets/{ref}", bind(&Server::HandleRead), one);
  mux->Handle("PATCH /api/v1/secrets/{ref}", bind(&Server::HandleUpdate), one);
  mux->Handle("DELETE /api/v1/secrets/{ref}", bind(&Server::HandleDelete), one);
  mux->Handle("POST /api/v1/secrets/{ref}/resolve", bind(&Server::HandleResolve), one);
  mux->Handle("POST /api/v1/secrets/{ref}/validate", bind(&Server::HandleValidate), one);
  mux->Handle("/api/v1/secrets/", [](http::ResponseWriter& w, http::Request& r) {
    // The collection with a slash names no secret; a deeper path no operation.
    if (r.path == "/api/v1/secrets/") return httpx::WriteError(w, 400, "secret ref is required");
    httpx::WriteError(w, 404, "not found");
  });
  return mux;
}

void Server::HandleList(http::ResponseWriter& w, http::Request& r) const {
  Result<std::vector<SecretMeta>> list = List(text::TrimSpace(r.Query("usage")));
  if (!list.ok()) return httpx::WriteServerError(w, list.status());
  Json items = nullptr;
  if (!list->empty()) {
    items = Json::array();
    for (const SecretMeta& m : *list) items.push_back(MetaJSON(m));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  httpx::WriteJSON(w, 200, out);
}

void Server::HandleCreate(http::ResponseWriter& w, http::Request& r) const {
  const Principal& p = CallerOf(r);
  // A field service adds only the secure-channel keys it installs on its devices.
  if (!HasLevel(p, kAdd) && !p.service) return httpx::WriteError(w, 403, "permission denied");
  SecretInput in;
  if (Status st = DecodeInput(r, &in); !st.ok()) return httpx::WriteBadRequest(w, st);
  if (!HasLevel(p, kAdd) &&
      (text::TrimSpace(in.material_type) != "osdp_scbk" || !in.usages ||
       NormalizeUsages(*in.usages) != std::vector<std::string>{"osdp_scbk"})) {
    return httpx::WriteError(w, 403, "permission denied");
  }
  Result<SecretMeta> m = Create(in);
  if (!m.ok()) return httpx::WriteBadRequest(w, m.status());
  Json details = Json::object();
  details["materialType"] = m->material_type;
  details["usages"] = m->usages;
  Emit({"secret_created", "ok", "Создан секрет", p.actor_id, p.actor_name, m->ref, m->name,
        json::Write(details)});
  WriteMeta(w, 201, *m);
}

void Server::HandleResolve(http::ResponseWriter& w, http::Request& r) const {
  const Principal& p = CallerOf(r);
  const std::string ref = RefOf(r);
  if (!p.service) return httpx::WriteError(w, 403, "permission denied");
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  json::ObjectReader rd(body, json::kLenient);
  std::string usage;
  rd.Str("usage", &usage);
  if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
  // Every caller names what it needs the secret for; a blank usage would pass any secret.
  if (text::TrimSpace(usage).empty()) return httpx::WriteError(w, 400, "usage is required");
  // The service token serves the field services only: the keys they install on readers and
  // cards. What the back end itself uses (the HTTPS key, the backup and archive passwords) is
  // resolved inside it and never handed out.
  if (!FieldServiceUsage(usage)) {
    Json details = Json::object();
    details["usage"] = usage;
    details["actor"] = p.actor_name;
    Emit({"secret_resolve_failed", "failed", "Секрет не выдаётся полевым сервисам", "", "", ref, "",
          json::Write(details)});
    return httpx::WriteError(w, 403, "permission denied");
  }
  Result<std::string> value = Resolve({ref, usage, p.actor_name});
  if (!value.ok()) return httpx::WriteBadRequest(w, value.status());
  Result<SecretMeta> m = GetMeta(ref);
  if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
  Json out = Json::object();
  out["value"] = *value;
  out["secret"] = MetaJSON(*m);
  httpx::WriteJSON(w, 200, out);
}

void Server::HandleValidate(http::ResponseWriter& w, http::Request& r) const {
  Result<SecretMeta> m = GetMeta(RefOf(r));
  if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
  Json out = Json::object();
  out["ok"] = true;
  out["secret"] = MetaJSON(*m);
  httpx::WriteJSON(w, 200, out);
}

void Server::HandleRead(http::ResponseWriter& w, http::Request& r) const {
  Result<SecretMeta> m = GetMeta(RefOf(r));
  if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
  WriteMeta(w, 200, *m);
}

void Server::HandleUpdate(http::ResponseWriter& w, http::Request& r) const {
  const Principal& p = CallerOf(r);
  if (!HasLevel(p, kFull)) return httpx::WriteError(w, 403, "permission denied");
  SecretInput in;
  if (Status st = DecodeInput(r, &in); !st.ok()) return httpx::WriteBadRequest(w, st);
  Result<SecretMeta> m = Update(RefOf(r), in);
  if (!m.ok()) return httpx::WriteBadRequest(w, m.status());
  Emit({"secret_updated", "ok", "Обновлен секрет", p.actor_id, p.actor_name, m->ref, m->name, ""});
  WriteMeta(w, 200, *m);
}

void Server::HandleDelete(http::ResponseWriter& w, http::Request& r) const {
  const Principal& p = CallerOf(r);
  if (!HasLevel(p, kFull)) return httpx::WriteError(w, 403, "permission denied");
  Result<SecretMeta> m = Delete(RefOf(r));
  if (!m.ok()) return httpx::WriteBadRequest(w, m.status());
  Emit({"secret_deleted", "ok", "Удален секрет", p.actor_id, p.actor_name, m->ref, m->name, ""});
  Json out = Json::object();
  out["ok"] = true;
  httpx::WriteJSON(w, 200, out);
}

}  // namespace acs::securitystore
