/*
 * Writes JSON answers to HTTP requests, maps Status codes to HTTP ones and wraps handlers with
 * common checks. The error writers and ErrorAnswer() handlers all end in WriteError(), which
 * passes through WriteJSON() and EncodeJSON() to WriteEncodedJSON(), so error bodies share one
 * shape: an object with "error" and sometimes "code".
 */
#include "common/httpjson/httpjson.h"

#include <string>

#include "common/json/json.h"

namespace acs::httpjson {

Result<std::string> EncodeJSON(const json::Json& value) {
  ACS_ASSIGN_OR_RETURN(std::string text, json::TryWrite(value));
  text.push_back('\n');
  return text;
}

void WriteEncodedJSON(http::ResponseWriter& w, int status, std::string_view encoded) {
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  if (!encoded.empty()) w.Write(encoded);
}

// If encoding fails, the status and content type still go out, with an empty body.
void WriteJSON(http::ResponseWriter& w, int status, const json::Json& value) {
  auto text = EncodeJSON(value);
  WriteEncodedJSON(w, status, text.ok() ? std::string_view(*text) : std::string_view());
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  json::Json body = json::Json::object();
  // Only server errors are checked, so a 400 that quotes the same text stays a 400. A match
  // replaces the caller's status with 507 and the message with the fixed text.
  if (status >= 500 && IsStorageFull(message)) {
    body["error"] = std::string(kStorageFullText);
    body["code"] = std::string(kStorageFullCode);
    WriteJSON(w, 507, body);
    return;
  }
  body["error"] = std::string(message);
  WriteJSON(w, status, body);
}

int HttpStatusFor(const Status& st) {
  switch (st.code()) {
    case StatusCode::kOk: return 200;
    case StatusCode::kInvalidArgument: return 400;
    case StatusCode::kUnauthenticated: return 401;
    case StatusCode::kPermissionDenied: return 403;
    case StatusCode::kNotFound: return 404;
    case StatusCode::kAlreadyExists:
    case StatusCode::kFailedPrecondition: return 409;
    // Codes without a case, such as kDeadlineExceeded or kUnavailable, become 500.
    default: return 500;
  }
}

void WriteStatusError(http::ResponseWriter& w, const Status& st) {
  WriteError(w, HttpStatusFor(st), st.message());
}

void WriteBadRequest(http::ResponseWriter& w, const Status& st) {
  WriteError(w, 400, st.message());
}

void WriteServerError(http::ResponseWriter& w, const Status& st) {
  WriteError(w, 500, st.message());
}

http::Handler ErrorAnswer(int status, std::string message) {
  // The handler owns its message, so it can outlive the caller and answer repeatedly.
  return [status, message = std::move(message)](http::ResponseWriter& w, http::Request&) {
    WriteError(w, status, message);
  };
}

http::Handler MethodNotAllowedAnswer() { return ErrorAnswer(405, "method not allowed"); }

http::ParamType Int64Param(std::string invalid) {
  return http::Int64Param(ErrorAnswer(400, std::move(invalid)));
}

http::Handler GuardWrites(http::WriteRules rules, std::function<bool(const http::Request&)> trusted,
                          http::Handler next) {
  return [rules = std::move(rules), trusted = std::move(trusted), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
    // An empty callback means the rules apply to every request; one that returns true skips them.
    // A refusal is answered here and `next` does not run.
    if (!trusted || !trusted(r)) {
      if (auto refusal = http::CheckWriteRules(r, rules))
        return WriteError(w, refusal->status, refusal->message);
    }
    next(w, r);
  };
}

Status DecodeJSON(http::Request& r, json::Json* out, size_t limit) {
  ACS_ASSIGN_OR_RETURN(std::string body, r.ReadBody(limit));
  ACS_ASSIGN_OR_RETURN(*out, json::ParseBody(body));
  return Status::Ok();
}

}  // namespace acs::httpjson
