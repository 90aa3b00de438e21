// The real tolm-server against what another site, a guesser or an operator without rights tries:
// writes with a body that is not declared JSON or from another origin, sign-in guesses (throttled,
// journaled with the typed login), the live streams on the default password, the system status
// settings and the reports that name persons, one journal event outside the caller's scope, and
// the operators store's path.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::HttpReply;
using testing::ServerProcess;
using testing::WaitUntil;

constexpr const char* kShippedPassword = "908172";
constexpr const char* kAdminPassword = "admin-pass-2";
using Headers = std::vector<std::pair<std::string, std::string>>;

Json JsonOf(const HttpReply& r) {
  auto j = json::ParseFirst(r.body);
  return j.ok() ? *j : Json();
}

struct Event {
  int64_t id;
  std::string type, category, domain, actor_type, actor_id, actor_label, context;
};

std::vector<Event> Events(const ServerProcess& s) {
  std::vector<Event> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query(
      "SELECT event_id, type_code, category, domain, actor_type, actor_id, actor_label, "
      "context_json FROM journal_events ORDER BY event_id",
      {}, [&](const db::Row& row) {
        out.push_back({row.Int(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4), row.Text(5),
                       row.Text(6), row.Text(7)});
        return Status::Ok();
      });
  (*store)->Close();
  return out;
}

std::vector<Event> EventsOfType(const ServerProcess& s, const std::string& type) {
  std::vector<Event> out;
  for (Event& e : Events(s))
    if (e.type == type) out.push_back(std::move(e));
  return out;
}

class WebSecurityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VLX_DEFAULT_OPERATOR_PASSWORD");
    auto s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.status().message();
    server_ = std::move(*s);
  }

  // One request with exactly these headers (no content type is added).
  HttpReply Send(const std::string& method, const std::string& path, const std::string& body,
                 const Headers& headers) {
    httpclient::Client client(httpclient::ClientOptions{});
    httpclient::ClientRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    req.body = body;
    req.timeout = 20s;
    req.headers = headers;
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << method << " " << path << ": " << r.status().message();
    HttpReply out;
    if (!r.ok()) return out;
    out.status = r->status;
    out.body = r->body;
    for (const auto& [k, v] : r->headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = v;
    }
    return out;
  }
  // A JSON request of the session `cookie` (none when empty), with `extra` headers.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& cookie,
                 const std::string& body = "", Headers extra = {}) {
    if (!body.empty()) extra.emplace_back("Content-Type", "application/json");
    if (!cookie.empty()) extra.emplace_back("Cookie", "vlx_operator_session=" + cookie);
    return Send(method, path, body, extra);
  }
  HttpReply SignIn(const std::string& login, const std::string& password) {
    return Call("POST", "/api/auth/api/v1/login", "",
                R"({"login":")" + login + R"(","password":")" + password + "\"}");
  }
  static std::string CookieOf(const HttpReply& r) {
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end()) return "";
    const std::string prefix = "vlx_operator_session=";
    if (it->second.rfind(prefix, 0) != 0) return "";
    return it->second.substr(prefix.size(), it->second.find(';') - prefix.size());
  }
  // The administrator, signed in, past the first password change.
  std::string Admin() {
    HttpReply first = SignIn("admin", kShippedPassword);
    EXPECT_EQ(first.status, 200) << first.body;
    const std::string cookie = CookieOf(first);
    EXPECT_EQ(Call("POST", "/api/auth/api/v1/me/password", cookie,
                   std::string(R"({"currentPassword":")") + kShippedPassword +
                       R"(","newPassword":")" + kAdminPassword + "\"}")
                  .status,
              200);
    return cookie;
  }
  // An operator with exactly `keys` as personal rights, signed in.
  std::string Operator(const std::string& admin, const std::string& login,
                       const std::string& keys_json) {
    HttpReply made = Call("POST", "/api/auth/api/v1/operators", admin,
                          R"({"login":")" + login + R"(","displayName":")" + login +
                              R"(","password":"oper-pass-1","permissions":)" + keys_json + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    HttpReply in = SignIn(login, "oper-pass-1");
    EXPECT_EQ(in.status, 200) << in.body;
    return CookieOf(in);
  }
  size_t Persons(const std::string& admin) {
    Json list = JsonOf(Call("GET", "/api/perm/api/v1/persons", admin));
    if (list.is_array()) return list.size();
    if (list.is_object() && list.contains("items") && list["items"].is_array())
      return list["items"].size();
    return 0;
  }

  std::unique_ptr<ServerProcess> server_;
};

