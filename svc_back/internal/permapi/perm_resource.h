// PermResource: a saved-record resource (common/httpjson/saved_resource.h) with the permission
// API's answers: store failures as WriteStoreError, item reads as WriteReadItem, journal failures
// as httpx::WriteAuditFailure. Stateless; the resource's callbacks run on the request threads.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/http/mux.h"
#include "common/httpjson/saved_resource.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {

// The saved-record routes of the permission API: its store and journal answers, and the journal
// record of each change ("<type_prefix>.created" and so on, `summaries` in the same order, the
// event completed by `record`).
template <typename DTO>
inline httpjson::SavedResource<DTO> PermResource(
    std::string collection, http::ParamType item_id, const char* type_prefix,
    std::array<const char*, 3> summaries,
    std::function<Status(http::Request& r, journalapi::EventInput ev,
                         const std::optional<DTO>& before, const std::optional<DTO>& after)>
        record) {
  httpjson::SavedResource<DTO> res;
  res.collection = std::move(collection);
  res.item_id = std::move(item_id);
  res.audit = [type_prefix, summaries, record = std::move(record)](
                  http::Request& r, httpjson::SavedChange change, const std::optional<DTO>& before,
                  const std::optional<DTO>& after) {
    static const char* const kWhat[] = {".created", ".updated", ".deleted"};
    const int i = static_cast<int>(change);
    journalapi::EventInput ev;
    ev.type_code = std::string(type_prefix) + kWhat[i];
    ev.summary = summaries[i];
    return record(r, std::move(ev), before, after);
  };
  res.store_error = [](http::ResponseWriter& w, const Status& st) { WriteStoreError(w, st); };
  res.read_error = [](http::ResponseWriter& w, const Status& st) { WriteReadItem(w, st, nullptr); };
  res.audit_failure = httpx::WriteAuditFailure;
  return res;
}

}  // namespace acs::permapi
