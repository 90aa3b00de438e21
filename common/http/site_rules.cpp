/*
 * Judges a request by its body type and by where it came from, before a handler may act on it.
 * CheckWriteRules runs the rules in order, the body type first and for every method, then the
 * origin for state-changing methods only, and stops at the first one broken. Both sides of the
 * origin comparison go through NormalOrigin, so differences in letter case or a default port left
 * out do not count. The loopback tests work on the host text alone and look up no names.
 */
#include "common/http/site_rules.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/http/headers.h"
#include "common/http/mux.h"

namespace acs::http {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "scheme://host:port" in lower case with the scheme's default port written out; "" when `origin`
// is not of that form (for instance "null").
std::string NormalOrigin(std::string_view origin) {
  const std::string o = Lower(Trim(origin));
  const size_t sep = o.find("://");
  if (sep == std::string::npos) return "";
  const std::string scheme = o.substr(0, sep);
  std::string authority = o.substr(sep + 3);
  // A path, query, fragment or user part means this is more than an origin, so it is answered with
  // "".
  if (authority.empty() || authority.find_first_of("/?#@") != std::string::npos) return "";
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: in "[::1]" the last colon is at 2, before
  // the "]" at 4, so there is no port; in "[::1]:80" it is at 5.
  const bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (!has_port) {
    if (scheme == "http")
      authority += ":80";
    else if (scheme == "https")
      authority += ":443";
    else
      return "";
  }
  return scheme + "://" + authority;
}

}  // namespace

bool IsStateChanging(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool HasBody(const Request& r) {
  return r.content_length > 0 || !Trim(r.headers.Get("Transfer-Encoding")).empty();
}

std::string MediaType(const Request& r) {
  const std::string raw = r.headers.Get("Content-Type");
  std::string_view v = raw;
  const size_t semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  return Lower(Trim(v));
}

std::optional<Refusal> CheckWriteRules(const Request& r, const WriteRules& rules) {
  if (HasBody(r)) {
    const std::string media = MediaType(r);
    // The cleaned path is compared, so the entries of upload_paths must be in clean form too.
    const std::string path = CleanRequestPath(r.path);
    const bool upload = media == "multipart/form-data" &&
                        std::find(rules.upload_paths.begin(), rules.upload_paths.end(), path) !=
                            rules.upload_paths.end();
    if (media != "application/json" && !upload) {
      return Refusal{
          415, std::string(kUnsupportedBodyType) +
                   (rules.upload_paths.empty() ? "" : " (or multipart/form-data for an upload)")};
    }
  }
  if (!IsStateChanging(r.method)) return std::nullopt;
  if (!rules.origin_rule_without_cookie) {
    const auto cookie =
        rules.credentials_cookie.empty() ? std::nullopt : r.Cookie(rules.credentials_cookie);
    // An absent or blank cookie means no ambient credentials, and an empty credentials_cookie
    // counts as absent.
    if (!cookie || Trim(*cookie).empty()) return std::nullopt;
  }
  const std::string site = Lower(Trim(r.headers.Get("Sec-Fetch-Site")));
  if (site == "cross-site" || site == "same-site")
    return Refusal{403, std::string(kCrossSiteRefused)};
  if (r.headers.Has("Origin")) {
    const std::string own = NormalOrigin((r.tls ? "https://" : "http://") + r.host);
    const std::string theirs = NormalOrigin(r.headers.Get("Origin"));
    // An unreadable own host refuses too; without that test two unreadable origins would both be
    // "" and pass as equal.
    if (own.empty() || theirs != own) return Refusal{403, std::string(kCrossSiteRefused)};
  }
  return std::nullopt;
}

std::string HostWithoutPort(std::string_view authority) {
  authority = Trim(authority);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    return Lower(authority.substr(1, close - 1));
  }
  const size_t colon = authority.find(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos)
    authority = authority.substr(0, colon);
  return Lower(authority);
}

bool IsLoopbackHost(std::string_view host_in) {
  std::string host = Lower(Trim(host_in));
  while (!host.empty() && host.back() == '.') host.pop_back();
  // ".localhost" has 10 characters, so the size test asks for at least one more in front of it.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLoopbackPeer(std::string_view remote_addr) {
  return IsLoopbackHost(HostWithoutPort(remote_addr));
}

}  // namespace acs::http
