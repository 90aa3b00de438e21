// Whether the field services still answer: each publishes its own state (svc_behavior on
// "FEMO/state/<serial>/behavior/<instance>", svc_discover on ".../discover/<instance>" every
// SVC_DISCOVER.statusPeriodSec, svc_osdp its line state on ".../line/effective/<line>" every
// second), and the broker publishes its last will there when its connection lapses (a process that
// is frozen, SIGSTOP among the causes, stops its keep-alive pings too).
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

// The shortest silence that counts, and the time a program whose connection lapsed has to come
// back before it counts as not answering.
constexpr auto kMinSilence = 10s;
constexpr auto kReconnectGrace = 3s;
// How long a program may stay stopped before it is replaced (a frozen svc_osdp is replaced after
// 10 s without a state; a stopped program is seen at the next health poll).
constexpr auto kStoppedFor = 4s;

std::string Member(const json::Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

const json::Json& Object(const json::Json& o, const char* key) {
  static const json::Json none;
  if (!o.is_object()) return none;
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : none;
}

// The last will of each field service: its reason "lwt_disconnect", at the top (svc_discover),
// in "details" (svc_behavior) or in "service" (svc_osdp's line state).
bool IsLastWill(const json::Json& p) {
  for (const json::Json* o : {&p, &Object(p, "details"), &Object(p, "service")}) {
    if (Member(*o, "reason") == "lwt_disconnect") return true;
  }
  return false;
}

// A state the service publishes as it stops.
bool SaysOffline(const json::Json& p) {
  return Member(p, "status") == "offline" || Member(p, "actualState") == "offline" ||
         Member(Object(p, "service"), "status") == "offline";
}

std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t slash = topic.find('/', at);
    out.push_back(topic.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) return out;
    at = slash + 1;
  }
}

}  // namespace

bool ProcessIsStopped(int pid) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // "pid (comm) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

std::chrono::milliseconds Service::StatePeriod(const std::string& service_type) const {
  if (service_type == "svc_discover") return std::chrono::seconds(cfg_.discover_status_period_sec);
  if (service_type == "svc_osdp") return 1s;  // the line states of its heartbeat
  return 0ms;                                 // svc_behavior publishes on changes only
}

void Service::HandleServiceState(const std::string& topic, const std::string& payload) {
  if (payload.empty()) return;  // a retained state cleared
  const std::vector<std::string_view> l = Levels(topic);
  std::string id;
  int64_t line = 0;
  if (l.size() == 5 && (l[3] == "behavior" || l[3] == "discover")) {
    id = "svc_" + std::string(l[3]) + ":" + std::string(l[4]);
  } else if (l.size() == 6 && l[3] == "line" && l[4] == "effective") {
    Result<int64_t> n = text::ParseInt64(l[5]);
    if (!n.ok()) return;
    line = *n;
  } else {
    return;
  }
  Result<json::Json> body = fieldsvc::DecodeEnvelopePayload(payload);
  if (!body.ok()) return;
  const bool will = IsLastWill(*body);
  if (!will && SaysOffline(*body)) return;
  MutexLock lock(mu_);
  ManagedProcess* p = nullptr;
  if (!id.empty()) {
    auto it = processes_.find(id);
    if (it != processes_.end()) p = &it->second;
  } else {
    for (auto& [sid, proc] : processes_) {
      if (proc.spec.service_type == "svc_osdp" && proc.spec.line_no == line) p = &proc;
    }
  }
  if (p == nullptr || !p->running) return;
  const auto now = std::chrono::steady_clock::now();
  if (will) {
    // Only a will that follows a state of this run: the will of an earlier run of the program
    // comes before the first state of the new one.
    if (p->healthy_since_start && !p->connection_lost_at) p->connection_lost_at = now;
    return;
  }
  p->healthy_since_start = true;
  p->last_state_at = now;
  p->connection_lost_at.reset();
}

void Service::RestartServicesNotAnswering() {
  std::vector<std::string> ids;
  std::vector<std::string> frozen_seen;  // whose health changed without a restart
  {
    MutexLock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool up = mqtt_ && mqtt_->IsConnected();
    if (!up) {
      mqtt_up_since_.reset();
    } else if (!mqtt_up_since_) {
      mqtt_up_since_ = now;
    }
    const auto grace = std::max<std::chrono::steady_clock::duration>(
        kReconnectGrace, std::chrono::milliseconds(cfg_.health_poll_ms));
    for (auto& [id, p] : processes_) {
      if (!p.running || p.intentionally_stop || p.spec.service_type == "svc_back") continue;
      std::string why;
      // Frozen: the kernel shows it stopped. It counts as not answering at once, and it is
      // replaced once it has stayed so.
      if (p.cmd && ProcessIsStopped(p.cmd->pid())) {
        if (!p.stopped_since) p.stopped_since = now;
        const auto stopped = now - *p.stopped_since;
        const std::string frozen =
            "the process is stopped (frozen) for " +
            FormatDurationMs(
                std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count());
        if (stopped >= kStoppedFor) {
          why = frozen;
        } else {
          if (p.not_answering.empty()) frozen_seen.push_back(id);
          p.not_answering = frozen;
          p.reason = "not_answering";
          continue;
        }
      } else if (p.stopped_since) {
        p.stopped_since.reset();
        p.not_answering.clear();
        frozen_seen.push_back(id);
      }
      if (!why.empty()) {
      } else if (p.connection_lost_at && now - *p.connection_lost_at >= grace) {
        why = "its connection to the broker lapsed and it did not come back";
      } else if (up && p.last_state_at && StatePeriod(p.spec.service_type).count() > 0) {
        const auto silence = std::max<std::chrono::steady_clock::duration>(
            kMinSilence, 3 * StatePeriod(p.spec.service_type));
        const auto since = std::max(*p.last_state_at, *mqtt_up_since_);
        if (now - since >= silence) {
          why = "no state for " +
                FormatDurationMs(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
        }
      }
      if (why.empty()) continue;
      p.not_answering = why;
      p.reason = "not_answering";
      ++p.restart_count;
      ids.push_back(id);
    }
  }
  for (const std::string& id : frozen_seen) PublishProcessState(id);
  for (const std::string& id : ids) {
    std::string why;
    {
      MutexLock lock(mu_);
      auto it = processes_.find(id);
      if (it != processes_.end()) why = it->second.not_answering;
    }
    Logf("svc_ctrl: %s is not answering (%s), restarting", id.c_str(), why.c_str());
    PublishProcessState(id);
    RestartProcess(id, "not_answering");
  }
}

}  // namespace acs::svcctrl::runtime
