// Security settings, the password policy and the operator's own password change.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {
namespace {

// Keeps the security settings as text rows keyed by name, and applies them when an operator
// changes their own password. Reading is lenient: an unusable number or policy leaves the built-in
// default. Saving is strict and refuses such values first; both sides share this policy check and
// the same range of minutes. A password change verifies the current password, refuses the system
// default, applies the size limit and the stored policy, then hashes and stores the new one,
// revokes the account's other sessions and emits an audit event.
bool ValidPolicy(std::string_view p) {
  return p == kPolicyNone || p == kPolicyStandard || p == kPolicyStrict;
}

}  // namespace

// Opens its own read on the store and hands the connection to ReadSecuritySettings. It reports no
// error: when the read fails, the caller gets the default settings, so it can use the result
// without a check.
SecuritySettings Server::CurrentSecuritySettings() {
  SecuritySettings s;
  Status st = db_->Read([&](db::Conn& c) {
    s = ReadSecuritySettings(c);
    return Status::Ok();
  });
  if (!st.ok()) return SecuritySettings{};
  return s;
}

// Takes a connection instead of opening one, so it can also run inside a read or transaction the
// caller already holds. It starts from the struct's defaults and overwrites a field only when its
// row appears; unknown keys are skipped, so extra rows do no harm.
SecuritySettings ReadSecuritySettings(db::Conn& conn) {
  SecuritySettings s;
  Status st = conn.Query("SELECT key, value FROM security_settings", {}, [&](const db::Row& row) {
    std::string key = row.Text(0);
    std::string value = acs::text::TrimSpace(row.Text(1));
    if (key == "session_idle_minutes") {
      auto v = acs::text::ParseInt64(value);
      // The same bounds as in SaveSecuritySettings; 10080 minutes is seven days. A stored "0",
      // "20000" or "abc" fails here and the default stays.
      if (v.ok() && *v >= 1 && *v <= 10080) s.session_idle_minutes = *v;
    } else if (key == "allow_empty_password") {
      // Only "1" after trimming turns a flag on. Any other text, "true" included, sets it to false
      // rather than leaving the default, unlike the number and the policy.
      s.allow_empty_password = value == "1";
    } else if (key == "password_policy") {
      if (ValidPolicy(value)) s.password_policy = value;
    } else if (key == "force_password_change") {
      s.force_password_change = value == "1";
    }
    return Status::Ok();
  });
  // A new object is returned instead of s, because rows handled before the failure may already
  // have changed some fields of s.
  if (!st.ok()) return SecuritySettings{};  // an unreadable table means the defaults
  return s;
}

// Both checks run before the transaction opens, so refused settings never touch the store. They
// return an invalid-argument status, which the update handler relies on to answer 400 instead of
// 500.
Status Server::SaveSecuritySettings(const SecuritySettings& s) {
  if (s.session_idle_minutes < 1 || s.session_idle_minutes > 10080) {
    return InvalidArgumentError("sessionIdleMinutes must be between 1 and 10080");
  }
  if (!ValidPolicy(s.password_policy)) {
    return InvalidArgumentError("passwordPolicy must be one of: none, standard, strict");
  }
  // The four rows go through one transaction because they form one set of settings. The first
  // write that fails ends the loop, and its status becomes the result of the save.
  return db_->WithTx([&](db::Tx& tx) -> Status {
    const std::pair<const char*, std::string> rows[] = {
        {"session_idle_minutes", std::to_string(s.session_idle_minutes)},
        {"allow_empty_password", s.allow_empty_password ? "1" : "0"},
        {"password_policy", s.password_policy},
        {"force_password_change", s.force_password_change ? "1" : "0"},
    };
    // An upsert for each key: the first save inserts the row, later ones replace its value and
    // time. ON CONFLICT(key) needs a unique constraint on key in the table.
    for (const auto& [key, value] : rows) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO security_settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          {std::string(key), value}));
    }
    return Status::Ok();
  });
}

// The limit counts bytes, not characters, so a Cyrillic letter in UTF-8 uses two of them. The
// settings are read on each call, so a changed policy applies from the next password that is set.
Status Server::ValidateOperatorPassword(std::string_view password) {
  // Sign-in refuses longer passwords, so one could never be used.
  if (password.size() > kMaxPasswordBytes) {
    return InvalidArgumentError(Sprintf("password must be at most %zu bytes", kMaxPasswordBytes));
  }
  SecuritySettings s = CurrentSecuritySettings();
  return ValidatePasswordPolicy(password, s.password_policy, s.allow_empty_password);
}

void Server::HandleSecuritySettingsRead(http::ResponseWriter& w, http::Request& r,
                                        const Principal& p) {
  WriteJSON(w, 200, CurrentSecuritySettings().ToJson());
}

