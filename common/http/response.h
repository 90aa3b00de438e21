// ResponseWriter: how a handler answers, plus the small answer helpers every handler uses
// (redirects, plain-text errors, cookies, status texts, HTTP dates).
//
// A ResponseWriter belongs to one request, is used by one thread at a time and is valid only until
// the handler returns (the same holds for the Request's body). Headers set after
// the status went out (WriteHeader, or the first Write) have no effect. Bytes written are buffered;
// Flush sends what is buffered at once (the server then streams the answer in chunks unless the
// handler declared a Content-Length).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/headers.h"
#include "common/http/request.h"
#include "common/status/status.h"

namespace acs::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer headers; change them before the status goes out.
  virtual Headers& headers() = 0;
  // Sets the status (only the first call counts). Nothing is sent before the first Flush or before
  // the handler returns, so headers may still be changed after it until then.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (status 200 when none was set). False when the client is gone or the
  // status or method allows no body (204, 304, 1xx; for HEAD the bytes are dropped and true is
  // returned).
  virtual bool Write(std::string_view data) = 0;
  // Sends the headers and all buffered bytes now. False when the client is gone.
  virtual bool Flush() = 0;
  // The status set so far (0 before WriteHeader or the first Write).
  virtual int status() const = 0;
  virtual bool header_written() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// `s` for HTML text or a quoted attribute value: < > & ' " become character references.
std::string HtmlEscape(std::string_view s);

// "OK", "Not Found", ...; "" for an unknown code.
std::string_view StatusText(int code);

// Answers `code` with a plain-text body `text` + "\n" (content type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff").
void PlainError(ResponseWriter& w, int code, std::string_view text);

// Redirects to `location`. A relative location is resolved against the request path and cleaned
// (a trailing "/" is kept); the query part of it is kept. For GET the body is a short HTML note.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int code);

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // 0: no Max-Age attribute; < 0: "Max-Age=0" (delete now); > 0: seconds
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;
};

// The Set-Cookie value: "name=value; Path=/; Domain=d; Expires=...; Max-Age=n; HttpOnly; Secure;
// SameSite=Lax". Bytes not allowed in a cookie value are dropped; a value with a blank or comma is
// quoted. An invalid name gives "".
std::string CookieString(const Cookie& c);
// Adds a Set-Cookie header (nothing for an invalid name).
void SetCookie(ResponseWriter& w, const Cookie& c);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPTime(std::chrono::system_clock::time_point t);
// Accepts that form, the RFC 850 form and the asctime form.
std::optional<std::chrono::system_clock::time_point> ParseHTTPTime(std::string_view s);

// Guesses a content type from the first bytes of a body (HTML, XML, PDF, images, archives, plain
// text with "; charset=utf-8", else "application/octet-stream").
std::string DetectContentType(std::string_view data);

}  // namespace acs::http
