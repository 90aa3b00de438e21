// Time to list a firmware store of 200 images of 4 MiB each through the hardware API: the first
// listing hashes every image, later ones reuse the hashes while size and time stay (the goal: a
// listing of an unchanged store costs directory reads, not hashing).
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "common/testing/recorder.h"
#include "common/testing/temp_dir.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"

namespace {

struct Fixture {
  acs::db::testing::TempStores stores{"hw_firmware_bench"};
  acs::testing::TempDir dir{"hw-firmware-bench"};
  std::unique_ptr<acs::hwapi::Server> server;
  acs::http::Handler handler;
  Fixture() {
    auto s = stores.Open("config");
    if (!s.ok()) std::abort();
    server = std::make_unique<acs::hwapi::Server>(
        *s, stores.Path("config"), acs::db::testing::MigrationsDir("config"), "3905", nullptr);
    server->SetFirmwareDir(dir.path());
    for (int i = 0; i < 200; ++i) {
      // Sparse images: the content is read and hashed in full, the disk holds almost nothing.
      std::string path = dir.path() + "/A14C0D_" + std::to_string(i % 20) + "_" +
                         std::to_string(i / 20) + "_fw1.0.0.bin";
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd < 0 || ::ftruncate(fd, 4 << 20) != 0 || ::pwrite(fd, "x", 1, i) != 1) std::abort();
      ::close(fd);
    }
    handler = server->Handler();
    // One listing hashes every image once.
    acs::http::Request r = acs::testing::NewRequest("GET", "/api/v1/firmware");
    acs::testing::ResponseRecorder w;
    handler(w, r);
  }
};

Fixture& Get() {
  static Fixture f;
  return f;
}

void List(benchmark::State& state) {
  auto& f = Get();
  for (auto _ : state) {
    acs::http::Request r = acs::testing::NewRequest("GET", "/api/v1/firmware");
    acs::testing::ResponseRecorder w;
    f.handler(w, r);
    if (w.status() != 200) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(w.body());
  }
}

void BM_FirmwareListFirst(benchmark::State& state) {
  // A fresh server each time: nothing hashed yet.
  auto& f = Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto s = f.stores.Open("config");
    state.ResumeTiming();
    acs::hwapi::Server server(*s, "", "", "3905", nullptr);
    server.SetFirmwareDir(f.dir.path());
    auto h = server.Handler();
    acs::http::Request r = acs::testing::NewRequest("GET", "/api/v1/firmware");
    acs::testing::ResponseRecorder w;
    h(w, r);
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_FirmwareListFirst)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FirmwareListKept(benchmark::State& state) { List(state); }
BENCHMARK(BM_FirmwareListKept)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
