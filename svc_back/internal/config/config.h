// The back end's view of the installation's shared YAML file (quorvalen_acs.yaml).
//
// Load reads the file once at start and returns a complete Config or an error, never part of one.
// Keys are matched exactly (case included); keys this loader does not know are ignored, so the
// file can carry the sections of the other programs. A value of the wrong type (text where an
// integer is expected, a list where a section is expected) is an error. Besides the file, Load
// reads the environment variables VLX_SERVICE_TOKEN, VLX_SERVICE_TOKEN_FILE and
// VLX_SVC_DISCOVER_INSTANCE. "Trimmed" below means Unicode white space removed at both ends.
//
// The Config is owned by the caller and read-only afterwards; reading it from several threads is
// safe. Load itself reads the process environment and the working directory: call it at start.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/fieldsvc/config.h"
#include "common/kdf/kdf.h"
#include "common/status/status.h"

namespace acs::config {

// One OSDP line of CONTROLLER.lines; carried for the shared file's sake.
struct SeedLine {
  int64_t line_no = 0;
  std::string port;
  int64_t baudrate = 0;
  bool enabled = false;
  std::string mode;             // "normal" when blank in the file
  int64_t read_timeout_ms = 0;  // 40 when below 1 in the file
};

struct VendorModel {
  int64_t model = 0;
  std::string model_name;
};

struct Vendor {
  int64_t vendor_code = 0;
  std::string vendor_name;
  std::vector<VendorModel> models;
};

struct Config {
  std::vector<SeedLine> seed_lines;  // CONTROLLER.lines
  std::string mqtt_location;         // MQTT.location as written; empty: no MQTT
  bool mqtt_embedded = false;        // MQTT.embedded: svc_ctrl runs the broker and its logins
  fieldsvc::MqttTiming mqtt_timing;  // MQTT.connectWaitMs, MQTT.connectRetryMs as written
  fieldsvc::MqttLoginSettings mqtt_login_settings;  // MQTT.username, MQTT.passwordFile as written
  fieldsvc::MqttLogin mqtt_login;  // the sign-in at the broker (fieldsvc::ResolveMqttLogin)
  std::string gateway_base_url;    // GATEWAY.baseUrl without trailing "/"
  std::string vms_base_url;        // SVC_VMS.baseUrl trimmed, without trailing "/"
  std::string service_token;       // never empty after a successful Load
  std::string service_token_file;  // resolved token file path, possibly empty
  std::string combined_addr;       // SVC_BACK.combined.addr as written
  std::string data_dir;            // SVC_BACK.dataDir resolved and cleaned; never empty
  // The permissions lifecycle purge: first run after the start and the spacing of the runs, in ms
  // (VLX_PERM_LIFECYCLE_FIRST_RUN_MS / VLX_PERM_LIFECYCLE_INTERVAL_MS, else
  // SVC_BACK.permissions.lifecycleFirstRunMs / lifecycleIntervalMs); 0 or below: 15 s and 1 h.
  int64_t lifecycle_first_run_ms = 0;
  int64_t lifecycle_interval_ms = 0;
  std::string discover_instance_id;  // VLX_SVC_DISCOVER_INSTANCE, SVC_DISCOVER.instance or "1"
  std::vector<Vendor> vendors;       // VENDORS as written
  // SVC_BACK.defaultOperatorPassword as written: the password of the first operator account
  // (empty: the shipped value, unless VLX_DEFAULT_OPERATOR_PASSWORD overrides it).
  std::string default_operator_password;
  // SVC_BACK.accessRuntime.outboxDrainMs: how often the access runtime's outbox is drained into the
  // permissions store, in milliseconds; 0 (absent) or below: every 5 s.
  int64_t outbox_drain_ms = 0;
  // SVC_BACK.backup.allowedDirs: absolute directories, besides the data directory, where backup
  // files may be kept.
  std::vector<std::string> backup_allowed_dirs;
  // SVC_BACK.allowedHosts: host names, lower case, besides loopback names and addresses, that a
  // request to a standalone API server may give in its Host header.
  std::vector<std::string> allowed_hosts;
  // SVC_BACK.archive.allowedDirs: absolute directories, besides the data directory, that the
  // journal archive settings may name as the archive directory.
  std::vector<std::string> archive_allowed_dirs;
  // The Argon2id cost of new operator password hashes and PIN verifiers:
  // SVC_BACK.security.argon2TimeCost (passes, 1 to 10; default 3), argon2MemoryKiB (8 per lane
  // to 1048576; default 65536) and argon2Lanes (1 to 8; default 2). A value outside its bounds
  // fails the Load. Stored hashes keep the cost they were written at.
  kdf::Argon2Params password_hashing;
};

// Loads the file at `path` (relative paths count from the working directory). Errors: the
// system's message for an unreadable file ("open <path>: No such file or directory"), the YAML
// reader's message for bad syntax or a value of the wrong type, and the errors of
// LoadServiceToken and fieldsvc::ResolveMqttLogin.
Result<Config> Load(const std::string& path);

// The service token: VLX_SERVICE_TOKEN trimmed when not empty; else the trimmed content of the
// file at `path`. Errors: "missing SVC_BACK.serviceTokenFile" (blank path), "read
// SVC_BACK.serviceTokenFile <path>: <reason>", "SVC_BACK.serviceTokenFile <path> is empty".
Result<std::string> LoadServiceToken(const std::string& path);

// The first value that is not blank, trimmed; "" when all are blank.
using fieldsvc::FirstNonEmpty;

}  // namespace acs::config
