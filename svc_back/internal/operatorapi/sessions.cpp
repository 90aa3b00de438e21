// Sign-in, sessions, sign-out and the caller's own identity.
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {
namespace {

// Host part of "host:port" ("[v6]:port" too); the whole text when it does not split.
std::string RemoteHost(const std::string& addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close != std::string::npos) return addr.substr(1, close - 1);
    return addr;
  }
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) return addr;
  return addr.substr(0, colon);
}

http::Cookie SessionCookie(const http::Request& r, std::string value) {
  http::Cookie c;
  c.name = std::string(kSessionCookie);
  c.value = std::move(value);
  c.path = "/";
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = r.tls;
  return c;
}

constexpr const char* kOperatorColumns =
    "o.id, o.login, o.display_name, o.status, COALESCE(o.role_id, 0), COALESCE(r.name, ''), "
    "o.auth_provider, o.created_at, o.updated_at, COALESCE(o.last_login_at, '')";

// The key of a stored answer of the default password check: a digest of the stored hash and its
// cost descriptor (the salt makes it one account's).
std::string CredentialDigest(const std::string& hash, const std::string& kdf) {
  return Sha256Hex(hash + "$" + kdf);
}

}  // namespace

Operator ReadOperatorColumns(const db::Row& row, size_t first) {
  Operator op;
  op.id = row.Int(first);
  op.login = row.Text(first + 1);
  op.display_name = row.Text(first + 2);
  op.status = row.Text(first + 3);
  op.role_id = row.Int(first + 4);
  op.role_name = row.Text(first + 5);
  op.auth_provider = row.Text(first + 6);
  op.created_at = row.Text(first + 7);
  op.updated_at = row.Text(first + 8);
  op.last_login_at = row.Text(first + 9);
  return op;
}

std::string OperatorSelectColumns() { return kOperatorColumns; }

bool Server::OnDefaultPassword(int64_t id) {
  if (!any_on_default_password_.load()) return false;
  MutexLock lock(default_mu_);
  return on_default_password_.count(id) > 0;
}

void Server::SetOnDefaultPassword(int64_t id, bool on) {
  MutexLock lock(default_mu_);
  if (on) {
    on_default_password_.insert(id);
  } else {
    on_default_password_.erase(id);
  }
  any_on_default_password_ = !on_default_password_.empty();
}

bool Server::EnforcePasswordChange(const Operator& op, const SecuritySettings& settings) {
  return OnDefaultPassword(op.id) || (op.must_change_password && settings.force_password_change);
}

Result<bool> Server::DefaultPasswordChecksCurrent() {
  MutexLock lock(default_checks_mu_);
  if (default_checks_current_) return true;
  // The stored answers are those for the default password the verifier matches (one derivation
  // per process); any other default drops them all and takes a verifier of its own.
  ACS_ASSIGN_OR_RETURN(
      std::optional<db::Row> row,
      db_->QueryRow("SELECT password_hash, password_kdf FROM default_password_verifier"));
  if (row && VerifyPassword(default_operator_password_, row->Text(0), row->Text(1))) {
    default_checks_current_ = true;
    return true;
  }
  ACS_ASSIGN_OR_RETURN(PasswordHash verifier, HashPassword(default_operator_password_, hashing_));
  ACS_RETURN_IF_ERROR(db_->WithTx([&](db::Tx& tx) -> Status {
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM default_password_checks"));
    return tx.Exec(
        "INSERT INTO default_password_verifier (id, password_hash, password_kdf) VALUES (1, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET password_hash = excluded.password_hash, "
        "password_kdf = excluded.password_kdf",
        {verifier.hash, verifier.kdf});
  }));
  default_checks_current_ = true;
  return false;
}

Status Server::PruneDefaultPasswordChecks() {
  std::set<std::string> held;
  ACS_RETURN_IF_ERROR(
      db_->Query("SELECT password_hash, password_kdf FROM operator_local_credentials", {},
                 [&](const db::Row& row) {
                   held.insert(CredentialDigest(row.Text(0), row.Text(1)));
                   return Status::Ok();
                 }));
  std::vector<std::string> gone;
  ACS_RETURN_IF_ERROR(db_->Query("SELECT credential_digest FROM default_password_checks", {},
                                 [&](const db::Row& row) {
                                   if (!held.count(row.Text(0))) gone.push_back(row.Text(0));
                                   return Status::Ok();
                                 }));
  for (const std::string& digest : gone) {
    ACS_RETURN_IF_ERROR(
        db_->Exec("DELETE FROM default_password_checks WHERE credential_digest = ?", {digest}));
  }
  return Status::Ok();
}

