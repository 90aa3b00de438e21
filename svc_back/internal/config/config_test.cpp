/*
 * Runs Load, LoadServiceToken and FirstNonEmpty on YAML texts written into a temporary directory
 * and compares the values and the error messages they give. The fixture clears the environment
 * variables that could change a result and puts them back afterwards. A test that is not about
 * tokens sets VLX_SERVICE_TOKEN first, because a Load without any token fails. Larger tests walk a
 * table whose rows rewrite the same file. Environment and working directory belong to the whole
 * process, so these tests must not run side by side in threads.
 */
#include "svc_back/internal/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace acs::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    // Resolved paths are compared as text with dir_. A temporary directory reached through a
    // symbolic link would differ from the link-free path that getcwd reports after chdir.
    dir_ = fs::canonical(tmp_.path()).string();
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      // nullopt records a variable that was not set, which is different from one set to an empty
      // text; TearDown needs the difference to restore it exactly.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Entry i of saved_ belongs to kVars[i], because SetUp pushes the values in array order.
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_[i]) {
        ::setenv(kVars[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kVars[i]);
      }
    }
  }
  // Replaces the file if it exists, so a table can reuse one name for every row, and returns the
  // absolute path to hand to Load.
  std::string Write(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(dir_ + "/" + name) << text;
    return dir_ + "/" + name;
  }

  // Cleared before and restored after each test. A test that sets a variable not listed here has
  // to restore it itself.
  static constexpr const char* kVars[] = {"VLX_SERVICE_TOKEN", "VLX_SERVICE_TOKEN_FILE",
                                          "VLX_SVC_DISCOVER_INSTANCE"};
  acs::testing::TempDir tmp_{"acs_cfg"};
  std::string dir_;  // tmp_ with every link resolved
  std::vector<std::optional<std::string>> saved_;
};

// Only sections meant for other programs or not used by the test. SVC_OSDP.lines holds plain
// numbers to show that it is not taken for CONTROLLER.lines, and MQTT has no location.
constexpr const char* kOtherSections =
    "SVC_OSDP:\n  lines: [1, 2]\nMQTT:\n  embedded: true\nSVC_CTRL:\n  anything: {a: b}\n";

TEST_F(ConfigTest, FileOfOtherProgramsWithTokenFromEnvironment) {
  std::string path = Write("etc/quorvalen_acs.yaml", kOtherSections);
  ::setenv("VLX_SERVICE_TOKEN", "  s3cret\n", 1);
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->service_token, "s3cret");
  // Without SVC_BACK.dataDir the data directory is the one that holds the file.
  EXPECT_EQ(cfg->data_dir, dir_ + "/etc");
  EXPECT_EQ(cfg->discover_instance_id, "1");
  EXPECT_EQ(cfg->mqtt_location, "");
  // The token came from the environment and nothing names a token file, so the path stays empty
  // and that is no error.
  EXPECT_EQ(cfg->service_token_file, "");
  EXPECT_TRUE(cfg->seed_lines.empty());
  EXPECT_TRUE(cfg->vendors.empty());
}

