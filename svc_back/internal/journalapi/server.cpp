/*
 * Stores events as a hash chain in SQLite and serves them over HTTP. An append is prepared without
 * a lock, queued, and written by whichever caller holds the writer role, one transaction per
 * batch; after the commit the events go to the stream clients. write_mu_ covers chain writes,
 * search indexing and statistics, queue_mu_ the queue, and failure_mu_ the last failure. New reads
 * from the schema which optional tables the store has, and later steps follow those flags. The
 * route table is built on the first Handler call, and AddRoute extends it.
 */
#include "svc_back/internal/journalapi/server.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalintegrity/chain.h"

namespace acs::journalapi {
namespace {

// floor rounds towards the past, also before 1970: half a millisecond before the epoch gives -1,
// where a plain duration_cast would give 0.
int64_t UnixMillis(std::chrono::system_clock::time_point tp) {
  return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

// Trims the parts, drops a reference without type or id, and uses the type where the role is
// blank. Of references with equal role, type and id the first wins, with its label: {"", person, "
// 5 ", A} and {person, person, 5, B} leave one reference labelled A. The order of the input is
// kept.
std::vector<Ref> NormalizeRefs(const std::vector<Ref>& in) {
  std::vector<Ref> out;
  out.reserve(in.size());
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& r : in) {
    Ref n{text::TrimSpace(r.role), text::TrimSpace(r.type), text::TrimSpace(r.id),
          text::TrimSpace(r.label)};
    if (n.type.empty() || n.id.empty()) continue;
    if (n.role.empty()) n.role = n.type;
    if (!seen.insert({n.role, n.type, n.id}).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

constexpr const char* kInsertRef =
    "INSERT INTO journal_event_refs (event_id, role, ref_type, ref_id, label) VALUES (?,?,?,?,?)";

}  // namespace

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<db::Store> db, std::string db_path,
                                            std::string migrations_dir,
                                            std::string controller_serial) {
  auto reg = registry::Load();
  if (!reg.ok()) return reg.status();
  std::unique_ptr<Server> s(new Server());
  s->db_ = std::move(db);
  s->db_path_ = std::move(db_path);
  s->migrations_dir_ = std::move(migrations_dir);
  s->serial_ = text::TrimSpace(controller_serial);
  s->registry_ = std::move(reg).value();
  // A server without a store is allowed: appends then return Ok and store nothing, and the schema
  // flags keep their defaults.
  if (s->db_) {
    // A store whose event trigger reads the event's references takes them before the event.
    auto trigger = s->db_->QueryRow(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = "
        "'journal_event_texts_add'");
    // A failed query or a missing trigger gives false, and references are then stored after their
    // event.
    s->refs_first_ = trigger.ok() && trigger->has_value() &&
                     (*trigger)->Text(0).find("journal_event_refs") != std::string::npos;
    auto counts = s->db_->QueryRow(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('journal_event_counts', 'journal_event_ref_type_counts')");
    // Both tables must be there; one alone does not count.
    s->column_counts_ = counts.ok() && counts->has_value() && (*counts)->Int(0) == 2;
    auto head = s->db_->QueryRow(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'journal_chain_head'");
    // Without this table the appends have no recorded head to compare with, so neither they nor
    // CheckChainHead can report a moved head.
    s->chain_head_ = head.ok() && head->has_value() && (*head)->Int(0) == 1;
    auto words = s->db_->QueryRow(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = "
        "'journal_event_search'");
    s->search_words_ = words.ok() && words->has_value() && (*words)->Int(0) == 1;
    // Statistics affect just the speed of queries, so a failure here is logged and the server
    // still starts.
    Status st = s->GatherStatistics();
    if (!st.ok())
      Logf("journal: gathering the store's statistics failed: %s", st.message().c_str());
  }
  return s;
}

// Destroying a joinable std::thread ends the process, and the indexing thread uses db_ and
// write_mu_, so it is joined before the members go.
Server::~Server() { StopSearchIndexer(); }

// Does nothing without a store or the search table, or while the thread is already there, so a
// second call starts no second thread.
void Server::StartSearchIndexer() {
  if (!db_ || !search_words_ || search_indexer_.joinable()) return;
  search_indexer_ = std::thread([this, stop = search_indexer_stop_.token()] {
    // Holds the last failure logged, so a fault that repeats on each round is logged once. A
    // success clears it, and the same fault is then logged again when it returns.
    std::string failure;
    do {
      Result<int64_t> indexed = IndexSearchBatch();
      if (!indexed.ok()) {
        // A closed store will not take another batch, so the thread ends instead of trying again.
        if (db_->closed()) return;
        if (indexed.status().message() != failure) {
          failure = indexed.status().message();
          Logf("journal: indexing events for searches failed: %s", failure.c_str());
        }
      } else {
        failure.clear();
      }
      // A full batch: more events wait, and the appends go first for a moment.
      const bool more = indexed.ok() && *indexed >= kSearchIndexBatch;
      // After a failure more is false, so the next try waits the idle time and not the short
      // pause. The wait also ends when the stop is requested.
      if (stop.WaitFor(more ? kSearchIndexPause : kSearchIndexIdle)) return;
    } while (true);
  });
}

// The cancel must come before the join, or the join would wait for a loop that does not end. A
// second call finds nothing to join.
void Server::StopSearchIndexer() {
  search_indexer_stop_.Cancel();
  if (search_indexer_.joinable()) search_indexer_.join();
}

// Moves the next events past the mark indexed_to into the search table and returns how many it
// took, 0 when none wait. It takes write_mu_ itself, so a caller must not hold it.
Result<int64_t> Server::IndexSearchBatch() {
  if (!db_ || !search_words_) return int64_t{0};
  // Nothing waits (most looks): neither the write lock nor a transaction is taken.
  constexpr const char* kAbove =
      "SELECT COUNT(*), coalesce(MAX(event_id), 0) FROM (SELECT event_id FROM journal_events "
      "WHERE event_id > (SELECT indexed_to FROM journal_event_search_state) ORDER BY event_id "
      "LIMIT ?)";
  ACS_ASSIGN_OR_RETURN(auto waiting, db_->QueryRow(kAbove, {int64_t{1}}));
  if (!waiting.has_value() || waiting->Int(0) == 0) return int64_t{0};
  int64_t indexed = 0;
  MutexLock lock(write_mu_);
  ACS_RETURN_IF_ERROR(db_->WithTx([&](db::Tx& tx) -> Status {
    // Asked again inside the transaction, since another call may have indexed these events after
    // the first look. With ids 11, 12 and 15 waiting and a limit of 2, the count is 2 and the
    // largest id 12, so 15 is left for the next batch.
    ACS_ASSIGN_OR_RETURN(auto batch, tx.QueryRow(kAbove, {kSearchIndexBatch}));
    if (!batch.has_value() || batch->Int(0) == 0) return Status::Ok();
    indexed = batch->Int(0);
    const int64_t to = batch->Int(1);
    // The words and the new mark commit together. Apart, a crash between them would index the same
    // events twice or skip them.
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO journal_event_search (rowid, words) SELECT w.event_id, w.words FROM "
                "journal_event_search_words w WHERE w.event_id > (SELECT indexed_to FROM "
                "journal_event_search_state) AND w.event_id <= ? ORDER BY w.event_id",
                {to}));
    return tx.Exec("UPDATE journal_event_search_state SET indexed_to = ?", {to});
  }));
  return indexed;
}

// Repeats batches until one finds nothing. write_mu_ is released between them, so appends can get
// in; on an error the batches already committed stay.
Result<int64_t> Server::CatchUpSearchIndex() {
  int64_t total = 0;
  for (;;) {
    ACS_ASSIGN_OR_RETURN(const int64_t n, IndexSearchBatch());
    if (n == 0) return total;
    total += n;
  }
}

// Takes the lock for callers from outside. NoteAppendedLocked already runs under write_mu_ and
// calls the Locked form.
Status Server::GatherStatistics() {
  if (!db_) return Status::Ok();
  MutexLock lock(write_mu_);
  return GatherStatisticsLocked();
}

Status Server::GatherStatisticsLocked() {
  // Sampling a bounded number of entries per index keeps the cost flat however large the journal
  // is; the planner needs the proportions, not exact counts. The limit is this connection's own
  // setting and goes back to the default before the connection returns to the pool. Every
  // connection of the pool reads the new statistics at its next statement (ANALYZE changes the
  // schema version).
  Status st = db_->Read([](db::Conn& c) {
    ACS_RETURN_IF_ERROR(c.Exec("PRAGMA analysis_limit = 1000"));
    Status analyzed = c.Exec("ANALYZE");
    // The limit is put back even when ANALYZE failed, because the connection returns to the pool
    // either way. The ANALYZE error is the one reported if both fail.
    Status reset = c.Exec("PRAGMA analysis_limit = 0");
    return analyzed.ok() ? reset : analyzed;
  });
  if (!st.ok()) return st;
  // The span of event ids stands for the journal's size (a count would read every row).
  auto span = db_->QueryRow(
      "SELECT coalesce((SELECT MAX(event_id) FROM journal_events) - (SELECT MIN(event_id) FROM "
      "journal_events) + 1, 0)");
  // Ids 101 to 1100 give 1000. If the query fails, 0 is used and the interval falls back to
  // kStatisticsEvery.
  const int64_t events = span.ok() && span->has_value() ? (*span)->Int(0) : 0;
  appended_since_statistics_ = 0;
  // The next run comes after half as many new events as the journal holds, with kStatisticsEvery
  // as the least: about 500000 appends for a million events. A growing journal is therefore
  // analysed at ever longer intervals.
  statistics_due_ = std::max<int64_t>(kStatisticsEvery, events / 2);
  return Status::Ok();
}

// Counts events stored since the last ANALYZE and runs the next one inside the append that reaches
// the limit. A successful run resets the counter itself.
void Server::NoteAppendedLocked(int64_t events) {
  appended_since_statistics_ += events;
  if (appended_since_statistics_ < statistics_due_) return;
  Status st = GatherStatisticsLocked();
  if (!st.ok()) {
    Logf("journal: gathering the store's statistics failed: %s", st.message().c_str());
    // Tried again after as many events again, not on every append.
    appended_since_statistics_ = 0;
  }
}

void Server::SetContextDBs(std::shared_ptr<db::Store> hw_db, std::shared_ptr<db::Store> perm_db) {
  hw_db_ = std::move(hw_db);
  perm_db_ = std::move(perm_db);
}
void Server::SetMQTTClient(std::shared_ptr<mqtt::Client> client) { mqtt_ = std::move(client); }
void Server::SetActorResolver(ActorResolver resolver) { actor_resolver_ = std::move(resolver); }
void Server::SetPermissionChecker(PermissionChecker checker) {
  permission_checker_ = std::move(checker);
}

void Server::SetEventScopeChecker(EventScopeChecker checker) {
  event_scope_checker_ = std::move(checker);
}
void Server::SetArchiveSessionResolver(ArchiveSessionResolver resolver) {
  archive_sessions_ = std::move(resolver);
}
void Server::SetBuildInfo(std::string build_version, std::string git_sha) {
  build_version_ = std::move(build_version);
  git_sha_ = std::move(git_sha);
}

// Builds the routes on the first call and returns the same table afterwards. Nothing here locks
// mux_, so the first call and the AddRoute calls belong before requests are served in parallel.
http::Handler Server::Handler() {
  if (!mux_) {
    auto mux = std::make_unique<http::Mux>();
    mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
    auto bind = [this](auto fn) { return http::BindHandler(this, fn); };
    // A change of the live journal: a request naming an archive viewing session is refused
    // before its method is looked at.
    auto live_change = [this](http::Handler next) -> http::Handler {
      // RejectArchiveParam has already written the answer when it returns true, so next must not
      // run.
      return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (RejectArchiveParam(w, r)) return;
        next(w, r);
      };
    };
    const http::Handler not_allowed = httpjson::MethodNotAllowedAnswer();
    http::RouteOptions slash;
    slash.trailing_slash = true;

    mux->Handle("/health", bind(&Server::HandleHealth));
    mux->Handle("/schema", bind(&Server::HandleSchema));
    mux->Handle("GET /api/v1/journal/events", bind(&Server::HandleEvents), slash);
    mux->Handle("POST /api/v1/journal/events/export", bind(&Server::HandleEventsExport), slash);
    mux->Handle(
        "GET /api/v1/journal/events/{id}",
        [this](http::ResponseWriter& w, http::Request& r) {
          HandleEventByID(w, r, r.PathValue("id"));
        },
        slash);
    // A mark's event and tag are checked before its method.
    for (auto [method, op] :
         {std::pair{"PUT ", MarkOp::kAdd}, std::pair{"DELETE ", MarkOp::kRemove},
          std::pair{"", MarkOp::kNone}}) {
      // The empty method makes a pattern without one, which takes the methods other than PUT and
      // DELETE; they arrive as kNone, so the handler can check event and tag before it refuses the
      // method. op = op makes a copy, as C++17 cannot capture a structured binding by name.
      mux->Handle(std::string(method) + "/api/v1/journal/events/{id}/marks/{tag}",
                  live_change([this, op = op](http::ResponseWriter& w, http::Request& r) {
                    HandleEventMark(w, r, op);
                  }),
                  slash);
    }
    mux->Handle("GET /api/v1/journal/marks", bind(&Server::HandleMarks));
    mux->Handle("GET /api/v1/journal/alarms", bind(&Server::HandleAlarms), slash);
    mux->Handle("POST /api/v1/journal/alarms/acknowledge",
                live_change(bind(&Server::HandleAlarmsGroupAcknowledge)), slash);
    // Catches the methods other than POST. Wrapped in live_change, a GET that names an archive
    // session gets 400, and one without it 405.
    mux->Handle("/api/v1/journal/alarms/acknowledge", live_change(not_allowed), slash);
    mux->Handle("POST /api/v1/journal/alarms/{id}/acknowledge",
                live_change([this](http::ResponseWriter& w, http::Request& r) {
                  HandleAlarmAcknowledge(w, r, r.PathValue("id"));
                }),
                slash);
    mux->Handle("/api/v1/journal/alarms/{id}/acknowledge", live_change(not_allowed), slash);
    mux->Handle("GET /api/v1/journal/stream/operational", bind(&Server::HandleOperationalStream));
    mux->Handle("GET /api/v1/journal/meta", bind(&Server::HandleMeta));
    // The integrity, archive and report routes are added by their packages when they exist.
    mux_ = std::move(mux);
  }
  return mux_->AsHandler();
}

// Handler is called for its side effect: it makes mux_ if no request or AddRoute has done so yet.
// AddRoute begins the same way.
std::vector<std::string> Server::RoutePatterns() {
  Handler();
  return mux_->Patterns();
}

void Server::AddRoute(const std::string& pattern, http::Handler handler) {
  Handler();
  mux_->Handle(pattern, std::move(handler));
}

void Server::AddRoute(const std::string& pattern, http::Handler handler,
                      http::RouteOptions options) {
  Handler();
  mux_->Handle(pattern, std::move(handler), std::move(options));
}

// Without a resolver the actor is empty, which MarkAuditRefs does not record as an operator.
Actor Server::ResolveActor(const http::Request& r) const {
  if (!actor_resolver_) return {};
  return actor_resolver_(r);
}

// Picks the store a read goes to: the live one when no archive is named, otherwise that of the
// viewing session. When an archive is named and nullptr comes back, the 404 has been written and
// the caller must just return.
std::shared_ptr<db::Store> Server::ArchiveReadDB(http::ResponseWriter& w, const http::Request& r) {
  std::string id = text::TrimSpace(r.Query("archive"));
  if (id.empty()) return db_;
  std::shared_ptr<db::Store> session = archive_sessions_ ? archive_sessions_(id) : nullptr;
  if (!session) {
    httpx::WriteError(w, 404, "archive session not found or expired");
    return nullptr;
  }
  return session;
}

// Guards changes, which apply to the live journal alone. True means that the request has been
// answered; a blank archive value counts as absent.
bool Server::RejectArchiveParam(http::ResponseWriter& w, const http::Request& r) {
  if (text::TrimSpace(r.Query("archive")).empty()) return false;
  httpx::WriteError(w, 400, "archive sessions are read-only");
  return true;
}

// The marked event comes first, with its summary as label. The acting person is added just when
// the actor is an operator with an id, so a service leaves a single reference.
std::vector<Ref> MarkAuditRefs(int64_t event_id, const std::string& event_summary,
                               const Actor& actor) {
  std::vector<Ref> refs = {
      {"journal_event", "journal_event", std::to_string(event_id), event_summary}};
  if (actor.type == "operator" && !actor.id.empty())
    refs.push_back({"operator", "operator", actor.id, actor.label});
  return refs;
}

// Names the event if one is known, else the segment, else the kind alone. Kind chain at event 42
// gives "Нарушение целостности журнала (chain, событие №42)".
std::string IntegrityViolationSummary(const journalintegrity::Violation& v) {
  std::string pos;
  if (v.event_id > 0) {
    pos = ", событие №" + std::to_string(v.event_id);
  } else if (v.segment_id > 0) {
    pos = ", сегмент №" + std::to_string(v.segment_id);
  }
  return "Нарушение целостности журнала (" + v.kind + pos + ")";
}

// Describes a violation as an event that can itself be journaled. trigger says what noticed it,
// "append" when an append did. Ids of 0 and an empty detail mean unknown and are left out of the
// context.
EventInput IntegrityViolationEvent(const journalintegrity::Violation& v, const std::string& trigger,
                                   bool head_moved) {
  EventInput in;
  in.type_code = "journal.integrity_violation";
  in.result = "failed";
  in.actor = {"service", "svc_back", "Сервис svc_back"};
  in.refs = {{"service", "service", "svc_back", "svc_back"}};
  in.summary = IntegrityViolationSummary(v);
  json::Json c = json::Json::object();
  c["trigger"] = trigger;
  c["violationKind"] = v.kind;
  if (v.event_id > 0) c["violationEventId"] = v.event_id;
  if (v.segment_id > 0) c["violationSegmentId"] = v.segment_id;
  if (!v.detail.empty()) c["detail"] = v.detail;
  if (head_moved) c["chainHead"] = "moved";
  in.context = std::move(c);
  in.source = {"svc_back", "process", "integrity:verify"};
  return in;
}

Result<Server::ChainHead> Server::ChainHeadLocked(db::Tx& tx) {
  // The head is read inside the append's own write transaction (BEGIN IMMEDIATE), never taken from
  // memory: another writer on the same file (a second connection or process) may have appended
  // since, and chaining on a remembered head would fork the chain.
  auto newest = tx.QueryRow(kChainHeadQuery);
  if (!newest.ok()) return newest.status();
  if (newest->has_value()) return NewestRowHead((*newest)->Int(0), (*newest)->Text(1));
  return HeadWithoutRowsLocked(tx);
}

// A newest row without a hash is refused: chaining on an empty value would cut the new rows off
// from the ones before them.
Result<Server::ChainHead> Server::NewestRowHead(int64_t event_id, std::string row_hash) {
  if (text::TrimSpace(row_hash).empty())
    return FailedPreconditionError(
        "journal head row has no row_hash (pre-integrity database, recreate journals.sqlite)");
  return ChainHead{event_id, std::move(row_hash)};
}

// An empty event table does not mean that the chain starts over. The last segment, if there is
// one, supplies the id and hash to go on from: a segment that ends at event 500 gives head 500
// with its root hash. Otherwise the chain starts at 0 with the genesis hash.
Result<Server::ChainHead> Server::HeadWithoutRowsLocked(db::Tx& tx) {
  auto header = tx.QueryRow("SELECT genesis_hash FROM journal_chain_header WHERE id = 1");
  if (!header.ok()) return header.status();
  std::string genesis;
  // The stored genesis is used as it stands, so a controller serial that changes later does not
  // alter the start of an existing chain.
  if (header->has_value()) {
    genesis = (*header)->Text(0);
  } else {
    genesis = journalintegrity::GenesisHash(serial_, kHashVersion);
    ACS_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO journal_chain_header (id, controller_serial, hash_v, genesis_hash) "
                "VALUES (1, ?, ?, ?)",
                {serial_, int64_t(kHashVersion), genesis}));
  }
  auto seg = tx.QueryRow(
      "SELECT to_event_id, root_hash FROM journal_segments ORDER BY segment_id DESC LIMIT 1");
  if (!seg.ok()) return seg.status();
  if (seg->has_value()) return ChainHead{(*seg)->Int(0), (*seg)->Text(1)};
  return ChainHead{0, genesis};
}

