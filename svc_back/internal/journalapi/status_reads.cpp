// The journal reads of the system status dashboard.
#include "svc_back/internal/journalapi/status_reads.h"

namespace acs::journalapi {

// One aggregate query yields both counts. json_valid comes before json_extract so that a context
// that is not JSON adds 0. A valid context without a reasonCode gives NULL, which SUM skips, so it
// counts in the total only. COALESCE is needed because SUM over no rows is NULL, not 0.
Result<DenialCounts> CountDenials(db::Store& db, int64_t from_ms, int64_t to_ms) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db.QueryRow(
          "SELECT COUNT(*), COALESCE(SUM(json_valid(context_json) AND "
          "json_extract(context_json, '$.reasonCode') = 'deny.identifier_not_found'), 0) "
          "FROM journal_events WHERE type_code = 'access.denied' AND ts_ms >= ? AND ts_ms < ?;",
          {from_ms, to_ms}));
  DenialCounts c;
  // Without a row the struct keeps its zero defaults.
  if (row) {
    c.total = row->Int(0);
    c.unknown_identifier = row->Int(1);
  }
  return c;
}

// The join gives one row per person reference, so a denial that names two people counts in both
// groups and one that names nobody is in none: the counts need not add up to the total of
// CountDenials. The second sort key makes the cut at `limit` repeatable when counts are equal.
Result<std::vector<DenialRefGroup>> DenialsByPerson(db::Store& db, int64_t from_ms, int64_t to_ms,
                                                    int limit) {
  std::vector<DenialRefGroup> out;
  ACS_RETURN_IF_ERROR(db.Query(
      "SELECT r.ref_id, COALESCE(MAX(NULLIF(r.label, '')), ''), COUNT(*) AS n FROM "
      "journal_event_refs r "
      "JOIN journal_events e ON e.event_id = r.event_id WHERE r.role = 'person' AND e.type_code = "
      "'access.denied' "
      "AND e.ts_ms >= ? AND e.ts_ms < ? GROUP BY r.ref_id ORDER BY n DESC, r.ref_id ASC LIMIT ?;",
      {from_ms, to_ms, static_cast<int64_t>(limit)}, [&](const db::Row& r) {
        out.push_back({r.Text(0), r.Text(1), r.Int(2)});
        return Status::Ok();
      }));
  return out;
}

// The instance is fetched by a subquery with LIMIT 1 and not by a join, so an event stays one row
// however many instance references it has, and an event without one still appears. Unlike the
// denial window, this one includes `to_ms`. Events of the same millisecond follow in event_id
// order.
Result<std::vector<ServiceEventRow>> ServiceEvents(db::Store& db, int64_t from_ms, int64_t to_ms) {
  std::vector<ServiceEventRow> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT e.ts_ms, e.type_code, COALESCE((SELECT r.ref_id FROM journal_event_refs r "
               "WHERE r.event_id = e.event_id "
               "AND r.role IN ('behavior_instance', 'discover_instance', 'osdp_instance') LIMIT "
               "1), '') FROM journal_events e "
               "WHERE e.type_code IN ('back.service_started', 'back.service_stopped', "
               "'behavior.service_started', "
               "'behavior.service_stopped', 'discover.service_started', "
               "'discover.service_stopped', 'osdp.service_started', "
               "'osdp.service_stopped') AND e.ts_ms >= ? AND e.ts_ms <= ? ORDER BY e.ts_ms ASC, "
               "e.event_id ASC;",
               {from_ms, to_ms}, [&](const db::Row& r) {
                 out.push_back({r.Int(0), r.Text(1), r.Text(2)});
                 return Status::Ok();
               }));
  return out;
}

// The bound is strict, so a call with the start of a ServiceEvents window gives the state on entry
// to it without repeating an event of the window. A prefix "osdp" looks for "osdp.service_started"
// and "osdp.service_stopped".
Result<std::string> LastServiceEventBefore(db::Store& db, const std::string& prefix,
                                           int64_t before_ms, const std::string& ref_role,
                                           const std::string& ref_id) {
  // The values stand in the order of the placeholders in both statements; the role and the id may
  // only be added behind them.
  std::vector<db::Value> args = {prefix + ".service_started", prefix + ".service_stopped",
                                 before_ms};
  Result<std::optional<db::Row>> row = Status::Ok();
  // An empty role means any instance, and `ref_id` is then ignored.
  if (ref_role.empty()) {
    row = db.QueryRow(
        "SELECT type_code FROM journal_events WHERE type_code IN (?, ?) AND ts_ms < ? "
        "ORDER BY ts_ms DESC, event_id DESC LIMIT 1;",
        args);
  } else {
    args.push_back(ref_role);
    args.push_back(ref_id);
    row = db.QueryRow(
        "SELECT e.type_code FROM journal_events e WHERE e.type_code IN (?, ?) AND e.ts_ms < ? AND "
        "EXISTS "
        "(SELECT 1 FROM journal_event_refs r WHERE r.event_id = e.event_id AND r.role = ? AND "
        "r.ref_id = ?) "
        "ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT 1;",
        args);
  }
  if (!row.ok()) return row.status();
  // A failed query was returned above; an empty optional here means that no such event exists.
  return *row ? (*row)->Text(0) : std::string();
}

// The inner join leaves out events without a device reference.
Result<std::vector<CommEventRow>> CommEvents(db::Store& db, int64_t from_ms, int64_t to_ms) {
  std::vector<CommEventRow> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT e.ts_ms, r.ref_id, e.result FROM journal_events e JOIN journal_event_refs r "
               "ON r.event_id = e.event_id "
               "WHERE e.type_code = 'device.comm_status' AND r.role = 'device' AND e.ts_ms >= ? "
               "AND e.ts_ms <= ? "
               "ORDER BY e.ts_ms ASC, e.event_id ASC;",
               {from_ms, to_ms}, [&](const db::Row& r) {
                 out.push_back({r.Int(0), r.Text(1), r.Text(2)});
                 return Status::Ok();
               }));
  return out;
}

// The id is bound as decimal text, 7 as "7", to match the form of a stored reference id. Equal
// times are settled by the higher event_id.
Result<std::string> LastCommResultBefore(db::Store& db, int64_t device_id, int64_t before_ms) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT e.result FROM journal_events e WHERE e.type_code = "
                            "'device.comm_status' AND e.ts_ms < ? "
                            "AND EXISTS (SELECT 1 FROM journal_event_refs r WHERE r.event_id = "
                            "e.event_id AND r.role = 'device' "
                            "AND r.ref_id = ?) ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT 1;",
                            {before_ms, std::to_string(device_id)}));
  return row ? row->Text(0) : std::string();
}

}  // namespace acs::journalapi
