// Fuzz target of the HTTP request parser: each input is sent as it is over one loopback
// connection to a real Server (request line, headers, body, pipelined requests, whatever the
// bytes hold), the sending side is closed and the answer read to its end. No input may end the
// process, and the server must still answer a well-formed request afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/http/server.h"

namespace {

using namespace std::chrono_literals;

class LoopbackServer {
 public:
  LoopbackServer() {
    acs::http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.read_timeout = 2s;
    opts.header_timeout = 2s;
    opts.idle_timeout = 2s;
    server_ = std::make_unique<acs::http::Server>(
        opts, [](acs::http::ResponseWriter& w, acs::http::Request& r) {
          auto body = r.ReadBody(64 * 1024);
          w.headers().Set("Content-Type", "text/plain; charset=utf-8");
          w.Write(r.method + " " + r.path + " " + r.Query("q") + " " +
                  std::to_string(body.ok() ? body->size() : 0));
        });
    if (!server_->Listen().ok()) std::abort();
    std::string addr = server_->BoundAddress();
    port_ = static_cast<uint16_t>(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }

  // Sends `bytes`, closes the sending side and reads until the server closes; the answer text.
  std::string Exchange(std::string_view bytes) const {
    int fd = Connect();
    std::string answer;
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool write_open = true;
    for (;;) {
      if (write_open && sent == bytes.size()) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
      pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) < 0 || std::chrono::steady_clock::now() > deadline) break;
      if ((p.revents & POLLOUT) && write_open) {
        ssize_t n =
            ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0) write_open = false;  // the server closed: it read enough
      }
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    // The connection's thread ends on its own time: wait for it, so that one input's connection
    // never overlaps the next exchange and the leak check between inputs sees no thread mid-way.
    const auto settle = std::chrono::steady_clock::now() + 5s;
    while (server_->ConnectionCount() > 0 && std::chrono::steady_clock::now() < settle) {
      std::this_thread::sleep_for(100us);
    }
    return answer;
  }

 private:
  // A connection from a source address of its own in 127.0.0.0/8: the server closes first, so
  // every exchange leaves a TIME_WAIT entry behind, and at a thousand exchanges a second, one
  // source address runs out of ports within a minute.
  int Connect() const {
    for (int attempt = 0;; ++attempt) {
      const uint32_t n = next_source_++;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in src{};
      src.sin_family = AF_INET;
      src.sin_addr.s_addr =
          htonl((127u << 24) | (1u << 16) | ((n / 250 % 250) << 8) | (1 + n % 250));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        return fd;
      }
      const int err = errno;
      ::close(fd);
      if (attempt == 49) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(err));
        std::abort();
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::unique_ptr<acs::http::Server> server_;
  std::thread serve_;
  uint16_t port_ = 0;
  mutable uint32_t next_source_ = 0;
};

const LoopbackServer& Server() {
  static const LoopbackServer* server = new LoopbackServer();  // lives until the process ends
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const LoopbackServer& server = Server();
  (void)server.Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  // The server must go on answering. Under a thousand exchanges a second a check connection is,
  // very rarely, closed without an answer; a server that still answers the next one has survived
  // the input, one that answers none of three has not.
  for (int attempt = 0;; ++attempt) {
    std::string check =
        server.Exchange("GET /alive?q=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (check.starts_with("HTTP/1.1 200 OK")) break;
    if (attempt == 2) {
      std::fprintf(stderr, "no answer to a well-formed request after this input: %.200s\n",
                   check.c_str());
      std::abort();
    }
  }
  return 0;
}