// Collects what a write needs before its first row: the head to chain on, the head the last append
// recorded, and the next id. With the journal_chain_head table one query brings them together;
// without it, recorded stays empty.
Result<Server::AppendStart> Server::AppendStartLocked(db::Tx& tx) {
  AppendStart start;
  if (!chain_head_) {
    ACS_ASSIGN_OR_RETURN(start.head, ChainHeadLocked(tx));
    auto next = tx.QueryRow(kNextEventIdQuery);
    if (!next.ok()) return next.status();
    if (next->has_value()) start.next_id = (*next)->Int(0);
    return start;
  }
  // Read inside the append's own write transaction, like the head alone (see ChainHeadLocked).
  auto read = tx.QueryRow(kAppendStartQuery);
  if (!read.ok()) return read.status();
  if (!read->has_value()) return InternalError("journal: the append's start read no row");
  const db::Row& r = **read;
  // Column 0 is the newest event's id, so null means that the table has no rows.
  if (r.IsNull(0)) {
    ACS_ASSIGN_OR_RETURN(start.head, HeadWithoutRowsLocked(tx));
  } else {
    ACS_ASSIGN_OR_RETURN(start.head, NewestRowHead(r.Int(0), r.Text(1)));
  }
  if (!r.IsNull(2)) start.recorded = ChainHead{r.Int(2), r.Text(3)};
  // Event ids are AUTOINCREMENT: past both the newest row and the largest id ever handed out.
  start.next_id = std::max(r.IsNull(4) ? 0 : r.Int(4), r.IsNull(0) ? 0 : r.Int(0)) + 1;
  return start;
}

