// The state directory that scripts/run prepares: the broker's configuration follows MQTT.location
// of the run configuration, and the broker it configures can write its log file, also when it is
// started as root and drops to its own user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"
#include "common/text/text.h"
#include "tests/support/sim_process.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

ProgramRun Prepare(const std::string& dir) {
  return RunProgram({acs::testing::SourceDir() + "/scripts/prepare-run", dir});
}

// A state directory "run" that scripts/prepare-run made in `tmp`, which the broker's own user can
// reach; "" (a failure added) when the script failed.
std::string PreparedRun(const TempDir& tmp) {
  if (!tmp.ok()) {
    ADD_FAILURE() << "no temporary directory";
    return "";
  }
  ::chmod(tmp.path().c_str(), 0755);
  const std::string run = tmp.path() + "/run";
  ProgramRun first = Prepare(run);
  if (first.status != 0) {
    ADD_FAILURE() << first.stderr_text;
    return "";
  }
  return run;
}

TEST(RunScriptTest, TheBrokerListensWhereTheConfigurationSaysAndWritesItsLog) {
  TempDir tmp("run-script");
  const std::string run = PreparedRun(tmp);
  ASSERT_FALSE(run.empty());
  const std::string cfg_path = run + "/quorvalen_acs.yaml";
  std::string cfg = ReadTextFile(cfg_path);
  EXPECT_NE(cfg.find("  embeddedConfig: " + run + "/mosquitto.conf\n"), std::string::npos) << cfg;

  // One setting moves the broker: MQTT.location.
  auto port = PickFreePort();
  ASSERT_TRUE(port.ok());
  cfg = std::regex_replace(cfg, std::regex("location: 127\\.0\\.0\\.1:1883"),
                           "location: tcp://127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(WriteTextFile(cfg_path, cfg).ok());
  ProgramRun again = Prepare(run);
  ASSERT_EQ(again.status, 0) << again.stderr_text;
  const std::string conf = ReadTextFile(run + "/mosquitto.conf");
  EXPECT_NE(conf.find("listener " + std::to_string(*port) + " 127.0.0.1\n"), std::string::npos)
      << conf;

  SpawnOptions o;
  o.argv = {"/usr/sbin/mosquitto", "-c", run + "/mosquitto.conf"};
  o.output_path = tmp.path() + "/broker.out";
  auto broker = ChildProcess::Spawn(std::move(o));
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadTextFile(run + "/broker/mosquitto.log").find(" running") != std::string::npos;
      },
      20s))
      << ReadTextFile(tmp.path() + "/broker.out");
  EXPECT_EQ(ReadTextFile(tmp.path() + "/broker.out").find("Unable to open log file"),
            std::string::npos);
  broker->Stop(SIGTERM, 10s);
}

// The installation as scripts/run starts it, from the example configuration it copies: a line and
// a reader added over HTTP are served, svc_osdp polling the simulated reader. The supervisor's
// console passes on the broker's start-up and sign-in refusals, not its periodic saves.
TEST(RunScriptTest, TheRunConfigurationServesALineAddedOverHTTP) {
  TempDir tmp("run-config");
  const std::string run = PreparedRun(tmp);
  ASSERT_FALSE(run.empty());
  // The ports the README names for a second installation on one machine, free ones here.
  auto mqtt_port = PickFreePort();
  auto http_port = PickFreePort();
  ASSERT_TRUE(mqtt_port.ok() && http_port.ok());
  const std::string cfg_path = run + "/quorvalen_acs.yaml";
  std::string cfg = ReadTextFile(cfg_path);
  cfg = std::regex_replace(cfg, std::regex("location: 127\\.0\\.0\\.1:1883"),
                           "location: 127.0.0.1:" + std::to_string(*mqtt_port));
  cfg = std::regex_replace(cfg, std::regex("addr: \"127\\.0\\.0\\.1:8080\""),
                           "addr: \"127.0.0.1:" + std::to_string(*http_port) + "\"");
  ASSERT_TRUE(WriteTextFile(cfg_path, cfg).ok());
  ProgramRun again = Prepare(run);
  ASSERT_EQ(again.status, 0) << again.stderr_text;

  auto sim = SimProcess::Start({"--pty", "--device", "1"});
  ASSERT_TRUE(sim.ok()) << sim.status().message();
  SpawnOptions o;
  o.argv = {BuildRoot() + "/bin/svc_ctrl", "-config", cfg_path};
  o.output_path = tmp.path() + "/ctrl.log";
  o.env = {{"VLX_WORK_DIR", BuildRoot()}};
  o.unset_env = {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE", "VLX_MQTT_USERNAME",
                 "VLX_MQTT_PASSWORD", "VLX_SVC_DISCOVER_INSTANCE"};
  auto ctrl = ChildProcess::Spawn(std::move(o));
  ASSERT_TRUE(ctrl.ok()) << ctrl.status().message();
  auto log = [&] { return ReadTextFile(tmp.path() + "/ctrl.log"); };

  const std::string token = text::TrimSpace(ReadTextFile(run + "/service_token"));
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httpclient::ClientOptions co;
    co.timeout = 10s;
    co.service_token = token;
    httpclient::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(*http_port) + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto r = httpclient::Client(co).Do(req);
    return r.ok() ? r->status : 0;
  };
  ASSERT_TRUE(WaitUntil([&] { return call("GET", "/health", "") == 200; }, 60s)) << log();
  ASSERT_EQ(call("POST", "/api/hw/api/v1/lines",
                 R"({"lineNo":2,"lineType":"USB","baudrate":9600,"port":")" + (*sim)->Endpoint() +
                     R"(","enabled":true,"mode":"normal"})"),
            201)
      << log();
  ASSERT_EQ(call("POST", "/api/hw/api/v1/devices", R"({"lineNo":2,"osdpAddr":1,"enabled":true})"),
            201);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string polls = (*sim)->StateField(1, "polls");
        return !polls.empty() && polls != "0";
      },
      60s))
      << log();

  // The broker's periodic saves (every 5 s) stay out of the console; its start-up and a refused
  // sign-in are there.
  mqtt::DialOptions d;
  d.address = "127.0.0.1:" + std::to_string(*mqtt_port);
  d.client_id = "run-config-intruder";
  d.username = "nobody";
  d.password = "wrong";
  d.connect_wait = 1s;
  EXPECT_FALSE(mqtt::Dial(d).ok());
  EXPECT_TRUE(WaitUntil([&] { return log().find("not authorised") != std::string::npos; }, 10s))
      << log();
  std::this_thread::sleep_for(6s);
  EXPECT_NE(ReadTextFile(run + "/broker/mosquitto.log").find("Saving in-memory database"),
            std::string::npos)
      << "the broker's own log keeps every line";
  const std::string console = log();
  EXPECT_EQ(console.find("Saving in-memory database"), std::string::npos) << console;
  EXPECT_NE(console.find("Opening ipv4 listen socket on port " + std::to_string(*mqtt_port)),
            std::string::npos)
      << console;
  EXPECT_EQ(ctrl->Stop(SIGTERM, 60s), 0) << log();
}

