// Helpers shared by the permission benchmarks: checks that end the program on a failure, wall time
// and peak memory, and the migrated permissions and configuration stores they fill.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permbench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

inline long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

inline void Check(const Status& st, const char* what) {
  if (st.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, st.message().c_str());
  std::exit(1);
}

// The permissions store `perm` and configuration store `hw`, with the built-in access-object
// types: `config` adds the rows of the configuration store, then `row` writes the permission rows
// of number 1 to `rows` in one transaction. Any failure ends the program.
inline permapi::Store FillPermStoresAt(std::shared_ptr<db::Store> perm,
                                       std::shared_ptr<db::Store> hw, int rows,
                                       const std::function<void(db::Store& hw)>& config,
                                       const std::function<Status(db::Tx& tx, int64_t n)>& row) {
  Check(hwapi::accessobjects::EnsureAccessObjectTypes(*hw), "types");
  config(*hw);
  Check(perm->WithTx([&](db::Tx& tx) -> Status {
    for (int64_t n = 1; n <= rows; ++n) ACS_RETURN_IF_ERROR(row(tx, n));
    return Status::Ok();
  }),
        "fill");
  permapi::Store s;
  s.db = std::move(perm);
  s.hw = std::move(hw);
  return s;
}

// The same in the stores opened in `stores` (fresh ones).
inline permapi::Store FillPermStores(db::testing::TempStores& stores, int rows,
                                     const std::function<void(db::Store& hw)>& config,
                                     const std::function<Status(db::Tx& tx, int64_t n)>& row) {
  auto perm = stores.Open("permissions");
  auto hw = stores.Open("config");
  Check(perm.status(), "permissions store");
  Check(hw.status(), "config store");
  return FillPermStoresAt(*perm, *hw, rows, config, row);
}

}  // namespace acs::permbench
