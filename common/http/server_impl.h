// What the pieces of the HTTP server share: the server's own state (listener, connection records
// and caps, shutdown) that the connection loop and its exchanges reach. Internal to the HTTP
// server (Asio stays out of the public headers).
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "common/http/hangup_watcher.h"
#include "common/http/server.h"
#include "common/http/server_transport.h"
#include "common/log/log.h"
#include "common/sync/mutex.h"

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
    cut_registration_ = cut_.token().OnCancel([this] { CutRunningRequests(); });
  }
  ~ServerImpl() {
    cut_.token().Unregister(cut_registration_);
    ::close(shutdown_fd_);
  }

  Status Listen();
  std::string BoundAddress() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bound_;
  }
  Status Serve();
  Status Shutdown(Clock::time_point deadline);
  size_t ConnectionCount() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return active_;
  }
  void WaitAllDone() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (active_ != 0 || serving_) cv_.Wait(mu_);
  }

  // A connection as the caps see it. Its thread moves it between waiting and busy without the
  // server's lock; eviction (with the lock) takes only a waiting one, so a connection whose
  // request head is complete is never evicted.
  struct ConnRecord {
    enum State : int { kWaiting, kBusy, kEvicted };
    ConnRecord(int f, std::string c) : fd(f), client(std::move(c)), since_ns(Now()) {}
    static int64_t Now() { return Clock::now().time_since_epoch().count(); }
    int fd = -1;               // guarded by the server's mu_
    const std::string client;  // remote address without the port
    // kWaiting: no whole request head yet, or idle between requests.
    std::atomic<int> state{kWaiting};
    std::atomic<int64_t> since_ns;  // start of the current wait, in the steady clock's ticks
    Mutex request_mu;
    std::shared_ptr<RequestState> request GUARDED_BY(request_mu);  // the one running
  };

  const ServerOptions& opts() const { return opts_; }
  bool shutting_down() const { return shutting_down_flag_.load(); }
  int shutdown_fd() const { return shutdown_fd_; }
  HangupWatcher& watcher() { return watcher_; }
  // The request running on `rec`, cancelled with the others when the server cuts them (shutdown
  // deadline, base_cancel). Each request has its own source, not one linked to the server's, so
  // starting one takes no lock that all requests share.
  void RequestStarted(ConnRecord* rec, const std::shared_ptr<RequestState>& state) {
    {
      MutexLock lock(rec->request_mu);
      rec->request = state;
    }
    if (cut_.cancelled()) state->source.Cancel();
  }
  static void RequestEnded(ConnRecord* rec) {
    std::shared_ptr<RequestState> done;  // let go of after the lock
    MutexLock lock(rec->request_mu);
    done = std::move(rec->request);
  }
  const Handler& handler() const { return handler_; }
  asio::ssl::context* ssl_ctx() { return ssl_ctx_.get(); }

  void ReleaseFd(ConnRecord* rec) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    rec->fd = -1;
  }
  // The connection's request head is complete; false when it was evicted meanwhile.
  static bool MarkBusy(ConnRecord* rec) {
    int expected = ConnRecord::kWaiting;
    return rec->state.compare_exchange_strong(expected, ConnRecord::kBusy);
  }
  static void MarkWaiting(ConnRecord* rec) {
    rec->since_ns.store(ConnRecord::Now());
    rec->state.store(ConnRecord::kWaiting);
  }

 private:
  void CutRunningRequests();
  void Spawn(tcp::socket socket);
  void RunConnection(ConnRecord* rec, tcp::socket socket);
  void ConnDone(ConnRecord* rec);
  // With mu_ held: makes room under a cap by closing the longest-waiting connection (of `client`
  // when given). False when every counted connection is busy.
  bool EvictWaiting(const std::string* client) REQUIRES(mu_);

  RateLimitedLog refused_log_{std::chrono::seconds(10)};
  RateLimitedLog conn_log_{std::chrono::seconds(10)};

  ServerOptions opts_;
  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  CancelSource cut_;  // cancelled at the shutdown deadline or with base_cancel
  uint64_t cut_registration_ = 0;
  HangupWatcher watcher_;
  int shutdown_fd_ = -1;
  std::atomic<bool> shutting_down_flag_{false};

  mutable Mutex mu_;
  CondVar cv_;
  bool listening_ GUARDED_BY(mu_) = false;
  bool serving_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  size_t active_ GUARDED_BY(mu_) = 0;
  size_t evicted_ GUARDED_BY(mu_) = 0;  // evicted connections whose threads have not ended yet
  std::map<std::string, size_t> per_client_
      GUARDED_BY(mu_);  // counted (not evicted) connections per address
  std::set<ConnRecord*> conns_ GUARDED_BY(mu_);
  std::string bound_ GUARDED_BY(mu_);
};

}  // namespace acs::http::internal
