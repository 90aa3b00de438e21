/*
 * Sends HTTP requests through libcurl and follows redirects itself. Get and PostJSON fill in a
 * request for Do, which loops over Perform, one exchange per turn, and rewrites its own copy of
 * the request for each redirect. Perform builds fresh curl handles and drives them in a loop that
 * a cancellation can wake from another thread; OnHeader and OnBody fill the response meanwhile. No
 * connection or transfer state is kept from one exchange to the next. PathEscape and QueryEscape
 * prepare text for the URLs that callers build.
 */
#include "common/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/sync/mutex.h"

namespace acs::httpclient {
namespace {

constexpr long kPollMillis = 1000;  // upper bound between checks; cancellation wakes it at once

// libcurl's global set-up must run once, before handles are used; call_once also makes clients
// constructed at the same time wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

// CR or LF would end the header line and start another, and NUL would cut the C string handed to
// curl_slist_append. The length 3 is given because the literal would otherwise end at its NUL.
bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, since libcurl hands over header lines with their line end.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Where the body goes: kept up to `limit` bytes (0: no limit); at the limit the transfer stops.
struct BodySink {
  std::string* out;
  size_t limit = 0;
  CURL* easy = nullptr;
  // Set when OnBody itself stopped the transfer, so that Perform can tell this from a real write
  // error.
  bool cut = false;
  bool sized = false;
};

// The most room a declared length reserves at once; a longer body grows as it comes.
constexpr curl_off_t kMaxReservedBody = curl_off_t{256} << 20;

// libcurl calls this for each piece of the body as it arrives. With limit 10 and 8 bytes kept, a
// piece of 5 finds room for 2: those are appended, cut is set and the transfer ends. A body of
// exactly 10 bytes passes whole, since only a further byte would exceed the room.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t len = size * n;
  if (!sink->sized) {
    // A large body with a declared length is read into room taken once, not grown by doubling
    // (each step copies what came so far and touches fresh pages).
    sink->sized = true;
    curl_off_t declared = -1;
    if (sink->easy != nullptr &&
        curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
        declared > 0) {
      if (sink->limit != 0) declared = std::min<curl_off_t>(declared, sink->limit);
      // Only a hint for the allocation, at most 268435456 bytes; what arrives decides the final
      // size.
      sink->out->reserve(static_cast<size_t>(std::min(declared, kMaxReservedBody)));
    }
  }
  const size_t room = sink->limit == 0 ? len : sink->limit - sink->out->size();
  if (len <= room) {
    sink->out->append(data, len);
    return len;
  }
  sink->out->append(data, room);
  sink->cut = true;
  return 0;  // anything but len stops the transfer
}

// Called once per complete header line. The blank line that ends the headers has no colon and is
// skipped, but the full size still has to be returned, or libcurl would stop the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response starts (after 1xx answers)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    headers->emplace_back(std::string(line.substr(0, colon)),
                          std::string(TrimOWS(line.substr(colon + 1))));
  }
  return size * n;
}

