/*
 * Builds the common pieces of an HTTP response: error pages, redirects, cookies, HTTP dates and a
 * content type guessed from the data. PlainError and Redirect work on a ResponseWriter in a fixed
 * order, header fields first, then the status, then the body. Redirect makes its target absolute
 * within the host and escapes it separately for the header and for the HTML page. SetCookie sends
 * what CookieString builds, and that uses FormatHTTPTime for the expiry. The functions keep no
 * state between calls; the only shared data are constant tables.
 */
#include "common/http/response.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace acs::http {
namespace {

// Indexed by tm_wday, so Sunday has to come first. Fixed English names keep the dates independent
// of the process locale.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// True when a letter followed by letters, digits, "+", "-" or "." runs up to a colon. "mailto:x"
// passes, while "a/b:c" fails at the slash, so a colon later in a path does not count.
bool HasScheme(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". ASCII is left alone, including "%",
// so escapes already in the URL are not escaped twice.
std::string HexEscapeNonAscii(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool ValidCookieNameByte(unsigned char c) {
  // A token character (RFC 7230).
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr would also match a zero byte against the terminator, but the range check above has
  // already rejected it.
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Blank and comma are let through here; CookieString puts quotes around a value that holds one.
bool ValidCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// Zero-based, as tm_mon expects, and case-sensitive: "Nov" gives 10, "nov" gives nothing.
std::optional<int> MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (m == kMonths[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

// Both quote characters are escaped too, so the result can stand inside a quoted attribute, as in
// the href that Redirect writes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// An unlisted code gives an empty text, so a caller must cope with a missing reason phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

void PlainError(ResponseWriter& w, int code, std::string_view text) {
  Headers& h = w.headers();
  // A length set earlier by the handler would describe a different body from the one written
  // below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

// A target with a scheme or a leading "//" is used as given. Others are resolved against r.path:
// from "/a/b", the location "../c?x=1" becomes "/a/../c?x=1" and then "/c?x=1".
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code) {
  std::string url(location);
  bool absolute = HasScheme(url) || url.starts_with("//");
  if (!absolute) {
    std::string old_path = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Keeps everything up to the last slash, so "/a/b" gives "/a/". Without any slash, npos + 1
      // wraps to 0 and the directory is empty.
      std::string old_dir = old_path.substr(0, old_path.rfind('/') + 1);
      url = old_dir + url;
    }
    // The query is set aside while the path is cleaned, because a ".." or "//" inside it is data
    // and must survive.
    std::string query;
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Cleaning drops a final slash, which can name a different resource, so it is noted first and
    // put back. The root already ends in one and gets no second.
    bool trailing = !url.empty() && url.back() == '/';
    url = PathClean(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.headers();
  // Must be read before this function sets the field itself, since it also decides below whether a
  // body is written. A caller that chose its own content type gets neither the HTML type nor the
  // link page.
  bool had_content_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  // HEAD gets the same header fields as GET but no body.
  if (!had_content_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

// An empty or invalid name yields "", while bad bytes in the value are dropped and the rest is
// kept: the value "a b;c" comes out as "a bc" in quotes.
std::string CookieString(const Cookie& c) {
  if (c.name.empty()) return "";
  for (unsigned char ch : c.name) {
    if (!ValidCookieNameByte(ch)) return "";
  }
  std::string value;
  for (unsigned char ch : c.value) {
    if (ValidCookieValueByte(ch)) value.push_back(static_cast<char>(ch));
  }
  // The filter above has removed quotes and backslashes, so the added pair encloses the whole
  // value and needs no escaping. Request::Cookie takes such a pair off again.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";
  std::string out = c.name + "=" + value;
  // Dropping ";" and control characters keeps a path or domain from adding another attribute or
  // breaking the header line.
  auto clean_attr = [](std::string_view v) {
    std::string o;
    for (unsigned char ch : v) {
      if (ch >= 0x20 && ch < 0x7f && ch != ';') o.push_back(static_cast<char>(ch));
    }
    return o;
  };
  if (!c.path.empty()) out += "; Path=" + clean_attr(c.path);
  if (!c.domain.empty()) out += "; Domain=" + clean_attr(c.domain);
  if (c.expires) out += "; Expires=" + FormatHTTPTime(*c.expires);
  // The sign picks one of three cases: positive is a lifetime in seconds, zero leaves the
  // attribute out, and negative sends Max-Age=0, which tells the browser to delete the cookie at
  // once.
  if (c.max_age > 0) {
    out += "; Max-Age=" + std::to_string(c.max_age);
  } else if (c.max_age < 0) {
    out += "; Max-Age=0";
  }
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.same_site) {
    case SameSite::kDefault: break;
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = CookieString(c);
  // Add rather than Set, because each cookie needs a Set-Cookie field of its own. A cookie that
  // CookieString refused is left out without an error.
  if (!v.empty()) w.headers().Add("Set-Cookie", v);
}

std::string FormatHTTPTime(std::chrono::system_clock::time_point t) {
  // floor rounds down for times before 1970 as well: half a second before the epoch becomes -1,
  // printed as 23:59:59 on 31 Dec 1969.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries the three HTTP date forms in turn. %n stores how many characters were consumed and is not
// part of sscanf's count, so comparing used with the length rejects trailing text. The field
// widths leave room for the terminator in each buffer. The weekday is read but not checked against
// the date.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s) {
  std::string str(s);
  char wday[16] = {0}, mon[4] = {0}, zone[4] = {0};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, used = 0;
  std::tm tm{};
  bool ok = false;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(str.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d %3s%n", wday, &day, mon, &year, &hh,
                  &mm, &ss, zone, &used) == 8 &&
      used == static_cast<int>(str.size()) && std::string_view(zone) == "GMT") {
    ok = true;
  } else if (std::sscanf(str.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d %3s%n", wday, &day, mon,
                         &year, &hh, &mm, &ss, zone, &used) == 8 &&
             used == static_cast<int>(str.size()) && std::string_view(zone) == "GMT") {
    // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    year += year < 70 ? 2000 : 1900;  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    ok = true;
  } else if (std::sscanf(str.c_str(), "%3s %3s %d %2d:%2d:%2d %4d%n", wday, mon, &day, &hh, &mm,
                         &ss, &year, &used) == 7 &&
             used == static_cast<int>(str.size())) {
    ok = true;  // asctime: "Sun Nov  6 08:49:37 1994"
  }
  if (!ok) return std::nullopt;
  auto m = MonthIndex(mon);
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (!m || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = *m;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, where mktime would apply the local time zone.
  std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

// Tests run from specific to general and the first match wins. Only the first 512 bytes count, so
// a longer buffer gives the same answer as its beginning. Empty data matches no signature and ends
// up as plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view p) { return data.starts_with(p); };
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Leading white space is skipped for the HTML and XML tests only; the binary signatures must
  // stand at the very start of data.
  std::string_view trimmed = data;
  while (!trimmed.empty() && std::strchr("\t\n\x0c\r ", trimmed.front()) != nullptr &&
         trimmed.front() != 0) {
    trimmed.remove_prefix(1);
  }
  static const char* const kHtmlTags[] = {"<!DOCTYPE HTML",
                                          "<HTML",
                                          "<HEAD",
                                          "<SCRIPT",
                                          "<IFRAME",
                                          "<H1",
                                          "<DIV",
                                          "<FONT",
                                          "<TABLE",
                                          "<A",
                                          "<STYLE",
                                          "<TITLE",
                                          "<B",
                                          "<BODY",
                                          "<BR",
                                          "<P",
                                          "<!--"};
  for (const char* tag : kHtmlTags) {
    std::string_view t(tag);
    // The tag must be followed by a blank or ">", so "<B" does not match "<BODY>", and a tag that
    // ends the data does not match at all.
    if (StartsWithFold(trimmed, t) && trimmed.size() > t.size() &&
        (trimmed[t.size()] == ' ' || trimmed[t.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // The four bytes after "RIFF" hold a size and are skipped. The length test comes first because
  // substr throws when its start lies past the end.
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // The explicit length is needed because the signature begins with a zero byte: as a plain C
  // string it would be empty and match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  // The literal is split because "a" is a hex digit, and "\x00asm" in one piece would read it as
  // part of the escape.
  if (starts(std::string_view("\x00"
                              "asm",
                              4)))
    return "application/wasm";
  // Control characters that text does not use mark the data as binary. Tab, line feed, form feed,
  // carriage return and escape (0x1B) pass, and so do bytes from 0x80 up, so UTF-8 text stays
  // text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace acs::http
