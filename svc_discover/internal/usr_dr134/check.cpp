// The read-only check of a planned adoption, and the ARP probe of a planned static address.
#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json/json.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_discover/internal/usr_dr134/driver.h"

namespace acs::discover::usr_dr134 {

namespace {

// Answers two questions before an adoption changes anything: is a wanted static address free, and
// do the addresses of a batch clash. Driver::Check parses its parameters and hands the address to
// EnsureStaticIPAvailable, which asks the installed probe or, with none set, DefaultProbe. That
// one picks a host interface whose subnet holds the address and broadcasts ARP requests there; a
// matching reply means occupied, silence means free. The installed probe is shared state behind
// g_probe_mu. ValidateBatchIPAssignments sends nothing and works on parsed parameters alone.
constexpr int kARPProbeAttempts = 2;
// Waiting time per request, so an address nobody answers for takes about 2 x 350 = 700 ms to count
// as free.
constexpr auto kARPProbeTimeout = std::chrono::milliseconds(350);

Mutex g_probe_mu;
OccupancyProbe g_probe GUARDED_BY(g_probe_mu);

// Six pairs of hex digits and five colons make 17 characters; the 18th byte holds the terminating
// zero.
std::string MacText(const std::array<uint8_t, 6>& hw) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
                hw[5]);
  return buf;
}

// The interface and the one of its addresses whose subnet holds the target. The numbers are in
// host byte order.
struct ARPNetwork {
  NetInterface iface;
  uint32_t local = 0, network = 0, broadcast = 0;
};

// Takes the first interface and address that fit, in list order, not the narrowest subnet. A blank
// name lets every interface compete; a given one must match exactly after trimming.
Result<ARPNetwork> ARPProbeInterface(const std::string& name_in, uint32_t target) {
  Result<std::vector<NetInterface>> list = ListInterfaces();
  if (!list.ok()) return adapters::Wrap("list network interfaces", list.status());
  const std::string name = text::TrimSpace(name_in);
  for (const NetInterface& n : *list) {
    if (!name.empty() && n.name != name) continue;
    if (!n.up || n.loopback || !n.hw) continue;
    for (const IfAddr& a : n.v4) {
      // A zero mask would match every target, since both sides of the comparison below become 0.
      if (a.mask == 0) continue;
      const uint32_t net = a.ip & a.mask;
      if ((target & a.mask) != net) continue;
      return ARPNetwork{n, a.ip, net, net | ~a.mask};
    }
  }
  if (!name.empty()) {
    return NotFoundError("interface " + name + " has no active IPv4 subnet containing " +
                         FormatIPv4(target));
  }
  return NotFoundError("no active IPv4 interface contains " + FormatIPv4(target));
}

// Sends up to two requests and listens after each. The caller owns fd and closes it on success and
// failure alike.
Result<IPv4Occupancy> ResolveARP(const adapters::Context& ctx, int fd, const ARPNetwork& net,
                                 uint32_t target) {
  // 14 bytes of Ethernet header plus 28 bytes of ARP.
  unsigned char frame[42] = {};
  std::memset(frame, 0xff, 6);
  std::memcpy(frame + 6, net.iface.hw->data(), 6);
  frame[12] = 0x08, frame[13] = 0x06;
  unsigned char* arp = frame + 14;
  arp[0] = 0, arp[1] = 1, arp[2] = 0x08, arp[3] = 0, arp[4] = 6, arp[5] = 4, arp[6] = 0, arp[7] = 1;
  std::memcpy(arp + 8, net.iface.hw->data(), 6);
  uint32_t sender = htonl(net.iface.v4.empty() ? net.local : net.iface.v4.front().ip);
  std::memcpy(arp + 14, &sender, 4);
  std::memset(arp + 18, 0xff, 6);
  uint32_t tip = htonl(target);
  std::memcpy(arp + 24, &tip, 4);
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = net.iface.index;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xff, 6);
  for (int attempt = 1; attempt <= kARPProbeAttempts; ++attempt) {
    const adapters::SteadyTime deadline =
        ctx.Bound(adapters::SteadyClock::now() + kARPProbeTimeout);
    if (::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      return ErrnoError("probe " + FormatIPv4(target) + " on interface " + net.iface.name, errno);
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - adapters::SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      // The remaining time was cut down to whole milliseconds, so one is added to keep poll from
      // waking just short of the deadline.
      int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (r <= 0) continue;
      unsigned char buf[128];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // Also drops a failed recv, whose -1 is below 42, and goes back to the deadline check.
      if (n < 42) continue;
      const unsigned char* a = buf + 14;
      // Other ARP traffic reaches this socket too. Only operation 2, a reply, sent from the target
      // address proves that it is taken.
      if (buf[12] != 0x08 || buf[13] != 0x06 || a[6] != 0 || a[7] != 2) continue;
      uint32_t spa = 0;
      std::memcpy(&spa, a + 14, 4);
      if (ntohl(spa) != target) continue;
      std::array<uint8_t, 6> hw{};
      std::memcpy(hw.data(), a + 8, 6);
      return IPv4Occupancy{true, MacText(hw)};
    }
    // Without this test a context that ended during the wait would be reported as a free address.
    if (ctx.Done()) return ctx.Err();
  }
  return IPv4Occupancy{false, ""};
}

