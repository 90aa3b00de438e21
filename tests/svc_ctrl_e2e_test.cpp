// End-to-end test of the supervisor: the real svc_ctrl with its own embedded mosquitto on a free
// port and the real tolm-server, with tests/ctrl_child standing in for the field services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "common/httpclient/httpclient.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/mqtt_inbox.h"
#include "common/testing/wait.h"
#include "tests/support/journal_chain.h"
#include "tests/support/supervisor_process.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;

class SvcCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // svc_discover stays missing at first: the supervisor must get along without it.
    SupervisorOptions o;
    o.programs = {"svc_behavior"};
    auto s = SupervisorProcess::Create(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    ctrl_ = std::move(*s);
  }
  void TearDown() override {
    if (HasFailure() && ctrl_) std::cerr << "svc_ctrl log:\n" << ctrl_->ReadLog();
  }

  bool Healthy() { return ctrl_->Healthy(); }
  // Runs an installation of `o` in place of the fixture's, once its back end answers: the serial
  // read, the observer on "FEMO/#".
  void StartInstallation(const SupervisorOptions& o, const std::string& observer) {
    auto s = SupervisorProcess::Create(o);
    ASSERT_TRUE(s.ok()) << s.status().message();
    ctrl_ = std::move(*s);
    ASSERT_TRUE(ctrl_->Start().ok());
    ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s)) << ctrl_->ReadLog();
    auto id = ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
    ASSERT_TRUE(id.ok() && id->status == 200);
    serial_ = (*json::ParseFirst(id->body))["controllerSerial"].get<std::string>();
    ASSERT_TRUE(inbox_
                    .Start(ctrl_->mqtt_address(), observer + "-" + std::to_string(::getpid()),
                           "FEMO/#", SupervisorProcess::kObserver, ctrl_->observer_password())
                    .ok());
  }
  void Command(const std::string& id, const std::string& cmd) {
    auto r = ctrl_->Back("POST", "/api/hw/api/v1/runtime/services/" + id + "/command",
                         R"({"cmdType":")" + cmd + R"(","requestId":"e2e"})");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_EQ(r->status, 202) << r->body;
  }
  std::string StateTopic(const std::string& id) const {
    return "FEMO/state/" + serial_ + "/service/" + id;
  }
  // Waits for the next state message of `id`, after the one the previous wait matched, whose
  // payload satisfies `pred`; its payload.
  Json WaitState(const std::string& id, const std::function<bool(const Json&)>& pred,
                 std::chrono::milliseconds limit = 30s) {
    Json found;
    size_t& mark = marks_[id];
    const bool ok = testing::WaitUntil(
        [&] {
          auto all =
              inbox_.Seen(StateTopic(id), [](const Json& e) { return e.contains("payload"); });
          for (size_t i = mark; i < all.size(); ++i) {
            if (pred(all[i]["payload"])) {
              found = all[i]["payload"];
              mark = i + 1;
              return true;
            }
          }
          return false;
        },
        limit);
    EXPECT_TRUE(ok) << "no matching state of " << id << "; last: " << json::Write(LastState(id));
    return found;
  }
  static std::function<bool(const Json&)> Is(const std::string& actual, const std::string& reason) {
    return [=](const Json& p) {
      return p.value("actualState", "") == actual && p.value("reason", "") == reason;
    };
  }
  // The newest state of `id` seen so far.
  Json LastState(const std::string& id) {
    auto all = inbox_.Seen(StateTopic(id), [](const Json& e) { return e.contains("payload"); });
    return all.empty() ? Json() : all.back()["payload"];
  }

  std::unique_ptr<SupervisorProcess> ctrl_;
  std::string serial_;
  MqttInbox inbox_;
  std::map<std::string, size_t> marks_;
};

