// The behaviour service against a stand-in back end (a real HTTP server on a free loopback port)
// and a real broker: start-up reload and announcements, a card read at a door decided and
// executed (relay command, reader feedback, access event), an unknown card refused, a permission
// change that reloads the slice, a change made during start-up, and a back end without permission
// routes.
#include "svc_behavior/internal/engine/service.h"

#include <gtest/gtest.h>

#include <argon2.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/sync/mutex.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "common/testing/wait.h"
#include "common/text/text.h"
#include "svc_behavior/internal/engine/standin_back.h"

namespace acs::behavior::engine {
namespace {

using json::Json;
using namespace std::chrono_literals;

using standin::StandInBack;

json::Json DoorConfig() {
  return {{"controllerSerial", "C1"},
          {"accessObjects", json::Json::array({{{"accessObjectId", 10},
                                                {"type", "door"},
                                                {"name", "Front"},
                                                {"enabled", true},
                                                {"props", {{"localUnlockTimeSec", 0}}}}})},
          {"accessObjectComponents",
           json::Json::array(
               {{{"accessObjectId", 10}, {"componentType", "reader"}, {"componentAccObjNo", 0}},
                {{"accessObjectId", 10}, {"componentType", "relay"}, {"componentAccObjNo", 0}}})},
          {"bindings", json::Json::array({{{"deviceId", 5},
                                           {"componentType", "reader"},
                                           {"componentDevNo", 0},
                                           {"accessObjectId", 10},
                                           {"componentAccObjNo", 0}},
                                          {{"deviceId", 5},
                                           {"componentType", "relay"},
                                           {"componentDevNo", 1},
                                           {"accessObjectId", 10},
                                           {"componentAccObjNo", 0}}})},
          {"accessObjectTags", json::Json::array()}};
}

// The door (10) with both unlock times, a plain object (11) whose type only resembles a door,
// with a relay, and an object (12) without one.
json::Json DirectControlConfig() {
  json::Json c = DoorConfig();
  c["accessObjects"][0]["props"] = {{"localUnlockTimeSec", 3},
                                    {"remoteUnlockTimeSec", 10},
                                    {"cameraId", "cam-1"},
                                    {"snapshotOnAccessAttempt", "yes"}};
  c["accessObjects"].push_back(
      {{"accessObjectId", 11},
       {"type", "door_2way"},
       {"name", "Side"},
       {"enabled", true},
       {"props", {{"localUnlockTimeSec", 3}, {"remoteUnlockTimeSec", 10}}}});
  c["accessObjects"].push_back(
      {{"accessObjectId", 12}, {"type", "gate"}, {"name", "Yard"}, {"enabled", true}});
  c["bindings"].push_back({{"deviceId", 6},
                           {"componentType", "relay"},
                           {"componentDevNo", 2},
                           {"accessObjectId", 11},
                           {"componentAccObjNo", 0}});
  return c;
}

json::Json Slice(int64_t version, const std::string& code) {
  return {
      {"schema", "permSlice.v2"},
      {"controllerSerial", "C1"},
      {"version", version},
      {"identifiersByCode",
       {{"card|" + code,
         {{"identifierId", 1}, {"personId", 1}, {"state", "active"}, {"kind", "ordinary"}}}}},
      {"personsById", {{"1", {{"personId", 1}, {"state", "active"}, {"displayName", "Анна"}}}}},
      {"passesById",
       {{"100",
         {{"passId", 100},
          {"personId", 1},
          {"state", "active"},
          {"number", "P-100"},
          {"timeMode", "normal"}}}}},
      {"personToPassIds", {{"1", {100}}}},
      {"passToAccessObjectIds", {{"100", {10}}}},
      {"accessObjectTimeProfiles", {{"pool", json::Json::array()}, {"idx", json::Json::object()}}}};
}

// The slice's "authFactors" of a person whose PIN is `pin`, hashed at a low cost that its
// algorithm names: the service checks at the cost the slice gives.
json::Json PinFactors(const std::string& pin) {
  const std::string salt = "fedcba9876543210";
  unsigned char key[32];
  EXPECT_EQ(argon2id_hash_raw(1, 64, 1, pin.data(), pin.size(), salt.data(), salt.size(), key,
                              sizeof key),
            ARGON2_OK);
  return {{"pin",
           {{"factorType", "pin"},
            {"algorithm", "argon2id$v=1$m=64,t=1,p=1"},
            {"verifier", standin::Base64Raw(std::string(reinterpret_cast<char*>(key), sizeof key))},
            {"salt", standin::Base64Raw(salt)},
            {"status", "active"},
            {"pinLength", 4}}}};
}

// The configuration with a key cabinet (30): its reader and lock relay on device 7.
json::Json WithCabinet(json::Json config) {
  config["accessObjects"].push_back(
      {{"accessObjectId", 30}, {"type", "cabinet"}, {"name", "Keys"}, {"enabled", true}});
  config["accessObjectComponents"].push_back(
      {{"accessObjectId", 30}, {"componentType", "reader"}, {"componentAccObjNo", 0}});
  config["accessObjectComponents"].push_back(
      {{"accessObjectId", 30}, {"componentType", "relay"}, {"componentAccObjNo", 0}});
  config["bindings"].push_back({{"deviceId", 7},
                                {"componentType", "reader"},
                                {"componentDevNo", 0},
                                {"accessObjectId", 30},
                                {"componentAccObjNo", 0}});
  config["bindings"].push_back({{"deviceId", 7},
                                {"componentType", "relay"},
                                {"componentDevNo", 1},
                                {"accessObjectId", 30},
                                {"componentAccObjNo", 0}});
  return config;
}

// The message predicates take their message by value: operator[] of a const Json on a key the
// message lacks is undefined, on a copy it reads null.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = testing::MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.status().message();
    broker_ = std::move(*broker);
    back_.Set("/api/hw/api/v1/behavior/config", DirectControlConfig());
    back_.Set("/api/access-runtime/api/v1/ao-sessions",
              {{"controllerSerial", "C1"}, {"items", json::Json::array()}});
    back_.Set("/api/hw/api/v1/video-service/snapshot", {{"status", "ok"}});
    // The observer, the test's publisher and the service's own client, dialled at once.
    mqtt::DialOptions options;
    options.address = broker_->address();
    options.client_id = "behavior-test-pub-" + std::to_string(::getpid());
    fieldsvc::DialSettings dial;
    dial.address = broker_->address();
    dial.client_id = "svc_behavior_C1_1";
    dial.will = Service::LastWill(ServiceConfig());
    Status dialled = testing::RunConcurrently({
        [&] {
          return inbox_.Start(broker_->address(),
                              "behavior-service-test-" + std::to_string(::getpid()));
        },
        [&] {
          auto pub = mqtt::Dial(options);
          if (pub.ok()) pub_ = *pub;
          return pub.status();
        },
        [&] {
          auto client = fieldsvc::DialWithWill(dial);
          if (client.ok()) service_client_ = *client;
          return client.status();
        },
    });
    ASSERT_TRUE(dialled.ok()) << dialled.message();
  }
  void TearDown() override {
    Stop();
    mqtt::Close(pub_);
    mqtt::Close(service_client_);  // the service closes it at its end; a second Close does nothing
  }
  Config ServiceConfig() const {
    Config cfg;
    cfg.controller_serial = "C1";
    cfg.mqtt_location = broker_->address();
    cfg.gateway_base_url = back_.URL();
    cfg.service_token = "t";
    cfg.reload_poll_sec = 3600;
    return cfg;
  }
  // With `probe`, waits until a data change is answered by a reload (the subscriptions are in
  // place); without, returns at the start announcement.
  void Start(Service::Clock now = nullptr, bool probe = true) {
    service_ = std::make_unique<Service>(ServiceConfig(), service_client_, now);
    thread_ = std::thread([this] { run_status_ = service_->Run(cancel_.token()); });
    ASSERT_EQ(inbox_
                  .Wait("FEMO/event/C1/behavior/1", 1,
                        [](json::Json m) { return m["payload"]["eventType"] == "service_started"; })
                  .size(),
              1u);
    if (!probe) return;
    // The subscriptions follow the start announcement: a data change answered by a reload shows
    // they are in place.
    ASSERT_TRUE(testing::WaitUntil([&] {
      mqtt::Publish(pub_, "FEMO/data_change/C1/bindings_change", "{}", false).IgnoreError();
      return !inbox_
                  .Wait(
                      "FEMO/event/C1/behavior/1", 1,
                      [](json::Json m) { return m["payload"]["data"]["reason"] == "data_change"; },
                      300ms)
                  .empty();
    }));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    cancel_.Cancel();
    thread_.join();
    EXPECT_TRUE(run_status_.ok()) << run_status_.message();
  }
  void Card(const json::Json& code, int64_t ao = 10) {
    json::Json payload = {{"accessObjectId", ao},
                          {"eventType", "card_read"},
                          {"componentAccObjNo", 0},
                          {"data", {{"cardCode", code}}}};
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/event/C1/access_obj/" + std::to_string(ao),
                              fieldsvc::MarshalEnvelope("C1", "svc_osdp", payload), false)
                    .ok());
  }
  void Keys(const json::Json& data, int64_t ao = 10) {
    json::Json payload = {{"accessObjectId", ao},
                          {"eventType", "key_press"},
                          {"componentAccObjNo", 0},
                          {"data", data}};
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/event/C1/access_obj/" + std::to_string(ao),
                              fieldsvc::MarshalEnvelope("C1", "svc_osdp", payload), false)
                    .ok());
  }
  std::vector<json::Json> AccessEvents(size_t n, const std::string& result) {
    return inbox_.Wait("FEMO/access_events/C1", n,
                       [&](json::Json m) { return m["payload"]["result"] == result; });
  }

  std::unique_ptr<testing::MosquittoBroker> broker_;
  testing::MqttInbox inbox_;
  StandInBack back_;
  std::shared_ptr<mqtt::Client> pub_;
  std::shared_ptr<mqtt::Client>
      service_client_;  // dialled in SetUp, handed to the service by Start
  std::unique_ptr<Service> service_;
  CancelSource cancel_;
  std::thread thread_;
  Status run_status_;
  // The clock skew of a test whose service clock reads it; a member, since the service runs until
  // TearDown.
  std::atomic<int64_t> skew_sec_{0};
};

