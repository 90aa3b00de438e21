// The host side of the adapter network: the interface table, the local-subnet test, broadcast
// targets, and IPv4 UDP sockets with deadlines.
//
// The interface table is read through ListInterfaces, a replaceable function (tests install a
// table of their own with SetInterfaceLister); interfaces come in the kernel's index order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"
#include "svc_discover/internal/adapters/context.h"

namespace acs::discover::usr_dr134 {

struct IfAddr {
  uint32_t ip = 0;    // host byte order
  uint32_t mask = 0;  // host byte order; 0 when the address has no mask
};

struct NetInterface {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::optional<std::array<uint8_t, 6>> hw;
  std::vector<IfAddr> v4;  // IPv4 addresses in the order the host lists them
  bool has_v6_only = false;
};

using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;

Result<std::vector<NetInterface>> ListInterfaces();
// Replaces the lister (tests); an empty function restores the system's.
void SetInterfaceLister(InterfaceLister lister);

// True when an up interface (the named one, or any when `iface` is blank) has an IPv4 subnet that
// holds `ip`; also true when `ip` is no IPv4 address or the interfaces cannot be listed.
bool AdoptTargetIsOnLocalIPv4Subnet(std::string_view iface, std::string_view ip);

// The broadcast address of the first masked IPv4 address of the named interface, or none.
std::optional<uint32_t> InterfaceBroadcast(std::string_view iface);

// The host's subnet (address and mask) that holds `ip` on an up interface, or none.
std::optional<IfAddr> HostSubnetOf(uint32_t ip);

// The gateway of a default route whose gateway lies in the given subnet, or none. Replaceable.
using GatewayLister = std::function<std::vector<uint32_t>()>;
std::vector<uint32_t> DefaultGateways();
void SetGatewayLister(GatewayLister lister);

// "a.b.c.d:port".
std::string HostPort(uint32_t ip, int port);

// An IPv4 UDP socket bound to 0.0.0.0 at a port the system picks, allowed to broadcast. Move-only;
// closed by its destructor. Deadlines are on the steady clock and stay until replaced.
class UdpSocket {
 public:
  static Result<UdpSocket> Open();
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& o) noexcept;
  UdpSocket& operator=(UdpSocket&& o) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool open() const { return fd_ >= 0; }
  // After Close.
  bool closed() const;
  int fd() const { return fd_; }
  void SetDeadline(std::optional<adapters::SteadyTime> t) { deadline_ = t; }
  std::string LocalAddr() const;
  int LocalPort() const;

  Status SendTo(uint32_t ip, int port, std::string_view data) const;
  struct Datagram {
    std::string data;  // at most 1024 bytes
    uint32_t from_ip = 0;
    int from_port = 0;
  };
  // Waits until the deadline: kDeadlineExceeded "i/o timeout" when it passes. A closed socket
  // answers "use of closed network connection".
  Result<Datagram> Receive() const;
  // Makes a blocked Receive of another thread fail and closes the socket.
  Status Close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // Close writes to wake_[1] to end a blocked Receive
  std::optional<adapters::SteadyTime> deadline_;
};

inline constexpr size_t kMaxDatagramSize = 1024;

}  // namespace acs::discover::usr_dr134
