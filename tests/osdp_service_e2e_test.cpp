// The OSDP service program end to end: a real broker, a stand-in back end, simulated devices on a
// pseudo-terminal and the real svc_osdp binary. Start-up brings the sliced devices online; a card
// read becomes the access-object event the behaviour service consumes; door and reader commands
// reach the devices; line-maintenance commands not built answer an error; a bus scan and a baud
// repair run over the line; a data change reloads only what
// changed; a stop leaves the terminal "shutdown" state and a crash the last will; the secure
// channel installs a configured key from the default key and rotates it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <thread>

#include "common/digest/digest.h"
#include "common/fieldsvc/mqtt.h"
#include "common/mqtt/envelope.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/ack_holding_proxy.h"
#include "tests/support/osdp_service_fixture.h"

namespace acs {
namespace {

using json::Json;
using testing::kRigSerial;
using testing::PayloadOf;
using namespace std::chrono_literals;

Json Device(int64_t id, int addr, bool enabled = true, Json props = Json::object()) {
  return Json::object({{"deviceId", id},
                       {"lineNo", 1},
                       {"osdpAddr", addr},
                       {"enabled", enabled},
                       {"props", props}});
}
Json Binding(int64_t dev, const std::string& type, int64_t no, int64_t ao, int64_t ao_no) {
  return Json::object({{"deviceId", dev},
                       {"componentType", type},
                       {"componentDevNo", no},
                       {"accessObjectId", ao},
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
    return !rig_.inbox
                .Wait(
                    rig_.DeviceStateTopic(id), 1,
                    [](const Json& e) { return PayloadOf(e)["comm"] == "online"; }, 20s)
                .empty();
  }
  std::vector<Json> WaitEvent(const std::string& type, std::chrono::milliseconds limit = 10s,
                              size_t n = 1) {
    return rig_.inbox.Wait(
        rig_.EventTopic(), n, [&](const Json& e) { return PayloadOf(e)["eventType"] == type; },
        limit);
  }

  testing::OsdpServiceRig rig_;
  std::shared_ptr<mqtt::Client> pub_;
};

TEST_F(OsdpServiceE2E, StartupCardReadCommandsAndOrderlyStop) {
  auto reader = rig_.AddDevice(1);
  auto io = rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2)}),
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
  auto ao = rig_.inbox.Wait(ao_topic, 1,
                            [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; });
  ASSERT_EQ(ao.size(), 1u) << rig_.Log();
  Json p = PayloadOf(ao[0]);
  EXPECT_EQ(p["componentType"], "reader");
  EXPECT_EQ(p["componentAccObjNo"], 0);
  EXPECT_EQ(p["origin"]["deviceId"], 5);
  EXPECT_TRUE(p["data"]["cardCode"].is_string() &&
              !p["data"]["cardCode"].get<std::string>().empty());
  EXPECT_FALSE(p["data"].contains("bits"));
  auto dev = rig_.inbox.Seen(std::string("FEMO/event/") + kRigSerial + "/dev/5", [](const Json& e) {
    return PayloadOf(e)["eventType"] == "card_read";
  });
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(PayloadOf(dev[0])["data"]["cardCode"], p["data"]["cardCode"]);

  // Key presses: the digits reach the access object only.
  reader->PressKeys(0, {'1', '2', '#'});
  auto keys = rig_.inbox.Wait(
      ao_topic, 1, [](const Json& e) { return PayloadOf(e)["eventType"] == "key_press"; });
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(PayloadOf(keys[0])["data"]["keys"], "12#");
  auto dev_keys =
      rig_.inbox.Wait(std::string("FEMO/event/") + kRigSerial + "/dev/5", 1,
                      [](const Json& e) { return PayloadOf(e)["eventType"] == "key_press"; });
  ASSERT_EQ(dev_keys.size(), 1u);
  EXPECT_FALSE(PayloadOf(dev_keys[0])["data"].contains("keys"));
  EXPECT_FALSE(PayloadOf(dev_keys[0])["data"].contains("keysHex"));

  // The behaviour service's commands, as it sends them: no trace id, no answer expected.
  std::string cmd_topic = std::string("FEMO/cmd/") + kRigSerial + "/dev/";
  Publish(cmd_topic + "5", Cmd({{"componentType", "relay"},
                                {"componentDevNo", 1},
                                {"cmdType", "set_output"},
                                {"params", {{"value", 1}, {"durationMs", 0}}},
                                {"requestId", "r1"},
                                {"deviceId", 5}}));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto s = reader->State();
        return s.outputs.size() > 1 && s.outputs[1];
      },
      10s))
      << rig_.Log();
  // The published state follows each output as its command's acknowledgement settled it.
  auto output_is = [](const char* no, bool on) {
    return [no, on](const Json& e) {
      const Json o = PayloadOf(e)["details"]["outputs"];
      return o.is_object() && o.contains(no) && o[no] == on;
    };
  };
  const std::string dev_state = rig_.DeviceStateTopic(5);
  EXPECT_EQ(rig_.inbox.Wait(dev_state, 1, output_is("1", true)).size(), 1u) << rig_.Log();
  const size_t off_before = rig_.inbox.Seen(dev_state, output_is("2", false)).size();
  // A timed unlock on a device that cannot time its outputs: on now, off after the duration.
  Publish(cmd_topic + "5", Cmd({{"componentType", "relay"},
                                {"componentDevNo", 2},
                                {"cmdType", "set_output"},
                                {"params", {{"value", 1}, {"durationMs", 1000}}}}));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto s = reader->State();
        return s.outputs.size() > 2 && s.outputs[2];
      },
      10s))
      << rig_.Log();
  EXPECT_TRUE(testing::WaitUntil([&] { return !reader->State().outputs[2]; }, 10s)) << rig_.Log();
  EXPECT_EQ(rig_.inbox.Wait(dev_state, 1, output_is("2", true)).size(), 1u) << rig_.Log();
  EXPECT_EQ(rig_.inbox.Wait(dev_state, off_before + 1, output_is("2", false)).size(),
            off_before + 1)
      << "the relay's end was not published\n"
      << rig_.Log();
  Publish(cmd_topic + "5", Cmd({{"componentType", "buzzer"},
                                {"componentDevNo", 0},
                                {"cmdType", "beep"},
                                {"params", {{"readerNo", 0}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return reader->State().buzzer.has_value(); }, 10s));
  Publish(cmd_topic + "5", Cmd({{"componentType", "led"},
                                {"componentDevNo", 0},
                                {"cmdType", "blink"},
                                {"params", {{"readerNo", 0}, {"color", 300}}}}));
  EXPECT_TRUE(testing::WaitUntil([&] { return !reader->State().leds.empty(); }, 10s));
  // A command for a device of another line goes nowhere; the other device is untouched.
  Publish(cmd_topic + "99", Cmd({{"componentType", "relay"},
                                 {"componentDevNo", 0},
                                 {"cmdType", "set_output"},
                                 {"params", {{"value", 1}}}}));
  EXPECT_FALSE(io->State().outputs[0]);

  // A maintenance command with parameters it cannot use: a clear error, never a silent success.
  std::string result_topic = std::string("FEMO/cmd_result/") + kRigSerial + "/dev/5";
  Publish(cmd_topic + "5", Cmd({{"componentType", "device"},
                                {"componentDevNo", 0},
                                {"cmdType", "firmware_write"},
                                {"params", {{"lineNo", 1}, {"osdpAddr", 9}}}},
                               "trace-firmware_write"));
  auto res = rig_.inbox.Wait(result_topic, 1,
                             [&](const Json& e) { return e["traceId"] == "trace-firmware_write"; });
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(PayloadOf(res[0])["status"], "error");
  EXPECT_EQ(PayloadOf(res[0])["cmdType"], "firmware_write");
  EXPECT_EQ(PayloadOf(res[0])["error"], "firmware file name is empty");
  Publish(std::string("FEMO/cmd/") + kRigSerial + "/line/effective/1",
          Cmd({{"cmdType", "fix_baud"},
               {"params", {{"lineNo", 1}, {"probeBaudrates", Json::array()}}}}));
  auto fb = WaitEvent("fix_baud_failed");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(PayloadOf(fb[0])["data"]["error"], "probeBaudrates is empty");

  // The line state is online while the devices answer.
  auto line = rig_.inbox.Wait(rig_.LineStateTopic(), 1,
                              [](const Json& e) { return PayloadOf(e)["comm"] == "online"; });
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
    for (size_t at = log.find("reconfiguring controller"); at != std::string::npos;
         at = log.find("reconfiguring controller", at + 1))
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
  auto will = rig_.inbox.Wait(
      rig_.LineStateTopic(), 1,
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
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto s = dev->State();
        return s.secure && !s.secure_on_default;
      },
      20s));
  auto st = rig_.inbox.Wait(
      rig_.DeviceStateTopic(5), 1,
      [](const Json& e) {
        return PayloadOf(e)["details"]["secure"]["secureStatus"] == "secure_active";
      },
      20s);
  ASSERT_FALSE(st.empty()) << rig_.Log();
  EXPECT_EQ(PayloadOf(st[0])["details"]["secure"]["confirmedScbk"], "");
  EXPECT_EQ(rig_.Log().find(key), std::string::npos);
  for (const auto& [topic, payload] : rig_.inbox.All())
    EXPECT_EQ(payload.find(key), std::string::npos) << topic;
}

