// The log manager of the OSDP service: every log line of the process (the service's own lines,
// the line layer's, the OSDP library's) becomes a record with a level from 0 (EMERG) to 7
// (DEBUG); one writer task writes each record that passes the configured level to standard
// output and, when switched on, to a log file (capped in size: at the cap the file is started
// again, keeping one previous file) and to the MQTT sink. The level and the file and MQTT outputs
// can change at run time. Problems of the logging itself go to standard error and never re-enter
// the queue.
//
// Threads: Emit never waits (a full queue drops the record with a line on standard error); the
// configuration, the file and the sink are guarded by one lock, never held while writing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/secure.h"

namespace acs::osdpsvc::service {

struct LogRecord {
  TimePoint time{};
  int level = 6;
  std::string level_name;
  std::string source;
  std::string file;
  int line = 0;
  std::string message;
};

struct LogConfig {
  int level = 7;
  bool mqtt_enabled = false;
  bool file_enabled = false;
  std::string file_path;
};

std::optional<int> ParseLevel(std::string_view s);
std::string LevelName(int level);
// The level of a plain log line from its words.
int InferLevel(std::string_view message);

using MQTTLogSink = std::function<Status(const std::string& line, const LogRecord& rec)>;

class LogManager {
 public:
  static constexpr int64_t kMaxFileBytes = 16 * 1024 * 1024;
  struct Options {
    LogConfig config;
    size_t channel_size = 2048;
    std::function<void(std::string_view)> out;  // standard output by default
    int64_t max_file_bytes = kMaxFileBytes;
  };
  static Result<std::unique_ptr<LogManager>> New(Options o);
  ~LogManager();

  void Emit(LogRecord r);
  // A plain line "file:line: source: message" or "source: message", as the line loggers write.
  void EmitLine(std::string_view text, const std::string& default_source = "svc_osdp");
  // A line of the service's own logging with the source position of its call (a file and a
  // line above 0 replace what the text would give).
  void EmitLocated(std::string_view text, std::string_view file, int line);
  void SetMQTTSink(MQTTLogSink sink);
  LogConfig Config() const;
  Status SetConfig(LogConfig c);
  void Close();

 private:
  explicit LogManager(Options o);
  void EmitParsed(std::string_view text, const std::string& default_source, std::string_view file,
                  int line);
  Status ApplyFileLocked(const LogConfig& c) REQUIRES(mu_);
  void Writer();
  void Emergency(const std::string& msg);

  Options opts_;
  mutable Mutex mu_;
  LogConfig cfg_ GUARDED_BY(mu_);
  std::shared_ptr<FILE> file_ GUARDED_BY(mu_);
  int64_t file_bytes_ GUARDED_BY(mu_) = 0;
  MQTTLogSink sink_ GUARDED_BY(mu_);

  Mutex q_mu_;
  CondVar q_cv_;
  std::deque<LogRecord> q_ GUARDED_BY(q_mu_);
  bool stopping_ GUARDED_BY(q_mu_) = false;
  std::thread writer_;
};

// The log file path: the directory of the first non-empty of VLX_CONFIG_DB_PATH, the store path
// and "config.sqlite", joined with "svc_osdp_<instance>.log".
std::string DefaultLogFilePath(const std::string& hw_db_path, const std::string& instance_id);

}  // namespace acs::osdpsvc::service
