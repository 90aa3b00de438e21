// The OSDP service program end to end: a real broker, a stand-in back end, simulated devices on a
// pseudo-terminal and the real svc_osdp binary. Start-up brings the sliced devices online; a card
// read becomes the access-object event the behaviour service consumes; door and reader commands
// reach the devices; line-maintenance commands answer an error; a data change reloads only what
// changed; a stop leaves the terminal "shutdown" state and a crash the last will; the secure
// channel installs a configured key from the default key and rotates it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fieldsvc/mqtt.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "tests/support/osdp_service_fixture.h"

namespace acs {
namespace {

using json::Json;
using testing::kRigSerial;
using testing::PayloadOf;
using namespace std::chrono_literals;

Json Device(int64_t id, int addr, bool enabled = true, Json props = Json::object()) {
  return Json::object({{"deviceId", id}, {"lineNo", 1}, {"osdpAddr", addr}, {"enabled", enabled}, {"props", props}});
}
Json Binding(int64_t dev, const std::string& type, int64_t no, int64_t ao, int64_t ao_no) {
  return Json::object({{"deviceId", dev}, {"componentType", type}, {"componentDevNo", no}, {"accessObjectId", ao},
                       {"componentAccObjNo", ao_no}});
}

std::string Cmd(const Json& payload, const std::string& trace = "") {
  mqtt::EnvelopeFields f;
  f.controller_serial = kRigSerial;
  f.source = "svc_behavior";
  f.trace_id = trace;
  f.payload = payload;
  return mqtt::BuildEnvelope(f);
}

class OsdpServiceE2E : public ::testing::Test {
 protected:
  void Publish(const std::string& topic, const std::string& payload) {
    if (!pub_) {
      fieldsvc::DialSettings d;
      d.address = rig_.broker->address();
      d.client_id = "osdp-e2e-pub-" + std::to_string(::getpid());
      auto c = fieldsvc::DialWithWill(d);
      ASSERT_TRUE(c.ok()) << c.status().message();
      pub_ = *c;
    }
    ASSERT_TRUE(mqtt::Publish(pub_, topic, payload, false).ok());
  }
  void TearDown() override { mqtt::Close(pub_); }

  bool WaitOnline(int64_t id) {
    return !rig_.inbox.Wait(rig_.DeviceStateTopic(id), 1, [](const Json& e) { return PayloadOf(e)["comm"] == "online"; },
                            20s)
                .empty();
  }
  std::vector<Json> WaitEvent(const std::string& type, std::chrono::milliseconds limit = 10s, size_t n = 1) {
    return rig_.inbox.Wait(rig_.EventTopic(), n, [&](const Json& e) { return PayloadOf(e)["eventType"] == type; }, limit);
  }

