/*
 * Turns the operator, role, session and settings records into JSON, passes audit events to a
 * background worker, and builds the routes of the operator API. A request enters through the mux
 * behind Handler; a gated route resolves its caller with PrincipalFromRequest, passes FirstGate,
 * and only then reaches its handler or a 405. Emit, RunAuditWorker, DrainAudits and the destructor
 * share one queue, one mutex and one condition variable, which carries several different wake-ups.
 * The sink has to be set before the first event, because Emit discards events while there is none.
 */
#include "svc_back/internal/operatorapi/server.h"

#include <cstdlib>
#include <thread>

#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {

std::string ResolveDefaultOperatorPassword(const std::string& configured) {
  const char* env = std::getenv(kDefaultOperatorPasswordEnv);
  // A variable that is set but empty counts as unset, so it cannot produce an empty default
  // password. The returned string is a copy and does not depend on the environment afterwards.
  if (env != nullptr && *env != '\0') return env;
  if (!configured.empty()) return configured;
  return std::string(kShippedDefaultOperatorPassword);
}

// ---- Records ----------------------------------------------------------------------------------

namespace {

json::Json StringArray(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as an empty array, which
  // Principal::ToJson relies on because it writes its permissions unconditionally.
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
  // Zero stands for "no role" here, so the key is left out rather than sent as 0. Clients must
  // treat a missing optional key as the empty or false value.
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
  // The principal's own keys are written even when empty, while the nested operator object has a
  // "permissions" key only when op.permissions is not empty.
  j["permissions"] = StringArray(permissions);
  if (enforce_password_change) j["enforcePasswordChange"] = true;
  return j;
}

// No field is left out at its default, unlike in the other records: a default-constructed value
// gives 720, false, "standard" and false.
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
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<Server>(new Server(std::move(store), std::move(db_path)));
}

Server::Server(std::shared_ptr<db::Store> store, std::string db_path)
    : db_(std::move(store)), db_path_(std::move(db_path)) {}

Server::~Server() {
  {
    // The flag changes under the mutex so that the worker cannot test it, miss the notification
    // and then sleep forever. The lock has to be released before the join, since the worker needs
    // it to deliver what is still queued. Without any event there was never a worker, and
    // joinable() is false.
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
  // Answers kept for the previous default password say nothing about the new one, so they must be
  // checked again before they are used.
  default_checks_current_ = false;
}
void Server::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  // The login throttle reads the time through Now() as well, so a replaced clock also moves its
  // holds. An empty function brings the system clock back.
  now_ = std::move(now);
}

void Server::DrainAudits() {
  // An empty queue is not enough: the worker removes an event before the sink has seen it, and
  // audit_busy_ covers that gap. Events queued by other threads during the wait are waited for
  // too.
  MutexLock lock(audit_mu_);
  while (!audit_queue_.empty() || audit_busy_) audit_cv_.Wait(audit_mu_);
}

std::chrono::system_clock::time_point Server::Now() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string Server::NowRFC3339() const { return acs::text::FormatRFC3339(Now()); }

void Server::Emit(AuditEvent ev, bool droppable) {
  if (!audit_sink_) return;
  // Being static, the limiter is shared by all Server objects of the process.
  static RateLimitedLog dropped_log(std::chrono::seconds(10));
  ReleasableMutexLock lock(audit_mu_);
  if (!audit_worker_.joinable()) audit_worker_ = std::thread([this] { RunAuditWorker(); });
  // The event in the worker's hands is no longer counted, so with a capacity of 256 up to 257
  // events can be outstanding before a producer waits or drops.
  if (audit_queue_.size() >= kAuditQueueCapacity) {
    if (droppable) {
      // Logging happens outside the mutex so that a slow log does not hold up the worker or other
      // producers. The event has not been moved yet, so its type can still be read.
      lock.Unlock();
      dropped_log.Logf("operatorapi: audit queue full; dropped a %s record", ev.type.c_str());
      return;
    }
    // A committed change keeps its record: wait for room.
    while (audit_queue_.size() >= kAuditQueueCapacity && !audit_stop_) audit_cv_.Wait(audit_mu_);
  }
  // A producer released by audit_stop_ still adds its record, even if that takes the queue past
  // its capacity.
  audit_queue_.push_back(std::move(ev));
  lock.Unlock();
  // Worker, waiting producers and DrainAudits sleep on the same condition variable; waking just
  // one could pick a thread that has nothing to do and leave the right one asleep.
  audit_cv_.NotifyAll();
}

