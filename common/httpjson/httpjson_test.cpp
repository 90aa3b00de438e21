/*
 * Checks the JSON answers and the body reader, mostly by exact status and bytes. The answer tests
 * hand a recorder to a write function and compare what arrives, so a changed space, member order
 * or line feed fails them. The error tests run tables of cases through the writers, and one sends
 * requests through a real http::Mux to see which refusal comes first. The decoding tests look at
 * the resulting tree or Status.
 */
#include "common/httpjson/httpjson.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/json/json.h"
#include "common/testing/recorder.h"

namespace acs::httpjson {
namespace {

TEST(WriteJSONTest, StatusContentTypeBodyAndLineFeed) {
  testing::ResponseRecorder w;
  // An earlier Content-Type is set so that the check below, which compares the whole list of
  // values, fails if WriteJSON adds a second one instead of replacing it.
  w.headers().Set("Content-Type", "text/plain");
  json::Json rec = json::Json::object();
  rec["id"] = 7;
  rec["name"] = "line A";
  rec["enabled"] = true;
  WriteJSON(w, 201, rec);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.result_headers().Values("Content-Type"),
            std::vector<std::string>{"application/json; charset=utf-8"});
  // Members come out in the order they were inserted, id before name before enabled; a writer that
  // sorted keys would put enabled first.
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
  // The NaN is met before any body byte goes out, so no half-written object is left behind, while
  // the status and Content-Type are still set.
  v["x"] = std::numeric_limits<double>::quiet_NaN();
  WriteJSON(w, 200, v);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.result_headers().Get("Content-Type"), "application/json; charset=utf-8");
}

// An answer encoded once and served from its bytes is the answer WriteJSON writes, header for
// header and byte for byte, each time it is served.
TEST(WriteJSONTest, AnEncodedAnswerServesTheBytesWriteJSONWrites) {
  json::Json rec = json::Json::object();
  rec["name"] = "Дверь <1> & \"A\"";
  // The array mixes a negative number, a fraction, null and false, and the name holds Cyrillic,
  // quotes and HTML characters, so both paths must agree on each of these forms.
  rec["items"] = json::Json::array({1, -2, 3.5, nullptr, false});
  for (const json::Json& value : {rec, json::Json("<b>&"), json::Json::array()}) {
    testing::ResponseRecorder plain;
    WriteJSON(plain, 200, value);
    auto encoded = EncodeJSON(value);
    ASSERT_TRUE(encoded.ok());
    // The second round would differ if serving used up or changed the encoded string.
    for (int served = 0; served < 2; ++served) {
      testing::ResponseRecorder w;
      w.headers().Set("Content-Type", "text/plain");
      WriteEncodedJSON(w, 200, *encoded);
      EXPECT_EQ(w.code(), plain.code());
      EXPECT_EQ(w.result_headers().Values("Content-Type"),
                plain.result_headers().Values("Content-Type"));
      EXPECT_EQ(w.body(), plain.body());
    }
  }
  json::Json nan = json::Json::object();
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeJSON(nan).ok());
}

TEST(WriteErrorTest, OneMemberObject) {
  testing::ResponseRecorder w;
  WriteError(w, 405, "method not allowed");
  EXPECT_EQ(w.code(), 405);
  EXPECT_EQ(w.body(), "{\"error\":\"method not allowed\"}\n");
}

// A server error over a full disk answers 507 with the system's own text, whatever words the
// store or the system used; other errors keep their status and text.
TEST(WriteErrorTest, AServerErrorOverAFullDiskIs507WithTheSystemsText) {
  struct Case {
    int status;
    std::string message;
    int want_status;
    std::string want_error;
  };
  const std::string full = std::string(kStorageFullText);
  // The change to 507 needs both a 5xx status and a text that marks a full disk. The mark may
  // follow a prefix such as "login: ", and 503 becomes 507 just as 500 does. Under status 400 the
  // same text passes unchanged, and "database or disk is full" does not count as the mark, so it
  // stays a 500.
  const Case cases[] = {
      {500, std::string(kStorageFullMessage), 507, full},
      {500, "login: " + std::string(kStorageFullMessage), 507, full},
      {500, "write /data/fw.bin: No space left on device", 507, full},
      {503, std::string(kStorageFullMessage), 507, full},
      {400, std::string(kStorageFullMessage), 400, std::string(kStorageFullMessage)},
      {500, "database or disk is full", 500, "database or disk is full"},
      {500, "sql: database is closed", 500, "sql: database is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::ResponseRecorder w;
    WriteError(w, c.status, c.message);
    EXPECT_EQ(w.code(), c.want_status);
    auto body = json::Parse(w.body());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["error"], c.want_error);
    EXPECT_EQ(body->contains("code"), c.want_status == 507);
    if (c.want_status == 507) {
      EXPECT_EQ((*body)["code"], "insufficient_storage");
    }
  }
}

