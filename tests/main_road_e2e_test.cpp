// The main road through every program: the installation started as a user starts it, through
// svc_ctrl with its embedded broker, tolm-server, svc_behavior and svc_osdp, and the simulator as a
// reader and an I/O module on one line. An operator signs in (changing the first password),
// creates the line, the devices, a door bound to the reader, the lock relay and the door contact,
// and a person with a card and a pass to the door. Then a card at the reader opens the door: the
// relay of the I/O module goes on and off again after the unlock time, the granted passage is
// journaled with its references in an intact hash chain and shown on the journal's live stream
// and the web application's live view; a door held open raises its alarm, which is journaled; an
// unknown card is refused and the relay stays off; the stop of the installation journals the
// field services' stop events. Killed field services leave no relay on. Then the same with the
// secure channel, over TCP and over the pseudo-terminal.
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/raw_http.h"
#include "tests/support/journal_chain.h"
#include "tests/support/main_road.h"
#include "tests/support/server_process.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kUnknownCard = "0badcafe";

class MainRoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!road_ || !HasFailure()) return;
    const std::string log = road_->ctrl().ReadLog();
    std::cerr << "---- svc_ctrl and its programs ----\n"
              << log << "\n---- the broker carried ----\n";
    std::vector<std::string> cards;
    for (const auto& [topic, payload] : road_->inbox().All()) {
      if (topic.find("/access_obj/") != std::string::npos ||
          topic.find("/cmd/") != std::string::npos ||
          topic.find("/access_events/") != std::string::npos ||
          topic.find("/dev/") != std::string::npos)
        std::cerr << topic << " " << payload << "\n";
      if (payload.find("card_read") != std::string::npos ||
          topic.find("/access_events/") != std::string::npos)
        cards.push_back(topic + " " + payload.substr(0, 240));
    }
    // Long logs are cut in the middle: the card's way and the line's changes come last, short.
    std::cerr << "---- in short: the card's way ----\n";
    for (const std::string& c : cards) std::cerr << c << "\n";
    std::cerr << "---- in short: the line and the reader ----\n";
    std::vector<std::string_view> marked;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + at, end - at);
      for (const char* mark :
           {" online", " offline", "secure channel", "reconfigure", "fetching again", "key applied",
            "access_obj event", "reload succeeded"}) {
        if (line.find(mark) != std::string_view::npos) {
          marked.push_back(line.substr(0, 200));
          break;
        }
      }
      at = end + 1;
    }
    for (size_t i = marked.size() > 30 ? marked.size() - 30 : 0; i < marked.size(); ++i)
      std::cerr << marked[i] << "\n";
  }

  void Start(testing::MainRoadOptions o = {}) {
    auto road = MainRoad::Start(std::move(o));
    ASSERT_TRUE(road.ok()) << road.status().message();
    road_ = std::move(*road);
    Status configured = road_->Configure();
    ASSERT_TRUE(configured.ok()) << configured.message();
    Status ready = road_->Ready();
    ASSERT_TRUE(ready.ok()) << ready.message();
  }

  // Presents a card and waits for its decision; returns the access event's payload.
  Json Decide(const std::string& code, const std::string& result) {
    auto match = [&](const Json& m) {
      return m["payload"]["result"] == result &&
             m["payload"]["details"].value("cardCode", "") == code;
    };
    const size_t before = road_->inbox().Seen(road_->AccessEventsTopic(), match).size();
    Status presented = road_->PresentCard(code);
    EXPECT_TRUE(presented.ok()) << presented.message();
    auto got = road_->inbox().Wait(road_->AccessEventsTopic(), before + 1, match, 15s);
    EXPECT_GT(got.size(), before) << "no " << result << " decision for " << code;
    return got.size() > before ? got.back()["payload"] : Json();
  }

  // The stored journal events of a type, newest first.
  std::vector<Json> Events(const std::string& type_code) {
    auto r = road_->Op("GET", "/api/journal/api/v1/journal/events?typeCode=" + type_code);
    std::vector<Json> out;
    if (r.status != 200 || !r.body.contains("items")) return out;
    for (const Json& e : r.body["items"]) out.push_back(e);
    return out;
  }
  static std::vector<std::string> Refs(const Json& e) {
    std::vector<std::string> out;
    for (const Json& r : e["refs"]) out.push_back(r.value("role", "") + "|" + r.value("id", ""));
    return out;
  }
  std::string DoorStateTopic() const {
    return "FEMO/state/" + road_->serial() + "/access_obj/" + std::to_string(road_->door());
  }
  // Runs `action`, then waits for a door state published after it whose payload satisfies `pred`.
  bool DoorStateAfter(const std::function<Status()>& action,
                      const std::function<bool(const Json&)>& pred) {
    auto match = [&](const Json& m) { return m["payload"].is_object() && pred(m["payload"]); };
    const size_t before = road_->inbox().Seen(DoorStateTopic(), match).size();
    Status st = action();
    EXPECT_TRUE(st.ok()) << st.message();
    return road_->inbox().Wait(DoorStateTopic(), before + 1, match, 15s).size() > before;
  }
  size_t RelayCommands() {
    return road_->inbox()
        .Seen(road_->DeviceCommandTopic(MainRoad::kIO),
              [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; })
        .size();
  }

  std::unique_ptr<MainRoad> road_;
};

