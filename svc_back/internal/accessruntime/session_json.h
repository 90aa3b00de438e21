// Access-object sessions in the back end's APIs: a request body read in the sessions' one JSON
// form (common/aosession, in which the APIs also answer and journal them), and the labels of the
// operator-mode session types.
#pragma once

#include <string>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/accessruntime/store.h"

namespace acs::accessruntime {

// A body in that form, read strictly; `updatedAt` is accepted and ignored.
Status AOSessionFromJson(const json::Json& body, AOSessionRecord* s);
// "блокировка двери", "удержание двери открытой", "блокировка шкафа", "удержание шкафа открытым";
// any other type as it is, trimmed.
std::string AOSessionTypeLabel(const std::string& session_type);

}  // namespace acs::accessruntime
