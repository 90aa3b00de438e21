// Reads of the state tables, the writes that bypass the log (seeds, purges, sweeps) and the
// outbox delivery marks.
#include "svc_back/internal/accessruntime/internal.h"

namespace acs::accessruntime {
namespace {

// Each of these column lists fixes the positions that its Scan function reads by index, so a
// column may be added or moved only in both places together. The trailing space matters because
// callers append WHERE or ORDER BY straight to the text.
constexpr const char* kOccupancyCols =
    "SELECT perimeter_name, person_id, entered_at, last_ao_id, source_event_id, updated_at FROM "
    "apb_zone_occupancy ";
constexpr const char* kPresenceCols =
    "SELECT zone_name, person_id, entered_at, last_ao_id, source_event_id, interval_kind, "
    "updated_at FROM "
    "presence_interval ";
constexpr const char* kConditionCols =
    "SELECT person_id, condition_key, value, valid_until, base_version, op_id, updated_at FROM "
    "person_condition_overlay ";
constexpr const char* kHoldCols =
    "SELECT pass_id, rule_name, person_id, source_ao_id, deadline, source_event_id, updated_at "
    "FROM quota_spend_hold ";

Occupancy ScanOccupancy(const db::Row& r) {
  return {r.Text(0), r.Int(1), r.Text(2), r.Int(3), r.Text(4), r.Text(5)};
}
PresenceInterval ScanPresence(const db::Row& r) {
  // A NULL interval_kind reads as "zone", so a row without a kind still reaches callers with one.
  std::string kind = r.IsNull(5) ? "zone" : r.Text(5);
  return {r.Text(0), r.Int(1), r.Text(2), r.Int(3), r.Text(4), kind, r.Text(6)};
}
PersonCondition ScanCondition(const db::Row& r) {
  return {r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5), r.Text(6)};
}
QuotaSpendHold ScanHold(const db::Row& r) {
  return {r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Text(4), r.Text(5), r.Text(6)};
}

// Gathers the rows in the order the SQL returns them. No rows give an empty vector, while a failed
// query returns its error and drops what was gathered so far.
template <typename T>
Result<std::vector<T>> List(db::Store& db, const std::string& sql,
                            const std::vector<db::Value>& args, T (*scan)(const db::Row&)) {
  std::vector<T> out;
  ACS_RETURN_IF_ERROR(db.Query(sql, args, [&](const db::Row& r) {
    out.push_back(scan(r));
    return Status::Ok();
  }));
  return out;
}

// Keeps absence apart from failure: a missing row is an empty optional inside a successful result,
// and a failed query is an error. Callers must test both levels.
template <typename T>
Result<std::optional<T>> One(db::Store& db, const std::string& sql,
                             const std::vector<db::Value>& args, T (*scan)(const db::Row&)) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(sql, args));
  if (!row) return std::optional<T>{};
  return std::optional<T>(scan(*row));
}

// Looks only at whether a row came back, so the selected columns do not matter. A failed query
// stays an error and does not turn into false.
Result<bool> Exists(db::Store& db, const std::string& sql, const std::vector<db::Value>& args) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(sql, args));
  return row.has_value();
}

// Refuses a blank cutoff before it reaches a comparison, where the empty result would look the
// same as nothing being due or stale. Callers bind the trimmed text returned here, not their own
// argument.
Result<std::string> RequireCutoff(const std::string& cutoff) {
  std::string c = text::TrimSpace(cutoff);
  if (c.empty()) return InvalidArgumentError("accessruntime: cutoff is required");
  return c;
}

}  // namespace

// A blank valid_until means the condition has no end. A readable end is exclusive: with 12:00:00Z
// the condition still holds at 11:59:59Z and no longer holds at 12:00:00Z.
bool ConditionActive(const std::string& valid_until, text::TimePoint now) {
  const std::string v = text::TrimSpace(valid_until);
  if (v.empty()) return true;
  auto t = text::ParseRFC3339(v);
  if (!t.ok()) return true;
  return now < *t;
}

