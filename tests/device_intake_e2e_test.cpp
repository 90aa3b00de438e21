// Readers that the OSDP service finds on a line, as an operator handles them through the back
// end's HTTP routes, over the whole installation: svc_ctrl with its broker, the real tolm-server
// and svc_osdp, and osdp-sim as the readers of one line. A reader nobody configured is found by a
// bus scan, waits as a detected device and, once the operator accepts it, is polled and its cards
// reach the back end under its device id. A configured reader swapped for another one on its
// address becomes a pending revision of its device; the operator applies it, and the device then
// carries the new reader's identity.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpAnswer;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr int64_t kReader = 100;

class DeviceIntakeE2E : public ::testing::Test {
 protected:
  // The installation with the simulator's `devices`; the configured reader sits at address 0.
  void Start(const std::vector<std::string>& devices, const std::vector<std::string>& before) {
    testing::MainRoadOptions o;
    o.sim_args = {"--pty"};
    for (const std::string& d : devices) o.sim_args.insert(o.sim_args.end(), {"--device", d});
    auto m = MainRoad::Start(o);
    ASSERT_TRUE(m.ok()) << m.status().message();
    road_ = std::move(*m);
    // Control lines that must hold before anything polls the line.
    for (const std::string& line : before) ASSERT_EQ(road_->sim().Send(line), "ok") << line;
    ASSERT_TRUE(road_->AddLine(MainRoad::kLine, road_->sim(), false).ok());
    ASSERT_TRUE(road_
                    ->AddDevice(kReader, MainRoad::kLine, 0,
                                Json{{"secureChannel", {{"mode", "plaintext"}}}}, {{"reader", 0}})
                    .ok());
  }
  void TearDown() override {
    if (road_ && HasFailure()) std::cerr << road_->Logs() << "\n";
  }
  HttpAnswer Device(int64_t id) { return road_->Hw("GET", "/devices/" + std::to_string(id)); }
  std::string DeviceEvents(int64_t id) const {
    return "FEMO/event/" + road_->serial() + "/dev/" + std::to_string(id);
  }
  // Whether a card presented at the simulated device `sim_device` reaches the back end's MQTT
  // as a card read of `device`.
  bool CardReaches(const std::string& sim_device, int64_t device) {
    const size_t seen = road_->inbox().Seen(DeviceEvents(device), CardRead).size();
    if (road_->sim().Send("card " + sim_device + " 12AB4000 26") != "ok") return false;
    return road_->inbox().Wait(DeviceEvents(device), seen + 1, CardRead, 30s).size() > seen;
  }
  static bool CardRead(const Json& e) { return e["payload"]["eventType"] == "card_read"; }
  // The reader's identity, once the back end holds all of it.
  bool IdentityStored(int64_t id, int64_t serial) {
    HttpAnswer d = Device(id);
    return d.status == 200 && d.body.value("serialNumber", int64_t(0)) == serial &&
           d.body.value("state", "") == "configured" && d.body.contains("capabilities");
  }

  std::unique_ptr<MainRoad> road_;
};

