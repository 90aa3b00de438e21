// The JSON form of an access-object session in API replies, request bodies and journal records,
// shared by every API that answers sessions, and the labels of the operator-mode session types.
#pragma once

#include <string>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/accessruntime/store.h"

namespace acs::accessruntime {

// accessObjectId, controllerSerial, sessionType, importance, actorType, startedAtMs, lastGrantAtMs,
// personId, personLabel, identifierId, identifierLabel, passId, passLabel, updatedAt; empty texts
// and absent numbers left out.
json::Json AOSessionToJson(const AOSessionRecord& s);
// A body in that form, read strictly; `updatedAt` is accepted and ignored.
Status AOSessionFromJson(const json::Json& body, AOSessionRecord* s);
// "блокировка двери", "удержание двери открытой", "блокировка шкафа", "удержание шкафа открытым";
// any other type as it is, trimmed.
std::string AOSessionTypeLabel(const std::string& session_type);

}  // namespace acs::accessruntime
