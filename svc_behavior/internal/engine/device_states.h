// The latest effective state of every device of the controller, kept from the service's own
// broker client. `Subscribe` registers the device-state topics once, beside the service's own
// handler of the same filter; every message is noted: the retained states the broker sends at
// the subscription (and again after every reconnection) and each live state after them. An empty
// retained message (a cleared state) forgets its device. A baseline read at a reload answers from
// what is kept, at once, with no connection or subscription of its own; only within one window
// after the subscription, while the retained states may still be arriving, does it wait for
// devices it has not seen, at most until that window ends.
//
// Thread-safe: messages are noted on the client's delivery tasks, reads come from the run loop.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/host.h"

namespace acs::behavior::engine {

class DeviceStateBook : public runtime::RetainedStateReader {
 public:
  explicit DeviceStateBook(std::chrono::milliseconds window = std::chrono::milliseconds(350));

  // Subscribes the device-state topics of `serial` on `client`; every message is noted and then
  // handed to `also` (when set). Call once.
  Status Subscribe(const std::shared_ptr<mqtt::Client>& client, const std::string& serial,
                   mqtt::MessageHandler also);
  // One message of a device-state topic.
  void Note(const std::string& topic, const std::string& payload);
  // Every device's kept state.
  std::map<int64_t, runtime::EffectiveDeviceState> All();

  // The kept states of `devices`. Without a subscription, or while the client is not connected,
  // the states are not known: an error. Cancellation returns kCancelled.
  Result<std::map<int64_t, runtime::EffectiveDeviceState>> Read(
      const CancelToken& cancel, const std::string& controller_serial,
      const std::set<int64_t>& devices) override;

 private:
  const std::chrono::milliseconds window_;

  Mutex mu_;
  CondVar cv_;  // a state was noted, or a read was cancelled
  std::shared_ptr<mqtt::Client> client_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> settled_at_
      GUARDED_BY(mu_);  // the subscription's window ends
  std::map<int64_t, runtime::EffectiveDeviceState> states_ GUARDED_BY(mu_);
  std::map<int64_t, std::string> topic_of_ GUARDED_BY(mu_);  // the topic of each kept state
};

}  // namespace acs::behavior::engine
