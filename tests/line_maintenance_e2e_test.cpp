// Line maintenance as an operator runs it through the back end's HTTP routes, over the whole
// installation: svc_ctrl with its broker, the real tolm-server and svc_osdp, and osdp-sim as the
// readers of one line. A bus scan finds two readers that share an address and a third one, moves
// the one in conflict to a free address, and the found readers become detected devices of the
// line; an address change moves a configured reader and its cards then come from the new address;
// a firmware image uploaded to the firmware store is written to the reader, activated, and the
// reader's new version reaches the back end; a vendor command the reader refuses answers the
// reader's refusal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpAnswer;
using testing::MainRoad;
using namespace std::chrono_literals;

constexpr int64_t kReader = 100;
// The configured reader, the reader that starts on its address at another speed, a spare reader.
constexpr const char* kConfigured = "serial=4097";
constexpr const char* kConflict = "serial=8194";
constexpr const char* kSpare = "serial=8195";

class LineMaintenanceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MainRoadOptions o;
    // The configured reader (serial 4097, quick to restart after a firmware activation), a
    // stranger on its address at another speed, and a spare reader.
    o.sim_args = {"--pty", "--device", "1,restartms=1500"};
    o.sim_args.insert(o.sim_args.end(), {"--device", "1,serial=8194,baud=19200"});
    o.sim_args.insert(o.sim_args.end(), {"--device", "3,serial=8195"});
    auto m = MainRoad::Start(o);
    ASSERT_TRUE(m.ok()) << m.status().message();
    road_ = std::move(*m);
    ASSERT_TRUE(road_->AddLine(MainRoad::kLine, road_->sim(), false).ok());
    ASSERT_TRUE(road_
                    ->AddDevice(kReader, MainRoad::kLine, 1,
                                Json{{"secureChannel", {{"mode", "plaintext"}}}}, {{"reader", 0}})
                    .ok());
  }

  std::string Logs() const { return road_->Logs(); }
  std::string Sim(const std::string& device, const std::string& field) {
    return road_->sim().StateField(device, field);
  }
  HttpAnswer Device(int64_t id) { return road_->Hw("GET", "/devices/" + std::to_string(id)); }
  std::map<int64_t, Json> LineDevices() { return road_->LineDevices(MainRoad::kLine); }
  std::string DeviceEvents(int64_t id) const {
    return "FEMO/event/" + road_->serial() + "/dev/" + std::to_string(id);
  }

  std::unique_ptr<MainRoad> road_;
};

