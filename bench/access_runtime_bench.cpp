// Load program for the access-runtime API over HTTP on loopback: passages per second, each one
// passage as the behaviour service records it (anti-passback entry, quota spend under one rule,
// presence entry: three POSTs on one keep-alive connection, every one a store transaction), from
// several clients at once; beside them one client reads the decision data of a person (the
// remaining uses of a pass, read beside the permissions store), whose latency percentiles are
// printed.
//
// Three servers take the same load, one after the other: the API alone in this process, without a
// journal and with the installation's journal appender on a journal store of its own, and the
// real tolm-server of the build tree as installed (its own stores, its journal and a
// broker; the service token as the behaviour service sends it). Where a journal is there, every
// quota debit also queues its journal record, which the journal drain appends as a chained event;
// the events appended per passage are counted once the queue is empty, and the time the queue
// took to empty after the load is printed.
//
// Beside them, in the same run: the peer, plain SQLite: as many threads, each committing one
// single-row INSERT per transaction (BEGIN IMMEDIATE ... COMMIT through the same store layer: WAL,
// synchronous=NORMAL, busy timeout) into a table of its own store file, for the same time. The
// machine's load is printed before and after.
//
// Every side runs `rounds` times; the summary gives the minimum, median and maximum of each.
//
// Usage: bench_access_runtime_bench [seconds, default 3] [passage clients, default 4]
//                                   [rounds, default 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/http/server.h"
#include "common/testing/mosquitto_broker.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/accessruntimeapi/background.h"
#include "svc_back/internal/accessruntimeapi/server.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"
#include "tests/support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace acs;

// Where the API answers and what every request carries besides its body.
struct Target {
  std::string addr;    // "127.0.0.1:PORT"
  std::string prefix;  // the API's path, up to and including "/api/v1/"
  std::string header;  // header lines, each ending in CRLF
};

std::string Request(const Target& t, const std::string& method, const std::string& path,
                    const std::string& body) {
  std::string r = method + " " + t.prefix + path + " HTTP/1.1\r\nHost: b\r\n" + t.header;
  if (method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

struct Load {
  double passages_per_s = 0;
  uint64_t failures = 0;
  std::vector<double> reads_us;  // sorted
};

// `clients` writers send passages for `seconds`, each of its own 5,000 persons in turn (a person's
// pass has the person's id), while one client reads the remaining uses of pass 1, which the first
// writer spends from.
Load Drive(const Target& t, double seconds, int clients) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passages{0}, failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      testing::RawHttpClient conn(t.addr);
      for (int64_t n = 0; !stop.load(std::memory_order_relaxed); n++) {
        const std::string ev = "b" + std::to_string(c) + "-" + std::to_string(n);
        const std::string person = std::to_string(c * 1000000 + n % 5000 + 1);
        const std::string reqs[] = {
            Request(t, "POST", "apb/passage",
                    R"({"sourceEventId":")" + ev + R"(","perimeter":"P","personId":)" + person +
                        R"(,"direction":"in","lastAoId":3})"),
            Request(t, "POST", "quota-spend/passage",
                    R"({"sourceEventId":")" + ev + R"(","passId":)" + person + R"(,"personId":)" +
                        person + R"(,"direction":"out","rules":["r"]})"),
            Request(t, "POST", "presence/passage",
                    R"({"sourceEventId":")" + ev + R"(","zone":"Z","personId":)" + person +
                        R"(,"direction":"in"})")};
        bool ok = true;
        for (const std::string& r : reqs) {
          auto resp = conn.Send(r) ? conn.ReadResponse() : std::nullopt;
          if (!resp || resp->status != 200) {
            if (ok && c == 0)
              std::fprintf(stderr, "passage refused: %s\n",
                           resp ? (resp->status_line + " " + resp->body).c_str() : "no answer");
            ok = false;
          }
        }
        (ok ? passages : failures)++;
        if (!ok) return;
      }
    });
  }
  Load out;
  threads.emplace_back([&] {
    testing::RawHttpClient conn(t.addr);
    const std::string get = Request(t, "GET", "pass-counter?passId=1", "");
    while (!stop.load(std::memory_order_relaxed)) {
      auto t0 = Clock::now();
      auto resp = conn.Send(get) ? conn.ReadResponse() : std::nullopt;
      if (!resp || resp->status != 200) return;
      out.reads_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  out.passages_per_s = static_cast<double>(passages) / seconds;
  out.failures = failures;
  std::sort(out.reads_us.begin(), out.reads_us.end());
  return out;
}

void Print(const char* side, const Load& l, int clients) {
  std::printf(
      "%s: passages/s %.0f (%d clients, %llu failed; 3 writes each: anti-passback, quota spend, "
      "presence)\n",
      side, l.passages_per_s, clients, static_cast<unsigned long long>(l.failures));
  std::printf("%s: decision read under load: %zu reads, p50 %.0f us, p99 %.0f us, max %.0f us\n",
              side, l.reads_us.size(), Percentile(l.reads_us, 0.5), Percentile(l.reads_us, 0.99),
              l.reads_us.empty() ? 0.0 : l.reads_us.back());
  std::fflush(stdout);
}

std::shared_ptr<db::Store> OpenOrExit(Result<std::shared_ptr<db::Store>> s) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.status().message().c_str());
    std::exit(1);
  }
  return *s;
}

