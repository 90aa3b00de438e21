// The operator server: sign-in and sessions, passwords and security settings, operator accounts,
// roles, the anti-escalation rules, and the request guards that protect every module API.
//
// Built once by start-up over the operators store (NewServer), then given the service token
// (SetServiceToken), the audit sink (SetAuditSink) and the default operator password
// (SetDefaultOperatorPassword) before serving starts; those setters are not meant to be called
// while requests run. After that a Server is shared by all request threads: every request works on
// the store, and the Server keeps no other mutable state (a mutex serialises operator deletions so
// that the last-manager rule holds under concurrent deletes).
//
// Audit events are handed to the sink by one worker thread through a bounded queue
// (kAuditQueueCapacity): records of committed changes wait for room, records of failed sign-ins
// (which anyone can cause at any rate) are dropped and counted when it is full. The destructor
// delivers what is queued and stops the worker.
//
// Sign-in: the login and the password are capped (kMaxLoginBytes, kMaxPasswordBytes, the body at
// kMaxLoginBodyBytes) and refused with 400 beyond; a failed sign-in journals at most the first
// kJournaledLoginRunes characters of the login, as the actor. Failures are counted per login and
// per client address (LoginThrottle): a held attempt is answered 429 with Retry-After before any
// password check, and the hold is journaled once per 15 minutes. Unknown and disabled accounts take
// one password derivation, as a wrong password does, so the answer time does not tell which
// accounts exist.
//
// An account whose password is the default operator password must change it: the password-change
// gate holds it whatever the security setting forcePasswordChange says. Start-up learns which
// accounts are on the default password (CheckDefaultPasswords: the first account before the
// listener opens, the others after) and logs them; sign-ins and password changes keep that
// knowledge current.
//
// Wire names: session cookie "vlx_operator_session", headers "X-VLX-Service-Token" and
// "X-VLX-Background-Poll". Guard answers: 401 {"error":"authentication required"}, 403
// {"error":"permission denied"}, gate 403 {"error":"password change required",
// "code":"password_change_required"}.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/httpjson/httpjson.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/operatorapi/audit.h"
#include "svc_back/internal/operatorapi/login_throttle.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/permissions.h"
#include "svc_back/internal/operatorapi/requirements.h"

namespace acs::operatorapi {

inline constexpr std::string_view kSessionCookie = "vlx_operator_session";
inline constexpr std::string_view kServiceTokenHeader = "X-VLX-Service-Token";
inline constexpr std::string_view kBackgroundPollHeader = "X-VLX-Background-Poll";
// How long a used session goes without its row being written again.
inline constexpr std::chrono::seconds kSessionTouchInterval{30};
// Shipped value of the default operator password (a setting; see ResolveDefaultOperatorPassword).
inline constexpr std::string_view kShippedDefaultOperatorPassword = "908172";
inline constexpr const char* kDefaultOperatorPasswordEnv = "VLX_DEFAULT_OPERATOR_PASSWORD";

inline constexpr size_t kMaxLoginBytes = 256;
inline constexpr size_t kMaxPasswordBytes = 1024;
inline constexpr size_t kMaxLoginBodyBytes = 16 * 1024;
inline constexpr size_t kJournaledLoginRunes = 64;
inline constexpr size_t kAuditQueueCapacity = 256;

// The default operator password to use: the environment variable VLX_DEFAULT_OPERATOR_PASSWORD
// when set and not empty, else `configured` when not empty, else "908172".
std::string ResolveDefaultOperatorPassword(const std::string& configured);

// An operator account.
struct Operator {
  int64_t id = 0;
  std::string login;
  std::string display_name;
  std::string status;
  int64_t role_id = 0;
  std::string role_name;
  std::string auth_provider;
  std::string created_at;
  std::string updated_at;
  std::string last_login_at;
  bool must_change_password = false;
  std::vector<std::string> permissions;  // effective keys

  json::Json ToJson() const;
};

// A role.
struct Role {
  int64_t id = 0;
  std::string code;
  std::string name;
  std::string description;
  bool built_in = false;
  std::string created_at;
  std::string updated_at;
  std::vector<std::string> permissions;

  json::Json ToJson() const;
};

// The operator behind a request.
struct Principal {
  operatorapi::Operator op;
  std::vector<std::string> permissions;  // effective keys, sorted
  bool enforce_password_change = false;

  json::Json ToJson() const;
};

struct SecuritySettings {
  int64_t session_idle_minutes = 720;
  bool allow_empty_password = false;
  std::string password_policy = "standard";
  bool force_password_change = false;

