/*
 * Exercises the prefix stripping, the full-path router and the environment lookup, with handlers
 * called directly on built requests and a response recorder. Stripping is tried around a bare
 * handler and then nested inside two muxes, where a redirect made by the inner one has to name the
 * outer path. The router cases compare status and exact body. The environment cases change one
 * process-wide variable in sequence and unset it at the end.
 */
#include "svc_back/internal/httpx/httpx.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http/mux.h"
#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::httpx {
namespace {

TEST(StripPrefixTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/hw", "/"},
      {"/api/hw/", "/"},
      {"/api/hw/api/v1/lines", "/api/v1/lines"},
      {"/other/path", "/other/path"},
  };
  for (const auto& tc : cases) {
    std::string seen;
    std::string seen_query;
    // The handler writes what it saw into locals captured by reference, so the checks can run
    // after the call returns.
    auto h = StripPrefix("/api/hw", [&](http::ResponseWriter& w, http::Request& r) {
      seen = r.path;
      seen_query = r.Query("a");
      EXPECT_EQ(r.ReadBody().value(), "body");  // same body
    });
    // Each input gets the query a=1, which shows that only the path is cut: "/api/hw?a=1" arrives
    // as path "/" with a still "1".
    auto req = testing::NewRequest("PUT", tc.in + "?a=1", "body");
    testing::ResponseRecorder w;
    h(w, req);
    EXPECT_EQ(seen, tc.out) << tc.in;
    EXPECT_EQ(seen_query, "1");
    EXPECT_EQ(req.path, tc.in);  // the incoming request is unchanged
  }
}

// A module router mounted under a prefix redirects to paths that still carry the prefix.
TEST(StripPrefixTest, RedirectsOfTheModuleRouterKeepThePrefix) {
  http::Mux module;
  module.Handle("/api/v1/items/",
                [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  http::Mux front;
  // Two strips are nested: /api/hw/inner/api/v1/items loses /api/hw, then /inner, and the module
  // sees /api/v1/items. Its redirect must carry both prefixes again, or the client would be sent
  // to a path the front mux does not route.
  front.Handle("/api/hw/", StripPrefix("/api/hw", StripPrefix("/inner", module.AsHandler())));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/hw/inner/api/v1/items?x=1", "/api/hw/inner/api/v1/items/?x=1"},
      {"/api/hw/inner/api/v1/items/a/", "/api/hw/inner/api/v1/items/a/"},  // no redirect
  };
  for (const auto& [target, location] : cases) {
    auto req = testing::NewRequest("GET", target, "");
    testing::ResponseRecorder w;
    front.ServeHTTP(w, req);
    // A pair with equal texts marks the request that reaches the 204 handler directly; only the
    // other pair expects a redirect.
    if (target == location) {
      EXPECT_EQ(w.code(), 204) << target;
    } else {
      EXPECT_EQ(w.code(), 301) << target;
      EXPECT_EQ(w.result_headers().Get("Location"), location) << target;
    }
  }
}

// The routes of a full-path API take a trailing slash; any other path or method is not found.
TEST(FullPathRouterTest, UnroutedPathsAndMethodsAreNotFound) {
  std::vector<FullPathRoute> routes;
  for (const char* method : {"GET", "POST"}) {
    // GET gets the bare prefix and POST gets "/run", so GET on ".../run" below meets a known path
    // with the wrong method. The std::string makes the comparison one of text, not of pointers.
    routes.push_back({method, method == std::string("GET") ? "" : "/run",
                      [method](http::ResponseWriter& w, http::Request&) {
                        WriteJSON(w, 200, json::Json{{"route", method}});
                      }});
  }
  auto mux = FullPathRouter("/api/hw/api/v1/backup", std::move(routes));
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/api/hw/api/v1/backup", 200, R"({"route":"GET"})"},
      {"GET", "/api/hw/api/v1/backup/", 200, R"({"route":"GET"})"},
      {"POST", "/api/hw/api/v1/backup/run/", 200, R"({"route":"POST"})"},
      {"PUT", "/api/hw/api/v1/backup", 404, R"({"error":"not found"})"},
      {"GET", "/api/hw/api/v1/backup/run", 404, R"({"error":"not found"})"},
      {"POST", "/api/hw/api/v1/backup/other", 404, R"({"error":"not found"})"},
      {"GET", "/elsewhere", 404, R"({"error":"not found"})"},
  };
  for (const auto& tc : cases) {
    testing::ResponseRecorder w;
    http::Request r = testing::NewRequest(tc.method, tc.target);
    mux->ServeHTTP(w, r);
    SCOPED_TRACE(tc.method + " " + tc.target);
    EXPECT_EQ(w.code(), tc.code);
    // WriteJSON ends its body with a newline, which the table leaves out.
    EXPECT_EQ(w.body(), tc.body + "\n");
  }
}

TEST(EnvOrDefaultTest, BlankIsKeptEmptyAndUnsetGiveTheDefault) {
  ::setenv("ACS_HTTPX_TEST_VAR", " ", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), " ");
  ::setenv("ACS_HTTPX_TEST_VAR", "", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), "def");
  ::unsetenv("ACS_HTTPX_TEST_VAR");
  // The C environment tells an unset variable (null) from an empty one (""), so the two need
  // separate cases.
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), "def");
  ::setenv("ACS_HTTPX_TEST_VAR", "127.0.0.1:9", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", ""), "127.0.0.1:9");
  ::unsetenv("ACS_HTTPX_TEST_VAR");
}

}  // namespace
}  // namespace acs::httpx