  testing::OsdpServiceRig rig_;
  std::shared_ptr<mqtt::Client> pub_;
};

TEST_F(OsdpServiceE2E, StartupCardReadCommandsAndOrderlyStop) {
  auto reader = rig_.AddDevice(1);
  auto io = rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2)}),
                                    Json::array({Binding(5, "reader", 0, 10, 0), Binding(5, "relay", 1, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(rig_.spawned);

  auto started = WaitEvent("service_started");
  ASSERT_EQ(started.size(), 1u) << rig_.Log();
  Json data = PayloadOf(started[0])["data"];
  EXPECT_EQ(data["selectionSource"], "slice");
  EXPECT_EQ(data["serialPort"], rig_.pty);
  EXPECT_EQ(data["serialBaud"], 9600);
  EXPECT_EQ(data["lines"], Json::array({1, 0}));
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  ASSERT_TRUE(WaitOnline(6)) << rig_.Log();

  // A card at the bound reader: the device event, then the access-object event.
  reader->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  std::string ao_topic = std::string("FEMO/event/") + kRigSerial + "/access_obj/10";
  auto ao = rig_.inbox.Wait(ao_topic, 1, [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; });
  ASSERT_EQ(ao.size(), 1u) << rig_.Log();
  Json p = PayloadOf(ao[0]);
  EXPECT_EQ(p["componentType"], "reader");
  EXPECT_EQ(p["componentAccObjNo"], 0);
  EXPECT_EQ(p["origin"]["deviceId"], 5);
  EXPECT_TRUE(p["data"]["cardCode"].is_string() && !p["data"]["cardCode"].get<std::string>().empty());
  EXPECT_FALSE(p["data"].contains("bits"));
  auto dev = rig_.inbox.Seen(std::string("FEMO/event/") + kRigSerial + "/dev/5",
                             [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; });
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(PayloadOf(dev[0])["data"]["cardCode"], p["data"]["cardCode"]);

  // Key presses: the digits reach the access object only.
  reader->PressKeys(0, {'1', '2', '#'});
  auto keys = rig_.inbox.Wait(ao_topic, 1, [](const Json& e) { return PayloadOf(e)["eventType"] == "key_press"; });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(PayloadOf(keys[0])["data"]["keys"], "12#");
  auto dev_keys = rig_.inbox.Wait(std::string("FEMO/event/") + kRigSerial + "/dev/5", 1,
                                  [](const Json& e) { return PayloadOf(e)["eventType"] == "key_press"; });
  ASSERT_EQ(dev_keys.size(), 1u);
  EXPECT_FALSE(PayloadOf(dev_keys[0])["data"].contains("keys"));
  EXPECT_FALSE(PayloadOf(dev_keys[0])["data"].contains("keysHex"));

  // The behaviour service's commands, as it sends them: no trace id, no answer expected.
  std::string cmd_topic = std::string("FEMO/cmd/") + kRigSerial + "/dev/";
  Publish(cmd_topic + "5", Cmd({{"componentType", "relay"}, {"componentDevNo", 1}, {"cmdType", "set_output"},
                                {"params", {{"value", 1}, {"durationMs", 0}}}, {"requestId", "r1"}, {"deviceId", 5}}));
  EXPECT_TRUE(testing::WaitUntil([&] { auto s = reader->State(); return s.outputs.size() > 1 && s.outputs[1]; }, 10s))
      << rig_.Log();
  // A timed unlock on a device that cannot time its outputs: on now, off after the duration.
  Publish(cmd_topic + "5", Cmd({{"componentType", "relay"}, {"componentDevNo", 2}, {"cmdType", "set_output"},
                                {"params", {{"value", 1}, {"durationMs", 1000}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { auto s = reader->State(); return s.outputs.size() > 2 && s.outputs[2]; }, 10s))
      << rig_.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return !reader->State().outputs[2]; }, 10s)) << rig_.Log();
  Publish(cmd_topic + "5", Cmd({{"componentType", "buzzer"}, {"componentDevNo", 0}, {"cmdType", "beep"},
                                {"params", {{"readerNo", 0}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return reader->State().buzzer.has_value(); }, 10s));
  Publish(cmd_topic + "5", Cmd({{"componentType", "led"}, {"componentDevNo", 0}, {"cmdType", "blink"},
                                {"params", {{"readerNo", 0}, {"color", 300}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return !reader->State().leds.empty(); }, 10s));
  // A command for a device of another line goes nowhere; the other device is untouched.
  Publish(cmd_topic + "99", Cmd({{"componentType", "relay"}, {"componentDevNo", 0}, {"cmdType", "set_output"},
                                 {"params", {{"value", 1}}}}));
  EXPECT_FALSE(io->State().outputs[0]);

  // Line maintenance is not built: a clear error, never a silent success.
  std::string result_topic = std::string("FEMO/cmd_result/") + kRigSerial + "/dev/5";
  for (const char* type : {"change_address", "firmware_write", "dalv_clear_key"}) {
    Publish(cmd_topic + "5", Cmd({{"componentType", "device"}, {"componentDevNo", 0}, {"cmdType", type},
                                  {"params", {{"lineNo", 1}, {"osdpAddr", 9}}}},
                                 std::string("trace-") + type));
    auto res = rig_.inbox.Wait(result_topic, 1, [&](const Json& e) { return e["traceId"] == std::string("trace-") + type; });
    ASSERT_EQ(res.size(), 1u) << type;
    EXPECT_EQ(PayloadOf(res[0])["status"], "error");
    EXPECT_EQ(PayloadOf(res[0])["cmdType"], type);
    EXPECT_NE(PayloadOf(res[0])["error"].get<std::string>().find("not supported"), std::string::npos);
  }
  Publish(std::string("FEMO/cmd/") + kRigSerial + "/line/effective/1",
          Cmd({{"cmdType", "fix_baud"}, {"params", {{"lineNo", 1}, {"probeBaudrates", {9600}}}}}));
  auto fb = WaitEvent("fix_baud_failed");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(PayloadOf(fb[0])["data"]["status"], "error");

  // The line state is online while the devices answer.
  auto line = rig_.inbox.Wait(rig_.LineStateTopic(), 1, [](const Json& e) { return PayloadOf(e)["comm"] == "online"; });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(PayloadOf(line[0])["service"]["status"], "ok");

  // An orderly stop: "service_stopped", then the terminal state with reason "shutdown" as the
  // last word on the retained line state.
  EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  ASSERT_EQ(WaitEvent("service_stopped").size(), 1u);
  auto states = rig_.inbox.Seen(rig_.LineStateTopic());
  ASSERT_FALSE(states.empty());
  Json last = PayloadOf(states.back());
  EXPECT_EQ(last["service"]["status"], "offline");
  EXPECT_EQ(last["service"]["reason"], "shutdown");
  EXPECT_EQ(last["display"]["serviceState"], "stopped");
}

TEST_F(OsdpServiceE2E, ReloadAppliesOnlyWhatChangedAndCrashLeavesTheWill) {
  rig_.AddDevice(1);
  rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1)}), Json::array()));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  ASSERT_EQ(WaitEvent("config_reloaded").size(), 1u) << rig_.Log();
  auto reconfigures = [&] {
    std::string log = rig_.Log();
    size_t n = 0;
    for (size_t at = log.find("reconfiguring controller"); at != std::string::npos; at = log.find("reconfiguring controller", at + 1))
      ++n;
    return n;
  };
  size_t base = reconfigures();
  ASSERT_GE(base, 1u);
  std::string change = std::string("FEMO/data_change/") + kRigSerial + "/";

  // Only a device's enabled flag: no reconfiguration of the line.
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, false)}), Json::array()));
  Publish(change + "dev_list_item_change", Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 2).size(), 2u) << rig_.Log();
  EXPECT_EQ(reconfigures(), base);

  // A new device: the line is reconfigured and the device comes online.
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2)}), Json::array()));
  Publish(change + "dev_list_change", Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 3).size(), 3u) << rig_.Log();
  // The controller's loop logs the reconfiguration when it takes it, which may be after the event.
  EXPECT_TRUE(testing::WaitUntil([&] { return reconfigures() == base + 1; }, 10s)) << rig_.Log();
  EXPECT_EQ(reconfigures(), base + 1);
  ASSERT_TRUE(WaitOnline(6)) << rig_.Log();
  auto reloaded = WaitEvent("config_reloaded", 10s, 3);
  EXPECT_EQ(PayloadOf(reloaded.back())["data"]["devices"], 2);

  // A crash: the broker publishes the retained will.
  EXPECT_EQ(rig_.Stop(SIGKILL), 128 + SIGKILL);
  auto will = rig_.inbox.Wait(rig_.LineStateTopic(), 1,
                              [](const Json& e) { return PayloadOf(e)["service"]["reason"] == "lwt_disconnect"; }, 60s);
  ASSERT_EQ(will.size(), 1u);
  EXPECT_EQ(PayloadOf(will[0])["comm"], "offline");
}