TEST_F(ServiceTest, CardReadsAreDecidedExecutedAndReportedAndAPermChangeReloads) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto ok = inbox_.Wait("FEMO/state/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["details"]["reason"] == "config_loaded";
  });
  ASSERT_GE(ok.size(), 1u);  // a data-change reload right after start may add a second one
  EXPECT_EQ(ok[0]["payload"]["status"], "ok");
  EXPECT_EQ(ok[0]["payload"]["details"]["permVersion"], 7);
  EXPECT_EQ(ok[0]["payload"]["details"]["trigger"], "startup");
  EXPECT_EQ(ok[0]["source"], "svc_behavior");
  // Each service event carries an id of its own, so the journal takes a repeated delivery once.
  auto events = inbox_.Seen("FEMO/event/C1/behavior/1");
  ASSERT_GE(events.size(), 2u);
  EXPECT_FALSE(events[0]["payload"].value("eventId", "").empty());
  EXPECT_NE(events[0]["payload"]["eventId"], events[1]["payload"]["eventId"]);

  // Read in lower case, enrolled in upper case.
  Card("a1b2");
  auto relay = inbox_.Wait("FEMO/cmd/C1/dev/5", 1,
                           [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; });
  ASSERT_EQ(relay.size(), 1u);
  const json::Json& cmd = relay[0]["payload"];
  EXPECT_EQ(cmd["componentType"], "relay");
  EXPECT_EQ(cmd["componentDevNo"], 1);
  EXPECT_EQ(cmd["params"]["value"], 1);
  EXPECT_EQ(cmd["params"]["durationMs"], 3000);
  const std::string sid = cmd["requestId"].get<std::string>();
  auto granted = AccessEvents(1, "granted");
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0]["payload"]["sessionId"], sid);
  EXPECT_EQ(granted[0]["payload"]["details"]["reasonCode"], "grant.pass_match");
  EXPECT_EQ(granted[0]["payload"]["details"]["personLabel"], "Анна");
  auto beep = inbox_.Wait("FEMO/cmd/C1/dev/5", 1,
                          [&](json::Json m) { return m["payload"]["requestId"] == sid + "-beep"; });
  EXPECT_EQ(beep.size(), 1u);

  Card(7001);
  auto denied = AccessEvents(1, "denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["payload"]["details"]["reasonCode"], "deny.identifier_not_found");
  EXPECT_EQ(denied[0]["payload"]["details"]["cardCode"], "7001");
  const std::string deny_sid = denied[0]["payload"]["sessionId"].get<std::string>();
  EXPECT_EQ(
      inbox_
          .Wait("FEMO/cmd/C1/dev/5", 1,
                [&](json::Json m) { return m["payload"]["requestId"] == deny_sid + "-deny-led"; })
          .size(),
      1u);
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/5",
                      [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u);
  // The door asks for a camera snapshot of both attempts, in the background.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return back_.Seen("/api/hw/api/v1/video-service/snapshot").size() >= 2; }));
  json::Json snapshot =
      json::Json::parse(back_.Seen("/api/hw/api/v1/video-service/snapshot")[0].body);
  EXPECT_EQ(snapshot["accessObjectId"], 10);
  EXPECT_TRUE(text::ParseRFC3339(snapshot["capturedAt"].get<std::string>()).ok())
      << snapshot.dump();

  // A permission change reloads the slice: the new card opens.
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(8, "beef"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 8}});
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/perm_change/C1/perm_version", "{}", false).ok());
  auto reloaded = inbox_.Wait("FEMO/event/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["eventType"] == "config_reloaded" &&
           m["payload"]["data"]["permVersion"] == 8;
  });
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0]["payload"]["data"]["reason"], "perm_change");
  Card("BEEF");
  EXPECT_EQ(AccessEvents(2, "granted").size(), 2u);

  Stop();
  auto offline = inbox_.Wait("FEMO/state/C1/behavior/1", 1,
                             [](json::Json m) { return m["payload"]["status"] == "offline"; });
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0]["payload"]["details"]["reason"], "shutdown");
}

// A card code longer than a reader can report is refused before any decision: no event, no relay
// command, and the next read is decided as usual.
TEST_F(ServiceTest, AnOversizedCardCodeIsRefused) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start());
  Card(std::string(257, 'a'));
  Card(std::string(256, 'b'));
  auto denied = AccessEvents(1, "denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["payload"]["details"]["cardCode"], std::string(256, 'b'));
  Card("a1b2");
  EXPECT_EQ(AccessEvents(1, "granted").size(), 1u);
  EXPECT_EQ(inbox_.Seen("FEMO/access_events/C1").size(), 2u);
}

// A binding made while the service reads its start-up configuration and announced before its
// subscriptions exist is not lost until the next poll: one more reload follows the subscriptions.
TEST_F(ServiceTest, AChangeMadeWhileStartingIsPickedUpAtOnce) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  json::Json without_relay = DoorConfig();
  without_relay["bindings"].erase(1);
  back_.Set("/api/hw/api/v1/behavior/config", without_relay);
  // The start-up reload waits for the sessions long after reading the configuration.
  back_.Answer("/api/access-runtime/api/v1/ao-sessions",
               {200, {{"controllerSerial", "C1"}, {"items", json::Json::array()}}, "", 1000ms});
  std::thread change([&] {
    testing::WaitUntil([&] { return !back_.Seen("/api/hw/api/v1/behavior/config").empty(); });
    back_.Set("/api/hw/api/v1/behavior/config", DoorConfig());
  });
  Start(nullptr, false);
  change.join();
  EXPECT_EQ(inbox_
                .Wait("FEMO/event/C1/behavior/1", 1,
                      [](json::Json m) {
                        return m["payload"]["eventType"] == "config_reloaded" &&
                               m["payload"]["data"]["reason"] == "subscribed";
                      })
                .size(),
            1u);
  Card("a1b2");
  EXPECT_EQ(inbox_
                .Wait("FEMO/cmd/C1/dev/5", 1,
                      [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u)
      << "the relay bound during start-up is missing";
}

// Without permission routes the slice is empty; without the session route the sessions, and with
// them the operator modes, are unknown: the reload fails and every card is refused for that.
TEST_F(ServiceTest, ABackEndWithoutPermissionAndSessionRoutesRefusesEveryCard) {
  back_.Remove("/api/access-runtime/api/v1/ao-sessions");
  ASSERT_NO_FATAL_FAILURE(Start(nullptr, false));
  auto degraded = inbox_.Wait("FEMO/state/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["details"]["reason"] == "startup_reload_failed";
  });
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0]["payload"]["status"], "degraded");
  EXPECT_EQ(degraded[0]["payload"]["details"]["error"],
            "svc_back status 404: 404 page not found\n");
  // The subscriptions follow the start announcement: the read is sent again until it is answered.
  std::vector<json::Json> denied;
  ASSERT_TRUE(testing::WaitUntil([&] {
    Card("a1b2");
    denied = inbox_.Wait(
        "FEMO/access_events/C1", 1, [](json::Json m) { return m["payload"]["result"] == "denied"; },
        300ms);
    return !denied.empty();
  }));
  EXPECT_EQ(denied[0]["payload"]["details"]["reasonCode"], "deny.ao_modes_unknown");
  // The door still publishes its own state.
  EXPECT_FALSE(inbox_.Wait("FEMO/state/C1/access_obj/10", 1).empty());
}

