// The two standalone API servers' entry points (each program's main only calls one) and what they
// share beyond the generic helpers of standalone.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/http/response.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/signals.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/standalone/standalone.h"

namespace acs::hwapi {
// tolm-server-hw-bin: the hardware configuration API over the hardware store.
int RunStandalone(int argc, char** argv);
}  // namespace acs::hwapi

namespace acs::permapi {
// tolm-server-perm-bin: the permissions API over the permissions store, reading the hardware
// store's access objects and controller serial.
int RunStandalone(int argc, char** argv);
}  // namespace acs::permapi

namespace acs::standalone {

inline constexpr const char* kHardwareDefaultAddr = "127.0.0.1:8090";
inline constexpr const char* kPermissionsDefaultAddr = "127.0.0.1:8092";

// The start shared by both programs: the options, the configuration file, the installation root,
// the data directory's "db" folder (mode 0750), and the module's store file and migrations where
// the options leave them empty (`store` names them: "config", "permissions"), then that store
// opened and migrated.
struct Begun {
  Options opts;
  config::Config cfg;
  std::shared_ptr<db::Store> store;  // the module's store, opened and migrated
};
// Empty when the program ends here, with `*exit_code` set: 0 after "-h", 2 after a bad option
// (the usage printed), 1 after a failure (logged).
std::optional<Begun> Begin(const OptionSpec& spec, const char* store, int argc, char** argv,
                           int* exit_code);

// Logs `message` and gives the exit status of a failed start, 1.
int Fatal(const std::string& message);

// Serves `module` under `prefix` ("/api/hw") on the listen address of `b` (Guard, TopLevel, Serve
// with `what` and `serial` in its log line) until the stop signal, then disconnects `client`.
// Returns Serve's exit status.
int ServeModule(const Begun& b, const std::string& prefix, http::Handler module,
                const std::string& what, const std::string& serial,
                const std::shared_ptr<mqtt::Client>& client, SignalContext& signals);

// `handler` behind the service token of `cfg` (which the configuration loader has made sure
// exists): on a loopback address for every state-changing request, on any other for every request
// but "/health"; and behind BrowserRules (Host, body type, Origin) on every address.
http::Handler Guard(const config::Config& cfg, const std::string& addr, http::Handler handler);

// The MQTT client of `cfg` with `client_id` and a 30 s keep-alive, dialling in the background
// while the broker is down; null without MQTT.location, or when no client can be made (then
// `disabled_prefix` and the reason are logged). It signs in as configured (VLX_MQTT_USERNAME,
// MQTT.username); without that, under svc_ctrl's embedded broker (MQTT.embedded), with the login
// svc_ctrl made for `program` in the installation's logins file (fieldsvc::MqttLoginsPath of
// `config_path`), a missing login logged as an error.
std::shared_ptr<mqtt::Client> DialBroker(const config::Config& cfg, const std::string& config_path,
                                         const std::string& program, const std::string& client_id,
                                         const std::string& disabled_prefix);

}  // namespace acs::standalone