TEST_F(OsdpServiceE2E, SecureChannelInstallsTheKeyFromTheDefaultKey) {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  auto dev = rig_.AddDevice(1);  // knows only the default key
  ASSERT_TRUE(rig_.Start().ok());
  Json props = {{"secureChannel", {{"mode", "initKeyset"}, {"pendingScbk", key}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props)}), Json::array()));
  rig_.StartService();
  // The device ends on its own key, the block is promoted and written back without the key
  // anywhere but the slice.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& c : rig_.back.Calls()) {
          if (c.method == "PUT" && c.body.find("\"enforcedScbk\"") != std::string::npos &&
              c.body.find("\"applied\"") != std::string::npos)
            return true;
        }
        return false;
      },
      30s))
      << rig_.Log();
  EXPECT_TRUE(dev->State().has_key);
  EXPECT_TRUE(testing::WaitUntil([&] { auto s = dev->State(); return s.secure && !s.secure_on_default; }, 20s));
  auto st = rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, [](const Json& e) {
    return PayloadOf(e)["details"]["secure"]["secureStatus"] == "secure_active";
  }, 20s);
  ASSERT_FALSE(st.empty()) << rig_.Log();
  EXPECT_EQ(PayloadOf(st[0])["details"]["secure"]["confirmedScbk"], "");
  EXPECT_EQ(rig_.Log().find(key), std::string::npos);
  for (const auto& [topic, payload] : rig_.inbox.All()) EXPECT_EQ(payload.find(key), std::string::npos) << topic;
}

