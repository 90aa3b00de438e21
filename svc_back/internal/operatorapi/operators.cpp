// Operator accounts: effective keys, the account routes and the initial administrator account.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {
namespace {

// The match is exact, so an empty or padded text is refused. UpdateOperator trims the status
// before this check; CreateOperator passes it as given.
Status CheckStatus(const std::string& status) {
  if (status != "active" && status != "disabled") return InvalidArgumentError("invalid status");
  return Status::Ok();
}

}  // namespace

// The query takes the operator id for both of its parameters. The plain list returned has no room
// for an error, so callers cannot tell a failed query from an operator's real set of keys.
std::vector<std::string> Server::PermissionsForOperator(int64_t id) {
  return OrEmpty(QueryStrings(*db_, kEffectiveKeysSQL, {id, id}));
}

// Finds the role through the operator's own row, so the argument is an operator id, not a role id
// as in PermissionsForRole. Permission edits prune against this list.
std::vector<std::string> Server::RolePermissionsForOperator(int64_t id) {
  return OrEmpty(QueryStrings(*db_, kRoleKeysOfOperatorSQL, {id}));
}

std::vector<std::string> Server::PermissionsForRole(int64_t id) {
  return OrEmpty(QueryStrings(*db_, kRoleKeysSQL, {id}));
}

// The LEFT JOIN keeps an operator without a role in the result. The row holds no permissions; they
// come from a second query. A missing id gives NoRowsError, distinct from a query failure.
Result<Operator> Server::GetOperator(int64_t id) {
  auto row = db_->QueryRow("SELECT " + OperatorSelectColumns() +
                               " FROM operators o LEFT JOIN operator_roles r ON r.id = o.role_id "
                               "WHERE o.id = ?",
                           {id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return NoRowsError();
  Operator op = ReadOperatorColumns(**row, 0);
  op.permissions = PermissionsForOperator(op.id);
  return op;
}

// Permissions are filled in after the row callback has finished, with one further call per
// operator: 50 operators take the list query and 50 lookups.
Result<std::vector<Operator>> Server::ListOperators() {
  std::vector<Operator> out;
  Status st = db_->Query("SELECT " + OperatorSelectColumns() +
                             " FROM operators o LEFT JOIN operator_roles r ON r.id = o.role_id "
                             "ORDER BY o.login",
                         {}, [&](const db::Row& row) {
                           out.push_back(ReadOperatorColumns(row, 0));
                           return Status::Ok();
                         });
  if (!st.ok()) return st;
  for (auto& op : out) op.permissions = PermissionsForOperator(op.id);
  return out;
}

// Gives -1 when the count cannot be read. EnsureInitialOperator tests for exactly 0, so a failed
// count never makes it create an account.
int64_t Server::OperatorCount() {
  auto row = db_->QueryRow("SELECT COUNT(*) FROM operators");
  if (!row.ok() || !row->has_value()) return -1;
  return (*row)->Int(0);
}

// Validates, hashes, then writes the account, its credentials and its personal keys together. It
// does not look at who is asking: the caller must already have checked the grant ceiling and the
// role, as HandleOperatorCreate does.
Result<Operator> Server::CreateOperator(const std::string& login_in,
                                        const std::string& display_name_in,
                                        const std::string& password, int64_t role_id,
                                        const std::vector<std::string>& permissions,
                                        const std::string& status, bool must_change_password) {
  // Only the login and the display name are trimmed; the password is validated and hashed with its
  // spaces.
  std::string login = acs::text::TrimSpace(login_in);
  std::string display_name = acs::text::TrimSpace(display_name_in);
  if (login.empty()) return InvalidArgumentError("login is required");
  // Sign-in refuses longer logins, so such an account could never sign in.
  if (login.size() > kMaxLoginBytes) {
    return InvalidArgumentError(Sprintf("login must be at most %zu bytes", kMaxLoginBytes));
  }
  ACS_RETURN_IF_ERROR(ValidateOperatorPassword(password));
  ACS_RETURN_IF_ERROR(CheckStatus(status));
  // A role id of 0 or below means no role and is stored as NULL below; only a positive id has to
  // exist.
  if (role_id > 0 && !RoleExists(role_id)) return InvalidArgumentError("invalid role");
  // Hashing is deliberately costly in time and memory, so it runs before the transaction opens and
  // does not prolong it.
  ACS_ASSIGN_OR_RETURN(PasswordHash hashed, HashPassword(password, hashing_));
  // Keys the role already gives are not stored as personal ones. With personal keys {A, B} and a
  // role giving {B, C}, only A is written.
  std::vector<std::string> keys = PrunePersonalPermissions(
      NormalizePermissions(permissions),
      role_id > 0 ? PermissionsForRole(role_id) : std::vector<std::string>{});
  int64_t id = 0;
  // All inserts share one transaction, so a failure on a later one, such as a permission key, does
  // not leave an account without credentials or with part of its keys.
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        id, tx.ExecReturningId("INSERT INTO operators (login, display_name, status, auth_provider, "
                               "role_id) VALUES (?, ?, ?, 'local', ?)",
                               {login, display_name.empty() ? login : display_name, status,
                                role_id > 0 ? db::Value(role_id) : db::Value(nullptr)}));
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO operator_local_credentials (operator_id, password_hash, password_kdf, "
                "must_change_password) VALUES (?, ?, ?, ?)",
                {id, hashed.hash, hashed.kdf, db::BoolValue(must_change_password)}));
    for (const auto& key : keys) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO operator_permissions (operator_id, permission_key) VALUES (?, ?)",
                  {id, key}));
    }
    return Status::Ok();
  });
  // There is no lookup of the login beforehand: the database's unique constraint decides, also
  // between two simultaneous creations. This test must come before the general one, or the caller
  // would get the raw database error.
  if (db::IsUniqueViolation(st))
    return AlreadyExistsError("login " + acs::text::Quote(login) + " is already taken");
  if (!st.ok()) return st;
  // Reads the account back, so the result has the joined role columns and the effective
  // permissions, not just the values written here.
  return GetOperator(id);
}

