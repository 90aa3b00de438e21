// site_rules: what a server asks of a request before a browser may change anything with it, and
// the loopback tests of hosts and peers.
//
// A browser sends a cross-site form (text/plain, urlencoded or multipart) without asking first,
// with the site's cookies attached; a cross-site fetch with a JSON body must ask first (a
// preflight), which these servers never grant. So:
// - body type: a request with a body must declare it "application/json" (parameters allowed),
//   or "multipart/form-data" on a route that takes an upload; anything else is refused 415;
// - origin: a state-changing request (any method but GET, HEAD and OPTIONS) that carries the
//   browser's ambient credentials (the session cookie) is refused 403 when its Origin names
//   another origin than the one it was addressed to (scheme, host and port; "null" included), or
//   when Sec-Fetch-Site says "cross-site" or "same-site" (another port of the same host is
//   same-site). A request with neither header (a script, curl) is judged by the body rule alone.
//
// Everything here is stateless and safe on any number of request threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/request.h"

namespace acs::http {

struct Refusal {
  int status = 0;
  std::string message;
};

struct WriteRules {
  // Paths (as routed, exact) whose handlers take a multipart/form-data upload.
  std::vector<std::string> upload_paths;
  // The Origin rule applies to every state-changing request, not only to those with a cookie.
  bool origin_rule_without_cookie = false;
  // The cookie that carries the browser's credentials (the Origin rule's trigger).
  std::string credentials_cookie;
};

inline constexpr std::string_view kUnsupportedBodyType =
    "unsupported content type: the body must be application/json";
inline constexpr std::string_view kCrossSiteRefused =
    "cross-site request refused: the request comes from another site than this server";

// Whether the method may change state (anything but GET, HEAD and OPTIONS).
bool IsStateChanging(std::string_view method);
// Whether the request carries a body (a declared length above zero, or a chunked body).
bool HasBody(const Request& r);
// The media type of the Content-Type header, lower case, without parameters ("" when none).
std::string MediaType(const Request& r);

// The first rule the request breaks, or nullopt when it breaks none.
std::optional<Refusal> CheckWriteRules(const Request& r, const WriteRules& rules);

// The host of "host", "host:port" or "[v6]:port", brackets removed, lower case.
std::string HostWithoutPort(std::string_view authority);
// True for "localhost" (and names under ".localhost"), 127.0.0.0/8 and ::1 (also as a mapped
// IPv4 address); `host` without a port.
bool IsLoopbackHost(std::string_view host);
// True when the peer address ("ip:port", "[v6]:port") is a loopback address.
bool IsLoopbackPeer(std::string_view remote_addr);

}  // namespace acs::http
