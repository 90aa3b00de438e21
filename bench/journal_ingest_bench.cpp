// Journal ingest benchmark: access events through a real mosquitto broker into the journal by the
// MQTT ingest as the back end runs it (its own acknowledging connection on a persistent session,
// builder threads, group commit, PUBACK only after the commit), beside the anchor: the very rows
// the ingest stores, written by plain prepared INSERTs with the schema's triggers, 64 rows a
// transaction in the store's own order (each event under the id given it before its insert, its
// references first where the schema's trigger reads them, as the journal writes a batch of that
// size), into a copy of the same store. Both sides start from the same journal (empty, or a
// copy of `kept_journal_file`).
//
// The ingest is measured two ways: a backlog (the events published while the ingest's session is
// away, then the ingest started: the time from the first commit to the last) and a stream (eight
// publishers sending at QoS 1 as the field services do, the time from the first publication until
// the last event is stored), each with its events per transaction. Each round measures the anchor
// and both ways, the order rotating; the ratios are given as min / median / max over the rounds,
// with the machine's load. Then the lag from publication to stored row (seen on the live-stream
// hub, which is fed after the commit) at half the stream's rate. The journal server runs its
// search indexer beside the ingest, as the back end does (its commits count in "per tx").
//
//   bench_journal_ingest_bench [events=5000] [rounds=3] [kept_journal_file]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/json/json.h"
#include "common/mqtt/acking_subscriber.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/mosquitto_broker.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/ingest/ingest.h"
#include "svc_back/internal/journalapi/server.h"

using namespace acs;
using Clock = std::chrono::steady_clock;
using json::Json;

namespace {

constexpr const char* kSerial = "CTRL-1";
constexpr int kPlainBatch = 64;
constexpr int kPublishers = 8;

[[noreturn]] void Die(const std::string& what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), st.message().c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One access decision as the behaviour service publishes it; `mark` travels in the card code.
std::string AccessMessage(int i, int64_t mark, const std::string& run) {
  Json payload{{"accessObjectId", 1 + i % 50},
               {"result", i % 4 == 0 ? "denied" : "granted"},
               {"sessionId", "bench-" + std::to_string(i)},
               {"eventId", run + "-" + std::to_string(i)},
               {"details",
                {{"personId", 1 + i % 1000},
                 {"personLabel", "Персона " + std::to_string(i % 1000)},
                 {"reasonCode", "grant.pass_match"},
                 {"cardCode", std::to_string(mark)},
                 {"readerDirection", "in"}}}};
  return json::Write(Json{{"schema", "v1"},
                          {"ts", "2026-12-15T10:00:00.5Z"},
                          {"controllerSerial", kSerial},
                          {"source", "svc_behavior"},
                          {"payload", payload}});
}

int64_t CountEvents(db::Store& store) {
  auto r = store.QueryRow("SELECT COUNT(*) FROM journal_events");
  return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
}

// A stored row of journal_events with its references, as the anchor writes it again.
struct StoredRow {
  std::vector<db::Value> columns;
  std::vector<std::vector<db::Value>> refs;
};

constexpr const char* kColumns =
    "ts_ms, controller_serial, category, domain, type_code, severity, result, alarm_relevant, "
    "actor_type, actor_id, actor_label, summary, context_json, changes_json, link_changes_json, "
    "session_id, correlation_id, request_id, source_service, source_kind, source_topic, row_hash, "
    "hash_v";

// The rows the ingest stored after event id `after`, oldest first.
std::vector<StoredRow> ReadRows(db::Store& store, int64_t after) {
  std::vector<StoredRow> rows;
  std::vector<int64_t> ids;
  Status st = store.Query(std::string("SELECT event_id, ") + kColumns +
                              " FROM journal_events WHERE event_id > ? ORDER BY event_id",
                          {after}, [&](const db::Row& r) {
                            StoredRow row;
                            ids.push_back(r.Int(0));
                            for (int c = 1; c <= 23; ++c) {
                              auto v = r.OptText(c);
                              if (c == 1 || c == 8 || c == 23) {
                                row.columns.push_back(r.Int(c));
                              } else {
                                row.columns.push_back(v ? *v : std::string());
                              }
                            }
                            rows.push_back(std::move(row));
                            return Status::Ok();
                          });
  if (!st.ok()) Die("read rows", st);
  for (size_t i = 0; i < rows.size(); ++i) {
    st = store.Query(
        "SELECT role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id = "
        "? ORDER BY rowid",
        {ids[i]}, [&](const db::Row& r) {
          rows[i].refs.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)});
          return Status::Ok();
        });
    if (!st.ok()) Die("read refs", st);
  }
  return rows;
}

