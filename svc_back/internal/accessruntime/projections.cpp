// The projection of each event type onto the state tables, and the outbox step.
#include <memory>

#include "common/json/json.h"
#include "svc_back/internal/accessruntime/internal.h"

namespace acs::accessruntime {
namespace {

// The payload's members, read leniently (unknown members are ignored; a member of the wrong JSON
// type fails the projection and with it the append).
class PayloadReader {
 public:
  // A parse failure is kept in status_ and leaves reader_ null, so the getters stay callable and
  // Finish reports the error later.
  explicit PayloadReader(const std::string& text) {
    auto parsed = json::ParseFirst(text);
    if (!parsed.ok()) {
      status_ = parsed.status();
      return;
    }
    value_ = std::move(parsed).value();
    reader_ = std::make_unique<json::ObjectReader>(value_, json::kLenient);
  }
  // A 0 may mean a real zero or a failed read. The caller learns which only from Finish, so the
  // branches below read their members first and call Finish before they touch the database.
  int64_t Int(const char* key) {
    int64_t v = 0;
    if (reader_) reader_->Int(key, &v);
    return v;
  }
  std::string Str(const char* key) {
    std::string v;
    if (reader_) reader_->Str(key, &v);
    return v;
  }
  Status Finish() const { return status_.ok() && reader_ ? reader_->Finish() : status_; }

