// The run of the service: its start in phases, its reloads until the stop, and its orderly stop.

#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/mqtt/topics.h"
#include "svc_behavior/internal/engine/service.h"

namespace acs::behavior::engine {

using json::Json;

// One run of the service. Its members are its parts in the order the run makes them, so however
// the run ends, the parts made so far go in the reverse order: the timer task is stopped and
// joined, the wake-up of the run's waits at the stop is given back, and the client is closed last
// (no handler runs after it). Each phase is one function; the orderly stop's announcements are
// Serve's last step, made while every part is still alive.
class Service::Running {
 public:
  Running(Service& s, const CancelToken& cancel);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Every phase of the start, in order; the first refused subscription ends it.
  Status Start() {
    // The device states are kept from the start, so the start-up reload reads its baselines
    // from them.
    ACS_RETURN_IF_ERROR(SubscribeDeviceStates());
    ReloadAtStart();
    ACS_RETURN_IF_ERROR(SubscribeInputs());
    LogStarted();
    return Status::Ok();
  }

  // The timer rounds beside the reloads until the stop, then the stop's announcements.
  void Serve() {
    timers_.Start(s_);
    ReloadUntilStopped();
    timers_.Stop();
    PublishStopped();
  }

 private:
  struct ClientCloser {
    std::shared_ptr<mqtt::Client> c;
    ~ClientCloser() {
      if (c) mqtt::Close(c);
    }
  };
  // The stop wakes the run's waits for as long as the run lasts.
  class StopWake {
   public:
    StopWake(const CancelToken& cancel, Service& s)
        : cancel_(cancel), id_(cancel.OnCancel([&s] { s.Wake(); })) {}
    StopWake(const StopWake&) = delete;
    StopWake& operator=(const StopWake&) = delete;
    ~StopWake() { cancel_.Unregister(id_); }

   private:
    const CancelToken& cancel_;
    uint64_t id_;
  };
  // The timer rounds run on a task of their own, once a second, whatever the reloads do; the task
  // is stopped and joined by Stop() or, on any other way out, by destruction.
  class TimerTask {
   public:
    TimerTask() = default;
    TimerTask(const TimerTask&) = delete;
    TimerTask& operator=(const TimerTask&) = delete;
    ~TimerTask() { Stop(); }
    void Start(Service& s) {
      s_ = &s;
      thread_ = std::thread([&s] { s.RunTimers(); });
    }
    void Stop() {
      if (!thread_.joinable()) return;
      s_->Wake();
      thread_.join();
    }

   private:
    Service* s_ = nullptr;
    std::thread thread_;
  };

  // The device-state topics, with the service's own handler of them.
  Status SubscribeDeviceStates();
  // The first snapshot; a failed one leaves the service up and "degraded" until a reload
  // succeeds.
  void ReloadAtStart();
  // The inputs the service acts on; the device states that came before the first snapshot reach
  // the doors, and one more reload is queued for a change announced before the subscriptions.
  Status SubscribeInputs();
  void LogStarted();
  // The queued reloads, and a poll every reloadPollSec, until the stop.
  void ReloadUntilStopped();
  void PublishReloadFailed(const std::string& reason, const Status& st);
  void PublishStopped();

