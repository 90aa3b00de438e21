// TcpClientPort: the line port of a line reached through a serial-to-Ethernet gateway. The OSDP
// byte stream runs over one TCP connection to "host:port". The port dials only when a reader,
// writer or waiter needs the connection, lets one dial run at a time, redials after any failure
// with a back-off that doubles from 1 s to 5 s, and reports connections and (rate-limited) failures
// as transport events ("tcp", or "ssb_ip" for a gateway that introduces itself with a hello line).
//
// Two gateway kinds do more than pass bytes: an SSB_IP gateway sends one JSON hello line on every
// new connection, which the port reads and checks before using the connection; a USR-DR134
// adapter changes the speed of its serial side on an 8-byte control packet, which the port's
// SetMode sends over a short-lived second connection while its mode-switch gate keeps readers and
// writers off the line.
//
// The dial, the back-off, the reconnection and the mode-switch gate (a pause) are the shared
// Reconnector's.
//
// Threads: the state lock (the hello, the warning limit) and the reconnector's lock are never held
// together nor across a dial, reads and writes; Close wakes every waiter (the gate, a dial in
// flight, a back-off) and a reader blocked in a receive.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/osdp/model.h"
#include "svc_osdp/internal/osdp/reconnect.h"
#include "svc_osdp/internal/osdp/transport.h"

