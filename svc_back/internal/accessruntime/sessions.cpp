// Access-object sessions: one row per controller, access object and session type, opened and
// closed through "session.open" and "session.close" events.
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "common/json/json.h"
#include "svc_back/internal/accessruntime/internal.h"

namespace acs::accessruntime {
namespace {

// Shared by all threads and starting from 0 in each process; the timestamp in the id separates one
// run from the next.
std::atomic<int64_t> source_event_seq{0};

// Each open or close needs its own event id although the session id repeats. The counter keeps two
// ids apart even when the clock gives the same nanosecond twice.
std::string NewSessionSourceEventID(const std::string& session_id) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return session_id + ":" + std::to_string(ns) + ":" + std::to_string(++source_event_seq);
}

// Absent optionals and empty strings are left out, so they read back as unset. The keys must match
// those in ScanSession. Serial, access object and person are not included, because the row has
// columns for them.
std::string StateJSON(const AOSessionRecord& r) {
  json::Json j = json::Json::object();
  j["sessionType"] = r.session_type;
  if (!r.importance.empty()) j["importance"] = r.importance;
  if (!r.actor_type.empty()) j["actorType"] = r.actor_type;
  j["startedAtMs"] = r.started_at_ms;
  if (r.last_grant_at_ms) j["lastGrantAtMs"] = *r.last_grant_at_ms;
  if (!r.person_label.empty()) j["personLabel"] = r.person_label;
  if (r.identifier_id) j["identifierId"] = *r.identifier_id;
  if (!r.identifier_label.empty()) j["identifierLabel"] = r.identifier_label;
  if (r.pass_id) j["passId"] = *r.pass_id;
  if (!r.pass_label.empty()) j["passLabel"] = r.pass_label;
  return json::Write(j);
}

constexpr const char* kSessionCols =
    "SELECT controller_serial, ao_id, person_id, state_json, last_activity_at FROM "
    "ao_runtime_session ";

Result<AOSessionRecord> ScanSession(const db::Row& row) {
  AOSessionRecord r;
  const std::string state = row.Text(3);
  // A blank state is accepted and leaves the fields at their defaults, while text that does not
  // parse fails the whole row.
  if (!text::TrimSpace(state).empty()) {
    ACS_ASSIGN_OR_RETURN(json::Json j, json::ParseFirst(state));
    json::ObjectReader rd(j, json::kLenient);
    rd.Str("sessionType", &r.session_type);
    rd.Str("importance", &r.importance);
    rd.Str("actorType", &r.actor_type);
    rd.Int("startedAtMs", &r.started_at_ms);
    rd.OptInt("lastGrantAtMs", &r.last_grant_at_ms);
    rd.Str("personLabel", &r.person_label);
    rd.OptInt("identifierId", &r.identifier_id);
    rd.Str("identifierLabel", &r.identifier_label);
    rd.OptInt("passId", &r.pass_id);
    rd.Str("passLabel", &r.pass_label);
    ACS_RETURN_IF_ERROR(rd.Finish());
  }
  // Normalized on reading as well, so a state without an importance comes back as "normal".
  r.importance = NormalizeAOImportance(r.importance);
  r.access_object_id = row.Int(1);
  r.controller_serial = row.Text(0);
  r.updated_at = row.Text(4);
  // 0 stands for no person, matching the value_or(0) with which PutAOSession fills the payload.
  if (!row.IsNull(2) && row.Int(2) != 0) r.person_id = row.Int(2);
  return r;
}

// The open session with this id, read on the store or inside a transaction.
template <class Reader>
Result<std::optional<AOSessionRecord>> OpenSession(Reader& db, const std::string& session_id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow(std::string(kSessionCols) + "WHERE session_id=? AND status='open';",
                            {session_id}));
  if (!row) return std::optional<AOSessionRecord>{};
  ACS_ASSIGN_OR_RETURN(AOSessionRecord r, ScanSession(*row));
  return std::optional<AOSessionRecord>(std::move(r));
}

// Does not parse state_json, so a session whose state cannot be read can still be found open and
// closed.
Result<bool> SessionIsOpen(db::Tx& tx, const std::string& session_id) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      tx.QueryRow("SELECT 1 FROM ao_runtime_session WHERE session_id=? AND status='open';",
                  {session_id}));
  return row.has_value();
}

// The open session as the caller's journal record shows it; a row that cannot be read counts as
// none, as it does for a reader that asks before the change.
std::optional<AOSessionRecord> EarlierSession(db::Tx& tx, const std::string& session_id) {
  auto r = OpenSession(tx, session_id);
  return r.ok() ? std::move(*r) : std::nullopt;
}

}  // namespace

