/*
 * Turns the YAML file into a checked Config in one pass: decode, then resolve paths, token and
 * broker sign-in, then replace intervals that are out of range. One decoder covers the whole file
 * and its error ends the load, while each seed line gets a fresh decoder whose error costs only
 * that entry. The order matters because the token and sign-in loaders take the absolute config
 * path, which is set only after decoding has succeeded.
 */
#include "svc_osdp/internal/service/config.h"

#include "common/fieldsvc/config.h"
#include "common/files/paths.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/yamlconf/yamlconf.h"

namespace acs::osdpsvc::service {

namespace {

// Normalizes the entry in place while checking it, so an accepted line carries its final values: a
// blank mode becomes "normal", a timeout of 0 becomes 40 and " usb " becomes "USB".
Status CheckSeedLine(SeedLine* l) {
  if (text::TrimSpace(l->mode).empty()) l->mode = "normal";
  if (l->read_timeout_ms < 1) l->read_timeout_ms = 40;
  std::string n = std::to_string(l->line_no);
  std::string type = text::AsciiUpper(text::TrimSpace(l->line_type));
  if (type.empty()) return InvalidArgumentError("line " + n + ": lineType is required");
  l->line_type = type;
  if (NormalizeLineType(type).empty()) {
    return InvalidArgumentError("line " + n + ": invalid lineType " + text::Quote(type));
  }
  // The type is already upper-cased here, so "gateway" with mode "reserved" passes and "usb" with
  // it is refused.
  if (l->mode == "reserved" && type != "GATEWAY") {
    return InvalidArgumentError("line " + n +
                                ": mode reserved is allowed only for lineType GATEWAY");
  }
  return Status::Ok();
}

}  // namespace

std::string NormalizeLineType(std::string_view s) {
  std::string t = text::AsciiUpper(text::TrimSpace(s));
  if (t == "TCP" || t == "USB" || t == "SSB_IP" || t == "GATEWAY") return t;
  return "";
}

std::string Config::BackBaseURL() const {
  return gateway_base_url.empty() ? std::string(fieldsvc::kDefaultBackBaseURL) : gateway_base_url;
}

Result<Config> LoadConfig(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(YAML::Node root, yamlconf::LoadFile(path));
  yamlconf::Decoder d;
  fieldsvc::BaseSections raw;
  Config cfg;
  std::string data_dir;
  if (d.Root(root)) {
    fieldsvc::DecodeBaseSections(d, root, &raw);
    YAML::Node s;
    if (d.Section(root, "SVC_BACK", &s)) d.Str(s, "dataDir", &data_dir);
    if (d.Section(root, "SVC_OSDP", &s)) {
      d.Str(s, "line", &cfg.osdp_line);
      d.Str(s, "baud", &cfg.osdp_baud);
      d.Str(s, "publishLogs", &cfg.osdp_publish_logs);
      d.Str(s, "logLevel", &cfg.osdp_log_level);
      d.Int(s, "reloadPollSec", &cfg.reload_poll_sec);
      d.Int(s, "offlineAfterMs", &cfg.offline_after_ms);
      d.Int(s, "secureMaintenanceMs", &cfg.secure_maintenance_ms);
      d.Int(s, "deviceStatesEverySec", &cfg.device_states_every_sec);
    }
    YAML::Node ctrl, lines;
    if (d.Section(root, "CONTROLLER", &ctrl) && d.List(ctrl, "lines", &lines)) {
      int entry = 0;
      for (const auto& e : lines) {
        ++entry;
        // Each seed line on its own: one that cannot be read or is not valid is left out, and the
        // others still serve.
        yamlconf::Decoder ld;
        // A blank entry yields false without an error and is passed over silently. An entry of the
        // wrong kind, such as a bare 7, leaves an error in ld and is recorded below. Both advance
        // the entry number.
        if (!ld.Element(e) && ld.status().ok()) continue;
        SeedLine l;
        ld.Int(e, "lineNo", &l.line_no);
        ld.Str(e, "port", &l.port);
        ld.Str(e, "lineType", &l.line_type);
        ld.Int(e, "baudrate", &l.baudrate);
        ld.Bool(e, "enabled", &l.enabled);
        ld.Str(e, "mode", &l.mode);
        ld.Int(e, "readTimeoutMs", &l.read_timeout_ms);
        Status st = ld.status();
        if (st.ok()) st = CheckSeedLine(&l);
        if (st.ok()) {
          cfg.seed_lines.push_back(std::move(l));
          continue;
        }
        // One line of log: the decoder's message may span several.
        std::string why;
        // Each newline becomes a space and runs of spaces then shrink to one, so "a\n  b" ends as
        // "a b".
        for (char c : st.message()) {
          if (c != '\n') {
            why += c;
          } else if (!why.empty() && why.back() != ' ') {
            why += ' ';
          }
        }
        while (why.find("  ") != std::string::npos) why.erase(why.find("  "), 1);
        cfg.skipped_seed_lines.push_back("CONTROLLER.lines entry " + std::to_string(entry) + ": " +
                                         why);
      }
    }
  }
  ACS_RETURN_IF_ERROR(d.status());
  ACS_ASSIGN_OR_RETURN(cfg.config_path, files::Absolute(path));
  std::string dir = files::Dir(cfg.config_path);
  // A relative dataDir is taken from the config file's directory, not the working directory:
  // "data" beside /etc/x/c.yaml gives /etc/x/data, and a blank one gives /etc/x.
  data_dir = text::TrimSpace(data_dir);
  if (data_dir.empty()) {
    data_dir = dir;
  } else if (data_dir[0] != '/') {
    data_dir = files::Join({dir, data_dir});
  }
  cfg.data_dir = files::Clean(data_dir);
  cfg.hw_db_path = files::Join({cfg.data_dir, "db", "config.sqlite"});
  ACS_ASSIGN_OR_RETURN(cfg.service_token,
                       fieldsvc::LoadServiceToken(cfg.config_path, raw.service_token_file));
  for (const std::string& why : cfg.skipped_seed_lines)
    Logf("svc_osdp: seed line skipped: %s", why.c_str());
  cfg.mqtt_location = raw.mqtt_location;
  cfg.mqtt_timing = raw.mqtt_timing;
  ACS_ASSIGN_OR_RETURN(cfg.mqtt_login, fieldsvc::ResolveMqttLogin(raw.mqtt_login, cfg.config_path));
  cfg.gateway_base_url = fieldsvc::GatewayBaseURL(raw);
  // These are periods, so zero or a negative value must not get through. offline_after_ms is left
  // as read because zero or below has a meaning of its own.
  if (cfg.reload_poll_sec < 1) cfg.reload_poll_sec = 30;
  if (cfg.secure_maintenance_ms < 1) cfg.secure_maintenance_ms = 10000;
  if (cfg.device_states_every_sec < 1) cfg.device_states_every_sec = 10;
  return cfg;
}

}  // namespace acs::osdpsvc::service
