// Test helper: a transport event sink that records what a port raises.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp::testing {

// Each method takes the lock itself and none calls another, so a port can add events on one thread
// while a test reads them on another.
struct SinkLog {
  Mutex mu;
  std::vector<TransportEvent> events GUARDED_BY(mu);
  void Add(const TransportEvent& e) {
    MutexLock l(mu);
    events.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can walk it while more events are being
  // added.
  std::vector<TransportEvent> All() {
    MutexLock l(mu);
    return events;
  }
  int Count(const std::string& status) {
    MutexLock l(mu);
    int n = 0;
    for (const auto& e : events) n += e.status == status;
    return n;
  }
  std::optional<TransportEvent> Last(const std::string& status) {
    MutexLock l(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->status == status) return *it;
    }
    return std::nullopt;
  }
};

}  // namespace acs::osdpsvc::osdp::testing