// Fields absent from `u` stay unchanged. `password_set_by_other` matters only along with a new
// password: it then forces a change of password and ends the account's sessions.
// `revoked_sessions` may be null and is written only in that case.
Result<Operator> Server::UpdateOperator(int64_t id, const OperatorUpdate& u,
                                        bool password_set_by_other,
                                        std::vector<int64_t>* revoked_sessions) {
  // Everything is checked (and the password hashed) first, then written in one transaction, so a
  // refused update leaves no part of itself behind.
  std::optional<std::string> display_name, status, password;
  // A name that is given but blank is an error here, whereas CreateOperator replaces a blank name
  // with the login.
  if (u.display_name) {
    display_name = acs::text::TrimSpace(*u.display_name);
    if (display_name->empty()) return InvalidArgumentError("displayName is required");
  }
  if (u.status) {
    status = acs::text::TrimSpace(*u.status);
    ACS_RETURN_IF_ERROR(CheckStatus(*status));
  }
  // An absent role leaves the present one alone, while a given role of 0 or below removes it;
  // neither needs a lookup.
  if (u.role_id && *u.role_id > 0 && !RoleExists(*u.role_id)) {
    return InvalidArgumentError("invalid role");
  }
  std::optional<PasswordHash> hashed;
  // A blank password, such as three spaces, means no change and not an error. Trimming serves this
  // test only: the text is validated and hashed as given.
  if (u.password && !acs::text::TrimSpace(*u.password).empty()) {
    ACS_RETURN_IF_ERROR(ValidateOperatorPassword(*u.password));
    ACS_ASSIGN_OR_RETURN(hashed, HashPassword(*u.password, hashing_));
  }
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    if (display_name) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "UPDATE operators SET display_name = ?, updated_at = datetime('now') WHERE id = ?",
          {*display_name, id}));
    }
    if (status) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE operators SET status = ?, updated_at = datetime('now') WHERE id = ?",
                  {*status, id}));
    }
    // The role is written before the keys are read, because the role's keys are found through the
    // operator's row. Both reads go through `tx`, so they see the new role before it is committed.
    // Personal keys {A, B} and a new role giving B leave A.
    if (u.role_id) {
      db::Value role = *u.role_id > 0 ? db::Value(*u.role_id) : db::Value(nullptr);
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE operators SET role_id = ?, updated_at = datetime('now') WHERE id = ?",
                  {role, id}));
      // Personal keys that the new role already gives are dropped.
      ACS_ASSIGN_OR_RETURN(auto personal, QueryStrings(tx, kPersonalKeysSQL, {id}));
      ACS_ASSIGN_OR_RETURN(auto role_keys, QueryStrings(tx, kRoleKeysOfOperatorSQL, {id}));
      ACS_RETURN_IF_ERROR(
          ReplacePersonalPermissionsTx(tx, id, PrunePersonalPermissions(personal, role_keys)));
    }
    // The same flag sets must_change_password both ways: a reset by someone else turns it on, and
    // a change by the owner turns it off and keeps the owner's sessions.
    if (hashed) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "UPDATE operator_local_credentials SET password_hash = ?, password_kdf = ?, "
          "password_changed_at = datetime('now'), must_change_password = ? WHERE operator_id = ?",
          {hashed->hash, hashed->kdf, db::BoolValue(password_set_by_other), id}));
      if (password_set_by_other) {
        // A reset by someone else ends every session of the account; the caller journals each.
        std::vector<int64_t> ended;
        // The ids must be collected before the update below: once revoked_at is set, the rows no
        // longer match this condition and could not be told from sessions ended earlier.
        ACS_RETURN_IF_ERROR(
            tx.Query("SELECT id FROM operator_sessions WHERE operator_id = ? AND revoked_at IS "
                     "NULL ORDER BY id",
                     {id}, [&](const db::Row& row) {
                       ended.push_back(row.Int(0));
                       return Status::Ok();
                     }));
        ACS_RETURN_IF_ERROR(
            tx.Exec("UPDATE operator_sessions SET revoked_at = ? WHERE operator_id = ? AND "
                    "revoked_at IS NULL",
                    {NowRFC3339(), id}));
        // This runs before the commit, so the list means something only if the whole update
        // succeeds. HandleOperatorUpdate reads it only after checking the result.
        if (revoked_sessions != nullptr) *revoked_sessions = std::move(ended);
      }
    }
    return Status::Ok();
  });
  if (!st.ok()) return st;
  // Done only after the commit, so a rolled-back update does not touch the mark. `hashed` is set
  // only when `u.password` is, which makes the dereference valid.
  if (hashed) SetOnDefaultPassword(id, ConstantTimeEqual(*u.password, default_operator_password_));
  return GetOperator(id);
}

