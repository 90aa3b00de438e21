#include "svc_discover/internal/runtime/standalone.h"

#include <csignal>

#include "common/fieldsvc/backclient.h"
#include "common/fieldsvc/mqtt.h"
#include "common/flags/flags.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_discover/internal/runtime/service.h"
#include "svc_discover/internal/usr_dr134/at.h"

namespace acs::discover {

namespace {

int Fatal(const std::string& message) {
  Logf("%s", message.c_str());
  return 1;
}

// The controller serial from the back end's runtime identity, signed with the service token.
Result<std::string> FetchControllerSerial(const Config& cfg, const CancelToken& cancel) {
  const std::string base = fieldsvc::TrimTrailingSlashes(text::TrimSpace(cfg.BackBaseURL()));
  if (base.empty()) return InvalidArgumentError("svc_back base URL is empty");
  fieldsvc::BackClient back(base, cfg.service_token, std::chrono::seconds(10));
  ACS_ASSIGN_OR_RETURN(fieldsvc::RuntimeIdentity id, back.FetchRuntimeIdentity(cancel));
  return id.controller_serial;
}

}  // namespace

int RunStandalone(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string config_path, instance;
  flags::FlagSet fs("svc_discover");
  fs.String("config", &config_path, "quorvalen_acs.yaml", "path to quorvalen_acs.yaml");
  fs.String("instance", &instance, "", "override SVC_DISCOVER.instance for this process");
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kHelp: return 0;
    case flags::ParseOutcome::kError: return 2;
    case flags::ParseOutcome::kOk: break;
  }
  SignalContext signals;
  Result<Config> cfg = LoadConfig(config_path);
  if (!cfg.ok()) return Fatal(cfg.status().message());
  if (!text::TrimSpace(instance).empty()) cfg->instance_id = text::TrimSpace(instance);
  if (!cfg->enabled) return Fatal("svc_discover is disabled in SVC_DISCOVER.enabled");
  usr::SetFactoryKeyword(cfg->factory_keyword);
  {
    CancelSource deadline(signals.token());
    // The whole fetch, redirects included, ends within 15 s (or at a stop signal).
    std::thread timer([&] {
      deadline.token().WaitFor(std::chrono::seconds(15));
      deadline.Cancel();
    });
    Result<std::string> serial = FetchControllerSerial(*cfg, deadline.token());
    deadline.Cancel();
    timer.join();
    if (!serial.ok())
      return Fatal("svc_discover: runtime identity from svc_back: " + serial.status().message());
    cfg->controller_serial = *serial;
  }
  Logf(
      "svc_discover: starting controller=%s instance=%s gateway=%s mqtt=%s statusPeriodSec=%lld "
      "defaultTimeoutMs=%lld "
      "logLevel=%s config=%s",
      cfg->controller_serial.c_str(), cfg->instance_id.c_str(), cfg->BackBaseURL().c_str(),
      cfg->mqtt_location.c_str(), static_cast<long long>(cfg->status_period_sec),
      static_cast<long long>(cfg->default_timeout_ms), cfg->log_level.c_str(), config_path.c_str());
  const auto started = std::chrono::system_clock::now();
  std::shared_ptr<mqtt::Client> client;
  if (!cfg->mqtt_location.empty()) {
    fieldsvc::DialSettings dial;
    dial.address = cfg->mqtt_location;
    dial.client_id = "svc_discover_" + cfg->controller_serial + "_" + cfg->instance_id;
    dial.keep_alive = std::chrono::seconds(30);
    dial.timing = cfg->mqtt_timing;
    dial.login = cfg->mqtt_login;
    dial.will = Service::LastWill(*cfg, started);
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

}  // namespace acs::discover
