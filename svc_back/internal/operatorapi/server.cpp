#include "svc_back/internal/operatorapi/server.h"

#include <cstdlib>
#include <thread>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"

namespace acs::operatorapi {

std::string ResolveDefaultOperatorPassword(const std::string& configured) {
  const char* env = std::getenv(kDefaultOperatorPasswordEnv);
  if (env != nullptr && *env != '\0') return env;
  if (!configured.empty()) return configured;
  return std::string(kShippedDefaultOperatorPassword);
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

json::Json StringArray(const std::vector<std::string>& list) {
  json::Json a = json::Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

json::Json Operator::ToJson() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["login"] = login;
  j["displayName"] = display_name;
  j["status"] = status;
  if (role_id != 0) j["roleId"] = role_id;
  if (!role_name.empty()) j["roleName"] = role_name;
  j["authProvider"] = auth_provider;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  if (!last_login_at.empty()) j["lastLoginAt"] = last_login_at;
  if (must_change_password) j["mustChangePassword"] = true;
  if (!permissions.empty()) j["permissions"] = StringArray(permissions);
  return j;
}

json::Json Role::ToJson() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["code"] = code;
  j["name"] = name;
  j["description"] = description;
  j["builtIn"] = built_in;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  if (!permissions.empty()) j["permissions"] = StringArray(permissions);
  return j;
}

json::Json Principal::ToJson() const {
  json::Json j = json::Json::object();
  j["operator"] = op.ToJson();
  j["permissions"] = StringArray(permissions);
  if (enforce_password_change) j["enforcePasswordChange"] = true;
  return j;
}

json::Json SecuritySettings::ToJson() const {
  json::Json j = json::Json::object();
  j["sessionIdleMinutes"] = session_idle_minutes;
  j["allowEmptyPassword"] = allow_empty_password;
  j["passwordPolicy"] = password_policy;
  j["forcePasswordChange"] = force_password_change;
  return j;
}

json::Json SessionInfo::ToJson() const {
  json::Json j = json::Json::object();
  j["id"] = id;
  j["operatorId"] = operator_id;
  j["operatorLogin"] = operator_login;
  j["operatorDisplayName"] = operator_display_name;
  if (!role_name.empty()) j["roleName"] = role_name;
  j["createdAt"] = created_at;
  j["expiresAt"] = expires_at;
  j["lastSeenAt"] = last_seen_at;
  j["userAgent"] = user_agent;
  j["remoteAddr"] = remote_addr;
  if (current) j["current"] = true;
  return j;
}

// ---- Helpers ----------------------------------------------------------------------------------

// ---- Server -----------------------------------------------------------------------------------

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<db::Store> store, std::string db_path) {
  return std::shared_ptr<Server>(new Server(std::move(store), std::move(db_path)));
}

Server::Server(std::shared_ptr<db::Store> store, std::string db_path)
    : db_(std::move(store)), db_path_(std::move(db_path)) {}

Server::~Server() {
  {
    MutexLock lock(audit_mu_);
    audit_stop_ = true;
  }
  audit_cv_.NotifyAll();
  if (audit_worker_.joinable()) audit_worker_.join();
}

void Server::SetServiceToken(std::string_view token) {
  service_token_ = acs::text::TrimSpace(token);
}
void Server::SetAuditSink(AuditSink sink) { audit_sink_ = std::move(sink); }
void Server::SetDefaultOperatorPassword(std::string password) {
  default_operator_password_ = std::move(password);
  MutexLock lock(default_checks_mu_);
  default_checks_current_ = false;
}
void Server::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  now_ = std::move(now);
}

void Server::DrainAudits() {
  MutexLock lock(audit_mu_);
  while (!audit_queue_.empty() || audit_busy_) audit_cv_.Wait(audit_mu_);
}

std::chrono::system_clock::time_point Server::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string Server::NowRFC3339() const { return acs::text::FormatRFC3339(Now()); }

