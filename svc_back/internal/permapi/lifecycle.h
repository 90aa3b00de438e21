// Retention housekeeping of the permissions store: the settings of the two purges (expired passes,
// stale persons) kept in `perm_meta` under "lifecycle_settings", and the lenient time parsing the
// purge applies to stored times. The run itself belongs to the Server (it journals and announces).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::permapi {

using json::Json;

// The longest retention a days setting takes (about a hundred years); a request above it is
// refused and a stored value above it reads as it.
inline constexpr int64_t kMaxLifecycleDays = 36500;

struct LifecycleSettings {
  bool purge_expired_passes_enabled = false;
  int64_t purge_expired_passes_after_days = 30;
  bool purge_stale_persons_enabled = false;
  int64_t purge_stale_persons_after_days = 180;
  Json ToJson() const;
  friend bool operator==(const LifecycleSettings&, const LifecycleSettings&) = default;
};

// What one run removed: the expired passes, then the passes of each purged person.
struct LifecyclePurgeStats {
  int64_t passes_purged = 0;
  int64_t persons_purged = 0;
  int64_t identifiers_purged = 0;
  std::vector<int64_t> removed_pass_ids;
  std::vector<int64_t> removed_person_ids;
};

// The stored settings over the defaults: no row or text that is not JSON gives the defaults, a
// days value below 1 its default and one above kMaxLifecycleDays the bound. A failed read returns
// the error.
Result<LifecycleSettings> LoadLifecycleSettings(db::Store& db);
Status SaveLifecycleSettings(db::Store& db, const LifecycleSettings& s);

// A stored time: SQLite's "YYYY-MM-DD hh:mm:ss" (UTC), RFC 3339 with "Z" or an offset, or a bare
// date (midnight UTC); a fraction of a second is accepted. Anything else, or blank: none.
std::optional<std::chrono::system_clock::time_point> LifecycleParseTime(std::string_view text);

}  // namespace acs::permapi
