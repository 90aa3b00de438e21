// The reload reads of the behaviour service from the back end, over the field services' client
// (service token, origin-bound redirects; give it a 10 s time-out):
//
//   GET /api/hw/api/v1/behavior/config?controllerSerial=<serial>          behaviour configuration
//   GET /api/perm/api/v1/behavior/perm-version?controllerSerial=<serial>  permission version
//   GET /api/perm/api/v1/behavior/perm-slice?controllerSerial=<serial>    permission slice
//   GET /api/access-runtime/api/v1/ao-sessions?controllerSerial=<serial>  access-object sessions
//
// A status other than 200 is the error "svc_back status <code>: <body>". A back end that has no
// permission routes answers 404 (or, behind its web front, a page that is not JSON): the slice
// then reads as empty (every card is refused as unknown), with a log line, so the doors still run.
// The session list carries the operator modes, so any answer that is not that list (404 too) is an
// error: the reload fails and the modes in force stay.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/fieldsvc/backclient.h"
#include "common/json/json_fwd.h"
#include "svc_behavior/internal/engine/permslice.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

class BehaviorBack {
 public:
  explicit BehaviorBack(const fieldsvc::BackClient& back) : back_(back) {}

  // The configuration slice; an empty controllerSerial is filled with `serial`.
  Result<json::Json> FetchBehaviorConfig(const CancelToken& cancel,
                                         const std::string& serial) const;
  Result<int64_t> FetchPermVersion(const CancelToken& cancel, const std::string& serial) const;
  Result<PermSlice> FetchPermSlice(const CancelToken& cancel, const std::string& serial) const;
  Result<std::vector<runtime::AOSession>> FetchAOSessions(const CancelToken& cancel,
                                                          const std::string& serial) const;

 private:
  // The body of a 200 answer; `missing_ok` turns a 404 (or an answer that is not JSON) into
  // nullopt.
  Result<std::optional<std::string>> GetBody(const CancelToken& cancel, const std::string& path,
                                             bool missing_ok) const;
  // The body of a 200 answer parsed; `missing_ok` as for GetBody.
  Result<std::optional<json::Json>> GetJSON(const CancelToken& cancel, const std::string& path,
                                            bool missing_ok) const;

  const fieldsvc::BackClient& back_;
};

}  // namespace acs::behavior::engine
