// Load program for the access-runtime API over HTTP on loopback: passages per second, each one
// passage as the behaviour service records it (anti-passback entry, quota spend under one rule,
// presence entry: three POSTs on one keep-alive connection, every one a store transaction), from
// several clients at once; beside them one client reads the decision data of a person (the
// remaining uses of a pass, read beside the permissions store), whose latency percentiles are
// printed.
//
// Beside them, in the same run: the peer, plain SQLite: as many threads, each committing one
// single-row INSERT per transaction (BEGIN IMMEDIATE ... COMMIT through the same store layer: WAL,
// synchronous=NORMAL, busy timeout) into a table of its own store file, for the same time. The
// machine's load is printed before and after.
//
// Usage: bench_access_runtime_bench [seconds, default 3] [passage clients, default 4]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/http/server.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Post(const std::string& path, const std::string& body) {
  return "POST /api/v1/" + path +
         " HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  char per_side[48];
  std::snprintf(per_side, sizeof per_side, "%.1f s per side, %d writers", seconds, clients);
  acs::bench::PrintConditions(per_side);
  acs::db::testing::TempStores stores("access_runtime_bench");
  auto open = [&](const std::string& name) {
    auto s = stores.Open(name);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.status().message().c_str());
      std::exit(1);
    }
    return *s;
  };
  auto runtime_db = open("access_runtime");
  auto perm_db = open("permissions");
  // The pass that the decision client reads is one the writers spend from.
  (void)perm_db->Exec("INSERT INTO persons (person_id, display_name) VALUES (1, 'p');");
  (void)perm_db->Exec(
      "INSERT INTO passes (pass_id, person_id, remaining_uses) VALUES (1, 1, 1000000000);");
  acs::accessruntime::Store store(runtime_db, "bench");
  (void)store.InitNode("bench", "active");
  acs::accessruntimeapi::Server api(&store, "bench");
  api.SetContextDBs(perm_db, nullptr);
  acs::http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  acs::http::Server server(so, api.Handler());
  if (!server.Listen().ok()) return 1;
  std::thread serve([&] { (void)server.Serve(); });
  const std::string addr = server.BoundAddress();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passages{0}, failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      acs::testing::RawHttpClient conn(addr);
      for (int64_t n = 0; !stop.load(std::memory_order_relaxed); n++) {
        const std::string ev = "b" + std::to_string(c) + "-" + std::to_string(n);
        const std::string person = std::to_string(c * 1000000 + n % 5000 + 1);
        const std::string reqs[] = {
            Post("apb/passage", R"({"sourceEventId":")" + ev + R"(","perimeter":"P","personId":)" +
                                    person + R"(,"direction":"in","lastAoId":3})"),
            Post("quota-spend/passage", R"({"sourceEventId":")" + ev + R"(","passId":)" + person +
                                            R"(,"personId":)" + person +
                                            R"(,"direction":"out","rules":["r"]})"),
            Post("presence/passage", R"({"sourceEventId":")" + ev + R"(","zone":"Z","personId":)" +
                                         person + R"(,"direction":"in"})")};
        bool ok = true;
        for (const std::string& r : reqs) {
          auto resp = conn.Send(r) ? conn.ReadResponse() : std::nullopt;
          ok = ok && resp && resp->status == 200;
        }
        (ok ? passages : failures)++;
        if (!ok) return;
      }
    });
  }
  std::vector<double> reads_us;
  threads.emplace_back([&] {
    acs::testing::RawHttpClient conn(addr);
    const std::string get = "GET /api/v1/pass-counter?passId=1 HTTP/1.1\r\nHost: b\r\n\r\n";
    while (!stop.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      auto resp = conn.Send(get) ? conn.ReadResponse() : std::nullopt;
      if (!resp || resp->status != 200) return;
      reads_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serve.join();
  const uint64_t commits_used = store.WriteCommitCount();
  std::sort(reads_us.begin(), reads_us.end());
  std::printf(
      "passages/s %.0f (%d clients, %llu failed; 3 writes each: anti-passback, quota spend, "
      "presence)\n",
      passages / seconds, clients, static_cast<unsigned long long>(failures.load()));
  std::printf("store commits: %.2f per passage (commit counter moves twice per commit)\n",
              passages ? commits_used / 2.0 / static_cast<double>(passages) : 0.0);
  std::printf("decision read under load: %zu reads, p50 %.0f us, p99 %.0f us, max %.0f us\n",
              reads_us.size(), Percentile(reads_us, 0.5), Percentile(reads_us, 0.99),
              reads_us.empty() ? 0.0 : reads_us.back());

  // The peer: plain single-row commits from as many threads.
  {
    auto plain = open("journals");
    (void)plain->Exec(
        "CREATE TABLE plain_writes (id INTEGER PRIMARY KEY, op TEXT NOT NULL UNIQUE, body TEXT);");
    std::atomic<bool> stop_plain{false};
    std::atomic<uint64_t> commits{0};
    std::vector<std::thread> writers;
    for (int c = 0; c < clients; c++) {
      writers.emplace_back([&, c] {
        for (int64_t n = 0; !stop_plain.load(std::memory_order_relaxed); n++) {
          const std::string op = "p" + std::to_string(c) + "-" + std::to_string(n);
          acs::Status st = plain->WithTx([&](acs::db::Tx& tx) {
            return tx.Exec(
                "INSERT INTO plain_writes (op, body) VALUES (?, ?);",
                {op, std::string(R"({"perimeterName":"P","personId":1,"direction":"in"})")});
          });
          if (!st.ok()) return;
          commits++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_plain = true;
    for (auto& t : writers) t.join();
    std::printf(
        "peer, plain SQLite: %.0f single-row commits/s (%d threads) = %.0f passages/s at 3 commits "
        "each\n",
        commits / seconds, clients, commits / seconds / 3);
    plain->Close();
  }
  acs::bench::PrintLoad("at the end");
  runtime_db->Close();
  perm_db->Close();
  return 0;
}
