// Browser tests of the installation and upkeep pages of the operators' web application: the
// scripts of webapp_install_e2e.mjs in Debian's headless chromium against the whole installation
// (svc_ctrl with its broker, the real tolm-server, svc_behavior and svc_osdp, osdp-sim as the
// readers of the line), on loopback.
//
//   - equipment: a line and a reader added from the pages come online; a bus scan finds the
//     reader the configuration lacks and the page takes it in; a firmware image uploaded to the
//     store is written to the reader with its progress and verdict; the OSDP service restarted
//     from the page goes away and comes back; the status thresholds and appearance settings are
//     stored from the services page.
//   - adapters: two simulated line adapters found by a scan from the page, one checked and adopted
//     with a static address and TCP port, the other adopted in a batch, each with the address it
//     answers at; a line on the adopted adapter brings its reader online.
//   - system: a secret for the backup password, a backup run from the page and restored, the page
//     coming back after the restart with the restored configuration; a self-signed certificate
//     made from the page and the page loaded over HTTPS, a refused pair shown in the back end's
//     words; the video service's address with its user information masked, its camera and an
//     access object's recording.
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/free_port.h"
#include "svc_back/internal/video/standin/standin.h"
#include "tests/support/adapter_sim_process.h"
#include "tests/support/browser_script.h"
#include "tests/support/browser_test.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::BrowserRun;
using testing::BrowserScript;
using testing::MainRoad;

using WebappInstallBrowserTest = testing::BrowserTest;

TEST_F(WebappInstallBrowserTest, LinesDevicesScanFirmwareAndServicesFromThePages) {
  testing::MainRoadOptions o;
  // The reader the operator adds (quick to restart after a firmware activation), one on address 2
  // that only the scan finds, and one on address 3 set to another speed than the line's.
  o.sim_args = {"--pty",         "--device", "0,restartms=1500",        "--device",
                "2,serial=8194", "--device", "3,serial=8195,baud=19200"};
  auto road = MainRoad::Start(o);
  ASSERT_TRUE(road.ok()) << road.status().message();
  MainRoad& r = **road;

  BrowserRun run = BrowserScript::Run(
      {.script = "webapp_install_e2e.mjs",
       .args = {"--phase", "equipment", "--url", r.ctrl().base_url(), "--login", "admin",
                "--password", MainRoad::kOperatorPassword, "--port", r.sim().Endpoint()},
       .limit = std::chrono::minutes(6)});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- the installation ----\n" << r.Logs();
}

TEST_F(WebappInstallBrowserTest, BackupRestoreHttpsAndVideoFromThePages) {
  video::standin::Served vms({"cam1"});
  testing::MainRoadOptions o;
  o.supervisor.extra_yaml = "SVC_VMS:\n  baseUrl: \"" + vms.BaseURL() + "/\"\n";
  auto road = MainRoad::Start(o);
  ASSERT_TRUE(road.ok()) << road.status().message();
  MainRoad& r = **road;
  ASSERT_TRUE(r.Configure().ok()) << r.Logs();
  // The door's video journal names the camera.
  auto feature =
      r.Hw("PUT", "/access-objects/" + std::to_string(r.door()) + "/features/videoJournal",
           Json{{"enabled", true},
                {"config", {{"cameras", Json::array({Json{{"cameraId", "cam1"}}})}}}});
  ASSERT_EQ(feature.status, 200) << feature.text;
  auto https = testing::PickFreePort();
  ASSERT_TRUE(https.ok());

  BrowserRun run = BrowserScript::Run(
      {.script = "webapp_install_e2e.mjs",
       .args = {"--phase", "system", "--url", r.ctrl().base_url(), "--login", "admin", "--password",
                MainRoad::kOperatorPassword, "--https", "127.0.0.1:" + std::to_string(*https),
                "--video", vms.BaseURL(), "--door", std::to_string(r.door())},
       .limit = std::chrono::minutes(6)});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- the installation ----\n" << r.Logs();
}

TEST_F(WebappInstallBrowserTest, AdapterDiscoveryAndALineOnTheAdoptedAdapterFromThePages) {
  auto adapters = testing::AdapterSimProcess::Create("br.kw.3210");
  ASSERT_TRUE(adapters.ok()) << adapters.status().message();
  testing::MainRoadOptions o;
  o.sim_args = {"--tcp", "0", "--device", "0"};
  o.supervisor.real_programs = {"svc_discover"};
  o.supervisor.extra_yaml = (*adapters)->SupervisorYaml();
  auto road = MainRoad::Start(o);
  ASSERT_TRUE(road.ok()) << road.status().message();
  MainRoad& r = **road;
  // Two adapters on the loopback network; the second one bridges to the simulated reader.
  const std::string at = std::to_string(testing::AdapterSimProcess::kATPort);
  ASSERT_TRUE((*adapters)
                  ->Run({"ip=127.0.0.80,mac=02:00:00:00:00:80,serial=SN80,port=" + at,
                         "ip=127.0.0.81,mac=02:00:00:00:00:81,serial=SN81,port=" + at +
                             ",bridge=127.0.0.1:" + r.sim().Endpoint()})
                  .ok());
  auto tcp = testing::PickFreePort();
  ASSERT_TRUE(tcp.ok());

  BrowserRun run =
      BrowserScript::Run({.script = "webapp_install_e2e.mjs",
                          .args = {"--phase", "adapters", "--url", r.ctrl().base_url(), "--login",
                                   "admin", "--password", MainRoad::kOperatorPassword, "--at-port",
                                   at, "--tcp-port", std::to_string(*tcp)}});
  EXPECT_EQ(run.status, 0) << run.transcript << "\n---- adapters ----\n"
                           << (*adapters)->Log() << "\n---- the installation ----\n"
                           << r.Logs();
}

}  // namespace
}  // namespace acs
