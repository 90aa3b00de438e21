// Fan-out of one live stream to 50 browsers over loopback HTTP: frames delivered per second and
// delivery latency (hub Broadcast to the frame parsed by the client), for a paced feed and for a
// burst. Frames that a client's full queue dropped are counted as lost. The mixed runs put slow
// clients (reading one frame every 10 ms) and stalled ones (connected, never reading, a small
// receive buffer) beside the fast ones: the figures are the fast clients', with the longest
// Broadcast call; the last line is the time a shutdown takes while stalled clients are connected.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/sync/mutex.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/webui/webui.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 50;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

struct RunResult {
  int64_t delivered = 0;
  std::vector<int64_t> latencies_us;
  double seconds = 0;
  int64_t max_broadcast_us = 0;  // longest Broadcast call
};

using ClientPtr = std::unique_ptr<acs::testing::RawHttpClient>;

ClientPtr Subscribe(const std::string& addr, int rcvbuf = 0) {
  auto c = std::make_unique<acs::testing::RawHttpClient>();
  if (!c->Connect(addr, rcvbuf)) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  c->Get("/sse/device-events");
  c->ReadHead();
  c->ReadEvents(1);  // ": ok"
  return c;
}

// Clients that keep the stream open without reading it (kept by the caller).
std::vector<ClientPtr> Stalled(const std::string& addr, int n) {
  std::vector<ClientPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(Subscribe(addr, 4096));
  return out;
}

RunResult Run(acs::webui::SSEHub& hub, const std::string& addr, int frames,
              std::chrono::microseconds gap, size_t pad, int slow = 0,
              std::vector<ClientPtr>* stalled = nullptr) {
  std::vector<ClientPtr> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Subscribe(addr));
  std::vector<ClientPtr> slow_clients;
  for (int i = 0; i < slow; ++i) slow_clients.push_back(Subscribe(addr));
  const size_t others = slow_clients.size() + (stalled ? stalled->size() : 0);
  while (hub.ClientCount() < kClients + others) std::this_thread::sleep_for(1ms);
  std::atomic<bool> slow_done{false};
  std::vector<std::thread> slow_readers;
  for (auto& c : slow_clients) {
    slow_readers.emplace_back([&, c = c.get()] {
      while (!slow_done.load()) {
        c->ReadEvents(1, 100ms);
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  RunResult result;
  // What the readers have received, added by each as it stops.
  struct Received {
    acs::Mutex mu;
    int64_t delivered GUARDED_BY(mu) = 0;
    std::vector<int64_t> latencies_us GUARDED_BY(mu);
  } received;
  std::atomic<bool> done{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    readers.emplace_back([&, c = c.get()] {
      std::vector<int64_t> lat;
      int64_t got = 0;
      while (true) {
        auto evs = c->ReadEvents(1, 300ms);
        if (evs.empty() && done.load()) break;
        int64_t now = NowMicros();
        for (const auto& e : evs) {
          if (!e.has_data) continue;
          if (e.data == "end") {
            acs::MutexLock l(received.mu);
            received.delivered += got;
            received.latencies_us.insert(received.latencies_us.end(), lat.begin(), lat.end());
            ++finished;
            return;
          }
          ++got;
          lat.push_back(now - std::atoll(e.data.c_str()));
        }
      }
      acs::MutexLock l(received.mu);
      received.delivered += got;
      received.latencies_us.insert(received.latencies_us.end(), lat.begin(), lat.end());
    });
  }

  const std::string padding(pad, 'x');
  auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    auto t0 = Clock::now();
    hub.Broadcast(acs::webui::MakeFrame(std::to_string(NowMicros()) + " " + padding));
    result.max_broadcast_us = std::max<int64_t>(
        result.max_broadcast_us,
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    if (gap.count() > 0) std::this_thread::sleep_until(start + gap * (i + 1));
  }
  // The end marker may be dropped for a client whose queue is full: repeat it until every
  // reader has seen it (or give up after a while; those readers stop on the read time-out).
  for (int i = 0; i < 200 && finished.load() < kClients; ++i) {
    hub.Broadcast(acs::webui::MakeFrame("end"));
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  for (auto& t : readers) t.join();
  {
    acs::MutexLock l(received.mu);
    result.delivered = received.delivered;
    result.latencies_us = std::move(received.latencies_us);
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  slow_done = true;
  for (auto& t : slow_readers) t.join();
  for (auto& c : clients) c->Close();
  for (auto& c : slow_clients) c->Close();
  const size_t kept = stalled ? stalled->size() : 0;
  while (hub.ClientCount() > kept) std::this_thread::sleep_for(1ms);
  return result;
}

void Print(const char* name, int frames, const RunResult& r) {
  auto lat = r.latencies_us;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) -> double {
    if (lat.empty()) return 0;
    return lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))] / 1000.0;
  };
  const int64_t offered = int64_t(frames) * kClients;
  std::printf(
      "%-26s clients=%d frames=%d delivered=%lld/%lld (%.1f%%) rate=%.0f frames/s "
      "latency ms p50=%.2f p90=%.2f p99=%.2f max=%.2f broadcast max ms=%.2f\n",
      name, kClients, frames, static_cast<long long>(r.delivered), static_cast<long long>(offered),
      offered ? 100.0 * r.delivered / offered : 0.0, r.seconds > 0 ? r.delivered / r.seconds : 0.0,
      pct(0.5), pct(0.9), pct(0.99), lat.empty() ? 0.0 : lat.back() / 1000.0,
      r.max_broadcast_us / 1000.0);
}

}  // namespace

int main() {
  acs::bench::PrintConditions("events and clients as named on each line");
  auto hub = std::make_shared<acs::webui::SSEHub>();
  acs::http::Mux mux;
  mux.Handle("/sse/device-events",
             [hub](acs::http::ResponseWriter& w, acs::http::Request& r) { hub->ServeHTTP(w, r); });
  acs::CancelSource base;
  acs::http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.base_cancel = base.token();
  acs::http::Server server(so, mux.AsHandler());
  if (!server.Listen().ok()) return 1;
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });

  Print("paced 500/s, 200 B", 1000, Run(*hub, server.BoundAddress(), 1000, 2000us, 200));
  Print("paced 2000/s, 200 B", 4000, Run(*hub, server.BoundAddress(), 4000, 500us, 200));
  Print("burst, 200 B", 2000, Run(*hub, server.BoundAddress(), 2000, 0us, 200));
  Print("burst, 4 KiB", 1000, Run(*hub, server.BoundAddress(), 1000, 0us, 4096));

  // Fast clients beside 10 slow and 10 stalled ones; the stalled stay connected for the shutdown.
  auto stalled = Stalled(server.BoundAddress(), 10);
  Print("paced 500/s +slow+stalled", 1000,
        Run(*hub, server.BoundAddress(), 1000, 2000us, 200, 10, &stalled));
  Print("burst 4 KiB +slow+stalled", 1000,
        Run(*hub, server.BoundAddress(), 1000, 0us, 4096, 10, &stalled));

  auto t0 = Clock::now();
  base.Cancel();
  acs::Status st = server.Shutdown(Clock::now() + 10s);
  serve.get().IgnoreError();
  std::printf("shutdown with %zu stalled clients: %.1f ms (%s)\n", stalled.size(),
              std::chrono::duration<double, std::milli>(Clock::now() - t0).count(),
              st.ok() ? "clean" : st.message().c_str());
  acs::bench::PrintLoad("at the end");
  return 0;
}
