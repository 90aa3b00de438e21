// JSON answers, request bodies and request paths of the hardware API handlers. The writers are the
// back end's shared ones (httpx); this header only adds the hardware API's own error conventions.
// Stateless, safe on any number of request threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::hwapi {

// Content type "application/json; charset=utf-8"; body = wire JSON + "\n".
using httpx::WriteJSON;
// {"error": message}
using httpx::WriteError;
// 400 and 500 {"error": status message} whatever the code (common/httpjson).
using httpx::WriteBadRequest;
using httpx::WriteServerError;
// 405 {"error": "method not allowed"}
void MethodNotAllowed(http::ResponseWriter& w);
// 500 {"error": "change stored, but its journal record failed: ..."}.
using httpx::WriteAuditFailure;
// Reads the body and parses its first JSON value ("EOF" when empty).
Result<json::Json> DecodeBody(http::Request& r);
// Reads the body and decodes it with `decode` (a strict record reader); any failure is the
// caller's 400.
template <typename Decode>
auto DecodeBodyAs(http::Request& r, Decode decode)
    -> decltype(decode(std::declval<const json::Json&>())) {
  ACS_ASSIGN_OR_RETURN(json::Json body, DecodeBody(r));
  return decode(body);
}
// An optional object member of a body: absent or null leaves `out` unset, another type fails with
// `json: cannot decode <type> into field "<key>" of type object`. Errors of `rd` itself stay in rd.
Status OptObjectMember(json::ObjectReader& rd, const char* key, std::optional<json::Json>* out);

// A device's answer to a command: it succeeded when its "status", trimmed, is exactly "ok"; its
// refusal is its "error" text, trimmed, else `fallback`.
bool ResultOK(const json::Json& result);
std::string ResultError(const json::Json& result, std::string_view fallback);
// `s` cut at every `sep` (an empty text gives one empty part).
std::vector<std::string> SplitAt(std::string_view s, char sep);
// The segments of the rest of a path below a route prefix: leading and trailing "/" removed, then
// cut at every "/".
std::vector<std::string> PathSegments(std::string_view rest);
// Answers a store status: kInvalidArgument 400, kNotFound 404, else 500.
int HttpStatusFor(const Status& s);

}  // namespace acs::hwapi
