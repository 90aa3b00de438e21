// The hash chain of a journal store file, recomputed from the stored columns and references.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::testing {

// Opens the store at `db_path` (the program must have stopped or be idle), checks the genesis hash
// of the chain header and every row's hash against the row before it. Returns the number of rows
// checked, or the first mismatch ("event 12 access.granted: row_hash ... want ...").
Result<size_t> VerifyJournalChain(const std::string& db_path);

// The type codes of every row of a stopped program's journal, oldest first.
Result<std::vector<std::string>> JournalTypeCodes(const std::string& db_path);

// The own ids of the messages a stopped program's journal has stored (an access event's
// "eventId"), in no particular order.
Result<std::vector<std::string>> JournalIngestIds(const std::string& db_path);

// Appends one row with its references to a stopped program's journal, chained to the newest row
// the way the program chains (row hash version 1); a blank controller serial takes the newest
// row's. Returns the new event id.
Result<int64_t> AppendChainedRow(const std::string& db_path, journalintegrity::Row row);

}  // namespace acs::testing
