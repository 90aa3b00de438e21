/*
 * Collects log records from other threads in a bounded queue and lets one writer thread pass them
 * to the console, an optional file and an optional MQTT sink. Raw lines go through EmitParsed,
 * which takes location, source and level from the text, and then like ready records through Emit,
 * which fills gaps and queues. q_mu_ guards the queue and the stop flag, mu_ the configuration,
 * the open file and the sink; neither is held while a line is written out. New opens the file
 * before it starts the writer, and Close joins the writer before it releases the file.
 */
#include "svc_osdp/internal/service/applog.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "common/files/paths.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

std::string LocalStamp(TimePoint t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us < 0 ? us + 1000000 : us));
  return buf;
}

bool Contains(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

// Creates missing parents first by recursion and stops at the first path that exists. EEXIST
// counts as success, since another process may create the directory between the stat and the
// mkdir.
Status MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return Status::Ok();
  ACS_RETURN_IF_ERROR(MakeDirs(files::Dir(dir)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir " + dir, errno);
  return Status::Ok();
}

}  // namespace

// Lower numbers are more severe. An unknown word gives no value, so the caller can tell it from a
// real level.
std::optional<int> ParseLevel(std::string_view s) {
  std::string u = text::AsciiUpper(text::TrimSpace(s));
  if (u == "EMERG" || u == "EMERGENCY") return 0;
  if (u == "ALERT") return 1;
  if (u == "CRIT" || u == "CRITICAL") return 2;
  if (u == "ERR" || u == "ERROR") return 3;
  if (u == "WARN" || u == "WARNING") return 4;
  if (u == "NOTICE" || u == "NOTIC") return 5;
  if (u == "INFO") return 6;
  if (u == "DEBUG") return 7;
  return std::nullopt;
}

std::string LevelName(int level) {
  static const char* names[] = {"EMERG", "ALERT",  "CRIT", "ERROR",
                                "WARN",  "NOTICE", "INFO", "DEBUG"};
  return level >= 0 && level <= 7 ? names[level] : "INFO";
}

// The lists are tried from severe to mild and the first hit wins: "connected, then failed" is 3
// although it also contains a word of level 5. Text without a hit is 6.
int InferLevel(std::string_view message) {
  std::string m = text::ToLower(message);
  if (Contains(m, "panic")) return 0;
  for (const char* w : {"failed", " error", "error ", "invalid", "rejected"}) {
    if (Contains(m, w)) return 3;
  }
  for (const char* w : {"warn", "busy", "unsupported", "cancel", "deferred", "ignored"}) {
    if (Contains(m, w)) return 4;
  }
  for (const char* w : {"connected", "started", "done", "applied", "subscribed", "detected"}) {
    if (Contains(m, w)) return 5;
  }
  return 6;
}

LogManager::LogManager(Options o) : opts_(std::move(o)) {
  if (!opts_.out)
    opts_.out = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout), std::fflush(stdout);
    };
  // A capacity of zero would make Emit drop each record.
  if (opts_.channel_size < 1) opts_.channel_size = 1024;
}

Result<std::unique_ptr<LogManager>> LogManager::New(Options o) {
  std::unique_ptr<LogManager> m(new LogManager(std::move(o)));
  LogConfig c = m->opts_.config;
  c.file_path = text::TrimSpace(c.file_path);
  // An out-of-range level becomes 7, which lets every level from 0 to 7 through.
  if (c.level < 0 || c.level > 7) c.level = 7;
  {
    MutexLock l(m->mu_);
    // If the file cannot be opened, New returns here with no thread started; the destructor's
    // Close copes because writer_ is not joinable.
    ACS_RETURN_IF_ERROR(m->ApplyFileLocked(c));
    m->cfg_ = c;
  }
  // The thread holds a plain pointer, which stays valid because the destructor joins it through
  // Close.
  m->writer_ = std::thread([p = m.get()] { p->Writer(); });
  return m;
}

LogManager::~LogManager() { Close(); }