  json::Json ToJson() const;
};

// The settings as stored, read on `conn`; the defaults when the table cannot be read.
SecuritySettings ReadSecuritySettings(db::Conn& conn);

// One entry of the session list.
struct SessionInfo {
  int64_t id = 0;
  int64_t operator_id = 0;
  std::string operator_login;
  std::string operator_display_name;
  std::string role_name;
  std::string created_at;
  std::string expires_at;
  std::string last_seen_at;
  std::string user_agent;
  std::string remote_addr;
  bool current = false;

  json::Json ToJson() const;
};

// The fixed refusals of the anti-escalation rules (the message is what the client receives).
inline constexpr std::string_view kErrAdminRoleImmutable = "роль «Администратор» нередактируема";
inline constexpr std::string_view kErrAdminRoleAssign =
    "назначить роль «Администратор» может только администратор";
inline constexpr std::string_view kErrAdminAccountGuard =
    "учётные записи администраторов может изменять только администратор";
inline constexpr std::string_view kErrPermissionCeiling = "нельзя выдать права выше собственных";
inline constexpr std::string_view kErrRoleAboveActorRights =
    "роль содержит права выше ваших — редактирование запрещено";
// Changing another account's password or status needs coverage of that account's rights.
inline constexpr std::string_view kErrAccountAboveActorRights =
    "учётная запись содержит права выше ваших — изменение запрещено";

using AuditSink = std::function<void(const AuditEvent&)>;
// Puts a guard in front of a handler.
using Wrapper = std::function<http::Handler(http::Handler next)>;

class Server {
 public:
  // `store` is the migrated operators store (borrowed: start-up owns and closes it); `db_path` is
  // reported by /health.
  static std::shared_ptr<Server> NewServer(std::shared_ptr<db::Store> store, std::string db_path);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stored trimmed; empty closes the service path.
  void SetServiceToken(std::string_view token);
  void SetAuditSink(AuditSink sink);
  void SetDefaultOperatorPassword(std::string password);
  // The cost of the password hashes this server writes (the default cost unless set); stored
  // hashes are checked at the cost of their own descriptor.
  void SetPasswordHashing(const kdf::Argon2Params& params) { hashing_ = params; }
  // Replaces the clock (tests of session expiry).
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);
  // Waits until every audit event handed out so far has reached the sink.
  void DrainAudits();
  void WaitForAuditForTest() { DrainAudits(); }

  // The operator API router (paths with "/api/auth" already stripped).
  http::Handler Handler();
  // The paths that router answers; those ending in "/" stand for everything below them.
  static std::vector<std::string> RoutePatterns();

  // ---- Guards --------------------------------------------------------------------------------
  // Resolved guard: public paths pass; any Deny requirement → 403; the service token passes; no
  // live session → 401; a requirement the operator's keys do not meet → 403.
  Wrapper RequireResolved(std::vector<RequirementResolver> resolvers);
  // Key guard: public paths and the service token pass; no live session → 401; a key (empty keys
  // skipped) the operator lacks → 403.
  Wrapper Require(std::vector<std::string> keys);
  // The password-change gate around the whole router.
  http::Handler PasswordChangeGate(http::Handler next);

  // The operator of the request's session cookie, or null. Extends the session unless the
  // request carries a non-blank X-VLX-Background-Poll header. Resolved once per request; the
  // answer is shared (with the request and with the kept session read), never copied.
  std::shared_ptr<const Principal> PrincipalFromRequest(const http::Request& r);
  // Whether the request carries the service token (constant-time comparison).
  bool ValidServiceToken(const http::Request& r) const;
  // Whether `value` (trimmed) equals the service token (constant-time comparison).
  bool ServiceTokenMatches(std::string_view value) const;
  // The journal actor of a request: the session operator, or an empty actor.
  journalapi::Actor ActorFromRequest(const http::Request& r);
  static bool IsPublicPath(std::string_view path);
  static bool PasswordChangeAllowedPath(std::string_view path);

  // ---- Start-up ------------------------------------------------------------------------------
  // Creates the account "admin" with the default password when the store holds no account.
  Status EnsureInitialOperator();
  // Finds the active accounts whose password is still the default operator password (among those
  // that must change it or never changed it), logs each one and holds them at the password-change
  // gate. Returns their logins. Each check is one Argon2id derivation, so start-up checks only
  // the first account (the one made with the default password) before it listens, and the others
  // (whose password an operator may have set to it) once the listener is open, until `stop`.
  // The answer for each stored hash is kept in the store (table default_password_checks, keyed by
  // a digest of the hash) and not derived again while the hash is unchanged; the kept answers
  // hold while the default password matches the store's verifier of it, which costs one
  // derivation per process (a new default drops them and stores a new verifier).
  enum class DefaultPasswordScope { kAll, kFirstAccount, kOtherAccounts };
  Result<std::vector<std::string>> CheckDefaultPasswords(
      DefaultPasswordScope scope = DefaultPasswordScope::kAll, const CancelToken& stop = {});

