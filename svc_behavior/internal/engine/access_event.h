// The access event of one decision: the payload published on "FEMO/access_events/<serial>",
// members in ascending key order, with the actor of the decision (person, identifier or operator).
#pragma once

#include <string>

#include "common/json/json_fwd.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

json::Json AccessEventPayload(int64_t ao, const std::string& session_id,
                              const std::string& component_type, int64_t component_no,
                              const std::string& reader_direction, const runtime::Decision& d);

}  // namespace acs::behavior::engine
