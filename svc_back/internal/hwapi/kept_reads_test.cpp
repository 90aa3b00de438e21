/*
 * Tests the kept answers at two levels: first a bare KeptReads with commit counts written by hand,
 * then a server's handler on a real configuration store. The fixture seeds that store through the
 * API, and its helper runs one request in process and returns the recorded response. The API test
 * asks one server twice and a new server once, so that a kept answer is compared with a fresh
 * read. It then changes the store, by plain SQL and through the API, and expects the next read to
 * show each change.
 */
#include "svc_back/internal/hwapi/kept_reads.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/test_fixture.h"

namespace acs::hwapi {
namespace {

TEST(KeptReadsTest, AnAnswerHoldsOnlyAtTheCommitCountItWasReadAt) {
  KeptReads kept;
  kept.Keep("a", 4, "A4");
  // An assertion that stops the test, since the next line dereferences the result.
  ASSERT_NE(kept.Find("a", 4), nullptr);
  EXPECT_EQ(*kept.Find("a", 4), "A4");
  EXPECT_EQ(kept.Find("b", 4), nullptr);
  EXPECT_EQ(kept.Find("a", 5), nullptr) << "a commit came since the read";

  // A read that began before a commit whose answers are kept already keeps nothing and drops
  // nothing.
  kept.Keep("b", 6, "B6");
  kept.Keep("a", 5, "A5");
  EXPECT_EQ(kept.Find("a", 5), nullptr);
  // Looking under 6 as well shows that A5 was not filed under the newer count.
  EXPECT_EQ(kept.Find("a", 6), nullptr);
  ASSERT_NE(kept.Find("b", 6), nullptr);

  // A newer read drops every answer of the older count.
  kept.Keep("a", 7, "A7");
  EXPECT_EQ(kept.Find("b", 7), nullptr);
  EXPECT_EQ(*kept.Find("a", 7), "A7");
  // Finding nothing under "b" could also come from the count mismatch; a size of 1 shows that B6
  // is really gone.
  EXPECT_EQ(kept.size(), 1u);
}

TEST(KeptReadsTest, StaysWithinItsBounds) {
  KeptReads kept;
  // One byte over the limit for a single answer. It must leave the set empty, because the fill
  // below counts from zero.
  kept.Keep("big", 1, std::string(KeptReads::kMaxAnswerBytes + 1, 'x'));
  EXPECT_EQ(kept.Find("big", 1), nullptr);
  for (size_t i = 0; i < KeptReads::kMaxAnswers; i++) kept.Keep("k" + std::to_string(i), 1, "v");
  EXPECT_EQ(kept.size(), KeptReads::kMaxAnswers);
  kept.Keep("one more", 1, "v");
  EXPECT_EQ(kept.size(), 1u) << "a full set is dropped, not grown";
  size_t n = 0;
  const std::string large(KeptReads::kMaxAnswerBytes, 'y');
  // Offers one answer more than the byte bound can hold: if the bound were ten large answers, n
  // would run from 0 to 10 and eleven would be offered.
  while (n * large.size() <= KeptReads::kMaxBytes)
    kept.Keep("large" + std::to_string(n++), 1, large);
  EXPECT_LE(kept.size() * large.size(), KeptReads::kMaxBytes);
}

// The hardware API's reads over a real configuration store, with two lines and a device.
class KeptReadsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it is checked here
    // before handler_ is used.
    ASSERT_FALSE(HasFatalFailure());
    for (const char* body :
         {R"({"lineNo":1,"lineType":"USB","baudrate":9600,"port":"/dev/ttyS1"})",
          R"({"lineNo":2,"lineType":"USB","baudrate":19200,"port":"/dev/ttyS2"})"}) {
      ASSERT_EQ(Do(handler_, "POST", "/api/v1/lines", body).status(), 201);
    }
    ASSERT_EQ(Do(handler_, "POST", "/api/v1/devices",
                 R"({"deviceId":5,"lineNo":1,"osdpAddr":3,"props":{"name":"Вход"}})")
                  .status(),
              201);
  }
  // A second server on the same store, which has kept nothing.
  std::unique_ptr<Server> NewServer() {
    auto s = std::make_unique<Server>(db_, stores_.Path("config"),
                                      db::testing::MigrationsDir("config"), "3905", nullptr);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns one.
    EXPECT_TRUE(s->EnsureMasterController().ok());
    return s;
  }
  static testing::ResponseRecorder Do(const http::Handler& h, const std::string& method,
                                      const std::string& target, const std::string& body = "") {
    http::Request r = testing::NewRequest(method, target, body);
    testing::ResponseRecorder w;
    h(w, r);
    return w;
  }
};

