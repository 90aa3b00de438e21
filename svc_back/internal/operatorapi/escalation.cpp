// Anti-escalation rules: nobody raises anybody's rights above their own, and the administrator
// role and the administrators' accounts stay in administrators' hands. Role codes are read from
// the store at every check, so a role change takes effect on the operator's next request.
#include "common/text/text.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/store_util.h"

namespace acs::operatorapi {
namespace {

Status Refuse(std::string_view message) { return PermissionDeniedError(std::string(message)); }

}  // namespace

// A non-positive id, a failed query and a missing role all give "", which compares unequal to
// "admin".
std::string Server::RoleCodeByID(int64_t id) {
  if (id <= 0) return "";
  auto row = db_->QueryRow("SELECT code FROM operator_roles WHERE id = ?", {id});
  if (!row.ok() || !row->has_value()) return "";
  return acs::text::TrimSpace((*row)->Text(0));
}

// The LEFT JOIN keeps a row for an operator without a role; its code reads as "" and so is not
// "admin".
bool Server::OperatorHasAdminRole(int64_t id) {
  auto row = db_->QueryRow(
      "SELECT COALESCE(r.code, '') FROM operators o LEFT JOIN operator_roles r ON r.id = o.role_id "
      "WHERE o.id = ?",
      {id});
  if (!row.ok() || !row->has_value()) return false;
  return acs::text::TrimSpace((*row)->Text(0)) == "admin";
}

bool Server::IsAdminPrincipal(const Principal& p) { return RoleCodeByID(p.op.role_id) == "admin"; }

// Administrators have no ceiling; anybody else can grant only keys that their own permissions
// cover.
Status Server::CheckGrantCeiling(const Principal& p, const std::vector<std::string>& target) {
  if (IsAdminPrincipal(p)) return Status::Ok();
  if (!PermissionCovers(p.permissions, target)) return Refuse(kErrPermissionCeiling);
  return Status::Ok();
}

Status Server::CheckRoleEditable(const Principal& p, int64_t role_id) {
  auto role = GetRole(role_id);
  if (!role.ok()) return role.status();
  // Tested before the administrator bypass below, so administrators cannot edit this role either.
  if (role->code == "admin") return Refuse(kErrAdminRoleImmutable);
  if (IsAdminPrincipal(p)) return Status::Ok();
  if (!PermissionCovers(p.permissions, role->permissions)) return Refuse(kErrRoleAboveActorRights);
  return Status::Ok();
}

Status Server::CheckRoleAssignable(const Principal& p, int64_t role_id) {
  // Zero or less means "no role", which grants nothing.
  if (role_id <= 0) return Status::Ok();
  bool admin = IsAdminPrincipal(p);
  // The admin role is settled before the coverage check, so its refusal carries its own message.
  if (RoleCodeByID(role_id) == "admin") {
    return admin ? Status::Ok() : Refuse(kErrAdminRoleAssign);
  }
  if (admin) return Status::Ok();
  if (!PermissionCovers(p.permissions, PermissionsForRole(role_id))) {
    return Refuse(kErrPermissionCeiling);
  }
  return Status::Ok();
}

// Looks only at whether the target holds the admin role; CheckOperatorRightsCovered compares the
// actual permissions.
Status Server::CheckOperatorEditable(const Principal& p, int64_t target_id) {
  if (IsAdminPrincipal(p)) return Status::Ok();
  if (OperatorHasAdminRole(target_id)) return Refuse(kErrAdminAccountGuard);
  return Status::Ok();
}

Status Server::CheckOperatorRightsCovered(const Principal& p, int64_t target_id) {
  // An actor's own account is exempt from the comparison.
  if (p.op.id == target_id || IsAdminPrincipal(p)) return Status::Ok();
  if (!PermissionCovers(p.permissions, PermissionsForOperator(target_id))) {
    return Refuse(kErrAccountAboveActorRights);
  }
  return Status::Ok();
}

}  // namespace acs::operatorapi
