#include "svc_back/internal/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/fieldsvc/config.h"
#include "common/files/files.h"
#include "common/text/text.h"
#include "common/yamlconf/yamlconf.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"

namespace acs::config {
namespace {

using runtimepaths::Clean;
using runtimepaths::Join;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

using yamlconf::Decoder;

// SVC_BACK.security as written; absent keys keep the default cost.
struct HashingKeys {
  int64_t time_cost = kdf::Argon2Params{}.time_cost;
  int64_t memory_kib = kdf::Argon2Params{}.memory_kib;
  int64_t lanes = kdf::Argon2Params{}.lanes;
};

// The cost of the keys, or an error naming the first key outside its bounds.
Result<kdf::Argon2Params> HashingParams(const HashingKeys& k) {
  auto check = [](const char* key, int64_t v, int64_t lo, int64_t hi) -> Status {
    if (v >= lo && v <= hi) return Status::Ok();
    return InvalidArgumentError("SVC_BACK.security." + std::string(key) + " " + std::to_string(v) +
                                " is outside " + std::to_string(lo) + " to " + std::to_string(hi));
  };
  ACS_RETURN_IF_ERROR(check("argon2TimeCost", k.time_cost, kdf::kMinTimeCost, kdf::kMaxTimeCost));
  ACS_RETURN_IF_ERROR(check("argon2Lanes", k.lanes, kdf::kMinLanes, kdf::kMaxLanes));
  ACS_RETURN_IF_ERROR(check("argon2MemoryKiB", k.memory_kib,
                            int64_t{kdf::kMinMemoryKiBPerLane} * k.lanes, kdf::kMaxMemoryKiB));
  return kdf::Argon2Params{static_cast<uint32_t>(k.time_cost), static_cast<uint32_t>(k.memory_kib),
                           static_cast<uint32_t>(k.lanes)};
}

Status Decode(const YAML::Node& root, Config* cfg, std::string* data_dir, std::string* token_file,
              std::string* discover_instance, HashingKeys* hashing) {
  Decoder d;
  if (!d.Root(root)) return d.status();

  YAML::Node controller, lines;
  if (d.Section(root, "CONTROLLER", &controller) && d.List(controller, "lines", &lines)) {
    for (const YAML::Node& item : lines) {
      SeedLine line;
      if (d.Element(item)) {
        d.Int(item, "lineNo", &line.line_no);
        d.Str(item, "port", &line.port);
        d.Int(item, "baudrate", &line.baudrate);
        d.Bool(item, "enabled", &line.enabled);
        d.Str(item, "mode", &line.mode);
        d.Int(item, "readTimeoutMs", &line.read_timeout_ms);
      }
      cfg->seed_lines.push_back(std::move(line));
    }
  }
  YAML::Node section;
  if (d.Section(root, "MQTT", &section)) {
    d.Str(section, "location", &cfg->mqtt_location);
    d.Bool(section, "embedded", &cfg->mqtt_embedded);
    fieldsvc::DecodeMqttTiming(d, section, &cfg->mqtt_timing);
    fieldsvc::DecodeMqttLogin(d, section, &cfg->mqtt_login_settings);
  }
  if (d.Section(root, "GATEWAY", &section)) d.Str(section, "baseUrl", &cfg->gateway_base_url);
  if (d.Section(root, "SVC_VMS", &section)) d.Str(section, "baseUrl", &cfg->vms_base_url);
  if (d.Section(root, "SVC_DISCOVER", &section)) d.Str(section, "instance", discover_instance);
  if (d.Section(root, "SVC_BACK", &section)) {
    d.Str(section, "dataDir", data_dir);
    YAML::Node permissions;
    if (d.Section(section, "permissions", &permissions)) {
      d.Int(permissions, "lifecycleFirstRunMs", &cfg->lifecycle_first_run_ms);
      d.Int(permissions, "lifecycleIntervalMs", &cfg->lifecycle_interval_ms);
    }
    d.Str(section, "serviceTokenFile", token_file);
    d.Str(section, "defaultOperatorPassword", &cfg->default_operator_password);
    YAML::Node combined;
    if (d.Section(section, "combined", &combined)) d.Str(combined, "addr", &cfg->combined_addr);
    YAML::Node runtime;
    if (d.Section(section, "accessRuntime", &runtime))
      d.Int(runtime, "outboxDrainMs", &cfg->outbox_drain_ms);
    YAML::Node security;
    if (d.Section(section, "security", &security)) {
      d.Int(security, "argon2TimeCost", &hashing->time_cost);
      d.Int(security, "argon2MemoryKiB", &hashing->memory_kib);
      d.Int(security, "argon2Lanes", &hashing->lanes);
    }
    // Host names (besides loopback) under which the standalone API servers may be addressed.
    YAML::Node hosts;
    if (d.List(section, "allowedHosts", &hosts)) {
      for (const YAML::Node& item : hosts) {
        const std::string host =
            item.IsScalar() ? acs::text::TrimSpace(item.as<std::string>()) : "";
        if (host.empty() || host.find_first_of(" /:@") != std::string::npos) {
          return InvalidArgumentError(
              "SVC_BACK.allowedHosts: every entry must be a host name without port");
        }
        cfg->allowed_hosts.push_back(acs::text::ToLower(host));
      }
    }
    // Directories besides the data directory that operators may name, for backups and for
    // journal archives: absolute paths only.
    const struct {
      const char* key;
      std::vector<std::string>* dirs;
    } allowed[] = {{"backup", &cfg->backup_allowed_dirs}, {"archive", &cfg->archive_allowed_dirs}};
    for (const auto& a : allowed) {
      YAML::Node sub, dirs;
      if (!d.Section(section, a.key, &sub) || !d.List(sub, "allowedDirs", &dirs)) continue;
      for (const YAML::Node& item : dirs) {
        const std::string dir = item.IsScalar() ? acs::text::TrimSpace(item.as<std::string>()) : "";
        if (dir.empty() || dir.front() != '/') {
          return InvalidArgumentError(
              std::string("SVC_BACK.") + a.key +
              ".allowedDirs: every entry must be an absolute directory path");
        }
        a.dirs->push_back(dir);
      }
    }
  }
  YAML::Node vendors;
  if (d.List(root, "VENDORS", &vendors)) {
    for (const YAML::Node& item : vendors) {
      Vendor vendor;
      if (d.Element(item)) {
        d.Int(item, "vendorCode", &vendor.vendor_code);
        d.Str(item, "vendorName", &vendor.vendor_name);
        YAML::Node models;
        if (d.List(item, "models", &models)) {
          for (const YAML::Node& m : models) {
            VendorModel model;
            if (d.Element(m)) {
              d.Int(m, "model", &model.model);
              d.Str(m, "modelName", &model.model_name);
            }
            vendor.models.push_back(std::move(model));
          }
        }
      }
      cfg->vendors.push_back(std::move(vendor));
    }
  }
  return d.status();
}

}  // namespace

Result<std::string> LoadServiceToken(const std::string& path) {
  return fieldsvc::ReadServiceToken(path);
}

Result<Config> Load(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(std::string content, files::ReadWholeFile(path));

  Config cfg;
  std::string data_dir, token_file, discover_instance;
  HashingKeys hashing;
  try {
    YAML::Node root = YAML::Load(content);
    ACS_RETURN_IF_ERROR(Decode(root, &cfg, &data_dir, &token_file, &discover_instance, &hashing));
  } catch (const YAML::Exception& e) {
    return InvalidArgumentError(e.what());
  }
  ACS_ASSIGN_OR_RETURN(cfg.password_hashing, HashingParams(hashing));

  std::string abs = path;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getwd", errno);
    abs = Join({cwd, path});
  }
  const std::string config_dir = runtimepaths::Dir(Clean(abs));

