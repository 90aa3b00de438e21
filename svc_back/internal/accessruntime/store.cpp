// Node identity, the event log with its idempotent append, the typed writers and the payloads.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>

#include "common/json/json.h"
#include "common/log/log.h"
#include "svc_back/internal/accessruntime/internal.h"
#include "svc_back/internal/accessruntime/store.h"

namespace acs::accessruntime {

std::string TimeRFC3339(text::TimePoint tp) { return text::FormatRFC3339(tp); }
std::string NowRFC3339() { return TimeRFC3339(std::chrono::system_clock::now()); }

namespace {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void PutOpt(json::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutOpt(json::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
std::string Sorted(const json::Json& j) {
  return json::Write(j, json::WriteOptions{.sort_keys = true});
}

bool IsOutboxKind(const std::string& type) {
  return type == "quota.debit" || type == "condition.set" || type == "condition.clear";
}

}  // namespace

std::string PayloadJSON(const APBPayload& p) {
  json::Json j = json::Json::object();
  j["perimeterName"] = p.perimeter_name;
  j["personId"] = p.person_id;
  PutOpt(j, "lastAoId", p.last_ao_id);
  PutOpt(j, "direction", p.direction);
  return Sorted(j);
}
std::string PayloadJSON(const APBResetPayload& p) {
  json::Json j = json::Json::object();
  j["perimeterName"] = p.perimeter_name;
  PutOpt(j, "personId", p.person_id);
  PutOpt(j, "reason", p.reason);
  return Sorted(j);
}
std::string PayloadJSON(const QuotaDebitPayload& p) {
  json::Json j = json::Json::object();
  j["passId"] = p.pass_id;
  j["counterCode"] = p.counter_code;
  j["amount"] = p.amount;
  return Sorted(j);
}
std::string PayloadJSON(const QuotaHoldSetPayload& p) {
  json::Json j = json::Json::object();
  j["passId"] = p.pass_id;
  j["ruleName"] = p.rule_name;
  PutOpt(j, "personId", p.person_id);
  PutOpt(j, "sourceAoId", p.source_ao_id);
  j["deadline"] = p.deadline;
  return Sorted(j);
}
std::string PayloadJSON(const QuotaHoldClearPayload& p) {
  json::Json j = json::Json::object();
  j["passId"] = p.pass_id;
  j["ruleName"] = p.rule_name;
  PutOpt(j, "reason", p.reason);
  return Sorted(j);
}
std::string PayloadJSON(const ConditionSetPayload& p) {
  json::Json j = json::Json::object();
  j["personId"] = p.person_id;
  j["conditionKey"] = p.condition_key;
  j["value"] = p.value;
  PutOpt(j, "validUntil", p.valid_until);
  j["baseVersion"] = p.base_version;
  PutOpt(j, "sourceAoId", p.source_ao_id);
  return Sorted(j);
}
std::string PayloadJSON(const ConditionClearPayload& p) {
  json::Json j = json::Json::object();
  j["personId"] = p.person_id;
  j["conditionKey"] = p.condition_key;
  PutOpt(j, "reason", p.reason);
  return Sorted(j);
}
std::string PayloadJSON(const SessionPayload& p) {
  json::Json j = json::Json::object();
  j["sessionId"] = p.session_id;
  j["aoId"] = p.ao_id;
  j["kind"] = p.kind;
  PutOpt(j, "personId", p.person_id);
  PutOpt(j, "operatorMode", p.operator_mode);
  PutOpt(j, "stateJson", p.state_json);
  return Sorted(j);
}
std::string PayloadJSON(const PresencePayload& p) {
  json::Json j = json::Json::object();
  j["zoneName"] = p.zone_name;
  j["personId"] = p.person_id;
  PutOpt(j, "lastAoId", p.last_ao_id);
  PutOpt(j, "direction", p.direction);
  PutOpt(j, "intervalKind", p.interval_kind);
  return Sorted(j);
}
std::string PayloadJSON(const PresenceResetPayload& p) {
  json::Json j = json::Json::object();
  j["zoneName"] = p.zone_name;
  PutOpt(j, "personId", p.person_id);
  PutOpt(j, "reason", p.reason);
  PutOpt(j, "closedBy", p.closed_by);
  return Sorted(j);
}

namespace {

// Batches committed between two checkpoints: a few thousand WAL pages at a passage's few pages
// per batch (the turn a checkpoint takes from the writer costs about as much whatever its size).
constexpr int kBatchesPerCheckpoint = 256;
// Passes of a checkpoint beside the writer at most, and the frames added to the WAL since the
// previous pass below which the rest is left to the pass in the writer's turn.
constexpr int kCheckpointPassesBeside = 4;
constexpr int64_t kFramesAddedForTurn = 128;

std::shared_ptr<db::Store> OpenWriter(const std::shared_ptr<db::Store>& db) {
  const std::string& path = db->path();
  if (path.empty() || path == ":memory:") return db;
  auto writer = db::Store::Open(path, db::Store::Options{.max_idle = 1, .checkpoint_frames = 0});
  if (!writer.ok()) {
    Logf("access_runtime: no writing connection of its own (%s); writes share the readers' pool",
         writer.status().message().c_str());
    return db;
  }
  return *writer;
}

}  // namespace

// One write waiting in the write queue.
struct Store::QueuedWrite {
  const std::function<Status(db::Tx&)>* fn = nullptr;
  Status status;
  std::exception_ptr thrown;
  bool done = false;  // guarded by write_mu_
  size_t slot = 0;    // which of the store's wake-up conditions its writer waits on
  // The conditions its writer signals once woken (kNoSlot: none): the writers of a batch wake
  // each other as a binary tree, so the writing thread pays for one wake-up per batch.
  size_t wakes[2] = {kNoSlot, kNoSlot};  // guarded by write_mu_
  static constexpr size_t kNoSlot = ~size_t{0};
};

Store::Store(std::shared_ptr<db::Store> db, std::string db_path)
    : db_(std::move(db)), writer_(OpenWriter(db_)), db_path_(std::move(db_path)) {
  writing_thread_ = std::thread([this] { RunWriter(); });
  if (writer_ != db_) checkpointer_ = std::thread([this] { RunCheckpoints(); });
}

Store::~Store() {
  {
    MutexLock lock(write_mu_);
    stopping_ = true;
  }
  checkpoint_cv_.NotifyAll();
  writer_cv_.NotifyAll();
  if (checkpointer_.joinable()) checkpointer_.join();
  writing_thread_.join();
  if (writer_ != db_) writer_->Close();
}

namespace {

// A passive checkpoint of `db` (it copies what no reader still needs and never waits for the
// readers or the writer); answers the frames the WAL held when it ran.
Result<int64_t> PassiveCheckpoint(db::Store& db) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("PRAGMA wal_checkpoint(PASSIVE);"));
  return row ? row->Int(1) : 0;
}

void LogCheckpointFailure(const db::Store& db, const Status& st) {
  if (!st.ok() && !db.closed()) Logf("access_runtime: checkpoint failed: %s", st.message().c_str());
}

}  // namespace

void Store::RunCheckpoints() {
  ReleasableMutexLock lock(write_mu_);
  for (;;) {
    while (!stopping_ && batches_since_checkpoint_ < kBatchesPerCheckpoint)
      checkpoint_cv_.Wait(write_mu_);
    if (stopping_) break;
    lock.Unlock();
    // Beside the writer, on a reading connection: the bulk of the WAL, then again what the
    // writer added meanwhile, until a pass finds little added.
    int64_t copied = 0;
    for (int pass = 0; pass < kCheckpointPassesBeside && !db_->closed(); ++pass) {
      auto frames = PassiveCheckpoint(*db_);
      LogCheckpointFailure(*db_, frames.status());
      if (!frames.ok() || *frames - copied <= kFramesAddedForTurn) break;
      copied = *frames;
    }
    lock.Lock();
    // Then in the writer's turn (the writing thread runs it between two batches): with nothing
    // added meanwhile the copy reaches the WAL's end, and the next batch starts the WAL again
    // from its beginning. A checkpoint that only ever runs beside the writer never catches up
    // with it, and the WAL would grow without end.
    checkpoint_due_ = true;
    writer_cv_.NotifyOne();
    while (!stopping_ && checkpoint_due_) checkpoint_cv_.Wait(write_mu_);
  }
}

Result<std::optional<std::string>> Store::GetMeta(const std::string& key) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       db_->QueryRow("SELECT value FROM runtime_meta WHERE key=?;", {key}));
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(row->Text(0));
}

