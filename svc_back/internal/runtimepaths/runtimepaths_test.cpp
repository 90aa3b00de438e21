#include "svc_back/internal/runtimepaths/runtimepaths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/build_paths.h"
#include "common/testing/temp_dir.h"

namespace acs::runtimepaths {
namespace {

namespace fs = std::filesystem;

TEST(RuntimePathsTest, FixedPaths) {
  EXPECT_EQ(DB("/var/lib/acs", "config"), "/var/lib/acs/db/config.sqlite");
  EXPECT_EQ(DB("/var/lib/acs/", "access_runtime"), "/var/lib/acs/db/access_runtime.sqlite");
  EXPECT_EQ(Migration("/opt/acs", "config"), "/opt/acs/migrations_config");
  EXPECT_EQ(Migration("/opt/acs/bin/..", "permissions"), "/opt/acs/migrations_permissions");
  EXPECT_EQ(Docs("/opt/acs"), "/opt/acs/Docs");
}

TEST(RuntimePathsTest, LexicalHelpers) {
  const std::pair<const char*, const char*> clean_cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/../d/", "a/b/d"},
      {"/../x", "/x"},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {"./", "."},
      {"//srv//data//", "/srv/data"},
  };
  for (const auto& [in, want] : clean_cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
  }
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(Join({"/etc/acs", "../data"}), "/etc/data");
  EXPECT_EQ(Dir("/opt/acs/bin/x"), "/opt/acs/bin");
  EXPECT_EQ(Dir("x"), ".");
  EXPECT_EQ(Dir("/x"), "/");
}

TEST(RuntimePathsTest, RootThroughSymbolicLink) {
  acs::testing::TempDir dir("acs_rp");
  ASSERT_TRUE(dir.ok());
  const std::string base = fs::canonical(dir.path()).string();
  fs::create_directories(base + "/opt/acs/bin");
  fs::create_directories(base + "/usr/local/bin");
  std::ofstream(base + "/opt/acs/bin/tolm-server") << "#!/bin/sh\n";
  fs::create_symlink(base + "/opt/acs/bin/tolm-server", base + "/usr/local/bin/tolm-server");
  // A linked directory in the middle of the path resolves too.
  fs::create_directory_symlink(base + "/opt/acs", base + "/current");

  EXPECT_EQ(*BundleRootOf(base + "/usr/local/bin/tolm-server"), base + "/opt/acs");
  EXPECT_EQ(*BundleRootOf(base + "/current/bin/tolm-server"), base + "/opt/acs");
  EXPECT_EQ(*BundleRootOf(base + "/opt/acs/bin/tolm-server"), base + "/opt/acs");
  auto missing = BundleRootOf(base + "/nope/tolm-server");
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);
}

TEST(RuntimePathsTest, RootOfThisProgram) {
  // Test programs live in <build>/tests, so their root is the build tree.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(acs::testing::BuildRoot().c_str(), resolved), nullptr);
  auto root = BundleRoot();
  ASSERT_TRUE(root.ok()) << root.status().message();
  EXPECT_EQ(*root, resolved);
}

}  // namespace
}  // namespace acs::runtimepaths
