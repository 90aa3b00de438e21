/*
 * Builds the server's router and the handlers that can stand in front of it. BuildFront registers
 * health, the catch-all redirect, the web application and the module APIs, while each wrapper
 * returns a handler that adds headers, answers by itself or passes the request to next. Conditions
 * that change while the server runs, such as closed stores, the HTTPS port or a health problem,
 * come in as functions asked when a request arrives, so nothing has to be rebuilt when they
 * change.
 */
#include "svc_back/cmd/tolm-server/front.h"

#include "common/http/site_rules.h"
#include "common/httpjson/httpjson.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::tolm_server {

namespace {

void WriteHealth(http::ResponseWriter& w, const std::optional<std::string>& problem) {
  const buildinfo::Info info = buildinfo::Current();
  if (!info.build_version.empty()) w.headers().Set("X-VLX-Build-Version", info.build_version);
  if (!info.git_sha.empty()) w.headers().Set("X-VLX-Git-Sha", info.git_sha);
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(problem ? 503 : 200);
  (void)w.Write(problem ? "degraded: " + *problem + "\n"
                        : std::string("ok\n"));  // fails only when the client is gone
}

}  // namespace

void HealthHandler(http::ResponseWriter& w, http::Request&) { WriteHealth(w, std::nullopt); }

http::Handler HealthHandlerWith(HealthProblem problem) {
  return [problem = std::move(problem)](http::ResponseWriter& w, http::Request&) {
    // An unset problem counts as none; calling an empty function would throw.
    WriteHealth(w, problem ? problem() : std::nullopt);
  };
}

http::Handler UnavailableWhileStoresClosed(std::function<bool()> closed, http::Handler next) {
  return [closed = std::move(closed), next = std::move(next)](http::ResponseWriter& w,
                                                              http::Request& r) {
    if (!closed || !closed()) return next(w, r);
    constexpr const char* kReason = "the stores are closed; the back end restarts after a restore";
    // The stores are closed only by a restore: a further restore is the same conflict as one
    // made while the first still runs.
    using backupruntime::Manager;
    // Tested before the general 503, and with a trailing slash as well, so that both spellings of
    // the route get the conflict.
    if (r.path == Manager::kRestoreRoute || r.path == std::string(Manager::kRestoreRoute) + "/")
      return httpx::WriteError(w, 409, Manager::kRestoreRunning);
    if (r.path != "/health") return httpx::WriteError(w, 503, kReason);
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    (void)w.Write(std::string("unavailable: ") + kReason + "\n");
  };
}

void CatchAllRedirect(http::ResponseWriter& w, http::Request& r) {
  http::Redirect(w, r, "/app/", 308);
}

namespace {

// Each call makes a new guard instance around its own copy of the handler.
http::Handler Guarded(const GuardFn& guard, http::Handler next) {
  return guard ? guard(std::move(next)) : next;
}

}  // namespace

void BuildFront(http::Mux& mux, const FrontRoutes& routes) {
  mux.Handle("/health", HealthHandlerWith(routes.health_problem));
  mux.Handle("/", CatchAllRedirect);
  if (routes.register_web) routes.register_web(mux);
  for (const ModuleMount& m : routes.modules) {
    // The prefix is stripped inside the guard, so the guard still sees the full path. One stripped
    // handler serves the extra patterns and the prefix alike.
    http::Handler stripped = httpx::StripPrefix(m.prefix, m.handler);
    for (const std::string& p : m.extra_patterns) mux.Handle(p, Guarded(m.guard, stripped));
    mux.Handle(m.prefix + "/", Guarded(m.guard, stripped));
  }
  for (const FullPathMount& m : routes.full_path) {
    for (const std::string& p : m.patterns) mux.Handle(p, Guarded(m.guard, m.handler));
  }
}

http::Handler WithSecurityHeaders(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before next runs, because next may write the whole answer.
    http::Headers& h = w.headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Frame-Options", "DENY");
    // Browsers heed this header only over HTTPS.
    if (r.tls) h.Set("Strict-Transport-Security", "max-age=86400");
    // The exact path and the slash are tested apart so that a path such as /apple does not get the
    // application's policy.
    if (r.path == "/app" || r.path.starts_with("/app/")) {
      h.Set("Content-Security-Policy",
            "default-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
            "frame-ancestors 'none'");
    } else {
      h.Set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    next(w, r);
  };
}

// The order of the tests matters: TLS, loopback, HTTPS off and the service token go straight to
// next, and the refusal comes before the redirect, so a page request with a session cookie gets
// 403 and not 308.
http::Handler HttpsForOtherHosts(std::function<int()> https_port, std::string session_cookie,
                                 std::function<bool(const http::Request&)> service_caller,
                                 http::Handler next) {
  return [https_port = std::move(https_port), session_cookie = std::move(session_cookie),
          service_caller = std::move(service_caller),
          next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.tls || http::IsLoopbackPeer(r.remote_addr)) return next(w, r);
    const int port = https_port ? https_port() : 0;
    if (port == 0 || (service_caller && service_caller(r))) return next(w, r);
    // The port of the plain address is replaced: a Host ending in :8080 leads to an origin ending
    // in :8443 when HTTPS serves there.
    std::string host = http::HostWithoutPort(r.host);
    if (host.empty()) host = "localhost";
    // A colon left after the port is gone means an IPv6 address, which a URL takes only in
    // brackets.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string origin = "https://" + host + ":" + std::to_string(port);
    const std::string path = http::CleanRequestPath(r.path);
    const auto cookie = r.Cookie(session_cookie);
    const bool sign_in = path == "/api/auth/api/v1/login" || path == "/api/auth/api/v1/login/";
    // An empty cookie counts as no session.
    if (sign_in || (cookie && !cookie->empty())) {
      return httpx::WriteError(w, 403,
                               "HTTPS is enabled: sign in at " + origin +
                                   "/app/ (plain HTTP would carry the password and the session "
                                   "in the clear)");
    }
    // What is excluded here goes on to next over plain HTTP, such as an API read without a
    // session.
    const bool app = path != "/health" && !path.starts_with("/api/") && path != "/api" &&
                     !path.starts_with("/sse/") && path != "/sse";
    if (app && (r.method == "GET" || r.method == "HEAD")) {
      const std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
      return http::Redirect(w, r, origin + http::EscapePath(r.path) + query, 308);
    }
    next(w, r);
  };
}

std::vector<std::string> UploadPaths() {
  return {"/api/hw/api/v1/firmware", "/api/journal/api/v1/journal/archive/sessions"};
}

http::Handler GuardBrowserWrites(std::string session_cookie,
                                 std::function<bool(const http::Request&)> service_caller,
                                 http::Handler next) {
  // Only fills in the rules; the checks themselves run in GuardWrites.
  http::WriteRules rules;
  rules.upload_paths = UploadPaths();
  rules.credentials_cookie = std::move(session_cookie);
  return httpjson::GuardWrites(std::move(rules), std::move(service_caller), std::move(next));
}

}  // namespace acs::tolm_server
