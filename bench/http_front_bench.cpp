// Load program for the HTTP front as the program builds it: "/health", and a signed-in JSON route
// (the password-change gate, the guard resolving the operator's session from a real operators
// store, prefix stripping, the hardware router reading eight lines from a real configuration
// store). When nginx is installed, nginx serving a static file of the same size is measured in the
// same run as the anchor, and each route is printed with its ratio to it; without nginx the anchor
// is skipped. Keep-alive connections from concurrent clients on loopback, run by a load client in
// a process of its own (this program again), as for nginx.
//
// Usage: bench_http_front_bench [seconds per run, default 2] [only routes whose name holds this]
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// nginx on a free loopback port serving `body` as /static.json, until destroyed.
class Nginx {
 public:
  static std::optional<Nginx> Start(const std::string& binary, const fs::path& dir,
                                    const std::string& body) {
    Nginx n;
    // nginx cannot say which port it got for port 0.
    auto port = acs::testing::PickFreePort();
    if (!port.ok()) return std::nullopt;
    n.port_ = *port;
    fs::create_directories(dir / "root");
    std::ofstream(dir / "root" / "static.json") << body;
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
  int64_t role = operators->RoleIDByCode("admin");
  auto op =
      (*operators_db)
          ->ExecReturningId(
              "INSERT INTO operators (login, display_name, role_id) VALUES ('bench', 'bench', ?)",
              {role});
  const std::string token = *operatorapi::RandomToken(32);
  auto now = std::chrono::system_clock::now();
  (void)(*operators_db)
      ->Exec(
          "INSERT INTO operator_sessions (session_id_hash, operator_id, created_at, expires_at, "
          "last_seen_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {operatorapi::Sha256Hex(token), *op, text::FormatRFC3339(now),
           text::FormatRFC3339(now + std::chrono::hours(10)), text::FormatRFC3339(now)});

  http::Mux mux;
  back::FrontRoutes routes;
  routes.modules.push_back(
      {"/api/hw", operators->RequireResolved({operatorapi::HWRequirement}), hw_handler, {}});
  back::BuildFront(mux, routes);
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

  // The anchor serves a file as large as the signed-in answer.
  std::string lines_body;
  {
    acs::testing::RawHttpClient conn(addr);
    conn.Send("GET /api/hw/api/v1/lines HTTP/1.1\r\nHost: bench\r\nCookie: vlx_operator_session=" +
              token + "\r\n\r\n");
    auto resp = conn.ReadResponse();
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "the signed-in route does not answer 200\n");
      return 1;
    }
    lines_body = resp->body;
  }
  const std::string nginx_bin = FindNginx();
  std::optional<Nginx> nginx =
      nginx_bin.empty() ? std::nullopt : Nginx::Start(nginx_bin, dir / "nginx", lines_body);
  if (!nginx) std::printf("nginx not found or not starting: the anchor is skipped\n");
  bench::LoadClient client;
  if (!client.Start(fs::canonical("/proc/self/exe").string())) {
    std::fprintf(stderr, "the load client does not start\n");
    return 1;
  }

  struct Route {
    const char* name;
    std::string addr, request;
  };
  std::vector<Route> table = {
      {"/health", addr, "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"},
      {"signed-in lines", addr,
       "GET /api/hw/api/v1/lines HTTP/1.1\r\nHost: bench\r\nCookie: vlx_operator_session=" + token +
           "\r\n\r\n"},
  };
  std::printf("%-18s %8s %12s %10s %10s %10s %8s %10s\n", "route", "clients", "requests/s",
              "p50 us", "p99 us", "max us", "errors", "vs nginx");
  for (int clients : {1, 32, 64}) {
    double anchor = 0;
    if (nginx && (only.empty() || std::string("nginx static").find(only) != std::string::npos)) {
      bench::Load r = client.Run(nginx->addr(), "GET /static.json HTTP/1.1\r\nHost: bench\r\n\r\n",
                                 clients, seconds);
      anchor = static_cast<double>(r.requests) / seconds;
      std::printf("%-18s %8d %12.0f %10.0f %10.0f %10.0f %8llu %10s\n", "nginx static", clients,
                  anchor, r.p50, r.p99, r.max, static_cast<unsigned long long>(r.failures),
                  "1.00x");
    }
    for (const auto& route : table) {
      if (!only.empty() && std::string(route.name).find(only) == std::string::npos) continue;
      bench::Load r = client.Run(route.addr, route.request, clients, seconds);
      double rps = static_cast<double>(r.requests) / seconds;
      char ratio[32] = "-";
      if (anchor > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rps / anchor);
      std::printf("%-18s %8d %12.0f %10.0f %10.0f %10.0f %8llu %10s\n", route.name, clients, rps,
                  r.p50, r.p99, r.max, static_cast<unsigned long long>(r.failures), ratio);
    }
    std::fflush(stdout);
  }
  nginx.reset();
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  operators.reset();
  (*operators_db)->Close();
  (*config_db)->Close();
  acs::bench::PrintLoad("at the end");
  return 0;
}
