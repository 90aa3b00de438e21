// Journal integrity and archive benchmarks over a journal of `events` rows (default one million),
// filled fast (the rows the store's append writes, many to a transaction; see FastFill) once, in
// about a minute per million rows, and copied for each measurement that changes it:
//   1. a full verification against its anchor, one SHA-256 pass through OpenSSL (EVP, with the
//      processor's SHA instructions where it has them) over the same bytes (each row's previous
//      hash, a line feed and its canonical image), in one walk and in the ranges checked at once,
//      in elapsed time and in processor time (all threads); goal on 4 cores (4 walks): elapsed
//      time <= 2x the anchor's, processor time <= 5x;
//   2. an archive run (export with read-back, pruning) over the whole journal, sealed first by the
//      periodic checks, in events per second;
//   3. append throughput while the periodic checks run in a loop beside it, against append alone
//      (goal: at least 0.9x), on the filled journal.
// Each is measured `runs` times (default 3) and given as min/median/max. The disk needs room for
// two copies of the filled journal (about 900 bytes an event each) and its archive files.
//
//   bench_journal_integrity_bench [events=1000000] [append_events=2000] [runs=3] [walks]
//                                 [parts=123] [kept_journal_file]
// where `walks` lists the walk counts of the verification, e.g. 1,4,8 (default: one walk, the
// source's default and one walk a core, up to the source's bound; "-" for the default), `parts`
// the measurements to run (e.g. 1 for the verification alone) and `kept_journal_file` a file the
// filled journal is kept in and taken from by later runs with the same number of events.
//
// With the verification comes the split of one walk's processor time into its parts, each pass
// over the whole journal on one connection as the walk reads it: the rows and their references
// read through SQLite (the statements stepped and every column read in place), then the same with
// each row's image written, then the walk itself (the rest is hashing and comparing).
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/digest/digest.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/archive/archive.h"
#include "svc_back/internal/journalapi/integrity/integrity.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/journalintegrity/verify.h"

using namespace acs;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Processor time of the whole process (all its threads).
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Spread {
  double min, median, max;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

journalapi::EventInput SampleEvent(int64_t i, int64_t ts_ms) {
  journalapi::EventInput in;
  in.type_code = i % 2 == 0 ? "access.granted" : "pass.updated";
  in.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts_ms));
  in.actor = {"operator", "7", "admin"};
  in.summary = "Событие №" + std::to_string(i);
  in.refs = {{"person", "person", std::to_string(i % 1000), "Персона"}};
  in.context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", "in"}};
  in.source = {"svc_back", "http", "api:/bench"};
  return in;
}

void Fill(journalapi::Server& s, int64_t n, int64_t ts_ms) {
  for (int64_t i = 0; i < n;) {
    std::vector<journalapi::EventInput> batch;
    for (; i < n && batch.size() < journalapi::Server::kMaxBatch; ++i)
      batch.push_back(SampleEvent(i, ts_ms));
    for (const Status& st : s.AppendBatch(CancelToken(), std::move(batch)))
      if (!st.ok()) {
        std::fprintf(stderr, "append: %s\n", st.message().c_str());
        std::exit(1);
      }
  }
}

