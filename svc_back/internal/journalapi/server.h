// The journal server: owns the journal store and everything the journal does — AppendEvent (the
// EventAppender every module receives), the event queries, alarms, marks, meta and CSV export
// routes, and the operational live stream — all under the route table of Handler(), which start-up
// mounts at "/api/journal/" with that prefix stripped.
//
// Wiring (start-up, in this order):
//   auto journal = journalapi::Server::New(store, store_path, migrations_dir, serial);  // registry
//   load journal->SetContextDBs(hw_store, perm_store); journal->SetMQTTClient(mqtt_client_or_null);
//   journal->SetActorResolver(auditActor);
//   journal->SetPermissionChecker(has_permission_key);   // live-only stream records
//   mux.Handle("/api/journal/", RequireResolved(JournalRequirement,
//              httpx::StripPrefix("/api/journal", journal->Handler())));
//   start-up then writes its own start and stop records through AppendEvent.
//
// Locks: `write_mu_` (the journal write lock) serialises every append of this process — the
// transaction, the chain head, the inserts, the row hash, the commit and the hand-off to the hub —
// so rows chain strictly in event-id order; the head is read inside the append's BEGIN IMMEDIATE
// transaction, so a second writer on the same file (another connection or process) never forks
// the chain; subsystems that prune or change chain state take it through
// WriteMutex(), and the search indexer takes it for each of its batches. Queries, marks and exports
// never take it. `ack_mu_` serialises the open check and the append of alarm acknowledgements, so
// an alarm is acknowledged once. The hub has its own mutex and never blocks writers.
//
// Thread safety: after the setters have run (before serving), every method may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/kept_reads.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/journalapi/event_record.h"
#include "svc_back/internal/journalapi/hub.h"
#include "svc_back/internal/journalapi/registry/registry.h"
#include "svc_back/internal/journalintegrity/verify.h"

namespace acs::mqtt {
class Client;
}

namespace acs::journalapi {

// Multi-valued parameter set (query string or export filter).
using Values = std::map<std::string, std::vector<std::string>>;

struct ScopeFilter {
  std::string category;
  std::string domain;  // empty: the whole category
};

struct RefFilter {
  std::string type;
  std::string id;
};

struct EventFilter {
  std::vector<std::string> categories, domains, severities, results, type_codes, source_services;
  std::vector<ScopeFilter> scopes;
  std::vector<RefFilter> refs;
  std::vector<std::string> has_ref_types;
  std::string search;
};

struct ListEventsQuery {
  EventFilter filter;
  int64_t limit = 100;
  std::vector<std::string> marks;
  int64_t from_ts_ms = 0, to_ts_ms = 0;
  int64_t cursor_ts_ms = 0, cursor_event_id = 0;
};

struct ListEventsResult {
  std::vector<JournalEvent> items;
  std::string next_cursor;  // empty: no further page
  int64_t total_count = 0;
};

// An SQL expression that gives a count, with its arguments.
using CountStatement = std::pair<std::string, std::vector<db::Value>>;

// Filter helpers shared by the list, the stream and the export.
Values ValuesFromQuery(std::string_view raw_query);
std::vector<std::string> ValuesList(const Values& v, const std::string& key);
Status ParseEventFilterValues(const Values& v, EventFilter* f);
Result<int64_t> TsValue(const Values& v, const std::string& key);
Status ParseListEventsQuery(const Values& v, ListEventsQuery* q);
// Conditions joined by " AND " (starting with "1=1") and their arguments in placeholder order.
std::string BuildListEventsWhere(bool include_cursor, const ListEventsQuery& q,
                                 std::vector<db::Value>* args);
std::string SqlInPlaceholders(size_t n);
bool MatchesEventFilter(const JournalEvent& e, const EventFilter& f);

// The references of alarm acknowledgements and mark events: the journal event, then the operator.
std::vector<Ref> MarkAuditRefs(int64_t event_id, const std::string& event_summary,
                               const Actor& actor);

// The summary of an integrity violation event: "Нарушение целостности журнала (<kind>, событие
// №<id>)", or with ", сегмент №<id>" when there is no event, or the kind alone.
std::string IntegrityViolationSummary(const journalintegrity::Violation& v);
// The integrity alarm ("journal.integrity_violation") of a violation that `trigger` found;
// `head_moved` marks the alarm of a head other than the last append left (its context then
// carries "chainHead": "moved", by which every later check finds it, see journalintegrity).
EventInput IntegrityViolationEvent(const journalintegrity::Violation& v, const std::string& trigger,
                                   bool head_moved = false);

class Server : public EventAppender {
 public:
  using ActorResolver = std::function<Actor(const http::Request&)>;
  // Whether the request's caller holds a permission key (e.g. "equipment.devices.read").
  using PermissionChecker = std::function<bool(const http::Request&, const std::string& key)>;
  // Whether the request's caller may read events of a category and domain one by one, as the list
  // would show them to it under that scope.
  using EventScopeChecker = std::function<bool(const http::Request&, const std::string& category,
                                               const std::string& domain)>;
  // The store of an open archive viewing session, or nullptr when there is none with that id.
  using ArchiveSessionResolver = std::function<std::shared_ptr<db::Store>(const std::string& id)>;

