// The field services' HTTP client of the back end (tolm-server).
//
// Every request goes to the base URL plus a path, is signed with the service token (ApplyAuth:
// the header "X-VLX-Service-Token"), is bound to the caller's cancellation token and must end
// within the client's time-out (5 s unless set otherwise). Redirects are followed (up to 10); the
// token goes only to the origin of the base URL, never to another host a redirect names. Only a
// transport failure is an error of Do/Get/PostJSON; the status is the caller's to judge. The
// operations for the supervisor (Health, RuntimeIdentity, RuntimeInventory) judge it themselves.
//
// A BackClient keeps no state that changes after construction: one instance may be shared by
// all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::fieldsvc {

inline constexpr std::chrono::milliseconds kBackClientTimeout{5000};

struct RuntimeIdentity {
  std::string controller_serial;  // trimmed; never empty after a successful fetch
};

// One OSDP service the back end wants run (an entry of the runtime inventory).
struct RuntimeOSDPTarget {
  std::string service_id;  // "svc_osdp:<lineNo>"
  int64_t line_no = 0;
  std::optional<int64_t> mate_line_no;
  std::string line_type;
  std::string role;
  std::string port;
  std::string mode;
  std::string spec_hash;
};

struct RuntimeInventory {
  std::string controller_serial;
  std::vector<RuntimeOSDPTarget> osdp_instances;  // empty: no OSDP service is wanted
};

class BackClient {
 public:
  // `base_url` is trimmed and loses its trailing "/"; `token` is trimmed (empty: no token
  // header). No request is made.
  explicit BackClient(std::string base_url, std::string token = "",
                      std::chrono::milliseconds timeout = kBackClientTimeout);

  const std::string& base_url() const { return base_url_; }

  // Sets "X-VLX-Service-Token" to the token, replacing an earlier value; nothing without a token.
  void ApplyAuth(httpclient::ClientRequest* request) const;

  // One signed request to base URL + `path` (path starts with "/"). A request time-out of zero
  // means the client's; a longer one than the client's is cut to it.
  Result<httpclient::ClientResponse> Do(httpclient::ClientRequest request) const;
  Result<httpclient::ClientResponse> Get(const std::string& path,
                                         const CancelToken& cancel = {}) const;
  Result<httpclient::ClientResponse> PostJSON(const std::string& path, std::string body,
                                              const CancelToken& cancel = {}) const;

  // GET "/health": OK on 200 (the body is not judged) and on 503 whose body begins "degraded: "
  // (the back end answers but cannot do all its work, such as a journal that cannot append on a
  // full disk: a restart would not mend that); "gateway health status=<code>" otherwise.
  // `timeout` (when positive and shorter than the client's) bounds this one request.
  Status Health(const CancelToken& cancel = {},
                std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) const;
  // GET "/api/hw/api/v1/runtime/identity". Errors: transport and JSON errors unchanged, "runtime
  // identity status=<code>", "runtime identity: empty controllerSerial".
  Result<RuntimeIdentity> FetchRuntimeIdentity(const CancelToken& cancel = {}) const;
  // GET "/api/hw/api/v1/runtime/inventory" (the back end's own controller). Errors: transport and
  // JSON errors unchanged, "runtime inventory status=<code>".
  Result<RuntimeInventory> FetchRuntimeInventory(const CancelToken& cancel = {}) const;

 private:
  std::string base_url_;
  std::string token_;
  std::chrono::milliseconds timeout_;
  httpclient::Client http_;
};

}  // namespace acs::fieldsvc
