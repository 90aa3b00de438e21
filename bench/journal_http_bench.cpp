// The journal's event list over HTTP, as a browser reads it: the back end's HTTP server with the
// front as the program builds it (the password-change gate, the journal mounted under
// "/api/journal" behind the guard that resolves a signed-in operator's session from a real
// operators store, the prefix stripped) on a real journal store, and the load from another process
// (this program run again with "--client") over loopback sockets with keep-alive connections, as
// wrk would. In the same run nginx (when installed) serves a static file as large as the first
// page, the anchor of the ratio; the page is also answered by building the whole JSON tree first
// (the way the list was answered before it was written event by event), and while events are
// appended (100 a second), as at a busy site.
//
// The journal is filled as an installation fills it (InstallationEvent: passages granted and
// denied at fifty doors by a hundred thousand persons, device and service events, audit of
// operators' changes, rare alarms, marks), or a kept file (filled so by an earlier run) is opened.
// Then the first request of every combination of one to three of the list's filters (category,
// domain, severity, result, type code, source service, scope, reference, reference type and id,
// reference type, text search, mark, time window), each with one value, of every two-letter search
// (two that many events hold, «дв» and «ив», and «ИВ» in the other case, and one that none holds)
// alone and with one or two of the other filters, and of a few cases found slow before (observed
// events with device references), is
// measured over HTTP against a server that has just started on the journal as installed: a new
// server on a new connection pool (nothing of the store cached by SQLite), the store without
// statistics but those the server gathers itself. Each is measured in `rounds` rounds
// (min/median/max), the first request apart from its repeats on the same server. Goals: the first
// page of every combination within 100 ms at a million events, a search within 1 s. The slowest
// are listed; JOURNAL_BENCH_ALL=1 lists every combination. Goal for the two-letter searches,
// alone or with one or two filters: every first request within 300 ms at a million events.
//
//   bench_journal_http_bench [seconds per run=2] [events=20000] [journal_file] [rounds=3]
// A journal_file that does not exist is filled with `events` events and kept there.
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
#include "bench/bench_session.h"
#include "bench/http_load_client.h"
#include "bench/journal_bench_events.h"
#include "common/http/server.h"
#include "common/sync/mutex.h"
#include "common/testing/child_process.h"
#include "common/testing/free_port.h"
#include "common/testing/raw_http.h"
#include "svc_back/cmd/tolm-server/front.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/operatorapi/requirements.h"
#include "svc_back/internal/operatorapi/server.h"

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

constexpr int64_t kBaseMs = 1765000000000LL;
constexpr int64_t kStepMs = 500;  // two events a second: a million events take some six days
constexpr int kPersons = 100000;

