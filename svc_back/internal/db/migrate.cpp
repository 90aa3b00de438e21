// Migration runner: brings a store's schema up to date from a directory of numbered SQL files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "common/files/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/db/db.h"

namespace acs::db {
namespace {}  // namespace

// The version is the part of the name before the first '_', without its leading zeros:
// "0012_add.sql" gives "12" and then 12. A part that is empty or all zeros, as in "0000_init.sql",
// leaves no digits to parse and is answered as 0 here.
Result<int64_t> ParseVersion(std::string_view name) {
  std::string_view head = name.substr(0, name.find('_'));
  size_t zeros = head.find_first_not_of('0');
  head = zeros == std::string_view::npos ? std::string_view() : head.substr(zeros);
  if (head.empty()) return int64_t{0};
  return text::ParseInt64(head);
}

// IF NOT EXISTS lets this run at every start, and twice within one OpenAndMigrate, without
// touching recorded rows.
Status EnsureMigrationsTable(Store& store) {
  return store.Exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations ("
      "version INTEGER PRIMARY KEY, "
      "name TEXT NOT NULL, "
      "applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
}

Result<int64_t> CurrentVersion(Store& store) {
  ACS_ASSIGN_OR_RETURN(std::optional<Row> row, store.QueryRow("PRAGMA user_version"));
  return row ? row->Int(0) : int64_t{0};
}

// Making the table first lets a new store answer with an empty set instead of a "no such table"
// error.
Result<std::set<int64_t>> AppliedVersions(Store& store) {
  ACS_RETURN_IF_ERROR(EnsureMigrationsTable(store));
  std::set<int64_t> versions;
  ACS_RETURN_IF_ERROR(store.Query("SELECT version FROM schema_migrations", {}, [&](const Row& row) {
    versions.insert(row.Int(0));
    return Status::Ok();
  }));
  return versions;
}

Result<std::vector<Migration>> LoadMigrations(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open " + dir, errno);
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it is looked up. lstat does not follow
    // links: a link to a directory is not counted as a directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      std::string full = dir + "/" + name;
      is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(name), is_dir);
    // The lstat above may have set errno, which would pass for a read error at the end of the
    // listing.
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int read_error = errno;
  ::closedir(d);
  if (read_error != 0) return ErrnoError("readdirent " + dir, read_error);
  std::sort(entries.begin(), entries.end());

  std::vector<Migration> out;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir || !name.ends_with(".sql")) continue;
    Result<int64_t> version = ParseVersion(name);
    if (!version.ok()) {
      return Status(version.status().code(), "invalid migration name " + text::Quote(name) + ": " +
                                                 version.status().message());
    }
    std::string path = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    out.push_back(Migration{*version, name, std::move(path)});
  }
  // Sorting by number puts "10_b.sql" after "9_a.sql", which name order would not. The sort is
  // stable, so files with equal versions stay in name order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  return out;
}

// The script, its schema_migrations row and user_version are written through the same Tx, so the
// record belongs with the schema change it describes. The file is read before WithTx, so an
// unreadable one fails without starting a transaction.
Status ApplyMigration(Store& store, const Migration& m) {
  ACS_ASSIGN_OR_RETURN(std::string script, files::ReadWholeFile(m.path));
  return store.WithTx([&](Tx& tx) -> Status {
    Status st = tx.Exec(script);
    if (!st.ok()) return st.WithContext("migration " + m.name + " failed");
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO schema_migrations (version, name, applied_at) VALUES (?, ?, ?)",
                {m.version, m.name, text::FormatRFC3339Local(std::chrono::system_clock::now())}));
    // user_version keeps the highest version applied, also when a lower one arrives late.
    ACS_ASSIGN_OR_RETURN(std::optional<Row> row, tx.QueryRow("PRAGMA user_version"));
    int64_t current = row ? row->Int(0) : 0;
    // With user_version at 7, a late migration 5 gets its row but leaves the 7 in place.
    if (m.version > current) {
      ACS_RETURN_IF_ERROR(
          tx.Exec(Sprintf("PRAGMA user_version = %lld;", static_cast<long long>(m.version))));
    }
    return Status::Ok();
  });
}

// Pending means having no row in schema_migrations, not being above user_version: with files 1, 2,
// 3 and rows 1 and 3, only 2 runs. The first failure ends the run; migrations applied before it
// stay listed in `applied`, which may be null.
Status ApplyPending(Store& store, const std::string& dir, std::vector<Migration>* applied) {
  if (applied) applied->clear();
  ACS_ASSIGN_OR_RETURN(std::vector<Migration> migrations, LoadMigrations(dir));
  ACS_ASSIGN_OR_RETURN(std::set<int64_t> done, AppliedVersions(store));
  for (const Migration& m : migrations) {
    if (done.count(m.version)) continue;
    ACS_RETURN_IF_ERROR(ApplyMigration(store, m));
    if (applied) applied->push_back(m);
  }
  return Status::Ok();
}

Status PrepareStoreFile(const std::string& path) {
  const std::string where = "store " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return ErrnoError(where, errno);
    // Only a missing store is made, readable by this account alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL also brings a file that appeared after the stat here, as EEXIST, instead of opening
    // it.
    if (fd < 0) return ErrnoError("create " + where, errno);
    ::close(fd);
    return Status::Ok();
  }
  if (!S_ISREG(st.st_mode)) return FailedPreconditionError(where + " is not a regular file");
  // SQLite takes a zero-length file for a new database, so without this check a store that lost
  // its content would come up blank.
  if (st.st_size == 0) {
    return FailedPreconditionError(
        where + " is empty; restore it from a backup, or remove it to start with a new store");
  }
  // Opened for writing although only read, so that a store this account may not write is reported
  // now.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return ErrnoError(where, errno);
  char header[16] = {};
  ssize_t n = ::read(fd, header, sizeof header);
  int read_errno = errno;
  ::close(fd);
  if (n < 0) return ErrnoError("read " + where, read_errno);
  // The SQLite header is 15 characters and a zero byte, 16 in all. A shorter file fails on the
  // count: "not a database" gives 14.
  if (n != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3\0", sizeof header) != 0) {
    return FailedPreconditionError(where + " is not an SQLite database");
  }
  return Status::Ok();
}

// PrepareStoreFile goes first, so a file it refuses never reaches Store::Open. Its errors already
// name the store and are returned as they are.
Result<std::shared_ptr<Store>> OpenAndMigrate(const std::string& path, const std::string& dir) {
  ACS_RETURN_IF_ERROR(PrepareStoreFile(path));
  auto opened = Store::Open(path);
  if (!opened.ok()) return opened.status().WithContext("open store " + path);
  std::shared_ptr<Store> store = *opened;
  Status st = EnsureMigrationsTable(*store);
  if (st.ok()) st = ApplyPending(*store, dir);
  if (!st.ok()) {
    // The caller gets no handle on failure, so the store is closed here.
    store->Close();
    return st.WithContext("store " + path);
  }
  return store;
}

}  // namespace acs::db
