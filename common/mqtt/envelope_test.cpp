/*
 * Pins the exact text of both envelope writers, and checks the reader and the trace ids. Whole
 * strings are compared, so a change in member order, escaping or time format fails here even if
 * the JSON stays equivalent. Where the current time is used, only its form is checked.
 */
#include "common/mqtt/envelope.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace acs::mqtt {
namespace {

using json::Json;

TEST(EnvelopeTest, FieldOrderOfTheFieldPrograms) {
  EnvelopeFields f;
  f.ts = "2026-12-15T05:41:02.5Z";
  f.controller_serial = "123456";
  f.source = "svc_osdp";
  f.payload = Json::object();
  f.payload["z"] = 1;
  f.payload["a"] = "<x>";
  EXPECT_EQ(BuildEnvelope(f),
            R"({"schema":"v1","ts":"2026-12-15T05:41:02.5Z","controllerSerial":"123456",)"
            R"("source":"svc_osdp","payload":{"z":1,"a":"\u003cx\u003e"}})");
  f.trace_id = "dev-00112233aabbccdd";
  EXPECT_EQ(
      BuildEnvelope(f),
      R"({"schema":"v1","ts":"2026-12-15T05:41:02.5Z","controllerSerial":"123456",)"
      R"("source":"svc_osdp","traceId":"dev-00112233aabbccdd","payload":{"z":1,"a":"\u003cx\u003e"}})");
}

TEST(EnvelopeTest, DefaultTimestampIsNowInUtc) {
  EnvelopeFields f;
  f.source = "svc_ctrl";
  auto env = ParseEnvelope(BuildEnvelope(f));
  ASSERT_TRUE(env.ok()) << env.status().message();
  EXPECT_TRUE(
      std::regex_match(env->ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << env->ts;
  // The payload was never set, so it is written as null and read back as null.
  EXPECT_TRUE(env->payload.is_null());
}

TEST(EnvelopeTest, BackendKeysAreSorted) {
  Json payload = Json::object();
  payload["type"] = "dev_list_item_change";
  payload["id"] = 7;
  // 120000000 ns is 0.120 s, written as ".12" because trailing zeros are dropped.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1797314058)) +
            std::chrono::nanoseconds(120000000);
  EXPECT_EQ(BackendEnvelope("42", payload, tp),
            R"({"controllerSerial":"42","payload":{"type":"dev_list_item_change","id":7},)"
            R"("schema":"v1","source":"svc_back","ts":"2026-12-15T05:54:18.12Z"})");
}

TEST(EnvelopeTest, ParseReadsTheFirstValue) {
  // Covers three tolerances at once: "Schema" in another letter case, an unknown member, and text
  // after the value.
  auto env = ParseEnvelope(
      R"({"Schema":"v1","ts":"t","controllerSerial":"9","source":"svc_behavior","traceId":"x-1",)"
      R"("payload":{"a":[1,2]},"extra":true} trailing)");
  ASSERT_TRUE(env.ok()) << env.status().message();
  EXPECT_EQ(env->schema, "v1");
  EXPECT_EQ(env->controller_serial, "9");
  EXPECT_EQ(env->source, "svc_behavior");
  EXPECT_EQ(env->trace_id, "x-1");
  EXPECT_EQ(json::Write(env->payload), R"({"a":[1,2]})");
}

TEST(EnvelopeTest, ParseErrors) {
  EXPECT_EQ(ParseEnvelope("").status().message(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseEnvelope("[1]").ok());
  // Null gets its own check because the JSON reader would take it for an empty object.
  EXPECT_FALSE(ParseEnvelope("null").ok());
  EXPECT_FALSE(ParseEnvelope(R"({"controllerSerial":5})").ok());
}

TEST(TraceIdTest, PrefixDashAndSixteenHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewTraceId("dev");
    EXPECT_TRUE(std::regex_match(id, std::regex("dev-[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  // A repeated id would make the set smaller than the 100 made.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace acs::mqtt