  Service& s_;
  const CancelToken& cancel_;
  ClientCloser closer_;
  StopWake wake_;
  TimerTask timers_;
};

Service::Running::Running(Service& s, const CancelToken& cancel)
    : s_(s), cancel_(cancel), closer_{s.mqtt_}, wake_(cancel, s) {}

Status Service::Running::SubscribeDeviceStates() {
  if (!s_.mqtt_) return Status::Ok();
  return s_.device_states_
      ->Subscribe(s_.mqtt_, s_.cfg_.controller_serial,
                  [s = &s_](const std::string& t, const std::string& p) {
                    s->HandleEffectiveDeviceState(t, p);
                  })
      .WithContext("svc_behavior: subscribe to the device states");
}

void Service::Running::ReloadAtStart() {
  if (Status st = s_.Reload(cancel_, "startup"); !st.ok()) {
    Logf("svc_behavior: startup reload failed: %s", st.message().c_str());
    Json details = s_.BaseDetails();
    details["reason"] = "startup_reload_failed";
    details["error"] = st.message();
    s_.PublishServiceState("degraded", details);
    s_.PublishServiceEvent("reload_failed",
                           Json::object({{"reason", "startup"}, {"error", st.message()}}));
  } else {
    s_.PublishServiceState("ok", s_.BaseDetails());
  }
  s_.PublishServiceEvent("service_started", Json::object({{"instance", s_.cfg_.instance_id}}));
}

Status Service::Running::SubscribeInputs() {
  if (!s_.mqtt_) return Status::Ok();
  const std::string& serial = s_.cfg_.controller_serial;
  using Handler = void (Service::*)(const std::string&, const std::string&);
  struct Sub {
    std::string filter;
    Handler handler;
    bool live_only;  // acted on only when it arrives live, never from a retained copy
  };
  const std::vector<Sub> subs = {
      // A card read or a button kept by the broker from before the start is never decided.
      {mqtt::topics::EventTreeFilter(serial, "access_obj"), &Service::HandleAccessObjectEvent,
       true},
      {mqtt::topics::DataChangeFilter(serial), &Service::HandleDataChange, false},
      {mqtt::topics::PermChangeFilter(serial), &Service::HandlePermChange, false},
      // Direct control opens any object without a credential and names no sender: it is trusted
      // because the broker's access list lets only the clients a site adds publish it.
      {mqtt::topics::DirectControl(serial), &Service::HandleDirectControl, true},
  };
  for (const Sub& sub : subs) {
    auto subscribe = sub.live_only ? mqtt::SubscribeLive : mqtt::Subscribe;
    ACS_RETURN_IF_ERROR(subscribe(
                            s_.mqtt_, sub.filter,
                            [s = &s_, h = sub.handler](const std::string& t, const std::string& p) {
                              (s->*h)(t, p);
                            },
                            mqtt::QoS::kAtMostOnce)
                            .WithContext("svc_behavior: subscribe to " + sub.filter));
  }
  // The device states that came before the first snapshot reach the doors now.
  if (s_.Current())
    for (const auto& [device, state] : s_.device_states_->All())
      s_.machines_->HandleDeviceReport(device, state);
  // A change announced between the startup reload's reads and these subscriptions was missed:
  // one more reload picks it up now rather than at the next poll.
  s_.QueueReload("subscribed");
  return Status::Ok();
}

void Service::Running::LogStarted() {
  CompiledPtr snap = s_.Current();
  Logf(
      "svc_behavior: started successfully controller=%s instance=%s accessObjects=%lld "
      "permVersion=%lld "
      "mqttEnabled=%s stateTopic=%s",
      s_.cfg_.controller_serial.c_str(), s_.cfg_.instance_id.c_str(),
      static_cast<long long>(snap ? snap->access_objects.size() : 0),
      static_cast<long long>(snap ? snap->perm_version : 0), s_.mqtt_ ? "true" : "false",
      mqtt::topics::BehaviorState(s_.cfg_.controller_serial, s_.cfg_.instance_id).c_str());
}

void Service::Running::ReloadUntilStopped() {
  using steady = std::chrono::steady_clock;
  const auto poll_period = std::chrono::seconds(s_.cfg_.reload_poll_sec);
  auto next_poll = steady::now() + poll_period;
  while (!cancel_.cancelled()) {
    std::optional<std::string> reason;
    if (!s_.NextReload(next_poll, &reason)) break;
    if (reason) {
      Status st = *reason == "ao_session_change" ? s_.ReloadSessions(cancel_, *reason)
                                                 : s_.Reload(cancel_, *reason);
      if (!st.ok()) PublishReloadFailed(*reason, st);
      continue;
    }
    auto now = steady::now();
    if (now >= next_poll) {
      s_.QueueReload("poll");
      next_poll = now + poll_period;
    }
  }
}

void Service::Running::PublishReloadFailed(const std::string& reason, const Status& st) {
  Logf("svc_behavior: reload failed (%s): %s", reason.c_str(), st.message().c_str());
  Json details = s_.BaseDetails();
  details["reason"] = "reload_failed";
  details["trigger"] = reason;
  details["error"] = st.message();
  // Reads are refused at the objects whose announced mode change could not be read.
  if (std::set<int64_t> stale = s_.ModesStale(); !stale.empty()) {
    Json objects = Json::array();
    for (int64_t ao : stale) objects.push_back(ao);
    details["modesUnknownAccessObjects"] = objects;
  }
  s_.PublishServiceState("degraded", details);
  s_.PublishServiceEvent("reload_failed",
                         Json::object({{"reason", reason}, {"error", st.message()}}));
}

void Service::Running::PublishStopped() {
  s_.PublishServiceEvent("service_stopped",
                         Json::object({{"instance", s_.cfg_.instance_id}, {"reason", "shutdown"}}));
  s_.PublishServiceState("offline", Json::object({{"service", "svc_behavior"},
                                                  {"instance", s_.cfg_.instance_id},
                                                  {"reason", "shutdown"}}));
}

Status Service::Run(const CancelToken& cancel) {
  Running run(*this, cancel);
  ACS_RETURN_IF_ERROR(run.Start());
  run.Serve();
  return Status::Ok();
}

void Service::Wake() {
  MutexLock lock(reload_mu_);
  wake_ = true;
  reload_cv_.NotifyAll();
}

bool Service::NextReload(std::chrono::steady_clock::time_point next_poll,
                         std::optional<std::string>* reason) {
  MutexLock lock(reload_mu_);
  while (!wake_ && !pending_reload_.has_value() && reload_cv_.WaitUntil(reload_mu_, next_poll)) {
  }
  if (wake_) return false;
  reason->swap(pending_reload_);
  return true;
}

void Service::RunTimers() {
  using steady = std::chrono::steady_clock;
  auto next_tick = steady::now() + std::chrono::seconds(1);
  ReleasableMutexLock lock(reload_mu_);
  while (!wake_) {
    while (!wake_ && reload_cv_.WaitUntil(reload_mu_, next_tick)) {
    }
    if (wake_) break;
    lock.Unlock();
    Tick();
    lock.Lock();
    next_tick = steady::now() + std::chrono::seconds(1);
  }
}

void Service::Tick() {
  machines_->ProcessTimers();
  ProcessSecondFactorTimers();
  ProcessEscortTimers();
}

}  // namespace acs::behavior::engine