// Compares the head found with the one the last append recorded; nullopt means that they agree.
// Recorded 120 and found 117 means rows are missing at the end, found 123 that rows were added
// past it, and the same id with another hash that the row itself differs.
std::optional<journalintegrity::Violation> Server::HeadMoved(
    const ChainHead& head, const std::optional<ChainHead>& recorded) {
  using journalintegrity::Violation;
  char detail[200];
  if (!recorded) {
    // Nothing recorded and no event yet is simply a new journal.
    if (head.event_id == 0) return std::nullopt;
    std::snprintf(detail, sizeof detail,
                  "no head recorded by the appends of a journal that ends at event %lld",
                  static_cast<long long>(head.event_id));
    return Violation{"chain", head.event_id, 0, "", head.hash, detail};
  }
  const int64_t id = recorded->event_id;
  const std::string& hash = recorded->hash;
  if (id == head.event_id && hash == head.hash) return std::nullopt;
  if (head.event_id < id) {
    std::snprintf(detail, sizeof detail,
                  "journal head at event %lld, behind event %lld of the last append (rows removed "
                  "at the head?)",
                  static_cast<long long>(head.event_id), static_cast<long long>(id));
  } else if (head.event_id > id) {
    std::snprintf(detail, sizeof detail,
                  "journal head at event %lld, beyond event %lld of the last append (rows written "
                  "outside the journal?)",
                  static_cast<long long>(head.event_id), static_cast<long long>(id));
  } else {
    std::snprintf(detail, sizeof detail,
                  "journal head event %lld differs from the row the last append wrote",
                  static_cast<long long>(id));
  }
  // The violation points at the recorded event, not at the head found, and carries the recorded
  // hash before the one found.
  return Violation{"chain", id, 0, hash, head.hash, detail};
}