TEST_F(MainRoadTest, ACardOpensTheDoorThroughEveryProgram) {
  ASSERT_NO_FATAL_FAILURE(Start());
  testing::RawHttpClient live(testing::LoopbackAddress(road_->ctrl().http_port()));
  ASSERT_TRUE(live.GetStream("/api/journal/api/v1/journal/stream/operational",
                             {"Cookie: vlx_operator_session=" + road_->session()}));
  ASSERT_TRUE(live.WaitForText(": ok")) << live.text();
  testing::RawHttpClient app(testing::LoopbackAddress(road_->ctrl().http_port()));
  ASSERT_TRUE(app.GetStream("/sse/stream", {"Cookie: vlx_operator_session=" + road_->session()}));
  ASSERT_TRUE(app.WaitForText(": ok")) << app.text();

  // The card opens the door: the lock relay goes on at the I/O module, then off after the
  // unlock time.
  Json granted = Decide(MainRoad::kCard, "granted");
  ASSERT_FALSE(granted.is_null());
  EXPECT_EQ(granted["accessObjectId"], road_->door());
  EXPECT_EQ(granted["details"]["personId"], road_->person());
  auto relay_cmd =
      road_->inbox().Wait(road_->DeviceCommandTopic(MainRoad::kIO), 1,
                          [](const Json& m) { return m["payload"]["cmdType"] == "set_output"; });
  ASSERT_EQ(relay_cmd.size(), 1u);
  EXPECT_EQ(relay_cmd[0]["payload"]["params"]["durationMs"], 1000);
  EXPECT_TRUE(WaitUntil([&] { return road_->RelayOn(); }, 10s))
      << "the OUT command did not reach the I/O module";
  EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s))
      << "the relay stayed on after the unlock time";

  // The passage is journaled with its references and shown live.
  std::vector<Json> stored;
  ASSERT_TRUE(WaitUntil([&] { return !(stored = Events("access.granted")).empty(); }));
  const std::vector<std::string> refs = Refs(stored.front());
  for (const std::string& want :
       {"access_object|" + std::to_string(road_->door()),
        "person|" + std::to_string(road_->person()), "identifier|" + std::to_string(road_->card()),
        "pass|" + std::to_string(road_->pass())}) {
    EXPECT_NE(std::find(refs.begin(), refs.end(), want), refs.end())
        << want << " in " << json::Write(stored.front());
  }
  EXPECT_EQ(stored.front()["context"].value("componentType", ""), "reader");
  EXPECT_EQ(stored.front()["context"].value("cardCode", ""), MainRoad::kCard);
  EXPECT_TRUE(live.WaitForText("\"typeCode\":\"access.granted\"")) << live.text();
  // The web application's live view shows the read and the unlocked door.
  EXPECT_TRUE(app.WaitForText("\"eventType\":\"card_read\"")) << app.text();
  EXPECT_TRUE(app.WaitForText("\"doorState\":\"unlock_active\"")) << app.text();

  // The next passage: the door opens in the unlock window and stands open past its allowed time,
  // which raises the held-open alarm; closing it ends the alarm.
  ASSERT_FALSE(Decide(MainRoad::kCard, "granted").is_null());
  EXPECT_TRUE(DoorStateAfter([&] { return road_->SetDoorOpen(true); },
                             [](const Json& d) {
                               return d.value("doorHeldWarning", false) &&
                                      d.value("doorState", "") == "door_held_open";
                             }))
      << "no held-open alarm";
  // The held door is journaled as an alarm, with the person who opened it.
  std::vector<Json> held;
  EXPECT_TRUE(WaitUntil([&] { return !(held = Events("access.door_held_open")).empty(); }))
      << "the held door is not journaled";
  if (!held.empty()) {
    EXPECT_EQ(Refs(held.front()),
              std::vector<std::string>{"access_object|" + std::to_string(road_->door())});
    EXPECT_EQ(held.front()["actorType"], "person");
    EXPECT_EQ(held.front()["actorId"], std::to_string(road_->person()));
    EXPECT_TRUE(held.front()["alarmRelevant"].get<bool>());
  }
  EXPECT_TRUE(DoorStateAfter([&] { return road_->SetDoorOpen(false); },
                             [](const Json& d) {
                               return !d.value("doorHeldWarning", true) &&
                                      d.value("doorState", "") == "idle";
                             }))
      << "the alarm did not end with the door closed";
  EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s));
  const size_t relay_commands = RelayCommands();

  // An unknown card is refused and journaled; the relay stays off.
  Json denied = Decide(kUnknownCard, "denied");
  EXPECT_EQ(denied["details"]["reasonCode"], "deny.identifier_not_found");
  EXPECT_TRUE(WaitUntil([&] { return !Events("access.denied").empty(); }));
  EXPECT_EQ(RelayCommands(), relay_commands);
  EXPECT_FALSE(road_->RelayOn());

  // Every row of the journal links to the one before, the field services' rows included.
  EXPECT_EQ(road_->ctrl().Stop(SIGTERM, 30s), 0) << road_->ctrl().ReadLog();
  const std::string journal = road_->ctrl().dir() + "/data/db/journals.sqlite";
  auto rows = testing::VerifyJournalChain(journal);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_GE(*rows, 3u);
  // The field services' stop events are journaled before the back end's own stop.
  auto codes = testing::JournalTypeCodes(journal);
  ASSERT_TRUE(codes.ok()) << codes.status().message();
  auto at = [&](const std::string& code) {
    return std::find(codes->begin(), codes->end(), code) - codes->begin();
  };
  const auto back_stopped = at("back.service_stopped");
  ASSERT_LT(back_stopped, static_cast<std::ptrdiff_t>(codes->size()));
  for (const char* code : {"behavior.service_stopped", "osdp.service_stopped"})
    EXPECT_LT(at(code), back_stopped) << code << " is not journaled before the back end's stop";
}

