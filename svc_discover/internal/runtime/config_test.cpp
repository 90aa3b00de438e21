/*
 * Checks LoadConfig on small YAML files written to a temporary directory. The fixture puts a
 * service token and a configuration file there and loads it; the table goes through defaults and
 * given values, and the second test covers the environment's precedence and the two keyword file
 * errors.
 */
#include "svc_discover/internal/runtime/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "common/testing/temp_dir.h"

namespace acs::discover::runtime {
namespace {

class DiscoverConfigTest : public ::testing::Test {
 protected:
  // The text is appended after an SVC_BACK section that names the token file, so a case gives just
  // its own top-level sections. Both files are rewritten on each call.
  Result<Config> LoadYaml(const std::string& yaml) {
    EXPECT_TRUE(dir_.Write("tok", "t\n").ok());
    EXPECT_TRUE(dir_.Write("cfg.yaml", "SVC_BACK:\n  serviceTokenFile: tok\n" + yaml).ok());
    return LoadConfig(dir_.File("cfg.yaml"));
  }
  testing::TempDir dir_{"discover-config"};
};

TEST_F(DiscoverConfigTest, SectionAndDefaults) {
  struct Case {
    std::string name, yaml;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"no section", "",
       [](const Config& c) {
         EXPECT_TRUE(c.enabled);
         EXPECT_EQ(c.instance_id, "1");
         EXPECT_EQ(c.status_period_sec, 10);
         EXPECT_EQ(c.default_timeout_ms, 3000);
         EXPECT_EQ(c.log_level, "INFO");
         EXPECT_EQ(c.factory_keyword, "");
         EXPECT_EQ(c.BackBaseURL(), "http://localhost:8080");
       }},
      {"disabled, periods below 1",
       "SVC_DISCOVER:\n  enabled: false\n  statusPeriodSec: -5\n  defaultTimeoutMs: 0\n",
       [](const Config& c) {
         EXPECT_FALSE(c.enabled);
         // -5 and 0 are both below 1 and fall back to the defaults instead of being errors.
         EXPECT_EQ(c.status_period_sec, 10);
         EXPECT_EQ(c.default_timeout_ms, 3000);
       }},
      {"values",
       "SVC_DISCOVER:\n  instance: ' 2 '\n  statusPeriodSec: 3\n  defaultTimeoutMs: 7000\n  "
       "logLevel: DEBUG\n"
       "  factoryKeywordFile: kw\nGATEWAY:\n  baseUrl: 'http://10.0.0.1:8080//'\n",
       [](const Config& c) {
         // Also shows the trimming: ' 2 ' becomes "2".
         EXPECT_EQ(c.instance_id, "2");
         EXPECT_EQ(c.status_period_sec, 3);
         EXPECT_EQ(c.default_timeout_ms, 7000);
         EXPECT_EQ(c.log_level, "DEBUG");
         EXPECT_EQ(c.factory_keyword, "abc.de.fgh");
         // Both trailing slashes of the configured address are gone.
         EXPECT_EQ(c.BackBaseURL(), "http://10.0.0.1:8080");
       }},
  };
  // Written before the loop because the third case reads it; its blank and line end must be
  // trimmed to leave ten characters.
  ASSERT_TRUE(dir_.Write("kw", " abc.de.fgh\n").ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadYaml(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    c.check(*cfg);
  }
}

TEST_F(DiscoverConfigTest, InstanceFromTheEnvironmentFirstAndKeywordChecks) {
  ::setenv("VLX_SVC_DISCOVER_INSTANCE", " 3 ", 1);
  // The file says '2', so a result of "3" can come from the environment alone. The variable is
  // removed right after the load, before an assertion could leave the test early.
  auto env = LoadYaml("SVC_DISCOVER:\n  instance: '2'\n");
  ::unsetenv("VLX_SVC_DISCOVER_INSTANCE");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->instance_id, "3");
  ASSERT_TRUE(dir_.Write("short", "abc\n").ok());
  EXPECT_EQ(LoadYaml("SVC_DISCOVER:\n  factoryKeywordFile: short\n").status().message(),
            "SVC_DISCOVER.factoryKeywordFile " + dir_.File("short") +
                ": network AT keyword must be 10 printable ASCII characters");
  // Just the start of the message is compared, as the rest is the file reader's own reason.
  EXPECT_EQ(LoadYaml("SVC_DISCOVER:\n  factoryKeywordFile: none\n")
                .status()
                .message()
                .rfind("read SVC_DISCOVER.factoryKeywordFile " + dir_.File("none") + ": ", 0),
            0u);
}

}  // namespace
}  // namespace acs::discover::runtime