Result<std::vector<std::string>> Server::CheckDefaultPasswords(DefaultPasswordScope scope,
                                                               const CancelToken& stop) {
  struct Account {
    int64_t id;
    std::string login, hash, kdf;
    std::optional<bool> known;  // the stored answer for this very hash
  };
  // The first account: the lowest id of all, whether or not it is a candidate.
  ACS_ASSIGN_OR_RETURN(std::optional<db::Row> first,
                       db_->QueryRow("SELECT MIN(id) FROM operators"));
  const int64_t first_id = first && !first->IsNull(0) ? first->Int(0) : 0;
  std::vector<Account> accounts;
  ACS_RETURN_IF_ERROR(db_->Query(
      "SELECT o.id, o.login, c.password_hash, c.password_kdf FROM operators o "
      "JOIN operator_local_credentials c ON c.operator_id = o.id WHERE o.status = 'active' "
      "AND (c.must_change_password <> 0 OR c.password_changed_at IS NULL) ORDER BY o.id",
      {}, [&](const db::Row& row) {
        const int64_t id = row.Int(0);
        if (scope == DefaultPasswordScope::kFirstAccount && id != first_id) return Status::Ok();
        if (scope == DefaultPasswordScope::kOtherAccounts && id == first_id) return Status::Ok();
        accounts.push_back({id, row.Text(1), row.Text(2), row.Text(3), std::nullopt});
        return Status::Ok();
      }));
  // Answers stored by an earlier check, when they hold for today's default password. Without
  // them (a store that cannot keep them) every account is derived, as it must be.
  Result<bool> current = accounts.empty() ? Result<bool>(false) : DefaultPasswordChecksCurrent();
  const bool memo = current.ok();
  if (!memo) {
    Logf("operatorapi: default password checks not remembered: %s",
         current.status().message().c_str());
  }
  if (memo && *current) {
    for (Account& a : accounts) {
      ACS_ASSIGN_OR_RETURN(std::optional<db::Row> known,
                           db_->QueryRow("SELECT on_default FROM default_password_checks WHERE "
                                         "credential_digest = ?",
                                         {CredentialDigest(a.hash, a.kdf)}));
      if (known) a.known = known->Int(0) != 0;
    }
  }
  std::vector<std::string> logins;
  for (const Account& a : accounts) {
    if (stop.cancelled()) break;
    bool on =
        a.known.has_value() ? *a.known : VerifyPassword(default_operator_password_, a.hash, a.kdf);
    if (memo && !a.known.has_value()) {
      // Bookkeeping only: a lost answer is derived again at the next start.
      db_->Exec(
             "INSERT INTO default_password_checks (credential_digest, on_default) VALUES (?, ?) "
             "ON CONFLICT(credential_digest) DO UPDATE SET on_default = excluded.on_default",
             {CredentialDigest(a.hash, a.kdf), int64_t(on ? 1 : 0)})
          .IgnoreError();
    }
    SetOnDefaultPassword(a.id, on);
    if (!on) continue;
    Logf(
        "operatorapi: account \"%s\" still has the default password; it must be changed at the "
        "next sign-in",
        a.login.c_str());
    logins.push_back(a.login);
  }
  // Answers for hashes no account holds any more.
  if (memo && scope != DefaultPasswordScope::kFirstAccount && !stop.cancelled()) {
    PruneDefaultPasswordChecks().IgnoreError();  // bookkeeping only
  }
  return logins;
}

Principal Server::BuildPrincipal(Operator op, std::vector<std::string> perms) {
  Principal p;
  op.permissions = perms;
  p.op = std::move(op);
  p.permissions = std::move(perms);
  return p;
}

const PasswordHash& Server::DummyVerifier() {
  std::call_once(dummy_once_, [this] {
    auto random = RandomToken(16);
    auto hashed = HashPassword(random.ok() ? *random : "unknown account", hashing_);
    if (hashed.ok()) dummy_verifier_ = *std::move(hashed);
  });
  return dummy_verifier_;
}

