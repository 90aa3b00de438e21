#include "svc_ctrl/internal/runtime/service.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include "common/fieldsvc/config.h"
#include "common/fieldsvc/mqtt.h"
#include "common/files/paths.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "common/text/text.h"
#include "svc_ctrl/internal/runtime/leftovers.h"

namespace acs::svcctrl::runtime {
namespace {

using namespace std::chrono_literals;

constexpr auto kHealthRetry = 500ms;
constexpr auto kMqttKeepAlive = 30s;

}  // namespace

Service::Service(config::Config cfg, std::string config_path)
    : cfg_(std::move(cfg)),
      config_path_(std::move(config_path)),
      work_dir_(cfg_.work_dir),
      back_(cfg_.BackBaseURL(), cfg_.service_token),
      stop_timeout_(std::chrono::milliseconds(cfg_.stop_timeout_ms)) {}

Service::~Service() {
  // Every child was stopped by Run; its waiting task may still be recording the exit.
  MutexLock lock(mu_);
  while (waiters_ != 0) waiters_cv_.Wait(mu_);
}

std::pair<std::shared_ptr<mqtt::Client>, std::string> Service::MQTTSession() {
  MutexLock lock(mu_);
  return {mqtt_, serial_};
}

void Service::Run(const CancelToken& ctx) {
  Logf(
      "svc_ctrl: starting gateway=%s mqtt=%s workDir=%s config=%s behaviorInstance=%s "
      "discoverEnabled=%s discoverInstance=%s",
      cfg_.BackBaseURL().c_str(), cfg_.mqtt_location.c_str(), work_dir_.c_str(),
      config_path_.c_str(), cfg_.behavior_instance.c_str(),
      cfg_.discover_enabled ? "true" : "false", cfg_.discover_instance.c_str());
  const auto period = std::chrono::milliseconds(cfg_.health_poll_ms);

  PrepareBrokerAccess();
  EndProgramsOfEarlierRun();
  Status first = Reconcile(ctx);
  if (!first.ok() && !ctx.cancelled()) {
    Logf("svc_ctrl: initial reconcile failed: %s", first.message().c_str());
  }
  // A ticker that holds at most one pending tick: ticks that fall due during a pass merge into
  // one, which fires as soon as the pass ends.
  auto slot = std::chrono::steady_clock::now() + period;
  while (!ctx.cancelled()) {
    auto now = std::chrono::steady_clock::now();
    if (slot > now && ctx.WaitFor(slot - now)) break;
    Status st = Reconcile(ctx);
    if (ctx.cancelled()) break;
    if (st.ok()) {
      PublishSupervisorState("running", "ok", "reconcile");
    } else {
      Logf("svc_ctrl: reconcile failed: %s", st.message().c_str());
      PublishSupervisorState("running", "degraded", "reconcile_failed");
    }
    now = std::chrono::steady_clock::now();
    slot += period;
    if (slot <= now) {
      slot = now;  // the merged tick
    }
  }

  PublishSupervisorState("stopping", "offline", "shutdown");
  ShutdownAll();
  PublishSupervisorState("stopped", "offline", "shutdown");
  // The client leaves with a clean disconnect before its broker goes, and the broker stops only
  // once it has read that disconnect, so that it does not publish the last will over the
  // "stopped" state.
  auto [client, serial] = MQTTSession();
  mqtt::Close(client);
  if (client) {
    StopBrokerAfterClose(client->client_id());
  } else {
    StopBroker();
  }
}

std::string Service::LoginDir() const {
  return files::Dir(fieldsvc::MqttLoginsPath(config_path_, cfg_.service_token_file));
}

void Service::PrepareBrokerAccess() {
  if (!cfg_.mqtt_embedded) return;
  broker_files_ = BrokerFilesFor(LoginDir());
  Result<std::map<std::string, std::string>> logins =
      EnsureBrokerLogins(files::Join({LoginDir(), "mqtt_logins"}));
  if (!logins.ok()) {
    broker_access_ = logins.status();
    Logf("svc_ctrl: embedded mqtt broker sign-in: %s", broker_access_.message().c_str());
    return;
  }
  broker_logins_ = std::move(*logins);
}

fieldsvc::MqttLogin Service::LoginOf(const std::string& program) const {
  if (!cfg_.mqtt_embedded) return cfg_.mqtt_login;
  auto it = broker_logins_.find(program);
  if (it == broker_logins_.end()) return {};
  return {program, it->second};
}

void Service::EndProgramsOfEarlierRun() {
  std::vector<std::vector<std::string>> prefixes;
  for (const char* type : {"svc_back", "svc_behavior", "svc_discover", "svc_osdp"}) {
    Result<Command> cmd = CommandFor({type, type, "", 0, ""}, work_dir_, config_path_);
    if (cmd.ok()) prefixes.push_back({cmd->path, "-config", config_path_});
  }
  if (cfg_.mqtt_embedded) {
    Result<std::string> broker = LookPathMosquitto();
    if (broker.ok()) prefixes.push_back({*broker, "-c", broker_files_.config_path});
  }
  std::vector<Leftover> found = FindLeftovers(prefixes);
  if (found.empty()) return;
  const int alive = EndLeftovers(found, stop_timeout_);
  if (alive > 0) Logf("svc_ctrl: %d program(s) of an earlier supervisor could not be ended", alive);
}

Status Service::Reconcile(const CancelToken& ctx) {
  ACS_ASSIGN_OR_RETURN(bool broker_ready, EnsureBroker(ctx));
  if (!broker_ready) return Status::Ok();

  DesiredSet desired;
  const ProcessSpec back{"svc_back", "svc_back", "", 0, "config:" + config_path_};
  desired[back.service_id] = back;
  const std::string behavior_id = "svc_behavior:" + cfg_.behavior_instance;
  desired[behavior_id] = {behavior_id, "svc_behavior", cfg_.behavior_instance, 0,
                          "instance:" + cfg_.behavior_instance};
  if (cfg_.discover_enabled) {
    const std::string discover_id = "svc_discover:" + cfg_.discover_instance;
    desired[discover_id] = {discover_id, "svc_discover", cfg_.discover_instance, 0,
                            "instance:" + cfg_.discover_instance};
  }

  ACS_RETURN_IF_ERROR(EnsureProcess(ctx, back));
  if (UserStopped(back.service_id)) {
    PublishAllProcessStates();
    return Status::Ok();
  }
  ACS_ASSIGN_OR_RETURN(bool healthy, EnsureGatewayHealthy(ctx, back));
  if (!healthy) {
    PublishAllProcessStates();
    return Status::Ok();
  }
  ACS_RETURN_IF_ERROR(EnsureIdentity(ctx));
  FinishStartupIfConnected();
  ACS_ASSIGN_OR_RETURN(fieldsvc::RuntimeInventory inventory, back_.FetchRuntimeInventory(ctx));
  for (const fieldsvc::RuntimeOSDPTarget& t : inventory.osdp_instances) {
    desired[t.service_id] = {t.service_id, "svc_osdp", "", t.line_no, t.spec_hash};
  }
  // A field service that stopped answering is stopped here and started again below.
  RestartServicesNotAnswering();

  // The back end first, then the others in id order.
  ACS_RETURN_IF_ERROR(EnsureProcess(ctx, back));
  for (const auto& [id, spec] : desired) {
    if (id == back.service_id) continue;
    ACS_RETURN_IF_ERROR(EnsureProcess(ctx, spec));
  }
  StopRemovedProcesses(desired);
  PurgeRetainedServiceStates(desired);
  PublishAllProcessStates();
  return Status::Ok();
}

Result<bool> Service::EnsureGatewayHealthy(const CancelToken& ctx, const ProcessSpec& back) {
  const auto timeout = std::chrono::milliseconds(cfg_.start_timeout_ms);
  const auto pass_start = std::chrono::steady_clock::now();
  // A back end that is not running (it exited and waits out its restart delay, or failed to
  // start) is polled like a starting one: it is started again as soon as its restart delay has
  // passed, and one that has not answered within the start time-out of its latest start (or of
  // the pass) is restarted with "health_timeout".
  for (;;) {
    ACS_RETURN_IF_ERROR(EnsureProcess(ctx, back));
    SteadyTime since = pass_start;
    {
      MutexLock lock(mu_);
      auto it = processes_.find(back.service_id);
      if (it != processes_.end() && it->second.started_steady &&
          *it->second.started_steady > since) {
        since = *it->second.started_steady;
      }
    }
    const auto deadline = since + timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Status st = back_.Health(ctx, std::max(left, std::chrono::milliseconds(1)));
    if (st.ok()) {
      MutexLock lock(mu_);
      auto it = processes_.find(back.service_id);
      if (it != processes_.end() && it->second.running) it->second.healthy_since_start = true;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Logf("svc_ctrl: gateway health timeout, restarting svc_back: %s", st.message().c_str());
      RestartProcess(back.service_id, "health_timeout");
      return false;
    }
    if (ctx.WaitFor(kHealthRetry)) return CancelledError("context canceled");
  }
}

Status Service::EnsureIdentity(const CancelToken& ctx) {
  {
    MutexLock lock(mu_);
    if (!serial_.empty()) return Status::Ok();
  }
  Result<fieldsvc::RuntimeIdentity> id = back_.FetchRuntimeIdentity(ctx);
  if (!id.ok()) return id.status().WithContext("runtime identity");
  const std::string serial = id->controller_serial;
  Logf("svc_ctrl: controller serial %s", serial.c_str());
  {
    MutexLock lock(mu_);
    serial_ = serial;
  }
  return InitMQTT(serial);
}

Status Service::InitMQTT(const std::string& serial) {
  if (cfg_.mqtt_location.empty()) return Status::Ok();
  fieldsvc::DialSettings dial;
  dial.address = cfg_.mqtt_location;
  dial.client_id = "svc_ctrl_" + serial;
  dial.keep_alive = kMqttKeepAlive;
  dial.timing = cfg_.mqtt_timing;
  dial.login = LoginOf("svc_ctrl");
  dial.will = fieldsvc::Will{
      fieldsvc::TopicStateService(serial, "svc_ctrl"),
      fieldsvc::MarshalEnvelope(
          serial, "svc_ctrl",
          SupervisorStatePayload("offline", "offline", "lwt_disconnect", ::getpid())),
      true};
  // A broker that is not up yet does not cost the supervisor its commands and states: the client
  // keeps connecting in the background and restores the command subscription when it connects.
  dial.keep_trying = true;
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<mqtt::Client> client, fieldsvc::DialWithWill(dial));
  {
    MutexLock lock(mu_);
    mqtt_ = client;
    startup_pending_ = true;
  }
  // A command acts only when it arrives live, never from a copy left retained on the broker.
  Status sub = mqtt::SubscribeLive(client, fieldsvc::TopicCmdServiceWildcard(serial),
                                   [this](const std::string& topic, const std::string& payload) {
                                     HandleCommand(topic, payload);
                                   });
  if (!sub.ok() && client->IsConnected()) {
    // Connected, but the broker refused the subscription: the registry makes it again at the next
    // connection; states are published from now on.
    MutexLock lock(mu_);
    startup_pending_ = false;
    return sub;
  }
  if (!sub.ok()) Logf("svc_ctrl: mqtt not connected yet, commands follow once it connects");
  // The field services' own states tell whether they still answer.
  for (const std::string& filter :
       {mqtt::topics::BehaviorState(serial, "+"), mqtt::topics::DiscoverState(serial, "+"),
        mqtt::topics::LineStateFilter(serial)}) {
    Status st = mqtt::SubscribeLive(client, filter,
                                    [this](const std::string& topic, const std::string& payload) {
                                      HandleServiceState(topic, payload);
                                    });
    if (!st.ok() && client->IsConnected())
      Logf("svc_ctrl: subscribe %s: %s", filter.c_str(), st.message().c_str());
  }
  return Status::Ok();
}