TEST_F(DeviceIntakeE2E, AReaderFoundOnTheBusIsAcceptedAndThenPolled) {
  Start({"0", "2,serial=8200"}, {});
  ASSERT_TRUE(WaitUntil([&] { return MainRoad::Polled(road_->sim(), 0); }, 60s));
  EXPECT_FALSE(MainRoad::Polled(road_->sim(), 2)) << "a reader nobody configured is polled";

  HttpAnswer scan = road_->Hw(
      "POST", "/lines/" + road_->serial() + "/1/discover",
      Json{{"mode", "free_scan"}, {"addrStart", 0}, {"addrEnd", 3}, {"probeBaudrates", {9600}}});
  ASSERT_EQ(scan.status, 202) << scan.text;
  ASSERT_TRUE(WaitUntil([&] { return road_->ScanDone(); }, 90s));
  std::map<int64_t, Json> found = road_->LineDevices(MainRoad::kLine);
  ASSERT_EQ(found.count(2), 1u) << json::Write(road_->Hw("GET", "/devices").body);
  const Json detected = found[2];
  const int64_t id = detected.value("deviceId", int64_t(0));
  EXPECT_EQ(detected["state"], "new");
  EXPECT_EQ(detected["enabled"], false);
  EXPECT_EQ(detected["serialNumber"], 8200);
  EXPECT_EQ(detected["props"]["provisional"]["discoveryMode"], "free_scan");
  // The configured reader stays as it was.
  ASSERT_EQ(found.count(0), 1u);
  EXPECT_EQ(found[0]["deviceId"], kReader);
  EXPECT_NE(found[0]["state"], "new");

  // Only a detected device can be accepted.
  HttpAnswer refused = road_->Hw("POST", "/devices/" + std::to_string(kReader) + "/accept");
  EXPECT_EQ(refused.status, 409) << refused.text;
  EXPECT_EQ(refused.body["error"], "device is not provisional");

  const std::string polls = road_->sim().StateField(2, "polls");
  HttpAnswer accepted = road_->Hw("POST", "/devices/" + std::to_string(id) + "/accept");
  ASSERT_EQ(accepted.status, 200) << accepted.text;
  EXPECT_EQ(accepted.body, Json({{"status", "ok"}}));
  HttpAnswer d = Device(id);
  ASSERT_EQ(d.status, 200) << d.text;
  EXPECT_EQ(d.body["state"], "unknown");
  EXPECT_EQ(d.body["enabled"], true);
  EXPECT_EQ(d.body["osdpAddr"], 2);
  EXPECT_FALSE(d.body["props"].contains("provisional")) << d.text;
  // The OSDP service takes it into its line: it is polled and its cards come under its id.
  EXPECT_TRUE(WaitUntil([&] { return road_->sim().StateField(2, "polls") != polls; }, 60s))
      << "the accepted reader is not polled";
  EXPECT_TRUE(CardReaches("2", id));
  // A second accept finds a device in service.
  HttpAnswer again = road_->Hw("POST", "/devices/" + std::to_string(id) + "/accept");
  EXPECT_EQ(again.status, 409) << again.text;
}

TEST_F(DeviceIntakeE2E, ASwappedReaderBecomesARevisionTheOperatorApplies) {
  // The second reader on address 0 stays silent until it takes the first one's place.
  Start({"0,serial=4096", "0,serial=9001"}, {"silent serial=9001 3600000"});
  ASSERT_TRUE(WaitUntil([&] { return IdentityStored(kReader, 4096); }, 60s))
      << Device(kReader).text;
  EXPECT_EQ(road_->Hw("GET", "/device-revision/100").status, 404);

  // The swap: the first reader leaves the line, and once the service has seen it go, the second
  // one answers on its address.
  ASSERT_EQ(road_->sim().Send("silent serial=4096 3600000"), "ok");
  auto offline = road_->inbox().Wait(
      DeviceEvents(kReader), 1,
      [](const Json& e) {
        return e["payload"]["eventType"] == "comm_status" &&
               e["payload"]["data"]["comm"] == "offline";
      },
      60s);
  ASSERT_EQ(offline.size(), 1u) << "the first reader is not seen offline";
  ASSERT_EQ(road_->sim().Send("silent serial=9001 0"), "ok");

  // Its identity differs from the stored one: the device waits with a revision.
  HttpAnswer rev;
  ASSERT_TRUE(WaitUntil(
      [&] {
        rev = road_->Hw("GET", "/device-revision/100");
        return rev.status == 200 && rev.body["passport"].is_object();
      },
      60s))
      << rev.text;
  EXPECT_EQ(rev.body["deviceId"], kReader);
  EXPECT_EQ(rev.body["passport"]["serialNumber"], 9001) << rev.text;
  HttpAnswer waiting = Device(kReader);
  EXPECT_EQ(waiting.body["state"], "revision") << waiting.text;
  EXPECT_EQ(waiting.body["serialNumber"], 4096) << waiting.text;

  // The operator applies it: the device now is the new reader.
  HttpAnswer applied = road_->Hw("POST", "/device-revision/100/apply");
  ASSERT_EQ(applied.status, 200) << applied.text;
  EXPECT_EQ(applied.body["status"], "ok");
  EXPECT_EQ(applied.body["appliedPassport"], true);
  EXPECT_EQ(applied.body["needsConfirm"], false);
  EXPECT_FALSE(applied.body.contains("removedBindings")) << applied.text;
  EXPECT_TRUE(IdentityStored(kReader, 9001)) << Device(kReader).text;
  HttpAnswer gone = road_->Hw("GET", "/device-revision/100");
  EXPECT_EQ(gone.status, 404) << gone.text;
  EXPECT_EQ(gone.body["error"], "not found");
  // The new reader serves the device: its cards come under the device's id.
  EXPECT_TRUE(CardReaches("serial=9001", kReader));
}

}  // namespace
}  // namespace acs