Result<bool> Store::IsInsidePerimeter(const std::string& perimeter, int64_t person_id) {
  return Exists(*db_, kInsidePerimeterSql, {perimeter, person_id});
}

Result<std::vector<Occupancy>> Store::ListOccupancy(const std::string& perimeter) {
  // A blank perimeter lists all of them, sorted by perimeter first. Trimming serves this test
  // alone: a name that is not blank is bound as given, so surrounding spaces would keep it from
  // matching.
  if (text::TrimSpace(perimeter).empty()) {
    return List(*db_, std::string(kOccupancyCols) + "ORDER BY perimeter_name, person_id;", {},
                ScanOccupancy);
  }
  return List(*db_, std::string(kOccupancyCols) + "WHERE perimeter_name=? ORDER BY person_id;",
              {perimeter}, ScanOccupancy);
}

Result<std::optional<PassCounter>> Store::GetPassCounterEffective(int64_t pass_id,
                                                                  const std::string& code) {
  // The unary plus turns the lambda into a plain function pointer, which One needs in order to
  // deduce T from its scan parameter.
  return One(
      *db_,
      "SELECT pass_id, counter_code, base_version, base_remaining, delta_applied, updated_at FROM "
      "pass_counter_overlay WHERE pass_id=? AND counter_code=?;",
      {pass_id, code}, +[](const db::Row& r) {
        // The 0 only holds the place of effective, which is not a column and is worked out next:
        // base_remaining 10 with delta_applied 3 gives 7. Nothing clamps it, so a delta above the
        // base gives a negative number.
        PassCounter c{r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), 0, r.Text(5)};
        c.effective = c.base_remaining - c.delta_applied;
        return c;
      });
}

Result<std::optional<PersonCondition>> Store::GetPersonCondition(int64_t person_id,
                                                                 const std::string& key) {
  return One(*db_, std::string(kConditionCols) + "WHERE person_id=? AND condition_key=?;",
             {person_id, key}, ScanCondition);
}

namespace {
// Filters after the read so that both listings share the rule in ConditionActive instead of
// restating it in SQL. The order of the input is kept.
std::vector<PersonCondition> OnlyActive(std::vector<PersonCondition> all, text::TimePoint now) {
  std::vector<PersonCondition> out;
  for (auto& c : all)
    if (ConditionActive(c.valid_until, now)) out.push_back(std::move(c));
  return out;
}
}  // namespace

Result<std::vector<PersonCondition>> Store::ActiveConditions(int64_t person_id,
                                                             text::TimePoint now) {
  // Reads the person's expired conditions too and drops them afterwards, so the result may be
  // empty although rows exist.
  ACS_ASSIGN_OR_RETURN(
      auto all,
      List(*db_, std::string(kConditionCols) + "WHERE person_id=? ORDER BY condition_key;",
           {person_id}, ScanCondition));
  return OnlyActive(std::move(all), now);
}

Result<std::vector<PersonCondition>> Store::ListActiveConditions(text::TimePoint now) {
  ACS_ASSIGN_OR_RETURN(
      auto all, List(*db_, std::string(kConditionCols) + "ORDER BY person_id, condition_key;", {},
                     ScanCondition));
  return OnlyActive(std::move(all), now);
}

Result<bool> Store::IsInPresenceZone(const std::string& zone, int64_t person_id) {
  return Exists(*db_, kInPresenceZoneSql, {zone, person_id});
}

Result<std::optional<PresenceInterval>> Store::GetPresenceInterval(const std::string& zone,
                                                                   int64_t person_id) {
  return One(*db_, std::string(kPresenceCols) + "WHERE zone_name=? AND person_id=?;",
             {zone, person_id}, ScanPresence);
}

