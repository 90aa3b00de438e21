/*
 * Carries a line's bytes over a TCP connection that is replaced whenever it fails. The
 * constructors turn a URL into a TcpClientPort, whose reads and writes go through link_; link_
 * gets each new connection from Dial, which checks the gateway hello first where one is expected.
 * SetMode takes another path: it pauses link_, closes the data connection, sends the control
 * packet over a second connection and resumes. Both paths dial through one process-wide,
 * replaceable function with its own lock, while mu_ guards the stored hello and the time of the
 * last warning.
 */
#include "svc_osdp/internal/osdp/tcp_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace acs::osdpsvc::osdp {
namespace {

Mutex g_dial_mu;
TcpDialFn g_dial GUARDED_BY(g_dial_mu);

// Returns a copy, so the dial itself runs without the lock and a replacement made meanwhile does
// not disturb it.
TcpDialFn DialFunc() {
  MutexLock l(g_dial_mu);
  if (g_dial) return g_dial;
  return &DialTcp;
}

// Gives poll a wait in whole milliseconds. A time already past becomes 0, since poll takes a
// negative wait as endless, and a very distant one is capped to fit an int.
int MsUntil(std::chrono::steady_clock::time_point t) {
  auto d =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
          .count();
  return d < 0 ? 0 : int(std::min<int64_t>(d, INT32_MAX));
}

}  // namespace

Status ErrTcpDialBackoff() { return UnavailableError("tcp dial backoff active"); }
Status ErrTcpModeSwitch() { return UnavailableError("tcp mode switch in progress"); }

// ---- Connections ----

TcpConn::~TcpConn() { ::close(fd_); }

// Only shuts the socket down; the descriptor is closed in the destructor, once the last owner lets
// go. A thread still inside recv or poll therefore never works on a descriptor number that has
// been reused for something else.
void TcpConn::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// recv also returns 0 for a zero-length request, which would read as end of stream, so buf must
// not be empty.
IoResult TcpConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_.load()) return {0, EndOfStream()};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {int(n), Status()};
    if (n == 0) return {0, EndOfStream()};
    if (errno == EINTR) continue;
    return {0, ErrnoError("tcp read", errno)};
  }
}

IoResult TcpConn::Write(std::span<const uint8_t> data,
                        std::chrono::steady_clock::time_point deadline) {
  // On each failure off tells the caller how many bytes the socket had already taken.
  size_t off = 0;
  while (off < data.size()) {
    if (closed_.load()) return {int(off), PortClosedError()};
    // The socket is in blocking mode, so MSG_DONTWAIT is what turns a full send buffer into EAGAIN
    // and leaves the waiting to the poll below, which knows the deadline. MSG_NOSIGNAL makes a
    // broken connection an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      const int wait = MsUntil(deadline);
      if (wait == 0) return {int(off), DeadlineExceededError("tcp write: i/o timeout")};
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, wait);
      // The result of poll is not needed: the next send either makes progress, fails, or comes
      // back here to find the deadline passed.
      continue;
    }
    return {int(off), ErrnoError("tcp write", errno)};
  }
  return {int(off), Status()};
}

Result<std::shared_ptr<TcpConn>> DialTcp(const std::string& addr, std::chrono::nanoseconds timeout,
                                         std::chrono::nanoseconds keep_alive) {
  std::string host = addr, port;
  // The last colon separates the port, because an IPv6 host contains colons too: "[::1]:4001"
  // gives the port "4001" and, once the brackets are removed for getaddrinfo, the host "::1".
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return InvalidArgumentError("dial tcp " + addr + ": missing port");
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return UnavailableError("dial tcp " + addr + ": " + ::gai_strerror(rc));
  }
  // One deadline covers all addresses of the name, so a silent first address leaves less time for
  // the next.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Status last = UnavailableError("dial tcp " + addr + ": no address");
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = ErrnoError("dial tcp " + addr, errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, MsUntil(deadline));
      if (rc == 0) {
        ::close(fd);
        last = DeadlineExceededError("dial tcp " + addr + ": i/o timeout");
        continue;
      }
      // A writable socket only means that the attempt has finished. SO_ERROR tells how, and its
      // value is put in errno so that the check below handles immediate and delayed failures
      // alike.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last = ErrnoError("dial tcp " + addr, errno);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket is blocking again by now, and TcpConn::Read relies on that: it would return an
    // EAGAIN as a read error.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // These options take whole seconds and refuse 0, so a keep-alive of 500 ms, which is cut to 0,
    // becomes 1. The value serves both as the idle time before the first probe and as the gap
    // between probes.
    int secs = int(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    ::freeaddrinfo(res);
    // The connection owns the descriptor from here on.
    return std::make_shared<TcpConn>(fd);
  }
  ::freeaddrinfo(res);
  // When no address worked, the caller sees the error of the last one tried.
  return last;
}

