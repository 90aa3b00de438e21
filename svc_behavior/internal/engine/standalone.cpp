/*
 * Plugs the behaviour service into the shared field-service runner. RunStandalone hands RunService
 * the program name, an option's help text, the configuration loader and the two callbacks defined
 * here, and returns its result to the caller.
 */
#include "svc_behavior/internal/engine/standalone.h"

#include "common/fieldsvc/program.h"
#include "common/log/log.h"
#include "svc_behavior/internal/engine/service.h"

namespace acs::behavior::engine {

namespace {

void LogStarting(const Config& cfg, const std::string& config_path) {
  Logf(
      "svc_behavior: starting controller=%s instance=%s gateway=%s mqtt=%s reloadPollSec=%lld "
      "logLevel=%s config=%s",
      cfg.controller_serial.c_str(), cfg.instance_id.c_str(), cfg.BackBaseURL().c_str(),
      cfg.mqtt_location.c_str(), static_cast<long long>(cfg.reload_poll_sec), cfg.log_level.c_str(),
      config_path.c_str());
}

// The time point stays unnamed because the will is built from the configuration alone; the
// parameter only fits the callback's signature.
fieldsvc::Will LastWill(const Config& cfg, std::chrono::system_clock::time_point) {
  return Service::LastWill(cfg);
}

}  // namespace

int RunStandalone(int argc, char** argv) {
  return fieldsvc::RunService<Service>(
      argc, argv,
      fieldsvc::ServiceProgram<Config>{"svc_behavior",
                                       "override SVC_BEHAVIOR.instance for this process",
                                       LoadConfig, nullptr, LogStarting, LastWill});
}

}  // namespace acs::behavior::engine
