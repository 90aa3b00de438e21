// The HTTP front of tolm-server: one router that sends each path to "/health", the catch-all
// redirect, the web application, or a module API behind its guard with the module's prefix
// stripped. Built once at start-up, before anything listens, and not changed afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"

namespace acs::tolm_server {

// Answers 200 "ok\n" as text/plain with the build headers, for every method.
void HealthHandler(http::ResponseWriter& w, http::Request& r);

// What keeps the back end from doing its work although it answers (the journal cannot append), or
// nullopt when nothing does.
using HealthProblem = std::function<std::optional<std::string>()>;

// HealthHandler, except that while `problem` names one the answer is 503 "degraded: <problem>\n".
// The supervisor takes that answer as alive (a restart would not mend a full disk, and what could
// not be journaled waits at the broker), a monitor as not healthy.
http::Handler HealthHandlerWith(HealthProblem problem);

// While `closed()` is true (the stores are closed for the restart after a restore) every request
// is answered 503 at once, so that nothing serves from a closed store and a supervisor sees the
// back end as not ready: "/health" with the text "unavailable: <reason>\n", every other path with
// a JSON error, and a restore 409 "a restore is already running" as while the first one runs.
// Otherwise the request goes to `next`.
http::Handler UnavailableWhileStoresClosed(std::function<bool()> closed, http::Handler next);

// Answers 308 with Location "/app/".
void CatchAllRedirect(http::ResponseWriter& w, http::Request& r);

// Wraps a handler in a guard (or returns it unchanged when the server runs without one).
using GuardFn = std::function<http::Handler(http::Handler next)>;

// One module API under "/api/<name>": requests under `prefix` + "/" pass `guard` (none when
// empty) with the full path, then reach `handler` with the prefix stripped.
struct ModuleMount {
  std::string prefix;  // "/api/hw"
  GuardFn guard;
  http::Handler handler;
  // Extra exact or subtree patterns served by the same chain (e.g. the access-runtime condition
  // routes); each is mounted with its own guard instance.
  std::vector<std::string> extra_patterns;
};

// A route that keeps its full path (backup and HTTPS endpoints under /api/hw/api/v1/).
struct FullPathMount {
  std::vector<std::string> patterns;
  GuardFn guard;
  http::Handler handler;
};

struct FrontRoutes {
  std::vector<ModuleMount> modules;
  std::vector<FullPathMount> full_path;
  // Registers the web application and live-stream routes on the router.
  std::function<void(http::Mux&)> register_web;
  // Reported by "/health" (none when unset).
  HealthProblem health_problem;
};

// Builds the router of the front.
void BuildFront(http::Mux& mux, const FrontRoutes& routes);

// Puts the standard security headers on every answer of `next`: no content sniffing, no
// referrer, no framing by other sites, for the web application under "/app/" a content policy
// that admits only its own scripts, styles and connections, and on HTTPS answers
// Strict-Transport-Security (one day).
http::Handler WithSecurityHeaders(http::Handler next);

// While HTTPS serves (`https_port` gives its port, 0 when it does not), plain HTTP is for loopback
// callers and the service token only (the field services): from another host, a sign-in or a
// request that carries `session_cookie` is refused 403 with a message naming the HTTPS address
// (the password and the session would cross the network in the clear), and a read of the web
// application (GET or HEAD outside "/api/", "/sse/" and "/health") is redirected 308 to the same
// path on the HTTPS address. Everything else passes to `next`.
http::Handler HttpsForOtherHosts(std::function<int()> https_port, std::string session_cookie,
                                 std::function<bool(const http::Request&)> service_caller,
                                 http::Handler next);

// The paths (as the front routes them) whose handlers take a multipart/form-data upload.
std::vector<std::string> UploadPaths();

// Puts the rules of http::CheckWriteRules in front of `next`: a body must be declared
// application/json (multipart/form-data on the upload paths), else 415; a state-changing request
// that carries `session_cookie` and names another origin (Origin, Sec-Fetch-Site) is refused 403.
// Requests for which `service_caller` holds (the service token) pass untouched.
http::Handler GuardBrowserWrites(std::string session_cookie,
                                 std::function<bool(const http::Request&)> service_caller,
                                 http::Handler next);

}  // namespace acs::tolm_server
