// httpx: the journal-failure answer and the prefix stripping shared by the back end's module APIs.
//
// All functions are stateless and safe on any number of request threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/httpjson/httpjson.h"
#include "common/status/status.h"

namespace acs::httpx {

// The JSON answers and request bodies of every HTTP API (common/httpjson).
using httpjson::DecodeJSON;
using httpjson::WriteBadRequest;
using httpjson::WriteError;
using httpjson::WriteJSON;
using httpjson::WriteServerError;
using httpjson::WriteStatusError;

// Answers 500 {"error": "change stored, but its journal record failed: ..."}: the answer of a write
// whose audit record could not be appended (a closed journal), never a success; over a full disk
// 507 {"error": kAuditStorageFullText, "code": "insufficient_storage"}.
void WriteAuditFailure(http::ResponseWriter& w, const Status& st);
inline constexpr std::string_view kAuditStorageFullText =
    "Изменение сохранено, но его запись в журнал не сохранена: недостаточно места на диске "
    "контроллера";

// A handler that removes `prefix` from the front of the request path (when the path starts with
// it) and calls `next` with a copy of the request carrying the rest, or "/" when nothing is left.
// A path without the prefix is passed on unchanged. The incoming request is not changed.
http::Handler StripPrefix(std::string prefix, http::Handler next);

// One route of a FullPathRouter: `method` on the API's prefix followed by `sub` ("" or "/name").
struct FullPathRoute {
  std::string method;
  std::string sub;
  http::Handler handler;
};
// The router of an API mounted with its full path under `prefix` ("/api/hw/api/v1/tls"): each
// route also takes its path with one "/" more at its end, and every other path or method (a path
// outside the prefix included) is answered 404 {"error": "not found"}.
std::shared_ptr<const http::Mux> FullPathRouter(std::string_view prefix,
                                                std::vector<FullPathRoute> routes);

// The value of environment variable `name`, untrimmed, or `def` when it is unset or empty.
std::string EnvOrDefault(const char* name, std::string def);

}  // namespace acs::httpx
