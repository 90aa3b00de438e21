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

namespace acs::back {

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
// referrer, no framing by other sites, and for the web application under "/app/" a content
// policy that admits only its own scripts, styles and connections.
http::Handler WithSecurityHeaders(http::Handler next);

}  // namespace acs::back
