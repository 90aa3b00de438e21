/*
 * Collects what an MQTT subscription delivers and hands it to a test on request. The
 * subscription's handler appends each raw message to one list under a mutex and wakes the waiters.
 * Readers scan that list from the start under the same mutex, parsing payloads only then, so a
 * message that came before the call counts too.
 */
#include "common/testing/mqtt_inbox.h"

#include "common/json/json.h"

namespace acs::testing {

// client_ is null when Start was never called or its dial failed. The subscribed handler captures
// this, hence the disconnect before the members go away.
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
  // Stored before subscribing, so the destructor disconnects the client even if Subscribe fails.
  client_ = *c;
  return mqtt::Subscribe(client_, filter,
                         [this](const std::string& t, const std::string& p) { Add(t, p); });
}

void MqttInbox::Add(const std::string& topic, const std::string& payload) {
  MutexLock lock(mu_);
  items_.emplace_back(topic, payload);
  cv_.NotifyAll();
}

// Topics are compared for equality, so wildcards do not work here. Payloads that do not parse are
// skipped without counting, and an empty pred accepts every parsed message.
std::vector<json::Json> MqttInbox::MatchingLocked(const std::string& topic,
                                                  const Predicate& pred) const {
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
  MutexLock lock(mu_);
  // One fixed deadline for the whole call: wake-ups by messages that do not match do not extend
  // it.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<json::Json> out = MatchingLocked(topic, pred);
  while (out.size() < n) {
    const bool woken = cv_.WaitUntil(mu_, until);
    // Scanned again even after a time-out, so a message that arrived just at the deadline is still
    // returned.
    out = MatchingLocked(topic, pred);
    if (!woken) break;
  }
  // A message that repeats (a state published again, a retried answer) may have arrived more
  // than `n` times by now; the caller asked for the first `n`.
  if (out.size() > n) out.resize(n);
  return out;
}

std::vector<json::Json> MqttInbox::Seen(const std::string& topic, const Predicate& pred) {
  MutexLock lock(mu_);
  return MatchingLocked(topic, pred);
}

std::vector<std::pair<std::string, std::string>> MqttInbox::All() {
  MutexLock lock(mu_);
  return items_;
}

}  // namespace acs::testing
