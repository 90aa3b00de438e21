/*
 * Sends requests to the back end and turns its health, identity and inventory answers into
 * statuses and structs. Get, PostJSON and Health fill in a request that holds only a path, and Do
 * completes it with the base URL, the time-out and the token before passing it to http_. The two
 * fetches go through Get, judge the HTTP status and only then parse the body. Do works on its own
 * copy of the request, so concurrent calls share only members that are set at construction.
 */
#include "common/fieldsvc/backclient.h"

#include "common/fieldsvc/config.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::fieldsvc {
namespace {

constexpr int kMaxRedirects = 10;

httpclient::ClientOptions HttpOptions(std::chrono::milliseconds timeout) {
  httpclient::ClientOptions o;
  o.timeout = timeout;
  o.max_redirects = kMaxRedirects;
  return o;
}

}  // namespace

// Spaces are trimmed before slashes, since a slash followed by a space would not count as
// trailing. Paths bring their own leading "/", so one left here would be doubled.
BackClient::BackClient(std::string base_url, std::string token, std::chrono::milliseconds timeout)
    : base_url_(TrimTrailingSlashes(text::TrimSpace(base_url))),
      token_(text::TrimSpace(token)),
      timeout_(timeout),
      http_(HttpOptions(timeout)) {}

// The list is rebuilt so that exactly one token header remains, whatever letter case an earlier
// one was written in. With an empty token the request is left untouched, including such a header
// set by the caller.
void BackClient::ApplyAuth(httpclient::ClientRequest* request) const {
  if (request == nullptr || token_.empty()) return;
  httpclient::HeaderList kept;
  for (auto& h : request->headers) {
    if (text::EqualFold(h.first, httpclient::kServiceTokenHeader)) continue;
    // Moving from the old entries is fine because the whole list is replaced below.
    kept.push_back(std::move(h));
  }
  kept.emplace_back(std::string(httpclient::kServiceTokenHeader), token_);
  request->headers = std::move(kept);
}

Result<httpclient::ClientResponse> BackClient::Do(httpclient::ClientRequest request) const {
  // The url must still be a bare path here; a full URL would get the base put in front of it.
  request.url = base_url_ + request.url;
  // With the default of 5000 ms, a request asking for 0 or 9000 gets 5000, and one asking for 2000
  // keeps it.
  if (request.timeout.count() <= 0 || request.timeout > timeout_) request.timeout = timeout_;
  ApplyAuth(&request);
  return http_.Do(request);
}

Result<httpclient::ClientResponse> BackClient::Get(const std::string& path,
                                                   const CancelToken& cancel) const {
  httpclient::ClientRequest req;
  req.method = "GET";
  req.url = path;
  req.cancel = cancel;
  return Do(std::move(req));
}

Result<httpclient::ClientResponse> BackClient::PostJSON(const std::string& path, std::string body,
                                                        const CancelToken& cancel) const {
  httpclient::ClientRequest req;
  req.method = "POST";
  req.url = path;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.cancel = cancel;
  return Do(std::move(req));
}

Status BackClient::Health(const CancelToken& cancel, std::chrono::milliseconds timeout) const {
  // Built by hand because Get takes no time-out; Do treats the default of zero as the client's
  // own.
  httpclient::ClientRequest req;
  req.method = "GET";
  req.url = "/health";
  req.cancel = cancel;
  req.timeout = timeout;
  ACS_ASSIGN_OR_RETURN(httpclient::ClientResponse resp, Do(std::move(req)));
  if (resp.status == 200) return Status::Ok();
  // The prefix is matched exactly, with its case and the space; a 503 with another body is
  // reported as unavailable.
  if (resp.status == 503 && resp.body.starts_with("degraded: ")) return Status::Ok();
  return UnavailableError("gateway health status=" + std::to_string(resp.status));
}

Result<RuntimeIdentity> BackClient::FetchRuntimeIdentity(const CancelToken& cancel) const {
  ACS_ASSIGN_OR_RETURN(httpclient::ClientResponse resp,
                       Get("/api/hw/api/v1/runtime/identity", cancel));
  // Checked before parsing, so an error page is reported by its status code and not as broken
  // JSON.
  if (resp.status != 200) {
    return UnavailableError("runtime identity status=" + std::to_string(resp.status));
  }
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(resp.body));
  RuntimeIdentity id;
  json::ObjectReader r(doc, json::kLenient);
  r.Str("controllerSerial", &id.controller_serial);
  ACS_RETURN_IF_ERROR(r.Finish());
  id.controller_serial = text::TrimSpace(id.controller_serial);
  // Trimming comes first, so a serial of spaces alone is refused like an empty or absent one.
  if (id.controller_serial.empty()) {
    return FailedPreconditionError("runtime identity: empty controllerSerial");
  }
  return id;
}

Result<RuntimeInventory> BackClient::FetchRuntimeInventory(const CancelToken& cancel) const {
  ACS_ASSIGN_OR_RETURN(httpclient::ClientResponse resp,
                       Get("/api/hw/api/v1/runtime/inventory", cancel));
  if (resp.status != 200) {
    return UnavailableError("runtime inventory status=" + std::to_string(resp.status));
  }
  ACS_ASSIGN_OR_RETURN(json::Json doc, json::ParseFirst(resp.body));
  RuntimeInventory inv;
  json::Json instances;
  json::ObjectReader r(doc, json::kLenient);
  r.Str("controllerSerial", &inv.controller_serial);
  r.Raw("osdpInstances", &instances);
  ACS_RETURN_IF_ERROR(r.Finish());
  // An absent or null list is a valid answer meaning no instances, and the serial is still
  // returned.
  if (instances.is_null()) return inv;
  if (!instances.is_array()) {
    return InvalidArgumentError("json: cannot decode " + std::string(instances.type_name()) +
                                " into field \"osdpInstances\" of type list");
  }
  for (const json::Json& item : instances) {
    // A fresh target for each entry keeps a member absent here from inheriting the previous
    // entry's value.
    RuntimeOSDPTarget t;
    json::ObjectReader ir(item, json::kLenient);
    ir.Str("serviceId", &t.service_id);
    ir.Int("lineNo", &t.line_no);
    ir.OptInt("mateLineNo", &t.mate_line_no);
    ir.Str("lineType", &t.line_type);
    ir.Str("role", &t.role);
    ir.Str("port", &t.port);
    ir.Str("mode", &t.mode);
    ir.Str("specHash", &t.spec_hash);
    // One unreadable entry fails the whole fetch, so a caller never gets a partial list that looks
    // complete.
    ACS_RETURN_IF_ERROR(ir.Finish());
    inv.osdp_instances.push_back(std::move(t));
  }
  return inv;
}

}  // namespace acs::fieldsvc