Status Store::SetMeta(const std::string& key, const std::string& value) {
  return Write([&](db::Tx& tx) {
    if (key == "local_seq") local_seq_.reset();  // read again by the next local event
    return tx.Exec(
        "INSERT INTO runtime_meta (key, value) VALUES (?,?) ON CONFLICT (key) DO UPDATE SET "
        "value=excluded.value;",
        {key, value});
  });
}

Status Store::InitNode(const std::string& node_id_in, const std::string& role_in) {
  const std::string node_id = text::TrimSpace(node_id_in);
  if (node_id.empty()) return InvalidArgumentError("accessruntime: nodeID is required");
  const std::string role = text::TrimSpace(role_in).empty() ? "active" : role_in;
  ACS_RETURN_IF_ERROR(SetMeta("node_id", node_id));
  ACS_RETURN_IF_ERROR(SetMeta("node_role", role));
  ACS_RETURN_IF_ERROR(SetMeta("schema_version", "1"));
  MutexLock lock(mu_);
  node_id_ = node_id;
  node_id_ok_ = true;
  return Status::Ok();
}

Result<std::string> Store::NodeID() {
  {
    MutexLock lock(mu_);
    if (node_id_ok_) return node_id_;
  }
  ACS_ASSIGN_OR_RETURN(auto stored, GetMeta("node_id"));
  if (!stored || text::TrimSpace(*stored).empty())
    return FailedPreconditionError(kNodeNotConfigured);
  MutexLock lock(mu_);
  node_id_ = *stored;
  node_id_ok_ = true;
  return node_id_;
}

