// The standalone hardware API server: the hardware configuration API alone, over the hardware
// store, without sign-in, journal or other modules.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/signals.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwstart/hwstart.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permhooks/permhooks.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"
#include "svc_back/internal/standalone/programs.h"
#include "svc_back/internal/standalone/standalone.h"

namespace acs::standalone {

int ServeHardware(const Begun& begun, SignalContext& signals) {
  const Options& opts = begun.opts;
  const config::Config& cfg = begun.cfg;

  std::shared_ptr<db::Store> hw_db = begun.store;
  Result<std::string> serial = hwstart::SeedHardwareStore(*hw_db, cfg);
  if (!serial.ok()) return Fatal(serial.status().message());

  std::shared_ptr<mqtt::Client> mqtt_client =
      DialBroker(cfg, opts.config_path, kHardwareProgram.options.program, "svc_back_" + *serial,
                 "MQTT disabled: ");

  hwstart::HardwareServer hw;
  hwstart::BuildHardwareServer(
      {hw_db, opts.db_path, opts.migrations_dir, *serial, mqtt_client, cfg.data_dir + "/firmware"},
      cfg, &hw);

  // The permissions beside the hardware store: its data changes raise the permission version and
  // clean stale pass links as tolm-server's do. The permissions server or tolm-server owns that
  // store's schema: no migration runs here, and without the store there is nothing to keep.
  std::shared_ptr<db::Store> perm_db;
  std::unique_ptr<permapi::Server> perm;
  const std::string perm_path = runtimepaths::DB(cfg.data_dir, "permissions");
  if (std::error_code ec; std::filesystem::exists(perm_path, ec)) {
    Result<std::shared_ptr<db::Store>> opened = db::Store::Open(perm_path);
    if (!opened.ok()) return Fatal(opened.status().message());
    perm_db = *opened;
    perm = std::make_unique<permapi::Server>(permapi::Store{perm_db, hw_db}, perm_path, "", *serial,
                                             mqtt_client);
    permhooks::WireHardwareHooks(*hw.server, perm_db, *perm);
  } else {
    Logf("permissions store %s absent: hardware changes raise no permission version",
         perm_path.c_str());
  }

  // The OSDP configuration slice carries the readers' secure-channel keys: it is the field
  // services' alone, on loopback too.
  const int rc = ServeModule(begun,
                             {"/api/hw",
                              hw.server->Handler(),
                              "HW config server",
                              *serial,
                              {"/api/hw/api/v1/osdp/config"}},
                             mqtt_client, signals);
  hw.video.reset();
  hw.server.reset();
  perm.reset();
  if (perm_db) perm_db->Close();
  hw_db->Close();
  return rc;
}

}  // namespace acs::standalone
