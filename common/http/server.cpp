#include "common/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log/log.h"

namespace acs::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kStreamBuffer = 64 * 1024;     // unflushed bytes kept before sending a chunk
constexpr size_t kMaxDiscard = 256 * 1024;      // unread request body drained to keep the connection
// Beast keeps each header field's length in 16 bits and throws on a longer one, so the whole head
// stays below that whatever the options say.
constexpr size_t kHeaderBytesCap = 60 * 1024;
constexpr std::string_view kCRLF = "\r\n";

// How often a write waiting on its peer looks whether its request was cancelled.
constexpr int kWriteCancelPollMs = 100;

int PollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// A synchronous stream over a non-blocking socket. Reads wait at most until the read deadline
// (error timed_out after it). A write that the peer takes nothing of for the write time-out fails
// with timed_out, and one waiting on the peer ends with operation_aborted once the request it
// answers is cancelled (checked every kWriteCancelPollMs while it waits).
class SocketStream {
 public:
  using lowest_layer_type = tcp::socket;
  using executor_type = tcp::socket::executor_type;

  explicit SocketStream(tcp::socket socket) : socket_(std::move(socket)) {
    socket_.non_blocking(true);
    fd_ = socket_.native_handle();
  }

  lowest_layer_type& lowest_layer() { return socket_; }
  const lowest_layer_type& lowest_layer() const { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }
  int fd() const { return fd_; }

