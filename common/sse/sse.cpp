/*
 * Turns text into server-sent event bytes and sends them over an HTTP response. The Append
 * functions only add to a string; the Writer's message methods fill its buffer with them and pass
 * it to Batch, the single place that writes, flushes and records failure. Start comes before the
 * first message, since it sets the headers and status.
 */
#include "common/sse/sse.h"

namespace acs::sse {

void AppendData(std::string& out, std::string_view frame) {
  size_t start = 0;
  while (true) {
    size_t end = frame.find_first_of("\r\n", start);
    out.append("data: ");
    // The rest after the last break is also a line, so "" gives one empty data line and "x\n"
    // gives two.
    if (end == std::string_view::npos) {
      out.append(frame.substr(start));
      out.push_back('\n');
      break;
    }
    out.append(frame.substr(start, end - start));
    out.push_back('\n');
    start = end + 1;
    // CR LF is one break: without this skip "a\r\nb" would gain an empty line between a and b.
    if (frame[end] == '\r' && start < frame.size() && frame[start] == '\n') ++start;
  }
  out.push_back('\n');
}

void AppendEvent(std::string& out, std::string_view event, std::string_view frame) {
  out.append("event: ");
  out.append(event);
  out.push_back('\n');
  AppendData(out, frame);
}

void AppendComment(std::string& out, std::string_view text) {
  out.append(": ");
  out.append(text);
  out.append("\n\n");
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Writer::Start(std::string_view cache_control) {
  auto& h = w_.headers();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", cache_control);
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
}

bool Writer::Batch(std::string_view bytes) {
  if (!ok_) return false;
  // A write may only buffer and the flush sends: either failing ends the stream.
  ok_ = w_.Write(bytes) && w_.Flush();
  return ok_;
}

bool Writer::Comment(std::string_view text) {
  buf_.clear();
  AppendComment(buf_, text);
  return Batch(buf_);
}

bool Writer::Data(std::string_view frame) {
  buf_.clear();
  AppendData(buf_, frame);
  return Batch(buf_);
}

bool Writer::Event(std::string_view event, std::string_view frame) {
  buf_.clear();
  AppendEvent(buf_, event, frame);
  return Batch(buf_);
}

std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::duration period) {
  auto next = due + period;
  auto now = std::chrono::steady_clock::now();
  // With a period of 10, a tick due at 0 and handled at 35 is next due at 45, not 10.
  if (next <= now) next = now + period;
  return next;
}

}  // namespace acs::sse
