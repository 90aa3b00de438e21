// Helpers shared by the store's source files.
#pragma once

#include <string>

#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/db/db.h"

namespace acs::accessruntime {

// NULL when the text is blank after trimming, else the text untrimmed; NULL for 0.
inline db::Value NullIfBlank(const std::string& s) {
  return text::TrimSpace(s).empty() ? db::Value(nullptr) : db::Value(s);
}
inline db::Value NullIfZero(int64_t v) { return v == 0 ? db::Value(nullptr) : db::Value(v); }

// Whether a person is inside a perimeter (perimeter name, person id), and inside a presence zone
// (zone name, person id).
inline constexpr const char* kInsidePerimeterSql =
    "SELECT 1 FROM apb_zone_occupancy WHERE perimeter_name=? AND person_id=?;";
inline constexpr const char* kInPresenceZoneSql =
    "SELECT 1 FROM presence_interval WHERE zone_name=? AND person_id=?;";

// Applies an appended event to the state tables (inside the append transaction).
Status ApplyProjection(db::Tx& tx, const Event& ev);
// Queues a debit or condition change for the permissions store (inside the append transaction).
Status EnqueueOutbox(db::Tx& tx, const Event& ev);
// Queues `note`, the journal record of `ev`, in the outbox under ev's op id with ":journal".
Status EnqueueJournal(db::Tx& tx, const Event& ev, const JournalNote& note);

}  // namespace acs::accessruntime
