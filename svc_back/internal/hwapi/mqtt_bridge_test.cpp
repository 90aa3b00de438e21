// The MQTT bridge of the hardware API against a real broker: data changes and service commands as
// they arrive at a subscriber, and the inbound reports and results as the bridge routes them.
#include <chrono>
#include <regex>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/concurrently.h"
#include "common/testing/mosquitto_broker.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/hwapi/test_writer.h"

namespace acs::hwapi {
namespace {

using namespace std::chrono_literals;

// Messages (topic, payload) collected from handlers that run on MQTT worker tasks.
class Inbox {
 public:
  void Add(const std::string& topic, const std::string& payload) {
    MutexLock lock(mu_);
    items_.emplace_back(topic, payload);
    cv_.NotifyAll();
  }
  // The payload of the first message on `topic`, waiting up to 10 s; nullopt when none came.
  std::optional<std::string> Wait(const std::string& topic) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + 10s;
    size_t from = 0;
    for (bool more = true;; more = cv_.WaitUntil(mu_, until)) {
      for (; from < items_.size(); ++from) {
        if (items_[from].first == topic) return items_[from].second;
      }
      if (!more) return std::nullopt;
    }
  }
  // Waits until a further message comes or `d` has passed.
  void WaitFor(std::chrono::milliseconds d) {
    MutexLock lock(mu_);
    const size_t n = items_.size();
    const auto until = std::chrono::steady_clock::now() + d;
    while (items_.size() == n && cv_.WaitUntil(mu_, until)) {
    }
  }
  std::vector<std::pair<std::string, std::string>> All() {
    MutexLock lock(mu_);
    return items_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::vector<std::pair<std::string, std::string>> items_ GUARDED_BY(mu_);
};

// A result waiter of the server with a wait of its own.
struct TestWaiter {
  std::shared_ptr<Server::Waiter> w = std::make_shared<Server::Waiter>();
  Mutex mu;
  CondVar cv;
  bool woken GUARDED_BY(mu) = false;
  TestWaiter() {
    w->notify = [this] {
      MutexLock lock(mu);
      woken = true;
      cv.NotifyAll();
    };
  }
  std::optional<Json> Wait() {
    MutexLock lock(mu);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!woken && cv.WaitUntil(mu, until)) {
    }
    if (!woken) return std::nullopt;
    MutexLock rl(w->mu);
    return w->results.empty() ? std::nullopt : std::optional<Json>(w->results.front());
  }
};

class MqttBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto broker = testing::MosquittoBroker::Start();
    ASSERT_TRUE(broker.ok()) << broker.status().message();
    broker_ = std::move(*broker);
    auto store = stores_.Open("config");
    ASSERT_TRUE(store.ok()) << store.status().message();
    db_ = *store;
    // Both clients dialled at once, paying the MQTT library's wait for a second connection once.
    Status dialled = testing::RunConcurrently({
        [&] { return Dial("hwapi-bridge-server", &server_client_); },
        [&] { return Dial("hwapi-bridge-observer", &observer_); },
    });
    ASSERT_TRUE(dialled.ok()) << dialled.message();
    ASSERT_TRUE(
        mqtt::Subscribe(observer_, "FEMO/#", [this](const std::string& t, const std::string& p) {
          seen_.Add(t, p);
        }).ok());
    server_ = std::make_unique<Server>(
        db_, stores_.Path("config"), db::testing::MigrationsDir("config"), "3905", server_client_);
    ASSERT_TRUE(server_->EnsureMasterController().ok());
  }
  void TearDown() override {
    // The clients first: Forget waits for the handlers that still run (the server's intakes among
    // them), so the server goes only once nothing uses it.
    for (auto* c : {&server_client_, &observer_}) {
      if (*c) {
        (*c)->Disconnect();
        mqtt::Forget(*c);
      }
    }
    server_.reset();
  }

  Status Dial(const std::string& id, std::shared_ptr<mqtt::Client>* out) {
    mqtt::DialOptions o;
    o.address = broker_->address();
    o.client_id = id + "-" + std::to_string(::getpid());
    auto c = mqtt::Dial(o);
    if (c.ok()) *out = *c;
    return c.status();
  }

  RecordingWriter Do(const std::string& method, const std::string& path, const std::string& body) {
    http::Request r;
    r.method = method;
    r.target = path;
    r.path = path;
    r.SetBody(std::make_shared<http::StringBodyReader>(body));
    RecordingWriter w;
    handler_(w, r);
    return w;
  }

  void Publish(const std::string& topic, const std::string& body) {
    ASSERT_TRUE(mqtt::Publish(observer_, topic, body, false).ok());
  }

  std::unique_ptr<testing::MosquittoBroker> broker_;
  db::testing::TempStores stores_{"hwapi_bridge"};
  std::shared_ptr<db::Store> db_;
  std::shared_ptr<mqtt::Client> server_client_, observer_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  Inbox seen_;
};

