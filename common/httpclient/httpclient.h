// HTTP client on libcurl, used by the field services to call the back end's API.
//
// One Client may be used from many threads at once; every request runs on its own libcurl handle.
// A request ends with its response (any HTTP status, 4xx and 5xx included: they are not errors
// here), or with an error whose message names the request: "GET http://127.0.0.1:8080/x: <why>".
//
// - Time-out: the whole request (connect, send, wait, body, and every redirect followed) must
//   finish within the request's timeout, or the client's when the request has none (zero means no
//   limit) → kDeadlineExceeded.
// - Cancellation: when the request's CancelToken fires, the transfer is aborted at once →
//   kCancelled ("GET <url>: request cancelled").
// - TLS certificates and host names are checked unless ClientOptions::verify_tls is false.
// - A set service token goes out in the "X-VLX-Service-Token" header of every request.
// - Redirects are not followed (a 3xx comes back as the response), so the options' token never
//   goes to another host; a client without a service token in its options may follow up to
//   `max_redirects` of them (http and https only). Followed redirects change POST to GET on 301,
//   302 and 303 (the body is dropped) and keep method and body on 307 and 308. Request headers
//   "X-VLX-Service-Token", "Authorization" and "Cookie" go only to the origin (scheme, host and
//   port) of the first request: a redirect to another origin is followed without them. More
//   redirects than allowed fail with "stopped after N redirects".
// - Body limit: with `max_body_bytes` set, the body is read up to that many bytes and the transfer
//   stops there; the response then carries the cut body.
// - Header names and values with line breaks, and malformed methods, are refused
//   (kInvalidArgument) before anything is sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::httpclient {

inline constexpr std::string_view kServiceTokenHeader = "X-VLX-Service-Token";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // zero: the client's time-out
  CancelToken cancel;
};

struct ClientResponse {
  int status = 0;
  HeaderList headers;  // as received (names as the server wrote them), final response only
  std::string body;

  // The first value of the header (name in any letter case), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // whole request; zero: none
  std::string service_token;                                    // empty: no token header
  bool verify_tls = true;
  int max_redirects = 0;      // followed only without a service token; 0: none
  size_t max_body_bytes = 0;  // 0: no limit
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  Result<ClientResponse> Do(const ClientRequest& request) const;
  Result<ClientResponse> Get(std::string url, CancelToken cancel = CancelToken()) const;
  // POST with "Content-Type: application/json" and `body` (already written JSON).
  Result<ClientResponse> PostJSON(std::string url, std::string body,
                                  CancelToken cancel = CancelToken()) const;

  const ClientOptions& options() const { return options_; }

 private:
  // One exchange; *location receives the absolute redirect target of a 3xx answer ("" otherwise).
  Result<ClientResponse> Perform(const ClientRequest& request, bool send_token,
                                 std::string* location) const;

  ClientOptions options_;
};

// Escaping of URL parts that a caller builds into a request's url. The unreserved characters
// (letters and digits of ASCII, "-", "_", ".", "~") stay; every other byte becomes %XX.
// One path segment: "/" and blanks are escaped as well ("a/b c" -> "a%2Fb%20c").
std::string PathEscape(std::string_view s);
// One query key or value: a blank becomes "+" ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

}  // namespace acs::httpclient