// A reader set to take a new key from the default key, which holds another key of its own: the
// install fails (the device state says so, the block is written back "failed" and the failure is
// a device event for the journal's alarm), and the reader is never driven in plain text: no
// command reaches it and its card reads are not taken.
TEST_F(OsdpServiceE2E, AnInstallOnAReaderWithAnotherKeyFailsAndNothingGoesInPlainText) {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.scbk = *osdp::sim::ParseKeyHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
  c.accept_default_key = false;
  auto dev = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  Json props = {{"secureChannel", {{"mode", "initKeyset"}, {"pendingScbk", key}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props)}),
                                    Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  auto failed = rig_.inbox.Wait(
      rig_.DeviceStateTopic(5), 1,
      [](const Json& e) {
        return PayloadOf(e)["details"]["secure"]["secureStatus"] == "keyset_failed";
      },
      30s);
  ASSERT_FALSE(failed.empty()) << rig_.Log();
  EXPECT_NE(PayloadOf(failed[0])["details"]["secure"]["lastKeysetError"].get<std::string>().find(
                "it holds another key"),
            std::string::npos);
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        for (const auto& call : rig_.back.Calls()) {
          if (call.method == "PUT" && call.body.find("\"failed\"") != std::string::npos)
            return true;
        }
        return false;
      },
      10s))
      << rig_.Log();
  auto alarm = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/dev/5", 1,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "keyset_failed"; }, 10s);
  EXPECT_EQ(alarm.size(), 1u);
  // The reader keeps being tried with the keys, never in plain text.
  dev->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  std::this_thread::sleep_for(3s);
  const auto st = dev->State();
  EXPECT_EQ(st.plain_commands, 0);
  EXPECT_EQ(st.polls, 0);
  for (const auto& [topic, payload] : rig_.inbox.All()) {
    EXPECT_EQ(payload.find("card_read"), std::string::npos) << topic;
    EXPECT_EQ(payload.find(key), std::string::npos) << topic;
  }
  // One alarm for the failure, not one for every try.
  EXPECT_EQ(rig_.inbox
                .Wait(
                    std::string("FEMO/event/") + kRigSerial + "/dev/5", 2,
                    [](const Json& e) { return PayloadOf(e)["eventType"] == "keyset_failed"; }, 1s)
                .size(),
            1u);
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
                 {{"mode", "enforcedAutoScbk"},
                  {"confirmedScbk", key},
                  {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
                  {"nextRotateAt", "2020-01-01T02:00:00Z"}}}};
  Json typo = {{"secureChannel", {{"mode", "EnforcedScbk"}}}};
  rig_.back.SetSlice(rig_.LineSlice(
      Json::array({Device(5, 1, true, props), Device(6, 2, true, typo)}), Json::array()));
  // The due rotation is found at once, and the refused device's state comes with the first
  // device states of the heartbeat.
  rig_.StartService("  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  // The rotation is due: a new key goes out with KEYSET and is confirmed by the new session.
  ASSERT_TRUE(testing::WaitUntil([&] { return dev->State().keysets >= 1; }, 30s)) << rig_.Log();
  // The new key lives in the secret store; the block names it.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Json s = rig_.back.Slice();
        Json b = s["devices"][0]["props"]["secureChannel"];
        if (!b.is_object() || b.value("lastKeysetStatus", "") != "applied") return false;
        std::string v = rig_.back.SecretValue(b.value("secretRef", ""));
        return v.size() == 32 && v != key && !b.contains("confirmedScbk");
      },
      30s))
      << rig_.Log();
  // The device with the unknown mode is not run, and its state says why.
  auto refused = rig_.inbox.Wait(
      rig_.DeviceStateTopic(6), 1,
      [](const Json& e) { return PayloadOf(e)["details"]["secure"]["secureStatus"] == "refused"; },
      20s);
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
    auto recs = rig_.inbox.Wait(
        topic, 1,
        [&](const Json& e) {
          Json p = PayloadOf(e);
          return p["source"] == c.source &&
                 p["message"].get<std::string>().starts_with(c.message_start);
        },
        10s);
    ASSERT_EQ(recs.size(), 1u) << rig_.Log();
    Json p = PayloadOf(recs[0]);
    EXPECT_EQ(p["file"], c.file);
    EXPECT_GT(p["line"].get<int>(), 0);
    EXPECT_NE(
        p["text"].get<std::string>().find(c.file + ":" + std::to_string(p["line"].get<int>())),
        std::string::npos);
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
                 {{"mode", "enforcedAutoScbk"},
                  {"confirmedScbk", old_key},
                  {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
                  {"nextRotateAt", "2020-01-01T02:00:00Z"}}}};
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1, true, props)}), Json::array()));
  rig_.back.SetRefuseDeviceWrites(true);
  const std::string extra =
      "  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n  offlineAfterMs: 1500\n";
  rig_.StartService(extra);
  // The due rotation: the reader takes the new key and the new session confirms it.
  ASSERT_TRUE(testing::WaitUntil([&] { return dev->State().keysets >= 1; }, 30s)) << rig_.Log();
  auto applied = rig_.inbox.Wait(
      rig_.DeviceStateTopic(5), 1,
      [](const Json& e) {
        Json s = PayloadOf(e)["details"]["secure"];
        return s["lastKeysetStatus"] == "applied" && s["secureStatus"] == "secure_active";
      },
      30s);
  ASSERT_EQ(applied.size(), 1u) << rig_.Log();
  auto card_after = [&](const std::string& what, uint8_t first) {
    SCOPED_TRACE(what);
    size_t seen = rig_.inbox
                      .Seen(std::string("FEMO/event/") + kRigSerial + "/dev/5",
                            [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; })
                      .size();
    dev->PresentCard(0, 1, 26, {first, 0x22, 0x33, 0x40});
    return rig_.inbox
               .Wait(
                   std::string("FEMO/event/") + kRigSerial + "/dev/5", seen + 1,
                   [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 15s)
               .size() == seen + 1;
  };
  ASSERT_TRUE(card_after("rotated", 0x11)) << rig_.Log();
  // The back end still has the old key: a reload must not put it back.
  Publish(std::string("FEMO/data_change/") + kRigSerial + "/dev_list_item_change",
          Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 2).size(), 2u) << rig_.Log();
  EXPECT_TRUE(card_after("reloaded", 0x12)) << rig_.Log();
  // Nor a restart after kill -9.
  EXPECT_EQ(rig_.Stop(SIGKILL), 128 + SIGKILL);
  size_t started = WaitEvent("service_started").size();
  rig_.StartService(extra);
  ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1);
  EXPECT_TRUE(card_after("restarted", 0x13)) << rig_.Log();
  // Once the back end takes writes again, the kept block reaches it, naming the new key in the
  // secret store; nothing is left to keep, and the file goes.
  rig_.back.SetRefuseDeviceWrites(false);
  std::string new_key;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Json b = rig_.back.Slice()["devices"][0]["props"]["secureChannel"];
        if (!b.is_object() || b.value("lastKeysetStatus", "") != "applied") return false;
        new_key = rig_.back.SecretValue(b.value("secretRef", ""));
        return new_key.size() == 32 && new_key != old_key;
      },
      30s))
      << rig_.Log();
  EXPECT_EQ(rig_.Log().find(new_key), std::string::npos);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return !std::filesystem::exists(rig_.dir + "/data/svc_osdp_i-1.keys"); }, 10s));
}