// kill -9 of each field service while the door is unlocked: the supervisor starts it again, the
// relay does not stay on (the relock the behaviour service sent while the OSDP service was down is
// lost, so the restarted OSDP service reports the relay on and the behaviour service switches it
// off), and the next card opens the door again.
TEST_F(MainRoadTest, FieldServicesKilledMidUnlockLeaveNoRelayOn) {
  testing::MainRoadOptions o;
  // Long enough a restart delay for the relock to come while the killed service is away.
  o.supervisor.restart_backoff_ms = 2500;
  o.supervisor.max_restart_backoff_ms = 5000;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  const std::string behavior_state = "FEMO/state/" + road_->serial() + "/behavior/1";
  auto behavior_ready = [](const Json& m) {
    const Json& d = m["payload"]["details"];
    return d.is_object() && d.value("accessObjects", 0) == 1;
  };
  const std::string reader_state = "FEMO/state/" + road_->serial() + "/line/effective/" +
                                   std::to_string(MainRoad::kLine) + "/dev/" +
                                   std::to_string(MainRoad::kReader);
  auto online = [](const Json& m) { return m["payload"].value("comm", "") == "online"; };

  for (const std::string program : {"svc_behavior", "svc_osdp"}) {
    SCOPED_TRACE(program);
    // An OUT command that reaches a loaded line late keeps the grant's unlock time, so the relay
    // may be on for only a moment: that it went on is read from the module's count of outputs
    // switched on.
    std::string ons = road_->sim().StateField(o.io_addr, "output_ons");
    ASSERT_FALSE(Decide(MainRoad::kCard, "granted").is_null());
    ASSERT_TRUE(
        WaitUntil([&] { return road_->sim().StateField(o.io_addr, "output_ons") != ons; }, 10s))
        << "the OUT command did not reach the I/O module";
    const size_t behavior_states = road_->inbox().Seen(behavior_state, behavior_ready).size();
    const size_t reader_states = road_->inbox().Seen(reader_state, online).size();
    const int pid = road_->ctrl().PidOf(program);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 30s))
        << "the relay stayed on after the kill";
    ASSERT_TRUE(WaitUntil(
        [&] {
          int now = road_->ctrl().PidOf(program);
          return now > 0 && now != pid;
        },
        30s))
        << "not restarted";
    if (program == "svc_behavior") {
      ASSERT_GT(
          road_->inbox().Wait(behavior_state, behavior_states + 1, behavior_ready, 30s).size(),
          behavior_states)
          << "the restarted behaviour service did not load the door";
    } else {
      ASSERT_GT(road_->inbox().Wait(reader_state, reader_states + 1, online, 30s).size(),
                reader_states)
          << "the restarted OSDP service did not bring the reader online";
    }
    EXPECT_FALSE(road_->RelayOn());

    // The next card works.
    ons = road_->sim().StateField(o.io_addr, "output_ons");
    ASSERT_FALSE(Decide(MainRoad::kCard, "granted").is_null());
    EXPECT_TRUE(
        WaitUntil([&] { return road_->sim().StateField(o.io_addr, "output_ons") != ons; }, 10s));
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s));
  }
}

