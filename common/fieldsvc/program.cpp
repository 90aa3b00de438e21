#include "common/fieldsvc/program.h"

#include "common/fieldsvc/backclient.h"
#include "common/flags/flags.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::fieldsvc {

std::optional<ServiceOptions> ParseServiceOptions(const char* program, const char* instance_help,
                                                  int argc, char** argv, int* exit_code) {
  ServiceOptions o;
  flags::FlagSet fs(program);
  fs.String("config", &o.config_path, "quorvalen_acs.yaml", "path to quorvalen_acs.yaml");
  fs.String("instance", &o.instance, "", instance_help);
  switch (fs.Parse(argc, argv)) {
    case flags::ParseOutcome::kHelp: *exit_code = 0; return std::nullopt;
    case flags::ParseOutcome::kError: *exit_code = 2; return std::nullopt;
    case flags::ParseOutcome::kOk: break;
  }
  o.instance = text::TrimSpace(o.instance);
  return o;
}

int FatalStart(const std::string& message) {
  Logf("%s", message.c_str());
  return 1;
}

Result<std::string> FetchControllerSerial(const std::string& base_url, const std::string& token,
                                          const CancelToken& stop) {
  const std::string base = TrimTrailingSlashes(text::TrimSpace(base_url));
  if (base.empty()) return InvalidArgumentError("svc_back base URL is empty");
  BackClient back(base, token, std::chrono::seconds(10));
  ACS_ASSIGN_OR_RETURN(RuntimeIdentity id, back.FetchRuntimeIdentity(stop));
  return id.controller_serial;
}

Result<std::shared_ptr<mqtt::Client>> DialService(const std::string& location,
                                                  const std::string& client_id,
                                                  const MqttTiming& timing, const MqttLogin& login,
                                                  Will will) {
  DialSettings dial;
  dial.address = location;
  dial.client_id = client_id;
  dial.keep_alive = std::chrono::seconds(30);
  dial.timing = timing;
  dial.login = login;
  dial.will = std::move(will);
  return DialWithWill(dial);
}

}  // namespace acs::fieldsvc
