// svc_discover's service against a real broker: its retained state, events and the command
// protocol, with simulated adapters on loopback addresses.
#include "svc_discover/internal/runtime/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/testing/free_port.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "common/testing/wait.h"
#include "osdp/sim/adapter_sim.h"
#include "svc_discover/internal/usr_dr134/at.h"

namespace acs::discover::runtime {
namespace {

using json::Json;
using std::chrono::milliseconds;

// Part of the topics that the tests spell out, so the two must be changed together.
constexpr const char* kSerial = "SER1";
// Ten printable characters, the form a network keyword must have; the simulated adapters are
// started with the same one.
constexpr const char* kKeyword = "tst.kw.123";

// Each test has its own broker, an inbox that watches the service's messages and a second client
// that sends commands as the back end would. The service runs on a thread of its own once
// StartService is called.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing::MosquittoBroker::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    broker_ = std::move(*b);
    // The inbox is started before the service, so the startup messages are not missed.
    ASSERT_TRUE(inbox_.Start(broker_->address(), "observer").ok());
    mqtt::DialOptions o;
    o.address = broker_->address();
    o.client_id = "sender";
    auto s = mqtt::Dial(o);
    ASSERT_TRUE(s.ok());
    sender_ = *s;
    // A free port lets the simulated adapters listen without meeting another process; Params
    // passes the same port to the scan.
    auto port = testing::PickFreePort();
    ASSERT_TRUE(port.ok());
    at_port_ = *port;
    usr_dr134::SetFactoryKeyword(kKeyword);
  }

  // Returns once the service demonstrably answers commands. The Config is filled by hand, without
  // a file, and a status period of 1 makes a heartbeat come quickly.
  void StartService(int64_t status_period = 10) {
    Config cfg;
    cfg.controller_serial = kSerial;
    cfg.instance_id = "1";
    cfg.status_period_sec = status_period;
    cfg.default_timeout_ms = 3000;
    mqtt::DialOptions o;
    o.address = broker_->address();
    o.client_id = "svc_discover_SER1_1";
    auto c = mqtt::Dial(o);
    ASSERT_TRUE(c.ok());
    service_ = std::make_unique<Service>(cfg, *c);
    runner_ = std::thread([this] { run_status_ = service_->Run(stop_.token()); });
    ASSERT_EQ(inbox_.Wait("FEMO/event/SER1/discover/1", 1).size(), 1u);
    // The command subscription follows the start event: ask until a command is answered.
    bool answered = false;
    // The probes have no cmdType, so they are rejected at once and start no operation. A fresh id
    // per round keeps the answers apart; 100 rounds of 200 ms give it about 20 seconds.
    for (int i = 0; i < 100 && !answered; ++i) {
      const std::string id = "ready-" + std::to_string(i);
      Send({{"requestId", id}});
      answered = !inbox_.Wait("FEMO/cmd_result/SER1/discover/" + id, 1, nullptr, milliseconds(200))
                      .empty();
    }
    ASSERT_TRUE(answered);
  }

  // Run must have returned before the service is destroyed, as its thread works on that object.
  // The joinable check covers tests that joined it themselves or never started it.
  void TearDown() override {
    stop_.Cancel();
    if (runner_.joinable()) runner_.join();
    service_.reset();
    mqtt::Close(sender_);
    // Cleared so that the keyword does not carry over into the next test.
    usr_dr134::SetFactoryKeyword("");
  }

  // Wraps the payload as the service expects it and sends it to instance 1, not retained.
  void Send(const Json& payload, const std::string& trace_id = "") {
    mqtt::EnvelopeFields f;
    f.controller_serial = kSerial;
    f.source = "svc_back";
    f.trace_id = trace_id;
    f.payload = payload;
    ASSERT_TRUE(
        mqtt::Publish(sender_, "FEMO/cmd/SER1/discover/1", mqtt::BuildEnvelope(f), false).ok());
  }