// Keeps one row, id 1, replaced by each write. It has to run in the transaction that stores the
// events: a crash between two transactions would leave a head that looks moved.
Status Server::RecordChainHead(db::Tx& tx, int64_t event_id, const std::string& row_hash) {
  return tx.Exec(
      "INSERT INTO journal_chain_head (id, event_id, row_hash) VALUES (1, ?, ?) ON CONFLICT (id) "
      "DO UPDATE SET event_id = excluded.event_id, row_hash = excluded.row_hash",
      {event_id, row_hash});
}

// Looks for a moved head without waiting for an append. The first read takes no write lock; a
// difference is then judged again inside a write transaction, so an append that commits in between
// raises no alarm.
Status Server::CheckChainHead(const CancelToken& ctx, const std::string& trigger) {
  if (!db_ || !chain_head_) return Status::Ok();
  // Both heads in one statement (one snapshot): when they agree there is nothing to write.
  auto heads = db_->QueryRow(
      "SELECT h.event_id, h.row_hash, e.event_id, e.row_hash FROM (SELECT 1) LEFT JOIN "
      "journal_chain_head h ON h.id = 1 LEFT JOIN journal_events e ON e.event_id = (SELECT "
      "MAX(event_id) FROM journal_events)");
  if (!heads.ok()) return heads.status();
  // Two nulls agree: no event and no recorded head. A recorded head with an empty event table
  // differs here, and WriteChainedLocked settles it by looking at the segments.
  if (heads->has_value() && (*heads)->IsNull(0) == (*heads)->IsNull(2) &&
      (*heads)->Int(0) == (*heads)->Int(2) && (*heads)->Text(1) == (*heads)->Text(3))
    return Status::Ok();
  if (ctx.cancelled()) return CancelledError("context canceled");
  MutexLock lock(write_mu_);
  std::optional<PreparedEvent> alarm;
  // With an empty batch this writes the violation event and the new head if the head has moved,
  // and otherwise nothing.
  Status st = WriteChainedLocked({}, trigger, &alarm);
  if (!st.ok()) return st;
  if (alarm) PublishPreparedLocked(*alarm);
  return Status::Ok();
}

