/*
 * Turns the texts exchanged with the adapters into checked values and back. A discovery line is
 * cut into address, model, MAC and firmware, and is refused as a whole when its address or MAC
 * does not parse. The MAC functions all rest on NormalizeMACCompact, so a change to what it
 * accepts reaches comparison, dedup keys and byte parsing alike. Address texts depend on ParseIPv4
 * in the same way.
 */
#include "svc_discover/internal/usr_dr134/lines.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::discover::usr_dr134 {

namespace {

bool IsWs(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimWs(std::string_view s) { return text::TrimSpace(s); }

// A run of white space counts as one separator, so no field is empty: " a  b " gives "a" and "b".
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsWs(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsWs(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps empty parts, unlike Fields: "a,,b" gives three parts, and an empty text gives one empty
// part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t k = s.find(sep, at);
    if (k == std::string_view::npos) {
      out.emplace_back(s.substr(at));
      return out;
    }
    out.emplace_back(s.substr(at, k - at));
    at = k + 1;
  }
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view s) {
  std::string t(s);
  in_addr a4{};
  if (inet_pton(AF_INET, t.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, prefix, 12) == 0) {
      return (uint32_t(a6.s6_addr[12]) << 24) | (uint32_t(a6.s6_addr[13]) << 16) |
             (uint32_t(a6.s6_addr[14]) << 8) | uint32_t(a6.s6_addr[15]);
    }
  }
  return std::nullopt;
}

std::string FormatIPv4(uint32_t addr) {
  in_addr a{};
  a.s_addr = htonl(addr);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::optional<std::string> CanonicalIPv4(std::string_view s) {
  auto a = ParseIPv4(s);
  if (!a) return std::nullopt;
  return FormatIPv4(*a);
}

std::optional<std::string> NormalizeMACCompact(std::string_view s) {
  std::string t = TrimWs(s);
  std::string hex;
  for (char c : t) {
    // Separators are dropped wherever they stand. Other marks stay in and count, so
    // "aabb.cc00.1122" comes to 14 characters and fails the length check.
    if (c == ':' || c == '-') continue;
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 12) return std::nullopt;
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return hex;
}

std::optional<std::string> NormalizeMAC(std::string_view s) {
  auto hex = NormalizeMACCompact(s);
  if (!hex) return std::nullopt;
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out.push_back(':');
    out.append(hex->substr(i * 2, 2));
  }
  return out;
}

bool MacsEqual(std::string_view a, std::string_view b) {
  auto x = NormalizeMACCompact(a), y = NormalizeMACCompact(b);
  // Two texts that are not MACs are unequal, even when they are identical.
  return x && y && *x == *y;
}

std::string DedupKey(const ParsedResponse& r) {
  auto hex = NormalizeMACCompact(r.mac);
  return hex ? "mac:" + *hex : "";
}

Result<std::array<uint8_t, 6>> ParseMACBytes(std::string_view s) {
  auto hex = NormalizeMACCompact(s);
  if (!hex) return InvalidArgumentError("invalid target MAC " + text::Quote(s));
  std::array<uint8_t, 6> out{};
  // std::stoi cannot throw here, because NormalizeMACCompact lets nothing but hex digits through.
  for (int i = 0; i < 6; ++i)
    out[i] = static_cast<uint8_t>(std::stoi(hex->substr(i * 2, 2), nullptr, 16));
  return out;
}

std::string ShownText(std::string_view s, size_t max) {
  std::string out;
  for (char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    // Tabs and line breaks are dropped, not replaced: "A\tB" becomes "AB". What is left is ASCII,
    // so the cut below cannot split a character.
    if (u >= 0x20 && u <= 0x7E) out.push_back(ch);
  }
  out = TrimWs(out);
  // The cut can leave a space at the end, hence the second trim.
  if (out.size() > max) out = TrimWs(std::string_view(out).substr(0, max));
  return out;
}

std::optional<ParsedResponse> ParseResponseLine(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && (s.back() == '\0' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  const std::string raw = TrimWs(s);
  if (raw.empty()) return std::nullopt;
  std::string ip, rest;
  std::vector<std::string> fields = Fields(raw);
  if (fields.size() >= 2 && ParseIPv4(fields[0])) {
    ip = fields[0];
    rest = TrimWs(std::string_view(raw).substr(raw.find(fields[0]) + fields[0].size()));
  } else {
    size_t comma = raw.find(',');
    if (comma == std::string::npos || comma == 0) return std::nullopt;
    ip = TrimWs(std::string_view(raw).substr(0, comma));
    if (!ParseIPv4(ip)) return std::nullopt;
    rest = TrimWs(std::string_view(raw).substr(comma + 1));
  }
  std::vector<std::string> parts = Split(rest, ',');
  // As Split keeps empty parts, "model,mac," passes with an empty firmware, while "model,mac" is
  // refused.
  if (parts.size() < 3) return std::nullopt;
  auto mac = NormalizeMAC(parts[1]);
  if (!mac) return std::nullopt;
  std::string fw;
  for (size_t i = 2; i < parts.size(); ++i) {
    if (i > 2) fw.push_back(',');
    fw += parts[i];
  }
  ParsedResponse r;
  r.ip = ip;
  r.model = ShownText(parts[0]);
  r.mac = *mac;
  r.firmware = ShownText(fw);
  r.raw_line = ShownText(raw, kMaxShownLine);
  return r;
}

std::optional<std::string> ParseOKValue(std::string_view reply) {
  std::string s = TrimWs(reply);
  std::string_view v = s;
  auto strip = [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' '; };
  while (!v.empty() && strip(v.front())) v.remove_prefix(1);
  while (!v.empty() && strip(v.back())) v.remove_suffix(1);
  size_t at = std::string_view::npos;
  // The first "+OK" counts, wherever it stands. Adding 3 to i, rather than taking it from the
  // unsigned size, avoids a wrap on replies shorter than three bytes.
  for (size_t i = 0; i + 3 <= v.size(); ++i) {
    if (v[i] == '+' && (v[i + 1] == 'O' || v[i + 1] == 'o') &&
        (v[i + 2] == 'K' || v[i + 2] == 'k')) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view after = v.substr(at + 3);
  if (after.empty()) return std::string();
  // Refuses a longer word such as "+OKAY", where "A" follows in place of "=".
  if (after.front() != '=') return std::nullopt;
  return TrimWs(after.substr(1));
}

std::string CommandName(std::string_view command) {
  std::string s = TrimWs(command);
  // Cutting at "=" first also removes any "?" that belongs to the value.
  size_t eq = s.find('=');
  if (eq != std::string::npos && eq > 0) s.resize(eq);
  size_t q = s.find('?');
  if (q != std::string::npos && q > 0) s.resize(q);
  return s;
}

std::vector<std::string> ReadCommandVariants(std::string_view command) {
  std::string s = TrimWs(command);
  if (s.empty()) return {};
  if (s.back() == '?') return {s, s.substr(0, s.size() - 1)};
  return {s};
}

bool IsWriteCommand(std::string_view name) {
  // The match is exact and case-sensitive, so the caller passes a bare name as CommandName gives
  // it; "AT+WANN=STATIC" would not match.
  for (std::string_view w : {"AT+Z", "AT+SOCK", "AT+UART", "AT+WANN", "AT+CFGTF", "AT+RFCEN",
                             "AT+DHCPEN", "AT+UARTTL", "AT+UARTCLBUF"}) {
    if (name == w) return true;
  }
  return false;
}

std::string TextForm(const json::Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return TrimWs(v->get<std::string>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  return TrimWs(json::Write(*v));
}

}  // namespace acs::discover::usr_dr134