// A key the service installs with KEYSET lives in the secret store, never in its key file, and
// the device's block names it; the device stays on it across a restart. A key file of an older
// version (keys as text) moves into the store once the store is reachable, and only then leaves
// the file.
TEST_F(OsdpServiceE2E, KeysetKeysLiveInTheSecretStoreAndAnOldKeyFileMovesThere) {
  const std::string old_key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  const std::string kept_key = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.scbk = *osdp::sim::ParseKeyHex(old_key);
  c.accept_default_key = false;
  auto rotating = rig_.AddDevice(c);
  c.address = 2;
  c.scbk = *osdp::sim::ParseKeyHex(kept_key);
  auto kept = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  Json rotate = {{"secureChannel",
                  {{"mode", "enforcedAutoScbk"},
                   {"confirmedScbk", old_key},
                   {"lastKeyActivatedAt", "2020-01-01T00:00:00Z"},
                   {"nextRotateAt", "2020-01-01T02:00:00Z"}}}};
  // The back end still has an older key of device 6: the reader holds the one in the key file.
  Json stale = {{"secureChannel", {{"mode", "enforcedScbk"}, {"confirmedScbk", old_key}}}};
  rig_.back.SetSlice(rig_.LineSlice(
      Json::array({Device(5, 1, true, rotate), Device(6, 2, true, stale)}), Json::array()));
  const std::string key_file = rig_.dir + "/data/svc_osdp_i-1.keys";
  std::filesystem::create_directories(rig_.dir + "/data");
  {
    std::ofstream f(key_file);
    f << json::Write(Json::object({{"devices",
                                    {{"6",
                                      {{"mode", "enforcedScbk"},
                                       {"confirmedScbk", kept_key},
                                       {"lastKeysetStatus", "applied"}}}}}}));
  }
  auto file_text = [&] {
    std::ifstream f(key_file);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // The secret store cannot be reached at first: no rotation, and the old file stays as it is
  // while its key keeps the reader running.
  rig_.back.SetRefuseSecretCreation(true);
  const std::string extra = "  secureMaintenanceMs: 300\n  deviceStatesEverySec: 1\n";
  rig_.StartService(extra);
  ASSERT_TRUE(WaitOnline(6)) << rig_.Log();
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return rig_.Log().find("rotation waits, the secret store did not take the new key") !=
               std::string::npos;
      },
      30s))
      << rig_.Log();
  EXPECT_EQ(rotating->State().keysets, 0);
  EXPECT_NE(file_text().find(kept_key), std::string::npos);
  // With the store back, the kept key moves there and the rotation runs.
  rig_.back.SetRefuseSecretCreation(false);
  std::string rotated;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        Json devs = rig_.back.Slice()["devices"];
        Json b5 = devs[0]["props"]["secureChannel"], b6 = devs[1]["props"]["secureChannel"];
        if (!b5.is_object() || !b6.is_object()) return false;
        rotated = rig_.back.SecretValue(b5.value("secretRef", ""));
        return b5.value("lastKeysetStatus", "") == "applied" && rotated.size() == 32 &&
               rotated != old_key && !b5.contains("confirmedScbk") &&
               rig_.back.SecretValue(b6.value("secretRef", "")) == kept_key &&
               !b6.contains("confirmedScbk");
      },
      40s))
      << rig_.Log();
  EXPECT_GE(rotating->State().keysets, 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(key_file); }, 10s));
  // A restart (after kill -9) brings both readers up on their keys from the store.
  EXPECT_EQ(rig_.Stop(SIGKILL), 128 + SIGKILL);
  const std::string states5 = rig_.DeviceStateTopic(5), states6 = rig_.DeviceStateTopic(6);
  auto online = [](const Json& e) { return PayloadOf(e)["comm"] == "online"; };
  size_t seen5 = rig_.inbox.Seen(states5, online).size();
  size_t seen6 = rig_.inbox.Seen(states6, online).size();
  rig_.StartService(extra);
  (void)kept;
  EXPECT_EQ(rig_.inbox.Wait(states5, seen5 + 1, online, 30s).size(), seen5 + 1) << rig_.Log();
  EXPECT_EQ(rig_.inbox.Wait(states6, seen6 + 1, online, 30s).size(), seen6 + 1) << rig_.Log();
  const std::string log = rig_.Log();
  for (const std::string& k : {old_key, kept_key, rotated}) {
    EXPECT_EQ(log.find(k), std::string::npos);
    for (const auto& [topic, payload] : rig_.inbox.All())
      EXPECT_EQ(payload.find(k), std::string::npos) << topic;
  }
  EXPECT_FALSE(std::filesystem::exists(key_file));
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
  auto st = rig_.inbox.Wait(
      rig_.DeviceStateTopic(5), 1,
      [](const Json& e) {
        Json d = PayloadOf(e)["details"];
        return PayloadOf(e)["comm"] == "online" && d["secure"]["secureStatus"] == "secure_active" &&
               d["inputs"].size() == 4 && d["outputs"].size() == 4;
      },
      20s);
  ASSERT_EQ(st.size(), 1u) << rig_.Log();
}

// The broker holds back its acknowledgement of the I/O module's input notices (published at
// QoS 1): a card read at the reader still goes out meanwhile, and so does the next notice, in its
// order on the module's topic.
TEST_F(OsdpServiceE2E, ACardReadGoesOutWhileTheBrokerHoldsBackTheAckOfANotice) {
  auto reader = rig_.AddDevice(1);
  auto io = rig_.AddDevice(2);
  ASSERT_TRUE(rig_.Start().ok());
  auto proxy = testing::AckHoldingProxy::Start(rig_.broker->port());
  ASSERT_TRUE(proxy.ok()) << proxy.status().message();
  rig_.mqtt_location = (*proxy)->host_port();
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2)}),
                                    Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  ASSERT_EQ(rig_.inbox
                .Wait(
                    rig_.DeviceStateTopic(6), 1,
                    [](const Json& e) {
                      Json in = PayloadOf(e)["details"]["inputs"];
                      return PayloadOf(e)["comm"] == "online" && in.is_object() &&
                             in.contains("0") && in["0"] == false;
                    },
                    20s)
                .size(),
            1u)
      << rig_.Log();

  const std::string io_topic = std::string("FEMO/event/") + kRigSerial + "/dev/6";
  auto io_changes = [&](size_t n) {
    return rig_.inbox.Wait(
        io_topic, n, [](const Json& e) { return PayloadOf(e)["eventType"] == "io_change"; }, 20s);
  };
  (*proxy)->HoldAcksOf(io_topic);
  io->SetInput(0, true);
  ASSERT_EQ(io_changes(1).size(), 1u) << rig_.Log();
  ASSERT_TRUE((*proxy)->WaitHeld(1, 20s));

  reader->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  auto ao = rig_.inbox.Wait(std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 1,
                            [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; });
  EXPECT_EQ(ao.size(), 1u) << rig_.Log();
  io->SetInput(0, false);
  auto changes = io_changes(2);
  ASSERT_EQ(changes.size(), 2u) << rig_.Log();
  EXPECT_EQ(PayloadOf(changes[0])["data"]["value"], true);
  EXPECT_EQ(PayloadOf(changes[1])["data"]["value"], false);
  // All of it while the first acknowledgement was still held.
  EXPECT_GE((*proxy)->Held(), 1u);
  (*proxy)->Release();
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
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({Device(5, 1)}), Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  const std::string cmd_topic = std::string("FEMO/cmd/") + kRigSerial + "/dev/5";
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"},
                          {"componentDevNo", 0},
                          {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"onMs", 300}, {"repCount", 1}}}}));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto b = reader->State().buzzer;
        return b && b->tone == 2 && b->on_time > 0;
      },
      10s))
      << rig_.Log();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto b = reader->State().buzzer;
        return b && b->tone == 1;
      },
      10s))
      << rig_.Log();

  // A tone the reader refuses: the device's state says so.
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"},
                          {"componentDevNo", 0},
                          {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"onMs", 0}, {"repCount", 1}}}}));
  auto st = rig_.inbox.Wait(
      rig_.DeviceStateTopic(5), 1,
      [](const Json& e) {
        return PayloadOf(e)["details"].contains("refusedCommands") &&
               PayloadOf(e)["details"]["refusedCommands"]["buzzer"]["nakCode"] == 9;
      },
      10s);
  ASSERT_EQ(st.size(), 1u) << rig_.Log();
  EXPECT_NE(rig_.Log().find("feedback command refused by device deviceId=5 command=buzzer nak=9"),
            std::string::npos);
  // Taken again: the refusal is gone from the state.
  auto clear = [](const Json& e) {
    return PayloadOf(e)["comm"] == "online" && !PayloadOf(e)["details"].contains("refusedCommands");
  };
  const size_t before = rig_.inbox.Seen(rig_.DeviceStateTopic(5), clear).size();
  Publish(cmd_topic, Cmd({{"componentType", "buzzer"},
                          {"componentDevNo", 0},
                          {"cmdType", "beep"},
                          {"params", {{"readerNo", 0}, {"controlCode", 1}}}}));
  EXPECT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), before + 1, clear, 10s).size(), before + 1)
      << rig_.Log();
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
  ASSERT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, input_is("0", false), 20s).size(), 1u)
      << rig_.Log();
  struct Case {
    const char* name;
    const char* input;
    int off_ms;
  };
  for (const Case& c : {Case{"outage", "0", 2500}, Case{"quick restart", "1", 300}}) {
    SCOPED_TRACE(c.name);
    reader->SetInput(std::stoi(c.input), true);
    reader->Restart(c.off_ms);  // the input report it had not sent yet is lost
    EXPECT_EQ(rig_.inbox.Wait(rig_.DeviceStateTopic(5), 1, input_is(c.input, true), 15s).size(), 1u)
        << rig_.Log();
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
  Publish(std::string("FEMO/data_change/") + kRigSerial + "/dev_list_item_change",
          Cmd(Json::object()));
  ASSERT_EQ(WaitEvent("config_reloaded", 10s, 2).size(), 2u) << rig_.Log();
  auto offline = rig_.inbox.Wait(
      rig_.DeviceStateTopic(6), 1,
      [](const Json& e) {
        return PayloadOf(e)["comm"] == "offline" && PayloadOf(e)["details"]["inputs"].is_object();
      },
      15s);
  ASSERT_EQ(offline.size(), 1u) << rig_.Log();
  auto ev = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/dev/6", 1,
      [](const Json& e) {
        return PayloadOf(e)["eventType"] == "comm_status" &&
               PayloadOf(e)["data"]["comm"] == "offline";
      },
      5s);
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
    size_t started =
        rig_.inbox
            .Seen(rig_.EventTopic(),
                  [](const Json& e) { return PayloadOf(e)["eventType"] == "service_started"; })
            .size();
    auto failed = [](const Json& e) {
      Json t = PayloadOf(e)["service"]["transport"];
      return t.is_object() && t["status"] == "connect_failed" && t["available"] == false &&
             !t.value("cause", "").empty();
    };
    size_t before = rig_.inbox.Seen(rig_.LineStateTopic(), failed).size();
    rig_.StartService();
    ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1) << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.LineStateTopic(), before + 1, failed, 20s).size(), before + 1)
        << rig_.Log();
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
    size_t started =
        rig_.inbox
            .Seen(rig_.EventTopic(),
                  [](const Json& e) { return PayloadOf(e)["eventType"] == "service_started"; })
            .size();
    auto refused = [&](const Json& e) {
      Json t = PayloadOf(e)["service"]["transport"];
      if (!t.is_object() || t["status"] != "connect_failed" || t["available"] != false)
        return false;
      const std::string cause = t.value("cause", "");
      return cause.find("\"" + c.port + "\"") != std::string::npos &&
             cause.find(c.reason) != std::string::npos;
    };
    size_t before = rig_.inbox.Seen(rig_.LineStateTopic(), refused).size();
    rig_.StartService();
    ASSERT_EQ(WaitEvent("service_started", 20s, started + 1).size(), started + 1) << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.LineStateTopic(), before + 1, refused, 20s).size(), before + 1)
        << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