  static constexpr int kHashVersion = 1;
  // Permission key a stream client needs to receive live-only equipment records.
  static constexpr const char* kLiveOnlyPermission = "equipment.devices.read";

  // Loads the built-in registry (its failure is returned; start-up then stops) and gathers the
  // store's statistics for the query planner (a failure is logged; the queries then still answer,
  // only slower). `db` may be null: appends then succeed without storing anything.
  static Result<std::unique_ptr<Server>> New(std::shared_ptr<db::Store> db, std::string db_path,
                                             std::string migrations_dir,
                                             std::string controller_serial);
  // Stops the search indexer.
  ~Server();

  void SetContextDBs(std::shared_ptr<db::Store> hw_db, std::shared_ptr<db::Store> perm_db);
  void SetMQTTClient(std::shared_ptr<mqtt::Client> client);
  void SetActorResolver(ActorResolver resolver);
  void SetPermissionChecker(PermissionChecker checker);
  // Without one, an event by id is shown to whoever the guard let through.
  void SetEventScopeChecker(EventScopeChecker checker);
  void SetArchiveSessionResolver(ArchiveSessionResolver resolver);
  // Build information shown by "/health" (either may be empty).
  void SetBuildInfo(std::string build_version, std::string git_sha);

  // The route table (paths as seen after "/api/journal" has been stripped). The server must outlive
  // it.
  http::Handler Handler();
  // The patterns of that route table.
  std::vector<std::string> RoutePatterns();
  // Adds a route of a package built on the journal (saved reports, ...) to the route table, with
  // the path as seen after "/api/journal" has been stripped. Call before serving.
  void AddRoute(const std::string& pattern, http::Handler handler);
  // A route with the options of its template (http::Mux::Handle); its method-not-allowed answer
  // is 405 {"error": "method not allowed"}.
  void AddRoute(const std::string& pattern, http::Handler handler, http::RouteOptions options);

  // EventAppender. Validates, stores the event with its references and row hash in one transaction
  // under the journal write lock, then hands it to the live stream. Every failure is returned (and
  // logged); nothing is stored then. A failed store write is kUnavailable (the same event may be
  // offered again); a refused event is kInvalidArgument. An event whose ingest id is journaled
  // already is not stored again and counts as stored. Appends that wait for the write lock at the
  // same time are committed together (see AppendBatch); each returns once its own event is
  // committed.
  Status AppendEvent(const CancelToken& ctx, EventInput in) override;

