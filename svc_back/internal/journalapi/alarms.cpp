// Alarms: the list of open alarms and their acknowledgement (single and group).
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {
namespace {

// Bounds the distinct ids of one group request; repeats are dropped before it is applied.
constexpr size_t kMaxGroupIds = 200;

// An alarm carries no acknowledged flag. It is open until some alarm.acknowledged event holds a
// journal_event reference with its id. Reference ids are stored as text, hence the cast. The query
// that uses this condition must name journal_events as e.
constexpr const char* kActiveAlarm =
    "e.alarm_relevant = 1 AND NOT EXISTS (SELECT 1 FROM journal_event_refs r JOIN journal_events a "
    "ON "
    "a.event_id = r.event_id WHERE r.ref_type = 'journal_event' AND r.ref_id = CAST(e.event_id AS "
    "TEXT) AND "
    "a.type_code = 'alarm.acknowledged')";

Source HttpSource(const http::Request& r) { return {"svc_back", "http", "api:" + r.path}; }

struct AlarmRow {
  std::string summary;
  bool alarm = false;
};

// An empty optional means that no event has this id, which the handlers answer with 404, apart
// from a store error, which is a 500.
Result<std::optional<AlarmRow>> ReadAlarmRow(db::Store& store, int64_t id) {
  auto row =
      store.QueryRow("SELECT summary, alarm_relevant FROM journal_events WHERE event_id = ?", {id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<AlarmRow>();
  return std::optional<AlarmRow>(AlarmRow{(*row)->Text(0), (*row)->Int(1) != 0});
}

}  // namespace

// Both bounds are inclusive, and a bound of 0 or less is not applied. The count and the list share
// one condition, so the total covers all matching alarms while limit cuts only the returned items:
// with 150 open alarms and a limit of 100 the caller gets 100 items and a total of 150.
Result<std::pair<std::vector<JournalEvent>, int64_t>> Server::ListActiveAlarms(int64_t limit,
                                                                               int64_t from,
                                                                               int64_t to) {
  std::string where = kActiveAlarm;
  std::vector<db::Value> args;
  if (from > 0) {
    where += " AND e.ts_ms >= ?";
    args.push_back(from);
  }
  if (to > 0) {
    where += " AND e.ts_ms <= ?";
    args.push_back(to);
  }
  auto count = db_->QueryRow("SELECT COUNT(*) FROM journal_events e WHERE " + where, args);
  if (!count.ok()) return count.status();
  int64_t total = count->has_value() ? (*count)->Int(0) : 0;
  std::vector<JournalEvent> items;
  // Added only after the count has run, because only the list's text has a placeholder for it.
  // With from 10, no to and limit 100, the count binds {10} and the list {10, 100}.
  args.push_back(limit);
  ACS_RETURN_IF_ERROR(db_->Query(std::string("SELECT ") + kEventColumns +
                                     " FROM journal_events e WHERE " + where +
                                     " ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?",
                                 args, [&](const db::Row& row) {
                                   items.push_back(ScanJournalEvent(row));
                                   return Status::Ok();
                                 }));
  ACS_RETURN_IF_ERROR(DecorateEvents(*db_, items));
  return std::make_pair(std::move(items), total);
}

// The rule of kActiveAlarm for a single id. The id is bound as text to match how references store
// it.
Result<bool> Server::AlarmIsAcknowledged(int64_t event_id) {
  auto row = db_->QueryRow(
      "SELECT COUNT(*) FROM journal_event_refs r JOIN journal_events a ON a.event_id = r.event_id "
      "WHERE r.ref_type = 'journal_event' AND r.ref_id = ? AND a.type_code = 'alarm.acknowledged'",
      {std::to_string(event_id)});
  if (!row.ok()) return row.status();
  return row->has_value() && (*row)->Int(0) > 0;
}

void Server::HandleAlarms(http::ResponseWriter& w, http::Request& r) {
  if (RejectArchiveParam(w, r)) return;
  Values v = ValuesFromQuery(r.raw_query);
  int64_t limit = 100;
  std::string raw_limit = text::TrimSpace(r.Query("limit"));
  // A missing or blank limit keeps the default of 100. A value outside 1 to 500 is refused rather
  // than cut to the range.
  if (!raw_limit.empty()) {
    auto n = text::ParseInt64(raw_limit);
    if (!n.ok() || *n < 1 || *n > 500) return httpx::WriteError(w, 400, "invalid limit");
    limit = *n;
  }
  auto from = TsValue(v, "fromTsMs");
  if (!from.ok()) return httpx::WriteBadRequest(w, from.status());
  auto to = TsValue(v, "toTsMs");
  if (!to.ok()) return httpx::WriteBadRequest(w, to.status());
  auto res = ListActiveAlarms(limit, *from, *to);
  if (!res.ok()) return httpx::WriteServerError(w, res.status());
  json::Json o = json::Json::object();
  o["items"] = EventsToJson(res->first);
  o["totalCount"] = res->second;
  httpx::WriteJSON(w, 200, o);
}

// Acknowledging appends a new event that refers to the alarm; the alarm's own row is not changed.
// The request is checked in full before the lock is taken, so a malformed body gives 400 even for
// an id that does not exist.
void Server::HandleAlarmAcknowledge(http::ResponseWriter& w, http::Request& r,
                                    const std::string& raw_id) {
  auto id = text::ParseInt64(text::TrimSpace(raw_id));
  if (!id.ok() || *id <= 0) return httpx::WriteError(w, 400, "invalid event id");
  std::string comment;
  auto body = r.ReadBody();
  if (!body.ok()) return httpx::WriteError(w, 400, "invalid request body");
  // The body is optional: a blank one acknowledges without a comment, but anything else must
  // parse.
  if (!text::TrimSpace(*body).empty()) {
    auto parsed = json::ParseFirst(*body);
    if (!parsed.ok()) return httpx::WriteError(w, 400, "invalid request body");
    json::ObjectReader reader(*parsed, json::kLenient);
    reader.Str("comment", &comment);
    if (!reader.Finish().ok()) return httpx::WriteError(w, 400, "invalid request body");
  }
  comment = text::TrimSpace(comment);

  // Held from the check to the append. Without it two requests could both find the alarm open and
  // each append an acknowledgement. The group handler takes the same mutex, so the two routes
  // exclude each other as well.
  MutexLock ack_lock(ack_mu_);
  auto alarm = ReadAlarmRow(*db_, *id);
  if (!alarm.ok()) return httpx::WriteServerError(w, alarm.status());
  if (!alarm->has_value()) return httpx::WriteError(w, 404, "event not found");
  if (!(*alarm)->alarm) return httpx::WriteError(w, 400, "event is not alarm-relevant");
  auto acked = AlarmIsAcknowledged(*id);
  if (!acked.ok()) return httpx::WriteServerError(w, acked.status());
  if (*acked) return httpx::WriteError(w, 409, "alarm already acknowledged");
  Actor actor = ResolveActor(r);
  EventInput in;
  in.type_code = "alarm.acknowledged";
  in.result = "ok";
  in.actor = actor;
  in.summary = "Тревога принята оператором: " + (*alarm)->summary;
  // The references are what closes the alarm: without a journal_event one carrying its id, the new
  // event would leave the alarm in the active list.
  in.refs = MarkAuditRefs(*id, (*alarm)->summary, actor);
  json::Json ctx = json::Json::object();
  if (!comment.empty()) ctx["comment"] = comment;
  in.context = ctx;
  in.source = HttpSource(r);
  Status st = AppendEvent(r.cancel, std::move(in));
  if (!st.ok()) return httpx::WriteServerError(w, st);
  json::Json o = json::Json::object();
  o["eventId"] = *id;
  o["acknowledged"] = true;
  httpx::WriteJSON(w, 200, o);
}

// Acknowledges several alarms with a single event. One unknown or non-alarm id refuses the whole
// request before anything is written, while alarms acknowledged earlier are only reported apart
// from the new ones.
void Server::HandleAlarmsGroupAcknowledge(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody();
  if (!body.ok()) return httpx::WriteError(w, 400, "invalid request body");
  auto parsed = json::ParseFirst(*body);
  if (!parsed.ok() || !parsed->is_object())
    return httpx::WriteError(w, 400, "invalid request body");
  json::ObjectReader reader(*parsed, json::kLenient);
  json::Json ids_raw, participant_raw;
  bool has_ids = false, has_participant = false;
  std::string comment;
  reader.Raw("eventIds", &ids_raw, &has_ids);
  reader.Str("comment", &comment);
  reader.Raw("participant", &participant_raw, &has_participant);
  if (!reader.Finish().ok()) return httpx::WriteError(w, 400, "invalid request body");
  std::vector<int64_t> raw_ids;
  // Without the key the list stays empty and the request ends in "eventIds is required" further
  // down.
  if (has_ids) {
    if (!ids_raw.is_array()) return httpx::WriteError(w, 400, "invalid request body");
    for (const auto& v : ids_raw) {
      // Fractions and strings are refused. A number above INT64_MAX, such as 9223372036854775808,
      // is caught here because converting it to int64_t would change its value.
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)))
        return httpx::WriteError(w, 400, "invalid request body");
      raw_ids.push_back(v.get<int64_t>());
    }
  }
  Ref participant;
  if (has_participant) {
    if (!participant_raw.is_object()) return httpx::WriteError(w, 400, "invalid request body");
    json::ObjectReader pr(participant_raw, json::kLenient);
    pr.Str("type", &participant.type);
    pr.Str("id", &participant.id);
    pr.Str("label", &participant.label);
    if (!pr.Finish().ok()) return httpx::WriteError(w, 400, "invalid request body");
  }
  // Repeats collapse and the order of first appearance is kept: 5, 5, 7, 1 becomes 5, 7, 1. The
  // references and the answer follow this order.
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : raw_ids) {
    if (id < 1) return httpx::WriteError(w, 400, "invalid event id");
    if (seen.insert(id).second) ids.push_back(id);
  }
  if (ids.empty()) return httpx::WriteError(w, 400, "eventIds is required");
  if (ids.size() > kMaxGroupIds)
    return httpx::WriteError(w, 400, Sprintf("too many event ids (max %zu)", kMaxGroupIds));
  comment = text::TrimSpace(comment);

  // One lock covers the checks of all ids and the append, so none of the targets can be
  // acknowledged by another request in between.
  MutexLock ack_lock(ack_mu_);
  std::vector<std::pair<int64_t, std::string>> targets;
  json::Json already = json::Json::array();
  for (int64_t id : ids) {
    auto alarm = ReadAlarmRow(*db_, id);
    if (!alarm.ok()) return httpx::WriteServerError(w, alarm.status());
    if (!alarm->has_value())
      return httpx::WriteError(w, 404, Sprintf("event %lld not found", (long long)id));
    if (!(*alarm)->alarm)
      return httpx::WriteError(w, 400, Sprintf("event %lld is not alarm-relevant", (long long)id));
    auto acked = AlarmIsAcknowledged(id);
    if (!acked.ok()) return httpx::WriteServerError(w, acked.status());
    if (*acked) {
      already.push_back(id);
    } else {
      targets.emplace_back(id, (*alarm)->summary);
    }
  }
  // Reached only when each id was acknowledged before. A mixed group goes on with the open ones.
  if (targets.empty()) return httpx::WriteError(w, 409, "alarms already acknowledged");
  Actor actor = ResolveActor(r);
  EventInput in;
  in.type_code = "alarm.acknowledged";
  in.result = "ok";
  in.actor = actor;
  // One reference per target, since the open-alarm condition looks for each alarm's own id.
  for (const auto& [id, summary] : targets)
    in.refs.push_back({"journal_event", "journal_event", std::to_string(id), summary});
  if (actor.type == "operator" && !actor.id.empty())
    in.refs.push_back({"operator", "operator", actor.id, actor.label});
  std::string p_type = text::TrimSpace(participant.type), p_id = text::TrimSpace(participant.id),
              p_label = text::TrimSpace(participant.label);
  // A participant counts only with both a type and an id. One with just a label is dropped without
  // an error, and its label stays out of the summary too.
  bool has_p = !p_type.empty() && !p_id.empty();
  if (has_p) in.refs.push_back({"participant", p_type, p_id, p_label});
  json::Json ctx = json::Json::object();
  ctx["group"] = true;
  // The number of alarms acknowledged now, not of ids sent: four ids with one repeat and one
  // earlier acknowledgement give 2.
  ctx["groupSize"] = static_cast<int64_t>(targets.size());
  if (!comment.empty()) ctx["comment"] = comment;
  in.context = ctx;
  in.summary = has_p && !p_label.empty()
                   ? Sprintf("Групповое принятие тревог оператором (%s): %zu", p_label.c_str(),
                             targets.size())
                   : Sprintf("Групповое принятие тревог оператором: %zu", targets.size());
  in.source = HttpSource(r);
  Status st = AppendEvent(r.cancel, std::move(in));
  if (!st.ok()) return httpx::WriteServerError(w, st);
  json::Json acked_ids = json::Json::array();
  for (const auto& t : targets) acked_ids.push_back(t.first);
  json::Json o = json::Json::object();
  o["acknowledged"] = std::move(acked_ids);
  o["alreadyAcknowledged"] = std::move(already);
  o["group"] = true;
  httpx::WriteJSON(w, 200, o);
}

}  // namespace acs::journalapi