void Server::RunAuditWorker() {
  ReleasableMutexLock lock(audit_mu_);
  for (;;) {
    while (audit_queue_.empty() && !audit_stop_) audit_cv_.Wait(audit_mu_);
    // The stop flag alone does not end the loop. With three events queued at shutdown, the worker
    // makes three more rounds and returns on the fourth.
    if (audit_queue_.empty()) return;  // stopping, everything delivered
    AuditEvent ev = std::move(audit_queue_.front());
    audit_queue_.pop_front();
    // Set before the mutex is released, otherwise DrainAudits could see an empty queue while this
    // event is still undelivered.
    audit_busy_ = true;
    lock.Unlock();
    audit_cv_.NotifyAll();  // room for a waiting producer
    // The sink runs without the mutex, so producers can keep queueing. It must not call
    // DrainAudits, which would wait for audit_busy_ to clear, nor emit a non-droppable event into
    // a full queue, where only this thread can make room.
    audit_sink_(ev);
    lock.Lock();
    audit_busy_ = false;
    audit_cv_.NotifyAll();
  }
}

// A false return means the answer has already been written, and the caller must simply return.
// Both refusals carry the same text, so only the status tells a missing session (401) from a
// missing right (403).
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
  // With a valid service token the session is not looked up and p stays null, so the token has to
  // be tested again here. Other callers are not refused; they get the status without the path.
  if (!ValidServiceToken(r) && !(p && HasPermission(p->permissions, "security.operators.read"))) {
    return WriteJSON(w, 200, json::SortedObject({{"status", "ok"}}));
  }
  WriteJSON(w, 200, json::SortedObject({{"databasePath", db_path_}, {"status", "ok"}}));
}

namespace {

// The refusal of a path below `prefix` that no route names: a bad id first, then 405.
void RefuseByIDPath(http::ResponseWriter& w, const http::Request& r, std::string_view prefix,
                    std::string_view invalid_id) {
  // The path must start with `prefix`. For "/api/v1/operators/12/foo" the remainder is "12/foo",
  // and "12" is the segment tested as the id.
  auto segs = SplitPathSegments(std::string_view(r.path).substr(prefix.size()));
  if (!ParsePathID(segs[0])) return WriteError(w, 400, invalid_id);
  WriteError(w, 405, "method not allowed");
}

}  // namespace