Result<bool> Store::PrepareEvent(Event& ev) {
  if (text::TrimSpace(ev.op_id).empty())
    return InvalidArgumentError("accessruntime: op_id is required");
  if (text::TrimSpace(ev.event_type).empty())
    return InvalidArgumentError("accessruntime: event_type is required");
  const bool local = text::TrimSpace(ev.origin_node_id).empty() || ev.origin_seq == 0;
  if (local) {
    ACS_ASSIGN_OR_RETURN(std::string node, NodeID());
    if (text::TrimSpace(ev.origin_node_id).empty()) ev.origin_node_id = node;
  }
  if (text::TrimSpace(ev.created_at).empty()) ev.created_at = NowRFC3339();
  if (text::TrimSpace(ev.payload_json).empty()) ev.payload_json = "{}";
  return local;
}

Result<AppendResult> Store::AppendPrepared(db::Tx& tx, Event ev, bool local,
                                           const JournalNote* journal) {
  const int state_class = IsOutboxKind(ev.event_type) ? 2 : 1;
  // A local event takes the number after the last one handed out; it is only handed out (written
  // back) once the log row is in, so a duplicate takes none.
  const bool numbered = local && ev.origin_seq == 0;
  if (numbered) {
    if (!local_seq_) {
      ACS_ASSIGN_OR_RETURN(auto seq_row,
                           tx.QueryRow("SELECT value FROM runtime_meta WHERE key='local_seq';"));
      int64_t current = 0;
      if (seq_row) {
        auto parsed = text::ParseInt64(text::TrimSpace(seq_row->Text(0)));
        current = parsed.ok() ? *parsed : 0;
      }
      local_seq_ = current;
    }
    ev.origin_seq = *local_seq_ + 1;
  }
  ACS_ASSIGN_OR_RETURN(
      int64_t added,
      tx.ExecChanges(
          "INSERT INTO runtime_event_log (origin_node_id, origin_seq, op_id, controller_serial, "
          "event_type, state_class, subject_type, subject_ref, payload_json, source_event_id, "
          "created_at) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (op_id) DO NOTHING;",
          {ev.origin_node_id, ev.origin_seq, ev.op_id, ev.controller_serial, ev.event_type,
           int64_t{state_class}, NullIfBlank(ev.subject_type), NullIfBlank(ev.subject_ref),
           ev.payload_json, NullIfBlank(ev.source_event_id), ev.created_at}));
  if (added == 0) return AppendResult{false, numbered ? 0 : ev.origin_seq};
  if (numbered) {
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO runtime_meta (key, value) VALUES ('local_seq', ?) ON CONFLICT (key) "
                "DO UPDATE SET value=excluded.value;",
                {std::to_string(ev.origin_seq)}));
    local_seq_ = ev.origin_seq;
  }
  ACS_RETURN_IF_ERROR(ApplyProjection(tx, ev));
  if (state_class == 2) ACS_RETURN_IF_ERROR(EnqueueOutbox(tx, ev));
  if (journal != nullptr) ACS_RETURN_IF_ERROR(EnqueueJournal(tx, ev, *journal));
  return AppendResult{true, ev.origin_seq};
}

