// What the behaviour-service benches share: the doors they configure, the cards they read, the
// service started in the bench's own process against a broker and a stand-in back end, the two
// MQTT clients that publish cards and watch the commands, and the catcher of the messages that
// come back.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/service.h"

namespace acs::bench {

// The card code of a person: eight hex digits.
inline std::string BehaviorCard(int person) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", person);
  return buf;
}

// The configuration slice of `doors` doors (1..doors), each with a reader (device = door, entry)
// and a relay (output 1 of the same device).
inline json::Json DoorsConfigSlice(int doors) {
  using json::Json;
  Json aos = Json::array(), comps = Json::array(), binds = Json::array();
  for (int ao = 1; ao <= doors; ++ao) {
    aos.push_back({{"accessObjectId", ao}, {"type", "door"}, {"name", "D"}, {"enabled", true}});
    comps.push_back({{"accessObjectId", ao},
                     {"componentType", "reader"},
                     {"componentAccObjNo", 0},
                     {"props", {{"direction", "in"}}}});
    comps.push_back({{"accessObjectId", ao}, {"componentType", "relay"}, {"componentAccObjNo", 0}});
    binds.push_back({{"deviceId", ao},
                     {"componentType", "reader"},
                     {"componentDevNo", 0},
                     {"accessObjectId", ao},
                     {"componentAccObjNo", 0}});
    binds.push_back({{"deviceId", ao},
                     {"componentType", "relay"},
                     {"componentDevNo", 1},
                     {"accessObjectId", ao},
                     {"componentAccObjNo", 0}});
  }
  return {{"controllerSerial", "C1"},
          {"accessObjects", aos},
          {"accessObjectComponents", comps},
          {"bindings", binds},
          {"accessObjectTags", Json::array()}};
}

// A card read at door 1's reader, as the OSDP service publishes it.
inline std::string CardReadAtDoorOne(int person) {
  return fieldsvc::MarshalEnvelope("C1", "svc_osdp",
                                   json::Json{{"accessObjectId", 1},
                                              {"eventType", "card_read"},
                                              {"componentAccObjNo", 0},
                                              {"data", {{"cardCode", BehaviorCard(person)}}}});
}

// The request id of a device command ("" when it has none).
inline std::string RequestIdOf(const std::string& payload) {
  auto m = json::Parse(payload);
  if (!m.ok() || !m->is_object() || !m->contains("payload")) return "";
  const json::Json& p = (*m)["payload"];
  return p.contains("requestId") && p["requestId"].is_string() ? p["requestId"].get<std::string>()
                                                               : "";
}

// Counts the messages a filter receives and remembers the arrival of the ones a key names.
class MessageCatcher {
 public:
  using Clock = std::chrono::steady_clock;
  void Got(const std::string& key = "") {
    MutexLock l(mu_);
    ++n_;
    if (!key.empty()) at_[key] = Clock::now();
    cv_.NotifyAll();
  }
  bool WaitBeyond(int seen, std::chrono::milliseconds limit) {
    MutexLock l(mu_);
    const auto until = Clock::now() + limit;
    while (n_ <= seen && cv_.WaitUntil(mu_, until)) {
    }
    return n_ > seen;
  }
  std::optional<Clock::time_point> WaitKey(const std::string& key,
                                           std::chrono::milliseconds limit) {
    MutexLock l(mu_);
    const auto until = Clock::now() + limit;
    while (at_.count(key) == 0 && cv_.WaitUntil(mu_, until)) {
    }
    if (at_.count(key) == 0) return std::nullopt;
    return at_[key];
  }
  int Count() {
    MutexLock l(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Clock::time_point> at_ GUARDED_BY(mu_);
};

// Counts on `catcher` the relay commands ("set_output") sent to device 1, each under its request
// id.
inline void CatchRelayCommands(const std::shared_ptr<mqtt::Client>& sub, MessageCatcher& catcher) {
  mqtt::Subscribe(sub, "FEMO/cmd/C1/dev/1", [&catcher](const std::string&, const std::string& p) {
    if (p.find("set_output") != std::string::npos) catcher.Got(RequestIdOf(p));
  }).IgnoreError();
}

// The behaviour service of controller "C1" running in this process, on the broker at
// `broker_addr` and the back end at `back_addr` ("host:port"), until Stop or destruction.
class RunningBehavior {
 public:
  bool Start(const std::string& broker_addr, const std::string& back_addr,
             const std::string& client_id) {
    behavior::engine::Config cfg;
    cfg.controller_serial = "C1";
    cfg.mqtt_location = broker_addr;
    cfg.gateway_base_url = "http://" + back_addr;
    cfg.reload_poll_sec = 3600;
    fieldsvc::DialSettings dial;
    dial.address = broker_addr;
    dial.client_id = client_id;
    dial.will = behavior::engine::Service::LastWill(cfg);
    auto client = fieldsvc::DialWithWill(dial);
    if (!client.ok()) return false;
    service_ = std::make_unique<behavior::engine::Service>(cfg, *client);
    run_ = std::thread([this] { service_->Run(cancel_.token()).IgnoreError(); });
    return true;
  }
  behavior::engine::Service& service() { return *service_; }
  void Stop() {
    cancel_.Cancel();
    if (run_.joinable()) run_.join();
    service_.reset();
  }
  ~RunningBehavior() { Stop(); }

 private:
  CancelSource cancel_;
  std::unique_ptr<behavior::engine::Service> service_;
  std::thread run_;
};

// Two clients on a broker: one publishes (cards, notices), the other subscribes.
struct MqttPair {
  bool Dial(const std::string& broker_addr, const std::string& prefix) {
    mqtt::DialOptions po;
    po.address = broker_addr;
    po.client_id = prefix + "-pub";
    auto p = mqtt::Dial(po);
    po.client_id = prefix + "-sub";
    auto s = mqtt::Dial(po);
    if (!p.ok() || !s.ok()) return false;
    pub = *p;
    sub = *s;
    return true;
  }
  // Before what the subscriptions' handlers use goes away.
  void Close() {
    if (pub) mqtt::Close(pub);
    if (sub) mqtt::Close(sub);
    pub.reset();
    sub.reset();
  }
  ~MqttPair() { Close(); }
  std::shared_ptr<mqtt::Client> pub, sub;
};

}  // namespace acs::bench