  void set_read_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }
  void set_write_timeout(std::chrono::milliseconds t) { write_timeout_ = t; }
  // The request whose answer is being written (nullptr: none).
  void set_write_cancel(const CancelSource* c) { write_cancel_ = c; }
  // While set (>= 0), a wait for input also ends, with operation_aborted, once this descriptor
  // becomes readable (the server's shutdown event).
  void set_interrupt_fd(int fd) { interrupt_fd_ = fd; }

  size_t ReadRaw(char* p, size_t n, error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    for (;;) {
      ssize_t r = ::recv(fd_, p, n, MSG_DONTWAIT);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (deadline_ && Clock::now() >= *deadline_) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd pfd[2] = {{fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
      int pr = ::poll(pfd, interrupt_fd_ >= 0 ? 2 : 1, PollTimeoutMs(deadline_));
      if (pr < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (pr > 0 && interrupt_fd_ >= 0 && pfd[1].revents != 0) {
        ec = asio::error::operation_aborted;
        return 0;
      }
    }
  }

  size_t WriteRaw(const char* p, size_t n, error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    std::optional<Clock::time_point> until;  // set when the peer first takes nothing
    for (;;) {
      ssize_t r = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      const auto now = Clock::now();
      if (!until) until = now + write_timeout_;
      if (now >= *until) {
        ec = asio::error::timed_out;
        return 0;
      }
      if (write_cancel_ != nullptr && write_cancel_->cancelled()) {
        ec = asio::error::operation_aborted;
        return 0;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      int pr = ::poll(&pfd, 1, std::min(PollTimeoutMs(until), kWriteCancelPollMs));
      if (pr < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return ReadRaw(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) return WriteRaw(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket socket_;
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
  int interrupt_fd_ = -1;
  std::chrono::milliseconds write_timeout_{30000};
  const CancelSource* write_cancel_ = nullptr;
};

// Plain or TLS byte transport of one connection.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual size_t ReadSome(char* p, size_t n, error_code& ec) = 0;
  virtual bool WriteAll(std::string_view data) = 0;
};

class PlainTransport : public Transport {
 public:
  explicit PlainTransport(SocketStream& s) : s_(s) {}
  size_t ReadSome(char* p, size_t n, error_code& ec) override { return s_.ReadRaw(p, n, ec); }
  bool WriteAll(std::string_view data) override {
    error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

 private:
  SocketStream& s_;
};

class TlsTransport : public Transport {
 public:
  TlsTransport(SocketStream& s, asio::ssl::context& ctx) : stream_(s, ctx) {}
  error_code Handshake() {
    error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    return ec;
  }
  size_t ReadSome(char* p, size_t n, error_code& ec) override {
    return stream_.read_some(asio::buffer(p, n), ec);
  }
  bool WriteAll(std::string_view data) override {
    error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

 private:
  asio::ssl::stream<SocketStream&> stream_;
};

// Adapts a Transport to the synchronous read-stream shape the HTTP parser reads from.
class TransportReadStream {
 public:
  explicit TransportReadStream(Transport& t) : t_(t) {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return t_.ReadSome(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Transport& t_;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() +
                                  ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// The per-request cancellation state, shared with the hang-up watcher.
struct RequestState {
  explicit RequestState(const CancelToken& parent) : source(parent) {}
  CancelSource source;
  std::atomic<bool> hangup{false};
};

// One connection as the hang-up watcher sees it: the request running on it (once its body is read)
// and whether the peer has hung up.
struct WatchSlot {
  uint64_t id = 0;
  int fd = -1;
  std::mutex mu;
  std::shared_ptr<RequestState> running;  // guarded by mu
  bool hung_up = false;                   // guarded by mu
};

// Notices peers that close their side of a connection (or reset it) and cancels the request
// running on it. One thread for the whole server, waiting in epoll. A connection is registered
// once for its whole life, so a request costs no system call and no wake-up of the watcher: it
// only sets and clears the running request of its slot. A hang-up is final, so each socket
// reports it once (one-shot); one that comes while no request runs is remembered for the next.
class HangupWatcher {
 public:
  HangupWatcher() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;  // connection ids start at 1
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, stop_fd_, &ev);
    thread_ = std::thread([this] { Run(); });
  }
  ~HangupWatcher() {
    uint64_t one = 1;
    ssize_t r = ::write(stop_fd_, &one, sizeof(one));
    (void)r;
    thread_.join();
    ::close(stop_fd_);
    ::close(epoll_fd_);
  }

  // Watches a connection's socket until Unregister; a socket that cannot be watched is never
  // reported.
  std::shared_ptr<WatchSlot> Register(int fd) {
    auto slot = std::make_shared<WatchSlot>();
    slot->fd = fd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot->id = ++next_id_;
      slots_[slot->id] = slot;
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = slot->id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) slot->fd = -1;
    return slot;
  }

  // Before the socket closes.
  void Unregister(WatchSlot& slot) {
    if (slot.fd >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, slot.fd, nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    slots_.erase(slot.id);
  }

  // The request now running on the connection: cancelled when the peer hangs up, at once when it
  // already has.
  static void Arm(WatchSlot& slot, std::shared_ptr<RequestState> state) {
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      if (!slot.hung_up) {
        slot.running = std::move(state);
        return;
      }
    }
    Fire(*state);
  }
  static void Disarm(WatchSlot& slot) {
    std::shared_ptr<RequestState> done;
    std::lock_guard<std::mutex> lock(slot.mu);
    done.swap(slot.running);
  }

 private:
  static void Fire(RequestState& state) {
    state.hangup = true;
    state.source.Cancel();
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) return;  // stopping
        std::shared_ptr<WatchSlot> slot;
        {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = slots_.find(id);
          if (it != slots_.end()) slot = it->second;
        }
        if (!slot) continue;
        std::shared_ptr<RequestState> running;
        {
          std::lock_guard<std::mutex> lock(slot->mu);
          slot->hung_up = true;
          running.swap(slot->running);
        }
        if (running) Fire(*running);
      }
    }
  }

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<WatchSlot>> slots_;  // guarded by mu_
  uint64_t next_id_ = 0;                                           // guarded by mu_
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace internal {

class ServerImpl : public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(ServerOptions options, Handler handler)
      : opts_(std::move(options)),
        handler_(std::move(handler)),
        acceptor_(ioc_),
        cut_(opts_.base_cancel) {
    shutdown_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~ServerImpl() { ::close(shutdown_fd_); }

  Status Listen();
  std::string BoundAddress() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bound_;
  }
  Status Serve();
  Status Shutdown(Clock::time_point deadline);
  size_t ConnectionCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }
  void WaitAllDone() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0 && !serving_; });
  }

  struct ConnRecord {
    int fd = -1;
    std::string client;     // remote address without the port
    bool waiting = true;    // no whole request head yet, or idle between requests
    bool evicted = false;   // closed to make room for a new connection
    Clock::time_point since;  // start of the current wait
  };

  const ServerOptions& opts() const { return opts_; }
  bool shutting_down() const { return shutting_down_flag_.load(); }
  int shutdown_fd() const { return shutdown_fd_; }
  HangupWatcher& watcher() { return watcher_; }
  const CancelToken cut_token() const { return cut_.token(); }
  const Handler& handler() const { return handler_; }
  asio::ssl::context* ssl_ctx() { return ssl_ctx_.get(); }

  void ReleaseFd(ConnRecord* rec) {
    std::lock_guard<std::mutex> lock(mu_);
    rec->fd = -1;
  }
  // The connection's request head is complete; false when it was evicted meanwhile.
  bool MarkBusy(ConnRecord* rec) {
    std::lock_guard<std::mutex> lock(mu_);
    if (rec->evicted) return false;
    rec->waiting = false;
    return true;
  }
  void MarkWaiting(ConnRecord* rec) {
    std::lock_guard<std::mutex> lock(mu_);
    rec->waiting = true;
    rec->since = Clock::now();
  }

 private:
  void Spawn(tcp::socket socket);
  void RunConnection(ConnRecord* rec, tcp::socket socket);
  void ConnDone(ConnRecord* rec);
  // With mu_ held: makes room under a cap by closing the longest-waiting connection (of `client`
  // when given). False when every counted connection is busy.
  bool EvictWaiting(const std::string* client);

  RateLimitedLog refused_log_{std::chrono::seconds(10)};
  RateLimitedLog conn_log_{std::chrono::seconds(10)};

  ServerOptions opts_;
  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  CancelSource cut_;
  HangupWatcher watcher_;
  int shutdown_fd_ = -1;
  std::atomic<bool> shutting_down_flag_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool listening_ = false;
  bool serving_ = false;
  bool shutting_down_ = false;
  size_t active_ = 0;
  size_t evicted_ = 0;  // evicted connections whose threads have not ended yet
  std::map<std::string, size_t> per_client_;  // counted (not evicted) connections per address
  std::set<ConnRecord*> conns_;
  std::string bound_;
};

namespace {

// Splits "host:port" the way listen addresses are written (":8080", "[::1]:0", "127.0.0.1:80").
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return InvalidArgumentError("address " + addr + ": missing port in address");
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (!host->empty() && host->front() == '[') {
    if (host->back() != ']') return InvalidArgumentError("address " + addr + ": missing ']' in address");
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return InvalidArgumentError("address " + addr + ": too many colons in address");
  }
  return Status::Ok();
}

}  // namespace

Status ServerImpl::Listen() {
  std::lock_guard<std::mutex> lock(mu_);
  if (listening_) return Status::Ok();
  if (shutting_down_) return FailedPreconditionError("http: Server closed");
  if (opts_.tls) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    ctx->use_certificate_chain(asio::buffer(opts_.tls->cert_pem), ec);
    if (ec) return InvalidArgumentError("tls: load certificate: " + ec.message());
    ctx->use_private_key(asio::buffer(opts_.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return InvalidArgumentError("tls: load private key: " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      return InvalidArgumentError("tls: private key does not match certificate public key");
    }
    ssl_ctx_ = std::move(ctx);
  }
  std::string host, port_text;
  ACS_RETURN_IF_ERROR(SplitHostPort(opts_.addr, &host, &port_text));
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), 0);
    endpoints.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return UnavailableError("listen tcp " + opts_.addr + ": lookup " + host + ": " + ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return InvalidArgumentError("listen tcp " + opts_.addr + ": invalid port \"" + port_text + "\"");
  }
  std::string last_error = "no address";
  for (auto ep : endpoints) {
    ep.port(static_cast<unsigned short>(port));
    tcp::acceptor a(ioc_);
    a.open(ep.protocol(), ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec) {
      last_error = ec.message();
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = ec.message();
      continue;
    }
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_ = std::move(a);
    acceptor_.non_blocking(true);
    bound_ = FormatEndpoint(acceptor_.local_endpoint());
    listening_ = true;
    return Status::Ok();
  }
  return UnavailableError("listen tcp " + opts_.addr + ": bind: " + last_error);
}

