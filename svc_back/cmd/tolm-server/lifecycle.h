// Journal records of the back end's own start and stop.
#pragma once

#include <string>

#include "common/json/json_fwd.h"

#include "svc_back/internal/journalapi/event_input.h"

namespace acs::tolm_server {

// Anything with AppendEvent; null means the server runs without a journal and nothing is written.
using JournalEventAppender = journalapi::EventAppender;

// Builds the record for `event_type` ("service_started", "service_stopped", ...) of
// `service_name`.
journalapi::EventInput LocalServiceLifecycleEvent(const std::string& controller_serial,
                                                  const std::string& service_name,
                                                  const std::string& event_type,
                                                  json::Json details);

// Appends the record with no deadline; a failure is logged and changes nothing else.
void AppendLocalServiceLifecycleEvent(JournalEventAppender* appender,
                                      const std::string& controller_serial,
                                      const std::string& service_name,
                                      const std::string& event_type, json::Json details);

}  // namespace acs::tolm_server
