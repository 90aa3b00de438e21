// Operator security costs on a real operators store (WAL file): a sign-in (one Argon2id verify,
// session row written) and the session check that every guarded request pays, with and without
// the background-poll header, from the reads kept since the last commit and right after a commit
// (joined session read, settings read, key read), plus the resolved guard in front of a handler,
// and a sign-in attempt for a login held after failed attempts (answered without any hashing).
// Every figure is wall time, and CPU time is the whole process's, so the hash threads count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/server.h"

namespace {

using namespace acs;

struct BenchServer {
  db::testing::TempStores stores{"acs_operator_bench"};
  std::shared_ptr<db::Store> store;
  std::shared_ptr<operatorapi::Server> srv;
  int64_t operator_id = 0;
  std::string token;

  BenchServer() {
    store = *stores.Open("operators");
    srv = operatorapi::Server::NewServer(store, stores.Path("operators"));
    auto hash = *operatorapi::HashPassword("bench-pass-1", {});
    int64_t role = srv->RoleIDByCode("admin");
    operator_id = *store->ExecReturningId(
        "INSERT INTO operators (login, display_name, role_id) VALUES ('bench', 'bench', ?)",
        {role});
    store
        ->Exec(
            "INSERT INTO operator_local_credentials (operator_id, password_hash, password_kdf) "
            "VALUES (?, ?, ?)",
            {operator_id, hash.hash, hash.kdf})
        .IgnoreError();
  }
  ~BenchServer() {
    srv.reset();
    store->Close();
  }
  // Answers the sign-in's status; `rec` gets the answer.
  int Attempt(const std::string& body, testing::ResponseRecorder& rec) {
    http::Request req = testing::NewRequest("POST", "/api/v1/login", body);
    req.headers.Set("Content-Type", "application/json");
    srv->Handler()(rec, req);
    return rec.code();
  }
  std::string SignIn() {
    testing::ResponseRecorder rec;
    Attempt(R"({"login":"bench","password":"bench-pass-1"})", rec);
    for (const auto& v : rec.result_headers().Values("Set-Cookie")) {
      if (v.starts_with("vlx_operator_session=")) return v.substr(21, v.find(';') - 21);
    }
    return "";
  }
};

BenchServer& Shared() {
  static BenchServer s;
  return s;
}

void BM_SignIn(benchmark::State& state) {
  auto& s = Shared();
  for (auto _ : state) {
    std::string t = s.SignIn();
    if (t.empty()) state.SkipWithError("sign-in failed");
  }
}
BENCHMARK(BM_SignIn)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Five wrong passwords hold the login: further attempts (with the right password too) are refused
// 429 before any password check, so a flood costs no hashing.
void BM_HeldSignIn(benchmark::State& state) {
  // A server of its own whose clock stands still, so that the hold lasts the whole run.
  static BenchServer s;
  static const auto frozen = std::chrono::system_clock::now();
  s.srv->SetClockForTest([] { return frozen; });
  for (int i = 0; i < 5; ++i) {
    testing::ResponseRecorder rec;
    s.Attempt(R"({"login":"held","password":"wrong-pass"})", rec);
  }
  for (auto _ : state) {
    testing::ResponseRecorder rec;
    if (s.Attempt(R"({"login":"held","password":"wrong-pass"})", rec) != 429)
      state.SkipWithError("attempt not held");
  }
}
BENCHMARK(BM_HeldSignIn)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_SessionCheck(benchmark::State& state) {
  auto& s = Shared();
  std::string token = s.SignIn();
  const bool background = state.range(0) != 0, after_commit = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (after_commit) {
      s.store
          ->Exec("UPDATE operators SET updated_at = datetime('now') WHERE id = ?", {s.operator_id})
          .IgnoreError();
    }
    // A new request each time: a request keeps its resolved operator.
    http::Request req = testing::NewRequest("GET", "/api/hw/api/v1/lines");
    req.headers.Set("Cookie", "vlx_operator_session=" + token);
    if (background) req.headers.Set("X-VLX-Background-Poll", "1");
    state.ResumeTiming();
    auto p = s.srv->PrincipalFromRequest(req);
    if (!p) state.SkipWithError("no session");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SessionCheck)
    ->ArgNames({"background_poll", "after_commit"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_GuardedRequest(benchmark::State& state) {
  auto& s = Shared();
  std::string token = s.SignIn();
  http::Handler h = s.srv->PasswordChangeGate(s.srv->RequireResolved({operatorapi::HWRequirement})(
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); }));
  for (auto _ : state) {
    http::Request req = testing::NewRequest("POST", "/api/hw/api/v1/lines");
    req.headers.Set("Cookie", "vlx_operator_session=" + token);
    testing::ResponseRecorder rec;
    h(rec, req);
    if (rec.code() != 200) state.SkipWithError("guard refused");
  }
}
BENCHMARK(BM_GuardedRequest)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
