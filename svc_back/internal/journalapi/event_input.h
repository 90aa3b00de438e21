// The record every back-end module hands to the journal, and the one operation through which it
// does so. The journal server implements EventAppender; modules hold a pointer to it that may be
// null (the standalone API servers run without a journal), in which case they skip journaling.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::journalapi {

// Who caused an event: type "operator" with the operator's decimal id and login, type "service"
// with a service name, or all empty.
struct Actor {
  std::string type;
  std::string id;
  std::string label;
};

// An object the event concerns. `role` defaults to `type` when empty.
struct Ref {
  std::string role;
  std::string type;
  std::string id;
  std::string label;
};

// Which program, channel ("http", "mqtt", "process", "internal", "scheduler", "integration") and
// topic ("api:/api/v1/lines", an MQTT topic, "lifecycle:purge") produced the event.
struct Source {
  std::string service;
  std::string kind;
  std::string topic;
};

// A display label for a value that occurs in the diff of a flattened field path.
struct ChangeValueLabel {
  std::string field;
  nlohmann::ordered_json value;  // a scalar: text, number or flag
  std::string label;
};

struct LinkRef {
  std::string type;
  std::string id;
  std::string label;
};

// A relation whose member set changed.
struct LinkSet {
  std::string relation;
  std::vector<LinkRef> before;
  std::vector<LinkRef> after;
};

struct EventInput {
  // When the event happened; the zero time point (the epoch) stands for "now".
  std::chrono::system_clock::time_point timestamp{};
  std::string controller_serial;  // empty: the journal's own serial
  std::string type_code;          // a code of the event-type registry, e.g. "pass.updated"
  std::string result;  // granted, denied, registered, ok, failed, observed; empty: default
  std::string severity_override;  // honoured only upward, for types with dynamic severity
  bool alarm_override = false;
  ::acs::journalapi::Actor actor;
  std::string summary;  // empty: the type's title
  std::vector<Ref> refs;
  // JSON objects of the state before and after; absent when not given. Diffed field by field.
  std::optional<nlohmann::ordered_json> changes_before;
  std::optional<nlohmann::ordered_json> changes_after;
  std::vector<ChangeValueLabel> change_labels;
  std::vector<LinkSet> link_sets;
  // Structured details (a JSON object); absent or empty is stored as "{}".
  std::optional<nlohmann::ordered_json> context;
  std::string session_id;
  std::string correlation_id;
  std::string request_id;
  ::acs::journalapi::Source source;
  // The message's own id (MQTT ingest): an event whose id is already journaled is not stored again,
  // and the append reports success. Empty: no such check.
  std::string ingest_id;
};

// Implemented by the journal server. AppendEvent stores one event (with its references and its
// link in the hash chain) or returns why it could not; it never reports success for a failure.
// `ctx` is the caller's cancellation (a request's, or a never-cancelled token).
// Thread-safe: called concurrently from request handlers, MQTT handlers and background tasks.
class EventAppender {
 public:
  virtual ~EventAppender() = default;
  virtual Status AppendEvent(const CancelToken& ctx, EventInput in) = 0;
};

}  // namespace acs::journalapi