  // Appends events that arrive together: each is validated as AppendEvent does, and those valid
  // are stored in order, chained one after the other, in one transaction with whatever other
  // appends are waiting (at most kMaxBatch events a transaction). Returns one status per event,
  // once its transaction has committed. An event the store refuses fails alone: when the common
  // transaction fails, its events are stored again one transaction each.
  static constexpr size_t kMaxBatch = 256;
  // From how many events on a transaction stores its events' references before the events.
  static constexpr size_t kRefsFirstBatch = 16;
  std::vector<Status> AppendBatch(const CancelToken& ctx, std::vector<EventInput> events);

  // The insert of one row of journal_events as the append writes it (under the row's event id,
  // with its row hash and hash version 1); references and derived rows are the caller's. Returns
  // the id stored. Also for benchmarks that fill a journal in bulk.
  static Result<int64_t> InsertEventRow(db::Tx& tx, const journalintegrity::Row& row,
                                        const std::string& row_hash);

  // The read of the chain head: the id and stored hash of the newest row (none in an empty
  // journal). The row is found through the primary key by the largest event id, which no
  // statistics change; an "ORDER BY event_id DESC LIMIT 1" was planned on the sampled statistics
  // of a large journal as a scan of an index of every event and a sort, so each append read the
  // whole journal.
  static constexpr const char* kChainHeadQuery =
      "SELECT event_id, row_hash FROM journal_events WHERE event_id = (SELECT MAX(event_id) FROM "
      "journal_events)";
  // The id the next row gets: event ids are AUTOINCREMENT, so past both the newest row and the
  // largest id ever handed out.
  static constexpr const char* kNextEventIdQuery =
      "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'journal_events'), 0), "
      "coalesce((SELECT MAX(event_id) FROM journal_events), 0)) + 1";
  // What an append reads before its rows, in one statement (on a store that records the head each
  // append leaves, see RecordChainHead): the id and stored hash of the newest row (the chain
  // head's read), the head the last append recorded, and the largest id handed out; each NULL when
  // there is none.
  static constexpr const char* kAppendStartQuery =
      "SELECT (SELECT MAX(event_id) FROM journal_events), (SELECT row_hash FROM journal_events "
      "WHERE event_id = (SELECT MAX(event_id) FROM journal_events)), (SELECT event_id FROM "
      "journal_chain_head WHERE id = 1), (SELECT row_hash FROM journal_chain_head WHERE id = 1), "
      "(SELECT seq FROM sqlite_sequence WHERE name = 'journal_events')";

  // Every append records the head it leaves (the event id and row hash of its last row) in its
  // transaction, in the store's journal_chain_head. The next append compares it with the head it
  // finds: when they differ (rows removed at the head, or rows written by something other than the
  // journal), it journals the integrity alarm as its first row, chained on the head it found, and
  // records the head again. For code that fills a journal without the append.
  static Status RecordChainHead(db::Tx& tx, int64_t event_id, const std::string& row_hash);
  // The same comparison without an event to append (the start-up check): reads only when the heads
  // agree; otherwise journals the alarm with `trigger`.
  Status CheckChainHead(const CancelToken& ctx, const std::string& trigger);

  // Broadcasts a record to the live stream without storing it (live-only records of the ingest).
  void PublishEvent(JournalEvent e);