Status ServerImpl::Serve() {
  ACS_RETURN_IF_ERROR(Listen());
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutting_down_) return Status::Ok();
    serving_ = true;
  }
  int lfd = acceptor_.native_handle();
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {shutdown_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    tcp::socket socket(ioc_);
    error_code ec;
    acceptor_.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      Logf("http: Accept error: %s; retrying in 50ms", ec.message().c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Spawn(std::move(socket));
  }
  std::lock_guard<std::mutex> lock(mu_);
  error_code ec;
  acceptor_.close(ec);
  serving_ = false;
  cv_.notify_all();
  return Status::Ok();
}

bool ServerImpl::EvictWaiting(const std::string* client) {
  ConnRecord* victim = nullptr;
  for (ConnRecord* rec : conns_) {
    if (rec->evicted || !rec->waiting || (client != nullptr && rec->client != *client)) continue;
    if (victim == nullptr || rec->since < victim->since) victim = rec;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  ++evicted_;
  if (--per_client_[victim->client] == 0) per_client_.erase(victim->client);
  if (victim->fd >= 0) ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

void ServerImpl::Spawn(tcp::socket socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  std::string client = "unknown";
  {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      client = FormatEndpoint(ep);
      client.erase(client.rfind(':'));
    }
  }
  ConnRecord* rec = nullptr;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (shutting_down_) return;
    const char* refusal = nullptr;
    size_t limit = 0;
    auto mine = per_client_.find(client);
    if (opts_.max_connections_per_client > 0 && mine != per_client_.end() &&
        mine->second >= opts_.max_connections_per_client && !EvictWaiting(&client)) {
      refusal = "per-client connection limit";
      limit = opts_.max_connections_per_client;
    }
    if (refusal == nullptr && active_ - evicted_ >= opts_.max_connections && !EvictWaiting(nullptr)) {
      refusal = "connection limit";
      limit = opts_.max_connections;
    }
    if (refusal == nullptr && active_ >= 2 * opts_.max_connections) {
      // Evicted connections are on their way out: give them a moment before refusing.
      cv_.wait_for(lock, std::chrono::milliseconds(200),
                   [&] { return active_ < 2 * opts_.max_connections || shutting_down_; });
      if (active_ >= 2 * opts_.max_connections || shutting_down_) {
        refusal = "connection limit";
        limit = opts_.max_connections;
      }
    }
    if (refusal != nullptr) {
      if (!opts_.tls) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\nserver is too busy\n";
        ssize_t r = ::send(socket.native_handle(), kBusy.data(), kBusy.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)r;
      }
      error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      refused_log_.Logf("http: %s %zu reached; refused a connection from %s", refusal, limit,
                        client.c_str());
      return;
    }
    rec = new ConnRecord{socket.native_handle(), client, true, false, Clock::now()};
    conns_.insert(rec);
    ++per_client_[client];
    ++active_;
  }
  try {
    std::thread([self = shared_from_this(), rec, s = std::move(socket)]() mutable {
      // Nothing one connection meets may end the process or the other connections.
      try {
        self->RunConnection(rec, std::move(s));
      } catch (const std::exception& e) {
        self->conn_log_.Logf("http: connection from %s failed: %s", rec->client.c_str(), e.what());
      } catch (...) {
        self->conn_log_.Logf("http: connection from %s failed", rec->client.c_str());
      }
      self->ConnDone(rec);
    }).detach();
  } catch (const std::exception& e) {
    Logf("http: cannot start a connection thread: %s", e.what());
    ConnDone(rec);
  }
}

