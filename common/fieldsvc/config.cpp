/*
 * Turns the shared YAML sections and the process environment into a BaseConfig in two stages.
 * Decoding copies values as written into BaseSections, with type errors collected in the Decoder
 * and read once at the end. The finishing functions then trim, apply defaults, and read the token
 * and password files. The environment is looked up anew at each call and wins over the file's
 * settings. Relative token and password paths start at the configuration file's directory, not at
 * the working directory.
 */
#include "common/fieldsvc/config.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "common/files/files.h"
#include "common/files/paths.h"
#include "common/text/text.h"

namespace acs::fieldsvc {
namespace {

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Callers therefore see unset and empty as the same.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string BackBaseURL(const std::string& gateway_base_url) {
  return gateway_base_url.empty() ? std::string(kDefaultBackBaseURL) : gateway_base_url;
}

// The namespace qualifier is needed: inside the member function the plain name finds the member
// itself, which takes no argument.
std::string BaseConfig::BackBaseURL() const { return fieldsvc::BackBaseURL(gateway_base_url); }

void DecodeMqttTiming(yamlconf::Decoder& d, const YAML::Node& mqtt_section, MqttTiming* out) {
  // Zero and negative numbers are stored unchanged; the production values replace them only when
  // the dial options are filled.
  d.Int(mqtt_section, "connectWaitMs", &out->connect_wait_ms);
  d.Int(mqtt_section, "connectRetryMs", &out->connect_retry_ms);
}

void DecodeMqttLogin(yamlconf::Decoder& d, const YAML::Node& mqtt_section, MqttLoginSettings* out) {
  d.Str(mqtt_section, "username", &out->username);
  d.Str(mqtt_section, "passwordFile", &out->password_file);
}

Result<MqttLogin> ResolveMqttLogin(const MqttLoginSettings& settings,
                                   std::string_view config_path) {
  MqttLogin login;
  // The user name alone picks the source. Once it is set here, a blank password is an error and
  // does not fall back to the site's settings.
  login.username = text::TrimSpace(Env("VLX_MQTT_USERNAME"));
  if (!login.username.empty()) {
    login.password = Env("VLX_MQTT_PASSWORD");
    // Trimming serves only the blank test: a password from the environment keeps its outer blanks,
    // while one from a file loses them.
    if (text::TrimSpace(login.password).empty())
      return InvalidArgumentError("VLX_MQTT_PASSWORD is empty");
    return login;
  }
  login.username = text::TrimSpace(settings.username);
  // Without a user name the login is empty and valid, and a configured passwordFile is not read.
  if (login.username.empty()) return login;
  std::string path = text::TrimSpace(settings.password_file);
  if (path.empty()) return InvalidArgumentError("MQTT.username requires MQTT.passwordFile");
  // The path is not empty here, so front() is defined. With the configuration at /etc/a.yaml,
  // "mqtt_pw" becomes /etc/mqtt_pw.
  if (path.front() != '/') path = files::Join({files::Dir(config_path), path});
  Result<std::string> content = files::ReadWholeFile(path);
  if (!content.ok()) return content.status().WithContext("read MQTT.passwordFile " + path);
  login.password = text::TrimSpace(*content);
  if (login.password.empty())
    return InvalidArgumentError("MQTT.passwordFile " + path + " is empty");
  return login;
}

std::string MqttLoginsPath(std::string_view config_path, std::string_view token_file) {
  // This repeats the choice LoadServiceToken makes: a token from the variable means the token file
  // is not in use, so its directory does not count.
  const bool from_file =
      text::TrimSpace(Env("VLX_SERVICE_TOKEN")).empty() && !text::TrimSpace(token_file).empty();
  return files::Join({files::Dir(from_file ? token_file : config_path), "mqtt_logins"});
}

Result<std::map<std::string, std::string>> ParseMqttLogins(std::string_view content,
                                                           std::string_view path) {
  std::map<std::string, std::string> logins;
  auto valid_name = [](std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
      // isalnum is undefined for negative values, which bytes above 127 have where char is signed;
      // hence the cast.
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
        return false;
    }
    return true;
  };
  std::istringstream in{std::string(content)};
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    std::istringstream fields(line);
    std::string name, password, rest;
    // Extraction splits at white space, so a password cannot contain blanks. "a b c" leaves "c" in
    // rest and is refused; "a" leaves password empty and is refused too.
    fields >> name >> password >> rest;
    // Blank lines are skipped but already counted, so the line number in an error matches the
    // file.
    if (name.empty()) continue;
    if (!valid_name(name) || password.empty() || !rest.empty()) {
      return InvalidArgumentError(std::string(path) + ": line " + std::to_string(line_no) +
                                  " is not \"<name> <password>\"");
    }
    // When a name occurs twice, the later line wins.
    logins[name] = password;
  }
  return logins;
}

Result<MqttLogin> InstallationMqttLogin(const std::string& path, const std::string& program) {
  ACS_ASSIGN_OR_RETURN(std::string content, files::ReadWholeFile(path));
  // The whole file is parsed before the lookup, so a malformed line of another program fails this
  // one as well.
  ACS_ASSIGN_OR_RETURN(auto logins, ParseMqttLogins(content, path));
  auto it = logins.find(program);
  if (it == logins.end()) {
    return NotFoundError("no broker login for " + program + " in " + path +
                         " (svc_ctrl makes it at its start)");
  }
  return MqttLogin{program, it->second};
}