  // Gathers the statistics of the store for the query planner (ANALYZE, each index sampled), under
  // the journal write lock. New() does it once and appends again each time the journal has grown
  // by half since (at least kStatisticsEvery events), so plans follow the journal's size.
  static constexpr int64_t kStatisticsEvery = 1000;
  Status GatherStatistics();
  // The index of two-letter searches (journal_event_search) is not written by the append: the
  // indexer, a thread of its own, adds the events above the index's mark in batches of at most
  // kSearchIndexBatch events, each in a transaction of its own under the journal write lock, a
  // pause between them while more wait, and looks for new events every kSearchIndexIdle. Start
  // once the journal is in use (a no-op on a store without the index, or when running); Stop
  // (also on destruction) before the store closes. Searches read the index up to its mark and the
  // events above it one by one, so they are right however far behind the indexer is.
  static constexpr int64_t kSearchIndexBatch = 100;
  static constexpr std::chrono::milliseconds kSearchIndexPause{5};
  static constexpr std::chrono::milliseconds kSearchIndexIdle{200};
  void StartSearchIndexer();
  void StopSearchIndexer();
  // One batch of the indexer: the number of events indexed (0 when none was above the mark).
  Result<int64_t> IndexSearchBatch();
  // Batches until no event is above the mark (the indexer's work, for start-up tools and tests):
  // the number of events indexed.
  Result<int64_t> CatchUpSearchIndex();
  // Why the journal cannot append, when its last store write failed (a full disk, a read-only or
  // unreadable file): "since <RFC 3339 time>: <error>"; nullopt once an append succeeded again.
  std::optional<std::string> AppendFailure() const;

  // For the integrity and archive tasks.
  Mutex& WriteMutex() RETURN_CAPABILITY(write_mu_) { return write_mu_; }
  const std::shared_ptr<db::Store>& db() const { return db_; }
  const std::string& serial() const { return serial_; }
  const registry::Registry& event_registry() const { return registry_; }
  Hub& hub() { return hub_; }

  // Reads (exposed for the export, alarms and tests).
  Result<ListEventsResult> ListEvents(db::Store& store, const ListEventsQuery& q);
  Result<std::optional<JournalEvent>> GetEvent(db::Store& store, int64_t event_id);
  Result<std::pair<std::vector<JournalEvent>, int64_t>> ListActiveAlarms(int64_t limit,
                                                                         int64_t from, int64_t to);
  Result<bool> AlarmIsAcknowledged(int64_t event_id);

 private:
  Server() = default;

  // An event validated and marshalled, ready for the chain: its row lacks only its id.
  struct PreparedEvent {
    std::string code;
    journalintegrity::Row row;
    std::vector<Ref> refs;
    std::vector<Change> changes;
    std::vector<LinkChange> link_changes;
    json::Json context;
    std::string ingest_id;   // "" for an event that did not come from a field service
    bool duplicate = false;  // its ingest id was journaled already (set by the write)
  };
  // One event of a caller waiting in AppendBatch; the caller's frame owns everything it points to.
  struct PendingAppend {
    PreparedEvent* event;
    const CancelToken* ctx;
    Status* status;
    bool done = false;  // guarded by queue_mu_
  };
  Result<PreparedEvent> PrepareEvent(EventInput in) const;
  // Stores the batch in one transaction (each alone when that fails), publishes what was stored.
  void WriteBatchLocked(const std::vector<PendingAppend*>& batch) REQUIRES(write_mu_);
  // One transaction: the alarm of a head that moved (see RecordChainHead; into *alarm, found by
  // `trigger`), then the batch, then the head recorded.
  Status WriteChainedLocked(const std::vector<PendingAppend*>& batch, const std::string& trigger,
                            std::optional<PreparedEvent>* alarm) REQUIRES(write_mu_);
  Status InsertChainedLocked(db::Tx& tx, std::string* prev, int64_t event_id, PreparedEvent& p,
                             bool refs_first) REQUIRES(write_mu_);
  void PublishPreparedLocked(PreparedEvent& ev) REQUIRES(write_mu_);

