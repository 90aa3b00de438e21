// The standalone hardware API server: the hardware configuration API alone, over the hardware
// store, without sign-in, journal or other modules.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fieldsvc/mqtt.h"
#include "common/log/log.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/signals.h"
#include "common/text/text.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/controllerserial/controllerserial.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permhooks/permhooks.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"
#include "svc_back/internal/standalone/programs.h"
#include "svc_back/internal/standalone/standalone.h"
#include "svc_back/internal/video/service.h"

namespace acs::hwapi {
int RunStandalone(int argc, char** argv) {
  SignalContext signals;

  int exit_code = 0;
  std::optional<standalone::Begun> begun =
      standalone::Begin({"tolm-server-hw-bin", "VLX_CONFIG_DB_PATH", "hw config sqlite path",
                         "VLX_CONFIG_MIGRATIONS_DIR", "hw migrations dir", "VLX_REST_ADDR",
                         standalone::kHardwareDefaultAddr},
                        "config", argc, argv, &exit_code);
  if (!begun) return exit_code;
  const standalone::Options& opts = begun->opts;
  const config::Config& cfg = begun->cfg;

  std::shared_ptr<db::Store> hw_db = begun->store;
  Result<std::string> serial = controllerserial::EnsureControllerSerial(*hw_db);
  if (!serial.ok()) return standalone::Fatal(serial.status().message());
  if (Status st = UpsertMasterController(*hw_db, *serial); !st.ok())
    return standalone::Fatal(st.message());
  {
    std::vector<VendorSeed> seeds;
    for (const config::Vendor& v : cfg.vendors) {
      VendorSeed seed{v.vendor_code, v.vendor_name, {}};
      for (const config::VendorModel& m : v.models) seed.models.push_back({m.model, m.model_name});
      seeds.push_back(std::move(seed));
    }
    if (Status st = UpsertVendorsFromConfig(*hw_db, seeds); !st.ok()) {
      Logf("VENDORS upsert failed: %s", st.message().c_str());
    }
  }
  if (Status st = accessobjects::EnsureAccessObjectTypes(*hw_db); !st.ok())
    return standalone::Fatal(st.message());

  std::shared_ptr<mqtt::Client> mqtt_client = standalone::DialBroker(
      cfg, opts.config_path, "tolm-server-hw-bin", "svc_back_" + *serial, "MQTT disabled: ");

  const buildinfo::Info build = buildinfo::Current();
  auto hw =
      std::make_unique<Server>(hw_db, opts.db_path, opts.migrations_dir, *serial, mqtt_client);
  hw->SetDiscoverInstanceID(cfg.discover_instance_id);
  hw->SetFirmwareDir(cfg.data_dir + "/firmware");
  hw->SetBuildInfo(build.build_version, build.git_sha);
  accessobjects::Register(*hw);
  // The video service integration: the configured base URL as the first default, its routes and
  // the camera poller.
  if (Status st = video::UpsertDefault(*hw_db, cfg.vms_base_url); !st.ok()) {
    Logf("video service default upsert failed: %s", st.message().c_str());
  }
  auto video_service = std::make_unique<video::Service>(*hw);
  video_service->Register();
  video_service->StartPoller();
  hw->StartMQTT();

  // The permissions beside the hardware store: its data changes raise the permission version and
  // clean stale pass links as tolm-server's do. The permissions server or tolm-server owns that
  // store's schema: no migration runs here, and without the store there is nothing to keep.
  std::shared_ptr<db::Store> perm_db;
  std::unique_ptr<permapi::Server> perm;
  const std::string perm_path = runtimepaths::DB(cfg.data_dir, "permissions");
  if (std::error_code ec; std::filesystem::exists(perm_path, ec)) {
    Result<std::shared_ptr<db::Store>> opened = db::Store::Open(perm_path);
    if (!opened.ok()) return standalone::Fatal(opened.status().message());
    perm_db = *opened;
    perm = std::make_unique<permapi::Server>(permapi::Store{perm_db, hw_db}, perm_path, "", *serial,
                                             mqtt_client);
    permhooks::WireHardwareHooks(*hw, perm_db, *perm);
  } else {
    Logf("permissions store %s absent: hardware changes raise no permission version",
         perm_path.c_str());
  }

  // The OSDP configuration slice carries the readers' secure-channel keys: it is the field
  // services' alone, on loopback too.
  http::Handler handler = standalone::Guard(
      cfg, opts.addr,
      standalone::RequireServiceTokenOn(cfg.service_token, "/api/hw/api/v1/osdp/config",
                                        standalone::TopLevel("/api/hw", hw->Handler())));
  const int rc =
      standalone::Serve({opts.addr, "HW config server", *serial}, std::move(handler), signals);
  if (mqtt_client) mqtt_client->Disconnect();
  video_service.reset();
  hw.reset();
  perm.reset();
  if (perm_db) perm_db->Close();
  hw_db->Close();
  return rc;
}

}  // namespace acs::hwapi