// Fills the journal with n events as Fill does, fast: the rows are those the store's append writes
// (the same columns, references, derived rows and chain), but kFillRows to a transaction. Two
// sample events are appended through the server (they create the chain header); every later row
// is a copy of the one of its kind with its id, summary and person changed, chained with RowHash
// on the row before it. The verifications afterwards confirm every row.
//
// A transaction's rows are first written (references first, the event with the server's own
// insert) into temporary tables named as the journal's, which shadow them on the transaction's
// connection until they are dropped at its end, and then moved into the journal in one statement
// per table, so the journal's triggers fill the derived rows from the same rows in the same order.
// One statement matters: SQLite's full-text index writes its pending rows out as a segment of
// their own at every statement that touches it, so a row at a time leaves one segment per event
// and the merging of those grows with the journal (past some 300,000 rows a 10,000 row
// transaction took over ten seconds); a statement per transaction writes its rows out at once.
// Once filled, the store's statistics are gathered as the server does while a journal grows.
void FastFill(journalapi::Server& s, db::Store& store, int64_t n, int64_t ts_ms) {
  constexpr int64_t kFillRows = 10000;
  Fill(s, std::min<int64_t>(n, 2), ts_ms);
  std::vector<journalintegrity::Row> samples;
  (void)journalintegrity::SQLiteSource(s.db(), 1).WalkRows(CancelToken(), 0, 0,
                                                           [&](const journalintegrity::Row& r) {
                                                             samples.push_back(r);
                                                             return Status::Ok();
                                                           });
  if (samples.size() != static_cast<size_t>(std::min<int64_t>(n, 2))) {
    std::fprintf(stderr, "fill: sample rows not read back\n");
    std::exit(1);
  }
  std::string prev = samples.back().row_hash;
  int64_t id = samples.back().event_id;
  for (int64_t i = 2; i < n;) {
    Status st = store.WithTx([&](db::Tx& tx) -> Status {
      // A transaction's pages stay in the connection's cache (128 MiB) instead of spilling into
      // the log and being read back from there.
      ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA cache_size = -131072"));
      ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA defer_foreign_keys = ON"));
      ACS_RETURN_IF_ERROR(tx.Exec(
          "CREATE TEMP TABLE journal_event_refs AS SELECT * FROM main.journal_event_refs LIMIT 0"));
      ACS_RETURN_IF_ERROR(
          tx.Exec("CREATE TEMP TABLE journal_events AS SELECT * FROM main.journal_events LIMIT 0"));
      for (int64_t k = 0; k < kFillRows && i < n; ++k, ++i) {
        journalintegrity::Row row = samples[static_cast<size_t>(i % 2)];
        const journalapi::EventInput in = SampleEvent(i, ts_ms);
        row.event_id = ++id;
        row.summary = in.summary;
        row.refs[0].id = in.refs[0].id;
        ACS_ASSIGN_OR_RETURN(std::string hash, journalintegrity::RowHash(prev, row));
        for (const auto& r : row.refs)
          ACS_RETURN_IF_ERROR(tx.Exec(
              "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES "
              "(?,?,?,?,?)",
              {row.event_id, r.role, r.type, r.id, r.label}));
        ACS_RETURN_IF_ERROR(journalapi::Server::InsertEventRow(tx, row, hash).status());
        prev = std::move(hash);
      }
      // References before their events, as the append stores them (foreign keys checked at the
      // commit).
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO main.journal_event_refs SELECT * FROM temp.journal_event_refs ORDER BY "
          "rowid"));
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO main.journal_events SELECT * FROM temp.journal_events ORDER BY rowid"));
      ACS_RETURN_IF_ERROR(tx.Exec("DROP TABLE temp.journal_event_refs"));
      ACS_RETURN_IF_ERROR(tx.Exec("DROP TABLE temp.journal_events"));
      // The head the rows leave, as the append records it.
      return journalapi::Server::RecordChainHead(tx, id, prev);
    });
    if (!st.ok()) {
      std::fprintf(stderr, "fill: %s\n", st.message().c_str());
      std::exit(1);
    }
  }
  if (Status st = s.GatherStatistics(); !st.ok()) {
    std::fprintf(stderr, "fill: statistics: %s\n", st.message().c_str());
    std::exit(1);
  }
}

