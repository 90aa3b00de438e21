/*
 * Speaks HTTP/1.1 over a plain blocking socket, with poll providing the time-outs. Received bytes
 * enter buf_ through FillOnce, and every reader takes them from there, so bytes left by one call
 * serve the next. ReadResponse parses a whole answer out of buf_. The streaming calls need
 * ReadHead first: it sets the framing fields by which Decode moves body bytes from buf_ to body_,
 * where ReadEvents cuts out finished event blocks.
 */
#include "common/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace acs::testing {
namespace {

// Changes ASCII letters only and keeps the length, so an offset found in the lowered copy is valid
// in the original; Header relies on this.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Only a blank line completes a block and moves done forward. For "data: 1\n\ndata: par" one event
// is returned and consumed is 9, so the caller can keep "data: par" and parse it again once more
// text has come.
std::vector<SseEvent> ParseSse(std::string_view text, size_t* consumed) {
  std::vector<SseEvent> out;
  size_t pos = 0, done = 0;
  SseEvent cur;
  bool any = false;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) {
      // Extra blank lines yield no event, while a block holding only unknown fields yields one
      // with empty members.
      if (any) out.push_back(cur);
      cur = SseEvent();
      any = false;
      done = pos;
      continue;
    }
    any = true;
    if (line[0] == ':') {
      cur.comment = std::string(line.substr(1));
      if (!cur.comment.empty() && cur.comment[0] == ' ') cur.comment.erase(0, 1);
      continue;
    }
    size_t colon = line.find(':');
    // Without a colon, npos makes the whole line the field name, with an empty value.
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (field == "event") cur.event = std::string(value);
    if (field == "data") {
      // has_data, not an empty data, decides on the newline: "data:" followed by "data: x" gives
      // "\nx".
      if (cur.has_data) cur.data.push_back('\n');
      cur.data.append(value);
      cur.has_data = true;
    }
  }
  if (consumed) *consumed = done;
  return out;
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

bool RawHttpClient::Connect(const std::string& host_port, int rcvbuf) {
  Close();
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = host_port.substr(0, colon);
  if (host.empty()) host = "127.0.0.1";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Has to come before connect, because TCP settles the window scaling in the handshake from the
  // buffer size.
  if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Close();
    return false;
  }
  return true;
}

// Drops only the descriptor. Bytes already buffered and the head and body read so far stay
// available, and a second call does nothing.
void RawHttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawHttpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool RawHttpClient::Send(std::string_view data) {
  while (!data.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpClient::Get(const std::string& path, const std::vector<std::string>& headers) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  req += "\r\n";
  return Send(req);
}

bool RawHttpClient::GetStream(const std::string& path, const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"Accept: text/event-stream"};
  all.insert(all.end(), headers.begin(), headers.end());
  return Get(path, all);
}

int RawHttpClient::FillOnce(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0) return 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  until - std::chrono::steady_clock::now())
                  .count();
  // A negative time-out would make poll wait forever. With 0 it still picks up data that is
  // already there, even after the deadline.
  if (left < 0) left = 0;
  pollfd p{fd_, POLLIN, 0};
  int pr = ::poll(&p, 1, static_cast<int>(left));
  if (pr <= 0) return -1;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
  // An orderly close (0) and a reset (negative) are treated alike; ended_ tells the streaming
  // readers to stop.
  if (n <= 0) {
    ended_ = true;
    return 0;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return 1;
}

std::optional<std::string> RawHttpClient::ReadUntil(std::string_view needle,
                                                    std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the socket is read. With "ab\r\ncd" buffered and needle
    // "\r\n", the call returns "ab\r\n" at once and leaves "cd".
    size_t at = buf_.find(needle);
    if (at != std::string::npos) {
      std::string out = buf_.substr(0, at + needle.size());
      buf_.erase(0, at + needle.size());
      return out;
    }
    if (!Fill(until)) return std::nullopt;
  }
}

