// The access runtime's store: the live access state of the installation (anti-passback
// occupancy, presence intervals, pass counter overlays, quota spend holds, person condition
// overlays, access-object sessions) in the SQLite store "access_runtime".
//
// Every change that comes from a passage, a session or an operator is appended as an event to
// the append-only runtime_event_log under the operation id the caller builds; in the same
// transaction the event is applied to the state tables (its projection) and, for "quota.debit",
// "condition.set" and "condition.clear", queued in runtime_outbox for the permissions store
// (target "center"). A passage's journal record (a quota debit, a presence interval closed) is
// queued there too, in the transaction of the change it records (target "journal", JournalNote),
// and the access-runtime API's journal drain appends it to the journal: the passage does not wait
// for the journal, and its record reaches the journal however the process ends. An operation id is
// applied once: a repeated append answers applied=false and changes nothing.
//
// Reads, the start-up seeds, the purges and the sweeps go to the state tables directly.
//
// Thread safety: one Store is shared by every request thread and background task. mu_ guards
// only the cached node id and is never held during database work; the atomicity of an append
// comes from its BEGIN IMMEDIATE transaction. Every write of the store goes through one write
// queue (Write): a writer waits on a condition variable of the queue, not in SQLite's
// busy handler, and the store's writing thread commits the writes queued together in one
// transaction on the store's one writing connection, each answered only after that commit, and
// goes on with the writes that came meanwhile without waiting for a writer to wake. The
// file is in WAL mode with synchronous=NORMAL: a committed transaction is in the WAL before its
// writers are answered, so an acknowledged write survives the process being killed (only a power
// loss or an operating-system crash may take the last commits). Writes never ride on a request's
// cancellation: an acknowledged passage is never abandoned half-way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/aosession/session.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/db/db.h"

