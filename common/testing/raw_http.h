// RawHttpClient: a raw HTTP/1.1 client over a loopback TCP socket for tests and benchmarks. It
// sends bytes exactly as given and reads answers at three levels, so a test can check framing,
// keep-alive and streaming exactly:
//   - bytes: ReadUntil(needle), ReadN, WaitClosed, buffered();
//   - whole answers: ReadResponse (Content-Length, chunked, or until close);
//   - streams: Get / GetStream, then ReadHead and the body as it comes (chunk framing removed):
//     ReadBodyUntil, ReadAll, ReadEvents (server-sent events), WaitForText.
// Not thread-safe; one client per thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/headers.h"

namespace acs::testing {

// One block of a server-sent event stream.
struct SseEvent {
  std::string comment;  // set for ": ..." comment blocks
  std::string event;    // "event:" field
  std::string data;     // data lines joined with "\n"
  bool has_data = false;
};

// Splits the complete SSE blocks (each ending in a blank line) of `text`; `consumed` receives how
// many bytes they took.
std::vector<SseEvent> ParseSse(std::string_view text, size_t* consumed = nullptr);

// One whole answer as ReadResponse reads it.
struct RawResponse {
  int status = 0;
  std::string status_line;
  http::Headers headers;
  std::string body;
  bool chunked = false;
};

// "127.0.0.1:PORT".
std::string LoopbackAddress(int port);

class RawHttpClient {
 public:
  RawHttpClient() = default;
  // Connects to `host_port` ("127.0.0.1:PORT", the form Server::BoundAddress gives for a loopback
  // listener; ":PORT" means 127.0.0.1); ok() tells whether it worked.
  explicit RawHttpClient(const std::string& host_port, int rcvbuf = 0) {
    Connect(host_port, rcvbuf);
  }
  ~RawHttpClient() { Close(); }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // `rcvbuf` > 0 sets the socket's receive buffer (for tests of slow readers).
  bool Connect(const std::string& host_port, int rcvbuf = 0);
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  // Closes the sending side only.
  void ShutdownWrite();

  // Sends every byte of `data`; false when the connection fails.
  bool Send(std::string_view data);
  // Sends "GET path HTTP/1.1" with Host and `headers` ("Name: value" lines).
  bool Get(const std::string& path, const std::vector<std::string>& headers = {});
  // Get with "Accept: text/event-stream", as a browser opens a live stream.
  bool GetStream(const std::string& path, const std::vector<std::string>& headers = {});

  // --- bytes
  // Reads until `needle` is in the buffer and returns everything up to and including it; on
  // time-out or close std::nullopt, the buffer is kept.
  std::optional<std::string> ReadUntil(std::string_view needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads exactly n bytes.
  std::optional<std::string> ReadN(size_t n,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closes (or resets) the connection within `timeout`; data received before
  // is kept in the buffer.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::string& buffered() const { return buf_; }

  // --- whole answers
  // Reads one answer. `head`: the answer to a HEAD request (no body whatever the headers say).
  std::optional<RawResponse> ReadResponse(
      bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // --- streams
  // Reads until the answer head is complete; false on time-out or close.
  bool ReadHead(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads more body until `done(body())` holds, the body ended, or the time-out; returns done().
  bool ReadBodyUntil(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads the whole body (Content-Length, chunked end or close).
  bool ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until `count` SSE blocks are complete; returns the blocks parsed so far and keeps the
  // rest of the body for the next call.
  std::vector<SseEvent> ReadEvents(size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads the head, then the body, until `needle` is in text(); false on time-out or close.
  bool WaitForText(const std::string& needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }
  // The answer head through its blank line followed by the body read so far ("" before the head).
  std::string text() const { return head_.empty() ? std::string() : head_ + "\r\n" + body_; }
  // The value of the first header `lower_name` (a lower-case name); "" when absent.
  std::string Header(const std::string& lower_name) const;

 private:
  // 1: got data, 0: closed, -1: time-out.
  int FillOnce(std::chrono::steady_clock::time_point until);
  bool Fill(std::chrono::steady_clock::time_point until) { return FillOnce(until) == 1; }
  // Moves what the buffer holds of the body into body_.
  void Decode();

  int fd_ = -1;
  std::string buf_;
  std::string head_;
  std::string body_;
  int status_ = 0;
  bool chunked_ = false;
  bool ended_ = false;
  int64_t content_length_ = -1;
  int64_t got_ = 0;
};

}  // namespace acs::testing