  // The head the next row chains on: the newest row; with none, the end of the newest segment
  // (every row pruned) or the genesis (id 0; the chain header is created when missing).
  struct ChainHead {
    int64_t event_id = 0;
    std::string hash;
  };
  Result<ChainHead> ChainHeadLocked(db::Tx& tx) REQUIRES(write_mu_);
  // The head at the newest row (refused on a row stored without its hash), and the head of a
  // journal without rows: the end of the newest segment, or the genesis.
  static Result<ChainHead> NewestRowHead(int64_t event_id, std::string row_hash);
  Result<ChainHead> HeadWithoutRowsLocked(db::Tx& tx) REQUIRES(write_mu_);
  // What the append reads before its rows: the head, the head the last append recorded (none on a
  // store that records none, or before the first append) and the id the next row gets.
  struct AppendStart {
    ChainHead head;
    std::optional<ChainHead> recorded;
    int64_t next_id = 1;
  };
  Result<AppendStart> AppendStartLocked(db::Tx& tx) REQUIRES(write_mu_);
  // The violation when `head` is not the head the last append recorded.
  static std::optional<journalintegrity::Violation> HeadMoved(
      const ChainHead& head, const std::optional<ChainHead>& recorded);
  Status GatherStatisticsLocked() REQUIRES(write_mu_);
  // Counts an append toward the next gathering of statistics, and gathers them when it is due.
  void NoteAppendedLocked(int64_t events) REQUIRES(write_mu_);
  void PublishEventLocked(JournalEvent e);
  Actor ResolveActor(const http::Request& r) const;
  // The store to read from: the live journal, or the archive session the request names; nullptr
  // after answering 404.
  std::shared_ptr<db::Store> ArchiveReadDB(http::ResponseWriter& w, const http::Request& r);
  bool RejectArchiveParam(http::ResponseWriter& w, const http::Request& r);
  // The list's totalCount. On the live journal a count is kept per filter (conditions and
  // arguments) and brought up to date by counting only the events appended since; a change at the
  // old end of the journal (pruning) or a mark filter (marks come and go) counts afresh.
  // `full`, when given, is a cheaper expression of the same count (and its arguments) for a
  // count afresh.
  Result<int64_t> CountEvents(db::Store& store, const ListEventsQuery& q, const std::string& where,
                              const std::vector<db::Value>& args,
                              const CountStatement* full = nullptr);
  // The rows of a list's page (the query's limit plus one, to tell whether a next page follows)
  // with the given columns of journal_events e (the event id and time first), and the list's
  // totalCount.
  Result<int64_t> ListEventRows(db::Store& store, const ListEventsQuery& q,
                                const std::string& columns, const db::RowFn& each_row);
  // Writes the page of the live journal, each event from its kept bytes when its row is unchanged;
  // false (nothing written) when an event of the page went before it was read.
  Result<bool> WriteLivePage(db::Store& store, const ListEventsQuery& q, json::StreamWriter& out);
  Status DecorateEvents(db::Store& store, std::vector<JournalEvent>& events);
  Status AttachRefs(db::Store& store, std::vector<JournalEvent>& events);
  Status AttachMarks(db::Store& store, std::vector<JournalEvent>& events);

