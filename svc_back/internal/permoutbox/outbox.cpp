/*
 * Applies queued operations to the permissions store and reads back the resulting conditions and
 * counters. Each reconciler first checks the kind and returns an empty result for one that is not
 * its own, so an entry can be offered to them in turn. It then decodes the payload, normalizes the
 * fields and writes. Payload errors come back as invalid-argument, which is what
 * ShouldParkOutboxEntry looks for.
 */
#include "svc_back/internal/permoutbox/outbox.h"

#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::permoutbox {

using json::Json;
namespace {

db::Value NullIfBlank(const std::string& s) {
  std::string t = text::TrimSpace(s);
  if (t.empty()) return nullptr;
  return t;
}

// Marks the entry as taken by this reconciler, even when the status is an error.
ReconcileResult Handled(Status st) { return {true, std::move(st)}; }

Result<Json> DecodePayload(const std::string& payload) {
  auto j = json::ParseFirst(payload);
  if (!j.ok()) return InvalidArgumentError(j.status().message());
  // A payload of plain null passes here and is left to the object reader; arrays, numbers and
  // strings are refused.
  if (!j->is_object() && !j->is_null())
    return InvalidArgumentError("outbox payload is not an object");
  return *j;
}

}  // namespace

// Only payload errors lead to parking, since repeating them cannot help. A database error does not
// park an entry, however many attempts it has had.
bool ShouldParkOutboxEntry(int attempts, const Status& last_error) {
  return !last_error.ok() && last_error.code() == StatusCode::kInvalidArgument &&
         attempts >= kOutboxMaxDecodeAttempts;
}

ReconcileResult ReconcileConditionOutbox(db::Store* db, const std::string& op_id,
                                         const std::string& kind_in, const std::string& payload) {
  if (db == nullptr) return {};
  const std::string kind = text::TrimSpace(kind_in);
  if (kind != "condition.set" && kind != "condition.clear") return {};
  auto decoded = DecodePayload(payload);
  if (!decoded.ok()) return Handled(decoded.status());
  int64_t person_id = 0, source_ao = 0;
  std::string key, value, valid_until;
  json::ObjectReader r(*decoded, json::kLenient);
  r.Int("personId", &person_id);
  r.Str("conditionKey", &key);
  if (kind == "condition.set") {
    r.Str("value", &value);
    r.Str("validUntil", &valid_until);
    r.Int("sourceAoId", &source_ao);
  }
  // The reader's error is given the invalid-argument code, so that a field of the wrong type
  // counts towards parking like broken JSON.
  if (Status st = r.Finish(); !st.ok()) return Handled(InvalidArgumentError(st.message()));
  key = text::TrimSpace(key);
  // Without a person or a key there is no row to address, so the entry is reported as done and
  // nothing is written.
  if (person_id <= 0 || key.empty()) return Handled(Status::Ok());
  if (kind == "condition.clear") {
    return Handled(db->Exec("DELETE FROM person_conditions WHERE person_id=? AND condition_name=?;",
                            {person_id, key}));
  }
  value = text::TrimSpace(value);
  if (value.empty()) value = "active";
  // A person has one row per condition name, and a later set replaces it whole: leaving out
  // validUntil clears an earlier expiry. set_at is the time of applying the entry, not a time from
  // the payload.
  return Handled(db->Exec(
      "INSERT INTO person_conditions (person_id, condition_name, value, set_at, expires_at, "
      "source_ao_id, op_id, "
      "updated_at) VALUES (?,?,?,datetime('now'),?,?,?,datetime('now')) ON CONFLICT (person_id, "
      "condition_name) DO "
      "UPDATE SET value=excluded.value, set_at=excluded.set_at, expires_at=excluded.expires_at, "
      "source_ao_id=excluded.source_ao_id, op_id=excluded.op_id, updated_at=excluded.updated_at;",
      {person_id, key, value, NullIfBlank(valid_until),
       source_ao > 0 ? db::Value(source_ao) : db::Value(nullptr), text::TrimSpace(op_id)}));
}

ReconcileResult ReconcileQuotaOutbox(db::Store* db, const std::string& op_id_in,
                                     const std::string& kind, const std::string& payload) {
  if (db == nullptr) return {};
  if (text::TrimSpace(kind) != "quota.debit") return {};
  auto decoded = DecodePayload(payload);
  if (!decoded.ok()) return Handled(decoded.status());
  int64_t pass_id = 0, amount = 0;
  std::string counter;
  json::ObjectReader r(*decoded, json::kLenient);
  r.Int("passId", &pass_id);
  r.Str("counterCode", &counter);
  r.Int("amount", &amount);
  if (Status st = r.Finish(); !st.ok()) return Handled(InvalidArgumentError(st.message()));
  const std::string op_id = text::TrimSpace(op_id_in);
  // The operation id is what detects repeats, so a debit without one is reported as done and not
  // applied.
  if (op_id.empty() || pass_id <= 0) return Handled(Status::Ok());
  counter = text::TrimSpace(counter);
  if (counter.empty()) counter = "remaining_uses";
  // A missing, zero or negative amount counts as one use; a negative one would otherwise add uses.
  if (amount <= 0) amount = 1;
  // The log row and the subtraction share one transaction. If they were separate, a failure
  // between them could leave a logged debit that a repeat would then skip.
  return Handled(db->WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        int64_t added,
        tx.ExecChanges("INSERT OR IGNORE INTO pass_counter_debit_log (op_id, pass_id, "
                       "counter_code, amount, applied_at) VALUES "
                       "(?,?,?,?,datetime('now'));",
                       {op_id, pass_id, counter, amount}));
    // No row added means that this debit is already in the log, so the counter stays as it is.
    // Debits of other counters are only logged.
    if (added == 0 || counter != "remaining_uses") return Status::Ok();
    // The counter stops at zero: 2 uses left and an amount of 5 give 0. A pass with a NULL counter
    // is left alone.
    return tx.Exec(
        "UPDATE passes SET remaining_uses=MAX(remaining_uses-?, 0), updated_at=datetime('now') "
        "WHERE "
        "pass_id=? AND remaining_uses IS NOT NULL;",
        {amount, pass_id});
  }));
}

Result<std::vector<PersonConditionRow>> LoadAllPersonConditions(db::Store* db) {
  std::vector<PersonConditionRow> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(
      db->Query("SELECT person_id, condition_name, value, expires_at, op_id FROM person_conditions "
                "ORDER BY person_id, condition_name;",
                {}, [&](const db::Row& r) {
                  out.push_back({r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)});
                  return Status::Ok();
                }));
  return out;
}

Result<std::vector<PassCounterRow>> LoadAllPassCounters(db::Store* db) {
  std::vector<PassCounterRow> out;
  if (db == nullptr) return out;
  ACS_RETURN_IF_ERROR(db->Query(
      "SELECT pass_id, remaining_uses FROM passes WHERE remaining_uses IS NOT NULL ORDER BY "
      "pass_id;",
      {}, [&](const db::Row& r) {
        // The counter code is the same text that a debit without a code falls back to, so both
        // sides name this counter alike.
        out.push_back({r.Int(0), "remaining_uses", r.Int(1)});
        return Status::Ok();
      }));
  return out;
}

}  // namespace acs::permoutbox
