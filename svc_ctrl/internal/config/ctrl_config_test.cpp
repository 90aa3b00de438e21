/*
 * Writes small YAML texts to a temporary quorvalen_acs.yaml, runs Load on them and compares the
 * Config or the error message with fixed expectations. The fixture's LoadYaml puts a service token
 * section in front of each text, so a test spells out only the settings it is about. Environment
 * variables belong to the whole process and outlive a single test, so the fixture clears the three
 * it knows before and after each one.
 */
#include "svc_ctrl/internal/config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/files/paths.h"
#include "common/testing/temp_dir.h"

namespace acs::svcctrl::config {
namespace {

class CtrlConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    for (const char* v : {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE", "VLX_WORK_DIR"})
      ::unsetenv(v);
    std::ofstream(dir_ + "/tok") << "t\n";
  }
  void TearDown() override {
    // Clearing here also covers a test that a failed ASSERT leaves early, and WorkDirectory, which
    // ends with VLX_WORK_DIR still set.
    for (const char* v : {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE", "VLX_WORK_DIR"})
      ::unsetenv(v);
  }
  Result<Config> LoadYaml(const std::string& yaml) {
    std::string path = dir_ + "/quorvalen_acs.yaml";
    // The temporary stream is flushed and closed at the end of this statement, before Load opens
    // the file. Each call truncates the file, so one test can load several texts in turn.
    std::ofstream(path) << "SVC_BACK:\n  serviceTokenFile: tok\n" << yaml;
    return Load(path);
  }
  acs::testing::TempDir tmp_{"ctrl-config"};
  std::string dir_;
};

TEST_F(CtrlConfigTest, SectionsAndDefaults) {
  struct Case {
    std::string name, yaml;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", "",
       [](const Config& c) {
         EXPECT_FALSE(c.enabled);
         EXPECT_EQ(c.behavior_instance, "1");
         EXPECT_TRUE(c.discover_enabled);
         EXPECT_EQ(c.discover_instance, "1");
         EXPECT_EQ(c.health_poll_ms, 2000);
         EXPECT_EQ(c.start_timeout_ms, 15000);
         EXPECT_EQ(c.stop_timeout_ms, 15000);
         EXPECT_EQ(c.restart_backoff_ms, 1000);
         EXPECT_EQ(c.max_restart_backoff_ms, 30000);
         EXPECT_EQ(c.BackBaseURL(), "http://localhost:8080");
         EXPECT_EQ(c.service_token, "t");
       }},
      {"numbers below 1 take their default, 1 stays",
       "SVC_CTRL:\n  enabled: true\n  healthPollMs: 0\n"
       "  startTimeoutMs: -5\n  stopTimeoutMs: 1\n",
       [](const Config& c) {
         EXPECT_TRUE(c.enabled);
         // 0 and -5 lie below 1 and give 2000 and 15000, while 1 is the smallest number kept.
         EXPECT_EQ(c.health_poll_ms, 2000);
         EXPECT_EQ(c.start_timeout_ms, 15000);
         EXPECT_EQ(c.stop_timeout_ms, 1);
       }},
      {"first delay above the ceiling is kept",
       "SVC_CTRL:\n  restartBackoffMs: 60000\n  maxRestartBackoffMs: 30000\n",
       [](const Config& c) {
         EXPECT_EQ(c.restart_backoff_ms, 60000);
         EXPECT_EQ(c.max_restart_backoff_ms, 30000);
       }},
      {"instances and discovery switch",
       "SVC_BEHAVIOR:\n  instance: ' 2 '\nSVC_DISCOVER:\n  enabled: false\n  instance: '  '\n",
       [](const Config& c) {
         // The quotes keep the blanks in the YAML value, so the trimming is Load's: ' 2 ' becomes
         // 2, and an instance of blanks alone falls back to 1.
         EXPECT_EQ(c.behavior_instance, "2");
         EXPECT_FALSE(c.discover_enabled);
         EXPECT_EQ(c.discover_instance, "1");
       }},
      {"gateway without trailing slashes", "GATEWAY:\n  baseUrl: 'http://10.0.0.1:8080//'\n",
       [](const Config& c) { EXPECT_EQ(c.BackBaseURL(), "http://10.0.0.1:8080"); }},
      {"embedded broker", "MQTT:\n  location: 127.0.0.1:1883\n  embedded: true\n",
       [](const Config& c) {
         EXPECT_TRUE(c.mqtt_embedded);
         EXPECT_EQ(c.mqtt_embedded_config, "/opt/vlx/share/mosquitto.vlx.conf");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadYaml(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    c.check(*cfg);
  }
}

// The discovery instance is read where the back end and the service read it: the environment
// first, then SVC_DISCOVER.instance.
TEST_F(CtrlConfigTest, DiscoveryInstanceFromTheEnvironmentFirst) {
  ::setenv("VLX_SVC_DISCOVER_INSTANCE", " 3 ", 1);
  auto from_env = LoadYaml("SVC_DISCOVER:\n  instance: '2'\n");
  ::unsetenv("VLX_SVC_DISCOVER_INSTANCE");
  // The variable is already unset at this point because TearDown does not clear this one, and a
  // failed ASSERT would leave it to later tests.
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ(from_env->discover_instance, "3");
  auto from_file = LoadYaml("SVC_DISCOVER:\n  instance: '2'\n");
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->discover_instance, "2");
}

TEST_F(CtrlConfigTest, Errors) {
  EXPECT_EQ(LoadYaml("MQTT:\n  location: ' '\n  embedded: true\n").status().message(),
            "MQTT.embedded requires MQTT.location");
  EXPECT_NE(LoadYaml("SVC_CTRL:\n  healthPollMs: fast\n")
                .status()
                .message()
                .find("cannot unmarshal !!str `fast` into int64"),
            std::string::npos);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(Load(dir_ + "/none.yaml").status().message().rfind("open " + dir_ + "/none.yaml", 0),
            0u);
}

TEST_F(CtrlConfigTest, WorkDirectory) {
  auto own = LoadYaml("");
  ASSERT_TRUE(own.ok());
  auto root = files::InstallRoot();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(own->work_dir, *root);

  ::setenv("VLX_WORK_DIR", "relative/dir", 1);
  EXPECT_EQ(LoadYaml("").status().message(), "VLX_WORK_DIR must be absolute");
  ::setenv("VLX_WORK_DIR", "  /opt/acs \n", 1);
  auto abs = LoadYaml("");
  ASSERT_TRUE(abs.ok());
  // The raw value starts with blanks, so it passes as absolute only because it is trimmed before
  // the check.
  EXPECT_EQ(abs->work_dir, "/opt/acs");
}

}  // namespace
}  // namespace acs::svcctrl::config
