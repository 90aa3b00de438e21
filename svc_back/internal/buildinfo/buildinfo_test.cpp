#include "svc_back/internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace acs::buildinfo {
namespace {

const std::string kRev40 = "0123456789abcdef0123456789abcdef01234567";

TEST(BuildInfoTest, FallbackRules) {
  struct Case {
    const char* name;
    Settings settings;
    std::optional<BuildRecord> record;
    std::string version;
    std::string sha;
  };
  const Case cases[] = {
      {"settings win over the record",
       {.version = "1.5.13-1", .git_sha = "abc1234"},
       BuildRecord{"v9", kRev40, "false"},
       "1.5.13-1",
       "abc1234"},
      {"dirty tree marks a set version",
       {.version = "1.5.13-1", .git_sha = "abc1234"},
       BuildRecord{"", kRev40, " true "},
       "1.5.13-1-dirty",
       "abc1234"},
      {"devel module with a revision",
       {},
       BuildRecord{"(devel)", kRev40, ""},
       "dev+0123456789ab",
       "0123456789ab"},
      {"module version from the record",
       {},
       BuildRecord{" v2.0.1 ", kRev40, "false"},
       "v2.0.1",
       "0123456789ab"},
      {"record without revision", {}, BuildRecord{"(devel)", "", "true"}, "dev", "unknown"},
      {"dirty only with a version",
       {.git_sha = "  "},
       BuildRecord{"", "", "true"},
       "dev",
       "unknown"},
      {"no settings, no record", {}, std::nullopt, "dev", "unknown"},
      {"long sha setting is cut",
       {.version = " 2 ", .git_sha = kRev40},
       std::nullopt,
       "2",
       "0123456789ab"},
      {"modified must be exactly true",
       {.version = "3"},
       BuildRecord{"", "", "TRUE"},
       "3",
       "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Info info = Compute(c.settings, c.record);
    EXPECT_EQ(info.build_version, c.version);
    EXPECT_EQ(info.git_sha, c.sha);
  }
}

TEST(BuildInfoTest, BrandDefaultsAndEdition) {
  Info info =
      Compute({.edition = " pro ", .brand_name = "   ", .brand_logo = " logo-x "}, std::nullopt);
  EXPECT_EQ(info.edition, "pro");
  EXPECT_EQ(info.brand_name, "Quorvalen");
  EXPECT_EQ(info.brand_product_name, "Quorvalen ACS");
  EXPECT_EQ(info.brand_logo, "logo-x");
  EXPECT_EQ(info.brand_color_scheme, "Quorvalen");
  EXPECT_EQ(info.brand_support_site, "https://support.quorvalen.example");
  EXPECT_EQ(Compute({}, std::nullopt).edition, "");
}

TEST(BuildInfoTest, CurrentIsNeverEmpty) {
  Info info = Current();
  EXPECT_FALSE(info.build_version.empty());
  EXPECT_FALSE(info.git_sha.empty());
  EXPECT_LE(info.git_sha.size(), 12u);
  EXPECT_EQ(info.brand_name, Compute(CompiledSettings(), CompiledRecord()).brand_name);
}

}  // namespace
}  // namespace acs::buildinfo