// The stores of one measurement. With a template, the journal store starts as a copy of that file
// (a filled journal, checkpointed), so every run that changes its journal starts on the same rows.
struct Env {
  db::testing::TempStores stores{"integrity_bench"};
  std::shared_ptr<db::Store> journal, config;
  std::unique_ptr<journalapi::Server> server;
  explicit Env(const std::string& journal_template = "") {
    if (!journal_template.empty()) {
      std::error_code ec;
      std::filesystem::copy_file(journal_template, stores.Path("journals"), ec);
      if (ec) {
        std::fprintf(stderr, "copy of the filled journal: %s\n", ec.message().c_str());
        std::exit(1);
      }
    }
    journal = *stores.Open("journals");
    config = *stores.Open("config");
    server =
        std::move(journalapi::Server::New(journal, stores.Path("journals"), "", "BENCH").value());
  }
};

// Whether the derived rows of a filled journal are those of its events as the append leaves them:
// one text row per event, one reference-type row per reference, and counts that add up.
void CheckDerivedRows(db::Store& journal, int64_t events) {
  auto row = journal.QueryRow(
      "SELECT (SELECT COUNT(*) FROM journal_events), (SELECT COUNT(*) FROM journal_event_texts), "
      "(SELECT COUNT(*) FROM journal_event_refs), (SELECT COUNT(*) FROM journal_event_ref_types), "
      "(SELECT coalesce(SUM(n), 0) FROM journal_event_counts), "
      "(SELECT coalesce(SUM(n), 0) FROM journal_event_ref_type_counts)");
  if (!row.ok() || !row->has_value() || (*row)->Int(0) != events || (*row)->Int(1) != events ||
      (*row)->Int(3) != (*row)->Int(2) || (*row)->Int(4) != events ||
      (*row)->Int(5) != (*row)->Int(2)) {
    std::fprintf(stderr, "fill: derived rows do not match the events\n");
    std::exit(1);
  }
}

// One pass over the rows and references of the journal as a walk reads them (the same statements,
// 500 rows at a time), each column read in place and nothing else done; the bytes seen.
int64_t ReadPass(db::Store& journal) {
  constexpr int64_t kBatch = journalintegrity::SQLiteSource::kBatch;
  int64_t seen = 0, cursor = 0;
  std::string scratch;
  for (;;) {
    int64_t n = 0, first = 0, last = 0;
    Status st = journal.QueryEach(
        "SELECT event_id, ts_ms, controller_serial, category, domain, type_code, severity, result, "
        "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, "
        "link_changes_json, session_id, correlation_id, request_id, source_service, source_kind, "
        "source_topic, row_hash, hash_v FROM journal_events WHERE event_id > ? AND event_id <= ? "
        "ORDER BY event_id LIMIT ?",
        {cursor, std::numeric_limits<int64_t>::max(), kBatch}, [&](const db::RowView& r) {
          last = r.Int(0);
          if (n++ == 0) first = last;
          for (size_t c = 1; c < r.size(); ++c) seen += r.TextView(c, &scratch).size();
          return Status::Ok();
        });
    if (st.ok() && n > 0)
      st = journal.QueryEach(
          "SELECT event_id, role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id "
          "BETWEEN ? AND ? ORDER BY event_id, role, ref_type, ref_id",
          {first, last}, [&](const db::RowView& r) {
            for (size_t c = 1; c < r.size(); ++c) seen += r.TextView(c, &scratch).size();
            return Status::Ok();
          });
    if (!st.ok()) {
      std::fprintf(stderr, "read pass: %s\n", st.message().c_str());
      std::exit(1);
    }
    if (n < kBatch) return seen;
    cursor = last;
  }
}