// Who may speak on the embedded broker: a client that does not sign in, or signs in with a wrong
// password, is refused; a program signed in with its own login cannot publish another program's
// topics, so a forged card read, relay command, direct-control unlock or access event reaches
// neither the journal nor the door; the real card still opens it.
TEST_F(MainRoadTest, OnlySignedInProgramsSpeakAndEachOnlyOnItsOwnTopics) {
  ASSERT_NO_FATAL_FAILURE(Start());
  testing::SupervisorProcess& ctrl = road_->ctrl();
  auto dial = [&](const std::string& name, const std::string& user, const std::string& password) {
    mqtt::DialOptions o;
    o.address = "tcp://" + ctrl.mqtt_address();
    o.client_id = "main-road-" + name + "-" + std::to_string(::getpid());
    o.username = user;
    o.password = password;
    o.connect_wait = 3s;
    o.retry_interval = 200ms;
    return mqtt::Dial(o);
  };
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"svc_osdp", "wrong"}, {"nobody", ctrl.ProgramPassword("svc_osdp")}}) {
    SCOPED_TRACE(user);
    EXPECT_FALSE(dial("refused", user, password).ok())
        << "the broker let in a client without a valid login";
  }

  const std::string serial = road_->serial();
  const std::string door = std::to_string(road_->door());
  auto envelope = [&](const std::string& source, const Json& payload) {
    return json::Write(Json{{"schema", "v1"},
                            {"ts", "2000-01-01T00:00:00Z"},
                            {"controllerSerial", serial},
                            {"source", source},
                            {"payload", payload}});
  };
  const Json card_read = {{"accessObjectId", road_->door()},
                          {"componentType", "reader"},
                          {"componentAccObjNo", 0},
                          {"eventType", "card_read"},
                          {"data", {{"cardCode", MainRoad::kCard}, {"direction", 0}}}};
  const Json relay_on = {
      {"requestId", "forged"},    {"deviceId", MainRoad::kIO},
      {"componentType", "relay"}, {"componentDevNo", 0},
      {"cmdType", "set_output"},  {"params", {{"value", 1}, {"durationMs", 60000}}}};
  const Json unlock = {{"accessObjectId", road_->door()}, {"action", "unlock"}};
  const Json granted = {
      {"accessObjectId", road_->door()},
      {"sessionId", "forged"},
      {"result", "granted"},
      {"details", {{"personId", road_->person()}, {"reasonCode", "grant.pass_match"}}}};
  struct Forgery {
    std::string as, topic;
    Json payload;
  };
  const std::vector<Forgery> forgeries = {
      {"svc_behavior", "FEMO/event/" + serial + "/access_obj/" + door,
       card_read},  // card events are svc_osdp's
      {"svc_back", "FEMO/event/" + serial + "/access_obj/" + door, card_read},
      {"svc_osdp", road_->DeviceCommandTopic(MainRoad::kIO),
       relay_on},  // relay commands are not svc_osdp's
      {"svc_ctrl", road_->DeviceCommandTopic(MainRoad::kIO), relay_on},
      {"svc_osdp", "FEMO/direct_control/" + serial,
       unlock},  // direct control is only a site client's
      {"svc_back", "FEMO/direct_control/" + serial, unlock},
      {"svc_osdp", road_->AccessEventsTopic(), granted},  // access events are svc_behavior's
      {"svc_behavior", "FEMO/cmd/" + serial + "/service/svc_osdp:1",
       Json{{"cmdType", "stop"}}},  // the back end's
  };
  const size_t relay_commands = RelayCommands();
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.as + " on " + f.topic);
    auto client = dial("as-" + f.as, f.as, ctrl.ProgramPassword(f.as));
    ASSERT_TRUE(client.ok()) << client.status().message();
    EXPECT_TRUE(mqtt::Publish(*client, f.topic, envelope(f.as, f.payload), false).ok());
    mqtt::Close(*client);
  }

  // The real card, presented after them, is the only grant: nothing forged reached the observer,
  // the journal or the relay.
  Json real = Decide(MainRoad::kCard, "granted");
  ASSERT_FALSE(real.is_null());
  EXPECT_TRUE(WaitUntil([&] { return road_->RelayOn(); }, 10s));
  std::vector<Json> stored;
  ASSERT_TRUE(WaitUntil([&] { return !(stored = Events("access.granted")).empty(); }));
  EXPECT_EQ(stored.size(), 1u) << json::Write(stored);
  for (const auto& [topic, payload] : road_->inbox().All()) {
    EXPECT_EQ(payload.find("2000-01-01T00:00:00Z"), std::string::npos)
        << "forged message delivered on " << topic;
  }
  EXPECT_GT(RelayCommands(), relay_commands);
  EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s)) << "the relay stayed on";
  EXPECT_GT(ctrl.PidOf("svc_osdp"), 0) << "a forged stop command reached the supervisor";
}