Result<std::vector<PresenceInterval>> Store::ListPresence(const std::string& zone) {
  // Blank lists the rows of every zone, as ListOccupancy does for perimeters.
  if (text::TrimSpace(zone).empty()) {
    return List(*db_, std::string(kPresenceCols) + "ORDER BY zone_name, person_id;", {},
                ScanPresence);
  }
  return List(*db_, std::string(kPresenceCols) + "WHERE zone_name=? ORDER BY person_id;", {zone},
              ScanPresence);
}

Result<std::optional<QuotaSpendHold>> Store::GetQuotaSpendHold(int64_t pass_id,
                                                               const std::string& rule) {
  return One(*db_, std::string(kHoldCols) + "WHERE pass_id=? AND rule_name=?;", {pass_id, rule},
             ScanHold);
}

Result<std::vector<QuotaSpendHold>> Store::ListDueQuotaSpendHolds(const std::string& cutoff_in) {
  ACS_ASSIGN_OR_RETURN(std::string cutoff, RequireCutoff(cutoff_in));
  // The deadline is inclusive: a hold due exactly at the cutoff is returned. Deadlines are
  // compared with a text value, so the cutoff has to use the same time format and offset as the
  // stored ones. Pass and rule break ties, which keeps the order stable.
  return List(*db_,
              std::string(kHoldCols) + "WHERE deadline <= ? ORDER BY deadline, pass_id, rule_name;",
              {cutoff}, ScanHold);
}

Result<std::vector<OutboxEntry>> Store::ListPendingOutbox() {
  // Takes the entries for the center only; those for the journal go through ListPendingJournal.
  // Ordering by seq hands them out in queue order, and an entry stays in this list until its
  // status leaves 'pending'.
  return List(
      *db_,
      "SELECT op_id, target, kind, payload_json, status, attempts, last_error, created_at, "
      "delivered_at FROM "
      "runtime_outbox WHERE status='pending' AND target='center' ORDER BY seq;",
      {}, +[](const db::Row& r) {
        return OutboxEntry{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4),
                           r.Int(5),  r.Text(6), r.Text(7), r.Text(8)};
      });
}

Result<std::vector<QueuedJournal>> Store::ListPendingJournal(size_t limit) {
  // Pulls the two needed parts out of the payload in SQL, so the caller does not parse the whole
  // of it. A payload without counterEffective yields NULL there, hence the optional read of column
  // 3.
  return List(
      *db_,
      "SELECT op_id, kind, json_extract(payload_json, '$.facts'), "
      "json_extract(payload_json, '$.counterEffective'), attempts FROM runtime_outbox "
      "WHERE status='pending' AND target='journal' ORDER BY seq LIMIT ?;",
      {static_cast<int64_t>(limit)}, +[](const db::Row& r) {
        return QueuedJournal{r.Text(0), r.Text(1), r.Text(2), r.OptInt(3), r.Int(4)};
      });
}

Result<int64_t> Store::PendingDebitAmount(int64_t pass_id, const std::string& code) {
  // Served by the partial index on the pending debits' pass id.
  ACS_ASSIGN_OR_RETURN(
      auto row,
      db_->QueryRow("SELECT COALESCE(SUM(MAX(COALESCE(json_extract(payload_json, "
                    "'$.amount'), 1), 1)), 0) FROM runtime_outbox WHERE status = 'pending' "
                    "AND kind = 'quota.debit' AND json_extract(payload_json, '$.passId')=? "
                    "AND json_extract(payload_json, '$.counterCode')=?;",
                    {pass_id, code}));
  return row ? row->Int(0) : 0;
}