// The back end's envelope: sorted keys, the given payload text, a UTC time stamp and no trace id.
void ExpectBackendEnvelope(const std::string& body, const std::string& payload) {
  static const std::regex kShape(
      R"re(\{"controllerSerial":"3905","payload":(.*),"schema":"v1","source":"svc_back","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(body, m, kShape)) << body;
  EXPECT_EQ(m[1].str(), payload);
  EXPECT_EQ(body.find("traceId"), std::string::npos);
}

TEST_F(MqttBridgeTest, DataChangesAndServiceCommandsArriveAsPublished) {
  handler_ = server_->Handler();
  RecordingWriter w = Do("POST", "/api/v1/lines",
                         R"({"lineNo":2,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB0"})");
  ASSERT_EQ(w.status(), 201) << w.body();

  auto list = seen_.Wait("FEMO/data_change/3905/line_list_change");
  ASSERT_TRUE(list);
  ExpectBackendEnvelope(*list, R"({"addedLineNos":[2],"removedLineNos":[]})");
  auto item = seen_.Wait("FEMO/data_change/3905/line_item_change");
  ASSERT_TRUE(item);
  auto parsed = json::ParseFirst(*item);
  ASSERT_TRUE(parsed.ok());
  // The payload's own keys are sorted; the line record inside keeps its field order.
  ExpectBackendEnvelope(
      *item, R"({"line":)" + json::Write((*parsed)["payload"]["line"]) + R"(,"lineNo":2})");
  EXPECT_EQ((*parsed)["payload"]["line"].begin().key(), "controllerSerial");
  EXPECT_EQ((*parsed)["payload"]["line"]["port"], "/dev/ttyUSB0");

  // A data change published directly keeps the payload exactly as built.
  server_->PublishDataChange("bindings_change", json::SortedObject({{"removed", Json::array()},
                                                                    {"added", Json::array()}}));
  auto bindings = seen_.Wait("FEMO/data_change/3905/bindings_change");
  ASSERT_TRUE(bindings);
  ExpectBackendEnvelope(*bindings, R"({"added":[],"removed":[]})");

  w = Do("POST", "/api/v1/runtime/services/svc_osdp:2/command",
         R"({"cmdType":" restart ","requestId":" r-7 "})");
  ASSERT_EQ(w.status(), 202) << w.body();
  EXPECT_EQ(w.body(),
            "{\"cmdType\":\"restart\",\"serviceId\":\"svc_osdp:2\",\"status\":\"accepted\"}\n");
  auto cmd = seen_.Wait("FEMO/cmd/3905/service/svc_osdp:2");
  ASSERT_TRUE(cmd);
  ExpectBackendEnvelope(*cmd, R"({"cmdType":"restart","requestId":"r-7"})");
}