TEST_F(KeptReadsApiTest, AKeptAnswerIsTheFreshAnswerAndAnyCommitEndsIt) {
  const char* kReads[] = {"/api/v1/lines",        "/api/v1/lines?controllerSerial=3905",
                          "/api/v1/lines/3905/1", "/api/v1/lines/3905/9",
                          "/api/v1/devices",      "/api/v1/devices?lineNo=1",
                          "/api/v1/devices/5",    "/api/v1/devices/5/components",
                          "/api/v1/controllers",  "/api/v1/controllers/3905",
                          "/api/v1/vendors"};
  for (const char* target : kReads) {
    SCOPED_TRACE(target);
    auto first = Do(handler_, "GET", target);
    auto again = Do(handler_, "GET", target);
    // A server that has kept nothing reads the store afresh.
    auto fresh_server = NewServer();
    auto fresh = Do(fresh_server->Handler(), "GET", target);
    for (const auto* w : {&again, &fresh}) {
      EXPECT_EQ(w->status(), first.status());
      EXPECT_EQ(w->body(), first.body());
      EXPECT_EQ(w->result_headers().Get("Content-Type"),
                first.result_headers().Get("Content-Type"));
    }
  }

  // A commit outside the API, on the same store, is seen by the next read.
  ASSERT_EQ(Do(handler_, "GET", "/api/v1/lines/3905/9").status(), 404);
  // These reads leave answers kept just before the update, so that a stale one would show up
  // below.
  const std::string lines_before = Do(handler_, "GET", "/api/v1/lines").body();
  const std::string device_before = Do(handler_, "GET", "/api/v1/devices/5").body();
  ASSERT_TRUE(db_->Exec("UPDATE lines SET baudrate = 38400 WHERE line_no = 2").ok());
  const std::string lines_after = Do(handler_, "GET", "/api/v1/lines").body();
  EXPECT_NE(lines_after, lines_before);
  // The lines were seeded with 9600 and 19200, so 38400 can only come from the update.
  EXPECT_NE(lines_after.find("38400"), std::string::npos);
  // The temporary server lives until the end of the whole expression, so its handler stays usable
  // during the request.
  EXPECT_EQ(Do(NewServer()->Handler(), "GET", "/api/v1/lines").body(), lines_after);

  // So is a change through the API.
  ASSERT_EQ(Do(handler_, "PUT", "/api/v1/devices/5", R"({"osdpAddr":4,"props":{"name":"Выход"}})")
                .status(),
            200);
  const std::string device_after = Do(handler_, "GET", "/api/v1/devices/5").body();
  EXPECT_NE(device_after, device_before);
  EXPECT_NE(device_after.find("Выход"), std::string::npos);
  ASSERT_EQ(Do(handler_, "POST", "/api/v1/lines",
               R"({"lineNo":9,"lineType":"USB","baudrate":9600,"port":"/dev/ttyS9"})")
                .status(),
            201);
  // The same path answered 404 above, so a "not found" must not outlive the creation of the
  // record.
  EXPECT_EQ(Do(handler_, "GET", "/api/v1/lines/3905/9").status(), 200);
}

}  // namespace
}  // namespace acs::hwapi
