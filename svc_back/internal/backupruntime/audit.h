// The backup API wrapped for the journal, and the journal sink of the backup manager's events.
#pragma once

#include <functional>
#include <string>

#include "common/http/request.h"
#include "common/http/response.h"
#include "svc_back/internal/backupruntime/manager.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::backupruntime {

// Journals a successful manual run ("back.backup_requested") and a successful settings change
// ("back.settings_updated", the settings before and after without the run state) with the acting
// operator; restores are journaled by the manager itself.
http::Handler AuditedHandler(journalapi::EventAppender* journal,
                             std::function<journalapi::Actor(const http::Request&)> actor_of,
                             Manager* manager,
                             std::function<bool(const http::Request&)> may_replace_operators);

// Journals a manager event as "back.<type>" from the back end's backup process.
void AppendBackupEvent(journalapi::EventAppender* journal, const std::string& controller_serial,
                       const Event& ev);

}  // namespace acs::backupruntime
