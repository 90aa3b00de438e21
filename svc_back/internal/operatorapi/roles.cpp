// Roles and role permissions.
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {
namespace {

// The order is fixed by ReadRole, which picks columns by position: built_in is number 4 counting
// from 0. A column added in the middle shifts the later indexes there.
constexpr const char* kRoleColumns =
    "id, code, name, description, built_in, created_at, updated_at";

// Expects a row selected with kRoleColumns. Permissions are not part of that row, so the caller
// has to fill them in separately.
Role ReadRole(const db::Row& row) {
  Role r;
  r.id = row.Int(0);
  r.code = row.Text(1);
  r.name = row.Text(2);
  r.description = row.Text(3);
  r.built_in = row.Int(4) != 0;
  r.created_at = row.Text(5);
  r.updated_at = row.Text(6);
  return r;
}

// Re-prunes the personal keys of every holder of a role against the role's keys.
Status PruneHoldersTx(db::Conn& c, int64_t role_id) {
  // Reads the keys through the transaction's own connection, so it sees the rows just written
  // there. Calling this before the new keys are inserted would prune against the wrong set.
  ACS_ASSIGN_OR_RETURN(auto role_keys, QueryStrings(c, kRoleKeysSQL, {role_id}));
  std::vector<int64_t> holders;
  ACS_RETURN_IF_ERROR(
      c.Query("SELECT id FROM operators WHERE role_id = ?", {role_id}, [&](const db::Row& row) {
        // Only collects the ids; the reads and writes for each operator wait until this query has
        // ended.
        holders.push_back(row.Int(0));
        return Status::Ok();
      }));
  for (int64_t id : holders) {
    ACS_ASSIGN_OR_RETURN(auto personal, QueryStrings(c, kPersonalKeysSQL, {id}));
    std::vector<std::string> kept = PrunePersonalPermissions(personal, role_keys);
    // An equal count means that nothing was pruned, and the rewrite is skipped. With 5 personal
    // keys and 4 kept, the set is replaced by those 4.
    if (kept.size() == personal.size()) continue;
    ACS_RETURN_IF_ERROR(ReplacePersonalPermissionsTx(c, id, kept));
  }
  return Status::Ok();
}

}  // namespace

// Keeps a failed query apart from a missing role: the first returns its own status, the second
// NoRowsError. The create and update paths also use it to return the role as stored.
Result<Role> Server::GetRole(int64_t id) {
  auto row = db_->QueryRow(
      std::string("SELECT ") + kRoleColumns + " FROM operator_roles WHERE id = ?", {id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return NoRowsError();
  Role r = ReadRole(**row);
  r.permissions = PermissionsForRole(r.id);
  return r;
}

Result<std::vector<Role>> Server::ListRoles() {
  std::vector<Role> out;
  Status st =
      db_->Query(std::string("SELECT ") + kRoleColumns + " FROM operator_roles ORDER BY name", {},
                 [&](const db::Row& row) {
                   out.push_back(ReadRole(row));
                   return Status::Ok();
                 });
  if (!st.ok()) return st;
  // Runs after the row callback is finished, so no lookup is nested in the open query. It costs
  // one PermissionsForRole call per role.
  for (auto& r : out) r.permissions = PermissionsForRole(r.id);
  return out;
}

// Ids of zero or less are answered without a query. A failed query also counts as "does not
// exist", so false is no proof that the role is absent.
bool Server::RoleExists(int64_t id) {
  if (id <= 0) return false;
  auto row = db_->QueryRow("SELECT 1 FROM operator_roles WHERE id = ?", {id});
  return row.ok() && row->has_value();
}

// Returns false when the query fails, too. In CreateRole that ends the search for a free code, and
// the insert then decides.
bool Server::RoleCodeExists(const std::string& code) {
  auto row = db_->QueryRow("SELECT 1 FROM operator_roles WHERE code = ?", {code});
  return row.ok() && row->has_value();
}

// Returns 0 both for an unknown code and for a failed query. RoleExists rejects 0, so the value
// can stand for "no role".
int64_t Server::RoleIDByCode(std::string_view code) {
  auto row =
      db_->QueryRow("SELECT id FROM operator_roles WHERE code = ?", {acs::text::TrimSpace(code)});
  if (!row.ok() || !row->has_value()) return 0;
  return (*row)->Int(0);
}

// Stores the role and its keys in one transaction, so a key that cannot be inserted leaves no role
// with half its permissions. The result is read back, which brings in the timestamps set by the
// database.
Result<Role> Server::CreateRole(const std::string& code_in, const std::string& name_in,
                                const std::string& description_in,
                                const std::vector<std::string>& keys) {
  std::string code = acs::text::TrimSpace(code_in);
  std::string name = acs::text::TrimSpace(name_in);
  std::string description = acs::text::TrimSpace(description_in);
  if (name.empty()) return InvalidArgumentError("name is required");
  if (code.empty()) {
    std::string base = name;
    // Derives a code from the name: "Shift Lead" becomes "shift_lead". Only the space character is
    // replaced; other punctuation stays in the code.
    for (char& c : base) {
      if (c == ' ') c = '_';
    }
    base = acs::text::ToLower(base);
    code = base;
    // Numbering starts at 2, so if "shift_lead" is taken, "shift_lead_2" is tried next, then
    // "shift_lead_3".
    for (int n = 2; RoleCodeExists(code); ++n) code = base + "_" + std::to_string(n);
  }
  int64_t id = 0;
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    // Assigns to the id declared outside the lambda, because GetRole needs it after the
    // transaction.
    ACS_ASSIGN_OR_RETURN(id,
                         tx.ExecReturningId("INSERT INTO operator_roles (code, name, description, "
                                            "built_in) VALUES (?, ?, ?, 0)",
                                            {code, name, description}));
    for (const auto& key : NormalizePermissions(keys)) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO operator_role_permissions (role_id, permission_key) VALUES (?, ?)",
                  {id, key}));
    }
    return Status::Ok();
  });
  // Comes before the general error check so that a taken code gets its own message. A code given
  // by the caller is not looked up beforehand, so this is where its conflict shows.
  if (db::IsUniqueViolation(st))
    return AlreadyExistsError("role code " + acs::text::Quote(code) + " already exists");
  if (!st.ok()) return st;
  return GetRole(id);
}

