// A raw HTTP/1.1 client over a loopback TCP socket, for the tests of this package and of handler
// packages: sends bytes as given and parses answers (Content-Length, chunked, or until close), so
// tests can check framing, keep-alive and streaming exactly. Header-only; not for production use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/headers.h"

namespace acs::http::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  Headers headers;
  std::string body;
  bool chunked = false;
};

class RawConn {
 public:
  // Connects to "127.0.0.1:PORT" (the form Server::BoundAddress gives for a loopback listener).
  explicit RawConn(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.substr(colon + 1).c_str())));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the sending side only.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until `needle` is in the buffer (and returns everything up to and including it) or the
  // time runs out / the peer closes (then std::nullopt, the buffer is kept).
  std::optional<std::string> ReadUntil(std::string_view needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t at = buf_.find(needle);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + needle.size());
        buf_.erase(0, at + needle.size());
        return out;
      }
      if (!Fill(until)) return std::nullopt;
    }
  }

  // Reads exactly n bytes.
  std::optional<std::string> ReadN(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.size() < n) {
      if (!Fill(until)) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // True when the peer closes (or resets) the connection within `timeout`; data received before
  // is kept in the buffer.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int r = FillOnce(until);
      if (r == 0) return true;
      if (r < 0) return false;
    }
  }

  // Reads one answer. `head`: the answer to a HEAD request (no body whatever the headers say).
  std::optional<RawResponse> ReadResponse(bool head = false,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto header = ReadUntil("\r\n\r\n", timeout);
    if (!header) return std::nullopt;
    RawResponse r;
    std::string_view h = *header;
    size_t eol = h.find("\r\n");
    r.status_line = std::string(h.substr(0, eol));
    if (r.status_line.size() < 12) return std::nullopt;
    r.status = std::atoi(r.status_line.substr(9, 3).c_str());
    h.remove_prefix(eol + 2);
    while (h.size() > 2) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      h.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (EqualFoldAscii(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.chunked = true;
      for (;;) {
        auto size_line = ReadUntil("\r\n", timeout);
        if (!size_line) return std::nullopt;
        size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
        if (n == 0) {
          if (!ReadUntil("\r\n", timeout)) return std::nullopt;
          return r;
        }
        auto data = ReadN(n + 2, timeout);
        if (!data) return std::nullopt;
        r.body += data->substr(0, n);
      }
    }
    if (r.headers.Has("Content-Length")) {
      size_t n = std::strtoul(r.headers.Get("Content-Length").c_str(), nullptr, 10);
      auto data = ReadN(n, timeout);
      if (!data) return std::nullopt;
      r.body = *data;
      return r;
    }
    WaitClosed(timeout);
    r.body = buf_;
    buf_.clear();
    return r;
  }

  const std::string& buffered() const { return buf_; }

 private:
  // 1: got data, 0: closed, -1: time-out.
  int FillOnce(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr <= 0) return -1;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return 0;
    buf_.append(tmp, static_cast<size_t>(n));
    return 1;
  }
  bool Fill(std::chrono::steady_clock::time_point until) { return FillOnce(until) == 1; }

  int fd_ = -1;
  std::string buf_;
};

}  // namespace acs::http::testing
