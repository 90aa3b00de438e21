// Journal benchmarks: append throughput (one event per transaction, hash chain included) beside the
// same rows written by plain prepared INSERTs, and query latency over a journal of one million
// events. Prints the figures side by side.
//
//   bench_journal_bench [append_events=5000] [query_events=1000000]
// The query part runs every filter of the event list (and combinations of them) over the large
// journal and prints the slowest first request, repeat and next page.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

using namespace acs;
using Clock = std::chrono::steady_clock;
using journal::ListEventsResult;

namespace {

// A journal store named `name` among `stores`.
std::shared_ptr<db::Store> OpenStore(db::testing::TempStores& stores, const std::string& name) {
  auto s = stores.Open(name, db::testing::MigrationsDir("journals"));
  if (!s.ok()) {
    std::fprintf(stderr, "open %s: %s\n", name.c_str(), s.status().message().c_str());
    std::exit(1);
  }
  return *s;
}

journal::EventInput SampleEvent(int i) {
  journal::EventInput in;
  in.type_code = i % 3 == 0 ? "access.granted" : (i % 3 == 1 ? "pass.updated" : "device.comm_status");
  in.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000LL + i * 10LL));
  in.actor = {"operator", "7", "admin"};
  in.summary = "Событие №" + std::to_string(i);
  in.refs = {{"person", "person", std::to_string(i % 1000), "Персона " + std::to_string(i % 1000)},
             {"access_object", "access_object", std::to_string(i % 50), "Дверь"}};
  in.context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", "in"}};
  in.source = {"svc_back", "http", "api:/bench"};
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

