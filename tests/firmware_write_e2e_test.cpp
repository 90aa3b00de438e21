// Firmware writes as an operator runs them through the back end's routes, over the whole
// installation (svc_ctrl with its broker, the real tolm-server and svc_osdp, osdp-sim as the
// readers of one line, on a pseudo-terminal and on a TCP port), with readers that misbehave during
// the write: one restarts in the middle of the transfer and loses what it had received (on the
// TCP line the simulator itself ends and starts again, so the reader's new link is all that tells
// of it), one is replaced by another device, one drops off the line, one runs the secure channel,
// one answers on its old firmware for a while after the activation before it reboots. The reader
// that restarted gets the whole image again from its beginning; the replaced one gets nothing more
// of it; the write to the reader that dropped off ends as soon as the line has given it up, with
// that reason; a new version counts only when the reader reports it itself after its restart, and
// only the version the file carries.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

constexpr int64_t kRestarting = 100, kDropping = 101, kSecured = 102, kReplaced = 103,
                  kLateReboot = 104;
constexpr const char* kImageName = "A14C0D_1_1_fw2.5.7.bin";

// The simulator's devices: the reader of device id N answers at address N - 99 with serial
// 4096 + N - 99. `replaced_serial` puts another device (that serial, model 2) at address 4.
std::vector<std::string> SimArgs(bool tcp, int64_t replaced_serial = 0) {
  std::vector<std::string> a = {tcp ? "--tcp" : "--pty"};
  if (tcp) a.push_back("0");
  for (std::string d : {"1,restartms=1500", "2,restartms=1500", "3,restartms=1500",
                        "4,restartms=1500", "5,restartms=1500,activatedelayms=1500"}) {
    if (replaced_serial != 0 && d.starts_with("4,"))
      d += ",serial=" + std::to_string(replaced_serial) + ",model=2";
    a.push_back("--device");
    a.push_back(d);
  }
  return a;
}

class FirmwareWriteE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool Tcp() const { return GetParam(); }
  void SetUp() override {
    testing::MainRoadOptions o;
    o.sim_args = SimArgs(Tcp());
    o.tcp = Tcp();
    auto m = MainRoad::Start(o);
    ASSERT_TRUE(m.ok()) << m.status().message();
    road_ = std::move(*m);
    ASSERT_TRUE(road_->AddLine(MainRoad::kLine, road_->sim(), Tcp()).ok());
    const Json plain = {{"secureChannel", {{"mode", "plaintext"}}}};
    for (int64_t id : {kRestarting, kDropping, kReplaced, kLateReboot}) {
      ASSERT_TRUE(
          road_->AddDevice(id, MainRoad::kLine, static_cast<int>(id - 99), plain, {{"reader", 0}})
              .ok());
    }
    // The secured reader takes its own key from the default key first.
    const Json secured = {
        {"secureChannel",
         {{"mode", "initKeyset"}, {"pendingScbk", "00112233445566778899AABBCCDDEEFF"}}}};
    ASSERT_TRUE(road_->AddDevice(kSecured, MainRoad::kLine, 3, secured, {{"reader", 0}}).ok());
    image_ = Image(2, 5, 7);
    HttpAnswer up = road_->UploadFirmware(kImageName, image_);
    ASSERT_EQ(up.status, 201) << up.text;
  }

  // An image whose first three bytes are the version the simulator takes on with it.
  static std::string Image(int major, int minor, int build) {
    std::string image(16 * 1024, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 131 + 17) & 0xFF);
    image[0] = static_cast<char>(major);
    image[1] = static_cast<char>(minor);
    image[2] = static_cast<char>(build);
    return image;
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

  // Waits for the reader's identity, starts a write and waits until its transfer is at 30 %.
  std::string WriteUntilTransferAt30(int64_t id) {
    EXPECT_TRUE(testing::WaitUntil([&] { return Identified(id); }, 60s)) << Logs();
    const std::string trace = StartWrite(id);
    EXPECT_TRUE(TransferAt(id, trace, 30)) << json::Write(Result(id, trace, 1s)) << Logs();
    return trace;
  }
};

