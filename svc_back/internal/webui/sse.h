// Server-sent event streams: the wire format, the per-connection queues, the fan-out hubs and the
// connection loops of the live streams under "/sse/".
//
// Frames: a frame is a ready message body (bytes), shared between all clients that receive it,
// written as the data lines of common/sse.
//
// Hubs: `SSEHub` offers each frame to every client queue without waiting; a queue that already
// holds 128 frames (kClientQueueFrames) does not get it (the slow client loses it, nobody waits).
// `SSERetainedHub` also keeps the last frame of every MQTT topic for clients that connect later.
//
// Connections: each ServeHTTP serves one browser until the request's cancel token fires (client
// gone or server shutdown) or a write fails (client gone), whichever comes first.
//
// Thread safety: all hub operations may be called from any thread. Each hub has its own locks,
// held only to change or copy its client set and kept frames, never while writing to a network
// connection. A connection's queue has its own lock, held only to push or pop a frame.
//
// The lower-case member names (add, remove, snapshot) and the sse* type names are the ones the
// stream interface of the web application gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/sse/sse.h"
#include "common/sync/mutex.h"

namespace acs::webui {

inline constexpr size_t kClientQueueFrames = sse::kClientQueueItems;

using Frame = std::shared_ptr<const std::string>;

inline Frame MakeFrame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Periods of the timers of a stream connection.
struct StreamTiming {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(15);
  std::chrono::steady_clock::duration clock = std::chrono::seconds(1);
};

// Write one named event with its text to the response (not flushed).
bool WriteSSEEventText(http::ResponseWriter& w, std::string_view event, std::string_view text);

// The queues of one connection (one per stream kind) and its entry in a hub.
using SSEConn = sse::Conn<Frame>;
using SSEClient = sse::Client<Frame>;

// ---- Hubs -------------------------------------------------------------------------------------

// Plain fan-out: frames go to the clients connected at that moment.
class SSEHub {
 public:
  explicit SSEHub(StreamTiming timing = {}) : timing_(timing) {}

  // Offers the frame to every client queue without waiting (under the hub's lock).
  void Broadcast(Frame frame) { clients_.Broadcast(frame); }

  void Add(const SSEClient& c) { clients_.Add(c); }
  void Remove(const SSEClient& c) { clients_.Remove(c); }
  size_t ClientCount() const { return clients_.ClientCount(); }
  sse::Hub<Frame>& clients() { return clients_; }

  // Serves one browser: ": ok", then each frame as an unnamed message, ": ping" every ping period.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  const StreamTiming timing_;
  sse::Hub<Frame> clients_;
};

// Fan-out that keeps the last frame of every topic and replays them to each new client.
class SSERetainedHub {
 public:
  explicit SSERetainedHub(StreamTiming timing = {}) : timing_(timing) {}

  // Keeps a copy as the topic's last frame, then offers it to every client queue (outside the
  // lock).
  void BroadcastRetained(const std::string& topic, Frame frame);
  // Forgets the topic's last frame and offers `frame` (not kept) to every client queue.
  void DeleteRetained(const std::string& topic, Frame frame);
  // Copies of all kept frames, in no defined order.
  std::vector<Frame> snapshot() const;

  void Add(const SSEClient& c) { clients_.Add(c); }
  void Remove(const SSEClient& c) { clients_.Remove(c); }
  size_t ClientCount() const { return clients_.ClientCount(); }
  sse::Hub<Frame>& clients() { return clients_; }

  // As SSEHub::ServeHTTP, with every kept frame sent right after ": ok" (one flush for the batch).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  // Offers the frame to every client queue, outside the kept frames' lock. A client that joins
  // meanwhile finds the frame in the snapshot it reads after joining.
  void Offer(const Frame& frame);

  const StreamTiming timing_;
  sse::Hub<Frame> clients_;
  mutable Mutex mu_;
  std::map<std::string, Frame> last_by_topic_ GUARDED_BY(mu_);
};

// The combined stream "/sse/stream": every kind as a named event, plus a clock.
class SSEStream {
 public:
  SSEStream(std::shared_ptr<SSEHub> device_events, std::shared_ptr<SSERetainedHub> device_state,
            std::shared_ptr<SSERetainedHub> line_state, std::shared_ptr<SSERetainedHub> ao_state,
            std::shared_ptr<SSERetainedHub> service_state, std::shared_ptr<SSEHub> osdp_log,
            std::shared_ptr<SSEHub> hw_change, StreamTiming timing = {});

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<SSEHub> device_events_;
  std::shared_ptr<SSERetainedHub> device_state_, line_state_, ao_state_, service_state_;
  std::shared_ptr<SSEHub> osdp_log_, hw_change_;
  const StreamTiming timing_;
};

// "/sse/time": the current Unix time in milliseconds at once and at every clock tick.
void ServeTime(http::ResponseWriter& w, http::Request& r, StreamTiming timing = {});

}  // namespace acs::webui
