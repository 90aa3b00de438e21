// Firmware writes as an operator runs them through the back end's routes, over the whole
// installation (svc_ctrl with its broker, the real tolm-server and svc_osdp, osdp-sim as the
// readers of one line), with readers that misbehave during the write: one restarts its link in the
// middle of the transfer and loses what it had received, one drops off the line, one runs the
// secure channel. The reader that restarted gets the whole image again from its beginning; the
// write to the reader that dropped off ends as soon as the line has given it up, with that
// reason; the secured reader's new version is the one it reports itself after the activation.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/digest/digest.h"
#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::HttpAnswer;
using testing::MainRoad;
using namespace std::chrono_literals;

constexpr int64_t kRestarting = 100, kDropping = 101, kSecured = 102;
constexpr const char* kImageName = "A14C0D_1_1_fw2.5.7.bin";

class FirmwareWriteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MainRoadOptions o;
    o.sim_args = {"--pty",    "--device",        "1,restartms=1500", "--device", "2,restartms=1500",
                  "--device", "3,restartms=1500"};
    auto m = MainRoad::Start(o);
    ASSERT_TRUE(m.ok()) << m.status().message();
    road_ = std::move(*m);
    ASSERT_TRUE(road_->AddLine(MainRoad::kLine, road_->sim(), false).ok());
    const Json plain = {{"secureChannel", {{"mode", "plaintext"}}}};
    ASSERT_TRUE(road_->AddDevice(kRestarting, MainRoad::kLine, 1, plain, {{"reader", 0}}).ok());
    ASSERT_TRUE(road_->AddDevice(kDropping, MainRoad::kLine, 2, plain, {{"reader", 0}}).ok());
    // The secured reader takes its own key from the default key first.
    const Json secured = {
        {"secureChannel",
         {{"mode", "initKeyset"}, {"pendingScbk", "00112233445566778899AABBCCDDEEFF"}}}};
    ASSERT_TRUE(road_->AddDevice(kSecured, MainRoad::kLine, 3, secured, {{"reader", 0}}).ok());
    image_.assign(16 * 1024, '\0');
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<char>((i * 131 + 17) & 0xFF);
    image_[0] = 2;
    image_[1] = 5;
    image_[2] = 7;
    HttpAnswer up = road_->UploadFirmware(kImageName, image_);
    ASSERT_EQ(up.status, 201) << up.text;
  }

  std::string Logs() const { return road_->Logs(); }
  std::string Sim(int64_t device, const std::string& field) {
    return road_->sim().StateField("serial=" + std::to_string(4096 + device - 99), field);
  }
  HttpAnswer Device(int64_t id) { return road_->Hw("GET", "/devices/" + std::to_string(id)); }
  // The reader's identity reached the back end, so that a firmware file matches it.
  bool Identified(int64_t id) {
    HttpAnswer d = Device(id);
    return d.status == 200 && d.body.contains("serialNumber") && d.body.contains("pidVendorCode");
  }
  std::string Events(int64_t id) const {
    return "FEMO/event/" + road_->serial() + "/dev/" + std::to_string(id);
  }
  // Starts a write and answers its trace id; a write refused because the reader is not online
  // (the line comes back from a reload after each identity report) is started again.
  std::string StartWrite(int64_t id) {
    std::string trace;
    for (int tries = 0; tries < 30; ++tries) {
      HttpAnswer write = road_->Hw("POST", "/firmware-write", Json{{"deviceId", id}});
      EXPECT_EQ(write.status, 202) << write.text;
      trace = write.body.value("traceId", "");
      Json early = Result(id, trace, 2s);
      if (!early.is_object() || early.value("error", "") != "device is offline") break;
      std::this_thread::sleep_for(1s);
    }
    return trace;
  }
  // Waits until the write's transfer has reached `percent`.
  bool TransferAt(int64_t id, const std::string& trace, int percent) {
    return !road_->inbox()
                .Wait(
                    Events(id), 1,
                    [&](const Json& e) {
                      const Json& d = e["payload"]["data"];
                      return e["payload"]["eventType"] == "firmware_write_progress" &&
                             d.value("traceId", "") == trace &&
                             d.value("stage", "") == "transferring" &&
                             d.value("percent", 0) >= percent;
                    },
                    120s)
                .empty();
  }
  Json Result(int64_t id, const std::string& trace, std::chrono::seconds limit) {
    auto r = road_->inbox().Wait(
        "FEMO/cmd_result/" + road_->serial() + "/dev/" + std::to_string(id), 1,
        [&](const Json& e) { return e["traceId"] == trace; }, limit);
    return r.empty() ? Json() : r[0]["payload"];
  }

  std::unique_ptr<MainRoad> road_;
  std::string image_;
};

