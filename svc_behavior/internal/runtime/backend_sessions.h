// The back end's access-object sessions over HTTP, as the state machines write and delete them:
//
//   PUT    <base>/api/access-runtime/api/v1/ao-sessions/<ao>?controllerSerial=<serial>
//   DELETE
//   <base>/api/access-runtime/api/v1/ao-sessions/<ao>?controllerSerial=<serial>&sessionType=<type>
//
// Requests go through the field services' back-end client (service token, origin-bound
// redirects) and must finish within 10 s (give the client at least that time-out). Any status but
// 200 is the error "svc_back status <code>: <body>"; transport errors and time-outs come back as
// they are. Sessions travel in their one JSON form (common/aosession); answers are read leniently.
// Thread-safe; the client must outlive the store.
#pragma once

#include <memory>
#include <string>

#include "common/fieldsvc/backclient.h"
#include "common/httpclient/httpclient.h"
#include "svc_behavior/internal/runtime/host.h"

namespace acs::behavior::runtime {

class BackendSessionStore : public SessionStore {
 public:
  explicit BackendSessionStore(const fieldsvc::BackClient& back) : back_(back) {}

  Result<AOSession> PutAOSession(const AOSession& session) override;
  Status DeleteAOSession(const std::string& controller_serial, int64_t access_object_id,
                         const std::string& session_type) override;

 private:
  const fieldsvc::BackClient& back_;
};

// Query-component escaping: unreserved characters stay, a space becomes "+", the rest %XX.
using httpclient::QueryEscape;

}  // namespace acs::behavior::runtime