// The order of the sources is VLX_SERVICE_TOKEN, then VLX_SERVICE_TOKEN_FILE, then
// SVC_BACK.serviceTokenFile, and a blank value passes the turn to the next one.
TEST_F(ConfigTest, TokenSources) {
  Write("etc/token.txt", "tok-1\n");
  // The no-break space makes this file blank only if trimming knows Unicode white space, not just
  // the ASCII kind.
  Write("etc/blank.txt", " \t\n\u00a0\n");
  // A decoy: two rows set dataDir to ../data, so a relative token path wrongly taken from the data
  // directory would give this text instead of "tok-1".
  Write("data/token.txt", "wrong-place");
  struct Case {
    const char* name;
    const char* yaml;
    const char* env_token;  // nullptr: unset
    const char* env_file;
    std::string token;
    std::string error;
  };
  const std::string etc = dir_ + "/etc";
  // In the "env token wins" row the named file does not exist, yet the Load succeeds, so a token
  // from the environment makes the file irrelevant. The last row shows that an absolute path is
  // used as it is and that the system's reason ends up in the message.
  const Case cases[] = {
      {"no source", "MQTT: {location: x}\n", nullptr, nullptr, "",
       "missing SVC_BACK.serviceTokenFile"},
      {"blank env token is unset", "", " \t\u00a0", nullptr, "",
       "missing SVC_BACK.serviceTokenFile"},
      {"relative file next to config",
       "SVC_BACK: {dataDir: ../data, serviceTokenFile: token.txt}\n", nullptr, nullptr, "tok-1",
       ""},
      {"relative env file next to config",
       "SVC_BACK: {dataDir: ../data, serviceTokenFile: nope.txt}\n", nullptr, "token.txt", "tok-1",
       ""},
      {"blank env file falls back to key", "SVC_BACK: {serviceTokenFile: token.txt}\n", nullptr,
       "  ", "tok-1", ""},
      {"env token wins over file", "SVC_BACK: {serviceTokenFile: missing.txt}\n", "envtok", nullptr,
       "envtok", ""},
      {"blank file", "SVC_BACK: {serviceTokenFile: blank.txt}\n", nullptr, nullptr, "",
       "SVC_BACK.serviceTokenFile " + etc + "/blank.txt is empty"},
      {"missing file", "", nullptr, "/nowhere/t", "",
       "read SVC_BACK.serviceTokenFile /nowhere/t: open /nowhere/t: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("etc/quorvalen_acs.yaml", c.yaml);
    // Both variables are set or unset on every pass, since a value left by the previous row would
    // otherwise decide this one.
    c.env_token ? ::setenv("VLX_SERVICE_TOKEN", c.env_token, 1) : ::unsetenv("VLX_SERVICE_TOKEN");
    c.env_file ? ::setenv("VLX_SERVICE_TOKEN_FILE", c.env_file, 1)
               : ::unsetenv("VLX_SERVICE_TOKEN_FILE");
    auto cfg = Load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.status().message();
      EXPECT_EQ(cfg->service_token, c.token);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.status().message(), c.error);
    }
  }
  // The last row left VLX_SERVICE_TOKEN unset; otherwise this direct call would return the
  // variable and not read the file.
  EXPECT_EQ(*LoadServiceToken(etc + "/token.txt"), "tok-1");
}

