#include "svc_back/internal/journalapi/event_record.h"

namespace acs::journal {

json::Json RefToJson(const Ref& r) {
  json::Json o = json::Json::object();
  o["role"] = r.Role;
  o["type"] = r.Type;
  o["id"] = r.ID;
  if (!r.Label.empty()) o["label"] = r.Label;
  return o;
}

json::Json EventToJson(const JournalEvent& e) {
  json::Json o = json::Json::object();
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["eventId"] = e.EventID;
  o["tsMs"] = e.TsMs;
  o["controllerSerial"] = e.ControllerSerial;
  o["category"] = e.Category;
  o["domain"] = e.Domain;
  o["typeCode"] = e.TypeCode;
  o["severity"] = e.Severity;
  o["result"] = e.Result;
  if (e.AlarmRelevant) o["alarmRelevant"] = true;
  opt("actorType", e.ActorType);
  opt("actorId", e.ActorID);
  opt("actorLabel", e.ActorLabel);
  o["summary"] = e.Summary;
  if (!e.Refs.empty()) {
    json::Json refs = json::Json::array();
    for (const auto& r : e.Refs) refs.push_back(RefToJson(r));
    o["refs"] = std::move(refs);
  }
  if (!e.Changes.empty()) o["changes"] = ChangesToJson(e.Changes);
  if (!e.LinkChanges.empty()) o["linkChanges"] = LinkChangesToJson(e.LinkChanges);
  if (!e.Context.is_null()) o["context"] = e.Context;
  if (!e.Display.empty()) {
    std::map<std::string, json::Json> d(e.Display.begin(), e.Display.end());
    o["display"] = json::FromMap(d);
  }
  if (!e.Marks.empty()) {
    json::Json marks = json::Json::array();
    for (const auto& m : e.Marks) {
      json::Json mo = json::Json::object();
      mo["tag"] = m.Tag;
      if (!m.CreatedBy.empty()) mo["createdBy"] = m.CreatedBy;
      if (!m.CreatedAt.empty()) mo["createdAt"] = m.CreatedAt;
      marks.push_back(std::move(mo));
    }
    o["marks"] = std::move(marks);
  }
  opt("sessionId", e.SessionID);
  opt("correlationId", e.CorrelationID);
  opt("requestId", e.RequestID);
  opt("sourceService", e.SourceService);
  opt("sourceKind", e.SourceKind);
  opt("sourceTopic", e.SourceTopic);
  if (e.LiveOnly) o["liveOnly"] = true;
  opt("liveKey", e.LiveKey);
  return o;
}

}  // namespace acs::journal
