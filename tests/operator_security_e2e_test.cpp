// End-to-end checks of operator security in the real tolm-server program: sign-in with the first
// account's password, roles and accounts made over the API, the guards in front of the module APIs,
// the service token, the password-change gate, sign-out, and the sign-in records in the journal.
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::ServerProcess;
using testing::ServerProcessOptions;
using testing::WaitUntil;

constexpr const char* kShippedPassword = "908172";
constexpr const char* kDenied = "{\"error\":\"permission denied\"}\n";
constexpr const char* kUnauthenticated = "{\"error\":\"authentication required\"}\n";
constexpr const char* kGateBody =
    "{\"error\":\"password change required\",\"code\":\"password_change_required\"}\n";

nlohmann::json JsonOf(const HttpReply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

struct JournalRow {
  std::string type_code, result, actor_id, context_json;
  bool alarm_relevant = false;
};

std::vector<JournalRow> JournalRows(const ServerProcess& s) {
  std::vector<JournalRow> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query(
      "SELECT type_code, result, actor_id, context_json, alarm_relevant FROM journal_events "
      "ORDER BY event_id",
      {}, [&](const db::Row& row) {
        out.push_back({row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Int(4) != 0});
        return Status::Ok();
      });
  (*store)->Close();
  return out;
}

// The first journal row of the type, waiting for the audit task that writes it.
std::optional<JournalRow> WaitForJournalRow(const ServerProcess& s, const std::string& type) {
  std::optional<JournalRow> found;
  WaitUntil([&] {
    for (auto& row : JournalRows(s)) {
      if (row.type_code == type) {
        found = row;
        return true;
      }
    }
    return false;
  });
  return found;
}

class OperatorSecurityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program inherits the environment; only the test that sets it may see this variable.
    ::unsetenv("VLX_DEFAULT_OPERATOR_PASSWORD");
  }

  void StartServer(ServerProcessOptions o = {}) {
    auto s = ServerProcess::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
  }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& cookie = "",
                 const std::string& body = "") {
    std::vector<std::string> headers;
    if (!cookie.empty()) headers.push_back("Cookie: vlx_operator_session=" + cookie);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    auto r = server_->Request(method, path, body, headers);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.status().message();
    return r.ok() ? *r : HttpReply{};
  }

  // Signs in; returns the session cookie value ("" when refused).
  std::string Login(const std::string& login, const std::string& password, int* status = nullptr) {
    // Logins and passwords of these tests need no JSON escaping.
    HttpReply r = Call("POST", "/api/auth/api/v1/login", "",
                       "{\"login\":\"" + login + "\",\"password\":\"" + password + "\"}");
    if (status != nullptr) *status = r.status;
    if (r.status != 200) return "";
    const std::string& set_cookie = r.headers["set-cookie"];
    const std::string prefix = "vlx_operator_session=";
    if (set_cookie.rfind(prefix, 0) != 0) return "";
    return set_cookie.substr(prefix.size(), set_cookie.find(';') - prefix.size());
  }

  std::unique_ptr<ServerProcess> server_;
};