void DecodeBaseSections(yamlconf::Decoder& d, const YAML::Node& root, BaseSections* out) {
  YAML::Node section;
  if (d.Section(root, "MQTT", &section)) {
    d.Str(section, "location", &out->mqtt_location);
    d.Bool(section, "embedded", &out->mqtt_embedded);
    d.Str(section, "embeddedConfig", &out->mqtt_embedded_config);
    DecodeMqttTiming(d, section, &out->mqtt_timing);
    DecodeMqttLogin(d, section, &out->mqtt_login);
  }
  if (d.Section(root, "GATEWAY", &section)) d.Str(section, "baseUrl", &out->gateway_base_url);
  if (d.Section(root, "SVC_BACK", &section)) {
    d.Str(section, "serviceTokenFile", &out->service_token_file);
    YAML::Node combined;
    if (d.Section(section, "combined", &combined)) d.Str(combined, "addr", &out->back_listen_addr);
  }
}

Status FinishMQTT(const BaseSections& raw, BaseConfig* out) {
  out->mqtt_location = text::TrimSpace(raw.mqtt_location);
  out->mqtt_embedded = raw.mqtt_embedded;
  out->mqtt_timing = raw.mqtt_timing;
  // Tested after trimming, so a location of blanks counts as missing.
  if (out->mqtt_embedded && out->mqtt_location.empty()) {
    return InvalidArgumentError("MQTT.embedded requires MQTT.location");
  }
  out->mqtt_embedded_config = text::TrimSpace(raw.mqtt_embedded_config);
  if (out->mqtt_embedded_config.empty()) {
    out->mqtt_embedded_config = std::string(kDefaultEmbeddedBrokerConfig);
  }
  return Status::Ok();
}

Status FinishBase(const BaseSections& raw, const std::string& config_path, BaseConfig* out) {
  out->config_path = config_path;
  // The token comes first, so its error hides one in the broker login. After an error *out is
  // partly filled and must not be used.
  ACS_ASSIGN_OR_RETURN(out->service_token, LoadServiceToken(config_path, raw.service_token_file));
  ACS_ASSIGN_OR_RETURN(out->mqtt_login, ResolveMqttLogin(raw.mqtt_login, config_path));
  out->gateway_base_url = GatewayBaseURL(raw);
  return Status::Ok();
}

std::string GatewayBaseURL(const BaseSections& raw) {
  std::string url = TrimTrailingSlashes(text::TrimSpace(raw.gateway_base_url));
  if (!url.empty()) return url;
  const std::string addr = text::TrimSpace(raw.back_listen_addr);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and ":8080".
  const size_t colon = addr.rfind(':');
  if (addr.empty() || colon == std::string::npos) return "";
  std::string host = addr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "127.0.0.1";
  return "http://" + host + addr.substr(colon);
}

Status DecodeServiceFile(const std::string& path, BaseSections* raw,
                         const std::function<void(yamlconf::Decoder&, const YAML::Node&)>& own) {
  ACS_ASSIGN_OR_RETURN(YAML::Node root, yamlconf::LoadFile(path));
  yamlconf::Decoder d;
  if (d.Root(root)) {
    DecodeBaseSections(d, root, raw);
    if (own) own(d, root);
  }
  // Covers the shared sections and those read by own, since both use the same decoder.
  return d.status();
}

Result<BaseConfig> LoadBase(const std::string& config_path) {
  BaseSections raw;
  ACS_RETURN_IF_ERROR(DecodeServiceFile(config_path, &raw, nullptr));
  BaseConfig cfg;
  // Runs before FinishBase, so a broker setting error is reported before any token or password
  // file is opened.
  ACS_RETURN_IF_ERROR(FinishMQTT(raw, &cfg));
  ACS_RETURN_IF_ERROR(FinishBase(raw, config_path, &cfg));
  return cfg;
}

std::string ServiceTokenFile(std::string_view config_path, std::string_view configured_path) {
  std::string path = FirstNonEmpty({Env("VLX_SERVICE_TOKEN_FILE"), configured_path});
  if (!path.empty() && path.front() != '/') path = files::Join({files::Dir(config_path), path});
  return path;
}

Result<std::string> ReadServiceToken(const std::string& token_file) {
  std::string token = text::TrimSpace(Env("VLX_SERVICE_TOKEN"));
  if (!token.empty()) return token;
  if (text::TrimSpace(token_file).empty()) {
    return FailedPreconditionError("missing SVC_BACK.serviceTokenFile");
  }
  Result<std::string> content = files::ReadWholeFile(token_file);
  if (!content.ok()) {
    return content.status().WithContext("read SVC_BACK.serviceTokenFile " + token_file);
  }
  token = text::TrimSpace(*content);
  // A file of blanks is refused here, which keeps service_token non-empty after a successful load.
  if (token.empty()) {
    return FailedPreconditionError("SVC_BACK.serviceTokenFile " + token_file + " is empty");
  }
  return token;
}

Result<std::string> LoadServiceToken(std::string_view config_path,
                                     std::string_view configured_path) {
  // The empty path cannot cause the missing-file error, because ReadServiceToken looks at the same
  // variable first.
  if (!text::TrimSpace(Env("VLX_SERVICE_TOKEN")).empty()) return ReadServiceToken("");
  return ReadServiceToken(ServiceTokenFile(config_path, configured_path));
}

// The views may point into temporaries, such as Env's result in ServiceTokenFile. The returned
// string owns its text, so it outlives them.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = text::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace acs::fieldsvc
