#include "svc_back/internal/config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "common/files/files.h"
#include "common/text/text.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"

namespace acs::config {
namespace {

using runtimepaths::Clean;
using runtimepaths::Join;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}


std::string TrimRightSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Decodes the YAML tree into the records, keeping the first error. Absent and null values leave
// their field as it is.
class Decoder {
 public:
  const Status& status() const { return status_; }

  // A mapping under `key` of `parent` (itself a mapping or nothing): true when present.
  bool Section(const YAML::Node& parent, const char* key, YAML::Node* out) {
    return Child(parent, key, out) && Expect(*out, YAML::NodeType::Map, "mapping");
  }
  bool List(const YAML::Node& parent, const char* key, YAML::Node* out) {
    return Child(parent, key, out) && Expect(*out, YAML::NodeType::Sequence, "list");
  }

  void Str(const YAML::Node& parent, const char* key, std::string* out) {
    YAML::Node n;
    if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "string")) return;
    *out = n.Scalar();
  }

  void Int(const YAML::Node& parent, const char* key, int64_t* out) {
    YAML::Node n;
    if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "int64")) return;
    const std::string& s = n.Scalar();
    bool plain = n.Tag() != "!";
    if (plain) {
      Result<int64_t> v = text::ParseInt64(s);
      if (v.ok()) {
        *out = *v;
        return;
      }
      // Hexadecimal and octal forms of YAML integers.
      std::string_view digits = s;
      int base = 0;
      if (digits.substr(0, 2) == "0x") base = 16;
      if (digits.substr(0, 2) == "0o") base = 8;
      if (base != 0) {
        digits.remove_prefix(2);
        uint64_t u = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
            u <= static_cast<uint64_t>(INT64_MAX)) {
          *out = static_cast<int64_t>(u);
          return;
        }
      }
    }
    Fail(n, "int64");
  }

  void Bool(const YAML::Node& parent, const char* key, bool* out) {
    YAML::Node n;
    if (!Child(parent, key, &n) || !Expect(n, YAML::NodeType::Scalar, "bool")) return;
    bool v = false;
    if (n.Tag() != "!" && YAML::convert<bool>::decode(n, v)) {
      *out = v;
      return;
    }
    Fail(n, "bool");
  }

  // The document itself must be a mapping or empty.
  bool Root(const YAML::Node& root) {
    if (!root.IsDefined() || root.IsNull()) return false;
    return Expect(root, YAML::NodeType::Map, "mapping");
  }

  // Elements of a list may be null (an empty entry): they decode as the zero record.
  bool Element(const YAML::Node& n) {
    if (!status_.ok() || n.IsNull()) return false;
    return Expect(n, YAML::NodeType::Map, "mapping");
  }

 private:
  bool Child(const YAML::Node& parent, const char* key, YAML::Node* out) {
    if (!status_.ok() || !parent.IsDefined() || !parent.IsMap()) return false;
    YAML::Node n = parent[key];
    if (!n.IsDefined() || n.IsNull()) return false;
    *out = n;
    return true;
  }

  bool Expect(const YAML::Node& n, YAML::NodeType::value type, const char* into) {
    if (!status_.ok()) return false;
    if (n.Type() == type) return true;
    Fail(n, into);
    return false;
  }

  void Fail(const YAML::Node& n, const char* into) {
    if (!status_.ok()) return;
    std::string what;
    switch (n.Type()) {
      case YAML::NodeType::Map: what = "!!map"; break;
      case YAML::NodeType::Sequence: what = "!!seq"; break;
      default: {
        const std::string& s = n.Scalar();
        double d = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        bool number = n.Tag() != "!" && !s.empty() && ec == std::errc() && end == s.data() + s.size();
        what = (number ? "!!float `" : "!!str `") + s + "`";
      }
    }
    status_ = InvalidArgumentError("yaml: unmarshal errors:\n  line " + std::to_string(n.Mark().line + 1) +
                                   ": cannot unmarshal " + what + " into " + into);
  }

  Status status_;
};

Status Decode(const YAML::Node& root, Config* cfg, std::string* data_dir, std::string* token_file,
              std::string* discover_instance) {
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
  if (d.Section(root, "MQTT", &section)) d.Str(section, "location", &cfg->mqtt_location);
  if (d.Section(root, "GATEWAY", &section)) d.Str(section, "baseUrl", &cfg->gateway_base_url);
  if (d.Section(root, "SVC_VMS", &section)) d.Str(section, "baseUrl", &cfg->vms_base_url);
  if (d.Section(root, "SVC_DISCOVER", &section)) d.Str(section, "instance", discover_instance);
  if (d.Section(root, "SVC_BACK", &section)) {
    d.Str(section, "dataDir", data_dir);
    d.Str(section, "serviceTokenFile", token_file);
    d.Str(section, "defaultOperatorPassword", &cfg->default_operator_password);
    YAML::Node combined;
    if (d.Section(section, "combined", &combined)) d.Str(combined, "addr", &cfg->combined_addr);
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

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = text::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

Result<std::string> loadServiceToken(const std::string& path) {
  std::string token = text::TrimSpace(Env("VLX_SERVICE_TOKEN"));
  if (!token.empty()) return token;
  if (text::TrimSpace(path).empty()) return FailedPreconditionError("missing SVC_BACK.serviceTokenFile");
  Result<std::string> content = files::ReadWholeFile(path);
  if (!content.ok()) {
    return content.status().WithContext("read SVC_BACK.serviceTokenFile " + path);
  }
  token = text::TrimSpace(*content);
  if (token.empty()) return FailedPreconditionError("SVC_BACK.serviceTokenFile " + path + " is empty");
  return token;
}

Result<Config> Load(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(std::string content, files::ReadWholeFile(path));

  Config cfg;
  std::string data_dir, token_file, discover_instance;
  try {
    YAML::Node root = YAML::Load(content);
    ACS_RETURN_IF_ERROR(Decode(root, &cfg, &data_dir, &token_file, &discover_instance));
  } catch (const YAML::Exception& e) {
    return InvalidArgumentError(e.what());
  }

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

  std::string token_path = firstNonEmpty({Env("VLX_SERVICE_TOKEN_FILE"), token_file});
  if (!token_path.empty() && token_path.front() != '/') token_path = Join({config_dir, token_path});
  ACS_ASSIGN_OR_RETURN(cfg.service_token, loadServiceToken(token_path));
  cfg.service_token_file = token_path;

  for (SeedLine& line : cfg.seed_lines) {
    if (text::TrimSpace(line.mode).empty()) line.mode = "normal";
    if (line.read_timeout_ms < 1) line.read_timeout_ms = 40;
  }
  cfg.gateway_base_url = TrimRightSlashes(cfg.gateway_base_url);
  cfg.vms_base_url = TrimRightSlashes(text::TrimSpace(cfg.vms_base_url));
  cfg.data_dir = Clean(dir);
  cfg.discover_instance_id = firstNonEmpty({Env("VLX_SVC_DISCOVER_INSTANCE"), discover_instance, "1"});
  return cfg;
}

}  // namespace acs::config
