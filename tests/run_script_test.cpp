// The state directory that scripts/run prepares: the broker's configuration follows MQTT.location
// of the run configuration, and the broker it configures can write its log file, also when it is
// started as root and drops to its own user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace acs::testing {
namespace {

using namespace std::chrono_literals;

ProgramRun Prepare(const std::string& dir) {
  return RunProgram({std::string(ACS_SOURCE_DIR) + "/scripts/prepare-run", dir});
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
  EXPECT_NE(conf.find("listener " + std::to_string(*port) + " 127.0.0.1\n"), std::string::npos) << conf;

  SpawnOptions o;
  o.argv = {"/usr/sbin/mosquitto", "-c", run + "/mosquitto.conf"};
  o.output_path = tmp.path() + "/broker.out";
  auto broker = ChildProcess::Spawn(std::move(o));
  ASSERT_TRUE(broker.ok()) << broker.status().message();
  EXPECT_TRUE(WaitUntil([&] {
    return ReadTextFile(run + "/broker/mosquitto.log").find(" running") != std::string::npos;
  }, 20s)) << ReadTextFile(tmp.path() + "/broker.out");
  EXPECT_EQ(ReadTextFile(tmp.path() + "/broker.out").find("Unable to open log file"), std::string::npos);
  broker->Stop(SIGTERM, 10s);
}

}  // namespace
}  // namespace acs::testing
