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

void WriteJSON(http::ResponseWriter& w, int status, const json::Json& value) {
  auto text = EncodeJSON(value);
  WriteEncodedJSON(w, status, text.ok() ? std::string_view(*text) : std::string_view());
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  json::Json body = json::Json::object();
  if (status >= 500 && IsStorageFull(message)) {
    body["error"] = std::string(kStorageFullText);
    body["code"] = std::string(kStorageFullCode);
    WriteJSON(w, 507, body);
    return;
  }
  body["error"] = std::string(message);
  WriteJSON(w, status, body);
}

http::Handler GuardWrites(http::WriteRules rules, std::function<bool(const http::Request&)> trusted,
                          http::Handler next) {
  return [rules = std::move(rules), trusted = std::move(trusted), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r) {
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