  // ---- Operations (also used by tests) ------------------------------------------------------
  SecuritySettings CurrentSecuritySettings();  // the defaults when the table cannot be read
  Status SaveSecuritySettings(const SecuritySettings& s);
  Status ValidateOperatorPassword(std::string_view password);
  Result<Principal> LookupSession(const std::string& token, bool touch);
  // The same, shared: the principal of a kept session read is handed out as it is.
  Result<std::shared_ptr<const Principal>> ResolveSession(const std::string& token, bool touch);
  Status RevokeSession(const std::string& token);

  std::vector<std::string> PermissionsForOperator(int64_t id);
  std::vector<std::string> PermissionsForRole(int64_t id);
  Result<Operator> GetOperator(int64_t id);
  Result<std::vector<Operator>> ListOperators();
  Result<Role> GetRole(int64_t id);
  Result<std::vector<Role>> ListRoles();
  int64_t RoleIDByCode(std::string_view code);
  int64_t OperatorCount();

  // Anti-escalation checks: OK when allowed, else kPermissionDenied with the rule's message (or
  // the store's error for an unknown role in CheckRoleEditable).
  Status CheckGrantCeiling(const Principal& p, const std::vector<std::string>& target);
  Status CheckRoleEditable(const Principal& p, int64_t role_id);
  Status CheckRoleAssignable(const Principal& p, int64_t role_id);
  Status CheckOperatorEditable(const Principal& p, int64_t target_id);
  // For changes of another account's password or status: the actor's keys must cover the
  // target's effective keys (administrators pass; oneself passes).
  Status CheckOperatorRightsCovered(const Principal& p, int64_t target_id);
  bool IsAdminPrincipal(const Principal& p);

 private:
  // The router of Handler(); with a null server only for its patterns.
  static std::shared_ptr<http::Mux> BuildRouter(Server* s);
  Server(std::shared_ptr<db::Store> store, std::string db_path);

  std::chrono::system_clock::time_point Now() const;
  std::string NowRFC3339() const;
  // Queues an audit event for the sink. `droppable`: may be dropped when the queue is full.
  void Emit(AuditEvent ev, bool droppable = false);
  void RunAuditWorker();

  // Accounts on the default password.
  bool OnDefaultPassword(int64_t id);
  void SetOnDefaultPassword(int64_t id, bool on);
  bool EnforcePasswordChange(const Operator& op, const SecuritySettings& settings);

