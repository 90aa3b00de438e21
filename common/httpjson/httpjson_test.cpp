#include "common/httpjson/httpjson.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::httpjson {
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

// The limit is the caller's: a body one byte over it fails, one at it is read.
TEST(DecodeJSONTest, CallerLimit) {
  json::Json v;
  auto at = testing::NewRequest("POST", "/x", "[1]");
  EXPECT_TRUE(DecodeJSON(at, &v, 3).ok());
  auto over = testing::NewRequest("POST", "/x", "[10]");
  EXPECT_EQ(DecodeJSON(over, &v, 3).code(), StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace acs::httpjson
