/*
 * Exercises the standalone service layer: which listen addresses count as loopback, the token
 * check, the top-level routing and the option parsing. The handler tests wrap a small lambda in
 * RequireServiceToken or TopLevel, pass it requests built in memory, and compare the recorded
 * response with what the lambda noted in captured locals. Apart from the option test, each test
 * walks a table of cases. The option test changes environment variables of the whole process, so
 * its steps depend on their order.
 */
#include "svc_back/internal/standalone/standalone.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/recorder.h"

namespace acs::standalone {
namespace {

TEST(StandaloneTest, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8090", true},
      {"127.8.9.10:1", true},
      {"localhost:8092", true},
      {"[::1]:8090", true},
      {":8090", false},
      {"0.0.0.0:8090", false},
      {"[::]:8090", false},
      {"10.0.0.5:8090", false},
      {"128.0.0.1:8090", false},
      {"example.com:80", false},
      {"", false},
      {"[::ffff:10.0.0.1]:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.loopback) << c.addr;
}

TEST(StandaloneTest, ServiceTokenGuardsEverythingButHealth) {
  int served = 0;
  http::Handler h =
      RequireServiceToken(" secret-token\n", [&](http::ResponseWriter& w, http::Request&) {
        ++served;
        w.WriteHeader(204);
      });
  struct Case {
    const char* path;
    const char* token;  // nullptr: no header
    int status;
  };
  // One refused token has the length of the right one and the other lacks only its last character,
  // so neither a length check nor a prefix match is enough. The configured token and the last
  // header both carry stray whitespace, so both sides need trimming.
  const Case cases[] = {
      {"/health", nullptr, 204},
      {"/schema", nullptr, 401},
      {"/api/hw/api/v1/lines", nullptr, 401},
      {"/api/hw/api/v1/lines", "wrong-token!", 401},
      {"/api/hw/api/v1/lines", "secret-toke", 401},
      {"/api/hw/api/v1/lines", "secret-token", 204},
      {"/api/hw/api/v1/lines", "  secret-token ", 204},
  };
  int want_served = 0;
  for (const Case& c : cases) {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest("GET", c.path);
    if (c.token != nullptr) req.headers.Set("X-VLX-Service-Token", c.token);
    h(rec, req);
    EXPECT_EQ(rec.code(), c.status) << c.path << " " << (c.token ? c.token : "(none)");
    if (c.status == 401) {
      EXPECT_EQ(rec.body(), "{\"error\":\"service token required\"}\n");
    }
    // Three of the seven rows should reach the inner handler. A request that was answered 401 but
    // still forwarded would push served above that.
    if (c.status == 204) ++want_served;
  }
  EXPECT_EQ(served, want_served);
}

TEST(StandaloneTest, HealthWithoutTokenTellsOnlyTheStatus) {
  int status = 200;
  const std::string full =
      R"({"databasePath":"/srv/data/db/config.sqlite","gitSha":"abc123","status":"ok"})";
  http::Handler h =
      RequireServiceToken("secret-token", [&](http::ResponseWriter& w, http::Request&) {
        w.headers().Set("X-VLX-Git-Sha", "abc123");
        w.WriteHeader(status);
        w.Write(full);
      });
  struct Case {
    int inner;
    const char* token;
    std::string body;
  };
  // With a missing or wrong token the inner status code still comes through, but the body is
  // reduced to one word: 500 gives "error", 200 gives "ok". The right token gets the inner body
  // unchanged.
  const Case cases[] = {
      {200, nullptr, "{\"status\":\"ok\"}\n"},
      {500, nullptr, "{\"status\":\"error\"}\n"},
      {200, "wrong-token!", "{\"status\":\"ok\"}\n"},
      {200, "secret-token", full},
  };
  for (const Case& c : cases) {
    status = c.inner;
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest("GET", "/health");
    if (c.token != nullptr) req.headers.Set("X-VLX-Service-Token", c.token);
    h(rec, req);
    EXPECT_EQ(rec.code(), c.inner);
    EXPECT_EQ(rec.body(), c.body) << (c.token ? c.token : "(none)");
    EXPECT_EQ(rec.result_headers().Get("X-VLX-Git-Sha").empty(),
              c.token == nullptr || std::string(c.token) != "secret-token");
  }
}

TEST(StandaloneTest, TopLevelRoutes) {
  std::vector<std::string> seen;
  http::Handler h = TopLevel("/api/hw", [&](http::ResponseWriter& w, http::Request& r) {
    seen.push_back(r.path);
    w.WriteHeader(200);
  });
  struct Case {
    const char* path;
    int status;
    const char* module_path;  // what the module sees; nullptr: not reached
  };
  // The prefix is cut off only at a slash: "/api/hw/" becomes "/", while "/api/hw" and
  // "/api/hwx/y" are not found. "/health" matches exactly, so "/health/x" is refused.
  const Case cases[] = {
      {"/health", 200, "/health"},
      {"/schema", 200, "/schema"},
      {"/api/hw/api/v1/runtime/identity", 200, "/api/v1/runtime/identity"},
      {"/api/hw/", 200, "/"},
      {"/api/hw", 404, nullptr},
      {"/api/hwx/y", 404, nullptr},
      {"/api/perm/api/v1/persons", 404, nullptr},
      {"/health/x", 404, nullptr},
      {"/", 404, nullptr},
  };
  for (const Case& c : cases) {
    seen.clear();
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest("GET", c.path);
    h(rec, req);
    EXPECT_EQ(rec.code(), c.status) << c.path;
    if (c.module_path == nullptr) {
      EXPECT_TRUE(seen.empty()) << c.path;
      EXPECT_EQ(rec.body(), "{\"error\":\"not found\"}\n");
    } else {
      // ASSERT rather than EXPECT, since seen[0] below must not be read from an empty vector.
      ASSERT_EQ(seen.size(), 1u) << c.path;
      EXPECT_EQ(seen[0], c.module_path);
    }
  }
}

// The command line beats the environment, which beats the default; an empty variable is unset.
TEST(StandaloneTest, OptionPrecedence) {
  const OptionSpec spec{"prog",       "ACS_T_DB",      "db", "ACS_T_DIR", "dir",
                        "ACS_T_ADDR", "127.0.0.1:8090"};
  // The argv pointers refer to the strings in args, which is taken by value and so outlives the
  // ParseOptions call.
  auto parse = [&](std::vector<std::string> args, Options* out) {
    std::vector<char*> argv;
    static std::string prog = "prog";
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    return ParseOptions(spec, static_cast<int>(argv.size()), argv.data(), out);
  };
  ::unsetenv("ACS_T_DB");
  ::unsetenv("ACS_T_DIR");
  ::unsetenv("ACS_T_ADDR");
  Options o;
  ASSERT_EQ(parse({}, &o), ParseOutcome::kOk);
  EXPECT_EQ(o.addr, "127.0.0.1:8090");
  EXPECT_EQ(o.config_path, "quorvalen_acs.yaml");
  EXPECT_EQ(o.db_path, "");

  ::setenv("ACS_T_ADDR", "", 1);
  ASSERT_EQ(parse({}, &o), ParseOutcome::kOk);
  EXPECT_EQ(o.addr, "127.0.0.1:8090");

  ::setenv("ACS_T_ADDR", "127.0.0.1:9000", 1);
  ::setenv("ACS_T_DB", "/tmp/x.sqlite", 1);
  ASSERT_EQ(parse({}, &o), ParseOutcome::kOk);
  EXPECT_EQ(o.addr, "127.0.0.1:9000");
  EXPECT_EQ(o.db_path, "/tmp/x.sqlite");
  // Both flag spellings are covered, a separate value and "=", while the variables still hold
  // other values.
  ASSERT_EQ(parse({"-addr", "127.0.0.1:9100", "-db=/tmp/y.sqlite"}, &o), ParseOutcome::kOk);
  EXPECT_EQ(o.addr, "127.0.0.1:9100");
  EXPECT_EQ(o.db_path, "/tmp/y.sqlite");

  EXPECT_EQ(parse({"-nope"}, &o), ParseOutcome::kError);
  ::unsetenv("ACS_T_DB");
  ::unsetenv("ACS_T_ADDR");
}

}  // namespace
}  // namespace acs::standalone
