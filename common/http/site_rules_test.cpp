#include "common/http/site_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/recorder.h"

namespace acs::http {
namespace {

// One row of the table. path and tls come last and have defaults, so that a row can leave them
// out.
struct Case {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int want;  // 0: passes
  std::string path = "/api/perm/api/v1/persons";
  bool tls = false;
};

// The name before "=" must match credentials_cookie below, or the origin rule would not apply to
// the cookie rows.
constexpr const char* kCookie = "vlx_operator_session=abc";

TEST(WriteRules, BodyTypeAndOriginOfCookieRequests) {
  WriteRules rules;
  // Already in clean form; the "unclean path" row matches it only because CheckWriteRules cleans
  // the request's path first.
  rules.upload_paths = {"/api/hw/api/v1/firmware"};
  rules.credentials_cookie = "vlx_operator_session";
  const std::string json = R"({"displayName":"x"})";
  const std::vector<Case> cases = {
      {"json", "POST", {{"Content-Type", "application/json"}}, json, 0},
      {"json with charset", "POST", {{"Content-Type", "Application/JSON; charset=utf-8"}}, json, 0},
      {"text/plain", "POST", {{"Content-Type", "text/plain"}}, json, 415},
      {"form", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", 415},
      {"no type", "POST", {}, json, 415},
      {"multipart off an upload route",
       "POST",
       {{"Content-Type", "multipart/form-data; b=x"}},
       "--x",
       415},
      {"multipart upload",
       "POST",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       "--x",
       0,
       "/api/hw/api/v1/firmware"},
      {"multipart upload, unclean path",
       "POST",
       {{"Content-Type", "multipart/form-data; boundary=x"}},
       "--x",
       0,
       "/api/hw//api/v1/./firmware"},
      {"body on a read", "GET", {{"Content-Type", "text/plain"}}, "x", 415},
      {"no body, no type", "POST", {}, "", 0},
      // The Origin rule: only for requests that carry the session cookie.
      {"foreign origin with cookie",
       "POST",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Origin", "http://127.0.0.1:5555"}},
       json,
       403},
      {"null origin with cookie", "DELETE", {{"Cookie", kCookie}, {"Origin", "null"}}, "", 403},
      {"same origin with cookie",
       "POST",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Origin", "http://127.0.0.1:8080"}},
       json,
       0},
      {"same origin, default port",
       "POST",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Origin", "https://acs.local"},
        {"Host", "acs.local:443"}},
       json,
       0,
       "/api/perm/api/v1/persons",
       true},
      {"scheme differs",
       "POST",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Origin", "https://127.0.0.1:8080"}},
       json,
       403},
      {"same-site fetch",
       "PUT",
       {{"Content-Type", "application/json"}, {"Cookie", kCookie}, {"Sec-Fetch-Site", "same-site"}},
       json,
       403},
      {"cross-site fetch",
       "PATCH",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Sec-Fetch-Site", "cross-site"}},
       json,
       403},
      {"same-origin fetch",
       "POST",
       {{"Content-Type", "application/json"},
        {"Cookie", kCookie},
        {"Sec-Fetch-Site", "same-origin"}},
       json,
       0},
      {"read with foreign origin",
       "GET",
       {{"Cookie", kCookie}, {"Origin", "http://evil.example"}},
       "",
       0},
      {"foreign origin without cookie",
       "POST",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       json,
       0},
  };
  for (const Case& c : cases) {
    Request r = testing::NewRequest(c.method, c.path, c.body);
    r.host = "127.0.0.1:8080";
    r.tls = c.tls;
    // Removed so that the "no type" row really has no content type, whatever NewRequest put there.
    r.headers.Del("Content-Type");
    for (const auto& [k, v] : c.headers) {
      // The rules read the addressed host from r.host and not from a Host header, so this entry
      // goes there.
      if (k == "Host")
        r.host = v;
      else
        r.headers.Set(k, v);
    }
    auto refusal = CheckWriteRules(r, rules);
    // nullopt becomes 0, a value no refusal uses, so passing and refused rows share one
    // comparison.
    EXPECT_EQ(refusal ? refusal->status : 0, c.want) << c.name;
  }
}

TEST(WriteRules, WithoutCookiesEveryStateChangingRequestIsJudgedByItsOrigin) {
  WriteRules rules;
  // credentials_cookie stays empty: with this flag set the cookie is not looked at.
  rules.origin_rule_without_cookie = true;
  Request r = testing::NewRequest("POST", "/api/hw/api/v1/lines", "{}");
  r.host = "127.0.0.1:8090";
  r.headers.Set("Content-Type", "application/json");
  EXPECT_FALSE(CheckWriteRules(r, rules));
  // Same scheme and host; port 3000 against 8090 is enough to make another origin.
  r.headers.Set("Origin", "http://127.0.0.1:3000");
  // Has to be an ASSERT: the next line reads through the optional, which must not be done when it
  // is empty.
  ASSERT_TRUE(CheckWriteRules(r, rules));
  EXPECT_EQ(CheckWriteRules(r, rules)->status, 403);
}

TEST(LoopbackNames, HostsAndPeers) {
  for (const char* h : {"localhost", "LOCALHOST.", "app.localhost", "127.0.0.1", "127.9.9.9", "::1",
                        "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h :
       {"", "evil.example", "localhost.evil.example", "10.0.0.1", "::", "128.0.0.1", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
  EXPECT_EQ(HostWithoutPort("Example.COM:8090"), "example.com");
  EXPECT_EQ(HostWithoutPort("[::1]:80"), "::1");
  EXPECT_EQ(HostWithoutPort("::1"), "::1");
  EXPECT_TRUE(IsLoopbackPeer("127.0.0.1:5000"));
  EXPECT_TRUE(IsLoopbackPeer("[::1]:5000"));
  EXPECT_FALSE(IsLoopbackPeer("192.0.2.7:5000"));
}

}  // namespace
}  // namespace acs::http
