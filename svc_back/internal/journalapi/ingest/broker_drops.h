// BrokerDrops: journals a gap when the broker reports that it dropped messages.
//
// The broker keeps the journal's events for the back end's persistent session only up to its queue
// bound; what it drops beyond it never reaches the ingest. It counts such messages since its own
// start and publishes the count ("$SYS/broker/publish/messages/dropped", retained, whenever it
// changes) beside its uptime ("$SYS/broker/uptime", "<n> seconds"). Whenever the count is above
// what the journal has already recorded for the same broker run, one "journal.ingest_gap" event
// (an alarm) records the difference, the count and when that broker started; the latest such event
// is where a new start of the back end takes up the count. A broker run is told by its start time
// (now less its uptime, within a minute); after a restart its count begins at zero. An event the
// journal cannot store is tried again at the next report.
//
// Threads: the reports arrive on MQTT delivery tasks; one mutex guards the state, never held over
// the append.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::mqtt {
class Client;
}  // namespace acs::mqtt

namespace acs::journalapi::ingest {

inline constexpr std::string_view kBrokerDroppedTopic = "$SYS/broker/publish/messages/dropped";
inline constexpr std::string_view kBrokerUptimeTopic = "$SYS/broker/uptime";

class BrokerDrops : public std::enable_shared_from_this<BrokerDrops> {
 public:
  using Clock = std::chrono::system_clock;
  explicit BrokerDrops(Server& journal) : journal_(journal) {}

  // Subscribes the two reports on `client` (nothing without one); a failure is logged. The
  // handlers hold this object; the journal server must outlive the client's deliveries.
  void Watch(const std::shared_ptr<mqtt::Client>& client);

  // One report, at `now` (the handlers and tests call these).
  void OnDropped(std::string_view payload, Clock::time_point now = Clock::now()) EXCLUDES(mu_);
  void OnUptime(std::string_view payload, Clock::time_point now = Clock::now()) EXCLUDES(mu_);

 private:
  struct Recorded {
    std::optional<Clock::time_point> broker_started;
    int64_t total = 0;
  };
  // Journals what the latest reports show beyond the record; the append runs outside the lock.
  void Evaluate() EXCLUDES(mu_);
  // The latest gap event's record (none: nothing recorded).
  Recorded LoadRecorded() const;

  Server& journal_;
  Mutex mu_;
  std::optional<int64_t> total_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> broker_started_ GUARDED_BY(mu_);
  std::optional<Recorded> recorded_ GUARDED_BY(mu_);
  bool appending_ GUARDED_BY(mu_) = false;
};

}  // namespace acs::journalapi::ingest
