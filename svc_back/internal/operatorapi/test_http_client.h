// A minimal blocking HTTP/1.1 client over a loopback TCP socket, for tests and benchmarks of the
// operator server (one request per connection, "Connection: close"). Header-only; not for
// production use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/http/headers.h"

namespace acs::operatorapi::testing {

struct ClientResponse {
  int status = 0;  // 0: no answer
  http::Headers headers;
  std::string body;
};

// Sends one request to "127.0.0.1:port" and reads the answer until the server closes.
inline ClientResponse Send(const std::string& host_port, const std::string& method,
                           const std::string& target, const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  ClientResponse out;
  size_t colon = host_port.rfind(':');
  int port = std::stoi(host_port.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return out;
  out.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      size_t v = line.find_first_not_of(' ', c + 1);
      out.headers.Add(line.substr(0, c), v == std::string::npos ? "" : line.substr(v));
    }
    pos = eol + 2;
  }
  std::string rest = raw.substr(head_end + 4);
  if (http::EqualFoldAscii(out.headers.Get("Transfer-Encoding"), "chunked")) {
    std::string decoded;
    size_t p = 0;
    while (p < rest.size()) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      decoded += rest.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    rest = std::move(decoded);
  }
  out.body = std::move(rest);
  return out;
}

// The value of the named cookie in the Set-Cookie headers of an answer ("" when absent).
inline std::string SetCookieValue(const ClientResponse& r, const std::string& name) {
  for (const auto& v : r.headers.Values("Set-Cookie")) {
    if (v.compare(0, name.size() + 1, name + "=") == 0) {
      size_t end = v.find(';');
      return v.substr(name.size() + 1, end == std::string::npos ? std::string::npos
                                                                : end - name.size() - 1);
    }
  }
  return "";
}

}  // namespace acs::operatorapi::testing
