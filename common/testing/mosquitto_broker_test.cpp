#include "common/testing/mosquitto_broker.h"

#include <gtest/gtest.h>

namespace acs::testing {
namespace {

TEST(MosquittoBrokerTest, StartsStopsAndRestartsOnTheSamePort) {
  auto broker = MosquittoBroker::Start();
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  MosquittoBroker& b = **broker;
  int port = b.port();
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.address(), "tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(b.Stop().ok());
  EXPECT_FALSE(b.running());
  ASSERT_TRUE(b.Restart().ok());
  EXPECT_TRUE(b.running());
  EXPECT_EQ(b.port(), port);
  EXPECT_NE(b.ReadLog().find("Opening ipv4 listen socket on port " + std::to_string(port)),
            std::string::npos)
      << b.ReadLog();
}

}  // namespace
}  // namespace acs::testing
