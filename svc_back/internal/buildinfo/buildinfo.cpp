#include "svc_back/internal/buildinfo/buildinfo.h"

#include "common/text/text.h"

// Set by the build (see CMakeLists.txt); empty when not configured.
#ifndef ACS_BUILD_VERSION
#define ACS_BUILD_VERSION ""
#endif
#ifndef ACS_GIT_SHA
#define ACS_GIT_SHA ""
#endif
#ifndef ACS_EDITION
#define ACS_EDITION ""
#endif
#ifndef ACS_BRAND_NAME
#define ACS_BRAND_NAME ""
#endif
#ifndef ACS_BRAND_PRODUCT_NAME
#define ACS_BRAND_PRODUCT_NAME ""
#endif
#ifndef ACS_BRAND_LOGO
#define ACS_BRAND_LOGO ""
#endif
#ifndef ACS_BRAND_COLOR_SCHEME
#define ACS_BRAND_COLOR_SCHEME ""
#endif
#ifndef ACS_BRAND_SUPPORT_SITE
#define ACS_BRAND_SUPPORT_SITE ""
#endif

namespace acs::buildinfo {
namespace {

std::string OrDefault(const std::string& setting, const char* def) {
  std::string v = text::TrimSpace(setting);
  return v.empty() ? def : v;
}

}  // namespace

Settings CompiledSettings() {
  return Settings{ACS_BUILD_VERSION,
                  ACS_GIT_SHA,
                  ACS_EDITION,
                  ACS_BRAND_NAME,
                  ACS_BRAND_PRODUCT_NAME,
                  ACS_BRAND_LOGO,
                  ACS_BRAND_COLOR_SCHEME,
                  ACS_BRAND_SUPPORT_SITE};
}

std::optional<BuildRecord> CompiledRecord() {
#ifdef ACS_GIT_REVISION
#ifndef ACS_GIT_DIRTY
#define ACS_GIT_DIRTY "false"
#endif
  return BuildRecord{"(devel)", ACS_GIT_REVISION, ACS_GIT_DIRTY};
#else
  return std::nullopt;
#endif
}

Info Compute(const Settings& settings, const std::optional<BuildRecord>& record) {
  std::string version = text::TrimSpace(settings.version);
  std::string revision = text::TrimSpace(settings.git_sha);
  if (record) {
    if (revision.empty()) revision = text::TrimSpace(record->vcs_revision);
    if (version.empty()) {
      std::string module = text::TrimSpace(record->module_version);
      if (!module.empty() && module != "(devel)") version = module;
    }
    if (version.empty() && !revision.empty()) version = "dev+" + revision.substr(0, 12);
    if (!version.empty() && text::TrimSpace(record->vcs_modified) == "true") version += "-dirty";
  }
  Info info;
  info.build_version = version.empty() ? "dev" : version;
  info.git_sha = (revision.empty() ? std::string("unknown") : revision).substr(0, 12);
  info.edition = text::TrimSpace(settings.edition);
  info.brand_name = OrDefault(settings.brand_name, kDefaultBrandName);
  info.brand_product_name = OrDefault(settings.brand_product_name, kDefaultBrandProductName);
  info.brand_logo = OrDefault(settings.brand_logo, kDefaultBrandLogo);
  info.brand_color_scheme = OrDefault(settings.brand_color_scheme, kDefaultBrandColorScheme);
  info.brand_support_site = OrDefault(settings.brand_support_site, kDefaultBrandSupportSite);
  return info;
}

Info Current() { return Compute(CompiledSettings(), CompiledRecord()); }

}  // namespace acs::buildinfo
