// An operator's device commands through the whole installation: svc_ctrl with its broker, the
// real tolm-server and svc_osdp, and the simulator as a reader and an I/O module on one line. The
// generic relay and LED commands reach the simulated devices; the address change moves the reader
// on the bus and its outcome comes back in the HTTP answer; a command the generic route does not
// carry, an unknown device and a silent device are refused, and a refused address change leaves
// the record and the bus as they were. While the reader's line has no running OSDP service, its
// commands get no result and answer their time-outs; the address change then marks the record for
// a read of its address, which the service makes once it runs again: the record keeps its address
// when the reader stayed and follows the reader when it moved.
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr int kReaderAddr = 0;
constexpr int kIOAddr = 1;
// A reader on the bus that no record knows.
constexpr int kStrangerAddr = 7;

class DeviceCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MainRoadOptions o;
    o.sim_args = {"--pty", "--device", "0", "--device", "1", "--device", "7,serial=9007"};
    auto road = MainRoad::Start(o);
    ASSERT_TRUE(road.ok()) << road.status().message();
    road_ = std::move(*road);
    ASSERT_TRUE(road_->AddLine(MainRoad::kLine, road_->sim(), false).ok());
    const Json plain = Json{{"secureChannel", {{"mode", "plaintext"}}}};
    Status st =
        road_->AddDevice(MainRoad::kReader, MainRoad::kLine, kReaderAddr, plain, {{"reader", 0}});
    ASSERT_TRUE(st.ok()) << st.message();
    st = road_->AddDevice(MainRoad::kIO, MainRoad::kLine, kIOAddr, plain, {{"relay", 0}});
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(WaitUntil([&] {
      return MainRoad::Polled(road_->sim(), kReaderAddr) && MainRoad::Polled(road_->sim(), kIOAddr);
    })) << "the devices are not polled";
  }
  void TearDown() override {
    if (road_ && HasFailure())
      std::cerr << "---- svc_ctrl and its programs ----\n" << road_->ctrl().ReadLog() << "\n";
  }
  testing::HttpAnswer Command(int64_t device, const Json& body) {
    return road_->Hw("POST", "/devices/" + std::to_string(device) + "/cmd", body);
  }
  // The exchanges that wait for the device's result may take their whole 12 s.
  testing::HttpAnswer ChangeAddress(int64_t device, int addr) {
    return road_->Hw("POST", "/devices/" + std::to_string(device) + "/change-address",
                     Json{{"lineNo", MainRoad::kLine}, {"osdpAddr", addr}}, 30s);
  }
  testing::HttpAnswer ReadIOMap(int64_t device) {
    return road_->Hw("POST", "/devices/" + std::to_string(device) + "/dalv-io-map/read", Json(),
                     30s);
  }
  // The supervisor's name of the line's OSDP service, from its retained state.
  std::string OsdpServiceId() {
    const std::string prefix = "FEMO/state/" + road_->serial() + "/service/svc_osdp";
    for (const auto& [topic, payload] : road_->inbox().All()) {
      if (topic.starts_with(prefix)) return topic.substr(topic.rfind('/') + 1);
    }
    return "";
  }
  testing::HttpAnswer ServiceCommand(const std::string& id, const std::string& cmd) {
    return road_->Hw("POST", "/runtime/services/" + id + "/command", Json{{"cmdType", cmd}});
  }
  int64_t StoredAddress(int64_t device) {
    testing::HttpAnswer d = road_->Hw("GET", "/devices/" + std::to_string(device));
    return d.status == 200 ? d.body.value("osdpAddr", int64_t{-1}) : -1;
  }
  std::unique_ptr<MainRoad> road_;
};