// Turns the input into a row ready for hashing, without touching the store, so it can run outside
// the locks. A failure here concerns the event itself and keeps its own status, unlike a failed
// write, which is reported as kUnavailable.
Result<Server::PreparedEvent> Server::PrepareEvent(EventInput in) const {
  PreparedEvent p;
  const std::string code = text::TrimSpace(in.type_code);
  p.code = code;
  p.ingest_id = text::TrimSpace(in.ingest_id);
  auto classified = registry_.Classify(code, in.result, in.severity_override, in.alarm_override);
  if (!classified.ok()) return classified.status();
  const registry::EventType* type = classified->type;
  const std::string& severity = classified->severity;
  const std::string& result = classified->result;
  const bool alarm = classified->alarm;

  // A default time point means that no time was given, and the event gets the present one.
  auto ts = in.timestamp == std::chrono::system_clock::time_point{}
                ? std::chrono::system_clock::now()
                : in.timestamp;
  const int64_t ts_ms = UnixMillis(ts);
  std::string serial = text::TrimSpace(in.controller_serial);
  if (serial.empty()) serial = serial_;
  if (serial.empty()) return InvalidArgumentError("journal: missing controller serial");

  std::string summary = text::TrimSpace(in.summary);
  if (summary.empty()) summary = type->title_ru;

  if (in.changes_before.has_value() || in.changes_after.has_value()) {
    auto built = BuildChanges(in.changes_before, in.changes_after);
    if (!built.ok()) return built.status().WithContext("journal: " + code);
    p.changes = std::move(built).value();
  }
  ApplyChangeLabels(p.changes, in.change_labels);
  for (const auto& set : in.link_sets) {
    auto part = BuildLinkChanges(set.relation, set.before, set.after);
    p.link_changes.insert(p.link_changes.end(), part.begin(), part.end());
  }
  // Changes, links and context become text once, here. The row then carries the same text to the
  // hash and to the table, so the two cannot differ.
  auto changes_json = MarshalCanonical(ChangesToJson(p.changes));
  if (!changes_json.ok())
    return changes_json.status().WithContext("journal: " + code + ": marshal changes");
  auto links_json = MarshalCanonical(LinkChangesToJson(p.link_changes));
  if (!links_json.ok())
    return links_json.status().WithContext("journal: " + code + ": marshal link changes");
  p.context = json::Json::object();
  // A missing or null context is stored as an empty object; an array or a plain value is refused.
  if (in.context.has_value() && !in.context->is_null()) {
    if (!in.context->is_object())
      return InvalidArgumentError("journal: " + code +
                                  ": marshal context: context must be a JSON object");
    p.context = *in.context;
  }
  auto context_json = MarshalCanonical(p.context);
  if (!context_json.ok())
    return context_json.status().WithContext("journal: " + code + ": marshal context");

  p.refs = NormalizeRefs(in.refs);

  journalintegrity::Row& row = p.row;
  row.ts_ms = ts_ms;
  row.controller_serial = serial;
  row.category = type->category;
  row.domain = type->domain;
  row.type_code = code;
  row.severity = severity;
  row.result = result;
  row.alarm_relevant = alarm;
  row.actor_type = text::TrimSpace(in.actor.type);
  row.actor_id = text::TrimSpace(in.actor.id);
  row.actor_label = text::TrimSpace(in.actor.label);
  row.summary = summary;
  row.session_id = text::TrimSpace(in.session_id);
  row.correlation_id = text::TrimSpace(in.correlation_id);
  row.request_id = text::TrimSpace(in.request_id);
  row.source_service = text::TrimSpace(in.source.service);
  row.source_kind = text::TrimSpace(in.source.kind);
  row.source_topic = text::TrimSpace(in.source.topic);
  row.context_json = std::move(context_json).value();
  row.changes_json = std::move(changes_json).value();
  row.link_changes_json = std::move(links_json).value();
  // The row's copy goes with it to the hash, while p.refs serves the reference table and the
  // stream.
  for (const auto& r : p.refs) row.refs.push_back({r.role, r.type, r.id, r.label});
  return p;
}

