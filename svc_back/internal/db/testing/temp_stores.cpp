/*
 * Opens stores for tests through OpenAndMigrate and remembers each handle it gives out. The
 * constructor's result in ok_ decides whether Open goes ahead, and the destructor closes what
 * opened_ holds.
 */
#include "svc_back/internal/db/testing/temp_stores.h"

#include <filesystem>
#include <system_error>

#include "common/testing/build_paths.h"
#include "svc_back/internal/runtimepaths/runtimepaths.h"

namespace acs::db::testing {

std::string MigrationsDir(std::string_view store) {
  return runtimepaths::Migration(acs::testing::BuildRoot(), store);
}

TempStores::TempStores(const std::string& prefix) : dir_(prefix) {
  if (!dir_.ok()) return;
  std::error_code ec;
  // With `ec` passed, a file system failure gives false rather than an exception.
  ok_ = std::filesystem::create_directory(dir_.File("db"), ec);
}

TempStores::~TempStores() {
  // This body runs before the members are destroyed, so the stores are closed before dir_ goes.
  for (const std::shared_ptr<Store>& store : opened_) store->Close();
}

std::string TempStores::Path(std::string_view store) const {
  return runtimepaths::DB(dir_.path(), store);
}

Result<std::shared_ptr<Store>> TempStores::Open(std::string_view store) {
  return Open(store, MigrationsDir(store));
}

Result<std::shared_ptr<Store>> TempStores::Open(std::string_view store,
                                                const std::string& migrations_dir) {
  if (!ok_) return InternalError("no temporary data directory for store " + std::string(store));
  Result<std::shared_ptr<Store>> opened = OpenAndMigrate(Path(store), migrations_dir);
  // Only successful opens are remembered, so the destructor meets no empty handle.
  if (opened.ok()) opened_.push_back(*opened);
  return opened;
}

}  // namespace acs::db::testing