// A bus scan through the program: a configured reader, an unknown reader on the configured
// reader's address at another speed and an unknown reader at a free address. The unknown reader
// in conflict moves to the lowest free address and the line's speed, each found reader is
// published once, the configured reader is never touched and its card reads go on after the scan.
TEST_F(OsdpServiceE2E, DiscoverScansTheBusAndResolvesAnAddressConflict) {
  auto configured = rig_.AddDevice(1);
  osdp::sim::DeviceConfig conflict;
  conflict.address = 1;
  conflict.baud = 19200;
  conflict.id.serial = 0x2002;
  auto moved = rig_.AddDevice(conflict);
  auto spare = rig_.AddDevice(3);
  ASSERT_TRUE(rig_.Start().ok());
  Json dev = Device(5, 1);
  dev["passport"] = Json::object({{"serialNumber", 0x1001}});
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({dev}), Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();

  const std::string line_cmd = std::string("FEMO/cmd/") + kRigSerial + "/line/effective/1";
  // Refused before anything is held: a mode in other letters, a reversed range.
  Publish(line_cmd,
          Cmd({{"cmdType", "discover"}, {"params", {{"lineNo", 1}, {"mode", "Free_Scan"}}}}));
  auto failed = WaitEvent("discover_failed");
  ASSERT_EQ(failed.size(), 1u) << rig_.Log();
  EXPECT_EQ(PayloadOf(failed[0])["data"]["error"], "unsupported discovery mode");
  Publish(line_cmd,
          Cmd({{"cmdType", "discover"},
               {"params",
                {{"lineNo", 1}, {"mode", "free_scan"}, {"addrStart", 200}, {"addrEnd", 100}}}}));
  failed = WaitEvent("discover_failed", 10s, 2);
  ASSERT_EQ(failed.size(), 2u) << rig_.Log();
  EXPECT_EQ(PayloadOf(failed[1])["data"]["error"], "invalid free_scan range 125-100");

  Publish(line_cmd, Cmd({{"cmdType", "discover"},
                         {"params",
                          {{"lineNo", 1},
                           {"mode", "free_scan"},
                           {"addrStart", 0},
                           {"addrEnd", 4},
                           {"probeBaudrates", {9600, 19200}},
                           {"engageNow", true}}}}));
  auto done = WaitEvent("discover_done", 60s);
  ASSERT_EQ(done.size(), 1u) << rig_.Log();
  EXPECT_EQ(PayloadOf(done[0])["data"]["detected"], 2);
  auto started = rig_.inbox.Seen(rig_.EventTopic(), [](const Json& e) {
    return PayloadOf(e)["eventType"] == "discover_started";
  });
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(PayloadOf(started[0])["data"]["knownAddrs"], 1);
  EXPECT_EQ(PayloadOf(started[0])["data"]["probeBaudrates"], Json::array({9600, 19200}));

  auto detected = rig_.inbox.Wait(std::string("FEMO/dev_detected/") + kRigSerial, 2,
                                  [](const Json&) { return true; });
  ASSERT_EQ(detected.size(), 2u);
  std::map<int64_t, Json> by_addr;
  for (const auto& m : detected) {
    Json p = PayloadOf(m);
    EXPECT_EQ(p["lineNo"], 1);
    EXPECT_EQ(p["mode"], "free_scan");
    EXPECT_EQ(p["engageNow"], true);
    ASSERT_EQ(p["devices"].size(), 1u);
    by_addr[p["devices"][0]["osdpAddr"].get<int64_t>()] = p["devices"][0];
  }
  ASSERT_EQ(by_addr.count(3), 1u);
  ASSERT_EQ(by_addr.count(2), 1u);
  EXPECT_EQ(by_addr[2]["baudrate"], 9600);
  EXPECT_EQ(by_addr[2]["discoveryVia"], "poll");
  EXPECT_EQ(by_addr[2]["serialNumber"], 0x2002);
  EXPECT_EQ(by_addr[2]["passport"]["serialNumber"], 0x2002);
  EXPECT_EQ(moved->State().address, 2);
  EXPECT_EQ(moved->State().baud, 9600);
  EXPECT_EQ(configured->State().address, 1);
  EXPECT_EQ(spare->State().address, 3);
  // Every detected device: its progress report, its event, its message, in that order.
  auto events = rig_.inbox.Seen(rig_.EventTopic());
  int detected_progress = 0, detected_events = 0;
  for (const auto& e : events) {
    Json p = PayloadOf(e);
    if (p["eventType"] == "discover_progress") {
      EXPECT_EQ(p["data"].size(), 11u);
      if (p["data"]["phase"] == "detected") ++detected_progress;
    }
    if (p["eventType"] == "discover_detected") ++detected_events;
  }
  EXPECT_EQ(detected_progress, 2);
  EXPECT_EQ(detected_events, 2);

  // The configured reader is polled again: its card reads arrive.
  configured->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  auto card = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 1,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 20s);
  EXPECT_EQ(card.size(), 1u) << rig_.Log();

  // A cancel with no scan running is only logged; a cancel of a running scan is confirmed.
  Publish(
      line_cmd,
      Cmd({{"cmdType", "discover"},
           {"params", {{"lineNo", 1}, {"mode", "free_scan"}, {"probeBaudrates", {9600, 19200}}}}}));
  ASSERT_EQ(WaitEvent("discover_started", 10s, 2).size(), 2u);
  Publish(line_cmd, Cmd({{"cmdType", "discover_cancel"}, {"params", {{"lineNo", 1}}}}));
  auto req = WaitEvent("discover_cancel_requested");
  ASSERT_EQ(req.size(), 1u) << rig_.Log();
  EXPECT_EQ(PayloadOf(req[0])["data"]["mode"], "discover");
  ASSERT_EQ(WaitEvent("discover_cancelled").size(), 1u) << rig_.Log();
  configured->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x01});
  card = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 2,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 20s);
  EXPECT_EQ(card.size(), 2u) << rig_.Log();
}

// A baud repair: the configured reader left at 19200 is found at that probe speed, moved to the
// line's 9600 and comes online there; a reader that never answers is tried and reported; a
// disabled reader is no candidate. A cancelled repair puts the line back to 9600 at once.
TEST_F(OsdpServiceE2E, FixBaudBringsAReaderBackFromTheWrongSpeed) {
  auto good = rig_.AddDevice(1);
  auto slow = rig_.AddDevice(2, 19200);
  auto disabled = rig_.AddDevice(3, 19200);
  auto lost = rig_.AddDevice(4, 57600);
  ASSERT_TRUE(rig_.Start().ok());
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({Device(5, 1), Device(6, 2), Device(7, 3, false), Device(8, 4)}),
                     Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();

  const std::string line_cmd = std::string("FEMO/cmd/") + kRigSerial + "/line/effective/1";
  Publish(line_cmd,
          Cmd({{"cmdType", "fix_baud"}, {"params", {{"lineNo", 1}, {"probeBaudrates", {19200}}}}}));
  auto started = WaitEvent("fix_baud_started");
  ASSERT_EQ(started.size(), 1u) << rig_.Log();
  EXPECT_EQ(PayloadOf(started[0])["data"]["candidates"], 2);
  EXPECT_EQ(PayloadOf(started[0])["data"]["targetBaud"], 9600);
  auto done = WaitEvent("fix_baud_done", 60s);
  ASSERT_EQ(done.size(), 1u) << rig_.Log();
  Json d = PayloadOf(done[0])["data"];
  EXPECT_EQ(d["onlineDetected"], 1);
  EXPECT_EQ(d["comsetConfirmed"], 1);
  EXPECT_EQ(d["verifiedOnline"], 1);
  EXPECT_EQ(d["attemptedOnlineChecks"], 2);
  EXPECT_EQ(d["failures"], Json::array());
  EXPECT_EQ(slow->State().baud, 9600);
  EXPECT_EQ(slow->State().address, 2);
  EXPECT_EQ(disabled->State().baud, 19200);
  EXPECT_EQ(lost->State().baud, 57600);
  EXPECT_TRUE(WaitOnline(6)) << rig_.Log();

  // Cancelled while waiting at the first probe: no done, and the line is at 9600 again.
  Publish(line_cmd, Cmd({{"cmdType", "fix_baud"},
                         {"params", {{"lineNo", 1}, {"probeBaudrates", {38400, 57600}}}}}));
  auto waiting = rig_.inbox.Wait(rig_.EventTopic(), 1, [](const Json& e) {
    return PayloadOf(e)["eventType"] == "fix_baud_progress" &&
           PayloadOf(e)["data"]["phase"] == "candidate_wait_online" &&
           PayloadOf(e)["data"]["probeBaud"] == 38400;
  });
  ASSERT_EQ(waiting.size(), 1u) << rig_.Log();
  Publish(line_cmd, Cmd({{"cmdType", "fix_baud_cancel"}, {"params", {{"lineNo", 1}}}}));
  ASSERT_EQ(WaitEvent("fix_baud_cancelled").size(), 1u) << rig_.Log();
  good->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  auto card = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 1,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 20s);
  EXPECT_EQ(card.size(), 1u) << rig_.Log();
  EXPECT_EQ(lost->State().baud, 57600);
  EXPECT_EQ(rig_.inbox
                .Seen(rig_.EventTopic(),
                      [](const Json& e) { return PayloadOf(e)["eventType"] == "fix_baud_done"; })
                .size(),
            1u);
}