Status Server::AppendEvent(const CancelToken& ctx, EventInput in) {
  if (!db_) return Status::Ok();
  std::vector<EventInput> one;
  one.push_back(std::move(in));
  return std::move(AppendBatch(ctx, std::move(one)).front());
}

// Returns one status per event, at the event's own index. An event that cannot be prepared fails
// alone, and the rest go on to the queue.
std::vector<Status> Server::AppendBatch(const CancelToken& ctx, std::vector<EventInput> events) {
  std::vector<Status> out(events.size(), Status::Ok());
  if (!db_ || events.empty()) return out;
  std::vector<PreparedEvent> prepared(events.size());
  std::vector<PendingAppend> pending;
  pending.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string code = text::TrimSpace(events[i].type_code);
    auto p = PrepareEvent(std::move(events[i]));
    if (!p.ok()) {
      Logf("journal: append %s failed: %s", code.c_str(), p.status().message().c_str());
      out[i] = p.status();
      continue;
    }
    prepared[i] = std::move(p).value();
    // The pointers lead into prepared and out, and queue_ will point into pending. These vectors
    // live on this stack, so they must not be resized from here on, and the call must not return
    // before its entries are done.
    pending.push_back(PendingAppend{&prepared[i], &ctx, &out[i]});
  }
  if (pending.empty()) return out;

  // Group commit: the appends waiting when a transaction begins go into it together. The caller
  // that finds no writer at work becomes the writer and writes what is queued, its own events and
  // those queued behind them, until its own are committed; then it hands the role on to a caller
  // still waiting.
  MutexLock queue_lock(queue_mu_);
  for (auto& p : pending) queue_.push_back(&p);
  auto mine_done = [&]() REQUIRES(queue_mu_) {
    return std::all_of(pending.begin(), pending.end(),
                       [](const PendingAppend& p) { return p.done; });
  };
  while (!mine_done() && writing_) queue_cv_.Wait(queue_mu_);
  // The wait ends for one of two reasons: another caller has written these events, or the writer
  // role is free and this caller takes it.
  if (mine_done()) return out;
  writing_ = true;
  while (!mine_done()) {
    std::vector<PendingAppend*> batch;
    // Entries leave in the order they came, up to kMaxBatch, so the events of one call may be
    // spread over several transactions.
    while (!queue_.empty() && batch.size() < kMaxBatch) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    // The queue is unlocked during the write so that other callers can join it; what gathers
    // meanwhile forms the next batch.
    queue_mu_.Unlock();
    {
      MutexLock lock(write_mu_);
      WriteBatchLocked(batch);
    }
    queue_mu_.Lock();
    // Set under queue_mu_ and last of all: once done, an entry's owner may return and its memory
    // goes, so the batch must not be touched after the lock is released.
    for (auto* p : batch) p->done = true;
    queue_cv_.NotifyAll();
  }
  // Suppose B and C queue one event each while A writes. A gives up the role, B wakes and takes
  // it, and writes both events in one transaction; C then finds its own done and returns.
  writing_ = false;
  queue_cv_.NotifyAll();
  return out;
}