  // The result messages on the request id's topic, waiting for `n`.
  std::vector<Json> Results(const std::string& id, size_t n,
                            milliseconds limit = milliseconds(20000)) {
    std::vector<Json> out = inbox_.Wait("FEMO/cmd_result/SER1/discover/" + id, n, nullptr, limit);
    // Strips the envelope; a test that wants the traceId has to ask the inbox itself.
    for (Json& j : out) j = j["payload"];
    return out;
  }

  // The loopback network's broadcast address keeps the scan on this machine.
  Json Params() { return Json::object({{"broadcast", "127.255.255.255"}, {"port", at_port_}}); }

  std::unique_ptr<testing::MosquittoBroker> broker_;
  testing::MqttInbox inbox_;
  std::shared_ptr<mqtt::Client> sender_;
  int at_port_ = 0;
  CancelSource stop_;
  std::unique_ptr<Service> service_;
  std::thread runner_;
  Status run_status_;
};

// Follows the state through startup, heartbeat and shutdown, and the events beside it. The period
// of one second keeps the wait for a heartbeat short.
TEST_F(ServiceTest, RetainedStateHeartbeatAndOrderlyStop) {
  StartService(1);
  auto started = inbox_.Wait("FEMO/state/SER1/discover/1", 1);
  ASSERT_EQ(started.size(), 1u);
  const Json& s = started[0]["payload"];
  EXPECT_EQ(s["health"], "ok");
  EXPECT_EQ(s["reason"], "startup");
  EXPECT_EQ(s["serviceId"], "svc_discover:1");
  EXPECT_EQ(json::Write(s["supportedAdapters"]), R"(["usr-dr134"])");
  // A state answers no command: its trace id is empty and the envelope leaves the member out.
  EXPECT_EQ(started[0].find("traceId"), started[0].end());
  // Keys in ascending order.
  std::string keys;
  // Joins the keys in the order they were sent, so the one comparison covers both their presence
  // and their order.
  for (auto it = s.begin(); it != s.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "actualState,desiredState,health,instanceId,pid,reason,serviceId,serviceType,"
            "supportedAdapters,uptimeMs,");
  // The filter is needed because the startup state was published on the same topic.
  auto beats = inbox_.Wait("FEMO/state/SER1/discover/1", 1,
                           [](const Json& j) { return j["payload"]["reason"] == "heartbeat"; });
  EXPECT_EQ(beats.size(), 1u);
  auto ev = inbox_.Seen("FEMO/event/SER1/discover/1");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0]["payload"]["eventType"], "service_started");
  const std::string started_id = ev[0]["payload"].value("eventId", "");
  EXPECT_FALSE(started_id.empty()) << "a service event carries its own id";
  stop_.Cancel();
  // Joined here, ahead of TearDown, so that run_status_ can be read without a race.
  runner_.join();
  EXPECT_TRUE(run_status_.ok());
  auto off = inbox_.Wait("FEMO/state/SER1/discover/1", 1,
                         [](const Json& j) { return j["payload"]["reason"] == "shutdown"; });
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0]["payload"]["actualState"], "offline");
  auto stopped = inbox_.Wait("FEMO/event/SER1/discover/1", 1, [](const Json& j) {
    return j["payload"]["eventType"] == "service_stopped";
  });
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_FALSE(stopped[0]["payload"].value("eventId", "").empty());
  // The start and the stop event must not share an id.
  EXPECT_NE(stopped[0]["payload"].value("eventId", ""), started_id);
  // The will is the offline state with the lost-connection reason.
  fieldsvc::Will w =
      Service::LastWill(Config{.controller_serial = kSerial}, std::chrono::system_clock::now());
  // The instance comes from Config's default "1", which the designated initializer leaves in
  // place.
  EXPECT_EQ(w.topic, "FEMO/state/SER1/discover/1");
  EXPECT_TRUE(w.retain);
  EXPECT_EQ((*json::Parse(w.payload))["payload"]["reason"], "lwt_disconnect");
}