// An operator without full rights over operators can go at once. Otherwise another active operator
// with those rights must remain; a disabled one does not count. The answer holds only while no
// other deletion runs, so HandleOperatorDelete calls this under delete_mu_.
Status Server::CheckOperatorDeletable(int64_t id) {
  if (!HasAreaLevel(PermissionsForOperator(id), "security.operators", "full")) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(auto all, ListOperators());
  for (const auto& op : all) {
    if (op.id == id || op.status != "active") continue;
    if (HasAreaLevel(op.permissions, "security.operators", "full")) return Status::Ok();
  }
  return FailedPreconditionError(
      "нельзя удалить последнего оператора с полными правами на управление операторами");
}

// The account is read first: its login is needed for the journal after the row is gone, and an
// unknown id becomes an error instead of a delete that matches nothing.
Result<Operator> Server::DeleteOperator(int64_t id) {
  ACS_ASSIGN_OR_RETURN(Operator op, GetOperator(id));
  ACS_RETURN_IF_ERROR(db_->Exec("DELETE FROM operators WHERE id = ?", {id}));
  return op;
}

// Replaces the whole personal set and stores `keys` as given: normalizing, pruning and the ceiling
// check are the caller's work. The operator is looked up in the same transaction, so an unknown id
// gives NoRowsError before anything is written.
Status Server::ReplacePermissions(int64_t id, const std::vector<std::string>& keys) {
  return db_->WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(auto row, tx.QueryRow("SELECT 1 FROM operators WHERE id = ?", {id}));
    if (!row) return NoRowsError();
    return ReplacePersonalPermissionsTx(tx, id, keys);
  });
}

// Acts only on an empty operators table, so it can be called again once accounts exist. The
// account gets the default password with must_change_password set to 1.
Status Server::EnsureInitialOperator() {
  if (OperatorCount() != 0) return Status::Ok();
  ACS_ASSIGN_OR_RETURN(PasswordHash hashed, HashPassword(default_operator_password_, hashing_));
  int64_t role_id = RoleIDByCode("admin");
  int64_t id = 0;
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        id, tx.ExecReturningId("INSERT INTO operators (login, display_name, status, auth_provider, "
                               "role_id) VALUES ('admin', 'Администратор', 'active', 'local', ?)",
                               {role_id > 0 ? db::Value(role_id) : db::Value(nullptr)}));
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO operator_local_credentials (operator_id, password_hash, password_kdf, "
                "must_change_password) VALUES (?, ?, ?, 1)",
                {id, hashed.hash, hashed.kdf}));
    // Session rows that already carry the new account's id, if there are any, are revoked, so an
    // old session cannot act as this administrator.
    return tx.Exec(
        "UPDATE operator_sessions SET revoked_at = ? WHERE operator_id = ? AND revoked_at IS NULL",
        {NowRFC3339(), id});
  });
  if (!st.ok()) return st.WithContext("create initial operator");
  // There is no signed-in principal at this point, so the event is filled in by hand and not
  // through ActorAuditEvent. It is emitted only after the commit.
  AuditEvent ev;
  ev.type = "operator_created";
  ev.result = "ok";
  ev.summary = "Создан оператор";
  ev.entity_id = std::to_string(id);
  ev.entity_name = "admin";
  Emit(std::move(ev));
  return Status::Ok();
}

