// httpx: the JSON reply helpers and the prefix stripping shared by the back end's module APIs.
//
// All functions are stateless and safe on any number of request threads at once.
#pragma once

#include <string>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::httpx {

// Answers `status` with `value` as JSON: Content-Type "application/json; charset=utf-8" (replacing
// any earlier one), then the wire JSON text and one line feed. The value is encoded completely
// before anything is written; a value that cannot be encoded (NaN, infinity) leaves the status
// with an empty body.
void WriteJSON(http::ResponseWriter& w, int status, const json::Json& value);

// Answers `status` with {"error": message}.
void WriteError(http::ResponseWriter& w, int status, const std::string& message);

// Answers 500 {"error": "change stored, but its journal record failed: ..."}: the answer of a write
// whose audit record could not be appended (a full disk, a closed journal), never a success.
void WriteAuditFailure(http::ResponseWriter& w, const Status& st);

// Reads the first JSON value of the request body into `out`; text after it is neither read nor
// checked. An empty body fails with "EOF"; a body larger than 8 MiB with
// kResourceExhausted. Member checking (unknown members, types) is the caller's ObjectReader's.
Status DecodeJSON(http::Request& r, json::Json* out);

// A handler that removes `prefix` from the front of the request path (when the path starts with
// it) and calls `next` with a copy of the request carrying the rest, or "/" when nothing is left.
// A path without the prefix is passed on unchanged. The incoming request is not changed.
http::Handler StripPrefix(std::string prefix, http::Handler next);

// The value of environment variable `name`, untrimmed, or `def` when it is unset or empty.
std::string EnvOrDefault(const char* name, std::string def);

}  // namespace acs::httpx
