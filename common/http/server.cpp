/*
 * Runs the listening side of an HTTP server: it binds one socket, accepts connections, gives each
 * admitted one a detached thread, and stops them on request. Listen sets up the acceptor, Serve
 * loops over it and hands each socket to Spawn, and Spawn's thread ends in ConnDone, which undoes
 * the bookkeeping. The counters and the set of connection records are guarded by mu_, and cv_
 * wakes waiting callers when a connection or Serve has finished. Server only forwards to a shared
 * implementation, which the connection threads also keep alive.
 */
#include "common/http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/http/server_impl.h"
#include "common/log/log.h"

namespace acs::http {
namespace internal {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Splits "host:port" the way listen addresses are written (":8080", "[::1]:0", "127.0.0.1:80").
Status SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // The last colon separates the port, so "[::1]:0" gives "[::1]" and "0", and the brackets are
  // then stripped. An unbracketed "::1:80" leaves host "::1", which is rejected as ambiguous.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos)
    return InvalidArgumentError("address " + addr + ": missing port in address");
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  if (!host->empty() && host->front() == '[') {
    if (host->back() != ']')
      return InvalidArgumentError("address " + addr + ": missing ']' in address");
    *host = host->substr(1, host->size() - 2);
  } else if (host->find(':') != std::string::npos) {
    return InvalidArgumentError("address " + addr + ": too many colons in address");
  }
  return Status::Ok();
}

}  // namespace

Status ServerImpl::Listen() {
  MutexLock lock(mu_);
  // Makes a second call harmless, which Serve relies on after an explicit Listen. It also answers
  // OK once shutdown has begun, so Serve checks shutting_down_ itself.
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
    // Stored only after the chain and key have loaded and match; an earlier failure leaves
    // listening_ false, so Listen can be called again.
    ssl_ctx_ = std::move(ctx);
  }
  std::string host, port_text;
  ACS_RETURN_IF_ERROR(SplitHostPort(opts_.addr, &host, &port_text));
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    // The v6 wildcard comes first because, with v6_only off, it takes v4 clients too; the v4
    // wildcard is the fallback for hosts where v6 cannot be opened or bound.
    endpoints.emplace_back(tcp::v6(), 0);
    endpoints.emplace_back(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(ioc_);
    auto results =
        resolver.resolve(host, "0", tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec)
      return UnavailableError("listen tcp " + opts_.addr + ": lookup " + host + ": " +
                              ec.message());
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used);
    // stoul stops at the first non-digit, so "80x" parses as 80 with used 2 of 3 characters and is
    // rejected here. Empty text makes stoul itself throw. Port 0 passes and lets the system
    // choose.
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return InvalidArgumentError("listen tcp " + opts_.addr + ": invalid port \"" + port_text +
                                "\"");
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
      // A taken port ends the search: going on could bind ":8080" on v4 alone while another socket
      // holds the v6 side.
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
    // A connection can vanish between poll and accept; a blocking accept would then hang Serve and
    // keep it from noticing the shutdown descriptor.
    acceptor_.non_blocking(true);
    // Read back from the socket, since with port 0 the real number is known only now.
    bound_ = FormatEndpoint(acceptor_.local_endpoint());
    listening_ = true;
    return Status::Ok();
  }
  return UnavailableError("listen tcp " + opts_.addr + ": bind: " + last_error);
}

Status ServerImpl::Serve() {
  ACS_RETURN_IF_ERROR(Listen());
  {
    MutexLock lock(mu_);
    // Shutdown may have run since Listen and closed the acceptor. Once serving_ is set, Shutdown
    // leaves the closing to this thread, so the loop below can use the acceptor without mu_.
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
      // When descriptors run out, the pending connection stays queued and poll returns at once, so
      // without the pause this loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    Spawn(std::move(socket));
  }
  MutexLock lock(mu_);
  error_code ec;
  acceptor_.close(ec);
  serving_ = false;
  cv_.NotifyAll();
  return Status::Ok();
}

// Scans all records for the oldest wait, then claims the victim by moving it from kWaiting to
// kEvicted. MarkBusy makes the competing exchange from kWaiting, so exactly one side wins.
bool ServerImpl::EvictWaiting(const std::string* client) {
  for (;;) {
    ConnRecord* victim = nullptr;
    int64_t victim_since = 0;
    for (ConnRecord* rec : conns_) {
      if (rec->state.load() != ConnRecord::kWaiting ||
          (client != nullptr && rec->client != *client))
        continue;
      const int64_t since = rec->since_ns.load();
      if (victim == nullptr || since < victim_since) {
        victim = rec;
        victim_since = since;
      }
    }
    if (victim == nullptr) return false;
    int expected = ConnRecord::kWaiting;
    // Lost only to its own thread starting a request: look again.
    if (!victim->state.compare_exchange_strong(expected, ConnRecord::kEvicted)) continue;
    // The victim leaves the caps now, but active_ still includes it until its thread reaches
    // ConnDone.
    ++evicted_;
    if (--per_client_[victim->client] == 0) per_client_.erase(victim->client);
    // Only shuts the socket down, which wakes its thread; closing stays with the thread that owns
    // it. An fd of -1 was released, and its number may already belong to something else.
    if (victim->fd >= 0) ::shutdown(victim->fd, SHUT_RDWR);
    return true;
  }
}

