// Permission slice build against the plain SELECTs it reads, for 1k, 10k and 100k persons (one
// card, one pass and a PIN each, a pass linked to its card and an access object), with the peak
// memory of the process after each size and the size of the streamed document; then the slice as
// the behaviour service fetches it: GET over HTTP from the installed tolm-server of the build tree
// on stores filled the same way, whole reply read, against the same plain SELECTs on the server's
// own store file, in alternate rounds (GET, SELECTs, GET, ...). Wall is the GET's; CPU the
// server's (every thread, from /proc) against the SELECTs' own. Goal: GET within 2x of the
// parallel SELECTs' wall and 2x of the serial SELECTs' CPU in every round on a quiet machine.
// Beside them, the server's minor page faults per GET: the fresh pages it touched, a figure that
// a busy machine does not distort (each fault costs some microseconds of the server's CPU), and
// the client's own (the reply read into one growing text), which the GET's wall includes.
//
//   bench/bench_perm_slice_bench [max_persons] [rounds]   (default 100000, 9)
// In process first, as a breakdown: the build (the reads included, the document then written to a
// sink that drops it) against the SELECTs, memory growing linearly with the persons. The SELECTs
// read every column of every row through SQLite's C interface, as a C program does. Times are wall
// times; build_ms is BuildPermSlice (its reads run on three connections at once, the hash form
// streamed into the content hash), write_ms the reply streamed out of it. Like is compared with
// like: par_selects_ms runs the same SELECTs split over three connections at once as the build
// splits them, and ratio is slice_ms over it; serial_x is the slice's CPU time (every thread) over
// the serial SELECTs' CPU time, the serial comparison that a busy machine does not distort. Each
// figure is the best of five warm runs; first_ms is the first build, which also opens the
// connections its side reads run on. The process keeps freed memory for reuse, as the server does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "bench/bench_conditions.h"
#include "bench/perm_bench_stores.h"
#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/permapi/server.h"
#include "svc_back/internal/permapi/slice.h"
#include "tests/support/server_process.h"

namespace {

using namespace acs;
using permbench::Check;
using permbench::Clock;
using permbench::Ms;
using permbench::PeakRssMiB;

// CPU time of the whole process (every thread), in ms.
double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Ten doors; per person one card, one pass linked to the card and a door, and a PIN.
permapi::Store FillAt(std::shared_ptr<db::Store> perm, std::shared_ptr<db::Store> hw, int persons) {
  return permbench::FillPermStoresAt(
      std::move(perm), std::move(hw), persons,
      [](db::Store& hw) {
        for (int i = 0; i < 10; ++i) {
          Check(hw.Exec(
                    "INSERT INTO access_objects (controller_serial, type, name, props_json) VALUES "
                    "('1234','door','d','{}');"),
                "access object");
        }
      },
      [](db::Tx& tx, int64_t id) -> Status {
        ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO persons (person_id, display_name) VALUES (?,?);",
                                    {id, "Person " + std::to_string(id)}));
        ACS_RETURN_IF_ERROR(tx.Exec(
            "INSERT INTO identifiers (identifier_id, person_id, type, code) VALUES (?,?,'card',?);",
            {id, id, std::to_string(1000000 + id)}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO passes (pass_id, person_id, valid_from, valid_to) VALUES "
                    "(?,?,'2026-01-01','2026-12-31');",
                    {id, id}));
        ACS_RETURN_IF_ERROR(tx.Exec(
            "INSERT INTO pass_identifiers (pass_id, identifier_id) VALUES (?,?);", {id, id}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO pass_access_objects (pass_id, access_object_id) VALUES (?,?);",
                    {id, int64_t{1 + id % 10}}));
        return tx.Exec(
            "INSERT INTO person_auth_factors (person_id, factor_type, algorithm, verifier, salt, "
            "status, updated_at, pin_length) VALUES (?,'pin','argon2id$v=1$m=65536,t=3,p=2',"
            "'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8','AAECAwQFBgcICQoLDA0ODw','active',"
            "'2026-01-01T00:00:00Z',4);",
            {id});
      });
}

permapi::Store Fill(db::testing::TempStores& stores, int persons) {
  auto perm = stores.Open("permissions");
  auto hw = stores.Open("config");
  Check(perm.status(), "permissions store");
  Check(hw.status(), "config store");
  return FillAt(*perm, *hw, persons);
}

constexpr const char* kPersonsSql = "SELECT * FROM persons ORDER BY person_id;";
constexpr const char* kFactorsSql =
    "SELECT * FROM person_auth_factors ORDER BY person_id, factor_type;";
