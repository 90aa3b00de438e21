// httpjson: JSON answers and JSON request bodies of every HTTP API of the system.
//
// All functions are stateless and safe on any number of request threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/http/mux.h"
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

// The one table from a status to its HTTP status: kOk 200, kInvalidArgument 400, kUnauthenticated
// 401, kPermissionDenied 403, kNotFound 404, kAlreadyExists and kFailedPrecondition 409, any other
// code 500 (the server's failure: a store, a peer, a broken invariant).
int HttpStatusFor(const Status& st);
// Answers a failed `st` with HttpStatusFor(st) and {"error": message} (as WriteError: a server
// error over a full disk is 507).
void WriteStatusError(http::ResponseWriter& w, const Status& st);
// The answers whose status the failed step fixes, whatever the code: a request the handler cannot
// read (its body, a query or path value) is the caller's 400; a failed store, peer or file the
// server's 500 (507 over a full disk). Both carry {"error": message}.
void WriteBadRequest(http::ResponseWriter& w, const Status& st);
void WriteServerError(http::ResponseWriter& w, const Status& st);

// A handler answering `status` {"error": message}: the refusal of a path parameter
// (http::ParamType) or the router's method-not-allowed answer.
http::Handler ErrorAnswer(int status, std::string message);
// 405 {"error": "method not allowed"}: the method-not-allowed answer of every JSON API.
http::Handler MethodNotAllowedAnswer();
// A decimal path parameter (http::Int64Param) refused with 400 {"error": invalid}.
http::ParamType Int64Param(std::string invalid);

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
