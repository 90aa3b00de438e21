// End-to-end check of svc_behavior with a real broker and the real tolm-server holding a door
// whose reader and lock relay are bound to a device: the service starts from the shared
// configuration file, learns its controller from the back end, loads the door, decides a card
// read on "FEMO/event/<serial>/access_obj/<id>" as the OSDP service publishes it, refuses a card
// that is not enrolled with its reason and the reader's refusal signals, reloads on a data change
// and announces an orderly stop. A blocked door and cabinet stay shut for every card across a
// restart of the service whose read of the operator modes fails (a loopback proxy in front of the
// back end fails that one route).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/fieldsvc/mqtt.h"
#include "common/http/server.h"
#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/mqtt/topics.h"
#include "common/sync/mutex.h"
#include "common/testing/build_paths.h"
#include "tests/support/backend_test.h"

extern char** environ;

namespace acs {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr int64_t kDevice = 100;
constexpr char kSessionsPath[] = "/api/access-runtime/api/v1/ao-sessions";

// A loopback proxy in front of the back end: forwards every request as it came, except the list of
// access-object sessions while `FailSessions(true)`, which it answers with a server error.
class SessionFailingProxy {
 public:
  explicit SessionFailingProxy(std::string backend) : backend_(std::move(backend)) {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(o, [this](http::ResponseWriter& w, http::Request& r) {
      auto body = r.ReadBody();
      if (r.method == "GET" && r.path == kSessionsPath && failing()) {
        w.headers().Set("Content-Type", "application/json");
        w.WriteHeader(500);
        (void)w.Write(R"({"error":"database is locked"})");
        return;
      }
      httpclient::ClientRequest fwd;
      fwd.method = r.method;
      fwd.url = backend_ + r.target;
      fwd.body = body.ok() ? *body : "";
      for (const char* h : {"X-VLX-Service-Token", "Content-Type"})
        if (r.headers.Has(h)) fwd.headers.emplace_back(h, r.headers.Get(h));
      auto got = client_.Do(fwd);
      if (!got.ok()) {
        w.WriteHeader(502);
        (void)w.Write(got.status().message());
        return;
      }
      if (std::string ct = got->Header("Content-Type"); !ct.empty())
        w.headers().Set("Content-Type", ct);
      w.WriteHeader(got->status);
      (void)w.Write(got->body);
    });
    EXPECT_TRUE(server_->Listen().ok());
    thread_ = std::thread([this] { server_->Serve().IgnoreError(); });
  }
  ~SessionFailingProxy() {
    server_->Shutdown(std::chrono::steady_clock::now() + 2s).IgnoreError();
    thread_.join();
  }
  std::string URL() const { return "http://" + server_->BoundAddress(); }
  void FailSessions(bool fail) {
    MutexLock lock(mu_);
    fail_ = fail;
  }

 private:
  bool failing() {
    MutexLock lock(mu_);
    return fail_;
  }
  std::string backend_;
  httpclient::Client client_{httpclient::ClientOptions{.timeout = 15s}};
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  Mutex mu_;
  bool fail_ GUARDED_BY(mu_) = false;
};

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

