// The standalone permissions API server: the permissions API alone, over the permissions store,
// without sign-in, journal or periodic tasks. The hardware store is opened to read the controller
// serial (made there when there is none) and the access objects.
#include <memory>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/signals.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/controllerserial/controllerserial.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"
#include "svc_back/internal/standalone/programs.h"
#include "svc_back/internal/standalone/standalone.h"

namespace acs::standalone {

int ServePermissions(const Begun& begun, SignalContext& signals) {
  permapi::KeepFreedMemoryForReuse();
  const Options& opts = begun.opts;
  const config::Config& cfg = begun.cfg;

  std::shared_ptr<db::Store> perm_db = begun.store;
  // The hardware store is always the data directory's config.sqlite, and no migration runs on it
  // here: the hardware server or tolm-server owns its schema.
  Result<std::shared_ptr<db::Store>> hw_store =
      db::Store::Open(runtimepaths::DB(cfg.data_dir, "config"));
  if (!hw_store.ok()) return Fatal(hw_store.status().message());
  std::shared_ptr<db::Store> hw_db = *hw_store;
  Result<std::string> serial = controllerserial::EnsureControllerSerial(*hw_db);
  if (!serial.ok()) return Fatal(serial.status().message());

  std::shared_ptr<mqtt::Client> mqtt_client =
      DialBroker(cfg, opts.config_path, kPermissionsProgram.options.program,
                 "svc_back_perm_" + *serial, "permapi: MQTT disabled: ");

  const buildinfo::Info build = buildinfo::Current();
  auto perm = std::make_unique<permapi::Server>(permapi::Store{perm_db, hw_db}, opts.db_path,
                                                opts.migrations_dir, *serial, mqtt_client);
  perm->SetBuildInfo(build.build_version, build.git_sha);
  perm->SetPinHashing(cfg.password_hashing);

  const int rc =
      ServeModule(begun, {"/api/perm", perm->Handler(), "Permissions server", *serial, {}},
                  mqtt_client, signals);
  perm.reset();
  hw_db->Close();
  perm_db->Close();
  return rc;
}

}  // namespace acs::standalone
