// The supervisor's one record and its operations (see runtime.h for the program).
//
// Threads: the run loop (Run: passes and shutdown), one waiting task per started child and one
// for the broker, the MQTT delivery tasks that run HandleCommand (several at once, concurrently
// with the loop), and the MQTT registry's resubscription task.
//
// Lock: mu_ guards serial_, mqtt_, processes_, stopped_by_user_, broker_, broker_ready_,
// mqtt_up_since_, startup_pending_ and waiters_. It is held only for short reads and updates and
// while a state payload is built; never across an HTTP request, a child start, a wait for a
// child, a sleep, an MQTT publication or a subscription. Operations that wait release it and take
// it again for each look at the records. A command and a pass may act on the same child at once;
// both tolerate a child that has already stopped, because only the waiting task of the current
// child clears `running`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/fieldsvc/backclient.h"
#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_ctrl/internal/config/config.h"
#include "svc_ctrl/internal/runtime/broker_access.h"
#include "svc_ctrl/internal/runtime/child.h"
#include "svc_ctrl/internal/runtime/runtime.h"

namespace acs::svcctrl::runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// The record of one child (or of the broker).
struct ManagedProcess {
  ProcessSpec spec;
  std::shared_ptr<Child> cmd;  // the running child; null when none runs
  bool running = false;
  std::optional<WallTime> started_at;
  std::optional<SteadyTime> started_steady;  // the same start on the steady clock
  int64_t restart_count = 0;                 // unexpected exits plus failed starts
  // Unexpected exits since the program last ran for twice the longest restart delay: the count
  // the restart delay grows with.
  int64_t backoff_streak = 0;
  std::optional<SteadyTime> next_start_at;  // no start before; unset: no back-off pending
  std::string last_exit_err;                // "" after a clean exit with status 0
  int last_exit_code = 0;
  bool intentionally_stop = false;  // the supervisor signalled the running child
  std::string desired_state = "running";
  std::string reason;
  // Since its last start the program answered its health check (the back end) or published a
  // state of its own (a field service): an exit then costs only the first restart delay.
  bool healthy_since_start = false;
  // When the program last published its own state since its last start (field services).
  std::optional<SteadyTime> last_state_at;
  // The broker published the program's last will (its connection lapsed) after its last state.
  std::optional<SteadyTime> connection_lost_at;
  // Why the running program counts as not answering; "" while it answers.
  std::string not_answering;
  // Since when the kernel has shown the running program stopped (SIGSTOP, a debugger): a frozen
  // program that publishes only on changes is seen so, as it never misses a periodic state.
  std::optional<SteadyTime> stopped_since;
};

// Whether the kernel shows process `pid` stopped (state T or t in /proc/<pid>/stat).
bool ProcessIsStopped(int pid);

// "unknown", "running", "stopped" or "backoff" (nullptr: no record).
std::string ProcessActualState(const ManagedProcess* p, SteadyTime now);
// The retained state payload of a child (members in alphabetical order).
json::Json ProcessStatePayload(const ManagedProcess& p, SteadyTime now);
// The supervisor's own state payload.
json::Json SupervisorStatePayload(std::string_view actual, std::string_view health,
                                  std::string_view reason, int pid);

// "mosquitto" on the search path, else in the system directories of daemons (which a user's
// search path often lacks).
Result<std::string> LookPathMosquitto();