// The reader is installed from the default key to the configured key, and the card read comes
// encrypted: over TCP and over a serial pseudo-terminal.
class MainRoadSecureTest : public MainRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MainRoadSecureTest, TheReaderTakesItsKeyAndTheCardReadComesEncrypted) {
  testing::MainRoadOptions o;
  o.tcp = GetParam();
  o.sim_args = {o.tcp ? "--tcp" : "--pty", "--device", "0", "--device", "1"};
  if (o.tcp) o.sim_args.insert(o.sim_args.begin() + 1, "0");
  o.reader_props =
      Json{{"secureChannel",
            {{"mode", "initKeyset"}, {"pendingScbk", "00112233445566778899AABBCCDDEEFF"}}}};
  ASSERT_NO_FATAL_FAILURE(Start(o));
  ASSERT_TRUE(WaitUntil([&] { return road_->sim().Secure(0) == "scbk"; }, 30s))
      << "the reader is " << road_->sim().Secure(0);
  EXPECT_EQ(road_->sim().StateField(0, "keysets"), "1");
  Json sc;
  EXPECT_TRUE(WaitUntil([&] {
    sc = road_->Hw("GET", "/devices/" + std::to_string(MainRoad::kReader))
             .body["props"]["secureChannel"];
    return sc.is_object() && sc.value("lastKeysetStatus", "") == "applied";
  })) << json::Write(sc);
  EXPECT_EQ(json::Write(sc).find("AABBCCDDEEFF"), std::string::npos)
      << "the key left the back end: " << json::Write(sc);

  const std::string plain = road_->sim().StateField(0, "plain");
  ASSERT_FALSE(Decide(MainRoad::kCard, "granted").is_null());
  EXPECT_TRUE(WaitUntil([&] { return road_->RelayOn(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s));
  EXPECT_EQ(road_->sim().Secure(0), "scbk");
  EXPECT_EQ(road_->sim().StateField(0, "plain"), plain)
      << "commands went to the reader in plain text";
}

INSTANTIATE_TEST_SUITE_P(Transports, MainRoadSecureTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Tcp" : "SerialPty";
                         });

}  // namespace
}  // namespace acs
