// The request conventions the handlers of this API share.
#pragma once

#include <string>

#include "common/json/json_fwd.h"
#include "svc_back/internal/accessruntimeapi/server.h"

namespace acs::accessruntimeapi {

// 503 "access_runtime store unavailable" when the server has no store; true when answered.
bool StoreMissing(http::ResponseWriter& w, const Server& s);
// Reads the body as JSON; 400 with the decoder's message on failure (false).
bool DecodeBody(http::ResponseWriter& w, http::Request& r, json::Json* body);
// 400 with the reader's first error (false); true when every member decoded.
bool Finish(http::ResponseWriter& w, const json::ObjectReader& rd);
// 400 `message` when `failed`; returns `failed`.
bool BadRequest(http::ResponseWriter& w, bool failed, const char* message);
// Trimmed and lower-cased.
std::string Direction(const std::string& d);

// The journal types of the records that passages queue.
inline constexpr const char* kQuotaDebitedType = "access.quota_debited";
inline constexpr const char* kIntervalClosedType = "presence.interval_closed";
// Milliseconds since the epoch now, and the time point of such a count (the epoch for 0).
int64_t NowUnixMs();
text::TimePoint FromUnixMs(int64_t ms);

}  // namespace acs::accessruntimeapi

namespace acs::accessruntimeapi {

// The current-access snapshot at `now` (labels from the two databases, each may be null).
Result<json::Json> BuildCurrentAccessSnapshot(Server& s, const std::shared_ptr<db::Store>& perm_db,
                                              const std::shared_ptr<db::Store>& hw_db,
                                              text::TimePoint now);

}  // namespace acs::accessruntimeapi
