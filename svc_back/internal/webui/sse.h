// Server-sent event streams: the wire format, the per-connection queues, the fan-out hubs and the
// connection loops of the live streams under "/sse/".
//
// Frames: a frame is a ready message body (bytes), shared between all clients that receive it.
// When written, a frame becomes one "data: " line per line of the frame (split at LF, CR LF and
// CR), so a frame whose text holds line breaks can neither end the message early nor start
// another field or event; the browser joins the lines again with LF.
//
// Hubs: `sseHub` offers each frame to every client queue without waiting; a queue that already
// holds 128 frames (kClientQueueFrames) does not get it (the slow client loses it, nobody waits).
// `sseRetainedHub` also keeps the last frame of every MQTT topic for clients that connect later.
//
// Connections: each ServeHTTP serves one browser until the request's cancel token fires (client
// gone or server shutdown). Write failures do not end a stream; the end of the request does.
//
// Thread safety: all hub operations may be called from any thread. Each hub has its own lock,
// held only to change or copy its client set and kept frames, never while writing to a network
// connection. A connection's queue has its own lock, held only to push or pop a frame.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs::webui {

inline constexpr size_t kClientQueueFrames = 128;

using Frame = std::shared_ptr<const std::string>;

inline Frame MakeFrame(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Periods of the timers of a stream connection.
struct StreamTiming {
  std::chrono::steady_clock::duration ping = std::chrono::seconds(15);
  std::chrono::steady_clock::duration clock = std::chrono::seconds(1);
};

// ---- Wire format ------------------------------------------------------------------------------

// Appends "data: <line>\n" for each line of `frame` (at least one line), then "\n".
void AppendSSEData(std::string& out, std::string_view frame);
// Appends "event: <event>\n", the data lines of `frame` and "\n". `event` must hold no line break.
void AppendSSEEvent(std::string& out, std::string_view event, std::string_view frame);

// Write one named event to the response (not flushed). writeSSEEventText is the same for a text.
bool writeSSEEvent(http::ResponseWriter& w, std::string_view event, const Frame& frame);
bool writeSSEEventText(http::ResponseWriter& w, std::string_view event, std::string_view text);

// Sets the answer headers of every stream (content type, no caching, keep-alive, no proxy
// buffering) and the status 200.
void SetSSEHeaders(http::ResponseWriter& w);

// Current Unix time in milliseconds.
int64_t UnixMillisNow();

// ---- Client queues ----------------------------------------------------------------------------

// The queues of one connection: one bounded FIFO per stream kind, sharing one wake-up, so one
// connection can wait on all its kinds at once. Producers never block beyond the short push lock.
class sseConn {
 public:
  static constexpr size_t kMaxKinds = 8;

  explicit sseConn(size_t kinds, size_t capacity = kClientQueueFrames);

  // Offers a frame to queue `kind`; false (frame dropped) when that queue is full.
  bool TryPush(size_t kind, Frame frame);

  struct Item {
    size_t kind = 0;
    Frame frame;
  };
  // Waits until a frame is queued, `deadline` passes or `cancel` fires. When frames of several
  // kinds are queued, the kinds take turns.
  std::optional<Item> WaitPop(std::chrono::steady_clock::time_point deadline,
                              const CancelToken& cancel);

  // Frames queued right now in queue `kind` (tests).
  size_t Queued(size_t kind) const;

 private:
  const size_t kinds_;
  const size_t capacity_;
  bool AnyQueued() const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  std::array<std::deque<Frame>, kMaxKinds> queues_ GUARDED_BY(mu_);
  size_t next_kind_ GUARDED_BY(mu_) = 0;
};

// The entry of a connection in a hub: which connection, which of its queues.
struct sseClient {
  std::shared_ptr<sseConn> conn;
  size_t kind = 0;

  bool operator<(const sseClient& o) const {
    return conn != o.conn ? conn < o.conn : kind < o.kind;
  }
};

// ---- Hubs -------------------------------------------------------------------------------------

// Plain fan-out: frames go to the clients connected at that moment.
class sseHub {
 public:
  explicit sseHub(StreamTiming timing = {}) : timing_(timing) {}

  // Offers the frame to every client queue without waiting (under the hub's lock).
  void Broadcast(Frame frame);

  void add(const sseClient& c);
  void remove(const sseClient& c);
  size_t ClientCount() const;

  // Serves one browser: ": ok", then each frame as an unnamed message, ": ping" every ping period.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  const StreamTiming timing_;
  mutable Mutex mu_;
  std::set<sseClient> clients_ GUARDED_BY(mu_);
};

// Fan-out that keeps the last frame of every topic and replays them to each new client.
class sseRetainedHub {
 public:
  explicit sseRetainedHub(StreamTiming timing = {}) : timing_(timing) {}

  // Keeps a copy as the topic's last frame, then offers it to every client queue (outside the
  // lock).
  void BroadcastRetained(const std::string& topic, Frame frame);
  // Forgets the topic's last frame and offers `frame` (not kept) to every client queue.
  void DeleteRetained(const std::string& topic, Frame frame);
  // Copies of all kept frames, in no defined order.
  std::vector<Frame> snapshot() const;

  void add(const sseClient& c);
  void remove(const sseClient& c);
  size_t ClientCount() const;

  // As sseHub::ServeHTTP, with every kept frame sent right after ": ok" (one flush for the batch).
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  std::vector<sseClient> CopyClients() const REQUIRES(mu_);

  const StreamTiming timing_;
  mutable Mutex mu_;
  std::set<sseClient> clients_ GUARDED_BY(mu_);
  std::map<std::string, Frame> lastByTopic_ GUARDED_BY(mu_);
};

// The combined stream "/sse/stream": every kind as a named event, plus a clock.
class sseStream {
 public:
  sseStream(std::shared_ptr<sseHub> deviceEvents, std::shared_ptr<sseRetainedHub> deviceState,
            std::shared_ptr<sseRetainedHub> lineState, std::shared_ptr<sseRetainedHub> aoState,
            std::shared_ptr<sseRetainedHub> serviceState, std::shared_ptr<sseHub> osdpLog,
            std::shared_ptr<sseHub> hwChange, StreamTiming timing = {});

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<sseHub> deviceEvents_;
  std::shared_ptr<sseRetainedHub> deviceState_, lineState_, aoState_, serviceState_;
  std::shared_ptr<sseHub> osdpLog_, hwChange_;
  const StreamTiming timing_;
};

// "/sse/time": the current Unix time in milliseconds at once and at every clock tick.
void ServeTime(http::ResponseWriter& w, http::Request& r, StreamTiming timing = {});

}  // namespace acs::webui
