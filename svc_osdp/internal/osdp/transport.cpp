/*
 * Provides what the line ports share: the statuses that mark a closed port, text and JSON forms of
 * modes, events and durations, the sink holder and the reconnect back-off. On a failure,
 * ReconnectBackoff::Fail sets the next attempt time and answers whether to report;
 * EventSinkHolder::Raise carries an event to the sink, and TransportEventJson gives its wire form.
 */
#include "svc_osdp/internal/osdp/transport.h"

#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::osdpsvc::osdp {

namespace {
constexpr std::string_view kEofText = "EOF";
constexpr std::string_view kClosedText = "port closed";
}  // namespace

Status EndOfStream() { return Status(StatusCode::kUnavailable, std::string(kEofText)); }
// Decided by the text, because kUnavailable alone could also come from another failure.
bool IsEndOfStream(const Status& s) { return !s.ok() && s.message() == kEofText; }
Status PortClosedError() {
  return Status(StatusCode::kFailedPrecondition, std::string(kClosedText));
}

SerialMode Mode8N1(int baud) {
  SerialMode m;
  m.baud_rate = baud;
  return m;
}

std::string ModeString(const SerialMode* m) {
  if (m == nullptr) return "<nil>";
  std::string stop;
  switch (m->stop_bits) {
    case StopBits::kOne: stop = "1"; break;
    case StopBits::kOnePointFive: stop = "1.5"; break;
    case StopBits::kTwo: stop = "2"; break;
    default: stop = std::to_string(int(m->stop_bits));
  }
  std::string parity;
  switch (m->parity) {
    case Parity::kNone: parity = "none"; break;
    case Parity::kOdd: parity = "odd"; break;
    case Parity::kEven: parity = "even"; break;
    case Parity::kMark: parity = "mark"; break;
    case Parity::kSpace: parity = "space"; break;
    default: parity = std::to_string(int(m->parity));
  }
  return Sprintf("baud=%d dataBits=%d stopBits=%s parity=%s", m->baud_rate, m->data_bits,
                 stop.c_str(), parity.c_str());
}

std::string TransportEventJson(const TransportEvent& ev) {
  json::Json o = json::Json::object();
  o["transport"] = ev.transport;
  o["target"] = ev.target;
  o["status"] = ev.status;
  if (ev.backoff_ms != 0) o["backoffMs"] = ev.backoff_ms;
  if (!ev.cause.empty()) o["cause"] = ev.cause;
  if (!ev.endpoint.empty()) o["endpoint"] = ev.endpoint;
  if (!ev.details_json.empty()) {
    auto d = json::Parse(ev.details_json);
    // Details that do not parse, are no object or are empty are left out; the event itself is
    // still written.
    if (d.ok() && d->is_object() && !d->empty()) o["details"] = *d;
  }
  return json::Write(o);
}

bool StaleRxToleranceFromValue(const char* value) {
  return value == nullptr || text::TrimSpace(value) != "0";
}

bool StaleRxTolerance() {
  static const bool on = StaleRxToleranceFromValue(std::getenv("VLX_OSDP_STALE_RX_TOLERANCE"));
  return on;
}

void EventSinkHolder::Set(TransportEventSink sink) {
  MutexLock l(mu_);
  sink_ = std::move(sink);
}

void EventSinkHolder::Raise(const TransportEvent& ev) const {
  TransportEventSink s;
  {
    MutexLock l(mu_);
    // The sink is copied under the lock and called after it is released, so a slow sink does not
    // block Set. A Raise already past this point may still call the old sink after Set has
    // replaced it.
    s = sink_;
  }
  if (s) s(ev);
}

bool ReconnectBackoff::Fail(Clock::time_point now) {
  if (backoff_ == Clock::duration::zero()) {
    backoff_ = initial_;
  } else {
    backoff_ = std::min(backoff_ * 2, max_);
  }
  next_ = now + backoff_;
  // A suppressed failure has already grown the back-off but does not move last_report_. With a
  // period of 5 s, failures at 0, 3 and 6 s are reported at 0 and 6.
  if (reported_ && now - last_report_ < report_period_) return false;
  reported_ = true;
  last_report_ = now;
  return true;
}

std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  return Sprintf("%g", double(ms) / 1000.0) + "s";
}

}  // namespace acs::osdpsvc::osdp
