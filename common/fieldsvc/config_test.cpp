/*
 * Checks the configuration loader through real files and environment variables. The tests are
 * mostly tables: each row writes a YAML file or sets variables, loads, and compares either the
 * error or the resulting fields. LoadBase is used where whole sections matter, LoadServiceToken
 * where only the token's source does. The environment belongs to the whole process, so the fixture
 * clears its four variables around each test, and tables that set variables clear them again
 * before each row.
 */
#include "common/fieldsvc/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/fieldsvc/mqtt.h"
#include "common/testing/temp_dir.h"

namespace acs::fieldsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory with files, and the token variables unset for the test's length.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works with a directory
    // that was not made.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // Values inherited from the shell that starts the tests would win over the files and change
    // the results.
    for (const char* v :
         {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE", "VLX_MQTT_USERNAME", "VLX_MQTT_PASSWORD"})
      ::unsetenv(v);
  }
  // Without this, the variables set by a table's last row would reach the next test in the same
  // process.
  void TearDown() override {
    for (const char* v :
         {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE", "VLX_MQTT_USERNAME", "VLX_MQTT_PASSWORD"})
      ::unsetenv(v);
  }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the path is returned. An existing file is replaced, which lets rows reuse one name.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  acs::testing::TempDir tmp_{"fieldsvc-config"};
  std::string dir_;
};

// The broker sign-in: the supervisor's hand-over in the environment wins over the site's settings
// for its own broker; a password only ever comes from a file or the environment.
TEST_F(ConfigTest, BrokerLogin) {
  // Every row needs a valid token: FinishBase loads it before the login, and a token error would
  // hide the one under test.
  Write("tok", "secret\n");
  Write("mqtt_pw", "  site-pass \n");
  Write("empty_pw", "\n");
  struct Case {
    std::string name, mqtt_yaml, env_user, env_password, want_user, want_password, want_error;
  };
  // "handed over" keeps the site's settings in the file to show that they are ignored. The two
  // rows with a faulty password file setting leave the environment unset, since otherwise the
  // settings would not be looked at.
  const std::vector<Case> cases = {
      {"anonymous", "", "", "", "", "", ""},
      {"site login", "  username: site\n  passwordFile: mqtt_pw\n", "", "", "site", "site-pass",
       ""},
      {"handed over", "  username: site\n  passwordFile: mqtt_pw\n", "svc_osdp", "pw", "svc_osdp",
       "pw", ""},
      {"handed over without password", "", "svc_osdp", " ", "", "", "VLX_MQTT_PASSWORD is empty"},
      {"no password file", "  username: site\n", "", "", "", "",
       "MQTT.username requires MQTT.passwordFile"},
      {"empty password file", "  username: site\n  passwordFile: empty_pw\n", "", "", "", "",
       "MQTT.passwordFile " + dir_ + "/empty_pw is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("VLX_MQTT_USERNAME");
    ::unsetenv("VLX_MQTT_PASSWORD");
    if (!c.env_user.empty()) ::setenv("VLX_MQTT_USERNAME", c.env_user.c_str(), 1);
    // An empty string in a row means the variable stays unset. The row with " " does set it, and
    // so reaches the check for a blank password.
    if (!c.env_password.empty()) ::setenv("VLX_MQTT_PASSWORD", c.env_password.c_str(), 1);
    // The row's text is indented by two spaces and follows location directly, so its keys fall
    // inside the MQTT section.
    const std::string path = Write("q.yaml", "MQTT:\n  location: 127.0.0.1:1883\n" + c.mqtt_yaml +
                                                 "SVC_BACK:\n  serviceTokenFile: tok\n");
    auto cfg = LoadBase(path);
    if (!c.want_error.empty()) {
      // The whole message is compared, which also proves that "empty_pw" was resolved to a path in
      // the configuration's directory.
      EXPECT_EQ(cfg.status().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->mqtt_login.username, c.want_user);
    EXPECT_EQ(cfg->mqtt_login.password, c.want_password);
  }
}

// One setting places the back end: the programs find it where it listens, unless GATEWAY.baseUrl
// names a back end elsewhere.
TEST_F(ConfigTest, BackEndAddressFollowsItsListenAddress) {
  Write("tok", "secret\n");
  struct Case {
    std::string gateway, listen, want;
  };
  const std::vector<Case> cases = {
      {"", "127.0.0.1:8081", "http://127.0.0.1:8081"},
      {"", ":8082", "http://127.0.0.1:8082"},
      {"", "0.0.0.0:8083", "http://127.0.0.1:8083"},
      {"", "10.0.0.5:8084", "http://10.0.0.5:8084"},
      {"", "", "http://localhost:8080"},
      {"http://back.example:9000//", "127.0.0.1:8081", "http://back.example:9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gateway + " | " + c.listen);
    // The quotes make an empty value an empty string; without them YAML would read it as null.
    const std::string path = Write("q.yaml", "GATEWAY:\n  baseUrl: \"" + c.gateway +
                                                 "\"\nSVC_BACK:\n  serviceTokenFile: tok\n"
                                                 "  combined:\n    addr: \"" +
                                                 c.listen + "\"\n");
    auto cfg = LoadBase(path);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->BackBaseURL(), c.want);
  }
}

TEST_F(ConfigTest, SharedSections) {
  struct Case {
    std::string name, yaml, want_error;
    // The default initializers let a row stop early, so error rows give only the name, the YAML
    // and the message.
    std::string location{}, broker_config{}, back_url{};
    bool embedded = false;
  };
  const std::string token = "SVC_BACK:\n  serviceTokenFile: tok\n";
  Write("tok", "secret\n");
  // The row "embedded without location" has a location of two blanks, which must count as none.
  // "no token file" leaves out the token section and shows that a load without any token fails,
  // even when the broker settings are fine.
  const std::vector<Case> cases = {
      {"defaults", token, "", "", std::string(kDefaultEmbeddedBrokerConfig),
       "http://localhost:8080"},
      {"trimmed values",
       token + "MQTT:\n  location: ' 127.0.0.1:1883 '\n  embeddedConfig: ' /x.conf '\n"
               "GATEWAY:\n  baseUrl: ' http://h:1// '\n",
       "", "127.0.0.1:1883", "/x.conf", "http://h:1"},
      {"embedded with location, default broker file",
       token + "MQTT:\n  location: 127.0.0.1:1\n  embedded: true\n", "", "127.0.0.1:1",
       std::string(kDefaultEmbeddedBrokerConfig), "http://localhost:8080", true},
      {"embedded without location", token + "MQTT:\n  location: '  '\n  embedded: true\n",
       "MQTT.embedded requires MQTT.location"},
      {"blank base URL", token + "GATEWAY:\n  baseUrl: '   '\n", "", "",
       std::string(kDefaultEmbeddedBrokerConfig), "http://localhost:8080"},
      {"wrong type", token + "MQTT:\n  embedded: [1]\n", "cannot unmarshal !!seq into bool"},
      {"no token file", "MQTT:\n  location: a\n", "missing SVC_BACK.serviceTokenFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadBase(Write("c.yaml", c.yaml));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cfg.ok());
      // A fragment is enough here: the rows mix the loader's own messages with the decoder's,
      // which may say more around the type mismatch.
      EXPECT_NE(cfg.status().message().find(c.want_error), std::string::npos)
          << cfg.status().message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->mqtt_location, c.location);
    EXPECT_EQ(cfg->mqtt_embedded, c.embedded);
    EXPECT_EQ(cfg->mqtt_embedded_config, c.broker_config);
    EXPECT_EQ(cfg->BackBaseURL(), c.back_url);
    EXPECT_EQ(cfg->service_token, "secret");
  }
}

// The broker timing of the MQTT section reaches the dial options; what is absent, zero or
// negative keeps the production values.
TEST_F(ConfigTest, MqttTimingReachesTheDialOptions) {
  struct Case {
    std::string name, mqtt, want_error;
    // Seconds and milliseconds convert to nanoseconds without loss, so rows can mix 10s and 50ms.
    std::chrono::nanoseconds wait{}, retry{};
  };
  const std::string token = "SVC_BACK:\n  serviceTokenFile: tok\n";
  Write("tok", "secret\n");
  // The two values are judged separately: with only the retry set to 100, the wait stays at 10 s.
  // "both set" has no location and still loads, because only an embedded broker requires one.
  const std::vector<Case> cases = {
      {"absent", "MQTT:\n  location: a\n", "", 10s, 2s},
      {"both set", "MQTT:\n  connectWaitMs: 300\n  connectRetryMs: 50\n", "", 300ms, 50ms},
      {"zero and negative", "MQTT:\n  connectWaitMs: 0\n  connectRetryMs: -5\n", "", 10s, 2s},
      {"only the retry", "MQTT:\n  connectRetryMs: 100\n", "", 10s, 100ms},
      {"text", "MQTT:\n  connectRetryMs: soon\n", "cannot unmarshal !!str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadBase(Write("c.yaml", token + c.mqtt));
    if (!c.want_error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.status().message().find(c.want_error), std::string::npos)
          << cfg.status().message();
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    // Fresh options for each row, so a value applied by an earlier row cannot pass for this row's
    // result.
    mqtt::DialOptions o;
    ApplyMqttTiming(cfg->mqtt_timing, &o);
    EXPECT_EQ(o.connect_wait, c.wait);
    EXPECT_EQ(o.retry_interval, c.retry);
  }
}

TEST_F(ConfigTest, ServiceTokenRules) {
  Write("good", "  tok-1\n");
  Write("blank", "\n \n\t\n");
  fs::create_directory(dir_ + "/sub");
  Write("sub/inner", "tok-sub");
  // This file is never written: LoadServiceToken uses the path only for its directory.
  const std::string config = dir_ + "/quorvalen_acs.yaml";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string configured, want, want_error;
  };
  // In "variable token wins" both paths name files that do not exist, so opening either would fail
  // the row. The row with a missing file from the variable also configures "good", and its error
  // proves there is no fallback to the setting.
  const std::vector<Case> cases = {
      {"relative file beside the configuration", {}, "good", "tok-1", ""},
      {"relative path below it", {}, "sub/inner", "tok-sub", ""},
      {"absolute path", {}, dir_ + "/good", "tok-1", ""},
      {"variable token wins, files ignored",
       {{"VLX_SERVICE_TOKEN", " env-tok "}, {"VLX_SERVICE_TOKEN_FILE", "/nope"}},
       "/missing",
       "env-tok",
       ""},
      {"blank variable token counts as unset", {{"VLX_SERVICE_TOKEN", " \t"}}, "good", "tok-1", ""},
      {"file variable wins over the setting",
       {{"VLX_SERVICE_TOKEN_FILE", "sub/inner"}},
       "good",
       "tok-sub",
       ""},
      {"file variable naming a missing file fails",
       {{"VLX_SERVICE_TOKEN_FILE", dir_ + "/missing"}},
       "good",
       "",
       "read SVC_BACK.serviceTokenFile " + dir_ + "/missing: "},
      {"blank lines only",
       {},
       "blank",
       "",
       "SVC_BACK.serviceTokenFile " + dir_ + "/blank is empty"},
      {"nothing configured", {}, "  ", "", "missing SVC_BACK.serviceTokenFile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two broker variables are left alone, since they play no part in finding the token.
    for (const char* v : {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE"}) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto tok = LoadServiceToken(config, c.configured);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(tok.ok());
      // Compares only the start, because the message for an unreadable file ends with the system's
      // reason. An expected text without such a reason is matched the same way.
      EXPECT_EQ(tok.status().message().rfind(c.want_error, 0), 0u) << tok.status().message();
      continue;
    }
    ASSERT_TRUE(tok.ok()) << tok.status().message();
    EXPECT_EQ(*tok, c.want);
  }
}

TEST(FirstNonEmptyTest, Table) {
  // The first value is blank and skipped; the second is returned without its tab, blanks and
  // newline, and "b" is not reached.
  EXPECT_EQ(FirstNonEmpty({" ", "\t a \n", "b"}), "a");
  EXPECT_EQ(FirstNonEmpty({"", " "}), "");
  // Only the end is cut, so the two slashes after "http:" remain.
  EXPECT_EQ(TrimTrailingSlashes("http://x//"), "http://x");
}

}  // namespace
}  // namespace acs::fieldsvc