void ServerImpl::Spawn(tcp::socket socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  std::string client = "unknown";
  {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) {
      client = FormatEndpoint(ep);
      // Drops the port, so "[::1]:5000" counts under "[::1]". Peers whose address cannot be read
      // share the key "unknown".
      client.erase(client.rfind(':'));
    }
  }
  ConnRecord* rec = nullptr;
  {
    MutexLock lock(mu_);
    if (shutting_down_) return;
    const char* refusal = nullptr;
    size_t limit = 0;
    auto mine = per_client_.find(client);
    if (opts_.max_connections_per_client > 0 && mine != per_client_.end() &&
        mine->second >= opts_.max_connections_per_client && !EvictWaiting(&client)) {
      refusal = "per-client connection limit";
      limit = opts_.max_connections_per_client;
    }
    // Evicted connections do not count here. With a cap of 256 and 256 active, evicting one gives
    // 256 - 1 = 255 and admits the newcomer, though 257 threads may exist for a while.
    if (refusal == nullptr && active_ - evicted_ >= opts_.max_connections &&
        !EvictWaiting(nullptr)) {
      refusal = "connection limit";
      limit = opts_.max_connections;
    }
    // Bounds the threads, evicted ones included: at a cap of 256 no connection is added once 512
    // are active. The wait releases mu_ so that ConnDone can lower active_, but it holds up
    // accepting for up to 200 ms.
    if (refusal == nullptr && active_ >= 2 * opts_.max_connections) {
      // Evicted connections are on their way out: give them a moment before refusing.
      const auto until = Clock::now() + std::chrono::milliseconds(200);
      while (active_ >= 2 * opts_.max_connections && !shutting_down_ && cv_.WaitUntil(mu_, until)) {
      }
      if (active_ >= 2 * opts_.max_connections || shutting_down_) {
        refusal = "connection limit";
        limit = opts_.max_connections;
      }
    }
    if (refusal != nullptr) {
      // A TLS client could not read a plain-text answer. The send must not block, because it runs
      // on the accepting thread with mu_ held. Content-Length 19 counts the body with its newline.
      if (!opts_.tls) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\nserver is too busy\n";
        ssize_t r =
            ::send(socket.native_handle(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)r;
      }
      error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
      refused_log_.Logf("http: %s %zu reached; refused a connection from %s", refusal, limit,
                        client.c_str());
      return;
    }
    // Registered and counted before the thread starts, so Shutdown cannot miss it; from here each
    // path must reach ConnDone exactly once.
    rec = new ConnRecord(socket.native_handle(), client);
    conns_.insert(rec);
    ++per_client_[client];
    ++active_;
  }
  try {
    // The captured shared pointer keeps the server state alive until ConnDone has returned, even
    // if the Server object is gone.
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

void ServerImpl::CutRunningRequests() {
  std::vector<std::shared_ptr<RequestState>> running;
  {
    MutexLock lock(mu_);
    for (ConnRecord* rec : conns_) {
      MutexLock request_lock(rec->request_mu);
      if (rec->request) running.push_back(rec->request);
    }
  }
  // Cancelled after both locks are released, because cancelling runs callbacks; the shared
  // pointers keep the states alive if their requests end meanwhile. A request registered after the
  // scan is caught by RequestStarted, which checks cut_ after storing it.
  for (auto& state : running) state->source.Cancel();
}

void ServerImpl::ConnDone(ConnRecord* rec) {
  MutexLock lock(mu_);
  // EvictWaiting already took an evicted connection out of per_client_, so only evicted_ is
  // lowered; doing both would count it twice.
  if (rec->state.load() == ConnRecord::kEvicted) {
    --evicted_;
  } else if (--per_client_[rec->client] == 0) {
    per_client_.erase(rec->client);
  }
  conns_.erase(rec);
  // Freed with mu_ held and after leaving conns_, so no scan can meet a dead record.
  delete rec;
  --active_;
  cv_.NotifyAll();
}

Status ServerImpl::Shutdown(Clock::time_point deadline) {
  ReleasableMutexLock lock(mu_);
  // Only the first call signals the stop; later calls just wait again with their own deadline.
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
  while ((active_ != 0 || serving_) && cv_.WaitUntil(mu_, deadline)) {
  }
  if (active_ == 0 && !serving_) return Status::Ok();
  size_t cut = 0;
  // Cancelling runs CutRunningRequests, which takes mu_.
  lock.Unlock();
  cut_.Cancel();
  lock.Lock();
  for (ConnRecord* rec : conns_) {
    // Connections that released their descriptor are skipped and not counted in the error text.
    if (rec->fd >= 0) {
      ::shutdown(rec->fd, SHUT_RDWR);
      ++cut;
    }
  }
  // Gives the cut connections up to 500 ms to unwind; the result is kDeadlineExceeded even if they
  // all finish in that time.
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while ((active_ != 0 || serving_) && cv_.WaitUntil(mu_, until)) {
  }
  return DeadlineExceededError(
      Sprintf("http: shutdown deadline passed with %zu connections still open; closed them", cut));
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<internal::ServerImpl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  // A destructor has no one to report to; Shutdown(deadline) is the checked way to stop.
  impl_->Shutdown(std::chrono::steady_clock::now()).IgnoreError();
  // Waits without limit, so once the destructor returns no handler is running and Serve has left
  // its loop.
  impl_->WaitAllDone();
}

Status Server::Listen() { return impl_->Listen(); }
std::string Server::BoundAddress() const { return impl_->BoundAddress(); }
Status Server::Serve() { return impl_->Serve(); }
Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}
// Includes evicted connections whose threads are still ending, so it can exceed max_connections.
size_t Server::ConnectionCount() const { return impl_->ConnectionCount(); }

}  // namespace acs::http