// Whether the store's event trigger reads the event's references: then the journal stores a
// large batch's references before their events, and so does the anchor (the journal server's own
// test of the schema).
bool RefsFirst(db::Store& store) {
  auto trigger = store.QueryRow(
      "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = "
      "'journal_event_texts_add'");
  return trigger.ok() && trigger->has_value() &&
         (*trigger)->Text(0).find("journal_event_refs") != std::string::npos;
}

// The anchor: the rows by prepared INSERTs, kPlainBatch a transaction, in the order the journal
// writes a batch of that size: each event under the id it is given before its insert, and, where
// the schema's trigger reads the references, the references first with their foreign keys checked
// at the commit; events per second.
double PlainBatches(db::Store& store, const std::vector<StoredRow>& rows) {
  const std::string insert = std::string("INSERT INTO journal_events (event_id, ") + kColumns +
                             ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
  const char* insert_ref =
      "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES "
      "(?,?,?,?,?)";
  const bool refs_first =
      size_t{kPlainBatch} >= journalapi::Server::kRefsFirstBatch && RefsFirst(store);
  const auto t0 = Clock::now();
  for (size_t i = 0; i < rows.size(); i += kPlainBatch) {
    Status st = store.WithTx([&](db::Tx& tx) -> Status {
      if (refs_first) ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA defer_foreign_keys = ON"));
      ACS_ASSIGN_OR_RETURN(auto top,
                           tx.QueryRow("SELECT COALESCE(MAX(event_id), 0) FROM journal_events"));
      int64_t id = top ? top->Int(0) : 0;
      for (size_t k = i; k < std::min(rows.size(), i + kPlainBatch); ++k) {
        ++id;
        auto refs = [&]() -> Status {
          for (const auto& ref : rows[k].refs) {
            std::vector<db::Value> args = {id};
            args.insert(args.end(), ref.begin(), ref.end());
            ACS_RETURN_IF_ERROR(tx.Exec(insert_ref, args));
          }
          return Status::Ok();
        };
        if (refs_first) ACS_RETURN_IF_ERROR(refs());
        std::vector<db::Value> args = {id};
        args.insert(args.end(), rows[k].columns.begin(), rows[k].columns.end());
        ACS_RETURN_IF_ERROR(tx.Exec(insert, args));
        if (!refs_first) ACS_RETURN_IF_ERROR(refs());
      }
      return Status::Ok();
    });
    if (!st.ok()) Die("plain batch", st);
  }
  return rows.size() / Seconds(Clock::now() - t0);
}

class Bench {
 public:
  Bench(int n, std::string kept) : n_(n), kept_(std::move(kept)) {
    auto broker = testing::MosquittoBroker::Start();
    if (!broker.ok()) Die("broker", broker.status());
    broker_ = std::move(*broker);
    for (int p = 0; p < kPublishers; ++p) {
      acs::mqtt::DialOptions o;
      o.address = broker_->address();
      o.client_id = "bench-publisher-" + std::to_string(p) + "-" + std::to_string(::getpid());
      auto c = acs::mqtt::Dial(o);
      if (!c.ok()) Die("dial", c.status());
      pubs_.push_back(*c);
    }
  }
  ~Bench() {
    for (auto& p : pubs_) acs::mqtt::Close(p);
  }

  // A journal store for one side: a copy of the kept journal, or a fresh one.
  std::shared_ptr<db::Store> Journal() {
    const std::string name = "journal" + std::to_string(++stores_made_);
    if (!kept_.empty()) {
      std::error_code ec;
      std::filesystem::copy_file(kept_, stores_.File(name + ".sqlite"),
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) Die("copy " + kept_, InternalError(ec.message()));
    }
    auto s = stores_.Open(name, db::testing::MigrationsDir("journals"));
    if (!s.ok()) Die("open " + name, s.status());
    return *s;
  }

