// Service commands from MQTT and the retained service states.
#include <unistd.h>

#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_ctrl/internal/runtime/service.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

// Both collections of retained topics, the one at startup and the one in the purge, run with this
// pair of limits.
constexpr auto kCollectDeadline = 900ms;
constexpr auto kCollectQuiet = 150ms;

}  // namespace

// The caller keeps `p` from changing during the call; PublishProcessState does so by holding mu_.
// Optional members without a value are left out instead of being sent empty, so a reader has to
// expect missing keys.
json::Json ProcessStatePayload(const ManagedProcess& p, SteadyTime now) {
  std::map<std::string, json::Json> m;
  m["serviceId"] = p.spec.service_id;
  m["serviceType"] = p.spec.service_type;
  m["desiredState"] = p.desired_state;
  m["actualState"] = ProcessActualState(&p, now);
  // A process that is down counts as "offline" only when it is meant to be down. After a crash
  // desired_state is still "running" and the health reads "degraded"; after a stop command it
  // reads "offline".
  m["health"] = p.running ? (p.not_answering.empty() ? "ok" : "not_answering")
                          : (p.desired_state == "stopped" ? "offline" : "degraded");
  m["restartCount"] = p.restart_count;
  m["reason"] = p.reason;
  m["specHash"] = p.spec.spec_hash;
  if (!p.spec.instance_id.empty()) m["instanceId"] = p.spec.instance_id;
  if (p.spec.line_no > 0) m["lineNo"] = p.spec.line_no;
  if (p.running && p.cmd) m["pid"] = static_cast<int64_t>(p.cmd->pid());
  if (p.started_at) m["startedAt"] = text::FormatRFC3339Nano(*p.started_at);
  // Zero is left out, so a clean exit and no exit at all look the same here. Negative codes are
  // sent.
  if (p.last_exit_code != 0) m["lastExitCode"] = p.last_exit_code;
  if (!p.last_exit_err.empty()) m["lastError"] = p.last_exit_err;
  // Has to follow the exit error above, because it replaces it: while a process runs without
  // answering, that is the current problem and the last exit is old news.
  if (p.running && !p.not_answering.empty()) m["lastError"] = p.not_answering;
  return json::FromMap(m);
}

// Every key used here also occurs in ProcessStatePayload, so a subscriber can read both kinds of
// state alike. desiredState is constant.
json::Json SupervisorStatePayload(std::string_view actual, std::string_view health,
                                  std::string_view reason, int pid) {
  return json::FromMap({
      {"actualState", std::string(actual)},
      {"desiredState", "running"},
      {"health", std::string(health)},
      {"pid", pid},
      {"reason", std::string(reason)},
      {"serviceId", "svc_ctrl"},
      {"serviceType", "svc_ctrl"},
  });
}

// The target service comes from the topic, the action from the body. mu_ is held only in short
// inner blocks and released before publishing, because PublishProcessState takes it again.
void Service::HandleCommand(const std::string& topic, const std::string& payload) {
  std::string cmd_type, request_id;
  Result<json::Json> body = fieldsvc::DecodeEnvelopePayload(payload);
  Status st = body.status();
  if (st.ok()) {
    json::ObjectReader r(*body, json::kLenient);
    r.Str("cmdType", &cmd_type);
    r.Str("requestId", &request_id);
    st = r.Finish();
  }
  if (!st.ok()) {
    Logf("svc_ctrl: command decode failed topic=%s err=%s", topic.c_str(), st.message().c_str());
    return;
  }
  const std::string id = ServiceIDFromTopic(topic);
  // This also drops a restart_all whose topic names no service, although that command has no other
  // use for the id.
  if (id.empty()) return;
  const std::string type = text::TrimSpace(cmd_type);

  if (type == "stop") {
    if (id == "svc_back") {
      // Only the back end sends service commands: once it is stopped nothing could start it
      // again. The refusal is kept in its retained state.
      Logf("svc_ctrl: refused stop of svc_back: nothing could start it again");
      {
        MutexLock lock(mu_);
        auto it = processes_.find(id);
        if (it != processes_.end()) it->second.reason = "stop_refused";
      }
      PublishProcessState(id);
      return;
    }
    {
      MutexLock lock(mu_);
      // The mark is kept apart from the process entry, so it is recorded even for an id that has
      // no entry yet. It and desired_state are set before StopProcess, so a state built while the
      // process goes down already reads "offline" and not "degraded".
      stopped_by_user_.insert(id);
      auto it = processes_.find(id);
      if (it != processes_.end()) {
        it->second.desired_state = "stopped";
        it->second.reason = "manual_stop";
      }
    }
    StopProcess(id, "manual_stop");
  } else if (type == "start") {
    {
      MutexLock lock(mu_);
      // Nothing is launched in this branch: it lifts the stop mark, records the wish and publishes
      // it.
      stopped_by_user_.erase(id);
      auto it = processes_.find(id);
      if (it != processes_.end()) {
        it->second.desired_state = "running";
        it->second.reason = "manual_start";
      }
    }
    PublishProcessState(id);
  } else if (type == "restart") {
    RestartProcess(id, "manual_restart");
  } else if (type == "restart_all") {
    RestartAll("manual_restart_all");
  } else {
    Logf("svc_ctrl: unsupported command cmdType=%s serviceId=%s", type.c_str(), id.c_str());
  }
}