// Writes straight to stderr past the queue, so trouble inside the logger cannot produce more
// records for the logger.
void LogManager::Emergency(const std::string& msg) {
  std::string line = LocalStamp(Clock::now()) + " EMERG applog applog.cpp:0 " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogManager::Emit(LogRecord r) {
  if (r.time == TimePoint{}) r.time = Clock::now();
  r.level_name = LevelName(r.level);
  r.source = text::TrimSpace(r.source);
  if (r.source.empty()) r.source = "svc_osdp";
  r.message = text::TrimSpace(r.message);
  if (r.file.empty()) r.file = "unknown";
  {
    MutexLock l(q_mu_);
    // The caller never waits for room. A full queue drops the new record and reports it on stderr
    // below, outside the lock; once stopping, records are dropped without a word.
    if (!stopping_ && q_.size() < opts_.channel_size) {
      q_.push_back(std::move(r));
      q_cv_.NotifyOne();
      return;
    }
    if (stopping_) return;
  }
  Emergency("log drop source=" + r.source + " level=" + r.level_name +
            " message=" + text::Quote(r.message));
}

void LogManager::EmitLine(std::string_view raw, const std::string& default_source) {
  EmitParsed(raw, default_source, {}, 0);
}

void LogManager::EmitLocated(std::string_view raw, std::string_view file, int line) {
  EmitParsed(raw, "svc_osdp", file, line);
}

void LogManager::EmitParsed(std::string_view raw, const std::string& default_source,
                            std::string_view file, int line) {
  std::string t = text::TrimSpace(raw);
  if (t.empty()) return;
  LogRecord r;
  r.file = "unknown";
  r.message = t;
  // "file:line: rest"
  if (size_t sep = t.find(": "); sep != std::string::npos && sep > 0) {
    std::string head = t.substr(0, sep);
    size_t colon = head.rfind(':');
    if (colon != std::string::npos && colon > 0) {
      auto n = text::ParseInt64(text::TrimSpace(head.substr(colon + 1)));
      if (n.ok()) {
        r.file = files::Clean(text::TrimSpace(head.substr(0, colon)));
        if (size_t slash = r.file.rfind('/'); slash != std::string::npos)
          r.file = r.file.substr(slash + 1);
        r.line = static_cast<int>(*n);
        r.message = text::TrimSpace(t.substr(sep + 2));
      }
    }
  }
  // A location given by the caller wins over one found in the text, whose prefix has already been
  // cut from the message.
  if (!file.empty() && line > 0) {
    r.file = std::string(file);
    if (size_t slash = r.file.rfind('/'); slash != std::string::npos)
      r.file = r.file.substr(slash + 1);
    r.line = line;
  }
  // The level is taken before the source word is split off, so that word counts too: "panic: x"
  // becomes level 0 with source panic.
  r.level = InferLevel(r.message);
  r.source = default_source.empty() ? "svc_osdp" : default_source;
  if (size_t sep = r.message.find(": "); sep != std::string::npos && sep > 0) {
    std::string word = text::TrimSpace(r.message.substr(0, sep));
    // Only a single word is accepted as a source; "dial tcp: refused" keeps its text and the
    // default source.
    if (!word.empty() && word.find(' ') == std::string::npos) {
      r.source = word;
      r.message = text::TrimSpace(r.message.substr(sep + 2));
    }
  }
  Emit(std::move(r));
}

void LogManager::SetMQTTSink(MQTTLogSink sink) {
  MutexLock l(mu_);
  sink_ = std::move(sink);
}

LogConfig LogManager::Config() const {
  MutexLock l(mu_);
  return cfg_;
}

Status LogManager::ApplyFileLocked(const LogConfig& c) {
  // Compares with the old cfg_, so callers must store the new configuration only after this call.
  if (file_ && (!c.file_enabled || c.file_path != cfg_.file_path)) {
    file_.reset();
    file_bytes_ = 0;
  }
  if (!c.file_enabled) return Status::Ok();
  if (c.file_path.empty()) return InvalidArgumentError("log file path is empty");
  if (file_) return Status::Ok();
  ACS_RETURN_IF_ERROR(MakeDirs(files::Dir(c.file_path)));
  FILE* f = std::fopen(c.file_path.c_str(), "ae");
  if (!f) return ErrnoError("open " + c.file_path, errno);
  ::fchmod(fileno(f), 0644);
  struct stat st {};
  // Counting starts from the existing size, so the rotation limit also covers what earlier runs
  // appended.
  file_bytes_ = ::fstat(fileno(f), &st) == 0 ? st.st_size : 0;
  // Shared ownership lets the writer finish a line on its own copy while the configuration
  // changes; the last holder closes the file.
  file_.reset(f, [](FILE* p) { std::fclose(p); });
  return Status::Ok();
}

Status LogManager::SetConfig(LogConfig c) {
  c.file_path = text::TrimSpace(c.file_path);
  if (c.level < 0 || c.level > 7) c.level = 7;
  MutexLock l(mu_);
  ACS_RETURN_IF_ERROR(ApplyFileLocked(c));
  cfg_ = c;
  return Status::Ok();
}

void LogManager::Close() {
  {
    MutexLock l(q_mu_);
    stopping_ = true;
  }
  q_cv_.NotifyAll();
  // Joined without q_mu_ held, since the writer needs that lock to see the flag. The joinable test
  // allows a second Close, as from the destructor.
  if (writer_.joinable()) writer_.join();
  MutexLock l(mu_);
  file_.reset();
}

void LogManager::Writer() {
  while (true) {
    LogRecord r;
    {
      MutexLock l(q_mu_);
      while (!stopping_ && q_.empty()) q_cv_.Wait(q_mu_);
      // The stop flag is looked at before the queue, so the thread ends without writing what is
      // still queued.
      if (stopping_) return;
      r = std::move(q_.front());
      q_.pop_front();
    }
    LogConfig c;
    std::shared_ptr<FILE> f;
    MQTTLogSink sink;
    {
      MutexLock l(mu_);
      c = cfg_;
      f = file_;
      sink = sink_;
    }
    // With a configured level of 4, records of 0 to 4 pass and 5 to 7 are skipped for all outputs.
    if (r.level > c.level) continue;
    std::string line = LocalStamp(r.time) + " " + r.level_name + " " + r.source + " " + r.file +
                       ":" + std::to_string(r.line) + " " + r.message;
    opts_.out(line + "\n");
    if (f) {
      bool rotate = false;
      {
        MutexLock l(mu_);
        file_bytes_ += static_cast<int64_t>(line.size() + 1);
        // The line that crosses the limit still goes to the old file, and the rotation follows. If
        // the file was replaced meanwhile, f is no longer current and nothing is rotated.
        rotate = file_ == f && file_bytes_ > opts_.max_file_bytes;
      }
      if (std::fprintf(f.get(), "%s\n", line.c_str()) < 0 || std::fflush(f.get()) != 0) {
        Emergency("file write failed path=" + c.file_path);
      }
      if (rotate) {
        MutexLock l(mu_);
        if (file_ == f) {
          file_.reset();
          // Both references must go so that the file is closed before the rename. An earlier ".1"
          // is replaced, so one old file is kept.
          f.reset();
          std::rename(c.file_path.c_str(), (c.file_path + ".1").c_str());
          (void)ApplyFileLocked(cfg_);  // a file that cannot be reopened leaves the other sinks on
        }
      }
    }
    if (c.mqtt_enabled && sink) {
      // Reported through Emergency and not Emit, which would queue a new record for the same
      // failing sink.
      if (Status st = sink(line, r); !st.ok()) Emergency("mqtt log sink failed: " + st.message());
    }
  }
}

// The environment variable wins over hw_db_path, and the log lands beside the database:
// "/data/config.sqlite" with instance "a" gives "/data/svc_osdp_a.log".
std::string DefaultLogFilePath(const std::string& hw_db_path, const std::string& instance_id) {
  const char* env = std::getenv("VLX_CONFIG_DB_PATH");
  std::string base = text::TrimSpace(env ? env : "");
  if (base.empty()) base = text::TrimSpace(hw_db_path);
  if (base.empty()) base = "config.sqlite";
  return files::Join({files::Dir(base), "svc_osdp_" + text::TrimSpace(instance_id) + ".log"});
}

}  // namespace acs::osdpsvc::service
