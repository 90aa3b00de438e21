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

// The program's whole life; its exit status (0, 1 after a failure, 2 after bad options).
template <typename Service, typename Config>
int RunService(int argc, char** argv, const ServiceProgram<Config>& program) {
  ::signal(SIGPIPE, SIG_IGN);
  int exit_code = 0;
  std::optional<ServiceOptions> opts =
      ParseServiceOptions(program.name, program.instance_help, argc, argv, &exit_code);
  if (!opts) return exit_code;
  // Before any thread starts, so that every thread leaves SIGINT and SIGTERM to the watcher.
  SignalContext signals;
  Result<Config> cfg = program.load(opts->config_path);
  if (!cfg.ok()) return FatalStart(cfg.status().message());
  if (!opts->instance.empty()) cfg->instance_id = opts->instance;
  if (program.check != nullptr) {
    if (Status st = program.check(*cfg); !st.ok()) return FatalStart(st.message());
  }
  Result<std::string> serial =
      FetchControllerSerial(cfg->BackBaseURL(), cfg->service_token, signals.token());
  if (!serial.ok()) {
    return FatalStart(std::string(program.name) +
                      ": runtime identity from svc_back: " + serial.status().message());
  }
  cfg->controller_serial = *serial;
  program.log_starting(*cfg, opts->config_path);
  const auto started = std::chrono::system_clock::now();
  std::shared_ptr<mqtt::Client> client;
  if (!cfg->mqtt_location.empty()) {
    Result<std::shared_ptr<mqtt::Client>> dialed = DialService(
        cfg->mqtt_location,
        std::string(program.name) + "_" + cfg->controller_serial + "_" + cfg->instance_id,
        cfg->mqtt_timing, cfg->mqtt_login, program.last_will(*cfg, started));
    if (!dialed.ok()) return FatalStart(dialed.status().message());
    client = *dialed;
  }
  Status st;
  {
    Service service(std::move(*cfg), client);
    st = service.Run(signals.token());
  }
  signals.Release();
  if (!st.ok()) return FatalStart(st.message());
  return 0;
}

}  // namespace acs::fieldsvc
