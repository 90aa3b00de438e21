#include "svc_back/internal/journalapi/event_record.h"

namespace acs::journal {

json::Json RefToJson(const Ref& r) {
  json::Json o = json::Json::object();
  o["role"] = r.role;
  o["type"] = r.type;
  o["id"] = r.id;
  if (!r.label.empty()) o["label"] = r.label;
  return o;
}

json::Json EventToJson(const JournalEvent& e) {
  json::Json o = json::Json::object();
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  o["eventId"] = e.event_id;
  o["tsMs"] = e.ts_ms;
  o["controllerSerial"] = e.controller_serial;
  o["category"] = e.category;
  o["domain"] = e.domain;
  o["typeCode"] = e.type_code;
  o["severity"] = e.severity;
  o["result"] = e.result;
  if (e.alarm_relevant) o["alarmRelevant"] = true;
  opt("actorType", e.actor_type);
  opt("actorId", e.actor_id);
  opt("actorLabel", e.actor_label);
  o["summary"] = e.summary;
  if (!e.refs.empty()) {
    json::Json refs = json::Json::array();
    for (const auto& r : e.refs) refs.push_back(RefToJson(r));
    o["refs"] = std::move(refs);
  }
  if (!e.changes.empty()) o["changes"] = ChangesToJson(e.changes);
  if (!e.link_changes.empty()) o["linkChanges"] = LinkChangesToJson(e.link_changes);
  if (!e.context.is_null()) o["context"] = e.context;
  if (!e.display.empty()) {
    std::map<std::string, json::Json> d(e.display.begin(), e.display.end());
    o["display"] = json::FromMap(d);
  }
  if (!e.marks.empty()) {
    json::Json marks = json::Json::array();
    for (const auto& m : e.marks) {
      json::Json mo = json::Json::object();
      mo["tag"] = m.tag;
      if (!m.created_by.empty()) mo["createdBy"] = m.created_by;
      if (!m.created_at.empty()) mo["createdAt"] = m.created_at;
      marks.push_back(std::move(mo));
    }
    o["marks"] = std::move(marks);
  }
  opt("sessionId", e.session_id);
  opt("correlationId", e.correlation_id);
  opt("requestId", e.request_id);
  opt("sourceService", e.source_service);
  opt("sourceKind", e.source_kind);
  opt("sourceTopic", e.source_topic);
  if (e.live_only) o["liveOnly"] = true;
  opt("liveKey", e.live_key);
  return o;
}

void WriteEventJson(json::StreamWriter& w, const JournalEvent& e) {
  auto opt = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto str = [&](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v);
  };
  w.BeginObject();
  w.Key("eventId");
  w.Int(e.event_id);
  w.Key("tsMs");
  w.Int(e.ts_ms);
  str("controllerSerial", e.controller_serial);
  str("category", e.category);
  str("domain", e.domain);
  str("typeCode", e.type_code);
  str("severity", e.severity);
  str("result", e.result);
  if (e.alarm_relevant) {
    w.Key("alarmRelevant");
    w.Bool(true);
  }
  opt("actorType", e.actor_type);
  opt("actorId", e.actor_id);
  opt("actorLabel", e.actor_label);
  str("summary", e.summary);
  if (!e.refs.empty()) {
    w.Key("refs");
    w.BeginArray();
    for (const auto& r : e.refs) {
      w.BeginObject();
      str("role", r.role);
      str("type", r.type);
      str("id", r.id);
      opt("label", r.label);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!e.changes.empty()) {
    w.Key("changes");
    w.Value(ChangesToJson(e.changes));
  }
  if (!e.link_changes.empty()) {
    w.Key("linkChanges");
    w.Value(LinkChangesToJson(e.link_changes));
  }
  if (!e.context.is_null()) {
    w.Key("context");
    w.Value(e.context);
  }
  if (!e.display.empty()) {
    // The map's order is ascending byte order of the keys, as the sorted object has it.
    w.Key("display");
    w.BeginObject();
    for (const auto& [k, v] : e.display) str(k.c_str(), v);
    w.EndObject();
  }
  if (!e.marks.empty()) {
    w.Key("marks");
    w.BeginArray();
    for (const auto& m : e.marks) {
      w.BeginObject();
      str("tag", m.tag);
      opt("createdBy", m.created_by);
      opt("createdAt", m.created_at);
      w.EndObject();
    }
    w.EndArray();
  }
  opt("sessionId", e.session_id);
  opt("correlationId", e.correlation_id);
  opt("requestId", e.request_id);
  opt("sourceService", e.source_service);
  opt("sourceKind", e.source_kind);
  opt("sourceTopic", e.source_topic);
  if (e.live_only) {
    w.Key("liveOnly");
    w.Bool(true);
  }
  opt("liveKey", e.live_key);
  w.EndObject();
}

}  // namespace acs::journal
