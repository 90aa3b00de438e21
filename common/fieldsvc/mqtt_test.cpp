#include "common/fieldsvc/mqtt.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/mosquitto_broker.h"

namespace acs::fieldsvc {
namespace {

using namespace std::chrono_literals;

TEST(FieldMqttTest, TopicsAndEnvelope) {
  EXPECT_EQ(TopicStateService(" S1 ", " svc_osdp:3 "), "FEMO/state/S1/service/svc_osdp:3");
  EXPECT_EQ(TopicStateServiceWildcard("S1"), "FEMO/state/S1/service/+");
  EXPECT_EQ(TopicCmdServiceWildcard("S1"), "FEMO/cmd/S1/service/+");

  std::string env = MarshalEnvelope("S1", "svc_ctrl", json::Json{{"cmdType", "stop"}});
  EXPECT_EQ(env.rfind(R"({"schema":"v1","ts":")", 0), 0u) << env;
  EXPECT_NE(
      env.find(R"(","controllerSerial":"S1","source":"svc_ctrl","payload":{"cmdType":"stop"}})"),
      std::string::npos)
      << env;
  EXPECT_EQ(env.find("traceId"), std::string::npos);

  auto p = DecodeEnvelopePayload(env);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)["cmdType"], "stop");
  auto empty = DecodeEnvelopePayload(R"({"schema":"v1","payload":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(DecodeEnvelopePayload(R"({"schema":"v1"})").status().message(),
            "missing envelope payload");
  EXPECT_FALSE(DecodeEnvelopePayload("[1").ok());
}

// The will's mechanics are the common MQTT client's (tested there); here: the argument checks
// and that a will with a blank topic registers none and still connects.
TEST(FieldMqttTest, DialArguments) {
  EXPECT_EQ(DialWithWill({.address = " ", .client_id = "x"}).status().message(), "missing Address");
  EXPECT_EQ(DialWithWill({.address = "127.0.0.1:1", .client_id = ""}).status().message(),
            "missing ClientID");

  auto broker = testing::MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  auto blank = DialWithWill({.address = (*broker)->host_port(),
                             .client_id = "fs-blank-" + std::to_string(::getpid()),
                             .will = Will{" ", "x", true}});
  ASSERT_TRUE(blank.ok()) << blank.status().message();
  EXPECT_TRUE(mqtt::Publish(*blank, "fs/x", "1", false).ok());
  mqtt::Close(*blank);
}

}  // namespace
}  // namespace acs::fieldsvc
