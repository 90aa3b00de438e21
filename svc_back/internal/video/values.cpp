// Addresses and lenient JSON readers of the video service integration.
#include "svc_back/internal/video/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::video {

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool ValidHostChars(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '@' || c == '[' || c == ']' ||
           c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '^' ||
           c == '`';
  });
}

std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos)
    return InvalidArgumentError("parse \"" + std::string(text) + "\": missing scheme");
  URL u;
  u.scheme = std::string(text.substr(0, sep));
  if (!ValidScheme(u.scheme))
    return InvalidArgumentError("parse \"" + std::string(text) + "\": invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.user_info = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return InvalidArgumentError("parse \"" + std::string(text) + "\": missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return InvalidArgumentError("parse \"" + std::string(text) + "\": invalid port");
      u.has_port = true;
      port = after.substr(1);
    }
    if (u.host.find(':') == std::string::npos)
      return InvalidArgumentError("parse \"" + std::string(text) + "\": invalid IPv6 host");
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return InvalidArgumentError("parse \"" + std::string(text) + "\": invalid port");
      }
      u.has_port = true;
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5) {
    return InvalidArgumentError("parse \"" + std::string(text) +
                                "\": invalid port \":" + std::string(port) + "\" after host");
  }
  u.port = std::string(port);
  if (!ValidHostChars(u.host))
    return InvalidArgumentError("parse \"" + std::string(text) +
                                "\": invalid character in host name");
  for (char c : u.path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return InvalidArgumentError("parse \"" + std::string(text) +
                                  "\": invalid control character in URL");
    }
  }
  return u;
}

std::string URL::Render() const {
  std::string out = scheme + "://";
  if (!user_info.empty()) out += user_info + "@";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (has_port && !port.empty()) out += ":" + port;
  out += path;
  return out;
}

std::string NormalizeBaseURL(std::string_view text) {
  std::string s = text::TrimSpace(text);
  if (s.empty()) return "";
  if (s.find("://") == std::string::npos) s = "http://" + s;
  auto u = ParseURL(s);
  if (!u.ok() || text::TrimSpace(u->host).empty()) return TrimRightSlashes(s);
  u->path = TrimRightSlashes(u->path);
  return TrimRightSlashes(u->Render());
}

std::string StreamBaseURL(std::string_view base_url) {
  std::string canon = NormalizeBaseURL(base_url);
  if (canon.empty()) return "";
  auto u = ParseURL(canon);
  if (!u.ok() || text::TrimSpace(u->host).empty()) return "";
  std::string scheme = text::TrimSpace(u->scheme);
  if (scheme.empty()) scheme = "http";
  std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  return scheme + "://" + host + ":8889";
}

std::string DefaultPortForScheme(std::string_view scheme) {
  return text::ToLower(text::TrimSpace(scheme)) == "https" ? "443" : "80";
}

std::string RequestURL(std::string_view base_url, std::string_view path) {
  std::string canon = NormalizeBaseURL(base_url);
  if (canon.empty()) return "";
  auto u = ParseURL(canon);
  if (!u.ok()) return "";
  u->path = TrimRightSlashes(u->path) + std::string(path);
  return u->Render();
}

std::string MaskURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u.ok() || u->user_info.empty()) {
    // Not parseable as a URL: still hide anything before an "@" of the authority.
    std::string s(url);
    size_t sep = s.find("://");
    size_t start = sep == std::string::npos ? 0 : sep + 3;
    size_t end = s.find_first_of("/?#", start);
    size_t at = s.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
      return s.substr(0, start) + "***" + s.substr(at);
    }
    return s;
  }
  return MaskURLUserInfo(std::string(url), url);
}

std::string MaskURLUserInfo(std::string text, std::string_view url) {
  std::string user_info;
  if (auto u = ParseURL(url); u.ok()) user_info = u->user_info;
  if (user_info.empty()) return text;
  std::string needle = user_info + "@";
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 4)) {
    text.replace(pos, needle.size(), "***@");
  }
  return text;
}

