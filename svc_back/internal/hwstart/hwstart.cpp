#include "svc_back/internal/hwstart/hwstart.h"

#include <utility>
#include <vector>

#include "common/log/log.h"
#include "svc_back/internal/buildinfo/buildinfo.h"
#include "svc_back/internal/controllerserial/controllerserial.h"
#include "svc_back/internal/hwapi/accessobjects/routes.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/store.h"
#include "svc_back/internal/video/store.h"

namespace acs::hwstart {

Result<std::string> SeedHardwareStore(db::Store& hw_db, const config::Config& cfg) {
  // The controller serial, made once and kept in the hardware store.
  Result<std::string> serial = controllerserial::EnsureControllerSerial(hw_db);
  if (!serial.ok()) return serial.status();
  // The master controller record of this installation, under its serial.
  ACS_RETURN_IF_ERROR(hwapi::UpsertMasterController(hw_db, *serial));
  // The vendors and models of the configuration.
  std::vector<hwapi::VendorSeed> seeds;
  for (const config::Vendor& v : cfg.vendors) {
    hwapi::VendorSeed seed{v.vendor_code, v.vendor_name, {}};
    for (const config::VendorModel& m : v.models) seed.models.push_back({m.model, m.model_name});
    seeds.push_back(std::move(seed));
  }
  if (Status st = hwapi::UpsertVendorsFromConfig(hw_db, seeds); !st.ok()) {
    Logf("VENDORS upsert failed: %s", st.message().c_str());
  }
  // The built-in access-object types.
  ACS_RETURN_IF_ERROR(hwapi::accessobjects::EnsureAccessObjectTypes(hw_db));
  return serial;
}

void BuildHardwareServer(const HardwareServerOptions& opts, const config::Config& cfg,
                         HardwareServer* out) {
  HardwareServer& hw = *out;
  hw.server = std::make_unique<hwapi::Server>(opts.db, opts.db_path, opts.migrations_dir,
                                              opts.controller_serial, opts.mqtt);
  hw.server->SetDiscoverInstanceID(cfg.discover_instance_id);
  hw.server->SetFirmwareDir(opts.firmware_dir);
  const buildinfo::Info build = buildinfo::Current();
  hw.server->SetBuildInfo(build.build_version, build.git_sha);
  hwapi::accessobjects::Register(*hw.server);
  // The video service integration: the configured base URL as the first default, the routes
  // under "/api/v1/video-service" and the camera poller.
  if (Status st = video::UpsertDefault(*opts.db, cfg.vms_base_url); !st.ok()) {
    Logf("video service default upsert failed: %s", st.message().c_str());
  }
  hw.video = std::make_unique<video::Service>(*hw.server);
  hw.video->Register();
  hw.video->StartPoller();
  hw.server->StartMQTT();
}

}  // namespace acs::hwstart
