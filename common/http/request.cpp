/*
 * Decodes and encodes the text parts of a request and reads its body. The query accessors reparse
 * raw_query on each call, so they hold no cache and follow later changes to that field. ParseQuery
 * splits first and decodes each piece afterwards through QueryUnescape, which shares one decoder
 * with PathUnescape. Body data flows from a BodyReader through ReadBody, which stops at a size
 * limit; the stream's position is shared state, so bytes once read are gone for later readers.
 */
#include "common/http/request.h"

#include <algorithm>
#include <cstring>

#include "common/files/paths.h"

namespace acs::http {
namespace {

// Gives -1 for a non-hex character, which Unescape tests before it combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never looks at its own output again, so "%2541" becomes "%41" and not
// "A".
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first so that both digits exist before they are read: for "%4", i +
      // 2 is 2 and equals the size, which makes it an error.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return InvalidArgumentError("invalid URL escape \"" + bad + "\"");
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// pos_ never passes data_.size(), so the subtraction cannot wrap. Once all is read, k is 0, which
// callers take as the end of the body.
Result<size_t> StringBodyReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// A bad pair is dropped without failing the rest: "a=1&b&c;d=2&e=%zz" gives (a, 1) and (b, "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty() || item.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "a=b=c" has the value "b=c". Decoding comes later, so an
    // escaped "%26" or "%3D" stays part of its key or value.
    size_t eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key.ok() || !value.ok()) continue;
    out.emplace_back(std::move(key).value(), std::move(value).value());
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte must be unsigned: kHex is indexed with c >> 4, which would be negative for a signed
  // byte above 0x7F.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-._~$&+,/:;=@", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a NUL byte would count as kept
    // without the second test.
    if (keep && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) return v;
  }
  return "";
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == name) out.push_back(std::move(v));
  }
  return out;
}

std::string Request::PathValue(std::string_view name) const {
  for (const PathParam& p : path_params)
    if (p.name == name) return p.text;
  return "";
}

int64_t Request::PathInt(std::string_view name) const {
  for (const PathParam& p : path_params)
    if (p.name == name) return p.number;
  return 0;
}

// Looks through the Cookie header lines in order and returns a copy, with one pair of surrounding
// quotes removed.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimBlanks(rest.substr(0, semi));
      // rest moves on before the checks below, since their continue would otherwise loop on the
      // same part forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a value that is a single quote character from counting as both opening
      // and closing quote.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

BodyReader& Request::Body() {
  if (!body_) body_ = std::make_shared<StringBodyReader>("");
  return *body_;
}

// The limit is checked before appending, so out never grows past it; a body of exactly limit bytes
// is accepted. On an error the bytes read so far are dropped and cannot be read again.
Result<std::string> Request::ReadBody(size_t limit) {
  std::string out;
  char buf[16384];
  BodyReader& body = Body();
  for (;;) {
    ACS_ASSIGN_OR_RETURN(size_t n, body.Read(buf, sizeof(buf)));
    if (n == 0) break;
    if (out.size() + n > limit) return ResourceExhaustedError("http: request body too large");
    out.append(buf, n);
  }
  return out;
}

Request Request::WithPath(std::string new_path) const {
  // Only path changes below. raw_query and mount_prefix are carried over as they are, so a caller
  // that strips a prefix has to update mount_prefix itself.
  Request copy = *this;
  copy.path = std::move(new_path);
  return copy;
}

}  // namespace acs::http

namespace acs::http {

std::string PathClean(std::string_view p) { return files::Clean(p); }

}  // namespace acs::http
