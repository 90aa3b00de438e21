// The network AT protocol of the USR-DR134 adapter over UDP: one datagram holding the keyword
// (the wake) puts the adapters it reaches into AT mode and draws a discovery reply line from each;
// then every command travels as one datagram ended by "\r" and is answered by one datagram. A
// session keeps one socket, so every command leaves from the port that sent the wake.
//
// A session and its addressed copies serve one task at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status/status.h"
#include "svc_discover/internal/adapters/context.h"
#include "svc_discover/internal/usr_dr134/lines.h"
#include "svc_discover/internal/usr_dr134/net.h"

namespace acs::discover::usr_dr134 {

inline constexpr int kDefaultDiscoveryPort = 48899;
inline constexpr std::chrono::milliseconds kDefaultATCommandTimeout{2000};
inline constexpr std::chrono::milliseconds kMinATCommandTimeout{2000};

// The factory keyword of the adapters' network AT service, as the installation configured it (the
// program reads it from a file at start; nothing is built in). Empty until set. Never logged.
std::string FactoryKeyword();
void SetFactoryKeyword(std::string keyword);
// Ok for 10 printable ASCII characters; else "network AT keyword must be 10 printable ASCII
// characters".
Status ValidateKeyword(std::string_view keyword);

// What the configuration sequence needs of a session, whatever its transport. Both answer the
// whole reply, trimmed; both fail when no ok reply comes.
class ATCommandSession {
 public:
  virtual ~ATCommandSession() = default;
  virtual Result<std::string> Command(const adapters::Context& ctx, std::string_view command) = 0;
  virtual Result<std::string> ReadCommand(const adapters::Context& ctx,
                                          std::string_view command) = 0;
};

struct ATClient {
  int port = kDefaultDiscoveryPort;
  std::chrono::milliseconds timeout = kDefaultATCommandTimeout;
  std::string wake;
  std::optional<uint32_t> wake_addr;
};

// Port 0 or less: 48899; time-out under 2 s: 2 s; wake: the factory keyword.
ATClient NewATClient(int port, std::chrono::milliseconds timeout,
                     std::optional<std::string> wake_ip = std::nullopt);
// The wake target: the wake address, else 255.255.255.255.
uint32_t WakeTarget(const ATClient& c);
// Error: "invalid target ip \"<text>\"".
Result<uint32_t> RemoteAddr(std::string_view ip);

// Reads datagrams until an acceptable AT reply: an ok one, one holding "+ERR", or any other text
// that is no discovery reply line (those, and empty ones, are skipped).
Result<std::string> ReadATResponse(const adapters::Context& ctx, const UdpSocket& conn,
                                   std::string_view command);

class ATSession : public ATCommandSession {
 public:
  ATSession() = default;
  const ATClient& client() const { return client_; }
  const std::string& ip() const { return ip_; }
  const std::optional<ParsedResponse>& discovery() const { return discovery_; }
  std::shared_ptr<UdpSocket> conn() const { return conn_; }

  // A copy aimed at one adapter over the same socket.
  Result<ATSession> Addressed(std::string_view ip) const;

  Result<std::string> Command(const adapters::Context& ctx, std::string_view command) override;
  Result<std::string> ReadCommand(const adapters::Context& ctx, std::string_view command) override;
  Status Close();

 private:
  friend Result<ATSession> EnterNetworkATSession(const ATClient&, const adapters::Context&,
                                                 std::optional<adapters::SteadyTime>);
  friend Result<ATSession> EnterBatchNetworkATSession(const ATClient&, const adapters::Context&,
                                                      int);
  // A session on a new socket towards the client's wake target, its deadline the context's.
  static Result<ATSession> Open(const ATClient& c, const adapters::Context& ctx);
  Status SetDeadline(const adapters::Context& ctx);
  Result<std::string> Exchange(const adapters::Context& ctx, std::string_view command);

  ATClient client_;
  std::string ip_;
  std::shared_ptr<UdpSocket> conn_;
  uint32_t remote_ = 0;
  std::optional<ParsedResponse> discovery_;
};

// Opens the socket, sends the wake, and when `read_until` is given reads one datagram (at most
// 100 ms, never past read_until or the context) and keeps it when it is a discovery line.
Result<ATSession> EnterNetworkATSession(const ATClient& c, const adapters::Context& ctx,
                                        std::optional<adapters::SteadyTime> read_until);
// The same with the batch wake for `count` adapters; no reply is read.
Result<ATSession> EnterBatchNetworkATSession(const ATClient& c, const adapters::Context& ctx,
                                             int count);

// Sends the read variants of `command` in turn through `exchange` until one gets an ok reply.
Result<std::string> ReadVariants(
    const adapters::Context& ctx, std::string_view command,
    const std::function<Result<std::string>(std::string_view)>& exchange);
// `exchange`'s reply when it is ok, else "<name> unexpected response \"<reply>\"".
Result<std::string> RequireOK(std::string_view command, Result<std::string> reply);

}  // namespace acs::discover::usr_dr134
