/*
 * Checks how LoadConfig treats seed lines by running it on real files: a YAML text written to a
 * temporary directory, and the example configuration in the source tree. The fixture supplies a
 * service token through the environment, since a load without a token would fail before the seed
 * lines could be examined.
 */
#include "svc_osdp/internal/service/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/testing/build_paths.h"
#include "common/testing/temp_dir.h"

namespace acs::osdpsvc::service {
namespace {

class SeedLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes into a
    // directory that was not created.
    ASSERT_TRUE(dir_.ok());
    ::setenv("VLX_SERVICE_TOKEN", "t", 1);
  }
  void TearDown() override { ::unsetenv("VLX_SERVICE_TOKEN"); }

  Result<Config> Load(const std::string& yaml) {
    const std::string path = dir_.path() + "/c.yaml";
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before LoadConfig opens it.
    std::ofstream(path, std::ios::trunc) << yaml;
    return LoadConfig(path);
  }

  testing::TempDir dir_{"osdp-seed-lines"};
};

// One bad entry costs only itself: the service starts with the others, and says which it left
// out and why.
TEST_F(SeedLines, BadEntryIsSkippedAndNamed) {
  auto cfg = Load(
      "CONTROLLER:\n"
      "  lines:\n"
      "    - lineNo: 1\n"
      "      port: /dev/ttyS0\n"
      "    - lineNo: 2\n"
      "      port: /dev/ttyS1\n"
      "      lineType: usb\n"
      "    - lineNo: x\n"
      "      lineType: USB\n"
      "    - lineNo: 4\n"
      "      lineType: SERIAL\n"
      "    - lineNo: 5\n"
      "      lineType: USB\n"
      "      mode: reserved\n"
      "    -\n"
      "    - 7\n");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  ASSERT_EQ(cfg->seed_lines.size(), 1u);
  EXPECT_EQ(cfg->seed_lines[0].line_no, 2);
  EXPECT_EQ(cfg->seed_lines[0].line_type, "USB");
  EXPECT_EQ(cfg->seed_lines[0].mode, "normal");
  EXPECT_EQ(cfg->seed_lines[0].read_timeout_ms, 40);
  // The entry number is the position in the list, the line number is lineNo. Entry 6 is blank, so
  // it is counted but not reported, and 7 follows 5.
  const std::vector<std::string> want_prefixes = {
      "CONTROLLER.lines entry 1: line 1: lineType is required",
      "CONTROLLER.lines entry 3: yaml: unmarshal errors",
      "CONTROLLER.lines entry 4: line 4: invalid lineType \"SERIAL\"",
      "CONTROLLER.lines entry 5: line 5: mode reserved is allowed only for lineType GATEWAY",
      "CONTROLLER.lines entry 7: yaml: unmarshal errors",
  };
  ASSERT_EQ(cfg->skipped_seed_lines.size(), want_prefixes.size());
  for (size_t i = 0; i < want_prefixes.size(); ++i) {
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the rest of the decoder's message stays free.
    EXPECT_EQ(cfg->skipped_seed_lines[i].rfind(want_prefixes[i], 0), 0u)
        << cfg->skipped_seed_lines[i];
  }
}

// The example configuration that scripts/run copies keeps its seed line.
TEST_F(SeedLines, ShippedExampleHasAValidSeedLine) {
  auto cfg = LoadConfig(testing::SourceDir() + "/config/quorvalen_acs.yaml");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(cfg->skipped_seed_lines.empty()) << cfg->skipped_seed_lines.front();
  ASSERT_EQ(cfg->seed_lines.size(), 1u);
  EXPECT_EQ(cfg->seed_lines[0].line_no, 1);
}

}  // namespace
}  // namespace acs::osdpsvc::service
