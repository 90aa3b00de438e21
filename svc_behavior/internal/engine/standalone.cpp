#include "svc_behavior/internal/engine/standalone.h"

#include <csignal>

#include "common/fieldsvc/backclient.h"
#include "common/fieldsvc/mqtt.h"
#include "common/flags/flags.h"
#include "common/log/log.h"
#include "common/sync/signals.h"
#include "svc_behavior/internal/engine/service.h"

namespace acs::behavior {

namespace {

int Fatal(const std::string& message) {
  Logf("%s", message.c_str());
  return 1;
}

}  // namespace

int RunStandalone(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string config_path, instance;
  flags::FlagSet fs("svc_behavior");
  fs.String("config", &config_path, "quorvalen_acs.yaml", "path to quorvalen_acs.yaml");
  fs.String("instance", &instance, "", "override SVC_BEHAVIOR.instance for this process");
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kHelp: return 0;
    case flags::ParseOutcome::kError: return 2;
    case flags::ParseOutcome::kOk: break;
  }
  // Before any thread starts, so that every thread leaves SIGINT and SIGTERM to the watcher.
  SignalContext signals;
  Result<Config> cfg = LoadConfig(config_path);
  if (!cfg.ok()) return Fatal(cfg.status().message());
  if (!Trim(instance).empty()) cfg->instance_id = Trim(instance);

  {
    fieldsvc::BackClient identity(cfg->BackBaseURL(), cfg->service_token, std::chrono::seconds(10));
    auto id = identity.FetchRuntimeIdentity();
    if (!id.ok())
      return Fatal("svc_behavior: runtime identity from svc_back: " + id.status().message());
    cfg->controller_serial = id->controller_serial;
  }
  Logf(
      "svc_behavior: starting controller=%s instance=%s gateway=%s mqtt=%s reloadPollSec=%lld "
      "logLevel=%s config=%s",
      cfg->controller_serial.c_str(), cfg->instance_id.c_str(), cfg->BackBaseURL().c_str(),
      cfg->mqtt_location.c_str(), static_cast<long long>(cfg->reload_poll_sec),
      cfg->log_level.c_str(), config_path.c_str());

  std::shared_ptr<mqtt::Client> client;
  if (!cfg->mqtt_location.empty()) {
    fieldsvc::DialSettings dial;
    dial.address = cfg->mqtt_location;
    dial.client_id = "svc_behavior_" + cfg->controller_serial + "_" + cfg->instance_id;
    dial.keep_alive = std::chrono::seconds(30);
    dial.timing = cfg->mqtt_timing;
    dial.login = cfg->mqtt_login;
    dial.will = Service::LastWill(*cfg);
    auto dialed = fieldsvc::DialWithWill(dial);
    if (!dialed.ok()) return Fatal(dialed.status().message());
    client = *dialed;
  }
  Status st;
  {
    Service service(std::move(*cfg), client);
    st = service.Run(signals.token());
  }
  signals.Release();
  if (!st.ok()) return Fatal(st.message());
  return 0;
}

}  // namespace acs::behavior
