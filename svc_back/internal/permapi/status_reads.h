// Reads of the permissions store for the system status dashboard: counts of passes, persons and
// cards by local calendar dates the caller gives (YYYY-MM-DD texts, compared by the store on the
// date part of the stored text), and short lists of the passes, persons and cards behind them.
// Every condition and order is a constant of this package; only dates and limits are bound.
//
// Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::permapi {

// Which passes a status list or count takes; `today` and `until` are the two dates.
enum class StatusPasses {
  kValidToday,    // active, started by today, not ended before today
  kNotStarted,    // active, starting after today
  kExpired,       // active, ended before today (newest end first)
  kSuspended,     // suspended, whatever the dates
  kEndingToday,   // active, ending today
  kEndingSoon,    // active, ending after today and by `until` (soonest first)
  kEndingWithin,  // active, started by today, ending from today to `until` (soonest first)
};

struct StatusPassCounts {
  int64_t valid_today = 0, not_started = 0, expired = 0, suspended = 0, ending_today = 0,
          ending_soon = 0;
};
// The six counts of the dashboard in one pass over the passes.
Result<StatusPassCounts> CountStatusPasses(db::Store& db, const std::string& today,
                                           const std::string& until);
Result<int64_t> CountStatusPasses(db::Store& db, StatusPasses which, const std::string& today,
                                  const std::string& until);

struct StatusPassRow {
  int64_t pass_id = 0, person_id = 0;
  std::string person_name;  // empty when the person is missing or has no name
  std::string number, valid_to;
};
// The passes of `which`, ordered as noted there and then by the owner's name; limit 0: all.
Result<std::vector<StatusPassRow>> ListStatusPasses(db::Store& db, StatusPasses which,
                                                    const std::string& today,
                                                    const std::string& until, int limit = 0);

struct StatusPersonCounts {
  int64_t persons = 0, with_access = 0, blocked = 0;
  int64_t cards = 0, free_cards = 0, overdue_cards = 0, blocked_or_lost_cards = 0;
};
Result<StatusPersonCounts> CountStatusPersons(db::Store& db, const std::string& today);
// (person id, display name) of the suspended persons, by name.
Result<std::vector<std::pair<int64_t, std::string>>> ListSuspendedPersons(db::Store& db);

struct StatusCardRow {
  int64_t id = 0;
  std::string code;
  int64_t person_id = 0;  // 0 without an owner
  std::string valid_to, state;
};
// Active cards ended before today (`overdue`), or blocked and lost cards; by code.
Result<std::vector<StatusCardRow>> ListStatusCards(db::Store& db, bool overdue,
                                                   const std::string& today);

}  // namespace acs::permapi