// One table from a status to its answer; the fixed answers keep their status whatever the code.
TEST(WriteStatusErrorTest, EachCodeHasItsAnswer) {
  // The three numbers are the answers of WriteStatusError, WriteBadRequest and WriteServerError to
  // the same Status. ResourceExhaustedError gives 500, 400 and 500: an oversized body is answered
  // as the caller's error when the handler uses WriteBadRequest, not through the code table.
  struct Case {
    Status st;
    int status, bad_request, server_error;
  } cases[] = {
      {InvalidArgumentError("bad"), 400, 400, 500},
      {UnauthenticatedError("who"), 401, 400, 500},
      {PermissionDeniedError("no"), 403, 400, 500},
      {NotFoundError("gone"), 404, 400, 500},
      {AlreadyExistsError("taken"), 409, 400, 500},
      {FailedPreconditionError("sql: database is closed"), 409, 400, 500},
      {UnavailableError("down"), 500, 400, 500},
      {DeadlineExceededError("late"), 500, 400, 500},
      {ResourceExhaustedError("http: request body too large"), 500, 400, 500},
      {DataLossError("broken"), 500, 400, 500},
      {InternalError("oops"), 500, 400, 500},
      {UnavailableError(std::string(kStorageFullMessage)), 507, 400, 507},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.st.message());
    const std::string want = c.status == 507 ? std::string(kStorageFullText) : c.st.message();
    testing::ResponseRecorder mapped, bad, server;
    WriteStatusError(mapped, c.st);
    WriteBadRequest(bad, c.st);
    WriteServerError(server, c.st);
    EXPECT_EQ(mapped.code(), c.status);
    EXPECT_EQ(bad.code(), c.bad_request);
    EXPECT_EQ(server.code(), c.server_error);
    // WriteBadRequest is checked apart, because a 400 keeps the Status message even in the
    // full-disk row, where these two replace it with kStorageFullText.
    for (auto* w : {&mapped, &server}) {
      auto body = json::Parse(w->body());
      ASSERT_TRUE(body.ok());
      EXPECT_EQ((*body)["error"], want);
    }
    EXPECT_EQ(bad.body(), json::Write(json::Json{{"error", c.st.message()}}) + "\n");
  }
  EXPECT_EQ(HttpStatusFor(Status::Ok()), 200);
}

TEST(WriteStatusErrorTest, ParameterRefusalAndMethodNotAllowedAreJSON) {
  http::Mux mux;
  http::RouteOptions device;
  // The refusal belongs to the parameter, so PUT /devices/x gets 400 although the path has no PUT
  // route: the id is judged before the method. The 405 is left for PUT /devices/5, whose id can be
  // read.
  device.params.emplace("id", Int64Param("invalid deviceId"));
  mux.Handle(
      "GET /devices/{id}",
      [](http::ResponseWriter& w, http::Request& r) {
        WriteJSON(w, 200, json::Json{{"id", r.PathInt("id")}});
      },
      device);
  mux.SetMethodNotAllowed(MethodNotAllowedAnswer());
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/devices/5", 200, "{\"id\":5}\n"},
      {"PUT", "/devices/x", 400, "{\"error\":\"invalid deviceId\"}\n"},
      {"PUT", "/devices/5", 405, "{\"error\":\"method not allowed\"}\n"},
  };
  for (const Case& c : cases) {
    testing::ResponseRecorder w;
    http::Request r = testing::NewRequest(c.method, c.target);
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST(DecodeJSONTest, StrictReaderRejectsUnknownMember) {
  auto req = testing::NewRequest("POST", "/x", R"({"name":"a","extra":1})");
  json::Json v;
  // Decoding accepts the extra member; the refusal comes from the strict reader, and only at
  // Finish, once the getters have marked the members they asked for.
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
  // A body of blanks within the limit would fail too, with "EOF", so the test checks the code to
  // prove that the size was the reason.
  auto req = testing::NewRequest("POST", "/x", std::string(http::kDefaultBodyLimit + 1, ' '));
  json::Json v;
  EXPECT_EQ(DecodeJSON(req, &v).code(), StatusCode::kResourceExhausted);
}

// The limit is the caller's: a body one byte over it fails, one at it is read.
TEST(DecodeJSONTest, CallerLimit) {
  json::Json v;
  // "[1]" is 3 bytes and "[10]" is 4, so the two bodies stand on either side of the limit of 3.
  auto at = testing::NewRequest("POST", "/x", "[1]");
  EXPECT_TRUE(DecodeJSON(at, &v, 3).ok());
  auto over = testing::NewRequest("POST", "/x", "[10]");
  EXPECT_EQ(DecodeJSON(over, &v, 3).code(), StatusCode::kResourceExhausted);
}

}  // namespace
}  // namespace acs::httpjson
