/*
 * Builds the supervisor's settings from a YAML file and a few environment variables. Load first
 * decodes the file into raw sections, stops on a decoding error, and only then resolves defaults
 * and environment values into Config. The settings shared with other services go through the
 * fieldsvc helpers, while CtrlSections holds those decoded here.
 */
#include "svc_ctrl/internal/config/config.h"

#include <cstdlib>

#include "common/files/paths.h"
#include "common/text/text.h"
#include "common/yamlconf/yamlconf.h"

namespace acs::svcctrl::config {
namespace {

// Values as read, before defaults. A period or timeout of 0 and an empty instance mean not set,
// and Load fills them in.
struct CtrlSections {
  std::string behavior_instance;
  // True up front, so discovery stays on when the file does not mention it, while the supervisor's
  // own flag below starts as off.
  bool discover_enabled = true;
  std::string discover_instance;
  int64_t discover_status_period_sec = 0;
  bool enabled = false;
  int64_t health_poll_ms = 0;
  int64_t start_timeout_ms = 0;
  int64_t stop_timeout_ms = 0;
  int64_t restart_backoff_ms = 0;
  int64_t max_restart_backoff_ms = 0;
};

void DecodeCtrlSections(yamlconf::Decoder& d, const YAML::Node& root, CtrlSections* out) {
  YAML::Node s;
  if (d.Section(root, "SVC_BEHAVIOR", &s)) d.Str(s, "instance", &out->behavior_instance);
  if (d.Section(root, "SVC_DISCOVER", &s)) {
    d.Bool(s, "enabled", &out->discover_enabled);
    d.Str(s, "instance", &out->discover_instance);
    d.Int(s, "statusPeriodSec", &out->discover_status_period_sec);
  }
  if (d.Section(root, "SVC_CTRL", &s)) {
    d.Bool(s, "enabled", &out->enabled);
    d.Int(s, "healthPollMs", &out->health_poll_ms);
    d.Int(s, "startTimeoutMs", &out->start_timeout_ms);
    d.Int(s, "stopTimeoutMs", &out->stop_timeout_ms);
    d.Int(s, "restartBackoffMs", &out->restart_backoff_ms);
    d.Int(s, "maxRestartBackoffMs", &out->max_restart_backoff_ms);
  }
}

// A blank variable counts as unset and falls back to the install root. A relative path is an
// error, as it would depend on where the process was started.
Result<std::string> WorkDir() {
  const char* env = std::getenv("VLX_WORK_DIR");
  std::string dir = text::TrimSpace(env ? env : "");
  if (dir.empty()) return files::InstallRoot();
  if (dir.front() != '/') return InvalidArgumentError("VLX_WORK_DIR must be absolute");
  return dir;
}

// Zero and negative values both give the default: a healthPollMs of -5 becomes 2000.
int64_t OrDefault(int64_t v, int64_t def) { return v < 1 ? def : v; }

}  // namespace

std::string Config::BackBaseURL() const {
  return gateway_base_url.empty() ? std::string(fieldsvc::kDefaultBackBaseURL) : gateway_base_url;
}

Result<Config> Load(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(YAML::Node root, yamlconf::LoadFile(path));
  yamlconf::Decoder d;
  fieldsvc::BaseSections base_raw;
  CtrlSections raw;
  if (d.Root(root)) {
    fieldsvc::DecodeBaseSections(d, root, &base_raw);
    DecodeCtrlSections(d, root, &raw);
  }
  // The decoder gathers errors while the sections are read, so this one check covers them all and
  // must come before any raw value is used.
  ACS_RETURN_IF_ERROR(d.status());

  Config cfg;
  ACS_ASSIGN_OR_RETURN(cfg.work_dir, WorkDir());
  fieldsvc::BaseConfig base;
  ACS_RETURN_IF_ERROR(fieldsvc::FinishMQTT(base_raw, &base));
  ACS_RETURN_IF_ERROR(fieldsvc::FinishBase(base_raw, path, &base));
  cfg.mqtt_location = base.mqtt_location;
  cfg.mqtt_embedded = base.mqtt_embedded;
  cfg.mqtt_embedded_config = base.mqtt_embedded_config;
  cfg.mqtt_timing = base.mqtt_timing;
  cfg.mqtt_login = base.mqtt_login;
  const char* env_token = std::getenv("VLX_SERVICE_TOKEN");
  // The token file is recorded only if the environment gives no token; otherwise
  // service_token_file stays empty.
  if (env_token == nullptr || text::TrimSpace(env_token).empty())
    cfg.service_token_file = fieldsvc::ServiceTokenFile(path, base_raw.service_token_file);
  cfg.gateway_base_url = base.gateway_base_url;
  cfg.service_token = base.service_token;

  cfg.behavior_instance = fieldsvc::FirstNonEmpty({raw.behavior_instance, "1"});
  cfg.discover_enabled = raw.discover_enabled;
  // The discovery instance comes from the same place for the back end, this supervisor and the
  // service: the environment first, then the file.
  const char* env_discover = std::getenv("VLX_SVC_DISCOVER_INSTANCE");
  // The first non-empty value wins: with the variable unset and "2" in the file the result is "2",
  // with neither it is "1".
  cfg.discover_instance =
      fieldsvc::FirstNonEmpty({env_discover ? env_discover : "", raw.discover_instance, "1"});
  cfg.discover_status_period_sec = OrDefault(raw.discover_status_period_sec, 10);
  cfg.enabled = raw.enabled;
  cfg.health_poll_ms = OrDefault(raw.health_poll_ms, 2000);
  cfg.start_timeout_ms = OrDefault(raw.start_timeout_ms, 15000);
  cfg.stop_timeout_ms = OrDefault(raw.stop_timeout_ms, 15000);
  cfg.restart_backoff_ms = OrDefault(raw.restart_backoff_ms, 1000);
  cfg.max_restart_backoff_ms = OrDefault(raw.max_restart_backoff_ms, 30000);
  return cfg;
}

}  // namespace acs::svcctrl::config
