// One request per connection ("Connection: close") to the operator server, for its tests and
// benchmarks, over the shared raw HTTP client. Header-only; not for production use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/http/headers.h"
#include "common/testing/raw_http.h"

namespace acs::operatorapi::testing {

struct ClientResponse {
  int status = 0;  // 0: no answer
  http::Headers headers;
  std::string body;
};

// Sends one request to "127.0.0.1:port" and reads the answer.
inline ClientResponse Send(const std::string& host_port, const std::string& method,
                           const std::string& target, const std::string& body = "",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  ClientResponse out;
  acs::testing::RawHttpClient client(host_port);
  if (!client.ok()) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  // A server that refuses a large body answers and closes before it has all been sent: read the
  // answer even when sending failed.
  client.Send(req);
  auto r = client.ReadResponse(method == "HEAD", std::chrono::seconds(30));
  if (!r) return out;
  out.status = r->status;
  out.headers = std::move(r->headers);
  out.body = std::move(r->body);
  return out;
}

// The value of the named cookie in the Set-Cookie headers of an answer ("" when absent).
inline std::string SetCookieValue(const ClientResponse& r, const std::string& name) {
  for (const auto& v : r.headers.Values("Set-Cookie")) {
    if (v.compare(0, name.size() + 1, name + "=") == 0) {
      size_t end = v.find(';');
      return v.substr(name.size() + 1,
                      end == std::string::npos ? std::string::npos : end - name.size() - 1);
    }
  }
  return "";
}

}  // namespace acs::operatorapi::testing