Result<Server::AuthResult> Server::AuthenticateLocal(const std::string& login_in,
                                                     const std::string& password) {
  std::string login = acs::text::TrimSpace(login_in);
  if (login.empty()) return InvalidArgumentError("empty credentials");
  SecuritySettings settings = CurrentSecuritySettings();
  if (password.empty() && !settings.allow_empty_password) {
    return InvalidArgumentError("empty credentials");
  }
  auto row = db_->QueryRow(
      std::string("SELECT ") + kOperatorColumns +
          ", c.password_hash, c.password_kdf, c.must_change_password "
          "FROM operators o JOIN operator_local_credentials c ON c.operator_id = o.id "
          "LEFT JOIN operator_roles r ON r.id = o.role_id WHERE o.login = ?",
      {login});
  if (!row.ok()) return row.status();
  if (!row->has_value()) {
    // Spends the time of a real check, so the answer does not tell which logins exist.
    (void)VerifyPassword(password, DummyVerifier().hash, DummyVerifier().kdf);
    return NotFoundError("unknown login");
  }
  const db::Row& rw = **row;
  Operator op = ReadOperatorColumns(rw, 0);
  std::string hash = rw.Text(10), kdf = rw.Text(11);
  op.must_change_password = rw.Int(12) != 0;
  if (op.status != "active") {
    // Spends the time of a real check, so the answer does not tell which logins exist.
    (void)VerifyPassword(password, DummyVerifier().hash, DummyVerifier().kdf);
    return PermissionDeniedError("operator disabled");
  }
  if (!VerifyPassword(password, hash, kdf)) return UnauthenticatedError("invalid password");
  AuthResult out;
  // The typed password is the stored one now: comparing it with the default password tells
  // whether the account is still on it, without a second derivation.
  out.default_password = ConstantTimeEqual(password, default_operator_password_);
  SetOnDefaultPassword(op.id, out.default_password);
  // Bookkeeping only: the login stands when its time stamp cannot be written.
  db_->Exec(
         "UPDATE operators SET last_login_at = datetime('now'), updated_at = datetime('now') "
         "WHERE id = ?",
         {op.id})
      .IgnoreError();
  op.permissions = PermissionsForOperator(op.id);
  out.op = std::move(op);
  return out;
}

bool Server::CreateSessionResponse(http::ResponseWriter& w, const http::Request& r, Operator op) {
  auto token = RandomToken(32);
  if (!token.ok()) {
    Logf("operatorapi: sign-in aborted: %s", token.status().message().c_str());
    WriteError(w, 500, "internal error");
    return false;
  }
  auto now = Now();
  SecuritySettings settings = CurrentSecuritySettings();
  std::string created = acs::text::FormatRFC3339(now);
  std::string expires =
      acs::text::FormatRFC3339(now + std::chrono::minutes(settings.session_idle_minutes));
  Status st = db_->Exec(
      "INSERT INTO operator_sessions (session_id_hash, operator_id, created_at, expires_at, "
      "last_seen_at, user_agent, remote_addr) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Sha256Hex(*token), op.id, created, expires, created, r.headers.Get("User-Agent"),
       RemoteHost(r.remote_addr)});
  if (!st.ok()) {
    // No session row: handing out a cookie that resolves to nothing would look like success.
    WriteServerError(w, st);
    return false;
  }
  http::SetCookie(w, SessionCookie(r, *token));
  std::vector<std::string> perms = PermissionsForOperator(op.id);
  bool enforce = EnforcePasswordChange(op, settings);
  Principal p = BuildPrincipal(std::move(op), std::move(perms));
  p.enforce_password_change = enforce;
  WriteJSON(w, 200, p.ToJson());
  return true;
}

std::shared_ptr<const Server::SessionRead> Server::CachedSessionRead(const std::string& hash,
                                                                     uint64_t commits) {
  ReaderMutexLock lock(session_cache_mu_);
  if (commits != session_cache_commits_) return nullptr;
  auto it = session_cache_.find(hash);
  return it == session_cache_.end() ? nullptr : it->second;
}