constexpr const char* kIdentifiersSql = "SELECT * FROM identifiers ORDER BY identifier_id;";
constexpr const char* kPassesSql = "SELECT * FROM passes ORDER BY pass_id;";
constexpr const char* kPassIdentifiersSql =
    "SELECT pass_id, identifier_id FROM pass_identifiers ORDER BY pass_id, identifier_id;";
constexpr const char* kPassObjectsSql =
    "SELECT pass_id, access_object_id FROM pass_access_objects ORDER BY pass_id, access_object_id;";

// The anchor: SQLite's C interface on the same store file, as a C program would read it: each
// statement stepped through, every column of every row read by its type (the integer, or the
// text's bytes), nothing kept. One connection per thread, opened once, without SQLite's own
// locking (as the stores open theirs).
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), sqlite3_errmsg(db_));
      std::exit(1);
    }
  }
  ~PlainReader() { sqlite3_close(db_); }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  void ReadAll(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      std::exit(1);
    }
    const int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < columns; ++i) {
        if (sqlite3_column_type(stmt, i) == SQLITE_INTEGER) {
          sink_ += static_cast<uint64_t>(sqlite3_column_int64(stmt, i));
        } else if (const unsigned char* text = sqlite3_column_text(stmt, i)) {
          sink_ += text[0] + static_cast<uint64_t>(sqlite3_column_bytes(stmt, i));
        }
      }
    }
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
  uint64_t sink_ = 0;  // what was read, so that nothing is optimised away
};

// The reads the build makes, one after another, without building anything.
double PlainSelects(PlainReader& r) {
  auto t = Clock::now();
  for (const char* sql : {kPersonsSql, kIdentifiersSql, kPassesSql, kPassIdentifiersSql,
                          kPassObjectsSql, kFactorsSql})
    r.ReadAll(sql);
  return Ms(t);
}

// The same reads split as the build splits them: persons with their factors here, identifiers
// and passes with their identifier links on two more threads at once, then the pass objects.
double ParallelSelects(PlainReader (&r)[3]) {
  auto t = Clock::now();
  std::thread identifiers([&] { r[1].ReadAll(kIdentifiersSql); });
  std::thread passes([&] {
    r[2].ReadAll(kPassesSql);
    r[2].ReadAll(kPassIdentifiersSql);
  });
  r[0].ReadAll(kPersonsSql);
  r[0].ReadAll(kFactorsSql);
  identifiers.join();
  passes.join();
  r[0].ReadAll(kPassObjectsSql);
  return Ms(t);
}

