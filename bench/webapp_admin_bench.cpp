// Browser benchmark of the administration pages of the operators' web application in Debian's
// headless chromium against the real tolm-server on loopback:
//   - the persons list at 100k persons: the list's answer as the browser reads it (its first part
//     and the whole), the page opened to its first rows (goal: within 1 s) and to its count (the
//     whole list in), the opening traced (goal: no task of the page over 50 ms of its own thread
//     time), and a search by name and by a custom field typed or asked for until its answer shows
//     (goal: within 300 ms);
//   - the bulk import of 10k rows from a file: the whole import, how often its progress moved, and
//     the longest task of the page while it ran (goal: the page stays responsive, no task over
//     100 ms).
// The browser side is bench/webapp_admin_bench.mjs, which also fills the installation with its
// persons through the import API (timed as well). Spreads are printed as min / median /
// max.
//
//   bench_webapp_admin_bench [persons=100000] [import_rows=10000] [samples=20]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_conditions.h"
#include "common/testing/build_paths.h"
#include "common/testing/mosquitto_broker.h"
#include "tests/support/browser_script.h"
#include "tests/support/server_process.h"

using namespace acs;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "webapp_admin_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int persons = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int samples = argc > 3 ? std::atoi(argv[3]) : 20;
  if (std::string missing = testing::BrowserScript::Missing(); !missing.empty()) Fail(missing);
  bench::PrintConditions(std::to_string(persons) + " persons, an import of " +
                         std::to_string(rows) + " rows, " + std::to_string(samples) +
                         " searches of each kind");

  auto broker = testing::MosquittoBroker::Start();
  if (!broker.ok()) Fail("broker: " + broker.status().message());
  testing::ServerProcessOptions o;
  o.mqtt_location = (*broker)->host_port();
  auto started = testing::ServerProcess::Start(o);
  if (!started.ok()) Fail("tolm-server: " + started.status().message());
  testing::ServerProcess& server = **started;

  testing::BrowserRun run = testing::BrowserScript::Run(
      {.script = testing::SourceDir() + "/bench/webapp_admin_bench.mjs",
       .args = {"--url", server.base_url(), "--login", "admin", "--password", "908172", "--persons",
                std::to_string(persons), "--rows", std::to_string(rows), "--samples",
                std::to_string(samples)},
       .limit = std::chrono::minutes(30),
       .transcribe_requests = false});
  std::printf("%s", run.transcript.c_str());
  bench::PrintLoad("at the end");
  if (run.status != 0) {
    std::fprintf(stderr, "---- tolm-server (tail) ----\n%s\n",
                 server.ReadLog().substr(0, 4000).c_str());
    return 1;
  }
  return 0;
}