Result<IPv4Occupancy> DefaultProbe(const adapters::Context& ctx, const std::string& iface,
                                   uint32_t target) {
  ACS_ASSIGN_OR_RETURN(ARPNetwork net, ARPProbeInterface(iface, target));
  if (target == net.network || target == net.broadcast) {
    return InvalidArgumentError(FormatIPv4(target) + " is a subnet boundary address on interface " +
                                net.iface.name);
  }
  // The host's own address is known to be taken, so no request is sent and the interface's MAC is
  // reported.
  if (target == net.local) return IPv4Occupancy{true, MacText(*net.iface.hw)};
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
  if (fd < 0) {
    return adapters::Wrap(
        "open AF_PACKET ARP probe on interface " + net.iface.name + " (CAP_NET_RAW is required)",
        ErrnoError("socket", errno));
  }
  // Binding to the interface index keeps out ARP frames that arrive on the host's other
  // interfaces.
  sockaddr_ll bind_to{};
  bind_to.sll_family = AF_PACKET;
  bind_to.sll_protocol = htons(ETH_P_ARP);
  bind_to.sll_ifindex = net.iface.index;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    // The status is built before close, which may overwrite errno.
    Status st = ErrnoError("bind", errno);
    ::close(fd);
    return adapters::Wrap(
        "open AF_PACKET ARP probe on interface " + net.iface.name + " (CAP_NET_RAW is required)",
        st);
  }
  Result<IPv4Occupancy> r = ResolveARP(ctx, fd, net, target);
  ::close(fd);
  return r;
}

}  // namespace

// An empty probe brings DefaultProbe back. A check that already copied the old probe finishes with
// it.
void SetOccupancyProbe(OccupancyProbe probe) {
  MutexLock lock(g_probe_mu);
  g_probe = std::move(probe);
}

// Driver::Check recognises this status by its code and the leading "static IP ", so changing
// either here needs the same change there.
Status StaticIPOccupied(const std::string& ip, const std::string& mac) {
  return AlreadyExistsError("static IP " + ip + " is already in use by " +
                            (mac.empty() ? "unknown MAC" : mac));
}