Result<int64_t> Server::InsertEventRow(db::Tx& tx, const journalintegrity::Row& row,
                                       const std::string& row_hash) {
  return StoreEventRow(tx, row, row_hash, kHashVersion);
}

// Stores one event with its references and moves *prev on to its hash, so the next event chains on
// this one. *prev changes after the inserts have succeeded.
Status Server::InsertChainedLocked(db::Tx& tx, std::string* prev, int64_t event_id,
                                   PreparedEvent& p, bool refs_first) {
  journalintegrity::Row& row = p.row;
  row.event_id = event_id;
  auto hash = journalintegrity::RowHash(*prev, row);
  if (!hash.ok()) return hash.status().WithContext("journal: " + p.code + ": row hash");
  // The references first where the batch takes them so: the event's insert then writes its text
  // row whole, once.
  if (refs_first) {
    for (const auto& r : p.refs)
      ACS_RETURN_IF_ERROR(tx.Exec(kInsertRef, {event_id, r.role, r.type, r.id, r.label}));
  }
  auto id = InsertEventRow(tx, row, *hash);
  if (!id.ok()) return id.status();
  // The hash already covers event_id. A row stored under another id could not be verified, so the
  // error undoes the transaction.
  if (*id != event_id)
    return InternalError("journal: event stored under id " + std::to_string(*id) + ", not " +
                         std::to_string(event_id));
  if (!refs_first) {
    for (const auto& r : p.refs)
      ACS_RETURN_IF_ERROR(tx.Exec(kInsertRef, {event_id, r.role, r.type, r.id, r.label}));
  }
  *prev = std::move(hash).value();
  return Status::Ok();
}

// Writes the batch in one transaction, all or nothing. alarm may be set even when the transaction
// fails, so callers publish it after checking the status.
Status Server::WriteChainedLocked(const std::vector<PendingAppend*>& batch,
                                  const std::string& trigger, std::optional<PreparedEvent>* alarm) {
  // The caller reuses one variable for several writes, and an alarm from an earlier one must not
  // be published twice.
  alarm->reset();
  return db_->WithTx([&](db::Tx& tx) REQUIRES(write_mu_) -> Status {
    auto start = AppendStartLocked(tx);
    if (!start.ok()) return start.status().WithContext("journal: chain head");
    const ChainHead& head = start->head;
    // The id the next row gets. Known before the insert, it goes into the row's hash, and the row
    // is stored with its hash in one statement.
    int64_t event_id = start->next_id;
    // In a large batch the references are stored before their event (where the schema's triggers
    // take them so), their foreign keys checked at the commit (the setting ends with the
    // transaction). Setting it makes SQLite prepare every statement of the connection again, the
    // event's insert with its triggers among them, which a batch of a few events does not win back:
    // those store each event before its references.
    const bool refs_first = refs_first_ && batch.size() >= kRefsFirstBatch;
    if (refs_first) ACS_RETURN_IF_ERROR(tx.Exec("PRAGMA defer_foreign_keys = ON"));
    std::string prev = head.hash;
    int64_t last = 0;
    if (chain_head_) {
      // A head other than the one the last append left is never chained on in silence.
      if (std::optional<journalintegrity::Violation> moved = HeadMoved(head, start->recorded)) {
        auto p = PrepareEvent(IntegrityViolationEvent(*moved, trigger, true));
        if (!p.ok()) return p.status();
        *alarm = std::move(p).value();
        // The alarm takes the first free id and the batch moves up behind it: with 121 free, the
        // alarm is 121 and the first event 122.
        last = event_id++;
        ACS_RETURN_IF_ERROR(InsertChainedLocked(tx, &prev, last, **alarm, refs_first));
      }
    }
    for (auto* p : batch) {
      PreparedEvent& ev = *p->event;
      // A field service's event delivered again (the broker keeps it until the back end has taken
      // it) is journaled once: its ingest id is recorded with the row.
      ev.duplicate = false;
      const int64_t id = event_id;
      if (!ev.ingest_id.empty()) {
        // The id is recorded first: one that is there already names an event journaled before.
        auto added = tx.ExecChanges(
            "INSERT OR IGNORE INTO journal_ingest_ids (ingest_id, event_id) VALUES (?, ?)",
            {ev.ingest_id, id});
        if (!added.ok()) return added.status().WithContext("journal: ingest id");
        // No row inserted means that the ingest id is known. The status stays Ok and event_id has
        // not moved, so a duplicate leaves no gap in the ids: if 50 was free, the next event gets
        // 50.
        if (*added == 0) {
          ev.duplicate = true;
          continue;
        }
      }
      ++event_id;
      ACS_RETURN_IF_ERROR(InsertChainedLocked(tx, &prev, id, ev, refs_first));
      last = id;
    }
    // prev now holds the hash of the last row written. When a batch held just duplicates and no
    // alarm, last is 0 and the recorded head stays.
    if (chain_head_ && last > 0) ACS_RETURN_IF_ERROR(RecordChainHead(tx, last, prev));
    return Status::Ok();
  });
}

