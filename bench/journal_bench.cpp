// Journal benchmarks: append throughput (one event per transaction, hash chain included) beside the
// same rows written by plain prepared INSERTs, and query latency over a journal of one million
// events. Prints the figures side by side.
//
//   bench_journal_bench [append_events=5000] [query_events=1000000]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/server.h"

using namespace acs;
using Clock = std::chrono::steady_clock;

namespace {

std::string MigrationsDir() { return std::string(ACS_SOURCE_DIR) + "/svc_back/migrations/journals"; }

std::shared_ptr<db::Store> OpenStore(const std::string& path) {
  auto s = db::openAndMigrate(path, MigrationsDir());
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), s.status().message().c_str());
    std::exit(1);
  }
  return *s;
}

journal::EventInput SampleEvent(int i) {
  journal::EventInput in;
  in.TypeCode = i % 3 == 0 ? "access.granted" : (i % 3 == 1 ? "pass.updated" : "device.comm_status");
  in.Timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000LL + i * 10LL));
  in.Actor = {"operator", "7", "admin"};
  in.Summary = "Событие №" + std::to_string(i);
  in.Refs = {{"person", "person", std::to_string(i % 1000), "Персона " + std::to_string(i % 1000)},
             {"access_object", "access_object", std::to_string(i % 50), "Дверь"}};
  in.Context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", "in"}};
  in.Source = {"svc_back", "http", "api:/bench"};
  return in;
}

constexpr const char* kInsert =
    "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, severity, result, "
    "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
    "session_id, correlation_id, request_id, source_service, source_kind, source_topic, row_hash, hash_v) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,1)";
constexpr const char* kInsertRef =
    "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES (?,?,?,?,?)";

Status PlainInsert(db::Conn& c, int i) {
  static const char* kTypes[3][3] = {{"access.granted", "access", "access_objects"},
                                     {"pass.updated", "audit", "iam"},
                                     {"device.comm_status", "tech", "equipment"}};
  const auto& t = kTypes[i % 3];
  auto id = c.ExecReturningId(
      kInsert, {int64_t(1765000000000LL + i * 10LL), "CTRL-1", t[1], t[2], t[0], "info", "ok", int64_t(0), "operator",
                "7", "admin", "Событие №" + std::to_string(i), R"({"reasonCode":"grant.pass_match","side":"in"})",
                "[]", "[]", "", "", "", "svc_back", "http", "api:/bench", std::string(64, 'a')});
  if (!id.ok()) return id.status();
  ACS_RETURN_IF_ERROR(c.Exec(kInsertRef, {*id, "person", "person", std::to_string(i % 1000),
                                          "Персона " + std::to_string(i % 1000)}));
  return c.Exec(kInsertRef, {*id, "access_object", "access_object", std::to_string(i % 50), "Дверь"});
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  int append_n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int query_n = argc > 2 ? std::atoi(argv[2]) : 1000000;
  char tmpl[] = "/tmp/journal_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);

  // 1. Append throughput.
  auto chain_store = OpenStore(dir + "/chain.sqlite");
  auto server = std::move(journal::Server::New(chain_store, "", "", "CTRL-1")).value();
  auto t0 = Clock::now();
  for (int i = 0; i < append_n; ++i) {
    Status st = server->AppendEvent(CancelToken(), SampleEvent(i));
    if (!st.ok()) {
      std::fprintf(stderr, "append: %s\n", st.message().c_str());
      return 1;
    }
  }
  double chain_s = Seconds(t0, Clock::now());
  auto plain_store = OpenStore(dir + "/plain.sqlite");
  t0 = Clock::now();
  for (int i = 0; i < append_n; ++i) {
    Status st = plain_store->WithTx([&](db::Tx& tx) { return PlainInsert(tx, i); });
    if (!st.ok()) {
      std::fprintf(stderr, "insert: %s\n", st.message().c_str());
      return 1;
    }
  }
  double plain_s = Seconds(t0, Clock::now());
  std::printf("append, %d events, one event (+2 refs) per transaction:\n", append_n);
  std::printf("  %-40s %10.0f events/s\n", "AppendEvent (validation, chain, hub)", append_n / chain_s);
  std::printf("  %-40s %10.0f events/s\n", "plain prepared INSERT", append_n / plain_s);
  std::printf("  ratio                                    %10.2f\n", (append_n / chain_s) / (append_n / plain_s));

  // 2. Query latency over a large journal (filled in one transaction).
  auto big = OpenStore(dir + "/big.sqlite");
  t0 = Clock::now();
  Status fill = big->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < query_n; ++i) ACS_RETURN_IF_ERROR(PlainInsert(tx, i));
    return Status::Ok();
  });
  if (!fill.ok()) {
    std::fprintf(stderr, "fill: %s\n", fill.message().c_str());
    return 1;
  }
  big->Exec("ANALYZE").IgnoreError();
  std::printf("\nquery latency over %d events (filled in %.1f s), median of 9 runs:\n", query_n, Seconds(t0, Clock::now()));
  auto qserver = std::move(journal::Server::New(big, "", "", "CTRL-1")).value();
  const int64_t base = 1765000000000LL, span = int64_t(query_n) * 10;
  const std::string window = "fromTsMs=" + std::to_string(base + span / 4) + "&toTsMs=" + std::to_string(base + span / 4 + span / 10);
  struct Q {
    const char* name;
    std::string query;
  };
  const Q queries[] = {
      {"first page (100), no filter", ""},
      {"category=audit", "category=audit"},
      {"typeCode=device.comm_status&limit=500", "typeCode=device.comm_status&limit=500"},
      {"ref=person:42", "ref=person:42"},
      {"hasRefType=access_object", "hasRefType=access_object"},
      {"time window (a tenth of the journal)", window},
      {"cursor half way", "cursor=" + std::to_string(base + span / 2) + ":" + std::to_string(query_n / 2)},
      {"q=<label text> (LIKE scan)", "q=%D0%9F%D0%B5%D1%80%D1%81%D0%BE%D0%BD%D0%B0%20999"},
  };
  for (const auto& q : queries) {
    std::vector<double> ms;
    int64_t total = 0;
    for (int run = 0; run < 9; ++run) {
      journal::ListEventsQuery lq;
      Status st = journal::ParseListEventsQuery(journal::ValuesFromQuery(q.query), &lq);
      auto a = Clock::now();
      auto res = qserver->ListEvents(*big, lq);
      ms.push_back(Seconds(a, Clock::now()) * 1000);
      if (!st.ok() || !res.ok()) {
        std::fprintf(stderr, "%s: failed\n", q.name);
        return 1;
      }
      total = res->TotalCount;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("  %-40s %9.2f ms   (totalCount %lld)\n", q.name, ms[4], (long long)total);
  }
  big->Close();
  chain_store->Close();
  plain_store->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