TEST_F(MqttBridgeTest, InboundReportsAndResultsAreRoutedByTheBridge) {
  Inbox replaced, detected;
  server_->SetDeviceReplacedHandler(
      [&](const std::string& t, const std::string& p) { replaced.Add(t, p); });
  server_->SetDevicesDetectedHandler(
      [&](const std::string& t, const std::string& p) { detected.Add(t, p); });
  TestWaiter cmd, discover, late;
  server_->RegisterCmdWaiter("t-1", cmd.w);
  server_->RegisterCmdWaiter("t-2", late.w);
  server_->RegisterDiscoverWaiter("r-1", discover.w);
  server_->StartMQTT();

  // Reports of another controller are not ours; ours reach device management byte for byte.
  Publish("FEMO/dev_replace/4000", R"({"payload":{"deviceId":1}})");
  const std::string rep =
      R"({"schema":"v1","controllerSerial":"3905","payload":{"deviceId":5,"passport":{}}})";
  Publish("FEMO/dev_replace/3905", rep);
  const std::string det = R"({"schema":"v1","payload":{"lineNo":1,"devices":[]}})";
  Publish("FEMO/dev_detected/3905", det);
  EXPECT_EQ(replaced.Wait("FEMO/dev_replace/3905"), rep);
  EXPECT_EQ(detected.Wait("FEMO/dev_detected/3905"), det);

  // A device result is routed by its trace id (here the envelope's), not by the topic's device.
  Publish("FEMO/cmd_result/3905/dev/99",
          R"({"traceId":" t-1 ","payload":{"deviceId":5,"status":"ok"}})");
  auto res = cmd.Wait();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["traceId"], "t-1");
  EXPECT_EQ((*res)["deviceId"], 5);

  // An envelope without payload wakes nobody; the valid result that follows is the one kept.
  Publish("FEMO/cmd_result/3905/dev/5", R"({"traceId":"t-2"})");
  Publish("FEMO/cmd_result/3905/dev/5", R"({"payload":{"traceId":"t-2","status":"done"}})");
  res = late.Wait();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["status"], "done");

  Publish("FEMO/cmd_result/3905/discover/any",
          R"({"payload":{"requestId":"r-1","status":"done"}})");
  res = discover.Wait();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["candidates"], Json::array());

  for (const auto& [topic, body] : replaced.All()) EXPECT_EQ(topic, "FEMO/dev_replace/3905");
}

// The command exchange over the broker: a responder in the place of the field service answers the
// address change on the result topic with the command's trace id, and the HTTP answer carries it.
TEST_F(MqttBridgeTest, AddressChangeResultComesBackThroughTheBroker) {
  handler_ = server_->Handler();
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":1,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB0"})")
                .status(),
            201);
  ASSERT_EQ(Do("POST", "/api/v1/devices", R"({"deviceId":5,"lineNo":1,"osdpAddr":2})").status(),
            201);
  server_->StartMQTT();
  ASSERT_TRUE(
      mqtt::Subscribe(observer_, "FEMO/cmd/3905/dev/+",
                      [this](const std::string& t, const std::string& p) {
                        auto env = json::ParseFirst(p);
                        if (!env.ok()) return;
                        Json result =
                            json::FromMap({{"cmdType", (*env)["payload"]["cmdType"]},
                                           {"componentType", "device"},
                                           {"deviceId", 5},
                                           {"lineNo", 1},
                                           {"newAddress", (*env)["payload"]["params"]["osdpAddr"]},
                                           {"oldAddress", 2},
                                           {"status", "ok"}});
                        std::string body =
                            mqtt::BuildEnvelope({.controller_serial = "3905",
                                                 .source = "svc_osdp",
                                                 .trace_id = (*env)["traceId"].get<std::string>(),
                                                 .payload = result});
                        (void)mqtt::Publish(observer_, "FEMO/cmd_result/3905/dev/5", body, false);
                      })
          .ok());
  // The results subscription of the server is made before the command goes out.
  RecordingWriter w =
      Do("POST", "/api/v1/devices/5/change-address", R"({"lineNo":1,"osdpAddr":7})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.JSON()["newAddress"], 7);
  EXPECT_EQ(w.JSON()["oldAddress"], 2);
  auto patch = seen_.Wait("FEMO/data_change/3905/dev_runtime_patch");
  ASSERT_TRUE(patch);
  EXPECT_EQ(json::ParseFirst(*patch).value()["payload"]["newOsdpAddr"], 7);
}