void Server::HandleSecuritySettingsUpdate(http::ResponseWriter& w, http::Request& r,
                                          const Principal& p) {
  // When the gate returns false the handler stops before it reads the body, so nothing is decoded
  // or saved for that caller.
  if (!LaterGate(w, p, "security.operators", "full")) return;

  json::Json body;
  SecuritySettings in;
  // Clears the defaults of these two fields, so that a body leaving them out cannot quietly store
  // a default. A missing sessionIdleMinutes stays 0, for example, and the range check of the save
  // refuses it.
  in.session_idle_minutes = 0;
  in.password_policy.clear();
  Status st = DecodeJSON(r, &body);
  if (st.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    rd.Int("sessionIdleMinutes", &in.session_idle_minutes);
    rd.Bool("allowEmptyPassword", &in.allow_empty_password);
    rd.Str("passwordPolicy", &in.password_policy);
    rd.Bool("forcePasswordChange", &in.force_password_change);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteError(w, 400, "invalid json");
  st = SaveSecuritySettings(in);
  if (!st.ok()) {
    // Refused values are the caller's fault; a failed write is the store's.
    return WriteError(w, st.code() == StatusCode::kInvalidArgument ? 400 : 500, st.message());
  }
  // Reads the settings back, so that the audit record and the answer are built from the store and
  // not from the request body.
  SecuritySettings saved = CurrentSecuritySettings();
  AuditEvent ev =
      ActorAuditEvent(p, "security_settings_updated", "Изменены настройки безопасности", "", "");
  ev.details = json::SortedObject({{"allowEmptyPassword", saved.allow_empty_password},
                                   {"forcePasswordChange", saved.force_password_change},
                                   {"passwordPolicy", saved.password_policy},
                                   {"sessionIdleMinutes", saved.session_idle_minutes}});
  Emit(std::move(ev));
  WriteJSON(w, 200, saved.ToJson());
}

// The account comes from the signed-in principal and never from the body, so an operator can
// change only their own password here.
void Server::HandleMePassword(http::ResponseWriter& w, http::Request& r) {
  auto p = PrincipalFromRequest(r);
  if (!p) return WriteError(w, 401, "authentication required");
  json::Json body;
  std::string current_password, new_password;
  Status st = DecodeJSON(r, &body);
  if (st.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    rd.Str("currentPassword", &current_password);
    rd.Str("newPassword", &new_password);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteBadRequest(w, st);

  const int64_t id = p->op.id;
  auto row = db_->QueryRow(
      "SELECT password_hash, password_kdf FROM operator_local_credentials WHERE operator_id = ?",
      {id});
  // Two different cases: the query itself failed, or it worked and found no credentials row for
  // this account. The row may be dereferenced only after both checks.
  if (!row.ok()) return WriteServerError(w, row.status());
  if (!row->has_value()) return WriteError(w, 500, "local credentials not found");
  // Adds a fixed code beside the message, so a client can tell a wrong current password from a
  // refused new one without comparing texts.
  auto with_code = [&](int status, std::string_view message, std::string_view code) {
    json::Json j = json::Json::object();
    j["error"] = std::string(message);
    j["code"] = std::string(code);
    WriteJSON(w, status, j);
  };
  // Checked before anything about the new password, so a caller who does not know the current one
  // learns nothing about the rules the new one would meet. The two columns are the hash and its
  // kdf, in the order of the SELECT.
  if (!VerifyPassword(current_password, (*row)->Text(0), (*row)->Text(1))) {
    return with_code(403, "current password is incorrect", "invalid_current_password");
  }
  // A check of its own, because the default password could satisfy the configured policy and would
  // then pass the next step.
  if (new_password == default_operator_password_) {
    return with_code(400, "new password must not be the system default password",
                     "default_password_forbidden");
  }
  st = ValidateOperatorPassword(new_password);
  if (!st.ok()) return with_code(400, st.message(), "weak_password");
  // Hashing is expensive by design, so it comes after the cheaper checks on the new password and
  // outside any transaction.
  auto hashed = HashPassword(new_password, hashing_);
  if (!hashed.ok()) return WriteServerError(w, hashed.status());
  // The hash and its kdf change in one statement, since verification needs the matching pair. The
  // same statement drops the duty to change the password, so the two cannot disagree.
  st = db_->Exec(
      "UPDATE operator_local_credentials SET password_hash = ?, password_kdf = ?, "
      "password_changed_at = datetime('now'), must_change_password = 0 WHERE operator_id = ?",
      {hashed->hash, hashed->kdf, id});
  if (!st.ok()) return WriteServerError(w, st);
  SetOnDefaultPassword(id, false);

  // The session making this request is left out by its hash, so the operator stays signed in here.
  // Sessions already revoked keep their first revocation time and are not counted: with three live
  // sessions, two are revoked and otherSessionsRevoked is 2.
  auto revoked = db_->ExecChanges(
      "UPDATE operator_sessions SET revoked_at = ? "
      "WHERE operator_id = ? AND revoked_at IS NULL AND session_id_hash <> ?",
      {NowRFC3339(), id, RequestSessionHash(r)});
  int64_t revoked_count = revoked.ok() ? *revoked : 0;

  AuditEvent ev =
      ActorAuditEvent(*p, "password_changed", "Оператор сменил собственный пароль", "", "");
  ev.details = json::SortedObject({{"otherSessionsRevoked", revoked_count}});
  Emit(std::move(ev));
  WriteJSON(w, 200, json::SortedObject({{"ok", true}}));
}

}  // namespace acs::operatorapi
