// What the pieces of the HTTP server share: the server's own state (listener, connection records
// and caps, shutdown) that the connection loop and its exchanges reach. Internal to the HTTP
// server (Asio stays out of the public headers).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/http/hangup_watcher.h"
#include "common/http/server.h"
#include "common/http/server_transport.h"
#include "common/log/log.h"

namespace acs::http::internal {

// "1.2.3.4:80", "[::1]:80" (a v4-mapped address in the v4 form).
std::string FormatEndpoint(const tcp::endpoint& ep);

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

}  // namespace acs::http::internal
