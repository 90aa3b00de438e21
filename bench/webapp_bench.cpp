// Browser benchmark of the operators' web application in Debian's headless chromium against the
// real tolm-server and a real mosquitto on loopback, with a journal of a million events:
//   - first page usable: navigation to the sign-in page, the overview with its attention list,
//     and the journal's first page of a million events (goal: within 1 s);
//   - a live event on the broker visible in the open page: an access event through the journal's
//     live stream to the live feed, and a device's link state through the combined stream to the
//     overview (goal: p99 within 250 ms);
//   - the journal list at a million events paged and scrolled: the longest task of the page
//     (goal: none over 50 ms), with the time of each page turn;
//   - the initial download: the application's files of the first page, as sent and compressed
//     (goal: under 250 KB compressed).
// The browser side is bench/webapp_bench.mjs; this program prepares the journal, runs the
// programs and publishes on the broker when the script asks. Spreads are printed as min / median
// / max, with p95 and p99 from 20 samples on.
//
//   bench_webapp_bench [journal_events=1000000] [kept_journal_file] [samples=200]
// The journal is filled by plain INSERTs in one transaction and kept (default
// <build>/bench/webapp_journal_<n>.sqlite) for later runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_conditions.h"
#include "bench/journal_bench_events.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/testing/build_paths.h"
#include "common/testing/mosquitto_broker.h"
#include "tests/support/browser_script.h"
#include "tests/support/server_process.h"

using namespace acs;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "webapp_bench: %s\n", what.c_str());
  std::exit(1);
}

// The kept journal with `n` events (filled when it has another count).
std::string PrepareJournal(int n, std::string path) {
  if (path.empty())
    path = testing::BuildRoot() + "/bench/webapp_journal_" + std::to_string(n) + ".sqlite";
  auto store = bench::OpenKeptJournal(path);
  if (!store) Fail("cannot open " + path);
  auto count = store->QueryRow("SELECT COUNT(*) FROM journal_events");
  const int64_t have = count.ok() && count->has_value() ? (*count)->Int(0) : -1;
  if (have < n) {
    auto t0 = Clock::now();
    Status fill = store->WithTx([&](db::Tx& tx) {
      for (int i = static_cast<int>(std::max<int64_t>(have, 0)); i < n; ++i)
        ACS_RETURN_IF_ERROR(bench::VariedInsert(tx, i));
      return Status::Ok();
    });
    if (!fill.ok()) Fail("fill: " + fill.message());
    std::printf("journal of %d events filled in %.1f s (%s)\n", n,
                std::chrono::duration<double>(Clock::now() - t0).count(), path.c_str());
  } else {
    std::printf("journal of %lld events kept in %s\n", static_cast<long long>(have), path.c_str());
  }
  store->Close();
  return path;
}

json::Json Body(const Result<testing::HttpReply>& r, int want, const std::string& what) {
  if (!r.ok()) Fail(what + ": " + r.status().message());
  if (r->status != want) Fail(what + ": " + std::to_string(r->status) + " " + r->body);
  auto j = json::ParseFirst(r->body);
  return j.ok() ? *j : json::Json();
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const std::string kept = argc > 2 ? argv[2] : "";
  const int samples = argc > 3 ? std::atoi(argv[3]) : 200;
  if (std::string missing = testing::BrowserScript::Missing(); !missing.empty()) Fail(missing);
  bench::PrintConditions(std::to_string(events) + " journal events, " + std::to_string(samples) +
                         " live samples per path");
  const std::string journal_path = PrepareJournal(events, kept);

  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) Fail("broker: " + broker.status().message());
  testing::ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  o.extra_args = {"-journal-db", journal_path};
  auto started = testing::ServerProcess::Start(o);
  if (!started.ok()) Fail("tolm-server: " + started.status().message());
  testing::ServerProcess& server = **started;

  const std::string serial =
      Body(server.ServiceRequest("GET", "/api/hw/api/v1/runtime/identity"), 200, "identity")
          .value("controllerSerial", "");
  // Something to show: a line with a device, and a door for the access events.
  Body(
      server.ServiceRequest(
          "POST", "/api/hw/api/v1/lines",
          R"({"lineNo":1,"lineType":"TCP","port":"tcp://127.0.0.1:9","enabled":true,"mode":"normal"})"),
      201, "line");
  Body(server.ServiceRequest(
           "POST", "/api/hw/api/v1/devices",
           R"({"deviceId":1,"lineNo":1,"osdpAddr":0,"enabled":true,"state":"configured"})"),
       201, "device");
  const int64_t door = Body(server.ServiceRequest("POST", "/api/hw/api/v1/access-objects",
                                                  R"({"type":"door","name":"Проходная"})"),
                            201, "door")
                           .value("accessObjectId", int64_t(0));

  acs::mqtt::DialOptions d;
  d.address = (*broker)->address();
  d.client_id = "webapp-bench-publisher";
  auto pub = acs::mqtt::Dial(d);
  if (!pub.ok()) Fail("mqtt: " + pub.status().message());

  testing::BrowserRun run = testing::BrowserScript::Run(
      {.script = testing::SourceDir() + "/bench/webapp_bench.mjs",
       .args = {"--url", server.base_url(), "--login", "admin", "--password", "908172", "--serial",
                serial, "--door", std::to_string(door), "--device", "1", "--samples",
                std::to_string(samples), "--events", std::to_string(events)},
       .answer = [&](const std::string& request) -> std::string {
         // "publish <topic> <payload>" or "retain <topic> <payload>"
         const bool retain = request.starts_with("retain ");
         if (!retain && !request.starts_with("publish ")) return "unknown request";
         const size_t a = request.find(' '), b = request.find(' ', a + 1);
         if (b == std::string::npos) return "bad request";
         Status st = acs::mqtt::Publish(*pub, request.substr(a + 1, b - a - 1),
                                        request.substr(b + 1), retain);
         return st.ok() ? "ok" : st.message();
       },
       .limit = std::chrono::minutes(20),
       .transcribe_requests = false});
  std::printf("%s", run.transcript.c_str());
  bench::PrintLoad("at the end");
  (*pub)->Disconnect();
  if (run.status != 0) {
    std::fprintf(stderr, "---- tolm-server (tail) ----\n%s\n",
                 server.ReadLog().substr(0, 4000).c_str());
    return 1;
  }
  return 0;
}
