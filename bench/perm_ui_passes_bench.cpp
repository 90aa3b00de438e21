// The pass list read model with 1k, 10k and 100k passes (one owner, one card and one PIN each,
// every pass linked to an access object and a tag): the build of the rows and the encoded reply,
// for the own controller (every row with its access objects and tags) and for a controller that
// knows one access object (the same rows, filtered links), with the peak memory of the process.
//
//   bench/bench_perm_ui_passes_bench [max_passes]   (default 100000)
// Goal: the 100k list built and encoded in well under 5 s on one core; memory linear in the passes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_conditions.h"
#include "bench/perm_bench_stores.h"
#include "common/json/json.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/permapi/uipasses.h"

namespace {

using namespace acs;
using permbench::Check;
using permbench::Clock;
using permbench::Ms;
using permbench::PeakRssMiB;

// Ten tagged doors, the first on controller 5678; per pass one owner with a card and a PIN, the
// pass linked to a door and a tag.
permapi::Store Fill(db::testing::TempStores& stores, int passes) {
  return permbench::FillPermStores(
      stores, passes,
      [](db::Store& hw) {
        for (int i = 1; i <= 10; ++i) {
          Check(hw.Exec("INSERT INTO access_objects (controller_serial, type, name, props_json) "
                        "VALUES (?, 'door', ?, '{}');",
                        {std::string(i == 1 ? "5678" : "1234"), "Door " + std::to_string(i)}),
                "access object");
          Check(hw.Exec("INSERT INTO access_object_tags (access_object_id, tag) VALUES (?, ?);",
                        {int64_t{i}, "zone" + std::to_string(i % 3)}),
                "tag");
        }
      },
      [passes](db::Tx& tx, int64_t id) -> Status {
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO persons (person_id, display_name, props_json) VALUES (?,?,?);",
                    {id, "Person " + std::to_string(passes - id), R"({"photoUrl":"/p.jpg"})"}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO identifiers (person_id, type, code) VALUES (?,'card',?);",
                    {id, std::to_string(1000000 + id)}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO identifiers (person_id, type, code) VALUES (?,'pin',?);",
                    {id, std::to_string(1000 + id)}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO passes (pass_id, person_id, valid_from, valid_to) VALUES "
                    "(?,?,'2026-01-01','2026-12-31');",
                    {id, id}));
        ACS_RETURN_IF_ERROR(
            tx.Exec("INSERT INTO pass_access_objects (pass_id, access_object_id) VALUES (?,?);",
                    {id, int64_t{1 + id % 10}}));
        return tx.Exec("INSERT INTO pass_tags (pass_id, tag) VALUES (?,?);",
                       {id, "zone" + std::to_string(id % 3)});
      });
}

// Builds and encodes the list of `serial`; prints one line.
void Measure(const permapi::Store& s, int n, const char* serial) {
  auto t = Clock::now();
  auto rows = permapi::BuildUIPasses(s, serial, std::chrono::system_clock::now());
  Check(rows.status(), "build");
  const double build = Ms(t);
  t = Clock::now();
  json::Json a = json::Json::array();
  for (const auto& r : *rows) a.push_back(r.ToJson());
  const std::string body = json::Write(a);
  const double encode = Ms(t);
  std::printf("%10d %8s %10zu %12.1f %12.1f %10.1f %14ld\n", n, serial, rows->size(), build, encode,
              static_cast<double>(body.size()) / (1024.0 * 1024.0), PeakRssMiB());
}

}  // namespace

int main(int argc, char** argv) {
  const int max = argc > 1 ? std::atoi(argv[1]) : 100000;
  acs::bench::PrintConditions("1k, 10k and 100k passes up to " + std::to_string(max));
  std::printf("%10s %8s %10s %12s %12s %10s %14s\n", "passes", "serial", "rows", "build_ms",
              "encode_ms", "body_MiB", "peak_rss_MiB");
  for (int n : {1000, 10000, 100000}) {
    if (n > max) break;
    db::testing::TempStores stores("perm_ui_passes_bench");
    permapi::Store s = Fill(stores, n);
    Measure(s, n, "1234");
    Measure(s, n, "5678");
  }
  acs::bench::PrintLoad("at the end");
  return 0;
}
