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

namespace acs::journal {

// Who caused an event: type "operator" with the operator's decimal id and login, type "service"
// with a service name, or all empty.
struct Actor {
  std::string Type;
  std::string ID;
  std::string Label;
};

// An object the event concerns. Role defaults to Type when empty.
struct Ref {
  std::string Role;
  std::string Type;
  std::string ID;
  std::string Label;
};

// Which program, channel ("http", "mqtt", "process", "internal", "scheduler", "integration") and
// topic ("api:/api/v1/lines", an MQTT topic, "lifecycle:purge") produced the event.
struct Source {
  std::string Service;
  std::string Kind;
  std::string Topic;
};

// A display label for a value that occurs in the diff of a flattened field path.
struct ChangeValueLabel {
  std::string Field;
  nlohmann::ordered_json Value;  // a scalar: text, number or flag
  std::string Label;
};

struct LinkRef {
  std::string Type;
  std::string ID;
  std::string Label;
};

// A relation whose member set changed.
struct LinkSet {
  std::string Relation;
  std::vector<LinkRef> Before;
  std::vector<LinkRef> After;
};

struct EventInput {
  // When the event happened; the zero time point (the epoch) stands for "now".
  std::chrono::system_clock::time_point Timestamp{};
  std::string ControllerSerial;  // empty: the journal's own serial
  std::string TypeCode;          // a code of the event-type registry, e.g. "pass.updated"
  std::string Result;            // granted, denied, registered, ok, failed, observed; empty: default
  std::string SeverityOverride;  // honoured only upward, for types with dynamic severity
  bool AlarmOverride = false;
  ::acs::journal::Actor Actor;
  std::string Summary;  // empty: the type's title
  std::vector<Ref> Refs;
  // JSON objects of the state before and after; absent when not given. Diffed field by field.
  std::optional<nlohmann::ordered_json> ChangesBefore;
  std::optional<nlohmann::ordered_json> ChangesAfter;
  std::vector<ChangeValueLabel> ChangeLabels;
  std::vector<LinkSet> LinkSets;
  // Structured details (a JSON object); absent or empty is stored as "{}".
  std::optional<nlohmann::ordered_json> Context;
  std::string SessionID;
  std::string CorrelationID;
  std::string RequestID;
  ::acs::journal::Source Source;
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

}  // namespace acs::journal
