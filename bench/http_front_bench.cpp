// Load program for the HTTP front: requests per second and latency on "/health" and on a JSON
// route, over keep-alive connections from several concurrent clients on loopback.
//
// Usage: bench_http_front_bench [seconds per run, default 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/http/test_client.h"
#include "svc_back/cmd/tolm-server/front.h"
#include "svc_back/internal/httpx/httpx.h"

namespace {

using Clock = std::chrono::steady_clock;

struct RunResult {
  uint64_t requests = 0;
  uint64_t failures = 0;
  std::vector<double> latencies_us;
};

RunResult Run(const std::string& addr, const std::string& path, int clients, double seconds) {
  std::vector<RunResult> per(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int c = 0; c < clients; c++) {
    threads.emplace_back([&, c] {
      acs::http::testing::RawConn conn(addr);
      RunResult& r = per[c];
      r.latencies_us.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        if (!conn.Send(request)) {
          r.failures++;
          break;
        }
        auto resp = conn.ReadResponse();
        if (!resp || resp->status != 200) {
          r.failures++;
          break;
        }
        r.requests++;
        r.latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  RunResult all;
  for (auto& r : per) {
    all.requests += r.requests;
    all.failures += r.failures;
    all.latencies_us.insert(all.latencies_us.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  acs::http::Mux mux;
  acs::back::FrontRoutes routes;
  // A JSON route shaped like a small module answer, behind the same prefix stripping.
  routes.modules.push_back({"/api/bench", nullptr,
                            [](acs::http::ResponseWriter& w, acs::http::Request&) {
                              acs::json::Json lines = acs::json::Json::array();
                              for (int i = 1; i <= 8; i++) {
                                lines.push_back({{"lineNo", i},
                                                 {"port", "/dev/ttyS" + std::to_string(i)},
                                                 {"baudrate", 9600},
                                                 {"enabled", true},
                                                 {"mode", "normal"}});
                              }
                              acs::httpx::WriteJSON(w, 200, lines);
                            },
                            {}});
  acs::back::BuildFront(mux, routes);
  acs::http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.max_connections = 1024;
  acs::http::Server server(opts, mux.AsHandler());
  if (!server.Listen().ok()) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  const std::string addr = server.BoundAddress();

  std::printf("%-22s %8s %12s %10s %10s %10s %8s\n", "route", "clients", "requests/s", "p50 us",
              "p99 us", "max us", "errors");
  for (const char* path : {"/health", "/api/bench/api/v1/lines"}) {
    for (int clients : {1, 4, 16, 64}) {
      RunResult r = Run(addr, path, clients, seconds);
      std::printf("%-22s %8d %12.0f %10.0f %10.0f %10.0f %8llu\n", path, clients,
                  static_cast<double>(r.requests) / seconds, Percentile(r.latencies_us, 0.50),
                  Percentile(r.latencies_us, 0.99),
                  r.latencies_us.empty() ? 0.0 : r.latencies_us.back(),
                  static_cast<unsigned long long>(r.failures));
      std::fflush(stdout);
    }
  }
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  return 0;
}
