// The HTTPS listener of the real tolm-server: an operator enables it with a generated
// certificate, the same routes answer over a real TLS handshake, the change is journaled, the
// listener comes back after a restart, and disabling stops it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/testing/free_port.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpReply;
using testing::ServerProcess;
using testing::WaitUntil;

constexpr const char* kShippedPassword = "908172";

size_t Collect(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// GET over HTTPS trusting only `ca_pem`; the status, or 0 when no TLS session came up. The
// answer's header lines go to `head` when given.
long HttpsGet(const std::string& url, const std::string& ca_pem, std::string* body,
              std::string* head = nullptr) {
  CURL* curl = curl_easy_init();
  if (head != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, head);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return code;
}

std::vector<std::string> JournalTypes(const ServerProcess& s) {
  std::vector<std::string> out;
  auto store = db::Store::Open(s.data_dir() + "/db/journals.sqlite");
  if (!store.ok()) return out;
  (void)(*store)->Query("SELECT type_code FROM journal_events ORDER BY event_id", {},
                        [&](const db::Row& row) {
                          out.push_back(row.Text(0));
                          return Status::Ok();
                        });
  (*store)->Close();
  return out;
}

TEST(HttpsE2ETest, OperatorEnablesHttpsAndItSurvivesARestart) {
  auto started = ServerProcess::Start();
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  auto call = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& cookie) {
    std::vector<std::string> h = {"Content-Type: application/json"};
    if (!cookie.empty()) h.push_back("Cookie: " + cookie);
    auto r = server.Request(method, path, body, h);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : HttpReply{};
  };
  HttpReply login =
      call("POST", "/api/auth/api/v1/login",
           std::string(R"({"login":"admin","password":")") + kShippedPassword + "\"}", "");
  ASSERT_EQ(login.status, 200);
  const std::string cookie =
      login.headers["set-cookie"].substr(0, login.headers["set-cookie"].find(';'));
  ASSERT_EQ(call("POST", "/api/auth/api/v1/me/password",
                 std::string(R"({"currentPassword":")") + kShippedPassword +
                     R"(","newPassword":"admin-pass-2"})",
                 cookie)
                .status,
            200);

  EXPECT_EQ(call("GET", "/api/hw/api/v1/tls", "", "").status, 401);
  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  const std::string https_addr = "127.0.0.1:" + std::to_string(*port);
  HttpReply on =
      call("POST", "/api/hw/api/v1/tls/self-signed",
           R"({"hosts":["127.0.0.1"],"days":2,"httpsAddr":")" + https_addr + "\"}", cookie);
  ASSERT_EQ(on.status, 200) << on.body;
  Json st = *json::ParseFirst(on.body);
  EXPECT_EQ(st["active"], true);
  EXPECT_EQ(st["httpsUrl"], "https://127.0.0.1:" + std::to_string(*port) + "/app/");

  const std::string ca = testing::ReadTextFile(server.data_dir() + "/secrets/tls/server.crt");
  ASSERT_FALSE(ca.empty());
  EXPECT_EQ(ca.find("PRIVATE KEY"), std::string::npos);
  std::string body, head;
  EXPECT_EQ(HttpsGet("https://" + https_addr + "/health", ca, &body, &head), 200);
  EXPECT_EQ(body, "ok\n");
  // HTTPS answers tell the browser to come back over HTTPS only.
  EXPECT_NE(head.find("Strict-Transport-Security: max-age=86400\r\n"), std::string::npos) << head;
  // Loopback callers (the field services, scripts on the controller) keep plain HTTP.
  EXPECT_EQ(call("GET", "/api/hw/api/v1/lines", "", cookie).status, 200);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& t : JournalTypes(server))
      if (t == "tls.configured") return true;
    return false;
  }));

  // Enabled HTTPS is served again after a restart.
  EXPECT_EQ(server.Stop(), 0);
  ASSERT_TRUE(server.Restart().ok()) << server.ReadLog();
  body.clear();
  EXPECT_EQ(HttpsGet("https://" + https_addr + "/health", ca, &body), 200);

  HttpReply login2 =
      call("POST", "/api/auth/api/v1/login", R"({"login":"admin","password":"admin-pass-2"})", "");
  ASSERT_EQ(login2.status, 200);
  const std::string cookie2 =
      login2.headers["set-cookie"].substr(0, login2.headers["set-cookie"].find(';'));
  HttpReply off = call("POST", "/api/hw/api/v1/tls/disable", "", cookie2);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(HttpsGet("https://" + https_addr + "/health", ca, &body), 0);
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& t : JournalTypes(server))
      if (t == "tls.disabled") return true;
    return false;
  }));
}

