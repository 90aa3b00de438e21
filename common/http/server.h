// Server: an HTTP/1.1 (or, with a certificate, HTTPS) listener that runs one handler.
//
// Model: one thread per connection, at most `max_connections` at once, and at most
// `max_connections_per_client` from one client address (0: no per-client cap). A connection that
// would pass a cap first takes the place of the longest-waiting connection (of that client, or of
// anyone for the overall cap) that has not sent a whole request head yet or sits idle between
// requests: that one is closed. Only when every counted connection is busy with a request is the
// new one refused: plain HTTP gets "503 Service Unavailable" with "Connection: close", HTTPS is
// closed without an answer. So slow or idle clients can never keep "/health" from answering, and
// long-lived streams are bounded per client. Refusals are logged at most once per 10 s.
//
// Time-outs: a request head (request line and headers) must arrive within `header_timeout` and a
// whole request (headers and body) within `read_timeout` from its first byte (from the accept for
// the first request of a connection); when `long_body_route` says so for the request's headers,
// the body may take up to `long_body_timeout` from the same start. An idle keep-alive connection
// is closed after `idle_timeout`. Streams and long downloads run without limit as long as the
// client takes their bytes: a write of which the client takes nothing for `write_timeout` fails
// (the request is cancelled and the connection closes), and a write waiting on the client ends
// as soon as the request is cancelled (shutdown, client gone), so a stalled client never holds a
// thread or the shutdown. A request head larger than `max_header_bytes` (never more than 60 KiB,
// below what the parser can hold in one field) is answered "431 Request Header Fields Too Large".
//
// Responses: see ResponseWriter. A handler that never flushes and writes at most 64 KiB is answered
// with Content-Length; after a Flush (or past 64 KiB) without a declared Content-Length the body is
// sent chunked (HTTP/1.1) or delimited by closing the connection (HTTP/1.0). HEAD is answered with
// the headers only. A handler that throws aborts its connection (logged); the server goes on, and
// so it does for any failure inside one connection.
//
// Cancellation: each request's `cancel` token fires when the client disconnects (seen while the
// handler runs, once the body has been read to its end), when a write fails, when `base_cancel` is
// cancelled, and at the shutdown deadline.
//
// Thread safety: Listen, Serve and Shutdown may be called from different threads; Serve blocks.
// The destructor shuts down with an immediate deadline and waits for every connection thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::http {

namespace internal {
class ServerImpl;
}

struct TlsPem {
  std::string cert_pem;  // certificate chain, leaf first
  std::string key_pem;   // private key of the leaf
};

struct ServerOptions {
  std::string addr = ":8080";  // "host:port", ":port" (all addresses), "[v6]:port"; port 0 = any
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{10000};
  std::chrono::milliseconds long_body_timeout{std::chrono::minutes(30)};
  std::chrono::milliseconds write_timeout{30000};
  // Decides from the request line and headers whether the body gets `long_body_timeout`.
  std::function<bool(const Request&)> long_body_route;
  size_t max_connections = 256;
  size_t max_connections_per_client = 0;
  size_t max_header_bytes = 60 * 1024;
  CancelToken base_cancel;
  std::optional<TlsPem> tls;  // set: the listener speaks HTTPS only
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket. Errors: kInvalidArgument for a bad address or unusable
  // certificate/key, kUnavailable when the address is taken or cannot be bound.
  Status Listen();
  // The bound address, "127.0.0.1:PORT" or "[::]:PORT"; "" before Listen.
  std::string BoundAddress() const;
  // Accepts connections until Shutdown (calls Listen first when needed). Returns OK ("server
  // closed") once Shutdown has begun; an error when listening fails.
  Status Serve();
  // Stops accepting, closes idle connections, lets running requests finish until `deadline`, then
  // cancels their tokens and closes their sockets. OK when every connection ended in time, else
  // kDeadlineExceeded. Safe to call more than once and before Serve.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // Connections open right now (for diagnostics and tests).
  size_t ConnectionCount() const;

 private:
  std::shared_ptr<internal::ServerImpl> impl_;
};

}  // namespace acs::http