// A signed-in operator's browser, driven by a page of another origin (another port of the same
// host included), creates nothing: a body not declared JSON is refused 415, a JSON write that
// names another origin 403. The console's own writes, scripts without Origin, and the service
// token keep working.
TEST_F(WebSecurityE2E, WritesFromAnotherSiteAreRefused) {
  const std::string admin = Admin();
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string foreign = "http://127.0.0.1:" + std::to_string(server_->port() + 1);
  const std::string person = R"({"displayName":"Анна Петрова"})";
  const std::string cookie = "vlx_operator_session=" + admin;
  struct Case {
    std::string name, path, body;
    Headers headers;
    int status;
  };
  const std::vector<Case> refused = {
      {"text/plain form",
       "/api/perm/api/v1/persons",
       person,
       {{"Content-Type", "text/plain"}, {"Cookie", cookie}, {"Origin", foreign}},
       415},
      {"urlencoded form",
       "/api/perm/api/v1/persons",
       "displayName=x",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", cookie}},
       415},
      {"multipart form",
       "/api/perm/api/v1/persons",
       "--b\r\n\r\nx\r\n--b--\r\n",
       {{"Content-Type", "multipart/form-data; boundary=b"}, {"Cookie", cookie}},
       415},
      {"no type", "/api/perm/api/v1/persons", person, {{"Cookie", cookie}}, 415},
      {"JSON from another port",
       "/api/perm/api/v1/persons",
       person,
       {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Origin", foreign}},
       403},
      {"JSON, same-site fetch",
       "/api/perm/api/v1/persons",
       person,
       {{"Content-Type", "application/json"}, {"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}},
       403},
      {"an administrator from another site",
       "/api/auth/api/v1/operators",
       R"({"login":"mallory","displayName":"m","password":"mallory-pass-1","roleId":1})",
       {{"Content-Type", "application/json"},
        {"Cookie", cookie},
        {"Origin", "http://evil.example"}},
       403},
  };
  for (const Case& c : refused) {
    HttpReply r = Send("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  EXPECT_EQ(Persons(admin), 0u);
  EXPECT_EQ(SignIn("mallory", "mallory-pass-1").status, 401);

  // What was right before is right now.
  EXPECT_EQ(Send("POST", "/api/perm/api/v1/persons", person,
                 {{"Content-Type", "application/json"},
                  {"Cookie", cookie},
                  {"Origin", own},
                  {"Sec-Fetch-Site", "same-origin"}})
                .status,
            201);
  EXPECT_EQ(Call("POST", "/api/perm/api/v1/persons", admin, R"({"displayName":"Script"})").status,
            201);
  HttpReply service = Send("POST", "/api/perm/api/v1/persons", R"({"displayName":"Service"})",
                           {{"Content-Type", "text/plain"},
                            {"X-VLX-Service-Token", server_->token()},
                            {"Origin", foreign}});
  EXPECT_EQ(service.status, 201) << service.body;
  EXPECT_EQ(Persons(admin), 3u);
  // Reads from anywhere are not writes.
  EXPECT_EQ(
      Send("GET", "/api/perm/api/v1/persons", "", {{"Cookie", cookie}, {"Origin", foreign}}).status,
      200);
}

// Guesses: five wrong passwords hold the login; the sixth attempt, with the right password, is
// answered 429 with Retry-After before any check. The hold is journaled once, every failure with
// the typed login as actor and the system's own reason; the right password signs in once the
// wait has passed.
TEST_F(WebSecurityE2E, SignInGuessesAreThrottledAndJournaledWithTheTypedLogin) {
  Admin();
  ASSERT_EQ(SignIn("nobody", "x").status, 401);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SignIn("admin", "wrong-pass").status, 401) << i;
  HttpReply held = SignIn("admin", kAdminPassword);
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_EQ(held.headers["retry-after"], "1");
  EXPECT_EQ(JsonOf(held)["code"], "login_throttled");
  EXPECT_TRUE(CookieOf(held).empty());
  ASSERT_TRUE(
      WaitUntil([&] { return EventsOfType(*server_, "auth.login_throttled").size() == 1; }));
  // The wait is one second: then the right password signs in.
  HttpReply in;
  ASSERT_TRUE(WaitUntil([&] {
    in = SignIn("admin", kAdminPassword);
    return in.status != 429;
  }));
  EXPECT_EQ(in.status, 200) << in.body;

  ASSERT_TRUE(WaitUntil([&] { return EventsOfType(*server_, "auth.login_failed").size() == 6; }));
  std::vector<Event> failed = EventsOfType(*server_, "auth.login_failed");
  EXPECT_EQ(failed[0].actor_id, "nobody");
  EXPECT_EQ(failed[0].actor_label, "nobody");
  EXPECT_EQ(JsonOf(HttpReply{0, {}, failed[0].context})["error"], "unknown login");
  for (size_t i = 1; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].actor_type, "operator");
    EXPECT_EQ(failed[i].actor_id, "admin");
    EXPECT_EQ(JsonOf(HttpReply{0, {}, failed[i].context})["error"], "invalid password");
  }
  EXPECT_EQ(EventsOfType(*server_, "auth.login_throttled")[0].actor_id, "admin");
}

// On the default password the live streams are held at the password-change gate as the API is.
TEST_F(WebSecurityE2E, TheLiveStreamsWaitForThePasswordChange) {
  HttpReply first = SignIn("admin", kShippedPassword);
  ASSERT_EQ(first.status, 200);
  const std::string cookie = CookieOf(first);
  for (const char* path : {"/sse/service-state", "/sse/line-state"}) {
    HttpReply r = Call("GET", path, cookie);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(JsonOf(r)["code"], "password_change_required") << path;
  }
  ASSERT_EQ(Call("POST", "/api/auth/api/v1/me/password", cookie,
                 std::string(R"({"currentPassword":")") + kShippedPassword +
                     R"(","newPassword":")" + kAdminPassword + "\"}")
                .status,
            200);
  testing::RawHttpClient stream(testing::LoopbackAddress(server_->port()));
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.GetStream("/sse/service-state", {"Cookie: vlx_operator_session=" + cookie}));
  auto line = stream.ReadUntil("\r\n", 10s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rfind("HTTP/1.1 200", 0), 0u) << *line;
}

// The dashboard's settings are the installation's: an operator without rights reads them but
// changes neither; the reports that name persons need the persons right; the attention counts
// stay open. The operators store's path is shown only with the security right.
TEST_F(WebSecurityE2E, SystemSettingsReportsAndTheStorePathNeedTheirRights) {
  const std::string admin = Admin();
  const std::string plain = Operator(admin, "plain", "[]");
  const std::string hr = Operator(admin, "hr", R"(["iam.persons.read"])");
  const std::string thresholds =
      R"({"passExpiringSoonDays":7,"sessionLongMin":60,"diskDbAmberPct":100,"diskDbRedPct":100,"memoryAmberPct":85,"cpuAmberPct":90})";
  struct Case {
    std::string who, method, path, body;
    int status;
  };
  const std::vector<Case> cases = {
      {plain, "GET", "/api/system/api/v1/attention", "", 200},
      {plain, "GET", "/api/system/api/v1/thresholds", "", 200},
      {plain, "GET", "/api/system/api/v1/ui-settings", "", 200},
      {plain, "PUT", "/api/system/api/v1/thresholds", thresholds, 403},
      {plain, "PUT", "/api/system/api/v1/ui-settings",
       R"({"theme":"light","background":"graphite"})", 403},
      {plain, "GET", "/api/system/api/v1/passes-expiring", "", 403},
      {plain, "GET", "/api/system/api/v1/access-denials", "", 403},
      {hr, "GET", "/api/system/api/v1/passes-expiring", "", 200},
      {hr, "GET", "/api/system/api/v1/access-denials", "", 200},
      {hr, "PUT", "/api/system/api/v1/ui-settings", R"({"theme":"light","background":"graphite"})",
       403},
      {admin, "PUT", "/api/system/api/v1/ui-settings",
       R"({"theme":"light","background":"graphite"})", 200},
  };
  for (const Case& c : cases) {
    HttpReply r = Call(c.method, c.path, c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  EXPECT_FALSE(JsonOf(Call("GET", "/api/auth/health", plain)).contains("databasePath"));
  EXPECT_FALSE(JsonOf(Call("GET", "/api/auth/health", hr)).contains("databasePath"));
  EXPECT_TRUE(JsonOf(Call("GET", "/api/auth/health", admin)).contains("databasePath"));
}

// One journal event by id is shown to whom the list of its scope is shown: an operator who reads
// persons reads the persons' audit, by list and one by one, but not the operators' audit (where a
// password typed into the login field would be).
TEST_F(WebSecurityE2E, OneJournalEventIsReadUnderTheScopeOfItsOwnCategory) {
  const std::string admin = Admin();
  ASSERT_EQ(Call("POST", "/api/perm/api/v1/persons", admin, R"({"displayName":"Анна"})").status,
            201);
  const std::string hr = Operator(admin, "hr", R"(["iam.persons.read"])");
  int64_t platform = 0, iam = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (const Event& e : Events(*server_)) {
      if (e.category == "audit" && e.domain == "platform" && platform == 0) platform = e.id;
      if (e.category == "audit" && e.domain == "iam" && iam == 0) iam = e.id;
    }
    return platform != 0 && iam != 0;
  }));
  const std::string events = "/api/journal/api/v1/journal/events";
  EXPECT_EQ(Call("GET", events + "?scope=audit:iam", hr).status, 200);
  EXPECT_EQ(Call("GET", events + "?scope=audit:platform", hr).status, 403);
  EXPECT_EQ(Call("GET", events + "/" + std::to_string(iam), hr).status, 200);
  HttpReply other = Call("GET", events + "/" + std::to_string(platform), hr);
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(JsonOf(other)["error"], "permission denied");
  // The full journal right reads every event.
  EXPECT_EQ(Call("GET", events + "/" + std::to_string(platform), admin).status, 200);
}

}  // namespace
}  // namespace acs