  void HandleHealth(http::ResponseWriter& w, http::Request& r);
  void HandleSchema(http::ResponseWriter& w, http::Request& r);
  void HandleEvents(http::ResponseWriter& w, http::Request& r);
  void HandleEventByID(http::ResponseWriter& w, http::Request& r, const std::string& raw_id);
  void HandleMarks(http::ResponseWriter& w, http::Request& r);
  // What a mark route does once its event and tag are read: add or remove the mark, or (for a
  // method without a route of its own) answer 405.
  enum class MarkOp { kAdd, kRemove, kNone };
  void HandleEventMark(http::ResponseWriter& w, http::Request& r, MarkOp op);
  // The audit of a stored mark, on a context that does not end with the request; its error is the
  // handler's 500 (the mark stays).
  Status AppendMarkAudit(const http::Request& r, const std::string& type_code,
                         const std::string& summary, int64_t event_id, const std::string& tag,
                         const std::string& event_summary, const Actor& actor);
  void HandleAlarms(http::ResponseWriter& w, http::Request& r);
  void HandleAlarmAcknowledge(http::ResponseWriter& w, http::Request& r, const std::string& raw_id);
  void HandleAlarmsGroupAcknowledge(http::ResponseWriter& w, http::Request& r);
  void HandleOperationalStream(http::ResponseWriter& w, http::Request& r);
  void HandleMeta(http::ResponseWriter& w, http::Request& r);
  void HandleEventsExport(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<db::Store> db_;
  std::shared_ptr<db::Store> hw_db_;
  std::shared_ptr<db::Store> perm_db_;
  std::string db_path_;
  std::string migrations_dir_;
  std::string serial_;
  registry::Registry registry_;
  std::shared_ptr<mqtt::Client> mqtt_;
  ActorResolver actor_resolver_;
  PermissionChecker permission_checker_;
  EventScopeChecker event_scope_checker_;
  ArchiveSessionResolver archive_sessions_;
  std::string build_version_, git_sha_;
  // Whether the store's triggers take an event's references before the event (a store migrated
  // from before that stores them after it).
  bool refs_first_ = false;
  // Whether the store keeps per-combination event counts and per-type reference counts.
  bool column_counts_ = false;
  // Whether the store records the head each append leaves (journal_chain_head).
  bool chain_head_ = false;
  // Whether the store keeps the index of event words (journal_event_search).
  bool search_words_ = false;
  // The indexer of journal_event_search, and what stops it.
  CancelSource search_indexer_stop_;
  std::thread search_indexer_;

  // The appends waiting for the next transaction, and whether a caller is writing them. Taken
  // before the write lock, never held while a transaction runs.
  Mutex queue_mu_ ACQUIRED_BEFORE(write_mu_);
  CondVar queue_cv_;
  std::deque<PendingAppend*> queue_ GUARDED_BY(queue_mu_);
  bool writing_ GUARDED_BY(queue_mu_) = false;

  Mutex write_mu_;  // the journal write lock
  // Events appended since the statistics were gathered, and how many make them due again.
  int64_t appended_since_statistics_ GUARDED_BY(write_mu_) = 0;
  int64_t statistics_due_ GUARDED_BY(write_mu_) = kStatisticsEvery;
  Mutex ack_mu_ ACQUIRED_BEFORE(queue_mu_, write_mu_);  // open check + append of acknowledgements

  struct KeptCount {
    int64_t total = 0;
    int64_t max_event_id = 0;  // the events counted: those up to this id
    int64_t min_event_id = 0;  // the oldest event then
    uint64_t used = 0;
  };
  static constexpr size_t kKeptCounts = 256;
  Mutex counts_mu_;  // held for the lookup, never over a query
  std::unordered_map<std::string, KeptCount> counts_ GUARDED_BY(counts_mu_);
  uint64_t counts_used_ GUARDED_BY(counts_mu_) = 0;

  // The wire form of live events as the list writes them (marks aside: an event with marks is
  // written afresh), by event id with the row hash it was written from, oldest dropped first.
  struct RenderedEvent {
    std::string row_hash;
    std::shared_ptr<const std::string> json;
  };
  static constexpr size_t kRenderedBytes = 16 << 20;
  Mutex rendered_mu_;  // held for the lookups and inserts, never over a query
  std::unordered_map<int64_t, RenderedEvent> rendered_ GUARDED_BY(rendered_mu_);
  std::deque<int64_t> rendered_order_ GUARDED_BY(rendered_mu_);
  size_t rendered_bytes_ GUARDED_BY(rendered_mu_) = 0;

  // Whole answers of the live list by query, kept until the journal store's next commit (an
  // append, a mark, a prune): while nothing was committed, the page reads the same rows again.
  db::KeptReads kept_pages_;

  mutable Mutex failure_mu_;  // held for the copy only
  std::string append_failure_
      GUARDED_BY(failure_mu_);  // the error of the last store write, when it failed
  std::chrono::system_clock::time_point append_failing_since_ GUARDED_BY(failure_mu_){};

  Hub hub_;
  std::unique_ptr<http::Mux> mux_;
};

}  // namespace acs::journalapi
