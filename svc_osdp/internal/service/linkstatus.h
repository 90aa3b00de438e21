// The line's link as this process knows it: TransportStatus, the last report of the primary
// transport (its port or adapter connection), and LineReceipts, when each line last received
// anything.
//
// Threads: any. Each has its own lock (shared), held only to read or write its members and never
// with another lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/json/json.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

class TransportStatus {
 public:
  // A report of the transport (texts trimmed here); `details`: an object, else null.
  void Observe(const std::string& transport, const std::string& target, const std::string& status,
               const std::string& cause, json::Json details);
  // The line answered at its speed: the transport is connected.
  void MarkConnected();
  // "available", "status", and "type", "target", "cause" when known, with the details' members.
  json::Json Details() const;
  // Whether the transport counts as available: reported connected, or (`has_transport`) never
  // reported anything.
  bool Available(bool has_transport) const;

 private:
  mutable SharedMutex mu_;
  bool available_ GUARDED_BY(mu_) = true;
  std::string type_ GUARDED_BY(mu_), target_ GUARDED_BY(mu_), state_ GUARDED_BY(mu_) = "connected",
                                                                     cause_ GUARDED_BY(mu_);
  json::Json details_ GUARDED_BY(mu_);
};

class LineReceipts {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Something arrived on the line (both lines of a pair: they share the port).
  void Mark(int64_t line_a, int64_t line_b, TimePoint now);
  TimePoint LastAt(int64_t line) const;
  // Whether any line received within `d` before `now`.
  bool AnyWithin(std::chrono::milliseconds d, TimePoint now) const;

 private:
  mutable SharedMutex mu_;
  std::map<int64_t, TimePoint> last_rx_ GUARDED_BY(mu_);
};

}  // namespace acs::osdpsvc::service