// An absent optional leaves its column alone. A blank name is refused, but a blank description is
// stored and so clears the old text. An unknown id makes the UPDATE match no row without an error;
// GetRole then reports the missing role.
Result<Role> Server::UpdateRole(int64_t id, const std::optional<std::string>& name_in,
                                const std::optional<std::string>& description_in) {
  std::optional<std::string> name, description;
  if (name_in) {
    name = acs::text::TrimSpace(*name_in);
    if (name->empty()) return InvalidArgumentError("name is required");
  }
  if (description_in) description = acs::text::TrimSpace(*description_in);
  Status st = db_->WithTx([&](db::Tx& tx) -> Status {
    if (name) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE operator_roles SET name = ?, updated_at = datetime('now') WHERE id = ?",
                  {*name, id}));
    }
    if (description) {
      ACS_RETURN_IF_ERROR(tx.Exec(
          "UPDATE operator_roles SET description = ?, updated_at = datetime('now') WHERE id = ?",
          {*description, id}));
    }
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return GetRole(id);
}

// Loads the role first for three reasons: a missing id is reported, built_in can be checked, and
// the caller still gets the name once the row is gone.
Result<Role> Server::DeleteRole(int64_t id) {
  ACS_ASSIGN_OR_RETURN(Role role, GetRole(id));
  if (role.built_in) return FailedPreconditionError("built-in role cannot be deleted");
  auto held = db_->QueryRow("SELECT 1 FROM operators WHERE role_id = ? LIMIT 1", {id});
  if (!held.ok()) return held.status();
  if (held->has_value()) return FailedPreconditionError("role is assigned to operators");
  ACS_RETURN_IF_ERROR(db_->Exec("DELETE FROM operator_roles WHERE id = ?", {id}));
  return role;
}

Status Server::ReplaceRolePermissions(int64_t id, const std::vector<std::string>& keys) {
  if (!RoleExists(id)) return InvalidArgumentError("invalid role");
  // The role's keys and its holders' pruned personal keys change together.
  return db_->WithTx([&](db::Tx& tx) -> Status {
    // The given list replaces the old one completely, so an empty list leaves the role without
    // keys.
    ACS_RETURN_IF_ERROR(tx.Exec("DELETE FROM operator_role_permissions WHERE role_id = ?", {id}));
    for (const auto& key : NormalizePermissions(keys)) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO operator_role_permissions (role_id, permission_key) VALUES (?, ?)",
                  {id, key}));
    }
    // Has to stay last: it reads the role's keys inside this transaction and compares the holders'
    // personal keys with them.
    return PruneHoldersTx(tx, id);
  });
}

