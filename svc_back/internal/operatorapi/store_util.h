// Small helpers shared by the operator server's source files (not part of the public API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first column of every row as text.
inline Result<std::vector<std::string>> QueryStrings(db::Conn& c, std::string_view sql,
                                                     const std::vector<db::Value>& args) {
  std::vector<std::string> out;
  Status st = c.Query(sql, args, [&](const db::Row& row) {
    out.push_back(row.Text(0));
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return out;
}
inline Result<std::vector<std::string>> QueryStrings(db::Store& s, std::string_view sql,
                                                     const std::vector<db::Value>& args) {
  std::vector<std::string> out;
  Status st = s.Query(sql, args, [&](const db::Row& row) {
    out.push_back(row.Text(0));
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace acs::operatorapi