void Server::Emit(AuditEvent ev, bool droppable) {
  if (!audit_sink_) return;
  static RateLimitedLog dropped_log(std::chrono::seconds(10));
  ReleasableMutexLock lock(audit_mu_);
  if (!audit_worker_.joinable()) audit_worker_ = std::thread([this] { RunAuditWorker(); });
  if (audit_queue_.size() >= kAuditQueueCapacity) {
    if (droppable) {
      lock.Unlock();
      dropped_log.Logf("operatorapi: audit queue full; dropped a %s record", ev.type.c_str());
      return;
    }
    // A committed change keeps its record: wait for room.
    while (audit_queue_.size() >= kAuditQueueCapacity && !audit_stop_) audit_cv_.Wait(audit_mu_);
  }
  audit_queue_.push_back(std::move(ev));
  lock.Unlock();
  audit_cv_.NotifyAll();
}

void Server::RunAuditWorker() {
  ReleasableMutexLock lock(audit_mu_);
  for (;;) {
    while (audit_queue_.empty() && !audit_stop_) audit_cv_.Wait(audit_mu_);
    if (audit_queue_.empty()) return;  // stopping, everything delivered
    AuditEvent ev = std::move(audit_queue_.front());
    audit_queue_.pop_front();
    audit_busy_ = true;
    lock.Unlock();
    audit_cv_.NotifyAll();  // room for a waiting producer
    audit_sink_(ev);
    lock.Lock();
    audit_busy_ = false;
    audit_cv_.NotifyAll();
  }
}

bool Server::FirstGate(http::ResponseWriter& w, const std::shared_ptr<const Principal>& p,
                       std::string_view area, std::string_view level) {
  if (!p) {
    WriteError(w, 401, "permission denied");
    return false;
  }
  return LaterGate(w, *p, area, level);
}

bool Server::LaterGate(http::ResponseWriter& w, const Principal& p, std::string_view area,
                       std::string_view level) {
  if (!HasAreaLevel(p.permissions, area, level)) {
    WriteError(w, 403, "permission denied");
    return false;
  }
  return true;
}

void Server::HandleHealth(http::ResponseWriter& w, http::Request& r) {
  // Where the store lives is for the field services and the operators who look after operator
  // security, not for anyone who asks.
  auto p = ValidServiceToken(r) ? nullptr : PrincipalFromRequest(r);
  if (!ValidServiceToken(r) && !(p && HasPermission(p->permissions, "security.operators.read"))) {
    return WriteJSON(w, 200, json::SortedObject({{"status", "ok"}}));
  }
  WriteJSON(w, 200, json::SortedObject({{"databasePath", db_path_}, {"status", "ok"}}));
}

namespace {

using Method = void (Server::*)(http::ResponseWriter&, http::Request&);
struct Route {
  std::string_view pattern;
  Method handler;
};

}  // namespace

// Members of Server, so the tables may name its private handlers.
struct Server::Routes {
  static constexpr Route kExact[] = {
      {"/health", &Server::HandleHealth},
      {"/api/v1/login", &Server::HandleLogin},
      {"/api/v1/logout", &Server::HandleLogout},
      {"/api/v1/me", &Server::HandleMe},
      {"/api/v1/me/password", &Server::HandleMePassword},
      {"/api/v1/operators", &Server::HandleOperators},
      {"/api/v1/roles", &Server::HandleRoles},
      {"/api/v1/sessions", &Server::HandleSessions},
      {"/api/v1/security-settings", &Server::HandleSecuritySettings},
  };
  static constexpr Route kSubtree[] = {
      {"/api/v1/operators/", &Server::HandleOperatorByID},
      {"/api/v1/roles/", &Server::HandleRoleByID},
      {"/api/v1/sessions/", &Server::HandleSessionByID},
  };
};

std::vector<std::string> Server::RoutePatterns() {
  std::vector<std::string> out;
  for (const auto& route : Routes::kExact) out.emplace_back(route.pattern);
  for (const auto& route : Routes::kSubtree) out.emplace_back(route.pattern);
  return out;
}

http::Handler Server::Handler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    for (const auto& route : Routes::kExact) {
      if (r.path == route.pattern) return (this->*route.handler)(w, r);
    }
    for (const auto& route : Routes::kSubtree) {
      if (r.path.starts_with(route.pattern)) {
        return (this->*route.handler)(w, r);
      }
    }
    http::PlainError(w, 404, "404 page not found");
  };
}

}  // namespace acs::operatorapi