Status Store::SeedCounterBase(int64_t pass_id, const std::string& code, int64_t base_version,
                              int64_t base_remaining) {
  const std::string now = NowRFC3339();
  return Write([&](db::Tx& tx) {
    // A newer base version is taken to include the local debits, so the delta restarts at 0;
    // otherwise the delta is kept. With delta 2, seeding 8 under a newer version gives 8
    // effective, while seeding 10 again under the same version still gives 10-2=8. The CASE
    // compares with the stored version although base_version is assigned in the same statement,
    // because SQLite evaluates the right-hand sides against the old row.
    return tx.Exec(
        "INSERT INTO pass_counter_overlay (pass_id, counter_code, base_version, base_remaining, "
        "delta_applied, updated_at) VALUES (?,?,?,?,0,?) ON CONFLICT (pass_id, counter_code) DO "
        "UPDATE SET "
        "base_remaining=excluded.base_remaining, delta_applied=CASE WHEN excluded.base_version > "
        "base_version THEN 0 ELSE delta_applied END, base_version=excluded.base_version, "
        "updated_at=excluded.updated_at;",
        {pass_id, code, base_version, base_remaining, now});
  });
}

namespace {

constexpr const char* kCounterCols =
    "SELECT pass_id, counter_code, base_version, base_remaining, delta_applied, updated_at FROM "
    "pass_counter_overlay "
    "WHERE pass_id=? AND counter_code=?;";

// Takes a db::Conn so that FollowCounter can use it both in its read snapshot and inside its write
// transaction. The effective value is computed as in GetPassCounterEffective.
Result<std::optional<PassCounter>> ReadCounter(db::Conn& c, int64_t pass_id,
                                               const std::string& code) {
  ACS_ASSIGN_OR_RETURN(auto row, c.QueryRow(kCounterCols, {pass_id, code}));
  if (!row) return std::optional<PassCounter>();
  const db::Row& r = *row;
  PassCounter out{r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), 0, r.Text(5)};
  out.effective = out.base_remaining - out.delta_applied;
  return std::optional<PassCounter>(std::move(out));
}

// Selects the same debits as PendingDebitAmount, with the same minimum of 1 each, but returns them
// singly with their op_id so that the authority can tell them apart. The two WHERE clauses have to
// stay alike, or the sum and the list would disagree.
Result<std::vector<PendingDebit>> ReadPendingDebits(db::Conn& c, int64_t pass_id,
                                                    const std::string& code) {
  std::vector<PendingDebit> out;
  ACS_RETURN_IF_ERROR(
      c.Query("SELECT op_id, MAX(COALESCE(json_extract(payload_json, '$.amount'), 1), 1) FROM "
              "runtime_outbox WHERE status = 'pending' AND kind = 'quota.debit' AND "
              "json_extract(payload_json, '$.passId')=? AND json_extract(payload_json, "
              "'$.counterCode')=? ORDER BY seq;",
              {pass_id, code}, [&](const db::Row& r) {
                out.push_back({r.Text(0), r.Int(1)});
                return Status::Ok();
              }));
  return out;
}

}  // namespace

