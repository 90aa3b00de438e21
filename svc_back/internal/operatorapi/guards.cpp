// Request guards, the password-change gate and principal resolution.
#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"

namespace acs::operatorapi {

// The whole path must match after trimming: "/api/v1/login/" with a trailing slash is not public.
bool Server::IsPublicPath(std::string_view path) {
  std::string p = acs::text::TrimSpace(path);
  return p == "/api/v1/login" || p == "/api/v1/me" || p == "/api/v1/logout" || p == "/health";
}

// Paths outside /api/ pass, apart from the streams. Under /api/ the path is reduced before
// comparison: "/api/auth/api/v1/me/" loses the 9-character prefix "/api/auth", then the trailing
// slash, and matches "/api/v1/me".
bool Server::PasswordChangeAllowedPath(std::string_view path) {
  // The live streams carry what the API does: an account held at the gate gets neither.
  const std::string routed = http::CleanRequestPath(path);
  if (routed == "/sse" || routed.starts_with("/sse/")) return false;
  if (path.substr(0, 5) != "/api/") return true;
  if (path.substr(0, 9) == "/api/auth") path.remove_prefix(9);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == "/api/v1/me" || path == "/api/v1/login" || path == "/api/v1/logout" ||
         path == "/api/v1/me/password";
}

bool Server::ServiceTokenMatches(std::string_view value) const {
  // With no token configured, no header value can match.
  if (service_token_.empty()) return false;
  std::string got = acs::text::TrimSpace(value);
  if (got.empty()) return false;
  return ConstantTimeEqual(got, service_token_);
}

bool Server::ValidServiceToken(const http::Request& r) const {
  return ServiceTokenMatches(r.headers.Get(kServiceTokenHeader));
}

// Null means anonymous: no cookie, a blank one, or a session that did not resolve.
std::shared_ptr<const Principal> Server::PrincipalFromRequest(const http::Request& r) {
  // Resolved once per request: the gate, the guard and the handler share the answer.
  using Resolved = std::shared_ptr<const Principal>;
  constexpr std::string_view kMemoKey = "operatorapi.principal";
  if (r.memo) {
    // A remembered null principal still counts as known, because the memo returns a pointer to the
    // stored answer; an anonymous request is not looked up again.
    if (auto known = r.memo->Get<Resolved>(kMemoKey)) return *known;
  }
  Resolved out;
  auto cookie = r.Cookie(kSessionCookie);
  std::string token = cookie ? acs::text::TrimSpace(*cookie) : "";
  if (!token.empty()) {
    // A non-blank background poll header makes ResolveSession run with touch off.
    bool touch = acs::text::TrimSpace(r.headers.Get(kBackgroundPollHeader)).empty();
    auto p = ResolveSession(token, touch);
    if (p.ok()) out = std::move(p).value();
  }
  if (r.memo) r.memo->Set(std::string(kMemoKey), std::make_shared<const Resolved>(out));
  return out;
}

journalapi::Actor Server::ActorFromRequest(const http::Request& r) {
  auto p = PrincipalFromRequest(r);
  // An anonymous request gives a default-constructed actor.
  if (!p) return {};
  return {"operator", std::to_string(p->op.id), p->op.login};
}

// Requirements are worked out first, and a deny or an invalid one ends the request even for a
// valid service token. Only then come the token, the principal (401) and the permission check
// (403).
Wrapper Server::RequireResolved(std::vector<RequirementResolver> resolvers) {
  return [this, resolvers = std::move(resolvers)](http::Handler next) -> http::Handler {
    // The resolvers are copied, not moved, so one wrapper can be applied to several handlers. The
    // raw this means that the Server must outlive them.
    return [this, resolvers, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (IsPublicPath(r.path)) return next(w, r);
      std::vector<Requirement> reqs;
      reqs.reserve(resolvers.size());
      for (const auto& resolve : resolvers) {
        if (resolve) reqs.push_back(resolve(r));
      }
      for (const auto& req : reqs) {
        if (req.deny) return WriteError(w, 403, "permission denied");
        if (!req.invalid.empty()) return WriteError(w, 400, req.invalid);
      }
      if (ValidServiceToken(r)) return next(w, r);
      auto p = PrincipalFromRequest(r);
      if (!p) return WriteError(w, 401, "authentication required");
      for (const auto& req : reqs) {
        if (!req.SatisfiedBy(p->permissions)) return WriteError(w, 403, "permission denied");
      }
      next(w, r);
    };
  };
}

// All keys must be held. Empty keys are skipped, so a list without any real key asks only for a
// signed-in operator.
Wrapper Server::Require(std::vector<std::string> keys) {
  return [this, keys = std::move(keys)](http::Handler next) -> http::Handler {
    return [this, keys, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (IsPublicPath(r.path) || ValidServiceToken(r)) return next(w, r);
      auto p = PrincipalFromRequest(r);
      if (!p) return WriteError(w, 401, "authentication required");
      for (const auto& key : keys) {
        if (key.empty()) continue;
        if (!HasPermission(p->permissions, key)) return WriteError(w, 403, "permission denied");
      }
      next(w, r);
    };
  };
}

http::Handler Server::PasswordChangeGate(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Tested first, so allowed paths go on without resolving the session here.
    if (PasswordChangeAllowedPath(r.path)) return next(w, r);
    {
      // EnforcePasswordChange: the account must change its password (the settings force it,
      // or it is still on the default password).
      auto p = PrincipalFromRequest(r);
      // Anonymous requests pass through; refusing them is left to the guards.
      if (p && p->enforce_password_change) {
        json::Json body = json::Json::object();
        body["error"] = "password change required";
        body["code"] = "password_change_required";
        return WriteJSON(w, 403, body);
      }
    }
    next(w, r);
  };
}

}  // namespace acs::operatorapi
