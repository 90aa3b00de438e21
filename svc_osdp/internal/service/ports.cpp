/*
 * Picks a line's port and baud from the command line, the configuration and the selection, and
 * builds the transport for them. ResolveSerialSettings only computes values; OpenLinePort then
 * chooses the client by URL scheme, line type and adapter. OpenLinePortOrWait uses the same
 * function but, when the port rule refuses, returns a WaitingLinePort that retries from inside
 * Read, so nothing is rechecked unless Read is running. One mutex guards that object's state,
 * while opening, reading, writing and event callbacks run with it released.
 */
#include "svc_osdp/internal/service/ports.h"

#include <functional>

#include "common/lineport/lineport.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_osdp/internal/osdp/serial_port.h"
#include "svc_osdp/internal/osdp/tcp_port.h"

namespace acs::osdpsvc::service {

// An override beats the selection, and the source strings record which one won. With
// selection_source "slice", no overrides and a serial line at 9600 baud, the result is 9600 from
// "slice:line.baudrate".
Result<SerialSettings> ResolveSerialSettings(const Selection& sel,
                                             const std::string& selection_source,
                                             const std::string& port_override,
                                             int64_t baud_override, const std::string& config_baud,
                                             int64_t line_a) {
  SerialSettings out;
  out.port = text::TrimSpace(sel.serial_port);
  out.port_source = selection_source + ":line.port";
  if (std::string p = text::TrimSpace(port_override); !p.empty()) {
    out.port = p;
    out.port_source = "cli:-port";
  }
  std::string n = std::to_string(line_a);
  if (out.port.empty()) {
    return InvalidArgumentError("missing port for line " + n +
                                " (sources: -port, slice line.port, CONTROLLER.lines port)");
  }
  // Must come before the pair and baud checks: a TCP link has no baud, so a given one is ignored
  // and a missing one is no error.
  if (out.port.starts_with("tcp://")) {
    out.baud = 0;
    out.baud_source = "tcp:n/a";
    return out;
  }
  if (sel.paired) {
    // A pair opens no port in this process: a baud is taken when one is given, never required.
    if (baud_override >= 1) {
      out.baud = baud_override;
      out.baud_source = "cli:-baud";
    } else if (std::string b = text::TrimSpace(config_baud); !b.empty()) {
      // Text that is not a number, or a value of zero or less, is an error here and does not fall
      // back to "pair:n/a".
      auto v = text::ParseInt64(b);
      if (!v.ok() || *v <= 0) {
        return InvalidArgumentError("invalid SVC_OSDP.baud=" + text::Quote(b) + " for pair line " +
                                    n);
      }
      out.baud = *v;
      out.baud_source = "config:SVC_OSDP.baud";
    } else {
      out.baud = 0;
      out.baud_source = "pair:n/a";
    }
    return out;
  }
  // A single line takes no notice of config_baud, which is read only for pairs. An override of 0
  // or less counts as not given.
  if (baud_override >= 1) {
    out.baud = baud_override;
    out.baud_source = "cli:-baud";
  } else {
    out.baud = sel.line_a.baudrate;
    out.baud_source = selection_source + ":line.baudrate";
  }
  if (out.baud <= 0) {
    return InvalidArgumentError(
        "missing baudrate for line " + n +
        " (sources: -baud, slice line.baudrate, CONTROLLER.lines baudrate)");
  }
  return out;
}

Result<std::shared_ptr<osdpsvc::osdp::LinePort>> OpenLinePort(const std::string& port, int64_t baud,
                                                              int64_t read_wait_ms,
                                                              const std::string& line_type,
                                                              const std::string& adapter) {
  // The back end stores no line whose port this refuses (the same rule).
  ACS_RETURN_IF_ERROR(lineport::CheckLinePort(port));
  // The URL is parsed only to refuse a malformed one here; the clients get the original text.
  if (port.starts_with("tcp://")) {
    auto addr = osdpsvc::osdp::ParseTcpUrl(port);
    if (!addr.ok())
      return InvalidArgumentError("invalid tcp port " + text::Quote(port) +
                                  " (expected tcp://host:port)");
    // Type and adapter are compared exactly, so they are expected in normalised form: "usr_dr134"
    // would fall through to the plain TCP client.
    if (line_type == "SSB_IP") return osdpsvc::osdp::NewSSBIPClientPort(port);
    if (line_type == "TCP" && adapter == "usr-dr134")
      return osdpsvc::osdp::NewUSRDR134TCPClientPort(port);
    return osdpsvc::osdp::NewTCPClientPort(port);
  }
  if (baud == 0) {
    return InvalidArgumentError("missing baudrate for serial port " + text::Quote(port) +
                                " (configure line.baudrate in svc_back or use -baud)");
  }
  osdpsvc::osdp::SerialMode mode = osdpsvc::osdp::Mode8N1(static_cast<int>(baud));
  auto p = osdpsvc::osdp::NewSerialClientPort(port, &mode, std::chrono::milliseconds(read_wait_ms));
  if (!p.ok())
    return Status(p.status().code(), "failed to init serial port: " + p.status().message());
  // With the terminal check inside the open function, it runs at each opening of the device and
  // not just once, as the path may name another device by then.
  if (auto* serial = dynamic_cast<osdpsvc::osdp::SerialClientPort*>(p->get())) {
    serial->SetOpenFn([](const std::string& path, const osdpsvc::osdp::SerialMode& m)
                          -> Result<std::shared_ptr<osdpsvc::osdp::SerialDevice>> {
      ACS_RETURN_IF_ERROR(lineport::CheckTerminalDevice(path));
      return osdpsvc::osdp::OpenPosixSerialDevice(path, m);
    });
  }
  return *p;
}

namespace {

// A port the rule refuses, checked again until it passes, and then the opened port. Read waits
// (rechecking) until the port opens or this one closes; Write answers the refusal meanwhile.
class WaitingLinePort : public osdpsvc::osdp::LinePort,
                        public osdpsvc::osdp::TransportEventSource,
                        public osdpsvc::osdp::ConnectionStateSource {
 public:
  using Open = std::function<Result<std::shared_ptr<osdpsvc::osdp::LinePort>>()>;
  WaitingLinePort(Open open, Status refusal, std::string port, std::chrono::milliseconds recheck)
      : open_(std::move(open)),
        port_(std::move(port)),
        recheck_(recheck),
        refusal_(std::move(refusal)) {}

  // Blocks as long as the port is refused. No inner port means that Close was called, which the
  // reader sees as the end of the stream.
  osdpsvc::osdp::IoResult Read(std::span<uint8_t> buf) override {
    std::shared_ptr<osdpsvc::osdp::LinePort> inner = WaitOpened();
    if (!inner) return {0, osdpsvc::osdp::EndOfStream()};
    return inner->Read(buf);
  }

  osdpsvc::osdp::IoResult Write(std::span<const uint8_t> data) override {
    std::shared_ptr<osdpsvc::osdp::LinePort> inner;
    Status refusal;
    {
      // Copies the pointer under the lock and writes after releasing it; the shared_ptr keeps the
      // port alive meanwhile, and a slow write does not hold up Close.
      MutexLock lock(mu_);
      if (closed_) return {0, osdpsvc::osdp::PortClosedError()};
      inner = inner_;
      refusal = refusal_;
    }
    if (!inner) return {0, refusal};
    return inner->Write(data);
  }

  Status Close() override {
    std::shared_ptr<osdpsvc::osdp::LinePort> inner;
    {
      MutexLock lock(mu_);
      // Set before the wake-up, so that a waiting Read finds it and returns. If a reader is inside
      // open_() at this moment, inner_ is still null and the reader closes the port it gets.
      closed_ = true;
      inner = inner_;
    }
    cv_.NotifyAll();
    return inner ? inner->Close() : Status::Ok();
  }

  std::string TypeName() const override {
    MutexLock lock(mu_);
    return inner_ ? inner_->TypeName() : "refused port";
  }

  void SetEventSink(osdpsvc::osdp::TransportEventSink sink) override {
    std::shared_ptr<osdpsvc::osdp::LinePort> inner;
    {
      // Before the opening, the sink is kept for later refusals and told of the current one at
      // once; afterwards it goes to the inner port if that emits events. RefusalEvent takes mu_,
      // so it is called after this block ends.
      MutexLock lock(mu_);
      inner = inner_;
      if (!inner) sink_ = sink;
    }
    if (auto* src = dynamic_cast<osdpsvc::osdp::TransportEventSource*>(inner.get())) {
      src->SetEventSink(std::move(sink));
    } else if (!inner && sink) {
      sink(RefusalEvent());
    }
  }

  bool IsConnected() const override {
    MutexLock lock(mu_);
    // dynamic_cast on a null pointer gives null, so an unopened port counts as not connected, like
    // one that cannot report its state.
    auto* c = dynamic_cast<osdpsvc::osdp::ConnectionStateSource*>(inner_.get());
    return c != nullptr && c->IsConnected();
  }

  uint64_t Connections() const override {
    MutexLock lock(mu_);
    auto* c = dynamic_cast<osdpsvc::osdp::ConnectionStateSource*>(inner_.get());
    return c != nullptr ? c->Connections() : 0;
  }

 private:
  osdpsvc::osdp::TransportEvent RefusalEvent() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    osdpsvc::osdp::TransportEvent ev;
    ev.transport = port_.starts_with("tcp://") ? "tcp" : "serial";
    ev.target = port_;
    ev.status = "connect_failed";
    ev.backoff_ms = recheck_.count();
    ev.cause = refusal_.message();
    return ev;
  }