void Server::KeepSessionRead(const std::string& hash, uint64_t commits,
                             std::shared_ptr<const SessionRead> read) {
  WriterMutexLock lock(session_cache_mu_);
  if (commits != session_cache_commits_) {
    // Something was written since the kept reads were made: none of them can be trusted.
    session_cache_.clear();
    session_cache_commits_ = commits;
  }
  if (session_cache_.size() >= kMaxCachedSessions) session_cache_.clear();
  session_cache_[hash] = std::move(read);
}

Result<std::shared_ptr<const Principal>> Server::ResolveSession(const std::string& token,
                                                                bool touch) {
  std::string hash = Sha256Hex(token);
  // The session, the settings and the account's keys are read on one connection, and kept until
  // the next write to the operators store (a revocation, a role or key change, a session touch):
  // the commit count taken before the read tells whether anything changed since.
  const uint64_t commits = db_->CommitCount();
  std::shared_ptr<const SessionRead> read = CachedSessionRead(hash, commits);
  if (!read) {
    auto fresh = std::make_shared<SessionRead>();
    Status st = db_->Read([&](db::Conn& c) -> Status {
      static const std::string kSessionSQL =
          std::string("SELECT ") + kOperatorColumns +
          ", COALESCE(c.must_change_password, 0), s.expires_at, COALESCE(s.revoked_at, '') "
          "FROM operator_sessions s JOIN operators o ON o.id = s.operator_id "
          "LEFT JOIN operator_roles r ON r.id = o.role_id "
          "LEFT JOIN operator_local_credentials c ON c.operator_id = o.id "
          "WHERE s.session_id_hash = ?";
      ACS_ASSIGN_OR_RETURN(fresh->row, c.QueryRow(kSessionSQL, {hash}));
      if (!fresh->row) return Status::Ok();
      fresh->settings = ReadSecuritySettings(c);
      const int64_t id = fresh->row->Int(0);
      Operator op = ReadOperatorColumns(*fresh->row, 0);
      op.must_change_password = fresh->row->Int(10) != 0;
      auto principal = std::make_shared<Principal>(
          BuildPrincipal(std::move(op), OrEmpty(QueryStrings(c, kEffectiveKeysSQL, {id, id}))));
      principal->enforce_password_change = EnforcePasswordChange(principal->op, fresh->settings);
      fresh->principal = std::move(principal);
      return Status::Ok();
    });
    if (!st.ok()) return st;
    if (fresh->row) KeepSessionRead(hash, commits, fresh);
    read = std::move(fresh);
  }
  const std::optional<db::Row>& row = read->row;
  const SecuritySettings& settings = read->settings;
  if (!row) return NoRowsError();
  const db::Row& rw = *row;
  const Operator& op = read->principal->op;
  std::string expires_at = rw.Text(11);
  std::string revoked_at = rw.Text(12);
  if (op.status != "active" || !revoked_at.empty()) {
    return UnauthenticatedError("session inactive");
  }
  auto expiry = acs::text::ParseRFC3339(expires_at);
  auto now = Now();
  if (!expiry.ok() || now > *expiry) return UnauthenticatedError("session expired");
  // The session slides with use, but its row is written at most once per kSessionTouchInterval
  // (and whenever a shorter idle time brings the expiry forward), so signed-in requests do not
  // queue on the store's write lock.
  const auto slid = now + std::chrono::minutes(settings.session_idle_minutes);
  if (touch && (slid < *expiry || slid - *expiry >= kSessionTouchInterval)) {
    // The session stays valid until its stored expiry when the sliding update cannot be written.
    db_->Exec(
           "UPDATE operator_sessions SET last_seen_at = ?, expires_at = ? "
           "WHERE session_id_hash = ?",
           {acs::text::FormatRFC3339(now), acs::text::FormatRFC3339(slid), hash})
        .IgnoreError();
  }
  // The default-password state is the server's own, not the store's: checked on every request.
  const bool enforce = EnforcePasswordChange(op, settings);
  if (enforce == read->principal->enforce_password_change) return read->principal;
  auto changed = std::make_shared<Principal>(*read->principal);
  changed->enforce_password_change = enforce;
  return std::shared_ptr<const Principal>(std::move(changed));
}