// The slice over HTTP from the installed server, `persons` persons, `rounds` alternate rounds.
void Installed(int persons, int rounds) {
  testing::ServerProcessOptions so;
  auto server = testing::ServerProcess::Start(so);
  Check(server.status(), "tolm-server");
  const std::string db_dir = (*server)->data_dir() + "/db/";
  auto perm = db::Store::Open(db_dir + "permissions.sqlite");
  auto hw = db::Store::Open(db_dir + "config.sqlite");
  Check(perm.status(), "permissions store");
  Check(hw.status(), "config store");
  permapi::Store s = FillAt(*perm, *hw, persons);
  const std::string target = "/api/perm/api/v1/behavior/perm-slice?controllerSerial=1234";
  PlainReader readers[3] = {PlainReader(db_dir + "permissions.sqlite"),
                            PlainReader(db_dir + "permissions.sqlite"),
                            PlainReader(db_dir + "permissions.sqlite")};
  std::vector<double> get_ms, get_cpu, get_faults, client_faults_of, sel_ms, par_ms, sel_cpu,
      wall_x, cpu_x;
  size_t bytes = 0;
  for (int round = 0; round <= rounds; ++round) {
    const double cpu0 = bench::ProcessCpuMs((*server)->pid());
    const double faults0 = bench::ProcessMinorFaults((*server)->pid());
    const double client_faults0 = bench::ProcessMinorFaults(getpid());
    const auto t = Clock::now();
    auto reply = (*server)->ServiceRequest("GET", target);
    const double wall = Ms(t);
    const double cpu = bench::ProcessCpuMs((*server)->pid()) - cpu0;
    const double faults = bench::ProcessMinorFaults((*server)->pid()) - faults0;
    const double client_faults = bench::ProcessMinorFaults(getpid()) - client_faults0;
    if (!reply.ok() || reply->status != 200) {
      std::fprintf(
          stderr, "GET slice: %s\n",
          reply.ok() ? std::to_string(reply->status).c_str() : reply.status().message().c_str());
      std::exit(1);
    }
    bytes = reply->body.size();
    const double c0 = CpuMs();
    const double serial = PlainSelects(readers[0]);
    const double serial_cpu = CpuMs() - c0;
    const double parallel = ParallelSelects(readers);
    if (round == 0) continue;  // the first GET opens the server's connections: shown apart
    get_ms.push_back(wall);
    get_cpu.push_back(cpu);
    get_faults.push_back(faults);
    client_faults_of.push_back(client_faults);
    sel_ms.push_back(serial);
    par_ms.push_back(parallel);
    sel_cpu.push_back(serial_cpu);
    wall_x.push_back(wall / parallel);
    cpu_x.push_back(cpu / serial_cpu);
  }
  auto line = [](const char* what, const std::vector<double>& v, const char* unit) {
    const bench::Spread sp = bench::SpreadOf(v);
    std::printf("  %-34s %9.2f %9.2f %9.2f %s\n", what, sp.min, sp.median, sp.max, unit);
  };
  std::printf("installed tolm-server, %d persons, reply %.1f MiB, %d rounds (min/median/max):\n",
              persons, static_cast<double>(bytes) / (1 << 20), rounds);
  line("GET slice wall", get_ms, "ms");
  line("GET slice server CPU", get_cpu, "ms");
  line("GET slice server page faults", get_faults, "(fresh pages)");
  line("GET slice client page faults", client_faults_of, "(fresh pages, in the GET's wall)");
  line("anchor: serial SELECTs wall", sel_ms, "ms");
  line("anchor: parallel SELECTs wall", par_ms, "ms");
  line("anchor: serial SELECTs CPU", sel_cpu, "ms");
  line("GET wall / parallel SELECTs", wall_x, "x (goal <= 2)");
  line("GET CPU / serial SELECTs CPU", cpu_x, "x (goal <= 2)");
  std::printf("  every GET, ms:");
  for (double v : get_ms) std::printf(" %.0f", v);
  std::printf("\n");
  s.db->Close();
  s.hw->Close();
  (*server)->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int max = argc > 1 ? std::atoi(argv[1]) : 100000;
  // The allocator set as the programs that serve the slice set theirs.
  permapi::KeepFreedMemoryForReuse();
  bench::PrintConditions("1k, 10k and 100k persons up to " + std::to_string(max) +
                         "; one card, one pass and a PIN each, 10 access objects");
  std::printf("%10s %12s %14s %12s %10s %10s %8s %12s %12s %8s %10s %14s %12s\n", "persons",
              "selects_ms", "par_selects_ms", "slice_ms", "build_ms", "write_ms", "ratio",
              "selects_cpu", "slice_cpu", "serial_x", "doc_MiB", "peak_rss_MiB", "first_ms");
  for (int n : {1000, 10000, 100000}) {
    if (n > max) break;
    db::testing::TempStores stores("perm_slice_bench");
    permapi::Store s = Fill(stores, n);
    const std::string perm_path = stores.Path("permissions");
    PlainReader readers[3] = {PlainReader(perm_path), PlainReader(perm_path),
                              PlainReader(perm_path)};
    // Each figure is the best of five runs, so that both sides read from warm connections and a
    // warm page cache, as a running server does; the first build, which opens the pooled
    // connections its side reads run on, is shown apart.
    double selects = 1e300, selects_cpu = 1e300, par_selects = 1e300;
    for (int run = 0; run < 5; ++run) {
      const double cpu_start = CpuMs();
      selects = std::min(selects, PlainSelects(readers[0]));
      selects_cpu = std::min(selects_cpu, CpuMs() - cpu_start);
      par_selects = std::min(par_selects, ParallelSelects(readers));
    }
    double first = 0, built = 1e300, build_only = 1e300, written = 1e300, cpu = 1e300;
    size_t bytes = 0;
    for (int run = 0; run < 6; ++run) {
      const double cpu_start = CpuMs();
      auto t = Clock::now();
      auto slice = permapi::BuildPermSlice(s, "1234");
      Check(slice.status(), "build");
      const double build_ms = Ms(t);
      const auto write_start = Clock::now();
      bytes = 0;
      json::StreamWriter w([&](std::string_view piece) {
        bytes += piece.size();
        return true;
      });
      permapi::WritePermSlice(*slice, w, false);
      w.Finish();
      if (run == 0) {
        first = Ms(t);
        continue;
      }
      built = std::min(built, Ms(t));
      build_only = std::min(build_only, build_ms);
      written = std::min(written, Ms(write_start));
      cpu = std::min(cpu, CpuMs() - cpu_start);
    }
    std::printf(
        "%10d %12.1f %14.1f %12.1f %10.1f %10.1f %8.2f %12.1f %12.1f %8.2f %10.1f %14ld %12.1f\n",
        n, selects, par_selects, built, build_only, written, built / par_selects, selects_cpu, cpu,
        cpu / selects_cpu, static_cast<double>(bytes) / (1 << 20), PeakRssMiB(), first);
  }
  const int rounds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 9;
  bench::PrintLoad("before the installed server");
  Installed(max, rounds);
  bench::PrintLoad("at the end");
  return 0;
}