void SetTcpDialFunc(TcpDialFn fn) {
  MutexLock l(g_dial_mu);
  g_dial = std::move(fn);
}

// ---- URLs and constructors ----

Result<std::string> ParseTcpUrl(std::string_view url) {
  const std::string u = text::TrimSpace(url);
  const size_t sep = u.find("://");
  // Without "://" the scheme is empty and is refused below, so sep is valid wherever it is used
  // after that.
  const std::string scheme = sep == std::string::npos ? "" : u.substr(0, sep);
  if (scheme != "tcp") return InvalidArgumentError("unsupported scheme " + text::Quote(scheme));
  std::string host = u.substr(sep + 3);
  if (size_t slash = host.find('/'); slash != std::string::npos) host = host.substr(0, slash);
  const size_t colon = host.rfind(':');
  const bool bracketed = !host.empty() && host.front() == '[';
  // Both host and port must be present, but the port's text is not checked further here. The
  // bracket test catches an IPv6 address without a port: in "[::1]" the last colon is at 2 and the
  // bracket at 4, so that colon belongs to the address.
  const bool bad = colon == std::string::npos || colon + 1 == host.size() ||
                   text::TrimSpace(host.substr(0, colon)).empty() ||
                   (bracketed && host.find(']') > colon);
  if (bad)
    return InvalidArgumentError("invalid tcp url " + text::Quote(url) +
                                " (expected tcp://host:port)");
  return host;
}

Result<std::shared_ptr<LinePort>> NewTCPClientPort(std::string_view url) {
  ACS_ASSIGN_OR_RETURN(std::string addr, ParseTcpUrl(url));
  return std::shared_ptr<LinePort>(std::make_shared<TcpClientPort>(addr, false, nullptr));
}

Result<std::shared_ptr<LinePort>> NewSSBIPClientPort(std::string_view url) {
  ACS_ASSIGN_OR_RETURN(std::string addr, ParseTcpUrl(url));
  return std::shared_ptr<LinePort>(std::make_shared<TcpClientPort>(addr, true, nullptr));
}

Result<std::shared_ptr<LinePort>> NewUSRDR134TCPClientPort(std::string_view url) {
  ACS_ASSIGN_OR_RETURN(std::string addr, ParseTcpUrl(url));
  return std::shared_ptr<LinePort>(std::make_shared<TcpClientPort>(
      addr, false, std::make_unique<UsrSimilarRfc2217BaudControl>()));
}

// ---- The port ----

namespace {

ReconnectOptions TcpReconnectOptions(const std::string& addr, const char* transport,
                                     const TcpClientPortConfig& cfg) {
  ReconnectOptions o;
  o.transport = transport;
  o.target = addr;
  o.attempt = "tcp dial";
  o.kind = "tcp";
  o.busy = ErrTcpDialBackoff();
  o.paused = ErrTcpModeSwitch();
  o.backoff_initial = cfg.backoff_initial;
  o.backoff_max = cfg.backoff_max;
  o.report_period = cfg.error_log_period;
  return o;
}

}  // namespace

// link_ is declared last, so addr_, ssb_ and cfg_ are already set when its options are built from
// them. It is also destroyed first, while the members that Dial uses still exist; keep that order.
TcpClientPort::TcpClientPort(std::string addr, bool ssb,
                             std::unique_ptr<TcpBaudControl> baud_control, TcpClientPortConfig cfg)
    : addr_(std::move(addr)),
      ssb_(ssb),
      cfg_(cfg),
      baud_control_(std::move(baud_control)),
      stale_rx_(StaleRxTolerance()),
      link_(TcpReconnectOptions(addr_, Transport(), cfg_), [this] { return Dial(); }) {}

