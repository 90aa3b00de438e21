// The journal's event list over HTTP, as a browser reads it: the back end's HTTP server with the
// journal's routes on a real journal store, and the load from another process (this program run
// again with "--client") over loopback sockets with keep-alive connections, as wrk would. In the
// same run nginx (when installed) serves a static file as large as the first page, the anchor of
// the ratio; the page is also answered by building the whole JSON tree first (the way the list was
// answered before it was written event by event), to show what that costs, and while events are
// appended (100 a second), as at a busy site.
//
// With a kept journal (the file bench_journal_bench keeps, a million events), the first request of
// each filter is also measured over HTTP, each against a server that has just started on it (its
// statistics dropped first, so the server has only those it gathers itself).
//
//   bench_journal_http_bench [seconds per run=2] [events=20000] [kept_journal_file]
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "bench/http_load_client.h"
#include "bench/journal_bench_events.h"
#include "common/http/server.h"
#include "common/sync/mutex.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/raw_http.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace acs;

std::string FindNginx() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// nginx on a free loopback port serving `body` as /static.json, until destroyed.
class Nginx {
 public:
  bool Start(const std::string& binary, const fs::path& dir, const std::string& body) {
    auto port = acs::testing::PickFreePort();
    if (!port.ok()) return false;
    port_ = *port;
    fs::create_directories(dir / "root");
    std::ofstream(dir / "root" / "static.json") << body;
    ::chmod(dir.parent_path().c_str(), 0755);  // nginx workers drop to an unprivileged user
    ::chmod(dir.c_str(), 0755);
    ::chmod((dir / "root").c_str(), 0755);
    ::chmod((dir / "root" / "static.json").c_str(), 0644);
    std::ofstream(dir / "nginx.conf")
        << "worker_processes auto;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
        << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
        << "http { access_log off; keepalive_requests 1000000; client_body_temp_path "
        << (dir / "tmp").string()
        << "; default_type application/json;\n server { listen 127.0.0.1:" << port_ << "; root "
        << (dir / "root").string() << "; } }\n";
    acs::testing::SpawnOptions o;
    o.argv = {binary, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"};
    auto child = acs::testing::ChildProcess::Spawn(std::move(o));
    if (!child.ok()) return false;
    child_ = std::move(*child);
    for (int i = 0; i < 200; i++) {
      acs::testing::RawHttpClient probe(addr());
      if (probe.ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ~Nginx() { child_.Stop(SIGQUIT, std::chrono::seconds(10)); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  acs::testing::ChildProcess child_;
  int port_ = 0;
};

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--client") return bench::LoadClientMain();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::string kept = argc > 3 ? argv[3] : "";
  db::testing::TempStores stores("journal_http_bench");

  std::shared_ptr<db::Store> store;
  if (kept.empty()) {
    auto s = stores.Open("journals");
    if (!s.ok()) return 1;
    store = *s;
    auto filler = std::move(journal::Server::New(store, "", "", "CTRL-1")).value();
    for (int i = 0; i < events; i += 256) {
      std::vector<journal::EventInput> batch;
      for (int k = i; k < std::min(events, i + 256); ++k)
        batch.push_back(bench::SampleJournalEvent(k));
      for (const auto& st : filler->AppendBatch(CancelToken(), std::move(batch)))
        if (!st.ok()) return 1;
    }
  } else {
    store = bench::OpenKeptJournal(kept);
    if (!store) return 1;
  }
  auto count = store->QueryRow("SELECT COUNT(*) FROM journal_events");
  const int64_t n = count.ok() && count->has_value() ? (*count)->Int(0) : 0;

  // The server's journal, swapped for a fresh one when a first request is measured.
  struct Current {
    Mutex mu;
    std::shared_ptr<journal::Server> server GUARDED_BY(mu);
    http::Handler handler GUARDED_BY(mu);
  } current;
  auto fresh = [&] {
    std::shared_ptr<journal::Server> s =
        std::move(journal::Server::New(store, "", "", "CTRL-1")).value();
    http::Handler h = s->Handler();
    MutexLock lock(current.mu);
    current.server = s;
    current.handler = h;
  };
  if (!kept.empty()) {
    (void)store->Exec("DROP TABLE IF EXISTS sqlite_stat1");
    (void)store->Exec("DROP TABLE IF EXISTS sqlite_stat4");
  }
  fresh();
  auto handler = [&](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<journal::Server> s;
    http::Handler h;
    {
      MutexLock lock(current.mu);
      s = current.server;
      h = current.handler;
    }
    if (r.path == "/tree") {
      // The page answered by building the whole tree first.
      journal::ListEventsQuery q;
      (void)journal::ParseListEventsQuery(journal::ValuesFromQuery(r.raw_query), &q);
      auto res = s->ListEvents(*store, q);
      if (!res.ok()) return httpx::WriteError(w, 500, res.status().message());
      json::Json o = json::Json::object();
      o["items"] = journal::EventsToJson(res->items);
      if (!res->next_cursor.empty()) o["nextCursor"] = res->next_cursor;
      o["totalCount"] = res->total_count;
      return httpx::WriteJSON(w, 200, o);
    }
    h(w, r);
  };
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.max_connections = 1024;
  http::Server server(opts, handler);
  if (!server.Listen().ok()) return 1;
  std::thread serving([&] { (void)server.Serve(); });
  const std::string addr = server.BoundAddress();

  bench::LoadClient client;
  if (!client.Start(fs::canonical("/proc/self/exe").string())) {
    std::fprintf(stderr, "the client process does not start\n");
    return 1;
  }
  bench::PrintConditions(std::to_string(n) + " events in the journal");

  // The first page, as the list opens.
  const std::string page = "/api/v1/journal/events";
  std::string body;
  {
    acs::testing::RawHttpClient conn(addr);
    conn.Send(Get(page));
    auto resp = conn.ReadResponse();
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "the first page does not answer 200\n");
      return 1;
    }
    body = resp->body;
    acs::testing::RawHttpClient tree(addr);
    tree.Send(Get("/tree"));
    auto same = tree.ReadResponse();
    std::printf("first page: %zu bytes; the tree-built answer is %s\n", body.size(),
                same && same->body == body ? "byte-identical" : "DIFFERENT");
  }
  Nginx nginx;
  const std::string nginx_bin = FindNginx();
  const bool anchor =
      !nginx_bin.empty() && nginx.Start(nginx_bin, fs::path(stores.dir()) / "nginx", body);
  if (!anchor) std::printf("nginx not found or not starting: the anchor is skipped\n");
  std::printf("%-28s %8s %12s %10s %10s %10s %8s %10s\n", "answer", "clients", "requests/s",
              "p50 us", "p99 us", "max us", "errors", "vs nginx");
  for (int clients : {1, 32}) {
    double anchor_rps = 0;
    auto row = [&](const char* name, const bench::Load& l) {
      const double rps = l.requests / seconds;
      char ratio[32] = "-";
      if (anchor_rps > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", rps / anchor_rps);
      std::printf("%-28s %8d %12.0f %10.0f %10.0f %10.0f %8llu %10s\n", name, clients, rps, l.p50,
                  l.p99, l.max, static_cast<unsigned long long>(l.failures), ratio);
      std::fflush(stdout);
      return rps;
    };
    if (anchor)
      anchor_rps = row("nginx static (same size)",
                       client.Run(nginx.addr(), Get("/static.json"), clients, seconds));
    row("journal first page", client.Run(addr, Get(page), clients, seconds));
    if (kept.empty()) {
      // As a busy site has it: events appended meanwhile (each commit ends the kept answers); not
      // on a kept journal, which stays as it was filled.
      std::atomic<bool> stop{false};
      std::thread appender([&] {
        std::shared_ptr<journal::Server> s;
        {
          MutexLock lock(current.mu);
          s = current.server;
        }
        for (int i = static_cast<int>(n); !stop.load(); ++i) {
          (void)s->AppendEvent(CancelToken(), bench::SampleJournalEvent(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      row("  the same, 100 appends/s", client.Run(addr, Get(page), clients, seconds));
      stop = true;
      appender.join();
    }
    row("  the same, tree built", client.Run(addr, Get("/tree"), clients, seconds));
  }

  if (!kept.empty()) {
    // The first request of each filter, each on a server that has just started.
    const int64_t base = 1765000000000LL, span = n * 10;
    const std::string window = "fromTsMs=" + std::to_string(base + span / 4) +
                               "&toTsMs=" + std::to_string(base + span / 4 + span / 10);
    const std::vector<std::string> queries = {
        "",
        "category=audit",
        "domain=presence",
        "severity=critical",
        "result=failed,observed",
        "typeCode=person.updated",
        "sourceService=svc_rare",
        "category=audit&severity=notice",
        "severity=notice&result=ok",
        "severity=critical&result=ok",
        "domain=iam&severity=info&sourceService=svc_back",
        "result=denied&sourceService=svc_ingest&" + window,
        "scope=access&scope=audit:iam",
        "ref=person:42",
        "refType=access_object&refId=7",
        "hasRefType=access_object",
        "hasRefType=device&severity=critical",
        "mark=important&category=access",
        window + "&category=access",
        "q=%D0%9F%D0%B5%D1%80%D1%81%D0%BE%D0%BD%D0%B0%20999",
        "q=%D0%A1%D0%BE%D0%B1%D1%8B%D1%82%D0%B8%D0%B5",
        "q=%E2%84%967",
        "q=%D0%94%D0%B2%D0%B5%D1%80%D1%8C&category=access",
        "domain=equipment&sourceService=svc_ingest&hasRefType=device&q=%D0%94%D0%B2"};
    std::printf(
        "\nfirst request over HTTP on a server just started (statistics as it gathers them), "
        "ms:\n");
    double worst_filter = 0, worst_search = 0;
    for (const auto& q : queries) {
      fresh();
      bench::Load l = client.Run(addr, Get(page + (q.empty() ? "" : "?" + q)), 1, 0);
      const double ms = l.max / 1000;
      const bool search = q.find("q=") != std::string::npos;
      (search ? worst_search : worst_filter) = std::max(search ? worst_search : worst_filter, ms);
      std::printf("  %-66s %9.2f%s\n", q.empty() ? "(no filter)" : q.substr(0, 66).c_str(), ms,
                  l.failures ? "  FAILED" : "");
    }
    std::printf("  slowest filter: %.2f ms (goal < 100), slowest search: %.2f ms (goal < 1000)\n",
                worst_filter, worst_search);
  }
  bench::PrintLoad("at the end");
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  {
    MutexLock lock(current.mu);
    current.server.reset();
    current.handler = nullptr;
  }
  store->Close();
  return 0;
}
