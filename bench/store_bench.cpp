// Store throughput on a real file in WAL mode: single-row write transactions and point reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/db.h"

namespace {

// Times two operations on a store file in a temporary directory: an insert in its own transaction,
// and a lookup by primary key. Each call of a benchmark function builds its own BenchStore, so
// opening, table creation and filling stay outside the timed loop and no rows carry over. A failed
// operation ends the run with an error.
struct BenchStore {
  acs::testing::TempDir dir{"acs_store_bench"};
  std::shared_ptr<acs::db::Store> store;

  BenchStore() {
    store = *acs::db::Store::Open(dir.File("bench.sqlite"));
    store->Exec("CREATE TABLE events (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, payload TEXT)")
        .IgnoreError();
  }
  // The destructor body runs before the members are destroyed, so the store is closed while its
  // directory still exists.
  ~BenchStore() { store->Close(); }
};

void BM_SingleRowWriteTx(benchmark::State& state) {
  BenchStore b;
  int64_t n = 0;
  for (auto _ : state) {
    acs::Status st = b.store->WithTx([&](acs::db::Tx& tx) {
      return tx.Exec("INSERT INTO events (kind, payload) VALUES (?, ?)",
                     {"door.open", "{\"door\":" + std::to_string(n++) + "}"});
    });
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleRowWriteTx)->Unit(benchmark::kMicrosecond);

void BM_PointRead(benchmark::State& state) {
  BenchStore b;
  constexpr int64_t kRows = 10000;
  b.store
      ->WithTx([&](acs::db::Tx& tx) -> acs::Status {
        for (int64_t i = 1; i <= kRows; ++i) {
          ACS_RETURN_IF_ERROR(
              tx.Exec("INSERT INTO events (id, kind, payload) VALUES (?, ?, ?)", {i, "k", "p"}));
        }
        return acs::Status::Ok();
      })
      .IgnoreError();
  int64_t id = 0;
  for (auto _ : state) {
    // The id wraps within the filled range 1 to 10000: 0 reads row 1, 9999 reads row 10000, and
    // 10000 reads row 1 again.
    auto row = b.store->QueryRow("SELECT kind, payload FROM events WHERE id = ?", {id % kRows + 1});
    ++id;
    if (!row.ok() || !*row) {
      state.SkipWithError("row missing");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
