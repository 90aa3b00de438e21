// MqttRoundTrip: the bare MQTT round trip that the benches of the installation print beside their
// figures. One client dials the broker as the supervisor's observer and subscribes to a topic of
// its own; One() publishes a message carrying its own number and waits until that message comes
// back, and keeps the time. Watch() lets the same client also note when messages on other topics
// pass the broker. One() is called from one thread at a time.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "tests/support/supervisor_process.h"

namespace acs::bench {

class MqttRoundTrip {
 public:
  using Clock = std::chrono::steady_clock;

  // `name` makes the client id and the topic of this process's own.
  MqttRoundTrip(const std::string& address, const std::string& password, const std::string& name)
      : topic_("bench/" + name + "/" + std::to_string(::getpid())) {
    mqtt::DialOptions dial;
    dial.address = address;
    dial.username = testing::SupervisorProcess::kObserver;
    dial.password = password;
    dial.client_id = name + "-" + std::to_string(::getpid());
    auto client = mqtt::Dial(dial);
    if (!client.ok()) {
      std::fprintf(stderr, "mqtt: %s\n", client.status().message().c_str());
      return;
    }
    client_ = std::move(*client);
    Status sub = mqtt::Subscribe(client_, topic_, [this](const std::string&, const std::string& p) {
      {
        MutexLock lock(mu_);
        last_ = p;
      }
      cv_.NotifyAll();
    });
    if (!sub.ok()) {
      std::fprintf(stderr, "subscribe: %s\n", sub.message().c_str());
      return;
    }
    ok_ = true;
    // The subscription is in place once a message of our own comes back.
    for (int i = 0; i < 50 && !One(std::chrono::milliseconds(200)); ++i) {
    }
    times_.clear();
  }
  ~MqttRoundTrip() {
    if (client_) mqtt::Close(client_);
  }
  MqttRoundTrip(const MqttRoundTrip&) = delete;
  MqttRoundTrip& operator=(const MqttRoundTrip&) = delete;

  bool ok() const { return ok_; }

  // One round trip; its time in milliseconds is kept in times() when it came back within `limit`.
  bool One(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!ok_) return false;
    const std::string mine = std::to_string(++sent_);
    const auto t0 = Clock::now();
    if (!mqtt::Publish(client_, topic_, mine, false).ok()) return false;
    const auto deadline = t0 + limit;
    {
      MutexLock lock(mu_);
      while (last_ != mine) {
        if (!cv_.WaitUntil(mu_, deadline) && last_ != mine) return false;
      }
    }
    times_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return true;
  }
  const std::vector<double>& times() const { return times_; }

  // Notes the time at which each message on `filter` passes the broker.
  bool Watch(const std::string& filter) {
    return mqtt::Subscribe(client_, filter,
                           [this](const std::string& topic, const std::string&) {
                             MutexLock lock(mu_);
                             seen_.push_back({topic, Clock::now()});
                           })
        .ok();
  }
  // When the first message on a topic that starts with `prefix` passed at or after `from`.
  std::optional<Clock::time_point> Seen(const std::string& prefix, Clock::time_point from) {
    MutexLock lock(mu_);
    for (const auto& [topic, at] : seen_) {
      if (at >= from && topic.starts_with(prefix)) return at;
    }
    return std::nullopt;
  }

 private:
  bool ok_ = false;
  std::shared_ptr<mqtt::Client> client_;
  const std::string topic_;
  int sent_ = 0;
  std::vector<double> times_;
  Mutex mu_;
  CondVar cv_;
  std::string last_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, Clock::time_point>> seen_ GUARDED_BY(mu_);
};

}  // namespace acs::bench
