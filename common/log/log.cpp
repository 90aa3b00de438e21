/*
 * Formats log messages and passes each to one process-wide destination: the installed sink or,
 * without one, standard error with a local time stamp. The public logging functions, the
 * rate-limited one included, end in Emit, which picks the destination under the sink's mutex.
 */
#include "common/log/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace acs {
namespace {

using Located = std::function<void(std::string_view, std::string_view, int)>;

// The destination of log lines; it runs with mu held, so lines reach it one at a time.
struct LogSink {
  // Held while the sink runs, so a sink must not log or replace the sink itself: both would take
  // mu again on the same thread.
  Mutex mu;
  Located fn GUARDED_BY(mu);
};

// Built on first use, so logging also works from the initialiser of another static object.
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::string_view BaseName(const char* file) {
  std::string_view f = file ? file : "";
  if (size_t slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return f;
}

// Tries a stack buffer first and formats again on the heap if the text did not fit. With 511
// characters the buffer is enough; 512 need a string of 513 for the terminator, which resize then
// cuts off.
std::string VFormat(const char* format, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up its argument list, so it gets a copy and ap stays fresh for the
  // second.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string(format);
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(n);
  return out;
}

void Emit(std::string_view message, std::string_view file = {}, int file_line = 0) {
  {
    LogSink& sink = Sink();
    MutexLock lock(sink.mu);
    if (sink.fn) {
      sink.fn(message, file, file_line);
      return;
    }
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line keeps lines of concurrent threads whole.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace

void Logf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = VFormat(format, ap);
  va_end(ap);
  Emit(m);
}

void LogfAt(const char* file, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = VFormat(format, ap);
  va_end(ap);
  Emit(m, BaseName(file), line);
}

void LogLine(std::string_view message) { Emit(message); }

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = VFormat(format, ap);
  va_end(ap);
  return m;
}

// With an interval of 10 s, calls at 0, 3, 6 and 12 s print the first and the last, which reports
// 2 suppressed. The count is taken and reset under mu_; formatting and output happen after it is
// released.
void RateLimitedLog::Logf(const char* format, ...) {
  unsigned long held;
  {
    MutexLock lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      ++suppressed_;
      return;
    }
    next_ = now + interval_;
    held = suppressed_;
    suppressed_ = 0;
  }
  va_list ap;
  va_start(ap, format);
  std::string m = VFormat(format, ap);
  va_end(ap);
  if (held > 0) m += " (" + std::to_string(held) + " similar lines suppressed)";
  Emit(m);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  LogSink& slot = Sink();
  MutexLock lock(slot.mu);
  if (sink) {
    slot.fn = [s = std::move(sink)](std::string_view m, std::string_view, int) { s(m); };
  } else {
    slot.fn = nullptr;
  }
}

void SetLocatedLogSink(std::function<void(std::string_view, std::string_view, int)> sink) {
  LogSink& slot = Sink();
  MutexLock lock(slot.mu);
  // An empty function leaves fn empty, which sends Emit back to standard error.
  slot.fn = std::move(sink);
}

}  // namespace acs
