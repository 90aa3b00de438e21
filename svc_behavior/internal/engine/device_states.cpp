/*
 * Keeps the last state noted for each device in memory and answers reads from it under one mutex.
 * Messages flow from the subscription through Note into two maps that are changed together. Read
 * sleeps on a condition variable, signalled by Note and by cancellation, until the deadline that a
 * successful Subscribe sets; before that, a read of any device is an error.
 */
#include "svc_behavior/internal/engine/device_states.h"

#include "common/mqtt/topics.h"

namespace acs::behavior::engine {

DeviceStateBook::DeviceStateBook(std::chrono::milliseconds window) : window_(window) {}

Status DeviceStateBook::Subscribe(const std::shared_ptr<mqtt::Client>& client,
                                  const std::string& serial, mqtt::MessageHandler also) {
  {
    MutexLock lock(mu_);
    client_ = client;
  }
  // Called without mu_, which Note takes for each message. If it fails, settled_at_ stays unset
  // and reads keep answering "not subscribed".
  Status st = mqtt::Subscribe(
      client, mqtt::topics::DeviceStateFilter(serial),
      [this, also = std::move(also)](const std::string& topic, const std::string& payload) {
        Note(topic, payload);
        if (also) also(topic, payload);
      });
  if (!st.ok()) return st;
  MutexLock lock(mu_);
  // The broker sends the retained states right after its answer to the subscription.
  settled_at_ = std::chrono::steady_clock::now() + window_;
  return Status::Ok();
}

void DeviceStateBook::Note(const std::string& topic, const std::string& payload) {
  MutexLock lock(mu_);
  // An empty payload carries no device id, so the device is found by the topic its state came on.
  if (payload.empty()) {
    for (auto it = topic_of_.begin(); it != topic_of_.end(); ++it) {
      if (it->second != topic) continue;
      states_.erase(it->first);
      topic_of_.erase(it);
      break;
    }
    return;
  }
  auto parsed = runtime::ParseEffectiveDeviceStateMessage(topic, payload);
  if (!parsed) return;
  states_[parsed->device_id] = std::move(parsed->state);
  topic_of_[parsed->device_id] = topic;
  cv_.NotifyAll();
}

std::map<int64_t, runtime::EffectiveDeviceState> DeviceStateBook::All() {
  MutexLock lock(mu_);
  return states_;
}

Result<std::map<int64_t, runtime::EffectiveDeviceState>> DeviceStateBook::Read(
    const CancelToken& cancel, const std::string&, const std::set<int64_t>& devices) {
  std::map<int64_t, runtime::EffectiveDeviceState> out;
  if (devices.empty()) return out;
  std::shared_ptr<mqtt::Client> client;
  std::optional<std::chrono::steady_clock::time_point> settled_at;
  {
    MutexLock lock(mu_);
    client = client_;
    settled_at = settled_at_;
  }
  if (!client || !settled_at) return UnavailableError("device states not subscribed");
  if (!client->IsConnected()) return UnavailableError("mqtt not connected: device states unknown");
  bool cancelled = false;
  // Registered before mu_ is taken, because the callback locks it too; declared first, it is also
  // destroyed after the lock is released.
  CancelRegistration wake(cancel, [&] {
    MutexLock lock(mu_);
    cancelled = true;
    cv_.NotifyAll();
  });
  MutexLock lock(mu_);
  for (;;) {
    bool all_seen = true;
    for (int64_t d : devices) all_seen = all_seen && states_.count(d) > 0;
    if (cancelled || all_seen || std::chrono::steady_clock::now() >= *settled_at) break;
    cv_.WaitUntil(mu_, *settled_at);
  }
  if (cancelled) return CancelledError("context canceled");
  // Devices still unseen at the deadline are left out of the result, not reported as an error.
  for (int64_t d : devices)
    if (auto it = states_.find(d); it != states_.end()) out[d] = it->second;
  return out;
}

}  // namespace acs::behavior::engine
