/*
 * Turns a handler's status, headers and body writes into one HTTP response on the connection. Body
 * bytes collect in a buffer, and the header waits until that buffer fills, a flush is asked for or
 * Finish runs, because the framing depends on what is known by then. A body complete at Finish
 * gets a computed Content-Length; otherwise an undeclared length means chunks on HTTP/1.1 and a
 * closing connection on HTTP/1.0. Output passes through Send, which records a failed write so
 * later calls give up, and close_after_ gathers the reasons not to reuse the connection.
 */
#include "common/http/conn_writer.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/http/exchange.h"
#include "common/log/log.h"

namespace acs::http::internal {
namespace {

constexpr size_t kStreamBuffer = 64 * 1024;  // unflushed bytes kept before sending a chunk
constexpr std::string_view kCRLF = "\r\n";

// Responses with these statuses end at the header, so on a kept connection a client would read
// body bytes as the start of the next response.
bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

// Appends a header value with its line breaks turned into spaces.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // Only the new part is scanned, since `out` already holds the real line ends of earlier headers.
  // A value "a\r\nb" becomes "a", two spaces and "b", so it cannot begin a header line of its own.
  const size_t start = out.size();
  out += v;
  for (size_t i = start; i < out.size(); i++) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

// The bytes a header name may hold: visible ASCII except the separators.
constexpr std::array<bool, 256> kHeaderNameBytes = [] {
  std::array<bool, 256> ok{};
  for (int c = 0x21; c < 0x7f; c++) ok[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) ok[static_cast<unsigned char>(c)] = false;
  return ok;
}();

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  // Unsigned, so that bytes from 0x80 up index the upper half of the table, where all entries are
  // false.
  for (unsigned char c : n) {
    if (!kHeaderNameBytes[c]) return false;
  }
  return true;
}

// The Date header's value for now, formatted once per second on each thread.
const std::string& CurrentHTTPDate() {
  // Thread-local storage needs no lock. The returned reference stays valid on its thread, but its
  // text changes when a later call falls in another second.
  thread_local std::time_t formatted_at = -1;
  thread_local std::string formatted;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  if (secs != formatted_at) {
    formatted = FormatHTTPTime(now);
    formatted_at = secs;
  }
  return formatted;
}

}  // namespace

// `final` says that buf_ holds the rest of the body and nothing follows. Callers rely on what this
// sets: no_body_, chunked_, declared_length_ and close_after_. It must therefore run once, before
// the buffer is framed or cleared.
std::string ConnWriter::BuildHeader(bool final) {
  int status = status_;
  bool body_allowed = BodyAllowedForStatus(status);
  no_body_ = ex_->is_head() || !body_allowed;
  // Framing is decided below, so a Transfer-Encoding set by the handler must not reach the client
  // beside it.
  headers_.Del("Transfer-Encoding");
  if (!body_allowed) headers_.Del("Content-Length");
  if (headers_.Has("Content-Length")) {
    auto v = headers_.Get("Content-Length");
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear an older value.
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // An empty, negative or overflowing value, or one with trailing text such as "12a", is dropped
    // and the length counts as undeclared.
    if (v.empty() || *end != '\0' || errno != 0 || n < 0) {
      headers_.Del("Content-Length");
    } else {
      declared_length_ = n;
    }
  }
  // Content type from the first bytes when the handler set none.
  if (body_allowed && !headers_.Has("Content-Type") && !headers_.Has("Content-Encoding") &&
      !buf_.empty()) {
    // Encoded bodies are left out above, because their first bytes show the encoding and not the
    // content.
    headers_.Set("Content-Type", DetectContentType(buf_));
  }
  if (final) {
    if (body_allowed && declared_length_ < 0) {
      uint64_t len = ex_->is_head() ? head_bytes_ : buf_.size();
      // A HEAD handler that wrote nothing gets no Content-Length, since 0 would claim that the
      // body for GET is empty.
      if (!ex_->is_head() || len > 0) {
        headers_.Set("Content-Length", std::to_string(len));
        declared_length_ = static_cast<int64_t>(len);
      }
    }
  } else if (body_allowed && declared_length_ < 0 && !ex_->is_head()) {
    if (ex_->http11()) {
      chunked_ = true;
    } else {
      close_after_ = true;  // an HTTP/1.0 body without a length ends when the connection closes
    }
  }
  if (EqualFoldAscii(headers_.Get("Connection"), "close")) close_after_ = true;
  if (ex_->WantsClose() || ex_->BodyRemainsLarge() || ex_->body_failed() ||
      ex_->continue_pending()) {
    close_after_ = true;
  }
  if (close_after_) {
    // All reasons to close known so far must be gathered before this point. HTTP/1.1 keeps
    // connections open by default, so only HTTP/1.0 needs an explicit keep-alive.
    headers_.Set("Connection", "close");
  } else if (!ex_->http11()) {
    headers_.Set("Connection", "keep-alive");
  }
  if (!headers_.Has("Date")) headers_.Set("Date", CurrentHTTPDate());

  std::string out;
  out.reserve(256);
  out += ex_->http11() ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  std::string_view text = StatusText(status);
  out += text.empty() ? "status code " + std::to_string(status) : std::string(text);
  out += kCRLF;
  for (const auto& [name, value] : headers_.fields()) {
    if (!ValidHeaderName(name)) continue;
    out += name;
    out += ": ";
    AppendHeaderValue(out, value);
    out += kCRLF;
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  out += kCRLF;
  sent_header_ = true;
  return out;
}

bool ConnWriter::Send(std::string data) {
  if (broken_) return false;
  // The first failure sets broken_, and later calls return before reaching the exchange, so
  // OnClientGone is called from here at most once.
  if (!ex_->WriteRaw(data)) {
    broken_ = true;
    close_after_ = true;
    ex_->OnClientGone();
    return false;
  }
  return true;
}

void ConnWriter::WriteHeader(int status) {
  // The first status wins. Zero stands for "not set yet", and the range check below keeps it from
  // ever being stored.
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    Logf("http: invalid WriteHeader code %d", status);
    status = 500;
  }
  status_ = status;
}

