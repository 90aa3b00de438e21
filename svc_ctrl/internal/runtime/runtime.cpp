/*
 * Turns a child's spec into a command line, computes restart delays, takes topics, broker
 * locations and durations apart, and runs the program from its options to its exit status. The
 * helpers keep no state, and the supervision code in process.cpp and service.cpp calls several of
 * them. After an unexpected exit BackoffResets first decides whether the streak starts over, then
 * NextBackoffMs turns the streak into a delay. RunStandalone must hold the lock on the
 * configuration file before it builds the Service, because Service::Run begins by ending programs
 * of an earlier run.
 */
#include "svc_ctrl/internal/runtime/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files/paths.h"
#include "common/flags/flags.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_ctrl/internal/config/config.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

// Returns "" for a mismatch and for an empty id alike. The serial in levels[2] is not compared, so
// a topic of another controller passes too.
std::string ServiceIDOf(std::string_view topic, std::string_view kind) {
  const std::string trimmed = text::TrimSpace(topic);
  // The levels are views into `trimmed`, which therefore has to outlive them.
  const std::vector<std::string_view> levels = mqtt::topics::Levels(trimmed);
  if (levels.size() != 5 || levels[0] != "FEMO" || levels[1] != kind || levels[3] != "service") {
    return "";
  }
  return text::TrimSpace(levels[4]);
}

// An empty string does not count as digits, so "host:" is not taken for an address with a port.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Fatal(const std::string& message) {
  LogLine(message);
  return 1;
}

}  // namespace

// Each argument list starts with "-config" and the path. EndProgramsOfEarlierRun builds its search
// prefixes from exactly that beginning, so an argument placed before it would keep leftovers from
// matching.
Result<Command> CommandFor(const ProcessSpec& spec, std::string_view work_dir,
                           std::string_view config_path) {
  const std::string cfg(config_path);
  auto bin = [&](std::string_view program) { return files::Join({work_dir, "bin", program}); };
  if (spec.service_type == "svc_back") return Command{bin("tolm-server"), {"-config", cfg}};
  if (spec.service_type == "svc_osdp") {
    return Command{bin("svc_osdp"), {"-config", cfg, "-line", std::to_string(spec.line_no)}};
  }
  if (spec.service_type == "svc_behavior") {
    return Command{bin("svc_behavior"), {"-config", cfg, "-instance", spec.instance_id}};
  }
  if (spec.service_type == "svc_discover") {
    return Command{bin("svc_discover"), {"-config", cfg, "-instance", spec.instance_id}};
  }
  return InvalidArgumentError("unsupported service type " + text::Quote(spec.service_type));
}

// A count of 1 or less returns the base untouched. With base 1000 and ceiling 30000, count 5 gives
// 16000; at count 6, 16000 is at least 15000, so the result is 30000. Leaving the loop at the
// ceiling keeps a large count cheap.
int64_t NextBackoffMs(int64_t base_ms, int64_t max_ms, int64_t count) {
  int64_t d = base_ms;
  for (int64_t i = 1; i < count; ++i) {
    // Compares with half the ceiling, rounded up, so that the doubling below cannot overflow even
    // when the ceiling is INT64_MAX.
    if (d >= max_ms / 2 + (max_ms % 2)) {  // doubling would reach the ceiling
      d = max_ms;
      break;
    }
    d *= 2;
    if (d >= max_ms) {
      d = max_ms;
      break;
    }
  }
  return d;
}

int64_t BrokerRestartDelayMs(int64_t base_ms, int64_t max_ms, int64_t count) {
  return count <= 1 ? 0 : NextBackoffMs(base_ms, max_ms, count - 1);
}

bool BackoffResets(int64_t ran_ms, int64_t max_ms) {
  // Twice such a ceiling does not fit in int64_t, so the run time is halved instead of doubling
  // the ceiling.
  if (max_ms > INT64_MAX / 2) return ran_ms / 2 >= max_ms;
  return ran_ms >= 2 * max_ms;
}

std::string ServiceIDFromTopic(std::string_view topic) { return ServiceIDOf(topic, "cmd"); }
std::string ServiceIDFromStateTopic(std::string_view topic) { return ServiceIDOf(topic, "state"); }