TEST_F(OperatorSecurityE2ETest, AdminSetsUpAnOperatorAndTheGuardsFollowItsKeys) {
  ASSERT_NO_FATAL_FAILURE(StartServer());

  // Neither a session nor the service token: 401; the service token alone passes.
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines").body, kUnauthenticated);
  EXPECT_EQ(Call("GET", "/api/journal/api/v1/journal/events").status, 401);
  auto service = server_->ServiceRequest("GET", "/api/hw/api/v1/lines");
  ASSERT_TRUE(service.ok());
  EXPECT_EQ(service->status, 200) << service->body;
  auto service_journal = server_->ServiceRequest("GET", "/api/journal/api/v1/journal/events");
  ASSERT_TRUE(service_journal.ok());
  EXPECT_EQ(service_journal->status, 200) << service_journal->body;
  auto wrong_token =
      server_->Request("GET", "/api/hw/api/v1/lines", "", {"X-VLX-Service-Token: not-the-token"});
  ASSERT_TRUE(wrong_token.ok());
  EXPECT_EQ(wrong_token->status, 401);

  // The first account signs in with the shipped password; the journal records it as an alarm.
  const std::string admin = Login("admin", kShippedPassword);
  ASSERT_FALSE(admin.empty()) << server_->ReadLog();
  nlohmann::json me = JsonOf(Call("GET", "/api/auth/api/v1/me", admin));
  ASSERT_EQ(me["operator"]["login"], "admin");
  EXPECT_EQ(me["operator"]["mustChangePassword"], true);
  const std::string admin_id = std::to_string(me["operator"]["id"].get<int64_t>());
  auto signed_in = WaitForJournalRow(*server_, "auth.login_success");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_TRUE(signed_in->alarm_relevant);
  EXPECT_EQ(signed_in->result, "ok");
  EXPECT_EQ(signed_in->actor_id, admin_id);
  EXPECT_NE(signed_in->context_json.find("\"defaultPassword\":true"), std::string::npos)
      << signed_in->context_json;
  EXPECT_NE(server_->ReadLog().find("account \"admin\" still has the default password"),
            std::string::npos);

  // The default password must be changed first, whatever forcePasswordChange says.
  EXPECT_EQ(me["enforcePasswordChange"], true);
  for (const char* path : {"/api/hw/api/v1/lines", "/api/journal/api/v1/journal/events",
                           "/api/auth/api/v1/operators"}) {
    HttpReply held = Call("GET", path, admin);
    EXPECT_EQ(held.status, 403) << path;
    EXPECT_EQ(held.body, kGateBody) << path;
  }
  HttpReply to_default = Call("POST", "/api/auth/api/v1/me/password", admin,
                              std::string(R"({"currentPassword":")") + kShippedPassword +
                                  R"(","newPassword":")" + kShippedPassword + "\"}");
  EXPECT_EQ(to_default.status, 400) << to_default.body;
  HttpReply first_change = Call("POST", "/api/auth/api/v1/me/password", admin,
                                std::string(R"({"currentPassword":")") + kShippedPassword +
                                    R"(","newPassword":"admin-pass-2"})");
  ASSERT_EQ(first_change.status, 200) << first_change.body;
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", admin).status, 200);
  EXPECT_TRUE(WaitForJournalRow(*server_, "auth.password_changed").has_value());

  // A role that reads devices and the journal, and an operator holding it.
  HttpReply role = Call(
      "POST", "/api/auth/api/v1/roles", admin,
      R"({"name":"Наблюдатель","permissions":["equipment.devices.read","journal.events.read"]})");
  ASSERT_EQ(role.status, 201) << role.body;
  const int64_t role_id = JsonOf(role)["id"].get<int64_t>();
  HttpReply created =
      Call("POST", "/api/auth/api/v1/operators", admin,
           R"({"login":"viewer","displayName":"Смотритель","password":"viewer-pass-1","roleId":)" +
               std::to_string(role_id) + "}");
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t viewer_id = JsonOf(created)["id"].get<int64_t>();

  const std::string viewer = Login("viewer", "viewer-pass-1");
  ASSERT_FALSE(viewer.empty());
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // exact body where it matters
  };
  const Case cases[] = {
      {"GET", "/api/hw/api/v1/lines", "", 200, ""},
      {"POST", "/api/hw/api/v1/lines", R"({"lineNo":1,"lineType":"usb"})", 403, kDenied},
      {"DELETE", "/api/hw/api/v1/lines/1/1", "", 403, kDenied},
      {"GET", "/api/journal/api/v1/journal/events", "", 200, ""},
      {"POST", "/api/journal/api/v1/journal/alarms/1/acknowledge", "", 403, kDenied},
      {"GET", "/api/journal/api/v1/journal/events?archive=a1", "", 403, kDenied},
      {"GET", "/api/auth/api/v1/operators", "", 403, kDenied},
      {"POST", "/api/auth/api/v1/roles", R"({"name":"x"})", 403, kDenied},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(c.method, c.path, viewer, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
  }

  // A personal key widens the reach at once: the request now gets to the handler (bad body: 400).
  HttpReply granted =
      Call("PUT", "/api/auth/api/v1/operators/" + std::to_string(viewer_id) + "/permissions", admin,
           R"({"permissions":["equipment.devices.add"]})");
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(Call("POST", "/api/hw/api/v1/lines", viewer, "{").status, 400);
  EXPECT_EQ(Call("DELETE", "/api/hw/api/v1/lines/1/1", viewer).body, kDenied);

  for (const char* type :
       {"auth.operator_role_created", "auth.operator_created", "auth.permissions_changed"}) {
    EXPECT_TRUE(WaitForJournalRow(*server_, type).has_value()) << type;
  }

  // Forced password changes: an account whose password an administrator reset is held at the
  // gate until it sets its own.
  HttpReply reset = Call("PATCH", "/api/auth/api/v1/operators/" + std::to_string(viewer_id), admin,
                         R"({"password":"viewer-pass-2"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  HttpReply settings = Call("PUT", "/api/auth/api/v1/security-settings", admin,
                            R"({"sessionIdleMinutes":720,"allowEmptyPassword":false,)"
                            R"("passwordPolicy":"standard","forcePasswordChange":true})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(JsonOf(settings)["forcePasswordChange"], true);
  const std::string viewer_again = Login("viewer", "viewer-pass-2");
  ASSERT_FALSE(viewer_again.empty());
  for (const char* path : {"/api/hw/api/v1/lines", "/api/journal/api/v1/journal/events",
                           "/api/auth/api/v1/operators"}) {
    HttpReply held = Call("GET", path, viewer_again);
    EXPECT_EQ(held.status, 403) << path;
    EXPECT_EQ(held.body, kGateBody) << path;
  }
  me = JsonOf(Call("GET", "/api/auth/api/v1/me", viewer_again));
  EXPECT_EQ(me["enforcePasswordChange"], true);
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", admin).status, 200);
  auto service_during_gate = server_->ServiceRequest("GET", "/api/hw/api/v1/lines");
  ASSERT_TRUE(service_during_gate.ok());
  EXPECT_EQ(service_during_gate->status, 200);

  HttpReply changed = Call("POST", "/api/auth/api/v1/me/password", viewer_again,
                           R"({"currentPassword":"viewer-pass-2","newPassword":"viewer-pass-3"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", viewer_again).status, 200);

  // Sign-out ends the session: the cookie no longer reaches anything.
  HttpReply out = Call("POST", "/api/auth/api/v1/logout", viewer_again);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.headers["set-cookie"].rfind("vlx_operator_session=;", 0), 0u)
      << out.headers["set-cookie"];
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", viewer_again).body, kUnauthenticated);
  EXPECT_EQ(Call("GET", "/api/journal/api/v1/journal/events", viewer_again).status, 401);
  me = JsonOf(Call("GET", "/api/auth/api/v1/me", viewer_again));
  EXPECT_EQ(me["operator"]["id"], 0) << me;  // the empty principal
  EXPECT_EQ(me["permissions"], nlohmann::json::array());
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", admin).status, 200);

  EXPECT_EQ(server_->Stop(), 0) << server_->ReadLog();
}