std::string CutRelayedBody(std::string_view body) {
  constexpr size_t kMax = 4096;
  if (body.size() <= kMax) return std::string(body);
  size_t n = kMax;
  // Step back over continuation bytes so that no character is split.
  while (n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  return std::string(body.substr(0, n));
}

// ---- lenient readers ----

Result<Json> DecodeObject(std::string_view body) {
  if (text::TrimSpace(body).empty()) return Json::object();
  ACS_ASSIGN_OR_RETURN(Json v, json::Parse(body));
  if (!v.is_object()) return InvalidArgumentError("video service returned non-object JSON");
  return v;
}

namespace {

std::string FormatNumber(double f) {
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    std::string mant = s.substr(0, e);
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  char fixed[64];
  auto rf = std::to_chars(fixed, fixed + sizeof fixed, f, std::chars_format::fixed);
  return std::string(fixed, rf.ptr);
}

}  // namespace

const Json* Member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

std::string StringFromAny(const Json& v) { return StringFromAny(&v); }

std::string StringFromAny(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return text::TrimSpace(v->get_ref<const std::string&>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return FormatNumber(v->get<double>());
  return json::Write(*v);
}

std::pair<bool, bool> BoolFromAny(const Json* v) {
  if (v == nullptr) return {false, false};
  if (v->is_boolean()) return {v->get<bool>(), true};
  if (v->is_string()) {
    std::string s = text::ToLower(text::TrimSpace(v->get_ref<const std::string&>()));
    if (s == "0" || s == "no" || s == "off" || s == "false") return {false, true};
    if (s == "1" || s == "on" || s == "yes" || s == "true") return {true, true};
    return {false, false};
  }
  if (v->is_number()) return {v->get<double>() != 0, true};
  return {false, false};
}

std::pair<int64_t, bool> Int64FromAny(const Json* v) {
  if (v == nullptr) return {0, false};
  if (v->is_string()) {
    auto n = text::ParseInt64(text::TrimSpace(v->get_ref<const std::string&>()));
    if (!n.ok()) return {0, false};
    return {*n, true};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return {0, false};
    return {static_cast<int64_t>(u), true};
  }
  if (v->is_number_integer()) return {v->get<int64_t>(), true};
  if (v->is_number_float()) {
    double f = std::trunc(v->get<double>());
    if (!std::isfinite(f) || f < -9.2233720368547758e18 || f >= 9.2233720368547758e18)
      return {0, false};
    return {static_cast<int64_t>(f), true};
  }
  return {0, false};
}

std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in) {
  std::set<std::string> set;
  for (const auto& s : in) {
    std::string t = text::TrimSpace(s);
    if (!t.empty()) set.insert(std::move(t));
  }
  return {set.begin(), set.end()};
}

std::string CameraIDFromAny(const Json* v) {
  if (v == nullptr) return "";
  if (v->is_string()) return text::TrimSpace(v->get_ref<const std::string&>());
  if (v->is_object()) {
    for (const char* key : {"cameraId", "camera_id", "id"}) {
      const Json* m = Member(*v, key);
      if (m == nullptr) continue;
      std::string id = CameraIDFromAny(m);
      if (!id.empty()) return id;
    }
  }
  return "";
}

std::vector<std::string> CollectCameraIDs(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) {
    std::string id = CameraIDFromAny(&e);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return NormalizedStringSet(ids);
}

std::vector<std::string> ExtractCameraIDs(const Json& v) {
  if (v.is_array()) return CollectCameraIDs(v);
  if (v.is_object()) {
    for (const char* key : {"cameras", "items", "data", "result"}) {
      const Json* m = Member(v, key);
      if (m != nullptr && m->is_array()) return CollectCameraIDs(*m);
    }
    std::string id = CameraIDFromAny(&v);
    if (!id.empty()) return {id};
  }
  return {};
}

Result<std::vector<std::string>> ParseCameraList(std::string_view body) {
  if (text::TrimSpace(body).empty()) return std::vector<std::string>{};
  ACS_ASSIGN_OR_RETURN(Json v, json::Parse(body));
  return ExtractCameraIDs(v);
}

}  // namespace acs::video