// The first IPv4 address of this host that is not a loopback one ("" when there is none).
std::string HostAddress() {
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string out;
  for (struct ifaddrs* i = all; i != nullptr && out.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    if (std::string(text).rfind("127.", 0) != 0) out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// Once HTTPS serves, a browser of another host is sent to it: the application is redirected, and
// a sign-in or a session over plain HTTP is refused with the HTTPS address. The service token
// keeps plain HTTP. (The other host is this host's own non-loopback address: the connection never
// leaves the machine, but its peer address is not a loopback one.)
TEST(HttpsE2ETest, OtherHostsAreSentToHttps) {
  const std::string host = HostAddress();
  if (host.empty()) GTEST_SKIP() << "this host has no address besides loopback";
  testing::ServerProcessOptions o;
  o.listen_host = "";  // every address
  auto started = ServerProcess::Start(o);
  ASSERT_TRUE(started.ok()) << started.status().message();
  ServerProcess& server = **started;
  auto send = [&](const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body, std::vector<std::pair<std::string, std::string>> h) {
    httpclient::Client client(httpclient::ClientOptions{});
    httpclient::ClientRequest req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.headers = std::move(h);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : httpclient::ClientResponse{};
  };
  const std::string local = server.base_url();
  const std::string remote = "http://" + host + ":" + std::to_string(server.port());
  auto login = send(local, "POST", "/api/auth/api/v1/login",
                    std::string(R"({"login":"admin","password":")") + kShippedPassword + "\"}", {});
  ASSERT_EQ(login.status, 200);
  const std::string cookie =
      login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'));
  ASSERT_EQ(send(local, "POST", "/api/auth/api/v1/me/password",
                 std::string(R"({"currentPassword":")") + kShippedPassword +
                     R"(","newPassword":"admin-pass-2"})",
                 {{"Cookie", cookie}})
                .status,
            200);
  // Before HTTPS, plain HTTP serves everyone.
  EXPECT_EQ(send(remote, "GET", "/app/", "", {}).status, 200);

  auto port = testing::PickFreePort();
  ASSERT_TRUE(port.ok());
  auto on = send(
      local, "POST", "/api/hw/api/v1/tls/self-signed",
      R"({"hosts":[")" + host + R"("],"days":2,"httpsAddr":":)" + std::to_string(*port) + "\"}",
      {{"Cookie", cookie}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string https = "https://" + host + ":" + std::to_string(*port);

  auto app = send(remote, "GET", "/app/persons?x=1", "", {});
  EXPECT_EQ(app.status, 308);
  EXPECT_EQ(app.Header("Location"), https + "/app/persons?x=1");
  auto sign_in = send(remote, "POST", "/api/auth/api/v1/login",
                      R"({"login":"admin","password":"admin-pass-2"})", {});
  EXPECT_EQ(sign_in.status, 403) << sign_in.body;
  EXPECT_NE(sign_in.body.find(https + "/app/"), std::string::npos) << sign_in.body;
  EXPECT_TRUE(sign_in.Header("Set-Cookie").empty());
  auto session = send(remote, "GET", "/api/hw/api/v1/lines", "", {{"Cookie", cookie}});
  EXPECT_EQ(session.status, 403) << session.body;
  EXPECT_NE(session.body.find(https), std::string::npos) << session.body;
  // The field services' service token and the controller's own loopback keep plain HTTP.
  EXPECT_EQ(
      send(remote, "GET", "/api/hw/api/v1/lines", "", {{"X-VLX-Service-Token", server.token()}})
          .status,
      200);
  EXPECT_EQ(send(local, "GET", "/api/hw/api/v1/lines", "", {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(send(local, "GET", "/app/", "", {}).status, 200);
}

}  // namespace
}  // namespace acs
