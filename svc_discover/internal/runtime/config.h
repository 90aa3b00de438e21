// The configuration of svc_discover: the shared sections of the installation's YAML file and its
// own section SVC_DISCOVER.
//
//   SVC_DISCOVER.enabled            bool; absent counts as true
//   SVC_DISCOVER.instance           text; "1" when blank (VLX_SVC_DISCOVER_INSTANCE, when set,
//                                   comes first, as for the back end and the supervisor)
//   SVC_DISCOVER.statusPeriodSec    heartbeat period; 10 when below 1
//   SVC_DISCOVER.defaultTimeoutMs   command time-out when a command gives none; 3000 when below 1
//   SVC_DISCOVER.logLevel           "INFO" when blank; printed in the start line only
//   SVC_DISCOVER.factoryKeywordFile the file holding the adapters' factory network AT keyword
//                                   (relative to the configuration file's directory); without it
//                                   every command must carry its own keyword. Never logged.
#pragma once

#include <cstdint>
#include <string>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"

namespace acs::discover::runtime {

struct Config {
  std::string config_path;
  std::string controller_serial;  // from the back end at start
  std::string mqtt_location;
  fieldsvc::MqttTiming mqtt_timing;
  fieldsvc::MqttLogin mqtt_login;
  std::string gateway_base_url;
  std::string service_token;
  bool enabled = true;
  std::string instance_id = "1";
  int64_t status_period_sec = 10;
  int64_t default_timeout_ms = 3000;
  std::string log_level = "INFO";
  std::string factory_keyword;  // the file's content, trimmed; may be empty

  std::string BackBaseURL() const;
};

// Errors: the file reader's, the YAML decoder's, the service token's, "read
// SVC_DISCOVER.factoryKeywordFile <path>: <why>", and a keyword that is not 10 printable ASCII
// characters.
Result<Config> LoadConfig(const std::string& path);

}  // namespace acs::discover::runtime
