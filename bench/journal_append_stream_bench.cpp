// Journal append throughput (one event per transaction, hash chain included) without a live-stream
// listener, with one that keeps up, and with ten of which one has stalled (never reads): an append
// serialises its record for the stream only when a listener is there, and a listener that falls
// behind loses records instead of slowing the writer. Prints events/s and what the listeners got.
//
//   bench_journal_append_stream_bench [events=5000]
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/journalapi/server.h"

using namespace acs;
using Clock = std::chrono::steady_clock;

namespace {

// Builds the event from its index alone, so each case appends the same sequence. Types alternate
// and the person repeats after 1000 events: event 1003 is a device.comm_status about person 3.
journalapi::EventInput SampleEvent(int i) {
  journalapi::EventInput in;
  in.type_code = i % 2 == 0 ? "access.granted" : "device.comm_status";
  // Events lie 10 ms apart, so event 250 is stamped 2.5 s after event 0; the LL suffixes keep the
  // sum in 64 bits.
  in.timestamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000LL + i * 10LL));
  in.actor = {"operator", "7", "admin"};
  in.summary = "Событие №" + std::to_string(i);
  in.refs = {{"person", "person", std::to_string(i % 1000), "Персона " + std::to_string(i % 1000)}};
  in.context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", "in"}};
  in.source = {"svc_back", "http", "api:/bench"};
  return in;
}

// One subscription to the hub. The reader thread stays unstarted for a stalled listener, whose
// count therefore remains 0.
struct Listener {
  std::shared_ptr<journalapi::HubQueue> queue;
  std::atomic<int64_t> got{0};
  std::thread reader;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  acs::bench::PrintConditions(std::to_string(n) + " events per case");
  db::testing::TempStores stores("journal_append_stream_bench");
  struct Case {
    const char* name;
    int reading, stalled;
  } cases[] = {
      {"no listener", 0, 0},
      {"1 listener", 1, 0},
      {"9 listeners + 1 stalled", 9, 1},
  };
  std::printf("append, %d events, one event (+1 ref) per transaction:\n", n);
  int run = 0;
  for (const auto& c : cases) {
    // Each case gets a store of its own (j0, j1, j2), so none appends to a journal already grown
    // by the case before.
    auto store = stores.Open("j" + std::to_string(run++), db::testing::MigrationsDir("journals"));
    if (!store.ok()) {
      std::fprintf(stderr, "open: %s\n", store.status().message().c_str());
      return 1;
    }
    auto server = std::move(journalapi::Server::New(*store, "", "", "CTRL-1")).value();
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<Listener>> listeners;
    // The first c.reading listeners get a thread and the rest only subscribe: in the last case
    // indices 0 to 8 read and index 9 leaves its queue untouched.
    for (int i = 0; i < c.reading + c.stalled; ++i) {
      auto l = std::make_unique<Listener>();
      l->queue = server->hub().Subscribe();
      if (i < c.reading) {
        // The raw pointer is captured by value because the unique_ptr is moved into the vector
        // just below; the Listener itself stays where it is on the heap.
        l->reader = std::thread([&, l = l.get()] {
          // Going on until the queue is empty counts the records still waiting when the last
          // append returns.
          while (!done.load() || l->queue->Queued() > 0) {
            // The 50 ms deadline brings an idle reader back to look at done.
            if (l->queue->WaitPop(Clock::now() + std::chrono::milliseconds(50), acs::CancelToken()))
              l->got++;
          }
        });
      }
      listeners.push_back(std::move(l));
    }
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      Status st = server->AppendEvent(CancelToken(), SampleEvent(i));
      if (!st.ok()) {
        std::fprintf(stderr, "append: %s\n", st.message().c_str());
        return 1;
      }
    }
    // Taken before done is set and the readers are joined, so the rate leaves out the time they
    // need to drain their queues.
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    int64_t got = 0;
    for (auto& l : listeners) {
      // Joining first makes the count final before it is added up.
      if (l->reader.joinable()) l->reader.join();
      got += l->got;
      server->hub().Unsubscribe(l->queue);
    }
    std::printf("  %-26s %10.0f events/s", c.name, n / s);
    if (c.reading > 0) {
      // The stalled listener is left out of the divisor: with 5000 events and 9 readers, 44100
      // records received out of 45000 print as 98.0%.
      std::printf("   reading listeners got %.1f%% of the records",
                  100.0 * got / (double(n) * c.reading));
    }
    std::printf("\n");
    // The server works on this store, so it is destroyed before the store is closed.
    server.reset();
    (*store)->Close();
  }
  acs::bench::PrintLoad("at the end");
  return 0;
}
