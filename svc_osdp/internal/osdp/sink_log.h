// Test helper: a transport event sink that records what a port raises.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpline::testing {

struct SinkLog {
  std::mutex mu;
  std::vector<TransportEvent> events;
  void Add(const TransportEvent& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  }
  std::vector<TransportEvent> All() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  int Count(const std::string& status) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const auto& e : events) n += e.status == status;
    return n;
  }
  std::optional<TransportEvent> Last(const std::string& status) {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->status == status) return *it;
    }
    return std::nullopt;
  }
};

}  // namespace acs::osdpline::testing
