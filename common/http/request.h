// Request: one HTTP request as a handler sees it, and BodyReader, the stream of its body.
//
// A Request is a value: copies (see WithPath) share the body stream and the cancellation token, so
// a handler that strips a prefix hands the same body on. The body may be read only by one thread at
// a time, and only while the handler that received the request runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/headers.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs::http {

inline constexpr size_t kDefaultBodyLimit = 8 << 20;  // 8 MiB

// A request body. Read fills up to `n` bytes and returns how many; 0 means the body has ended.
// Errors: kDeadlineExceeded when the request's read time-out passed, kUnavailable when the
// connection broke or the body framing is malformed.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body held in memory (tests, requests built in code).
class StringBodyReader : public BodyReader {
 public:
  explicit StringBodyReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Values worked out once per request and shared by every copy of it, so that the layers one
// request passes through (the password-change gate, a guard, the handler) need not each work them
// out again. Keys name the value and its type; whoever sets a key reads it. Thread-safe.
class RequestMemo {
 public:
  template <typename T>
  std::shared_ptr<const T> Get(std::string_view key) const {
    MutexLock lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }
  template <typename T>
  void Set(std::string key, std::shared_ptr<const T> value) {
    MutexLock lock(mu_);
    values_[std::move(key)] = std::move(value);
  }

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> values_ GUARDED_BY(mu_);
};

// The value of one "{name}" segment of the route that matched a request.
struct PathParam {
  std::string name;
  std::string text;    // the segment as routed
  int64_t number = 0;  // its value, for a numeric parameter type
};

class Request {
 public:
  std::string method;     // "GET", "POST", ...
  std::string target;     // the raw request-target, e.g. "/api/hw/x?y=1"
  std::string path;       // decoded path as routed ("/api/hw/x"); StripPrefix changes it on a copy
  std::string raw_query;  // the part after "?", undecoded
  std::string
      mount_prefix;  // what prefix stripping removed from the front of `path`; redirects keep it
  std::string host;  // Host header (or the authority of an absolute target)
  std::string proto = "HTTP/1.1";
  Headers headers;
  std::string remote_addr;      // "ip:port", IPv6 in brackets
  bool tls = false;             // the request came over the HTTPS listener
  int64_t content_length = -1;  // declared body length; -1 when unknown (chunked) or none given
  // Cancelled when the client goes away, when the server's base token is cancelled (shutdown
  // signal), or when the server cuts running requests at its shutdown deadline.
  CancelToken cancel;
  // Shared by the copies of this request.
  std::shared_ptr<RequestMemo> memo = std::make_shared<RequestMemo>();
  // Set by the router for a route with parameters.
  std::vector<PathParam> path_params;

  // First value of query parameter `name` ("" when absent); all values in order.
  std::string Query(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  // The segment of path parameter `name` ("" when the route has none); its number for a numeric
  // parameter type (0 when none).
  std::string PathValue(std::string_view name) const;
  int64_t PathInt(std::string_view name) const;
  // Value of the first cookie called `name`.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Reads the rest of the body. More than `limit` bytes → kResourceExhausted
  // "http: request body too large".
  Result<std::string> ReadBody(size_t limit = kDefaultBodyLimit);
  // The streaming body (an empty body when none was set).
  BodyReader& Body();
  void SetBody(std::shared_ptr<BodyReader> body) { body_ = std::move(body); }

  // A copy with another routed path; body, headers and token are shared with this one.
  Request WithPath(std::string new_path) const;

 private:
  std::shared_ptr<BodyReader> body_;
};

// Percent-decoding of a path ("+" stays "+"). Bad escapes → kInvalidArgument.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component ("+" becomes a blank). Bad escapes → kInvalidArgument.
Result<std::string> QueryUnescape(std::string_view s);
// Splits "a=1&b=2&a=3" into decoded pairs in order; pairs with bad escapes or a ";" are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// Escapes a path for a URL: keeps letters, digits, "-._~$&+,/:;=@" and escapes the rest as %XX.
std::string EscapePath(std::string_view path);

}  // namespace acs::http

namespace acs::http {
// Lexical path cleaning, files::Clean: collapses "//", removes "." and resolves ".." ("" → ".",
// "/.." → "/").
std::string PathClean(std::string_view p);
}  // namespace acs::http