TEST_F(DeviceCommandsE2E, CommandsReachTheDevicesAndTheirOutcomeComesBack) {
  // The relay of the I/O module goes on and off on the operator's command. It is the door's lock:
  // the behaviour service switches a lock relay that is on without a reason of its own back off
  // at the device's next report, so that it went on is read from the device's count of outputs
  // switched on, not from its output staying on.
  for (int value : {1, 0}) {
    const std::string ons = road_->sim().StateField(kIOAddr, "output_ons");
    testing::HttpAnswer a = Command(MainRoad::kIO, {{"componentType", "relay"},
                                                    {"componentDevNo", 0},
                                                    {"cmdType", "set_output"},
                                                    {"params", {{"value", value}}}});
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.body["status"], "ok");
    EXPECT_TRUE(WaitUntil([&] {
      return value == 1 ? road_->sim().StateField(kIOAddr, "output_ons") != ons
                        : road_->sim().Outputs(kIOAddr).substr(0, 1) == "0";
    })) << "relay "
        << value << ": " << road_->sim().Outputs(kIOAddr);
  }
  // The reader's LED.
  testing::HttpAnswer led =
      Command(MainRoad::kReader,
              {{"componentType", "led"},
               {"cmdType", "blink"},
               {"params", {{"readerNo", 0}, {"ledNo", 0}, {"onMs", 300}, {"offMs", 300}}}});
  ASSERT_EQ(led.status, 200) << led.text;
  EXPECT_TRUE(WaitUntil([&] {
    const std::string leds = road_->sim().StateField(kReaderAddr, "leds");
    return !leds.empty() && leds != "0";
  })) << road_->sim().Send("state " + std::to_string(kReaderAddr));

  // The address change goes only through its own route.
  testing::HttpAnswer generic = Command(
      MainRoad::kReader,
      {{"componentType", "device"}, {"cmdType", "change_address"}, {"params", {{"osdpAddr", 5}}}});
  EXPECT_EQ(generic.status, 400) << generic.text;
  EXPECT_EQ(generic.body["error"], "unsupported command device/change_address");
  EXPECT_EQ(road_->sim().StateField(5, "addr"), "");

  // The reader moves to address 5; the answer carries the device's outcome.
  testing::HttpAnswer moved = ChangeAddress(MainRoad::kReader, 5);
  ASSERT_EQ(moved.status, 200) << moved.text;
  EXPECT_EQ(moved.body["status"], "ok");
  EXPECT_EQ(moved.body["oldAddress"], kReaderAddr);
  EXPECT_EQ(moved.body["newAddress"], 5);
  EXPECT_EQ(moved.body["device"]["osdpAddr"], 5);
  EXPECT_EQ(road_->sim().StateField(5, "addr"), "5");
  EXPECT_EQ(road_->sim().StateField(kReaderAddr, "addr"), "");
  EXPECT_EQ(StoredAddress(MainRoad::kReader), 5);
  // The service polls it at its new address.
  const std::string polls = road_->sim().StateField(5, "polls");
  EXPECT_TRUE(WaitUntil([&] {
    const std::string now = road_->sim().StateField(5, "polls");
    return !now.empty() && now != polls;
  })) << "the reader is not polled at its new address";

  // Refusals: an unknown device, and a device that has gone silent on the bus. Neither moves
  // anything.
  testing::HttpAnswer unknown = ChangeAddress(999, 7);
  EXPECT_EQ(unknown.status, 404) << unknown.text;
  EXPECT_EQ(unknown.body["error"], "not found");
  ASSERT_EQ(road_->sim().Send("silent " + std::to_string(kIOAddr) + " 120000"), "ok");
  testing::HttpAnswer silent = ChangeAddress(MainRoad::kIO, 6);
  EXPECT_EQ(silent.status, 409) << silent.text;
  EXPECT_FALSE(silent.body.value("error", std::string()).empty()) << silent.text;
  EXPECT_EQ(StoredAddress(MainRoad::kIO), kIOAddr);
  EXPECT_EQ(road_->sim().StateField(kIOAddr, "addr"), std::to_string(kIOAddr));
  EXPECT_EQ(road_->sim().StateField(6, "addr"), "");
}