TEST_F(SvcCtrlTest, SupervisesTheInstallation) {
  ASSERT_TRUE(ctrl_->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s))
      << "tolm-server never became healthy";
  auto id = ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
  ASSERT_TRUE(id.ok() && id->status == 200);
  auto doc = json::ParseFirst(id->body);
  ASSERT_TRUE(doc.ok());
  serial_ = (*doc)["controllerSerial"].get<std::string>();
  ASSERT_TRUE(inbox_
                  .Start(ctrl_->mqtt_address(), "ctrl-e2e-" + std::to_string(::getpid()), "FEMO/#",
                         SupervisorProcess::kObserver, ctrl_->observer_password())
                  .ok());

  // Retained states: the supervisor, the back end and the behaviour stand-in run; the missing
  // discovery program is reported as not installed, and never tried.
  Json ctrl = WaitState("svc_ctrl", [](const Json& p) { return p.value("health", "") == "ok"; });
  EXPECT_EQ(ctrl["actualState"], "running");
  EXPECT_EQ(ctrl["pid"], ctrl_->pid());
  Json back = WaitState("svc_back", Is("running", "started"));
  EXPECT_EQ(back["serviceType"], "svc_back");
  EXPECT_EQ(back["health"], "ok");
  EXPECT_EQ(back["specHash"], "config:" + ctrl_->config_path());
  const int back_pid = back["pid"].get<int>();
  Json beh = WaitState("svc_behavior:1", Is("running", "started"));
  EXPECT_EQ(beh["instanceId"], "1");
  Json disc = WaitState("svc_discover:1",
                        [](const Json& p) { return p.value("reason", "") == "not_installed"; });
  EXPECT_FALSE(disc.contains("lastExitCode"));
  EXPECT_EQ(disc["lastError"], "not installed: " + ctrl_->dir() + "/bin/svc_discover");
  EXPECT_EQ(disc["health"], "degraded");
  EXPECT_EQ(disc["actualState"], "stopped");
  // Further passes neither try it nor count it: one log line, every state unchanged.
  {
    auto with_payload = [](const Json& e) { return e.contains("payload"); };
    marks_["svc_ctrl"] = inbox_.Seen(StateTopic("svc_ctrl"), with_payload).size();
    for (int pass = 0; pass < 3; ++pass) {
      WaitState("svc_ctrl",
                [](const Json& p) { return p.value("reason", "").starts_with("reconcile"); });
    }
    const std::string log = ctrl_->ReadLog();
    const std::string line = "svc_discover:1 not installed";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    EXPECT_EQ(log.find("fork/exec"), std::string::npos) << "a start was attempted";
    for (const Json& e : inbox_.Seen(StateTopic("svc_discover:1"), with_payload)) {
      EXPECT_EQ(e["payload"]["restartCount"], 0);
      EXPECT_EQ(e["payload"]["reason"], "not_installed");
    }
  }
  // The supervisor reports the start as soon as it has spawned the child; the stand-in notes its
  // command line a moment later.
  const std::string beh_start = "svc_behavior " + std::to_string(beh["pid"].get<int>()) +
                                " -config " + ctrl_->config_path() + " -instance 1";
  EXPECT_TRUE(testing::WaitUntil([&] {
    return ReadTextFile(ctrl_->dir() + "/modes/starts.log").find(beh_start) != std::string::npos;
  })) << beh_start;

  // The program appears: a later pass starts it. It hangs on SIGTERM from now on.
  ctrl_->SetMode("svc_discover", "hang");
  ASSERT_TRUE(ctrl_->Install("svc_discover").ok());
  WaitState("svc_discover:1", Is("running", "started"));

  // kill -9 of the back end: noticed, backed off, started again, healthy again.
  ASSERT_EQ(::kill(back_pid, SIGKILL), 0);
  Json exited = WaitState("svc_back", Is("backoff", "process_exit"));
  EXPECT_EQ(exited["lastExitCode"], -1);
  EXPECT_EQ(exited["lastError"], "signal: killed");
  EXPECT_FALSE(exited.contains("pid"));
  EXPECT_GE(exited["restartCount"].get<int>(), 1);
  Json again = WaitState("svc_back", [&](const Json& p) {
    return p.value("reason", "") == "started" && p.value("pid", 0) != back_pid;
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s));

  // kill -9 of the broker: started again at once, and the supervisor's client is back on it (its
  // states flow again to the observer, which reconnects as well).
  const std::vector<int> brokers = ctrl_->PidsOf("mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  ASSERT_EQ(::kill(brokers[0], SIGKILL), 0);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return ctrl_->ReadLog().find(
               "svc_ctrl: embedded mqtt broker exited err=signal: killed restartIn=0s") !=
           std::string::npos;
  })) << "the broker was not restarted at once";
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto now = ctrl_->PidsOf("mosquitto");
    return now.size() == 1 && now[0] != brokers[0];
  }));
  marks_["svc_ctrl"] =
      inbox_.Seen(StateTopic("svc_ctrl"), [](const Json& e) { return e.contains("payload"); })
          .size();
  WaitState("svc_ctrl", [](const Json& p) { return p.value("reason", "") == "reconcile"; });
  // The clients restore their subscriptions on a task of their own once connected, so a state
  // flowing again does not yet mean a command reaches the supervisor: a harmless one ("start" of
  // the running behaviour program) is sent until it is answered, which shows the back end's client
  // and the supervisor's command subscription both back on the new broker.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto with_payload = [](const Json& e) { return e.contains("payload"); };
        const size_t before = inbox_.Seen(StateTopic("svc_behavior:1"), with_payload).size();
        auto r = ctrl_->Back("POST", "/api/hw/api/v1/runtime/services/svc_behavior:1/command",
                             R"({"cmdType":"start","requestId":"e2e-probe"})");
        if (!r.ok() || r->status != 202) return false;
        return testing::WaitUntil(
            [&] {
              auto all = inbox_.Seen(StateTopic("svc_behavior:1"), with_payload);
              for (size_t i = before; i < all.size(); ++i) {
                if (all[i]["payload"].value("reason", "") == "manual_start") return true;
              }
              return false;
            },
            3s);
      },
      60s))
      << "no command reached the supervisor after the broker restart";

  // A crashing child: exits with 3 on every start, the delay grows, the count goes up.
  ctrl_->SetMode("svc_behavior", "crash 3");
  ASSERT_NO_FATAL_FAILURE(Command("svc_behavior:1", "restart"));
  WaitState("svc_behavior:1", Is("stopped", "manual_restart"));
  Json crashed = WaitState("svc_behavior:1", [](const Json& p) {
    return p.value("reason", "") == "process_exit" && p.value("restartCount", 0) >= 3;
  });
  EXPECT_EQ(crashed["lastExitCode"], 3);
  EXPECT_EQ(crashed["lastError"], "exit status 3");
  EXPECT_NE(
      ctrl_->ReadLog().find("svc_ctrl: process svc_behavior:1 exited err=exit status 3 restartIn="),
      std::string::npos);
  // The delay has grown to its ceiling (1.2 s); a child that then runs for longer than twice the
  // ceiling before it crashes is restarted after the first delay again.
  const std::string crash_line =
      "svc_ctrl: process svc_behavior:1 exited err=exit status 3 restartIn=";
  ASSERT_TRUE(testing::WaitUntil([&] {
    return ctrl_->ReadLog().find(crash_line + "1.2s") != std::string::npos;
  })) << "the delay never reached its ceiling";
  ctrl_->SetMode("svc_behavior", "crash 3 2600");
  EXPECT_TRUE(testing::WaitUntil([&] {
    const std::string log = ctrl_->ReadLog();
    const size_t ceiling = log.rfind(crash_line + "1.2s");
    return ceiling != std::string::npos &&
           log.find(crash_line + "300ms", ceiling) != std::string::npos;
  })) << "the restart delay did not return to its first value";
  ctrl_->SetMode("svc_behavior", "run");
  // A stand-in started just before the switch may still have read "crash 3" and exit once more:
  // wait for a running one that read "run".
  ASSERT_TRUE(testing::WaitUntil([&] {
    Json p = LastState("svc_behavior:1");
    return p.value("actualState", "") == "running" && p.contains("pid") &&
           ctrl_->ModeOf(p["pid"].get<int>()) == "run";
  })) << "svc_behavior never ran again; last: "
      << json::Write(LastState("svc_behavior:1"));

  // "stop" of the back end is refused and says so; the back end keeps running.
  const int back_pid2 = LastState("svc_back")["pid"].get<int>();
  ASSERT_NO_FATAL_FAILURE(Command("svc_back", "stop"));
  Json refused =
      WaitState("svc_back", [](const Json& p) { return p.value("reason", "") == "stop_refused"; });
  EXPECT_EQ(refused["actualState"], "running");
  EXPECT_EQ(refused["desiredState"], "running");
  EXPECT_EQ(refused["pid"], back_pid2);

  // stop and start of the hanging child: killed after the stop time-out, kept stopped, started
  // again by the pass after "start".
  ASSERT_NO_FATAL_FAILURE(Command("svc_discover:1", "stop"));
  Json stopped = WaitState("svc_discover:1", [](const Json& p) {
    return p.value("reason", "") == "manual_stop" && p.value("actualState", "") == "stopped";
  });
  EXPECT_EQ(stopped["desiredState"], "stopped");
  EXPECT_EQ(stopped["health"], "offline");
  const int starts = ctrl_->StartsOf("svc_discover");
  // Three more reconciliation passes (each ends with the supervisor's state), none of which may
  // start the operator-stopped child.
  auto with_payload = [](const Json& e) { return e.contains("payload"); };
  auto pass_done = [](const Json& p) { return p.value("reason", "").starts_with("reconcile"); };
  marks_["svc_ctrl"] = inbox_.Seen(StateTopic("svc_ctrl"), with_payload).size();
  for (int pass = 0; pass < 3; ++pass) WaitState("svc_ctrl", pass_done);
  EXPECT_EQ(ctrl_->StartsOf("svc_discover"), starts) << "an operator-stopped child was started";
  EXPECT_EQ(LastState("svc_discover:1")["actualState"], "stopped");
  ASSERT_NO_FATAL_FAILURE(Command("svc_discover:1", "start"));
  WaitState("svc_discover:1",
            [](const Json& p) { return p.value("reason", "") == "manual_start"; });
  WaitState("svc_discover:1", Is("running", "started"));

  // restart_all, as the back end sends it after a restore: every child stops and starts again.
  std::map<std::string, int> before;
  for (const char* s : {"svc_back", "svc_behavior:1", "svc_discover:1"})
    before[s] = LastState(s)["pid"].get<int>();
  ASSERT_NO_FATAL_FAILURE(Command("svc_ctrl", "restart_all"));
  for (const auto& [s, old_pid] : before) {
    WaitState(s, [](const Json& p) { return p.value("reason", "") == "manual_restart_all"; });
    WaitState(
        s,
        [&, old = old_pid](const Json& p) {
          return p.value("reason", "") == "started" && p.value("pid", 0) != old;
        },
        60s);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s));

  // SIGTERM: "stopping", every child stopped, "stopped", broker last, exit 0, nothing left.
  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
  auto ctrl_states =
      inbox_.Seen(StateTopic("svc_ctrl"), [](const Json& e) { return e.contains("payload"); });
  std::vector<std::string> tail;
  for (const Json& e : ctrl_states) tail.push_back(e["payload"].value("actualState", ""));
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], "stopping");
  EXPECT_EQ(tail.back(), "stopped");
  EXPECT_EQ(LastState("svc_back")["reason"], "shutdown");
  EXPECT_TRUE(testing::WaitUntil([&] { return ctrl_->ProcessesLeft().empty(); }, 5s))
      << "left behind: " << ctrl_->ProcessesLeft().size();
}

