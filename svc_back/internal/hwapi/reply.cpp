#include "svc_back/internal/hwapi/reply.h"

namespace acs::hwapi {

void WriteJSON(http::ResponseWriter& w, int status, const json::Json& body) {
  w.headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  std::string out = json::Write(body);
  out.push_back('\n');
  w.Write(out);
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  json::Json body = json::Json::object();
  body["error"] = std::string(message);
  WriteJSON(w, status, body);
}

void MethodNotAllowed(http::ResponseWriter& w) { WriteError(w, 405, "method not allowed"); }

Result<json::Json> DecodeBody(http::Request& r) {
  ACS_ASSIGN_OR_RETURN(std::string body, r.ReadBody());
  return json::ParseFirst(body);
}

int HttpStatusFor(const Status& s) {
  switch (s.code()) {
    case StatusCode::kInvalidArgument:
      return 400;
    case StatusCode::kNotFound:
      return 404;
    default:
      return 500;
  }
}

}  // namespace acs::hwapi
