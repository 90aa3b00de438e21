// End-to-end check of svc_behavior with a real broker and the real tolm-server holding a door
// whose reader and lock relay are bound to a device: the service starts from the shared
// configuration file, learns its controller from the back end, loads the door, decides a card
// read on "FEMO/event/<serial>/access_obj/<id>" as the OSDP service publishes it, refuses a card
// that is not enrolled with its reason and the reader's refusal signals, reloads on a data change
// and announces an orderly stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "tests/support/backend_test.h"

extern char** environ;

namespace acs {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr int64_t kDevice = 100;

class BehaviorE2ETest : public testing::BackendTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartBackend("behavior-e2e-observer"));
    // Devices come from device management, which writes the store: with the program stopped, put
    // one I/O device there, then start the program again on the same store.
    ASSERT_EQ(server_->Stop(), 0);
    {
      auto st = OpenConfigStore();
      ASSERT_TRUE(st);
      ASSERT_TRUE(st->Exec("INSERT INTO devices (device_id, controller_serial, line_no, osdp_addr, "
                           "enabled, state) "
                           "VALUES (?,?,1,0,1,'configured')",
                           {kDevice, serial_})
                      .ok());
      for (const auto& [type, count] :
           std::vector<std::pair<std::string, int>>{{"reader", 2}, {"relay", 2}, {"contact", 5}})
        for (int no = 0; no < count; ++no)
          ASSERT_TRUE(st->Exec("INSERT INTO device_components (device_id, component_type, "
                               "component_dev_no, props_json) "
                               "VALUES (?,?,?,'{}')",
                               {kDevice, type, int64_t(no)})
                          .ok());
      st->Close();
    }
    ASSERT_TRUE(server_->Restart().ok()) << server_->ReadLog();
  }
  void TearDown() override {
    StopBehavior();
    BackendTest::TearDown();
  }

  int64_t CreateDoor(const std::string& name) {
    auto r = Hw("POST", "/access-objects",
                Json{{"type", "door"}, {"name", name}, {"uao", "UAO-" + name}});
    EXPECT_EQ(r.status, 201) << r.body;
    Json j = ParseJson(r.body);
    return j.is_object() && j.contains("accessObjectId") ? j["accessObjectId"].get<int64_t>() : 0;
  }
  // Binds every component of the object to the device channel of the same number.
  void BindAll(int64_t ao) {
    for (const auto& c : HwJSON("/access-objects/" + std::to_string(ao) + "/components")) {
      Json b = {{"deviceId", kDevice},
                {"componentType", c["componentType"]},
                {"componentDevNo", c["componentAccObjNo"]},
                {"accessObjectId", ao},
                {"componentAccObjNo", c["componentAccObjNo"]}};
      auto r = Hw("POST", "/bindings", b);
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }

  void StartBehavior() {
    const std::string dir = server_->dir();
    const std::string config = dir + "/behavior.yaml";
    {
      std::ofstream f(config);
      f << "MQTT:\n  location: \"" << broker_->host_port() << "\"\n  connectRetryMs: 100\n"
        << "GATEWAY:\n  baseUrl: \"" << server_->base_url() << "/\"\n"
        << "SVC_BACK:\n  serviceTokenFile: service_token\n"
        << "SVC_BEHAVIOR:\n  instance: \"1\"\n  reloadPollSec: 3600\n";
    }
    log_ = dir + "/behavior.log";
    testing::SpawnOptions o;
    o.argv = {acs::testing::BuildRoot() + "/bin/svc_behavior", "-config", config};
    o.output_path = log_;
    auto started = testing::ChildProcess::Spawn(std::move(o));
    ASSERT_TRUE(started.ok()) << started.status().message();
    behavior_ = std::move(*started);
  }
  // SIGTERM and the exit status (-1 when it had to be killed).
  int StopBehavior() {
    if (behavior_.pid() <= 0) return 0;
    return behavior_.Stop(SIGTERM, 10s);
  }
  std::string BehaviorLog() const {
    std::ifstream f(log_);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string StateTopic() const { return "FEMO/state/" + serial_ + "/behavior/1"; }

  testing::ChildProcess behavior_;
  std::string log_;
};

TEST_F(BehaviorE2ETest, ACardReadAtADoorIsDecidedAndReportedAndAChangeReloads) {
  const int64_t door = CreateDoor("Front");
  ASSERT_GT(door, 0);
  ASSERT_NO_FATAL_FAILURE(BindAll(door));
  // The stand-in for the OSDP service connects while the service starts (see RunConcurrently).
  auto pub_dialled = std::async(std::launch::async, [&] {
    return mqtt::Dial({.address = broker_->address(),
                       .client_id = "behavior-e2e-osdp-" + std::to_string(::getpid())});
  });
  ASSERT_NO_FATAL_FAILURE(StartBehavior());

  auto loaded = inbox_.Wait(
      StateTopic(), 1,
      [](const Json& m) { return m["payload"]["details"]["reason"] == "config_loaded"; }, 20s);
  ASSERT_EQ(loaded.size(), 1u) << BehaviorLog();
  EXPECT_EQ(loaded[0]["payload"]["status"], "ok");
  EXPECT_EQ(loaded[0]["payload"]["details"]["accessObjects"], 1);
  EXPECT_EQ(loaded[0]["controllerSerial"], serial_);
  auto door_state = inbox_.Wait("FEMO/state/" + serial_ + "/access_obj/" + std::to_string(door), 1);
  ASSERT_FALSE(door_state.empty()) << BehaviorLog();

  // The subscriptions follow the start announcement: read until the first decision is reported.
  auto pub = pub_dialled.get();
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string event_topic = "FEMO/event/" + serial_ + "/access_obj/" + std::to_string(door);
  Json read = {{"accessObjectId", door},
               {"eventType", "card_read"},
               {"componentType", "reader"},
               {"componentAccObjNo", 0},
               {"data", {{"cardCode", "0a1b2c3d"}}}};
  std::vector<Json> denied;
  ASSERT_TRUE(testing::WaitUntil([&] {
    mqtt::Publish(*pub, event_topic, fieldsvc::MarshalEnvelope(serial_, "svc_osdp", read), false)
        .IgnoreError();
    denied = inbox_.Wait("FEMO/access_events/" + serial_, 1, nullptr, 500ms);
    return !denied.empty();
  })) << BehaviorLog();
  const Json& ev = denied[0]["payload"];
  EXPECT_EQ(ev["result"], "denied");
  EXPECT_EQ(ev["accessObjectId"], door);
  EXPECT_EQ(ev["details"]["reasonCode"], "deny.identifier_not_found");
  EXPECT_EQ(ev["details"]["cardCode"], "0a1b2c3d");
  EXPECT_EQ(ev["details"]["eventSemantic"], "access_action");
  EXPECT_FALSE(ev["details"].contains("actorType"));
  EXPECT_EQ(denied[0]["source"], "svc_behavior");
  const std::string sid = ev["sessionId"].get<std::string>();
  EXPECT_EQ(sid.rfind(std::to_string(door) + "-", 0), 0u);
  const std::string cmd_topic = "FEMO/cmd/" + serial_ + "/dev/" + std::to_string(kDevice);
  auto beep = inbox_.Wait(
      cmd_topic, 1, [&](const Json& m) { return m["payload"]["requestId"] == sid + "-deny"; });
  ASSERT_EQ(beep.size(), 1u);
  EXPECT_EQ(beep[0]["payload"]["cmdType"], "beep");
  EXPECT_EQ(beep[0]["payload"]["params"]["onMs"], 1000);
  EXPECT_EQ(inbox_
                .Wait(cmd_topic, 1,
                      [&](const Json& m) { return m["payload"]["requestId"] == sid + "-deny-led"; })
                .size(),
            1u);
  EXPECT_TRUE(
      inbox_.Seen(cmd_topic, [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; })
          .empty());

  // A new access object is a data change: the service reloads and counts it. The reload the
  // service queues once its subscriptions are in place comes first, so that it cannot be the one
  // that counts the new object.
  ASSERT_EQ(inbox_
                .Wait("FEMO/event/" + serial_ + "/behavior/1", 1,
                      [](const Json& m) {
                        return m["payload"]["eventType"] == "config_reloaded" &&
                               m["payload"]["data"]["reason"] == "subscribed";
                      })
                .size(),
            1u)
      << BehaviorLog();
  ASSERT_GT(CreateDoor("Back"), 0);
  auto reloaded = inbox_.Wait("FEMO/event/" + serial_ + "/behavior/1", 1, [](const Json& m) {
    return m["payload"]["eventType"] == "config_reloaded" &&
           m["payload"]["data"]["accessObjects"] == 2;
  });
  ASSERT_EQ(reloaded.size(), 1u) << BehaviorLog();
  EXPECT_EQ(reloaded[0]["payload"]["data"]["reason"], "data_change");

  EXPECT_EQ(StopBehavior(), 0) << BehaviorLog();
  auto offline = inbox_.Wait(StateTopic(), 1,
                             [](const Json& m) { return m["payload"]["status"] == "offline"; });
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0]["payload"]["details"]["reason"], "shutdown");
  mqtt::Close(*pub);
}

}  // namespace
}  // namespace acs