TEST_F(OsdpServiceE2E, SecureChannelRotatesADueKeyAndRefusesAnUnknownMode) {
  const std::string key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.scbk = *osdp::sim::ParseKeyHex(key);
  c.accept_default_key = false;
  auto dev = rig_.AddDevice(c);
  rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  Json props = {{"secureChannel",
                 {{"mode", "enforcedAutoScbk"}, {"confirmedScbk", key}, {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
                  {"nextRotateAt", "2020-01-01T02:00:00Z"}}}};
  Json typo = {{"secureChannel", {{"mode", "EnforcedScbk"}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props), Device(6, 2, true, typo)}), Json::array()));
  // The due rotation is found at once, and the refused device's state comes with the first
  // device states of the heartbeat.
  rig_.StartService("  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  // The rotation is due: a new key goes out with KEYSET and is confirmed by the new session.
  ASSERT_TRUE(testing::WaitUntil([&] { return dev->State().keysets >= 1; }, 30s)) << rig_.Log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Json s = rig_.back.Slice();
        Json b = s["devices"][0]["props"]["secureChannel"];
        return b.is_object() && b.value("lastKeysetStatus", "") == "applied" && b.value("confirmedScbk", "") != key &&
               b.value("confirmedScbk", "").size() == 32;
      },
      30s))
      << rig_.Log();
  // The device with the unknown mode is not run, and its state says why.
  auto refused = rig_.inbox.Wait(rig_.DeviceStateTopic(6), 1, [](const Json& e) {
    return PayloadOf(e)["details"]["secure"]["secureStatus"] == "refused";
  }, 20s);
  ASSERT_FALSE(refused.empty()) << rig_.Log();
  EXPECT_NE(PayloadOf(refused[0])["comm"], "online");
}

// The service's own log lines reach the MQTT log records with the file and line of their call,
// the line layer's as well as the runtime's.
TEST_F(OsdpServiceE2E, LogRecordsNameTheFileAndLineOfTheirCall) {
  rig_.AddDevice(1);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1)}), Json::array()));
  rig_.StartService("  publishLogs: \"true\"\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  const std::string topic = std::string("FEMO/log/osdp/") + kRigSerial + "/i-1";
  struct Case {
    std::string source, message_start, file;
  };
  const std::vector<Case> cases = {
      {"reload", "succeeded", "configsync.cpp"},
      {"osdp.ctrl", "controller reconfigured", "controller.cpp"},
      {"Config", "reconfigure 1 devices", "state.cpp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto recs = rig_.inbox.Wait(topic, 1, [&](const Json& e) {
      Json p = PayloadOf(e);
      return p["source"] == c.source && p["message"].get<std::string>().starts_with(c.message_start);
    }, 10s);
    ASSERT_EQ(recs.size(), 1u) << rig_.Log();
    Json p = PayloadOf(recs[0]);
    EXPECT_EQ(p["file"], c.file);
    EXPECT_GT(p["line"].get<int>(), 0);
    EXPECT_NE(p["text"].get<std::string>().find(c.file + ":" + std::to_string(p["line"].get<int>())), std::string::npos);
  }
}