// A reader that restarts in the middle of the transfer: the transfer ends, the write says so and
// sends the image again from its beginning, and the reader holds it exactly. On the TCP line the
// simulator ends and starts again at once: its readers answer whatever sequence number comes, so
// the new connection is all that tells of the restart.
TEST_P(FirmwareWriteE2E, ARestartedReaderGetsTheWholeImageAgain) {
  const std::string trace = WriteUntilTransferAt30(kRestarting);
  ASSERT_FALSE(HasFailure());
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
  if (Tcp()) {
    ASSERT_TRUE(road_->RestartSim(SimArgs(true)).ok());
  } else {
    ASSERT_EQ(road_->sim().Send("restart serial=4097 400"), "ok");
  }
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

// A reader replaced by another device (another serial number and model) in the middle of the
// transfer: the write ends with that reason, and the other device gets nothing more of the
// image and activates nothing.
TEST_P(FirmwareWriteE2E, AReplacedReaderGetsNoMoreOfTheImage) {
  const std::string trace = WriteUntilTransferAt30(kReplaced);
  ASSERT_FALSE(HasFailure());
  if (Tcp()) {
    ASSERT_TRUE(road_->RestartSim(SimArgs(true, 9000)).ok());
  } else {
    ASSERT_EQ(road_->sim().Send("replace serial=4100 400 9000 2"), "ok");
  }
  Json r = Result(kReplaced, trace, 120s);
  ASSERT_TRUE(r.is_object()) << Logs();
  EXPECT_EQ(r["status"], "error") << json::Write(r);
  EXPECT_EQ(r["data"]["stage"], "transferring") << json::Write(r);
  const std::string error = r.value("error", "");
  EXPECT_NE(error.find("the device was replaced during the transfer"), std::string::npos) << error;
  EXPECT_NE(error.find("serial 4100"), std::string::npos) << error;
  EXPECT_NE(error.find("serial 9000"), std::string::npos) << error;
  EXPECT_EQ(road_->sim().StateField(4, "activations"), "0");
  EXPECT_EQ(road_->sim().StateField(4, "file_size"), "0");
}

// A reader that drops off the line: the write ends once the line has given the reader up (it
// stays silent for two minutes), with that reason, and the next write is not refused as one
// already in progress.
TEST_P(FirmwareWriteE2E, AWriteToAReaderThatDropsOffEndsWithTheReason) {
  const std::string trace = WriteUntilTransferAt30(kDropping);
  ASSERT_FALSE(HasFailure());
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

// A reader that answers on its old firmware for 1.5 s after its activation reply and only then
// reboots onto the new one: what it says before its reboot is not its new version, and the write
// waits for the reboot and the identity after it.
TEST_P(FirmwareWriteE2E, AReaderThatRebootsLateIsVerifiedAfterItsReboot) {
  ASSERT_TRUE(testing::WaitUntil([&] { return Identified(kLateReboot); }, 60s)) << Logs();
  const std::string trace = StartWrite(kLateReboot);
  Json r = Result(kLateReboot, trace, 240s);
  ASSERT_TRUE(r.is_object()) << Logs();
  EXPECT_EQ(r["status"], "ok") << json::Write(r);
  EXPECT_EQ(r["data"]["previousFwVersion"], "1.0.0");
  EXPECT_EQ(r["data"]["firmwareVersion"], "2.5.7") << json::Write(r);
  EXPECT_EQ(r["data"]["verify"], "verified") << json::Write(r);
  EXPECT_EQ(road_->sim().StateField(5, "activations"), "1");
}

// A file whose content makes the reader report another version than the one the file carries in
// the store: the write is an error that names both.
TEST_P(FirmwareWriteE2E, AReportedVersionOtherThanTheFilesIsAnError) {
  HttpAnswer up = road_->UploadFirmware(kImageName, Image(2, 5, 8));
  ASSERT_EQ(up.status, 201) << up.text;
  ASSERT_TRUE(testing::WaitUntil([&] { return Identified(kRestarting); }, 60s)) << Logs();
  const std::string trace = StartWrite(kRestarting);
  Json r = Result(kRestarting, trace, 240s);
  ASSERT_TRUE(r.is_object()) << Logs();
  EXPECT_EQ(r["status"], "error") << json::Write(r);
  EXPECT_EQ(r["data"]["verify"], "version_mismatch") << json::Write(r);
  EXPECT_EQ(r["data"]["firmwareVersion"], "2.5.8") << json::Write(r);
  const std::string error = r.value("error", "");
  EXPECT_NE(error.find("2.5.8"), std::string::npos) << error;
  EXPECT_NE(error.find("2.5.7"), std::string::npos) << error;
}

// A secured reader: its new version is the one it reports itself after the activation, even
// though the back end's record of it still names the old one.
TEST_P(FirmwareWriteE2E, ASecuredReadersNewVersionIsTheOneItReports) {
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

INSTANTIATE_TEST_SUITE_P(Bus, FirmwareWriteE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Tcp" : "Serial";
                         });

}  // namespace
}  // namespace acs
