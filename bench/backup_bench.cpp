// Backup and restore of a large installation beside SQLite's own online backup of the same files
// in the same run: 100k persons in the permissions store and 1M journal events, backed up with the
// journal (plain and encrypted) and both restored. Prints the wall time and the peak resident
// memory after each step; the goal is to stay within twice the time of the SQLite backup.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench/bench_conditions.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/secretpassword/secretpassword.h"
#include "svc_back/internal/securitystore/store.h"

namespace {

using namespace acs;
using Clock = std::chrono::steady_clock;

// The figure is the process's high-water mark, which never falls: a step that needs less memory
// than an earlier one repeats the earlier peak, so only a rise between two lines can be put down
// to the later step. Linux gives ru_maxrss in KiB, hence the division by 1024.
long PeakRssMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void Report(const char* what, Clock::time_point start) {
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-34s %8.2f s   peak RSS %5ld MiB\n", what, s, PeakRssMiB());
  std::fflush(stdout);
}

// SQLite's online backup of `from` into `to`.
bool SqliteBackup(const std::string& from, const std::string& to) {
  // Both handles start null because a failed first open skips the second; sqlite3_close accepts
  // null, so the one exit path below serves every case.
  sqlite3 *src = nullptr, *dst = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open(to.c_str(), &dst) == SQLITE_OK;
  if (ok) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    // A page count of -1 copies the whole database in one step, and SQLITE_DONE is the only result
    // that means the copy is complete.
    ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    // The backup object uses both connections, so it is finished before they are closed.
    if (b != nullptr) sqlite3_backup_finish(b);
  }
  sqlite3_close(src);
  sqlite3_close(dst);
  return ok;
}

}  // namespace

int main() {
  acs::bench::PrintConditions("100k persons, 1M journal events in five stores");
  db::testing::TempStores stores("backup-bench");
  std::map<std::string, std::shared_ptr<db::Store>> open;
  for (const char* s : {"config", "permissions", "journals", "operators", "security"}) {
    auto st = stores.Open(s);
    if (!st.ok()) {
      std::fprintf(stderr, "%s\n", st.status().message().c_str());
      return 1;
    }
    open[s] = *st;
  }
  auto start = Clock::now();
  // A single statement inserts all rows, so the fill is one transaction; the departments repeat
  // every 50 persons, e.g. person 51 gets d1.
  Status filled = open["permissions"]->Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO persons (display_name, props_json) SELECT 'Person ' || i, '{\"dept\":\"d' || (i "
      "% 50) || '\"}' FROM n");
  if (filled.ok()) {
    // Timestamps are 1 ms apart, and row_hash is just the row number as 64 hex digits (row 255
    // ends in ff), distinct per row but not computed from its content.
    filled = open["journals"]->Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
        "severity, result,"
        " summary, context_json, row_hash) SELECT 1700000000000 + i, '3905', 'access', 'access', "
        "'access.granted',"
        " 'info', 'granted', 'Проход разрешён ' || i, '{\"reader\":' || (i % 64) || '}', "
        "printf('%064x', i) FROM n");
  }
  if (!filled.ok()) {
    std::fprintf(stderr, "fill: %s\n", filled.message().c_str());
    return 1;
  }
  Report("fill 100k persons, 1M events", start);
  // Moves the pages still in each WAL into the main file before any timing starts, so no measured
  // step carries the fill's checkpoint.
  for (auto& [k, s] : open) s->Exec("PRAGMA wal_checkpoint(TRUNCATE)").IgnoreError();

  securitystore::Server secrets(open["security"], stores.dir());
  secretpassword::StoreResolver resolver(&secrets, "backup");
  securitystore::SecretInput in;
  in.name = "bench";
  in.value = "bench password";
  in.usages = std::vector<std::string>{"backup_encryption"};
  // The encrypted backup below is given this reference, not the password itself.
  const std::string ref = secrets.Create(in)->ref;

  backupruntime::Manager m(stores.dir(), stores.Path("config"), stores.Path("permissions"),
                           stores.Path("journals"), "bench");
  m.SetOperatorDB(stores.Path("operators"));
  m.SetSecretResolver(&resolver);
  backupruntime::UpdateSettingsRequest req;
  req.include_events = true;
  // Two backups are made and both are restored later, so the limit has to stay above one.
  req.keep_last = 10;
  if (!m.UpdateSettings(req).ok()) return 1;

  start = Clock::now();
  const std::string side = stores.dir() + "/sqlite-copies";
  std::filesystem::create_directories(side);
  // The same four stores whose paths the manager was given; the security store is in neither list.
  for (const char* s : {"config", "permissions", "journals", "operators"}) {
    if (!SqliteBackup(stores.Path(s), side + "/" + s + ".sqlite")) return 1;
  }
  Report("sqlite3 online backup (4 stores)", start);

  start = Clock::now();
  auto plain = m.RunNow("");
  if (!plain.ok()) return std::fprintf(stderr, "%s\n", plain.status().message().c_str()), 1;
  Report("backup, plain", start);
  // The shift divides by 1048576 and drops the fraction.
  std::printf("  file %lld MiB\n", static_cast<long long>(plain->size_bytes >> 20));
  start = Clock::now();
  auto sealed = m.RunNow(ref);
  if (!sealed.ok()) return std::fprintf(stderr, "%s\n", sealed.status().message().c_str()), 1;
  Report("backup, encrypted", start);

  // The manager works on paths, so this process closes its own connections before the files are
  // restored. That includes the security store behind the resolver.
  for (auto& [k, s] : open) s->Close();
  start = Clock::now();
  // The password is passed directly here and must equal the secret's value above.
  auto r = m.Restore(sealed->name, "", "bench password", true);
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.status().message().c_str()), 1;
  Report("restore, encrypted", start);
  start = Clock::now();
  r = m.Restore(plain->name, "", "", true);
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.status().message().c_str()), 1;
  Report("restore, plain", start);
  acs::bench::PrintLoad("at the end");
  return 0;
}