TEST_F(DeviceCommandsE2E, CommandsToAReaderWithoutItsServiceAnswerTheirTimeOuts) {
  std::string service;
  ASSERT_TRUE(WaitUntil([&] { return !(service = OsdpServiceId()).empty(); }));
  testing::HttpAnswer before = road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader));
  ASSERT_EQ(before.status, 200) << before.text;
  ASSERT_FALSE(before.body["props"].contains("addressCheck")) << before.text;

  // The operator stops the line's OSDP service: nobody polls the reader any more.
  testing::HttpAnswer stop = ServiceCommand(service, "stop");
  ASSERT_EQ(stop.status, 202) << stop.text;
  ASSERT_TRUE(WaitUntil([&] { return road_->ctrl().PidOf("svc_osdp") == -1; }))
      << road_->ctrl().ReadLog();

  // Two exchanges at once, each waiting for its own result, and neither gets one.
  const auto started = std::chrono::steady_clock::now();
  auto moved = std::async(std::launch::async, [&] { return ChangeAddress(MainRoad::kReader, 5); });
  testing::HttpAnswer map = ReadIOMap(MainRoad::kReader);
  testing::HttpAnswer change = moved.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 11s);
  EXPECT_EQ(change.status, 504) << change.text;
  EXPECT_EQ(change.body["error"], "timeout waiting for address change result");
  EXPECT_EQ(map.status, 504) << map.text;
  EXPECT_EQ(map.body["error"], "timeout waiting for DALV I/O mapping result");

  // The record keeps its address and is marked for a read of it; the reader has not moved.
  testing::HttpAnswer after = road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader));
  ASSERT_EQ(after.status, 200) << after.text;
  EXPECT_EQ(after.body["osdpAddr"], kReaderAddr);
  const Json& mark = after.body["props"]["addressCheck"];
  EXPECT_EQ(mark["oldOsdpAddr"], kReaderAddr) << after.text;
  EXPECT_EQ(mark["newOsdpAddr"], 5) << after.text;
  EXPECT_TRUE(mark.value("traceId", std::string()).starts_with("change-addr-")) << after.text;
  EXPECT_EQ(road_->sim().StateField(kReaderAddr, "addr"), std::to_string(kReaderAddr));
  EXPECT_EQ(road_->sim().StateField(5, "addr"), "");

  // With the service back, the reader answers again.
  testing::HttpAnswer start = ServiceCommand(service, "start");
  ASSERT_EQ(start.status, 202) << start.text;
  const std::string polls = road_->sim().StateField(kReaderAddr, "polls");
  ASSERT_TRUE(
      WaitUntil([&] { return road_->sim().StateField(kReaderAddr, "polls") != polls; }, 60s))
      << road_->ctrl().ReadLog();
  testing::HttpAnswer again;
  EXPECT_TRUE(WaitUntil([&] { return (again = ReadIOMap(MainRoad::kReader)).status == 200; }, 60s))
      << again.text;
  EXPECT_TRUE(again.body["data"].contains("ioMapping")) << again.text;

  // The service reads the reader at both addresses: it stayed, and the mark goes.
  auto marked = [&] {
    testing::HttpAnswer d = road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader));
    return d.status != 200 || d.body["props"].contains("addressCheck");
  };
  EXPECT_TRUE(WaitUntil([&] { return !marked(); }, 60s)) << road_->ctrl().ReadLog();
  EXPECT_EQ(StoredAddress(MainRoad::kReader), kReaderAddr);

  // Once more, and this time the reader takes the change but its answer is lost: the record
  // follows the reader to its new address, and the service polls it there.
  ASSERT_EQ(ServiceCommand(service, "stop").status, 202);
  ASSERT_TRUE(WaitUntil([&] { return road_->ctrl().PidOf("svc_osdp") == -1; }));
  ASSERT_EQ(ChangeAddress(MainRoad::kReader, 5).status, 504);
  ASSERT_TRUE(marked());
  ASSERT_EQ(road_->sim().Send("address " + std::to_string(kReaderAddr) + " 5"), "ok");
  ASSERT_EQ(ServiceCommand(service, "start").status, 202);
  EXPECT_TRUE(WaitUntil([&] { return StoredAddress(MainRoad::kReader) == 5 && !marked(); }, 90s))
      << road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader)).text
      << road_->ctrl().ReadLog();
  const std::string at_new = road_->sim().StateField(5, "polls");
  EXPECT_TRUE(WaitUntil([&] { return road_->sim().StateField(5, "polls") != at_new; }, 30s))
      << "the reader is not polled at its new address";
}

