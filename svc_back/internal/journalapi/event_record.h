// The journal event record: one stored (or live-only) event as the event list, the alarm list, the
// live stream and the export read it, with its JSON form (keys in a fixed order, empty optional
// members left out).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "svc_back/internal/journalapi/changes.h"
#include "svc_back/internal/journalevent/event_input.h"

namespace acs::journal {

struct EventMark {
  std::string Tag;
  std::string CreatedBy;
  std::string CreatedAt;
};

struct JournalEvent {
  int64_t EventID = 0;
  int64_t TsMs = 0;
  std::string ControllerSerial;
  std::string Category;
  std::string Domain;
  std::string TypeCode;
  std::string Severity;
  std::string Result;
  bool AlarmRelevant = false;
  std::string ActorType;
  std::string ActorID;
  std::string ActorLabel;
  std::string Summary;
  std::vector<Ref> Refs;
  std::vector<Change> Changes;
  std::vector<LinkChange> LinkChanges;
  json::Json Context = json::Json::object();  // a JSON object
  std::map<std::string, std::string> Display;
  std::vector<EventMark> Marks;
  std::string SessionID;
  std::string CorrelationID;
  std::string RequestID;
  std::string SourceService;
  std::string SourceKind;
  std::string SourceTopic;
  bool LiveOnly = false;
  std::string LiveKey;
};

json::Json EventToJson(const JournalEvent& e);
json::Json RefToJson(const Ref& r);

}  // namespace acs::journal