// Both broker configurations, the one the installation ships and the one scripts/prepare-run
// writes, cap a message at 256 KiB: a payload of that size goes through, a larger one is dropped.
TEST(RunScriptTest, TheBrokerConfigurationsCapAMessageAt256KiB) {
  TempDir tmp("broker-cap");
  const std::string run = PreparedRun(tmp);
  ASSERT_FALSE(run.empty());
  const std::vector<std::pair<std::string, std::string>> confs = {
      {"shipped", ReadTextFile(acs::testing::SourceDir() + "/config/mosquitto.vlx.conf")},
      {"prepare-run", ReadTextFile(run + "/mosquitto.conf")},
  };
  for (const auto& named : confs) {
    // Plain references, not a structured binding: the lambdas below capture the name, which
    // clang 14 (the thread-safety pass) does not allow for a binding.
    const std::string& name = named.first;
    const std::string& text = named.second;
    SCOPED_TRACE(name);
    ASSERT_FALSE(text.empty());
    auto port = PickFreePort();
    ASSERT_TRUE(port.ok());
    const std::string conf = tmp.path() + "/" + name + ".conf";
    // The cap is what is checked here; sign-in (the supervisor's generated copy refuses anonymous
    // clients) is not, so the test's copy lets this test's clients in without a login.
    ASSERT_TRUE(WriteTextFile(
                    conf, std::regex_replace(text, std::regex("(^|\n)listener [^\n]*"),
                                             "$1listener " + std::to_string(*port) + " 127.0.0.1") +
                              "\nallow_anonymous true\n")
                    .ok());
    SpawnOptions o;
    o.argv = {"/usr/sbin/mosquitto", "-c", conf};
    o.output_path = tmp.path() + "/" + name + ".out";
    auto broker = ChildProcess::Spawn(std::move(o));
    ASSERT_TRUE(broker.ok()) << broker.status().message();
    const std::string address = "127.0.0.1:" + std::to_string(*port);
    std::shared_ptr<mqtt::Client> sub, pub;
    ASSERT_TRUE(WaitUntil(
        [&] {
          mqtt::DialOptions d;
          d.address = address;
          d.client_id = "cap-sub-" + name;
          d.connect_wait = 500ms;
          auto c = mqtt::Dial(d);
          if (c.ok()) sub = *c;
          return c.ok();
        },
        20s));
    mqtt::DialOptions d;
    d.address = address;
    d.client_id = "cap-pub-" + name;
    auto p = mqtt::Dial(d);
    ASSERT_TRUE(p.ok()) << p.status().message();
    pub = *p;
    struct Received {
      Mutex mu;
      std::vector<size_t> sizes GUARDED_BY(mu);
    } received;
    ASSERT_TRUE(mqtt::Subscribe(sub, "cap/#", [&](const std::string&, const std::string& payload) {
                  MutexLock lock(received.mu);
                  received.sizes.push_back(payload.size());
                }).ok());
    for (size_t n : {size_t(262145), size_t(16) << 20, size_t(262144), size_t(1)})
      ASSERT_TRUE(mqtt::Publish(pub, "cap/x", std::string(n, 'x'), false).ok());
    // Handlers run on the client's worker threads, so the two that pass may be handled in either
    // order; the broker sends in order, so the last one sent arriving means the others were sent.
    EXPECT_TRUE(WaitUntil([&] {
      MutexLock lock(received.mu);
      return std::count(received.sizes.begin(), received.sizes.end(), size_t(1)) > 0 &&
             std::count(received.sizes.begin(), received.sizes.end(), size_t(262144)) > 0;
    }));
    {
      MutexLock lock(received.mu);
      std::sort(received.sizes.begin(), received.sizes.end());
      EXPECT_EQ(received.sizes, (std::vector<size_t>{1, 262144}));
    }
    mqtt::Close(sub);
    mqtt::Close(pub);
    broker->Stop(SIGTERM, 10s);
  }
}

}  // namespace
}  // namespace acs::testing