// A session list that cannot be read (no route, a page that is not JSON, a document without the
// list) is no list of sessions: the reload fails, is reported, and a blocked door stays blocked
// until a read succeeds.
TEST_F(ServiceTest, AFailedSessionReadKeepsTheOperatorModes) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  const json::Json blocked = {{"controllerSerial", "C1"},
                              {"items", json::Json::array({{{"accessObjectId", 10},
                                                            {"controllerSerial", "C1"},
                                                            {"sessionType", "door_blocked"},
                                                            {"importance", "warning"},
                                                            {"actorType", "operator"},
                                                            {"startedAtMs", 1}}})}};
  back_.Set(sessions, blocked);
  ASSERT_NO_FATAL_FAILURE(Start());
  size_t refusals = 0;
  auto read_is_refused = [&] {
    Card("a1b2");
    ++refusals;
    auto denied = inbox_.Wait("FEMO/access_events/C1", refusals, [](json::Json m) {
      return m["payload"]["details"]["reasonCode"] == "deny.ao_blocked";
    });
    EXPECT_EQ(denied.size(), refusals);
  };
  read_is_refused();

  struct Case {
    const char* name;
    StandInBack::Reply answer;
  };
  std::vector<Case> cases(3);
  cases[0].name = "no route";
  cases[0].answer.status = 404;
  cases[0].answer.raw = "404 page not found\n";
  cases[1].name = "a page that is not JSON";
  cases[1].answer.raw = "<!doctype html><html></html>";
  cases[1].answer.content_type = "text/html; charset=utf-8";
  cases[2].name = "a document without the list";
  cases[2].answer.body = {{"controllerSerial", "C1"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    back_.Answer(sessions, cases[i].answer);
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/data_change/C1/bindings_change", "{}", false).ok());
    auto failed = inbox_.Wait("FEMO/event/C1/behavior/1", i + 1, [](json::Json m) {
      return m["payload"]["eventType"] == "reload_failed" &&
             m["payload"]["data"]["reason"] == "data_change";
    });
    ASSERT_EQ(failed.size(), i + 1);
    read_is_refused();
  }
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/5",
                      [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            0u);

  // The mode ends with the session in a list that reads.
  back_.Set(sessions, {{"controllerSerial", "C1"}, {"items", json::Json::array()}});
  ASSERT_TRUE(testing::WaitUntil([&] {
    mqtt::Publish(pub_, "FEMO/data_change/C1/bindings_change", "{}", false).IgnoreError();
    Card("a1b2");
    return !inbox_
                .Wait(
                    "FEMO/access_events/C1", 1,
                    [](json::Json m) { return m["payload"]["result"] == "granted"; }, 300ms)
                .empty();
  }));
}

// A start whose session read fails knows the configuration and the cards but not the operator
// modes: a door or cabinet that may be blocked refuses every read (card alone, card and PIN) with
// a reason of its own, and no relay moves, until a session list is read; the state says why.
TEST_F(ServiceTest, AStartWithoutTheSessionsRefusesEveryReadUntilTheyAreRead) {
  json::Json slice = Slice(7, "A1B2");
  slice["passToAccessObjectIds"]["100"] = {10, 30};
  slice["personsById"]["1"]["authFactors"] = PinFactors("2468");
  slice["aoMeta"] = {{"10", {{"identificationMode", "card_pin_verify"}}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  back_.Set("/api/hw/api/v1/behavior/config", WithCabinet(DoorConfig()));
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  back_.Answer(sessions, {500, {{"error", "database is locked"}}, "", {}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto degraded = inbox_.Wait("FEMO/state/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["details"]["reason"] == "startup_reload_failed";
  });
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_NE(
      degraded[0]["payload"]["details"]["error"].get<std::string>().find("database is locked"),
      std::string::npos);

  // The door asks for card and PIN, the cabinet for the card alone.
  Card("a1b2", 30);
  Card("a1b2", 10);
  // Keys and reads are handled concurrently: the PIN is sent until the door answers.
  ASSERT_TRUE(testing::WaitUntil([&] {
    Keys({{"keys", "2468"}});
    return !inbox_
                .Wait(
                    "FEMO/access_events/C1", 1,
                    [](json::Json m) { return m["payload"]["accessObjectId"] == 10; }, 300ms)
                .empty();
  }));
  for (int64_t ao : {10, 30}) {
    SCOPED_TRACE(ao);
    auto events = inbox_.Wait("FEMO/access_events/C1", 1,
                              [&](json::Json m) { return m["payload"]["accessObjectId"] == ao; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["payload"]["result"], "denied");
    EXPECT_EQ(events[0]["payload"]["details"]["reasonCode"], "deny.ao_modes_unknown");
  }
  std::this_thread::sleep_for(300ms);  // what a late grant would send
  EXPECT_EQ(inbox_.Seen("FEMO/access_events/C1").size(), 2u);
  for (const char* device : {"FEMO/cmd/C1/dev/5", "FEMO/cmd/C1/dev/7"})
    EXPECT_TRUE(
        inbox_.Seen(device, [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
            .empty())
        << device;

  // Once the sessions are read the modes are known: the card opens.
  back_.Set(sessions, {{"controllerSerial", "C1"}, {"items", json::Json::array()}});
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/data_change/C1/bindings_change", "{}", false).ok());
  ASSERT_EQ(inbox_
                .Wait("FEMO/event/C1/behavior/1", 1,
                      [](json::Json m) { return m["payload"]["eventType"] == "config_reloaded"; })
                .size(),
            1u);
  Card("a1b2", 30);
  EXPECT_EQ(inbox_
                .Wait("FEMO/cmd/C1/dev/7", 1,
                      [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u);
}

// A disabled object opens for no one: a card read is refused with a reason of its own, and an
// operator's remote unlock is refused as well; the door opens again once it is enabled.
TEST_F(ServiceTest, ADisabledObjectOpensForNoOne) {
  json::Json slice = Slice(7, "A1B2");
  slice["passToAccessObjectIds"]["100"] = {10, 30};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  json::Json config = WithCabinet(DirectControlConfig());
  for (auto& o : config["accessObjects"]) o["enabled"] = false;
  back_.Set("/api/hw/api/v1/behavior/config", config);
  ASSERT_NO_FATAL_FAILURE(Start());
  Card("a1b2", 10);
  Card("a1b2", 30);
  const json::Json unlock = {{"accessObjectId", 11}, {"action", "unlock"}};
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/direct_control/C1",
                            fieldsvc::MarshalEnvelope("C1", "remote", unlock), false)
                  .ok());
  for (int64_t ao : {10, 30, 11}) {
    SCOPED_TRACE(ao);
    auto events = inbox_.Wait("FEMO/access_events/C1", 1,
                              [&](json::Json m) { return m["payload"]["accessObjectId"] == ao; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["payload"]["result"], "denied");
    EXPECT_EQ(events[0]["payload"]["details"]["reasonCode"], "deny.ao_disabled");
  }
  std::this_thread::sleep_for(200ms);  // what a late grant would send
  for (const char* device : {"FEMO/cmd/C1/dev/5", "FEMO/cmd/C1/dev/6", "FEMO/cmd/C1/dev/7"})
    EXPECT_TRUE(inbox_
                    .Seen(device,
                          [](json::Json m) {
                            return m["payload"]["cmdType"] == "set_output" &&
                                   m["payload"]["params"]["value"] == 1;
                          })
                    .empty())
        << device;

  config["accessObjects"][0]["enabled"] = true;
  back_.Set("/api/hw/api/v1/behavior/config", config);
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/data_change/C1/access_obj_item_change", "{}", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] {
    Card("a1b2", 10);
    return !inbox_
                .Wait(
                    "FEMO/access_events/C1", 1,
                    [](json::Json m) { return m["payload"]["result"] == "granted"; }, 300ms)
                .empty();
  }));
}

TEST_F(ServiceTest, AFailedStartupReloadIsReportedAndEventsAreIgnored) {
  back_.Remove("/api/hw/api/v1/behavior/config");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto degraded = inbox_.Wait("FEMO/state/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["details"]["reason"] == "startup_reload_failed";
  });
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0]["payload"]["status"], "degraded");
  EXPECT_EQ(degraded[0]["payload"]["details"]["error"],
            "svc_back status 404: 404 page not found\n");
  EXPECT_EQ(service_->Current(), nullptr);
}

TEST_F(ServiceTest, DirectControlUnlocksWithoutACredential) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto control = [&](const json::Json& payload) {
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/direct_control/C1",
                              fieldsvc::MarshalEnvelope("C1", "remote", payload), false)
                    .ok());
  };
  // Actions other than "unlock" (exact after trimming), unknown objects and damaged messages do
  // nothing.
  control({{"accessObjectId", 10}, {"action", "Unlock"}});
  control({{"accessObjectId", 10}, {"action", "open"}});
  control({{"accessObjectId", 99}, {"action", "unlock"}});
  control({{"accessObjectId", "10"}, {"action", "unlock"}});
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/direct_control/C1", "not json", false).ok());

  auto idle = [](const json::Json& m) { return m["payload"]["status"] == "idle"; };
  struct Case {
    int64_t ao;
    int64_t device;
    int64_t duration_ms;  // 0: no relay, the unlock fails
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {10, 5, 3000, {}},                    // a door opens for its local time
      {11, 6, 10000, {"granted", "idle"}},  // another type reads the remote time
      {12, 0, 0, {"error", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ao);
    const std::string topic = "FEMO/state/C1/access_obj/" + std::to_string(c.ao);
    const size_t idle_before = inbox_.Seen(topic, idle).size();
    control({{"accessObjectId", static_cast<double>(c.ao) + 0.7}, {"action", " unlock "}});
    auto events = inbox_.Wait("FEMO/access_events/C1", 1,
                              [&](json::Json m) { return m["payload"]["accessObjectId"] == c.ao; });
    ASSERT_EQ(events.size(), 1u);
    const json::Json& ev = events[0]["payload"];
    const std::string sid = ev["sessionId"].get<std::string>();
    EXPECT_EQ(ev["details"]["componentType"], "relay");
    EXPECT_EQ(ev["details"]["componentAccObjNo"], 0);
    if (c.duration_ms == 0) {
      EXPECT_EQ(ev["result"], "error");
      EXPECT_EQ(ev["details"]["reasonCode"], "error.command_dispatch_failed");
    } else {
      EXPECT_EQ(ev["result"], "granted");
      EXPECT_EQ(ev["details"]["reasonCode"], "grant.direct_control");
      EXPECT_EQ(ev["details"]["matchedVia"], "directControl");
      EXPECT_EQ(ev["details"]["actorType"], "operator");
      EXPECT_FALSE(ev["details"].contains("personId"));
      auto relay = inbox_.Wait("FEMO/cmd/C1/dev/" + std::to_string(c.device), 1,
                               [&](json::Json m) { return m["payload"]["requestId"] == sid; });
      ASSERT_EQ(relay.size(), 1u);
      EXPECT_EQ(relay[0]["payload"]["cmdType"], "set_output");
      EXPECT_EQ(relay[0]["payload"]["params"]["durationMs"], c.duration_ms);
    }
    if (!c.states.empty()) {
      // Deliveries reach the inbox in no fixed order, and the reloads' "idle" may come at any
      // time: the session's own state is seen under its id, and the "idle" that ends it as one
      // more "idle" than there was before the unlock.
      auto of_session = [&](const json::Json& m) {
        const json::Json& p = m["payload"];
        return p.contains("sessionId") && p["sessionId"].is_string() && p["sessionId"] == sid;
      };
      auto session = inbox_.Wait(topic, 1, of_session);
      ASSERT_EQ(session.size(), 1u);
      EXPECT_EQ(session[0]["payload"]["status"], c.states[0]);
      EXPECT_EQ(inbox_.Wait(topic, idle_before + 1, idle).size(), idle_before + 1);
    }
  }
  EXPECT_TRUE(back_.Seen("/api/hw/api/v1/video-service/snapshot").empty())
      << "a direct unlock is not photographed";
  // The door's reader gives the grant beep; the ignored messages unlocked nothing.
  EXPECT_EQ(inbox_
                .Wait("FEMO/cmd/C1/dev/5", 1,
                      [](json::Json m) {
                        return m["payload"]["requestId"].get<std::string>().ends_with("-beep");
                      })
                .size(),
            1u);
  EXPECT_EQ(inbox_
                .Seen("FEMO/access_events/C1",
                      [](json::Json m) { return m["payload"]["accessObjectId"] == 10; })
                .size(),
            1u);
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/5",
                      [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u);
}