namespace acs::accessruntime {

// The error of an append before any node id was recorded.
inline constexpr const char* kNodeNotConfigured = "accessruntime: local node_id is not configured";

// "2026-12-15T05:41:02Z": the form of every time the runtime writes and compares.
std::string NowRFC3339();
std::string TimeRFC3339(text::TimePoint tp);

// One runtime event. `payload_json` is a compact JSON object with its keys in ascending byte
// order (the typed writers build it); empty means {}.
struct Event {
  std::string op_id;
  std::string origin_node_id;  // blank: the local node
  int64_t origin_seq = 0;      // 0: allocate a local number
  std::string controller_serial;
  std::string event_type;
  std::string subject_type;
  std::string subject_ref;
  std::string payload_json;
  std::string source_event_id;
  std::string created_at;  // blank: now
};

struct AppendResult {
  bool applied = false;
  int64_t origin_seq = 0;
};

// Payload records; the JSON keys are those of the log and the outbox. Optional members (0 or
// empty) are left out of the JSON.
struct APBPayload {
  std::string perimeter_name;
  int64_t person_id = 0;
  int64_t last_ao_id = 0;  // optional
  std::string direction;   // optional
};
struct APBResetPayload {
  std::string perimeter_name;
  int64_t person_id = 0;  // optional
  std::string reason;     // optional
};
struct QuotaDebitPayload {
  int64_t pass_id = 0;
  std::string counter_code;
  int64_t amount = 0;
};
struct QuotaHoldSetPayload {
  int64_t pass_id = 0;
  std::string rule_name;
  int64_t person_id = 0;     // optional
  int64_t source_ao_id = 0;  // optional
  std::string deadline;
};
struct QuotaHoldClearPayload {
  int64_t pass_id = 0;
  std::string rule_name;
  std::string reason;  // optional
};
struct ConditionSetPayload {
  int64_t person_id = 0;
  std::string condition_key;
  std::string value;
  std::string valid_until;  // optional
  int64_t base_version = 0;
  int64_t source_ao_id = 0;  // optional
};
struct ConditionClearPayload {
  int64_t person_id = 0;
  std::string condition_key;
  std::string reason;  // optional
};
struct SessionPayload {
  std::string session_id;
  int64_t ao_id = 0;
  std::string kind;
  int64_t person_id = 0;      // optional
  std::string operator_mode;  // optional
  std::string state_json;     // optional
};
struct PresencePayload {
  std::string zone_name;
  int64_t person_id = 0;
  int64_t last_ao_id = 0;     // optional
  std::string direction;      // optional
  std::string interval_kind;  // optional
};
struct PresenceResetPayload {
  std::string zone_name;
  int64_t person_id = 0;  // optional
  std::string reason;     // optional
  std::string closed_by;  // optional
};

std::string PayloadJSON(const APBPayload& p);
std::string PayloadJSON(const APBResetPayload& p);
std::string PayloadJSON(const QuotaDebitPayload& p);
std::string PayloadJSON(const QuotaHoldSetPayload& p);
std::string PayloadJSON(const QuotaHoldClearPayload& p);
std::string PayloadJSON(const ConditionSetPayload& p);
std::string PayloadJSON(const ConditionClearPayload& p);
std::string PayloadJSON(const SessionPayload& p);
std::string PayloadJSON(const PresencePayload& p);
std::string PayloadJSON(const PresenceResetPayload& p);

// Read records of the state tables; NULL columns read as 0 or "".
struct Occupancy {
  std::string perimeter_name;
  int64_t person_id = 0;
  std::string entered_at;
  int64_t last_ao_id = 0;
  std::string source_event_id;
  std::string updated_at;
};
struct PresenceInterval {
  std::string zone_name;
  int64_t person_id = 0;
  std::string entered_at;
  int64_t last_ao_id = 0;
  std::string source_event_id;
  std::string interval_kind;  // "zone" when NULL
  std::string updated_at;
};
struct PassCounter {
  int64_t pass_id = 0;
  std::string counter_code;
  int64_t base_version = 0;
  int64_t base_remaining = 0;
  int64_t delta_applied = 0;
  int64_t effective = 0;  // base_remaining - delta_applied; may be negative
  std::string updated_at;
};
// A debit of a pass counter still pending in the outbox: its op id and amount (at least 1).
struct PendingDebit {
  std::string op_id;
  int64_t amount = 1;
};
struct PersonCondition {
  int64_t person_id = 0;
  std::string condition_key;
  std::string value;
  std::string valid_until;
  int64_t base_version = 0;
  std::string op_id;
  std::string updated_at;
};
struct QuotaSpendHold {
  int64_t pass_id = 0;
  std::string rule_name;
  int64_t person_id = 0;
  int64_t source_ao_id = 0;
  std::string deadline;
  std::string source_event_id;
  std::string updated_at;
};
struct OutboxEntry {
  std::string op_id;
  std::string target;
  std::string kind;
  std::string payload_json;
  std::string status;
  int64_t attempts = 0;
  std::string last_error;
  std::string created_at;
  std::string delivered_at;
};

// The journal record of a change, queued with it (see the file comment): `kind` says which record
// it is, `facts` (a JSON object's text) what the record needs; with `counter_pass_id` set, the
// effective count of that pass counter after the change, read in the change's transaction, is kept
// beside the facts.
struct JournalNote {
  std::string kind;
  std::string facts_json;
  int64_t counter_pass_id = 0;
  std::string counter_code;
};
// A journal record waiting in the outbox: its op id (the change's, with ":journal"), kind, facts
// and the counter read with them (when one was asked for), and the failed attempts so far.
struct QueuedJournal {
  std::string op_id;
  std::string kind;
  std::string facts_json;
  std::optional<int64_t> counter_effective;
  int64_t attempts = 0;
};

// An access-object session (door or cabinet mode, service session), in the form both programs
// share.
using AOSessionRecord = aosession::AOSession;

// Session helpers: "aos:<serial>:<ao>:<type>", the kind and operator mode of a type, the types
// an operator mode excludes, and the importance normalised to info/warning/alarm/normal.
std::string AOSessionID(const std::string& serial, int64_t ao_id, const std::string& session_type);
std::string SessionKindFor(const std::string& session_type);
std::string SessionOperatorModeFor(const std::string& session_type);
std::vector<std::string> MutuallyExclusiveAOSessionTypes(const std::string& session_type);
std::string NormalizeAOImportance(const std::string& importance);
// Whether a trimmed type is one of the four operator modes (door/cabinet blocked/hold open).
bool IsOperatorModeSessionType(const std::string& session_type);

class Store {
 public:
  // `db` is the opened access_runtime store, owned by the caller, which closes it at shutdown.
  Store(std::shared_ptr<db::Store> db, std::string db_path);
  ~Store();
  // The commit counter (see db::Store::CommitCount) of the connection every write runs on.
  uint64_t WriteCommitCount() const { return writer_->CommitCount(); }
  // The writes waiting in the write queue for the writing thread (not the batch it runs).
  size_t QueuedWrites() EXCLUDES(write_mu_);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- node identity and log ----
  Status InitNode(const std::string& node_id, const std::string& role);
  Result<std::string> NodeID();
  Result<std::optional<std::string>> GetMeta(const std::string& key);
  Status SetMeta(const std::string& key, const std::string& value);
  Result<AppendResult> AppendEvent(Event ev);