  // `back_url`: where the service finds the back end (empty: the back end itself).
  void StartBehavior(const std::string& back_url = "") {
    const std::string dir = server_->dir();
    const std::string config = dir + "/behavior.yaml";
    {
      std::ofstream f(config);
      f << "MQTT:\n  location: \"" << broker_->host_port() << "\"\n  connectRetryMs: 100\n"
        << "GATEWAY:\n  baseUrl: \"" << (back_url.empty() ? server_->base_url() : back_url)
        << "/\"\n"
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
  // Binds the object's components to the device's channels: component number n of a type goes to
  // channel `offset[type]` + n.
  void Bind(int64_t ao, const std::map<std::string, int64_t>& offset) {
    for (const auto& c : HwJSON("/access-objects/" + std::to_string(ao) + "/components")) {
      const std::string type = c["componentType"].get<std::string>();
      const int64_t no = c["componentAccObjNo"].get<int64_t>();
      Json b = {{"deviceId", kDevice},
                {"componentType", type},
                {"componentDevNo", no + (offset.count(type) ? offset.at(type) : 0)},
                {"accessObjectId", ao},
                {"componentAccObjNo", no}};
      auto r = Hw("POST", "/bindings", b);
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }
  Json Service(const std::string& method, const std::string& path, const Json& body) {
    auto r = server_->ServiceRequest(method, path, json::Write(body));
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok()) return Json();
    EXPECT_LT(r->status, 300) << method << " " << path << ": " << r->body;
    return ParseJson(r->body);
  }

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

// A door and a cabinet in their blocked modes, and a card that opens both: with the modes read,
// every read is refused as blocked. The service restarts while the back end's session list
// cannot be read: not knowing the modes, it refuses every read for that, and no relay moves at
// any time; once the list reads again, the objects are blocked as before.
TEST_F(BehaviorE2ETest, ABlockedDoorAndCabinetStayShutAcrossARestartWithoutTheirSessions) {
  const int64_t door = CreateDoor("Front");
  ASSERT_GT(door, 0);
  auto cab = Hw("POST", "/access-objects",
                Json{{"type", "cabinet"}, {"name", "Keys"}, {"uao", "UAO-Keys"}});
  ASSERT_EQ(cab.status, 201) << cab.body;
  const int64_t cabinet = ParseJson(cab.body)["accessObjectId"].get<int64_t>();
  ASSERT_NO_FATAL_FAILURE(Bind(door, {}));
  ASSERT_NO_FATAL_FAILURE(Bind(cabinet, {{"reader", 1}, {"relay", 1}, {"contact", 3}}));
  const int64_t person =
      Service("POST", "/api/perm/api/v1/persons", Json{{"displayName", "Анна"}})["personId"];
  Service("POST", "/api/perm/api/v1/identifiers",
          Json{{"type", "card"}, {"code", "0a1b2c3d"}, {"personId", person}});
  const int64_t pass =
      Service("POST", "/api/perm/api/v1/passes", Json{{"personId", person}})["passId"];
  Service("PUT", "/api/perm/api/v1/passes/" + std::to_string(pass) + "/access-objects",
          Json::array({{{"accessObjectId", door}}, {{"accessObjectId", cabinet}}}));
  for (const auto& [ao, type] : std::vector<std::pair<int64_t, std::string>>{
           {door, "door_blocked"}, {cabinet, "cabinet_blocked"}})
    Service("PUT", "/api/perm/api/v1/behavior/ao-sessions/" + std::to_string(ao),
            Json{{"sessionType", type},
                 {"importance", "warning"},
                 {"actorType", "operator"},
                 {"startedAtMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()}});

  SessionFailingProxy proxy(server_->base_url());
  auto pub = mqtt::Dial({.address = broker_->address(),
                         .client_id = "behavior-e2e-osdp-" + std::to_string(::getpid())});
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string events = "FEMO/access_events/" + serial_;
  const std::string cmd_topic = "FEMO/cmd/" + serial_ + "/dev/" + std::to_string(kDevice);
  auto relay_moved = [&] {
    return inbox_.Seen(cmd_topic,
                       [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; });
  };
  // Reads at both objects until each has answered with `reason`.
  auto refused_at_both = [&](const std::string& reason) {
    for (int64_t ao : {door, cabinet}) {
      SCOPED_TRACE(ao);
      Json read = {{"accessObjectId", ao},
                   {"eventType", "card_read"},
                   {"componentType", "reader"},
                   {"componentAccObjNo", 0},
                   {"data", {{"cardCode", "0a1b2c3d"}}}};
      const size_t before = inbox_.Seen(events).size();
      std::vector<Json> got;
      ASSERT_TRUE(testing::WaitUntil([&] {
        mqtt::Publish(*pub, "FEMO/event/" + serial_ + "/access_obj/" + std::to_string(ao),
                      fieldsvc::MarshalEnvelope(serial_, "svc_osdp", read), false)
            .IgnoreError();
        got = inbox_.Wait(events, before + 1, nullptr, 500ms);
        return got.size() > before;
      })) << BehaviorLog();
      for (size_t i = before; i < got.size(); ++i) {
        const Json& ev = got[i]["payload"];
        EXPECT_EQ(ev["accessObjectId"], ao);
        EXPECT_EQ(ev["result"], "denied") << ev.dump();
        EXPECT_EQ(ev["details"]["reasonCode"], reason) << ev.dump();
      }
    }
  };

  ASSERT_NO_FATAL_FAILURE(StartBehavior(proxy.URL()));
  ASSERT_EQ(
      inbox_
          .Wait(
              StateTopic(), 1,
              [](const Json& m) { return m["payload"]["details"]["reason"] == "config_loaded"; },
              20s)
          .size(),
      1u)
      << BehaviorLog();
  ASSERT_NO_FATAL_FAILURE(refused_at_both("deny.ao_blocked"));

  // The restart: the session list answers with an error from now on.
  EXPECT_EQ(StopBehavior(), 0) << BehaviorLog();
  proxy.FailSessions(true);
  ASSERT_NO_FATAL_FAILURE(StartBehavior(proxy.URL()));
  auto degraded = inbox_.Wait(
      StateTopic(), 1,
      [](const Json& m) { return m["payload"]["details"]["reason"] == "startup_reload_failed"; },
      20s);
  ASSERT_EQ(degraded.size(), 1u) << BehaviorLog();
  EXPECT_NE(degraded[0]["payload"]["details"]["error"].get<std::string>().find("500"),
            std::string::npos);
  for (int round = 0; round < 3; ++round)
    ASSERT_NO_FATAL_FAILURE(refused_at_both("deny.ao_modes_unknown"));

  // The list reads again: the modes are known, and both objects are blocked as before.
  proxy.FailSessions(false);
  ASSERT_EQ(
      Hw("PUT", "/access-objects/" + std::to_string(door), Json{{"name", "Front door"}}).status,
      200);
  ASSERT_EQ(inbox_
                .Wait("FEMO/event/" + serial_ + "/behavior/1", 1,
                      [](const Json& m) {
                        return m["payload"]["eventType"] == "config_reloaded" &&
                               m["payload"]["data"]["reason"] == "data_change";
                      })
                .size(),
            1u)
      << BehaviorLog();
  ASSERT_NO_FATAL_FAILURE(refused_at_both("deny.ao_blocked"));
  EXPECT_TRUE(relay_moved().empty()) << relay_moved()[0].dump();
  mqtt::Close(*pub);
}

// A door held open is deleted while the service is down: its device goes on reporting the lock
// relay on, and the restarted service, which never knew why it is on, switches it off.
TEST_F(BehaviorE2ETest, ALockLeftOnByADoorDeletedWhileTheServiceWasDownIsSwitchedOff) {
  const int64_t door = CreateDoor("Front");
  ASSERT_GT(door, 0);
  ASSERT_NO_FATAL_FAILURE(BindAll(door));
  Service("PUT", "/api/perm/api/v1/behavior/ao-sessions/" + std::to_string(door),
          Json{{"sessionType", "door_hold_open"},
               {"importance", "info"},
               {"actorType", "operator"},
               {"startedAtMs", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()}});
  auto pub = mqtt::Dial({.address = broker_->address(),
                         .client_id = "behavior-e2e-osdp-" + std::to_string(::getpid())});
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string cmd_topic = "FEMO/cmd/" + serial_ + "/dev/" + std::to_string(kDevice);
  auto relay = [&](int64_t value) {
    return [value](const Json& m) {
      return m["payload"]["cmdType"] == "set_output" && m["payload"]["componentType"] == "relay" &&
             m["payload"]["componentDevNo"] == 0 && m["payload"]["params"]["value"] == value;
    };
  };
  ASSERT_NO_FATAL_FAILURE(StartBehavior());
  ASSERT_EQ(inbox_.Wait(cmd_topic, 1, relay(1), 20s).size(), 1u) << BehaviorLog();
  EXPECT_EQ(StopBehavior(), 0) << BehaviorLog();

  ASSERT_EQ(Hw("DELETE", "/access-objects/" + std::to_string(door)).status, 200);
  // The device reports its outputs as the OSDP service publishes them, retained and again every
  // little while: the relay is on.
  const std::string state_topic = mqtt::topics::DeviceState(serial_, 1, kDevice);
  auto report = [&] {
    Json state = {
        {"deviceId", kDevice},
        {"comm", "online"},
        {"details", {{"inputs", Json::object()}, {"outputs", {{"0", true}, {"1", false}}}}}};
    mqtt::Publish(*pub, state_topic, fieldsvc::MarshalEnvelope(serial_, "svc_osdp", state), true)
        .IgnoreError();
  };
  report();
  ASSERT_NO_FATAL_FAILURE(StartBehavior());
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        report();
        return !inbox_.Wait(cmd_topic, 1, relay(0), 500ms).empty();
      },
      30s))
      << BehaviorLog();
  mqtt::Publish(*pub, state_topic, "", true).IgnoreError();
  mqtt::Close(*pub);
}

// A door that asks for the escort's PIN: a guest who needs an escort reads, the escort reads,
// and while the escort's PIN is awaited the escort's card is blocked. The escort's PIN then
// completes nothing: the passage is refused and the lock never moves.
TEST_F(BehaviorE2ETest, AnEscortBlockedWhileGivingHisPinOpensNothing) {
  auto created = Hw("POST", "/access-objects",
                    Json{{"type", "door"},
                         {"name", "Lab"},
                         {"uao", "UAO-Lab"},
                         {"props", {{"identificationMode", "card_pin_escort"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  const int64_t door = ParseJson(created.body)["accessObjectId"].get<int64_t>();
  ASSERT_NO_FATAL_FAILURE(BindAll(door));
  // The guest (card g1) needs an escort; the escort (card e2, PIN 1357) may escort.
  auto enrol = [&](const Json& person, const std::string& card) {
    const int64_t id = Service("POST", "/api/perm/api/v1/persons", person)["personId"];
    const int64_t identifier =
        Service("POST", "/api/perm/api/v1/identifiers",
                Json{{"type", "card"}, {"code", card}, {"personId", id}})["identifierId"];
    const int64_t pass =
        Service("POST", "/api/perm/api/v1/passes", Json{{"personId", id}})["passId"];
    Service("PUT", "/api/perm/api/v1/passes/" + std::to_string(pass) + "/access-objects",
            Json::array({{{"accessObjectId", door}}}));
    return std::make_pair(id, identifier);
  };
  enrol(Json{{"displayName", "Гость"}, {"requiresEscort", true}}, "0a0a0a01");
  const auto [escort, escort_card] =
      enrol(Json{{"displayName", "Борис"}, {"canEscort", true}}, "0b0b0b02");
  Service("PUT", "/api/perm/api/v1/persons/" + std::to_string(escort) + "/auth-factors/pin",
          Json{{"pin", "1357"}});
  auto pub = mqtt::Dial({.address = broker_->address(),
                         .client_id = "behavior-e2e-osdp-" + std::to_string(::getpid())});
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  ASSERT_NO_FATAL_FAILURE(StartBehavior());
  auto reloaded = [&](const std::string& reason, size_t n) {
    return inbox_.Wait(
        "FEMO/event/" + serial_ + "/behavior/1", n,
        [reason](const Json& m) {
          return m["payload"]["eventType"] == "config_reloaded" &&
                 m["payload"]["data"]["reason"] == reason;
        },
        20s);
  };
  ASSERT_EQ(reloaded("subscribed", 1).size(), 1u) << BehaviorLog();
  const std::string event_topic = "FEMO/event/" + serial_ + "/access_obj/" + std::to_string(door);
  auto field = [&](const char* type, const Json& data) {
    Json e = {{"accessObjectId", door},
              {"eventType", type},
              {"componentType", "reader"},
              {"componentAccObjNo", 0},
              {"data", data}};
    ASSERT_TRUE(
        mqtt::Publish(*pub, event_topic, fieldsvc::MarshalEnvelope(serial_, "svc_osdp", e), false)
            .ok());
  };
  field("card_read", {{"cardCode", "0a0a0a01"}});
  std::this_thread::sleep_for(300ms);  // the guest's wait starts before the escort reads
  field("card_read", {{"cardCode", "0b0b0b02"}});
  std::this_thread::sleep_for(300ms);
  const size_t perm_reloads = reloaded("perm_change", 0).size();
  Service("PUT", "/api/perm/api/v1/identifiers/" + std::to_string(escort_card),
          Json{{"state", "blocked"}});
  ASSERT_EQ(reloaded("perm_change", perm_reloads + 1).size(), perm_reloads + 1) << BehaviorLog();
  field("key_press", {{"keys", "1357"}});
  auto outcome = inbox_.Wait("FEMO/access_events/" + serial_, 1, nullptr, 20s);
  ASSERT_EQ(outcome.size(), 1u) << BehaviorLog();
  EXPECT_EQ(outcome[0]["payload"]["result"], "denied") << outcome[0].dump();
  EXPECT_EQ(outcome[0]["payload"]["details"]["reasonCode"], "deny.escort_no_access");
  std::this_thread::sleep_for(300ms);  // what a late grant would send
  const std::string cmd_topic = "FEMO/cmd/" + serial_ + "/dev/" + std::to_string(kDevice);
  EXPECT_TRUE(
      inbox_.Seen(cmd_topic, [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; })
          .empty())
      << BehaviorLog();
  mqtt::Close(*pub);
}

}  // namespace
}  // namespace acs
