// The behaviour service's view of quorvalen_acs.yaml: the shared sections of the field services
// (MQTT, GATEWAY, SVC_BACK and the service token) and its own section SVC_BEHAVIOR (instance,
// reloadPollSec, logLevel). Read once at start; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"

namespace acs::behavior::engine {

struct Config {
  std::string
      controller_serial;  // set from the back end's runtime identity before the service is built
  std::string mqtt_location;
  fieldsvc::MqttTiming mqtt_timing;  // MQTT.connectWaitMs, MQTT.connectRetryMs
  fieldsvc::MqttLogin mqtt_login;    // the sign-in at the broker (fieldsvc::ResolveMqttLogin)
  std::string gateway_base_url;
  std::string service_token;
  std::string instance_id = "1";
  int64_t reload_poll_sec = 30;
  std::string log_level = "INFO";
  std::string config_path;

  std::string BackBaseURL() const;
};

// Errors: the file reader's, the YAML decoder's, the service-token loader's.
Result<Config> LoadConfig(const std::string& path);

}  // namespace acs::behavior::engine