 private:
  Status status_;
  json::Json value_;
  std::unique_ptr<json::ObjectReader> reader_;
};

}  // namespace

// Picks the state change by event type and runs it in the caller's transaction. Row times come
// from the event's created_at, not from the clock, so they match the event however late it is
// applied.
Status ApplyProjection(db::Tx& tx, const Event& ev) {
  const std::string& t = ev.event_type;
  const std::string& ts = ev.created_at;
  PayloadReader p(ev.payload_json);
  if (t == "apb.enter") {
    std::string perimeter = p.Str("perimeterName");
    int64_t person = p.Int("personId"), ao = p.Int("lastAoId");
    ACS_RETURN_IF_ERROR(p.Finish());
    // A repeated enter leaves entered_at alone. Entering at 08:00 through object 5 and again at
    // 09:00 through object 7 leaves entered_at 08:00, last_ao_id 7 and updated_at 09:00.
    return tx.Exec(
        "INSERT INTO apb_zone_occupancy (perimeter_name, person_id, entered_at, last_ao_id, "
        "source_event_id, updated_at) VALUES (?,?,?,?,?,?) ON CONFLICT (perimeter_name, person_id) "
        "DO "
        "UPDATE SET last_ao_id=excluded.last_ao_id, source_event_id=excluded.source_event_id, "
        "updated_at=excluded.updated_at;",
        {perimeter, person, ts, NullIfZero(ao), NullIfBlank(ev.source_event_id), ts});
  }
  if (t == "apb.exit" || t == "apb.reset") {
    std::string perimeter = p.Str("perimeterName");
    int64_t person = p.Int("personId");
    ACS_RETURN_IF_ERROR(p.Finish());
    // Person 0 empties the whole perimeter, but only for a reset. An exit with person 0 goes on to
    // the delete below and touches just the row with that id.
    if (t == "apb.reset" && person == 0) {
      return tx.Exec("DELETE FROM apb_zone_occupancy WHERE perimeter_name=?;", {perimeter});
    }
    return tx.Exec("DELETE FROM apb_zone_occupancy WHERE perimeter_name=? AND person_id=?;",
                   {perimeter, person});
  }
  if (t == "quota.debit") {
    int64_t pass = p.Int("passId"), amount = p.Int("amount");
    std::string code = p.Str("counterCode");
    ACS_RETURN_IF_ERROR(p.Finish());
    // An amount of 0 counts as one unit.
    if (amount == 0) amount = 1;
    // Debits add up: amounts 1 and 2 leave delta_applied at 3. The base columns start at 0 and a
    // conflict does not change them. Unlike the upserts that overwrite, this one is not
    // repeatable: applying the same event twice would debit twice.
    return tx.Exec(
        "INSERT INTO pass_counter_overlay (pass_id, counter_code, base_version, base_remaining, "
        "delta_applied, updated_at) VALUES (?,?,0,0,?,?) ON CONFLICT (pass_id, counter_code) DO "
        "UPDATE SET "
        "delta_applied=delta_applied+excluded.delta_applied, updated_at=excluded.updated_at;",
        {pass, code, amount, ts});
  }
  if (t == "quota.hold_set") {
    int64_t pass = p.Int("passId"), person = p.Int("personId"), ao = p.Int("sourceAoId");
    std::string rule = p.Str("ruleName"), deadline = p.Str("deadline");
    ACS_RETURN_IF_ERROR(p.Finish());
    // There is one hold per pass and rule. A later hold replaces the person, the object and the
    // deadline of the earlier one, so deadlines are not merged or compared.
    return tx.Exec(
        "INSERT INTO quota_spend_hold (pass_id, rule_name, person_id, source_ao_id, deadline, "
        "source_event_id, updated_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (pass_id, rule_name) DO "
        "UPDATE "
        "SET person_id=excluded.person_id, source_ao_id=excluded.source_ao_id, "
        "deadline=excluded.deadline, "
        "source_event_id=excluded.source_event_id, updated_at=excluded.updated_at;",
        {pass, rule, NullIfZero(person), NullIfZero(ao), deadline, NullIfBlank(ev.source_event_id),
         ts});
  }
  if (t == "quota.hold_clear") {
    int64_t pass = p.Int("passId");
    std::string rule = p.Str("ruleName");
    ACS_RETURN_IF_ERROR(p.Finish());
    return tx.Exec("DELETE FROM quota_spend_hold WHERE pass_id=? AND rule_name=?;", {pass, rule});
  }
  if (t == "condition.set") {
    int64_t person = p.Int("personId"), base = p.Int("baseVersion");
    std::string key = p.Str("conditionKey"), value = p.Str("value"), until = p.Str("validUntil");
    ACS_RETURN_IF_ERROR(p.Finish());
    // The last applied event wins: base_version is stored without being compared with the row's
    // old value. The row records the event's op_id here, where the other tables keep
    // source_event_id.
    return tx.Exec(
        "INSERT INTO person_condition_overlay (person_id, condition_key, value, valid_until, "
        "base_version, "
        "op_id, updated_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (person_id, condition_key) DO "
        "UPDATE SET "
        "value=excluded.value, valid_until=excluded.valid_until, "
        "base_version=excluded.base_version, "
        "op_id=excluded.op_id, updated_at=excluded.updated_at;",
        {person, key, NullIfBlank(value), NullIfBlank(until), base, ev.op_id, ts});
  }
  if (t == "condition.clear") {
    int64_t person = p.Int("personId");
    std::string key = p.Str("conditionKey");
    ACS_RETURN_IF_ERROR(p.Finish());
    return tx.Exec("DELETE FROM person_condition_overlay WHERE person_id=? AND condition_key=?;",
                   {person, key});
  }
  if (t == "session.open") {
    std::string id = p.Str("sessionId"), kind = p.Str("kind"), mode = p.Str("operatorMode"),
                state = p.Str("stateJson");
    int64_t ao = p.Int("aoId"), person = p.Int("personId");
    ACS_RETURN_IF_ERROR(p.Finish());
    // A blank state is stored as an empty JSON object, so the column does not receive blank text.
    if (text::TrimSpace(state).empty()) state = "{}";
    // Opening a known session id again refreshes its person, mode, state and status, but keeps the
    // controller, object, kind and opened_at of the first opening.
    return tx.Exec(
        "INSERT INTO ao_runtime_session (session_id, controller_serial, ao_id, kind, person_id, "
        "operator_mode, state_json, status, opened_at, last_activity_at, source_event_id) VALUES "
        "(?,?,?,?,?,?,?,'open',?,?,?) ON CONFLICT (session_id) DO UPDATE SET "
        "person_id=excluded.person_id, "
        "operator_mode=excluded.operator_mode, state_json=excluded.state_json, status='open', "
        "last_activity_at=excluded.last_activity_at, source_event_id=excluded.source_event_id;",
        {id, ev.controller_serial, ao, kind, NullIfZero(person), NullIfBlank(mode), state, ts, ts,
         NullIfBlank(ev.source_event_id)});
  }
  if (t == "session.close") {
    std::string id = p.Str("sessionId");
    ACS_RETURN_IF_ERROR(p.Finish());
    // The row stays, marked closed, whereas an exit deletes its row. An id that matches no row
    // changes nothing.
    return tx.Exec(
        "UPDATE ao_runtime_session SET status='closed', closed_at=?, last_activity_at=? WHERE "
        "session_id=?;",
        {ts, ts, id});
  }
  if (t == "presence.enter") {
    std::string zone = p.Str("zoneName"), kind = text::TrimSpace(p.Str("intervalKind"));
    int64_t person = p.Int("personId"), ao = p.Int("lastAoId");
    ACS_RETURN_IF_ERROR(p.Finish());
    if (kind.empty()) kind = "zone";
    // On conflict entered_at and interval_kind keep their first values. A second enter with
    // another kind therefore moves only the last object, the source event and updated_at.
    return tx.Exec(
        "INSERT INTO presence_interval (zone_name, person_id, entered_at, last_ao_id, "
        "source_event_id, "
        "interval_kind, updated_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (zone_name, person_id) DO "
        "UPDATE "
        "SET last_ao_id=excluded.last_ao_id, source_event_id=excluded.source_event_id, "
        "updated_at=excluded.updated_at;",
        {zone, person, ts, NullIfZero(ao), NullIfBlank(ev.source_event_id), kind, ts});
  }
  if (t == "presence.exit" || t == "presence.reset") {
    std::string zone = p.Str("zoneName");
    int64_t person = p.Int("personId");
    ACS_RETURN_IF_ERROR(p.Finish());
    // As with the perimeters, only a reset with person 0 clears the whole zone.
    if (t == "presence.reset" && person == 0) {
      return tx.Exec("DELETE FROM presence_interval WHERE zone_name=?;", {zone});
    }
    return tx.Exec("DELETE FROM presence_interval WHERE zone_name=? AND person_id=?;",
                   {zone, person});
  }
  // A new event type needs its own branch above, or its projection fails here. This error also
  // hides a payload parse error, since Finish has not been called.
  return InvalidArgumentError("accessruntime: unknown event_type " + text::Quote(t));
}

Status EnqueueJournal(db::Tx& tx, const Event& ev, const JournalNote& note) {
  json::Json payload = json::Json::object();
  // The facts are parsed so that they nest as an object in the payload instead of as a quoted
  // string. An array such as [1] is valid JSON but is still refused.
  auto facts = json::Parse(note.facts_json);
  if (!facts.ok() || !facts->is_object())
    return InvalidArgumentError("accessruntime: journal facts of " + text::Quote(note.kind) +
                                " are not a JSON object");
  payload["facts"] = std::move(facts).value();
  if (note.counter_pass_id > 0) {
    // Reads the counter inside the same transaction, so a debit must be projected before this call
    // to be included. With base_remaining 10 and delta_applied 3 the journal gets 7; without an
    // overlay row the member is left out.
    ACS_ASSIGN_OR_RETURN(
        auto counter,
        tx.QueryRow("SELECT base_remaining - delta_applied FROM pass_counter_overlay WHERE "
                    "pass_id=? AND counter_code=?;",
                    {note.counter_pass_id, note.counter_code}));
    if (counter) payload["counterEffective"] = counter->Int(0);
  }
  // The suffix gives this row a key of its own, so it does not collide with the row EnqueueOutbox
  // writes for the same event. A repeat leaves the first row as it is, including its status and
  // attempts.
  return tx.Exec(
      "INSERT INTO runtime_outbox (op_id, target, kind, payload_json, status, attempts, "
      "created_at) VALUES (?, 'journal', ?, ?, 'pending', 0, ?) ON CONFLICT (op_id) DO NOTHING;",
      {ev.op_id + ":journal", note.kind, json::Write(payload), ev.created_at});
}

// Forwards the event's payload unchanged and does not look at the type, so the caller decides
// which events are queued. Queuing the same op_id again is a silent no-op that still succeeds.
Status EnqueueOutbox(db::Tx& tx, const Event& ev) {
  return tx.Exec(
      "INSERT INTO runtime_outbox (op_id, target, kind, payload_json, status, attempts, "
      "created_at) VALUES "
      "(?, 'center', ?, ?, 'pending', 0, ?) ON CONFLICT (op_id) DO NOTHING;",
      {ev.op_id, ev.event_type, ev.payload_json, ev.created_at});
}

}  // namespace acs::accessruntime
