#include "svc_back/internal/httpx/httpx.h"

#include <cstdlib>

#include "common/json/json.h"

namespace acs::httpx {

void WriteJSON(http::ResponseWriter& w, int status, const json::Json& value) {
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  auto text = json::TryWrite(value);
  if (!text.ok()) return;
  text->push_back('\n');
  w.Write(*text);
}

void WriteError(http::ResponseWriter& w, int status, const std::string& message) {
  json::Json body = json::Json::object();
  body["error"] = message;
  WriteJSON(w, status, body);
}

void WriteAuditFailure(http::ResponseWriter& w, const Status& st) {
  WriteError(w, 500, "change stored, but its journal record failed: " + st.message());
}

Status DecodeJSON(http::Request& r, json::Json* out) {
  ACS_ASSIGN_OR_RETURN(std::string body, r.ReadBody(http::kDefaultBodyLimit));
  ACS_ASSIGN_OR_RETURN(*out, json::ParseBody(body));
  return Status::Ok();
}

http::Handler StripPrefix(std::string prefix, http::Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!r.path.starts_with(prefix)) {
      next(w, r);
      return;
    }
    http::Request copy =
        r.WithPath(r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : std::string(1, '/'));
    copy.mount_prefix = r.mount_prefix + prefix;
    next(w, copy);
  };
}

std::string EnvOrDefault(const char* name, std::string def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

}  // namespace acs::httpx
