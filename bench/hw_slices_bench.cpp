// Time to build the OSDP slice of one line and the runtime inventory for 32 lines with 32 devices
// each.
#include <benchmark/benchmark.h>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/runtime.h"
#include "svc_back/internal/hwapi/slices.h"
#include "svc_back/internal/hwapi/store.h"

namespace {

using acs::hwapi::Json;

// The fixture's store lives in a temporary directory that is removed at the end.
std::shared_ptr<acs::db::Store> Fixture() {
  // Function-local statics are destroyed in reverse order of construction, so the store handle
  // declared after this one is let go before the temporary directory is.
  static acs::db::testing::TempStores stores("hw_slices_bench");
  // The lambda runs once, on the first call; both benchmarks then share the same filled store, and
  // as they call Fixture ahead of their loops, the filling is not timed. A failed step aborts, so
  // a half-filled store is not measured.
  static std::shared_ptr<acs::db::Store> store = [] {
    auto s = stores.Open("config");
    if (!s.ok()) std::abort();
    auto db = *s;
    if (!acs::hwapi::UpsertMasterController(*db, "3905").ok()) std::abort();
    for (int64_t n = 1; n <= 32; ++n) {
      acs::hwapi::LineDTO l;
      l.controller_serial = "3905";
      l.line_no = n;
      l.line_type = "USB";
      l.port = "/dev/ttyUSB" + std::to_string(n);
      l.baudrate = 9600;
      l.enabled = true;
      if (!acs::hwapi::CreateLine(*db, l).ok()) std::abort();
      // Addresses 0 to 31 repeat on each line, so a device is told apart by line and address
      // together; 32 lines of 32 give 1024 devices.
      for (int64_t a = 0; a < 32; ++a) {
        acs::hwapi::DeviceDTO d;
        d.controller_serial = "3905";
        d.line_no = n;
        d.osdp_addr = a;
        d.enabled = true;
        d.capabilities = Json::parse(R"({"readersCount":1,"contactsCount":2,"relaysCount":1})");
        if (!acs::hwapi::CreateDevice(*db, d).ok()) std::abort();
      }
    }
    return db;
  }();
  return store;
}

void BM_OsdpSlice(benchmark::State& state) {
  auto db = Fixture();
  for (auto _ : state) {
    auto s = acs::hwapi::BuildOsdpConfigSlice(*db, "3905", 16);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_OsdpSlice);

void BM_Inventory(benchmark::State& state) {
  auto db = Fixture();
  for (auto _ : state) {
    auto inv = acs::hwapi::BuildRuntimeInventory(*db, "3905");
    benchmark::DoNotOptimize(inv);
  }
}
BENCHMARK(BM_Inventory);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so whatever is left here is a mistyped
  // argument and ends the program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
