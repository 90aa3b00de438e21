// Migrated temporary stores: every store of the back end comes up with its whole schema where the
// program keeps it, a test's own migrations are applied instead when given, failures say which
// store failed, and nothing is left behind.
#include "svc_back/internal/db/testing/temp_stores.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace acs::db::testing {
namespace {

namespace fs = std::filesystem;

bool HasTable(Store& store, const std::string& table) {
  auto row =
      store.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row.ok() && row->has_value();
}

TEST(TempStoresTest, EveryStoreOpensFullyMigratedUnderTheDataDirectory) {
  const struct {
    const char* store;
    const char* table;  // one table of its schema; null: a store without migrations
  } cases[] = {
      {"config", "controllers"},  {"permissions", "persons"}, {"journals", "journal_events"},
      {"operators", "operators"}, {"security", "secrets"},    {"access_runtime", "runtime_meta"},
  };
  TempStores stores("temp-stores");
  ASSERT_TRUE(stores.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    auto store = stores.Open(c.store);
    ASSERT_TRUE(store.ok()) << store.status().message();
    EXPECT_EQ((*store)->path(), stores.dir() + "/db/" + c.store + ".sqlite");
    EXPECT_EQ(stores.Path(c.store), (*store)->path());
    EXPECT_TRUE(fs::is_regular_file((*store)->path()));
    if (c.table != nullptr) {
      EXPECT_TRUE(HasTable(**store, c.table));
    }
    // Every migration the build installs is applied and recorded.
    auto migrations = LoadMigrations(MigrationsDir(c.store));
    ASSERT_TRUE(migrations.ok()) << migrations.status().message();
    EXPECT_EQ(migrations->empty(), c.table == nullptr);
    auto applied = AppliedVersions(**store);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->size(), migrations->size());
    EXPECT_EQ(*CurrentVersion(**store), migrations->empty() ? 0 : migrations->back().version);
  }
}

TEST(TempStoresTest, OwnMigrationsAndSecondHandles) {
  acs::testing::TempDir mig("temp-stores-mig");
  ASSERT_TRUE(mig.Write("0001_t.sql", "CREATE TABLE t (x); INSERT INTO t VALUES (5);").ok());
  TempStores stores;
  auto first = stores.Open("own", mig.path());
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE((*first)->Exec("INSERT INTO t VALUES (6)").ok());
  // A second handle reads the same file; the migration is not run again.
  auto second = stores.Open("own", mig.path());
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_NE(*first, *second);
  auto count = (*second)->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok() && count->has_value());
  EXPECT_EQ((*count)->Int(0), 2);
}

TEST(TempStoresTest, FailureNamesTheStore) {
  TempStores stores;
  auto unknown = stores.Open("no_such_store");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "store " + stores.Path("no_such_store") + ": open " +
                                            MigrationsDir("no_such_store") +
                                            ": No such file or directory");
  // A damaged store file is not replaced.
  ASSERT_TRUE(acs::testing::WriteTextFile(stores.Path("journals"), "not a database").ok());
  auto damaged = stores.Open("journals");
  ASSERT_FALSE(damaged.ok());
  EXPECT_NE(damaged.status().message().find(stores.Path("journals")), std::string::npos)
      << damaged.status().message();
  EXPECT_EQ(acs::testing::ReadTextFile(stores.Path("journals")), "not a database");
}

// When the object goes, its stores are closed (also handles the test still holds) and the data
// directory is removed with everything in it.
TEST(TempStoresTest, StoresAndDirectoryGoWithTheObject) {
  std::shared_ptr<Store> kept;
  std::string dir;
  {
    TempStores stores;
    dir = stores.dir();
    auto store = stores.Open("config");
    ASSERT_TRUE(store.ok()) << store.status().message();
    kept = *store;
    ASSERT_TRUE(acs::testing::WriteTextFile(stores.File("beside.txt"), "x").ok());
    ASSERT_TRUE(fs::exists(stores.File("beside.txt")));
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(kept->closed());
  EXPECT_EQ(kept->Exec("SELECT 1").message(), kClosedMessage);
}

}  // namespace
}  // namespace acs::db::testing