// OSDP services follow the back end's runtime inventory: a new line starts one, a change of the
// line's settings restarts it once, a removed line stops it and clears its retained state; a
// retained state of an id nobody runs is purged.
TEST_F(SvcCtrlTest, OsdpServicesFollowTheInventory) {
  ASSERT_TRUE(ctrl_->Install("svc_osdp").ok());
  ASSERT_TRUE(ctrl_->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s))
      << "tolm-server never became healthy";
  auto id = ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
  ASSERT_TRUE(id.ok() && id->status == 200);
  auto doc = json::ParseFirst(id->body);
  ASSERT_TRUE(doc.ok());
  serial_ = (*doc)["controllerSerial"].get<std::string>();
  ASSERT_TRUE(inbox_
                  .Start(ctrl_->mqtt_address(), "ctrl-e2e-osdp-" + std::to_string(::getpid()),
                         "FEMO/#", SupervisorProcess::kObserver, ctrl_->observer_password())
                  .ok());
  WaitState("svc_ctrl", [](const Json& p) { return p.value("reason", "") == "reconcile"; });

  // A stale state of a line nobody runs any more.
  mqtt::DialOptions o;
  o.address = ctrl_->mqtt_address();
  o.client_id = "ctrl-e2e-stale-" + std::to_string(::getpid());
  o.username = "svc_ctrl";  // only the supervisor publishes service states
  o.password = ctrl_->ProgramPassword("svc_ctrl");
  auto pub = mqtt::Dial(o);
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const std::string stale = StateTopic("svc_osdp:99");
  ASSERT_TRUE(
      mqtt::Publish(*pub, stale, R"({"schema":"v1","payload":{"serviceId":"svc_osdp:99"}})", true)
          .ok());
  auto cleared = [&](const std::string& topic) {
    for (const auto& [t, p] : inbox_.All()) {
      if (t == topic && p.empty()) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::WaitUntil([&] { return cleared(stale); })) << "stale state not purged";

  auto line = ctrl_->Back(
      "POST", "/api/hw/api/v1/lines",
      R"({"lineNo":4,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB4","enabled":true})");
  ASSERT_TRUE(line.ok() && line->status == 201)
      << (line.ok() ? line->body : line.status().message());
  Json started = WaitState("svc_osdp:4", Is("running", "started"));
  EXPECT_EQ(started["lineNo"], 4);
  const int first_pid = started["pid"].get<int>();
  const std::string osdp_start =
      "svc_osdp " + std::to_string(first_pid) + " -config " + ctrl_->config_path() + " -line 4";
  EXPECT_TRUE(testing::WaitUntil([&] {
    return ReadTextFile(ctrl_->dir() + "/modes/starts.log").find(osdp_start) != std::string::npos;
  })) << osdp_start;

  auto put = ctrl_->Back("PUT", "/api/hw/api/v1/lines/" + serial_ + "/4", R"({"baudrate":19200})");
  ASSERT_TRUE(put.ok() && put->status == 200);
  WaitState("svc_osdp:4", [](const Json& p) { return p.value("reason", "") == "spec_changed"; });
  Json restarted = WaitState("svc_osdp:4", Is("running", "started"));
  EXPECT_NE(restarted["pid"], first_pid);
  EXPECT_NE(restarted["specHash"], started["specHash"]);
  EXPECT_TRUE(testing::WaitUntil([&] { return ctrl_->StartsOf("svc_osdp") == 2; }))
      << ctrl_->StartsOf("svc_osdp") << " starts of svc_osdp";

  auto del = ctrl_->Back("DELETE", "/api/hw/api/v1/lines/" + serial_ + "/4");
  ASSERT_TRUE(del.ok() && del->status < 300) << (del.ok() ? del->body : del.status().message());
  EXPECT_TRUE(testing::WaitUntil([&] { return cleared(StateTopic("svc_osdp:4")); }))
      << "state of the removed line kept";
  EXPECT_NE(ctrl_->ReadLog().find("svc_ctrl: stopping svc_osdp:4 reason=removed"),
            std::string::npos);
  EXPECT_EQ(ctrl_->PidOf("svc_osdp"), -1);
  mqtt::Close(*pub);
  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
}

