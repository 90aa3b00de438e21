// Configuration slices of the field services: the OSDP slice of one line (or GATEWAY pair) and
// the behaviour slice of a controller's access objects. Reads without a transaction.
#pragma once

#include <string>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

// Errors: kNotFound "lineNo=%d not found", kFailedPrecondition for pair shape errors, store errors.
Result<Json> BuildOsdpConfigSlice(db::Store& db, const std::string& serial, int64_t line_no);
Result<Json> BuildBehaviorConfigSlice(db::Store& db, const std::string& serial);

}  // namespace acs::hwapi