// A direct-control message that the broker kept (published retained before the service started)
// is never obeyed: only one sent while the service listens opens the door.
// A command or a card read kept by the broker from before the start is never acted on: the
// service opens nothing for it at every start.
TEST_F(ServiceTest, RetainedCommandsAndCardReadsOpenNothing) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  auto unlock = [&](int64_t ao, bool retain) {
    const json::Json payload = {{"accessObjectId", ao}, {"action", "unlock"}};
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/direct_control/C1",
                              fieldsvc::MarshalEnvelope("C1", "remote", payload), retain)
                    .ok());
  };
  ASSERT_NO_FATAL_FAILURE(unlock(10, true));
  const json::Json read = {{"accessObjectId", 10},
                           {"eventType", "card_read"},
                           {"componentAccObjNo", 0},
                           {"data", {{"cardCode", "a1b2"}}}};
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/event/C1/access_obj/10",
                            fieldsvc::MarshalEnvelope("C1", "svc_osdp", read), true)
                  .ok());
  ASSERT_NO_FATAL_FAILURE(Start());
  auto relay_on = [](json::Json m) {
    return m["payload"]["cmdType"] == "set_output" && m["payload"]["params"]["value"] == 1;
  };
  // A live unlock of another object, sent after the kept one, shows the subscription has seen both.
  ASSERT_NO_FATAL_FAILURE(unlock(11, false));
  ASSERT_EQ(inbox_.Wait("FEMO/cmd/C1/dev/6", 1, relay_on).size(), 1u);
  EXPECT_TRUE(inbox_.Seen("FEMO/cmd/C1/dev/5", relay_on).empty())
      << "a retained unlock or card read released the relay";
  EXPECT_TRUE(inbox_
                  .Seen("FEMO/access_events/C1",
                        [](json::Json m) { return m["payload"]["accessObjectId"] == 10; })
                  .empty());

  ASSERT_NO_FATAL_FAILURE(unlock(10, false));
  ASSERT_EQ(inbox_.Wait("FEMO/cmd/C1/dev/5", 1, relay_on).size(), 1u);
}

TEST_F(ServiceTest, APinDoorAsksForThePinAndReportsDuress) {
  json::Json slice = Slice(7, "A1B2");
  slice["personsById"]["1"]["authFactors"] = PinFactors("2468");
  slice["aoMeta"] = {{"10", {{"identificationMode", "card_pin_verify"}}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start(
      [&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_sec_.load()); }));

  // Keypad events and card reads are handled concurrently: the keys are sent again until the
  // entry that the card opened takes them.
  auto outcome = [&](const json::Json& keys, const std::string& reason) {
    Card("a1b2");
    std::vector<json::Json> got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      if (keys.is_null()) {
        skew_sec_ += 11;  // past the entry's deadline; the next timer round ends it
      } else {
        Keys(keys);
      }
      got = inbox_.Wait(
          "FEMO/access_events/C1", 1,
          [&](json::Json m) { return m["payload"]["details"]["reasonCode"] == reason; }, 300ms);
      return !got.empty();
    })) << reason;
    return got.empty() ? json::Json() : got[0]["payload"];
  };
  json::Json granted = outcome({{"keys", "2468"}}, "grant.card_pin");
  EXPECT_EQ(granted["result"], "granted");
  EXPECT_FALSE(granted["details"].contains("duress"));
  const std::string sid = granted["sessionId"].get<std::string>();
  auto relay = inbox_.Wait("FEMO/cmd/C1/dev/5", 1,
                           [&](json::Json m) { return m["payload"]["requestId"] == sid; });
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0]["payload"]["cmdType"], "set_output");

  json::Json duress = outcome({{"keys", " "}, {"keysHex", "32343639"}}, "grant.duress");  // "2469"
  EXPECT_EQ(duress["result"], "granted");
  EXPECT_EQ(duress["details"]["duress"], true);
  EXPECT_EQ(duress["details"]["severity"], "critical");

  json::Json wrong = outcome({{"keys", "2467"}}, "deny.pin_invalid");
  EXPECT_EQ(wrong["result"], "denied");
  json::Json silent = outcome(json::Json(nullptr), "deny.factor_required");
  EXPECT_EQ(silent["result"], "denied");
  EXPECT_EQ(silent["details"]["personId"], 1);

  // Only the two grants unlocked (their relocks follow when the unlock time ends).
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/5",
                      [](json::Json m) {
                        return m["payload"]["cmdType"] == "set_output" &&
                               m["payload"]["params"]["value"] == 1;
                      })
                .size(),
            2u);
}