// The processor time of fn.
template <class Fn>
double CpuOf(Fn&& fn) {
  const double c0 = CpuSeconds();
  fn();
  return CpuSeconds() - c0;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t events = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t append_events = argc > 2 ? std::atoll(argv[2]) : 2000;
  const int runs = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
  std::vector<int> walk_counts;
  for (const char* p = argc > 4 ? argv[4] : ""; *p != '\0';) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    if (n > 0) walk_counts.push_back(static_cast<int>(n));
    p = *end == ',' ? end + 1 : end;
  }
  const std::string parts = argc > 5 ? argv[5] : "123";
  auto runs_part = [&](char part) { return parts.find(part) != std::string::npos; };
  const std::string kept = argc > 6 ? argv[6] : "";
  std::printf(
      "journal integrity bench: (1) a full verification of the journal against its anchor, one "
      "OpenSSL SHA-256 pass over the bytes it hashes (goal with 4 walks: elapsed <= 2x, processor "
      "time <= 5x); (2) an archive run; (3) appends beside the periodic checks against appends "
      "alone\n");
  bench::PrintConditions(std::to_string(events) + " events, " + std::to_string(append_events) +
                         " single appends, " + std::to_string(runs) + " runs");
  const int64_t yesterday = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            2 * 86400000LL;
  // The journal is filled once (or taken from the kept file); the measurements that change a
  // journal run on copies of it.
  const bool reuse = !kept.empty() && std::filesystem::exists(kept);
  Env env(reuse ? kept : "");
  auto t0 = Clock::now();
  if (!reuse) FastFill(*env.server, *env.journal, events, yesterday);
  CheckDerivedRows(*env.journal, events);
  auto checkpoint = env.journal->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!checkpoint.ok() || !checkpoint->has_value() || (*checkpoint)->Int(0) != 0) {
    std::fprintf(stderr, "fill: checkpoint did not complete\n");
    return 1;
  }
  const std::string filled = env.stores.Path("journals");
  if (!kept.empty() && !reuse) {
    std::error_code ec;
    std::filesystem::copy_file(filled, kept, ec);
    if (ec) std::fprintf(stderr, "keeping the filled journal: %s\n", ec.message().c_str());
  }
  std::printf("%s %lld events in %.1f s: %.0f MB\n", reuse ? "took the kept" : "filled",
              static_cast<long long>(events), Seconds(t0, Clock::now()),
              static_cast<double>(std::filesystem::file_size(filled)) / 1e6);
  bench::PrintLoad("after the fill");

  // 1. Full verification against a plain SHA-256 of the same bytes, in one walk and in the ranges
  // the source checks at once.
  journalintegrity::SQLiteSource src(env.journal);
  // One walk, the source's default and as many walks as the machine has cores (up to the
  // source's bound), or the counts given.
  std::vector<int> counts = walk_counts;
  if (counts.empty() && runs_part('1')) {
    const int cores = std::min(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())),
                               journalintegrity::SQLiteSource::kMaxWalks);
    for (int n : {1, std::min(4, cores), src.ConcurrentWalks(), cores})
      if (std::find(counts.begin(), counts.end(), n) == counts.end()) counts.push_back(n);
  }
  std::vector<std::unique_ptr<journalintegrity::SQLiteSource>> sources;
  for (int n : counts)
    sources.push_back(std::make_unique<journalintegrity::SQLiteSource>(env.journal, n));
  std::string bytes;
  std::string prev = journalintegrity::GenesisHash("BENCH", 1);
  if (runs_part('1'))
    (void)src.WalkRows(CancelToken(), 0, 0, [&](const journalintegrity::Row& r) {
      bytes += prev;
      bytes += '\n';
      bytes += *journalintegrity::CanonicalImage(r);
      prev = r.row_hash;
      return Status::Ok();
    });
  if (runs_part('1')) {
    // The parts of one walk, in processor time, beside the plain SHA-256 of the same bytes.
    journalintegrity::SQLiteSource one(env.journal, 1);
    std::vector<double> read_s, image_s, walk_s, sha_cpu;
    for (int i = 0; i < runs; ++i) {
      read_s.push_back(CpuOf([&] { (void)ReadPass(*env.journal); }));
      image_s.push_back(CpuOf([&] {
        int64_t rows = 0;
        (void)one.WalkHashed(CancelToken(), 0, std::numeric_limits<int64_t>::max(), 0,
                             [&](const journalintegrity::HashedRow&) {
                               ++rows;
                               return Status::Ok();
                             });
        if (rows != events) std::exit(1);
      }));
      walk_s.push_back(
          CpuOf([&] { (void)journalintegrity::Verify(CancelToken(), one, nullptr, {}); }));
      sha_cpu.push_back(CpuOf([&] { (void)digest::Sha256Hex(bytes); }));
    }
    const Spread r = Of(read_s), im = Of(image_s), w = Of(walk_s), h = Of(sha_cpu);
    std::printf(
        "one walk's parts, processor seconds (min/median/max): rows read %.3f/%.3f/%.3f, rows "
        "read and images written %.3f/%.3f/%.3f, the walk %.3f/%.3f/%.3f; plain SHA-256 "
        "%.3f/%.3f/%.3f\n"
        "  median split: reading %.2fx the SHA-256, images %.2fx, hashing and comparing %.2fx\n",
        r.min, r.median, r.max, im.min, im.median, im.max, w.min, w.median, w.max, h.min, h.median,
        h.max, r.median / h.median, (im.median - r.median) / h.median,
        (w.median - im.median) / h.median);
    bench::PrintLoad("after the parts");
  }
  for (const auto& source : sources) {
    std::vector<double> verify_s, sha_s, ratio, cpu_ratio;
    int64_t checked = 0;
    for (int i = 0; i < runs; ++i) {
      const double c0 = CpuSeconds();
      auto v0 = Clock::now();
      auto v = journalintegrity::Verify(CancelToken(), *source, nullptr, {});
      auto v1 = Clock::now();
      const double c1 = CpuSeconds();
      if (!v.ok() || !v->ok || v->checked_rows != events) {
        std::fprintf(stderr, "verify failed: %s\n",
                     !v.ok() ? v.status().message().c_str()
                     : v->violation
                         ? (v->violation->kind + " " + std::to_string(v->violation->event_id) +
                            " " + v->violation->detail)
                               .c_str()
                         : "rows not all checked");
        return 1;
      }
      checked = v->checked_rows;
      const double d0 = CpuSeconds();
      auto h0 = Clock::now();
      const std::string digest = digest::Sha256Hex(bytes);
      auto h1 = Clock::now();
      const double d1 = CpuSeconds();
      (void)digest;
      cpu_ratio.push_back((c1 - c0) / std::max(1e-9, d1 - d0));
      verify_s.push_back(Seconds(v0, v1));
      sha_s.push_back(Seconds(h0, h1));
      ratio.push_back(Seconds(v0, v1) / std::max(1e-9, Seconds(h0, h1)));
    }
    const Spread vs = Of(verify_s), hs = Of(sha_s), rs = Of(ratio), cs = Of(cpu_ratio);
    std::printf(
        "full verify (%d walks at once): %lld rows in %.3f/%.3f/%.3f s (min/median/max); anchor, "
        "one OpenSSL SHA-256 pass over the same %zu bytes: %.3f/%.3f/%.3f s; elapsed ratio "
        "%.2f/%.2f/%.2fx (goal with 4 walks <= 2x); processor time ratio %.2f/%.2f/%.2fx (goal "
        "with 4 walks <= 5x)\n",
        source->ConcurrentWalks(), static_cast<long long>(checked), vs.min, vs.median, vs.max,
        bytes.size(), hs.min, hs.median, hs.max, rs.min, rs.median, rs.max, cs.min, cs.median,
        cs.max);
    bench::PrintLoad("after the verification");
  }
  bytes = std::string();

  // 2. An archive run over the whole journal, sealed first by the periodic checks, on a copy each.
  if (runs_part('2')) {
    std::vector<double> seal_s, archive_s, archive_rate;
    int64_t files = 0, segments_pruned = 0, exported = 0, pruned = 0;
    for (int i = 0; i < runs; ++i) {
      Env e(filled);
      journalapi::integrity::Integrity integrity(*e.server, e.config, nullptr);
      auto s0 = Clock::now();
      for (int64_t k = 0; k < events / journalapi::integrity::Integrity::kTickRows + 10; ++k) {
        integrity.Tick(CancelToken(), std::chrono::system_clock::now());
        auto sealed =
            e.journal->QueryRow("SELECT coalesce(MAX(to_event_id), 0) FROM journal_segments");
        if (sealed.ok() && sealed->has_value() && (*sealed)->Int(0) >= events) break;
      }
      auto s1 = Clock::now();
      const std::string base = e.stores.dir() + "/data";
      std::filesystem::create_directories(base);
      journalarchive::SettingsStore settings(e.journal, base, {}, nullptr);
      journalapi::archive::Archiver archiver(*e.server, settings, nullptr, &integrity);
      auto a0 = Clock::now();
      auto run = archiver.Run(CancelToken(), "manual", {});
      auto a1 = Clock::now();
      if (!run.ok() || !run->ok) {
        std::fprintf(stderr, "archive run failed: %s\n",
                     run.ok() ? run->error.c_str() : run.status().message().c_str());
        return 1;
      }
      files = static_cast<int64_t>(run->files.size());
      segments_pruned = run->segments_pruned;
      exported = run->events_exported;
      pruned = run->events_pruned;
      seal_s.push_back(Seconds(s0, s1));
      archive_s.push_back(Seconds(a0, a1));
      archive_rate.push_back(run->events_exported / std::max(1e-9, Seconds(a0, a1)));
    }
    const Spread ss = Of(seal_s), as = Of(archive_s), ar = Of(archive_rate);
    std::printf("periodic checks until sealed: %.1f/%.1f/%.1f s (min/median/max)\n", ss.min,
                ss.median, ss.max);
    std::printf(
        "archive run (last of %d): %lld files written and verified, %lld segments pruned, %lld "
        "events exported, %lld pruned; %.1f/%.1f/%.1f s (min/median/max): %.0f/%.0f/%.0f "
        "events/s\n",
        runs, static_cast<long long>(files), static_cast<long long>(segments_pruned),
        static_cast<long long>(exported), static_cast<long long>(pruned), as.min, as.median, as.max,
        ar.min, ar.median, ar.max);
    bench::PrintLoad("after the archive runs");
  }

  if (!runs_part('3')) return 0;
  // 3. Appends with and without the periodic checks running beside them, on a copy of the filled
  // journal (the checks walk, seal and re-verify it while the appends go on).
  auto appends = [&](bool with_checks) {
    Env e(filled);
    journalapi::integrity::Integrity checks(*e.server, e.config, nullptr);
    std::atomic<bool> stop{false};
    std::thread checker;
    if (with_checks)
      checker = std::thread([&] {
        while (!stop) checks.Tick(CancelToken(), std::chrono::system_clock::now());
      });
    auto b0 = Clock::now();
    for (int64_t i = 0; i < append_events; ++i) {
      if (!e.server->AppendEvent(CancelToken(), SampleEvent(i, yesterday)).ok()) std::exit(1);
    }
    auto b1 = Clock::now();
    stop = true;
    if (checker.joinable()) checker.join();
    return append_events / std::max(1e-9, Seconds(b0, b1));
  };
  std::vector<double> plain, beside, share;
  for (int i = 0; i < runs; ++i) {
    plain.push_back(appends(false));
    beside.push_back(appends(true));
    share.push_back(beside.back() / plain.back());
  }
  const Spread ps = Of(plain), cs = Of(beside), qs = Of(share);
  std::printf(
      "append to %lld events: %.0f/%.0f/%.0f events/s alone (min/median/max), %.0f/%.0f/%.0f "
      "events/s with the checks in a loop beside it: %.2f/%.2f/%.2fx (goal >= 0.9x)\n",
      static_cast<long long>(events), ps.min, ps.median, ps.max, cs.min, cs.median, cs.max, qs.min,
      qs.median, qs.max);
  bench::PrintLoad("at the end");
  return 0;
}
