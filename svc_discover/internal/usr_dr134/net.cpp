/*
 * Answers questions about the host's IPv4 networks and wraps a broadcast-capable UDP socket that
 * another thread can close. The subnet and broadcast lookups go through ListInterfaces, so a
 * lister set with SetInterfaceLister replaces the system's view for all of them; gateways have a
 * hook of their own. IPv4 addresses are held in host byte order and converted at the system calls.
 * A socket comes from Open, and Close just signals through a pipe, while the descriptors are
 * released by the destructor.
 */
#include "svc_discover/internal/usr_dr134/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/lines.h"

namespace acs::discover::usr_dr134 {

namespace {

// Guards the two hooks below; an empty hook means the system is asked.
Mutex g_mu;
InterfaceLister g_lister GUARDED_BY(g_mu);
GatewayLister g_gateways GUARDED_BY(g_mu);

// getifaddrs gives one entry per address, so an interface with a MAC, an IPv4 and an IPv6 address
// comes up three times. The map merges these by interface index and also puts the result in index
// order.
Result<std::vector<NetInterface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ErrnoError("list network interfaces", errno);
  std::map<int, NetInterface> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const int index = static_cast<int>(if_nametoindex(a->ifa_name));
    NetInterface& n = by_index[index];
    n.name = a->ifa_name;
    n.index = index;
    n.up = (a->ifa_flags & IFF_UP) != 0;
    n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      if (ll->sll_halen == 6) {
        std::array<uint8_t, 6> hw{};
        std::memcpy(hw.data(), ll->sll_addr, 6);
        // An all-zero hardware address, as loopback has, is treated as no address, so hw stays
        // unset.
        bool zero = std::all_of(hw.begin(), hw.end(), [](uint8_t b) { return b == 0; });
        if (!zero) n.hw = hw;
      }
    } else if (a->ifa_addr->sa_family == AF_INET) {
      IfAddr ia;
      ia.ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      if (a->ifa_netmask != nullptr)
        ia.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      n.v4.push_back(ia);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // Set provisionally, since an IPv4 entry may still follow; the loop after freeifaddrs clears
      // it for interfaces that have one.
      n.has_v6_only = true;
    }
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [i, n] : by_index) {
    if (!n.v4.empty()) n.has_v6_only = false;
    out.push_back(std::move(n));
  }
  return out;
}

// Reads the default routes, whose destination is all zeros. If the file cannot be opened the reads
// fail and the list is empty.
std::vector<uint32_t> SystemGateways() {
  std::vector<uint32_t> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  // Skips the line of column titles.
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string iface, dest, gw;
    ls >> iface >> dest >> gw;
    if (dest != "00000000" || gw.size() != 8) continue;
    uint32_t v = static_cast<uint32_t>(std::stoul(gw, nullptr, 16));  // little-endian in the file
    out.push_back(ntohl(v));
  }
  return out;
}

}  // namespace

Result<std::vector<NetInterface>> ListInterfaces() {
  InterfaceLister f;
  {
    MutexLock lock(g_mu);
    // Copied under the lock but called after it is released, so a slow lister holds up nobody and
    // may itself call SetInterfaceLister without a deadlock.
    f = g_lister;
  }
  return f ? f() : SystemInterfaces();
}

// An empty lister brings back the system's own list.
void SetInterfaceLister(InterfaceLister lister) {
  MutexLock lock(g_mu);
  g_lister = std::move(lister);
}

std::vector<uint32_t> DefaultGateways() {
  GatewayLister f;
  {
    MutexLock lock(g_mu);
    f = g_gateways;
  }
  return f ? f() : SystemGateways();
}

void SetGatewayLister(GatewayLister lister) {
  MutexLock lock(g_mu);
  g_gateways = std::move(lister);
}

// Answers true when it cannot tell, that is when ip does not parse or the interfaces cannot be
// listed; false means that no fitting subnet was found. An empty iface looks at every interface
// that is up, and an unknown name gives false.
bool AdoptTargetIsOnLocalIPv4Subnet(std::string_view iface, std::string_view ip) {
  auto addr = ParseIPv4(text::TrimSpace(ip));
  if (!addr) return true;
  auto list = ListInterfaces();
  if (!list.ok()) return true;
  const std::string name = text::TrimSpace(iface);
  for (const NetInterface& n : *list) {
    if (!name.empty() && n.name != name) continue;
    if (!n.up) continue;
    for (const IfAddr& a : n.v4) {
      if (a.mask != 0 && (a.ip & a.mask) == (*addr & a.mask)) return true;
    }
  }
  return false;
}