void ServerImpl::ConnDone(ConnRecord* rec) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rec->evicted) {
    --evicted_;
  } else if (--per_client_[rec->client] == 0) {
    per_client_.erase(rec->client);
  }
  conns_.erase(rec);
  delete rec;
  --active_;
  cv_.notify_all();
}

Status ServerImpl::Shutdown(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!shutting_down_) {
    shutting_down_ = true;
    shutting_down_flag_ = true;
    uint64_t one = 1;
    ssize_t r = ::write(shutdown_fd_, &one, sizeof(one));
    (void)r;
    if (!serving_) {
      error_code ec;
      acceptor_.close(ec);
    }
  }
  if (cv_.wait_until(lock, deadline, [&] { return active_ == 0 && !serving_; })) {
    return Status::Ok();
  }
  size_t cut = 0;
  cut_.Cancel();
  for (ConnRecord* rec : conns_) {
    if (rec->fd >= 0) {
      ::shutdown(rec->fd, SHUT_RDWR);
      ++cut;
    }
  }
  cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return active_ == 0 && !serving_; });
  return DeadlineExceededError(Sprintf("http: shutdown deadline passed with %zu connections still open; closed them", cut));
}

// ---------------------------------------------------------------------------------------------
// One request/response exchange on a connection.

namespace {

class Exchange;

class ConnBody : public BodyReader {
 public:
  explicit ConnBody(Exchange* ex) : ex_(ex) {}
  Result<size_t> Read(char* buf, size_t n) override;
  void Detach() { ex_ = nullptr; }

