/*
 * Talks to an adapter by its MAC: commands leave in frames assembled here and written to a packet
 * socket, and answers come back through an ordinary UDP socket. RawATSession::Open picks the
 * interface and opens both sockets. EnterATMode must then succeed before Verify, because it stores
 * the discovery reply that Verify compares with the expected address and MAC. After that, Command
 * and ReadCommand both run through Exchange, which sends one command and waits for its answer. The
 * deadline on the UDP socket is state shared by these steps, and each sets it anew before it
 * sends.
 */
#include "svc_discover/internal/usr_dr134/raw.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::discover::usr_dr134 {

namespace {

// Serves both as the prefix of the errors built by Unavailable and as the mark
// IsRawLinkUnavailable looks for, so the two cannot drift apart.
constexpr std::string_view kRawUnavailable = "raw L2 link unavailable";
constexpr int kRawWakeAttempts = 2;

Status Unavailable(const std::string& detail) {
  return UnavailableError(std::string(kRawUnavailable) + ": " + detail);
}

// Adds big-endian 16-bit words onto `sum`, so that one call can carry on from another, as the UDP
// checksum does with its pseudo-header. An odd last byte is the high half of a word padded with
// zero: 01 02 03 gives 0x0102 + 0x0300 = 0x0402. Carries are left for Fold; the 32768 words of a
// 64 KiB packet still fit in 32 bits.
uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

// Adds the carries back in and complements the result. It loops because the addition can carry
// again: 0x1ffff becomes 0x10000, then 1, and the answer is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// Writes the low 16 bits of `v` in network byte order and drops higher ones. The vector must
// already reach past `at + 1`.
void Put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = static_cast<uint8_t>(v >> 8);
  f[at + 1] = static_cast<uint8_t>(v);
}

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  Put16(f, at, v >> 16);
  Put16(f, at + 2, v & 0xffff);
}

std::string MacText(const std::array<uint8_t, 6>& m) {
  // Twelve hex digits, five colons and the terminating zero make 18.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                m[5]);
  return buf;
}

// Later code relies on this test: Send dereferences `hw` and RawLinkInterfaceAndSource takes
// `v4.front()`, neither checking again.
bool Qualifies(const NetInterface& n) { return n.up && !n.loopback && n.hw && !n.v4.empty(); }

// The source address the host's routes choose for `target`, or none.
std::optional<uint32_t> RouteSource(uint32_t target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(target);
  a.sin_port = htons(9);
  std::optional<uint32_t> out;
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route and fix the local
  // address, which getsockname then reads. Without a route the connect fails and there is no
  // answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in l{};
    socklen_t len = sizeof l;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&l), &len) == 0)
      out = ntohl(l.sin_addr.s_addr);
  }
  ::close(fd);
  return out;
}

// The caller owns the returned descriptor. With SOCK_RAW on AF_PACKET the data written must
// include the Ethernet header, which is why the frame builder starts from the MAC addresses.
Result<int> OpenLink(const NetInterface& n) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (fd < 0) {
    return Unavailable("open AF_PACKET raw sender on interface " + n.name +
                       " (CAP_NET_RAW is required): " + std::strerror(errno));
  }
  int small = 256;  // frames are only written; whatever the socket receives is never read
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_ll b{};
  b.sll_family = AF_PACKET;
  b.sll_protocol = htons(ETH_P_IP);
  b.sll_ifindex = n.index;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Unavailable("open AF_PACKET raw sender on interface " + n.name +
                       " (CAP_NET_RAW is required): " + std::strerror(e));
  }
  return fd;
}

}  // namespace

bool IsRawLinkUnavailable(const Status& st) {
  // The code alone is not enough, as an unavailable status may have another cause; the message
  // must also start with the prefix.
  return st.code() == StatusCode::kUnavailable && st.message().rfind(kRawUnavailable, 0) == 0;
}

