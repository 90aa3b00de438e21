/*
 * Turns audit records into journal events. Both sinks follow one path: they trim the type and give
 * up if it is blank, choose an actor and the references to it and to the object acted on, prefix
 * the type code, normalise the result, then append once. Blank fields are replaced by fixed
 * fallbacks, so a sparse record still yields an event.
 */
#include "svc_back/internal/operatorapi/audit.h"

#include <initializer_list>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::operatorapi {
// Returns an owned trimmed copy, so callers may pass views of temporaries. Order is priority: {"
// ", " bob "} gives "bob".
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    std::string t = acs::text::TrimSpace(v);
    if (!t.empty()) return t;
  }
  return "";
}

std::string NormalizeLocalEventResult(const std::string& result, const std::string& fallback) {
  std::string r = acs::text::TrimSpace(result);
  if (r.empty()) return fallback;
  if (r == "accepted") return "registered";
  return r;
}

void AppendOperatorSystemEvent(journalapi::EventAppender* journal,
                               const std::string& controller_serial, const AuditEvent& ev) {
  if (journal == nullptr) return;
  std::string type = acs::text::TrimSpace(ev.type);
  if (type.empty()) return;

  journalapi::EventInput in;
  if (ev.actor_unverified) {
    // What was typed, also when nothing was: a blank login is not the system.
    in.actor = {"operator", acs::text::TrimSpace(ev.actor_id), acs::text::TrimSpace(ev.actor_name)};
  } else {
    // A verified record without an actor id is attributed to "system"; its label falls back from
    // name to id to a fixed word.
    std::string actor_id = FirstNonEmpty({ev.actor_id, "system"});
    std::string actor_label = FirstNonEmpty({ev.actor_name, ev.actor_id, "Система"});
    in.actor = {"operator", actor_id, actor_label};
    in.refs.push_back({"operator", "operator", actor_id, actor_label});
  }
  std::string entity_id = acs::text::TrimSpace(ev.entity_id);
  if (!entity_id.empty()) {
    std::string label = FirstNonEmpty({ev.entity_name, entity_id});
    // The prefix decides what entity_id refers to: "operator_role_created" points at a role, while
    // "operator_created" and "permissions_changed" point at an account.
    if (type.starts_with("operator_role")) {
      in.refs.push_back({"operator_role", "operator_role", entity_id, label});
    } else {
      in.refs.push_back({"operator_account", "operator", entity_id, label});
    }
  }
  in.controller_serial = controller_serial;
  // "login_success" becomes "auth.login_success"; a type that already has a dot keeps its own
  // prefix.
  in.type_code = type.find('.') != std::string::npos ? type : "auth." + type;
  in.result = NormalizeLocalEventResult(ev.result, "ok");
  in.alarm_override = ev.alarm_override;
  in.summary = acs::text::TrimSpace(ev.summary);
  in.context = ev.details;
  in.source = {"svc_back", "http", "api:auth"};
  // The fresh token keeps the append independent of the request's cancellation. The event is moved
  // away here, so the log line below uses the local type.
  Status st = journal->AppendEvent(CancelToken(), std::move(in));
  if (!st.ok()) {
    Logf("svc_back: append operator event %s failed: %s", type.c_str(), st.message().c_str());
  }
}

void AppendSecuritySystemEvent(journalapi::EventAppender* journal,
                               const std::string& controller_serial, const SecurityAuditEvent& ev) {
  if (journal == nullptr) return;
  std::string type = acs::text::TrimSpace(ev.type);
  if (type.empty()) return;

  journalapi::EventInput in;
  in.refs.push_back({"secret", "secret", FirstNonEmpty({ev.entity_id, "secret"}),
                     FirstNonEmpty({ev.entity_name, ev.entity_id, "Секрет"})});
  std::string actor_id = acs::text::TrimSpace(ev.actor_id);
  if (!actor_id.empty()) {
    std::string label = FirstNonEmpty({ev.actor_name, actor_id});
    in.actor = {"operator", actor_id, label};
    in.refs.push_back({"operator", "operator", actor_id, label});
  } else {
    // Without an actor id the service itself is the actor, and no operator reference is added.
    in.actor = {"service", "svc_back", "Сервис svc_back"};
  }
  in.controller_serial = controller_serial;
  // The prefix is added even when the type already holds a dot, unlike in the operator sink.
  in.type_code = "security." + type;
  in.result = NormalizeLocalEventResult(ev.result, "ok");
  in.summary = acs::text::TrimSpace(ev.summary);
  in.context = ev.details;
  in.source = {"svc_back", "http", "api:security"};
  Status st = journal->AppendEvent(CancelToken(), std::move(in));
  if (!st.ok()) {
    Logf("svc_back: append security event %s failed: %s", type.c_str(), st.message().c_str());
  }
}

}  // namespace acs::operatorapi