TEST_F(OperatorSecurityE2ETest, EnvironmentSetsTheFirstAccountsPassword) {
  ServerProcessOptions o;
  o.env["VLX_DEFAULT_OPERATOR_PASSWORD"] = "env-secret-77";
  ASSERT_NO_FATAL_FAILURE(StartServer(o));

  int status = 0;
  EXPECT_TRUE(Login("admin", kShippedPassword, &status).empty());
  EXPECT_EQ(status, 401);
  auto failed = WaitForJournalRow(*server_, "auth.login_failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->result, "failed");
  // The typed login is the actor of a failed sign-in.
  EXPECT_EQ(failed->actor_id, "admin");

  const std::string admin = Login("admin", "env-secret-77");
  ASSERT_FALSE(admin.empty()) << server_->ReadLog();
  // Still the default of this installation: held until changed.
  EXPECT_EQ(Call("GET", "/api/hw/api/v1/lines", admin).status, 403);
  // Still the default password of this installation, so the sign-in is alarm-relevant.
  auto signed_in = WaitForJournalRow(*server_, "auth.login_success");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_TRUE(signed_in->alarm_relevant);
  EXPECT_EQ(server_->Stop(), 0) << server_->ReadLog();
}

// Each default-password check is one Argon2id derivation: before it listens, the back end checks
// only the first account (the one made with the default password); the others, whose password an
// operator may have set to it, are checked once the listener is open, and are still found.
TEST_F(OperatorSecurityE2ETest, AccountsBesidesTheFirstAreCheckedAfterTheListenerIsOpen) {
  ServerProcessOptions o;
  o.env["VLX_DEFAULT_OPERATOR_PASSWORD"] = "default-pass-77";
  ASSERT_NO_FATAL_FAILURE(StartServer(o));
  const std::string admin = Login("admin", "default-pass-77");
  ASSERT_FALSE(admin.empty()) << server_->ReadLog();
  ASSERT_EQ(Call("POST", "/api/auth/api/v1/me/password", admin,
                 R"({"currentPassword":"default-pass-77","newPassword":"admin-pass-2"})")
                .status,
            200);
  const std::vector<std::string> logins = {"clerk1", "clerk2", "clerk3"};
  for (const std::string& login : logins) {
    HttpReply created =
        Call("POST", "/api/auth/api/v1/operators", admin,
             R"({"login":")" + login + R"(","displayName":"Clerk","password":"default-pass-77"})");
    ASSERT_EQ(created.status, 201) << created.body;
  }
  const size_t restart_at = server_->ReadLog().size();
  ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();
  const std::string listening = "Combined server listening on";
  auto line_of = [&](const std::string& login) {
    return server_->ReadLog().find("account \"" + login + "\" still has the default password",
                                   restart_at);
  };
  EXPECT_TRUE(WaitUntil([&] {
    for (const std::string& login : logins) {
      if (line_of(login) == std::string::npos) return false;
    }
    return true;
  })) << server_->ReadLog().substr(restart_at);
  const size_t listening_at = server_->ReadLog().find(listening, restart_at);
  ASSERT_NE(listening_at, std::string::npos);
  for (const std::string& login : logins) EXPECT_GT(line_of(login), listening_at) << login;
  EXPECT_EQ(line_of("admin"), std::string::npos);
  EXPECT_EQ(server_->Stop(), 0) << server_->ReadLog();
}

}  // namespace
}  // namespace acs
