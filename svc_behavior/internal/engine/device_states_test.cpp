// The device-state book against a real broker: the retained states the broker sends at the
// subscription and the live ones after it, read back at once through the subscribing client,
// cleared states forgotten, the other handler of the same filter left alone, cancellation.
#include "svc_behavior/internal/engine/device_states.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/wait.h"

namespace acs::behavior::engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

class DeviceStateBookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = acs::testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    mqtt::DialOptions o;
    o.address = broker_->address();
    o.client_id = "device-states-pub";
    mqtt::DialOptions s = o;
    s.client_id = "device-states-service";
    Status dialled = acs::testing::RunConcurrently({
        [&] {
          auto c = mqtt::Dial(o);
          if (c.ok()) pub_ = *c;
          return c.status();
        },
        [&] {
          auto c = mqtt::Dial(s);
          if (c.ok()) service_ = *c;
          return c.status();
        },
    });
    ASSERT_TRUE(dialled.ok()) << dialled.message();
  }
  void TearDown() override {
    mqtt::Close(pub_);
    mqtt::Close(service_);
  }
  std::string Topic(int64_t device) {
    return "FEMO/state/C1/line/effective/1/dev/" + std::to_string(device);
  }
  void State(int64_t device, bool input1, bool retain) {
    mqtt::EnvelopeFields f;
    f.controller_serial = "C1";
    f.source = "svc_osdp";
    f.payload = json::Json::object(
        {{"deviceId", device},
         {"comm", "online"},
         {"details", json::Json::object({{"inputs", json::Json::object({{"1", input1}})}})}});
    ASSERT_TRUE(mqtt::Publish(pub_, Topic(device), mqtt::BuildEnvelope(f), retain).ok());
  }

  std::unique_ptr<acs::testing::MosquittoBroker> broker_;
  std::shared_ptr<mqtt::Client> pub_, service_;
};

TEST_F(DeviceStateBookTest, ReadsTheKeptStatesOfTheServicesOwnSubscription) {
  State(2, true, true);
  State(3, false, true);
  // A window long enough for the retained states to arrive in an instrumented build on a loaded
  // machine; the read below waits all of it for device 9, which never reports.
  DeviceStateBook book(std::chrono::seconds(5));
  std::atomic<int> handed{0};
  ASSERT_TRUE(
      book.Subscribe(service_, "C1", [&](const std::string&, const std::string&) { ++handed; })
          .ok());
  // Right after the subscription a read waits for the retained states still on their way.
  auto first = book.Read(CancelToken(), "C1", {2, 3, 9});
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_EQ(first->size(), 2u) << "device 9 never reported";
  EXPECT_EQ(first->at(2).inputs.at("1"), true);
  EXPECT_EQ(first->at(3).inputs.at("1"), false);
  EXPECT_EQ(first->at(2).comm, "online");

  // Another handler of the same filter on the same client, as the service's own.
  std::atomic<int> own{0};
  ASSERT_TRUE(mqtt::Subscribe(service_, mqtt::topics::DeviceStateFilter("C1"),
                              [&](const std::string&, const std::string&) { ++own; })
                  .ok());
  const int before = handed.load();
  State(2, false, false);  // a live change
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return handed.load() > before && own.load() > 0; }));
  auto second = book.Read(CancelToken(), "C1", {2});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->at(2).inputs.at("1"), false);

  // A cleared retained state is forgotten; the reads left the subscription as it was.
  const int handed_before_clear = handed.load(), own_before_clear = own.load();
  ASSERT_TRUE(mqtt::Publish(pub_, Topic(3), "", true).ok());
  ASSERT_TRUE(acs::testing::WaitUntil(
      [&] { return handed.load() > handed_before_clear && own.load() > own_before_clear; }));
  auto third = book.Read(CancelToken(), "C1", {2, 3});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->count(3), 0u);
  EXPECT_EQ(third->count(2), 1u);
  EXPECT_EQ(book.All().size(), 1u);
}

TEST_F(DeviceStateBookTest, WithoutASubscriptionTheStatesAreUnknown) {
  DeviceStateBook book;
  EXPECT_FALSE(book.Read(CancelToken(), "C1", {2}).ok());
  auto none = book.Read(CancelToken(), "C1", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(DeviceStateBookTest, AReadEndsOnCancellation) {
  DeviceStateBook book(30s);
  ASSERT_TRUE(book.Subscribe(service_, "C1", nullptr).ok());
  CancelSource cancel;
  std::thread stopper([&] { cancel.Cancel(); });
  auto got = book.Read(cancel.token(), "C1", {42});
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), StatusCode::kCancelled);
}

}  // namespace
}  // namespace acs::behavior::engine
