// The system status dashboard over a whole installation: svc_ctrl with its embedded broker,
// tolm-server, svc_behavior and svc_osdp, and the simulator as a reader and an I/O module on one
// line. With everything up the equipment domain shows both devices online; a reader that falls
// silent on the bus shows offline there (from the retained device state) and as a link loss in
// the device timeline (from the journal), and comes back online. An unknown card is counted among
// the access denials. The dashboard needs a signed-in operator or the service token.
#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

class SystemStatusTest : public ::testing::Test {
 protected:
  void Start() {
    auto road = MainRoad::Start();
    ASSERT_TRUE(road.ok()) << road.status().message();
    road_ = std::move(*road);
    Status configured = road_->Configure();
    ASSERT_TRUE(configured.ok()) << configured.message();
    Status ready = road_->Ready();
    ASSERT_TRUE(ready.ok()) << ready.message();
  }
  // A fresh attention reply: storing the thresholds unchanged clears the cached one.
  Json Attention() {
    testing::HttpAnswer put = road_->Op("PUT", "/api/system/api/v1/thresholds", Json::object());
    EXPECT_EQ(put.status, 200) << put.text;
    testing::HttpAnswer r = road_->Op("GET", "/api/system/api/v1/attention");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body;
  }
  static Json Probe(const Json& reply, const std::string& id) {
    if (!reply.contains("domains")) return Json();
    for (const Json& d : reply["domains"])
      for (const Json& p : d["items"])
        if (p["probeId"] == id) return p;
    return Json();
  }
  static bool Is(const Json& probe, const char* value) {
    return probe.is_object() && probe["value"] == value;
  }
  // Failed link checks of the last 24 hours and the longest outage, over all buckets.
  std::pair<int64_t, int64_t> LinkLosses() {
    testing::HttpAnswer r = road_->Op("GET", "/api/system/api/v1/link-loss-timeline");
    int64_t count = 0, longest = 0;
    if (r.status != 200) return {-1, -1};
    for (const Json& b : r.body["buckets"]) {
      count += b["count"].get<int64_t>();
      longest = std::max(longest, b["maxOfflineSec"].get<int64_t>());
    }
    return {count, longest};
  }

  std::unique_ptr<MainRoad> road_;
};

TEST_F(SystemStatusTest, AReaderSilentOnTheBusShowsOfflineAndInTheLinkLossTimeline) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Without a session or the service token the dashboard answers nothing.
  httpclient::ClientRequest anonymous;
  anonymous.method = "GET";
  anonymous.url = "http://127.0.0.1:" + std::to_string(road_->ctrl().http_port()) +
                  "/api/system/api/v1/attention";
  auto refused = httpclient::Client(httpclient::ClientOptions{}).Do(anonymous);
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  EXPECT_EQ(refused->status, 401) << refused->body;

  Json reply;
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = Attention();
        return Is(Probe(reply, "equipment.online"), "2") &&
               Is(Probe(reply, "equipment.offline"), "0");
      },
      30s))
      << json::Write(reply);
  // The supervisor keeps states for itself, the back end and the three field services (the
  // discovery service is configured off here): the back end is counted once.
  const Json services = Probe(reply, "platform.services");
  EXPECT_EQ(services["value"], "4/5") << json::Write(services);
  ASSERT_EQ(services["objects"].size(), 1u) << json::Write(services);
  EXPECT_EQ(services["objects"][0]["label"], "svc_discover:1 (stopped)");
  EXPECT_EQ(LinkLosses().first, 0);

  // The reader falls silent: offline in the equipment domain, with its link.
  ASSERT_EQ(road_->sim()
                .Send("silent " + std::to_string(road_->options().reader_addr) + " 12000")
                .rfind("error", 0),
            std::string::npos);
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = Attention();
        return Is(Probe(reply, "equipment.offline"), "1");
      },
      30s))
      << json::Write(reply);
  Json offline = Probe(reply, "equipment.offline");
  EXPECT_EQ(offline["severity"], "red");
  ASSERT_EQ(offline["objects"].size(), 1u);
  EXPECT_EQ(offline["objects"][0]["id"], MainRoad::kReader);
  EXPECT_EQ(
      json::Write(offline["objects"][0]["actionLink"]),
      R"({"tool":"maintenance","kind":"device","id":)" + std::to_string(MainRoad::kReader) + "}");
  EXPECT_EQ(Probe(reply, "equipment.online")["value"], "1");
  EXPECT_TRUE(WaitUntil([&] { return LinkLosses().first >= 1; }, 30s))
      << "the link loss is not in the timeline";

  // It comes back: online again, and the outage is closed with its length.
  ASSERT_TRUE(WaitUntil(
      [&] {
        reply = Attention();
        return Is(Probe(reply, "equipment.offline"), "0") &&
               Is(Probe(reply, "equipment.online"), "2");
      },
      60s))
      << json::Write(reply);
  std::pair<int64_t, int64_t> losses;
  EXPECT_TRUE(WaitUntil([&] { return (losses = LinkLosses()).second >= 1; }, 30s))
      << "the outage has no length: " << losses.first << " " << losses.second;

  // An unknown card is refused and counted among the denials.
  ASSERT_TRUE(road_->PresentCard("0badcafe").ok());
  testing::HttpAnswer denials;
  EXPECT_TRUE(WaitUntil(
      [&] {
        denials = road_->Op("GET", "/api/system/api/v1/access-denials");
        return denials.status == 200 && denials.body["unknownCards"] == 1;
      },
      30s))
      << denials.text;
  EXPECT_EQ(denials.body["total"], 1);
}

}  // namespace
}  // namespace acs
