/*
 * Simulates a network adapter that is set up by AT commands over UDP and can carry TCP connections
 * to another host. Start binds the UDP sockets and starts one thread, whose loop in Run receives
 * datagrams, relays bridged bytes and carries out due restarts. A peer must first send the
 * keyword; Handle then passes its commands to Answer, and new settings wait in pending fields
 * until AT+CFGTF and AT+Z lead to Reboot, which also opens the TCP port. State that callers can
 * read is guarded by mu_, while the list of bridged connections belongs to the thread until the
 * destructor has joined it.
 */
#include "osdp/sim/adapter_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>
#include <thread>

namespace acs::osdp::sim::adapter {

namespace {

// Empty pieces in the middle are kept but one after a final separator is not: "a,,b" gives three
// pieces, "a,b," gives two and an empty string gives none. The field counts checked in Answer
// depend on this.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) out.push_back(part);
  return out;
}

Result<int> BindUdp(uint32_t ip, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  // Address reuse has to be set before bind, because the own socket and the wildcard one share a
  // port. The packet info option reports each datagram's destination, and the timestamp option its
  // arrival time; ReceiveAll reads both.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The status is built before close, which may overwrite errno.
    Status st = ErrnoError("bind udp", errno);
    ::close(fd);
    return st;
  }
  return fd;
}

Result<int> ListenTcp(uint32_t ip, int port) {
  // Being non-blocking, the listener cannot stall the thread in accept when a client leaves
  // between poll and accept.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    Status st = ErrnoError("listen tcp", errno);
    ::close(fd);
    return st;
  }
  return fd;
}

