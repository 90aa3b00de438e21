// The HTTP API of the secret store, mounted under "/api/security" (the prefix is removed before
// these handlers see the path). Every route needs a principal at level "read"; creating needs
// "add", changing and deleting "full"; only a field service with the service token resolves,
// always for a named usage and only for the usages of the field services (secure-channel and card
// keys). The field service may also add the one kind of secret it makes
// itself: a secure-channel key ("osdp_scbk", usable only as such) it installs on a device.
#include <map>

#include "common/http/mux.h"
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

}  // namespace

std::vector<std::string> Server::RoutePatterns() { return {"/api/v1/secrets", "/api/v1/secrets/"}; }

http::Handler Server::Handler() const {
  auto mux = std::make_shared<http::Mux>();
  auto guarded = [this](bool collection) {
    return [this, collection](http::ResponseWriter& w, http::Request& r) {
      std::optional<Principal> p = principal_fn_ ? principal_fn_(r) : std::nullopt;
      if (!p) return httpx::WriteError(w, 401, "permission denied");
      if (!HasLevel(*p, kRead)) return httpx::WriteError(w, 403, "permission denied");
      if (collection) {
        HandleCollection(w, r, *p);
      } else {
        HandleOne(w, r, *p);
      }
    };
  };
  mux->Handle("/api/v1/secrets", guarded(true));
  mux->Handle("/api/v1/secrets/", guarded(false));
  return http::SharedMuxHandler(mux);
}

void Server::HandleCollection(http::ResponseWriter& w, http::Request& r, const Principal& p) const {
  if (r.method == "GET") {
    Result<std::vector<SecretMeta>> list = List(text::TrimSpace(r.Query("usage")));
    if (!list.ok()) return httpx::WriteError(w, 500, list.status().message());
    Json items = nullptr;
    if (!list->empty()) {
      items = Json::array();
      for (const SecretMeta& m : *list) items.push_back(MetaJSON(m));
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    return httpx::WriteJSON(w, 200, out);
  }
  if (r.method == "POST") {
    // A field service adds only the secure-channel keys it installs on its devices.
    if (!HasLevel(p, kAdd) && !p.service) return httpx::WriteError(w, 403, "permission denied");
    SecretInput in;
    if (Status st = DecodeInput(r, &in); !st.ok()) return httpx::WriteError(w, 400, st.message());
    if (!HasLevel(p, kAdd) &&
        (text::TrimSpace(in.material_type) != "osdp_scbk" || !in.usages ||
         NormalizeUsages(*in.usages) != std::vector<std::string>{"osdp_scbk"})) {
      return httpx::WriteError(w, 403, "permission denied");
    }
    Result<SecretMeta> m = Create(in);
    if (!m.ok()) return httpx::WriteError(w, 400, m.status().message());
    Json details = Json::object();
    details["materialType"] = m->material_type;
    details["usages"] = m->usages;
    Emit({"secret_created", "ok", "Создан секрет", p.actor_id, p.actor_name, m->ref, m->name,
          json::Write(details)});
    return WriteMeta(w, 201, *m);
  }
  httpx::WriteError(w, 405, "method not allowed");
}

void Server::HandleOne(http::ResponseWriter& w, http::Request& r, const Principal& p) const {
  constexpr std::string_view kPrefix = "/api/v1/secrets/";
  std::string_view rest = std::string_view(r.path).substr(std::min(r.path.size(), kPrefix.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return httpx::WriteError(w, 400, "secret ref is required");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    parts.emplace_back(rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string ref = text::TrimSpace(parts[0]);
  if (parts.size() == 2 && parts[1] == "resolve") {
    if (r.method != "POST") return httpx::WriteError(w, 405, "method not allowed");
    if (!p.service) return httpx::WriteError(w, 403, "permission denied");
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok())
      return httpx::WriteError(w, 400, st.message());
    json::ObjectReader rd(body, json::kLenient);
    std::string usage;
    rd.Str("usage", &usage);
    if (Status st = rd.Finish(); !st.ok()) return httpx::WriteError(w, 400, st.message());
    // Every caller names what it needs the secret for; a blank usage would pass any secret.
    if (text::TrimSpace(usage).empty()) return httpx::WriteError(w, 400, "usage is required");
    // The service token serves the field services only: the keys they install on readers and
    // cards. What the back end itself uses (the HTTPS key, the backup and archive passwords) is
    // resolved inside it and never handed out.
    if (!FieldServiceUsage(usage)) {
      Json details = Json::object();
      details["usage"] = usage;
      details["actor"] = p.actor_name;
      Emit({"secret_resolve_failed", "failed", "Секрет не выдаётся полевым сервисам", "", "", ref,
            "", json::Write(details)});
      return httpx::WriteError(w, 403, "permission denied");
    }
    Result<std::string> value = Resolve({ref, usage, p.actor_name});
    if (!value.ok()) return httpx::WriteError(w, 400, value.status().message());
    Result<SecretMeta> m = GetMeta(ref);
    if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
    Json out = Json::object();
    out["value"] = *value;
    out["secret"] = MetaJSON(*m);
    return httpx::WriteJSON(w, 200, out);
  }
  if (parts.size() == 2 && parts[1] == "validate") {
    if (r.method != "POST") return httpx::WriteError(w, 405, "method not allowed");
    Result<SecretMeta> m = GetMeta(ref);
    if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
    Json out = Json::object();
    out["ok"] = true;
    out["secret"] = MetaJSON(*m);
    return httpx::WriteJSON(w, 200, out);
  }
  if (parts.size() != 1) return httpx::WriteError(w, 404, "not found");
  if (r.method == "GET") {
    Result<SecretMeta> m = GetMeta(ref);
    if (!m.ok()) return httpx::WriteError(w, 404, m.status().message());
    return WriteMeta(w, 200, *m);
  }
  if (r.method == "PATCH") {
    if (!HasLevel(p, kFull)) return httpx::WriteError(w, 403, "permission denied");
    SecretInput in;
    if (Status st = DecodeInput(r, &in); !st.ok()) return httpx::WriteError(w, 400, st.message());
    Result<SecretMeta> m = Update(ref, in);
    if (!m.ok()) return httpx::WriteError(w, 400, m.status().message());
    Emit(
        {"secret_updated", "ok", "Обновлен секрет", p.actor_id, p.actor_name, m->ref, m->name, ""});
    return WriteMeta(w, 200, *m);
  }
  if (r.method == "DELETE") {
    if (!HasLevel(p, kFull)) return httpx::WriteError(w, 403, "permission denied");
    Result<SecretMeta> m = Delete(ref);
    if (!m.ok()) return httpx::WriteError(w, 400, m.status().message());
    Emit({"secret_deleted", "ok", "Удален секрет", p.actor_id, p.actor_name, m->ref, m->name, ""});
    Json out = Json::object();
    out["ok"] = true;
    return httpx::WriteJSON(w, 200, out);
  }
  httpx::WriteError(w, 405, "method not allowed");
}

}  // namespace acs::securitystore