TEST_F(ConfigTest, ResolvedPathsAndValues) {
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  struct Case {
    const char* yaml;
    std::string data_dir;
  };
  // Relative values start at the file's directory, etc. In the first row the double slash
  // collapses, b/.. cancels out and the last slash goes, which leaves etc/a/c. In the second, ..
  // climbs out of etc. A blank value counts as absent.
  const Case cases[] = {
      {"SVC_BACK: {dataDir: 'a//b/../c/'}\n", dir_ + "/etc/a/c"},
      {"SVC_BACK: {dataDir: '../var//lib/'}\n", dir_ + "/var/lib"},
      {"SVC_BACK: {dataDir: '/srv/acs/'}\n", "/srv/acs"},
      {"SVC_BACK: {dataDir: '  '}\n", dir_ + "/etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load(Write("etc/quorvalen_acs.yaml", c.yaml));
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->data_dir, c.data_dir);
  }

  // Mixes values that are kept as written with values that are normalised, and adds unknown keys
  // at two levels. The lower-case mqtt section at the end must not override MQTT.
  auto cfg = Load(Write(
      "etc/quorvalen_acs.yaml",
      "MQTT:\n  location: ' tcp://127.0.0.1:1883 '\n  connectWaitMs: 400\n  connectRetryMs: 75\n"
      "GATEWAY:\n  baseUrl: http://gw:8080//\n"
      "SVC_VMS:\n  baseUrl: '  http://vms:9000//  '\n"
      "SVC_DISCOVER:\n  instance: ' 7 '\n"
      "SVC_BACK:\n  combined:\n    addr: ' :9090'\n    other: 1\n  unknownKey: [1]\n"
      "  accessRuntime:\n    outboxDrainMs: 250\n"
      "mqtt:\n  location: lower-case-is-another-key\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The outer blanks stay: location is carried as written, as is combined.addr below.
  EXPECT_EQ(cfg->mqtt_location, " tcp://127.0.0.1:1883 ");
  EXPECT_EQ(cfg->mqtt_timing.connect_wait_ms, 400);
  EXPECT_EQ(cfg->mqtt_timing.connect_retry_ms, 75);
  EXPECT_EQ(cfg->gateway_base_url, "http://gw:8080");
  // Blanks have to go before the slashes, because the blanks at the end would otherwise hide the
  // two slashes from the removal.
  EXPECT_EQ(cfg->vms_base_url, "http://vms:9000");
  EXPECT_EQ(cfg->discover_instance_id, "7");
  EXPECT_EQ(cfg->combined_addr, " :9090");
  EXPECT_EQ(cfg->outbox_drain_ms, 250);

  ::setenv("VLX_SVC_DISCOVER_INSTANCE", " 3 ", 1);
  // The same file still says 7, so the trimmed variable wins over the key.
  EXPECT_EQ(Load(dir_ + "/etc/quorvalen_acs.yaml")->discover_instance_id, "3");
}

// SVC_BACK.security: the Argon2id cost of new hashes; absent keys keep the default cost, a value
// out of bounds fails the load naming the key.
TEST_F(ConfigTest, PasswordHashingCost) {
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  // Rows that expect an error leave want at {}, and it is not compared there.
  struct Case {
    const char* yaml;
    kdf::Argon2Params want;
    std::string error;
  };
  // The lower memory bound moves with the lanes at 8 KiB each: the default 2 lanes give 16, so 15
  // fails, and 8 lanes give 64, so 32 fails although it would do for 2. The value -4294967295
  // equals 1 modulo 2^32, so narrowing it to 32 bits before the range check would let it pass as
  // 1.
  const Case cases[] = {
      {"", {3, 65536, 2}, ""},
      {"SVC_BACK: {security: {}}\n", {3, 65536, 2}, ""},
      {"SVC_BACK: {security: {argon2TimeCost: 1, argon2MemoryKiB: 64, argon2Lanes: 1}}\n",
       {1, 64, 1},
       ""},
      {"SVC_BACK: {security: {argon2TimeCost: 10, argon2MemoryKiB: 1048576, argon2Lanes: 8}}\n",
       {10, 1048576, 8},
       ""},
      {"SVC_BACK: {security: {argon2MemoryKiB: 16}}\n", {3, 16, 2}, ""},
      {"SVC_BACK: {security: {argon2TimeCost: 0}}\n",
       {},
       "SVC_BACK.security.argon2TimeCost 0 is outside 1 to 10"},
      {"SVC_BACK: {security: {argon2TimeCost: 11}}\n",
       {},
       "SVC_BACK.security.argon2TimeCost 11 is outside 1 to 10"},
      {"SVC_BACK: {security: {argon2Lanes: 0}}\n",
       {},
       "SVC_BACK.security.argon2Lanes 0 is outside 1 to 8"},
      {"SVC_BACK: {security: {argon2Lanes: 9}}\n",
       {},
       "SVC_BACK.security.argon2Lanes 9 is outside 1 to 8"},
      {"SVC_BACK: {security: {argon2MemoryKiB: 15}}\n",
       {},
       "SVC_BACK.security.argon2MemoryKiB 15 is outside 16 to 1048576"},
      {"SVC_BACK: {security: {argon2MemoryKiB: 32, argon2Lanes: 8}}\n",
       {},
       "SVC_BACK.security.argon2MemoryKiB 32 is outside 64 to 1048576"},
      {"SVC_BACK: {security: {argon2MemoryKiB: 1048577}}\n",
       {},
       "SVC_BACK.security.argon2MemoryKiB 1048577 is outside 16 to 1048576"},
      {"SVC_BACK: {security: {argon2TimeCost: -4294967295}}\n",
       {},
       "SVC_BACK.security.argon2TimeCost -4294967295 is outside 1 to 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Load(Write("etc/quorvalen_acs.yaml", c.yaml));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << cfg.status().message();
      // The whole struct is compared, so a row that sets one key also proves that the other two
      // keep their defaults, as in {3, 16, 2}.
      EXPECT_EQ(cfg->password_hashing, c.want);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.status().message(), c.error);
    }
  }
  // A wrong type is reported by the YAML reader and not by the range check, so the message speaks
  // of the type and not of bounds.
  auto text = Load(Write("etc/quorvalen_acs.yaml", "SVC_BACK: {security: {argon2Lanes: two}}\n"));
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.status().message().find("cannot unmarshal !!str `two` into int64"),
            std::string::npos)
      << text.status().message();
}

