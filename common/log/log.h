// Line logger: every line goes to standard error as one write, prefixed with the local date and
// time ("2026/12/15 05:41:02 message"). Packages start their messages with their own name and a
// colon ("mqtt: ", "hwapi: "). Safe to call from any thread. Never log secrets (tokens, keys, PINs,
// card data).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/sync/mutex.h"

namespace acs {

// printf-style: Logf("mqtt: resubscribe failed filter=%s err=%s", f.c_str(), e.c_str()).
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like Logf, with the source position of the call, which a located sink keeps (SetLocatedLogSink).
// Call it through ACS_LOGF, which fills in the position.
void LogfAt(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
#define ACS_LOGF(...) ::acs::LogfAt(__FILE__, __LINE__, __VA_ARGS__)

// Writes one message as it is (a line feed is added when missing).
void LogLine(std::string_view message);

// Formats like printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Lets at most one line through per `interval`, for messages outside input can cause at any rate
// (refused connections, broken handshakes). Lines held back are counted, and the next line that
// passes ends with " (N similar lines suppressed)". Safe to call from any thread.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  void Logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  Mutex mu_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_) = {};
  unsigned long suppressed_ GUARDED_BY(mu_) = 0;
};

// Replaces the destination of log lines (the message without the time prefix); an empty function
// restores standard error. Tests capture lines with it; a program may send them to its own log
// file (svc_osdp does).
void SetLogSink(std::function<void(std::string_view)> sink);
// The same with the source position of each line: the file's base name and the line, "" and 0 for
// lines logged without one (Logf, LogLine). Replaces a sink set by SetLogSink and the other way
// round.
void SetLocatedLogSink(
    std::function<void(std::string_view message, std::string_view file, int line)> sink);

}  // namespace acs
