// Reconnector: the reconnect loop of a client port, shared by the serial and the TCP port. It holds
// the port's one link (an open serial device, a TCP connection), opens it when a reader or writer
// needs it, lets one open run at a time, and after an open, read or write failure drops the link
// and opens it again after a back-off (ReconnectBackoff). Each open and each failure (rate-limited)
// is raised as a transport event and logged.
//
// A caller that may wait (a reader, a blocking writer, a ready waiter) waits through a pause, an
// open in flight and the back-offs, and retries failed opens; one that may not (a writer) makes at
// most one open attempt of its own and is refused meanwhile. A pause (a TCP adapter's speed change)
// takes the link away and holds every opener off until it ends. Close is final: it closes the link
// and wakes every waiter (a back-off, a pause, an open in flight) at once.
//
// Threads: every operation may be called from any thread. The reconnector's lock is held neither
// across an open nor across reads and writes on the link; the open function runs without it (and
// may take the port's own lock), while failure reports run with it held and take only the event
// sink's lock. The port never calls the reconnector with its own lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "common/log/log.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp {

struct ReconnectOptions {
  using Duration = std::chrono::steady_clock::duration;
  std::string transport;  // the events' transport: "serial", "tcp", "ssb_ip"
  std::string target;     // the events' target: device path or "host:port"
  std::string attempt;    // a failed attempt in the log: "serial open", "tcp dial"
  std::string kind;       // "<kind> connected to <target>" in the log
  Status busy;            // the refusal of a caller that may not wait, during a back-off
  Status paused;          // the refusal of a caller that may not wait, during a pause
  // Whether a caller that may not wait waits for an open already in flight (a quick one: a local
  // device) instead of being refused with `busy` (a dial that may take seconds).
  bool no_wait_joins_open_in_flight = false;
  Duration backoff_initial = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(30);
  Duration report_period = std::chrono::seconds(5);
};

template <typename Link>
class Reconnector {
 public:
  using Clock = std::chrono::steady_clock;
  // A link just opened and the "details" of its "connected" event (wire JSON, or empty).
  struct Opened {
    std::shared_ptr<Link> link;
    std::string details_json;
  };
  // Opens a new link; runs without the reconnector's lock, one at a time.
  using OpenFn = std::function<Result<Opened>()>;

  Reconnector(ReconnectOptions opts, OpenFn open)
      : opts_(std::move(opts)),
        open_(std::move(open)),
        backoff_(opts_.backoff_initial, opts_.backoff_max, opts_.report_period) {}
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  // The link, opened first when there is none. Without waiting: one attempt, refused with `busy`
  // or `paused`, or the open's error. Waiting: until a link is open. End of stream once closed.
  Result<std::shared_ptr<Link>> Get() { return Acquire(false, Clock::time_point::max(), {}); }
  Result<std::shared_ptr<Link>> GetWaiting() { return Acquire(true, Clock::time_point::max(), {}); }
  // Waits for a link until `deadline`; past it, the last failure seen, or `timed_out` when none.
  Status WaitReady(Clock::time_point deadline, const Status& timed_out) {
    return Acquire(true, deadline, timed_out).status();
  }

  // Reads from the link, through every reconnection, until bytes arrive or the port closes.
  IoResult Read(std::span<uint8_t> buf) {
    while (!closed()) {
      auto link = GetWaiting();
      if (!link.ok()) return {0, link.status()};
      IoResult r = (*link)->Read(buf);
      if (r.n > 0) return {r.n, Status()};
      if (!r.status.ok()) Drop(*link, r.status);
    }
    return {0, EndOfStream()};
  }

  // Writes with `write` on the link (waiting for one when `wait`); a failed write drops the link.
  IoResult Write(bool wait, const std::function<IoResult(Link&)>& write) {
    if (closed()) return {0, PortClosedError()};
    auto link = wait ? GetWaiting() : Get();
    if (!link.ok()) return {0, link.status()};
    IoResult r = write(**link);
    if (!r.status.ok()) Drop(*link, r.status);
    return r;
  }

  // A failure of `link`: closes it. A link lost by both the reader and a writer counts once (only
  // the task that still finds it held reports it); after Close, not at all.
  void Drop(const std::shared_ptr<Link>& link, const Status& err) {
    CloseLink(*link);
    MutexLock l(mu_);
    if (closed_.load() || link_ != link) return;
    link_.reset();
    ReportFailureLocked(err);
  }

  // The link held now, or none; never opens.
  std::shared_ptr<Link> Current() const {
    MutexLock l(mu_);
    return link_;
  }

