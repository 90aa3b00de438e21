// The OSDP service's view of quorvalen_acs.yaml: the shared sections of the field services (MQTT,
// GATEWAY, SVC_BACK.serviceTokenFile and the service token), SVC_BACK.dataDir, the seed lines of
// CONTROLLER.lines and its own section SVC_OSDP. Read once at start; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/fieldsvc/config.h"
#include "common/status/status.h"

namespace acs::osdpsvc::service {

// One entry of CONTROLLER.lines: the service's own fallback description of a line, and what
// -seed-lines creates in the back end.
struct SeedLine {
  int64_t line_no = 0;
  std::string port;
  std::string line_type;  // trimmed and upper-cased at load
  int64_t baudrate = 0;
  bool enabled = false;
  std::string mode;             // "normal" when blank
  int64_t read_timeout_ms = 0;  // 40 when below 1
};

struct Config {
  std::string config_path;  // absolute
  std::string mqtt_location;
  fieldsvc::MqttTiming mqtt_timing;  // MQTT.connectWaitMs, MQTT.connectRetryMs
  fieldsvc::MqttLogin mqtt_login;    // the sign-in at the broker (fieldsvc::ResolveMqttLogin)
  std::string gateway_base_url;      // every trailing "/" removed
  std::string service_token;         // never logged
  std::string data_dir;
  std::string hw_db_path;  // <dataDir>/db/config.sqlite: places the log file
  std::string osdp_line;
  std::string osdp_baud;
  std::string osdp_publish_logs;
  std::string osdp_log_level;
  int64_t reload_poll_sec = 30;
  // SVC_OSDP.offlineAfterMs: how long an online device may stay silent before it is offline;
  // 0 (absent) or below: the library's 8 s.
  int64_t offline_after_ms = 0;
  // SVC_OSDP.secureMaintenanceMs: the spacing of the secure-channel maintenance (due key
  // rotations); below 1: 10 s.
  int64_t secure_maintenance_ms = 10000;
  // SVC_OSDP.deviceStatesEverySec: how often the heartbeat publishes every device state (line
  // states go out every second); below 1: 10 s.
  int64_t device_states_every_sec = 10;
  std::vector<SeedLine> seed_lines;
  // Why each CONTROLLER.lines entry that was left out was left out ("CONTROLLER.lines entry 2:
  // line 1: lineType is required"); each is logged at load.
  std::vector<std::string> skipped_seed_lines;

  // gateway_base_url, or the back end on the local host.
  std::string BackBaseURL() const;
};

// Errors: the file reader's (a missing file keeps its not-found code), the YAML decoder's, the
// service-token loader's. A seed line that does not decode, or fails its checks ("line %d:
// lineType is required", "line %d: invalid lineType %q", "line %d: mode reserved is allowed only
// for lineType GATEWAY"), is left out with a log line naming it, and the rest of the file serves.
Result<Config> LoadConfig(const std::string& path);

// The text trimmed and upper-cased when it is "TCP", "USB", "SSB_IP" or "GATEWAY"; "" otherwise.
std::string NormalizeLineType(std::string_view s);

}  // namespace acs::osdpsvc::service
