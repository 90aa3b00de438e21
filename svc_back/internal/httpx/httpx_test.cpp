#include "svc_back/internal/httpx/httpx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/http/mux.h"
#include "common/testing/recorder.h"
#include "common/json/json.h"

namespace acs::httpx {
namespace {

TEST(WriteJSONTest, StatusContentTypeBodyAndLineFeed) {
  testing::ResponseRecorder w;
  w.headers().Set("Content-Type", "text/plain");
  json::Json rec = json::Json::object();
  rec["id"] = 7;
  rec["name"] = "line A";
  rec["enabled"] = true;
  WriteJSON(w, 201, rec);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.result_headers().Values("Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
  EXPECT_EQ(w.body(), "{\"id\":7,\"name\":\"line A\",\"enabled\":true}\n");
}

TEST(WriteJSONTest, HtmlCharactersAreEscaped) {
  testing::ResponseRecorder w;
  WriteJSON(w, 200, json::Json("<b>&"));
  EXPECT_EQ(w.body(), "\"\\u003cb\\u003e\\u0026\"\n");
}

TEST(WriteJSONTest, UnencodableValueGivesTheStatusAndAnEmptyBody) {
  testing::ResponseRecorder w;
  json::Json v = json::Json::object();
  v["x"] = std::numeric_limits<double>::quiet_NaN();
  WriteJSON(w, 200, v);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.result_headers().Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(WriteErrorTest, OneMemberObject) {
  testing::ResponseRecorder w;
  WriteError(w, 405, "method not allowed");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "{\"error\":\"method not allowed\"}\n");
}

TEST(DecodeJSONTest, StrictReaderRejectsUnknownMember) {
  auto req = testing::NewRequest("POST", "/x", R"({"name":"a","extra":1})");
  json::Json v;
  ASSERT_TRUE(DecodeJSON(req, &v).ok());
  json::ObjectReader r(v, /*strict=*/true);
  std::string name;
  r.Str("name", &name);
  Status s = r.Finish();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("extra"), std::string::npos) << s.message();
}

TEST(DecodeJSONTest, FirstValueOnlyAndEmptyBody) {
  auto req = testing::NewRequest("POST", "/x", R"({"name":"a"} {"x":1})");
  json::Json v;
  ASSERT_TRUE(DecodeJSON(req, &v).ok());
  EXPECT_EQ(json::Write(v), R"({"name":"a"})");

  auto trailing_garbage = testing::NewRequest("POST", "/x", R"({"name":"a"} not json)");
  EXPECT_TRUE(DecodeJSON(trailing_garbage, &v).ok());

  auto empty = testing::NewRequest("POST", "/x", "");
  Status s = DecodeJSON(empty, &v);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "EOF");
  auto blank = testing::NewRequest("POST", "/x", " \r\n");
  EXPECT_EQ(DecodeJSON(blank, &v).message(), "EOF");

  auto broken = testing::NewRequest("POST", "/x", R"({"name":)");
  EXPECT_FALSE(DecodeJSON(broken, &v).ok());
}

TEST(DecodeJSONTest, OversizedBodyFails) {
  auto req = testing::NewRequest("POST", "/x", std::string(http::kDefaultBodyLimit + 1, ' '));
  json::Json v;
  EXPECT_EQ(DecodeJSON(req, &v).code(), StatusCode::kResourceExhausted);
}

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
    auto h = StripPrefix("/api/hw", [&](http::ResponseWriter& w, http::Request& r) {
      seen = r.path;
      seen_query = r.Query("a");
      EXPECT_EQ(r.ReadBody().value(), "body");  // same body
    });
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
  module.Handle("/api/v1/items/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  http::Mux front;
  front.Handle("/api/hw/", StripPrefix("/api/hw", StripPrefix("/inner", module.AsHandler())));
  const std::pair<std::string, std::string> cases[] = {
      {"/api/hw/inner/api/v1/items?x=1", "/api/hw/inner/api/v1/items/?x=1"},
      {"/api/hw/inner/api/v1/items/a/", "/api/hw/inner/api/v1/items/a/"},  // no redirect
  };
  for (const auto& [target, location] : cases) {
    auto req = testing::NewRequest("GET", target, "");
    testing::ResponseRecorder w;
    front.ServeHTTP(w, req);
    if (target == location) {
      EXPECT_EQ(w.code(), 204) << target;
    } else {
      EXPECT_EQ(w.code(), 301) << target;
      EXPECT_EQ(w.result_headers().Get("Location"), location) << target;
    }
  }
}

TEST(EnvOrDefaultTest, BlankIsKeptEmptyAndUnsetGiveTheDefault) {
  ::setenv("ACS_HTTPX_TEST_VAR", " ", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), " ");
  ::setenv("ACS_HTTPX_TEST_VAR", "", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), "def");
  ::unsetenv("ACS_HTTPX_TEST_VAR");
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", "def"), "def");
  ::setenv("ACS_HTTPX_TEST_VAR", "127.0.0.1:9", 1);
  EXPECT_EQ(EnvOrDefault("ACS_HTTPX_TEST_VAR", ""), "127.0.0.1:9");
  ::unsetenv("ACS_HTTPX_TEST_VAR");
}

}  // namespace
}  // namespace acs::httpx