// A PIN entered at a door that stands open in its session completes a registration there: the
// passage is recorded for the person, and no grant of its own drives the lock.
TEST_F(ServiceTest, APinAtADoorOpenInItsSessionRecordsThePassage) {
  json::Json config = DirectControlConfig();
  config["accessObjectComponents"][0]["props"] = {{"direction", "in"}};
  config["accessObjectComponents"].push_back({{"accessObjectId", 10},
                                              {"componentType", "contact"},
                                              {"componentAccObjNo", 1},
                                              {"props", {{"role", "doorClosed"}}}});
  config["bindings"].push_back({{"deviceId", 5},
                                {"componentType", "contact"},
                                {"componentDevNo", 2},
                                {"accessObjectId", 10},
                                {"componentAccObjNo", 1}});
  back_.Set("/api/hw/api/v1/behavior/config", config);
  json::Json slice = Slice(7, "A1B2");
  slice["personsById"]["1"]["authFactors"] = PinFactors("2468");
  slice["aoMeta"] = {{"10", {{"identificationMode", "card_pin_verify"}}}};
  slice["aoPerimeters"] = {{"10", {"Main"}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  back_.Set("/api/access-runtime/api/v1/apb/occupancy",
            {{"perimeter", "Main"}, {"items", json::Json::array()}});
  const std::string passage = "/api/access-runtime/api/v1/apb/passage";
  back_.Answer(passage, {204, {}, "", {}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto set_outputs = [&] {  // the relay switched on
    return inbox_
        .Seen("FEMO/cmd/C1/dev/5",
              [](json::Json m) {
                return m["payload"]["cmdType"] == "set_output" &&
                       m["payload"]["params"]["value"] == 1;
              })
        .size();
  };

  // An operator's unlock, and the door opens.
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/direct_control/C1",
                            fieldsvc::MarshalEnvelope(
                                "C1", "remote", {{"accessObjectId", 10}, {"action", "unlock"}}),
                            false)
                  .ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return set_outputs() == 1; }));
  json::Json opened = {{"accessObjectId", 10},
                       {"eventType", "io_change"},
                       {"componentType", "contact"},
                       {"componentAccObjNo", 1},
                       {"data", {{"value", false}}}};
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/event/C1/access_obj/10",
                            fieldsvc::MarshalEnvelope("C1", "svc_osdp", opened), false)
                  .ok());
  // The door's state may be published more than once.
  ASSERT_GE(inbox_
                .Wait("FEMO/state/C1/access_obj/10", 1,
                      [](json::Json m) { return m["payload"]["doorState"] == "door_open"; })
                .size(),
            1u);

  Card("a1b2");
  std::vector<json::Json> granted;
  ASSERT_TRUE(testing::WaitUntil([&] {
    Keys({{"keys", "2468"}});
    granted = inbox_.Wait(
        "FEMO/access_events/C1", 1,
        [](json::Json m) { return m["payload"]["details"]["reasonCode"] == "grant.card_pin"; },
        300ms);
    return !granted.empty();
  }));
  EXPECT_EQ(granted[0]["payload"]["details"]["personId"], 1);
  ASSERT_TRUE(testing::WaitUntil([&] { return !back_.Seen(passage).empty(); }))
      << "no passage recorded";
  json::Json record = json::Json::parse(back_.Seen(passage)[0].body);
  EXPECT_EQ(record["personId"], 1);
  EXPECT_EQ(record["direction"], "in");
  EXPECT_EQ(record["sourceEventId"], granted[0]["payload"]["sessionId"]);
  EXPECT_EQ(set_outputs(), 1u) << "the registered read started a grant of its own";
}
// A gate a held reply of the back-end stand-in waits at until the test lets it go. Shared with
// the stand-in's handler, which may still wake up after the test's end.
class Gate {
 public:
  void Wait() {
    MutexLock lock(mu_);
    while (!open_) cv_.Wait(mu_);
  }
  void Release() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// Lets its gate go when the test ends, failed or not.
struct GateReleaser {
  std::shared_ptr<Gate> gate;
  ~GateReleaser() { gate->Release(); }
};

// While a reload waits for the back end, the timers go on: a door's grant ends and its lock is
// closed again before the reload is done. The door's contact state is read from the retained
// device states at the start-up reload, through the service's own client.
TEST_F(ServiceTest, TimersGoOnWhileAReloadWaits) {
  json::Json config = DirectControlConfig();
  config["accessObjects"][0]["props"]["localUnlockTimeSec"] = 1;
  config["accessObjectComponents"].push_back({{"accessObjectId", 10},
                                              {"componentType", "contact"},
                                              {"componentAccObjNo", 1},
                                              {"props", {{"role", "doorClosed"}}}});
  config["bindings"].push_back({{"deviceId", 8},
                                {"componentType", "contact"},
                                {"componentDevNo", 2},
                                {"accessObjectId", 10},
                                {"componentAccObjNo", 1}});
  back_.Set("/api/hw/api/v1/behavior/config", config);
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  mqtt::EnvelopeFields f;
  f.controller_serial = "C1";
  f.source = "svc_osdp";
  f.payload = json::Json::object(
      {{"deviceId", 8}, {"comm", "online"}, {"details", {{"inputs", {{"2", true}}}}}});
  ASSERT_TRUE(
      mqtt::Publish(pub_, "FEMO/state/C1/line/effective/1/dev/8", mqtt::BuildEnvelope(f), true)
          .ok());
  back_.Set("/api/access-runtime/api/v1/ao-sessions/10",
            {{"accessObjectId", 10}, {"controllerSerial", "C1"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto closed = inbox_.Wait("FEMO/state/C1/access_obj/10", 1,
                            [](json::Json m) { return m["payload"]["doorClosed"] == true; });
  EXPECT_FALSE(closed.empty()) << "the door contact's retained state was not read";
  // Reloads read the baseline without connecting to the broker again.
  auto connections = [&] {
    const std::string log = broker_->ReadLog();
    size_t n = 0;
    for (size_t at = log.find("New client connected"); at != std::string::npos;
         at = log.find("New client connected", at + 1))
      ++n;
    return n;
  };
  const size_t connected = connections();
  ASSERT_GT(connected, 0u) << "the broker's log names no connection";
  auto data_change_reloads = [&] {
    return inbox_
        .Seen("FEMO/event/C1/behavior/1",
              [](json::Json m) {
                return m["payload"]["eventType"] == "config_reloaded" &&
                       m["payload"]["data"]["reason"] == "data_change";
              })
        .size();
  };

  // The next reload is held at its session read until the test lets it go.
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  auto gate = std::make_shared<Gate>();
  StandInBack::Reply held;
  held.body = {{"controllerSerial", "C1"}, {"items", json::Json::array()}};
  held.before = [gate] { gate->Wait(); };
  GateReleaser releaser{gate};
  const size_t reads = back_.Seen(sessions).size(), reloads = data_change_reloads();
  back_.Answer(sessions, held);
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/data_change/C1/bindings_change", "{}", false).ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return back_.Seen(sessions).size() > reads; }));

  Card("a1b2");
  auto granted = AccessEvents(1, "granted");
  std::vector<json::Json> relocked;
  if (granted.size() == 1u) {
    const std::string sid = granted[0]["payload"]["sessionId"].get<std::string>();
    relocked = inbox_.Wait("FEMO/cmd/C1/dev/5", 1, [&](json::Json m) {
      return m["payload"]["requestId"] == sid + "-lock-timeout-close" &&
             m["payload"]["params"]["value"] == 0;
    });
  }
  gate->Release();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(relocked.size(), 1u) << "the lock stayed open while the reload waited";
  EXPECT_TRUE(testing::WaitUntil([&] { return data_change_reloads() > reloads; }));
  EXPECT_EQ(connections(), connected);
}

// A back end that stops answering holds up neither a door's relock nor the next card's decision
// and relay command: the session deletion the relocked door owes waits on a thread of its own, is
// sent again at the timer passes, and lands once the back end answers.
TEST_F(ServiceTest, AHungBackEndHoldsUpNoDoorAndTheSessionWriteLandsLater) {
  json::Json config = DirectControlConfig();
  config["accessObjects"][0]["props"]["localUnlockTimeSec"] = 1;
  back_.Set("/api/hw/api/v1/behavior/config", config);
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  const std::string session = "/api/access-runtime/api/v1/ao-sessions/10";
  auto deletes = [&] {
    size_t n = 0;
    for (const auto& r : back_.Seen(session)) n += r.method == "DELETE";
    return n;
  };
  // Every deletion is held at the back end until the test lets it go, and then refused.
  auto gate = std::make_shared<Gate>();
  StandInBack::Reply held;
  held.status = 503;
  held.body = {{"error", "unavailable"}};
  held.before = [gate] { gate->Wait(); };
  GateReleaser releaser{gate};
  back_.Answer("DELETE " + session, held);
  ASSERT_NO_FATAL_FAILURE(Start());

  auto unlocks = [&](size_t n) {
    return inbox_.Wait("FEMO/cmd/C1/dev/5", n, [](json::Json m) {
      return m["payload"]["cmdType"] == "set_output" && m["payload"]["params"]["value"] == 1;
    });
  };
  Card("a1b2");
  auto first = unlocks(1);
  ASSERT_EQ(first.size(), 1u);
  const std::string sid = first[0]["payload"]["requestId"].get<std::string>();
  // The relock of the unused window goes out while its session deletion hangs at the back end.
  auto relocked = inbox_.Wait("FEMO/cmd/C1/dev/5", 1, [&](json::Json m) {
    return m["payload"]["requestId"] == sid + "-lock-timeout-close" &&
           m["payload"]["params"]["value"] == 0;
  });
  EXPECT_EQ(relocked.size(), 1u) << "the relock waited for the back end";
  ASSERT_TRUE(testing::WaitUntil([&] { return deletes() >= 1; }));
  // The next card is decided and opens the door while the deletion still hangs.
  Card("a1b2");
  EXPECT_EQ(unlocks(2).size(), 2u) << "the decision waited for the back end";
  EXPECT_EQ(AccessEvents(2, "granted").size(), 2u);

  // The back end answers again: the held deletion is refused, the next timer pass sends it again
  // and the back end takes it.
  back_.Answer("DELETE " + session, {200, {{"accessObjectId", 10}, {"deleted", true}}, "", {}});
  const size_t before = deletes();
  gate->Release();
  EXPECT_TRUE(testing::WaitUntil([&] { return deletes() > before; }))
      << "the session deletion was not sent again";
}

// The live checks of one decision share one time budget: a back end that hangs, or answers the
// first read slowly and hangs on the next, gets the decision refused once the budget is spent,
// with its reason in the access event, and the relay is never released.
TEST_F(ServiceTest, ADecisionWhoseLiveChecksRunOutOfTimeIsRefused) {
  json::Json config = DirectControlConfig();
  config["accessObjectComponents"][0]["props"] = {{"direction", "in"}};
  back_.Set("/api/hw/api/v1/behavior/config", config);
  json::Json slice = Slice(7, "A1B2");
  slice["aoPerimeters"] = {{"10", {"hall"}}};
  slice["perimeters"] = {{"hall", {{"mode", "hard"}}}};
  slice["aoConditionRequiresAbsent"] = {{"10", {"drunk"}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  const std::string occupancy = "/api/access-runtime/api/v1/apb/occupancy",
                    conditions = "/api/access-runtime/api/v1/conditions";
  // A held read waits at the back end until the test ends.
  auto gate = std::make_shared<Gate>();
  StandInBack::Reply hung;
  hung.body = {{"items", json::Json::array()}};
  hung.before = [gate] { gate->Wait(); };
  GateReleaser releaser{gate};
  StandInBack::Reply slow;
  slow.body = {{"items", json::Json::array()}};
  slow.delay = 2000ms;
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    const char* name;
    StandInBack::Reply occupancy;
    size_t condition_reads;  // the condition reads made by the end of the case
  };
  const std::vector<Case> cases = {
      {"the first read hangs", hung, 0},
      {"the first read is slow and the next hangs", slow, 1},
  };
  back_.Answer(conditions, hung);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    back_.Answer(occupancy, c.occupancy);
    Card("a1b2");
    auto events = inbox_.Wait("FEMO/access_events/C1", i + 1, nullptr, 20s);
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i]["payload"]["result"], "denied");
    EXPECT_EQ(events[i]["payload"]["details"]["reasonCode"], "deny.live_check_timeout");
    EXPECT_EQ(back_.Seen(conditions).size(), c.condition_reads);
  }
  EXPECT_TRUE(inbox_
                  .Seen("FEMO/cmd/C1/dev/5",
                        [](json::Json m) {
                          return m["payload"]["cmdType"] == "set_output" &&
                                 m["payload"]["params"]["value"] == 1;
                        })
                  .empty())
      << "a decision out of time released the relay";
}

// A block that lands while a read's live checks run stops that read: the grant is looked at
// again on the current modes right before the relay would open.
TEST_F(ServiceTest, ABlockThatLandsWhileTheLiveChecksRunStopsTheRead) {
  json::Json config = DirectControlConfig();
  config["accessObjectComponents"][0]["props"] = {{"direction", "in"}};
  back_.Set("/api/hw/api/v1/behavior/config", config);
  json::Json slice = Slice(7, "A1B2");
  slice["aoPerimeters"] = {{"10", {"hall"}}};
  slice["perimeters"] = {{"hall", {{"mode", "hard"}}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  StandInBack::Reply slow;
  slow.body = {{"items", json::Json::array()}};
  slow.delay = 2000ms;
  back_.Answer("/api/access-runtime/api/v1/apb/occupancy", slow);
  ASSERT_NO_FATAL_FAILURE(Start());
  Card("a1b2");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return !back_.Seen("/api/access-runtime/api/v1/apb/occupancy").empty(); }));
  back_.Set(sessions, {{"controllerSerial", "C1"},
                       {"items", json::Json::array({{{"accessObjectId", 10},
                                                     {"controllerSerial", "C1"},
                                                     {"sessionType", "door_blocked"},
                                                     {"importance", "warning"},
                                                     {"actorType", "operator"},
                                                     {"startedAtMs", 1}}})}});
  const size_t reloads =
      inbox_
          .Seen("FEMO/event/C1/behavior/1",
                [](json::Json m) { return m["payload"]["eventType"] == "config_reloaded"; })
          .size();
  ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/perm_change/C1/ao_session_change",
                            fieldsvc::MarshalEnvelope("C1", "tolm-server",
                                                      {{"action", "upsert"},
                                                       {"accessObjectId", 10},
                                                       {"sessionType", "door_blocked"}}),
                            false)
                  .ok());
  ASSERT_EQ(inbox_
                .Wait("FEMO/event/C1/behavior/1", reloads + 1,
                      [](json::Json m) { return m["payload"]["eventType"] == "config_reloaded"; })
                .size(),
            reloads + 1);
  auto events = inbox_.Wait("FEMO/access_events/C1", 1, nullptr, 20s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["result"], "denied");
  EXPECT_EQ(events[0]["payload"]["details"]["reasonCode"], "deny.ao_blocked");
  std::this_thread::sleep_for(200ms);  // what a late grant would send
  EXPECT_TRUE(inbox_
                  .Seen("FEMO/cmd/C1/dev/5",
                        [](json::Json m) {
                          return m["payload"]["cmdType"] == "set_output" &&
                                 m["payload"]["params"]["value"] == 1;
                        })
                  .empty())
      << "the read blocked meanwhile released the relay";
}

