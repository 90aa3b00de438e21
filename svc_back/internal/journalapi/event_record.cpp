/*
 * Turns a journal event into JSON and stores the hashed row of an event in the database. Both JSON
 * forms run through the one template WriteEvent, which decides which members appear and in what
 * order; the writer passed in decides whether the calls become streamed bytes or a tree. A member
 * added there therefore reaches both forms at once. Storing is separate: it takes the chain's row
 * with a finished hash and runs inside the caller's transaction.
 */
#include "svc_back/internal/journalapi/event_record.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace acs::journalapi {

// Columns and values are matched by position alone, so a new column must go into the same place in
// both lists. The hash is stored as given, not computed or checked here.
Result<int64_t> StoreEventRow(db::Tx& tx, const journalintegrity::Row& row,
                              const std::string& row_hash, int64_t hash_v) {
  return tx.ExecReturningId(
      "INSERT INTO journal_events (event_id, ts_ms, controller_serial, category, domain, "
      "type_code, "
      "severity, result, alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, "
      "changes_json, link_changes_json, session_id, correlation_id, request_id, source_service, "
      "source_kind, source_topic, row_hash, hash_v) "
      "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {row.event_id,          row.ts_ms,          row.controller_serial,
       row.category,          row.domain,         row.type_code,
       row.severity,          row.result,         int64_t(row.alarm_relevant ? 1 : 0),
       row.actor_type,        row.actor_id,       row.actor_label,
       row.summary,           row.context_json,   row.changes_json,
       row.link_changes_json, row.session_id,     row.correlation_id,
       row.request_id,        row.source_service, row.source_kind,
       row.source_topic,      row_hash,           hash_v});
}

// Has the same members as the refs written in WriteEvent, which spells them out itself; a change
// to one has to be made in the other too.
json::Json RefToJson(const Ref& r) {
  json::Json o = json::Json::object();
  o["role"] = r.role;
  o["type"] = r.type;
  o["id"] = r.id;
  if (!r.label.empty()) o["label"] = r.label;
  return o;
}

namespace {

// Builds the tree that a StreamWriter's calls describe: the same members in the same order. Only
// the open containers are pointed to, and none of them grows while a child is open.
class TreeWriter {
 public:
  void BeginObject() { Open(json::Json::object()); }
  void BeginArray() { Open(json::Json::array()); }
  // Closing only drops the pointer: Open has already placed the container in its parent.
  void EndObject() { open_.pop_back(); }
  void EndArray() { open_.pop_back(); }
  void Key(std::string_view key) { key_ = key; }
  void String(std::string_view s) { Put(std::string(s)); }
  void Int(int64_t v) { Put(v); }
  void Bool(bool v) { Put(v); }
  void Value(const json::Json& v) { Put(v); }
  // Moves the tree out, so a writer serves for one value.
  json::Json Take() { return std::move(root_); }

 private:
  // The innermost open container decides where a value lands: with none open it becomes the root,
  // in an array it is appended, in an object it goes under the last key set. Key("refs"),
  // BeginArray, BeginObject thus opens root["refs"][0].
  json::Json* Put(json::Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json::Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json::Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  // The empty container is put into its parent first and then filled in place through the pointer.
  void Open(json::Json v) { open_.push_back(Put(std::move(v))); }

  json::Json root_;
  std::vector<json::Json*> open_;
  std::string key_;
};

// The members of an event, in their order, handed to `w`: a StreamWriter, or a TreeWriter that
// builds the same value as a tree.
template <typename Writer>
void WriteEvent(Writer& w, const JournalEvent& e) {
  // An empty string leaves the member out here, whereas `str` below writes it regardless, so a
  // bare event still shows "severity":"".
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
  // Written only when true; a reader has to take a missing member as false. The same goes for
  // liveOnly.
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
  // Only a null context is left out. The record's default is an empty object, which is written as
  // "context":{}.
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

}  // namespace

json::Json EventToJson(const JournalEvent& e) {
  TreeWriter w;
  WriteEvent(w, e);
  return w.Take();
}

void WriteEventJson(json::StreamWriter& w, const JournalEvent& e) { WriteEvent(w, e); }

}  // namespace acs::journalapi