 private:
  Exchange* ex_;
};

class ConnWriter : public ResponseWriter {
 public:
  explicit ConnWriter(Exchange* ex) : ex_(ex) {}
  Headers& headers() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  int status() const override { return status_; }
  bool header_written() const override { return status_ != 0; }

  // Ends the answer after the handler returned. False when the connection must close.
  void Finish();
  bool close_after() const { return close_after_; }
  bool broken() const { return broken_; }
  bool headers_sent() const { return sent_header_; }

 private:
  std::string BuildHeader(bool final);
  bool Send(std::string data);
  bool SendBuffered();

  Exchange* ex_;
  Headers headers_;
  int status_ = 0;
  bool sent_header_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool no_body_ = false;          // HEAD, or a status without a body
  int64_t declared_length_ = -1;  // Content-Length given by the handler
  uint64_t body_sent_ = 0;
  uint64_t head_bytes_ = 0;
  std::string buf_;
};

class Exchange {
 public:
  Exchange(ServerImpl& server, Transport& transport, SocketStream& stream,
           beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
           bool tls, const std::string& remote, WatchSlot& watch)
      : server_(server), transport_(transport), stream_(stream), buffer_(buffer), parser_(parser),
        tls_(tls), remote_(remote), watch_(watch) {}

  // Serves the parsed request. Returns whether the connection may carry another request.
  bool Run();

  Clock::time_point request_start;

  Result<size_t> ReadBody(char* buf, size_t n);
  bool WriteRaw(std::string_view data) { return transport_.WriteAll(data); }
  void OnClientGone() {
    state_->source.Cancel();
  }
  bool BodyDone() const { return parser_.is_done(); }
  bool BodyRemainsLarge() const {
    if (parser_.is_done()) return false;
    auto left = parser_.content_length_remaining();
    return !left || *left > kMaxDiscard;
  }
  bool WantsClose() const {
    return !parser_.keep_alive() || server_.shutting_down();
  }
  bool http11() const { return parser_.get().version() >= 11; }
  bool body_failed() const { return body_error_; }
  // The client waits for "100 Continue" that was never sent: its body will not follow.
  bool continue_pending() const { return expect_continue_ && !parser_.is_done(); }
  bool is_head() const { return parser_.get().method() == bhttp::verb::head; }

 private:
  void Watch() {
    if (!watching_ && !handler_done_) {
      watching_ = true;
      HangupWatcher::Arm(watch_, state_);
    }
  }

  ServerImpl& server_;
  Transport& transport_;
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool tls_;
  const std::string& remote_;
  WatchSlot& watch_;
  std::shared_ptr<RequestState> state_;
  bool watching_ = false;
  bool handler_done_ = false;
  bool expect_continue_ = false;
  bool body_error_ = false;
  ConnWriter* writer_ = nullptr;

