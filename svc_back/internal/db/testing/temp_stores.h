// TempStores: stores for tests and benchmarks, each a fresh SQLite file opened and migrated the
// way tolm-server's start-up opens its stores. The object's temporary directory stands for the
// data directory: store <store> lives in <dir>/db/<store>.sqlite and is prepared, opened and
// migrated by db::OpenAndMigrate with the migrations the build installs in
// <build root>/migrations_<store>. When the object goes, every store opened through it is closed
// and the directory removed with everything in it (kept when the environment sets
// ACS_KEEP_TEST_DIRS).
//
//   db::testing::TempStores stores("journal");
//   auto journal = stores.Open("journals");
//   ASSERT_TRUE(journal.ok()) << journal.status().message();
//
// One thread at a time; the stores themselves are shared as usual.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/db.h"

namespace acs::db::testing {

// The migrations of `store` as the build installs them: <build root>/migrations_<store>.
std::string MigrationsDir(std::string_view store);

class TempStores {
 public:
  // Makes <system temporary directory>/<prefix>-XXXXXX with its db/ folder; ok() is false when
  // that fails.
  explicit TempStores(const std::string& prefix = "acs-stores");
  ~TempStores();
  TempStores(const TempStores&) = delete;
  TempStores& operator=(const TempStores&) = delete;

  bool ok() const { return ok_; }
  // The data directory.
  const std::string& dir() const { return dir_.path(); }
  // dir() + "/" + name: a file beside the stores.
  std::string File(const std::string& name) const { return dir_.File(name); }
  // The file of `store`: <dir>/db/<store>.sqlite.
  std::string Path(std::string_view store) const;

  // Opens `store` (creating its file when missing) and applies its pending migrations; a store
  // opened again is a second handle on the same file. The error is OpenAndMigrate's.
  Result<std::shared_ptr<Store>> Open(std::string_view store);
  // The same with the migrations of `migrations_dir` (a test's own, or an older schema).
  Result<std::shared_ptr<Store>> Open(std::string_view store, const std::string& migrations_dir);

 private:
  acs::testing::TempDir dir_;
  bool ok_ = false;
  std::vector<std::shared_ptr<Store>> opened_;
};

}  // namespace acs::db::testing