// The query journal: every category, domain, severity, result and source occurs, some rarely;
// persons and access objects are referred to by most events, devices by few; one event in a
// thousand carries a mark.
Status VariedInsert(db::Conn& c, int i) {
  static const char* kTypes[5][3] = {{"access.granted", "access", "access_objects"},
                                     {"pass.updated", "audit", "iam"},
                                     {"device.comm_status", "tech", "equipment"},
                                     {"person.updated", "audit", "iam"},
                                     {"presence.entered", "access", "presence"}};
  static const char* kSeverities[8] = {"info", "info", "info", "info", "notice", "notice", "warning", "info"};
  static const char* kResults[6] = {"ok", "granted", "registered", "ok", "denied", "observed"};
  const auto& t = kTypes[i % 3 == 2 ? 2 : (i % 100 == 1 ? 3 : (i % 50 == 0 ? 4 : i % 3))];
  const char* severity = i % 100000 == 7 ? "critical" : kSeverities[i % 8];
  const char* result = i % 10007 == 5 ? "failed" : kResults[i % 6];
  const char* source = i % 200000 == 3 ? "svc_rare" : (i % 2 ? "svc_back" : "svc_ingest");
  auto id = c.ExecReturningId(
      kInsert, {int64_t(1765000000000LL + i * 10LL), "CTRL-1", t[1], t[2], t[0], severity, result, int64_t(0),
                "operator", "7", "admin", "Событие №" + std::to_string(i), R"({"reasonCode":"grant.pass_match"})",
                "[]", "[]", "", "", "", source, "http", "api:/bench", std::string(64, 'a')});
  if (!id.ok()) return id.status();
  ACS_RETURN_IF_ERROR(c.Exec(kInsertRef, {*id, "person", "person", std::to_string(i % 1000),
                                          "Персона " + std::to_string(i % 1000)}));
  ACS_RETURN_IF_ERROR(c.Exec(kInsertRef, {*id, "access_object", "access_object", std::to_string(i % 50), "Дверь"}));
  if (i % 5000 == 11) {
    ACS_RETURN_IF_ERROR(c.Exec(kInsertRef, {*id, "device", "device", std::to_string(i % 20), "Считыватель"}));
  }
  if (i % 1000 == 3) {
    ACS_RETURN_IF_ERROR(c.Exec("INSERT INTO journal_event_marks (event_id, tag, created_by) VALUES (?, 'important', 'bench')",
                               {*id}));
  }
  return Status::Ok();
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  int append_n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int query_n = argc > 2 ? std::atoi(argv[2]) : 1000000;
  db::testing::TempStores stores("journal_bench");

  // 1. Append throughput.
  auto chain_store = OpenStore(stores, "chain");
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
  auto plain_store = OpenStore(stores, "plain");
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

  // 2. Query latency over a large journal (filled in one transaction), every filter of the list.
  auto big = OpenStore(stores, "big");
  t0 = Clock::now();
  Status fill = big->WithTx([&](db::Tx& tx) {
    for (int i = 0; i < query_n; ++i) ACS_RETURN_IF_ERROR(VariedInsert(tx, i));
    return Status::Ok();
  });
  if (!fill.ok()) {
    std::fprintf(stderr, "fill: %s\n", fill.message().c_str());
    return 1;
  }
  big->Exec("ANALYZE").IgnoreError();
  std::printf("\nquery latency over %d events (filled in %.1f s): the first request of a query (a fresh server),\n"
              "the median of 5 repeats, and the median of the next 5 pages:\n",
              query_n, Seconds(t0, Clock::now()));
  const int64_t base = 1765000000000LL, span = int64_t(query_n) * 10;
  const std::string window =
      "fromTsMs=" + std::to_string(base + span / 4) + "&toTsMs=" + std::to_string(base + span / 4 + span / 10);
  const std::string half = "cursor=" + std::to_string(base + span / 2) + ":" + std::to_string(query_n / 2);
  const std::string narrow = "fromTsMs=" + std::to_string(base + span / 2) + "&toTsMs=" + std::to_string(base + span / 2 + 5000);
  const std::vector<std::string> queries = {
      "",
      "category=audit",
      "category=access,tech",
      "domain=iam",
      "domain=presence",
      "severity=warning",
      "severity=critical",
      "result=denied",
      "result=failed,observed",
      "typeCode=device.comm_status&limit=500",
      "typeCode=person.updated",
      "sourceService=svc_ingest",
      "sourceService=svc_rare",
      "scope=audit:iam",
      "category=audit&severity=notice",
      "severity=notice&result=ok",
      "severity=critical&result=ok",
      "domain=iam&severity=info&sourceService=svc_back",
      "result=denied&sourceService=svc_ingest&" + window,
      "scope=access&scope=audit:iam",
      "ref=person:42",
      "ref=journal_event:" + std::to_string(query_n / 2),
      "refType=access_object&refId=7",
      "hasRefType=access_object",
      "hasRefType=device",
      "hasRefType=device&category=access",
      "hasRefType=person&category=tech",
      "hasRefType=device&severity=critical",
      "hasRefType=person&severity=critical",
      "hasRefType=person&sourceService=svc_rare",
      "mark=important",
      "mark=important&category=access",
      window,
      window + "&category=access",
      narrow + "&hasRefType=device",
      "q=%D0%9F%D0%B5%D1%80%D1%81%D0%BE%D0%BD%D0%B0%20999",     // a label: "Персона 999"
      "q=%D0%A1%D0%BE%D0%B1%D1%8B%D1%82%D0%B8%D0%B5",           // every summary: "Событие"
      "q=%E2%84%967",                                           // two characters: "№7"
      "q=nothing%20like%20this",
      "q=50%25_x",                                              // LIKE wildcards taken literally
      "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&category=access",      // "Дверь"
      half,
      half + "&hasRefType=device",
      half + "&category=audit&severity=notice",
      "category=access&severity=warning&result=denied&hasRefType=person&" + window,
      "domain=equipment&sourceService=svc_ingest&hasRefType=device&q=%D0%94%D0%B2",
  };
  struct Worst {
    double ms = 0;
    std::string query;
  } worst_first, worst_repeat, worst_page;
  auto note = [](Worst& w, double ms, const std::string& q) {
    if (ms > w.ms) w = {ms, q};
  };
  auto run = [&](journal::Server& srv, const std::string& query, ListEventsResult* out) {
    journal::ListEventsQuery lq;
    Status st = journal::ParseListEventsQuery(journal::ValuesFromQuery(query), &lq);
    auto a = Clock::now();
    auto res = st.ok() ? srv.ListEvents(*big, lq) : Result<ListEventsResult>(st);
    const double ms = Seconds(a, Clock::now()) * 1000;
    if (!res.ok()) {
      std::fprintf(stderr, "%s: %s\n", query.c_str(), res.status().message().c_str());
      std::exit(1);
    }
    *out = std::move(*res);
    return ms;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("  %-60s %9s %9s %9s %10s\n", "query", "first_ms", "again_ms", "page_ms", "totalCount");
  for (const auto& q : queries) {
    auto fresh = std::move(journal::Server::New(big, "", "", "CTRL-1")).value();
    ListEventsResult res;
    const double first = run(*fresh, q, &res);
    const int64_t total = res.total_count;
    std::vector<double> again, pages;
    for (int k = 0; k < 5; ++k) again.push_back(run(*fresh, q, &res));
    std::string cursor = res.next_cursor;
    for (int k = 0; k < 5 && !cursor.empty(); ++k) {
      std::string next = q;
      // The page after: the same filter with the cursor it handed out.
      const auto at = next.find("cursor=");
      if (at != std::string::npos) next.erase(at, next.find('&', at) == std::string::npos ? std::string::npos : next.find('&', at) - at + 1);
      next += (next.empty() ? "cursor=" : "&cursor=") + cursor;
      pages.push_back(run(*fresh, next, &res));
      cursor = res.next_cursor;
    }
    const double page = pages.empty() ? 0 : median(pages);
    const std::string shown = q.empty() ? "(no filter)" : q.substr(0, 60);
    std::printf("  %-60s %9.2f %9.2f %9.2f %10lld\n", shown.c_str(), first, median(again), page,
                static_cast<long long>(total));
    note(worst_first, first, shown);
    note(worst_repeat, median(again), shown);
    note(worst_page, page, shown);
  }
  std::printf("  slowest first request: %.2f ms (%s)\n", worst_first.ms, worst_first.query.c_str());
  std::printf("  slowest repeat:        %.2f ms (%s)\n", worst_repeat.ms, worst_repeat.query.c_str());
  std::printf("  slowest next page:     %.2f ms (%s)\n", worst_page.ms, worst_page.query.c_str());
  big->Close();
  chain_store->Close();
  plain_store->Close();
  return 0;
}