// Sends buffered body bytes (with their chunk frame when chunked).
bool ConnWriter::SendBuffered() {
  // Must return before framing: a chunk of size 0 would mark the end of a chunked body.
  if (buf_.empty()) return !broken_;
  std::string data;
  if (chunked_) {
    char size[32];
    // Chunk sizes are hexadecimal: 65536 buffered bytes give "10000".
    std::snprintf(size, sizeof(size), "%zx\r\n", buf_.size());
    data = size;
    data += buf_;
    data += kCRLF;
  } else {
    data = buf_;
  }
  body_sent_ += buf_.size();
  buf_.clear();
  return Send(std::move(data));
}

bool ConnWriter::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return false;
  if (!BodyAllowedForStatus(status_)) return false;
  if (ex_->is_head()) {
    // HEAD bodies are only counted, which lets Finish state the length the body would have had.
    head_bytes_ += data.size();
    return true;
  }
  if (data.empty()) return true;
  if (declared_length_ >= 0 || headers_.Has("Content-Length")) {
    // Until the header is built, declared_length_ is not filled in, so the handler's own
    // Content-Length is read here.
    int64_t limit = declared_length_;
    if (limit < 0) {
      auto v = headers_.Get("Content-Length");
      char* end = nullptr;
      long long n = std::strtoll(v.c_str(), &end, 10);
      if (!v.empty() && *end == '\0' && n >= 0) limit = n;
    }
    // Refuses the whole write, not just the excess: with a limit of 10, 6 bytes sent and 3
    // buffered, a write of 2 makes 11 and none of it is kept.
    if (limit >= 0 && body_sent_ + buf_.size() + data.size() > static_cast<uint64_t>(limit)) {
      return false;  // more than the declared Content-Length
    }
  }
  buf_.append(data);
  if (buf_.size() >= kStreamBuffer) {
    if (!sent_header_) {
      // Has to come before SendBuffered, which needs chunked_ to be settled, and while buf_ still
      // holds the bytes used to detect the content type.
      std::string header = BuildHeader(false);
      if (!Send(std::move(header))) return false;
    }
    return SendBuffered();
  }
  return true;
}

bool ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return false;
  if (!sent_header_) {
    std::string header = BuildHeader(false);
    if (no_body_) buf_.clear();
    // Joins the buffered body to the header so the first flush is a single write.
    if (!buf_.empty()) {
      body_sent_ += buf_.size();
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", buf_.size());
        header += size;
        header += buf_;
        header += kCRLF;
      } else {
        header += buf_;
      }
      buf_.clear();
    }
    return Send(std::move(header));
  }
  if (no_body_) {
    buf_.clear();
    return true;
  }
  return SendBuffered();
}

void ConnWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  if (broken_) return;
  if (!sent_header_) {
    // Nothing has been sent yet, so the whole remaining response goes out in one write with its
    // exact length.
    std::string out = BuildHeader(true);
    if (!no_body_) {
      body_sent_ += buf_.size();
      out += buf_;
    }
    buf_.clear();
    Send(std::move(out));
  } else if (!no_body_) {
    SendBuffered();
    // The zero-size chunk and the empty line after it tell the client that the body is complete.
    if (chunked_) Send("0\r\n\r\n");
  }
  if (!no_body_ && declared_length_ >= 0 && body_sent_ < static_cast<uint64_t>(declared_length_)) {
    // With 100 bytes declared and 60 sent, the client still waits for 40 and would take them from
    // the next response on the same connection.
    close_after_ = true;  // the handler wrote less than it declared
  }
}

}  // namespace acs::http::internal
