// JSON answers and request bodies of the hardware API handlers.
#pragma once

#include <string_view>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json.h"
#include "common/status/status.h"

namespace acs::hwapi {

// Content type "application/json; charset=utf-8"; body = wire JSON + "\n".
void WriteJSON(http::ResponseWriter& w, int status, const json::Json& body);
// {"error": message}
void WriteError(http::ResponseWriter& w, int status, std::string_view message);
void MethodNotAllowed(http::ResponseWriter& w);
// Reads the body and parses its first JSON value ("unexpected end of JSON input" when empty).
Result<json::Json> DecodeBody(http::Request& r);
// Answers a store status: kInvalidArgument 400, kNotFound 404, else 500.
int HttpStatusFor(const Status& s);

}  // namespace acs::hwapi
