// The door against a real broker: the retained baseline read with its own short-lived client, and
// the enveloped publications of a grant, an opening and a closing.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/topics.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "svc_behavior/internal/runtime/door.h"
#include "svc_behavior/internal/runtime/test_support.h"

namespace acs::behavior::runtime {
namespace {

using namespace behavior::runtime::testing;

class DoorBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = acs::testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    mqtt::DialOptions o;
    o.address = broker_->address();
    o.client_id = "behavior-door-test";
    // The publisher and the observer, dialled at once.
    Status dialled = acs::testing::RunConcurrently({
        [&] {
          auto c = mqtt::Dial(o);
          if (c.ok()) client_ = *c;
          return c.status();
        },
        [&] { return inbox_.Start(broker_->address(), "behavior-door-inbox"); },
    });
    ASSERT_TRUE(dialled.ok()) << dialled.message();
  }
  void TearDown() override {
    if (client_) client_->Disconnect();
  }
  void PublishRetainedDevice(int64_t device, Json inputs) {
    mqtt::EnvelopeFields f;
    f.controller_serial = kSerial;
    f.source = "svc_osdp";
    f.payload = Json::object({{"deviceId", device},
                              {"comm", "online"},
                              {"details", Json::object({{"inputs", inputs}})}});
    std::string topic = "FEMO/state/" + kSerial + "/line/effective/1/dev/" + std::to_string(device);
    ASSERT_TRUE(mqtt::Publish(client_, topic, mqtt::BuildEnvelope(f), true).ok());
  }

  std::unique_ptr<acs::testing::MosquittoBroker> broker_;
  std::shared_ptr<mqtt::Client> client_;
  acs::testing::MqttInbox inbox_;
};

TEST_F(DoorBrokerTest, BaselineAndPassageTravelThroughTheBroker) {
  Rig rig;
  EnvelopePublisher publisher(client_, kSerial);
  // The read ends as soon as the one device asked for is seen; the wide window only gives a slow
  // (sanitized) build the time to connect and take the retained state.
  MqttRetainedReader reader(broker_->address(), std::chrono::seconds(10));
  rig.host.publisher = &publisher;
  rig.host.retained = &reader;
  DoorBindings b;
  b.access_object = Object(10, "door");
  b.reader = Bind(1, "reader", 1, 10, 0);
  b.lock_relay = Bind(2, "relay", 3, 10, 0);
  b.door_contact = Bind(2, "contact", 1, 10, 1);
  rig.AddObject(b.access_object, "door", {*b.reader, *b.lock_relay, *b.door_contact});
  rig.snap->doors[10] = b;
  DoorMachine doors(rig.host);

  PublishRetainedDevice(2, Json::object({{"1", true}, {"2", "text"}}));
  PublishRetainedDevice(7, Json::object({{"1", false}}));  // not a door contact
  ASSERT_TRUE(doors.HydrateBaseline(CancelToken(), *rig.snap).ok());
  EXPECT_EQ(doors.CurrentState(10).door_closed, true);

  std::string state_topic = mqtt::topics::AccessObjectState(kSerial, 10);
  auto first = inbox_.Wait(state_topic, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["source"], "svc_behavior");
  EXPECT_EQ(first[0]["payload"]["doorClosed"], true);

  doors.StartGrant(10, "s1", "", 5000, PersonGrant(7));
  rig.At(1000);
  doors.ProcessIOChange(10, 1, Value(false));
  rig.At(2000);
  doors.ProcessIOChange(10, 1, Value(true));
  auto states = inbox_.Wait(state_topic, 4);
  ASSERT_EQ(states.size(), 4u);
  // The inbox's handlers run on the MQTT worker pool, so arrivals after the first may be seen in
  // any order; the retained state below shows which one was last.
  std::multiset<std::string> seen;
  for (size_t i = 1; i < states.size(); ++i)
    seen.insert(states[i]["payload"]["doorState"].get<std::string>());
  EXPECT_EQ(seen, (std::multiset<std::string>{"unlock_active", "door_open", "idle"}));
  auto completed = inbox_.Wait(mqtt::topics::AccessEvents(kSerial), 1);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["payload"]["details"]["lifecycleEvent"], "access_completed");
  auto relock = inbox_.Wait(mqtt::topics::DeviceCommand(kSerial, 2), 1);
  ASSERT_EQ(relock.size(), 1u);
  EXPECT_EQ(relock[0]["payload"]["requestId"], "s1-lock-close");
  EXPECT_FALSE(relock[0].contains("traceId"));

  // The retained state a late subscriber sees is the door's whole last state.
  acs::testing::MqttInbox late;
  ASSERT_TRUE(late.Start(broker_->address(), "behavior-door-late", state_topic).ok());
  auto retained = late.Wait(state_topic, 1);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0]["payload"]["doorState"], "idle");
  EXPECT_EQ(retained[0]["payload"]["doorClosed"], true);
}

TEST_F(DoorBrokerTest, ReadEndsOnCancellationAndLeavesDoorsAlone) {
  MqttRetainedReader reader(broker_->address(), std::chrono::seconds(30));
  CancelSource cancel;
  std::thread stopper([&] { cancel.Cancel(); });
  auto got = reader.Read(cancel.token(), kSerial, {42});
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), StatusCode::kCancelled);
}

TEST_F(DoorBrokerTest, ASilentDeviceLeavesItsContactUnknown) {
  PublishRetainedDevice(2, Json::object({{"1", 1}}));
  // The read waits out its whole window for the silent device; a window wider than the default
  // lets the retained state of the other arrive on a slow (sanitized) build too.
  MqttRetainedReader reader(broker_->address(), std::chrono::seconds(3));
  auto got = reader.Read(CancelToken(), kSerial, {2, 3});
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->at(2).inputs.at("1"), true);
}

}  // namespace
}  // namespace acs::behavior::runtime