// Brings the local counter to the value the authority gives for the current pending debits and
// returns the resulting row. The authority may be called twice, the second time while the write
// transaction is open, so it must tolerate repetition.
Result<std::optional<PassCounter>> Store::FollowCounter(int64_t pass_id, const std::string& code,
                                                        const CounterAuthority& authority) {
  // Without a write first: the row, then the pending debits, then the authority. Equal, the row is
  // a state both stores agreed on. The row and the debits are read in one read transaction: one
  // snapshot of the store (a debit committed between them cannot make them disagree), taken
  // once rather than for each statement.
  std::optional<PassCounter> current;
  bool agree = false;
  ACS_RETURN_IF_ERROR(db_->Read([&](db::Conn& c) -> Status {
    ACS_RETURN_IF_ERROR(c.Exec("BEGIN;"));
    ACS_ASSIGN_OR_RETURN(current, ReadCounter(c, pass_id, code));
    ACS_ASSIGN_OR_RETURN(auto pending, ReadPendingDebits(c, pass_id, code));
    ACS_RETURN_IF_ERROR(c.Exec("COMMIT;"));
    // Called after COMMIT, so the snapshot is not held open while the authority works.
    ACS_ASSIGN_OR_RETURN(auto want, authority(pending));
    // No answer from the authority counts as agreement: the row is returned as it stands, or empty
    // if there is none. A missing row with an answer is a disagreement and leads to the write.
    agree = !want || (current && current->effective == *want);
    return Status::Ok();
  }));
  if (agree) return current;
  std::optional<PassCounter> after;
  ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) -> Status {
    // Everything is read again, since another writer may have changed the row or the debits after
    // the snapshot. Writing the first answer could overwrite that change; if the stores agree by
    // now, nothing is written.
    ACS_ASSIGN_OR_RETURN(after, ReadCounter(tx, pass_id, code));
    ACS_ASSIGN_OR_RETURN(auto pending, ReadPendingDebits(tx, pass_id, code));
    ACS_ASSIGN_OR_RETURN(auto want, authority(pending));
    if (!want || (after && after->effective == *want)) return Status::Ok();
    // An existing row keeps its delta and base_version, and its base is set so that the effective
    // value comes out as wanted: delta 2 and want 7 store base 9, and 9-2=7. A new row starts at
    // version 0 with delta 0, so a later seed with a higher version replaces it cleanly.
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO pass_counter_overlay (pass_id, counter_code, base_version, "
                "base_remaining, delta_applied, updated_at) VALUES (?,?,0,?,0,?) ON CONFLICT "
                "(pass_id, counter_code) DO UPDATE SET base_remaining=delta_applied+"
                "excluded.base_remaining, updated_at=excluded.updated_at;",
                {pass_id, code, *want, NowRFC3339()}));
    // Read back because on conflict the stored base and delta come from the old row and not from
    // the values bound here.
    ACS_ASSIGN_OR_RETURN(after, ReadCounter(tx, pass_id, code));
    return Status::Ok();
  }));
  return after;
}

Status Store::SeedPersonCondition(int64_t person_id, const std::string& key,
                                  const std::string& value, const std::string& valid_until,
                                  int64_t base_version) {
  const std::string now = NowRFC3339();
  return Write([&](db::Tx& tx) {
    // Replaces value, end and version whatever the stored version is. An existing row keeps its
    // op_id, as the update does not list that column; only a new row gets NULL there.
    return tx.Exec(
        "INSERT INTO person_condition_overlay (person_id, condition_key, value, valid_until, "
        "base_version, "
        "op_id, updated_at) VALUES (?,?,?,?,?,NULL,?) ON CONFLICT (person_id, condition_key) DO "
        "UPDATE SET "
        "value=excluded.value, valid_until=excluded.valid_until, "
        "base_version=excluded.base_version, "
        "updated_at=excluded.updated_at;",
        {person_id, key, NullIfBlank(value), NullIfBlank(valid_until), base_version, now});
  });
}

// Clears the tables keyed by person; holds and counters are keyed by pass and belong to
// PurgePassRuntime. Each DELETE is a separate Write, so an error stops the loop with the earlier
// deletions kept. Calling it again is fine, since deleting absent rows changes nothing.
Status Store::PurgePersonRuntime(int64_t person_id) {
  for (const char* sql : {"DELETE FROM apb_zone_occupancy WHERE person_id=?;",
                          "DELETE FROM person_condition_overlay WHERE person_id=?;",
                          "DELETE FROM presence_interval WHERE person_id=?;"}) {
    ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) { return tx.Exec(sql, {person_id}); }));
  }
  return Status::Ok();
}

Status Store::PurgePassRuntime(int64_t pass_id) {
  // Also one Write per table, with the counter rows going first. Queued outbox debits of the pass
  // are left in place.
  for (const char* sql : {"DELETE FROM pass_counter_overlay WHERE pass_id=?;",
                          "DELETE FROM quota_spend_hold WHERE pass_id=?;"}) {
    ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) { return tx.Exec(sql, {pass_id}); }));
  }
  return Status::Ok();
}

