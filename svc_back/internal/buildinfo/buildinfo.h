// Who this program is: build version, revision, edition and brand texts.
//
// The settings are fixed when the program is built (CMake cache variables ACS_BUILD_VERSION,
// ACS_GIT_SHA, ACS_EDITION, ACS_BRAND_*; by default the project version and the short revision of
// the source tree). A build made from a git checkout also carries a build record: the full
// revision and whether the tree had uncommitted changes. Current() combines both; it reads no file,
// changes nothing and is safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace acs::buildinfo {

struct Info {
  std::string build_version;  // never empty ("dev" at the least)
  std::string git_sha;        // never empty ("unknown" at the least), at most 12 characters
  std::string edition;        // may be empty
  std::string brand_name;
  std::string brand_product_name;
  std::string brand_logo;
  std::string brand_color_scheme;
  std::string brand_support_site;
};

// Settings of a build; blank means "not set".
struct Settings {
  std::string version = {};
  std::string git_sha = {};
  std::string edition = {};
  std::string brand_name = {};
  std::string brand_product_name = {};
  std::string brand_logo = {};
  std::string brand_color_scheme = {};
  std::string brand_support_site = {};
};

// What the build recorded about its source.
struct BuildRecord {
  std::string module_version = {};  // "(devel)" or empty when the build has no release version
  std::string vcs_revision = {};
  std::string vcs_modified = {};  // "true" when the working tree had uncommitted changes
};

inline constexpr const char* kDefaultBrandName = "Quorvalen";
inline constexpr const char* kDefaultBrandProductName = "Quorvalen ACS";
inline constexpr const char* kDefaultBrandLogo = "Quorvalen";
inline constexpr const char* kDefaultBrandColorScheme = "Quorvalen";
inline constexpr const char* kDefaultBrandSupportSite = "https://support.quorvalen.example";

// The information of this program's build.
Info Current();

// The same rules over given settings and record (for tests and tools).
Info Compute(const Settings& settings, const std::optional<BuildRecord>& record);

// The settings and record compiled into this program.
Settings CompiledSettings();
std::optional<BuildRecord> CompiledRecord();

}  // namespace acs::buildinfo