std::string BrokerProbeAddr(std::string_view location) {
  const std::string loc = text::TrimSpace(location);
  size_t scheme = loc.find("://");
  if (scheme == std::string::npos || scheme == 0) return loc;
  std::string host_part = loc.substr(scheme + 3);
  host_part = host_part.substr(0, host_part.find_first_of("/?#"));
  // The last '@' ends the user information, which may contain an '@' itself.
  size_t at = host_part.rfind('@');
  if (at != std::string::npos) host_part = host_part.substr(at + 1);
  if (host_part.empty()) return loc;
  std::string host = host_part;
  if (host_part.front() == '[') {
    size_t close = host_part.find(']');
    if (close == std::string::npos) return loc;
    std::string rest = host_part.substr(close + 1);
    if (rest.size() > 1 && rest[0] == ':' && AllDigits(rest.substr(1))) return host_part;
    // The brackets come off here and go back on below, where a colon in the host marks an IPv6
    // address.
    host = host_part.substr(1, close - 1);
  } else {
    size_t colon = host_part.rfind(':');
    if (colon != std::string::npos && AllDigits(host_part.substr(colon + 1))) return host_part;
    // "broker.local:" has a colon but no port: the colon is dropped and the default port added.
    if (colon != std::string::npos && colon + 1 == host_part.size())
      host = host_part.substr(0, colon);
  }
  if (host.find(':') != std::string::npos) return "[" + host + "]:1883";
  return host + ":1883";
}

std::string FormatDurationMs(int64_t ms) {
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  uint64_t v = ms < 0 ? static_cast<uint64_t>(-ms) : static_cast<uint64_t>(ms);
  if (v < 1000) return sign + std::to_string(v) + "ms";
  uint64_t h = v / 3600000, m = (v / 60000) % 60, s = (v / 1000) % 60, frac = v % 1000;
  std::string secs = std::to_string(s);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // The fraction is padded to three digits before its trailing zeros go: 1001 ms gives "001" and
    // "1.001s", 1500 ms gives "500" and "1.5s".
    f = std::string(3 - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours the minutes are written even when zero, as in "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + secs + "s";
}

int RunStandalone(int argc, char** argv) {
  // Signals ignored by whoever started us (a background job of a script ignores SIGINT) must
  // still stop the supervisor; children of a supervisor must be reaped by it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);

  std::string config_path;
  flags::FlagSet fs("svc_ctrl");
  fs.String("config", &config_path, "quorvalen_acs.yaml", "path to quorvalen_acs.yaml");
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kHelp: return 0;
    case flags::ParseOutcome::kError: return 2;
    case flags::ParseOutcome::kOk: break;
  }
  // The path goes onto the children's command lines and into the search for leftovers, so it must
  // not depend on the directory of this start.
  Result<std::string> abs = files::Absolute(config_path);
  if (!abs.ok()) return Fatal(abs.status().message());
  Result<config::Config> cfg = config::Load(*abs);
  if (!cfg.ok()) return Fatal(cfg.status().message());
  if (!cfg->enabled) return Fatal("svc_ctrl is disabled in SVC_CTRL.enabled");
  // One supervisor per installation: it holds an exclusive lock on its configuration file for its
  // whole life (released by the kernel however it ends), and a second one refuses to start
  // instead of ending the first one's programs as leftovers.
  const int lock_fd = ::open(abs->c_str(), O_RDONLY | O_CLOEXEC);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock belongs
  // to the open file description, so O_CLOEXEC keeps programs started later from holding it beyond
  // the supervisor's life.
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return Fatal("svc_ctrl: another svc_ctrl already supervises the installation of " + *abs);
    }
    return Fatal("svc_ctrl: cannot lock " + *abs + ": " + std::strerror(err));
  }

  SignalContext signals;
  {
    // The inner scope destroys the Service, whose destructor waits for the tasks still recording
    // exits, before the signals are released and the lock is given up.
    Service service(std::move(*cfg), *abs);
    service.Run(signals.token());
  }
  signals.Release();
  ::close(lock_fd);
  return 0;
}

}  // namespace acs::svcctrl::runtime