TcpClientPort::~TcpClientPort() { Close().IgnoreError(); }  // a destructor has no one to report to

bool TcpClientPort::IsConnected() const { return link_.Current() != nullptr; }

// The hello is replaced by the next accepted one and not cleared on a disconnect, so the details
// may describe an earlier connection.
std::optional<std::string> TcpClientPort::GatewayDetails() const {
  MutexLock l(mu_);
  if (!ssb_ || !gateway_hello_) return std::nullopt;
  return GatewayDetailsJson(*gateway_hello_);
}

// One dial, and for an SSB_IP gateway its hello, before the connection is used.
Result<Reconnector<TcpConn>::Opened> TcpClientPort::Dial() {
  // The dial function is looked up for each attempt, so a replacement also reaches ports that
  // already exist.
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<TcpConn> c,
                       DialFunc()(addr_, cfg_.dial_timeout, cfg_.keep_alive));
  Reconnector<TcpConn>::Opened opened{c, {}};
  if (!ssb_) return opened;
  auto hello = ReadSSBGatewayHello(c.get(), cfg_.hello_timeout);
  // A bad or late hello fails the whole dial, so link_ is never handed a connection to a gateway
  // that was not identified.
  if (!hello.ok()) {
    c->Close();
    return hello.status();
  }
  {
    MutexLock l(mu_);
    gateway_hello_ = *hello;
  }
  ACS_LOGF(
      "osdp.transport: ssb_ip gateway identified addr=%s vendor=%s model=%s fw=%s serial=%s "
      "controlPort=%lld",
      addr_.c_str(), hello->vendor.c_str(), hello->model.c_str(), hello->fw_version.c_str(),
      hello->serial.c_str(), (long long)hello->control_port);
  opened.details_json = GatewayDetailsJson(*hello);
  return opened;
}

IoResult TcpClientPort::Read(std::span<uint8_t> buf) { return link_.Read(buf); }

// The write deadline is computed when the callback runs, so time spent before that does not use up
// write_timeout. The callback holds only a view of data, which must stay valid until the call
// returns.
IoResult TcpClientPort::WriteOn(bool wait, std::span<const uint8_t> data) {
  return link_.Write(
      wait, [this, data](TcpConn& c) { return c.Write(data, Clock::now() + cfg_.write_timeout); });
}

IoResult TcpClientPort::Write(std::span<const uint8_t> data) { return WriteOn(false, data); }

IoResult TcpClientPort::WriteBlocking(std::span<const uint8_t> data) { return WriteOn(true, data); }

Status TcpClientPort::WaitReady(std::chrono::nanoseconds timeout) {
  if (link_.closed()) return PortClosedError();
  // The default allows for one full back-off and one dial with a margin: 2 s + 5 s + 0.5 s = 7.5 s
  // with the standard settings.
  if (timeout < std::chrono::nanoseconds(1)) {
    timeout = cfg_.dial_timeout + cfg_.backoff_max + std::chrono::milliseconds(500);
  }
  Status s =
      link_.WaitReady(Clock::now() + timeout, DeadlineExceededError("tcp reconnect timeout"));
  // Checked again because the port may have been closed during the wait; that is reported as
  // closed, not as a time-out.
  if (link_.closed()) return PortClosedError();
  return s;
}

Status TcpClientPort::ResetInputBuffer() {
  if (!stale_rx_.load()) return Status();
  // Holding the shared pointer keeps the descriptor open while it is drained, even if link_ drops
  // the connection meanwhile.
  std::shared_ptr<TcpConn> c = link_.Current();
  if (!c) return Status();
  auto n = DrainTcpInputBuffer(*c);
  if (!n.ok()) return n.status().WithContext("tcp rx drain");
  if (*n > 0)
    ACS_LOGF("osdp.transport: tcp rx drain addr=%s dropped %d stale bytes", addr_.c_str(), *n);
  return Status();
}