// ---- Routes -----------------------------------------------------------------------------------

namespace {

// An empty list goes out as JSON null, not [], so readers of `items` and `roles` must accept null.
json::Json ListOrNull(const json::Json& arr) { return arr.empty() ? json::Json(nullptr) : arr; }

// Gives the permission keys twice over: as a flat list, and as definitions with titles and
// descriptions. Both follow the order of their source functions.
json::Json RegistryJson() {
  json::Json keys = json::Json::array();
  for (const auto& k : PermissionKeys()) keys.push_back(k);
  json::Json defs = json::Json::array();
  for (const auto& d : PermissionRegistry()) {
    json::Json j = json::Json::object();
    j["key"] = d.key;
    j["domain"] = d.domain;
    j["area"] = d.area;
    j["level"] = d.level;
    j["rank"] = d.rank;
    j["titleRu"] = d.title_ru;
    j["descriptionRu"] = d.description_ru;
    defs.push_back(std::move(j));
  }
  json::Json out = json::Json::object();
  out["permissionKeys"] = std::move(keys);
  out["permissionRegistry"] = std::move(defs);
  return out;
}

}  // namespace

json::Json PermissionRegistryJson() { return RegistryJson(); }

// Both lists are loaded before any output, so a failure of either gives one error response and
// never a partial body.
void Server::HandleOperatorList(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  auto ops = ListOperators();
  if (!ops.ok()) return WriteServerError(w, ops.status());
  auto roles = ListRoles();
  if (!roles.ok()) return WriteServerError(w, roles.status());
  json::Json items = json::Json::array(), role_items = json::Json::array();
  for (const auto& op : *ops) items.push_back(op.ToJson());
  for (const auto& role : *roles) role_items.push_back(role.ToJson());
  json::Json reg = RegistryJson();
  json::Json out = json::Json::object();
  out["items"] = ListOrNull(items);
  out["roles"] = ListOrNull(role_items);
  out["permissionKeys"] = reg["permissionKeys"];
  out["permissionRegistry"] = reg["permissionRegistry"];
  WriteJSON(w, 200, out);
}

// Refusals come in a fixed order: the gate, then the body, then the actor's own limits, and only
// then the checks inside CreateOperator.
void Server::HandleOperatorCreate(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  if (!LaterGate(w, p, "security.operators", "add")) return;

  json::Json body;
  std::string login, display_name, password, status;
  int64_t role_id = 0;
  std::vector<std::string> permissions;
  Status st = DecodeJSON(r, &body);
  if (st.ok()) {
    // The reads return nothing to test one by one; Finish gives the outcome for the whole body, so
    // the variables must not be used before it succeeds.
    json::ObjectReader rd(body, json::kStrict);
    rd.Str("login", &login);
    rd.Str("displayName", &display_name);
    rd.Str("password", &password);
    rd.Str("status", &status);
    rd.Int("roleId", &role_id);
    rd.StrList("permissions", &permissions);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteBadRequest(w, st);

  // The ceiling is applied only to keys that would be stored as personal. Those coming from the
  // role are covered by CheckRoleAssignable, so both checks are needed.
  std::vector<std::string> keys = PrunePersonalPermissions(
      NormalizePermissions(permissions),
      role_id > 0 ? PermissionsForRole(role_id) : std::vector<std::string>{});
  st = CheckGrantCeiling(p, keys);
  if (st.ok()) st = CheckRoleAssignable(p, role_id);
  if (!st.ok()) return WriteError(w, 403, st.message());

  // CreateOperator gets the unpruned keys and prunes them itself. An empty or omitted status
  // becomes "active", and the final false means that the new operator is not made to change the
  // password.
  auto op =
      CreateOperator(login, display_name, password, role_id, NormalizePermissions(permissions),
                     FirstNonEmpty({status, "active"}), false);
  if (!op.ok()) return WriteBadRequest(w, op.status());
  Emit(
      ActorAuditEvent(p, "operator_created", "Создан оператор", std::to_string(op->id), op->login));
  WriteJSON(w, 201, op->ToJson());
}

// The edit check runs before the body is decoded but is reported after it, so a malformed body
// gets the bad-request answer even where editing is forbidden.
void Server::HandleOperatorPermissions(http::ResponseWriter& w, http::Request& r,
                                       const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!LaterGate(w, p, "security.operators", "full")) return;
  Status st = CheckOperatorEditable(p, id);
  std::vector<std::string> permissions;
  Status dec = DecodePermissionsBody(r, &permissions);
  if (!dec.ok()) return WriteBadRequest(w, dec);
  if (!st.ok()) return WriteError(w, 403, st.message());
  // Pruning comes before the ceiling check, so a listed key that the target's role already gives
  // does not count as a grant by this actor.
  std::vector<std::string> keys =
      PrunePersonalPermissions(NormalizePermissions(permissions), RolePermissionsForOperator(id));
  st = CheckGrantCeiling(p, keys);
  if (!st.ok()) return WriteError(w, 403, st.message());
  st = ReplacePermissions(id, keys);
  if (!st.ok()) return WriteBadRequest(w, st);
  Emit(ActorAuditEvent(p, "permissions_changed", "Изменены права оператора", std::to_string(id),
                       ""));
  // The change is stored and journaled by now, so the answer is 200 even if reading the account
  // back fails; the body is then a default Operator.
  auto op = GetOperator(id);
  WriteJSON(w, 200, op.ok() ? op->ToJson() : Operator{}.ToJson());
}