// Sends one command per case and looks at the first answer, which is the rejection or the
// acceptance.
TEST_F(ServiceTest, RejectionsAndNormalisation) {
  StartService();
  struct Case {
    Json command;
    // The id under which the answer is expected, which differs from the one sent when that was
    // blank-padded or invalid: " r2 " is answered under "r2", "a/b" under "invalid".
    std::string topic_id;
    std::string phase, status, error, cmd_type, adapter;
    int64_t timeout_ms = 0;
  } cases[] = {
      {{{"requestId", "r1"}}, "r1", "rejected", "error", "missing cmdType", "", ""},
      {{{"cmdType", "scan_line"}, {"requestId", "a/b"}},
       "invalid",
       "rejected",
       "error",
       "invalid requestId \"a/b\"",
       "scan_line",
       ""},
      {{{"cmdType", "SCAN_LINE"}, {"requestId", " r2 "}},
       "r2",
       "rejected",
       "error",
       "unsupported cmdType \"SCAN_LINE\"",
       "SCAN_LINE",
       ""},
      {{{"cmdType", "scan_line"}, {"requestId", "r3"}, {"adapter", "other"}, {"timeoutMs", 120000}},
       "r3",
       "rejected",
       "error",
       "unsupported adapter",
       "scan_line",
       "other",
       60000},
      {{{"cmdType", " scan_line "},
        {"requestId", "r4"},
        {"adapter", "USR_DR134"},
        {"timeoutMs", 0}},
       "r4",
       "started",
       "accepted",
       "",
       "scan_line",
       "usr-dr134",
       3000},
      {{{"cmdType", "adopt_usr_dr134"}, {"requestId", "r5"}, {"timeoutMs", 5000}},
       "r5",
       "started",
       "accepted",
       "",
       "adopt_usr_dr134",
       "usr-dr134",
       60000},
  };
  for (Case& c : cases) {
    // Given to the rejected commands too, where they have no effect.
    c.command["params"] = Params();
    Send(c.command, "trace-" + c.topic_id);
    auto r = Results(c.topic_id, 1);
    ASSERT_GE(r.size(), 1u) << c.topic_id;
    EXPECT_EQ(r[0]["phase"], c.phase) << c.topic_id;
    EXPECT_EQ(r[0]["status"], c.status) << c.topic_id;
    EXPECT_EQ(r[0].value("error", ""), c.error) << c.topic_id;
    EXPECT_EQ(r[0]["cmdType"], c.cmd_type) << c.topic_id;
    // Blank when normalizing stopped before the adapter: r2 fails on its cmdType and has none,
    // while r3 gets through and shows "other".
    EXPECT_EQ(r[0]["adapter"], c.adapter) << c.topic_id;
    // A left-out member reads as 0, the expected value where the command failed before its
    // time-out was set. The others show the rules: 120000 is cut to 60000, 0 becomes 3000, and an
    // adoption's 5000 becomes 60000.
    EXPECT_EQ(r[0].value("timeoutMs", int64_t{0}), c.timeout_ms) << c.topic_id;
    EXPECT_EQ(json::Write(r[0]["candidates"]), "[]");
    // The start time belongs to accepted commands; a rejection at this stage has none.
    EXPECT_EQ(r[0].contains("startedAt"), c.phase == "started") << c.topic_id;
    if (c.phase == "rejected") {
      EXPECT_EQ(json::Write(r[0]["supportedAdapters"]), R"(["usr-dr134"])");
    }
  }
  // The adoption without parameters of a target ends with the parameter error.
  auto adopt = Results("r5", 2);
  // The acceptance and the final result share the topic, so the second message is the outcome.
  ASSERT_EQ(adopt.size(), 2u);
  EXPECT_EQ(adopt[1]["phase"], "completed");
  EXPECT_EQ(adopt[1]["status"], "error");
  EXPECT_EQ(adopt[1]["error"], "missing targetMac");
  // A command without a request id gets one of its own.
  Send({{"cmdType", "check_usr_dr134"}, {"params", {{"currentIp", "10.0.0.5"}}}});
  std::vector<Json> generated;
  // The generated id is not known beforehand, so the messages are found by the topic's prefix
  // "discover-". The list is rebuilt on each try because All returns what has been seen so far,
  // and two messages make the answer complete.
  ASSERT_TRUE(testing::WaitUntil([&] {
    generated.clear();
    for (const auto& [topic, payload] : inbox_.All()) {
      if (topic.rfind("FEMO/cmd_result/SER1/discover/discover-", 0) == 0)
        generated.push_back(*json::Parse(payload));
    }
    return generated.size() >= 2;
  }));
  // The last message is the final result, as the acceptance comes first.
  EXPECT_EQ(generated.back()["payload"]["status"], "completed");
  EXPECT_EQ(generated.back()["payload"]["candidate"]["ip"], "10.0.0.5");
  // An undecodable command gets no answer at all; the next one still does.
  ASSERT_TRUE(mqtt::Publish(sender_, "FEMO/cmd/SER1/discover/1",
                            R"({"payload":{"cmdType":5,"requestId":"r6"}})", false)
                  .ok());
  Send({{"cmdType", "nope"}, {"requestId", "r7"}});
  // Waited for before r6's topic is checked; otherwise an empty topic could just mean that the
  // service had not got that far.
  ASSERT_EQ(Results("r7", 1).size(), 1u);
  EXPECT_TRUE(inbox_.Seen("FEMO/cmd_result/SER1/discover/r6").empty());
}

