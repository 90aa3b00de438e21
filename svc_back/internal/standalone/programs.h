// The two standalone API servers: their start (each program's main only calls RunProgram) and what
// they share beyond the generic helpers of standalone.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/response.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/signals.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/standalone/standalone.h"

namespace acs::standalone {

// What the start shared by both programs gives the rest: the options (the store file and
// migrations filled in where they were left empty), the configuration, and the program's store,
// opened and migrated.
struct Begun {
  Options opts;
  config::Config cfg;
  std::shared_ptr<db::Store> store;
};
// The rest of one program: builds its module over `b` and serves it (ServeModule) until the stop
// signal; gives the exit status.
using ServeFn = int (*)(const Begun& b, SignalContext& signals);

// The rest of tolm-server-hw-bin: the hardware configuration API over the hardware store.
int ServeHardware(const Begun& b, SignalContext& signals);
// The rest of tolm-server-perm-bin: the permissions API over the permissions store, reading the
// hardware store's access objects and controller serial.
int ServePermissions(const Begun& b, SignalContext& signals);

// One of the two programs: how its options are named, which store it serves ("config",
// "permissions": the store's file and migrations where the options leave them empty), and the
// rest of its start.
struct Program {
  OptionSpec options;
  const char* store;
  ServeFn serve;
};
// tolm-server-hw-bin on 127.0.0.1:8090 over the hardware store.
extern const Program kHardwareProgram;
// tolm-server-perm-bin on 127.0.0.1:8092 over the permissions store.
extern const Program kPermissionsProgram;

// Runs `program` (each program's main only calls this): blocks the stop signals before any other
// thread starts, then the start shared by both programs (the options, the configuration file, the
// installation root, the data directory's "db" folder (mode 0750), the program's store file and
// migrations where the options leave them empty, that store opened and migrated), then its
// `serve`. The exit status: 0 after "-h" or an orderly stop, 2 after a bad option (the usage
// printed), 1 after a failure (logged).
int RunProgram(const Program& program, int argc, char** argv);

// Logs `message` and gives the exit status of a failed start, 1.
int Fatal(const std::string& message);

// What a program serves: `module` under `prefix` ("/api/hw"), with `what` and the controller
// serial in the listening line, and the paths below `prefix` that ask the service token on every
// address (RequireServiceTokenOn), for what no local caller may read without it.
struct ModuleSpec {
  std::string prefix;
  http::Handler module;
  std::string what;
  std::string serial;
  std::vector<std::string> token_only_paths;
};
// Serves `spec` on the listen address of `b` (Guard, the token-only paths, TopLevel, Serve) until
// the stop signal, then disconnects `client`. Returns Serve's exit status.
int ServeModule(const Begun& b, ModuleSpec spec, const std::shared_ptr<mqtt::Client>& client,
                SignalContext& signals);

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
