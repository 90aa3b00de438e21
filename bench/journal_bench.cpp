// Journal benchmarks: append throughput (one event per transaction, batches of events arriving
// together, concurrent appenders; hash chain included) beside the same rows written by plain
// prepared INSERTs with and without the schema's triggers (and, one event a transaction, with the
// chain head's reads and write that the append adds to each transaction, to tell their share), and
// query latency over a journal of one million events. Prints the figures side by side with the
// machine's load. The append part runs `rounds` times, the sides of each comparison taking turns in
// it, and gives every ratio as min / median / max of the rounds.
//
//   bench_journal_bench [append_events=5000] [query_events=1000000] [kept_journal_file] [rounds=3]
// The query part runs every filter of the event list (and combinations of them) over the large
// journal and prints the slowest first request, repeat and next page. Filling a million events
// takes minutes: with a kept_journal_file the filled journal is kept there and used again by later
// runs. The statistics of the store are dropped before the query part, so the figures show what a
// fresh server has: only the statistics that the server gathers itself.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "bench/journal_bench_events.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

using namespace acs;
using Clock = std::chrono::steady_clock;
using bench::VariedInsert;
using journalapi::ListEventsResult;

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

bench::PlainRow PlainKind(int i) {
  static const char* kTypes[3][3] = {{"access.granted", "access", "access_objects"},
                                     {"pass.updated", "audit", "iam"},
                                     {"device.comm_status", "tech", "equipment"}};
  const auto& t = kTypes[i % 3];
  return {t[0],
          t[1],
          t[2],
          "info",
          "ok",
          "svc_back",
          R"({"reasonCode":"grant.pass_match","side":"in"})"};
}