  // The opened port, or null once closed.
  std::shared_ptr<osdpsvc::osdp::LinePort> WaitOpened() EXCLUDES(mu_) {
    // Each round waits one recheck period, tries open_() and then publishes the port or reports
    // the refusal. The wait comes first because the object starts out with a refusal already
    // established.
    for (;;) {
      {
        MutexLock lock(mu_);
        if (inner_ || closed_) return closed_ ? nullptr : inner_;
        const auto until = std::chrono::steady_clock::now() + recheck_;
        // Early wake-ups loop with the same deadline, so they do not lengthen the wait.
        while (!closed_ && !inner_ && cv_.WaitUntil(mu_, until)) {
        }
        if (inner_ || closed_) return closed_ ? nullptr : inner_;
      }
      // Runs without mu_, so Write, Close and IsConnected do not stall while the port is being
      // opened.
      auto opened = open_();
      osdpsvc::osdp::TransportEventSink sink;
      {
        MutexLock lock(mu_);
        if (opened.ok()) {
          // Close ran during open_() and saw no inner port, so the new one has to be closed here
          // or it would stay open.
          if (closed_) {
            (*opened)->Close().IgnoreError();
            return nullptr;
          }
          inner_ = *opened;
          sink = std::move(sink_);
          sink_ = nullptr;
        } else {
          // Any failure of open_() is stored and retried, even one that is not the rule's, so
          // Write and the next event give the latest reason.
          refusal_ = opened.status();
          sink = sink_;
        }
      }
      cv_.NotifyAll();
      if (opened.ok()) {
        if (auto* src = dynamic_cast<osdpsvc::osdp::TransportEventSource*>(opened->get())) {
          src->SetEventSink(std::move(sink));
        }
        // The top of the loop then returns inner_, or null if Close came in between.
        continue;
      }
      if (sink) sink(RefusalEvent());
    }
  }

  const Open open_;
  const std::string port_;
  const std::chrono::milliseconds recheck_;
  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  Status refusal_ GUARDED_BY(mu_);
  std::shared_ptr<osdpsvc::osdp::LinePort> inner_ GUARDED_BY(mu_);
  osdpsvc::osdp::TransportEventSink sink_ GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<osdpsvc::osdp::LinePort>> OpenLinePortOrWait(
    const std::string& port, int64_t baud, int64_t read_wait_ms, const std::string& line_type,
    const std::string& adapter, std::chrono::milliseconds recheck) {
  if (Status rule = lineport::CheckLinePort(port); !rule.ok()) {
    // [=] copies the strings behind the reference parameters; the closure lives on in the waiting
    // port after this call returns.
    auto open = [=] { return OpenLinePort(port, baud, read_wait_ms, line_type, adapter); };
    return std::shared_ptr<osdpsvc::osdp::LinePort>(
        std::make_shared<WaitingLinePort>(open, rule, port, recheck));
  }
  return OpenLinePort(port, baud, read_wait_ms, line_type, adapter);
}

}  // namespace acs::osdpsvc::service