// The writers' persons, each with a pass of the same id that they spend from, and the quota rule
// they name.
void SeedPermissions(db::Store& perm, int clients) {
  Status st = perm.WithTx([&](db::Tx& tx) -> Status {
    for (int c = 0; c < clients; c++) {
      for (int64_t n = 1; n <= 5000; n++) {
        const int64_t id = int64_t{c} * 1000000 + n;
        ACS_RETURN_IF_ERROR(tx.Exec("INSERT INTO persons (person_id, display_name) VALUES (?, ?);",
                                    {id, "Person " + std::to_string(id)}));
        ACS_RETURN_IF_ERROR(tx.Exec(
            "INSERT INTO passes (pass_id, person_id, remaining_uses) VALUES (?, ?, 1000000000);",
            {id, id}));
      }
    }
    return tx.Exec("INSERT INTO quota_rules (name, label) VALUES ('r', 'Rule');");
  });
  if (!st.ok()) {
    std::fprintf(stderr, "seeding the permissions store: %s\n", st.message().c_str());
    std::exit(1);
  }
}

// The API alone in this process, on stores of its own, with the journal the installation appends
// to (`with_journal`) or without one.
Load InProcess(double seconds, int clients, bool with_journal) {
  db::testing::TempStores stores("access_runtime_bench");
  auto runtime_db = OpenOrExit(stores.Open("access_runtime"));
  auto perm_db = OpenOrExit(stores.Open("permissions"));
  SeedPermissions(*perm_db, clients);
  accessruntime::Store store(runtime_db, "bench");
  (void)store.InitNode("bench", "active");
  accessruntimeapi::Server api(&store, "bench");
  api.SetContextDBs(perm_db, nullptr);
  std::unique_ptr<journalapi::Server> journal;
  if (with_journal) {
    auto journal_db = OpenOrExit(stores.Open("journals"));
    auto j = journalapi::Server::New(journal_db, stores.Path("journals"),
                                     db::testing::MigrationsDir("journals"), "bench");
    if (!j.ok()) {
      std::fprintf(stderr, "journal: %s\n", j.status().message().c_str());
      std::exit(1);
    }
    journal = std::move(j).value();
    api.SetJournalAppender(journal.get());
    api.SetJournalBatchAppender([j = journal.get()](std::vector<journalapi::EventInput> events) {
      return j->AppendBatch(CancelToken(), std::move(events));
    });
  }
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  http::Server server(so, api.Handler());
  if (!server.Listen().ok()) std::exit(1);
  std::thread serve([&] { (void)server.Serve(); });
  // The installation's background loops, the journal drain among them.
  CancelSource cancel;
  accessruntimeapi::BackgroundLoops loops(cancel.token(), &store, perm_db, &api);
  loops.Start();
  Load l = Drive({server.BoundAddress(), "/api/v1/", ""}, seconds, clients);
  const uint64_t commits_used = store.WriteCommitCount();
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serve.join();
  const double passages = l.passages_per_s * seconds;
  const char* side = with_journal ? "in process, journal" : "in process, no journal";
  Print(side, l, clients);
  std::printf("%s: store commits %.2f per passage (commit counter moves twice per commit)\n", side,
              passages > 0 ? commits_used / 2.0 / passages : 0.0);
  if (with_journal) {
    const auto t0 = Clock::now();
    while (!store.ListPendingJournal(1)->empty() && Clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("%s: journal queue empty %.0f ms after the load\n", side,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  loops.Stop();
  runtime_db->Close();
  perm_db->Close();
  return l;
}

// The real tolm-server of the build tree with a broker, its stores and journal in its own folder.
Load Installed(double seconds, int clients) {
  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) {
    std::fprintf(stderr, "broker: %s\n", broker.status().message().c_str());
    std::exit(1);
  }
  testing::ServerProcessOptions so;
  so.mqtt_location = (*broker)->host_port();
  so.security_yaml = "";  // the program's own password hashing cost
  auto server = testing::ServerProcess::Start(so);
  if (!server.ok()) {
    std::fprintf(stderr, "tolm-server: %s\n", server.status().message().c_str());
    std::exit(1);
  }
  auto perm = OpenOrExit(db::Store::Open((*server)->data_dir() + "/db/permissions.sqlite"));
  SeedPermissions(*perm, clients);
  perm->Close();
  auto journal_events = [&]() -> int64_t {
    auto j = db::Store::Open((*server)->data_dir() + "/db/journals.sqlite");
    if (!j.ok()) return -1;
    auto row = (*j)->QueryRow("SELECT COUNT(*) FROM journal_events;");
    const int64_t n = row.ok() && *row ? (*row)->Int(0) : -1;
    (*j)->Close();
    return n;
  };
  const int64_t events_before = journal_events();
  Load l = Drive({testing::LoopbackAddress((*server)->port()), "/api/access-runtime/api/v1/",
                  "X-VLX-Service-Token: " + (*server)->token() + "\r\n"},
                 seconds, clients);
  const double passages = l.passages_per_s * seconds;
  Print("installed tolm-server", l, clients);
  // The queued records reach the journal through its drain: counted once the count stands still.
  const auto t0 = Clock::now();
  int64_t appended = journal_events() - events_before;
  for (int64_t last = -1; appended != last && Clock::now() - t0 < std::chrono::seconds(30);) {
    last = appended;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    appended = journal_events() - events_before;
  }
  std::printf("installed: journal events appended %.2f per passage\n",
              passages > 0 ? static_cast<double>(appended) / passages : 0.0);
  (*server)->Stop();
  return l;
}

// The peer: plain single-row commits from as many threads, in commits per second.
double Peer(db::testing::TempStores& stores, double seconds, int clients) {
  auto plain = OpenOrExit(stores.Open("journals"));
  (void)plain->Exec(
      "CREATE TABLE plain_writes (id INTEGER PRIMARY KEY, op TEXT NOT NULL UNIQUE, body TEXT);");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0};
  std::vector<std::thread> writers;
  for (int c = 0; c < clients; c++) {
    writers.emplace_back([&, c] {
      for (int64_t n = 0; !stop.load(std::memory_order_relaxed); n++) {
        const std::string op = "p" + std::to_string(c) + "-" + std::to_string(n);
        Status st = plain->WithTx([&](db::Tx& tx) {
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
  stop = true;
  for (auto& t : writers) t.join();
  plain->Close();
  const double per_s = static_cast<double>(commits) / seconds;
  std::printf(
      "peer, plain SQLite: %.0f single-row commits/s (%d threads) = %.0f passages/s at 3 commits "
      "each\n",
      per_s, clients, per_s / 3);
  return per_s;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  char per_side[48];
  std::snprintf(per_side, sizeof per_side, "%.1f s per side, %d writers", seconds, clients);
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  bench::PrintConditions(per_side);
  std::vector<Load> bare, journaled, installed;
  std::vector<double> peer;
  for (int r = 0; r < rounds; r++) {
    std::printf("round %d of %d\n", r + 1, rounds);
    bare.push_back(InProcess(seconds, clients, false));
    journaled.push_back(InProcess(seconds, clients, true));
    installed.push_back(Installed(seconds, clients));
    db::testing::TempStores stores("access_runtime_bench");
    peer.push_back(Peer(stores, seconds, clients) / 3);
  }
  auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[64];
    std::snprintf(out, sizeof out, "%.0f / %.0f / %.0f", v.front(), v[v.size() / 2], v.back());
    return std::string(out);
  };
  std::printf("summary over %d rounds (min / median / max):\n", rounds);
  const std::pair<const char*, const std::vector<Load>*> sides[] = {
      {"in process, no journal", &bare},
      {"in process, journal", &journaled},
      {"installed tolm-server", &installed}};
  for (const auto& [side, loads] : sides) {
    std::vector<double> rate, p99;
    for (const Load& l : *loads) {
      rate.push_back(l.passages_per_s);
      p99.push_back(Percentile(l.reads_us, 0.99));
    }
    std::printf("  %s: passages/s %s, decision read p99 us %s\n", side, spread(rate).c_str(),
                spread(p99).c_str());
  }
  std::printf("  peer, plain SQLite, passages/s at 3 commits each: %s\n", spread(peer).c_str());
  bench::PrintLoad("at the end");
  return 0;
}