// A driver that offers the scan only, and whose scan fails once its deadline has passed.
class ScanOnlyDriver : public adapters::Discoverer {
 public:
  // Registered in this spelling and asked for as "scan-only" and "SCAN_ONLY", which shows that the
  // registry and the commands meet on one normalized name.
  std::string Name() const override { return "Scan_Only"; }
  Result<adapters::ScanResult> Discover(const adapters::Context& ctx,
                                        const adapters::ScanRequest&) override {
    // The hour is never reached in practice: the context ends the sleep at the command's deadline,
    // 200 ms in the test below.
    ctx.Sleep(std::chrono::hours(1)).IgnoreError();
    // Deliberately not a time-out error, so the "timeout" status has to come from the service's
    // own look at the deadline.
    return UnavailableError("adapter went away");
  }
};

// A driver whose adapters another operation holds for the whole of each command's deadline.
class HeldDriver : public adapters::Discoverer {
 public:
  std::string Name() const override { return "held"; }
  Result<adapters::ScanResult> Discover(const adapters::Context& ctx,
                                        const adapters::ScanRequest& req) override {
    ctx.Sleep(std::chrono::hours(1)).IgnoreError();
    // Fails as late as the other driver does, but with the error kind that the service must report
    // as "busy". The request id in the text proves that the driver was given it.
    return adapters::AdaptersBusyError("adoption adopt-1 (this scan " + req.request_id +
                                       " waited)");
  }
};

