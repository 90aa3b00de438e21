// The backup API under "/api/hw/api/v1/backup" (full path).
#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::backupruntime {
namespace {

using json::Json;

constexpr std::string_view kPrefix = "/api/hw/api/v1/backup";

Json Tree(const std::string& text) {
  Result<Json> j = json::ParseFirst(text);
  return j.ok() ? *j : Json::object();
}

Json FileTree(const BackupFile& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["sizeBytes"] = f.size_bytes;
  j["modifiedAt"] = f.modified_at;
  if (!f.created_at.empty()) j["createdAt"] = f.created_at;
  if (f.include_events) j["includeEvents"] = true;
  if (f.include_secrets) j["includeSecrets"] = true;
  if (!f.app_version.empty()) j["appVersion"] = f.app_version;
  if (f.encrypted) j["encrypted"] = true;
  if (!f.password_secret_ref.empty()) j["passwordSecretRef"] = f.password_secret_ref;
  return j;
}

}  // namespace

std::vector<std::string> Manager::RoutePatterns() {
  return {"/api/hw/api/v1/backup", "/api/hw/api/v1/backup/"};
}

void Manager::Handle(http::ResponseWriter& w, http::Request& r,
                     const std::function<bool(const http::Request&)>& may_replace_operators) {
  std::string_view p = r.path;
  if (p.starts_with(kPrefix)) p.remove_prefix(kPrefix.size());
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const std::string sub(p);
  if (r.method == "GET" && sub.empty()) {
    Result<Settings> s = CurrentSettings();
    if (!s.ok()) return httpx::WriteError(w, 500, s.status().message());
    Result<std::vector<BackupFile>> files = ListFiles();
    if (!files.ok()) return httpx::WriteError(w, 500, files.status().message());
    Json list = Json::array();
    for (const BackupFile& f : *files) list.push_back(FileTree(f));
    Json out = Json::object();
    out["settings"] = Tree(SettingsJSON(*s));
    out["files"] = std::move(list);
    return httpx::WriteJSON(w, 200, out);
  }
  if (r.method == "PUT" && sub == "settings") {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok())
      return httpx::WriteError(w, 400, st.message());
    json::ObjectReader rd(body, json::kLenient);
    UpdateSettingsRequest req;
    rd.OptBool("autoBackupEnabled", &req.auto_backup_enabled);
    rd.OptBool("includeEvents", &req.include_events);
    rd.OptBool("includeSecrets", &req.include_secrets);
    rd.OptStr("backupDir", &req.backup_dir);
    rd.OptInt("keepLast", &req.keep_last);
    rd.OptStr("startTime", &req.start_time);
    rd.OptStr("passwordSecretRef", &req.password_secret_ref);
    if (Status st = rd.Finish(); !st.ok()) return httpx::WriteError(w, 400, st.message());
    Result<Settings> s = UpdateSettings(req);
    if (!s.ok()) return httpx::WriteError(w, 400, s.status().message());
    return httpx::WriteJSON(w, 200, Tree(SettingsJSON(*s)));
  }
  if (r.method == "POST" && sub == "run") {
    // The body is optional: an absent or unreadable one names no password secret.
    std::string ref;
    Json body;
    if (httpx::DecodeJSON(r, &body).ok()) {
      json::ObjectReader rd(body, json::kLenient);
      rd.Str("passwordSecretRef", &ref);
      if (!rd.Finish().ok()) ref.clear();
    }
    Result<BackupFile> f = RunNow(text::TrimSpace(ref));
    if (!f.ok()) return httpx::WriteError(w, 400, f.status().message());
    return httpx::WriteJSON(w, 200, FileTree(*f));
  }
  if (r.method == "POST" && sub == "restore") {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok())
      return httpx::WriteError(w, 400, st.message());
    json::ObjectReader rd(body, json::kLenient);
    std::string name, ref, password;
    rd.Str("name", &name);
    rd.Str("passwordSecretRef", &ref);
    rd.Str("password", &password);
    if (Status st = rd.Finish(); !st.ok()) return httpx::WriteError(w, 400, st.message());
    const bool operators_ok = may_replace_operators ? may_replace_operators(r) : false;
    Result<RestoreResult> res =
        Restore(text::TrimSpace(name), text::TrimSpace(ref), password, operators_ok);
    // A restore while another one runs (or has closed the stores) is a conflict, not bad input.
    if (!res.ok()) {
      const bool busy = res.status().code() == StatusCode::kAlreadyExists;
      return httpx::WriteError(w, busy ? 409 : 400, res.status().message());
    }
    Json out = Json::object();
    out["ok"] = res->ok;
    out["restartRequested"] = res->restart_requested;
    return httpx::WriteJSON(w, 200, out);
  }
  httpx::WriteError(w, 404, "not found");
}

}  // namespace acs::backupruntime
