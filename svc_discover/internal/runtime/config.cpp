/*
 * Turns the installation's YAML file into a Config. The decoder puts the shared sections into one
 * structure and the SVC_DISCOVER values partly into locals; the shared part is then finished, and
 * the defaults, the environment's instance and the keyword file come last. The first step that
 * fails ends the load with its error.
 */
#include "svc_discover/internal/runtime/config.h"

#include <cstdlib>

#include "common/files/files.h"
#include "common/files/paths.h"
#include "common/text/text.h"
#include "common/yamlconf/yamlconf.h"
#include "svc_discover/internal/usr_dr134/at.h"

namespace acs::discover::runtime {

std::string Config::BackBaseURL() const { return fieldsvc::BackBaseURL(gateway_base_url); }

Result<Config> LoadConfig(const std::string& path) {
  fieldsvc::BaseSections raw;
  Config cfg;
  std::string instance, log_level, keyword_file;
  int64_t period = 0, timeout = 0;
  ACS_RETURN_IF_ERROR(
      fieldsvc::DecodeServiceFile(path, &raw, [&](yamlconf::Decoder& d, const YAML::Node& root) {
        YAML::Node s;
        if (d.Section(root, "SVC_DISCOVER", &s)) {
          d.Bool(s, "enabled", &cfg.enabled);
          d.Str(s, "instance", &instance);
          d.Int(s, "statusPeriodSec", &period);
          d.Int(s, "defaultTimeoutMs", &timeout);
          d.Str(s, "logLevel", &log_level);
          d.Str(s, "factoryKeywordFile", &keyword_file);
        }
      }));
  ACS_RETURN_IF_ERROR(fieldsvc::FinishServiceConfig(raw, path, &cfg));
  const char* env = std::getenv("VLX_SVC_DISCOVER_INSTANCE");
  // Blank entries are passed over: " 3 " in the environment beats "2" in the file and gives "3".
  cfg.instance_id = fieldsvc::FirstNonEmpty({env ? env : "", instance, "1"});
  cfg.log_level = fieldsvc::FirstNonEmpty({log_level, "INFO"});
  // The local starts at 0, so a missing section takes the same way as a value below 1.
  cfg.status_period_sec = period < 1 ? 10 : period;
  cfg.default_timeout_ms = timeout < 1 ? 3000 : timeout;
  keyword_file = text::TrimSpace(keyword_file);
  if (!keyword_file.empty()) {
    // A relative name hangs on the configuration file's directory, not the working directory: "kw"
    // beside /etc/x/cfg.yaml is /etc/x/kw.
    const std::string file =
        keyword_file.front() == '/' ? keyword_file : files::Join({files::Dir(path), keyword_file});
    Result<std::string> content = files::ReadWholeFile(file);
    if (!content.ok())
      return Status(content.status().code(), "read SVC_DISCOVER.factoryKeywordFile " + file + ": " +
                                                 content.status().message());
    // Trimmed before the check, so that the line end of the file does not count as an eleventh
    // character.
    cfg.factory_keyword = text::TrimSpace(*content);
    Status st = usr_dr134::ValidateKeyword(cfg.factory_keyword);
    if (!st.ok())
      return Status(st.code(), "SVC_DISCOVER.factoryKeywordFile " + file + ": " + st.message());
  }
  return cfg;
}

}  // namespace acs::discover::runtime
