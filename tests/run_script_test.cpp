// The state directory that scripts/run prepares: the broker's configuration follows MQTT.location
// of the run configuration.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/temp_dir.h"

namespace acs::testing {
namespace {

ProgramRun Prepare(const std::string& dir) {
  return RunProgram({std::string(ACS_SOURCE_DIR) + "/scripts/prepare-run", dir});
}

TEST(RunScriptTest, TheBrokerListensWhereTheConfigurationSays) {
  TempDir tmp("run-script");
  ASSERT_TRUE(tmp.ok());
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
}

}  // namespace
}  // namespace acs::testing
