#include "common/testing/mqtt_inbox.h"

#include "common/json/json.h"

namespace acs::testing {

MqttInbox::~MqttInbox() {
  if (client_) {
    client_->Disconnect();
    mqtt::Forget(client_);
  }
}

Status MqttInbox::Start(const std::string& address, const std::string& client_id,
                        const std::string& filter, const std::string& username,
                        const std::string& password) {
  mqtt::DialOptions o;
  o.address = address;
  o.client_id = client_id;
  o.username = username;
  o.password = password;
  o.retry_interval = std::chrono::milliseconds(100);  // a restarted broker is joined at once
  Result<std::shared_ptr<mqtt::Client>> c = mqtt::Dial(o);
  if (!c.ok()) return c.status();
  client_ = *c;
  return mqtt::Subscribe(client_, filter, [this](const std::string& t, const std::string& p) { Add(t, p); });
}

void MqttInbox::Add(const std::string& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.emplace_back(topic, payload);
  cv_.notify_all();
}

std::vector<json::Json> MqttInbox::MatchingLocked(const std::string& topic, const Predicate& pred) const {
  std::vector<json::Json> out;
  for (const auto& [t, p] : items_) {
    if (t != topic) continue;
    Result<json::Json> j = json::ParseFirst(p);
    if (j.ok() && (!pred || pred(*j))) out.push_back(*j);
  }
  return out;
}

std::vector<json::Json> MqttInbox::Wait(const std::string& topic, size_t n, const Predicate& pred,
                                        std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<json::Json> out;
  cv_.wait_for(lock, limit, [&] {
    out = MatchingLocked(topic, pred);
    return out.size() >= n;
  });
  return out;
}

std::vector<json::Json> MqttInbox::Seen(const std::string& topic, const Predicate& pred) {
  std::lock_guard<std::mutex> lock(mu_);
  return MatchingLocked(topic, pred);
}

std::vector<std::pair<std::string, std::string>> MqttInbox::All() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

}  // namespace acs::testing