// A rotation the reader took while the back end refuses the props write: the new key is kept on
// the service's side, a reload and a restart (after kill -9) keep the reader on it, and the write
// goes through once the back end takes writes again.
TEST_F(OsdpServiceE2E, ARotatedKeySurvivesARefusedPropsWriteReloadAndRestart) {
  const std::string old_key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.scbk = *osdp::sim::ParseKeyHex(old_key);
  c.accept_default_key = false;
  auto dev = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  Json props = {{"secureChannel",
                 {{"mode", "enforcedAutoScbk"}, {"confirmedScbk", old_key}, {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
                  {"nextRotateAt", "2020-01-01T02:00:00Z"}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props)}), Json::array()));
  rig_.back.SetRefuseDeviceWrites(true);
  const std::string extra = "  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n  offlineAfterMs: 1500\n";
  rig_.StartService(extra);
  // The due rotation: the reader takes the new key and the new session confirms it.
  ASSERT_TRUE(testing::WaitUntil([&] { return dev->State().keysets >= 1; }, 30s)) << rig_.Log();
  auto applied = rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, [](const Json& e) {
    Json s = PayloadOf(e)["details"]["secure"];
    return s["lastKeysetStatus"] == "applied" && s["secureStatus"] == "secure_active";
  }, 30s);
  ASSERT_EQ(applied.size(), 1u) << rig_.Log();
  auto card_after = [&](const std::string& what, uint8_t first) {
    SCOPED_TRACE(what);
    size_t seen = rig_.inbox.Seen(std::string("FEMO/event/") + kRigSerial + "/dev/5",
                                  [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }).size();
    dev->PresentCard(0, 1, 26, {first, 0x22, 0x33, 0x40});
    return rig_.inbox.Wait(std::string("FEMO/event/") + kRigSerial + "/dev/5", seen + 1,
                           [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 15s)
               .size() == seen + 1;
  };
  ASSERT_TRUE(card_after("rotated", 0x11)) << rig_.Log();
  // The back end still has the old key: a reload must not put it back.
  Publish(std::string("FEMO/data_change/") + kRigSerial + "/dev_list_item_change", Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 2).size(), 2u) << rig_.Log();
  EXPECT_TRUE(card_after("reloaded", 0x12)) << rig_.Log();
  // Nor a restart after kill -9.
  EXPECT_EQ(rig_.Stop(SIGKILL), 128 + SIGKILL);
  size_t started = WaitEvent("service_started").size();
  rig_.StartService(extra);
  ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1);
  EXPECT_TRUE(card_after("restarted", 0x13)) << rig_.Log();
  // Once the back end takes writes again, the kept block reaches it.
  rig_.back.SetRefuseDeviceWrites(false);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Json b = rig_.back.Slice()["devices"][0]["props"]["secureChannel"];
        return b.is_object() && b.value("lastKeysetStatus", "") == "applied" && b.value("confirmedScbk", "") != old_key &&
               b.value("confirmedScbk", "").size() == 32;
      },
      30s))
      << rig_.Log();
  EXPECT_EQ(rig_.Log().find(rig_.back.Slice()["devices"][0]["props"]["secureChannel"]["confirmedScbk"].get<std::string>()),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((rig_.dir + "/data/svc_osdp_i-1.keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A secure reader refuses commands during its handshake: its one-time input and output status
// queries go out once it is online, and its state shows the inputs and outputs it reported.
TEST_F(OsdpServiceE2E, ASecureReaderGetsItsInputAndOutputStatusQueries) {
  const std::string key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.scbk = *osdp::sim::ParseKeyHex(key);
  c.accept_default_key = false;
  rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  Json props = {{"secureChannel", {{"mode", "enforcedScbk"}, {"confirmedScbk", key}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props)}), Json::array()));
  rig_.StartService("  deviceStatesEverySec: 1\n");
  auto st = rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, [](const Json& e) {
    Json d = PayloadOf(e)["details"];
    return PayloadOf(e)["comm"] == "online" && d["secure"]["secureStatus"] == "secure_active" &&
           d["inputs"].size() == 4 && d["outputs"].size() == 4;
  }, 20s);
  ASSERT_EQ(st.size(), 1u) << rig_.Log();
}

// A reader without timed buzzer support that refuses a tone without an on-time: the simulated
// beep starts with an on-time it takes and ends with the tone off, and a buzzer command it
// refuses shows in the device's state.
TEST_F(OsdpServiceE2E, SimulatedBeepIsTakenAndARefusedFeedbackCommandIsReported) {
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.refuse_zero_on_tone = true;
  auto reader = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1)}), Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  const std::string cmd_topic = std::string("FEMO/cmd/") + kRigSerial + "/dev/5";
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"}, {"componentDevNo", 0}, {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"onMs", 300}, {"repCount", 1}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { auto b = reader->State().buzzer; return b && b->tone == 2 && b->on_time > 0; }, 10s))
      << rig_.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { auto b = reader->State().buzzer; return b && b->tone == 1; }, 10s)) << rig_.Log();

  // A tone the reader refuses: the device's state says so.
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"}, {"componentDevNo", 0}, {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"onMs", 0}, {"repCount", 1}}}}));
  auto st = rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, [](const Json& e) {
    return PayloadOf(e)["details"].contains("refusedCommands") &&
           PayloadOf(e)["details"]["refusedCommands"]["buzzer"]["nakCode"] == 9;
  }, 10s);
  ASSERT_EQ(st.size(), 1u) << rig_.Log();
  EXPECT_NE(rig_.Log().find("feedback command refused by device deviceId=5 command=buzzer nak=9"), std::string::npos);
  // Taken again: the refusal is gone from the state.
  auto clear = [](const Json& e) {
    return PayloadOf(e)["comm"] == "online" && !PayloadOf(e)["details"].contains("refusedCommands");
  };
  const size_t before = rig_.inbox.Seen(rig_.DeviceStateTopic(5), clear).size();
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"}, {"componentDevNo", 0}, {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"controlCode", 1}}}}));
  EXPECT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), before + 1, clear, 10s).size(), before + 1) << rig_.Log();
}