  std::string dir = text::TrimSpace(data_dir);
  if (dir.empty()) {
    dir = config_dir;
  } else if (dir.front() != '/') {
    dir = Join({config_dir, dir});
  }

  std::string token_path = fieldsvc::ServiceTokenFile(Clean(abs), token_file);
  ACS_ASSIGN_OR_RETURN(cfg.service_token, LoadServiceToken(token_path));
  cfg.service_token_file = token_path;
  ACS_ASSIGN_OR_RETURN(cfg.mqtt_login,
                       fieldsvc::ResolveMqttLogin(cfg.mqtt_login_settings, Clean(abs)));

  for (SeedLine& line : cfg.seed_lines) {
    if (text::TrimSpace(line.mode).empty()) line.mode = "normal";
    if (line.read_timeout_ms < 1) line.read_timeout_ms = 40;
  }
  cfg.gateway_base_url = fieldsvc::TrimTrailingSlashes(cfg.gateway_base_url);
  cfg.vms_base_url = fieldsvc::TrimTrailingSlashes(text::TrimSpace(cfg.vms_base_url));
  cfg.data_dir = Clean(dir);
  cfg.discover_instance_id =
      FirstNonEmpty({Env("VLX_SVC_DISCOVER_INSTANCE"), discover_instance, "1"});
  for (auto [name, out] :
       {std::pair{"VLX_PERM_LIFECYCLE_FIRST_RUN_MS", &cfg.lifecycle_first_run_ms},
        std::pair{"VLX_PERM_LIFECYCLE_INTERVAL_MS", &cfg.lifecycle_interval_ms}}) {
    auto v = text::ParseInt64(text::TrimSpace(Env(name)));
    if (v.ok()) *out = *v;
  }
  return cfg;
}

}  // namespace acs::config