// A change of operator modes announced while the session route fails is not known to be in force,
// nor known not to be: reads at the object it names are refused as at a start without the
// sessions, and the service state names the object, until a session list reads again.
TEST_F(ServiceTest, AnAnnouncedModeChangeThatCannotBeReadRefusesAtItsObject) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", Slice(7, "A1B2"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  ASSERT_NO_FATAL_FAILURE(Start());
  auto announce = [&] {
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/perm_change/C1/ao_session_change",
                              fieldsvc::MarshalEnvelope("C1", "tolm-server",
                                                        {{"action", "upsert"},
                                                         {"accessObjectId", 10},
                                                         {"sessionType", "door_blocked"}}),
                              false)
                    .ok());
  };
  StandInBack::Reply down;
  down.status = 503;
  down.raw = "unavailable\n";
  back_.Answer(sessions, down);
  announce();
  ASSERT_EQ(inbox_
                .Wait("FEMO/event/C1/behavior/1", 1,
                      [](json::Json m) {
                        return m["payload"]["eventType"] == "reload_failed" &&
                               m["payload"]["data"]["reason"] == "ao_session_change";
                      })
                .size(),
            1u);
  auto state = inbox_.Wait("FEMO/state/C1/behavior/1", 1, [](json::Json m) {
    return m["payload"]["status"] == "degraded" &&
           m["payload"]["details"]["modesUnknownAccessObjects"] == json::Json::array({10});
  });
  EXPECT_EQ(state.size(), 1u);
  Card("a1b2");
  auto refused = inbox_.Wait("FEMO/access_events/C1", 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["payload"]["details"]["reasonCode"], "deny.ao_modes_unknown");
  EXPECT_TRUE(inbox_
                  .Seen("FEMO/cmd/C1/dev/5",
                        [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
                  .empty());
  // The list reads again: the read is decided.
  back_.Set(sessions, {{"controllerSerial", "C1"}, {"items", json::Json::array()}});
  announce();
  ASSERT_TRUE(testing::WaitUntil([&] {
    Card("a1b2");
    return !inbox_
                .Wait(
                    "FEMO/access_events/C1", 1,
                    [](json::Json m) { return m["payload"]["result"] == "granted"; }, 300ms)
                .empty();
  }));
}

// Three persons at the door (10) in "card_escort" mode: 1 needs an escort, 2 may escort, 3 is a
// guest whose pass does not open the door but names 2 as host.
json::Json EscortSlice() {
  json::Json s = Slice(7, "e1");
  s["identifiersByCode"]["card|e2"] = {
      {"identifierId", 2}, {"personId", 2}, {"state", "active"}, {"kind", "ordinary"}};
  s["identifiersByCode"]["card|g3"] = {
      {"identifierId", 3}, {"personId", 3}, {"state", "active"}, {"kind", "ordinary"}};
  s["personsById"]["1"]["requiresEscort"] = true;
  s["personsById"]["2"] = {
      {"personId", 2}, {"state", "active"}, {"displayName", "Борис"}, {"canEscort", true}};
  s["personsById"]["3"] = {{"personId", 3}, {"state", "active"}, {"displayName", "Гость"}};
  s["passesById"]["200"] = {{"passId", 200},
                            {"personId", 2},
                            {"state", "active"},
                            {"number", "P-200"},
                            {"timeMode", "normal"}};
  s["passesById"]["300"] = {{"passId", 300},     {"personId", 3},        {"state", "active"},
                            {"number", "G-300"}, {"timeMode", "normal"}, {"escortHostPersonId", 2}};
  s["personToPassIds"]["2"] = {200};
  s["personToPassIds"]["3"] = {300};
  s["passToAccessObjectIds"]["200"] = {10};
  s["aoMeta"] = {{"10", {{"identificationMode", "card_escort"}}}};
  return s;
}

// A decision kept while a PIN or an escort is awaited is taken again on the current snapshot and
// modes when the wait ends: a door or cabinet blocked meanwhile, or a card blocked meanwhile,
// gives a refusal and moves no relay.
TEST_F(ServiceTest, ASecondFactorOrEscortCompletedAfterABlockOpensNothing) {
  const std::string sessions = "/api/access-runtime/api/v1/ao-sessions";
  back_.Set("/api/hw/api/v1/behavior/config", WithCabinet(DoorConfig()));
  // Besides the escort slice's persons: Дарья (card p4, PIN 2468) passes at the door and the
  // cabinet, which asks for the PIN.
  auto slice_with = [](const std::string& door_mode) {
    json::Json s = EscortSlice();
    s["identifiersByCode"]["card|p4"] = {
        {"identifierId", 4}, {"personId", 4}, {"state", "active"}, {"kind", "ordinary"}};
    s["personsById"]["4"] = {{"personId", 4},
                             {"state", "active"},
                             {"displayName", "Дарья"},
                             {"authFactors", PinFactors("2468")}};
    s["passesById"]["400"] = {{"passId", 400},
                              {"personId", 4},
                              {"state", "active"},
                              {"number", "P-400"},
                              {"timeMode", "normal"}};
    s["personToPassIds"]["4"] = {400};
    s["passToAccessObjectIds"]["400"] = {10, 30};
    // Борис, the escort and host, completes a passage with his PIN 1357.
    s["personsById"]["2"]["authFactors"] = PinFactors("1357");
    s["aoMeta"] = {{"10", {{"identificationMode", door_mode}}},
                   {"30", {{"identificationMode", "card_pin_verify"}}}};
    return s;
  };
  int64_t version = 7;
  auto install = [&](json::Json slice, json::Json items) {
    slice["version"] = ++version;
    back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
    back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", version}});
    back_.Set(sessions, {{"controllerSerial", "C1"}, {"items", items}});
    ASSERT_TRUE(mqtt::Publish(pub_, "FEMO/perm_change/C1/perm_version", "{}", false).ok());
    ASSERT_EQ(inbox_
                  .Wait("FEMO/event/C1/behavior/1", 1,
                        [&](json::Json m) {
                          return m["payload"]["eventType"] == "config_reloaded" &&
                                 m["payload"]["data"]["permVersion"] == version;
                        })
                  .size(),
              1u);
  };
  auto blocked = [](int64_t ao) {
    return json::Json::array({{{"accessObjectId", ao},
                               {"controllerSerial", "C1"},
                               {"sessionType", ao == 30 ? "cabinet_blocked" : "door_blocked"},
                               {"importance", "warning"},
                               {"actorType", "operator"},
                               {"startedAtMs", 1}}});
  };
  auto relay_commands = [&] {
    size_t n = 0;
    for (const char* device : {"FEMO/cmd/C1/dev/5", "FEMO/cmd/C1/dev/7"})
      n += inbox_.Seen(device, [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
               .size();
    return n;
  };
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice_with("card_pin_verify"));
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", version}});
  ASSERT_NO_FATAL_FAILURE(Start());

  // kCompanionPin: the escort or the host has read his card and his PIN is awaited.
  enum class Wait { kPin, kEscort, kSponsor, kCompanionPin };
  // What changes while the wait lasts: the object is blocked, the waiting person's card is
  // blocked, or the escort's (host's) card is blocked or his pass suspended.
  enum class Change { kObject, kCard, kCompanionCard, kCompanionPass };
  struct Case {
    const char* name;
    const char* door_mode;
    int64_t ao;
    Wait wait;
    Change change;
    const char* card;  // the waiting person's
    const char* reason;
  };
  const Case cases[] = {
      {"PIN at the door, door blocked", "card_pin_verify", 10, Wait::kPin, Change::kObject, "p4",
       "deny.ao_blocked"},
      {"PIN at the door, card blocked", "card_pin_verify", 10, Wait::kPin, Change::kCard, "p4",
       "deny.identifier_inactive"},
      {"PIN at the cabinet, cabinet blocked", "card_only", 30, Wait::kPin, Change::kObject, "p4",
       "deny.ao_blocked"},
      {"escort, escorted card blocked", "card_escort", 10, Wait::kEscort, Change::kCard, "e1",
       "deny.identifier_inactive"},
      {"sponsor, guest card blocked", "card_escort", 10, Wait::kSponsor, Change::kCard, "g3",
       "deny.identifier_inactive"},
      {"escort's PIN, escort's card blocked", "card_pin_escort", 10, Wait::kCompanionPin,
       Change::kCompanionCard, "e1", "deny.escort_no_access"},
      {"escort's PIN, escort's pass suspended", "card_pin_escort", 10, Wait::kCompanionPin,
       Change::kCompanionPass, "e1", "deny.escort_no_access"},
      {"host's PIN, host's card blocked", "card_pin_escort", 10, Wait::kCompanionPin,
       Change::kCompanionCard, "g3", "deny.escort_no_access"},
      {"host's PIN, host's pass suspended", "card_pin_escort", 10, Wait::kCompanionPin,
       Change::kCompanionPass, "g3", "deny.escort_no_access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(install(slice_with(c.door_mode), json::Json::array()));
    const size_t relays = relay_commands();
    const size_t events = inbox_.Seen("FEMO/access_events/C1").size();
    Card(c.card, c.ao);
    if (c.wait == Wait::kCompanionPin) {
      ASSERT_TRUE(testing::WaitUntil([&] {
        return service_->escort_waits().EscortWaitCount() +
                   service_->escort_waits().SponsorWaitCount() ==
               1;
      }));
      Card("e2", c.ao);
    }
    ASSERT_TRUE(testing::WaitUntil([&] {
      switch (c.wait) {
        case Wait::kPin:
        case Wait::kCompanionPin: return service_->pin_entries().Count() == 1;
        case Wait::kEscort: return service_->escort_waits().EscortWaitCount() == 1;
        case Wait::kSponsor: return service_->escort_waits().SponsorWaitCount() == 1;
      }
      return false;
    }));
    json::Json slice = slice_with(c.door_mode);
    if (c.change == Change::kCard)
      slice["identifiersByCode"][std::string("card|") + c.card]["state"] = "blocked";
    if (c.change == Change::kCompanionCard)
      slice["identifiersByCode"]["card|e2"]["state"] = "blocked";
    if (c.change == Change::kCompanionPass) slice["passesById"]["200"]["state"] = "suspended";
    ASSERT_NO_FATAL_FAILURE(
        install(slice, c.change == Change::kObject ? blocked(c.ao) : json::Json::array()));
    if (c.wait == Wait::kPin) {
      Keys({{"keys", "2468"}}, c.ao);
    } else if (c.wait == Wait::kCompanionPin) {
      Keys({{"keys", "1357"}}, c.ao);
    } else {
      Card("e2");
    }
    auto refused = inbox_.Wait("FEMO/access_events/C1", events + 1);
    ASSERT_EQ(refused.size(), events + 1);
    EXPECT_EQ(refused.back()["payload"]["result"], "denied");
    EXPECT_EQ(refused.back()["payload"]["details"]["reasonCode"], c.reason);
    EXPECT_EQ(refused.back()["payload"]["accessObjectId"], c.ao);
    std::this_thread::sleep_for(200ms);  // what a late grant would send
    EXPECT_EQ(relay_commands(), relays);
    EXPECT_EQ(inbox_.Seen("FEMO/access_events/C1").size(), events + 1);
  }
}

TEST_F(ServiceTest, EscortAndSponsorPairTwoReadsAtTheDoor) {
  back_.Set("/api/perm/api/v1/behavior/perm-slice", EscortSlice());
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start(
      [&] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_sec_.load()); }));
  auto opened = [&](const std::string& sid) {
    return inbox_
        .Wait("FEMO/cmd/C1/dev/5", 1,
              [&](const json::Json& m) {
                return m["payload"]["cmdType"] == "set_output" && m["payload"]["requestId"] == sid;
              })
        .size();
  };

  // The escorted person waits without an event; the escort's read opens the door for them.
  Card("e1");
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->escort_waits().EscortWaitCount() == 1; }));
  Card("e2");
  auto escorted = AccessEvents(1, "granted");
  ASSERT_EQ(escorted.size(), 1u);
  const json::Json& e = escorted[0]["payload"];
  EXPECT_EQ(e["details"]["reasonCode"], "grant.escort");
  EXPECT_EQ(e["details"]["personId"], 1);
  EXPECT_EQ(e["details"]["escortPersonId"], 2);
  EXPECT_EQ(e["details"]["escortPersonLabel"], "Борис");
  EXPECT_EQ(opened(e["sessionId"].get<std::string>()), 1u);

  // The guest waits for the host and passes on the guest pass.
  Card("g3");
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->escort_waits().SponsorWaitCount() == 1; }));
  Card("e2");
  auto sponsored = AccessEvents(2, "granted");
  ASSERT_EQ(sponsored.size(), 2u);
  const json::Json& g = sponsored[1]["payload"];
  EXPECT_EQ(g["details"]["reasonCode"], "grant.escort_sponsored");
  EXPECT_EQ(g["details"]["personId"], 3);
  EXPECT_EQ(g["details"]["passId"], 300);
  EXPECT_EQ(g["details"]["escortPersonId"], 2);
  EXPECT_EQ(opened(g["sessionId"].get<std::string>()), 1u);

  // Nobody comes: the wait ends with one refusal at the next timer round.
  Card("e1");
  ASSERT_TRUE(testing::WaitUntil([&] { return service_->escort_waits().EscortWaitCount() == 1; }));
  skew_sec_ += 16;
  auto timeout = inbox_.Wait("FEMO/access_events/C1", 1, [](const json::Json& m) {
    return m["payload"]["details"]["reasonCode"] == "deny.escort_timeout";
  });
  ASSERT_EQ(timeout.size(), 1u);
  EXPECT_EQ(timeout[0]["payload"]["details"]["personId"], 1);
  // The reads that ended the waits gave no events of their own and opened nothing else.
  EXPECT_EQ(inbox_.Seen("FEMO/access_events/C1").size(), 3u);
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/5",
                      [](json::Json m) {
                        return m["payload"]["cmdType"] == "set_output" &&
                               m["payload"]["params"]["value"] == 1;
                      })
                .size(),
            2u);
}

