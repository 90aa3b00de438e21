/*
 * Checks the frame builders by comparing their output with exact JSON text, so member order,
 * spacing and escaping are part of what is tested. The scrubbing rules are exercised mostly
 * through the builders, and the last test calls ScrubForStream directly to check its return value.
 */
#include "svc_back/internal/webui/frames.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace acs::webui {
namespace {

TEST(FramesTest, MqttMessageWrapsPayloadCompactly) {
  struct Case {
    std::string payload;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({ "a" : 1,  "b": [1, 2] })", R"({"topic":"T","env":{"a":1,"b":[1,2]}})"},
      {"", R"({"topic":"T","env":null})"},
      {"{\n  \"x\": \"<b>&\"\n}", R"({"topic":"T","env":{"x":"\u003cb\u003e\u0026"}})"},
      {"not json", std::nullopt},
      {R"({"a":1} trailing)", std::nullopt},
      {"42", R"({"topic":"T","env":42})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MQTTSSEMessage("T", c.payload), c.want) << c.payload;
  }
}

TEST(FramesTest, TombstoneAndHwChangeShapes) {
  EXPECT_EQ(ServiceTombstone("FEMO/state/S1/service/svc_osdp"),
            R"({"tombstone":true,"topic":"FEMO/state/S1/service/svc_osdp"})");
  EXPECT_EQ(HWChangeEvent("data_change", "dev_list_item_change", "", R"({"p":1})"),
            R"({"kind":"data_change","changeType":"dev_list_item_change","env":{"p":1}})");
  EXPECT_EQ(HWChangeEvent("dev_replace", "", "", R"({"p":2})"),
            R"({"kind":"dev_replace","env":{"p":2}})");
  EXPECT_EQ(HWChangeEvent("osdp_event", "", "FEMO/event/S1/osdp/3", "{}"),
            R"({"kind":"osdp_event","topic":"FEMO/event/S1/osdp/3","env":{}})");
  EXPECT_EQ(HWChangeEvent("data_change", "x", "", "{bad"), std::nullopt);
}

// Keys sit at several depths, one of them inside an array, to prove the recursion. The blank
// "pendingScbk" yields false, and the mixed-case "KeyHex" is matched yet keeps its case in the
// flag.
TEST(FramesTest, KeysBecomeFlags) {
  const std::string payload =
      R"({"device":{"props":{"encryptionKey":"00112233445566778899AABBCCDDEEFF",)"
      R"("secureChannel":{"mode":"enforcedScbk","confirmedScbk":"AABB","pendingScbk":"  ",)"
      R"("secretRef":"sec_1"},"dalvJuv":{"readerProfile":{"rules":[{"storage":{"aid":"000001",)"
      R"("KeyHex":"0102"}}]}}}}})";
  auto got = MQTTSSEMessage("T", payload);
  ASSERT_TRUE(got);
  EXPECT_EQ(
      *got,
      R"({"topic":"T","env":{"device":{"props":{"encryptionKeySet":true,)"
      R"("secureChannel":{"mode":"enforcedScbk","confirmedScbkSet":true,"pendingScbkSet":false,)"
      R"("secretRef":"sec_1"},"dalvJuv":{"readerProfile":{"rules":[{"storage":{"aid":"000001",)"
      R"("KeyHexSet":true}}]}}}}}})");
  EXPECT_EQ(got->find("AABB"), std::string::npos);
  EXPECT_EQ(got->find("0102"), std::string::npos);
}

// The event object is nested under "payload", so masking must work below the top level, and
// "length" and "reader" must survive untouched.
TEST(FramesTest, KeypadDigitsMasked) {
  const std::string ev = R"({"schema":"v1","payload":{"deviceId":7,"eventType":"key_press",)"
                         R"("data":{"keys":"1234","keysHex":"31323334","length":4,"reader":0}}})";
  auto frame = DeviceEventFrame(ev);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"schema":"v1","payload":{"deviceId":7,"eventType":"key_press",)"
                    R"("data":{"keys":"***","keysHex":"***","length":4,"reader":0}}})");
  // Other events keep their exact bytes, blanks included.
  const std::string card = "{ \"payload\": {\"eventType\":\"card_read\",\"data\":{\"keys\":1}} }";
  // "keys" stays 1 here because the event type is not "key_press"; the odd blanks would vanish if
  // the frame were re-encoded.
  EXPECT_EQ(DeviceEventFrame(card), card);
  EXPECT_EQ(DeviceEventFrame("not json\nat all"), "not json\nat all");
  EXPECT_EQ(DeviceEventFrame(""), "");
}

TEST(FramesTest, ScrubReportsChange) {
  json::Json v = json::Json::parse(R"([{"a":{"keyHex":null}},{"b":1}])");
  // The result must stay true although the second element needs no change. A null key counts as a
  // change too, since its member is replaced by a false flag.
  EXPECT_TRUE(ScrubForStream(v));
  EXPECT_EQ(json::Write(v), R"([{"a":{"keyHexSet":false}},{"b":1}])");
  // Without a "key_press" event around it, a "keys" member is ordinary data, unlike "keysHex".
  json::Json clean = json::Json::parse(R"({"keys":"12","x":[1]})");
  EXPECT_FALSE(ScrubForStream(clean));
}

}  // namespace
}  // namespace acs::webui