// The i-th event of a journal as an installation fills it: per thousand events 560 passages
// granted, 110 denied (a third of them by cards of no known person), 120 completed passages and 40
// closed presence intervals (observed), 70 device link events (ok or failed), 40 door events
// without a person (observed), 20 OSDP line events, 10 service starts and stops, 25 audited changes
// of persons and passes by operators, 4 tamper alarms, and one in ten thousand a link loss seen at
// a door (observed, with its device).
journalapi::EventInput InstallationEvent(int64_t i) {
  journalapi::EventInput in;
  in.timestamp =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kBaseMs + i * kStepMs));
  const int64_t slot = i % 1000;
  const std::string person = std::to_string((i * 7919) % kPersons + 1);
  const std::string door = std::to_string(i % 50 + 1);
  const std::string device = std::to_string(i % 120 + 1);
  const std::string label = "Иванов-" + person;
  auto access = [&](const char* type, const char* result) {
    in.type_code = type;
    in.result = result;
    in.source = {"svc_behavior", "mqtt", "FEMO/access_events/CTRL-1"};
    in.refs = {{"access_object", "access_object", door, "Дверь " + door}};
  };
  if (i % 10000 == 77) {
    access("access.comm_lost", "observed");
    in.refs.push_back({"device", "device", device, "Считыватель " + device});
  } else if (slot < 560) {
    access("access.granted", "granted");
    in.refs.push_back({"person", "person", person, label});
    in.refs.push_back({"pass", "pass", person, ""});
    in.refs.push_back({"identifier", "identifier", "card-" + person, ""});
    in.context = json::Json{{"reasonCode", "grant.pass_match"}, {"side", slot % 2 ? "in" : "out"}};
  } else if (slot < 670) {
    access("access.denied", "denied");
    if (slot < 633) in.refs.push_back({"person", "person", person, label});
    in.refs.push_back({"identifier", "identifier", "card-" + std::to_string(i % 5000), ""});
    in.context = json::Json{{"reasonCode", slot < 633 ? "deny.schedule" : "deny.unknown_card"}};
  } else if (slot < 790) {
    access("access.access_completed", "observed");
    in.refs.push_back({"person", "person", person, label});
    in.refs.push_back({"pass", "pass", person, ""});
  } else if (slot < 830) {
    in.type_code = "presence.interval_closed";
    in.result = "observed";
    in.source = {"svc_back", "runtime", "access_runtime:presence"};
    in.refs = {{"person", "person", person, label},
               {"access_object", "access_object", door, "Дверь " + door},
               {"presence_zone", "presence_zone", "Офис", "Офис"}};
  } else if (slot < 900) {
    in.type_code = "device.comm_status";
    in.result = slot % 7 == 0 ? "failed" : "ok";
    in.source = {"svc_osdp", "mqtt", "FEMO/event/CTRL-1/dev"};
    in.refs = {{"device", "device", device, "Считыватель " + device},
               {"line", "line", std::to_string(i % 4 + 1), ""}};
  } else if (slot < 940) {
    access(slot % 2 ? "access.door_held_open" : "access.handle_locked", "observed");
  } else if (slot < 960) {
    in.type_code = slot % 2 ? "osdp.endpoint_down" : "osdp.endpoint_up";
    in.source = {"svc_osdp", "mqtt", "FEMO/event/CTRL-1/osdp"};
    in.refs = {{"osdp_instance", "osdp_instance", "line-1", ""}, {"line", "line", "1", ""}};
  } else if (slot < 970) {
    in.type_code = slot % 2 ? "behavior.service_started" : "back.service_started";
    in.result = "ok";
    in.source = {slot % 2 ? "svc_behavior" : "svc_back", "process", "process"};
    in.refs = {slot % 2 ? journalapi::Ref{"behavior_instance", "behavior_instance", "main", ""}
                        : journalapi::Ref{"service", "service", "svc_back", "svc_back"}};
  } else if (slot < 995) {
    in.type_code = slot % 3 ? "person.updated" : "pass.updated";
    in.actor = {"operator", "7", "admin"};
    in.source = {"svc_back", "http", "api:/api/perm"};
    in.refs = {{"operator", "operator", "7", "admin"}, {"person", "person", person, label}};
    in.changes_before = json::Json{{"lastName", "Иванов"}};
    in.changes_after = json::Json{{"lastName", "Петров"}};
  } else if (slot < 999) {
    access("access.tamper_started", "observed");
    in.refs.push_back({"device", "device", device, "Считыватель " + device});
  } else {
    in.type_code = "journal.integrity_checked";
    in.result = "ok";
    in.source = {"svc_back", "process", "integrity:verify"};
    in.refs = {{"service", "service", "svc_back", "svc_back"}};
  }
  return in;
}

// Fills `store` with events [from, to) of InstallationEvent, and marks one event in a thousand.
Status FillInstallation(std::shared_ptr<db::Store> store, int64_t from, int64_t to) {
  ACS_ASSIGN_OR_RETURN(auto filler, journalapi::Server::New(store, "", "", "CTRL-1"));
  for (int64_t i = from; i < to;) {
    std::vector<journalapi::EventInput> batch;
    for (; i < to && batch.size() < journalapi::Server::kMaxBatch; ++i)
      batch.push_back(InstallationEvent(i));
    for (const auto& st : filler->AppendBatch(CancelToken(), std::move(batch)))
      ACS_RETURN_IF_ERROR(st);
  }
  return store->Exec(
      "INSERT OR IGNORE INTO journal_event_marks (event_id, tag, created_by) SELECT event_id, "
      "'important', 'admin' FROM journal_events WHERE event_id % 1000 = 3");
}

// One filter of the list with one value, as its query parameters.
struct Filter {
  const char* name;
  std::string query;
  bool search;
};