  // ---- typed writers (each builds one event and appends it) ----
  // The anti-passback and presence passages: `inside_after`, when given, is set to whether the
  // person is inside the perimeter (zone) once the append is applied, read in the same
  // transaction on the writing connection (no read of its own after the commit).
  Result<AppendResult> AppendAPBEnter(const std::string& serial, const std::string& source_event_id,
                                      APBPayload p, int64_t last_ao_id,
                                      bool* inside_after = nullptr);
  Result<AppendResult> AppendAPBExit(const std::string& serial, const std::string& source_event_id,
                                     const APBPayload& p, bool* inside_after = nullptr);
  Result<AppendResult> AppendAPBReset(const std::string& serial, const std::string& op_id,
                                      const APBResetPayload& p);
  Result<AppendResult> AppendQuotaDebit(const std::string& serial,
                                        const std::string& source_event_id, QuotaDebitPayload p);
  // `journal`, when given, is queued with the debit when it applies.
  Result<AppendResult> AppendQuotaDebitOp(const std::string& serial, const std::string& op_id,
                                          const std::string& source_event_id, QuotaDebitPayload p,
                                          const JournalNote* journal = nullptr);
  Result<AppendResult> AppendQuotaHoldSet(const std::string& serial,
                                          const std::string& source_event_id,
                                          const QuotaHoldSetPayload& p);
  Result<AppendResult> AppendQuotaHoldClear(const std::string& serial, const std::string& op_id,
                                            const std::string& source_event_id,
                                            const QuotaHoldClearPayload& p);
  // The exit of a quota spend under one rule, decided and appended in one write transaction: the
  // hold of the pass under the rule is cleared (`clear_op_id`, "quota.hold_clear") when there is
  // one, otherwise one use is spent (`debit_op_id`, "quota.debit"), with `on_debit` (when given)
  // queued beside it. An exit repeated once either operation is in the log appends nothing and is
  // answered as the first was (applied=false).
  struct QuotaExitResult {
    bool hold_cleared = false;  // false: the exit spent a use
    AppendResult append;
  };
  Result<QuotaExitResult> AppendQuotaExit(const std::string& serial,
                                          const std::string& source_event_id,
                                          const std::string& clear_op_id,
                                          const QuotaHoldClearPayload& clear,
                                          const std::string& debit_op_id, QuotaDebitPayload debit,
                                          const JournalNote* on_debit = nullptr);
  Result<AppendResult> AppendConditionSet(const std::string& serial,
                                          const std::string& source_event_id,
                                          const ConditionSetPayload& p);
  Result<AppendResult> AppendConditionClear(const std::string& serial,
                                            const std::string& source_event_id,
                                            const ConditionClearPayload& p);
  Result<AppendResult> AppendSessionOpen(const std::string& serial,
                                         const std::string& source_event_id,
                                         const SessionPayload& p);
  Result<AppendResult> AppendSessionClose(const std::string& serial,
                                          const std::string& source_event_id,
                                          const SessionPayload& p);
  Result<AppendResult> AppendPresenceEnter(const std::string& serial,
                                           const std::string& source_event_id, PresencePayload p,
                                           int64_t last_ao_id, bool* inside_after = nullptr);
  // `journal`, when given, is queued with the exit when it applies.
  Result<AppendResult> AppendPresenceExit(const std::string& serial,
                                          const std::string& source_event_id,
                                          const PresencePayload& p, bool* inside_after = nullptr,
                                          const JournalNote* journal = nullptr);
  Result<AppendResult> AppendPresenceSessionOpen(const std::string& serial,
                                                 const std::string& session_key, PresencePayload p,
                                                 int64_t last_ao_id);
  Result<AppendResult> AppendPresenceSessionClose(const std::string& serial,
                                                  const std::string& session_key,
                                                  const PresencePayload& p);
  Result<AppendResult> AppendPresenceReset(const std::string& serial, const std::string& op_id,
                                           const PresenceResetPayload& p);