class Service {
 public:
  Service(config::Config cfg, std::string config_path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Supervises until `ctx` is cancelled, then shuts everything down and returns.
  void Run(const CancelToken& ctx);

  // The command handler of "FEMO/cmd/<serial>/service/+".
  void HandleCommand(const std::string& topic, const std::string& payload);

 private:
  using DesiredSet = std::map<std::string, ProcessSpec>;

  // Run loop and reconciliation.
  // Ends the programs of this installation that an earlier supervisor left running.
  void EndProgramsOfEarlierRun();
  // The embedded broker's sign-in: the programs' logins and the broker's files (broker_access.h).
  void PrepareBrokerAccess();
  // The login of `program` at the broker: its own under the embedded broker, else the site's.
  fieldsvc::MqttLogin LoginOf(const std::string& program) const;
  // The directory of the logins and the site's clients: the service token's, else the
  // configuration file's.
  std::string LoginDir() const;
  Status Reconcile(const CancelToken& ctx);
  Result<bool> EnsureGatewayHealthy(const CancelToken& ctx, const ProcessSpec& back);
  Status EnsureIdentity(const CancelToken& ctx);
  Status InitMQTT(const std::string& serial);
  void FinishStartupIfConnected();
  void StopRemovedProcesses(const DesiredSet& desired);
  void ShutdownAll();
  std::pair<std::shared_ptr<mqtt::Client>, std::string> MQTTSession();

  // Children.
  Status EnsureProcess(const CancelToken& ctx, const ProcessSpec& spec);
  Status StartProcess(const ProcessSpec& spec);
  void WaitProcess(std::string id, std::shared_ptr<Child> child);
  void RecordFailedStart(const std::string& id, const std::string& error);
  // The program file of `id` does not exist: reason "not_installed", logged and published once.
  void RecordNotInstalled(const std::string& id, const std::string& path);
  void RestartProcess(const std::string& id, const std::string& reason);
  void StopProcess(const std::string& id, const std::string& reason);
  ManagedProcess& FindOrCreateLocked(const ProcessSpec& spec) REQUIRES(mu_);
  void StartWaiter(std::function<void()> fn);

  // Broker.
  Result<bool> EnsureBroker(const CancelToken& ctx);
  Status StartBroker();
  void WaitBrokerProcess(std::shared_ptr<Child> child);
  void RecordBrokerFailedStart(const std::string& error);
  Result<bool> ProbeBroker(const CancelToken& ctx);
  Status WaitBrokerReady(const CancelToken& ctx);
  void StopBroker();
  // Stops the broker once it has taken the DISCONNECT of the supervisor's client `client_id`, so
  // that it does not publish that client's last will as it terminates.
  void StopBrokerAfterClose(const std::string& client_id);

  // Liveness of the field services: their own state messages (live, not retained copies).
  void HandleServiceState(const std::string& topic, const std::string& payload);
  // Restarts every running field service that stopped answering: its connection to the broker
  // lapsed (the broker published its last will) and no state followed, or, for a service that
  // publishes its state periodically, nothing came for three of its periods (10 s at least)
  // while the supervisor's own client was connected.
  void RestartServicesNotAnswering();
  // How often the program of `service_type` publishes its state; zero for one that publishes
  // only on changes.
  std::chrono::milliseconds StatePeriod(const std::string& service_type) const;

  // Commands and states.
  void RestartAll(const std::string& reason);
  bool UserStopped(const std::string& id);
  void PublishProcessState(const std::string& id);
  void PublishAllProcessStates();
  void PublishSupervisorState(const std::string& actual, const std::string& health,
                              const std::string& reason);
  void ClearRetainedServiceState(const std::string& id);
  void ClearRetainedServiceStatesOnStartup();
  void PurgeRetainedServiceStates(const DesiredSet& desired);

  const config::Config cfg_;
  const std::string config_path_;
  const std::string work_dir_;
  const fieldsvc::BackClient back_;
  const std::chrono::milliseconds stop_timeout_;

  Mutex mu_;
  CondVar waiters_cv_;
  std::string serial_ GUARDED_BY(mu_);
  std::shared_ptr<mqtt::Client> mqtt_ GUARDED_BY(mu_);
  bool startup_pending_ GUARDED_BY(mu_) =
      false;  // start-up clearing waits for the first connection
  std::map<std::string, ManagedProcess> processes_ GUARDED_BY(mu_);
  std::set<std::string> stopped_by_user_ GUARDED_BY(mu_);
  // Set by PrepareBrokerAccess before anything else runs, read-only afterwards.
  std::map<std::string, std::string> broker_logins_;
  BrokerFiles broker_files_;
  Status broker_access_;  // why the embedded broker cannot be started safely
  std::optional<ManagedProcess> broker_ GUARDED_BY(mu_);
  bool broker_ready_ GUARDED_BY(mu_) = false;
  // Since when the supervisor's MQTT client has been connected without a break, as the passes
  // see it; unset while it is not.
  std::optional<SteadyTime> mqtt_up_since_ GUARDED_BY(mu_);
  int waiters_ GUARDED_BY(mu_) = 0;  // waiting tasks still running
};

}  // namespace acs::svcctrl::runtime
