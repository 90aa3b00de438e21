// Line ports: the byte streams over which the controller talks to the devices of one line, a local
// serial device or a TCP connection to a serial-to-Ethernet gateway.
//
// Every port offers Read (blocks until bytes arrive; waits through reconnections; end of stream
// only once closed), Write (one connection attempt of its own, never waits for one) and Close
// (final, always succeeds). Optional operations are small interfaces a caller discovers with
// dynamic_cast and does without where a port lacks them. Ports connect lazily, reconnect with a
// growing back-off, and report connection changes as TransportEvents to a sink.
//
// Thread safety: every operation may be called from any thread. A sink runs on the task that
// raised the event (possibly with the port's state lock held): it must return at once, must not
// block and must not call back into the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::osdp {

// The count of a read or write and its error.
struct IoResult {
  int n = 0;
  Status status;
};

// The end of stream of a closed port (Read) and the error of a write to a closed port.
Status EndOfStream();
bool IsEndOfStream(const Status& s);
Status PortClosedError();

enum class Parity { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits { kOne, kOnePointFive, kTwo };

struct SerialMode {
  int baud_rate = 9600;
  int data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
};

// The mode every line runs with: `baud`, 8 data bits, no parity, one stop bit.
SerialMode Mode8N1(int baud);
// "baud=%d dataBits=%d stopBits=%s parity=%s", or "<nil>" for an absent mode.
std::string ModeString(const SerialMode* mode);

// A port's report of a connection change. JSON keys: "transport", "target", "status",
// "backoffMs", "cause", "endpoint", "details" (the last four omitted when empty).
struct TransportEvent {
  std::string transport;  // "serial", "tcp" or "ssb_ip"
  std::string target;     // device path or "host:port"
  std::string status;     // "connected", "connect_failed" or "baud_control_failed"
  int64_t backoff_ms = 0;
  std::string cause;
  std::string endpoint;      // left empty by the ports; a receiver stamps the ring end
  std::string details_json;  // wire JSON of an object, or empty
};

// The wire JSON of the event, with the keys above.
std::string TransportEventJson(const TransportEvent& ev);

using TransportEventSink = std::function<void(const TransportEvent&)>;

class LinePort {
 public:
  virtual ~LinePort() = default;
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Status Close() = 0;
  // The port's kind in error texts ("port does not support SetMode (%s)").
  virtual std::string TypeName() const = 0;
};

class BlockingWriter {
 public:
  virtual ~BlockingWriter() = default;
  // Like Write, but first waits for the connection.
  virtual IoResult WriteBlocking(std::span<const uint8_t> data) = 0;
};

class InputBufferResetter {
 public:
  virtual ~InputBufferResetter() = default;
  virtual Status ResetInputBuffer() = 0;
};

class ModeSetter {
 public:
  virtual ~ModeSetter() = default;
  // An absent mode (nullptr) is refused with "nil mode".
  virtual Status SetMode(const SerialMode* mode) = 0;
};

class ReadTimeoutSetter {
 public:
  virtual ~ReadTimeoutSetter() = default;
  virtual Status SetReadTimeout(std::chrono::nanoseconds timeout) = 0;
};

class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  virtual Status WaitReady(std::chrono::nanoseconds timeout) = 0;
};

class TransportEventSource {
 public:
  virtual ~TransportEventSource() = default;
  // Installs, replaces or (with an empty sink) removes the sink; may be called at any time.
  virtual void SetEventSink(TransportEventSink sink) = 0;
};

class ConnectionStateSource {
 public:
  virtual ~ConnectionStateSource() = default;
  // Whether the port holds an open device or connection now; never connects.
  virtual bool IsConnected() const = 0;
  // How many times the port has opened its device or connection; a count that grows after the
  // first means the link was lost and made again.
  virtual uint64_t Connections() const = 0;
};

// Process-wide switch read once from VLX_OSDP_STALE_RX_TOLERANCE: off exactly when the trimmed
// value is "0".
bool StaleRxTolerance();
bool StaleRxToleranceFromValue(const char* value);

// ---- Shared parts of the client ports ----

// A sink behind a lock of its own.
class EventSinkHolder {
 public:
  void Set(TransportEventSink sink);
  // Calls the current sink, if any, outside the lock.
  void Raise(const TransportEvent& ev) const;

 private:
  mutable Mutex mu_;
  TransportEventSink sink_ GUARDED_BY(mu_);
};

// The reconnection back-off and the rate limit of failure reports of a client port. Not locked:
// the port holds its state lock around every call.
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  ReconnectBackoff(Clock::duration initial, Clock::duration max, Clock::duration report_period)
      : initial_(initial), max_(max), report_period_(report_period) {}

  // One failure: grows the back-off, sets the next attempt time, and answers whether this failure
  // is to be reported (none reported within the period).
  bool Fail(Clock::time_point now);
  void Reset() {
    backoff_ = Clock::duration::zero();
    next_ = Clock::time_point();
  }
  Clock::duration backoff() const { return backoff_; }
  Clock::time_point next() const { return next_; }
  bool Active(Clock::time_point now) const { return next_ != Clock::time_point() && next_ > now; }

 private:
  Clock::duration initial_, max_, report_period_;
  Clock::duration backoff_{};
  Clock::time_point next_{};
  Clock::time_point last_report_{};
  bool reported_ = false;
};

// "1s", "500ms", "1.5s": a duration as the failure log lines show it.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace acs::osdpsvc::osdp