  // ---- reads ----
  Result<bool> IsInsidePerimeter(const std::string& perimeter, int64_t person_id);
  // Blank name: every row by perimeter then person; otherwise that perimeter's rows by person.
  Result<std::vector<Occupancy>> ListOccupancy(const std::string& perimeter);
  Result<std::optional<PassCounter>> GetPassCounterEffective(int64_t pass_id,
                                                             const std::string& counter_code);
  Result<std::optional<PersonCondition>> GetPersonCondition(int64_t person_id,
                                                            const std::string& key);
  Result<std::vector<PersonCondition>> ActiveConditions(int64_t person_id, text::TimePoint now);
  Result<std::vector<PersonCondition>> ListActiveConditions(text::TimePoint now);
  Result<bool> IsInPresenceZone(const std::string& zone, int64_t person_id);
  Result<std::optional<PresenceInterval>> GetPresenceInterval(const std::string& zone,
                                                              int64_t person_id);
  Result<std::vector<PresenceInterval>> ListPresence(const std::string& zone);
  Result<std::optional<QuotaSpendHold>> GetQuotaSpendHold(int64_t pass_id, const std::string& rule);
  Result<std::vector<QuotaSpendHold>> ListDueQuotaSpendHolds(const std::string& cutoff);
  // Pending rows for the permissions store in the order they were appended.
  Result<std::vector<OutboxEntry>> ListPendingOutbox();
  // The first `limit` pending journal records, in the order they were queued.
  Result<std::vector<QueuedJournal>> ListPendingJournal(size_t limit);
  // Sum of the amounts of the pending debits of one pass and counter.
  Result<int64_t> PendingDebitAmount(int64_t pass_id, const std::string& counter_code);