  // Begins a pause (after any other pause has ended): takes the link away, which the caller closes,
  // and clears the back-off. Once closed, starts none and answers no link.
  std::shared_ptr<Link> Pause() {
    MutexLock l(mu_);
    while (paused_ && !closed_.load()) cv_.Wait(mu_);
    if (closed_.load()) return nullptr;
    paused_ = true;
    backoff_.Reset();
    return std::move(link_);
  }
  void Resume() {
    {
      MutexLock l(mu_);
      paused_ = false;
    }
    cv_.NotifyAll();
  }
  void ResetBackoff() {
    MutexLock l(mu_);
    backoff_.Reset();
  }

  void Close() {
    std::shared_ptr<Link> link;
    {
      MutexLock l(mu_);
      closed_ = true;
      link = std::move(link_);
    }
    cv_.NotifyAll();
    if (link) CloseLink(*link);
  }

  bool closed() const { return closed_.load(); }
  uint64_t connections() const { return connections_.load(); }
  void SetEventSink(TransportEventSink sink) { sink_.Set(std::move(sink)); }
  void Raise(const TransportEvent& ev) const { sink_.Raise(ev); }

 private:
  static void CloseLink(Link& link) {
    if constexpr (std::is_void_v<decltype(link.Close())>) {
      link.Close();
    } else {
      link.Close().IgnoreError();  // the link is dropped: nothing is left to act on a failure
    }
  }

  TransportEvent Event(const char* status) const {
    TransportEvent ev;
    ev.transport = opts_.transport;
    ev.target = opts_.target;
    ev.status = status;
    return ev;
  }

  void ReportFailureLocked(const Status& err) REQUIRES(mu_) {
    if (!backoff_.Fail(Clock::now())) return;
    const auto b = backoff_.backoff();
    ACS_LOGF("osdp.transport: %s %s failed: %s (next in %s)", opts_.attempt.c_str(),
             opts_.target.c_str(), err.message().c_str(), DurationText(b).c_str());
    TransportEvent ev = Event("connect_failed");
    ev.backoff_ms = std::chrono::duration_cast<std::chrono::milliseconds>(b).count();
    ev.cause = err.message();
    sink_.Raise(ev);
  }

  // Waits on the condition until `deadline` (for good when it is the far end of the clock).
  void WaitLocked(Clock::time_point deadline) REQUIRES(mu_) {
    if (deadline == Clock::time_point::max()) {
      cv_.Wait(mu_);
    } else {
      cv_.WaitUntil(mu_, deadline);
    }
  }

  Result<std::shared_ptr<Link>> Acquire(bool wait, Clock::time_point deadline,
                                        const Status& timed_out) {
    Status last;  // the last failure this call saw
    auto expired = [&] { return last.ok() ? timed_out : last; };
    for (;;) {
      {
        MutexLock l(mu_);
        for (;;) {
          if (closed_.load()) return EndOfStream();
          const auto now = Clock::now();
          if (paused_) {
            if (!wait) return opts_.paused;
            last = opts_.paused;
            if (now > deadline) return expired();
            WaitLocked(deadline);
            continue;
          }
          if (link_) return link_;
          if (opening_) {
            if (!wait && !opts_.no_wait_joins_open_in_flight) return opts_.busy;
            if (wait) last = opts_.busy;
            if (now > deadline) return expired();
            WaitLocked(deadline);
            continue;
          }
          if (now > deadline) return expired();
          if (backoff_.Active(now)) {
            if (!wait) return opts_.busy;
            WaitLocked(std::min(backoff_.next(), deadline));
            continue;
          }
          opening_ = true;
          break;
        }
      }
      Result<Opened> r = open_();
      std::shared_ptr<Link> old;
      {
        MutexLock l(mu_);
        opening_ = false;
        cv_.NotifyAll();
        if (!r.ok()) {
          ReportFailureLocked(r.status());
          if (!wait) return r.status();
          last = r.status();
          continue;
        }
        if (closed_.load()) {
          CloseLink(*r->link);  // opened after Close: dropped unused
          return EndOfStream();
        }
        old = std::move(link_);
        link_ = r->link;
        backoff_.Reset();
        ++connections_;
      }
      if (old) CloseLink(*old);  // replaced
      ACS_LOGF("osdp.transport: %s connected to %s", opts_.kind.c_str(), opts_.target.c_str());
      TransportEvent ev = Event("connected");
      ev.details_json = r->details_json;
      sink_.Raise(ev);
      return r->link;
    }
  }

  const ReconnectOptions opts_;
  const OpenFn open_;

  mutable Mutex mu_;
  CondVar cv_;  // the link, a pause or an open in flight changed, the back-off ends, or closed
  std::shared_ptr<Link> link_ GUARDED_BY(mu_);
  ReconnectBackoff backoff_ GUARDED_BY(mu_);
  bool opening_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> connections_{0};
  EventSinkHolder sink_;
};

}  // namespace acs::osdpsvc::osdp
