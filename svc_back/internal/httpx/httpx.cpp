/*
 * Helpers around HTTP handlers: error replies for a failed journal record, prefix handling for
 * mounted handlers, a router over full paths, and environment defaults.
 */
#include "svc_back/internal/httpx/httpx.h"

#include <cstdlib>

#include "common/json/json.h"

namespace acs::httpx {

// Full storage is recognised from the status message and gets 507 with a code; other failures get
// 500.
void WriteAuditFailure(http::ResponseWriter& w, const Status& st) {
  if (IsStorageFull(st.message())) {
    WriteJSON(w, 507,
              json::Json{{"error", std::string(kAuditStorageFullText)},
                         {"code", std::string(httpjson::kStorageFullCode)}});
    return;
  }
  WriteError(w, 500, "change stored, but its journal record failed: " + st.message());
}

http::Handler StripPrefix(std::string prefix, http::Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    if (!r.path.starts_with(prefix)) {
      next(w, r);
      return;
    }
    // With prefix "/api", "/api/x" becomes "/x" and "/api" becomes "/". Other paths go on
    // unchanged.
    http::Request copy = r.WithPath(r.path.size() > prefix.size() ? r.path.substr(prefix.size())
                                                                  : std::string(1, '/'));
    // Nested prefixes add up: "/api" and then "/v1" give "/api/v1".
    copy.mount_prefix = r.mount_prefix + prefix;
    next(w, copy);
  };
}

std::shared_ptr<const http::Mux> FullPathRouter(std::string_view prefix,
                                                std::vector<FullPathRoute> routes) {
  auto mux = std::make_shared<http::Mux>();
  const http::Handler not_found = httpjson::ErrorAnswer(404, "not found");
  // A known path with the wrong method gets the same 404 as an unknown one.
  mux->SetMethodNotAllowed(not_found);
  http::RouteOptions options;
  options.trailing_slash = true;
  for (FullPathRoute& route : routes) {
    mux->Handle(route.method + " " + std::string(prefix) + route.sub, std::move(route.handler),
                options);
  }
  mux->Handle("/", not_found);
  return mux;
}

// A variable set to an empty string counts as unset.
std::string EnvOrDefault(const char* name, std::string def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  return v;
}

}  // namespace acs::httpx
