#include "svc_back/internal/runtimepaths/runtimepaths.h"

namespace acs::runtimepaths {

std::string DB(std::string_view data_dir, std::string_view store) {
  return Join({data_dir, "db", std::string(store) + ".sqlite"});
}

std::string Migration(std::string_view root, std::string_view store) {
  return Join({root, "migrations_" + std::string(store)});
}

std::string Docs(std::string_view root) { return Join({root, "Docs"}); }

Result<std::string> BundleRootOf(const std::string& executable_path) {
  return files::InstallRootOf(executable_path);
}

Result<std::string> BundleRoot() { return files::InstallRoot(); }

}  // namespace acs::runtimepaths