TEST_F(ConfigTest, RelativeConfigPathCountsFromWorkingDirectory) {
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  Write("etc/quorvalen_acs.yaml", "SVC_BACK: {dataDir: data}\n");
  // The working directory is shared by the whole process, so the old one is kept here and restored
  // right after the Load.
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto cfg = Load("etc/quorvalen_acs.yaml");
  // This comes before the check of cfg because a failed ASSERT leaves the test at once, and later
  // tests would then run inside the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The result is absolute although the given path was relative, so it stays right after the
  // working directory has changed back.
  EXPECT_EQ(cfg->data_dir, dir_ + "/etc/data");
}

// The first line has a blank mode and a timeout of 0, the second a signed number, a numeric port
// and an unknown key, and the fourth is an empty list item.
TEST_F(ConfigTest, SeedLinesAndVendors) {
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  auto cfg = Load(Write("c.yaml",
                        "CONTROLLER:\n"
                        "  lines:\n"
                        "    - {lineNo: 1, port: /dev/ttyS0, baudrate: 9600, enabled: true, mode: "
                        "'  ', readTimeoutMs: 0}\n"
                        "    - {lineNo: +2, port: 5, mode: ' fast ', readTimeoutMs: -3, extra: x}\n"
                        "    - {lineNo: 3, readTimeoutMs: 1, enabled: false}\n"
                        "    -\n"
                        "VENDORS:\n"
                        "  - vendorCode: 10\n"
                        "    vendorName: Acme\n"
                        "    models:\n"
                        "      - {model: 1, modelName: R10}\n"
                        "      - {model: 2, modelName: R20}\n"
                        "  - {vendorCode: 11, vendorName: Other}\n"));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The empty item is not dropped; it becomes a line with default values, which is why l[3] has
  // the mode "normal".
  ASSERT_EQ(cfg->seed_lines.size(), 4u);
  const auto& l = cfg->seed_lines;
  EXPECT_EQ(l[0].line_no, 1);
  EXPECT_EQ(l[0].port, "/dev/ttyS0");
  EXPECT_EQ(l[0].baudrate, 9600);
  EXPECT_TRUE(l[0].enabled);
  EXPECT_EQ(l[0].mode, "normal");
  EXPECT_EQ(l[0].read_timeout_ms, 40);
  EXPECT_EQ(l[1].line_no, 2);
  // A plain 5 is accepted where text is expected, while a quoted number is refused where an
  // integer is expected (see Failures).
  EXPECT_EQ(l[1].port, "5");
  EXPECT_EQ(l[1].mode, " fast ");
  EXPECT_EQ(l[1].read_timeout_ms, 40);
  // 1 is the smallest timeout that is kept; 0 and -3 above both became 40.
  EXPECT_EQ(l[2].read_timeout_ms, 1);
  EXPECT_FALSE(l[2].enabled);
  EXPECT_EQ(l[3].mode, "normal");
  ASSERT_EQ(cfg->vendors.size(), 2u);
  EXPECT_EQ(cfg->vendors[0].vendor_code, 10);
  EXPECT_EQ(cfg->vendors[0].vendor_name, "Acme");
  ASSERT_EQ(cfg->vendors[0].models.size(), 2u);
  EXPECT_EQ(cfg->vendors[0].models[1].model, 2);
  EXPECT_EQ(cfg->vendors[0].models[1].model_name, "R20");
  EXPECT_TRUE(cfg->vendors[1].models.empty());
}