TEST_F(LineMaintenanceE2E, AnOperatorScansMovesFlashesAndCommandsTheReadersOfALine) {
  // The configured reader is polled and its identity reaches the back end.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        HttpAnswer d = Device(kReader);
        return d.status == 200 && d.body.contains("serialNumber") &&
               d.body.contains("pidVendorCode") && d.body.contains("fwVersion");
      },
      60s))
      << Device(kReader).text << Logs();
  EXPECT_EQ(Device(kReader).body["serialNumber"], 4097);
  EXPECT_EQ(Device(kReader).body["fwVersion"], 0x010000);

  // The bus scan: the reader in conflict moves off the configured reader's address.
  const std::string line = "/lines/" + road_->serial() + "/1";
  HttpAnswer scan = road_->Hw("POST", line + "/discover",
                              Json{{"mode", "free_scan"},
                                   {"addrStart", 0},
                                   {"addrEnd", 4},
                                   {"probeBaudrates", {9600, 19200}}});
  ASSERT_EQ(scan.status, 202) << scan.text;
  std::map<int64_t, Json> found;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        found = LineDevices();
        int fresh = 0;
        for (const auto& [addr, d] : found) fresh += d.value("state", "") == "new";
        return fresh == 2;
      },
      90s))
      << json::Write(road_->Hw("GET", "/devices").body) << Logs();
  // The scan ends (the operator follows it on the service's events) and gives the line back.
  ASSERT_TRUE(testing::WaitUntil([&] { return road_->ScanDone(); }, 60s)) << Logs();
  const int64_t moved_to = std::stoll(Sim(kConflict, "addr"));
  EXPECT_NE(moved_to, 1);
  EXPECT_EQ(Sim(kConflict, "baud"), "9600");
  EXPECT_EQ(Sim(kConfigured, "addr"), "1");
  EXPECT_EQ(Sim(kSpare, "addr"), "3");
  struct Found {
    int64_t addr, serial;
  };
  for (const Found& f : {Found{moved_to, 8194}, Found{3, 8195}}) {
    SCOPED_TRACE(f.addr);
    ASSERT_EQ(found.count(f.addr), 1u);
    const Json& d = found[f.addr];
    EXPECT_EQ(d["state"], "new");
    EXPECT_EQ(d["enabled"], false);
    EXPECT_EQ(d["serialNumber"], f.serial);
    EXPECT_EQ(d["props"]["provisional"]["discoveryMode"], "free_scan");
    EXPECT_EQ(d["props"]["provisional"]["baudrate"], 9600);
  }
  ASSERT_EQ(found.count(1), 1u);
  EXPECT_EQ(found[1]["deviceId"], kReader);
  EXPECT_NE(found[1]["state"], "new");

  // The line comes back from the scan by bringing its readers up again; the operator moves the
  // configured reader once it is polled again (a command sent before that is refused by the
  // reader's link as not online).
  const std::string polls_after_scan = Sim(kConfigured, "polls");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string now = Sim(kConfigured, "polls");
        return !now.empty() && !polls_after_scan.empty() &&
               std::stoll(now) >= std::stoll(polls_after_scan) + 2;
      },
      30s))
      << Logs();

  // The address change: an address a found reader holds is refused, a free one moves the reader.
  HttpAnswer taken =
      road_->Hw("POST", "/devices/100/change-address", Json{{"lineNo", 1}, {"osdpAddr", 3}});
  EXPECT_EQ(taken.status, 409) << taken.text;
  EXPECT_EQ(taken.body["error"], "requested address is already used on this line");
  HttpAnswer change =
      road_->Hw("POST", "/devices/100/change-address", Json{{"lineNo", 1}, {"osdpAddr", 5}});
  ASSERT_EQ(change.status, 200) << change.text << Logs();
  EXPECT_EQ(change.body["oldAddress"], 1);
  EXPECT_EQ(change.body["newAddress"], 5);
  EXPECT_EQ(change.body["device"]["osdpAddr"], 5);
  EXPECT_EQ(Sim(kConfigured, "addr"), "5");
  EXPECT_EQ(Device(kReader).body["osdpAddr"], 5);
  ASSERT_EQ(road_->sim().Send(std::string("card ") + kConfigured + " 12AB4000 26"), "ok");
  auto card = road_->inbox().Wait(
      DeviceEvents(kReader), 1,
      [](const Json& e) { return e["payload"]["eventType"] == "card_read"; }, 30s);
  ASSERT_EQ(card.size(), 1u) << Logs();
  EXPECT_EQ(card[0]["payload"]["osdpAddr"], 5);

  // The firmware write from the firmware store: the reader activates the image and its new
  // version reaches the back end as a revision of its passport.
  std::string image(6 * 1024, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + 17) & 0xFF);
  image[0] = 2;
  image[1] = 5;
  image[2] = 7;
  HttpAnswer up = road_->UploadFirmware("A14C0D_1_1_fw2.5.7.bin", image);
  ASSERT_EQ(up.status, 201) << up.text;
  HttpAnswer write = road_->Hw("POST", "/firmware-write", Json{{"deviceId", kReader}});
  ASSERT_EQ(write.status, 202) << write.text;
  EXPECT_EQ(write.body["firmware"]["name"], "A14C0D_1_1_fw2.5.7.bin");
  const std::string trace = write.body.value("traceId", "");
  auto result = road_->inbox().Wait(
      "FEMO/cmd_result/" + road_->serial() + "/dev/100", 1,
      [&](const Json& e) { return e["traceId"] == trace; }, 180s);
  ASSERT_EQ(result.size(), 1u) << Logs();
  const Json r = result[0]["payload"];
  EXPECT_EQ(r["status"], "ok") << json::Write(r);
  EXPECT_EQ(r["data"]["firmwareVersion"], "2.5.7") << json::Write(r);
  EXPECT_EQ(r["data"]["previousFwVersion"], "1.0.0");
  EXPECT_EQ(Sim(kConfigured, "activations"), "1");
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        HttpAnswer rev = road_->Hw("GET", "/device-revision/100");
        return rev.status == 200 && rev.body["passport"].is_object() &&
               rev.body["passport"].value("fwVersion", int64_t(0)) == 0x020507;
      },
      60s))
      << road_->Hw("GET", "/device-revision/100").text << Logs();

  // Vendor commands: one the reader takes, one it refuses.
  HttpAnswer map = road_->Hw("POST", "/devices/100/dalv-io-map/read");
  EXPECT_EQ(map.status, 200) << map.text;
  EXPECT_EQ(map.body["cmdType"], "dalv_io_map_read");
  EXPECT_TRUE(map.body["data"].contains("ioMapping")) << map.text;
  ASSERT_EQ(road_->sim().Send(std::string("vendor ") + kConfigured + " F3 4"), "ok");
  HttpAnswer reset = road_->Hw("POST", "/devices/100/dalv-factory-reset");
  EXPECT_EQ(reset.status, 409) << reset.text;
  EXPECT_EQ(reset.body["error"],
            "0xF3 factory reset rejected by device 100: DALV reply status=0x04 data=F3 00 04");
  EXPECT_EQ(Sim(kConfigured, "resets"), "0");
}

}  // namespace
}  // namespace acs