// Without a handler of the host, the store's own intakes take the reports: a detected device is
// stored waiting for acceptance and announced, a replaced reader's first identity is applied.
TEST_F(MqttBridgeTest, ReportsWithoutHandlerGoToTheIntakes) {
  server_->StartMQTT();
  Publish(
      "FEMO/dev_detected/3905",
      R"({"schema":"v1","controllerSerial":"3905","payload":{"lineNo":1,"mode":"free_scan","devices":[{"osdpAddr":5}]}})");
  auto list = seen_.Wait("FEMO/data_change/3905/dev_list_change");
  ASSERT_TRUE(list);
  Json added = json::ParseFirst(*list).value()["payload"]["addedDeviceIds"];
  ASSERT_EQ(added.size(), 1u);
  const int64_t id = added[0].get<int64_t>();
  auto d = GetDevice(*db_, id);
  ASSERT_TRUE(d.ok() && *d);
  EXPECT_EQ((*d)->state, "new");
  Publish(
      "FEMO/dev_replace/3905",
      R"({"schema":"v1","payload":{"deviceId":)" + std::to_string(id) +
          R"(,"passport":{"vendorCode":10570765,"model":7},"capabilities":{"readersCount":1}}})");
  // The applied identity is announced with the record.
  bool applied = false;
  for (int i = 0; i < 100 && !applied; ++i) {
    for (const auto& [t, p] : seen_.All()) {
      if (t != "FEMO/data_change/3905/dev_list_item_change") continue;
      Json dev = json::ParseFirst(p).value()["payload"]["device"];
      if (dev.value("pidModel", Json()) == 7) applied = true;
    }
    if (!applied) seen_.WaitFor(100ms);
  }
  EXPECT_TRUE(applied);
}

// A line whose state reports a running scan or baud repair is not changed or deleted: the change
// would restart the OSDP service and end the operation without a word to its operator. Once the
// state reports the operation over, the edit goes through.
TEST_F(MqttBridgeTest, ALineIsNotChangedWhileAMaintenanceOperationRunsOnIt) {
  handler_ = server_->Handler();
  server_->StartMQTT();
  ASSERT_EQ(Do("POST", "/api/v1/lines",
               R"({"lineNo":2,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB0"})")
                .status(),
            201);
  Publish("FEMO/state/3905/line/effective/2",
          R"({"schema":"v1","controllerSerial":"3905","payload":{"lineNo":2,"lineOperation":)"
          R"({"active":true,"inProgress":true,"kind":"fix_baud","lineNo":2}}})");
  // The edit's answer once the state has come (or the last one after 10 s).
  auto edit_until = [&](int want) {
    std::pair<int, std::string> last;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      RecordingWriter w = Do("PUT", "/api/v1/lines/3905/2", R"({"baudrate":19200})");
      last = {w.status(), w.body()};
      if (w.status() == want) break;
      seen_.WaitFor(100ms);
    }
    return last;
  };
  auto busy = edit_until(409);
  ASSERT_EQ(busy.first, 409) << busy.second;
  EXPECT_EQ(json::ParseFirst(busy.second).value()["error"],
            "line 2 is busy with fix_baud; wait until it ends or cancel it, then change the line");
  EXPECT_EQ(Do("DELETE", "/api/v1/lines/3905/2", "").status(), 409);
  Publish("FEMO/state/3905/line/effective/2",
          R"({"schema":"v1","controllerSerial":"3905","payload":{"lineNo":2}})");
  auto done = edit_until(200);
  EXPECT_EQ(done.first, 200) << done.second;
}

}  // namespace
}  // namespace acs::hwapi