// On false the response has already been written, so the caller must return without writing
// another.
bool Server::OperatorChangeAllowed(http::ResponseWriter& w, const Principal& p, int64_t id) {
  if (!LaterGate(w, p, "security.operators", "full")) return false;
  Status st = CheckOperatorEditable(p, id);
  if (!st.ok()) WriteError(w, 403, st.message());
  return st.ok();
}

void Server::HandleOperatorDelete(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!OperatorChangeAllowed(w, p, id)) return;
  // This test comes after the rights check, so an actor without the rights gets that refusal
  // first, even for their own id.
  if (id == p.op.id) {
    return WriteError(w, 400, "нельзя удалить собственную учётную запись");
  }
  // The check and the deletion must stay under one lock. If A and B are the last two with full
  // rights and both are deleted at once, each check would otherwise find the other still there,
  // and nobody would be left.
  MutexLock lock(delete_mu_);
  Status st = CheckOperatorDeletable(id);
  if (!st.ok()) return WriteBadRequest(w, st);
  auto op = DeleteOperator(id);
  if (!op.ok()) return WriteBadRequest(w, op.status());
  Emit(
      ActorAuditEvent(p, "operator_deleted", "Удален оператор", std::to_string(op->id), op->login));
  WriteJSON(w, 200, json::SortedObject({{"ok", true}}));
}

void Server::HandleOperatorUpdate(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!OperatorChangeAllowed(w, p, id)) return;
  Status st;
  json::Json body;
  OperatorUpdate u;
  Status dec = DecodeJSON(r, &body);
  if (dec.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    rd.OptStr("displayName", &u.display_name);
    rd.OptStr("status", &u.status);
    rd.OptStr("password", &u.password);
    rd.OptInt("roleId", &u.role_id);
    dec = rd.Finish();
  }
  if (!dec.ok()) return WriteBadRequest(w, dec);
  // Checked only when the body names a role, so an update of other fields does not depend on
  // whether the actor could assign the present role.
  if (u.role_id) {
    st = CheckRoleAssignable(p, *u.role_id);
    if (!st.ok()) return WriteError(w, 403, st.message());
  }
  // Changing the status or password of someone else's account also requires that the actor's
  // rights cover those of the target. A new display name alone does not, nor does a change to
  // one's own account.
  const bool other = id != p.op.id;
  // This must stay the same test as in UpdateOperator, so that a blank password counts as no
  // change in both places.
  const bool sets_password = u.password && !acs::text::TrimSpace(*u.password).empty();
  if (other && (u.status || sets_password)) {
    st = CheckOperatorRightsCovered(p, id);
    if (!st.ok()) return WriteError(w, 403, st.message());
  }
  std::vector<int64_t> revoked;
  // `other` is passed as password_set_by_other, so changing one's own password leaves one's
  // sessions open.
  auto op = UpdateOperator(id, u, other, &revoked);
  if (!op.ok()) return WriteBadRequest(w, op.status());
  Emit(ActorAuditEvent(p, "operator_updated", "Изменен оператор", std::to_string(op->id),
                       op->login));
  // One event per ended session, after the event for the update itself. The list is empty unless
  // another operator's password was reset.
  for (int64_t session_id : revoked) Emit(SessionRevokedEvent(p, *op, session_id));
  WriteJSON(w, 200, op->ToJson());
}

}  // namespace acs::operatorapi
