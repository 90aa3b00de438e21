// hwstart: the hardware side of a start, the same in every program that serves the hardware API
// (tolm-server and the standalone hardware server), so that both hold the same built-in data and
// serve the same routes from the same store.
//
// Both functions run on the start-up thread, before anything serves.
#pragma once

#include <memory>
#include <string>

#include "common/mqtt/mqtt.h"
#include "common/status/status.h"
#include "svc_back/internal/config/config.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/video/service.h"

namespace acs::hwstart {

// What the hardware store holds before any other store opens or any module uses it: the
// controller serial (made once and kept), the master controller record under it, the vendors and
// models of `cfg` (a failure is logged as "VENDORS upsert failed: ..." and the start goes on) and
// the built-in access-object types. Returns the controller serial; the first other failure stops
// the start with its own text.
Result<std::string> SeedHardwareStore(db::Store& hw_db, const config::Config& cfg);

// The hardware server and the video service integration on it. The video service goes first
// (members end in reverse order): it is built over the server.
struct HardwareServer {
  std::unique_ptr<hwapi::Server> server;
  std::unique_ptr<video::Service> video;
};

// Where the hardware server's store lies and whom it talks to.
struct HardwareServerOptions {
  std::shared_ptr<db::Store> db;
  std::string db_path;
  std::string migrations_dir;
  std::string controller_serial;
  std::shared_ptr<mqtt::Client> mqtt;  // null: no MQTT
  std::string firmware_dir;
};

// Builds the hardware server with the discovery instance of `cfg`, the firmware folder and the
// build information, its access-object routes, the video service integration (the configured base
// URL as the first default, a failure logged as "video service default upsert failed: ...", its
// routes and its camera poller started), and starts its MQTT bridge (nothing without a client).
// Its hooks into other modules are left to the caller. Built in place in `*out` (empty before),
// where the parts stay from the moment they start.
void BuildHardwareServer(const HardwareServerOptions& opts, const config::Config& cfg,
                         HardwareServer* out);

}  // namespace acs::hwstart
