/*
 * Runs svc_discover as a process of its own by handing the shared service runner the functions
 * that load the configuration, check it and log the start. The check also stores the configured
 * keyword in process-wide state, from which NewATClient later takes its wake.
 */
#include "svc_discover/internal/runtime/standalone.h"

#include "common/fieldsvc/program.h"
#include "common/log/log.h"
#include "svc_discover/internal/runtime/service.h"
#include "svc_discover/internal/usr_dr134/at.h"

namespace acs::discover::runtime {

namespace {

Status Check(Config& cfg) {
  if (!cfg.enabled)
    return FailedPreconditionError("svc_discover is disabled in SVC_DISCOVER.enabled");
  // Set only once the service is known to be enabled. A client made before this call gets an empty
  // wake, which SendWake refuses.
  usr_dr134::SetFactoryKeyword(cfg.factory_keyword);
  return Status::Ok();
}

void LogStarting(const Config& cfg, const std::string& config_path) {
  Logf(
      "svc_discover: starting controller=%s instance=%s gateway=%s mqtt=%s statusPeriodSec=%lld "
      "defaultTimeoutMs=%lld logLevel=%s config=%s",
      cfg.controller_serial.c_str(), cfg.instance_id.c_str(), cfg.BackBaseURL().c_str(),
      cfg.mqtt_location.c_str(), static_cast<long long>(cfg.status_period_sec),
      static_cast<long long>(cfg.default_timeout_ms), cfg.log_level.c_str(), config_path.c_str());
}

}  // namespace

int RunStandalone(int argc, char** argv) {
  return fieldsvc::RunService<Service>(
      argc, argv,
      fieldsvc::ServiceProgram<Config>{"svc_discover",
                                       "override SVC_DISCOVER.instance for this process",
                                       LoadConfig, Check, LogStarting, Service::LastWill});
}

}  // namespace acs::discover::runtime
