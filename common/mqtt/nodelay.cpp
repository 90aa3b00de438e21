/*
 * Turns a broker URI into host and port, then sets TCP_NODELAY on this process's own sockets
 * connected to that endpoint. The sockets are found without help from the MQTT library: the host
 * is resolved, /proc/self/fd lists the open descriptors, and the peer of each stream socket is
 * compared with the resolved addresses. The setting therefore reaches only connections that exist
 * at the time of the call and must be repeated after a reconnect.
 */
#include "common/mqtt/nodelay.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace acs::mqtt {
namespace {

// Same family, address and port.
bool SameEndpoint(const sockaddr_storage& a, const sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET) {
    // Only port and address are compared, because padding, flow label or scope id may differ for
    // the same endpoint. Both ports are in network byte order, so neither is converted.
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

bool IsStreamSocket(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

}  // namespace

std::optional<BrokerEndpoint> EndpointOfURI(std::string_view uri) {
  std::string_view rest = uri;
  std::string port = "1883";
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    const std::string_view name = rest.substr(0, scheme);
    if (name == "ssl" || name == "tls" || name == "mqtts") port = "8883";
    if (name == "ws") port = "80";
    if (name == "wss") port = "443";
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  BrokerEndpoint ep;
  // A bracketed IPv6 literal contains colons itself, so it is split at "]" instead: "[::1]:1884"
  // gives host "::1" and port "1884".
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ep.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port = std::string(rest.substr(1));
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    ep.host = std::string(rest);
  }
  if (ep.host.empty() || port.empty()) return std::nullopt;
  ep.port = std::move(port);
  return ep;
}

int SetNoDelayTowards(const BrokerEndpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &found) != 0) return 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    ::freeaddrinfo(found);
    return 0;
  }
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing, which is
    // closed before the sockets are examined.
    if (end != e->d_name && *end == '\0' && fd != ::dirfd(dir)) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  int set = 0;
  for (int fd : fds) {
    // A descriptor closed and reused meanwhile is at worst another TCP socket, for which the
    // setting is harmless, or something else, which refuses it.
    if (!IsStreamSocket(fd)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if (!SameEndpoint(peer, a->ai_addr)) continue;
      const int on = 1;
      if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++set;
      // One match is enough; going on could count the same socket twice.
      break;
    }
  }
  ::freeaddrinfo(found);
  return set;
}

bool NoDelaySet(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

}  // namespace acs::mqtt