Result<AppendResult> Store::AppendEvent(Event ev) {
  return AppendEventThen(std::move(ev), nullptr);
}

Result<AppendResult> Store::AppendEventThen(Event ev, const AfterAppend& then,
                                            const JournalNote* journal) {
  ACS_ASSIGN_OR_RETURN(const bool local, PrepareEvent(ev));
  AppendResult result;
  Status st = Write([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(result, AppendPrepared(tx, ev, local, journal));
    if (then) return then(tx, result.applied);
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return result;
}

// ---- Write queue -------------------------------------------------------------------------------

namespace {
// Writes committed together at most: bounds how long the last of them waits for its commit.
constexpr size_t kMaxBatch = 64;
}  // namespace

Status Store::Write(const std::function<Status(db::Tx&)>& fn) {
  QueuedWrite mine;
  mine.fn = &fn;
  size_t wakes[2];
  {
    MutexLock lock(write_mu_);
    if (stopping_) return FailedPreconditionError(std::string(db::kClosedMessage));
    mine.slot = next_wake_slot_++ % kWakeSlots;
    write_queue_.push_back(&mine);
    // The writing thread sleeps only while the queue is empty: one wake-up per idle spell.
    if (write_queue_.size() == 1) writer_cv_.NotifyOne();
    while (!mine.done) written_[mine.slot].Wait(write_mu_);
    std::copy(std::begin(mine.wakes), std::end(mine.wakes), std::begin(wakes));
  }
  for (size_t slot : wakes)
    if (slot != QueuedWrite::kNoSlot) written_[slot].NotifyAll();
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return mine.status;
}

size_t Store::QueuedWrites() {
  MutexLock lock(write_mu_);
  return write_queue_.size();
}

void Store::RunWriter() {
  ReleasableMutexLock lock(write_mu_);
  std::vector<QueuedWrite*> batch;
  for (;;) {
    while (!stopping_ && write_queue_.empty() && !checkpoint_due_) writer_cv_.Wait(write_mu_);
    if (checkpoint_due_) {
      lock.Unlock();
      if (!db_->closed()) LogCheckpointFailure(*writer_, PassiveCheckpoint(*writer_).status());
      lock.Lock();
      checkpoint_due_ = false;
      batches_since_checkpoint_ = 0;
      checkpoint_cv_.NotifyAll();
      continue;
    }
    // At the end the writes still queued are made: each was promised an answer.
    if (write_queue_.empty()) break;
    // The writes that came while the previous batch ran go together, in their order.
    batch.clear();
    MoveQueuedInto(batch);
    lock.Unlock();
    CommitBatch(batch);  // may take in writes queued while it ran
    lock.Lock();
    // The batch's writers are answered, and woken once the lock is free: a woken writer takes the
    // lock at once, and writes queue meanwhile. A write lives on its writer's stack and may be
    // gone as soon as the lock is let go, so only the store's own conditions are signalled then.
    // The writing thread wakes the first writer; each woken writer wakes the next two (the i-th
    // wakes the 2i+1-th and the 2i+2-th), so the batch's wake-ups leave the writing thread.
    for (size_t i = 0; i < batch.size(); ++i) {
      QueuedWrite& w = *batch[i];
      w.done = true;
      for (size_t k = 0; k < 2; ++k) {
        const size_t child = 2 * i + 1 + k;
        w.wakes[k] = child < batch.size() ? batch[child]->slot : QueuedWrite::kNoSlot;
      }
    }
    const size_t first = batch.front()->slot;
    batch.clear();
    if (writer_ != db_ && ++batches_since_checkpoint_ == kBatchesPerCheckpoint)
      checkpoint_cv_.NotifyOne();
    lock.Unlock();
    written_[first].NotifyAll();
    lock.Lock();
  }
}

void Store::RunAlone(QueuedWrite& w) {
  try {
    w.status = writer_->WithTx(*w.fn);
  } catch (...) {
    w.thrown = std::current_exception();
  }
  // A transaction that was not committed took back the numbers it handed out.
  if (!w.status.ok() || w.thrown) local_seq_.reset();
}

bool Store::MoveQueuedInto(std::vector<QueuedWrite*>& batch) {
  const size_t before = batch.size();
  while (!write_queue_.empty() && batch.size() < kMaxBatch) {
    batch.push_back(write_queue_.front());
    write_queue_.pop_front();
  }
  return batch.size() > before;
}

bool Store::TakeQueuedInto(std::vector<QueuedWrite*>& batch) {
  MutexLock lock(write_mu_);
  return MoveQueuedInto(batch);
}

void Store::CommitBatch(std::vector<QueuedWrite*>& batch) {
  if (db_->closed()) {
    // The store was closed: its writing connection goes with it, and no write is made.
    if (writer_ != db_) writer_->Close();
    for (QueuedWrite* w : batch)
      w->status = FailedPreconditionError(std::string(db::kClosedMessage));
    return;
  }
  bool one_failed = false;
  Status failure;            // the failed write's own status
  std::exception_ptr threw;  // or what it threw
  Status st = writer_->WithTx([&](db::Tx& tx) -> Status {
    // The writes queued while these ran join the same commit (up to kMaxBatch), instead of
    // waiting for it and then paying a commit of their own.
    for (size_t i = 0; i < batch.size() || TakeQueuedInto(batch); ++i) {
      Status s;
      try {
        s = (*batch[i]->fn)(tx);
      } catch (...) {
        threw = std::current_exception();
        s = InternalError("accessruntime: a queued write threw");
      }
      if (!s.ok()) {
        one_failed = true;
        failure = s;
        return s;
      }
    }
    return Status::Ok();
  });
  if (!st.ok()) local_seq_.reset();  // rolled back: the numbers of the batch were not handed out
  if (one_failed && batch.size() == 1) {
    // It ran alone: its outcome is its own.
    batch.front()->status = failure;
    batch.front()->thrown = threw;
    return;
  }
  if (one_failed) {
    // Nothing of the batch was kept: each write runs again alone, as it would have without the
    // others, and gets its own outcome.
    for (QueuedWrite* w : batch) RunAlone(*w);
    return;
  }
  // Committed, or (begin or commit failed) nothing kept: the same outcome for every write.
  for (QueuedWrite* w : batch) w->status = st;
}

Event Store::MakeEvent(const std::string& serial, std::string op_id, const char* type,
                       const char* subject_type, std::string subject_ref, std::string payload,
                       const std::string& source_event_id) {
  Event ev;
  ev.op_id = std::move(op_id);
  ev.controller_serial = serial;
  ev.event_type = type;
  ev.subject_type = subject_type;
  ev.subject_ref = std::move(subject_ref);
  ev.payload_json = std::move(payload);
  ev.source_event_id = source_event_id;
  return ev;
}

Result<AppendResult> Store::Append(const std::string& serial, std::string op_id, const char* type,
                                   const char* subject_type, std::string subject_ref,
                                   std::string payload, const std::string& source_event_id,
                                   const AfterAppend& then, const JournalNote* journal) {
  return AppendEventThen(MakeEvent(serial, std::move(op_id), type, subject_type,
                                   std::move(subject_ref), std::move(payload), source_event_id),
                         then, journal);
}

namespace {

// Sets *inside (when given) to whether `sql` finds a row for (name, person), inside the append's
// transaction: `entering` when the append was applied (its projection just wrote or deleted that
// row), else as read. A failed read leaves it false and the append stands.
std::function<Status(db::Tx&, bool)> ReadInside(bool* inside, bool entering, const char* sql,
                                                const std::string& name, int64_t person_id) {
  if (inside == nullptr) return nullptr;
  return [inside, entering, sql, name, person_id](db::Tx& tx, bool applied) -> Status {
    if (applied) {
      *inside = entering;
      return Status::Ok();
    }
    auto row = tx.QueryRow(sql, {name, person_id});
    *inside = row.ok() && row->has_value();
    return Status::Ok();
  };
}

}  // namespace

Result<AppendResult> Store::AppendAPBEnter(const std::string& serial,
                                           const std::string& source_event_id, APBPayload p,
                                           int64_t last_ao_id, bool* inside_after) {
  p.last_ao_id = last_ao_id;
  return Append(serial, source_event_id + ":apb:enter:" + p.perimeter_name, "apb.enter", "person",
                std::to_string(p.person_id), PayloadJSON(p), source_event_id,
                ReadInside(inside_after, true, kInsidePerimeterSql, p.perimeter_name, p.person_id));
}

Result<AppendResult> Store::AppendAPBExit(const std::string& serial,
                                          const std::string& source_event_id, const APBPayload& p,
                                          bool* inside_after) {
  return Append(
      serial, source_event_id + ":apb:exit:" + p.perimeter_name, "apb.exit", "person",
      std::to_string(p.person_id), PayloadJSON(p), source_event_id,
      ReadInside(inside_after, false, kInsidePerimeterSql, p.perimeter_name, p.person_id));
}

Result<AppendResult> Store::AppendAPBReset(const std::string& serial, const std::string& op_id_in,
                                           const APBResetPayload& p) {
  std::string op_id = text::TrimSpace(op_id_in);
  if (op_id.empty()) {
    op_id = "apb:reset:" + p.perimeter_name + ":" + std::to_string(p.person_id) + ":" +
            std::to_string(UnixNanos());
  }
  std::string ref = p.person_id != 0 ? std::to_string(p.person_id) : p.perimeter_name;
  return Append(serial, op_id, "apb.reset", "perimeter", ref, PayloadJSON(p), "");
}

Result<AppendResult> Store::AppendQuotaDebit(const std::string& serial,
                                             const std::string& source_event_id,
                                             QuotaDebitPayload p) {
  return AppendQuotaDebitOp(serial, source_event_id + ":quota:debit:" + std::to_string(p.pass_id),
                            source_event_id, std::move(p));
}

Result<AppendResult> Store::AppendQuotaDebitOp(const std::string& serial, const std::string& op_id,
                                               const std::string& source_event_id,
                                               QuotaDebitPayload p, const JournalNote* journal) {
  if (p.amount == 0) p.amount = 1;
  return Append(serial, op_id, "quota.debit", "pass", std::to_string(p.pass_id), PayloadJSON(p),
                source_event_id, nullptr, journal);
}

Result<AppendResult> Store::AppendQuotaHoldSet(const std::string& serial,
                                               const std::string& source_event_id,
                                               const QuotaHoldSetPayload& p) {
  return Append(
      serial, source_event_id + ":quota:hold:set:" + p.rule_name + ":" + std::to_string(p.pass_id),
      "quota.hold_set", "pass", std::to_string(p.pass_id), PayloadJSON(p), source_event_id);
}

Result<AppendResult> Store::AppendQuotaHoldClear(const std::string& serial,
                                                 const std::string& op_id_in,
                                                 const std::string& source_event_id,
                                                 const QuotaHoldClearPayload& p) {
  std::string op_id = text::TrimSpace(op_id_in);
  if (op_id.empty()) {
    op_id = "quota:hold:clear:" + p.rule_name + ":" + std::to_string(p.pass_id) + ":" +
            std::to_string(UnixNanos());
  }
  return Append(serial, op_id, "quota.hold_clear", "pass", std::to_string(p.pass_id),
                PayloadJSON(p), source_event_id);
}

Result<Store::QuotaExitResult> Store::AppendQuotaExit(
    const std::string& serial, const std::string& source_event_id, const std::string& clear_op_id,
    const QuotaHoldClearPayload& clear, const std::string& debit_op_id, QuotaDebitPayload debit,
    const JournalNote* on_debit) {
  if (debit.amount == 0) debit.amount = 1;
  Event clear_ev = MakeEvent(serial, clear_op_id, "quota.hold_clear", "pass",
                             std::to_string(clear.pass_id), PayloadJSON(clear), source_event_id);
  Event debit_ev = MakeEvent(serial, debit_op_id, "quota.debit", "pass",
                             std::to_string(debit.pass_id), PayloadJSON(debit), source_event_id);
  ACS_ASSIGN_OR_RETURN(const bool clear_local, PrepareEvent(clear_ev));
  ACS_ASSIGN_OR_RETURN(const bool debit_local, PrepareEvent(debit_ev));
  QuotaExitResult out;
  Status st = Write([&](db::Tx& tx) -> Status {
    out = QuotaExitResult{};
    ACS_ASSIGN_OR_RETURN(
        auto earlier, tx.QueryRow("SELECT event_type FROM runtime_event_log WHERE op_id IN (?, ?);",
                                  {clear_ev.op_id, debit_ev.op_id}));
    if (earlier) {
      out.hold_cleared = earlier->Text(0) == clear_ev.event_type;
      return Status::Ok();
    }
    ACS_ASSIGN_OR_RETURN(
        auto hold, tx.QueryRow("SELECT 1 FROM quota_spend_hold WHERE pass_id=? AND rule_name=?;",
                               {clear.pass_id, clear.rule_name}));
    out.hold_cleared = hold.has_value();
    ACS_ASSIGN_OR_RETURN(out.append, out.hold_cleared
                                         ? AppendPrepared(tx, clear_ev, clear_local)
                                         : AppendPrepared(tx, debit_ev, debit_local, on_debit));
    return Status::Ok();
  });
  if (!st.ok()) return st;
  return out;
}

Result<AppendResult> Store::AppendConditionSet(const std::string& serial,
                                               const std::string& source_event_id,
                                               const ConditionSetPayload& p) {
  return Append(
      serial,
      source_event_id + ":condition:set:" + std::to_string(p.person_id) + ":" + p.condition_key,
      "condition.set", "person", std::to_string(p.person_id), PayloadJSON(p), source_event_id);
}

Result<AppendResult> Store::AppendConditionClear(const std::string& serial,
                                                 const std::string& source_event_id,
                                                 const ConditionClearPayload& p) {
  return Append(
      serial,
      source_event_id + ":condition:clear:" + std::to_string(p.person_id) + ":" + p.condition_key,
      "condition.clear", "person", std::to_string(p.person_id), PayloadJSON(p), source_event_id);
}

Event Store::SessionOpenEvent(const std::string& serial, const std::string& source_event_id,
                              const SessionPayload& p) {
  return MakeEvent(serial, source_event_id + ":session:open:" + p.session_id, "session.open",
                   "session", p.session_id, PayloadJSON(p), source_event_id);
}

Event Store::SessionCloseEvent(const std::string& serial, const std::string& source_event_id,
                               const SessionPayload& p) {
  return MakeEvent(serial, source_event_id + ":session:close:" + p.session_id, "session.close",
                   "session", p.session_id, PayloadJSON(p), source_event_id);
}

Result<AppendResult> Store::AppendSessionOpen(const std::string& serial,
                                              const std::string& source_event_id,
                                              const SessionPayload& p) {
  return AppendEvent(SessionOpenEvent(serial, source_event_id, p));
}

Result<AppendResult> Store::AppendSessionClose(const std::string& serial,
                                               const std::string& source_event_id,
                                               const SessionPayload& p) {
  return AppendEvent(SessionCloseEvent(serial, source_event_id, p));
}

Result<AppendResult> Store::AppendPresenceEnter(const std::string& serial,
                                                const std::string& source_event_id,
                                                PresencePayload p, int64_t last_ao_id,
                                                bool* inside_after) {
  p.last_ao_id = last_ao_id;
  return Append(serial, source_event_id + ":presence:in:" + p.zone_name, "presence.enter", "person",
                std::to_string(p.person_id), PayloadJSON(p), source_event_id,
                ReadInside(inside_after, true, kInPresenceZoneSql, p.zone_name, p.person_id));
}

Result<AppendResult> Store::AppendPresenceExit(const std::string& serial,
                                               const std::string& source_event_id,
                                               const PresencePayload& p, bool* inside_after,
                                               const JournalNote* journal) {
  return Append(serial, source_event_id + ":presence:out:" + p.zone_name, "presence.exit", "person",
                std::to_string(p.person_id), PayloadJSON(p), source_event_id,
                ReadInside(inside_after, false, kInPresenceZoneSql, p.zone_name, p.person_id),
                journal);
}

Result<AppendResult> Store::AppendPresenceSessionOpen(const std::string& serial,
                                                      const std::string& session_key,
                                                      PresencePayload p, int64_t last_ao_id) {
  p.last_ao_id = last_ao_id;
  p.interval_kind = "session";
  return Append(serial, session_key + ":presence:session:open:" + p.zone_name, "presence.enter",
                "person", std::to_string(p.person_id), PayloadJSON(p), session_key);
}

Result<AppendResult> Store::AppendPresenceSessionClose(const std::string& serial,
                                                       const std::string& session_key,
                                                       const PresencePayload& p) {
  return Append(serial, session_key + ":presence:session:close:" + p.zone_name, "presence.exit",
                "person", std::to_string(p.person_id), PayloadJSON(p), session_key);
}

Result<AppendResult> Store::AppendPresenceReset(const std::string& serial,
                                                const std::string& op_id_in,
                                                const PresenceResetPayload& p) {
  std::string op_id = text::TrimSpace(op_id_in);
  if (op_id.empty()) {
    op_id = "presence:reset:" + p.zone_name + ":" + std::to_string(p.person_id) + ":" +
            std::to_string(UnixNanos());
  }
  std::string ref = p.person_id != 0 ? std::to_string(p.person_id) : p.zone_name;
  return Append(serial, op_id, "presence.reset", "presence_zone", ref, PayloadJSON(p), "");
}

}  // namespace acs::accessruntime
