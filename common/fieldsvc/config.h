// What every field service (svc_ctrl, svc_behavior, svc_osdp, svc_discover) reads of the
// installation's shared YAML file, and how it finds its service token.
//
// A field service's own loader reads the file with yamlconf::LoadFile, decodes the shared
// sections with DecodeBaseSections and its own section with the same Decoder, then completes the
// shared part with FinishMQTT and FinishBase:
//
//   ACS_ASSIGN_OR_RETURN(YAML::Node root, yamlconf::LoadFile(abs_path));
//   yamlconf::Decoder d;
//   fieldsvc::BaseSections raw;
//   if (d.Root(root)) { fieldsvc::DecodeBaseSections(d, root, &raw); /* own sections */ }
//   ACS_RETURN_IF_ERROR(d.status());
//   fieldsvc::BaseConfig base;
//   ACS_RETURN_IF_ERROR(fieldsvc::FinishMQTT(raw, &base));
//   ACS_RETURN_IF_ERROR(fieldsvc::FinishBase(raw, abs_path, &base));
//
// LoadBase does all of that for a service that needs nothing more.
//
// Sections read: MQTT.location, MQTT.embedded, MQTT.embeddedConfig, MQTT.connectWaitMs,
// MQTT.connectRetryMs, MQTT.username, MQTT.passwordFile, GATEWAY.baseUrl,
// SVC_BACK.serviceTokenFile. Environment: VLX_SERVICE_TOKEN, VLX_SERVICE_TOKEN_FILE,
// VLX_MQTT_USERNAME, VLX_MQTT_PASSWORD. The token and the broker password are never logged. All
// functions read the process environment; call them at start.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "common/status/status.h"
#include "common/yamlconf/yamlconf.h"

namespace acs::fieldsvc {

inline constexpr std::string_view kDefaultEmbeddedBrokerConfig =
    "/opt/vlx/share/mosquitto.vlx.conf";
inline constexpr std::string_view kDefaultBackBaseURL = "http://localhost:8080";

// How a program waits for its broker (MQTT.connectWaitMs, MQTT.connectRetryMs), in milliseconds;
// 0 (absent) or below: the production values, 10 s for the first connection at start and 2 s
// between its attempts (also the first back-off after a lost connection). Tests lower them.
struct MqttTiming {
  int64_t connect_wait_ms = 0;
  int64_t connect_retry_ms = 0;
};

// Reads the two keys of MqttTiming from the MQTT section.
void DecodeMqttTiming(yamlconf::Decoder& d, const YAML::Node& mqtt_section, MqttTiming* out);

// How a program signs in at the broker. Under the supervisor's embedded broker it is the program's
// own name and the password the supervisor made for it, handed over in the environment
// (VLX_MQTT_USERNAME, VLX_MQTT_PASSWORD); otherwise what the site configured for its broker
// (MQTT.username, and the password in the file MQTT.passwordFile, relative to the configuration
// file's directory). No user name: the program connects without signing in. Never logged.
struct MqttLogin {
  std::string username;
  std::string password;
};

// MQTT.username and MQTT.passwordFile as written.
struct MqttLoginSettings {
  std::string username;
  std::string password_file;
};

// Reads the two keys of MqttLoginSettings from the MQTT section.
void DecodeMqttLogin(yamlconf::Decoder& d, const YAML::Node& mqtt_section, MqttLoginSettings* out);

// The sign-in: the environment's when VLX_MQTT_USERNAME is not blank, else the settings' (the
// password file's content, trimmed). Errors: "VLX_MQTT_PASSWORD is empty", "read MQTT.passwordFile
// <path>: <why>", "MQTT.passwordFile <path> is empty", "MQTT.username requires MQTT.passwordFile".
Result<MqttLogin> ResolveMqttLogin(const MqttLoginSettings& settings, std::string_view config_path);

// The installation's broker logins, kept by svc_ctrl under its embedded broker in "mqtt_logins":
// beside the service token file when the token comes from a file, else (VLX_SERVICE_TOKEN, or no
// file) beside the configuration file `config_path`; `token_file` is the resolved token file
// (ServiceTokenFile), possibly empty. One "<name> <password>" line per program.
std::string MqttLoginsPath(std::string_view config_path, std::string_view token_file);

// The logins of such a file's `content`, by name. Errors: "<path>: line <n> is not \"<name>
// <password>\"" (names are letters, digits, "_", "-" and ".").
Result<std::map<std::string, std::string>> ParseMqttLogins(std::string_view content,
                                                           std::string_view path);

// The login of `program` in the logins file at `path`. Errors: the file reader's, ParseMqttLogins',
// "no broker login for <program> in <path> (svc_ctrl makes it at its start)".
Result<MqttLogin> InstallationMqttLogin(const std::string& path, const std::string& program);

// The shared sections as written in the file.
struct BaseSections {
  std::string mqtt_location;
  bool mqtt_embedded = false;
  std::string mqtt_embedded_config;
  MqttTiming mqtt_timing;
  MqttLoginSettings mqtt_login;
  std::string gateway_base_url;
  std::string service_token_file;
  std::string back_listen_addr;  // SVC_BACK.combined.addr
};

// The back end's base address for the programs that call it: GATEWAY.baseUrl (trimmed, every
// trailing "/" removed) for a back end elsewhere; when it is blank, the address the back end
// listens at (SVC_BACK.combined.addr), so that one setting places the back end for every program:
// "http://" and the host ("127.0.0.1" for a blank or wildcard host) with the port; "" when both
// are blank (the local host's default, kDefaultBackBaseURL).
std::string GatewayBaseURL(const BaseSections& raw);

// The shared part of a field service's configuration, read-only after loading.
struct BaseConfig {
  std::string config_path;           // the configuration file as given to the loader
  std::string mqtt_location;         // trimmed; empty: no MQTT
  bool mqtt_embedded = false;        // the supervisor runs the broker itself
  std::string mqtt_embedded_config;  // trimmed, or kDefaultEmbeddedBrokerConfig
  MqttTiming mqtt_timing;            // as written
  MqttLogin mqtt_login;              // ResolveMqttLogin's
  std::string gateway_base_url;      // GatewayBaseURL's; may be empty
  std::string service_token;         // never empty after a successful load

