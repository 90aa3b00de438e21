// The live-stream hub: every stored event (and every live-only record of the ingest) is offered to
// each subscribed stream client without waiting. Each client has a queue of 128 records; a client
// whose queue is full loses the records broadcast meanwhile and receives later ones once it reads
// again. A record is serialised once and the bytes are shared by all clients.
//
// Thread-safe; Broadcast never blocks beyond the short hub mutex (the fan-out of common/sse).
#pragma once

#include <memory>
#include <string>

#include "common/sse/sse.h"
#include "svc_back/internal/journalapi/event_record.h"

namespace acs::journalapi {

struct HubMessage {
  std::shared_ptr<const JournalEvent> event;  // the record, for per-client filtering
  std::shared_ptr<const std::string> json;    // its serialised form, sent as is
};

using HubQueue = sse::Conn<HubMessage>;

class Hub {
 public:
  static constexpr size_t kClientBuffer = sse::kClientQueueItems;

  std::shared_ptr<HubQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<HubQueue>& q);
  void Broadcast(const HubMessage& msg) { clients_.Broadcast(msg); }
  size_t ClientCount() const { return clients_.ClientCount(); }

 private:
  sse::Hub<HubMessage> clients_;
};

}  // namespace acs::journalapi