std::optional<uint32_t> InterfaceBroadcast(std::string_view iface) {
  auto list = ListInterfaces();
  if (!list.ok()) return std::nullopt;
  for (const NetInterface& n : *list) {
    if (n.name != iface) continue;
    for (const IfAddr& a : n.v4) {
      if (a.mask != 0) return a.ip | ~a.mask;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes the first match in list order, not the narrowest subnet. Unlike
// AdoptTargetIsOnLocalIPv4Subnet, a failed listing counts as no match.
std::optional<IfAddr> HostSubnetOf(uint32_t ip) {
  auto list = ListInterfaces();
  if (!list.ok()) return std::nullopt;
  for (const NetInterface& n : *list) {
    if (!n.up) continue;
    for (const IfAddr& a : n.v4) {
      if (a.mask != 0 && (a.ip & a.mask) == (ip & a.mask)) return a;
    }
  }
  return std::nullopt;
}

std::string HostPort(uint32_t ip, int port) { return FormatIPv4(ip) + ":" + std::to_string(port); }

Result<UdpSocket> UdpSocket::Open() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // The port stays zero, so the system picks a free one; LocalPort tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The status is made before close, which may change errno.
    Status st = ErrnoError("bind", errno);
    ::close(fd);
    return st;
  }
  // From here the object owns fd, so a failed pipe2 needs no close by hand. The pipe is
  // non-blocking so that repeated calls of Close cannot hang on a full pipe.
  UdpSocket s(fd);
  if (::pipe2(s.wake_, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
  return s;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
}

UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) {
  wake_[0] = o.wake_[0];
  wake_[1] = o.wake_[1];
  // The source must give up its descriptors, or its destructor would close those now held here.
  o.fd_ = o.wake_[0] = o.wake_[1] = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
  if (this != &o) {
    // Destroys and rebuilds in place, which releases the old descriptors first. This needs the
    // self-assignment check above and a move constructor that does not throw.
    this->~UdpSocket();
    new (this) UdpSocket(std::move(o));
  }
  return *this;
}

std::string UdpSocket::LocalAddr() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return HostPort(ntohl(a.sin_addr.s_addr), ntohs(a.sin_port));
}

// Answers 0 when there is no socket. After Close it still gives the port, because the descriptor
// stays open until destruction.
int UdpSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Looks without waiting for the byte Close writes. Nothing here reads that byte, so once closed
// the socket stays closed for every later check.
bool UdpSocket::closed() const {
  if (fd_ < 0) return true;
  if (wake_[0] < 0) return false;
  pollfd p{wake_[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

Status UdpSocket::SendTo(uint32_t ip, int port, std::string_view data) const {
  if (closed()) return FailedPreconditionError("use of closed network connection");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                       sizeof a);
  if (n < 0) return ErrnoError("write udp " + LocalAddr() + "->" + HostPort(ip, port), errno);
  return Status::Ok();
}

// Waits for a datagram, the deadline or Close, whichever comes first; without a deadline it waits
// with no limit. Interrupted or empty wake-ups go round the loop again, and the time left is
// worked out afresh each time.
Result<UdpSocket::Datagram> UdpSocket::Receive() const {
  for (;;) {
    if (fd_ < 0) return FailedPreconditionError("use of closed network connection");
    int timeout_ms = -1;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - adapters::SteadyClock::now());
      if (*deadline_ <= adapters::SteadyClock::now()) return DeadlineExceededError("i/o timeout");
      // The cast to milliseconds rounds down, so one is added: 5.7 ms left becomes 6, not 5.
      // Otherwise poll would return early and the loop would spin until the deadline.
      timeout_ms = static_cast<int>(std::max<int64_t>(1, left.count() + 1));
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, wake_[0] >= 0 ? 2 : 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // Checked before the data, so a closed socket reports its closing even when a datagram is
    // waiting.
    if (wake_[0] >= 0 && (p[1].revents & POLLIN))
      return FailedPreconditionError("use of closed network connection");
    if (r == 0) continue;  // the loop checks the deadline
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLNVAL)) return UnavailableError("read udp: socket error");
      continue;
    }
    char buf[kMaxDatagramSize];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT keeps the call from blocking if the datagram is gone after poll. MSG_TRUNC
    // makes n the datagram's full length, which can exceed the buffer, so the copy below is
    // bounded by the buffer size.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNREFUSED) continue;  // an earlier datagram found no listener
      return ErrnoError("read udp " + LocalAddr(), errno);
    }
    Datagram d;
    d.data.assign(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf));
    d.from_ip = ntohl(from.sin_addr.s_addr);
    d.from_port = ntohs(from.sin_port);
    return d;
  }
}

// Wakes a Receive blocked in another thread. The descriptor itself is left open, so its number
// cannot be given to another file while that thread still polls it.
Status UdpSocket::Close() {
  if (wake_[1] >= 0) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  return Status::Ok();
}

}  // namespace acs::discover::usr_dr134