// A reader that restarts in the middle of the transfer: the transfer ends, the write says so and
// sends the image again from its beginning, and the reader holds it exactly.
TEST_F(FirmwareWriteE2E, ARestartedReaderGetsTheWholeImageAgain) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Identified(kRestarting); }, 60s)) << Logs();
  const std::string trace = StartWrite(kRestarting);
  ASSERT_TRUE(TransferAt(kRestarting, trace, 30))
      << json::Write(Result(kRestarting, trace, 1s)) << Logs();
  // The progress says when the transfer should end and when it is given up.
  auto progress = road_->inbox().Wait(
      Events(kRestarting), 1,
      [&](const Json& e) {
        const Json& d = e["payload"]["data"];
        return d.value("traceId", "") == trace && d.contains("expectedEndAt") &&
               d.contains("limitAt");
      },
      1s);
  ASSERT_FALSE(progress.empty()) << "the progress gives no expected end";
  const Json& at = progress[0]["payload"]["data"];
  EXPECT_LT(at.value("expectedEndAt", ""), at.value("limitAt", "")) << json::Write(at);
  ASSERT_EQ(road_->sim().Send("restart serial=4097 400"), "ok");
  Json r = Result(kRestarting, trace, 240s);
  ASSERT_TRUE(r.is_object()) << Logs();
  EXPECT_EQ(r["status"], "ok") << json::Write(r);
  EXPECT_EQ(r["data"]["firmwareVersion"], "2.5.7") << json::Write(r);
  EXPECT_EQ(r["data"]["verify"], "verified") << json::Write(r);
  EXPECT_EQ(Sim(kRestarting, "file_sha256"), digest::Sha256Hex(image_));
  EXPECT_EQ(Sim(kRestarting, "activations"), "1");
  auto again = road_->inbox().Wait(
      Events(kRestarting), 1,
      [&](const Json& e) {
        const Json& d = e["payload"]["data"];
        return d.value("traceId", "") == trace &&
               d.value("restartReason", "").find("the device restarted its link") !=
                   std::string::npos;
      },
      1s);
  EXPECT_EQ(again.size(), 1u) << "the restart was not reported";
}

// A reader that drops off the line: the write ends once the line has given the reader up (it
// stays silent for two minutes), with that reason, and the next write is not refused as one
// already in progress.
TEST_F(FirmwareWriteE2E, AWriteToAReaderThatDropsOffEndsWithTheReason) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Identified(kDropping); }, 60s)) << Logs();
  const std::string trace = StartWrite(kDropping);
  ASSERT_TRUE(TransferAt(kDropping, trace, 30))
      << json::Write(Result(kDropping, trace, 1s)) << Logs();
  ASSERT_EQ(road_->sim().Send("silent serial=4098 120000"), "ok");
  Json r = Result(kDropping, trace, 60s);
  ASSERT_TRUE(r.is_object()) << "the write did not end while the reader was away" << Logs();
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["data"]["stage"], "transferring");
  EXPECT_NE(r.value("error", "").find("the device went offline"), std::string::npos)
      << json::Write(r);
  HttpAnswer again = road_->Hw("POST", "/firmware-write", Json{{"deviceId", kDropping}});
  ASSERT_EQ(again.status, 202) << again.text;
  Json refused = Result(kDropping, again.body.value("traceId", ""), 30s);
  ASSERT_TRUE(refused.is_object()) << Logs();
  EXPECT_NE(refused.value("error", ""), "firmware write already in progress for this device");
  EXPECT_EQ(refused["data"]["stage"], "init") << json::Write(refused);
}

// A secured reader: its new version is the one it reports itself after the activation, even
// though the back end's record of it still names the old one.
TEST_F(FirmwareWriteE2E, ASecuredReadersNewVersionIsTheOneItReports) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Identified(kSecured); }, 60s)) << Logs();
  ASSERT_TRUE(testing::WaitUntil([&] { return Sim(kSecured, "secure") == "scbk"; }, 60s)) << Logs();
  const std::string trace = StartWrite(kSecured);
  Json r = Result(kSecured, trace, 240s);
  ASSERT_TRUE(r.is_object()) << Logs();
  EXPECT_EQ(r["status"], "ok") << json::Write(r);
  EXPECT_EQ(r["data"]["previousFwVersion"], "1.0.0");
  EXPECT_EQ(r["data"]["firmwareVersion"], "2.5.7") << json::Write(r);
  EXPECT_EQ(r["data"]["verify"], "verified") << json::Write(r);
  EXPECT_EQ(Sim(kSecured, "file_sha256"), digest::Sha256Hex(image_));
  EXPECT_EQ(Sim(kSecured, "secure"), "scbk");
}

}  // namespace
}  // namespace acs