Status TcpClientPort::Close() {
  link_.Close();
  return Status();
}

// ---- Mode switch and baud control ----

Status TcpClientPort::SetMode(const SerialMode* mode) {
  const std::string target = ModeString(mode);
  ACS_LOGF("osdp.transport: tcp SetMode start addr=%s target=%s", addr_.c_str(), target.c_str());
  // This text is only for the log line below; the caller learns the outcome from s.
  std::string result = "no_change";
  Status s;
  if (mode == nullptr) {
    s = InvalidArgumentError("nil mode");
  } else if (mode->baud_rate < 1) {
    s = InvalidArgumentError(Sprintf("invalid baudrate: %d", mode->baud_rate));
  } else if (baud_control_) {
    result = baud_control_->Name();
    s = ApplyBaudControl(*mode);
  } else {
    // Without a baud control a valid mode is accepted and nothing is sent, so the call returns ok.
    result = "not_applicable";
  }
  ACS_LOGF("osdp.transport: tcp SetMode result addr=%s target=%s result=%s err=%s", addr_.c_str(),
           target.c_str(), result.c_str(), s.ok() ? "<nil>" : s.message().c_str());
  return s;
}

// The line's speed changes only when the packet went out; a failure is warned about and returned
// to the caller, so that a baud change is never reported done when it was not.
Status TcpClientPort::ApplyBaudControl(const SerialMode& mode) {
  // From here until the gate's destructor runs, link_ is paused. The destructor resumes it on
  // every way out, including the error returns.
  std::shared_ptr<TcpConn> data = link_.Pause();
  struct Gate {
    TcpClientPort* p;
    ~Gate() { p->link_.Resume(); }
  } gate{this};
  if (data) data->Close();
  auto limit = cfg_.control_timeout;
  if (limit < std::chrono::nanoseconds(1)) limit = std::chrono::seconds(2);
  // The dial and the packet share this deadline: if the connect takes 0.5 s of a 2 s limit, 1.5 s
  // remain for the write.
  const auto deadline = Clock::now() + limit;
  auto c = DialFunc()(addr_, limit, cfg_.keep_alive);
  if (!c.ok()) {
    Status cause = c.status().WithContext(baud_control_->Name() + " connect");
    Warn(mode.baud_rate, cause);
    return cause;
  }
  Status s = baud_control_->SetBaudrate(c->get(), &mode, deadline);
  if (!s.ok()) {
    Warn(mode.baud_rate, s);
    (*c)->Close();
    return s;
  }
  // The pause is still in force during this sleep, so the data line comes back only after the
  // adapter has had its settling time.
  if (cfg_.post_apply_settle.count() > 0) std::this_thread::sleep_for(cfg_.post_apply_settle);
  link_.ResetBackoff();
  (*c)->Close();
  return Status();
}

// Limits the log line and the event together; the caller of SetMode still gets each failure. With
// a 5 s period, failures at 0, 3 and 6 s are reported at 0 and 6, because a suppressed one does
// not move last_warn_.
void TcpClientPort::Warn(int baud, const Status& cause) {
  if (!baud_control_ || cause.ok()) return;
  {
    MutexLock l(mu_);
    const auto now = Clock::now();
    // warned_ marks the first failure, which must be reported even if the steady clock itself
    // still reads less than one period.
    if (warned_ && now - last_warn_ < cfg_.error_log_period) return;
    warned_ = true;
    last_warn_ = now;
  }
  const std::string name = baud_control_->Name();
  ACS_LOGF(
      "osdp.transport: tcp %s addr=%s control=%s baud=%d failed: %s; continuing transparent TCP",
      "baud_control_failed", addr_.c_str(), name.c_str(), baud, cause.message().c_str());
  // The event is built and raised after mu_ is released, so a sink that asks this port for
  // GatewayDetails does not block on it.
  TransportEvent ev;
  ev.transport = Transport();
  ev.target = addr_;
  ev.status = "baud_control_failed";
  ev.cause = cause.message();
  json::Json d = json::Json::object();
  d["control"] = name;
  d["baud"] = baud;
  ev.details_json = json::Write(d);
  link_.Raise(ev);
}

}  // namespace acs::osdpsvc::osdp