  // Routes.
  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleLogin(http::ResponseWriter& w, http::Request& r);
  void HandleLogout(http::ResponseWriter& w, http::Request& r);
  void HandleMe(http::ResponseWriter& w, http::Request& r);
  void HandleMePassword(http::ResponseWriter& w, http::Request& r);
  // The routes behind the first gate, called with its caller; an item route's "id" is the
  // path's id, read and checked before.
  using GatedHandler = void (Server::*)(http::ResponseWriter&, http::Request&, const Principal&);
  void HandleOperatorList(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleOperatorCreate(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleOperatorUpdate(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleOperatorDelete(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleOperatorPermissions(http::ResponseWriter& w, http::Request& r, const Principal& p);
  // The full right and the target's editability that deleting and changing an account check.
  bool OperatorChangeAllowed(http::ResponseWriter& w, const Principal& p, int64_t id);
  void HandleRoleList(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleRoleCreate(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleRoleUpdate(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleRoleDelete(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleRolePermissions(http::ResponseWriter& w, http::Request& r, const Principal& p);
  bool RoleChangeAllowed(http::ResponseWriter& w, const Principal& p, int64_t id);
  void HandleSessionList(http::ResponseWriter& w, http::Request& r, const Principal& p);
  // The id is the rest of the path ("id"), read after the full right.
  void HandleSessionRevoke(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleSecuritySettingsRead(http::ResponseWriter& w, http::Request& r, const Principal& p);
  void HandleSecuritySettingsUpdate(http::ResponseWriter& w, http::Request& r, const Principal& p);

  // Permission gates of the operator API: the first gate answers 401 without a principal.
  bool FirstGate(http::ResponseWriter& w, const std::shared_ptr<const Principal>& p,
                 std::string_view area, std::string_view level);
  bool LaterGate(http::ResponseWriter& w, const Principal& p, std::string_view area,
                 std::string_view level);

  // Sign-in and sessions.
  struct AuthResult {
    Operator op;
    bool default_password = false;
  };
  Result<AuthResult> AuthenticateLocal(const std::string& login, const std::string& password);
  // Opens a session and answers 200 with the principal; false when it answered an error.
  bool CreateSessionResponse(http::ResponseWriter& w, const http::Request& r, Operator op);
  std::string RequestSessionHash(const http::Request& r) const;
  // What a session lookup reads of the store, kept per session hash while the store is unchanged.
  struct SessionRead {
    std::optional<db::Row> row;
    SecuritySettings settings;
    // The account of the row with its effective keys, built once per read.
    std::shared_ptr<const Principal> principal;
  };
  std::shared_ptr<const SessionRead> CachedSessionRead(const std::string& hash, uint64_t commits)
      EXCLUDES(session_cache_mu_);
  void KeepSessionRead(const std::string& hash, uint64_t commits,
                       std::shared_ptr<const SessionRead> read) EXCLUDES(session_cache_mu_);
  Principal BuildPrincipal(Operator op, std::vector<std::string> perms);
  const PasswordHash& DummyVerifier();

  // Operators.
  Result<Operator> CreateOperator(const std::string& login, const std::string& display_name,
                                  const std::string& password, int64_t role_id,
                                  const std::vector<std::string>& permissions,
                                  const std::string& status, bool must_change_password);
  struct OperatorUpdate {
    std::optional<std::string> display_name;
    std::optional<std::string> status;
    std::optional<int64_t> role_id;
    std::optional<std::string> password;
  };
  // *revoked_sessions (when given) receives the ids of the sessions a reset by another operator
  // ended.
  Result<Operator> UpdateOperator(int64_t id, const OperatorUpdate& u, bool password_set_by_other,
                                  std::vector<int64_t>* revoked_sessions = nullptr);
  Status CheckOperatorDeletable(int64_t id) REQUIRES(delete_mu_);
  Result<Operator> DeleteOperator(int64_t id);
  Status ReplacePermissions(int64_t id, const std::vector<std::string>& keys);
  std::vector<std::string> RolePermissionsForOperator(int64_t id);

  // Roles.
  Result<Role> CreateRole(const std::string& code, const std::string& name,
                          const std::string& description, const std::vector<std::string>& keys);
  Result<Role> UpdateRole(int64_t id, const std::optional<std::string>& name,
                          const std::optional<std::string>& description);
  Result<Role> DeleteRole(int64_t id);
  Status ReplaceRolePermissions(int64_t id, const std::vector<std::string>& keys);
  bool RoleExists(int64_t id);
  bool RoleCodeExists(const std::string& code);
  std::string RoleCodeByID(int64_t id);
  bool OperatorHasAdminRole(int64_t id);

  std::shared_ptr<db::Store> db_;
  std::string db_path_;
  std::string service_token_;
  AuditSink audit_sink_;
  std::string default_operator_password_{kShippedDefaultOperatorPassword};
  kdf::Argon2Params hashing_;
  // A hash of a random password at hashing_ (made at the first use): unknown and disabled
  // accounts are checked against it, so that they cost one derivation like a wrong password does.
  std::once_flag dummy_once_;
  PasswordHash dummy_verifier_;
  std::function<std::chrono::system_clock::time_point()> now_;
  Mutex delete_mu_;  // serialises the last-manager check with its delete

  // Audit queue; the worker starts with the first event.
  Mutex audit_mu_;
  CondVar audit_cv_;
  std::deque<AuditEvent> audit_queue_ GUARDED_BY(audit_mu_);
  bool audit_busy_ GUARDED_BY(audit_mu_) = false;  // the worker is handing an event to the sink
  bool audit_stop_ GUARDED_BY(audit_mu_) = false;
  std::thread audit_worker_ GUARDED_BY(audit_mu_);

  // Session reads kept until the operators store's next commit.
  static constexpr size_t kMaxCachedSessions = 4096;
  // Read on every signed-in request, written when a session is read afresh.
  SharedMutex session_cache_mu_;
  // By session hash.
  std::unordered_map<std::string, std::shared_ptr<const SessionRead>> session_cache_
      GUARDED_BY(session_cache_mu_);
  uint64_t session_cache_commits_ GUARDED_BY(session_cache_mu_) = 0;

  // Whether the stored default-password answers hold for default_operator_password_ (checked
  // once per process, see CheckDefaultPasswords).
  Result<bool> DefaultPasswordChecksCurrent();
  Status PruneDefaultPasswordChecks();
  Mutex default_checks_mu_;
  bool default_checks_current_ GUARDED_BY(default_checks_mu_) = false;

  // Failed sign-ins per login and per client address (its own lock).
  LoginThrottle throttle_{[this] { return Now(); }};

  Mutex default_mu_;
  std::set<int64_t> on_default_password_ GUARDED_BY(default_mu_);
  std::atomic<bool> any_on_default_password_{false};
};

// JSON answers and request bodies, as every HTTP API writes and reads them.
using httpjson::DecodeJSON;
using httpjson::WriteBadRequest;
using httpjson::WriteError;
using httpjson::WriteJSON;
using httpjson::WriteServerError;

}  // namespace acs::operatorapi