// A reader that comes back with other inputs than it had, after an outage longer than the
// offline time or after a quick restart of its own (its link restarts, it stays online): its
// inputs and outputs are asked again and its state shows the new inputs.
TEST_F(OsdpServiceE2E, AReaderThatComesBackGetsItsStatusQueriedAgain) {
  auto reader = rig_.AddDevice(1);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1)}), Json::array()));
  rig_.StartService("  offlineAfterMs: 1000\n  deviceStatesEverySec: 1\n");
  auto input_is = [&](const std::string& n, bool v) {
    return [n, v](const Json& e) {
      Json in = PayloadOf(e)["details"]["inputs"];
      return PayloadOf(e)["comm"] == "online" && in.is_object() && in.contains(n) && in[n] == v;
    };
  };
  ASSERT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, input_is("0", false), 20s).size(), 1u) << rig_.Log();
  struct Case {
    const char* name;
    const char* input;
    int off_ms;
  };
  for (const Case& c : {Case{"outage", "0", 2500}, Case{"quick restart", "1", 300}}) {
    SCOPED_TRACE(c.name);
    reader->SetInput(std::stoi(c.input), true);
    reader->Restart(c.off_ms);  // the input report it had not sent yet is lost
    EXPECT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, input_is(c.input, true), 15s).size(), 1u) << rig_.Log();
  }
}

// A device that does not answer after a reconfiguration (here: moved to an address where no
// reader is) goes offline after the offline time, though link statistics keep coming for it.
TEST_F(OsdpServiceE2E, ADeviceSilentSinceAReconfigurationGoesOffline) {
  rig_.AddDevice(1);
  rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2)}), Json::array()));
  rig_.StartService("  offlineAfterMs: 1000\n  deviceStatesEverySec: 1\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  ASSERT_TRUE(WaitOnline(6)) << rig_.Log();
  ASSERT_EQ(WaitEvent("config_reloaded").size(), 1u) << rig_.Log();
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1), Device(6, 9)}), Json::array()));
  Publish(std::string("FEMO/data_change/") + kRigSerial + "/dev_list_item_change", Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 2).size(), 2u) << rig_.Log();
  auto offline = rig_.inbox.Wait(rig_.DeviceStateTopic(6), 1, [](const Json& e) {
    return PayloadOf(e)["comm"] == "offline" && PayloadOf(e)["details"]["inputs"].is_object();
  }, 15s);
  ASSERT_EQ(offline.size(), 1u) << rig_.Log();
  auto ev = rig_.inbox.Wait(std::string("FEMO/event/") + kRigSerial + "/dev/6", 1, [](const Json& e) {
    return PayloadOf(e)["eventType"] == "comm_status" && PayloadOf(e)["data"]["comm"] == "offline";
  }, 5s);
  EXPECT_EQ(ev.size(), 1u);
  // The device that answers stays online.
  auto five = rig_.inbox.Seen(rig_.DeviceStateTopic(5));
  ASSERT_FALSE(five.empty());
  EXPECT_EQ(PayloadOf(five.back())["comm"], "online");
}