// The Ethernet header takes bytes 0 to 13, the IPv4 header 14 to 33, the UDP header 34 to 41, and
// the payload starts at 42. The addresses come in host byte order. 28 + n must fit the 16-bit
// length field.
std::vector<uint8_t> BuildEthernetIPv4UDPFrame(const std::array<uint8_t, 6>& src_mac,
                                               const std::array<uint8_t, 6>& dst_mac,
                                               uint32_t src_ip, uint32_t dst_ip, int src_port,
                                               int dst_port, std::string_view payload,
                                               uint16_t ident) {
  const size_t n = payload.size();
  // The zero fill matters: both checksum fields must be zero while their sums are taken, and the
  // service, flag and fragment bytes are not written again.
  std::vector<uint8_t> f(42 + n, 0);
  std::memcpy(f.data(), dst_mac.data(), 6);
  std::memcpy(f.data() + 6, src_mac.data(), 6);
  Put16(f, 12, 0x0800);
  // IP version 4 with a header of five 32-bit words, which is 20 bytes without options.
  f[14] = 0x45;
  // 20 bytes of IP header and 8 of UDP header; a payload of 10 gives 38.
  Put16(f, 16, 28 + n);
  Put16(f, 18, ident);
  f[22] = 64;
  f[23] = 17;
  Put32(f, 26, src_ip);
  Put32(f, 30, dst_ip);
  // Comes after the other header fields because it covers all 20 bytes; a field changed later
  // would spoil it.
  Put16(f, 24, Fold(Sum16(f.data() + 14, 20, 0)));
  Put16(f, 34, static_cast<uint32_t>(src_port));
  Put16(f, 36, static_cast<uint32_t>(dst_port));
  Put16(f, 38, 8 + n);
  std::memcpy(f.data() + 42, payload.data(), n);
  uint32_t sum = Sum16(f.data() + 26, 8, 0);  // the two addresses
  // Completes the pseudo-header with the protocol number 17 and the UDP length 8 + n.
  sum += 17 + 8 + n;
  uint16_t udp = Fold(Sum16(f.data() + 34, 8 + n, sum));
  // Over IPv4 a UDP checksum of 0 means that none was computed, so a computed 0 is sent as 0xffff,
  // its equal in one's complement.
  Put16(f, 40, udp == 0 ? 0xffff : udp);
  // Ethernet's least frame is 60 bytes without the trailing check sequence. The padding comes last
  // so that neither lengths nor checksums count it: a payload of 10 gives 52 bytes, padded to 60.
  if (f.size() < 60) f.resize(60, 0);
  return f;
}

Result<std::pair<NetInterface, uint32_t>> RawLinkInterfaceAndSource(const std::string& iface_in,
                                                                    uint32_t target) {
  const std::string name = text::TrimSpace(iface_in);
  Result<std::vector<NetInterface>> list = ListInterfaces();
  if (!list.ok()) return Unavailable("list network interfaces: " + list.status().message());
  if (name.empty()) {
    // Frames leave where the host's own traffic to the adapter would.
    if (std::optional<uint32_t> src = RouteSource(target)) {
      // Finds the interface that owns the source address the kernel chose. If that interface does
      // not qualify, say for want of a hardware address, the search goes on with the loop below.
      for (const NetInterface& n : *list) {
        if (!Qualifies(n)) continue;
        for (const IfAddr& a : n.v4) {
          if (a.ip == *src) return std::make_pair(n, a.ip);
        }
      }
    }
  }
  // A named interface has no substitute: if it does not qualify, the result is an error even when
  // others would do. Without a name the first in list order wins, with its first address.
  for (const NetInterface& n : *list) {
    if (!name.empty() && n.name != name) continue;
    if (!Qualifies(n)) continue;
    return std::make_pair(n, n.v4.front().ip);
  }
  if (!name.empty())
    return Unavailable("interface " + name + " has no usable IPv4 source for raw L2 config");
  return Unavailable("no active IPv4 interface for raw L2 config");
}

// Makes the same choice and the same open as a real session, so a missing privilege or interface
// shows before anything is sent.
Status RawLinkPreflight(const std::string& iface, uint32_t target) {
  ACS_ASSIGN_OR_RETURN(auto chosen, RawLinkInterfaceAndSource(iface, target));
  ACS_ASSIGN_OR_RETURN(int fd, OpenLink(chosen.first));
  ::close(fd);
  return Status::Ok();
}