// An address change: requests outside the rules are refused without touching the line, a COMSET
// to a reader that is not online is refused at once, an unanswered COMSET times out and leaves
// the reader where it was, and a move from address 0 to 7 is reported (address 0 written) and
// the next card read arrives from address 7.
TEST_F(OsdpServiceE2E, ChangeAddressMovesAReaderAndItsCardsComeFromTheNewAddress) {
  auto reader = rig_.AddDevice(0);
  ASSERT_TRUE(rig_.Start().ok());
  // Device 6 has no reader at its address: it never comes online.
  rig_.back.SetSlice(rig_.LineSlice(Json::array({Device(5, 0), Device(6, 3)}),
                                    Json::array({Binding(5, "reader", 0, 10, 0)})));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  auto change_of = [&](int64_t device, const std::string& trace, Json params) {
    const std::string dev = "/dev/" + std::to_string(device);
    Publish(std::string("FEMO/cmd/") + kRigSerial + dev, Cmd({{"componentType", "device"},
                                                              {"componentDevNo", 0},
                                                              {"cmdType", "change_address"},
                                                              {"params", params}},
                                                             trace));
    auto res = rig_.inbox.Wait(
        std::string("FEMO/cmd_result/") + kRigSerial + dev, 1,
        [&](const Json& e) { return e["traceId"] == trace; }, 20s);
    return res.empty() ? Json() : PayloadOf(res[0]);
  };
  auto change = [&](const std::string& trace, Json params) { return change_of(5, trace, params); };
  struct Case {
    std::string name;
    Json params;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"broadcast", {{"lineNo", 1}, {"osdpAddr", 127}}, "osdpAddr must be between 0 and 63"},
      {"beyond 63", {{"lineNo", 1}, {"osdpAddr", 64}}, "osdpAddr must be between 0 and 63"},
      {"negative", {{"lineNo", 1}, {"osdpAddr", -1}}, "osdpAddr must be between 0 and 63"},
      {"no line", {{"lineNo", 0}, {"osdpAddr", 7}}, "lineNo must be > 0"},
      {"same", {{"lineNo", 1}, {"osdpAddr", 0}}, "new address matches current address"},
  };
  for (const Case& c : refused) {
    Json r = change("t-" + c.name, c.params);
    ASSERT_TRUE(r.is_object()) << c.name << rig_.Log();
    EXPECT_EQ(r["status"], "error") << c.name;
    EXPECT_EQ(r["error"], c.error) << c.name;
    EXPECT_EQ(r["oldAddress"], 0) << c.name;
    EXPECT_EQ(r["lineNo"], 1) << c.name;
  }
  EXPECT_EQ(reader->State().address, 0);

  Json offline = change_of(6, "t-offline", {{"lineNo", 1}, {"osdpAddr", 4}});
  ASSERT_TRUE(offline.is_object()) << rig_.Log();
  EXPECT_EQ(offline["status"], "error");
  EXPECT_EQ(offline["error"], "com_set not sent: the device was not ready for it");
  EXPECT_EQ(offline["oldAddress"], 3);

  const std::string dev_events = std::string("FEMO/event/") + kRigSerial + "/dev/5";
  auto comm_events = [&](const std::string& comm, size_t n) {
    return rig_.inbox.Wait(
        dev_events, n,
        [&](const Json& e) {
          return PayloadOf(e)["eventType"] == "comm_status" && PayloadOf(e)["data"]["comm"] == comm;
        },
        30s);
  };
  reader->SetFault(osdp::sim::Fault::kNoReply, -1, osdp::codec::kCmdComset);
  Json lost = change("t-lost", {{"lineNo", 1}, {"osdpAddr", 9}});
  ASSERT_TRUE(lost.is_object()) << rig_.Log();
  EXPECT_EQ(lost["error"], "timeout waiting for com_set addr=9 baud=9600");
  EXPECT_EQ(lost["addressOutcome"], "unknown");
  // The line keeps sending the unanswered COMSET until the reader counts as offline: lifted
  // before, the fault would let a late try through and move the reader after all.
  ASSERT_EQ(comm_events("offline", 1).size(), 1u) << rig_.Log();
  EXPECT_EQ(reader->State().address, 0);
  reader->SetFault(osdp::sim::Fault::kNone);
  ASSERT_EQ(comm_events("online", 2).size(), 2u) << rig_.Log();

  Json ok = change("t-move", {{"lineNo", 1}, {"osdpAddr", 7}});
  ASSERT_TRUE(ok.is_object()) << rig_.Log();
  EXPECT_EQ(ok["status"], "ok") << ok.dump() << rig_.Log();
  EXPECT_EQ(ok["oldAddress"], 0);
  EXPECT_EQ(ok["newAddress"], 7);
  EXPECT_EQ(ok["lineNo"], 1);
  EXPECT_FALSE(ok.contains("error"));
  EXPECT_EQ(reader->State().address, 7);
  auto moved = rig_.inbox.Wait(
      dev_events, 1, [](const Json& e) { return PayloadOf(e)["eventType"] == "address_changed"; });
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(PayloadOf(moved[0])["data"]["oldAddress"], 0);
  EXPECT_EQ(PayloadOf(moved[0])["data"]["newAddress"], 7);
  EXPECT_EQ(PayloadOf(moved[0])["osdpAddr"], 7);

  reader->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  auto card = rig_.inbox.Wait(
      dev_events, 1, [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 20s);
  ASSERT_EQ(card.size(), 1u) << rig_.Log();
  EXPECT_EQ(PayloadOf(card[0])["osdpAddr"], 7);
  EXPECT_EQ(rig_.inbox
                .Wait(std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 1,
                      [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; })
                .size(),
            1u);
}

// A firmware write of a 300 KiB image to a reader with a 256-byte receive buffer, in plain and
// over the secure channel: refused requests name their stage; a good image is checked,
// transferred, activated and the reader comes back with the image's version; a cancel half way
// through leaves the reader on its firmware and online.
class FirmwareE2E : public OsdpServiceE2E, public ::testing::WithParamInterface<bool> {};