Result<Principal> Server::LookupSession(const std::string& token, bool touch) {
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<const Principal> p, ResolveSession(token, touch));
  return *p;
}

Status Server::RevokeSession(const std::string& token) {
  return db_->Exec(
      "UPDATE operator_sessions SET revoked_at = ? WHERE session_id_hash = ? AND revoked_at IS "
      "NULL",
      {NowRFC3339(), Sha256Hex(token)});
}

std::string Server::RequestSessionHash(const http::Request& r) const {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie) return "";
  std::string token = acs::text::TrimSpace(*cookie);
  if (token.empty()) return "";
  return Sha256Hex(token);
}

void Server::HandleLogin(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  // Sign-in is open to anyone: oversized input is refused before any work.
  Status st = DecodeJSON(r, &body, kMaxLoginBodyBytes);
  std::string login, password;
  if (st.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    rd.Str("login", &login);
    rd.Str("password", &password);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteBadRequest(w, st);
  if (login.size() > kMaxLoginBytes) {
    return WriteError(w, 400, Sprintf("login must be at most %zu bytes", kMaxLoginBytes));
  }
  if (password.size() > kMaxPasswordBytes) {
    return WriteError(w, 400, Sprintf("password must be at most %zu bytes", kMaxPasswordBytes));
  }

  const std::string typed = acs::text::TrimSpace(login);
  const std::string journaled_login =
      acs::text::FromRunes(acs::text::ToRunes(typed).substr(0, kJournaledLoginRunes));
  const std::string address = RemoteHost(r.remote_addr);
  // A held login or address is answered before any password check: a flood costs no hashing.
  if (auto held = throttle_.Check(typed, address)) {
    w.headers().Set("Retry-After", std::to_string(held->retry_after.count()));
    json::Json out = json::Json::object();
    out["error"] = Sprintf("too many failed sign-ins; try again in %lld s",
                           static_cast<long long>(held->retry_after.count()));
    out["code"] = "login_throttled";
    out["retryAfter"] = held->retry_after.count();
    return WriteJSON(w, 429, out);
  }
  auto auth = AuthenticateLocal(login, password);
  if (!auth.ok()) {
    AuditEvent ev;
    ev.type = "login_failed";
    ev.result = "failed";
    ev.summary = "Ошибка входа оператора";
    ev.actor_id = ev.actor_name = journaled_login;
    ev.actor_unverified = true;
    ev.details = json::SortedObject({{"error", auth.status().message()}});
    Emit(std::move(ev), /*droppable=*/true);
    // What the store could not answer is no guess; empty credentials cost no check.
    const StatusCode code = auth.status().code();
    if (code == StatusCode::kUnauthenticated || code == StatusCode::kNotFound ||
        code == StatusCode::kPermissionDenied) {
      for (const LoginThrottle::HoldBegun& hold : throttle_.Failed(typed, address)) {
        AuditEvent held;
        held.type = "login_throttled";
        held.result = "failed";
        held.summary = hold.by == LoginThrottle::Held::kLogin
                           ? "Вход оператора приостановлен после неудачных попыток"
                           : "Вход с адреса приостановлен после неудачных попыток";
        held.actor_id = held.actor_name = journaled_login;
        held.actor_unverified = true;
        held.details = json::SortedObject(
            {{"address", address},
             {"failures", static_cast<int64_t>(hold.failures)},
             {"heldBy", hold.by == LoginThrottle::Held::kLogin ? "login" : "address"},
             {"waitSeconds", static_cast<int64_t>(hold.wait.count())}});
        Emit(std::move(held), /*droppable=*/true);
      }
    }
    return WriteError(w, 401, "invalid login or password");
  }
  throttle_.Succeeded(typed);
  Operator op = std::move(auth->op);
  AuditEvent ev;
  ev.type = "login_success";
  ev.result = "ok";
  ev.actor_id = ev.entity_id = std::to_string(op.id);
  ev.actor_name = ev.entity_name = op.login;
  if (auth->default_password) {
    ev.summary = "Оператор вошел в систему с паролем по умолчанию";
    ev.details = json::SortedObject({{"defaultPassword", true}});
    ev.alarm_override = true;
  } else {
    ev.summary = "Оператор вошел в систему";
  }
  // Only a sign-in that opened a session is journaled as one.
  if (CreateSessionResponse(w, r, std::move(op))) Emit(std::move(ev));
}

void Server::HandleLogout(http::ResponseWriter& w, http::Request& r) {
  Status st;
  auto cookie = r.Cookie(kSessionCookie);
  if (cookie) {
    // The session is looked up by the trimmed value, so the trimmed value is what is revoked.
    std::string token = acs::text::TrimSpace(*cookie);
    if (!token.empty()) st = RevokeSession(token);
  }
  http::Cookie clear = SessionCookie(r, "");
  clear.expires = std::chrono::system_clock::time_point{};
  clear.max_age = -1;
  http::SetCookie(w, clear);
  if (!st.ok()) {
    Logf("operatorapi: logout could not revoke the session: %s", st.message().c_str());
    return WriteServerError(w, st);
  }
  WriteJSON(w, 200, json::SortedObject({{"ok", true}}));
}

void Server::HandleMe(http::ResponseWriter& w, http::Request& r) {
  auto p = PrincipalFromRequest(r);
  WriteJSON(w, 200, p ? p->ToJson() : Principal{}.ToJson());
}

void Server::HandleSessionList(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  std::string current = RequestSessionHash(r);
  json::Json items = json::Json::array();
  // A session is live up to and including the instant of its expiry (as in LookupSession).
  Status st = db_->Query(
      "SELECT s.id, s.operator_id, o.login, o.display_name, COALESCE(r.name, ''), s.created_at, "
      "s.expires_at, s.last_seen_at, s.user_agent, s.remote_addr, s.session_id_hash "
      "FROM operator_sessions s JOIN operators o ON o.id = s.operator_id "
      "LEFT JOIN operator_roles r ON r.id = o.role_id "
      "WHERE s.revoked_at IS NULL AND s.expires_at >= ? ORDER BY s.last_seen_at DESC",
      {NowRFC3339()}, [&](const db::Row& row) {
        SessionInfo s;
        s.id = row.Int(0);
        s.operator_id = row.Int(1);
        s.operator_login = row.Text(2);
        s.operator_display_name = row.Text(3);
        s.role_name = row.Text(4);
        s.created_at = row.Text(5);
        s.expires_at = row.Text(6);
        s.last_seen_at = row.Text(7);
        s.user_agent = row.Text(8);
        s.remote_addr = row.Text(9);
        s.current = !current.empty() && row.Text(10) == current;
        items.push_back(s.ToJson());
        return Status::Ok();
      });
  if (!st.ok()) return WriteServerError(w, st);
  json::Json out = json::Json::object();
  out["items"] = std::move(items);
  WriteJSON(w, 200, out);
}

void Server::HandleSessionRevoke(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  if (!LaterGate(w, p, "security.operators", "full")) return;
  auto id = ParsePathID(r.PathValue("id"));
  if (!id) return WriteError(w, 400, "invalid session id");

  auto row = db_->QueryRow(
      "SELECT s.operator_id, COALESCE(s.revoked_at, ''), o.login, o.display_name "
      "FROM operator_sessions s JOIN operators o ON o.id = s.operator_id WHERE s.id = ?",
      {*id});
  if (!row.ok()) return WriteServerError(w, row.status());
  if (!row->has_value()) return WriteError(w, 404, "session not found");
  int64_t owner = (*row)->Int(0);
  std::string revoked_at = (*row)->Text(1);
  std::string login = (*row)->Text(2), display_name = (*row)->Text(3);

  Status st = CheckOperatorEditable(p, owner);
  if (!st.ok()) return WriteError(w, 403, st.message());
  if (!acs::text::TrimSpace(revoked_at).empty()) {
    return WriteJSON(w, 200, json::SortedObject({{"alreadyRevoked", true}, {"ok", true}}));
  }
  st = db_->Exec("UPDATE operator_sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                 {NowRFC3339(), *id});
  if (!st.ok()) return WriteServerError(w, st);

  Operator account;
  account.id = owner;
  account.login = login;
  account.display_name = display_name;
  Emit(SessionRevokedEvent(p, account, *id));
  WriteJSON(w, 200, json::SortedObject({{"ok", true}}));
}

}  // namespace acs::operatorapi