Result<std::unique_ptr<RawATSession>> RawATSession::Open(const std::string& iface,
                                                         const AdoptParams& p) {
  using MacBytes = std::array<uint8_t, 6>;
  ACS_ASSIGN_OR_RETURN(MacBytes mac, ParseMACBytes(p.target_mac));
  auto dst = ParseIPv4(p.current_ip);
  if (!dst) return InvalidArgumentError("invalid target ip " + text::Quote(p.current_ip));
  ACS_ASSIGN_OR_RETURN(auto chosen, RawLinkInterfaceAndSource(iface, *dst));
  Result<UdpSocket> udp = UdpSocket::Open();
  if (!udp.ok()) return adapters::Wrap("open udp raw-at reply socket", udp.status());
  // The last step that can fail. The bare descriptor passes to the session right after, so no
  // error return can leak it.
  ACS_ASSIGN_OR_RETURN(int link, OpenLink(chosen.first));
  // The constructor is private, which keeps std::make_unique from calling it.
  std::unique_ptr<RawATSession> s(new RawATSession());
  s->link_ = link;
  s->udp_ = std::move(*udp);
  s->iface_ = chosen.first;
  s->dst_mac_ = mac;
  s->src_ip_ = chosen.second;
  s->dst_ip_ = *dst;
  s->src_port_ = s->udp_.LocalPort();
  // A port or timeout that is not positive, and an empty keyword, fall back to the defaults here,
  // so the session does not depend on how `p` was filled.
  s->dst_port_ = p.port <= 0 ? kDefaultDiscoveryPort : p.port;
  s->timeout_ =
      p.at_timeout <= std::chrono::milliseconds::zero() ? kDefaultATCommandTimeout : p.at_timeout;
  s->wake_ = p.keyword.empty() ? FactoryKeyword() : p.keyword;
  s->ip_ = p.current_ip;
  return s;
}

RawATSession::~RawATSession() {
  if (link_ >= 0) ::close(link_);
}

Status RawATSession::Send(std::string_view payload) const {
  // The low 16 bits of the clock in nanoseconds serve as the IP identification, so successive
  // frames will normally differ without a counter being kept.
  const auto ident = static_cast<uint16_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
  std::vector<uint8_t> frame = BuildEthernetIPv4UDPFrame(*iface_.hw, dst_mac_, src_ip_, dst_ip_,
                                                         src_port_, dst_port_, payload, ident);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = iface_.index;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, dst_mac_.data(), 6);
  if (::sendto(link_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return ErrnoError("write raw frame on " + iface_.name, errno);
  }
  return Status::Ok();
}

Status RawATSession::EnterATMode(const adapters::Context& ctx) {
  const std::string mac = MacText(dst_mac_);
  Status last;
  for (int attempt = 1; attempt <= kRawWakeAttempts; ++attempt) {
    // Set once for an attempt and not renewed by datagrams that do not match, so unrelated traffic
    // cannot stretch the wait.
    udp_.SetDeadline(ctx.Bound(adapters::SteadyClock::now() + timeout_));
    Logf(
        "svc_discover: usr-dr134 enter network AT target=%s:%d mac=%s iface=%s local=%s "
        "transport=raw-unicast-mac "
        "attempt=%d",
        ip_.c_str(), dst_port_, mac.c_str(), iface_.name.c_str(), udp_.LocalAddr().c_str(),
        attempt);
    Status st = Send(wake_);
    if (!st.ok()) return adapters::Wrap("enter raw network at mode", st);
    for (;;) {
      Result<UdpSocket::Datagram> d = udp_.Receive();
      if (!d.ok()) {
        // Asked before the timeout test, because a finished context ends the whole call while a
        // plain timeout leads to the next attempt. Other read errors end the call at once.
        if (ctx.Done()) return ctx.Err();
        if (!adapters::IsTimeout(d.status()))
          return adapters::Wrap("read raw network AT discovery response from " + ip_, d.status());
        last = d.status();
        break;
      }
      auto r = ParseResponseLine(text::TrimSpace(d->data));
      // Replies that do not parse, or that state another address, are passed over and the wait
      // goes on. The MAC is not compared here; that is left to Verify.
      if (!r || r->ip != ip_) continue;
      discovery_ = *r;
      Logf(
          "svc_discover: usr-dr134 enter network AT ok target=%s mac=%s transport=raw-unicast-mac "
          "response=%s",
          ip_.c_str(), mac.c_str(), text::Quote(r->raw_line).c_str());
      return Status::Ok();
    }
  }
  Logf(
      "svc_discover: usr-dr134 enter network AT failed target=%s mac=%s transport=raw-unicast-mac "
      "err=%s",
      ip_.c_str(), mac.c_str(), last.message().c_str());
  // Reached when both attempts timed out, so `last` holds a timeout.
  return adapters::Wrap("read raw network AT discovery response from " + ip_, last);
}

