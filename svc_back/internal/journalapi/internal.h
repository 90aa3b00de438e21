// Pieces shared by the handlers of the journal server (not part of the package's API).
#pragma once

#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_record.h"

namespace acs::journalapi {

// The 22 event columns of journal_events aliased e, in the order ScanJournalEvent reads them.
extern const char* const kEventColumns;
// The scalar columns of a row selected with kEventColumns first (context, changes and link changes
// at 13-15 are left to the caller).
void ScanRowColumns(const db::Row& row, journalintegrity::RowColumns* c);
JournalEvent ScanJournalEvent(const db::Row& row);
json::Json EventsToJson(const std::vector<JournalEvent>& events);

}  // namespace acs::journalapi
