// Publication: the runtime state's one way out to the broker, and the order of the line states
// against the terminal ones at shutdown: a line state is published with the order lock shared and
// only while the service is not shutting down; the terminal states take it exclusively after
// setting the shutting-down flag, so none follows them.
//
// Threads: any. order_mu_ (shared) is the one lock held while publishing; it is taken before
// every other lock of the runtime state (a line-state publication reads them one at a time).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

// Publishes one message without waiting for the broker to take it; set exactly when the process
// has an MQTT client.
using PublishFn =
    std::function<Status(const std::string& topic, const std::string& payload, bool retained)>;

class Publication {
 public:
  explicit Publication(PublishFn fn) : fn_(std::move(fn)) {}
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  bool HasTransport() const { return static_cast<bool>(fn_); }
  // Ok without a transport.
  Status Publish(const std::string& topic, const std::string& payload, bool retained) const {
    if (!fn_) return Status::Ok();
    return fn_(topic, payload, retained);
  }
  void SetShuttingDown() { shutting_down_.store(true); }
  bool ShuttingDown() const { return shutting_down_.load(); }

  // Runs `publish` (one line-state publication) with the order lock shared, unless the service is
  // shutting down.
  template <typename F>
  void LineState(F&& publish) {
    ReaderMutexLock order(order_mu_);
    if (ShuttingDown()) return;
    publish();
  }
  // Waits for the line-state publications under way, sets the shutting-down flag and runs
  // `publish` (the terminal states) with the order lock exclusive.
  template <typename F>
  void Terminal(F&& publish) {
    WriterMutexLock order(order_mu_);
    SetShuttingDown();
    publish();
  }

 private:
  const PublishFn fn_;
  std::atomic<bool> shutting_down_{false};
  mutable SharedMutex order_mu_;
};

}  // namespace acs::osdpsvc::service