std::optional<std::string> RawHttpClient::ReadN(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n) {
    if (!Fill(until)) return std::nullopt;
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

bool RawHttpClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = FillOnce(until);
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

std::optional<RawResponse> RawHttpClient::ReadResponse(bool head,
                                                       std::chrono::milliseconds timeout) {
  // The time-out applies to each read step separately, so an answer in many chunks may take longer
  // in total.
  auto header = ReadUntil("\r\n\r\n", timeout);
  if (!header) return std::nullopt;
  RawResponse r;
  std::string_view h = *header;
  size_t eol = h.find("\r\n");
  r.status_line = std::string(h.substr(0, eol));
  // "HTTP/1.1 200" has 12 characters, with the status digits at offset 9.
  if (r.status_line.size() < 12) return std::nullopt;
  r.status = std::atoi(r.status_line.substr(9, 3).c_str());
  h.remove_prefix(eol + 2);
  // The last two bytes of h are the CRLF of the blank line, which ends the loop.
  while (h.size() > 2) {
    eol = h.find("\r\n");
    std::string_view line = h.substr(0, eol);
    h.remove_prefix(eol + 2);
    size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  // These answers have no body even if a Content-Length is present; waiting for one would run into
  // the time-out.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (http::EqualFoldAscii(r.headers.Get("Transfer-Encoding"), "chunked")) {
    r.chunked = true;
    for (;;) {
      auto size_line = ReadUntil("\r\n", timeout);
      if (!size_line) return std::nullopt;
      // strtoul stops at the first character that is not a hex digit, so the CRLF or a chunk
      // extension is ignored.
      size_t n = std::strtoul(size_line->c_str(), nullptr, 16);
      if (n == 0) {
        if (!ReadUntil("\r\n", timeout)) return std::nullopt;
        return r;
      }
      // The CRLF after the chunk data is read along and dropped: for size 3, five bytes "abc\r\n"
      // are taken and "abc" is kept.
      auto data = ReadN(n + 2, timeout);
      if (!data) return std::nullopt;
      r.body += data->substr(0, n);
    }
  }
  if (r.headers.Has("Content-Length")) {
    size_t n = std::strtoul(r.headers.Get("Content-Length").c_str(), nullptr, 10);
    auto data = ReadN(n, timeout);
    if (!data) return std::nullopt;
    r.body = *data;
    return r;
  }
  // With neither framing header the body is whatever arrives until the close or the time-out.
  WaitClosed(timeout);
  r.body = buf_;
  buf_.clear();
  return r;
}

bool RawHttpClient::ReadHead(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buf_.find("\r\n\r\n") == std::string::npos) {
    if (!Fill(deadline)) return false;
  }
  size_t end = buf_.find("\r\n\r\n");
  // The CRLF of the last header line is kept, so Header finds an end for every value; the blank
  // line is cut off and text() puts it back.
  head_ = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  size_t space = head_.find(' ');
  status_ = space == std::string::npos ? 0 : std::atoi(head_.c_str() + space + 1);
  chunked_ = Lower(Header("transfer-encoding")).find("chunked") != std::string::npos;
  std::string cl = Header("content-length");
  // -1 stands for an unknown length: the body then runs until the connection closes.
  content_length_ = cl.empty() ? -1 : std::atoll(cl.c_str());
  ended_ = false;
  got_ = 0;
  // Body bytes may have arrived together with the head. A Content-Length of 0 also ends the body
  // here, without another read.
  Decode();
  return true;
}

bool RawHttpClient::ReadBodyUntil(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(body_)) {
    // done is asked once more because Fill may have changed ended_: for ReadAll a close thus gives
    // true and a time-out false.
    if (ended_ || !Fill(deadline)) return done(body_);
    Decode();
  }
  return true;
}

bool RawHttpClient::ReadAll(std::chrono::milliseconds timeout) {
  return ReadBodyUntil([this](const std::string&) { return ended_; }, timeout);
}

std::vector<SseEvent> RawHttpClient::ReadEvents(size_t count, std::chrono::milliseconds timeout) {
  std::vector<SseEvent> got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t used = 0;
    auto evs = ParseSse(body_, &used);
    // Returned blocks leave body_, and an unfinished one stays for the next call. All complete
    // blocks are returned, so there may be more than count.
    body_.erase(0, used);
    got.insert(got.end(), evs.begin(), evs.end());
    if (got.size() >= count) return got;
    if (ended_ || !Fill(deadline)) return got;
    Decode();
  }
}

bool RawHttpClient::WaitForText(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The head is read only once, so later calls continue in the same answer; its time comes off the
  // same deadline.
  if (head_.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!ReadHead(left)) return false;
  }
  while (text().find(needle) == std::string::npos) {
    if (ended_ || !Fill(deadline)) return text().find(needle) != std::string::npos;
    Decode();
  }
  return true;
}

std::string RawHttpClient::Header(const std::string& lower_name) const {
  std::string h = Lower(head_);
  // The leading CRLF ties the name to the start of a line, so "length" does not match inside
  // "content-length". The value is cut from head_ to keep its case.
  size_t p = h.find("\r\n" + lower_name + ":");
  if (p == std::string::npos) return "";
  size_t start = p + 2 + lower_name.size() + 1;
  size_t end = head_.find("\r\n", start);
  std::string v = head_.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

void RawHttpClient::Decode() {
  if (!chunked_) {
    body_ += buf_;
    // Counted apart from body_.size(), because ReadEvents removes text from body_.
    got_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
    if (content_length_ >= 0 && got_ >= content_length_) ended_ = true;
    return;
  }
  while (true) {
    size_t eol = buf_.find("\r\n");
    if (eol == std::string::npos) return;
    size_t len = std::strtoul(buf_.substr(0, eol).c_str(), nullptr, 16);
    // A chunk is moved only when complete with its CRLF. "3\r\nabc\r\n" has eol 1 and needs
    // 1+2+3+2 = 8 bytes; the data starts at offset 3.
    if (buf_.size() < eol + 2 + len + 2) return;
    if (len == 0) {
      ended_ = true;
      buf_.clear();
      return;
    }
    body_.append(buf_, eol + 2, len);
    buf_.erase(0, eol + 2 + len + 2);
  }
}

}  // namespace acs::testing