std::vector<Filter> Filters() {
  const std::string window = "fromTsMs=" + std::to_string(kBaseMs + 250000 * kStepMs) +
                             "&toTsMs=" + std::to_string(kBaseMs + 350000 * kStepMs);
  return {
      {"category", "category=access", false},
      {"domain", "domain=access_objects", false},
      {"severity", "severity=info", false},
      {"result", "result=granted", false},
      {"typeCode", "typeCode=access.granted", false},
      {"sourceService", "sourceService=svc_behavior", false},
      {"scope", "scope=audit:iam", false},
      {"ref", "ref=person:4242", false},
      {"refType+refId", "refType=access_object&refId=7", false},
      {"hasRefType", "hasRefType=person", false},
      {"q", "q=%D0%98%D0%B2%D0%B0%D0%BD%D0%BE%D0%B2-424", true},  // "Иванов-424"
      {"mark", "mark=important", false},
      {"window", window, false},
  };
}

// Every combination of one to three filters, then cases found slow before.
std::vector<Filter> Combinations() {
  const std::vector<Filter> f = Filters();
  std::vector<Filter> out;
  const size_t n = f.size();
  for (size_t a = 0; a < n; ++a) {
    out.push_back(f[a]);
    for (size_t b = a + 1; b < n; ++b) {
      out.push_back({"", f[a].query + "&" + f[b].query, f[a].search || f[b].search});
      for (size_t c = b + 1; c < n; ++c)
        out.push_back({"", f[a].query + "&" + f[b].query + "&" + f[c].query,
                       f[a].search || f[b].search || f[c].search});
    }
  }
  // Two-letter searches, alone and with one or two of the other filters (the long search aside);
  // JOURNAL_BENCH_PAIRS=<q,q> names others (encoded as in a query), for a journal of other texts.
  std::vector<std::string> pairs = {"q=%D0%B4%D0%B2", "q=%D0%B8%D0%B2", "q=%D0%98%D0%92", "q=xy"};
  if (const char* named = std::getenv("JOURNAL_BENCH_PAIRS"); named != nullptr && *named != 0) {
    pairs.clear();
    std::stringstream list(named);
    for (std::string one; std::getline(list, one, ',');) pairs.push_back("q=" + one);
  }
  for (const std::string& two : pairs) {
    out.push_back({"two letters", two, true});
    for (size_t a = 0; a < n; ++a) {
      if (f[a].search) continue;
      out.push_back({"two letters", two + "&" + f[a].query, true});
      for (size_t b = a + 1; b < n; ++b) {
        if (f[b].search) continue;
        out.push_back({"two letters", two + "&" + f[a].query + "&" + f[b].query, true});
      }
    }
  }
  out.push_back({"named", "result=observed&hasRefType=device", false});
  out.push_back({"named", "q=ab", true});
  out.push_back({"named", "", false});
  return out;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--client") return bench::LoadClientMain();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int64_t events = argc > 2 ? std::atoll(argv[2]) : 20000;
  const std::string kept = argc > 3 ? argv[3] : "";
  const int rounds = std::max(3, argc > 4 ? std::atoi(argv[4]) : 3);
  db::testing::TempStores stores("journal_http_bench");

  const bool reuse = !kept.empty() && fs::exists(kept);
  std::shared_ptr<db::Store> store;
  if (kept.empty()) {
    auto s = stores.Open("journals");
    if (!s.ok()) return 1;
    store = *s;
  } else {
    store = bench::OpenKeptJournal(kept);
    if (!store) return 1;
  }
  if (!reuse) {
    const auto t0 = Clock::now();
    if (Status st = FillInstallation(store, 0, events); !st.ok()) {
      std::fprintf(stderr, "fill: %s\n", st.message().c_str());
      return 1;
    }
    std::printf("filled %lld events in %.0f s\n", static_cast<long long>(events),
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // The index of searches as the back end's indexer leaves it once caught up (a kept journal of an
  // older schema gets it here, as its migration does at an installation).
  {
    const auto t0 = Clock::now();
    auto indexer = journalapi::Server::New(store, "", "", "CTRL-1");
    Result<int64_t> indexed =
        indexer.ok() ? (*indexer)->CatchUpSearchIndex() : Result<int64_t>(indexer.status());
    if (!indexed.ok()) {
      std::fprintf(stderr, "index: %s\n", indexed.status().message().c_str());
      return 1;
    }
    std::printf("indexed %lld events for searches in %.1f s\n", static_cast<long long>(*indexed),
                std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto count = store->QueryRow("SELECT COUNT(*) FROM journal_events");
  const int64_t n = count.ok() && count->has_value() ? (*count)->Int(0) : 0;
  const std::string path = store->path();

  // The server's journal, swapped for a fresh one (on a connection pool of its own) when a first
  // request is measured.
  struct Current {
    Mutex mu;
    std::shared_ptr<db::Store> store GUARDED_BY(mu);
    std::shared_ptr<journalapi::Server> server GUARDED_BY(mu);
    http::Handler handler GUARDED_BY(mu);
  } current;
  auto start_server = [&](std::shared_ptr<db::Store> on) {
    std::shared_ptr<journalapi::Server> s =
        std::move(journalapi::Server::New(on, "", "", "CTRL-1")).value();
    s->StartSearchIndexer();
    http::Handler h = s->Handler();
    std::shared_ptr<db::Store> before;
    {
      MutexLock lock(current.mu);
      before = current.store;
      current.store = on;
      current.server = s;
      current.handler = h;
    }
    if (before && before != store) before->Close();
  };
  auto fresh = [&] {
    auto pool = db::Store::Open(path);
    if (!pool.ok()) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), pool.status().message().c_str());
      std::exit(1);
    }
    start_server(*pool);
  };
  // As installed: no statistics but those the server gathers itself.
  (void)store->Exec("DROP TABLE IF EXISTS sqlite_stat1");
  (void)store->Exec("DROP TABLE IF EXISTS sqlite_stat4");
  start_server(store);
  // The front as the program builds it: the journal behind the guard of a signed-in operator.
  auto operators_db = stores.Open("operators");
  if (!operators_db.ok()) return 1;
  auto operators = operatorapi::Server::NewServer(*operators_db, stores.Path("operators"));
  const std::string token = bench::SignedInAdministrator(**operators_db, *operators);
  auto journal_module = [&](http::ResponseWriter& w, http::Request& r) {
    http::Handler h;
    {
      MutexLock lock(current.mu);
      h = current.handler;
    }
    h(w, r);
  };
  http::Mux mux;
  tolm_server::FrontRoutes routes;
  routes.modules.push_back({"/api/journal",
                            operators->RequireResolved({operatorapi::JournalRequirement}),
                            journal_module,
                            {}});
  tolm_server::BuildFront(mux, routes);
  const http::Handler front = operators->PasswordChangeGate(mux.AsHandler());
  auto handler = [&](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<db::Store> st;
    std::shared_ptr<journalapi::Server> s;
    http::Handler h;
    {
      MutexLock lock(current.mu);
      st = current.store;
      s = current.server;
      h = current.handler;
    }
    if (r.path == "/tree") {
      // The page answered by building the whole tree first.
      journalapi::ListEventsQuery q;
      (void)journalapi::ParseListEventsQuery(journalapi::ValuesFromQuery(r.raw_query), &q);
      auto res = s->ListEvents(*st, q);
      if (!res.ok()) return httpx::WriteError(w, 500, res.status().message());
      json::Json o = json::Json::object();
      o["items"] = journalapi::EventsToJson(res->items);
      if (!res->next_cursor.empty()) o["nextCursor"] = res->next_cursor;
      o["totalCount"] = res->total_count;
      return httpx::WriteJSON(w, 200, o);
    }
    front(w, r);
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
  const std::string page = "/api/journal/api/v1/journal/events";
  auto Get = [&](const std::string& target) { return bench::SignedInGet(target, token); };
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
        std::shared_ptr<journalapi::Server> s;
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

  // The first request of every combination, each on a server that has just started, `rounds`
  // rounds; its repeats on the same server apart.
  struct Measured {
    Filter filter;
    Spread first;
    double again = 0;  // median of the repeats
    bool failed = false;
  };
  // JOURNAL_BENCH_ONLY=<name> measures the combinations of that name alone ("two letters").
  const char* only = std::getenv("JOURNAL_BENCH_ONLY");
  std::vector<Measured> measured;
  for (const Filter& f : Combinations()) {
    if (only == nullptr || *only == 0 || std::string(f.name) == only)
      measured.push_back({f, {}, 0, false});
  }
  std::vector<std::vector<double>> firsts(measured.size()), agains(measured.size());
  bench::PrintLoad("before the first requests");
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < measured.size(); ++k) {
      const std::string target =
          page +
          (measured[k].filter.query.empty() ? std::string() : "?" + measured[k].filter.query);
      fresh();
      bench::Load first = client.Run(addr, Get(target), 1, 0);
      firsts[k].push_back(first.max / 1000);
      for (int again = 0; again < 2; ++again) {
        bench::Load l = client.Run(addr, Get(target), 1, 0);
        agains[k].push_back(l.max / 1000);
        first.failures += l.failures;
      }
      if (first.failures) measured[k].failed = true;
    }
    bench::PrintLoad(("after round " + std::to_string(round + 1)).c_str());
  }
  for (size_t k = 0; k < measured.size(); ++k) {
    measured[k].first = Of(firsts[k]);
    measured[k].again = Of(agains[k]).median;
  }
  std::printf(
      "\nfirst page over HTTP, first request on a server just started on the journal as installed "
      "(%lld events), %d rounds, ms (first: min/median/max; repeats: median):\n",
      static_cast<long long>(n), rounds);
  double worst_filter = 0, worst_search = 0;
  size_t over_filter = 0, over_search = 0, filters = 0, searches = 0;
  for (const auto& m : measured) {
    if (m.filter.search) {
      ++searches;
      worst_search = std::max(worst_search, m.first.median);
      if (m.first.median > 1000) ++over_search;
    } else {
      ++filters;
      worst_filter = std::max(worst_filter, m.first.median);
      if (m.first.median > 100) ++over_filter;
    }
  }
  auto line = [](const Measured& m) {
    const std::string q = m.filter.query.empty() ? "(no filter)" : m.filter.query;
    std::printf("  %-78s %7.1f/%7.1f/%7.1f %7.1f%s\n", q.substr(0, 78).c_str(), m.first.min,
                m.first.median, m.first.max, m.again, m.failed ? "  FAILED" : "");
  };
  std::vector<const Measured*> order;
  for (const auto& m : measured) order.push_back(&m);
  std::sort(order.begin(), order.end(),
            [](const Measured* a, const Measured* b) { return a->first.median > b->first.median; });
  // Filters and searches apart: their goals differ.
  for (const bool search : {false, true}) {
    std::printf("  the %s slowest %s:\n", search ? "10" : "25",
                search ? "with a search" : "filter combinations");
    size_t shown = 0;
    for (const Measured* m : order) {
      if (m->filter.search != search) continue;
      if (shown++ == (search ? 10u : 25u)) break;
      line(*m);
    }
  }
  std::printf("  the filters alone and the named cases:\n");
  for (const auto& m : measured)
    if (std::string(m.filter.name) != "" && std::string(m.filter.name) != "two letters") line(m);
  // The two-letter searches alone and with one or two filters: goal 300 ms for every one.
  {
    std::vector<double> medians, maxima;
    size_t over = 0;
    for (const auto& m : measured) {
      if (std::string(m.filter.name) != "two letters") continue;
      medians.push_back(m.first.median);
      maxima.push_back(m.first.max);
      if (m.first.max > 300) ++over;
    }
    if (!medians.empty()) {
      const Spread med = Of(medians), top = Of(maxima);
      std::printf(
          "  %zu two-letter searches (alone, with one or two filters): median of rounds "
          "min/median/max %.1f/%.1f/%.1f ms, slowest round %.1f ms, %zu over 300 ms in some round "
          "(goal: none); the slowest:\n",
          medians.size(), med.min, med.median, med.max, top.max, over);
      size_t shown = 0;
      for (const Measured* m : order) {
        if (std::string(m->filter.name) != "two letters") continue;
        if (shown++ == 10) break;
        line(*m);
      }
    }
  }
  std::printf(
      "  %zu filter combinations: slowest first request %.1f ms (median of the rounds), %zu over "
      "100 ms (goal: none); %zu with a search: slowest %.1f ms, %zu over 1000 ms (goal: none)\n",
      filters, worst_filter, over_filter, searches, worst_search, over_search);
  if (const char* all = std::getenv("JOURNAL_BENCH_ALL"); all != nullptr && *all == '1') {
    std::printf("  every combination:\n");
    for (const auto& m : measured) line(m);
  }
  bench::PrintLoad("at the end");
  (void)server.Shutdown(Clock::now() + std::chrono::seconds(2));
  serving.join();
  std::shared_ptr<db::Store> last;
  {
    MutexLock lock(current.mu);
    current.server.reset();
    current.handler = nullptr;
    last = std::move(current.store);
  }
  if (last && last != store) last->Close();
  store->Close();
  operators.reset();
  (*operators_db)->Close();
  return 0;
}
