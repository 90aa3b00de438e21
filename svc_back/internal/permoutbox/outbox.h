// The permissions store's side of the access runtime's outbox: the reconcilers that apply a
// runtime entry (a person condition set or cleared, a pass counter debited) to the permissions
// store, idempotent by operation id, and the start-up loaders that hand the lasting state back to
// the access runtime. A package of its own below the two APIs that share it: the access-runtime
// API drains its outbox through it, and the permissions API's store tests check it. None raises
// the permission version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::permoutbox {

// A payload that does not decode can never succeed: its error is kInvalidArgument, and the drain
// parks such an entry after kOutboxMaxDecodeAttempts attempts instead of retrying it for ever.
inline constexpr int kOutboxMaxDecodeAttempts = 5;
bool ShouldParkOutboxEntry(int attempts, const Status& last_error);
struct ReconcileResult {
  bool handled = false;
  Status error;
};
ReconcileResult ReconcileConditionOutbox(db::Store* db, const std::string& op_id,
                                         const std::string& kind, const std::string& payload);
ReconcileResult ReconcileQuotaOutbox(db::Store* db, const std::string& op_id,
                                     const std::string& kind, const std::string& payload);
struct PersonConditionRow {
  int64_t person_id = 0;
  std::string condition_name, value, expires_at, op_id;
};
Result<std::vector<PersonConditionRow>> LoadAllPersonConditions(db::Store* db);
struct PassCounterRow {
  int64_t pass_id = 0;
  std::string counter_code;
  int64_t remaining_uses = 0;
};
Result<std::vector<PassCounterRow>> LoadAllPassCounters(db::Store* db);

}  // namespace acs::permoutbox
