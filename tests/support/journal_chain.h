// The hash chain of a journal store file, recomputed from the stored columns and references.
#pragma once

#include <cstddef>
#include <string>

#include "common/status/status.h"

namespace acs::testing {

// Opens the store at `db_path` (the program must have stopped or be idle), checks the genesis hash
// of the chain header and every row's hash against the row before it. Returns the number of rows
// checked, or the first mismatch ("event 12 access.granted: row_hash ... want ...").
Result<size_t> VerifyJournalChain(const std::string& db_path);

}  // namespace acs::testing