// Persons who need an escort and are then refused by a live check (1 by hard anti-passback, 4 by
// a condition) are refused at once: no wait starts, and the escort's read that follows is only
// the escort's own passage.
TEST_F(ServiceTest, AnEscortNeverTurnsARefusalIntoAGrant) {
  json::Json config = DirectControlConfig();
  config["accessObjectComponents"][0]["props"] = {{"direction", "in"}};
  back_.Set("/api/hw/api/v1/behavior/config", config);
  json::Json slice = EscortSlice();
  slice["identifiersByCode"]["card|e4"] = {
      {"identifierId", 4}, {"personId", 4}, {"state", "active"}, {"kind", "ordinary"}};
  slice["personsById"]["4"] = {
      {"personId", 4}, {"state", "active"}, {"displayName", "Вера"}, {"requiresEscort", true}};
  slice["passesById"]["400"] = {{"passId", 400},
                                {"personId", 4},
                                {"state", "active"},
                                {"number", "P-400"},
                                {"timeMode", "normal"}};
  slice["personToPassIds"]["4"] = {400};
  slice["passToAccessObjectIds"]["400"] = {10};
  slice["aoPerimeters"] = {{"10", {"Main"}}};
  slice["aoConditionRequiresAbsent"] = {{"10", {"barred"}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  back_.Set("/api/access-runtime/api/v1/apb/occupancy",
            {{"perimeter", "Main"},
             {"items", json::Json::array({{{"perimeterName", "Main"},
                                           {"personId", 1},
                                           {"enteredAt", "2020-01-01T00:00:00Z"}}})}});
  const std::string conditions = "/api/access-runtime/api/v1/conditions?personId=";
  for (int person : {1, 2, 4}) {
    json::Json items = json::Json::array();
    if (person != 2) items.push_back({{"personId", person}, {"condition", "Barred"}});
    back_.Set(conditions + std::to_string(person), {{"personId", person}, {"items", items}});
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  auto events_of = [&](int64_t person, size_t n) {
    return inbox_.Wait("FEMO/access_events/C1", n,
                       [&](json::Json m) { return m["payload"]["details"]["personId"] == person; });
  };

  struct Case {
    const char* code;
    int64_t person;
    const char* reason;
  };
  const std::vector<Case> cases = {{"e1", 1, "deny.apb_violation"},
                                   {"e4", 4, "deny.condition_blocked"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reason);
    Card(c.code);
    auto refused = events_of(c.person, 1);
    ASSERT_EQ(refused.size(), 1u) << "the refusal waits for an escort";
    EXPECT_EQ(refused[0]["payload"]["result"], "denied");
    EXPECT_EQ(refused[0]["payload"]["details"]["reasonCode"], c.reason);
    EXPECT_EQ(service_->escort_waits().EscortWaitCount(), 0u);

    Card("e2");
    auto escort = events_of(2, i + 1);
    ASSERT_EQ(escort.size(), i + 1);
    EXPECT_EQ(escort[i]["payload"]["details"]["reasonCode"], "grant.pass_match");
    EXPECT_EQ(events_of(c.person, 1).size(), 1u);
  }
  EXPECT_TRUE(inbox_
                  .Seen("FEMO/access_events/C1",
                        [](json::Json m) {
                          return m["payload"]["details"]["reasonCode"] == "grant.escort";
                        })
                  .empty());
  // Only the escort's own grants drove the lock (the second grant's command may still be on its
  // way).
  auto set_outputs = [&] {
    return inbox_
        .Seen("FEMO/cmd/C1/dev/5",
              [](json::Json m) { return m["payload"]["cmdType"] == "set_output"; })
        .size();
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return set_outputs() >= 2; }));
  EXPECT_EQ(set_outputs(), 2u);
}

// Where the object also asks for a PIN, the escort's PIN decides the escorted passage.
TEST_F(ServiceTest, TheEscortsPinDecidesAnEscortedPassage) {
  json::Json slice = EscortSlice();
  slice["personsById"]["2"]["authFactors"] = PinFactors("2468");
  slice["aoMeta"]["10"]["identificationMode"] = "card_pin_escort";
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  ASSERT_NO_FATAL_FAILURE(Start());
  auto outcome = [&](const std::string& keys, const std::string& reason) {
    Card("e1");
    EXPECT_TRUE(
        testing::WaitUntil([&] { return service_->escort_waits().EscortWaitCount() == 1; }));
    Card("e2");
    // The keys are sent again until the entry the escort's read opened takes them.
    std::vector<json::Json> got;
    EXPECT_TRUE(testing::WaitUntil([&] {
      Keys({{"keys", keys}});
      got = inbox_.Wait(
          "FEMO/access_events/C1", 1,
          [&](const json::Json& m) { return m["payload"]["details"]["reasonCode"] == reason; },
          300ms);
      return !got.empty();
    })) << reason;
    return got.empty() ? json::Json() : got[0]["payload"];
  };
  json::Json wrong = outcome("1111", "deny.pin_invalid");
  EXPECT_EQ(wrong["details"]["personId"], 1);
  EXPECT_FALSE(wrong["details"].contains("escortPersonId"));
  json::Json right = outcome("2468", "grant.escort");
  EXPECT_EQ(right["details"]["personId"], 1);
  EXPECT_EQ(right["details"]["escortPersonId"], 2);
  // The relay command may reach the inbox after the decision's event.
  auto relay_commands = [&] {
    return inbox_
        .Seen("FEMO/cmd/C1/dev/5",
              [](const json::Json& m) { return m["payload"]["cmdType"] == "set_output"; })
        .size();
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return relay_commands() >= 1; }));
  EXPECT_EQ(relay_commands(), 1u);
}

