// Journal ingest benchmark: access events published to a real mosquitto broker and journaled by the
// MQTT ingest (decode, lookups, validation, hash chain, live-stream hand-off), beside the journal's
// direct append rate for the same events; then the lag from publication to stored row (seen on the
// live-stream hub, which is fed after the commit) at half the measured ingest rate.
//
//   bench_journal_ingest_bench [events=5000]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/json/json.h"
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

[[noreturn]] void Die(const std::string& what, const Status& st) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), st.message().c_str());
  std::exit(1);
}

// A journal store named `name` among `stores`.
std::shared_ptr<db::Store> OpenJournal(db::testing::TempStores& stores, const std::string& name) {
  auto s = stores.Open(name, db::testing::MigrationsDir("journals"));
  if (!s.ok()) Die("open " + name, s.status());
  return *s;
}

int64_t CountEvents(db::Store& store) {
  auto r = store.QueryRow("SELECT COUNT(*) FROM journal_events");
  return r.ok() && r->has_value() ? (*r)->Int(0) : -1;
}

// One access decision as the behaviour service publishes it; `mark` travels in the card code.
std::string AccessMessage(int i, int64_t mark) {
  Json payload{{"accessObjectId", 1 + i % 50},
               {"result", i % 4 == 0 ? "denied" : "granted"},
               {"sessionId", "bench-" + std::to_string(i)},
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

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
  acs::bench::PrintConditions(std::to_string(n) + " access events per side");
  db::testing::TempStores stores("journal_ingest_bench");

  // 1. Direct appends of the same events (the handler called in-process: no broker).
  {
    auto store = OpenJournal(stores, "direct");
    auto server = std::move(journal::Server::New(store, "", "", kSerial)).value();
    journal::ingest::Ingest ingest(*server, nullptr, nullptr);
    const std::string topic = std::string("FEMO/access_events/") + kSerial;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      Status st = ingest.IngestAccessEventEnvelope(topic, AccessMessage(i, 0));
      if (!st.ok()) Die("direct", st);
    }
    const double s = Seconds(Clock::now() - t0);
    std::printf("journal ingest, %d access events (hash chain included):\n", n);
    std::printf("  %-46s %10.0f events/s\n", "handler called directly (AppendEvent path)", n / s);
    store->Close();
  }

  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) Die("broker", broker.status());
  auto store = OpenJournal(stores, "ingest");
  auto server = std::move(journal::Server::New(store, "", "", kSerial)).value();
  auto dial = [&](const std::string& id) {
    acs::mqtt::DialOptions o;
    o.address = (*broker)->address();
    o.client_id = id + "-" + std::to_string(::getpid());
    auto c = acs::mqtt::Dial(o);
    if (!c.ok()) Die("dial", c.status());
    return *c;
  };
  auto pub = dial("bench-publisher");
  acs::mqtt::AckingSubscriberOptions intake;
  intake.address = (*broker)->address();
  intake.client_id = "bench-ingest-" + std::to_string(::getpid());
  journal::ingest::Ingest ingest(*server, nullptr, nullptr, intake);
  ingest.StartMQTT();
  ingest.WaitIntakeSubscribed(std::chrono::seconds(10));
  const std::string topic = std::string("FEMO/access_events/") + kSerial;

  // 2. Throughput: publish as fast as the client sends, until every event is stored.
  const int64_t base = CountEvents(*store);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    Status st = acs::mqtt::Publish(pub, topic, AccessMessage(i, 0), false);
    if (!st.ok()) Die("publish", st);
  }
  const auto publish_done = Clock::now();
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (CountEvents(*store) - base < n && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int64_t stored = CountEvents(*store) - base;
  const double ingest_s = Seconds(Clock::now() - t0);
  const double rate = stored / ingest_s;
  std::printf("  %-46s %10.0f events/s  (%lld of %d stored; publishing took %.2f s)\n",
              "broker → ingest → journal", rate, static_cast<long long>(stored), n,
              Seconds(publish_done - t0));

  // 3. Lag at half that rate: publication (steady clock in the card code) to the hub hand-off.
  const double paced = std::max(1.0, rate / 2);
  const int m = std::min(n, std::max(200, static_cast<int>(paced * 5)));
  auto queue = server->hub().Subscribe();
  std::vector<double> lags_ms;
  lags_ms.reserve(m);
  std::thread reader([&] {
    while (static_cast<int>(lags_ms.size()) < m) {
      auto msg = queue->WaitPop(Clock::now() + std::chrono::seconds(10), acs::CancelToken());
      if (!msg) break;
      const Json& ctx = msg->value.event->context;
      if (!ctx.contains("cardCode")) continue;
      int64_t sent = std::stoll(ctx["cardCode"].get<std::string>());
      int64_t now =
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
    int64_t mark =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    Status st = acs::mqtt::Publish(pub, topic, AccessMessage(i, mark), false);
    if (!st.ok()) Die("publish", st);
  }
  reader.join();
  server->hub().Unsubscribe(queue);
  std::sort(lags_ms.begin(), lags_ms.end());
  auto pct = [&](double p) {
    if (lags_ms.empty()) return 0.0;
    return lags_ms[std::min(lags_ms.size() - 1, static_cast<size_t>(p * (lags_ms.size() - 1)))];
  };
  std::printf("\nlag from publication to stored row at %.0f events/s (%zu of %d events seen):\n",
              paced, lags_ms.size(), m);
  std::printf("  p50 %8.2f ms   p90 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n", pct(0.5), pct(0.9),
              pct(0.99), lags_ms.empty() ? 0.0 : lags_ms.back());

  ingest.Stop();
  pub->Disconnect();
  store->Close();
  acs::bench::PrintLoad("at the end");
  return 0;
}
