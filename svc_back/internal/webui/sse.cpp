/*
 * Turns shared message bodies into server-sent event streams. A producer hands a frame to a hub,
 * which pushes it into the queue of each joined connection; that connection's own ServeHTTP call
 * pops the frame and writes it, so a slow network write holds up neither the producer nor the
 * other clients. A handler returns on the first failed write or when the request's cancel token
 * fires, and its membership objects then take it out of the hubs. The clock stream uses no hub and
 * only sleeps between ticks.
 */
#include "svc_back/internal/webui/sse.h"

#include <algorithm>
#include <array>

namespace acs::webui {

namespace {

using Clock = std::chrono::steady_clock;

// The loop of a single-kind connection: frames as unnamed messages, pings when due, until the
// request ends or a write fails.
void RunSingleKind(sse::Writer& out, http::Request& r, SSEConn& conn, const StreamTiming& timing) {
  auto next_ping = Clock::now() + timing.ping;
  while (!r.cancel.cancelled()) {
    // The wait ends at the ping deadline at the latest, with no item, so a quiet stream still gets
    // its pings.
    auto item = conn.WaitPop(next_ping, r.cancel);
    if (item && !out.Data(*item->value)) return;
    // Tested after every pop, not only after an empty one, so steady traffic does not hold back
    // the pings.
    if (Clock::now() >= next_ping && !r.cancel.cancelled()) {
      if (!out.Comment("ping")) return;
      next_ping = sse::NextTick(next_ping, timing.ping);
    }
  }
}

}  // namespace

bool WriteSSEEventText(http::ResponseWriter& w, std::string_view event, std::string_view text) {
  std::string buf;
  sse::AppendEvent(buf, event, text);
  return w.Write(buf);
}

// ---- SSEHub -----------------------------------------------------------------------------------

void SSEHub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  sse::Writer out(w);
  out.Start();
  auto conn = std::make_shared<SSEConn>(1);
  // Joined before ": ok" is written, so a client that has read it is already in the hub.
  sse::Membership<Frame> member(clients_, SSEClient{conn, 0});
  if (!out.Comment("ok")) return;
  RunSingleKind(out, r, *conn, timing_);
}

// ---- SSERetainedHub ---------------------------------------------------------------------------

void SSERetainedHub::Offer(const Frame& frame) {
  for (const auto& c : clients_.Clients()) c.conn->TryPush(c.kind, frame);
}

void SSERetainedHub::BroadcastRetained(const std::string& topic, Frame frame) {
  {
    MutexLock lock(mu_);
    // Stored before it is offered: a client that joins too late for the offer then finds the frame
    // in its snapshot. In the reverse order, one joining between the two steps would get it from
    // neither.
    last_by_topic_[topic] = frame;
  }
  Offer(frame);
}

void SSERetainedHub::DeleteRetained(const std::string& topic, Frame frame) {
  {
    MutexLock lock(mu_);
    last_by_topic_.erase(topic);
  }
  Offer(frame);
}

std::vector<Frame> SSERetainedHub::snapshot() const {
  // Copies the shared pointers, not the bodies, so the lock is released before the caller writes
  // anything to the network.
  MutexLock lock(mu_);
  std::vector<Frame> out;
  out.reserve(last_by_topic_.size());
  for (const auto& [topic, frame] : last_by_topic_) out.push_back(frame);
  return out;
}

void SSERetainedHub::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  sse::Writer out(w);
  out.Start();
  auto conn = std::make_shared<SSEConn>(1);
  // Joining comes before the snapshot. A frame stored in between can arrive twice, once in the
  // batch and once from the queue, but does not fall into a gap.
  sse::Membership<Frame> member(clients_, SSEClient{conn, 0});
  if (!out.Comment("ok")) return;
  std::string batch;
  for (const auto& f : snapshot()) sse::AppendData(batch, *f);
  if (!batch.empty() && !out.Batch(batch)) return;
  RunSingleKind(out, r, *conn, timing_);
}

// ---- SSEStream --------------------------------------------------------------------------------