Result<int64_t> Store::SweepStaleOccupancy(const std::string& perimeter,
                                           const std::string& cutoff_in) {
  ACS_ASSIGN_OR_RETURN(std::string cutoff, RequireCutoff(cutoff_in));
  int64_t removed = 0;
  ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) -> Status {
    // A blank perimeter widens the sweep to all perimeters. In both branches the bound is strict,
    // so a person who entered exactly at the cutoff stays.
    if (text::TrimSpace(perimeter).empty()) {
      ACS_ASSIGN_OR_RETURN(
          removed,
          tx.ExecChanges("DELETE FROM apb_zone_occupancy WHERE entered_at < ?;", {cutoff}));
      return Status::Ok();
    }
    ACS_ASSIGN_OR_RETURN(removed,
                         tx.ExecChanges("DELETE FROM apb_zone_occupancy WHERE perimeter_name=? AND "
                                        "entered_at < ?;",
                                        {perimeter, cutoff}));
    return Status::Ok();
  }));
  return removed;
}

Result<int64_t> Store::SweepExpiredConditions(const std::string& cutoff_in) {
  ACS_ASSIGN_OR_RETURN(std::string cutoff, RequireCutoff(cutoff_in));
  int64_t removed = 0;
  ACS_RETURN_IF_ERROR(Write([&](db::Tx& tx) -> Status {
    // Blank ends are excluded because an empty string sorts before any cutoff, and conditions
    // without an end would be deleted along with the expired ones. The comparison is on text, so
    // the cutoff must share the stored format.
    ACS_ASSIGN_OR_RETURN(
        removed,
        tx.ExecChanges("DELETE FROM person_condition_overlay WHERE valid_until IS NOT NULL "
                       "AND TRIM(valid_until) <> '' AND valid_until < ?;",
                       {cutoff}));
    return Status::Ok();
  }));
  return removed;
}

// Leaving 'pending' takes the entry out of the pending lists, and a delivered debit also stops
// counting in PendingDebitAmount. An unknown op_id updates no row.
Status Store::MarkOutboxDelivered(const std::string& op_id) {
  const std::string now = NowRFC3339();
  return Write([&](db::Tx& tx) {
    return tx.Exec("UPDATE runtime_outbox SET status='delivered', delivered_at=? WHERE op_id=?;",
                   {now, op_id});
  });
}

Status Store::RemoveQueuedJournal(const std::vector<std::string>& op_ids) {
  if (op_ids.empty()) return Status::Ok();
  // Journal entries are deleted where the other marks keep the row. One transaction covers the
  // whole batch, and the target condition keeps an op_id of a center entry from being removed
  // here.
  return Write([&](db::Tx& tx) -> Status {
    for (const std::string& op_id : op_ids) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("DELETE FROM runtime_outbox WHERE op_id=? AND target='journal';", {op_id}));
    }
    return Status::Ok();
  });
}

// Leaves the status alone, so a pending entry is listed again for another try and a pending debit
// keeps counting. Only the newest error text is kept.
Status Store::MarkOutboxAttemptFailed(const std::string& op_id, const std::string& message) {
  return Write([&](db::Tx& tx) {
    return tx.Exec("UPDATE runtime_outbox SET attempts=attempts+1, last_error=? WHERE op_id=?;",
                   {NullIfBlank(message), op_id});
  });
}

// Takes the entry out of the pending lists without deleting it, so the row and its last error
// remain to be looked at. A parked debit no longer counts as pending, and attempts is not raised.
Status Store::MarkOutboxParked(const std::string& op_id, const std::string& message) {
  return Write([&](db::Tx& tx) {
    return tx.Exec("UPDATE runtime_outbox SET status='parked', last_error=? WHERE op_id=?;",
                   {NullIfBlank(message), op_id});
  });
}

}  // namespace acs::accessruntime
