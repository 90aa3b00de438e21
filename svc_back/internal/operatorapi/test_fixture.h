// Test fixture of the operator server: a real operators store (a migrated temporary store), the
// operator server with a recording audit sink, and a real loopback HTTP server whose front mounts
// the operator API and guarded echo handlers the way tolm-server does. Accounts and sessions are
// made directly in the store with one shared password hash, so tests pay for Argon2id only where
// they sign in or set passwords; the shared hash and the server's new hashes take a low cost, so
// that costs little.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/operatorapi/test_http_client.h"

namespace acs::operatorapi::testing {

// Runs each test against a live operator server: SetUp opens the store, configures the server,
// mounts the routes and starts serving on a thread, and TearDown undoes this in reverse. Tests
// arrange accounts and sessions by writing rows, then send requests with Call and look at the
// answers, the rows or the recorded audit events. Server threads and the test thread share the
// event list and the clock offset, both under mu_. Expiry is tested by moving the clock, not by
// waiting.
inline constexpr const char* kTestPassword = "pass-1234";
inline constexpr const char* kServiceToken = "svc-token-0123456789";

// 1 pass, 64 KiB, 1 lane: what the server writes and what the shared hash is checked at.
inline constexpr kdf::Argon2Params kTestHashing{1, 64, 1};

// A function-local static: the hash is computed once per process at first use, and initialisation
// is thread-safe. Each account made by AddOperator gets this hash, so all of them sign in with
// kTestPassword.
inline const PasswordHash& SharedHash() {
  static const PasswordHash h = *HashPassword(kTestPassword, kTestHashing);
  return h;
}

// GoogleTest builds a new object for each test, so the store, clock offset and event list start
// fresh and tests do not see each other's data.
class OperatorServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stores_.ok());
    db_path_ = stores_.Path("operators");
    auto store = stores_.Open("operators");
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = *store;
    srv_ = Server::NewServer(store_, db_path_);
    // The token is set with a space on both sides, so a test that sends the bare token also
    // depends on the server trimming it.
    srv_->SetServiceToken(std::string(" ") + kServiceToken + " ");
    srv_->SetPasswordHashing(kTestHashing);
    // The sink may run on a server thread while the test reads the events, hence the lock. It
    // captures this, so the server must be gone before the fixture's members are.
    srv_->SetAuditSink([this](const AuditEvent& ev) {
      MutexLock lock(mu_);
      events_.push_back(ev);
    });
    // The server takes its time from the fixture's clock, the one AddSession uses for its rows, so
    // AdvanceClock can expire a session at once.
    srv_->SetClockForTest([this] { return Now(); });

    // Answers with the path it was reached under, so a test can tell that the guard let the
    // request through and which path arrived.
    auto echo = [](http::ResponseWriter& w, http::Request& r) {
      w.headers().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      w.Write("reached " + r.path);
    };
    // Cuts the mount prefix before calling the next handler. The prefix has no final slash, so the
    // rest keeps its leading one: "/api/auth/me" becomes "/me". The path must start with the
    // prefix, which the mux pattern ensures.
    auto strip = [](std::string prefix, http::Handler next) {
      return [prefix, next](http::ResponseWriter& w, http::Request& r) {
        http::Request inner = r.WithPath(r.path.substr(prefix.size()));
        next(w, inner);
      };
    };
    mux_.Handle("/api/auth/", strip("/api/auth", srv_->Handler()));
    mux_.Handle("/api/hw/", srv_->RequireResolved({HWRequirement})(echo));
    mux_.Handle("/api/journal/", srv_->RequireResolved({JournalRequirement})(echo));
    mux_.Handle("/api/access-runtime/", srv_->RequireResolved({AccessRuntimeRequirement})(echo));
    // This route names a fixed permission key, while the three above pass a requirement to
    // RequireResolved; between them both kinds of guard are covered.
    mux_.Handle("/api/security/", srv_->Require({"security.secrets.read"})(echo));
    // These two routes have no permission guard, so only the password-change gate around the mux
    // can stop a request to them.
    mux_.Handle("/health", echo);
    mux_.Handle("/app/", echo);

    http::ServerOptions opts;
    // Port 0 lets the system choose a free port, so test processes running side by side do not
    // collide. The real address is known only after Listen.
    opts.addr = "127.0.0.1:0";
    // The gate wraps the whole mux, so it sees each request before routing and with its full path,
    // before the "/api/auth" prefix is cut.
    http_ = std::make_unique<http::Server>(opts, srv_->PasswordChangeGate(mux_.AsHandler()));
    ASSERT_TRUE(http_->Listen().ok());
    addr_ = http_->BoundAddress();
    // Serve blocks, so it needs its own thread. Listening has already begun, so a request sent
    // before the thread gets going waits in the backlog instead of being refused.
    serve_ = std::thread([this] { http_->Serve().IgnoreError(); });
    admin_role_ = srv_->RoleIDByCode("admin");
    ASSERT_GT(admin_role_, 0);
  }

  // The order matters. Shutdown lets Serve return so the thread can be joined; destroying a
  // joinable std::thread would end the process. Then the HTTP server goes, then the operator
  // server its handlers call, and the store is closed last.
  void TearDown() override {
    http_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2)).IgnoreError();
    if (serve_.joinable()) serve_.join();
    http_.reset();
    srv_.reset();
    store_->Close();
  }

  // ---- Store set-up ----
  int64_t AddRole(const std::string& code, const std::vector<std::string>& keys,
                  bool built_in = false) {
    // Written straight to the store, past the server's API, so setting up a role adds no audit
    // events to the ones a test later checks.
    auto id = store_->ExecReturningId(
        "INSERT INTO operator_roles (code, name, description, built_in) VALUES (?, ?, '', ?)",
        {code, "Роль " + code, int64_t(built_in ? 1 : 0)});
    EXPECT_TRUE(id.ok()) << id.status().message();
    for (const auto& k : keys) {
      EXPECT_TRUE(
          store_
              ->Exec(
                  "INSERT INTO operator_role_permissions (role_id, permission_key) VALUES (?, ?)",
                  {*id, k})
              .ok());
    }
    return *id;
  }

  // A role id of 0 or less stores NULL, which makes an account without a role. The login doubles
  // as the display name, and the credentials row is needed for the account to sign in with the
  // shared password.
  int64_t AddOperator(const std::string& login, int64_t role_id,
                      const std::vector<std::string>& personal = {},
                      const std::string& status = "active", bool must_change = false) {
    auto id = store_->ExecReturningId(
        "INSERT INTO operators (login, display_name, status, role_id) VALUES (?, ?, ?, ?)",
        {login, login, status, role_id > 0 ? db::Value(role_id) : db::Value(nullptr)});
    EXPECT_TRUE(id.ok()) << id.status().message();
    EXPECT_TRUE(store_
                    ->Exec("INSERT INTO operator_local_credentials (operator_id, password_hash, "
                           "password_kdf, must_change_password) VALUES (?, ?, ?, ?)",
                           {*id, SharedHash().hash, SharedHash().kdf, int64_t(must_change ? 1 : 0)})
                    .ok());
    for (const auto& k : personal) {
      EXPECT_TRUE(
          store_
              ->Exec("INSERT INTO operator_permissions (operator_id, permission_key) VALUES (?, ?)",
                     {*id, k})
              .ok());
    }
    return *id;
  }

  // A live session of the account (expiring in an hour); returns the cookie value.
  std::string AddSession(int64_t operator_id, std::chrono::minutes ttl = std::chrono::minutes(60)) {
    // The table holds only the SHA-256 of the token; the token itself is returned for use as the
    // cookie. SessionColumn finds the row again by hashing the same token.
    std::string token = *RandomToken(32);
    // One clock reading serves all three times, so the session lasts exactly ttl. A negative ttl
    // makes one that has already expired.
    auto now = Now();
    EXPECT_TRUE(
        store_
            ->Exec("INSERT INTO operator_sessions (session_id_hash, operator_id, created_at, "
                   "expires_at, last_seen_at) VALUES (?, ?, ?, ?, ?)",
                   {Sha256Hex(token), operator_id, acs::text::FormatRFC3339(now),
                    acs::text::FormatRFC3339(now + ttl), acs::text::FormatRFC3339(now)})
            .ok());
    return token;
  }

  std::string SessionColumn(const std::string& token, const std::string& column) {
    auto row = store_->QueryRow("SELECT COALESCE(" + column +
                                    ", '') FROM operator_sessions "
                                    "WHERE session_id_hash = ?",
                                {Sha256Hex(token)});
    return row.ok() && row->has_value() ? (*row)->Text(0) : "<none>";
  }

  // Steps add up: two calls of 30 seconds put the clock 60 seconds past base_time_.
  void AdvanceClock(std::chrono::seconds d) {
    MutexLock lock(mu_);
    clock_offset_ += d;
  }
  // Takes mu_ itself and is also called by the server, so call it without holding the lock.
  std::chrono::system_clock::time_point Now() {
    MutexLock lock(mu_);
    return base_time_ + clock_offset_;
  }

  // ---- HTTP ----
  ClientResponse Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& token = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // An empty token sends no cookie at all, which is how a test makes an unauthenticated request.
    if (!token.empty()) headers.emplace_back("Cookie", std::string(kSessionCookie) + "=" + token);
    return Send(addr_, method, target, body, headers);
  }

  // A body that does not parse gives an empty Json instead of failing, so ErrorOf can return ""
  // for it.
  static json::Json Body(const ClientResponse& r) {
    auto j = json::ParseFirst(r.body);
    return j.ok() ? *j : json::Json();
  }
  static std::string ErrorOf(const ClientResponse& r) {
    auto j = Body(r);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }

  std::vector<AuditEvent> Events() {
    // Waits for pending audit work before locking. The sink needs mu_ to record an event, so
    // waiting with the lock held could block forever.
    srv_->WaitForAuditForTest();
    MutexLock lock(mu_);
    return events_;
  }
  std::vector<AuditEvent> EventsOfType(const std::string& type) {
    std::vector<AuditEvent> out;
    for (auto& e : Events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  // Declared first and so destroyed last: the temporary files outlive the store and server members
  // that use them.
  db::testing::TempStores stores_{"operatorapi-test"};
  std::string db_path_, addr_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<Server> srv_;
  http::Mux mux_;
  std::unique_ptr<http::Server> http_;
  std::thread serve_;
  int64_t admin_role_ = 0;
  // Guards events_ and clock_offset_. base_time_ needs no lock because it does not change after
  // construction.
  Mutex mu_;
  std::vector<AuditEvent> events_ GUARDED_BY(mu_);
  // The server's clock: fixed at whole seconds, moved only by AdvanceClock.
  std::chrono::system_clock::time_point base_time_ =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::chrono::seconds clock_offset_ GUARDED_BY(mu_){0};
};

}  // namespace acs::operatorapi::testing
