/*
 * Starts and serves the two programs along one path. RunProgram takes a Program row, has Begin
 * turn the command line into an opened, migrated store, and hands the result to the row's `serve`
 * function. That function is expected to come back through DialBroker for its MQTT client and
 * through ServeModule for the request chain. A failure on the way is logged and becomes an exit
 * status, except a broker failure, which leaves the server running without a client.
 */
#include "svc_back/internal/standalone/programs.h"

#include <chrono>

#include "common/fieldsvc/config.h"
#include "common/fieldsvc/mqtt.h"
#include "common/files/paths.h"
#include "common/log/log.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"

namespace acs::standalone {

// The strings fill OptionSpec by position, so two swapped ones still compile. "config" names both
// the store file and the migrations, through runtimepaths.
const Program kHardwareProgram{
    {"tolm-server-hw-bin", "VLX_CONFIG_DB_PATH", "hw config sqlite path",
     "VLX_CONFIG_MIGRATIONS_DIR", "hw migrations dir", "VLX_REST_ADDR", "127.0.0.1:8090"},
    "config",
    ServeHardware};
const Program kPermissionsProgram{
    {"tolm-server-perm-bin", "VLX_PERM_DB_PATH", "permissions sqlite path",
     "VLX_PERM_MIGRATIONS_DIR", "permissions migrations dir", "VLX_PERM_REST_ADDR",
     "127.0.0.1:8092"},
    "permissions",
    ServePermissions};

namespace {

// The start shared by both programs; empty when the program ends here, with `*exit_code` set.
std::optional<Begun> Begin(const Program& program, int argc, char** argv, int* exit_code) {
  const char* store = program.store;
  Begun b;
  // Options are parsed before anything touches the disk, so "-h" and a bad option end here even
  // where no configuration file exists.
  switch (ParseOptions(program.options, argc, argv, &b.opts)) {
    case ParseOutcome::kOk: break;
    case ParseOutcome::kHelp: *exit_code = 0; return std::nullopt;
    case ParseOutcome::kError: *exit_code = 2; return std::nullopt;
  }
  *exit_code = 1;
  Result<config::Config> cfg = config::Load(b.opts.config_path);
  if (!cfg.ok()) {
    LogLine(cfg.status().message());
    return std::nullopt;
  }
  b.cfg = std::move(cfg).value();
  Result<std::string> root = runtimepaths::BundleRoot();
  if (!root.ok()) {
    LogLine(root.status().message());
    return std::nullopt;
  }
  // The folder is made before the store is opened, because SQLite creates a missing file but not a
  // missing directory.
  if (Status st = MakeDirs(b.cfg.data_dir + "/db"); !st.ok()) {
    LogLine(st.message());
    return std::nullopt;
  }
  // Empty here means that neither the option nor its environment variable gave a value.
  if (b.opts.db_path.empty()) b.opts.db_path = runtimepaths::DB(b.cfg.data_dir, store);
  if (b.opts.migrations_dir.empty()) b.opts.migrations_dir = runtimepaths::Migration(*root, store);
  Result<std::shared_ptr<db::Store>> opened =
      db::OpenAndMigrate(b.opts.db_path, b.opts.migrations_dir);
  if (!opened.ok()) {
    LogLine(opened.status().message());
    return std::nullopt;
  }
  b.store = *opened;
  *exit_code = 0;
  return b;
}

}  // namespace

int RunProgram(const Program& program, int argc, char** argv) {
  // Threads inherit the signal mask of the thread that starts them, so this must stay ahead of
  // Begin and `serve`.
  SignalContext signals;
  int exit_code = 0;
  std::optional<Begun> begun = Begin(program, argc, argv, &exit_code);
  if (!begun) return exit_code;
  return program.serve(*begun, signals);
}

int Fatal(const std::string& message) {
  LogLine(message);
  return 1;
}

int ServeModule(const Begun& b, ModuleSpec spec, const std::shared_ptr<mqtt::Client>& client,
                SignalContext& signals) {
  // The chain is built from the inside out: a request meets Guard first, then the token-only
  // paths, then TopLevel. The token-only paths are therefore compared with the prefix still on, as
  // in "/api/hw/api/v1/osdp/config".
  http::Handler handler = TopLevel(spec.prefix, std::move(spec.module));
  for (const std::string& path : spec.token_only_paths) {
    handler = RequireServiceTokenOn(b.cfg.service_token, path, std::move(handler));
  }
  handler = Guard(b.cfg, b.opts.addr, std::move(handler));
  const int rc = Serve({b.opts.addr, spec.what, spec.serial}, std::move(handler), signals);
  // `client` is null when DialBroker gave none. It is disconnected only after Serve has returned.
  if (client) client->Disconnect();
  return rc;
}

http::Handler Guard(const config::Config& cfg, const std::string& addr, http::Handler handler) {
  http::Handler inner;
  if (IsLoopbackAddr(addr)) {
    inner = RequireServiceTokenForWrites(cfg.service_token, std::move(handler));
  } else {
    Logf("listening beyond loopback (%s): every request but /health needs the service token",
         addr.c_str());
    inner = RequireServiceToken(cfg.service_token, std::move(handler));
  }
  // BrowserRules is outermost, so a request under a refused Host gets 403 before the token gate is
  // asked, "/health" included.
  return BrowserRules(cfg.service_token, addr, cfg.allowed_hosts, std::move(inner));
}

std::shared_ptr<mqtt::Client> DialBroker(const config::Config& cfg, const std::string& config_path,
                                         const std::string& program, const std::string& client_id,
                                         const std::string& disabled_prefix) {
  if (cfg.mqtt_location.empty()) return nullptr;
  mqtt::DialOptions dial;
  dial.address = cfg.mqtt_location;
  dial.client_id = client_id;
  dial.keep_alive = std::chrono::seconds(30);
  fieldsvc::ApplyMqttTiming(cfg.mqtt_timing, &dial);
  fieldsvc::MqttLogin login = cfg.mqtt_login;
  // A configured user name wins; the installation's logins file is read only when there is none
  // and the broker is the embedded one.
  if (login.username.empty() && cfg.mqtt_embedded) {
    // The embedded broker refuses anonymous clients: this server signs in with its own login.
    Result<std::string> abs = files::Absolute(config_path);
    Result<fieldsvc::MqttLogin> own =
        abs.ok() ? fieldsvc::InstallationMqttLogin(
                       fieldsvc::MqttLoginsPath(*abs, cfg.service_token_file), program)
                 : Result<fieldsvc::MqttLogin>(abs.status());
    // On failure `login` stays as configured, without a user name, and dialling still goes on.
    if (own.ok()) {
      login = *own;
    } else {
      Logf("error: %s broker login: %s; data changes cannot be published", program.c_str(),
           own.status().message().c_str());
    }
  }
  fieldsvc::ApplyMqttLogin(login, &dial);
  dial.keep_trying = true;
  Result<std::shared_ptr<mqtt::Client>> c = mqtt::Dial(dial);
  if (!c.ok()) {
    LogLine(disabled_prefix + c.status().message());
    return nullptr;
  }
  return *c;
}

}  // namespace acs::standalone