// A broker that is not up when the supervisor first connects costs it neither its children nor,
// once the broker comes, its states and commands.
TEST_F(SvcCtrlTest, ABrokerThatComesLateStillGetsTheStatesAndCommands) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  o.embedded_broker = false;
  o.mqtt_connect_wait_ms =
      300;  // how long the first connection is waited for before the work goes on
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ctrl_ = std::move(*s);
  ASSERT_TRUE(ctrl_->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s))
      << "tolm-server never became healthy";
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return ctrl_->ReadLog().find("svc_ctrl: mqtt not connected yet") != std::string::npos;
      },
      60s))
      << "the first connection did not fail";
  // The children run without MQTT.
  ASSERT_TRUE(testing::WaitUntil([&] { return ctrl_->PidOf("svc_behavior") > 0; }));
  const int first_pid = ctrl_->PidOf("svc_behavior");

  auto broker = MosquittoBroker::StartOnPort(ctrl_->mqtt_port());
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  auto id = ctrl_->Back("GET", "/api/hw/api/v1/runtime/identity");
  ASSERT_TRUE(id.ok() && id->status == 200);
  serial_ = (*json::ParseFirst(id->body))["controllerSerial"].get<std::string>();
  ASSERT_TRUE(inbox_
                  .Start(ctrl_->mqtt_address(), "ctrl-e2e-late-" + std::to_string(::getpid()),
                         "FEMO/#", SupervisorProcess::kObserver, ctrl_->observer_password())
                  .ok());
  WaitState(
      "svc_ctrl", [](const Json& p) { return p.value("reason", "") == "startup"; }, 60s);
  Json beh = WaitState("svc_behavior:1", Is("running", "started"), 60s);
  EXPECT_EQ(beh["pid"], first_pid) << "the child was started again";

  // The back end's command reaches the supervisor over the late connection.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto r = ctrl_->Back("POST", "/api/hw/api/v1/runtime/services/svc_behavior:1/command",
                             R"({"cmdType":"restart","requestId":"late"})");
        if (!r.ok() || r->status != 202) return false;
        return testing::WaitUntil([&] { return ctrl_->PidOf("svc_behavior") != first_pid; }, 3s);
      },
      60s))
      << "the restart command never arrived";
  WaitState("svc_behavior:1", [&](const Json& p) {
    return p.value("reason", "") == "started" && p.value("pid", 0) != first_pid;
  });
  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
  EXPECT_EQ(LastState("svc_ctrl")["actualState"], "stopped");
}

