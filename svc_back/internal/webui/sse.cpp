#include "svc_back/internal/webui/sse.h"

#include <algorithm>

namespace acs::webui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kOk = ": ok\n\n";
constexpr std::string_view kPing = ": ping\n\n";

// Adds a client to a hub and takes it out again when the connection ends.
template <typename Hub>
class Membership {
 public:
  Membership(Hub& hub, sseClient c) : hub_(hub), c_(std::move(c)) { hub_.add(c_); }
  ~Membership() { hub_.remove(c_); }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;

 private:
  Hub& hub_;
  sseClient c_;
};

// The next time of a ticker after it fired at `due`: one period later, or one period from now
// when the loop fell behind (missed ticks are not made up).
Clock::time_point NextTick(Clock::time_point due, Clock::duration period) {
  auto next = due + period;
  auto now = Clock::now();
  if (next <= now) next = now + period;
  return next;
}

void WriteNow(http::ResponseWriter& w, std::string_view data) {
  w.Write(data);
  w.Flush();
}

// The loop of a single-kind connection: frames as unnamed messages, pings when due.
void RunSingleKind(http::ResponseWriter& w, http::Request& r, sseConn& conn,
                   const StreamTiming& timing) {
  auto next_ping = Clock::now() + timing.ping;
  std::string buf;
  while (!r.cancel.cancelled()) {
    auto item = conn.WaitPop(next_ping, r.cancel);
    if (item) {
      buf.clear();
      AppendSSEData(buf, *item->frame);
      WriteNow(w, buf);
    }
    if (Clock::now() >= next_ping && !r.cancel.cancelled()) {
      WriteNow(w, kPing);
      next_ping = NextTick(next_ping, timing.ping);
    }
  }
}

}  // namespace

// ---- Wire format ------------------------------------------------------------------------------

void AppendSSEData(std::string& out, std::string_view frame) {
  size_t start = 0;
  while (true) {
    size_t end = frame.find_first_of("\r\n", start);
    out.append("data: ");
    if (end == std::string_view::npos) {
      out.append(frame.substr(start));
      out.push_back('\n');
      break;
    }
    out.append(frame.substr(start, end - start));
    out.push_back('\n');
    start = end + 1;
    if (frame[end] == '\r' && start < frame.size() && frame[start] == '\n') ++start;
  }
  out.push_back('\n');
}

void AppendSSEEvent(std::string& out, std::string_view event, std::string_view frame) {
  out.append("event: ");
  out.append(event);
  out.push_back('\n');
  AppendSSEData(out, frame);
}

bool writeSSEEvent(http::ResponseWriter& w, std::string_view event, const Frame& frame) {
  return writeSSEEventText(w, event, frame ? std::string_view(*frame) : std::string_view());
}

bool writeSSEEventText(http::ResponseWriter& w, std::string_view event, std::string_view text) {
  std::string buf;
  AppendSSEEvent(buf, event, text);
  return w.Write(buf);
}

void SetSSEHeaders(http::ResponseWriter& w) {
  auto& h = w.headers();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- sseConn ----------------------------------------------------------------------------------

sseConn::sseConn(size_t kinds, size_t capacity)
    : kinds_(std::clamp<size_t>(kinds, 1, kMaxKinds)), capacity_(capacity) {}

bool sseConn::TryPush(size_t kind, Frame frame) {
  if (kind >= kinds_) return false;
  {
    MutexLock lock(mu_);
    auto& q = queues_[kind];
    if (q.size() >= capacity_) return false;
    q.push_back(std::move(frame));
  }
  cv_.NotifyOne();
  return true;
}

std::optional<sseConn::Item> sseConn::WaitPop(Clock::time_point deadline,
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

bool sseConn::AnyQueued() const {
  for (size_t k = 0; k < kinds_; ++k)
    if (!queues_[k].empty()) return true;
  return false;
}

size_t sseConn::Queued(size_t kind) const {
  MutexLock lock(mu_);
  return kind < kinds_ ? queues_[kind].size() : 0;
}

// ---- sseHub -----------------------------------------------------------------------------------

void sseHub::Broadcast(Frame frame) {
  MutexLock lock(mu_);
  for (const auto& c : clients_) c.conn->TryPush(c.kind, frame);
}

void sseHub::add(const sseClient& c) {
  MutexLock lock(mu_);
  clients_.insert(c);
}

void sseHub::remove(const sseClient& c) {
  MutexLock lock(mu_);
  clients_.erase(c);
}

size_t sseHub::ClientCount() const {
  MutexLock lock(mu_);
  return clients_.size();
}

void sseHub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  SetSSEHeaders(w);
  auto conn = std::make_shared<sseConn>(1);
  Membership<sseHub> member(*this, sseClient{conn, 0});
  WriteNow(w, kOk);
  RunSingleKind(w, r, *conn, timing_);
}

// ---- sseRetainedHub ---------------------------------------------------------------------------

std::vector<sseClient> sseRetainedHub::CopyClients() const {
  return std::vector<sseClient>(clients_.begin(), clients_.end());
}

void sseRetainedHub::BroadcastRetained(const std::string& topic, Frame frame) {
  std::vector<sseClient> clients;
  {
    MutexLock lock(mu_);
    lastByTopic_[topic] = frame;
    clients = CopyClients();
  }
  for (const auto& c : clients) c.conn->TryPush(c.kind, frame);
}

void sseRetainedHub::DeleteRetained(const std::string& topic, Frame frame) {
  std::vector<sseClient> clients;
  {
    MutexLock lock(mu_);
    lastByTopic_.erase(topic);
    clients = CopyClients();
  }
  for (const auto& c : clients) c.conn->TryPush(c.kind, frame);
}

std::vector<Frame> sseRetainedHub::snapshot() const {
  MutexLock lock(mu_);
  std::vector<Frame> out;
  out.reserve(lastByTopic_.size());
  for (const auto& [topic, frame] : lastByTopic_) out.push_back(frame);
  return out;
}

void sseRetainedHub::add(const sseClient& c) {
  MutexLock lock(mu_);
  clients_.insert(c);
}

void sseRetainedHub::remove(const sseClient& c) {
  MutexLock lock(mu_);
  clients_.erase(c);
}

size_t sseRetainedHub::ClientCount() const {
  MutexLock lock(mu_);
  return clients_.size();
}

void sseRetainedHub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  SetSSEHeaders(w);
  auto conn = std::make_shared<sseConn>(1);
  Membership<sseRetainedHub> member(*this, sseClient{conn, 0});
  WriteNow(w, kOk);
  std::string batch;
  for (const auto& f : snapshot()) AppendSSEData(batch, *f);
  if (!batch.empty()) WriteNow(w, batch);
  RunSingleKind(w, r, *conn, timing_);
}