  // ---- writes that bypass the log ----
  Status SeedCounterBase(int64_t pass_id, const std::string& counter_code, int64_t base_version,
                         int64_t base_remaining);
  // What a counter holds by the permissions store's account, given the debits of the counter still
  // pending in this store's outbox; nullopt when that store keeps no such counter.
  using CounterAuthority =
      std::function<Result<std::optional<int64_t>>(const std::vector<PendingDebit>&)>;
  // Makes the counter's effective count what `authority` answers, up or down: base_remaining is set
  // so (the applied delta kept), and a missing row is made. Unchanged rows are not written. When
  // they differ, the pending debits are read and the row written in one write transaction, so a
  // debit appended meanwhile waits for it and comes off the new base, and no delivery is marked
  // in between. Answers the row as it stands afterwards (nullopt: no row and no counter).
  Result<std::optional<PassCounter>> FollowCounter(int64_t pass_id, const std::string& counter_code,
                                                   const CounterAuthority& authority);
  Status SeedPersonCondition(int64_t person_id, const std::string& key, const std::string& value,
                             const std::string& valid_until, int64_t base_version);
  Status PurgePersonRuntime(int64_t person_id);
  Status PurgePassRuntime(int64_t pass_id);
  Result<int64_t> SweepStaleOccupancy(const std::string& perimeter, const std::string& cutoff);
  Result<int64_t> SweepExpiredConditions(const std::string& cutoff);
  Status MarkOutboxDelivered(const std::string& op_id);
  // Removes queued journal records that the journal holds now, in one transaction. (The journal
  // appends each under its op id as ingest id, so one appended again after a crash before this
  // removal is not stored twice.)
  Status RemoveQueuedJournal(const std::vector<std::string>& op_ids);
  Status MarkOutboxAttemptFailed(const std::string& op_id, const std::string& message);
  // Takes a row out of delivery for good (a payload that can never apply); keeps its last error.
  Status MarkOutboxParked(const std::string& op_id, const std::string& message);

  // ---- access-object sessions ----
  // A put closes the open sessions of the types its type excludes and opens (or re-opens) its own
  // session, all in one transaction: puts that race for the two types of an exclusive pair leave
  // exactly one of them open, and a put that fails changes nothing. A delete closes an open
  // session in one transaction too. `before`, when given, receives the open session of the same
  // type as it was inside that transaction (nullopt when none was open).
  Result<AOSessionRecord> PutAOSession(AOSessionRecord rec,
                                       std::optional<AOSessionRecord>* before = nullptr);
  Status DeleteAOSession(const std::string& serial, int64_t ao_id, const std::string& session_type,
                         std::optional<AOSessionRecord>* before = nullptr);
  Result<std::optional<AOSessionRecord>> GetAOSession(const std::string& serial, int64_t ao_id,
                                                      const std::string& session_type);
  // The open sessions of one controller, by access-object id.
  Result<std::vector<AOSessionRecord>> ListAOSessions(const std::string& serial);

  const std::string& db_path() const { return db_path_; }
  db::Store& db() { return *db_; }

 private:
  // An append in two steps, so that several events can share one transaction: PrepareEvent checks
  // the event and fills the local node id and the time outside any transaction (it answers whether
  // the event takes a local sequence number); AppendPrepared appends it inside `tx`.
  Result<bool> PrepareEvent(Event& ev);
  // `journal`, when given, is queued with the event when it applies.
  Result<AppendResult> AppendPrepared(db::Tx& tx, Event ev, bool local,
                                      const JournalNote* journal = nullptr);
  static Event MakeEvent(const std::string& serial, std::string op_id, const char* type,
                         const char* subject_type, std::string subject_ref, std::string payload,
                         const std::string& source_event_id);
  static Event SessionOpenEvent(const std::string& serial, const std::string& source_event_id,
                                const SessionPayload& p);
  static Event SessionCloseEvent(const std::string& serial, const std::string& source_event_id,
                                 const SessionPayload& p);
  // `then`, when given, runs in the append's transaction after it, told whether the append was
  // applied (a read of what it left).
  using AfterAppend = std::function<Status(db::Tx&, bool applied)>;
  Result<AppendResult> Append(const std::string& serial, std::string op_id, const char* type,
                              const char* subject_type, std::string subject_ref,
                              std::string payload, const std::string& source_event_id,
                              const AfterAppend& then = nullptr,
                              const JournalNote* journal = nullptr);
  Result<AppendResult> AppendEventThen(Event ev, const AfterAppend& then,
                                       const JournalNote* journal = nullptr);