// A serial-to-Ethernet adapter that cannot be reached at start: the service runs, keeps trying
// in the background, and its line state says why the line is down.
TEST_F(OsdpServiceE2E, AnUnreachableAdapterAtStartIsRetriedAndTheLineStateSaysWhy) {
  ASSERT_TRUE(rig_.Start().ok());
  struct Case {
    std::string type, adapter;
  };
  for (const Case& c : std::vector<Case>{{"TCP", "usr-dr134"}, {"SSB_IP", ""}, {"TCP", ""}}) {
    SCOPED_TRACE(c.type + " " + c.adapter);
    Json slice = rig_.LineSlice(Json::array({Device(5, 1)}), Json::array());
    slice["lines"][0]["port"] = "tcp://127.0.0.1:1";  // nothing listens there
    slice["lines"][0]["lineType"] = c.type;
    if (!c.adapter.empty()) slice["lines"][0]["lineAdapter"] = c.adapter;
    rig_.back.SetSlice(slice);
    size_t started = rig_.inbox.Seen(rig_.EventTopic(), [](const Json& e) {
                                    return PayloadOf(e)["eventType"] == "service_started";
                                  }).size();
    auto failed = [](const Json& e) {
      Json t = PayloadOf(e)["service"]["transport"];
      return t.is_object() && t["status"] == "connect_failed" && t["available"] == false && !t.value("cause", "").empty();
    };
    size_t before = rig_.inbox.Seen(rig_.LineStateTopic(), failed).size();
    rig_.StartService();
    ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1) << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.LineStateTopic(), before + 1, failed, 20s).size(), before + 1) << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

// A port the rule refuses (the back end refuses the same at write; one stored before that rule, or
// given on the command line, still reaches the service): the service runs, its line state names
// the reason, and it keeps checking the port.
TEST_F(OsdpServiceE2E, ARefusedPortKeepsTheServiceUpAndTheLineStateSaysWhy) {
  ASSERT_TRUE(rig_.Start().ok());
  struct Case {
    std::string port, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"/tmp/acs-not-a-port", "must name a terminal device"},
           {"/dev/pts/../null", "must name a terminal device"},
           {"tcp://127.0.0.1", "missing port"},
       }) {
    SCOPED_TRACE(c.port);
    Json slice = rig_.LineSlice(Json::array({Device(5, 1)}), Json::array());
    slice["lines"][0]["port"] = c.port;
    rig_.back.SetSlice(slice);
    size_t started = rig_.inbox.Seen(rig_.EventTopic(), [](const Json& e) {
                                    return PayloadOf(e)["eventType"] == "service_started";
                                  }).size();
    auto refused = [&](const Json& e) {
      Json t = PayloadOf(e)["service"]["transport"];
      if (!t.is_object() || t["status"] != "connect_failed" || t["available"] != false) return false;
      const std::string cause = t.value("cause", "");
      return cause.find("\"" + c.port + "\"") != std::string::npos && cause.find(c.reason) != std::string::npos;
    };
    size_t before = rig_.inbox.Seen(rig_.LineStateTopic(), refused).size();
    rig_.StartService();
    ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1) << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.LineStateTopic(), before + 1, refused, 20s).size(), before + 1) << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

// The redundant line's second port, refused by the same rule, keeps the service up as well: the
// second port's transport report says why it is not used.
TEST_F(OsdpServiceE2E, ARefusedSecondPortKeepsTheServiceUpAndItsTransportReportSaysWhy) {
  ASSERT_TRUE(rig_.Start().ok());
  struct Case {
    std::string port, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"/tmp/acs-not-a-port", "must name a terminal device"},
           {"/dev/pts/../null", "must name a terminal device"},
           {"tcp://127.0.0.1", "missing port"},
       }) {
    SCOPED_TRACE(c.port);
    Json slice = rig_.LineSlice(Json::array({Device(5, 1)}), Json::array());
    slice["lines"][0]["props"] =
        Json::object({{"redundancy", Json::object({{"enabled", true}, {"secondaryPort", c.port}})}});
    rig_.back.SetSlice(slice);
    auto is_started = [](const Json& e) { return PayloadOf(e)["eventType"] == "service_started"; };
    auto refused = [&](const Json& e) {
      Json p = PayloadOf(e);
      if (p["eventType"] != "transport_status") return false;
      Json t = p["data"];
      if (!t.is_object() || t["status"] != "connect_failed" || t["endpoint"] != "secondary") return false;
      const std::string cause = t.value("cause", "");
      return cause.find("\"" + c.port + "\"") != std::string::npos && cause.find(c.reason) != std::string::npos;
    };
    size_t started = rig_.inbox.Seen(rig_.EventTopic(), is_started).size();
    size_t before = rig_.inbox.Seen(rig_.EventTopic(), refused).size();
    rig_.StartService();
    ASSERT_EQ(rig_.inbox.Wait(rig_.EventTopic(), started + 1, is_started, 20s).size(), started + 1) << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.EventTopic(), before + 1, refused, 20s).size(), before + 1) << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

}  // namespace
}  // namespace acs