TEST_F(ServiceTest, LateFailuresAreTimeoutsAndMissingOperationsAreRefused) {
  StartService();
  // Added while the service runs; the next command finds it by name.
  ASSERT_TRUE(service_->registry().Register(std::make_shared<ScanOnlyDriver>()).ok());
  Send({{"cmdType", "scan_line"},
        {"requestId", "late"},
        {"adapter", "scan-only"},
        {"timeoutMs", 200}});
  auto late = Results("late", 2);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1]["phase"], "completed");
  EXPECT_EQ(late[1]["status"], "timeout");
  // The driver's "adapter went away" has been replaced, as the deadline had passed.
  EXPECT_EQ(late[1]["error"], "context deadline exceeded");
  // Waiting behind another operation is no time-out: the result names what held the adapters.
  ASSERT_TRUE(service_->registry().Register(std::make_shared<HeldDriver>()).ok());
  Send(
      {{"cmdType", "scan_line"}, {"requestId", "queued"}, {"adapter", "held"}, {"timeoutMs", 200}});
  auto queued = Results("queued", 2);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[1]["phase"], "completed");
  // Same deadline and same delay as the case before; the error kind alone makes the difference.
  EXPECT_EQ(queued[1]["status"], "busy");
  EXPECT_EQ(queued[1]["error"],
            "the adapters are held by another discovery operation: adoption adopt-1 (this scan "
            "queued waited)");
  // The adapter exists but offers no check, so the refusal comes after the acceptance, as a second
  // message.
  Send({{"cmdType", "check_usr_dr134"}, {"requestId", "nocheck"}, {"adapter", "SCAN_ONLY"}});
  auto refused = Results("nocheck", 2);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0]["phase"], "started");
  EXPECT_EQ(refused[1]["phase"], "rejected");
  EXPECT_EQ(refused[1]["error"], "adapter does not support read-only check");
  EXPECT_EQ(refused[1]["adapter"], "scan-only");
}

// Runs a scan from the command message to the final result, with two simulated adapters answering.
TEST_F(ServiceTest, ScanOverMQTTReportsTheAdaptersAndTheEvents) {
  StartService();
  std::vector<std::unique_ptr<acs::osdp::sim::adapter::Adapter>> adapters;
  for (auto [ip, mac] : {std::pair{"127.0.0.70", "02:00:00:00:00:70"},
                         std::pair{"127.0.0.71", "02:00:00:00:00:71"}}) {
    // Each adapter has its own loopback address but the same port and keyword, as one broadcast
    // has to reach both.
    auto a = acs::osdp::sim::adapter::Adapter::Start(
        {.ip = ip, .mac = mac, .port = at_port_, .keyword = kKeyword});
    ASSERT_TRUE(a.ok());
    adapters.push_back(std::move(*a));
  }
  // The 500 ms limit is set well below the default of 3000 to keep the test short.
  Send(
      {{"cmdType", "scan_line"}, {"requestId", "scan-1"}, {"timeoutMs", 500}, {"params", Params()}},
      "t-1");
  auto r = Results("scan-1", 2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["phase"], "completed");
  EXPECT_EQ(r[1]["status"], "completed");
  ASSERT_EQ(r[1]["candidates"].size(), 2u);
  // The first entry is compared by address and the second by MAC, so the order of the list is
  // checked as well.
  EXPECT_EQ(r[1]["candidates"][0]["ip"], "127.0.0.70");
  EXPECT_EQ(r[1]["candidates"][1]["mac"], "02:00:00:00:00:71");
  EXPECT_TRUE(r[1].contains("completedAt"));
  // A duration of 0 would have been left out of the message, so this also shows that the member is
  // there.
  EXPECT_GT(r[1]["durationMs"].get<int64_t>(), 0);
  // Read from the inbox again because Results drops the envelope, which holds the traceId.
  auto raw = inbox_.Wait("FEMO/cmd_result/SER1/discover/scan-1", 2);
  EXPECT_EQ(raw[1]["traceId"], "t-1");
  auto done = inbox_.Wait("FEMO/event/SER1/discover/1", 1, [](const Json& j) {
    return j["payload"]["eventType"] == "command_completed";
  });
  // One event, although several commands were sent: the readiness probes were rejected and do not
  // count as completed.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["payload"]["data"]["candidateCount"], 2);
  // The event carries the error even when empty, unlike the result message, which leaves it out.
  EXPECT_EQ(done[0]["payload"]["data"]["error"], "");
}

}  // namespace
}  // namespace acs::discover::runtime
