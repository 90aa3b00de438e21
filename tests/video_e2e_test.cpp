// The video service through the whole installation: svc_ctrl with tolm-server, svc_behavior and
// svc_osdp, the simulator as the door's reader and I/O module, and the stand-in video service as
// the site's video service. A card at the reader of a door that asks for snapshots yields the
// door decision and, through the behaviour service and the back end, the snapshot journaled with
// the door and its camera; a cabinet that records its sessions has its camera recording while a
// session lasts, both ends journaled.
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "svc_back/internal/video/standin/standin.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

TEST(VideoE2E, ACardAtASnapshotDoorJournalsItsSnapshot) {
  video::standin::Served vms({"cam1"});
  testing::MainRoadOptions o;
  o.door_props = Json{{"cameraId", "cam1"}, {"snapshotOnAccessAttempt", "yes"}};
  o.supervisor.extra_yaml = "SVC_VMS:\n  baseUrl: \"" + vms.BaseURL() + "/\"\n";
  auto started = MainRoad::Start(o);
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<MainRoad> road = std::move(*started);
  ASSERT_TRUE(road->Configure().ok());
  // The back end finds the door's camera in its video journal.
  auto feature =
      road->Hw("PUT", "/access-objects/" + std::to_string(road->door()) + "/features/videoJournal",
               Json{{"enabled", true},
                    {"config", {{"cameras", Json::array({Json{{"cameraId", "cam1"}}})}}}});
  ASSERT_EQ(feature.status, 200) << feature.text;
  Status ready = road->Ready();
  ASSERT_TRUE(ready.ok()) << ready.message();
  // The configured address became the stored one.
  auto settings = road->Op("GET", "/api/hw/api/v1/video-service");
  ASSERT_EQ(settings.status, 200) << settings.text;
  EXPECT_EQ(settings.body["baseUrl"], vms.BaseURL());
  EXPECT_EQ(settings.body["status"]["restReachable"], true);

  auto granted = [&](const Json& m) {
    return m["payload"]["result"] == "granted" &&
           m["payload"]["details"].value("cardCode", "") == MainRoad::kCard;
  };
  ASSERT_TRUE(road->PresentCard(MainRoad::kCard).ok());
  ASSERT_EQ(road->inbox().Wait(road->AccessEventsTopic(), 1, granted, 15s).size(), 1u)
      << road->ctrl().ReadLog();

  Json events;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto r =
            road->Op("GET", "/api/journal/api/v1/journal/events?typeCode=access.snapshot_captured");
        events = r.body;
        return r.status == 200 && r.body.contains("items") && !r.body["items"].empty();
      },
      20s))
      << json::Write(events) << "\n"
      << road->ctrl().ReadLog();
  const Json& ev = events["items"][0];
  EXPECT_EQ(ev["context"]["cameraId"], "cam1");
  EXPECT_EQ(ev["context"]["accessObjectId"], road->door());
  EXPECT_EQ(ev["context"]["byteSize"], static_cast<int64_t>(video::standin::TinyPNG().size()));
  EXPECT_GE(vms.standin().Count("GET /api/Arch/snapshot"), 1u);
}

// A cabinet that records its access sessions: the card opens it, the door opens (the session
// starts and recording goes on), the door closes (the session ends and recording goes off).
TEST(VideoE2E, ACabinetSessionRecordsWhileItLasts) {
  video::standin::Served vms({"cam1"});
  testing::MainRoadOptions o;
  o.door_type = "cabinet";
  o.door_props = Json{{"cameraId", "cam1"}, {"recordAccessSession", "yes"}};
  o.supervisor.extra_yaml = "SVC_VMS:\n  baseUrl: \"" + vms.BaseURL() + "\"\n";
  auto started = MainRoad::Start(o);
  ASSERT_TRUE(started.ok()) << started.status().message();
  std::unique_ptr<MainRoad> road = std::move(*started);
  Status configured = road->Configure();
  ASSERT_TRUE(configured.ok()) << configured.message();
  auto feature =
      road->Hw("PUT", "/access-objects/" + std::to_string(road->door()) + "/features/videoJournal",
               Json{{"enabled", true},
                    {"config", {{"cameras", Json::array({Json{{"cameraId", "cam1"}}})}}}});
  ASSERT_EQ(feature.status, 200) << feature.text;
  Status ready = road->Ready();
  ASSERT_TRUE(ready.ok()) << ready.message();

  auto events = [&](const std::string& type) {
    auto r = road->Op("GET", "/api/journal/api/v1/journal/events?typeCode=" + type);
    return r.status == 200 && r.body.contains("items") ? r.body["items"] : Json::array();
  };
  // The cabinet's contact reads closed while its input is on.
  ASSERT_TRUE(road->SetDoorOpen(true).ok());
  ASSERT_TRUE(road->PresentCard(MainRoad::kCard).ok());
  auto granted = [&](const Json& m) { return m["payload"]["result"] == "granted"; };
  ASSERT_EQ(road->inbox().Wait(road->AccessEventsTopic(), 1, granted, 15s).size(), 1u)
      << road->ctrl().ReadLog();
  ASSERT_TRUE(road->SetDoorOpen(false).ok());
  ASSERT_TRUE(WaitUntil([&] { return !events("access.recording_started").empty(); }, 20s))
      << road->ctrl().ReadLog();
  EXPECT_EQ(vms.standin().CameraState("cam1")["recording"], true);
  Json start = events("access.recording_started")[0];
  EXPECT_EQ(start["context"]["accessObjectId"], road->door());
  ASSERT_TRUE(road->SetDoorOpen(true).ok());
  ASSERT_TRUE(WaitUntil([&] { return !events("access.recording_stopped").empty(); }, 20s))
      << road->ctrl().ReadLog();
  EXPECT_EQ(vms.standin().CameraState("cam1")["recording"], false);
  EXPECT_EQ(events("access.recording_stopped")[0]["context"]["sessionId"],
            start["context"]["sessionId"]);
}

}  // namespace
}  // namespace acs