Status EnsureStaticIPAvailable(const adapters::Context& ctx, const std::string& iface,
                               const std::string& current_ip, const std::string& static_ip) {
  const std::string cur = text::TrimSpace(current_ip), want = text::TrimSpace(static_ip);
  // Both sides are compared as addresses, so every accepted spelling of one address is the same.
  auto cur_a = ParseIPv4(cur), want_a = ParseIPv4(want);
  if (!want_a) return InvalidArgumentError("verify static IP " + want + ": invalid IPv4 address");
  // Keeping the current address needs no probe: the adapter itself would answer and make it look
  // occupied.
  if (cur_a && *cur_a == *want_a) return Status::Ok();
  OccupancyProbe probe;
  {
    // Copied under the lock and called outside it, so a slow probe does not block
    // SetOccupancyProbe.
    MutexLock lock(g_probe_mu);
    probe = g_probe;
  }
  Result<IPv4Occupancy> occ =
      probe ? probe(ctx, iface, *want_a) : DefaultProbe(ctx, iface, *want_a);
  if (!occ.ok()) return adapters::Wrap("verify static IP " + want + " availability", occ.status());
  if (occ->occupied) return StaticIPOccupied(want, occ->mac);
  return Status::Ok();
}

// An occupied address is a normal result with status "error" and errorCode "ip_occupied"; bad
// parameters and a probe that could not run come back as a failed Result. Without a static address
// the probe is skipped.
Result<adapters::CheckResult> Driver::Check(const adapters::Context& ctx,
                                            const adapters::CheckRequest& req) {
  ACS_ASSIGN_OR_RETURN(CheckParams p, ParseCheckParams(req.params));
  if (!p.static_ip.empty()) {
    Status st = EnsureStaticIPAvailable(ctx, req.network_interface, p.current_ip, p.static_ip);
    if (st.code() == StatusCode::kAlreadyExists && st.message().rfind("static IP ", 0) == 0) {
      adapters::CheckResult r;
      r.status = "error";
      r.error = st.message();
      r.details = json::Json::object({{"errorCode", "ip_occupied"}, {"staticIp", p.static_ip}});
      return r;
    }
    ACS_RETURN_IF_ERROR(st);
  }
  adapters::CheckResult r;
  r.status = "completed";
  r.message = "USR-DR134 validation and IP availability check completed; no AT commands were sent";
  adapters::Candidate c;
  c.ip = p.current_ip;
  c.mac = p.target_mac;
  c.source = std::string(kAdapterName);
  c.seen_at = text::FormatRFC3339Nano(std::chrono::system_clock::now());
  c.raw = json::Json::object({{"check", "validation-and-ip-availability"}});
  r.candidate = c;
  r.details = json::Json::object({{"commands", json::Json::array()},
                                  {"mode", "validation-and-ip-availability"},
                                  {"staticIp", p.static_ip}});
  return r;
}

// Rejects a batch in which two targets would meet on one address. Owners of current addresses are
// collected over the whole list first, because the owner of a requested address may come later in
// it.
Status ValidateBatchIPAssignments(const std::vector<AdoptParams>& items) {
  // Addresses are compared parsed (the parameters hold their dotted forms).
  std::map<std::string, std::string> current_owner, requested_by;
  std::vector<std::pair<std::string, std::string>> requests;
  for (const AdoptParams& it : items) {
    auto o = current_owner.find(it.current_ip);
    if (o != current_owner.end() && !MacsEqual(o->second, it.target_mac)) {
      return InvalidArgumentError("current IP " + it.current_ip + " is shared by batch targets " +
                                  o->second + " and " + it.target_mac);
    }
    current_owner[it.current_ip] = it.target_mac;
    if (it.mode == "static" && it.static_ip != it.current_ip) {
      auto r = requested_by.find(it.static_ip);
      // No MAC comparison here: two items asking for the same new address fail even when they name
      // the same target.
      if (r != requested_by.end()) {
        return InvalidArgumentError("static IP " + it.static_ip + " is requested by both " +
                                    r->second + " and " + it.target_mac);
      }
      requested_by[it.static_ip] = it.target_mac;
      requests.emplace_back(it.static_ip, it.target_mac);
    }
  }
  for (const auto& [ip, mac] : requests) {
    auto o = current_owner.find(ip);
    if (o != current_owner.end() && !MacsEqual(o->second, mac)) {
      return InvalidArgumentError("static IP " + ip + " requested by " + mac +
                                  " is the current IP of batch target " + o->second);
    }
  }
  return Status::Ok();
}

}  // namespace acs::discover::usr_dr134