Status PlainInsert(db::Conn& c, int i) {
  return bench::InsertPlainRow(c, i, PlainKind(i)).status();
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int append_n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int query_n = argc > 2 ? std::atoi(argv[2]) : 1000000;
  const std::string kept = argc > 3 ? argv[3] : "";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  db::testing::TempStores stores("journal_bench");
  bench::PrintConditions(std::to_string(append_n) + " events appended per side, " +
                         std::to_string(query_n) + " events queried" +
                         (kept.empty() ? "" : ", kept journal " + kept));

  // 1. Append throughput. Every side writes append_n events into a fresh store of the journal's
  // schema, with the same durability (WAL, synchronous=NORMAL); the plain sides write the same rows
  // by prepared INSERTs (row hash included), with the schema's triggers (text index, reference
  // types) and with them dropped.
  auto fail = [](const char* what, const Status& st) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::exit(1);
  };
  int store_no = 0;
  auto fresh_store = [&](bool triggers) {
    auto s = OpenStore(stores, "append" + std::to_string(++store_no));
    if (!triggers) {
      std::vector<std::string> names;
      (void)s->Query(
          "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN "
          "('journal_events', "
          "'journal_event_refs') AND name <> 'journal_events_drop_derived'",
          {}, [&](const db::Row& r) {
            names.push_back(r.Text(0));
            return Status::Ok();
          });
      for (const auto& n : names) (void)s->Exec("DROP TRIGGER " + n);
    }
    return s;
  };
  auto rate = [&](double seconds) { return append_n / seconds; };
  // The sides take turns, kTurn events or one batch at a time, each into a store of its own, the
  // side that goes first rotating: a change of the machine's load falls on all sides alike instead
  // of on whichever side ran during it. The chained side's events are built before its clock
  // starts, as the plain side's values are written in its code.
  auto take_turns = [&](int step, int sides,
                        const std::function<void(int side, int from, int to)>& run) {
    int turn_no = 0;
    for (int i = 0; i < append_n; i += step, ++turn_no) {
      const int to = std::min(append_n, i + step);
      for (int turn = 0; turn < sides; ++turn) run((turn_no + turn) % sides, i, to);
    }
  };
  auto plain_one = [&](db::Store& st, int from, int to) {
    for (int k = from; k < to; ++k) {
      Status r = st.WithTx([&](db::Tx& tx) { return PlainInsert(tx, k); });
      if (!r.ok()) fail("insert", r);
    }
  };
  auto plain_batch = [&](db::Store& st, int from, int to) {
    Status r = st.WithTx([&](db::Tx& tx) {
      for (int k = from; k < to; ++k) ACS_RETURN_IF_ERROR(PlainInsert(tx, k));
      return Status::Ok();
    });
    if (!r.ok()) fail("insert batch", r);
  };
  // The same rows with the chain head's own statements as the append runs them in each of its
  // transactions: the head read before the rows, the head recorded after them.
  auto plain_one_with_head = [&](db::Store& st, int from, int to) {
    for (int k = from; k < to; ++k) {
      Status r = st.WithTx([&](db::Tx& tx) -> Status {
        ACS_RETURN_IF_ERROR(tx.QueryRow(journalapi::Server::kAppendStartQuery).status());
        ACS_ASSIGN_OR_RETURN(const int64_t id, bench::InsertPlainRow(tx, k, PlainKind(k)));
        return journalapi::Server::RecordChainHead(tx, id, std::string(64, 'a'));
      });
      if (!r.ok()) fail("insert with the chain head", r);
    }
  };
  // One comparison: the chained side against the plain one on a store with the schema's triggers
  // and on one without (and, when given, a fourth side on a store with the triggers), in turns of
  // `step` events; the seconds each side spent.
  using ChainSide = std::function<void(journalapi::Server&, std::vector<journalapi::EventInput>)>;
  using PlainSide = std::function<void(db::Store&, int from, int to)>;
  auto compare = [&](int step, const ChainSide& chain, const PlainSide& plain, double spent[4],
                     const PlainSide& fourth = nullptr) {
    auto chain_store = fresh_store(true);
    auto plain_store = fresh_store(true);
    auto bare_store = fresh_store(false);
    auto fourth_store = fourth ? fresh_store(true) : nullptr;
    auto server = std::move(journalapi::Server::New(chain_store, "", "", "CTRL-1")).value();
    take_turns(step, fourth ? 4 : 3, [&](int side, int from, int to) {
      std::vector<journalapi::EventInput> events;
      if (side == 0)
        for (int k = from; k < to; ++k) events.push_back(bench::SampleJournalEvent(k));
      auto t0 = Clock::now();
      if (side == 0) {
        chain(*server, std::move(events));
      } else if (side == 3) {
        fourth(*fourth_store, from, to);
      } else {
        plain(side == 1 ? *plain_store : *bare_store, from, to);
      }
      spent[side] += Seconds(t0, Clock::now());
    });
    chain_store->Close();
    plain_store->Close();
    bare_store->Close();
    if (fourth_store) fourth_store->Close();
  };
  constexpr int kTurn = 50;
  constexpr int kBatch = 64;
  constexpr int kIngestThreads = 32;
  std::vector<double> single_ratio, head_ratio, batch_ratio, concurrent_ratio;
  std::printf("append, %d events (+2 refs each) per side, %d rounds, events/s:\n", append_n,
              rounds);
  std::printf("  round %10s %10s %10s %10s | %10s %10s %10s | %10s   load\n", "one/chain",
              "one/plain", "one/head", "one/bare", "64/chain", "64/plain", "64/bare", "32 threads");
  for (int round = 1; round <= rounds; ++round) {
    // One event per transaction: AppendEvent, and plain INSERTs with and without the triggers.
    double single[4] = {0, 0, 0, 0};
    compare(
        kTurn,
        [&](journalapi::Server& server, std::vector<journalapi::EventInput> events) {
          for (auto& e : events) {
            Status r = server.AppendEvent(CancelToken(), std::move(e));
            if (!r.ok()) fail("append", r);
          }
        },
        plain_one, single, plain_one_with_head);
    // Batches of events that arrive together: AppendBatch, and the same batch in one transaction
    // of plain INSERTs with and without the triggers.
    double batch[4] = {0, 0, 0, 0};
    compare(
        kBatch,
        [&](journalapi::Server& server, std::vector<journalapi::EventInput> events) {
          for (const auto& r : server.AppendBatch(CancelToken(), std::move(events)))
            if (!r.ok()) fail("append batch", r);
        },
        plain_batch, batch);
    // Sustained ingest: concurrent callers of AppendEvent, as the MQTT handlers are, each waiting
    // for its own commit; the appends that wait together commit together.
    double concurrent = 0;
    {
      auto st = fresh_store(true);
      auto server = std::move(journalapi::Server::New(st, "", "", "CTRL-1")).value();
      std::vector<std::thread> threads;
      auto t0 = Clock::now();
      for (int t = 0; t < kIngestThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = t; i < append_n; i += kIngestThreads) {
            Status r = server->AppendEvent(CancelToken(), bench::SampleJournalEvent(i));
            if (!r.ok()) fail("append", r);
          }
        });
      }
      for (auto& th : threads) th.join();
      concurrent = rate(Seconds(t0, Clock::now()));
      st->Close();
    }
    std::printf("  %5d %10.0f %10.0f %10.0f %10.0f | %10.0f %10.0f %10.0f | %10.0f   %s\n", round,
                rate(single[0]), rate(single[1]), rate(single[3]), rate(single[2]), rate(batch[0]),
                rate(batch[1]), rate(batch[2]), concurrent, bench::LoadAverage().c_str());
    head_ratio.push_back(single[1] / single[3]);
    single_ratio.push_back(single[1] / single[0]);
    batch_ratio.push_back(batch[1] / batch[0]);
    concurrent_ratio.push_back(concurrent / rate(single[0]));
  }
  auto print_spread = [](const char* what, const std::vector<double>& v, const char* goal) {
    const bench::Spread s = bench::SpreadOf(v);
    std::printf("  %-52s %5.2f / %5.2f / %5.2f   (goal %s)\n", what, s.min, s.median, s.max, goal);
  };
  std::printf("  ratios, min / median / max:\n");
  print_spread("one at a time / plain, with triggers", single_ratio, ">= 0.9");
  print_spread("plain with the chain head's reads and write / plain", head_ratio, "none");
  print_spread("AppendBatch / plain batch of 64, with triggers", batch_ratio, ">= 0.9");
  print_spread("32 threads / one at a time", concurrent_ratio, ">= 3");
  bench::PrintLoad("after the append part");
  Clock::time_point t0;

  // 2. Query latency over a large journal (filled in one transaction), every filter of the list.
  const bool reuse = !kept.empty() && std::filesystem::exists(kept);
  std::shared_ptr<db::Store> big;
  if (kept.empty()) {
    big = OpenStore(stores, "big");
  } else {
    big = bench::OpenKeptJournal(kept);
    if (!big) return 1;
  }
  t0 = Clock::now();
  if (!reuse) {
    Status fill = big->WithTx([&](db::Tx& tx) {
      for (int i = 0; i < query_n; ++i) ACS_RETURN_IF_ERROR(VariedInsert(tx, i));
      return Status::Ok();
    });
    if (!fill.ok()) {
      std::fprintf(stderr, "fill: %s\n", fill.message().c_str());
      return 1;
    }
  }
  const double fill_s = Seconds(t0, Clock::now());
  // A journal as installed: no statistics but those the server gathers.
  (void)big->Exec("DROP TABLE IF EXISTS sqlite_stat1");
  (void)big->Exec("DROP TABLE IF EXISTS sqlite_stat4");
  {
    auto a = Clock::now();
    auto starting = journalapi::Server::New(big, "", "", "CTRL-1");
    if (!starting.ok()) fail("server", starting.status());
    std::printf(
        "\na server starting on the journal takes %.0f ms (what it gathers for the planner "
        "included)\n",
        Seconds(a, Clock::now()) * 1000);
  }
  auto events = big->QueryRow("SELECT COUNT(*) FROM journal_events");
  if (events.ok() && events->has_value()) query_n = static_cast<int>((*events)->Int(0));
  std::printf(
      "\nquery latency over %d events (%s %.1f s): the first request of a query (a fresh server),\n"
      "the median of 5 repeats, and the median of the next 5 pages:\n",
      query_n, reuse ? "kept journal, opened in" : "filled in", fill_s);
  const int64_t base = 1765000000000LL, span = int64_t(query_n) * 10;
  const std::string window = "fromTsMs=" + std::to_string(base + span / 4) +
                             "&toTsMs=" + std::to_string(base + span / 4 + span / 10);
  const std::string half =
      "cursor=" + std::to_string(base + span / 2) + ":" + std::to_string(query_n / 2);
  const std::string narrow = "fromTsMs=" + std::to_string(base + span / 2) +
                             "&toTsMs=" + std::to_string(base + span / 2 + 5000);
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
      "q=%D0%9F%D0%B5%D1%80%D1%81%D0%BE%D0%BD%D0%B0%20999",  // a label: "Персона 999"
      "q=%D0%A1%D0%BE%D0%B1%D1%8B%D1%82%D0%B8%D0%B5",        // every summary: "Событие"
      "q=%E2%84%967",                                        // two characters: "№7"
      "q=nothing%20like%20this",
      "q=50%25_x",                                         // LIKE wildcards taken literally
      "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&category=access",  // "Дверь"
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
  auto run = [&](journalapi::Server& srv, const std::string& query, ListEventsResult* out) {
    journalapi::ListEventsQuery lq;
    Status st = journalapi::ParseListEventsQuery(journalapi::ValuesFromQuery(query), &lq);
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
  std::printf("  %-60s %9s %9s %9s %10s\n", "query", "first_ms", "again_ms", "page_ms",
              "totalCount");
  for (const auto& q : queries) {
    auto fresh = std::move(journalapi::Server::New(big, "", "", "CTRL-1")).value();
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
      if (at != std::string::npos)
        next.erase(at, next.find('&', at) == std::string::npos ? std::string::npos
                                                               : next.find('&', at) - at + 1);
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
  std::printf("  slowest repeat:        %.2f ms (%s)\n", worst_repeat.ms,
              worst_repeat.query.c_str());
  std::printf("  slowest next page:     %.2f ms (%s)\n", worst_page.ms, worst_page.query.c_str());
  bench::PrintLoad("at the end");
  big->Close();
  return 0;
}