// The same three values always give the same id, for example "aos:SN1:7:door_blocked", which is
// how opening, closing and reading meet on one row. Trimming here lets callers pass raw input.
std::string AOSessionID(const std::string& serial, int64_t ao_id, const std::string& session_type) {
  return "aos:" + text::TrimSpace(serial) + ":" + std::to_string(ao_id) + ":" +
         text::TrimSpace(session_type);
}

// The part before the first underscore: "door_hold_open" gives "door". Without an underscore, or
// with one in front, the whole type is the kind.
std::string SessionKindFor(const std::string& session_type) {
  const std::string t = text::TrimSpace(session_type);
  const size_t u = t.find('_');
  if (u == std::string::npos || u == 0) return t;
  return t.substr(0, u);
}

// The part after the first underscore, so "door_hold_open" gives "hold_open". The service types
// are listed apart because the split would otherwise report "service" as an operator mode.
std::string SessionOperatorModeFor(const std::string& session_type) {
  const std::string t = text::TrimSpace(session_type);
  if (t == "door_service" || t == "turnstile_service" || t == "cabinet_service") return "";
  const size_t u = t.find('_');
  if (u == std::string::npos || u == 0) return "";
  return t.substr(u + 1);
}

// The pairs must stay symmetric, so that opening either side closes the other.
// IsOperatorModeSessionType is derived from this list, so a new pair also makes both its types
// operator modes.
std::vector<std::string> MutuallyExclusiveAOSessionTypes(const std::string& session_type) {
  const std::string t = text::TrimSpace(session_type);
  if (t == "door_blocked") return {"door_hold_open"};
  if (t == "door_hold_open") return {"door_blocked"};
  if (t == "cabinet_blocked") return {"cabinet_hold_open"};
  if (t == "cabinet_hold_open") return {"cabinet_blocked"};
  return {};
}

bool IsOperatorModeSessionType(const std::string& session_type) {
  return !MutuallyExclusiveAOSessionTypes(session_type).empty();
}

// Case and outer spaces are ignored, so " ALARM " gives "alarm". Unknown and blank values fall
// back to "normal" and are not rejected.
std::string NormalizeAOImportance(const std::string& importance) {
  const std::string v = text::ToLower(text::TrimSpace(importance));
  if (v == "info" || v == "warning" || v == "alarm") return v;
  return "normal";
}

// Opens the session, or replaces the one already open under the same id, and closes its exclusive
// partner in the same transaction. Returns the session as stored. If before is given, it receives
// the earlier open session, or empty.
Result<AOSessionRecord> Store::PutAOSession(AOSessionRecord rec,
                                            std::optional<AOSessionRecord>* before) {
  // Trimmed before the checks, so a serial of spaces is refused as missing.
  rec.controller_serial = text::TrimSpace(rec.controller_serial);
  rec.session_type = text::TrimSpace(rec.session_type);
  rec.actor_type = text::TrimSpace(rec.actor_type);
  rec.person_label = text::TrimSpace(rec.person_label);
  rec.identifier_label = text::TrimSpace(rec.identifier_label);
  rec.pass_label = text::TrimSpace(rec.pass_label);
  rec.importance = NormalizeAOImportance(rec.importance);
  if (rec.access_object_id < 1)
    return InvalidArgumentError("accessruntime: accessObjectId is required");
  if (rec.controller_serial.empty())
    return InvalidArgumentError("accessruntime: controllerSerial is required");
  if (rec.started_at_ms < 1) return InvalidArgumentError("accessruntime: startedAtMs is required");
  // The default has to be set before the id, kind and partners are derived from the type.
  if (rec.session_type.empty()) rec.session_type = "cabinet_service";
  // The events are built before the transaction (building one may read the node id from the store).
  std::vector<Event> closes;
  // A close is prepared for every possible partner; whether it is needed is known only inside the
  // transaction, where the unneeded ones are dropped.
  for (const std::string& other : MutuallyExclusiveAOSessionTypes(rec.session_type)) {
    SessionPayload c;
    c.session_id = AOSessionID(rec.controller_serial, rec.access_object_id, other);
    c.ao_id = rec.access_object_id;
    c.kind = SessionKindFor(other);
    closes.push_back(
        SessionCloseEvent(rec.controller_serial, NewSessionSourceEventID(c.session_id), c));
  }
  SessionPayload p;
  p.session_id = AOSessionID(rec.controller_serial, rec.access_object_id, rec.session_type);
  p.ao_id = rec.access_object_id;
  p.kind = SessionKindFor(rec.session_type);
  p.person_id = rec.person_id.value_or(0);
  p.operator_mode = SessionOperatorModeFor(rec.session_type);
  p.state_json = StateJSON(rec);
  Event open = SessionOpenEvent(rec.controller_serial, NewSessionSourceEventID(p.session_id), p);
  // Runs parallel to closes: entry i is what PrepareEvent answered for closes[i], and
  // AppendPrepared needs that pair together.
  std::vector<bool> close_local;
  for (Event& c : closes) {
    ACS_ASSIGN_OR_RETURN(const bool local, PrepareEvent(c));
    close_local.push_back(local);
  }
  ACS_ASSIGN_OR_RETURN(const bool open_local, PrepareEvent(open));

  std::optional<AOSessionRecord> prior;
  AOSessionRecord back;
  ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) -> Status {
    // Must come before the open event is appended, since afterwards the row holds the new session.
    if (before != nullptr) prior = EarlierSession(tx, p.session_id);
    // Partners are closed ahead of the open, so the log never shows both modes open at once. A
    // partner that is not open gets no close event.
    for (size_t i = 0; i < closes.size(); ++i) {
      ACS_ASSIGN_OR_RETURN(const bool partner_open, SessionIsOpen(tx, closes[i].subject_ref));
      if (partner_open) ACS_RETURN_IF_ERROR(AppendPrepared(tx, closes[i], close_local[i]).status());
    }
    ACS_RETURN_IF_ERROR(AppendPrepared(tx, open, open_local).status());
    // Read back inside the transaction, so the caller gets the stored row with its activity time
    // and not an echo of the request. A missing row returns an error from the transaction body.
    ACS_ASSIGN_OR_RETURN(auto stored, OpenSession(tx, p.session_id));
    if (!stored) return InternalError("accessruntime: session vanished after open");
    back = std::move(*stored);
    return Status::Ok();
  }));
  // Assigned only after the write has succeeded; on failure the caller's value stays untouched.
  if (before != nullptr) *before = std::move(prior);
  return back;
}

