// Test and benchmark helper: a raw HTTP/1.1 client over a loopback socket that reads a streamed
// answer piece by piece (chunked or not) and splits server-sent events, so tests see the exact
// bytes of each stream. Not thread-safe; one client per thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace acs::webui::testing {

struct SseEvent {
  std::string comment;  // set for ": ..." comment blocks
  std::string event;    // "event:" field
  std::string data;     // data lines joined with "\n"
  bool has_data = false;
};

// Splits complete SSE blocks (ending in a blank line) of `text`; `consumed` receives how many
// bytes they took.
inline std::vector<SseEvent> ParseSse(std::string_view text, size_t* consumed = nullptr) {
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
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    if (field == "event") cur.event = std::string(value);
    if (field == "data") {
      if (cur.has_data) cur.data.push_back('\n');
      cur.data.append(value);
      cur.has_data = true;
    }
  }
  if (consumed) *consumed = done;
  return out;
}

class RawHttpClient {
 public:
  RawHttpClient() = default;
  ~RawHttpClient() { Close(); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // host_port: "127.0.0.1:NNNN".
  bool Connect(const std::string& host_port, int rcvbuf = 0) {
    size_t colon = host_port.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
    ::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }

  bool Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "\r\n";
    return SendAll(req);
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the answer head is complete. False on time-out or close.
  bool ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(deadline)) return false;
    }
    size_t end = raw_.find("\r\n\r\n");
    head_ = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    status_ = std::atoi(head_.c_str() + head_.find(' ') + 1);
    chunked_ = HeaderLower("transfer-encoding").find("chunked") != std::string::npos;
    std::string cl = Header("content-length");
    content_length_ = cl.empty() ? -1 : std::atoll(cl.c_str());
    Decode();
    return true;
  }

  // Reads more body until `done(body())` holds, the body ended, or the time-out. Returns done().
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(body_)) {
      if (ended_ || !Fill(deadline)) return done(body_);
      Decode();
    }
    return true;
  }

  // Reads the whole body (Content-Length, chunked end or close).
  bool ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ReadUntil([this](const std::string&) { return ended_; }, timeout);
  }

  // Reads until `count` SSE blocks are complete; returns the blocks parsed so far (and keeps the
  // rest for the next call).
  std::vector<SseEvent> ReadEvents(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<SseEvent> got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t used = 0;
      auto evs = ParseSse(body_, &used);
      body_.erase(0, used);
      got.insert(got.end(), evs.begin(), evs.end());
      if (got.size() >= count) return got;
      if (ended_ || !Fill(deadline)) return got;
      Decode();
    }
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // Value of the first header `name` (lower-case name), "" when absent.
  std::string Header(const std::string& lower_name) const {
    std::string h = Lower(head_);
    size_t p = h.find("\r\n" + lower_name + ":");
    if (p == std::string::npos) return "";
    size_t start = p + 2 + lower_name.size() + 1;
    size_t end = head_.find("\r\n", start);
    std::string v = head_.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  static std::string Lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  }
  std::string HeaderLower(const std::string& n) const { return Lower(Header(n)); }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void Decode() {
    if (!chunked_) {
      body_ += raw_;
      got_ += static_cast<int64_t>(raw_.size());
      raw_.clear();
      if (content_length_ >= 0 && got_ >= content_length_) ended_ = true;
      return;
    }
    while (true) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t len = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
      if (raw_.size() < eol + 2 + len + 2) return;
      if (len == 0) {
        ended_ = true;
        raw_.clear();
        return;
      }
      body_.append(raw_, eol + 2, len);
      raw_.erase(0, eol + 2 + len + 2);
    }
  }

  int fd_ = -1;
  std::string raw_, head_, body_;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
  int64_t content_length_ = -1;
  int64_t got_ = 0;
};

}  // namespace acs::webui::testing
