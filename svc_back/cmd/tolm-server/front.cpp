#include "svc_back/cmd/tolm-server/front.h"

#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::back {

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

http::Handler Guarded(const GuardFn& guard, http::Handler next) {
  return guard ? guard(std::move(next)) : next;
}

}  // namespace

void BuildFront(http::Mux& mux, const FrontRoutes& routes) {
  mux.Handle("/health", HealthHandlerWith(routes.health_problem));
  mux.Handle("/", CatchAllRedirect);
  if (routes.register_web) routes.register_web(mux);
  for (const ModuleMount& m : routes.modules) {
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
    http::Headers& h = w.headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Frame-Options", "DENY");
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

}  // namespace acs::back