  friend class ConnWriter;
};

Result<size_t> ConnBody::Read(char* buf, size_t n) {
  if (ex_ == nullptr) return FailedPreconditionError("http: invalid Read on closed Body");
  return ex_->ReadBody(buf, n);
}

Result<size_t> Exchange::ReadBody(char* buf, size_t n) {
  if (parser_.is_done()) return size_t{0};
  if (body_error_) return UnavailableError("http: request body unreadable after an earlier error");
  if (n == 0) return size_t{0};
  if (expect_continue_) {
    expect_continue_ = false;
    if (writer_ != nullptr && !writer_->headers_sent()) {
      if (!transport_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        body_error_ = true;
        return UnavailableError("http: write 100 Continue: connection lost");
      }
    }
  }
  TransportReadStream rs(transport_);
  for (;;) {
    parser_.get().body().data = buf;
    parser_.get().body().size = n;
    error_code ec;
    bhttp::read_some(rs, buffer_, parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - parser_.get().body().size;
    parser_.get().body().data = nullptr;
    if (ec) {
      body_error_ = true;
      if (ec == asio::error::timed_out) return DeadlineExceededError("http: read request body: i/o timeout");
      if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        return UnavailableError("http: read request body: unexpected EOF");
      }
      return UnavailableError("http: read request body: " + ec.message());
    }
    if (parser_.is_done()) Watch();
    if (got > 0 || parser_.is_done()) return got;
  }
}

bool Exchange::Run() {
  auto& msg = parser_.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& field : msg) {
    req.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  req.remote_addr = remote_;
  req.tls = tls_;
  if (auto cl = parser_.content_length()) req.content_length = static_cast<int64_t>(*cl);

  auto bad_request = [&](std::string_view why) {
    std::string body = "400 Bad Request";
    if (!why.empty()) body += ": " + std::string(why);
    WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Connection: close\r\n\r\n" + body);
    return false;
  };

  std::string_view target = req.target;
  std::string path_part;
  if (target == "*") {
    path_part = "*";
  } else if (!target.empty() && target.front() == '/') {
    size_t q = target.find('?');
    path_part = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  } else {
    // Absolute form: "http://host/path?query".
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return bad_request("invalid request URI");
    std::string_view rest = target.substr(scheme_end + 3);
    size_t slash = rest.find_first_of("/?");
    req.host = std::string(rest.substr(0, slash));
    std::string_view pq = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    size_t q = pq.find('?');
    path_part = std::string(pq.substr(0, q));
    if (path_part.empty()) path_part = "/";
    if (q != std::string_view::npos) req.raw_query = std::string(pq.substr(q + 1));
  }
  if (path_part != "*") {
    auto decoded = PathUnescape(path_part);
    if (!decoded.ok()) return bad_request("invalid request URI");
    req.path = std::move(decoded).value();
  } else {
    req.path = "*";
  }
  auto hosts = req.headers.Values("Host");
  if (hosts.size() > 1) return bad_request("too many Host headers");
  if (req.host.empty()) {
    if (hosts.empty() && msg.version() >= 11) return bad_request("missing required Host header");
    if (!hosts.empty()) req.host = hosts.front();
  }

  const ServerOptions& opts = server_.opts();
  if (opts.long_body_route && !parser_.is_done() && opts.long_body_route(req)) {
    // The deadline runs from the start of this request; only its length changes.
    stream_.set_read_deadline(request_start + opts.long_body_timeout);
  }

  state_ = std::make_shared<RequestState>(server_.cut_token());
  req.cancel = state_->source.token();
  // Writes of this answer give up once the request is cancelled (the client went away, shutdown).
  stream_.set_write_cancel(&state_->source);
  struct WriteCancelReset {
    SocketStream& stream;
    ~WriteCancelReset() { stream.set_write_cancel(nullptr); }
  } write_cancel_reset{stream_};
  auto body = std::make_shared<ConnBody>(this);
  req.SetBody(body);
  expect_continue_ = msg.version() >= 11 && EqualFoldAscii(req.headers.Get("Expect"), "100-continue");
  if (parser_.is_done()) Watch();

  ConnWriter writer(this);
  writer_ = &writer;
  bool aborted = false;
  try {
    server_.handler()(writer, req);
  } catch (const std::exception& e) {
    aborted = true;
    Logf("http: panic serving %s: %s", remote_.c_str(), e.what());
  } catch (...) {
    aborted = true;
    Logf("http: panic serving %s: unknown exception", remote_.c_str());
  }
  handler_done_ = true;
  if (watching_) HangupWatcher::Disarm(watch_);
  watching_ = false;
  body->Detach();
  bool hangup = state_->hangup.load();
  if (aborted) return false;
  writer.Finish();
  writer_ = nullptr;
  if (writer.close_after() || writer.broken() || hangup || WantsClose() || body_error_) return false;
  if (continue_pending()) return false;
  if (!parser_.is_done()) {
    // Drain a small unread body so the connection can carry the next request.
    char scratch[16384];
    size_t drained = 0;
    while (!parser_.is_done() && drained <= kMaxDiscard) {
      auto r = ReadBody(scratch, sizeof(scratch));
      if (!r.ok()) return false;
      drained += *r;
    }
    if (!parser_.is_done()) return false;
  }
  return true;
}

std::string ConnWriter::BuildHeader(bool final) {
  int status = status_;
  bool body_allowed = BodyAllowedForStatus(status);
  no_body_ = ex_->is_head() || !body_allowed;
  headers_.Del("Transfer-Encoding");
  if (!body_allowed) headers_.Del("Content-Length");
  if (headers_.Has("Content-Length")) {
    auto v = headers_.Get("Content-Length");
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < 0) {
      headers_.Del("Content-Length");
    } else {
      declared_length_ = n;
    }
  }
  // Content type from the first bytes when the handler set none.
  if (body_allowed && !headers_.Has("Content-Type") && !headers_.Has("Content-Encoding") &&
      !buf_.empty()) {
    headers_.Set("Content-Type", DetectContentType(buf_));
  }
  if (final) {
    if (body_allowed && declared_length_ < 0) {
      uint64_t len = ex_->is_head() ? head_bytes_ : buf_.size();
      if (!ex_->is_head() || len > 0) {
        headers_.Set("Content-Length", std::to_string(len));
        declared_length_ = static_cast<int64_t>(len);
      }
    }
  } else if (body_allowed && declared_length_ < 0 && !ex_->is_head()) {
    if (ex_->http11()) {
      chunked_ = true;
    } else {
      close_after_ = true;  // an HTTP/1.0 body without a length ends when the connection closes
    }
  }
  if (EqualFoldAscii(headers_.Get("Connection"), "close")) close_after_ = true;
  if (ex_->WantsClose() || ex_->BodyRemainsLarge() || ex_->body_failed() ||
      ex_->continue_pending()) {
    close_after_ = true;
  }
  if (close_after_) {
    headers_.Set("Connection", "close");
  } else if (!ex_->http11()) {
    headers_.Set("Connection", "keep-alive");
  }
  if (!headers_.Has("Date")) headers_.Set("Date", FormatHTTPTime(std::chrono::system_clock::now()));