// A blocking connection to host:port, or -1.
int ConnectTcp(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what `from` holds to `to`; false once either end is closed.
bool Relay(int from, int to) {
  char buf[4096];
  // The bridged sockets are blocking, so this flag keeps an early call from holding up the loop.
  ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
  // Having nothing to read, or being interrupted, does not mean the connection has ended.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  // A send may take only part of the buffer, so it repeats until all the bytes read have gone.
  for (ssize_t sent = 0; sent < n;) {
    ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

// Returns the address in host byte order, or 0 when the text is not a valid IPv4 address. Callers
// treat 0 as an error, so the all-zero address is refused as well.
uint32_t Addr(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// The limited broadcast, or a subnet broadcast of /24 or wider (the simulated networks' kinds).
bool IsBroadcast(uint32_t dst) { return dst == 0xFFFFFFFFu || (dst & 0xFFu) == 0xFFu; }

int64_t RealtimeNs() {
  // The kernel's receive stamps use this same clock, so the two can be compared directly.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The receive stamp of the datagram waiting on `fd` (it is read), or -1 when none came in time.
int64_t ReadStamp(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) != 1) return -1;
  // A small buffer is enough because only the stamp matters; a longer datagram is cut short but
  // still leaves the queue.
  char buf[16];
  char ctrl[256];
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctrl;
  m.msg_controllen = sizeof ctrl;
  if (::recvmsg(fd, &m, MSG_DONTWAIT) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts{};
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
  }
  return -1;
}

// The two sockets' datagrams are put in order by the stamp the system gives each on arrival. The
// system turns those stamps on a moment after the first socket of the host asks for them, and a
// datagram that arrives before then is stamped only when it is read: a command read from the own
// socket would then come before the wake that reached the broadcast socket earlier, and go
// unanswered. Waits (at most a second) until a datagram that `fd` sends itself is stamped before it
// is read.
void WaitForArrivalStamps(int fd) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    const char probe = 0;
    if (::sendto(fd, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&self), len) != 1) return;
    const int64_t sent = RealtimeNs();
    const int64_t stamp = ReadStamp(fd, 100);
    // The time `sent` is taken after sending and before reading. If the send returns at 105, a
    // stamp of 102 was set on arrival and ends the wait, while a stamp of 110 was set by the read
    // and calls for another try.
    if (stamp >= 0 && stamp <= sent) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

Result<AdapterSpec> ParseAdapterSpec(const std::string& text) {
  AdapterSpec s;
  // Commas separate the settings, so no value can contain one. When a key is repeated, the later
  // value replaces the earlier one.
  for (const std::string& part : Split(text, ',')) {
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Without '=' the whole part is the key and the value is empty. Flags such as `silent` ignore
    // the value, so writing "silent=off" still turns them on.
    const std::string k = part.substr(0, eq),
                      v = eq == std::string::npos ? "" : part.substr(eq + 1);
    if (k == "ip")
      s.ip = v;
    else if (k == "mac")
      s.mac = v;
    else if (k == "port")
      s.port = std::atoi(v.c_str());
    else if (k == "keyword")
      s.keyword = v;
    else if (k == "serial")
      s.serial = v;
    else if (k == "model")
      s.model = v;
    else if (k == "fw")
      s.firmware = v;
    else if (k == "sockport")
      s.sock_port = std::atoi(v.c_str());
    else if (k == "wann")
      s.wann_mode = v;
    else if (k == "dhcp")
      s.dhcp_enabled = v == "on";
    else if (k == "silent")
      s.silent = true;
    else if (k == "mute")
      s.mute = true;
    else if (k == "errors")
      s.errors = true;
    else if (k == "notsaved")
      s.save_not_saved = true;
    else if (k == "nolisten")
      s.never_listen = true;
    else if (k == "comma")
      s.comma_line = true;
    else if (k == "claimip")
      s.claimed_ip = v;
    else if (k == "bridge") {
      // Splits at the last colon; a missing colon leaves an empty host and port 0, which the check
      // below refuses.
      const size_t colon = v.rfind(':');
      s.bridge_host = colon == std::string::npos ? "" : v.substr(0, colon);
      s.bridge_port = colon == std::string::npos ? 0 : std::atoi(v.c_str() + colon + 1);
      if (Addr(s.bridge_host) == 0 || s.bridge_port <= 0 || s.bridge_port > 65535)
        return InvalidArgumentError("adapter bridge needs <IPv4 address>:<port>");
    } else if (k == "reboot")
      s.reboot_delay = std::chrono::milliseconds(std::atoi(v.c_str()));
    else
      return InvalidArgumentError("unknown adapter setting " + k);
  }
  if (Addr(s.ip) == 0) return InvalidArgumentError("adapter needs ip=<IPv4 address>");
  return s;
}

Result<std::unique_ptr<Adapter>> Adapter::Start(AdapterSpec spec) {
  std::unique_ptr<Adapter> a(new Adapter(std::move(spec)));
  {
    MutexLock lock(a->mu_);
    a->ip_ = a->spec_.ip;
    a->sock_addr_ = a->spec_.ip;
    a->sock_port_ = a->spec_.sock_port;
    a->wann_mode_ = a->spec_.wann_mode;
    a->wann_ip_ = a->spec_.ip;
    a->mask_ = a->spec_.mask;
    a->gateway_ = a->spec_.gateway;
  }
  if (::pipe2(a->stop_, O_CLOEXEC | O_NONBLOCK) != 0) return ErrnoError("pipe", errno);
  ACS_RETURN_IF_ERROR(a->Bind());
  // Must finish before the thread starts, since Run reads the same socket and could take the probe
  // datagrams first.
  WaitForArrivalStamps(a->own_fd_);
  // The thread may hold a plain pointer because the destructor joins it before the object goes
  // away.
  Adapter* raw = a.get();
  a->thread_ = std::thread([raw] { raw->Run(); });
  return a;
}

Adapter::~Adapter() {
  stopping_ = true;
  // A byte in the pipe wakes poll at once instead of after its timeout. The join has to come
  // before the closes, so that the thread cannot use a descriptor that is already closed.
  char b = 1;
  (void)!::write(stop_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  for (const auto& [client, line] : bridged_) {
    ::close(client);
    ::close(line);
  }
  for (int fd : {own_fd_, bcast_fd_, tcp_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

Status Adapter::Bind() {
  std::string ip;
  {
    MutexLock lock(mu_);
    ip = ip_;
  }
  ACS_ASSIGN_OR_RETURN(own_fd_, BindUdp(Addr(ip), spec_.port));
  // The wildcard socket receives broadcasts, which a socket bound to one address does not get.
  // Reboot replaces only the own and TCP sockets, so this one stays open across address changes.
  if (bcast_fd_ < 0) {
    ACS_ASSIGN_OR_RETURN(bcast_fd_, BindUdp(INADDR_ANY, spec_.port));
  }
  return Status::Ok();
}

// Returns a copy made under the lock, because the adapter's thread may append a command at any
// moment.
std::vector<std::string> Adapter::Commands() const {
  MutexLock lock(mu_);
  return commands_;
}
int Adapter::Wakes() const {
  MutexLock lock(mu_);
  return wakes_;
}
std::string Adapter::CurrentIP() const {
  MutexLock lock(mu_);
  return ip_;
}
int Adapter::ServingPort() const {
  MutexLock lock(mu_);
  return serving_port_;
}
int Adapter::Connections() const {
  MutexLock lock(mu_);
  return connections_;
}

void Adapter::Run() {
  while (!stopping_) {
    // An idle loop still comes round every 100 ms, which bounds how late a due restart is noticed.
    int timeout = 100;
    // The list is rebuilt on each pass because Reboot changes descriptors and connections come and
    // go. poll skips negative descriptors, so a closed TCP port can keep its place here.
    std::vector<pollfd> p = {
        {stop_[0], POLLIN, 0}, {own_fd_, POLLIN, 0}, {bcast_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    for (const auto& [client, line] : bridged_) {
      p.push_back({client, POLLIN, 0});
      p.push_back({line, POLLIN, 0});
    }
    ::poll(p.data(), p.size(), timeout);
    if (p[0].revents & POLLIN) return;
    // A real adapter takes its datagrams in the order they reach its one interface; here they
    // come in on two sockets. The own socket is read empty first, then the broadcast one, so a
    // wake that came before any command read is read too; then they are taken in arrival order
    // (a wake sent to the broadcast address and the command sent right after it to the adapter's
    // own address must not swap, or the command counts as coming from a peer that never woke it).
    if ((p[1].revents & POLLIN) || (p[2].revents & POLLIN)) {
      std::vector<Datagram> in = ReceiveAll(own_fd_, false);
      std::vector<Datagram> bc = ReceiveAll(bcast_fd_, true);
      in.insert(in.end(), std::make_move_iterator(bc.begin()), std::make_move_iterator(bc.end()));
      // Datagrams with equal stamps keep their reading order, own socket first.
      std::stable_sort(in.begin(), in.end(),
                       [](const Datagram& a, const Datagram& b) { return a.arrived < b.arrived; });
      for (const Datagram& d : in) Handle(d);
    }
    if (tcp_fd_ >= 0 && (p[3].revents & POLLIN)) {
      int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        {
          MutexLock lock(mu_);
          // Counted before the bridge is tried, so a client that is closed at once for want of a
          // bridge counts too.
          connections_++;
        }
        int line = spec_.bridge_port > 0 ? ConnectTcp(spec_.bridge_host, spec_.bridge_port) : -1;
        if (line >= 0) {
          bridged_.emplace_back(c, line);
        } else {
          ::close(c);
        }
      }
    }
    // Bytes of each bridged connection go across in both directions; either end closing ends it.
    std::vector<std::pair<int, int>> kept;
    for (size_t i = 0; i < bridged_.size(); ++i) {
      const auto [client, line] = bridged_[i];
      const short from_client = p[4 + 2 * i].revents, from_line = p[5 + 2 * i].revents;
      bool open = true;
      if (from_client & (POLLIN | POLLHUP | POLLERR)) open = Relay(client, line);
      if (open && (from_line & (POLLIN | POLLHUP | POLLERR))) open = Relay(line, client);
      if (open) {
        kept.emplace_back(client, line);
      } else {
        ::close(client);
        ::close(line);
      }
    }
    bridged_ = std::move(kept);
    bool reboot = false;
    {
      MutexLock lock(mu_);
      // Only the decision is made under the lock; Reboot takes mu_ itself and so is called after
      // its release.
      reboot = reboot_pending_ && std::chrono::steady_clock::now() >= reboot_at_;
    }
    if (reboot) Reboot();
  }
}

std::vector<Adapter::Datagram> Adapter::ReceiveAll(int fd, bool broadcast_socket) {
  std::vector<Datagram> out;
  if (fd < 0) return out;
  for (;;) {
    char buf[2048];
    char ctrl[512];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctrl;
    m.msg_controllen = sizeof ctrl;
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // an earlier reply found no one
      // Usually this means that the queue is empty, which is the normal end of the loop.
      return out;
    }
    Datagram d;
    d.broadcast_socket = broadcast_socket;
    d.data.assign(buf, static_cast<size_t>(n));
    // Kept in host byte order, and converted back when Handle replies. Address and port together
    // identify the peer that woke the adapter.
    d.peer = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // This is the destination from the packet header, so a broadcast still shows as one and
        // Handle can tell it from unicast.
        d.dst = ntohl(info.ipi_addr.s_addr);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.arrived = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
      }
    }
    out.push_back(std::move(d));
  }
}

void Adapter::Handle(const Datagram& d) {
  const bool broadcast_socket = d.broadcast_socket;
  const uint32_t dst = d.dst;
  const std::string& data = d.data;
  const std::pair<uint32_t, int>& peer = d.peer;
  std::string reply;
  {
    // The lock covers the state checks and the answer, and is released before the reply is sent.
    MutexLock lock(mu_);
    if (broadcast_socket && !IsBroadcast(dst)) return;  // unicast to an address no adapter holds
    // A destination of 0 passes, as it gives nothing to compare; otherwise it must be the
    // adapter's current address.
    if (!broadcast_socket && dst != 0 && dst != Addr(ip_)) return;
    // AT+Z itself is still answered, because it sets the flag after this check; whatever follows
    // is dropped until Reboot has run.
    if (reboot_pending_) return;  // restarting
    // With an empty keyword nothing can wake the adapter, so each datagram ends at the peer check
    // below.
    if (!spec_.keyword.empty() && data == spec_.keyword) {
      wakes_++;
      // The wake is recorded before the silent check, so a silent adapter still counts wakes and
      // logs the commands that follow.
      awake_.insert(peer);
      if (spec_.silent) return;
      const std::string named = spec_.claimed_ip.empty() ? ip_ : spec_.claimed_ip;
      reply = spec_.comma_line ? named + "," + spec_.model + "," + spec_.mac + "," + spec_.firmware
                               : named + " " + spec_.model + "," + spec_.mac + "," + spec_.firmware;
    } else {
      if (awake_.count(peer) == 0) return;  // a peer that did not wake it
      std::string cmd = data;
      while (!cmd.empty() && (cmd.back() == '\r' || cmd.back() == '\n')) cmd.pop_back();
      // Logged before the silent and mute checks, so Commands also shows what went unanswered.
      commands_.push_back(cmd);
      if (spec_.silent || spec_.mute) return;
      reply = Answer(cmd);
      // Leaving command mode affects this peer alone; it has to send the keyword again before its
      // next command.
      if (cmd == "AT+ENTM") awake_.erase(peer);
    }
  }
  // The reply leaves from the own socket, so its source is the adapter's address even when the
  // wake came by broadcast.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(peer.first);
  to.sin_port = htons(static_cast<uint16_t>(peer.second));
  ::sendto(own_fd_, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
}

// Runs with mu_ held by Handle. Queries report the values now in force, while the SOCK and WANN
// setters only fill pending fields, so a query after a setter shows the old value until a restart.
std::string Adapter::Answer(const std::string& cmd) {
  // Even AT+Z and AT+CFGTF fail in this mode, so the settings stay as they are and no restart is
  // scheduled.
  if (spec_.errors) return "+ERR=-2";
  auto value = [&](const std::string& prefix) { return cmd.substr(prefix.size()); };
  if (cmd == "AT+SN?" || cmd == "AT+SN")
    return spec_.serial.empty() ? "+OK" : "+OK=" + spec_.serial;
  if (cmd == "AT+SOCK?")
    return "+OK=" + spec_.sock_mode + "," + sock_addr_ + "," + std::to_string(sock_port_);
  if (cmd == "AT+WANN?") return "+OK=" + wann_mode_ + "," + wann_ip_ + "," + mask_ + "," + gateway_;
  if (cmd == "AT+DHCPEN?") return spec_.dhcp_enabled ? "+OK=ON" : "+OK=OFF";
  if (cmd == "AT+UART?") return "+OK=" + spec_.uart;
  // These are acknowledged without being stored, so AT+UART? goes on reporting the value from the
  // spec.
  if (cmd.rfind("AT+UARTTL=", 0) == 0 || cmd == "AT+RFCEN=ON" || cmd == "AT+UARTCLBUF=ON" ||
      cmd.rfind("AT+UART=", 0) == 0) {
    return "+OK";
  }
  if (cmd.rfind("AT+SOCK=", 0) == 0) {
    std::vector<std::string> f = Split(value("AT+SOCK="), ',');
    // Three fields are needed and the second must be a valid address. The first is not stored, and
    // AT+SOCK? keeps reporting the mode from the spec.
    if (f.size() != 3 || Addr(f[1]) == 0) return "+ERR=-4";
    pending_sock_addr_ = f[1];
    pending_sock_port_ = std::atoi(f[2].c_str());
    return "+OK";
  }
  if (cmd.rfind("AT+WANN=", 0) == 0) {
    std::vector<std::string> f = Split(value("AT+WANN="), ',');
    // Only STATIC with valid address, mask and gateway is taken; a refused command leaves earlier
    // pending values untouched.
    if (f.size() != 4 || f[0] != "STATIC" || Addr(f[1]) == 0 || Addr(f[2]) == 0 || Addr(f[3]) == 0)
      return "+ERR=-4";
    pending_wann_ip_ = f[1];
    pending_mask_ = f[2];
    pending_gateway_ = f[3];
    return "+OK";
  }
  if (cmd == "AT+CFGTF") {
    // The answer lacks "=saved" and saved_ stays unset, so a peer that checks only for "+OK" would
    // miss that a restart drops its settings.
    if (spec_.save_not_saved) return "+OK";
    saved_ = true;
    return "+OK=saved";
  }
  if (cmd == "AT+Z") {
    reboot_pending_ = true;
    // Only sets a deadline; the loop in Run calls Reboot once it has passed, which leaves time for
    // the "+OK" to go out.
    reboot_at_ = std::chrono::steady_clock::now() + spec_.reboot_delay;
    return "+OK";
  }
  if (cmd == "AT+ENTM") return "+OK";
  return "+ERR=-2";
}

// Runs on the adapter's thread. It adopts the pending settings, then moves the UDP socket to the
// resulting address and opens the TCP port there.
void Adapter::Reboot() {
  std::string new_ip;
  int tcp_port = 0;
  {
    MutexLock lock(mu_);
    reboot_pending_ = false;
    // Peers have to send the keyword again after a restart.
    awake_.clear();
    if (saved_) {
      // An empty pending address means that its setter was never accepted, so each group is
      // adopted on its own and the other keeps its current values.
      if (!pending_wann_ip_.empty()) {
        wann_ip_ = pending_wann_ip_;
        mask_ = pending_mask_;
        gateway_ = pending_gateway_;
        wann_mode_ = "STATIC";
      }
      if (!pending_sock_addr_.empty()) {
        sock_addr_ = pending_sock_addr_;
        sock_port_ = pending_sock_port_;
      }
    }
    new_ip = wann_ip_;
    tcp_port = sock_port_;
  }
  if (own_fd_ >= 0) ::close(own_fd_);
  // If binding fails this stays -1, which poll skips and ReceiveAll answers with an empty list.
  own_fd_ = -1;
  Result<int> fd = BindUdp(Addr(new_ip), spec_.port);
  if (fd.ok()) own_fd_ = *fd;
  if (tcp_fd_ >= 0) ::close(tcp_fd_);
  tcp_fd_ = -1;
  // Under the lock: whoever reaches the new TCP port and then asks finds the new address and port.
  MutexLock lock(mu_);
  // With never_listen set, the adapter takes its new address but opens no TCP port.
  if (!spec_.never_listen && tcp_port > 0) {
    Result<int> l = ListenTcp(Addr(new_ip), tcp_port);
    if (l.ok()) tcp_fd_ = *l;
  }
  ip_ = new_ip;
  // Reports 0 unless a listener is really open, so callers can tell a failed or disabled port from
  // a serving one.
  serving_port_ = tcp_fd_ >= 0 ? tcp_port : 0;
}

}  // namespace acs::osdp::sim::adapter
