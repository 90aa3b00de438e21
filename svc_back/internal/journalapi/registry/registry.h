// The event-type registry "journal-registry.v1": every event type any part of the system may
// journal, with its category, domain, default severity, alarm and dynamic-severity flags, Russian
// title, kind of change record and expected reference roles. The document is built into the
// program; Load() parses and validates it (a broken registry stops start-up).
//
// A Registry is immutable after loading; Get may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"

namespace acs::journalapi::registry {

struct EventType {
  std::string type_code;
  std::string category;  // access, audit, tech, live
  std::string domain;    // iam, access_objects, equipment, platform, presence
  std::string severity;  // info, notice, warning, critical
  bool dynamic_severity = false;
  bool alarm = false;
  std::string title_ru;
  std::string changes;  // none, attributes, links, attributes+links
  std::vector<std::string> ref_roles;
};

// The results an event may carry, in the order the journal lists them.
inline constexpr std::string_view kResults[] = {"granted", "denied", "registered",
                                                "ok",      "failed", "observed"};
inline constexpr std::string_view kSeverities[] = {"info", "notice", "warning", "critical"};

// How the journal records one event of a known type.
struct Classified {
  const EventType* type = nullptr;
  std::string severity;  // the type's, raised by an override for types with dynamic severity
  std::string result;    // as given, or the default: "ok" for audit events, "observed" otherwise
  bool alarm = false;
};

class Registry {
 public:
  std::string version;
  std::vector<EventType> types;  // document order

  // A copy of the entry for the trimmed code (case-sensitive); nullopt when unknown.
  std::optional<EventType> Get(std::string_view type_code) const;
  // The entry itself, or nullptr; valid as long as the registry lives.
  const EventType* Find(std::string_view type_code) const;

  // The checks every appended event passes before it is stored (arguments are trimmed). Errors:
  // "journal: unknown event type %q", "journal: live event type %q cannot be persisted",
  // "journal: %s: invalid severity override %q", "journal: %s: invalid result %q".
  Result<Classified> Classify(std::string_view type_code, std::string_view result,
                              std::string_view severity_override, bool alarm_override) const;

 private:
  friend Result<Registry> LoadDocument(std::string_view document);
  std::map<std::string, size_t, std::less<>> index_;
};

// Parses and validates a registry document. Errors: "registry: parse: ...", "registry: missing
// version", "registry: entry %d: empty typeCode", "registry: duplicate typeCode %q",
// "registry: %s: invalid category|domain|severity|changes %q", "registry: %s: empty titleRu",
// "registry: %s: live events cannot carry changes", "registry: %s: live events cannot be alarms".
Result<Registry> LoadDocument(std::string_view document);

// LoadDocument over the built-in document.
Result<Registry> Load();

}  // namespace acs::journalapi::registry
