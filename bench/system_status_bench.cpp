// The attention reply of the system status API for a large site: 1,000 doors (access objects, each
// bound to two of 2,000 devices on 16 lines, every device with a retained state), 100,000 persons
// with a pass and a card each, and 1,000,000 journal events. Prints the time of the first reply
// (every domain read from the stores), of a cached reply (median of many), and, in the same run, a
// bare store read for comparison: one COUNT over the passes table.
//
// Goals: first reply under 200 ms, cached reply under 1 ms.
//
// Usage: bench_system_status_bench [cached repetitions, default 2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/mqtt/envelope.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/systemapi/internal.h"
#include "svc_back/internal/systemapi/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using acs::db::Store;

// Fills three temporary stores with a generated site, builds the API server over them in this
// process and times its attention handler by direct calls, with no socket between. Control runs in
// one pass: fill the stores, feed device states into the server's snapshot, take the first reply,
// repeat it, then time a bare count and each domain's build function. The order matters, because
// the first reply has to be timed before anything else has asked the server for one. A failed fill
// ends the process, so no times are printed for a partial site.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

void Must(const acs::Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
    std::exit(1);
  }
}

// Runs `sql` once per row number in [0, n) inside one transaction.
void Fill(Store& s, const std::string& sql, int64_t n,
          const std::function<std::vector<acs::db::Value>(int64_t)>& args) {
  // One transaction for the whole fill spares a commit per row, which counts at a million rows.
  // The first failed row ends the loop, and Must then prints the statement with the error.
  Must(s.WithTx([&](acs::db::Tx& tx) -> acs::Status {
    for (int64_t i = 0; i < n; ++i) ACS_RETURN_IF_ERROR(tx.Exec(sql, args(i)));
    return acs::Status::Ok();
  }),
       sql.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::printf("load before: %s; %u hardware threads\n", LoadAverage().c_str(),
              std::thread::hardware_concurrency());
  acs::db::testing::TempStores stores("system_status_bench");
  auto hw = stores.Open("config"), perm = stores.Open("permissions"),
       journal = stores.Open("journals");
  if (!hw.ok() || !perm.ok() || !journal.ok()) {
    std::fprintf(stderr, "stores did not open\n");
    return 1;
  }
  const std::string serial = "3905";
  const auto t_fill = Clock::now();
  Fill(**hw, "INSERT INTO lines(controller_serial, line_no, enabled) VALUES(?, ?, 1)", 16,
       [&](int64_t i) {
         // Lines are numbered 1 to 16; the device rows and the snapshot topics below compute their
         // line numbers to match.
         return std::vector<acs::db::Value>{serial, i + 1};
       });
  Fill(**hw,
       "INSERT INTO devices(device_id, controller_serial, line_no, osdp_addr, enabled, state) "
       "VALUES(?, ?, ?, ?, 1, 'online')",
       2000, [&](int64_t i) {
         return std::vector<acs::db::Value>{i + 1, serial, i % 16 + 1, i / 16};
       });
  Fill(**hw,
       "INSERT INTO access_objects(access_object_id, controller_serial, type, name, enabled) "
       "VALUES(?, ?, 'door_kind', ?, 1)",
       1000, [&](int64_t i) {
         return std::vector<acs::db::Value>{i + 1, serial, "Дверь " + std::to_string(i + 1)};
       });
  Fill(**hw, "INSERT INTO component_bindings VALUES(?, 'reader', 1, ?, ?)", 2000, [&](int64_t i) {
    // The statement names no columns, so these values depend on the table's column order. Rows 0
    // and 1 both give object 1, with last values 1 and 2; row 1999 gives device 2000, object 1000
    // and 2.
    return std::vector<acs::db::Value>{i + 1, i / 2 + 1, i % 2 + 1};
  });
  Fill(**perm, "INSERT INTO persons(person_id, display_name, state) VALUES(?, ?, ?)", 100000,
       [&](int64_t i) {
         // One person in 500 is suspended, which makes 200 of the 100,000, beginning with person
         // 1.
         return std::vector<acs::db::Value>{i + 1, "Персона " + std::to_string(i + 1),
                                            std::string(i % 500 ? "active" : "suspended")};
       });
  Fill(**perm,
       "INSERT INTO passes(person_id, state, valid_from, valid_to) VALUES(?, 'active', "
       "'2026-01-01', ?)",
       100000, [&](int64_t i) {
         char d[16];
         // The day stops at 28 so that it exists in every month: row 27 gives 2027-04-28. The text
         // takes 10 characters and a terminator, which fits the buffer.
         std::snprintf(d, sizeof d, "2027-%02d-%02d", static_cast<int>(i % 12 + 1),
                       static_cast<int>(i % 28 + 1));
         return std::vector<acs::db::Value>{i + 1, std::string(d)};
       });
  Fill(**perm,
       "INSERT INTO identifiers(person_id, state, type, code) VALUES(?, 'active', 'card', ?)",
       100000, [&](int64_t i) {
         return std::vector<acs::db::Value>{i + 1, "c" + std::to_string(i + 1)};
       });
  Fill(**journal,
       "INSERT INTO journal_events(ts_ms, controller_serial, category, domain, type_code, "
       "severity, result) "
       "VALUES(?, ?, 'access', 'access_objects', ?, 'info', ?)",
       1000000, [&](int64_t i) {
         // Every tenth event is a denial, 100,000 in all, and the flag sets both the type code and
         // the result so that they agree. Events lie one second apart, so the journal spans about
         // 11.6 days.
         const bool denied = i % 10 == 0;
         return std::vector<acs::db::Value>{
             1'700'000'000'000 + i * 1000, serial,
             std::string(denied ? "access.denied" : "access.granted"),
             std::string(denied ? "denied" : "granted")};
       });
  std::printf("site filled in %.0f ms\n", Ms(Clock::now() - t_fill));

  acs::systemapi::Options o;
  o.controller_serial = serial;
  o.hw_db = *hw;
  o.perm_db = *perm;
  o.journal_db = *journal;
  o.config_db_path = stores.Path("config");
  o.read_timeout = std::chrono::seconds(60);
  acs::systemapi::Server server(o);
  for (int i = 1; i <= 2000; ++i) {
    acs::json::Json p = {
        {"deviceId", i}, {"lineNo", (i - 1) % 16 + 1}, {"comm", i % 100 ? "online" : "offline"}};
    // The state is handed straight to the snapshot in the form of a topic and an envelope, so the
    // benchmark needs no broker.
    server.snapshot().OnLineState("FEMO/state/3905/line/effective/" +
                                      std::to_string((i - 1) % 16 + 1) + "/dev/" +
                                      std::to_string(i),
                                  acs::mqtt::BackendEnvelope(serial, p));
  }
  acs::http::Handler h = server.Handler();
  // Each call builds a new recorder and request, and that small cost is part of every figure, the
  // cached ones included.
  auto get = [&] {
    acs::testing::ResponseRecorder rec;
    acs::http::Request req = acs::testing::NewRequest("GET", "/api/v1/attention");
    h(rec, req);
    return rec.body().size();
  };

  const auto t_first = Clock::now();
  const size_t bytes = get();
  const double first = Ms(Clock::now() - t_first);
  std::vector<double> cached;
  for (int i = 0; i < reps; ++i) {
    const auto t = Clock::now();
    get();
    cached.push_back(Ms(Clock::now() - t));
  }
  std::sort(cached.begin(), cached.end());
  std::vector<double> bare;
  for (int i = 0; i < 20; ++i) {
    const auto t = Clock::now();
    // All passes were filled as active, so the count goes over the full 100,000 rows, in the same
    // store the server reads.
    auto row = (*perm)->QueryRow("SELECT COUNT(*) FROM passes WHERE state = 'active'");
    if (!row.ok()) return 1;
    bare.push_back(Ms(Clock::now() - t));
  }
  std::sort(bare.begin(), bare.end());
  std::printf("attention reply: first %.1f ms (goal < 200 ms), %zu bytes\n", first, bytes);
  // Both figures are picked by index from the sorted times: with 2000 repetitions, the median is
  // element 1000 and p99 is element 1980.
  std::printf("attention reply cached: median %.3f ms, p99 %.3f ms over %d (goal < 1 ms)\n",
              cached[cached.size() / 2], cached[cached.size() * 99 / 100], reps);
  std::printf("bare store read (COUNT over 100,000 passes): median %.2f ms\n",
              bare[bare.size() / 2]);
  // Each domain alone, read the way one computation reads it.
  acs::systemapi::ProbeDeps deps;
  deps.now = std::chrono::system_clock::now();
  deps.controller_serial = serial;
  deps.hw_db = *hw;
  deps.perm_db = *perm;
  deps.journal_db = *journal;
  // This is a new, empty snapshot and not the one filled for the server, so these times don't
  // include work on the 2000 device states.
  deps.snapshot = std::make_shared<acs::systemapi::StateSnapshot>();
  deps.mqtt_available = true;
  deps.thresholds = acs::systemapi::DefaultThresholds();
  for (const acs::systemapi::DomainSpec& d : acs::systemapi::Domains()) {
    const auto t = Clock::now();
    // The build function is called directly and its result dropped; only the time counts.
    d.build(deps);
    std::printf("  domain %-14s %.1f ms\n", d.id, Ms(Clock::now() - t));
  }
  std::printf("load after: %s\n", LoadAverage().c_str());
  return 0;
}