void Server::HandleRoleList(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  auto roles = ListRoles();
  if (!roles.ok()) return WriteServerError(w, roles.status());
  json::Json items = json::Json::array();
  for (const auto& role : *roles) items.push_back(role.ToJson());
  json::Json reg = PermissionRegistryJson();
  json::Json out = json::Json::object();
  // An empty list is sent as null, not as [].
  out["items"] = items.empty() ? json::Json(nullptr) : items;
  out["permissionKeys"] = reg["permissionKeys"];
  out["permissionRegistry"] = reg["permissionRegistry"];
  WriteJSON(w, 200, out);
}

void Server::HandleRoleCreate(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  if (!LaterGate(w, p, "security.roles", "add")) return;
  json::Json body;
  std::string code, name, description;
  std::vector<std::string> permissions;
  Status st = DecodeJSON(r, &body);
  if (st.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    rd.Str("code", &code);
    rd.Str("name", &name);
    rd.Str("description", &description);
    rd.StrList("permissions", &permissions);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteBadRequest(w, st);
  // Trims and ignores case, so " Admin " is refused as well, before anything is written.
  if (acs::text::EqualFold(acs::text::TrimSpace(code), "admin")) {
    return WriteError(w, 403, kErrAdminRoleImmutable);
  }
  // The ceiling check and CreateRole get this same normalized list, so what is checked is what is
  // stored.
  std::vector<std::string> keys = NormalizePermissions(permissions);
  st = CheckGrantCeiling(p, keys);
  if (!st.ok()) return WriteError(w, 403, st.message());
  auto role = CreateRole(code, name, description, keys);
  if (!role.ok()) return WriteBadRequest(w, role.status());
  Emit(ActorAuditEvent(p, "operator_role_created", "Создана роль оператора",
                       std::to_string(role->id), role->name));
  WriteJSON(w, 201, role->ToJson());
}

void Server::HandleRolePermissions(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!LaterGate(w, p, "security.roles", "full")) return;
  std::vector<std::string> permissions;
  Status st = DecodePermissionsBody(r, &permissions);
  if (!st.ok()) return WriteBadRequest(w, st);
  // Runs before the ceiling check and before any write, so a role that the caller may not edit
  // stays untouched whatever keys were sent.
  st = CheckRoleEditable(p, id);
  if (!st.ok()) return WriteError(w, 403, st.message());
  std::vector<std::string> keys = NormalizePermissions(permissions);
  st = CheckGrantCeiling(p, keys);
  if (!st.ok()) return WriteError(w, 403, st.message());
  st = ReplaceRolePermissions(id, keys);
  if (!st.ok()) return WriteBadRequest(w, st);
  auto role = GetRole(id);
  Emit(ActorAuditEvent(p, "operator_role_permissions_changed", "Изменены права роли оператора",
                       std::to_string(id), ""));
  WriteJSON(w, 200, role.ok() ? role->ToJson() : Role{}.ToJson());
}

// On false the response has already been written, so the caller must return without writing
// another one.
bool Server::RoleChangeAllowed(http::ResponseWriter& w, const Principal& p, int64_t id) {
  if (!LaterGate(w, p, "security.roles", "full")) return false;
  Status st = CheckRoleEditable(p, id);
  if (!st.ok()) WriteError(w, 403, st.message());
  return st.ok();
}

void Server::HandleRoleDelete(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!RoleChangeAllowed(w, p, id)) return;
  auto role = DeleteRole(id);
  if (!role.ok()) return WriteBadRequest(w, role.status());
  // Uses the copy returned by DeleteRole, as the name can no longer be read from the table.
  Emit(ActorAuditEvent(p, "operator_role_deleted", "Удалена роль оператора",
                       std::to_string(role->id), role->name));
  WriteJSON(w, 200, json::SortedObject({{"ok", true}}));
}

void Server::HandleRoleUpdate(http::ResponseWriter& w, http::Request& r, const Principal& p) {
  const int64_t id = r.PathInt("id");
  if (!RoleChangeAllowed(w, p, id)) return;
  json::Json body;
  std::optional<std::string> name, description;
  Status st = DecodeJSON(r, &body);
  if (st.ok()) {
    json::ObjectReader rd(body, json::kStrict);
    // Optional fields keep "not sent" apart from "sent empty", a difference that UpdateRole relies
    // on to leave a column alone or to clear it.
    rd.OptStr("name", &name);
    rd.OptStr("description", &description);
    st = rd.Finish();
  }
  if (!st.ok()) return WriteBadRequest(w, st);
  auto role = UpdateRole(id, name, description);
  if (!role.ok()) return WriteBadRequest(w, role.status());
  Emit(ActorAuditEvent(p, "operator_role_updated", "Изменена роль оператора",
                       std::to_string(role->id), role->name));
  WriteJSON(w, 200, role->ToJson());
}

}  // namespace acs::operatorapi
