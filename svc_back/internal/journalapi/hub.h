// The live-stream hub: every stored event (and every live-only record of the ingest) is offered to
// each subscribed stream client without waiting. Each client has a queue of 128 records; a client
// whose queue is full loses the records broadcast meanwhile and receives later ones once it reads
// again. A record is serialised once and the bytes are shared by all clients.
//
// Thread-safe; Broadcast never blocks beyond the short hub mutex.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "common/sync/bounded_queue.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/journalapi/event_record.h"

namespace acs::journal {

struct HubMessage {
  std::shared_ptr<const JournalEvent> event;  // the record, for per-client filtering
  std::shared_ptr<const std::string> json;    // its serialised form, sent as is
};

using HubQueue = BoundedQueue<HubMessage>;

class Hub {
 public:
  static constexpr size_t kClientBuffer = 128;

  std::shared_ptr<HubQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<HubQueue>& q);
  void Broadcast(const HubMessage& msg);
  size_t ClientCount() const;

 private:
  mutable Mutex mu_;
  std::set<std::shared_ptr<HubQueue>> clients_ GUARDED_BY(mu_);
};

}  // namespace acs::journal
