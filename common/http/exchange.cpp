#include "common/http/exchange.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <exception>
#include <limits>

#include "common/http/conn_writer.h"
#include "common/log/log.h"

namespace acs::http::internal {
namespace {

// Beast keeps each header field's length in 16 bits and throws on a longer one, so the whole head
// stays below that whatever the options say.
constexpr size_t kHeaderBytesCap = 60 * 1024;

// Ends a connection whose client may still be sending. Closing a socket with unread bytes makes
// the kernel answer them with a reset, and a client that meets the reset while it sends fails
// without reading the answer it was given. So the sending side is closed first (the client sees
// the answer end) and what still comes is read and dropped, until the client closes, falls silent
// for a second, 5 s have passed, 64 MiB were dropped, or the server shuts down.
void LingerBeforeClose(int fd, int shutdown_fd) {
  constexpr auto kLingerTime = std::chrono::seconds(5);
  constexpr int kSilenceMs = 1000;
  constexpr size_t kMaxDropped = size_t{64} << 20;
  if (fd < 0 || ::shutdown(fd, SHUT_WR) != 0) return;
  const auto end = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[16384];
  size_t dropped = 0;
  while (dropped < kMaxDropped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
    const int n = ::poll(fds, shutdown_fd >= 0 ? 2 : 1,
                         static_cast<int>(std::min<long long>(left, kSilenceMs)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (shutdown_fd >= 0 && (fds[1].revents & POLLIN) != 0) return;
    const ssize_t r = ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (r == 0) return;
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    dropped += static_cast<size_t>(r);
  }
}

}  // namespace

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
      if (ec == asio::error::timed_out)
        return DeadlineExceededError("http: read request body: i/o timeout");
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
    WriteRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n" +
        body);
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
    std::string_view pq =
        slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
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

  state_ = std::make_shared<RequestState>();
  req.cancel = state_->source.token();
  server_.RequestStarted(rec_, state_);
  struct RequestEnded {
    ServerImpl::ConnRecord* rec;
    ~RequestEnded() { ServerImpl::RequestEnded(rec); }
  } request_ended{rec_};
  // Writes of this answer give up once the request is cancelled (the client went away, shutdown).
  stream_.set_write_cancel(&state_->source);
  struct WriteCancelReset {
    SocketStream& stream;
    ~WriteCancelReset() { stream.set_write_cancel(nullptr); }
  } write_cancel_reset{stream_};
  auto body = std::make_shared<ConnBody>(this);
  req.SetBody(body);
  expect_continue_ =
      msg.version() >= 11 && EqualFoldAscii(req.headers.Get("Expect"), "100-continue");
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
  if (writer.close_after() || writer.broken() || hangup || WantsClose() || body_error_)
    return false;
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
        conn_log_.Logf("http: TLS handshake error from %s: %s", remote.c_str(),
                       hs.message().c_str());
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
  bool unread_input = false;  // the connection ends with request bytes the client may still send
  for (;;) {
    if (buffer.size() == 0) {
      // Wait for the first bytes of the next request: up to the idle time-out on a kept-alive
      // connection, ended early by shutdown. (A read, not a poll on the socket, so bytes that the
      // TLS layer has already taken in count.)
      stream.set_read_deadline(first ? start + header_timeout
                                     : Clock::now() + (opts_.idle_timeout.count() > 0
                                                           ? opts_.idle_timeout
                                                           : opts_.read_timeout));
      stream.set_interrupt_fd(shutdown_fd_);
      // After an answer the client has rarely sent its next request yet: wait for it first (the
      // TLS layer may hold input already, so only the plain socket does).
      if (!first && !ssl_ctx_) stream.set_wait_first();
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
    parser.header_limit(
        static_cast<std::uint32_t>(std::min(opts_.max_header_bytes, kHeaderBytesCap)));
    // No parser limit on the body (handlers bound what they read); boost::none would be compared
    // as smaller than any length by this Beast version.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    TransportReadStream rs(*transport);
    bhttp::read_header(rs, buffer, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        unread_input = true;
        transport->WriteAll(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::timed_out && ec != asio::ssl::error::stream_truncated &&
                 ec != bhttp::error::partial_message &&
                 ec.category() != boost::system::system_category()) {
        transport->WriteAll(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
      }
      break;
    }
    if (!MarkBusy(rec)) break;
    stream.set_read_deadline(start + opts_.read_timeout);
    Exchange exchange(*this, *transport, stream, buffer, parser, ssl_ctx_ != nullptr, remote,
                      *watched.slot, rec);
    exchange.request_start = start;
    if (!exchange.Run()) {
      unread_input = !parser.is_done();
      break;
    }
    MarkWaiting(rec);
  }
  if (unread_input) LingerBeforeClose(stream.fd(), shutdown_fd_);
  // The socket closes when `stream` goes out of scope, after `release`.
}

}  // namespace acs::http::internal