// kill -9 of the supervisor: its children end with it (only a child that ignores SIGTERM outlives
// it), and the next supervisor ends what the earlier one left before it starts its own, so one
// program of each kind runs, the journal is written by one back end at a time and its chain stays
// whole. A second supervisor beside a running one refuses to start.
TEST_F(SvcCtrlTest, ASupervisorKilledAndStartedAgainRunsOneProgramOfEachKind) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ctrl_ = std::move(*s);
  ctrl_->SetMode("svc_behavior", "hang");
  ASSERT_TRUE(ctrl_->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s))
      << "tolm-server never became healthy";
  ASSERT_TRUE(testing::WaitUntil([&] { return ctrl_->PidOf("svc_behavior") > 0; }));
  const int back = ctrl_->PidOf("tolm-server");
  const int beh = ctrl_->PidOf("svc_behavior");
  // Killed before it has read its mode, the stand-in would still end at SIGTERM.
  ASSERT_TRUE(testing::WaitUntil([&] { return ctrl_->ModeOf(beh) == "hang"; }))
      << "the stand-in never read its mode";
  ASSERT_GT(back, 0);
  ASSERT_EQ(ctrl_->PidsOf("mosquitto").size(), 1u);

  const int broker = ctrl_->PidsOf("mosquitto")[0];
  EXPECT_EQ(ctrl_->Stop(SIGKILL, 10s), 128 + SIGKILL);
  // The back end and the broker end with their supervisor (the broker, started as root, changes
  // to its own user, which clears a parent-death signal: its watch ends it). Only the child that
  // ignores SIGTERM stays.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        for (int pid : ctrl_->ProcessesLeft()) {
          if (pid != beh) return false;
        }
        return true;
      },
      30s))
      << "a program outlived its supervisor: " << ctrl_->ProcessesLeft().size() << " left";
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(broker, 0) != 0; }, 30s))
      << "the broker outlived its supervisor";
  EXPECT_EQ(ctrl_->PidsOf("mosquitto"), std::vector<int>{});

  ctrl_->SetMode("svc_behavior", "run");
  ASSERT_TRUE(ctrl_->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s))
      << "tolm-server never became healthy again";
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto pids = ctrl_->PidsOf("svc_behavior");
        return pids.size() == 1 && pids[0] != beh;
      },
      30s))
      << ctrl_->PidsOf("svc_behavior").size() << " svc_behavior running";
  EXPECT_NE(ctrl_->ReadLog().find("svc_behavior pid=" + std::to_string(beh) +
                                  " left running by an earlier supervisor"),
            std::string::npos);
  EXPECT_EQ(ctrl_->PidsOf("tolm-server").size(), 1u);
  const std::vector<int> brokers = ctrl_->PidsOf("mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  EXPECT_NE(brokers[0], broker);

  auto second = testing::RunProgram(
      {acs::testing::BuildRoot() + "/bin/svc_ctrl", "-config", ctrl_->config_path()},
      {{"VLX_WORK_DIR", ctrl_->dir()}}, 20s);
  EXPECT_EQ(second.status, 1) << second.stderr_text;
  EXPECT_NE(second.stderr_text.find("another svc_ctrl already supervises"), std::string::npos)
      << second.stderr_text;
  EXPECT_EQ(ctrl_->PidsOf("svc_behavior").size(), 1u);

  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
  auto rows = VerifyJournalChain(ctrl_->dir() + "/data/db/journals.sqlite");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_GE(*rows, 4u) << "two starts and two stops of the back end";
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A field service that was well since its start is no crash loop: each exit costs the first
// restart delay. One that stops answering (frozen: its own states stop, or the broker publishes
// its last will) is shown so and restarted.
TEST_F(SvcCtrlTest, FieldServicesThatStopAnsweringAreRestartedAndWellOnesRestartAtOnce) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  o.real_programs = {"svc_discover"};
  o.restart_backoff_ms = 300;
  o.max_restart_backoff_ms = 20000;  // far from the reset after twice the longest delay
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: true\n  instance: \"1\"\n  statusPeriodSec: 1\n";
  ASSERT_NO_FATAL_FAILURE(StartInstallation(o, "ctrl-live"));
  const std::string own_state = "FEMO/state/" + serial_ + "/discover/1";
  auto with_payload = [](const Json& e) { return e.contains("payload"); };
  // The pid of a running svc_discover once it has published a state of its own after its start.
  auto running_and_well = [&](int not_pid) {
    Json started = WaitState("svc_discover:1", [&](const Json& p) {
      return p.value("reason", "") == "started" && p.value("pid", 0) != not_pid;
    });
    const size_t mark = inbox_.Seen(own_state, with_payload).size();
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return inbox_.Seen(own_state, with_payload).size() > mark + 1; }, 30s))
        << "svc_discover published no state";
    return started.value("pid", 0);
  };
  const std::string exited =
      "svc_ctrl: process svc_discover:1 exited err=signal: killed restartIn=";
  int pid = running_and_well(0);
  for (int round = 1; round <= 3; ++round) {
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return Occurrences(ctrl_->ReadLog(), exited) == static_cast<size_t>(round); }));
    pid = running_and_well(pid);
  }
  EXPECT_EQ(Occurrences(ctrl_->ReadLog(), exited + "300ms"), 3u) << ctrl_->ReadLog();

  // Frozen: the kernel shows it stopped; it is shown not answering at once, stopped once it has
  // stayed so (it takes the SIGTERM once continued) and started again.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  Json frozen = WaitState(
      "svc_discover:1", [](const Json& p) { return p.value("actualState", "") == "not_answering"; },
      40s);
  EXPECT_EQ(frozen["reason"], "not_answering");
  EXPECT_EQ(frozen["health"], "not_answering");
  EXPECT_EQ(frozen["pid"], pid);
  EXPECT_TRUE(frozen.value("lastError", "").starts_with("the process is stopped (frozen) for "))
      << json::Write(frozen);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return ctrl_->ReadLog().find(
               "svc_ctrl: svc_discover:1 is not answering (the process is "
               "stopped (frozen) for ") != std::string::npos;
  }));
  const int after = running_and_well(pid);
  EXPECT_NE(after, pid);
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(pid, 0) != 0; })) << "the frozen one is left";

  // svc_behavior publishes its state only on changes, so no missed state tells of its freeze:
  // the supervisor sees the process stopped, shows it not answering within ten seconds and
  // replaces it as it replaces a frozen svc_osdp.
  Json beh = WaitState("svc_behavior:1", Is("running", "started"));
  const int beh_pid = beh.value("pid", 0);
  ASSERT_GT(beh_pid, 0);
  const auto frozen_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(beh_pid, SIGSTOP), 0);
  Json lost = WaitState(
      "svc_behavior:1", [](const Json& p) { return p.value("health", "") == "not_answering"; },
      30s);
  EXPECT_LE(std::chrono::steady_clock::now() - frozen_at, 10s) << json::Write(lost);
  EXPECT_EQ(lost["pid"], beh_pid);
  EXPECT_TRUE(lost.value("lastError", "").starts_with("the process is stopped (frozen)"))
      << json::Write(lost);
  Json replaced = WaitState(
      "svc_behavior:1",
      [&](const Json& p) {
        return p.value("reason", "") == "started" && p.value("pid", 0) != beh_pid;
      },
      30s);
  EXPECT_LE(std::chrono::steady_clock::now() - frozen_at, 20s) << json::Write(replaced);
  EXPECT_NE(ctrl_->ReadLog().find("svc_ctrl: svc_behavior:1 is not answering (the process is "
                                  "stopped (frozen) for "),
            std::string::npos)
      << ctrl_->ReadLog();
  EXPECT_TRUE(testing::WaitUntil([&] { return ::kill(beh_pid, 0) != 0; }))
      << "the frozen one is left";
  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
}

