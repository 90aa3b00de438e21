// Small helpers shared by the operator server's source files (not part of the public API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/status/status.h"
#include "common/text/text.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/operatorapi/server.h"

namespace acs::operatorapi {

// The error of a read that found no row (the message clients and the journal see).
inline Status NoRowsError() { return NotFoundError("sql: no rows in result set"); }

// An id path segment: "/" trimmed at both ends, a decimal 64-bit integer of at least 1.
inline std::optional<int64_t> ParsePathID(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto v = acs::text::ParseInt64(rest);
  if (!v.ok() || *v < 1) return std::nullopt;
  return *v;
}

// "/" trimmed at both ends, then split at "/".
inline std::vector<std::string> SplitPathSegments(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    out.emplace_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The account columns "o.id ... last_login_at" (with role r left-joined), ten values.
std::string OperatorSelectColumns();
Operator ReadOperatorColumns(const db::Row& row, size_t first);

// {"permissionKeys": [...], "permissionRegistry": [...]} of the list answers.
json::Json PermissionRegistryJson();

// The first column of every row as text; `Source` is a db::Store or a db::Conn (a transaction).
// The keys read, or none when the read failed.
inline std::vector<std::string> OrEmpty(Result<std::vector<std::string>> r) {
  return r.ok() ? std::move(r).value() : std::vector<std::string>{};
}

// The effective keys of an account (its role's and its own), sorted; arguments: the id twice.
inline constexpr std::string_view kEffectiveKeysSQL =
    "SELECT permission_key FROM operator_role_permissions "
    "WHERE role_id = (SELECT role_id FROM operators WHERE id = ?) "
    "UNION SELECT permission_key FROM operator_permissions "
    "WHERE operator_id = ? ORDER BY 1";

template <typename Source>
Result<std::vector<std::string>> QueryStrings(Source& src, std::string_view sql,
                                              const std::vector<db::Value>& args) {
  std::vector<std::string> out;
  Status st = src.Query(sql, args, [&](const db::Row& row) {
    out.push_back(row.Text(0));
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return out;
}

// Key lists of the store, sorted: a role's keys (by role id), an account's personal keys (by
// account id), and the keys of an account's role (by account id).
inline constexpr const char* kRoleKeysSQL =
    "SELECT permission_key FROM operator_role_permissions WHERE role_id = ? ORDER BY "
    "permission_key";
inline constexpr const char* kPersonalKeysSQL =
    "SELECT permission_key FROM operator_permissions WHERE operator_id = ? ORDER BY permission_key";
inline constexpr const char* kRoleKeysOfOperatorSQL =
    "SELECT permission_key FROM operator_role_permissions "
    "WHERE role_id = (SELECT role_id FROM operators WHERE id = ?) ORDER BY permission_key";

// Replaces the personal keys of an account (normalised) inside a transaction.
inline Status ReplacePersonalPermissionsTx(db::Conn& c, int64_t operator_id,
                                           const std::vector<std::string>& keys) {
  ACS_RETURN_IF_ERROR(
      c.Exec("DELETE FROM operator_permissions WHERE operator_id = ?", {operator_id}));
  for (const auto& key : NormalizePermissions(keys)) {
    ACS_RETURN_IF_ERROR(
        c.Exec("INSERT INTO operator_permissions (operator_id, permission_key) VALUES (?, ?)",
               {operator_id, key}));
  }
  return Status::Ok();
}

// An audit record of an operator acting on an account or a role (result "ok").
inline AuditEvent ActorAuditEvent(const Principal& p, std::string type, std::string summary,
                                  std::string entity_id, std::string entity_name) {
  AuditEvent ev;
  ev.type = std::move(type);
  ev.result = "ok";
  ev.summary = std::move(summary);
  ev.actor_id = std::to_string(p.op.id);
  ev.actor_name = p.op.login;
  ev.entity_id = std::move(entity_id);
  ev.entity_name = std::move(entity_name);
  return ev;
}

// The record of one session of `account` that `p` ended.
inline AuditEvent SessionRevokedEvent(const Principal& p, const Operator& account,
                                      int64_t session_id) {
  AuditEvent ev = ActorAuditEvent(p, "session_revoked", "Отозвана сессия оператора",
                                  std::to_string(account.id), account.login);
  ev.details = json::SortedObject({{"operatorDisplayName", account.display_name},
                                   {"operatorLogin", account.login},
                                   {"sessionId", session_id}});
  return ev;
}

// Reads a strict {"permissions": [...]} body.
inline Status DecodePermissionsBody(http::Request& r, std::vector<std::string>* permissions) {
  json::Json body;
  ACS_RETURN_IF_ERROR(DecodeJSON(r, &body));
  json::ObjectReader rd(body, json::kStrict);
  rd.StrList("permissions", permissions);
  return rd.Finish();
}

}  // namespace acs::operatorapi