TEST_P(FirmwareE2E, FirmwareWriteActivatesAndACancelLeavesTheOldFirmware) {
  const bool secured = GetParam();
  const std::string key = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.baud = 115200;
  c.rx_buffer = 256;
  c.id.serial = 0x1001;
  c.activation_restart_ms = 2500;
  if (secured) {
    c.scbk = *osdp::sim::ParseKeyHex(key);
    c.accept_default_key = false;
    c.require_secure = true;
  }
  auto reader = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start(115200).ok());
  Json dev = Device(5, 1);
  if (secured)
    dev["props"] =
        Json::object({{"secureChannel", {{"mode", "enforcedScbk"}, {"confirmedScbk", key}}}});
  dev["passport"] = Json::object({{"serialNumber", 0x1001}, {"fwVersion", 0x010000}});
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({dev}), Json::array({Binding(5, "reader", 0, 10, 0)}), 115200));
  auto image = [](uint8_t major, uint8_t minor, uint8_t build) {
    std::string img(300 * 1024, '\0');
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<char>((i * 131 + 17) & 0xFF);
    img[0] = static_cast<char>(major);
    img[1] = static_cast<char>(minor);
    img[2] = static_cast<char>(build);
    return img;
  };
  const std::string v2 = image(2, 5, 7), v3 = image(3, 0, 0);
  rig_.back.SetFirmware("reader-2.5.7.bin", v2);
  rig_.back.SetFirmware("reader-3.0.0.bin", v3);
  rig_.StartService("  offlineAfterMs: 1000\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();

  const std::string cmd_topic = std::string("FEMO/cmd/") + kRigSerial + "/dev/5";
  const std::string result_topic = std::string("FEMO/cmd_result/") + kRigSerial + "/dev/5";
  auto send = [&](const std::string& type, const std::string& trace, Json params) {
    Publish(cmd_topic, Cmd({{"componentType", "device"},
                            {"componentDevNo", 0},
                            {"cmdType", type},
                            {"params", params}},
                           trace));
  };
  auto result = [&](const std::string& trace, std::chrono::seconds limit) {
    auto res = rig_.inbox.Wait(
        result_topic, 1, [&](const Json& e) { return e["traceId"] == trace; }, limit);
    return res.empty() ? Json() : PayloadOf(res[0]);
  };
  struct Refused {
    std::string name;
    Json params;
    std::string stage, error;
  };
  const std::string good_sha = digest::Sha256Hex(v2);
  std::string upper_sha = good_sha;
  for (char& ch : upper_sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Refused> refused = {
      {"no name", {{"sha256", good_sha}}, "init", "firmware file name is empty"},
      {"no digest", {{"name", "reader-2.5.7.bin"}}, "init", "expected sha256 is empty"},
      {"unknown",
       {{"name", "nothing.bin"}, {"sha256", good_sha}},
       "downloading",
       "download: svc_back status 404: no such firmware"},
      {"digest",
       {{"name", "reader-3.0.0.bin"}, {"sha256", good_sha}},
       "verifying",
       "sha256 mismatch: got " + digest::Sha256Hex(v3) + " expected " + good_sha},
      {"size",
       {{"name", "reader-2.5.7.bin"}, {"sha256", good_sha}, {"size", 5}},
       "verifying",
       "size mismatch: got 307200 expected 5"},
  };
  for (const Refused& r : refused) {
    send("firmware_write", "fw-" + r.name, r.params);
    Json got = result("fw-" + r.name, 20s);
    ASSERT_TRUE(got.is_object()) << r.name << rig_.Log();
    EXPECT_EQ(got["status"], "error") << r.name;
    EXPECT_EQ(got["data"]["stage"], r.stage) << r.name;
    EXPECT_EQ(got["error"], r.error) << r.name;
  }
  EXPECT_EQ(reader->State().files_done, 0);

  send("firmware_write", "fw-good",
       {{"name", "reader-2.5.7.bin"}, {"sha256", upper_sha}, {"size", 307200}, {"fileId", 1}});
  Json ok = result("fw-good", 300s);
  ASSERT_TRUE(ok.is_object()) << rig_.Log();
  EXPECT_EQ(ok["status"], "ok") << ok.dump();
  EXPECT_EQ(ok["data"]["stage"], "done");
  EXPECT_EQ(ok["data"]["previousFwVersion"], "1.0.0");
  EXPECT_EQ(ok["data"]["firmwareVersion"], "2.5.7");
  EXPECT_EQ(ok["data"]["verify"], "verified");
  EXPECT_EQ(ok["data"]["serialNumber"], 0x1001);
  EXPECT_EQ(ok["data"]["vendorCode"], 0xA14C0D);
  EXPECT_EQ(ok["data"]["sha256"], good_sha);
  EXPECT_EQ(reader->State().activations, 1);
  EXPECT_EQ(reader->State().file, osdp::codec::Bytes(v2.begin(), v2.end()));
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();

  // A cancel with nothing running is a no-op; one half way through stops the transfer.
  send("firmware_cancel", "fw-noop", Json::object());
  Json noop = result("fw-noop", 20s);
  EXPECT_EQ(noop["status"], "noop");
  EXPECT_EQ(noop["error"], "no firmware write in progress for this device");
  send("firmware_write", "fw-cut",
       {{"name", "reader-3.0.0.bin"}, {"sha256", digest::Sha256Hex(v3)}, {"fileId", 1}});
  auto half = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/dev/5", 1,
      [](const Json& e) {
        Json p = PayloadOf(e);
        return p["eventType"] == "firmware_write_progress" &&
               p["data"]["stage"] == "transferring" && p["data"]["traceId"] == "fw-cut" &&
               p["data"]["percent"].get<int>() >= 50;
      },
      300s);
  ASSERT_EQ(half.size(), 1u) << rig_.Log();
  send("firmware_cancel", "fw-stop", Json::object());
  Json stop = result("fw-stop", 20s);
  EXPECT_EQ(stop["status"], "ok");
  EXPECT_EQ(stop["data"]["stage"], "cancel_requested");
  Json cut = result("fw-cut", 60s);
  ASSERT_TRUE(cut.is_object()) << rig_.Log();
  EXPECT_EQ(cut["status"], "cancelled");
  EXPECT_EQ(cut["data"]["cancelStage"], "transferring");
  EXPECT_EQ(reader->State().activations, 1);
  EXPECT_EQ(reader->State().files_done, 1);
  reader->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, 0x00});
  auto card = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/access_obj/10", 1,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; }, 20s);
  EXPECT_EQ(card.size(), 1u) << rig_.Log();
}

// A reader that takes the activation but comes back on its old version, and one that never comes
// back: neither flash is reported as a success. The verdict and the versions stay in the result.
TEST_F(OsdpServiceE2E, AFlashWhoseReaderComesBackUnchangedOrNeverIsAnError) {
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.baud = 115200;
  c.id.serial = 0x1001;
  // Once it takes an activation of its own, the reader is silent for longer than any wait.
  c.activation_restart_ms = 600000;
  auto reader = rig_.AddDevice(c);
  // First the reader accepts the activation and keeps its firmware.
  reader->SetMfgHandler([](const osdp::codec::Mfg& m) -> std::optional<osdp::codec::Mfg> {
    if (m.data.empty() || m.data[0] != 0x89) return m;
    return osdp::codec::Mfg{m.vendor_code, {0x89, 0x01, 0x00}};
  });
  ASSERT_TRUE(rig_.Start(115200).ok());
  Json dev = Device(5, 1);
  dev["passport"] = Json::object({{"serialNumber", 0x1001}, {"fwVersion", 0x010000}});
  rig_.back.SetSlice(
      rig_.LineSlice(Json::array({dev}), Json::array({Binding(5, "reader", 0, 10, 0)}), 115200));
  std::string img(4096, '\x5A');
  rig_.back.SetFirmware("reader-2.5.7.bin", img);
  rig_.StartService("  offlineAfterMs: 1000\n");
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  struct Case {
    const char* trace;
    bool vanish;
    std::string verify, version, error;
  };
  const std::vector<Case> cases = {
      {"fw-unchanged", false, "online_unchanged", "1.0.0",
       "the device came back with firmware 1.0.0, not a new version"},
      {"fw-gone", true, "timeout_offline", "", "the device did not come back after the activation"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.trace);
    // The reader that never comes back restarts on its own activation and stays silent: silenced
    // only once the check began, it could answer the check first.
    if (k.vanish) reader->SetMfgHandler(nullptr);
    Publish(std::string("FEMO/cmd/") + kRigSerial + "/dev/5",
            Cmd({{"componentType", "device"},
                 {"componentDevNo", 0},
                 {"cmdType", "firmware_write"},
                 {"params", {{"name", "reader-2.5.7.bin"}, {"sha256", digest::Sha256Hex(img)}}}},
                k.trace));
    auto res = rig_.inbox.Wait(
        std::string("FEMO/cmd_result/") + kRigSerial + "/dev/5", 1,
        [&](const Json& e) { return e["traceId"] == k.trace; }, 200s);
    ASSERT_EQ(res.size(), 1u) << rig_.Log();
    const Json r = PayloadOf(res[0]);
    EXPECT_EQ(r["status"], "error") << json::Write(r);
    EXPECT_EQ(r["error"], k.error);
    EXPECT_EQ(r["data"]["stage"], "verifying_pdid");
    EXPECT_EQ(r["data"]["verify"], k.verify);
    EXPECT_EQ(r["data"]["previousFwVersion"], "1.0.0");
    EXPECT_EQ(r["data"]["firmwareVersion"], k.version);
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecured, FirmwareE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Secured" : "Plain";
                         });

