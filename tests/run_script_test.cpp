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
#include <vector>

#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
#include "common/testing/build_paths.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

ProgramRun Prepare(const std::string& dir) {
  return RunProgram({acs::testing::SourceDir() + "/scripts/prepare-run", dir});
}

TEST(RunScriptTest, TheBrokerListensWhereTheConfigurationSaysAndWritesItsLog) {
  TempDir tmp("run-script");
  ASSERT_TRUE(tmp.ok());
  ::chmod(tmp.path().c_str(), 0755);  // reachable by the broker's own user
  const std::string run = tmp.path() + "/run";
  ProgramRun first = Prepare(run);
  ASSERT_EQ(first.status, 0) << first.stderr_text;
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

// Both broker configurations, the one the installation ships and the one scripts/prepare-run
// writes, cap a message at 256 KiB: a payload of that size goes through, a larger one is dropped.
TEST(RunScriptTest, TheBrokerConfigurationsCapAMessageAt256KiB) {
  TempDir tmp("broker-cap");
  ASSERT_TRUE(tmp.ok());
  ::chmod(tmp.path().c_str(), 0755);
  const std::string run = tmp.path() + "/run";
  ProgramRun prepared = Prepare(run);
  ASSERT_EQ(prepared.status, 0) << prepared.stderr_text;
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
