// The front's gates on requests built in code: the restore gate, and the HTTPS rule for callers of
// other hosts (the peer address of a request from another host cannot come from a loopback test
// socket).
#include "svc_back/cmd/tolm-server/front.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::tolm_server {
namespace {

// While a restore has closed the stores every request is refused before it reaches a store: a
// further restore as the conflict it is (409, as while the first one runs), everything else 503.
TEST(FrontTest, WhileTheStoresAreClosedARestoreIsAConflictAndTheRestUnavailable) {
  // The gate reads this flag through a reference, so one handler is tried in both conditions.
  bool closed = false;
  int passed = 0;
  http::Handler gate = UnavailableWhileStoresClosed([&] { return closed; },
                                                    [&](http::ResponseWriter& w, http::Request&) {
                                                      ++passed;
                                                      w.WriteHeader(204);
                                                    });
  struct Case {
    const char* method;
    const char* path;
    int open_status, closed_status;
    const char* closed_error;  // "" for a text body
  };
  // The trailing slash must not turn the restore into a 503. With the stores open, each row passes
  // the gate to the 204 of the inner handler, even /health.
  const Case cases[] = {
      {"POST", "/api/hw/api/v1/backup/restore", 204, 409, "a restore is already running"},
      {"POST", "/api/hw/api/v1/backup/restore/", 204, 409, "a restore is already running"},
      {"GET", "/api/hw/api/v1/backup", 204, 503,
       "the stores are closed; the back end restarts after a restore"},
      {"POST", "/api/hw/api/v1/backup/run", 204, 503,
       "the stores are closed; the back end restarts after a restore"},
      {"GET", "/health", 204, 503, ""},
  };
  for (bool is_closed : {false, true}) {
    closed = is_closed;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path + (is_closed ? " closed" : " open"));
      testing::ResponseRecorder rec;
      http::Request req = testing::NewRequest(c.method, c.path, "{}");
      gate(rec, req);
      EXPECT_EQ(rec.code(), is_closed ? c.closed_status : c.open_status);
      // Only a closed gate with a JSON body has an error field to compare; /health answers in
      // plain text.
      if (!is_closed || *c.closed_error == '\0') continue;
      auto body = json::ParseFirst(rec.body());
      ASSERT_TRUE(body.ok()) << rec.body();
      EXPECT_EQ((*body)["error"], c.closed_error);
    }
  }
  // The five requests of the open round; one let through while closed would make it six.
  EXPECT_EQ(passed, 5);
}

// One request and the answer HttpsForOtherHosts must give. Rows may stop after want, since
// location defaults to empty and then goes unchecked.
struct Case {
  std::string name;
  std::string method, target;
  std::string peer;    // remote address
  std::string cookie;  // vlx_operator_session value
  bool token = false;
  int https_port = 8443;  // 0: HTTPS off
  int want;               // status; 200 = reached the application
  std::string location = "";
};

// Builds a fresh gate and request for every row. The inner handler always answers 200, so any
// other status comes from the gate itself.
TEST(HttpsForOtherHosts, PlainHttpIsForLoopbackAndTheServiceTokenOnly) {
  const std::string other = "192.0.2.7:40000", local = "127.0.0.1:40000";
  // The rows pin the order of the tests as well as their results: the service token passes
  // although the request also carries a session, and the sign-in that is refused from another host
  // passes from loopback or with port 0.
  const Case cases[] = {
      {"app from another host", "GET", "/app/persons?x=1", other, "", false, 8443, 308,
       "https://acs.example:8443/app/persons?x=1"},
      {"root from another host", "HEAD", "/", other, "", false, 8443, 308,
       "https://acs.example:8443/"},
      {"sign-in from another host", "POST", "/api/auth/api/v1/login", other, "", false, 8443, 403},
      {"session from another host", "GET", "/api/hw/api/v1/lines", other, "s1", false, 8443, 403},
      {"stream with a session", "GET", "/sse/events", other, "s1", false, 8443, 403},
      {"API without a session", "GET", "/api/hw/api/v1/lines", other, "", false, 8443, 200},
      {"health", "GET", "/health", other, "", false, 8443, 200},
      {"service token", "POST", "/api/hw/api/v1/lines", other, "s1", true, 8443, 200},
      {"loopback sign-in", "POST", "/api/auth/api/v1/login", local, "", false, 8443, 200},
      {"loopback app", "GET", "/app/", local, "s1", false, 8443, 200},
      {"https off", "POST", "/api/auth/api/v1/login", other, "s1", false, 0, 200},
  };
  for (const Case& c : cases) {
    // c is captured by reference, which holds because the handler lives no longer than this round
    // of the loop.
    http::Handler h = HttpsForOtherHosts(
        [&c] { return c.https_port; }, "vlx_operator_session",
        [](const http::Request& r) { return r.headers.Get("X-VLX-Service-Token") == "tok"; },
        [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
    http::Request r = testing::NewRequest(c.method, c.target);
    // The Host header names port 8080, and the expected addresses name 8443 instead, which shows
    // that the gate swaps the port.
    r.host = "acs.example:8080";
    r.remote_addr = c.peer;
    if (!c.cookie.empty()) r.headers.Set("Cookie", "vlx_operator_session=" + c.cookie);
    if (c.token) r.headers.Set("X-VLX-Service-Token", "tok");
    testing::ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.code(), c.want) << c.name;
    if (!c.location.empty()) {
      EXPECT_EQ(rec.result_headers().Get("Location"), c.location) << c.name;
    }
    // A refusal must tell the user where to sign in.
    if (c.want == 403) {
      EXPECT_NE(rec.body().find("https://acs.example:8443/app/"), std::string::npos) << c.name;
    }
  }
}

// The same path is asked for over plain HTTP and over TLS, so r.tls alone decides. A header that
// was never set reads as an empty string, which is what the plain round expects.
TEST(SecurityHeaders, HttpsAnswersCarryStrictTransportSecurity) {
  http::Handler h =
      WithSecurityHeaders([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  for (bool tls : {false, true}) {
    http::Request r = testing::NewRequest("GET", "/app/");
    r.tls = tls;
    testing::ResponseRecorder rec;
    h(rec, r);
    EXPECT_EQ(rec.result_headers().Get("Strict-Transport-Security"), tls ? "max-age=86400" : "");
  }
}

}  // namespace
}  // namespace acs::tolm_server