// Closes the session with a logged event. Unlike PutAOSession it has no default for a blank type,
// since guessing could close the wrong session.
Status Store::DeleteAOSession(const std::string& serial_in, int64_t ao_id,
                              const std::string& type_in, std::optional<AOSessionRecord>* before) {
  const std::string serial = text::TrimSpace(serial_in), type = text::TrimSpace(type_in);
  if (serial.empty()) return InvalidArgumentError("accessruntime: controllerSerial is required");
  if (ao_id < 1) return InvalidArgumentError("accessruntime: accessObjectId is required");
  if (type.empty()) return InvalidArgumentError("accessruntime: sessionType is required");
  SessionPayload p;
  p.session_id = AOSessionID(serial, ao_id, type);
  p.ao_id = ao_id;
  p.kind = SessionKindFor(type);
  Event close = SessionCloseEvent(serial, NewSessionSourceEventID(p.session_id), p);
  ACS_ASSIGN_OR_RETURN(const bool local, PrepareEvent(close));
  std::optional<AOSessionRecord> prior;
  ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(const bool is_open, SessionIsOpen(tx, p.session_id));
    // Closing a session that is not open succeeds without an event, which makes repeated calls
    // harmless; before then comes back empty.
    if (!is_open) return Status::Ok();
    if (before != nullptr) prior = EarlierSession(tx, p.session_id);
    return AppendPrepared(tx, close, local).status();
  }));
  if (before != nullptr) *before = std::move(prior);
  return Status::Ok();
}

Result<std::optional<AOSessionRecord>> Store::GetAOSession(const std::string& serial, int64_t ao_id,
                                                           const std::string& session_type) {
  // The arguments are not checked: values that match no open session give an empty optional.
  return OpenSession(*db_, AOSessionID(serial, ao_id, session_type));
}

Result<std::vector<AOSessionRecord>> Store::ListAOSessions(const std::string& serial) {
  std::vector<AOSessionRecord> out;
  ACS_RETURN_IF_ERROR(
      db_->Query(std::string(kSessionCols) +
                     "WHERE controller_serial=? AND status='open' ORDER BY ao_id, session_id;",
                 {text::TrimSpace(serial)}, [&](const db::Row& row) -> Status {
                   // One row with an unreadable state ends the listing with an error, so callers
                   // never get a list that silently lacks a session.
                   ACS_ASSIGN_OR_RETURN(AOSessionRecord r, ScanSession(row));
                   out.push_back(std::move(r));
                   return Status::Ok();
                 }));
  return out;
}

}  // namespace acs::accessruntime