// The vendor commands of the reader family, each with its reply, its refusal and a reader that
// never answers: the input/output map, the factory reset, the reader settings with the card
// information (which reaches the command result only), the key clear.
TEST_F(OsdpServiceE2E, VendorCommandsWithTheirRepliesRefusalsAndTimeOuts) {
  auto dalv = [](uint8_t addr, uint8_t model, uint8_t major, uint8_t minor, uint8_t build,
                 uint32_t vendor) {
    osdp::sim::DeviceConfig c;
    c.address = addr;
    c.id = {vendor, model, 1, 0x1000u + addr, major, minor, build};
    return c;
  };
  auto juv = rig_.AddDevice(dalv(1, 7, 1, 2, 0, 0xA14C0D));
  auto old = rig_.AddDevice(dalv(2, 1, 0, 9, 3, 0xA14C0D));
  rig_.AddDevice(dalv(3, 1, 1, 0, 0, 0x123456));
  ASSERT_TRUE(rig_.Start().ok());
  auto dev = [&](int64_t id, int addr, int64_t model, int64_t fw, int64_t vendor) {
    Json d = Device(id, addr);
    d["passport"] = Json::object({{"vendorCode", vendor}, {"model", model}, {"fwVersion", fw}});
    return d;
  };
  Json juv_dev = dev(5, 1, 7, 0x010200, 0xA14C0D);
  juv_dev["props"] = Json::object(
      {{"dalvJuv", Json::object({{"deviceSettings", Json::object({{"seriesContacts", true}})}})}});
  rig_.back.SetSlice(rig_.LineSlice(
      Json::array({juv_dev, dev(6, 2, 1, 0x000903, 0xA14C0D), dev(7, 3, 1, 0x010000, 0x123456)}),
      Json::array()));
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
  ASSERT_TRUE(WaitOnline(6)) << rig_.Log();
  ASSERT_TRUE(WaitOnline(7)) << rig_.Log();

  struct Case {
    std::string name;
    int64_t device;
    std::string cmd;
    Json params;
    std::function<void()> before;
    std::string error;  // empty: "ok"
  };
  auto none = [] {};
  const std::vector<Case> cases = {
      {"map write", 5, "dalv_io_map_write", {{"inputsMask", 0x0102}, {"outputsMask", 3}}, none, ""},
      {"map read", 5, "dalv_io_map_read", Json::object(), none, ""},
      {"map old firmware", 6, "dalv_io_map_read", Json::object(), none,
       "per-point настройка входов/выходов требует прошивку 1.x (текущая 0.9.3)"},
      {"map other vendor", 7, "dalv_io_map_read", Json::object(), none, "device is not DALV"},
      {"map refused", 5, "dalv_io_map_read", Json::object(), [&] { juv->SetVendorAnswer(0x92, 3); },
       "DALV reply 0x92 status=0x03"},
      {"map silent", 5, "dalv_io_map_read", Json::object(), [&] { juv->SetVendorAnswer(0x92, -1); },
       "timeout waiting for DALV reply 0x92"},
      {"map bad mask",
       5,
       "dalv_io_map_write",
       {{"inputsMask", -1}, {"outputsMask", 3}},
       none,
       "inputsMask must be an integer 0..65535"},
      {"reset", 5, "dalv_factory_reset", Json::object(), none, ""},
      {"reset old firmware", 6, "dalv_factory_reset", Json::object(), none,
       "сброс к заводским настройкам требует прошивку 1.x (текущая 0.9.3)"},
      {"reset refused", 5, "dalv_factory_reset", Json::object(),
       [&] { juv->SetVendorAnswer(0xF3, 4); },
       "0xF3 factory reset rejected by device 5: DALV reply status=0x04 data=F3 00 04"},
      {"apply",
       5,
       "dalv_juv_apply_settings",
       {{"settings",
         {{"deviceSettings",
           {{"secureChannelOnly", true}, {"inputMapping", {{"offIsInactive", true}}}}}}}},
       none,
       ""},
      {"apply no settings", 5, "dalv_juv_apply_settings", Json::object(), none,
       "settings must be a JSON object"},
      {"apply empty settings",
       5,
       "dalv_juv_apply_settings",
       {{"settings", Json::object()}},
       none,
       "settings name nothing to apply (deviceSettings or, on the Juv reader, readerProfile)"},
      {"apply text settings",
       5,
       "dalv_juv_apply_settings",
       {{"settings", "x"}},
       none,
       "settings must be a JSON object"},
      {"apply bad flag",
       5,
       "dalv_juv_apply_settings",
       {{"settings", {{"deviceSettings", {{"seriesContacts", 1}}}}}},
       none,
       "settings.deviceSettings.seriesContacts must be a boolean"},
      {"read", 5, "dalv_juv_read_settings", Json::object(),
       [&] {
         juv->SetVendorCard(true, 5, 32, {0xDE, 0xAD, 0xBE, 0xEF});
       },
       ""},
      {"read silent", 5, "dalv_juv_read_settings", Json::object(),
       [&] { juv->SetVendorAnswer(0x81, -1); }, "timeout waiting for DALV reply 0x81"},
      {"clear key", 5, "dalv_clear_key", Json::object(), none, ""},
      {"clear key refused", 5, "dalv_clear_key", Json::object(),
       [&] { juv->SetVendorAnswer(0x86, 2); }, "DALV reply 0x86 status=0x02"},
      {"clear key silent", 5, "dalv_clear_key", Json::object(),
       [&] { juv->SetVendorAnswer(0x86, -1); }, "timeout waiting for DALV clear-key completion"},
  };
  std::map<std::string, Json> results;
  for (const Case& c : cases) {
    for (uint8_t code : {0x92, 0xF3, 0x81, 0x86}) juv->SetVendorAnswer(code, 0);
    c.before();
    const std::string id = std::to_string(c.device);
    Publish(std::string("FEMO/cmd/") + kRigSerial + "/dev/" + id, Cmd({{"componentType", "device"},
                                                                       {"componentDevNo", 0},
                                                                       {"cmdType", c.cmd},
                                                                       {"params", c.params}},
                                                                      "v-" + c.name));
    auto res = rig_.inbox.Wait(
        std::string("FEMO/cmd_result/") + kRigSerial + "/dev/" + id, 1,
        [&](const Json& e) { return e["traceId"] == "v-" + c.name; }, 30s);
    ASSERT_EQ(res.size(), 1u) << c.name << rig_.Log();
    Json r = PayloadOf(res[0]);
    EXPECT_EQ(r["cmdType"], c.cmd) << c.name;
    EXPECT_EQ(r["status"], c.error.empty() ? "ok" : "error") << c.name << " " << r.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r["error"], c.error) << c.name;
    }
    results[c.name] = r;
  }
  EXPECT_EQ(results["map read"]["data"]["ioMapping"],
            Json::object({{"inputsMask", 0x0102}, {"outputsMask", 3}}));
  EXPECT_EQ(juv->Vendor().factory_resets, 1);
  EXPECT_EQ(old->Vendor().factory_resets, 0);
  // Firmware 1.x takes its input mapping point by point: bytes 2 and 3 go out as 0.
  const osdp::sim::Device::VendorState vs = juv->Vendor();
  EXPECT_EQ(std::vector<int>(vs.flags, vs.flags + 4), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(results["apply"]["data"]["settings"]["deviceSettings"]["inputMapping"]["offIsInactive"],
            true);
  Json read = results["read"]["data"];
  EXPECT_EQ(read["settings"]["deviceSettings"]["secureChannelOnly"], true);
  EXPECT_EQ(read["source"]["readerProfile"], "config");
  EXPECT_EQ(read["cardInfo"]["present"], true);
  EXPECT_EQ(read["cardInfo"]["format"], "iso14443_uid");
  EXPECT_EQ(read["cardInfo"]["bitLength"], 32);
  EXPECT_EQ(read["cardInfo"]["dataHex"], "DEADBEEF");
  EXPECT_EQ(juv->Vendor().key_clears, 1);
  // Each clear-key that went out says so in the log.
  EXPECT_NE(rig_.Log().find("clear-key submitted deviceId=5\n"), std::string::npos) << rig_.Log();
  // The card's contents never reach an event or the log.
  auto ev = rig_.inbox.Wait(
      std::string("FEMO/event/") + kRigSerial + "/dev/5", 1,
      [](const Json& e) { return PayloadOf(e)["eventType"] == "dalv_juv_settings_read"; });
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_FALSE(PayloadOf(ev[0])["data"].contains("cardInfo"));
  EXPECT_EQ(json::Write(PayloadOf(ev[0])).find("DEADBEEF"), std::string::npos);
  EXPECT_EQ(rig_.Log().find("DEADBEEF"), std::string::npos);
  EXPECT_EQ(rig_.Log().find("DE AD BE EF"), std::string::npos);
  EXPECT_EQ(
      rig_.inbox
          .Seen(std::string("FEMO/event/") + kRigSerial + "/dev/5",
                [](const Json& e) { return PayloadOf(e)["eventType"] == "dalv_factory_reset"; })
          .size(),
      1u);
}