// The standalone API servers beside the installation sign in with the logins the supervisor made
// for them and publish the changes made through them, so the field services hear of them at once;
// a change one of them cannot publish is logged as an error when it is made.
TEST_F(SvcCtrlTest, StandaloneServersPublishTheirChangesWithTheirOwnLogins) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  ASSERT_NO_FATAL_FAILURE(StartInstallation(o, "ctrl-standalone"));
  for (const char* program : {"tolm-server-hw-bin", "tolm-server-perm-bin"})
    EXPECT_FALSE(ctrl_->ProgramPassword(program).empty()) << program;

  struct Server {
    ChildProcess child;
    std::string log;
    int port = 0;
  };
  // Starts a standalone server on the installation's configuration, on a port of its choosing.
  auto start = [&](const std::string& program, const std::string& listening,
                   const std::map<std::string, std::string>& env) {
    Server srv;
    srv.log = ctrl_->dir() + "/" + program + "-" + std::to_string(env.size()) + ".log";
    SpawnOptions so;
    so.argv = {BuildRoot() + "/bin/" + program, "-config", ctrl_->config_path(), "-addr",
               "127.0.0.1:0"};
    so.output_path = srv.log;
    so.env = env;
    so.unset_env = {"VLX_MQTT_USERNAME", "VLX_MQTT_PASSWORD", "VLX_SERVICE_TOKEN",
                    "VLX_SERVICE_TOKEN_FILE"};
    auto child = ChildProcess::Spawn(std::move(so));
    EXPECT_TRUE(child.ok()) << child.status().message();
    if (!child.ok()) return srv;
    srv.child = std::move(*child);
    const std::string line = listening + " on http://127.0.0.1:";
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return ReadTextFile(srv.log).find(line) != std::string::npos; }, 30s))
        << ReadTextFile(srv.log);
    const std::string text = ReadTextFile(srv.log);
    const size_t at = text.find(line);
    if (at != std::string::npos) srv.port = std::atoi(text.c_str() + at + line.size());
    return srv;
  };
  auto post = [&](const Server& srv, const std::string& path, const std::string& body) {
    httpclient::ClientOptions co;
    co.timeout = 10s;
    httpclient::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(srv.port) + path;
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
    // Their writes are the service token's (a provisioning tool's).
    req.headers.emplace_back("X-VLX-Service-Token", ctrl_->token());
    auto r = httpclient::Client(co).Do(req);
    return r.ok() ? r->status : 0;
  };

  Server perm = start("tolm-server-perm-bin", "Permissions server listening", {});
  Server hw = start("tolm-server-hw-bin", "HW config server listening", {});
  ASSERT_TRUE(perm.port > 0 && hw.port > 0);
  ASSERT_EQ(post(perm, "/api/perm/api/v1/persons", R"({"displayName":"Анна Петрова"})"), 201);
  EXPECT_EQ(inbox_.Wait("FEMO/perm_change/" + serial_ + "/person_list_change", 1).size(), 1u)
      << ReadTextFile(perm.log);
  ASSERT_EQ(post(hw, "/api/hw/api/v1/lines",
                 R"({"lineNo":7,"lineType":"USB","baudrate":9600,"port":"/dev/ttyUSB7"})"),
            201);
  EXPECT_EQ(inbox_.Wait("FEMO/data_change/" + serial_ + "/line_list_change", 1).size(), 1u)
      << ReadTextFile(hw.log);
  for (const Server* srv : {&perm, &hw})
    EXPECT_EQ(ReadTextFile(srv->log).find("publish error"), std::string::npos)
        << ReadTextFile(srv->log);

  // A server whose login the broker refuses: the change is stored, and its notice is logged as
  // an error at once.
  Server refused = start(
      "tolm-server-perm-bin", "Permissions server listening",
      {{"VLX_MQTT_USERNAME", "tolm-server-perm-bin"}, {"VLX_MQTT_PASSWORD", "not-the-password"}});
  ASSERT_GT(refused.port, 0);
  ASSERT_EQ(post(refused, "/api/perm/api/v1/persons", R"({"displayName":"Борис"})"), 201);
  EXPECT_NE(ReadTextFile(refused.log).find("perm_change publish error"), std::string::npos)
      << ReadTextFile(refused.log);
  for (Server* srv : {&perm, &hw, &refused}) EXPECT_EQ(srv->child.Stop(SIGTERM, 20s), 0);
  EXPECT_EQ(ctrl_->Stop(SIGTERM, 60s), 0);
}

