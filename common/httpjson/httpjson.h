// httpjson: JSON answers and JSON request bodies of every HTTP API of the system.
//
// All functions are stateless and safe on any number of request threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/http/site_rules.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::httpjson {

// Answers `status` with `value` as JSON: Content-Type "application/json; charset=utf-8" (replacing
// any earlier one), then the wire JSON text and one line feed. The value is encoded completely
// before any body byte is written; a value that cannot be encoded (NaN, infinity) leaves the
// status with an empty body.
void WriteJSON(http::ResponseWriter& w, int status, const json::Json& value);

// The bytes WriteJSON writes as the body for `value` (the wire JSON text and one line feed), for an
// answer encoded once and served many times; fails where WriteJSON would leave the body empty.
Result<std::string> EncodeJSON(const json::Json& value);
// Answers `status` with a body that EncodeJSON made, as WriteJSON answers: the same headers, the
// same bytes, without building or encoding the value again.
void WriteEncodedJSON(http::ResponseWriter& w, int status, std::string_view encoded);

// Answers `status` with {"error": message}. A server error (5xx) over a full disk (IsStorageFull,
// common/status) answers 507 {"error": kStorageFullText, "code": "insufficient_storage"} instead.
void WriteError(http::ResponseWriter& w, int status, std::string_view message);

// The operator's text of a write refused for want of space on the controller's disk.
inline constexpr std::string_view kStorageFullText =
    "Недостаточно места на диске контроллера: данные не сохранены";
inline constexpr std::string_view kStorageFullCode = "insufficient_storage";

// Reads the first JSON value of the request body (at most `limit` bytes) into `out`; text after it
// is neither read nor checked. An empty body fails with "EOF"; a larger body with
// kResourceExhausted. Member checking (unknown members, types) is the caller's ObjectReader's.
Status DecodeJSON(http::Request& r, json::Json* out, size_t limit = http::kDefaultBodyLimit);

// A handler that answers the first of `rules` (http::CheckWriteRules) a request breaks with its
// status and {"error": ...}, and passes the others to `next`. Requests for which `trusted` holds
// (the service token's callers) pass untouched; `trusted` may be empty.
http::Handler GuardWrites(http::WriteRules rules, std::function<bool(const http::Request&)> trusted,
                          http::Handler next);

}  // namespace acs::httpjson
