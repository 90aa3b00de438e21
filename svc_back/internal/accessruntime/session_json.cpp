/*
 * Reads an access-object session from a request body through the shared strict JSON reader, and
 * separately turns a session type into its Russian label.
 */
#include "svc_back/internal/accessruntime/session_json.h"

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::accessruntime {

Status AOSessionFromJson(const json::Json& body, AOSessionRecord* s) {
  // Set aside because the body may overwrite it; the caller's value returns even when reading
  // fails.
  std::string updated_at = std::move(s->updated_at);
  Status st = aosession::FromJson(body, json::kStrict, s);
  s->updated_at = std::move(updated_at);
  return st;
}

std::string AOSessionTypeLabel(const std::string& session_type) {
  const std::string type = text::TrimSpace(session_type);
  if (type == "door_blocked") return "блокировка двери";
  if (type == "door_hold_open") return "удержание двери открытой";
  if (type == "cabinet_blocked") return "блокировка шкафа";
  if (type == "cabinet_hold_open") return "удержание шкафа открытым";
  return type;
}

}  // namespace acs::accessruntime