// The back end's listen address is the one setting of its port: without GATEWAY.baseUrl the
// supervisor and the field services look for the back end there.
// A site client given a program's command topic could fire relays on its own: the installation does
// not start while such a rule stands, and the log names it; narrowed, the installation comes up.
TEST_F(SvcCtrlTest, ASiteRuleOnAProgramsCommandTopicStopsTheStartByName) {
  const std::string acl = ctrl_->dir() + "/mqtt_site_acl";
  const std::string observer = std::string("user ") + SupervisorProcess::kObserver + "\n";
  ASSERT_TRUE(WriteTextFile(acl, observer + "topic read #\ntopic write FEMO/cmd/+/dev/+\n").ok());
  ASSERT_TRUE(ctrl_->Start().ok());
  const std::string named = acl +
                            ": line 3 \"topic write FEMO/cmd/+/dev/+\" would let a site client "
                            "publish on FEMO/cmd/+/dev/+, a topic of svc_back";
  ASSERT_TRUE(
      testing::WaitUntil([&] { return ctrl_->ReadLog().find(named) != std::string::npos; }, 20s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(Healthy());
  EXPECT_EQ(ctrl_->PidOf("tolm-server"), -1);
  EXPECT_TRUE(ctrl_->PidsOf("mosquitto").empty());

  ASSERT_TRUE(WriteTextFile(acl, observer + "topic read #\n").ok());
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(); }, 60s));
}

