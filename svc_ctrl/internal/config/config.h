// The supervisor's view of the installation's shared YAML file (quorvalen_acs.yaml).
//
// Load reads the file once at start; the Config it returns is read-only afterwards. Besides the
// shared sections of the field services (common/fieldsvc) it reads SVC_BEHAVIOR.instance,
// SVC_DISCOVER.enabled, .instance and .statusPeriodSec (how often svc_discover publishes its
// state, default 10), and section SVC_CTRL:
//
//   enabled              the supervisor refuses to run unless true (absent: false)
//   healthPollMs         reconciliation period, default 2000
//   startTimeoutMs       how long a starting back end or broker may take, default 15000
//   stopTimeoutMs        how long a stopped child may take to exit after SIGTERM, default 15000
//   restartBackoffMs     first restart delay, default 1000
//   maxRestartBackoffMs  ceiling of the doubled delay, default 30000
//
// Each number below 1 takes its default; any other value is used as it is. The work directory
// (programs in its "bin") is VLX_WORK_DIR (absolute) or the parent of the directory that holds the
// running executable.
#pragma once

#include <cstdint>
#include <string>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"

namespace acs::svcctrl::config {

struct Config {
  std::string mqtt_location;         // MQTT.location trimmed; empty: no MQTT
  bool mqtt_embedded = false;        // MQTT.embedded
  std::string mqtt_embedded_config;  // MQTT.embeddedConfig trimmed, or the default broker file
  fieldsvc::MqttTiming mqtt_timing;  // MQTT.connectWaitMs, MQTT.connectRetryMs
  // The sign-in at a broker the site runs (MQTT.username, MQTT.passwordFile); under the embedded
  // broker the supervisor signs in with the login it made for itself instead.
  fieldsvc::MqttLogin mqtt_login;
  std::string service_token_file;  // the resolved token file; empty when the token came from the
                                   // environment
  std::string gateway_base_url;    // GATEWAY.baseUrl trimmed, trailing "/" removed
  std::string service_token;
  std::string behavior_instance = "1";
  bool discover_enabled = true;
  std::string discover_instance = "1";
  int64_t discover_status_period_sec = 10;
  bool enabled = false;
  std::string work_dir;
  int64_t health_poll_ms = 2000;
  int64_t start_timeout_ms = 15000;
  int64_t stop_timeout_ms = 15000;
  int64_t restart_backoff_ms = 1000;
  int64_t max_restart_backoff_ms = 30000;

  // gateway_base_url, or the back end on the local host.
  std::string BackBaseURL() const;
};

// Loads the file at `path` (the supervisor passes the absolute path). Errors, the first one ends
// it: the file reader's, the YAML decoder's, the work directory's ("VLX_WORK_DIR must be
// absolute", or why the executable's path cannot be resolved), "MQTT.embedded requires
// MQTT.location", the service token's.
Result<Config> Load(const std::string& path);

}  // namespace acs::svcctrl::config