namespace acs::osdpsvc::osdp {

// One TCP connection (a socket); Close shuts it down so that a blocked receive returns.
class TcpConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;
  int fd() const { return fd_; }
  // Blocks until bytes arrive; end of stream when the peer or Close ended it.
  IoResult Read(std::span<uint8_t> buf);
  // Writes everything or fails when `deadline` passes first.
  IoResult Write(std::span<const uint8_t> data, std::chrono::steady_clock::time_point deadline);
  void Close();

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

// Dials network "tcp" at "host:port" within `timeout`, with TCP keep-alive at `keep_alive`.
using TcpDialFn = std::function<Result<std::shared_ptr<TcpConn>>(
    const std::string& addr, std::chrono::nanoseconds timeout,
    std::chrono::nanoseconds keep_alive)>;
Result<std::shared_ptr<TcpConn>> DialTcp(const std::string& addr, std::chrono::nanoseconds timeout,
                                         std::chrono::nanoseconds keep_alive);
// Replaces the process-wide dial function (an empty one restores DialTcp).
void SetTcpDialFunc(TcpDialFn fn);

// Discards input waiting on the socket without blocking: at most 8 receives of 1024 bytes.
Result<int> DrainTcpInputBuffer(TcpConn& conn);

// ---- Gateway hello ----

struct SSBGatewayHello {
  std::string magic;
  int64_t protocol_version = 0;
  std::string vendor;
  std::string model;
  std::string fw_version;
  std::string serial;
  int64_t control_port = 0;
  std::string capabilities_json;  // wire JSON of the capabilities object; empty when none or empty
};

// Checks one hello line (without its newline). Texts are cleaned of control characters and cut
// to 64 characters, and a capabilities object larger than 1 KiB is dropped, before anything logs
// or publishes them.
Result<SSBGatewayHello> ParseSSBGatewayHello(std::string_view line);
// Reads the hello one byte at a time (nothing past the newline), within `timeout`.
Result<SSBGatewayHello> ReadSSBGatewayHello(TcpConn* conn, std::chrono::nanoseconds timeout);
// The "details" of a "connected" event: the hello's fields, "capabilities" when not empty.
std::string GatewayDetailsJson(const SSBGatewayHello& h);

// ---- Baud control ----

class TcpBaudControl {
 public:
  virtual ~TcpBaudControl() = default;
  virtual std::string Name() const = 0;
  virtual Status SetBaudrate(TcpConn* conn, const SerialMode* mode,
                             std::chrono::steady_clock::time_point deadline) = 0;
};

// 55 AA 55, the rate as 24 bits most significant byte first, 03, the sum of bytes 3 to 6.
Result<Bytes> UsrSimilarRfc2217Packet(int baud);

class UsrSimilarRfc2217BaudControl final : public TcpBaudControl {
 public:
  std::string Name() const override { return "usr_similar_rfc2217"; }
  Status SetBaudrate(TcpConn* conn, const SerialMode* mode,
                     std::chrono::steady_clock::time_point deadline) override;
};

struct TcpClientPortConfig {
  using Duration = std::chrono::steady_clock::duration;
  Duration dial_timeout = std::chrono::seconds(2);
  Duration hello_timeout = std::chrono::milliseconds(750);
  Duration keep_alive = std::chrono::seconds(30);
  Duration backoff_initial = std::chrono::seconds(1);
  Duration backoff_max = std::chrono::seconds(5);
  Duration post_apply_settle = std::chrono::milliseconds(350);
  Duration error_log_period = std::chrono::seconds(5);
  Duration control_timeout = std::chrono::seconds(2);
  Duration write_timeout = std::chrono::seconds(2);
};

class TcpClientPort final : public LinePort,
                            public BlockingWriter,
                            public InputBufferResetter,
                            public ModeSetter,
                            public ReadyWaiter,
                            public TransportEventSource,
                            public ConnectionStateSource {
 public:
  TcpClientPort(std::string addr, bool ssb, std::unique_ptr<TcpBaudControl> baud_control,
                TcpClientPortConfig cfg = {});
  ~TcpClientPort() override;

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Status Close() override;
  std::string TypeName() const override { return "*osdp.tcpClientPort"; }

  IoResult WriteBlocking(std::span<const uint8_t> data) override;
  Status ResetInputBuffer() override;
  // With a baud control: sends the control packet; a failure is warned about, raised as
  // "baud_control_failed" and returned. Without one: nothing changes.
  Status SetMode(const SerialMode* mode) override;
  Status WaitReady(std::chrono::nanoseconds timeout) override;
  void SetEventSink(TransportEventSink sink) override { link_.SetEventSink(std::move(sink)); }
  bool IsConnected() const override;
  uint64_t Connections() const override { return link_.connections(); }

  const std::string& addr() const { return addr_; }
  // The details of the last accepted hello; absent unless an SSB_IP port holds one.
  std::optional<std::string> GatewayDetails() const;
  // Stale-input draining follows StaleRxTolerance() unless a test sets it.
  void SetStaleRxToleranceForTest(bool on) { stale_rx_ = on; }

 private:
  using Clock = std::chrono::steady_clock;
  const char* Transport() const { return ssb_ ? "ssb_ip" : "tcp"; }
  Result<Reconnector<TcpConn>::Opened> Dial();
  IoResult WriteOn(bool wait, std::span<const uint8_t> data);
  Status ApplyBaudControl(const SerialMode& mode);
  void Warn(int baud, const Status& cause);

  const std::string addr_;
  const bool ssb_;
  const TcpClientPortConfig cfg_;
  const std::unique_ptr<TcpBaudControl> baud_control_;

  mutable Mutex mu_;
  std::optional<SSBGatewayHello> gateway_hello_ GUARDED_BY(mu_);
  Clock::time_point last_warn_ GUARDED_BY(mu_) = {};
  bool warned_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stale_rx_;
  Reconnector<TcpConn> link_;
};

Status ErrTcpDialBackoff();  // "tcp dial backoff active"
Status ErrTcpModeSwitch();   // "tcp mode switch in progress"

// "tcp://host:port" (white space around it ignored). Errors: "unsupported scheme %q",
// "invalid tcp url %q (expected tcp://host:port)".
Result<std::string> ParseTcpUrl(std::string_view url);
Result<std::shared_ptr<LinePort>> NewTCPClientPort(std::string_view url);
Result<std::shared_ptr<LinePort>> NewSSBIPClientPort(std::string_view url);
Result<std::shared_ptr<LinePort>> NewUSRDR134TCPClientPort(std::string_view url);

}  // namespace acs::osdpsvc::osdp
