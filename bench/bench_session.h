// A signed-in operator of the administrator role for benchmarks that go through the front's
// session guard: the account and a session row written to the operators store directly (no
// password derivation), and the session token a browser's cookie would carry.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/text/text.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"

namespace acs::bench {

inline std::string SignedInAdministrator(db::Store& operators_db, operatorapi::Server& operators) {
  const int64_t role = operators.RoleIDByCode("admin");
  auto op = operators_db.ExecReturningId(
      "INSERT INTO operators (login, display_name, role_id) VALUES ('bench', 'bench', ?)", {role});
  const std::string token = *operatorapi::RandomToken(32);
  const auto now = std::chrono::system_clock::now();
  (void)operators_db.Exec(
      "INSERT INTO operator_sessions (session_id_hash, operator_id, created_at, expires_at, "
      "last_seen_at) VALUES (?, ?, ?, ?, ?)",
      {operatorapi::Sha256Hex(token), *op, text::FormatRFC3339(now),
       text::FormatRFC3339(now + std::chrono::hours(10)), text::FormatRFC3339(now)});
  return token;
}

// The request line and headers of a signed-in GET.
inline std::string SignedInGet(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: bench\r\nCookie: vlx_operator_session=" + token +
         "\r\n\r\n";
}

}  // namespace acs::bench