// An address change looks at the bus before it sends anything: an address a device answers at,
// though no record names it, is refused with what answered. A change whose answer is lost (the
// reader took it, its reply never came back), or whose service freezes while it waits, has no
// known outcome: the answer says so, the record is marked, and the service reads the reader at
// both addresses, so the record follows it and the reader is polled where it is.
TEST_F(DeviceCommandsE2E, AddressChangesAskTheBusFirstAndFollowTheReaderWhenTheOutcomeIsUnknown) {
  auto marked = [&] {
    testing::HttpAnswer d = road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader));
    return d.status != 200 || d.body["props"].contains("addressCheck");
  };
  // The address is taken on the bus.
  testing::HttpAnswer taken = ChangeAddress(MainRoad::kReader, kStrangerAddr);
  EXPECT_EQ(taken.status, 409) << taken.text;
  const std::string why = taken.body.value("error", std::string());
  EXPECT_NE(why.find("address 7 is taken on the bus"), std::string::npos) << taken.text;
  EXPECT_NE(why.find("serial 9007"), std::string::npos) << taken.text;
  EXPECT_EQ(StoredAddress(MainRoad::kReader), kReaderAddr);
  EXPECT_EQ(road_->sim().StateField(kReaderAddr, "addr"), std::to_string(kReaderAddr));
  EXPECT_EQ(road_->sim().StateField("serial=9007", "addr"), "7");
  EXPECT_FALSE(marked());

  // The reader takes the change, and its answer is lost.
  ASSERT_EQ(road_->sim().Send("fault " + std::to_string(kReaderAddr) + " lostreply 1 6E"), "ok");
  testing::HttpAnswer lost = ChangeAddress(MainRoad::kReader, 5);
  EXPECT_EQ(lost.status, 409) << lost.text;
  EXPECT_EQ(lost.body["outcome"], "unknown") << lost.text;
  EXPECT_NE(lost.body.value("error", std::string()).find("the reader may have moved"),
            std::string::npos)
      << lost.text;
  EXPECT_EQ(road_->sim().StateField(5, "addr"), "5");
  EXPECT_TRUE(WaitUntil([&] { return StoredAddress(MainRoad::kReader) == 5 && !marked(); }, 90s))
      << road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader)).text
      << road_->ctrl().ReadLog();
  std::string polls = road_->sim().StateField(5, "polls");
  EXPECT_TRUE(WaitUntil([&] { return road_->sim().StateField(5, "polls") != polls; }, 30s))
      << "the reader is not polled at its new address";

  // Again, and the service freezes while it waits for the answer.
  ASSERT_EQ(road_->sim().Send("fault 5 lostreply 1 6E"), "ok");
  auto frozen = std::async(std::launch::async, [&] { return ChangeAddress(MainRoad::kReader, 6); });
  ASSERT_TRUE(WaitUntil([&] { return road_->sim().StateField(6, "addr") == "6"; }, 30s));
  const int pid = road_->ctrl().PidOf("svc_osdp");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  testing::HttpAnswer open = frozen.get();
  EXPECT_TRUE(open.status == 504 || (open.status == 409 && open.body["outcome"] == "unknown"))
      << open.text;
  EXPECT_TRUE(WaitUntil([&] { return StoredAddress(MainRoad::kReader) == 6 && !marked(); }, 120s))
      << road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader)).text
      << road_->ctrl().ReadLog();
  polls = road_->sim().StateField(6, "polls");
  EXPECT_TRUE(WaitUntil([&] { return road_->sim().StateField(6, "polls") != polls; }, 30s))
      << "the reader is not polled at its new address";
}

}  // namespace
}  // namespace acs
