/*
 * Turns request bodies and paths into values, and statuses and device answers into what a handler
 * replies with. PathSegments builds on SplitAt, while ResultOK and ResultError read two members of
 * the same device answer. Nothing here keeps state between calls.
 */
#include "svc_back/internal/hwapi/reply.h"

#include "common/text/text.h"

namespace acs::hwapi {

void MethodNotAllowed(http::ResponseWriter& w) { WriteError(w, 405, "method not allowed"); }

Result<json::Json> DecodeBody(http::Request& r) {
  json::Json body;
  ACS_RETURN_IF_ERROR(httpx::DecodeJSON(r, &body));
  return body;
}

Status OptObjectMember(json::ObjectReader& rd, const char* key, std::optional<json::Json>* out) {
  json::Json v;
  bool present = false;
  rd.Raw(key, &v, &present);
  // `out` is not reset here, so a value already in it would survive an absent or null member; pass
  // an empty optional.
  if (!present || v.is_null()) return Status::Ok();
  if (!v.is_object()) {
    return InvalidArgumentError(std::string("json: cannot decode ") + v.type_name() +
                                " into field \"" + key + "\" of type object");
  }
  *out = std::move(v);
  return Status::Ok();
}

std::vector<std::string> SplitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  // Each round cuts one part, so the list never comes back empty: "a//b" gives "a", "" and "b",
  // and "a/" gives "a" and "".
  while (true) {
    size_t i = s.find(sep, pos);
    out.emplace_back(s.substr(pos, i == std::string_view::npos ? std::string_view::npos : i - pos));
    if (i == std::string_view::npos) return out;
    pos = i + 1;
  }
}

// A path of slashes alone trims to nothing and gives one empty segment, not an empty list.
std::vector<std::string> PathSegments(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return SplitAt(rest, '/');
}

int HttpStatusFor(const Status& s) {
  switch (s.code()) {
    case StatusCode::kInvalidArgument: return 400;
    case StatusCode::kNotFound: return 404;
    default: return 500;
  }
}

bool ResultOK(const json::Json& result) {
  auto it = result.find("status");
  return it != result.end() && it->is_string() && text::TrimSpace(it->get<std::string>()) == "ok";
}

std::string ResultError(const json::Json& result, std::string_view fallback) {
  auto it = result.find("error");
  std::string e =
      it != result.end() && it->is_string() ? text::TrimSpace(it->get<std::string>()) : "";
  return e.empty() ? std::string(fallback) : e;
}

}  // namespace acs::hwapi
