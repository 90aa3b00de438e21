// The start-up that svc_behavior and svc_discover share: options "-config" and "-instance", the
// stop signals watched before any thread starts, the configuration, the controller serial from
// the back end's runtime identity, the MQTT client with the service's retained last will, then
// the service's Run until SIGINT or SIGTERM.
//
// A program describes itself by a ServiceProgram of its Config, which carries instance_id,
// controller_serial, mqtt_location, mqtt_timing, mqtt_login, service_token and BackBaseURL(); its
// Service is made from (Config, client) and has Status Run(const CancelToken&).
#pragma once

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/fieldsvc/config.h"
#include "common/fieldsvc/mqtt.h"
#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/signals.h"

namespace acs::fieldsvc {

// The options of a field service's command line. Empty when the program ends here, with
// `*exit_code` 0 after "-h", 2 after a bad option (the usage printed).
struct ServiceOptions {
  std::string config_path;
  std::string instance;  // trimmed; "" keeps the configuration's
};
std::optional<ServiceOptions> ParseServiceOptions(const char* program, const char* instance_help,
                                                  int argc, char** argv, int* exit_code);

// Logs `message` and gives the exit status of a failed start, 1.
int FatalStart(const std::string& message);

// The controller serial from the back end's runtime identity at `base_url`, signed with `token`:
// the whole exchange within 10 s, and ended by `stop`. Errors: "svc_back base URL is empty", the
// back-end client's.
Result<std::string> FetchControllerSerial(const std::string& base_url, const std::string& token,
                                          const CancelToken& stop);

// The service's MQTT client: `client_id`, a 30 s keep-alive, the configured timing and sign-in,
// and the will.
Result<std::shared_ptr<mqtt::Client>> DialService(const std::string& location,
                                                  const std::string& client_id,
                                                  const MqttTiming& timing, const MqttLogin& login,
                                                  Will will);

template <typename Config>
struct ServiceProgram {
  const char* name;  // "svc_behavior"
  const char* instance_help;
  Result<Config> (*load)(const std::string& path);
  // After the instance override: an error ends the start. Null: nothing to check.
  Status (*check)(Config& cfg);
  void (*log_starting)(const Config& cfg, const std::string& config_path);
  Will (*last_will)(const Config& cfg, std::chrono::system_clock::time_point started);
};

// The program: its parts are members in the order its phases make them (the options, the stop
// signals' watcher, the configuration, the MQTT client, the service), so they go in the reverse
// order: the service before the client it publishes on, the watcher last. Each phase is one
// function; a failure it returns carries its context where the failure's own text does not name
// what failed (the configuration loader's, the check's and the client's texts stand alone).
template <typename Service, typename Config>
class ServiceRun {
 public:
  explicit ServiceRun(const ServiceProgram<Config>& program) : program_(program) {}
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  // The program's whole life; its exit status (0, 1 after a failure, 2 after bad options).
  int Run(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (std::optional<int> exit_code = ReadOptions(argc, argv)) return *exit_code;
    // Before any thread starts, so that every thread leaves SIGINT and SIGTERM to the watcher.
    signals_.emplace();
    if (Status st = LoadConfiguration(); !st.ok()) return FatalStart(st.message());
    if (Status st = FetchIdentity(); !st.ok()) return FatalStart(st.message());
    program_.log_starting(cfg_, opts_.config_path);
    if (Status st = ConnectMqtt(); !st.ok()) return FatalStart(st.message());
    if (Status st = Serve(); !st.ok()) return FatalStart(st.message());
    return 0;
  }

 private:
  // "-config" and "-instance": empty when the command line is good, else the exit status.
  std::optional<int> ReadOptions(int argc, char** argv) {
    int exit_code = 0;
    std::optional<ServiceOptions> opts =
        ParseServiceOptions(program_.name, program_.instance_help, argc, argv, &exit_code);
    if (!opts) return exit_code;
    opts_ = std::move(*opts);
    return std::nullopt;
  }

  // The configuration file, the instance the command line names, and the program's own check.
  Status LoadConfiguration() {
    Result<Config> cfg = program_.load(opts_.config_path);
    if (!cfg.ok()) return cfg.status();
    cfg_ = std::move(*cfg);
    if (!opts_.instance.empty()) cfg_.instance_id = opts_.instance;
    if (program_.check != nullptr) ACS_RETURN_IF_ERROR(program_.check(cfg_));
    return Status::Ok();
  }

  // The controller serial from the back end's runtime identity.
  Status FetchIdentity() {
    Result<std::string> serial =
        FetchControllerSerial(cfg_.BackBaseURL(), cfg_.service_token, signals_->token());
    if (!serial.ok()) {
      return serial.status().WithContext(std::string(program_.name) +
                                         ": runtime identity from svc_back");
    }
    cfg_.controller_serial = *serial;
    return Status::Ok();
  }

  // The client with the service's retained last will, when a broker is configured.
  Status ConnectMqtt() {
    const auto started = std::chrono::system_clock::now();
    if (cfg_.mqtt_location.empty()) return Status::Ok();
    ACS_ASSIGN_OR_RETURN(
        client_, DialService(cfg_.mqtt_location,
                             std::string(program_.name) + "_" + cfg_.controller_serial + "_" +
                                 cfg_.instance_id,
                             cfg_.mqtt_timing, cfg_.mqtt_login, program_.last_will(cfg_, started)));
    return Status::Ok();
  }

  // The service until the stop signal; it is gone, and the signals have their default effect
  // again, before its failure is logged.
  Status Serve() {
    service_.emplace(std::move(cfg_), client_);
    Status st = service_->Run(signals_->token());
    service_.reset();
    signals_->Release();
    return st;
  }

  const ServiceProgram<Config>& program_;
  ServiceOptions opts_;
  std::optional<SignalContext> signals_;
  Config cfg_;
  std::shared_ptr<mqtt::Client> client_;
  std::optional<Service> service_;
};

// Runs `program` with its Service: ServiceRun's Run.
template <typename Service, typename Config>
int RunService(int argc, char** argv, const ServiceProgram<Config>& program) {
  ServiceRun<Service, Config> run(program);
  return run.Run(argc, argv);
}

}  // namespace acs::fieldsvc
