// The backup API under "/api/hw/api/v1/backup" (full path).
#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::backupruntime {
namespace {

using json::Json;

// The same path is spelled out in RoutePatterns below and in SubPath of the audit wrapper; the
// three must change together, or requests miss their routes or their journal records.
constexpr std::string_view kPrefix = "/api/hw/api/v1/backup";

// Turns JSON text into a tree that can be placed in a response. Text that does not parse becomes
// an empty object, so the response keeps its shape.
Json Tree(const std::string& text) {
  Result<Json> j = json::ParseFirst(text);
  return j.ok() ? *j : Json::object();
}

// Used for the file list and for the answer to a manual run. False flags and empty strings are
// left out, so a reader must take a missing field as false or unknown.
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

namespace {

using MayReplaceOperators = std::function<bool(const http::Request&)>;
// The caller's `may_replace_operators` of Handle, for the restore route.
constexpr std::string_view kMayReplaceKey = "backupruntime.may_replace_operators";

}  // namespace

// The routes are built without knowing this call's predicate, so it travels with the request in
// its memo. It has to be stored before ServeHTTP, because the restore route looks it up while it
// runs.
void Manager::Handle(http::ResponseWriter& w, http::Request& r,
                     const MayReplaceOperators& may_replace_operators) {
  r.memo->Set<MayReplaceOperators>(
      std::string(kMayReplaceKey),
      std::make_shared<const MayReplaceOperators>(may_replace_operators));
  router_->ServeHTTP(w, r);
}

// Every path or method without a route is answered 404 {"error": "not found"}.
std::shared_ptr<const http::Mux> Manager::BuildRouter() {
  std::vector<httpx::FullPathRoute> routes;
  // `sub` is the path after the prefix, and an empty one is the backup path itself. The handlers
  // capture a bare `this`, so the router must not be used once the manager is gone.
  auto route = [&](const char* method, const char* sub, http::Handler h) {
    routes.push_back({method, sub, std::move(h)});
  };
  route("GET", "", [this](http::ResponseWriter& w, http::Request&) {
    // Settings and files are both read before anything is written, so a failure of either gives a
    // clean server error instead of half an answer.
    Result<Settings> s = CurrentSettings();
    if (!s.ok()) return httpx::WriteServerError(w, s.status());
    Result<std::vector<BackupFile>> files = ListFiles();
    if (!files.ok()) return httpx::WriteServerError(w, files.status());
    Json list = Json::array();
    for (const BackupFile& f : *files) list.push_back(FileTree(f));
    Json out = Json::object();
    out["settings"] = Tree(SettingsJSON(*s));
    out["files"] = std::move(list);
    httpx::WriteJSON(w, 200, out);
  });
  route("PUT", "/settings", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
    json::ObjectReader rd(body, json::kLenient);
    UpdateSettingsRequest req;
    rd.OptBool("autoBackupEnabled", &req.auto_backup_enabled);
    rd.OptBool("includeEvents", &req.include_events);
    rd.OptBool("includeSecrets", &req.include_secrets);
    rd.OptStr("backupDir", &req.backup_dir);
    rd.OptInt("keepLast", &req.keep_last);
    rd.OptStr("startTime", &req.start_time);
    rd.OptStr("passwordSecretRef", &req.password_secret_ref);
    // Finish reports the errors of all the reads above, so it must pass before the request is
    // applied; a malformed field changes no setting.
    if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
    Result<Settings> s = UpdateSettings(req);
    // Every refusal by UpdateSettings is answered as bad input, whereas a failed read of the
    // settings in the GET route is a server error.
    if (!s.ok()) return httpx::WriteBadRequest(w, s.status());
    httpx::WriteJSON(w, 200, Tree(SettingsJSON(*s)));
  });
  route("POST", "/run", [this](http::ResponseWriter& w, http::Request& r) {
    // The body is optional: an absent or unreadable one names no password secret.
    std::string ref;
    Json body;
    if (httpx::DecodeJSON(r, &body).ok()) {
      json::ObjectReader rd(body, json::kLenient);
      rd.Str("passwordSecretRef", &ref);
      // A failed read may already have filled the string, so it is cleared; the run then goes on
      // as if no body had been sent.
      if (!rd.Finish().ok()) ref.clear();
    }
    Result<BackupFile> f = RunNow(text::TrimSpace(ref));
    if (!f.ok()) return httpx::WriteBadRequest(w, f.status());
    httpx::WriteJSON(w, 200, FileTree(*f));
  });
  route("POST", "/restore", [this](http::ResponseWriter& w, http::Request& r) {
    Json body;
    if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
    json::ObjectReader rd(body, json::kLenient);
    std::string name, ref, password;
    rd.Str("name", &name);
    rd.Str("passwordSecretRef", &ref);
    rd.Str("password", &password);
    if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
    auto may_replace_operators = r.memo->Get<MayReplaceOperators>(kMayReplaceKey);
    // A missing memo entry and an empty function both mean "no": operators may be replaced only
    // when the caller supplied a predicate and it returned true for this request.
    const bool operators_ok =
        may_replace_operators && *may_replace_operators ? (*may_replace_operators)(r) : false;
    // The name and the secret reference are trimmed, but the password is passed on exactly as
    // typed, since spaces can be part of it.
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
    httpx::WriteJSON(w, 200, out);
  });
  return httpx::FullPathRouter(kPrefix, std::move(routes));
}

}  // namespace acs::backupruntime