// The Juv reader profile: rules given with slots 5 and 3 go to cells 0 and 1, the secure-area
// rule's card key comes from the secret store (separators in its text ignored) and travels only
// in its cell; bad rules and unusable keys are refused before any cell command.
TEST_F(OsdpServiceE2E, JuvReaderProfileTakesItsCardKeysFromTheSecretStore) {
  osdp::sim::DeviceConfig c;
  c.address = 1;
  c.id = {0xA14C0D, 7, 1, 0x1001, 1, 2, 0};
  auto juv = rig_.AddDevice(c);
  ASSERT_TRUE(rig_.Start().ok());
  Json d = Device(5, 1);
  d["passport"] = Json::object({{"vendorCode", 0xA14C0D}, {"model", 7}, {"fwVersion", 0x010200}});
  rig_.back.SetSlice(rig_.LineSlice(Json::array({d}), Json::array()));
  const std::string key_text = "00112233:44556677 8899AABB-CCDDEEFF";
  rig_.back.SetSecret("card-aes", key_text,
                      {{"algorithm", "aes128"}, {"metadata", {{"cardType", "desfire"}}}});
  rig_.back.SetSecret(
      "card-crypto1", "A0A1A2A3A4A5",
      {{"metadata", {{"cardType", "mifare_classic"}, {"cryptoMethod", "crypto1"}}}});
  rig_.back.SetSecret("card-short", "0011", {{"metadata", {{"cryptoMethod", "3des"}}}});
  rig_.back.SetSecret("card-c1", "A0A1A2A3A4A5", {{"metadata", {{"cryptoMethod", "crypto1"}}}});
  rig_.StartService();
  ASSERT_TRUE(WaitOnline(5)) << rig_.Log();

  auto desfire = [](const std::string& ref, int slot) {
    return Json::object(
        {{"slot", slot},
         {"cardType", "desfire"},
         {"readMode", {{"source", "secureArea"}}},
         {"storage",
          {{"aid", "A1B2C3"}, {"fileId", 2}, {"secretStore", "security"}, {"secretRef", ref}}}});
  };
  const Json lf125 = Json::object(
      {{"slot", 3},
       {"cardType", "lf125_variant_1"},
       {"output",
        {{"bitLength", 26}, {"parity", {{"leftEnabled", true}, {"rightEnabled", true}}}}}});
  auto apply = [&](const std::string& trace, Json rules) {
    Publish(std::string("FEMO/cmd/") + kRigSerial + "/dev/5",
            Cmd({{"componentType", "device"},
                 {"componentDevNo", 0},
                 {"cmdType", "dalv_juv_apply_settings"},
                 {"params", {{"settings", {{"readerProfile", {{"rules", rules}}}}}}}},
                trace));
    auto res = rig_.inbox.Wait(
        std::string("FEMO/cmd_result/") + kRigSerial + "/dev/5", 1,
        [&](const Json& e) { return e["traceId"] == trace; }, 30s);
    return res.empty() ? Json() : PayloadOf(res[0]);
  };
  Json ok = apply("p-ok", Json::array({desfire("card-aes", 5), lf125}));
  ASSERT_TRUE(ok.is_object()) << rig_.Log();
  EXPECT_EQ(ok["status"], "ok") << ok.dump();
  auto v = juv->Vendor();
  ASSERT_EQ(v.cells.size(), 2u);
  EXPECT_TRUE(v.lf125_on);
  EXPECT_EQ(v.cells[1], (osdp::codec::Bytes{0x20, 0xC3, 0x00, 0x1A, 0x00, 0x01, 0x00}));
  const osdp::codec::Bytes& cell0 = v.cells[0];
  ASSERT_EQ(cell0.size(), 28u);
  EXPECT_EQ(cell0[0], 0x02);  // cell 0, another rule follows
  EXPECT_EQ(cell0[5], 6);
  EXPECT_EQ(osdp::codec::Bytes(cell0.begin() + 7, cell0.begin() + 10),
            (osdp::codec::Bytes{0xA1, 0xB2, 0xC3}));
  EXPECT_EQ(cell0[10], 2);
  EXPECT_EQ(cell0[11], 3);
  EXPECT_EQ(osdp::codec::Bytes(cell0.begin() + 12, cell0.end()),
            (osdp::codec::Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  bool resolved_as_card_key = false;
  for (const auto& call : rig_.back.Calls()) {
    if (call.path.find("/secrets/card-aes/resolve") != std::string::npos) {
      resolved_as_card_key = call.body.find("\"card_key\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(resolved_as_card_key);

  struct Refused {
    std::string name;
    Json rules;
    std::string error;
  };
  Json nine = Json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(lf125);
  Json no_ref = desfire("", 0);
  const std::vector<Refused> refused = {
      {"nine", nine, "readerProfile.rules supports at most 8 entries"},
      {"no ref", Json::array({no_ref}), "readerProfile.rules[0].storage.secretRef is required"},
      {"crypto1 desfire", Json::array({desfire("card-crypto1", 0)}),
       "readerProfile.rules[0].storage.secretRef metadata invalid: card_key "
       "metadata.cardType=\"mifare\" is "
       "incompatible with profile cardType=\"desfire\""},
      {"crypto1 any card", Json::array({desfire("card-c1", 0)}),
       "readerProfile.rules[0].storage.secretRef metadata invalid: card_key "
       "metadata.cryptoMethod=crypto1 is invalid "
       "for DESFire"},
      {"short key", Json::array({lf125, desfire("card-short", 0)}),
       "readerProfile.rules[1].storage.key must be 16 bytes for 3des"},
      {"unknown ref", Json::array({desfire("nothing", 0)}),
       "readerProfile.rules[0].storage.secretRef resolve failed: svc_back status 404: "
       "{\"error\":\"not found\"}"},
  };
  for (const Refused& r : refused) {
    Json got = apply("p-" + r.name, r.rules);
    ASSERT_TRUE(got.is_object()) << r.name << rig_.Log();
    EXPECT_EQ(got["status"], "error") << r.name;
    EXPECT_EQ(got["error"], r.error) << r.name;
    EXPECT_EQ(juv->Vendor().cells.size(), 2u) << r.name;  // no cell command went out
  }
  // The key reaches neither the log, nor an event, nor a result.
  for (const std::string& needle :
       {std::string("8899AABB"), std::string("8899aabb"), std::string("CCDDEEFF")}) {
    EXPECT_EQ(rig_.Log().find(needle), std::string::npos) << needle;
    for (const auto& [topic, body] : rig_.inbox.All())
      EXPECT_EQ(body.find(needle), std::string::npos) << topic;
  }
  EXPECT_NE(rig_.Log().find("cellHeadHex="), std::string::npos);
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
    slice["lines"][0]["props"] = Json::object(
        {{"redundancy", Json::object({{"enabled", true}, {"secondaryPort", c.port}})}});
    rig_.back.SetSlice(slice);
    auto is_started = [](const Json& e) { return PayloadOf(e)["eventType"] == "service_started"; };
    auto refused = [&](const Json& e) {
      Json p = PayloadOf(e);
      if (p["eventType"] != "transport_status") return false;
      Json t = p["data"];
      if (!t.is_object() || t["status"] != "connect_failed" || t["endpoint"] != "secondary")
        return false;
      const std::string cause = t.value("cause", "");
      return cause.find("\"" + c.port + "\"") != std::string::npos &&
             cause.find(c.reason) != std::string::npos;
    };
    size_t started = rig_.inbox.Seen(rig_.EventTopic(), is_started).size();
    size_t before = rig_.inbox.Seen(rig_.EventTopic(), refused).size();
    rig_.StartService();
    ASSERT_EQ(rig_.inbox.Wait(rig_.EventTopic(), started + 1, is_started, 20s).size(), started + 1)
        << rig_.Log();
    ASSERT_EQ(rig_.inbox.Wait(rig_.EventTopic(), before + 1, refused, 20s).size(), before + 1)
        << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

// A redundant line whose second port is refused runs on its first port alone: while the second
// port is tried again and again, the primary keeps polling, its reader stays online (no route
// change, no segmented line) and each card read still becomes the access-object event.
TEST_F(OsdpServiceE2E, ARefusedSecondPortLeavesThePrimaryPollingAndDeciding) {
  auto reader = rig_.AddDevice(1);
  ASSERT_TRUE(rig_.Start().ok());
  const std::string ao_topic = std::string("FEMO/event/") + kRigSerial + "/access_obj/10";
  auto card_read = [](const Json& e) { return PayloadOf(e)["eventType"] == "card_read"; };
  auto offline = [](const Json& e) { return PayloadOf(e)["comm"] == "offline"; };
  for (const std::string port : {"/tmp/acs-not-a-port", "/dev/pts/../null", "tcp://127.0.0.1"}) {
    SCOPED_TRACE(port);
    Json slice =
        rig_.LineSlice(Json::array({Device(5, 1)}), Json::array({Binding(5, "reader", 0, 10, 0)}));
    slice["lines"][0]["props"] =
        Json::object({{"redundancy", Json::object({{"enabled", true}, {"secondaryPort", port}})}});
    rig_.back.SetSlice(slice);
    auto refused = [&](const Json& e) {
      Json p = PayloadOf(e);
      if (p["eventType"] != "transport_status") return false;
      Json t = p["data"];
      return t.is_object() && t["status"] == "connect_failed" && t["endpoint"] == "secondary" &&
             t.value("cause", "").find("\"" + port + "\"") != std::string::npos;
    };
    const size_t offline_before = rig_.inbox.Seen(rig_.DeviceStateTopic(5), offline).size();
    const size_t refused_before = rig_.inbox.Seen(rig_.EventTopic(), refused).size();
    const size_t reads_before = rig_.inbox.Seen(ao_topic, card_read).size();
    rig_.StartService();
    ASSERT_TRUE(WaitOnline(5)) << rig_.Log();
    // Several rounds of the second port being refused, a card read in each.
    for (size_t round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_GE(rig_.inbox.Wait(rig_.EventTopic(), refused_before + round, refused, 20s).size(),
                refused_before + round)
          << rig_.Log();
      reader->PresentCard(0, 1, 26, {0x12, 0xAB, 0x40, static_cast<uint8_t>(round)});
      ASSERT_EQ(rig_.inbox.Wait(ao_topic, reads_before + round, card_read, 10s).size(),
                reads_before + round)
          << rig_.Log();
    }
    EXPECT_EQ(rig_.inbox.Seen(rig_.DeviceStateTopic(5), offline).size(), offline_before)
        << "the primary's reader went offline\n"
        << rig_.Log();
    for (const char* type : {"line_segmented", "pd_route_changed", "transfer_abort_for_migration"})
      EXPECT_TRUE(rig_.inbox
                      .Seen(rig_.EventTopic(),
                            [&](const Json& e) { return PayloadOf(e)["eventType"] == type; })
                      .empty())
          << type << "\n"
          << rig_.Log();
    EXPECT_TRUE(rig_.child.Running()) << rig_.Log();
    EXPECT_EQ(rig_.Stop(), 0) << rig_.Log();
  }
}

}  // namespace
}  // namespace acs