SSEStream::SSEStream(std::shared_ptr<SSEHub> device_events,
                     std::shared_ptr<SSERetainedHub> device_state,
                     std::shared_ptr<SSERetainedHub> line_state,
                     std::shared_ptr<SSERetainedHub> ao_state,
                     std::shared_ptr<SSERetainedHub> service_state,
                     std::shared_ptr<SSEHub> osdp_log, std::shared_ptr<SSEHub> hw_change,
                     StreamTiming timing)
    : device_events_(std::move(device_events)),
      device_state_(std::move(device_state)),
      line_state_(std::move(line_state)),
      ao_state_(std::move(ao_state)),
      service_state_(std::move(service_state)),
      osdp_log_(std::move(osdp_log)),
      hw_change_(std::move(hw_change)),
      timing_(timing) {}

void SSEStream::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Queue index → event name.
  static constexpr std::array<std::string_view, 7> kEvents = {
      "device-events", "device-state",      "line-state", "access-object-state",
      "service-state", "osdp-instance-log", "hw-change"};

  sse::Writer out(w);
  out.Start();
  if (!out.Comment("ok") || !out.Event("time", std::to_string(sse::UnixMillisNow()))) return;

  std::string buf;
  const std::array<std::pair<SSERetainedHub*, std::string_view>, 4> retained = {{
      {device_state_.get(), kEvents[1]},
      {line_state_.get(), kEvents[2]},
      {ao_state_.get(), kEvents[3]},
      {service_state_.get(), kEvents[4]},
  }};
  for (const auto& [hub, event] : retained) {
    for (const auto& f : hub->snapshot()) sse::AppendEvent(buf, event, *f);
  }
  if (!buf.empty() && !out.Batch(buf)) return;

  auto conn = std::make_shared<SSEConn>(kEvents.size());
  // The number in each SSEClient comes back as item->kind and indexes kEvents, so it must match
  // that array's order: a frame from line_state_ carries 2 and goes out as "line-state".
  sse::Membership<Frame> m0(device_events_->clients(), SSEClient{conn, 0});
  sse::Membership<Frame> m1(device_state_->clients(), SSEClient{conn, 1});
  sse::Membership<Frame> m2(line_state_->clients(), SSEClient{conn, 2});
  sse::Membership<Frame> m3(ao_state_->clients(), SSEClient{conn, 3});
  sse::Membership<Frame> m4(service_state_->clients(), SSEClient{conn, 4});
  sse::Membership<Frame> m5(osdp_log_->clients(), SSEClient{conn, 5});
  sse::Membership<Frame> m6(hw_change_->clients(), SSEClient{conn, 6});

  auto next_ping = Clock::now() + timing_.ping;
  auto next_clock = Clock::now() + timing_.clock;
  while (!r.cancel.cancelled()) {
    // Sleeps only to the nearer deadline: with the default periods of 15 s and 1 s, the clock
    // wakes the loop.
    auto item = conn->WaitPop(std::min(next_ping, next_clock), r.cancel);
    if (item && !out.Event(kEvents[item->kind], *item->value)) return;
    if (r.cancel.cancelled()) break;
    auto now = Clock::now();
    if (now >= next_clock) {
      if (!out.Event("time", std::to_string(sse::UnixMillisNow()))) return;
      next_clock = sse::NextTick(next_clock, timing_.clock);
    }
    if (now >= next_ping) {
      if (!out.Comment("ping")) return;
      next_ping = sse::NextTick(next_ping, timing_.ping);
    }
  }
}

// ---- /sse/time --------------------------------------------------------------------------------

void ServeTime(http::ResponseWriter& w, http::Request& r, StreamTiming timing) {
  sse::Writer out(w);
  out.Start();
  if (!out.Data(std::to_string(sse::UnixMillisNow()))) return;
  auto next = Clock::now() + timing.clock;
  while (!r.cancel.cancelled()) {
    auto wait = next - Clock::now();
    // A tick that is already due skips the wait and is sent at once; a cancel during the wait ends
    // the stream without another tick.
    if (wait > Clock::duration::zero() && r.cancel.WaitFor(wait)) break;
    if (!out.Data(std::to_string(sse::UnixMillisNow()))) return;
    next = sse::NextTick(next, timing.clock);
  }
}

}  // namespace acs::webui