  std::string out = ex_->http11() ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += kCRLF;
  for (const auto& [name, value] : headers_.fields()) {
    if (!ValidHeaderName(name)) continue;
    out += name;
    out += ": ";
    out += SanitizeHeaderValue(value);
    out += kCRLF;
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  out += kCRLF;
  sent_header_ = true;
  return out;
}

bool ConnWriter::Send(std::string data) {
  if (broken_) return false;
  if (!ex_->WriteRaw(data)) {
    broken_ = true;
    close_after_ = true;
    ex_->OnClientGone();
    return false;
  }
  return true;
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    Logf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  status_ = status;
}

// Sends buffered body bytes (with their chunk frame when chunked).
bool ConnWriter::SendBuffered() {
  if (buf_.empty()) return !broken_;
  std::string data;
  if (chunked_) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", buf_.size());
    data = size;
    data += buf_;
    data += kCRLF;
  } else {
    data = buf_;
  }
  body_sent_ += buf_.size();
  buf_.clear();
  return Send(std::move(data));
}

bool ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return false;
  if (!BodyAllowedForStatus(status_)) return false;
  if (ex_->is_head()) {
    head_bytes_ += data.size();
    return true;
  }
  if (data.empty()) return true;
  if (declared_length_ >= 0 || headers_.Has("Content-Length")) {
    int64_t limit = declared_length_;
    if (limit < 0) {
      auto v = headers_.Get("Content-Length");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && *end == '\0' && n >= 0) limit = n;
    }
    if (limit >= 0 && body_sent_ + buf_.size() + data.size() > static_cast<uint64_t>(limit)) {
      return false;  // more than the declared Content-Length
    }
  }
  buf_.append(data);
  if (buf_.size() >= kStreamBuffer) {
    if (!sent_header_) {
      std::string header = BuildHeader(false);
      if (!Send(std::move(header))) return false;
    }
    return SendBuffered();
  }
  return true;
}

bool ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return false;
  if (!sent_header_) {
    std::string header = BuildHeader(false);
    if (no_body_) buf_.clear();
    if (!buf_.empty()) {
      body_sent_ += buf_.size();
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", buf_.size());
        header += size;
        header += buf_;
        header += kCRLF;
      } else {
        header += buf_;
      }
      buf_.clear();
    }
    return Send(std::move(header));
  }
  if (no_body_) {
    buf_.clear();
    return true;
  }
  return SendBuffered();
}

void ConnWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return;
  if (!sent_header_) {
    std::string out = BuildHeader(true);
    if (!no_body_) {
      body_sent_ += buf_.size();
      out += buf_;
    }
    buf_.clear();
    Send(std::move(out));
  } else if (!no_body_) {
    SendBuffered();
    if (chunked_) Send("0\r\n\r\n");
  }
  if (!no_body_ && declared_length_ >= 0 && body_sent_ < static_cast<uint64_t>(declared_length_)) {
    close_after_ = true;  // the handler wrote less than it declared
  }
}

}  // namespace

void ServerImpl::RunConnection(ConnRecord* rec, tcp::socket socket) {
  error_code ec;
  std::string remote = "unknown";
  auto ep = socket.remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(ep);
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  {
    int fd = socket.native_handle();
    int idle = 15, intvl = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
  }
  SocketStream stream(std::move(socket));
  stream.set_write_timeout(opts_.write_timeout);
  // Destroyed before `stream` closes the socket, also when an exception unwinds.
  struct FdRelease {
    ServerImpl* server;
    ConnRecord* rec;
    ~FdRelease() { server->ReleaseFd(rec); }
  } release{this, rec};
  Clock::time_point start = Clock::now();
  const auto header_timeout = std::min(opts_.header_timeout, opts_.read_timeout);
  stream.set_read_deadline(start + header_timeout);

  std::unique_ptr<Transport> transport;
  if (ssl_ctx_) {
    auto tls = std::make_unique<TlsTransport>(stream, *ssl_ctx_);
    error_code hs = tls->Handshake();
    if (hs) {
      if (hs != asio::error::eof && hs != asio::ssl::error::stream_truncated) {
        conn_log_.Logf("http: TLS handshake error from %s: %s", remote.c_str(), hs.message().c_str());
      }
      return;
    }
    transport = std::move(tls);
  } else {
    transport = std::make_unique<PlainTransport>(stream);
  }

  // Unregistered before `stream` closes the socket.
  struct Watched {
    HangupWatcher& watcher;
    std::shared_ptr<WatchSlot> slot;
    ~Watched() { watcher.Unregister(*slot); }
  } watched{watcher_, watcher_.Register(stream.fd())};

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (buffer.size() == 0) {
      // Wait for the first bytes of the next request: up to the idle time-out on a kept-alive
      // connection, ended early by shutdown. (A read, not a poll on the socket, so bytes that the
      // TLS layer has already taken in count.)
      stream.set_read_deadline(
          first ? start + header_timeout
                : Clock::now() + (opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : opts_.read_timeout));
      stream.set_interrupt_fd(shutdown_fd_);
      auto space = buffer.prepare(16 * 1024);
      size_t n = transport->ReadSome(static_cast<char*>(space.data()), space.size(), ec);
      stream.set_interrupt_fd(-1);
      if (ec || n == 0) break;
      buffer.commit(n);
    } else if (shutting_down()) {
      break;
    }
    if (!first) start = Clock::now();
    first = false;
    stream.set_read_deadline(start + header_timeout);

    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min(opts_.max_header_bytes, kHeaderBytesCap)));
    // No parser limit on the body (handlers bound what they read); boost::none would be compared
    // as smaller than any length by this Beast version.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    TransportReadStream rs(*transport);
    bhttp::read_header(rs, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        transport->WriteAll("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::timed_out && ec != asio::ssl::error::stream_truncated &&
                 ec != bhttp::error::partial_message && ec.category() != boost::system::system_category()) {
        transport->WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request");
      }
      break;
    }
    if (!MarkBusy(rec)) break;
    stream.set_read_deadline(start + opts_.read_timeout);
    Exchange exchange(*this, *transport, stream, buffer, parser, ssl_ctx_ != nullptr, remote, *watched.slot);
    exchange.request_start = start;
    if (!exchange.Run()) break;
    MarkWaiting(rec);
  }
  // The socket closes when `stream` goes out of scope, after `release`.
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<internal::ServerImpl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  impl_->Shutdown(Clock::now()).IgnoreError();
  impl_->WaitAllDone();
}

Status Server::Listen() { return impl_->Listen(); }
std::string Server::BoundAddress() const { return impl_->BoundAddress(); }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}
size_t Server::ConnectionCount() const { return impl_->ConnectionCount(); }

}  // namespace acs::http
