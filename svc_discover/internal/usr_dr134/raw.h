// The raw Ethernet road to an adapter outside every subnet of the host: each AT datagram (the
// wake included) travels in an Ethernet II / IPv4 / UDP frame built here and written to the
// adapter's MAC through a packet socket on the chosen interface; the frame's source port is that
// of an ordinary UDP socket of the session, where the adapter's replies arrive.
//
// Needs CAP_NET_RAW. Every failure to find an interface or to open the packet socket is
// "raw L2 link unavailable: ..." (IsRawLinkUnavailable), so that callers fall back to the
// broadcast road. A session belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"
#include "svc_discover/internal/usr_dr134/at.h"
#include "svc_discover/internal/usr_dr134/net.h"
#include "svc_discover/internal/usr_dr134/params.h"

namespace acs::discover::usr_dr134 {

bool IsRawLinkUnavailable(const Status& st);

std::vector<uint8_t> BuildEthernetIPv4UDPFrame(const std::array<uint8_t, 6>& src_mac,
                                               const std::array<uint8_t, 6>& dst_mac,
                                               uint32_t src_ip, uint32_t dst_ip, int src_port,
                                               int dst_port, std::string_view payload,
                                               uint16_t ident);

// The interface and source address of raw frames to `target`: the named one, else the interface
// the host's routes send `target` through, else the first up, non-loopback interface with a
// hardware address and an IPv4 address.
Result<std::pair<NetInterface, uint32_t>> RawLinkInterfaceAndSource(const std::string& iface,
                                                                    uint32_t target);

// Opens and closes a packet socket on the interface.
Status RawLinkPreflight(const std::string& iface, uint32_t target);

class RawATSession : public ATCommandSession {
 public:
  static Result<std::unique_ptr<RawATSession>> Open(const std::string& iface, const AdoptParams& p);
  ~RawATSession() override;

  const std::string& interface_name() const { return iface_.name; }
  // Sends the wake (at most twice) until the adapter at the current address confirms.
  Status EnterATMode(const adapters::Context& ctx);
  // The confirming reply came from the expected address and MAC.
  Status Verify(const AdoptParams& p) const;

  Result<std::string> Command(const adapters::Context& ctx, std::string_view command) override;
  Result<std::string> ReadCommand(const adapters::Context& ctx, std::string_view command) override;

 private:
  RawATSession() = default;
  Status Send(std::string_view payload) const;
  Result<std::string> Exchange(const adapters::Context& ctx, std::string_view command);

  int link_ = -1;
  UdpSocket udp_;
  NetInterface iface_;
  std::array<uint8_t, 6> dst_mac_{};
  uint32_t src_ip_ = 0, dst_ip_ = 0;
  int src_port_ = 0, dst_port_ = kDefaultDiscoveryPort;
  std::chrono::milliseconds timeout_ = kDefaultATCommandTimeout;
  std::string wake_;
  std::string ip_;
  std::optional<ParsedResponse> discovery_;
};

}  // namespace acs::discover::usr_dr134