// Works on a snapshot of the ids, since the restarts run without mu_ and the map may change
// meanwhile. A process added after the copy is not restarted.
void Service::RestartAll(const std::string& reason) {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, p] : processes_) {
      if (id == "svc_ctrl") continue;
      ids.push_back(id);
      // Services the user had stopped lose their mark too, so UserStopped no longer reports them.
      stopped_by_user_.erase(id);
    }
  }
  for (const std::string& id : ids) RestartProcess(id, reason);
}

// Takes mu_ itself, so it must not be called with the lock held.
bool Service::UserStopped(const std::string& id) {
  MutexLock lock(mu_);
  return stopped_by_user_.count(id) != 0;
}

// The message is built under mu_ because the payload reads the live entry, and sent after the
// release so that a slow publish does not hold up other users of the map. Without a session or an
// entry nothing is sent.
void Service::PublishProcessState(const std::string& id) {
  auto [client, serial] = MQTTSession();
  if (!client) return;
  std::string message;
  {
    MutexLock lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return;
    message = fieldsvc::MarshalEnvelope(
        serial, "svc_ctrl", ProcessStatePayload(it->second, std::chrono::steady_clock::now()));
  }
  // Published again at every reconcile pass.
  (void)mqtt::Publish(client, fieldsvc::TopicStateService(serial, id), message, true);
}

void Service::PublishAllProcessStates() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, p] : processes_) ids.push_back(id);
  }
  // An entry erased since the copy is skipped by the lookup in PublishProcessState.
  for (const std::string& id : ids) PublishProcessState(id);
}

void Service::PublishSupervisorState(const std::string& actual, const std::string& health,
                                     const std::string& reason) {
  auto [client, serial] = MQTTSession();
  if (!client) return;
  const std::string message = fieldsvc::MarshalEnvelope(
      serial, "svc_ctrl", SupervisorStatePayload(actual, health, reason, ::getpid()));
  // Published again at every reconcile pass.
  (void)mqtt::Publish(client, fieldsvc::TopicStateService(serial, "svc_ctrl"), message, true);
}

// In MQTT an empty retained message deletes the one the broker holds for that topic. A blank id is
// refused because the topic would name no service.
void Service::ClearRetainedServiceState(const std::string& id) {
  auto [client, serial] = MQTTSession();
  if (!client || text::TrimSpace(id).empty()) return;
  // A retained state left behind is purged again at the next reconcile pass.
  (void)mqtt::Publish(client, fieldsvc::TopicStateService(serial, id), "", true);
}

// Spares no topic, not even the supervisor's own, so it belongs before the first state is
// published; run later, it would wipe current states until they are published again.
void Service::ClearRetainedServiceStatesOnStartup() {
  auto [client, serial] = MQTTSession();
  if (!client) return;
  auto topics = mqtt::CollectRetainedTopics(client, fieldsvc::TopicStateServiceWildcard(serial),
                                            kCollectDeadline, kCollectQuiet);
  if (!topics.ok()) {
    Logf("svc_ctrl: startup retained service state collection failed: %s",
         topics.status().message().c_str());
    return;
  }
  // A retained state left behind is purged again at the next reconcile pass.
  for (const std::string& t : *topics) (void)mqtt::Publish(client, t, "", true);
}

void Service::PurgeRetainedServiceStates(const DesiredSet& desired) {
  auto [client, serial] = MQTTSession();
  if (!client || !client->IsConnected()) return;
  auto topics = mqtt::CollectRetainedTopics(client, fieldsvc::TopicStateServiceWildcard(serial),
                                            kCollectDeadline, kCollectQuiet);
  if (!topics.ok()) {
    Logf("svc_ctrl: retained service state collection failed: %s",
         topics.status().message().c_str());
    return;
  }
  // The supervisor is added by hand in case the desired set does not list it; otherwise a pass
  // could delete its own state.
  std::set<std::string> keep = {fieldsvc::TopicStateService(serial, "svc_ctrl")};
  for (const auto& [id, spec] : desired) keep.insert(fieldsvc::TopicStateService(serial, id));
  for (const std::string& t : *topics) {
    if (keep.count(t) != 0) continue;
    const std::string id = ServiceIDFromStateTopic(t);
    // The entry and its stop mark go together, so a service that returns to the desired set later
    // does not inherit an old stop. No process is ended here. A topic that yields no id is still
    // cleared below.
    if (!id.empty()) {
      MutexLock lock(mu_);
      processes_.erase(id);
      stopped_by_user_.erase(id);
    }
    (void)mqtt::Publish(client, t, "", true);  // tried again at the next reconcile pass
  }
}

}  // namespace acs::svcctrl::runtime