Status RawATSession::Verify(const AdoptParams& p) const {
  const std::string head = "verify current IP " + p.current_ip + " target: ";
  if (!discovery_) return FailedPreconditionError(head + "missing raw discovery response");
  // Compares parsed addresses, so a difference in spelling alone does not count as a mismatch.
  auto got = ParseIPv4(text::TrimSpace(discovery_->ip)), want = ParseIPv4(p.current_ip);
  if (!got || !want || *got != *want)
    return FailedPreconditionError(head + "raw discovery response IP is " + discovery_->ip);
  if (!MacsEqual(discovery_->mac, p.target_mac)) {
    return FailedPreconditionError(head + "raw discovery response MAC is " + discovery_->mac +
                                   ", want " + p.target_mac);
  }
  return Status::Ok();
}

// Sends one command and returns the answer without judging it; Command adds the demand for an OK.
// The trimmed command gets its carriage return here, while ReadATResponse is given the text
// without it.
Result<std::string> RawATSession::Exchange(const adapters::Context& ctx, std::string_view command) {
  const std::string cmd = text::TrimSpace(command);
  if (cmd.empty()) return InvalidArgumentError("empty AT command");
  // A fresh deadline for this command; the one left by the wake or an earlier command may already
  // have passed.
  udp_.SetDeadline(ctx.Bound(adapters::SteadyClock::now() + timeout_));
  const std::string name = CommandName(cmd);
  // Write commands are logged with their answer or error; the others pass silently.
  const bool logged = IsWriteCommand(name);
  const std::string wire = cmd + "\r";
  if (logged) {
    Logf(
        "svc_discover: usr-dr134 send %s target=%s mac=%s local=%s transport=raw-unicast-mac "
        "command=%s expected=+OK",
        name.c_str(), ip_.c_str(), MacText(dst_mac_).c_str(), udp_.LocalAddr().c_str(),
        text::Quote(wire).c_str());
  }
  Status st = Send(wire);
  if (!st.ok()) return adapters::Wrap("send " + name, st);
  Result<std::string> r = ReadATResponse(ctx, udp_, cmd);
  if (logged) {
    if (!r.ok()) {
      Logf("svc_discover: usr-dr134 %s failed target=%s transport=raw-unicast-mac err=%s",
           name.c_str(), ip_.c_str(), r.status().message().c_str());
    } else {
      Logf("svc_discover: usr-dr134 %s response target=%s transport=raw-unicast-mac response=%s",
           name.c_str(), ip_.c_str(), text::Quote(*r).c_str());
    }
  }
  return r;
}

Result<std::string> RawATSession::Command(const adapters::Context& ctx, std::string_view command) {
  return RequireOK(command, Exchange(ctx, command));
}

Result<std::string> RawATSession::ReadCommand(const adapters::Context& ctx,
                                              std::string_view command) {
  // The lambda holds `ctx` and the session by reference, so it must not outlive this call.
  return ReadVariants(ctx, command, [&](std::string_view v) { return Exchange(ctx, v); });
}

}  // namespace acs::discover::usr_dr134