TEST(SvcCtrlProgramTest, TheBackEndIsFoundWhereItListens) {
  SupervisorOptions o;
  o.programs = {"svc_behavior"};
  o.gateway_base_url = false;
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Start().ok());
  // The field service starts only once the supervisor has found the back end healthy and read
  // the controller serial from it.
  EXPECT_TRUE(testing::WaitUntil([&] { return (*s)->StartsOf("svc_behavior") >= 1; }, 60s))
      << (*s)->ReadLog();
  EXPECT_NE((*s)->ReadLog().find("svc_ctrl: starting gateway=" + (*s)->base_url() + " "),
            std::string::npos)
      << (*s)->ReadLog();
  EXPECT_EQ((*s)->Stop(SIGTERM, 60s), 0);
}

// A back end that is not running (here one that exits at every start) is polled for the start
// time-out like a starting one, and then restarted with "health_timeout".
TEST(SvcCtrlProgramTest, ABackEndThatIsNotRunningIsRestartedAfterTheStartTimeout) {
  SupervisorOptions o;
  o.programs = {};
  o.back_stand_in = true;
  o.start_timeout_ms = 1000;
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  (*s)->SetMode("tolm-server", "crash 3");
  ASSERT_TRUE((*s)->Start().ok());
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        const std::string log = (*s)->ReadLog();
        return log.find("svc_ctrl: gateway health timeout, restarting svc_back") !=
                   std::string::npos &&
               log.find("svc_ctrl: restarting svc_back reason=health_timeout") != std::string::npos;
      },
      60s))
      << (*s)->ReadLog();
  EXPECT_EQ((*s)->Stop(SIGTERM, 60s), 0);
}

// The broker's port is the broker's own: when another program already listens there, the
// supervisor says so and starts nothing, instead of taking that program for its broker.
TEST(SvcCtrlProgramTest, ABrokerPortHeldByAnotherProgramIsReported) {
  SupervisorOptions o;
  o.extra_yaml = "SVC_DISCOVER:\n  enabled: false\n";
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok()) << s.status().message();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>((*s)->mqtt_port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_TRUE((*s)->Start().ok());
  EXPECT_TRUE(testing::WaitUntil([&] {
    return (*s)->ReadLog().find("embedded mqtt broker: " + (*s)->mqtt_address() +
                                " is already taken by another program") != std::string::npos;
  })) << (*s)->ReadLog();
  EXPECT_EQ((*s)->PidOf("tolm-server"), -1);
  EXPECT_TRUE((*s)->PidsOf("mosquitto").empty());
  EXPECT_EQ((*s)->Stop(SIGTERM, 30s), 0);
  ::close(fd);
}

TEST(SvcCtrlProgramTest, RefusesToRunWhenDisabled) {
  SupervisorOptions o;
  auto s = SupervisorProcess::Create(o);
  ASSERT_TRUE(s.ok());
  const std::string cfg = (*s)->config_path();
  std::string yaml = ReadTextFile(cfg);
  yaml.replace(yaml.find("enabled: true\n  healthPollMs"), 13, "enabled: false");
  std::ofstream(cfg, std::ios::trunc) << yaml;
  ASSERT_TRUE((*s)->Start().ok());
  EXPECT_EQ((*s)->Stop(0, 20s), 1);
  EXPECT_NE((*s)->ReadLog().find("svc_ctrl is disabled in SVC_CTRL.enabled"), std::string::npos);
  EXPECT_TRUE((*s)->ProcessesLeft().empty());
}

}  // namespace
}  // namespace acs::testing