// ---- sseStream --------------------------------------------------------------------------------

sseStream::sseStream(std::shared_ptr<sseHub> deviceEvents,
                     std::shared_ptr<sseRetainedHub> deviceState,
                     std::shared_ptr<sseRetainedHub> lineState,
                     std::shared_ptr<sseRetainedHub> aoState,
                     std::shared_ptr<sseRetainedHub> serviceState, std::shared_ptr<sseHub> osdpLog,
                     std::shared_ptr<sseHub> hwChange, StreamTiming timing)
    : deviceEvents_(std::move(deviceEvents)),
      deviceState_(std::move(deviceState)),
      lineState_(std::move(lineState)),
      aoState_(std::move(aoState)),
      serviceState_(std::move(serviceState)),
      osdpLog_(std::move(osdpLog)),
      hwChange_(std::move(hwChange)),
      timing_(timing) {}

void sseStream::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Queue index → event name.
  static constexpr std::array<std::string_view, 7> kEvents = {
      "device-events",     "device-state",      "line-state", "access-object-state",
      "service-state",     "osdp-instance-log", "hw-change"};

  SetSSEHeaders(w);
  WriteNow(w, kOk);
  std::string buf;
  AppendSSEEvent(buf, "time", std::to_string(UnixMillisNow()));
  WriteNow(w, buf);

  buf.clear();
  const std::array<std::pair<sseRetainedHub*, std::string_view>, 4> retained = {{
      {deviceState_.get(), kEvents[1]},
      {lineState_.get(), kEvents[2]},
      {aoState_.get(), kEvents[3]},
      {serviceState_.get(), kEvents[4]},
  }};
  for (const auto& [hub, event] : retained) {
    for (const auto& f : hub->snapshot()) AppendSSEEvent(buf, event, *f);
  }
  if (!buf.empty()) WriteNow(w, buf);

  auto conn = std::make_shared<sseConn>(kEvents.size());
  Membership<sseHub> m0(*deviceEvents_, sseClient{conn, 0});
  Membership<sseRetainedHub> m1(*deviceState_, sseClient{conn, 1});
  Membership<sseRetainedHub> m2(*lineState_, sseClient{conn, 2});
  Membership<sseRetainedHub> m3(*aoState_, sseClient{conn, 3});
  Membership<sseRetainedHub> m4(*serviceState_, sseClient{conn, 4});
  Membership<sseHub> m5(*osdpLog_, sseClient{conn, 5});
  Membership<sseHub> m6(*hwChange_, sseClient{conn, 6});

  auto next_ping = Clock::now() + timing_.ping;
  auto next_clock = Clock::now() + timing_.clock;
  while (!r.cancel.cancelled()) {
    auto item = conn->WaitPop(std::min(next_ping, next_clock), r.cancel);
    if (item) {
      buf.clear();
      AppendSSEEvent(buf, kEvents[item->kind], *item->frame);
      WriteNow(w, buf);
    }
    if (r.cancel.cancelled()) break;
    auto now = Clock::now();
    if (now >= next_clock) {
      buf.clear();
      AppendSSEEvent(buf, "time", std::to_string(UnixMillisNow()));
      WriteNow(w, buf);
      next_clock = NextTick(next_clock, timing_.clock);
    }
    if (now >= next_ping) {
      WriteNow(w, kPing);
      next_ping = NextTick(next_ping, timing_.ping);
    }
  }
}

// ---- /sse/time --------------------------------------------------------------------------------

void ServeTime(http::ResponseWriter& w, http::Request& r, StreamTiming timing) {
  SetSSEHeaders(w);
  auto write_time = [&] {
    std::string buf = "data: " + std::to_string(UnixMillisNow()) + "\n\n";
    WriteNow(w, buf);
  };
  write_time();
  auto next = Clock::now() + timing.clock;
  while (!r.cancel.cancelled()) {
    auto wait = next - Clock::now();
    if (wait > Clock::duration::zero() && r.cancel.WaitFor(wait)) break;
    write_time();
    next = NextTick(next, timing.clock);
  }
}

}  // namespace acs::webui