  // Runs fn in a write transaction of the store, through the write queue: the writes waiting
  // together (at most kMaxBatch) run one after another in one transaction, which the writing
  // thread begins and commits while their writers wait; each returns after that commit, with
  // fn's status (or rethrowing what fn threw). When one of them fails, the
  // transaction is rolled back and each of them runs again in a transaction of its own, so fn may
  // run twice: it writes only through tx and into its own results, and never calls a write of
  // this store (that write would wait behind the batch that runs it).
  Status Write(const std::function<Status(db::Tx&)>& fn) EXCLUDES(write_mu_);
  struct QueuedWrite;
  // The writing thread: takes the queued writes as a batch, commits it, answers its writers and
  // takes the next; between two batches it runs the checkpoint's turn when one is due. A batch
  // takes in the writes queued while its own ran, up to kMaxBatch, before it commits.
  void RunWriter() EXCLUDES(write_mu_);
  void CommitBatch(std::vector<QueuedWrite*>& batch) EXCLUDES(write_mu_);
  // Move queued writes to the end of `batch` (up to kMaxBatch); whether they took any.
  bool MoveQueuedInto(std::vector<QueuedWrite*>& batch) REQUIRES(write_mu_);
  bool TakeQueuedInto(std::vector<QueuedWrite*>& batch) EXCLUDES(write_mu_);
  void RunAlone(QueuedWrite& w);

  std::shared_ptr<db::Store> db_;
  // The connection every queued write runs on: a store of its own on the same file with one
  // connection, so the writer's page cache stays warm between batches (a connection of db_'s
  // pool would find its cache stale after any other connection's commit and read every page
  // again). db_ itself when the file cannot be opened twice (an in-memory store).
  std::shared_ptr<db::Store> writer_;
  std::string db_path_;
  Mutex write_mu_;
  std::deque<QueuedWrite*> write_queue_ GUARDED_BY(write_mu_);
  // The writers of a batch are woken after its commit, outside write_mu_, on conditions the store
  // owns (a queued write may be gone once the lock is let go): each write waits on one of
  // kWakeSlots, handed out in turn, so the writes of one batch seldom share one (a writer woken
  // for another's write waits again). The writing thread wakes a batch's first writer, and each
  // woken writer the next two of its batch.
  static constexpr size_t kWakeSlots = 64;
  CondVar written_[kWakeSlots];
  size_t next_wake_slot_ GUARDED_BY(write_mu_) = 0;
  CondVar writer_cv_;  // signalled when the queue gets a write, a checkpoint is due or at the end
  std::thread writing_thread_;
  // The writing connection never checkpoints in its commits: a thread of the store copies the
  // WAL back into the file (a passive checkpoint on a reading connection) once enough batches
  // have been committed since the last one, and the writing thread then finishes it on the
  // writing connection between two batches (the queued writes wait for it as for a batch), so it
  // reaches the WAL's end and the next batch starts the WAL again from its beginning instead of
  // growing it.
  void RunCheckpoints() EXCLUDES(write_mu_);
  int batches_since_checkpoint_ GUARDED_BY(write_mu_) = 0;
  bool checkpoint_due_ GUARDED_BY(write_mu_) = false;  // the writer's next turn is the checkpoint's
  bool stopping_ GUARDED_BY(write_mu_) = false;
  CondVar checkpoint_cv_;
  std::thread checkpointer_;
  // The last local sequence number handed out, as "local_seq" holds it once the transaction that
  // wrote it commits; unknown (read again) after a transaction that did not commit. Touched only
  // by the writes, which all run on the writing thread.
  std::optional<int64_t> local_seq_;
  Mutex mu_;
  std::string node_id_ GUARDED_BY(mu_);
  bool node_id_ok_ GUARDED_BY(mu_) = false;
};

// Whether a condition with validity `valid_until` is active at `now`: blank or unreadable
// validity counts as active; otherwise now must be strictly before it.
bool ConditionActive(const std::string& valid_until, text::TimePoint now);

}  // namespace acs::accessruntime