// The start-up clearing and the "startup" state, once, as soon as the client is connected.
void Service::FinishStartupIfConnected() {
  std::shared_ptr<mqtt::Client> client;
  {
    MutexLock lock(mu_);
    if (!startup_pending_ || !mqtt_ || !mqtt_->IsConnected()) return;
    startup_pending_ = false;
    client = mqtt_;
  }
  ClearRetainedServiceStatesOnStartup();
  PublishSupervisorState("running", "ok", "startup");
}

void Service::StopRemovedProcesses(const DesiredSet& desired) {
  std::vector<std::string> to_stop, forgotten;
  {
    MutexLock lock(mu_);
    for (auto& [id, p] : processes_) {
      if (desired.count(id) != 0) continue;
      stopped_by_user_.erase(id);
      if (p.running) {
        p.reason = "removed";
        to_stop.push_back(id);
      } else {
        forgotten.push_back(id);
      }
    }
    for (const std::string& id : forgotten) processes_.erase(id);
  }
  for (const std::string& id : to_stop) {
    StopProcess(id, "removed");
    bool deleted = false;
    {
      MutexLock lock(mu_);
      auto it = processes_.find(id);
      if (it == processes_.end() || !it->second.running) {
        if (it != processes_.end()) processes_.erase(it);
        deleted = true;
      }
    }
    if (deleted) ClearRetainedServiceState(id);
  }
  for (const std::string& id : forgotten) ClearRetainedServiceState(id);
}

void Service::ShutdownAll() {
  std::vector<std::string> ids;
  bool back_running = false;
  {
    MutexLock lock(mu_);
    for (const auto& [id, p] : processes_) {
      if (!p.running) continue;
      if (id == "svc_back") {
        back_running = true;
      } else {
        ids.push_back(id);
      }
    }
  }
  // The back end goes last: it journals the stop events the field services send as they end.
  if (back_running) ids.push_back("svc_back");
  for (const std::string& id : ids) StopProcess(id, "shutdown");
}

void Service::StartWaiter(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    ++waiters_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    MutexLock lock(mu_);
    --waiters_;
    waiters_cv_.NotifyAll();
  }).detach();
}

}  // namespace acs::svcctrl::runtime
