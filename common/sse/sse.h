// Server-sent event streams: the wire format, the writer of one stream with its one write-failure
// policy, and the fan-out of items to the bounded queues of connected clients. Every live stream
// of the back end is built from these pieces.
//
// Wire format: a frame becomes one "data: " line per line of the frame (split at LF, CR LF and
// CR), then a blank line, so a frame whose text holds line breaks can neither end the message
// early nor start another field or event; the browser joins the lines again with LF.
//
// Write failures: a write or flush that fails means the client is gone. The `Writer` remembers the
// first failure, sends nothing more and answers false from then on, and the loop serving the
// stream ends at once, so no thread keeps serving a dead connection until its request ends.
//
// Fan-out: `Hub<T>::Broadcast` offers an item to every client queue without waiting; a queue that
// already holds its capacity (kClientQueueItems by default) does not get it (the slow client
// loses it, nobody waits). A `Conn<T>` is the queues of one connection: one bounded FIFO per
// stream kind sharing one wake-up, so a connection can wait on all its kinds at once.
//
// Thread safety: hub and queue operations may be called from any thread. A hub's lock is held only
// to change or read its client set, never while writing to a network connection; a queue's lock
// only to push or pop. A Writer belongs to the one thread serving its request.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/response.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs::sse {

inline constexpr size_t kClientQueueItems = 128;

// ---- Wire format ------------------------------------------------------------------------------

// Appends "data: <line>\n" for each line of `frame` (at least one line), then "\n".
void AppendData(std::string& out, std::string_view frame);
// Appends "event: <event>\n", the data lines of `frame` and "\n". `event` must hold no line break.
void AppendEvent(std::string& out, std::string_view event, std::string_view frame);
// Appends ": <text>\n\n". `text` must hold no line break.
void AppendComment(std::string& out, std::string_view text);

// Current Unix time in milliseconds (the clock events of the streams).
int64_t UnixMillisNow();

// ---- Writer -----------------------------------------------------------------------------------

// The writer of one stream. Each call writes one message, comment or prepared batch and flushes
// it at once; false when it could not (now or at an earlier call): the stream must end.
class Writer {
 public:
  explicit Writer(http::ResponseWriter& w) : w_(w) {}

  // Sets the answer headers of a stream (Content-Type "text/event-stream; charset=utf-8", the
  // given Cache-Control, Connection "keep-alive", X-Accel-Buffering "no") and the status 200.
  // Nothing is sent before the first message.
  void Start(std::string_view cache_control = "no-store");

  bool Comment(std::string_view text);                         // ": <text>"
  bool Data(std::string_view frame);                           // an unnamed message
  bool Event(std::string_view event, std::string_view frame);  // a named message
  bool Batch(std::string_view bytes);                          // bytes built with Append*

  // False once a write or flush failed.
  bool ok() const { return ok_; }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
  bool ok_ = true;
};

// ---- Client queues ----------------------------------------------------------------------------

template <typename T>
class Conn {
 public:
  static constexpr size_t kMaxKinds = 8;

  explicit Conn(size_t kinds = 1, size_t capacity = kClientQueueItems)
      : kinds_(std::clamp<size_t>(kinds, 1, kMaxKinds)), capacity_(capacity) {}

  // Offers an item to queue `kind`; false (item dropped) when that queue is full.
  bool TryPush(size_t kind, T item) {
    if (kind >= kinds_) return false;
    {
      MutexLock lock(mu_);
      auto& q = queues_[kind];
      if (q.size() >= capacity_) return false;
      q.push_back(std::move(item));
    }
    cv_.NotifyOne();
    return true;
  }

  struct Item {
    size_t kind = 0;
    T value;
  };
  // Waits until an item is queued, `deadline` passes or `cancel` fires (nothing then). When items
  // of several kinds are queued, the kinds take turns.
  std::optional<Item> WaitPop(std::chrono::steady_clock::time_point deadline,
                              const CancelToken& cancel) {
    CancelRegistration reg(cancel, [this] {
      { MutexLock lock(mu_); }
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    while (!AnyQueued() && !cancel.cancelled()) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    if (cancel.cancelled()) return std::nullopt;
    return PopLocked();
  }

  // The next item without waiting (the kinds taking turns), or nothing.
  std::optional<Item> TryPop() {
    MutexLock lock(mu_);
    return PopLocked();
  }

  // Items queued right now in queue `kind`.
  size_t Queued(size_t kind = 0) const {
    MutexLock lock(mu_);
    return kind < kinds_ ? queues_[kind].size() : 0;
  }

 private:
  std::optional<Item> PopLocked() REQUIRES(mu_) {
    for (size_t i = 0; i < kinds_; ++i) {
      size_t k = (next_kind_ + i) % kinds_;
      auto& q = queues_[k];
      if (q.empty()) continue;
      Item item{k, std::move(q.front())};
      q.pop_front();
      next_kind_ = (k + 1) % kinds_;
      return item;
    }
    return std::nullopt;
  }

  bool AnyQueued() const REQUIRES(mu_) {
    for (size_t k = 0; k < kinds_; ++k)
      if (!queues_[k].empty()) return true;
    return false;
  }

  const size_t kinds_;
  const size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::array<std::deque<T>, kMaxKinds> queues_ GUARDED_BY(mu_);
  size_t next_kind_ GUARDED_BY(mu_) = 0;
};

// The entry of a connection in a hub: which connection, which of its queues.
template <typename T>
struct Client {
  std::shared_ptr<Conn<T>> conn;
  size_t kind = 0;

  bool operator<(const Client& o) const { return conn != o.conn ? conn < o.conn : kind < o.kind; }
};

// ---- Hub --------------------------------------------------------------------------------------

template <typename T>
class Hub {
 public:
  // Offers the item to every client queue without waiting (under the hub's lock).
  void Broadcast(const T& item) {
    MutexLock lock(mu_);
    for (const auto& c : clients_) c.conn->TryPush(c.kind, item);
  }

  void Add(const Client<T>& c) {
    MutexLock lock(mu_);
    clients_.insert(c);
  }
  void Remove(const Client<T>& c) {
    MutexLock lock(mu_);
    clients_.erase(c);
  }
  size_t ClientCount() const {
    MutexLock lock(mu_);
    return clients_.size();
  }
  // A copy of the client set, to offer items outside the lock.
  std::vector<Client<T>> Clients() const {
    MutexLock lock(mu_);
    return std::vector<Client<T>>(clients_.begin(), clients_.end());
  }

 private:
  mutable Mutex mu_;
  std::set<Client<T>> clients_ GUARDED_BY(mu_);
};

// Adds a client to a hub for as long as it lives: the client leaves the hub on every way out of
// the serving loop.
template <typename T>
class Membership {
 public:
  Membership(Hub<T>& hub, Client<T> c) : hub_(hub), c_(std::move(c)) { hub_.Add(c_); }
  ~Membership() { hub_.Remove(c_); }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

 private:
  Hub<T>& hub_;
  Client<T> c_;
};

// The next time of a ticker after it fired at `due`: one period later, or one period from now
// when the loop fell behind (missed ticks are not made up).
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period);

}  // namespace acs::sse