// Writes what a caller took from the queue and fills in the statuses. Events are published after
// their commit, so a stream client does not see one that was rolled back.
void Server::WriteBatchLocked(const std::vector<PendingAppend*>& batch) {
  std::vector<PendingAppend*> live;
  for (auto* p : batch) {
    // The last look at cancellation; once in the transaction, an event is written regardless of
    // its token.
    if (p->ctx->cancelled()) {
      *p->status = CancelledError("context canceled");
      Logf("journal: append %s failed: %s", p->event->code.c_str(), p->status->message().c_str());
    } else {
      live.push_back(p);
    }
  }
  if (live.empty()) return;
  // A store that cannot take the write (full, read-only, unreadable) is a passing failure of the
  // journal, not of the event: the caller may offer the same event again (kUnavailable).
  auto failed = [](PendingAppend* p, const Status& st) {
    *p->status = Status(StatusCode::kUnavailable, st.message());
    Logf("journal: append %s failed: %s", p->event->code.c_str(), st.message().c_str());
  };
  std::optional<PreparedEvent> alarm;
  Status st = WriteChainedLocked(live, "append", &alarm);
  Status last_failure = st;
  if (st.ok() && alarm) PublishPreparedLocked(*alarm);
  if (!st.ok() && live.size() > 1) {
    // One event that cannot be stored must not take the others with it: each alone, in order.
    last_failure = Status::Ok();
    for (auto* p : live) {
      // The failed group took its alarm back with it, so the first of these writes to commit
      // raises it again and records the new head, and those after it find nothing moved.
      Status one = WriteChainedLocked({p}, "append", &alarm);
      if (!one.ok()) {
        failed(p, one);
        last_failure = one;
      } else if (alarm) {
        PublishPreparedLocked(*alarm);
      }
    }
  } else if (!st.ok()) {
    failed(live.front(), st);
  }
  {
    MutexLock failure(failure_mu_);
    // A batch that failed as a group but went through one by one counts as a success; one event
    // failing alone keeps the failure standing. The start time is set on the first failure of a
    // run: with failures at 10:00 and 10:05 it stays 10:00.
    if (!last_failure.ok()) {
      if (append_failure_.empty()) append_failing_since_ = std::chrono::system_clock::now();
      append_failure_ = last_failure.message();
    } else {
      append_failure_.clear();
    }
  }
  int64_t stored = 0;
  for (auto* p : live) {
    if (!p->status->ok()) continue;
    PreparedEvent& ev = *p->event;
    // A duplicate is neither counted for the statistics nor sent to the stream, where its first
    // delivery went.
    if (ev.duplicate) {
      Logf("journal: append %s skipped: ingest id %s already journaled", ev.code.c_str(),
           ev.ingest_id.c_str());
      continue;
    }
    ++stored;
    PublishPreparedLocked(ev);
  }
  if (stored > 0) NoteAppendedLocked(stored);
}

// Moves the contents out of ev, so this must be its last use. The cast to RowColumns moves the
// columns shared by both types, and the parsed lists and context follow one by one.
void Server::PublishPreparedLocked(PreparedEvent& ev) {
  JournalEvent e;
  static_cast<journalintegrity::RowColumns&>(e) =
      std::move(static_cast<journalintegrity::RowColumns&>(ev.row));
  e.refs = std::move(ev.refs);
  e.changes = std::move(ev.changes);
  e.link_changes = std::move(ev.link_changes);
  e.context = std::move(ev.context);
  PublishEventLocked(std::move(e));
}

void Server::PublishEvent(JournalEvent e) { PublishEventLocked(std::move(e)); }

// Gives the text of the failure standing now, or nullopt once a later write has gone through.
std::optional<std::string> Server::AppendFailure() const {
  MutexLock lock(failure_mu_);
  if (append_failure_.empty()) return std::nullopt;
  return "since " + text::FormatRFC3339(append_failing_since_) + ": " + append_failure_;
}

void Server::PublishEventLocked(JournalEvent e) {
  // Checked first because building the display and the JSON is wasted work when no client is
  // connected.
  if (hub_.ClientCount() == 0) return;
  if (e.display.empty()) e.display = BuildContextDisplay(e.context);
  // Written to text once and shared by the clients. This has to come before e is moved into the
  // message; if it fails, the event is missing from the stream but stays in the journal.
  auto bytes = json::TryWrite(EventToJson(e));
  if (!bytes.ok()) return;
  HubMessage msg{std::make_shared<const JournalEvent>(std::move(e)),
                 std::make_shared<const std::string>(std::move(bytes).value())};
  hub_.Broadcast(msg);
}

// The status is a constant and the store is not asked, so it says that the process answers, not
// that appends succeed; AppendFailure tells that.
void Server::HandleHealth(http::ResponseWriter& w, http::Request& r) {
  json::Json o = json::Json::object();
  o["status"] = "ok";
  if (!build_version_.empty()) o["buildVersion"] = build_version_;
  if (!git_sha_.empty()) o["gitSha"] = git_sha_;
  o["databasePath"] = db_path_;
  httpx::WriteJSON(w, 200, o);
}

// Rows are gathered before anything is written, so a failed query can still be answered as an
// error. Without a store the list is empty.
void Server::HandleSchema(http::ResponseWriter& w, http::Request& r) {
  json::Json tables = json::Json::array();
  if (db_) {
    Status st = db_->Query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name",
                           {}, [&](const db::Row& row) {
                             json::Json t = json::Json::object();
                             t["name"] = row.Text(0);
                             t["sql"] = row.Text(1);
                             tables.push_back(std::move(t));
                             return Status::Ok();
                           });
    if (!st.ok()) {
      httpx::WriteServerError(w, st);
      return;
    }
  }
  json::Json o = json::Json::object();
  o["tables"] = std::move(tables);
  httpx::WriteJSON(w, 200, o);
}

}  // namespace acs::journalapi