TEST_F(ConfigTest, Failures) {
  ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  struct Case {
    const char* name;
    const char* yaml;
    std::string error;  // exact, or a prefix ending in "*"
  };
  const Case cases[] = {
      {"text for an integer", "CONTROLLER:\n  lines:\n    - lineNo: abc\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int64"},
      {"fraction for an integer", "VENDORS:\n  - vendorCode: 1.5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
      {"quoted integer", "CONTROLLER:\n  lines:\n    - {baudrate: '9600'}\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `9600` into int64"},
      {"bad boolean", "CONTROLLER:\n  lines:\n    - {enabled: maybe}\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `maybe` into bool"},
      {"list for a section", "MQTT: [a]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into mapping"},
      {"section for a text", "MQTT:\n  location: {a: 1}\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into string"},
      {"document is a text", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into mapping"},
      {"bad syntax", "MQTT: [a\n", "yaml-cpp: error at line*"},
      {"relative backup dir", "SVC_BACK:\n  backup:\n    allowedDirs: [backups]\n",
       "SVC_BACK.backup.allowedDirs: every entry must be an absolute directory path"},
      {"backup dir not a text", "SVC_BACK:\n  backup:\n    allowedDirs: [{a: 1}]\n",
       "SVC_BACK.backup.allowedDirs: every entry must be an absolute directory path"},
      {"relative archive dir", "SVC_BACK:\n  archive:\n    allowedDirs: [/srv/a, archives]\n",
       "SVC_BACK.archive.allowedDirs: every entry must be an absolute directory path"},
      {"blank archive dir", "SVC_BACK:\n  archive:\n    allowedDirs: ['  ']\n",
       "SVC_BACK.archive.allowedDirs: every entry must be an absolute directory path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(Write("c.yaml", c.yaml));
    ASSERT_FALSE(cfg.ok());
    // back() needs a text that is not empty, so every row must give an error.
    if (c.error.back() == '*') {
      EXPECT_EQ(cfg.status().message().substr(0, c.error.size() - 1),
                c.error.substr(0, c.error.size() - 1));
    } else {
      EXPECT_EQ(cfg.status().message(), c.error);
    }
  }
  auto missing = Load(dir_ + "/none.yaml");
  EXPECT_EQ(missing.status().message(), "open " + dir_ + "/none.yaml: No such file or directory");
  // An empty file is a valid configuration with defaults, unlike the document "hello" above, which
  // is not a mapping.
  auto empty = Load(Write("empty.yaml", ""));
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_EQ(empty->data_dir, dir_);
  auto comments = Load(Write("comments.yaml", "# nothing here\n"));
  EXPECT_TRUE(comments.ok());
  auto dirs = Load(
      Write("dirs.yaml", "SVC_BACK:\n  backup:\n    allowedDirs: [' /mnt/backups ', /srv/b]\n"));
  ASSERT_TRUE(dirs.ok()) << dirs.status().message();
  // Entries are trimmed before use, and the backup and archive lists do not spill into each other.
  EXPECT_EQ(dirs->backup_allowed_dirs, (std::vector<std::string>{"/mnt/backups", "/srv/b"}));
  EXPECT_TRUE(dirs->archive_allowed_dirs.empty());
  auto archive = Load(Write(
      "archive.yaml", "SVC_BACK:\n  archive:\n    allowedDirs: [' /mnt/archive ', /srv/a]\n"));
  ASSERT_TRUE(archive.ok()) << archive.status().message();
  EXPECT_EQ(archive->archive_allowed_dirs, (std::vector<std::string>{"/mnt/archive", "/srv/a"}));
  EXPECT_TRUE(archive->backup_allowed_dirs.empty());
}

// An empty list and a list of blanks both give "", so a caller cannot tell them apart.
TEST(FirstNonEmptyTest, Cases) {
  EXPECT_EQ(FirstNonEmpty({}), "");
  EXPECT_EQ(FirstNonEmpty({"", "  ", "\u00a0"}), "");
  EXPECT_EQ(FirstNonEmpty({" ", " a ", "b"}), "a");
  EXPECT_EQ(FirstNonEmpty({"x", "1"}), "x");
}

}  // namespace
}  // namespace acs::config