  std::unique_ptr<journalapi::ingest::Ingest> StartIngest(journalapi::Server& server,
                                                          const std::string& session) {
    acs::mqtt::AckingSubscriberOptions intake;
    intake.address = broker_->address();
    intake.client_id = session;
    auto ingest = std::make_unique<journalapi::ingest::Ingest>(server, nullptr, nullptr, intake);
    ingest->StartMQTT();
    if (!ingest->WaitIntakeSubscribed(std::chrono::seconds(20)))
      Die("ingest", UnavailableError("not subscribed"));
    return ingest;
  }

  void Publish(int from, int to, const std::string& run, int publishers, bool marked = false) {
    std::vector<std::thread> threads;
    const std::string topic = std::string("FEMO/access_events/") + kSerial;
    for (int p = 0; p < publishers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = from + p; i < to; i += publishers) {
          const int64_t mark = marked ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            Clock::now().time_since_epoch())
                                            .count()
                                      : 0;
          Status st = acs::mqtt::Publish(pubs_[p], topic, AccessMessage(i, mark, run), false,
                                         acs::mqtt::QoS::kAtLeastOnce);
          if (!st.ok()) Die("publish", st);
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  void WaitStored(db::Store& store, int64_t want) {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    while (CountEvents(store) < want && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (CountEvents(store) < want) Die("ingest", DeadlineExceededError("events not all stored"));
  }

  // The backlog: published while the session is away, then drained. Events per second; the rows it
  // stored go to `rows` when it is empty.
  double Backlog(int round, std::vector<StoredRow>* rows) {
    auto store = Journal();
    auto server = std::move(journalapi::Server::New(store, "", "", kSerial)).value();
    server->StartSearchIndexer();  // as the back end runs it
    const std::string session =
        "bench-backlog-" + std::to_string(round) + "-" + std::to_string(::getpid());
    StartIngest(*server, session)->Stop();  // the session exists; the ingest is away
    const int64_t base = CountEvents(*store);
    auto newest = store->QueryRow("SELECT coalesce(MAX(event_id), 0) FROM journal_events");
    const int64_t before = newest.ok() && newest->has_value() ? (*newest)->Int(0) : 0;
    Publish(0, n_, "backlog" + std::to_string(round), kPublishers);
    // From the first commit to the last: the connection's start is not the ingest's rate.
    auto ingest = StartIngest(*server, session);
    int64_t first = base;
    while ((first = CountEvents(*store)) == base)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t0 = Clock::now();
    const uint64_t commits = store->CommitCount();
    WaitStored(*store, base + n_);
    const double rate = (base + n_ - first) / Seconds(Clock::now() - t0);
    backlog_group_ =
        double(base + n_ - first) / std::max<uint64_t>(1, store->CommitCount() - commits);
    ingest->Stop();
    if (rows->empty()) *rows = ReadRows(*store, before);
    store->Close();
    return rate;
  }

  // The stream: publishers and ingest at once. Events per second.
  double Stream(int round) {
    auto store = Journal();
    auto server = std::move(journalapi::Server::New(store, "", "", kSerial)).value();
    server->StartSearchIndexer();  // as the back end runs it
    auto ingest = StartIngest(
        *server, "bench-stream-" + std::to_string(round) + "-" + std::to_string(::getpid()));
    const int64_t base = CountEvents(*store);
    const uint64_t commits = store->CommitCount();
    const auto t0 = Clock::now();
    Publish(0, n_, "stream" + std::to_string(round), kPublishers);
    published_s_ = Seconds(Clock::now() - t0);
    WaitStored(*store, base + n_);
    const double rate = n_ / Seconds(Clock::now() - t0);
    stream_group_ = double(n_) / std::max<uint64_t>(1, store->CommitCount() - commits);
    ingest->Stop();
    store->Close();
    return rate;
  }

  double Anchor(const std::vector<StoredRow>& rows) {
    auto store = Journal();
    const double rate = PlainBatches(*store, rows);
    store->Close();
    return rate;
  }

  // Publication to stored row at `paced` events a second, with one publisher.
  void Lag(double paced) {
    auto store = Journal();
    auto server = std::move(journalapi::Server::New(store, "", "", kSerial)).value();
    server->StartSearchIndexer();  // as the back end runs it
    auto ingest = StartIngest(*server, "bench-lag-" + std::to_string(::getpid()));
    const int m = std::min(n_, std::max(200, static_cast<int>(paced * 5)));
    auto queue = server->hub().Subscribe();
    std::vector<double> lags_ms;
    std::thread reader([&] {
      while (static_cast<int>(lags_ms.size()) < m) {
        auto msg = queue->WaitPop(Clock::now() + std::chrono::seconds(10), acs::CancelToken());
        if (!msg) break;
        const Json& ctx = msg->value.event->context;
        if (!ctx.contains("cardCode")) continue;
        const int64_t sent = std::stoll(ctx["cardCode"].get<std::string>());
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        lags_ms.push_back((now - sent) / 1e6);
      }
    });
    const auto interval = std::chrono::duration<double>(1.0 / paced);
    const auto start = Clock::now();
    for (int i = 0; i < m; ++i) {
      std::this_thread::sleep_until(start +
                                    std::chrono::duration_cast<Clock::duration>(interval * i));
      Publish(i, i + 1, "lag", 1, true);
    }
    reader.join();
    server->hub().Unsubscribe(queue);
    ingest->Stop();
    store->Close();
    std::sort(lags_ms.begin(), lags_ms.end());
    auto pct = [&](double p) {
      if (lags_ms.empty()) return 0.0;
      return lags_ms[std::min(lags_ms.size() - 1, static_cast<size_t>(p * (lags_ms.size() - 1)))];
    };
    std::printf("\nlag from publication to stored row at %.0f events/s (%zu of %d events seen):\n",
                paced, lags_ms.size(), m);
    std::printf("  p50 %8.2f ms   p90 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", pct(0.5), pct(0.9),
                pct(0.99), lags_ms.empty() ? 0.0 : lags_ms.back());
  }

 private:
  double published_s_ = 0;                       // how long the stream's publication took
  double backlog_group_ = 0, stream_group_ = 0;  // events per transaction

 public:
  double PublishRate() const { return n_ / published_s_; }
  double BacklogGroup() const { return backlog_group_; }
  double StreamGroup() const { return stream_group_; }

 private:
  int n_;
  std::string kept_;
  db::testing::TempStores stores_{"journal_ingest_bench"};
  int stores_made_ = 0;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  std::vector<std::shared_ptr<acs::mqtt::Client>> pubs_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string kept = argc > 3 ? argv[3] : "";
  acs::bench::PrintConditions(std::to_string(n) + " access events per side, " +
                              std::to_string(rounds) + " rounds" +
                              (kept.empty() ? "" : ", from a copy of " + kept));
  Bench bench(n, kept);
  std::vector<StoredRow> rows;
  std::vector<double> backlog_ratio, stream_ratio;
  double last_stream = 0;
  std::printf(
      "events/s: the anchor (plain INSERTs, %d rows a transaction, with the triggers) and "
      "the ingest as installed\n",
      kPlainBatch);
  std::printf("  round %10s %10s %10s %10s %8s %8s   load\n", "anchor", "backlog", "stream",
              "published", "per tx", "per tx");
  for (int round = 1; round <= rounds; ++round) {
    double anchor = 0, backlog = 0, stream = 0;
    // The first round's backlog gives the rows of the anchor.
    if (rows.empty()) backlog = bench.Backlog(round, &rows);
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0: anchor = bench.Anchor(rows); break;
        case 1:
          if (backlog == 0) backlog = bench.Backlog(round, &rows);
          break;
        case 2: stream = bench.Stream(round); break;
      }
    }
    std::printf("  %5d %10.0f %10.0f %10.0f %10.0f %8.1f %8.1f   %s\n", round, anchor, backlog,
                stream, bench.PublishRate(), bench.BacklogGroup(), bench.StreamGroup(),
                acs::bench::LoadAverage().c_str());
    std::fflush(stdout);
    backlog_ratio.push_back(backlog / anchor);
    stream_ratio.push_back(stream / anchor);
    last_stream = stream;
  }
  const acs::bench::Spread b = acs::bench::SpreadOf(backlog_ratio);
  const acs::bench::Spread s = acs::bench::SpreadOf(stream_ratio);
  std::printf(
      "  ratio backlog / anchor, min / median / max   %5.2f / %5.2f / %5.2f   (goal >= 0.9)\n",
      b.min, b.median, b.max);
  std::printf(
      "  ratio stream / anchor, min / median / max    %5.2f / %5.2f / %5.2f   (goal >= 0.9)\n",
      s.min, s.median, s.max);
  bench.Lag(std::max(1.0, last_stream / 2));
  acs::bench::PrintLoad("at the end");
  return 0;
}
