// The byte transport of one server connection: a synchronous stream over a non-blocking socket
// with read deadlines, write time-outs and cancellation, and the plain and TLS transports on it.
// Internal to the HTTP server (Asio stays out of the public headers).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/sync/cancel.h"

namespace acs::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How often a write waiting on its peer looks whether its request was cancelled.
inline constexpr int kWriteCancelPollMs = 100;

inline int PollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
}

// Asio's synchronous stream calls (read_some and write_some, with and without an error code, the
// names that interface asks for) over a class's ReadRaw and WriteRaw: each call moves bytes of the
// first non-empty buffer of the sequence; a sequence with none moves nothing and succeeds.
template <class Derived>
class SyncStreamCalls {
 public:
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b(*it);
      if (b.size() > 0) return self().ReadRaw(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return read_some(buffers, ec); });
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) return self().WriteRaw(static_cast<const char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    return OrThrow([&](error_code& ec) { return write_some(buffers, ec); });
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  template <class Call>
  static size_t OrThrow(Call&& call) {
    error_code ec;
    size_t n = call(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A synchronous stream over a non-blocking socket. Reads wait at most until the read deadline
// (error timed_out after it). A write that the peer takes nothing of for the write time-out fails
// with timed_out, and one waiting on the peer ends with operation_aborted once the request it
// answers is cancelled (checked every kWriteCancelPollMs while it waits).
class SocketStream : public SyncStreamCalls<SocketStream> {
 public:
  // lowest_layer, get_executor and their types keep the names Asio's synchronous stream interface
  // asks for.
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

  // The next read waits for input before it tries to take any: for a read that is expected to
  // find nothing yet (the next request on a kept-alive connection), which saves the read that
  // would only say so.
  void set_wait_first() { wait_first_ = true; }

  size_t ReadRaw(char* p, size_t n, error_code& ec) {
    ec = {};
    if (n == 0) return 0;
    for (bool wait = std::exchange(wait_first_, false);; wait = false) {
      if (!wait) {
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
      // Input that came with the interruption is still taken, as a read that found it would.
      if (pr > 0 && interrupt_fd_ >= 0 && pfd[1].revents != 0 && pfd[0].revents == 0) {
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

 private:
  tcp::socket socket_;
  int fd_ = -1;
  std::optional<Clock::time_point> deadline_;
  int interrupt_fd_ = -1;
  bool wait_first_ = false;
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

// A Transport over a synchronous stream: the socket stream itself (plain) or a TLS stream on it.
// Both read and write through the same SocketStream, so deadlines, the write time-out and
// cancellation hold alike.
template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}
  size_t ReadSome(char* p, size_t n, error_code& ec) override {
    return stream_.read_some(asio::buffer(p, n), ec);
  }
  bool WriteAll(std::string_view data) override {
    error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }

 protected:
  Stream stream_;
};

using PlainTransport = StreamTransport<SocketStream&>;

class TlsTransport : public StreamTransport<asio::ssl::stream<SocketStream&>> {
 public:
  TlsTransport(SocketStream& s, asio::ssl::context& ctx) : StreamTransport(s, ctx) {}
  error_code Handshake() {
    error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    return ec;
  }
};

// Adapts a Transport to the synchronous read-stream shape the HTTP parser reads from.
class TransportReadStream : public SyncStreamCalls<TransportReadStream> {
 public:
  explicit TransportReadStream(Transport& t) : t_(t) {}
  size_t ReadRaw(char* p, size_t n, error_code& ec) { return t_.ReadSome(p, n, ec); }

 private:
  Transport& t_;
};

}  // namespace acs::http::internal
