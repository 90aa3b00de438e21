// Audit records of operator security and the sinks that turn them into journal events.
//
// The operator API describes what it audits in an AuditEvent and hands it to its sink on a task of
// its own. In tolm-server the sink is AppendOperatorSystemEvent bound to the journal and the
// controller serial ("auth." events); the secret store's records go through
// AppendSecuritySystemEvent ("security." events). Both sinks hold no state, are safe from any
// thread, do nothing without a journal, and log a failed append instead of reporting it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "svc_back/internal/journalapi/event_input.h"

namespace acs::operatorapi {

struct AuditEvent {
  std::string type;      // without prefix, e.g. "login_success"
  std::string result;    // "ok" or "failed"
  std::string summary;   // Russian one-line summary
  std::string actor_id;  // decimal account id of the acting operator
  std::string actor_name;
  std::string entity_id;  // decimal id of the account or role acted on; empty when none
  std::string entity_name;
  std::optional<nlohmann::ordered_json> details;  // a JSON object, or absent
  bool alarm_override = false;
  // The actor is only what was typed as login (a failed sign-in): it names the actor, but no
  // account is referenced, since nothing says an account of that id or login exists.
  bool actor_unverified = false;
};

// A record of the secret store, as its sink receives it.
struct SecurityAuditEvent {
  std::string type;
  std::string result;
  std::string summary;
  std::string actor_id;
  std::string actor_name;
  std::string entity_id;
  std::string entity_name;
  std::optional<nlohmann::ordered_json> details;
};

// First argument that is not blank after trimming, trimmed; "" when all are blank.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// The result trimmed; `fallback` when that is empty; "registered" for "accepted".
std::string NormalizeLocalEventResult(const std::string& result, const std::string& fallback);

// Journals an operator record as "auth.<type>" (a type holding "." is used as it is).
void AppendOperatorSystemEvent(journalapi::EventAppender* journal,
                               const std::string& controller_serial, const AuditEvent& ev);

// Journals a secret-store record as "security.<type>".
void AppendSecuritySystemEvent(journalapi::EventAppender* journal,
                               const std::string& controller_serial, const SecurityAuditEvent& ev);

}  // namespace acs::operatorapi