  // gateway_base_url, or the back end on the local host (kDefaultBackBaseURL) when it is empty.
  std::string BackBaseURL() const;
};

void DecodeBaseSections(yamlconf::Decoder& d, const YAML::Node& root, BaseSections* out);

// Reads the YAML file at `path`: the shared sections into *raw, then (when set) `own` with the same
// decoder and the root, for the service's own sections. Errors: the file reader's, then the
// decoder's.
Status DecodeServiceFile(const std::string& path, BaseSections* raw,
                         const std::function<void(yamlconf::Decoder&, const YAML::Node&)>& own);

// `gateway_base_url`, or the back end on the local host (kDefaultBackBaseURL) when it is empty.
std::string BackBaseURL(const std::string& gateway_base_url);

// Trims the location and the broker file (default applied). Error: "MQTT.embedded requires
// MQTT.location" when the broker is embedded and the location is blank.
Status FinishMQTT(const BaseSections& raw, BaseConfig* out);

// Loads the service token (LoadServiceToken with `config_path`) and the broker sign-in
// (ResolveMqttLogin), sets config_path and the gateway URL. Its errors are theirs.
Status FinishBase(const BaseSections& raw, const std::string& config_path, BaseConfig* out);

// Reads the file at `config_path` and does all of the above. Errors: the file reader's, the YAML
// decoder's, FinishMQTT's and FinishBase's, in that order.
Result<BaseConfig> LoadBase(const std::string& config_path);

// The token file: the first of VLX_SERVICE_TOKEN_FILE and `configured_path` that is not blank,
// trimmed; a relative path is joined to the directory of `config_path`. "" when both are blank.
std::string ServiceTokenFile(std::string_view config_path, std::string_view configured_path);

// The service token from VLX_SERVICE_TOKEN (trimmed) when it is not blank, no file read; else the
// trimmed content of the already resolved `token_file`. Errors: "missing
// SVC_BACK.serviceTokenFile" (blank path), "read SVC_BACK.serviceTokenFile <path>: <why>",
// "SVC_BACK.serviceTokenFile <path> is empty". The messages name the key also when the path came
// from VLX_SERVICE_TOKEN_FILE.
Result<std::string> ReadServiceToken(const std::string& token_file);

// ReadServiceToken(ServiceTokenFile(config_path, configured_path)).
Result<std::string> LoadServiceToken(std::string_view config_path,
                                     std::string_view configured_path);

// The first value that is not blank after trimming, trimmed; "" when all are blank.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// `s` without its trailing "/" characters.
std::string TrimTrailingSlashes(std::string s);

// The fields that every field service's Config shares, from the decoded sections: the file
// `path`, the broker's location, timing and sign-in, the back end's address and the token.
template <typename C>
Status FinishServiceConfig(const BaseSections& raw, const std::string& path, C* cfg) {
  BaseConfig base;
  ACS_RETURN_IF_ERROR(FinishBase(raw, path, &base));
  cfg->config_path = path;
  cfg->mqtt_location = FirstNonEmpty({raw.mqtt_location});
  cfg->mqtt_timing = raw.mqtt_timing;
  cfg->mqtt_login = base.mqtt_login;
  cfg->gateway_base_url = base.gateway_base_url;
  cfg->service_token = base.service_token;
  return Status::Ok();
}

}  // namespace acs::fieldsvc
