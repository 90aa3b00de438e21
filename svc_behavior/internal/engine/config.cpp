/*
 * Loads the service configuration: the shared sections and the service's own are decoded in one
 * pass over the file, then the shared values are checked in and defaults fill the gaps.
 */
#include "svc_behavior/internal/engine/config.h"

#include "common/yamlconf/yamlconf.h"

namespace acs::behavior::engine {

std::string Config::BackBaseURL() const { return fieldsvc::BackBaseURL(gateway_base_url); }

Result<Config> LoadConfig(const std::string& path) {
  fieldsvc::BaseSections raw;
  std::string instance, log_level;
  int64_t poll = 0;
  ACS_RETURN_IF_ERROR(
      fieldsvc::DecodeServiceFile(path, &raw, [&](yamlconf::Decoder& d, const YAML::Node& root) {
        YAML::Node s;
        if (d.Section(root, "SVC_BEHAVIOR", &s)) {
          d.Str(s, "instance", &instance);
          d.Int(s, "reloadPollSec", &poll);
          d.Str(s, "logLevel", &log_level);
        }
      }));
  Config cfg;
  ACS_RETURN_IF_ERROR(fieldsvc::FinishServiceConfig(raw, path, &cfg));
  cfg.instance_id = fieldsvc::FirstNonEmpty({instance, "1"});
  cfg.log_level = fieldsvc::FirstNonEmpty({log_level, "INFO"});
  // Anything below 1 becomes 30, including the 0 that stays when the key is absent; 1 is kept.
  cfg.reload_poll_sec = poll < 1 ? 30 : poll;
  return cfg;
}

}  // namespace acs::behavior::engine
