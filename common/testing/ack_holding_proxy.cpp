/*
 * Relays MQTT packets whole, so that single PUBACKs can be picked out and kept back. Accept pairs
 * each client with a broker connection of its own and starts two pump threads on it: ToBroker
 * records the packet ids of held-topic publications, and ToClient looks up each PUBACK's id there
 * and parks a match in held_ until Release sends it. mu_ guards what these threads share, while a
 * connection's send_mu keeps packets from mixing when Release and a pump write to the same client.
 */
#include "common/testing/ack_holding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace acs::testing {

namespace {

constexpr uint8_t kPublish = 3;
constexpr uint8_t kPuback = 4;

int Loopback(int port, sockaddr_in* a) {
  std::memset(a, 0, sizeof(*a));
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE.
bool SendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads from `fd` into `buf` until it holds one whole MQTT packet, which it takes off the front.
// Nothing once the connection ends.
std::optional<std::string> NextPacket(int fd, std::string& buf) {
  for (;;) {
    // Fixed header: the type byte, then the remaining length in 1 to 4 bytes of 7 bits each.
    size_t remaining = 0, at = 1;
    bool whole_length = false;
    for (int shift = 0; at < buf.size() && at <= 4; shift += 7) {
      const auto b = static_cast<uint8_t>(buf[at++]);
      // Low 7 bits come first: 0xC1 0x02 gives 65 + (2 << 7) = 321, and with the 3 header bytes
      // the packet is 324 long.
      remaining |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) {
        whole_length = true;
        break;
      }
    }
    if (whole_length && buf.size() >= at + remaining) {
      std::string packet = buf.substr(0, at + remaining);
      // Bytes past this packet stay in buf for the next call, since one recv may bring several
      // packets.
      buf.erase(0, at + remaining);
      return packet;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

size_t HeaderLength(const std::string& packet) {
  size_t at = 1;
  while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80)) ++at;
  return at + 1;
}

uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

// Shared by both pumps, connections_ and held_. The descriptors close only with the last
// reference, so Shut can end the traffic while a pump still uses them.
struct AckHoldingProxy::Connection {
  int client_fd = -1;
  int broker_fd = -1;
  Mutex send_mu;  // across every write to the client
  ~Connection() {
    if (client_fd >= 0) ::close(client_fd);
    if (broker_fd >= 0) ::close(broker_fd);
  }
  void Shut() const {
    ::shutdown(client_fd, SHUT_RDWR);
    ::shutdown(broker_fd, SHUT_RDWR);
  }
  bool ToClient(const std::string& bytes) {
    MutexLock lock(send_mu);
    return SendAll(client_fd, bytes);
  }
};

Result<std::unique_ptr<AckHoldingProxy>> AckHoldingProxy::Start(int broker_port) {
  sockaddr_in a;
  int fd = Loopback(0, &a);
  if (fd < 0) return InternalError(std::string("socket: ") + std::strerror(errno));
  socklen_t len = sizeof(a);
  // Binding to port 0 lets the system choose; getsockname then writes the chosen port back into
  // `a`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::string err = std::strerror(errno);
    ::close(fd);
    return InternalError("proxy listener: " + err);
  }
  std::unique_ptr<AckHoldingProxy> p(new AckHoldingProxy(fd, ntohs(a.sin_port), broker_port));
  p->acceptor_ = std::thread([raw = p.get()] { raw->Accept(); });
  return p;
}

AckHoldingProxy::~AckHoldingProxy() {
  std::vector<std::thread> pumps;
  {
    MutexLock lock(mu_);
    // Under mu_, so a connection being accepted is either already listed and shut below, or Accept
    // sees the flag and drops it.
    stopping_ = true;
    for (const auto& c : connections_) c->Shut();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before pumps_ is taken, as Accept could still add to it.
  acceptor_.join();
  {
    MutexLock lock(mu_);
    pumps.swap(pumps_);
  }
  // Joined without mu_, which the pumps themselves take.
  for (auto& t : pumps) t.join();
  ::close(listen_fd_);
}

std::string AckHoldingProxy::host_port() const { return "127.0.0.1:" + std::to_string(port_); }

void AckHoldingProxy::HoldAcksOf(const std::string& topic) {
  MutexLock lock(mu_);
  held_topic_ = topic;
}

void AckHoldingProxy::Release() {
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> held;
  {
    MutexLock lock(mu_);
    held_topic_.clear();
    held.swap(held_);
  }
  // Written after mu_ is let go, so a client slow to read does not stall the other connections.
  for (auto& [c, packet] : held) c->ToClient(packet);
}

bool AckHoldingProxy::WaitHeld(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (held_.size() < n) {
    // The count is checked again on timeout, as an acknowledgement may arrive right at the
    // deadline.
    if (!held_cv_.WaitUntil(mu_, deadline) && held_.size() < n) return false;
  }
  return true;
}

size_t AckHoldingProxy::Held() const {
  MutexLock lock(mu_);
  return held_.size();
}

void AckHoldingProxy::Accept() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto c = std::make_shared<Connection>();
    c->client_fd = client;
    sockaddr_in a;
    c->broker_fd = Loopback(broker_port_, &a);
    if (c->broker_fd < 0 || ::connect(c->broker_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a))) {
      continue;  // the client sees its connection closed
    }
    MutexLock lock(mu_);
    if (stopping_) return;
    connections_.push_back(c);
    pumps_.emplace_back([this, c] { ToBroker(c); });
    pumps_.emplace_back([this, c] { ToClient(c); });
  }
}

void AckHoldingProxy::ToBroker(const std::shared_ptr<Connection>& c) {
  std::string buf;
  while (auto packet = NextPacket(c->client_fd, buf)) {
    const auto first = static_cast<uint8_t>((*packet)[0]);
    const size_t h = HeaderLength(*packet);
    // A first byte of 0x32 is type 3 with QoS 1. QoS 0 messages carry no packet id, so they pass
    // unexamined.
    if ((first >> 4) == kPublish && ((first >> 1) & 3) != 0 && packet->size() >= h + 2) {
      const uint16_t topic_len = Be16(*packet, h);
      if (packet->size() >= h + 2 + topic_len + 2) {
        const std::string topic = packet->substr(h + 2, topic_len);
        const uint16_t id = Be16(*packet, h + 2 + topic_len);
        MutexLock lock(mu_);
        // Noted before the broker has the message, so its answer cannot come first.
        if (!held_topic_.empty() && topic == held_topic_) held_ids_.insert({c.get(), id});
      }
    }
    if (!SendAll(c->broker_fd, *packet)) break;
  }
  // Shuts both sockets, so the pump of the other direction ends too.
  c->Shut();
}

void AckHoldingProxy::ToClient(const std::shared_ptr<Connection>& c) {
  std::string buf;
  while (auto packet = NextPacket(c->broker_fd, buf)) {
    const auto first = static_cast<uint8_t>((*packet)[0]);
    const size_t h = HeaderLength(*packet);
    if ((first >> 4) == kPuback && packet->size() >= h + 2) {
      const uint16_t id = Be16(*packet, h);
      MutexLock lock(mu_);
      // The id is erased even when nothing is held any more, because a client may use it again
      // once it is answered.
      if (held_ids_.erase({c.get(), id}) != 0 && !held_topic_.empty()) {
        held_.emplace_back(c, std::move(*packet));
        held_cv_.NotifyAll();
        continue;
      }
    }
    if (!c->ToClient(*packet)) break;
  }
  c->Shut();
}

}  // namespace acs::testing
