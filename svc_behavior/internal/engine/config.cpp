#include "svc_behavior/internal/engine/config.h"

#include "common/yamlconf/yamlconf.h"

namespace acs::behavior {

std::string Config::BackBaseURL() const {
  return gateway_base_url.empty() ? std::string(fieldsvc::kDefaultBackBaseURL) : gateway_base_url;
}

Result<Config> LoadConfig(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(YAML::Node root, yamlconf::LoadFile(path));
  yamlconf::Decoder d;
  fieldsvc::BaseSections raw;
  std::string instance, log_level;
  int64_t poll = 0;
  if (d.Root(root)) {
    fieldsvc::DecodeBaseSections(d, root, &raw);
    YAML::Node s;
    if (d.Section(root, "SVC_BEHAVIOR", &s)) {
      d.Str(s, "instance", &instance);
      d.Int(s, "reloadPollSec", &poll);
      d.Str(s, "logLevel", &log_level);
    }
  }
  ACS_RETURN_IF_ERROR(d.status());
  Config cfg;
  ACS_RETURN_IF_ERROR(fieldsvc::FinishServiceConfig(raw, path, &cfg));
  cfg.instance_id = fieldsvc::FirstNonEmpty({instance, "1"});
  cfg.log_level = fieldsvc::FirstNonEmpty({log_level, "INFO"});
  cfg.reload_poll_sec = poll < 1 ? 30 : poll;
  return cfg;
}

}  // namespace acs::behavior