// Lets a cancellation callback wake the transfer loop, and never touch a freed multi handle.
struct Waker {
  explicit Waker(CURLM* m) : multi(m) {}
  Mutex mu;
  CURLM* multi GUARDED_BY(mu) = nullptr;
  // The lock is held during the wake-up, so Detach cannot return while another thread still uses
  // the multi handle.
  void Wake() {
    MutexLock lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  // Has to run before the multi handle is freed; a Wake that comes later finds null and does
  // nothing.
  void Detach() {
    MutexLock lock(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "scheme://host:port" of an absolute URL, host in lower case and the port made explicit; "" when
// the URL cannot be read.
std::string Origin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h = host;
      for (char& c : h) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      out = std::string(scheme) + "://" + h + ":" + port;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

// Returns the first match in order of arrival, ignoring case. A missing header and an empty one
// both give "".
std::string ClientResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return "";
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Result<ClientResponse> Client::Get(std::string url, CancelToken cancel) const {
  ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.cancel = std::move(cancel);
  return Do(req);
}

Result<ClientResponse> Client::PostJSON(std::string url, std::string body,
                                        CancelToken cancel) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.cancel = std::move(cancel);
  return Do(req);
}

Result<ClientResponse> Client::Do(const ClientRequest& first) const {
  ClientRequest req = first;
  const std::string origin = Origin(first.url);
  // Once false it stays false, so a redirect back to the first origin does not bring dropped
  // credentials back.
  bool same_origin = true;
  // One time-out for the whole exchange: each followed redirect gets only what is left of it.
  using std::chrono::milliseconds;
  const milliseconds limit = first.timeout.count() > 0 ? first.timeout : options_.timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int redirects = 0;; ++redirects) {
    if (limit.count() > 0) {
      // Rounded up, so that 0.4 ms left becomes 1 ms; a timeout of 0 would make Perform fall back
      // to options_.timeout.
      const auto left =
          std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return DeadlineExceededError(first.method + " " + first.url + ": timed out after " +
                                     std::to_string(limit.count()) + " ms and " +
                                     std::to_string(redirects) + " redirects");
      }
      req.timeout = left;
    }
    std::string location;
    ACS_ASSIGN_OR_RETURN(ClientResponse resp, Perform(req, same_origin, &location));
    // A client with a service token follows no redirects: the caller gets the 3xx response itself,
    // as it does with max_redirects at 0.
    if (location.empty() || options_.max_redirects <= 0 || !options_.service_token.empty()) {
      return resp;
    }
    // With max_redirects 3, redirects is 0, 1 and 2 for the ones followed; a fourth redirect finds
    // 3 here and fails.
    if (redirects >= options_.max_redirects) {
      return UnavailableError(first.method + " " + first.url + ": stopped after " +
                              std::to_string(options_.max_redirects) + " redirects");
    }
    // Another scheme, host or port ends the reach of the credentials. An unreadable first origin
    // counts as different, since two "" would compare equal.
    if (same_origin && (origin.empty() || Origin(location) != origin)) {
      same_origin = false;
      HeaderList kept;
      for (auto& [name, value] : req.headers) {
        if (EqualFoldAscii(name, kServiceTokenHeader) || EqualFoldAscii(name, "Authorization") ||
            EqualFoldAscii(name, "Cookie")) {
          continue;
        }
        kept.emplace_back(std::move(name), std::move(value));
      }
      req.headers = std::move(kept);
    }
    // 307 and 308 keep method and body. 303 turns into a GET, as do 301 and 302 after a POST; a
    // HEAD stays a HEAD.
    const bool to_get =
        resp.status == 303 || ((resp.status == 301 || resp.status == 302) && req.method == "POST");
    if (to_get && req.method != "HEAD") {
      req.method = "GET";
      req.body.clear();
      HeaderList kept;
      for (auto& [name, value] : req.headers) {
        // The body is gone, so the type that described it has to go too.
        if (EqualFoldAscii(name, "Content-Type")) continue;
        kept.emplace_back(std::move(name), std::move(value));
      }
      req.headers = std::move(kept);
    }
    req.url = std::move(location);
  }
}

// Does one exchange and follows nothing. location is left empty unless a 3xx response names a
// target. HTTP error statuses count as success here; a failure carries the method and URL in its
// message.
Result<ClientResponse> Client::Perform(const ClientRequest& req, bool send_token,
                                       std::string* location) const {
  location->clear();
  const std::string what = req.method + " " + req.url;
  auto fail = [&](Status st) { return Status(st.code(), what + ": " + st.message()); };

  if (!IsToken(req.method)) return fail(InvalidArgumentError("invalid method"));
  if (req.url.empty()) return fail(InvalidArgumentError("empty URL"));
  bool has_content_type = false;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      // Appending to a non-empty list returns the same head. Without release(), reset would free
      // the list it is about to hold.
      headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return fail(InvalidArgumentError("invalid header name"));
    if (!ValidHeaderValue(value))
      return fail(InvalidArgumentError("invalid value of header " + name));
    if (EqualFoldAscii(name, "Content-Type")) has_content_type = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(ResourceExhaustedError("out of memory"));
    }
  }
  if (send_token && !options_.service_token.empty()) {
    if (!ValidHeaderValue(options_.service_token)) {
      return fail(InvalidArgumentError("invalid service token"));
    }
    add_header(std::string(kServiceTokenHeader) + ": " + options_.service_token);
  }
  // No "Expect: 100-continue" round trip, and no form content type that nobody asked for.
  add_header("Expect:");
  if (!has_content_type) add_header("Content-Type:");

  // Declared after headers, so destroyed before them: the easy handle keeps only a pointer to the
  // list set by CURLOPT_HTTPHEADER.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail(InternalError("curl init failed"));
  CURL* h = easy.get();

  ClientResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  BodySink sink{&resp.body, options_.max_body_bytes, h};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // Do follows redirects itself
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options_.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options_.verify_tls ? 2L : 0L);
  const std::chrono::milliseconds timeout =
      req.timeout.count() > 0 ? req.timeout : options_.timeout;
  if (timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  // A GET with a body takes the last branch, where CURLOPT_CUSTOMREQUEST restores the method name
  // that CURLOPT_POSTFIELDS alone would turn into POST.
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and PATCH set the size even for an empty body, so that a length of 0 is declared.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // libcurl does not copy this data, so req must outlive the transfer. The size is set
      // separately, which lets the body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return fail(InternalError("curl multi add failed"));
  // Shared with the callback, so that the Waker lives as long as either side still holds it.
  auto waker = std::make_shared<Waker>(multi.get());
  Status result;
  bool done = false;
  {
    // Registered before the first check: an earlier cancellation is seen by the check, and a later
    // one wakes the poll, even if the wake-up comes just before it.
    CancelRegistration reg(req.cancel, [waker] { waker->Wake(); });
    for (;;) {
      if (req.cancel.cancelled()) {
        result = CancelledError("request cancelled");
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        result = InternalError(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        done = true;
        break;
      }
      mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK) {
        result = InternalError(curl_multi_strerror(mc));
        break;
      }
    }
  }
  waker->Detach();

  if (done) {
    CURLcode code = CURLE_OK;
    int left = 0;
    // curl_multi_perform reports only faults of the multi handle; the transfer's own result comes
    // as a message.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
    // With a body cut at the limit the caller gets a success that holds the first max_body_bytes
    // bytes.
    if (code == CURLE_WRITE_ERROR && sink.cut) code = CURLE_OK;  // stopped at the body limit
    if (code != CURLE_OK) {
      std::string m =
          errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      switch (code) {
        case CURLE_OPERATION_TIMEDOUT: result = DeadlineExceededError(m); break;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: result = InvalidArgumentError(m); break;
        default: result = UnavailableError(m);
      }
    } else {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      resp.status = static_cast<int>(status);
      // The string belongs to the easy handle, so it is copied into location before cleanup.
      // libcurl has already resolved a relative Location against the request URL.
      char* target = nullptr;
      if (status >= 300 && status < 400 &&
          curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        *location = target;
      }
    }
  }
  // The easy handle has to leave multi before either is cleaned up.
  curl_multi_remove_handle(multi.get(), h);
  if (!result.ok()) return fail(result);
  return resp;
}

namespace {

std::string EscapeURLPart(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // c is unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: the UTF-8 bytes C3 A9
  // give "%C3%A9".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// For one path segment, not a whole path: "/" becomes "%2F" and a space "%20".
std::string PathEscape(std::string_view s) { return EscapeURLPart(s, false); }
// For one name or value of a query: "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) { return EscapeURLPart(s, true); }

}  // namespace acs::httpclient
