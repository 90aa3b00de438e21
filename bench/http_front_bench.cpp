// Load program for the HTTP front as the program builds it: "/health", a signed-in JSON route
// (the password-change gate, the guard resolving the operator's session from a real operators
// store, prefix stripping, the hardware router reading eight lines from a real configuration
// store), and a cached signed-in read (the system status's attention reply, computed once per
// cache lifetime and served from its encoded bytes). When nginx is installed, nginx serving a
// static file of the same body as each route is measured in the same run as its anchor,
// alternately with the route (anchor, route, anchor, ...), and each route is printed with its ratio
// to it, min/median/max over the rounds; without nginx the anchor is skipped. Keep-alive
// connections from concurrent clients on loopback, run by a load client in a process of its own
// (this program again), as for nginx. Goal for the cached read: at least 0.9x nginx, p99 not
// above nginx's.
//
// Usage: bench_http_front_bench [seconds per run, default 2] [only routes whose name holds this]
//        [rounds, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "bench/bench_session.h"
#include "bench/http_load_client.h"
#include "common/http/mux.h"
#include "common/http/server.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/raw_http.h"
#include "common/testing/recorder.h"
#include "common/text/text.h"
#include "svc_back/cmd/tolm-server/front.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/operatorapi/password.h"
#include "svc_back/internal/operatorapi/requirements.h"
#include "svc_back/internal/operatorapi/server.h"
#include "svc_back/internal/systemapi/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// nginx on a free loopback port serving each of `files` (name, body) from its root, until
// destroyed.
class Nginx {
 public:
  static std::optional<Nginx> Start(const std::string& binary, const fs::path& dir,
                                    const std::vector<std::pair<std::string, std::string>>& files) {
    Nginx n;
    // nginx cannot say which port it got for port 0.
    auto port = acs::testing::PickFreePort();
    if (!port.ok()) return std::nullopt;
    n.port_ = *port;
    fs::create_directories(dir / "root");
    for (const auto& [name, body] : files) std::ofstream(dir / "root" / name) << body;
    ::chmod(dir.parent_path().c_str(), 0755);  // nginx workers drop to an unprivileged user
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "root").c_str(), 0755);
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
        << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; client_body_temp_path "
        << (dir / "tmp").string()
        << "; default_type application/json;\n server { listen 127.0.0.1:" << n.port_ << "; root "
        << (dir / "root").string() << "; } }\n";
    acs::testing::SpawnOptions o;
    o.argv = {binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"};
    auto child = acs::testing::ChildProcess::Spawn(std::move(o));
    if (!child.ok()) return std::nullopt;
    n.child_ = std::move(*child);
    for (int i = 0; i < 200; i++) {
      acs::testing::RawHttpClient probe(n.addr());
      if (probe.ok()) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  Nginx(Nginx&& o) noexcept = default;
  // SIGQUIT: nginx's graceful stop; its workers are in its process group.
  ~Nginx() { child_.Stop(SIGQUIT, std::chrono::seconds(10)); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Nginx() = default;
  acs::testing::ChildProcess child_;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace acs;
  if (argc > 1 && std::string(argv[1]) == "--client") return bench::LoadClientMain();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string only = argc > 2 ? argv[2] : "";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  bench::PrintConditions(std::to_string(static_cast<int>(seconds * 1000)) + " ms per side" +
                         (only.empty() ? std::string() : ", only " + only));
  db::testing::TempStores stores("acs_http_front_bench");
  const fs::path dir = stores.dir();

  // The stores and the two module servers, as start-up builds them.
  auto operators_db = stores.Open("operators");
  auto config_db = stores.Open("config");
  if (!operators_db.ok() || !config_db.ok()) {
    std::fprintf(stderr, "stores: %s %s\n", operators_db.status().message().c_str(),
                 config_db.status().message().c_str());
    return 1;
  }
  auto operators = operatorapi::Server::NewServer(*operators_db, stores.Path("operators"));
  hwapi::Server hw(*config_db, stores.Path("config"), "", "3905", nullptr);
  if (!hw.EnsureMasterController().ok()) return 1;
  http::Handler hw_handler = hw.Handler();
  for (int i = 1; i <= 8; i++) {
    testing::ResponseRecorder rec;
    http::Request req =
        testing::NewRequest("POST", "/api/v1/lines",
                            "{\"lineNo\":" + std::to_string(i) +
                                ",\"lineType\":\"USB\",\"baudrate\":9600,\"port\":\"/dev/ttyS" +
                                std::to_string(i) + "\"}");
    hw_handler(rec, req);
  }
  // A signed-in operator of the administrator role.
  const std::string token = bench::SignedInAdministrator(**operators_db, *operators);

  // The system status over the same stores (the access runtime and MQTT left out).
  auto perm_db = stores.Open("permissions");
  auto journal_db = stores.Open("journals");
  if (!perm_db.ok() || !journal_db.ok()) return 1;
  systemapi::Options status_opts;
  status_opts.controller_serial = "3905";
  status_opts.hw_db = *config_db;
  status_opts.perm_db = *perm_db;
  status_opts.journal_db = *journal_db;
  status_opts.config_db_path = stores.Path("config");
  systemapi::Server status(std::move(status_opts));

  http::Mux mux;
  tolm_server::FrontRoutes routes;
  routes.modules.push_back(
      {"/api/hw", operators->RequireResolved({operatorapi::HWRequirement}), hw_handler, {}});
  routes.modules.push_back({"/api/system",
                            operators->RequireResolved({operatorapi::SystemRequirement}),
                            status.Handler(),
                            {}});
  tolm_server::BuildFront(mux, routes);
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.max_connections = 1024;
  http::Server server(opts, operators->PasswordChangeGate(mux.AsHandler()));
  if (!server.Listen().ok()) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  const std::string addr = server.BoundAddress();

  struct Route {
    const char* name;
    std::string request;
    std::string anchor_file;  // nginx's file of the same body
    std::string body;
  };
  std::vector<Route> table = {
      {"/health", "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n", "health.txt", ""},
      {"signed-in lines", bench::SignedInGet("/api/hw/api/v1/lines", token), "lines.json", ""},
      {"cached attention", bench::SignedInGet("/api/system/api/v1/attention", token),
       "attention.json", ""},
  };
  // The anchors serve files of the routes' own bodies.
  std::vector<std::pair<std::string, std::string>> files;
  for (auto& route : table) {
    acs::testing::RawHttpClient conn(addr);
    conn.Send(route.request);
    auto resp = conn.ReadResponse();
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "%s does not answer 200\n", route.name);
      return 1;
    }
    route.body = resp->body;
    files.emplace_back(route.anchor_file, route.body);
    std::printf("%s: %zu bytes\n", route.name, route.body.size());
  }
  const std::string nginx_bin = FindNginx();
  std::optional<Nginx> nginx =
      nginx_bin.empty() ? std::nullopt : Nginx::Start(nginx_bin, dir / "nginx", files);
  if (!nginx) std::printf("nginx not found or not starting: the anchor is skipped\n");
  bench::LoadClient client;
  if (!client.Start(fs::canonical("/proc/self/exe").string())) {
    std::fprintf(stderr, "the load client does not start\n");
    return 1;
  }

  const auto of = bench::SpreadOf;
  std::printf("%-18s %8s %28s %28s %24s %24s %8s\n", "route", "clients", "requests/s min/med/max",
              "nginx req/s min/med/max", "vs nginx min/med/max", "p99 us route/nginx (med)",
              "errors");
  for (int clients : {1, 32, 64}) {
    for (const auto& route : table) {
      if (!only.empty() && std::string(route.name).find(only) == std::string::npos) continue;
      std::vector<double> rps, anchor_rps, ratio, p99, anchor_p99;
      uint64_t failures = 0;
      for (int round = 0; round < rounds; ++round) {
        double anchor = 0;
        if (nginx) {
          bench::Load a = client.Run(
              nginx->addr(), "GET /" + route.anchor_file + " HTTP/1.1\r\nHost: bench\r\n\r\n",
              clients, seconds);
          anchor = static_cast<double>(a.requests) / seconds;
          anchor_rps.push_back(anchor);
          anchor_p99.push_back(a.p99);
        }
        bench::Load r = client.Run(addr, route.request, clients, seconds);
        const double v = static_cast<double>(r.requests) / seconds;
        rps.push_back(v);
        p99.push_back(r.p99);
        failures += r.failures;
        if (anchor > 0) ratio.push_back(v / anchor);
      }
      const bench::Spread a = of(rps), b = of(anchor_rps), x = of(ratio);
      std::printf(
          "%-18s %8d %9.0f/%9.0f/%9.0f %9.0f/%9.0f/%9.0f %7.2fx/%6.2fx/%6.2fx %11.0f/%11.0f "
          "%8llu\n",
          route.name, clients, a.min, a.median, a.max, b.min, b.median, b.max, x.min, x.median,
          x.max, of(p99).median, of(anchor_p99).median, static_cast<unsigned long long>(failures));
      std::fflush(stdout);
    }
  }
  nginx.reset();
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  operators.reset();
  (*operators_db)->Close();
  (*config_db)->Close();
  (*perm_db)->Close();
  (*journal_db)->Close();
  acs::bench::PrintLoad("at the end");
  return 0;
}