// The operator, role, session and settings routes check the caller (401, then the area's read
// right, 403) before the path's id and the method: each of their paths has a route without a method
// that answers 405 behind the same gate, and an id the path refuses is answered behind it too.
std::shared_ptr<http::Mux> Server::BuildRouter(Server* s) {
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  // While routes are being built, `s` may be null (see RoutePatterns), so it may be captured here
  // but not dereferenced outside a handler's body.
  auto bind = [s](auto fn) { return http::BindHandler(s, fn); };
  // Behind the first gate of `area`; without `fn`, the 405 of a method the path has no route for
  // (a route without a method, registered with options so that it is one of the path's routes).
  auto gated = [s](std::string_view area, GatedHandler fn = nullptr) -> http::Handler {
    // `area` is a view kept for the life of the router, so callers must pass text that lives as
    // long, such as a literal.
    return [s, area, fn](http::ResponseWriter& w, http::Request& r) {
      auto p = s->PrincipalFromRequest(r);
      // Only "read" is asked for, even on a POST, PATCH or DELETE route. A handler that changes
      // something has to check the stronger right itself.
      if (!s->FirstGate(w, p, area, "read")) return;
      if (fn == nullptr) return WriteError(w, 405, "method not allowed");
      (s->*fn)(w, r, *p);
    };
  };
  // The routes of one record of a collection: "<collection>/{id}" and
  // "<collection>/{id}/permissions".
  auto records = [&](std::string_view area, const std::string& collection, const char* invalid_id,
                     GatedHandler update, GatedHandler remove, GatedHandler permissions) {
    // This lambda captures by reference and may run only while BuildRouter does. The handlers it
    // registers outlive it, so they copy what they need, including `collection`, which is a
    // temporary string at the call.
    http::RouteOptions item;
    item.trailing_slash = true;
    item.params.emplace(
        "id", http::ParamType{[](std::string_view seg, int64_t* n) {
                                auto id = ParsePathID(seg);
                                if (id) *n = *id;
                                return id.has_value();
                              },
                              [s, area, invalid_id](http::ResponseWriter& w, http::Request& r) {
                                // A refused id never reaches the route's own handler, so the gate
                                // is repeated here; without it an anonymous caller would get 400
                                // instead of 401.
                                if (!s->FirstGate(w, s->PrincipalFromRequest(r), area, "read"))
                                  return;
                                WriteError(w, 400, invalid_id);
                              }});
    const std::string one = collection + "/{id}";
    mux->Handle("PATCH " + one, gated(area, update), item);
    mux->Handle("DELETE " + one, gated(area, remove), item);
    mux->Handle(one, gated(area), item);
    mux->Handle("PUT " + one + "/permissions", gated(area, permissions), item);
    mux->Handle(one + "/permissions", gated(area), item);
    mux->Handle(collection + "/",
                [s, area, collection, invalid_id](http::ResponseWriter& w, http::Request& r) {
                  if (!s->FirstGate(w, s->PrincipalFromRequest(r), area, "read")) return;
                  RefuseByIDPath(w, r, collection + "/", invalid_id);
                });
  };

  // The routes bound directly have no gate in front of them: someone signing in has no session
  // yet, and any further check is up to the handler.
  mux->Handle("/health", bind(&Server::HandleHealth));
  mux->Handle("POST /api/v1/login", bind(&Server::HandleLogin));
  mux->Handle("POST /api/v1/logout", bind(&Server::HandleLogout));
  mux->Handle("GET /api/v1/me", bind(&Server::HandleMe));
  mux->Handle("POST /api/v1/me/password", bind(&Server::HandleMePassword));

  mux->Handle("GET /api/v1/operators", gated("security.operators", &Server::HandleOperatorList));
  mux->Handle("POST /api/v1/operators", gated("security.operators", &Server::HandleOperatorCreate));
  mux->Handle("/api/v1/operators", gated("security.operators"), http::RouteOptions{});
  records("security.operators", "/api/v1/operators", "invalid operator id",
          &Server::HandleOperatorUpdate, &Server::HandleOperatorDelete,
          &Server::HandleOperatorPermissions);

  mux->Handle("GET /api/v1/roles", gated("security.roles", &Server::HandleRoleList));
  mux->Handle("POST /api/v1/roles", gated("security.roles", &Server::HandleRoleCreate));
  mux->Handle("/api/v1/roles", gated("security.roles"), http::RouteOptions{});
  records("security.roles", "/api/v1/roles", "invalid role id", &Server::HandleRoleUpdate,
          &Server::HandleRoleDelete, &Server::HandleRolePermissions);

  // Sessions and security settings have no area of their own; they use "security.operators", so a
  // caller without its read right is refused here.
  mux->Handle("GET /api/v1/sessions", gated("security.operators", &Server::HandleSessionList));
  mux->Handle("/api/v1/sessions", gated("security.operators"), http::RouteOptions{});
  // A session's id is read after the method and the full right: the rest of the path is the id.
  http::RouteOptions session;
  session.trailing_slash = true;
  // No parameter type is registered for this id, so the mux does not vet it as it does for
  // operators and roles.
  mux->Handle("DELETE /api/v1/sessions/{id...}",
              gated("security.operators", &Server::HandleSessionRevoke), session);
  mux->Handle("/api/v1/sessions/{id...}", gated("security.operators"), session);
  // The path without an id, which no parameter matches, keeps its method check here.
  mux->Handle("/api/v1/sessions/", [gated](http::ResponseWriter& w, http::Request& r) {
    // The gated handler is made anew for each request and called at once. Copying `gated` is
    // enough, as it holds only the server pointer.
    gated("security.operators", r.method == "DELETE" ? &Server::HandleSessionRevoke : nullptr)(w,
                                                                                               r);
  });

  mux->Handle("GET /api/v1/security-settings",
              gated("security.operators", &Server::HandleSecuritySettingsRead));
  mux->Handle("PUT /api/v1/security-settings",
              gated("security.operators", &Server::HandleSecuritySettingsUpdate));
  mux->Handle("/api/v1/security-settings", gated("security.operators"), http::RouteOptions{});
  return mux;
}

// The null server is only captured, never used, because this router is dropped after its patterns
// are read and serves no request.
std::vector<std::string> Server::RoutePatterns() { return BuildRouter(nullptr)->Patterns(); }

// The routes hold a plain pointer to this Server, so it must outlive the returned handler. Each
// call builds a separate router.
http::Handler Server::Handler() { return http::SharedMuxHandler(BuildRouter(this)); }

}  // namespace acs::operatorapi