// A key cabinet (30) whose card read passes the live condition and quota checks.
TEST_F(ServiceTest, ACabinetReadPassesTheLiveChecks) {
  back_.Set("/api/hw/api/v1/behavior/config", WithCabinet(DoorConfig()));
  json::Json slice = Slice(7, "c1");
  slice["passesById"]["100"]["remainingUses"] = 5;
  slice["passToAccessObjectIds"]["100"] = {10, 30};
  slice["aoConditionRequiresAbsent"] = {{"30", {"drunk"}}};
  back_.Set("/api/perm/api/v1/behavior/perm-slice", slice);
  back_.Set("/api/perm/api/v1/behavior/perm-version", {{"version", 7}});
  back_.Set("/api/access-runtime/api/v1/ao-sessions/30",
            {{"accessObjectId", 30}, {"controllerSerial", "C1"}});
  const std::string conditions = "/api/access-runtime/api/v1/conditions",
                    counter = "/api/access-runtime/api/v1/pass-counter";
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    json::Json conditions, counter;
    std::string result, reason;
  };
  const std::vector<Case> cases = {
      {json::Json::array({{{"personId", 1}, {"condition", "Drunk"}}}),
       {{"hasCounter", true}, {"effective", 4}},
       "denied",
       "deny.condition_blocked"},
      {json::Json::array(),
       {{"hasCounter", true}, {"effective", 0}},
       "denied",
       "deny.quota_exhausted"},
      {json::Json::array(),
       {{"hasCounter", true}, {"effective", 4}},
       "granted",
       "grant.pass_match"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reason);
    back_.Set(conditions, {{"personId", 1}, {"items", c.conditions}});
    back_.Set(counter, c.counter);
    Card("c1", 30);
    auto events = inbox_.Wait("FEMO/access_events/C1", i + 1, [](const json::Json& m) {
      return m["payload"]["accessObjectId"] == 30;
    });
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events[i]["payload"]["result"], c.result);
    EXPECT_EQ(events[i]["payload"]["details"]["reasonCode"], c.reason);
  }
  EXPECT_EQ(back_.Seen(conditions).size(), 3u);
  EXPECT_EQ(back_.Seen(counter).size(), 2u)
      << "a blocked condition refuses before the counter is read";
  EXPECT_EQ(inbox_
                .Wait("FEMO/cmd/C1/dev/7", 1,
                      [](const json::Json& m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u);
  EXPECT_EQ(inbox_
                .Seen("FEMO/cmd/C1/dev/7",
                      [](const json::Json& m) { return m["payload"]["cmdType"] == "set_output"; })
                .size(),
            1u);
}

}  // namespace
}  // namespace acs::behavior::engine
