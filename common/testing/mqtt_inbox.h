// MqttInbox: an observer client for end-to-end tests that records every message seen on a topic
// filter of a real broker and lets a test wait for the ones it expects.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::testing {

class MqttInbox {
 public:
  using Predicate = std::function<bool(const json::Json&)>;

  MqttInbox() = default;
  ~MqttInbox();
  MqttInbox(const MqttInbox&) = delete;
  MqttInbox& operator=(const MqttInbox&) = delete;

  // Connects as `client_id` to the broker at `address` (signed in as `username` when it is not
  // empty) and subscribes to `filter`.
  Status Start(const std::string& address, const std::string& client_id,
               const std::string& filter = "FEMO/#", const std::string& username = "",
               const std::string& password = "");

  // Waits up to `limit` until `n` messages on `topic` whose parsed body satisfies `pred` have
  // arrived; returns the first `n` of them in arrival order (fewer on time-out). Use Seen after
  // the fact to check that no more than `n` came.
  std::vector<json::Json> Wait(const std::string& topic, size_t n, const Predicate& pred = nullptr,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The matching messages that have arrived so far, without waiting.
  std::vector<json::Json> Seen(const std::string& topic, const Predicate& pred = nullptr);
  // Every (topic, raw payload) seen so far, in arrival order.
  std::vector<std::pair<std::string, std::string>> All();

 private:
  void Add(const std::string& topic, const std::string& payload);
  std::vector<json::Json> MatchingLocked(const std::string& topic, const Predicate& pred) const
      REQUIRES(mu_);

  std::shared_ptr<mqtt::Client> client_;
  Mutex mu_;
  CondVar cv_;
  std::vector<std::pair<std::string, std::string>> items_ GUARDED_BY(mu_);
};

}  // namespace acs::testing
