// The access-runtime API under "/api/access-runtime": what the behaviour service reads while it
// decides (anti-passback occupancy, person conditions, pass counters) and records after a
// confirmed passage (entries and exits, condition changes, presence, quota spends), what operators
// list and change by hand (resets, conditions, access-object sessions), the current-access stream,
// and the four periodic sweeps the back end's background loops drive.
//
// Routes (paths as the router sees them, after the prefix was stripped):
//   /api/v1/quota-debit, /api/v1/quota-spend/passage (POST), /api/v1/pass-counter (GET)
//   /api/v1/ao-sessions (GET), /api/v1/ao-sessions/<aoId> (PUT, DELETE)
//   /api/v1/apb/occupancy (GET), /api/v1/apb/passage, /api/v1/apb/reset (POST)
//   /api/v1/presence/occupancy (GET), /api/v1/presence/passage, /api/v1/presence/session,
//   /api/v1/presence/reset (POST)
//   /api/v1/conditions (GET), /api/v1/conditions/set, /api/v1/conditions/clear (POST)
//   /api/v1/current-access/events (GET, server-sent events)
//
// Every write names an operation id built from the request; the store applies an id once and the
// reply's `applied` says which case happened. Store writes are not cancelled when the client goes
// away (an acknowledged passage is never lost half-way); journal events never ride on the request.
//
// The decision reads (occupancy, conditions, pass counter) are what the behaviour service bounds
// to 3 s; a read that fails or takes longer leaves its decision as it was (fails open), so while
// this store is slow or down anti-passback, conditions and quotas are not enforced. That is the
// owner's decision; the reads here are single indexed queries to keep the window small.
//
// Operator actions (resets, condition set and clear, session PUT and DELETE) made by a signed-in
// operator are journaled with the operator as actor; a session change by an operator is
// announced as the permission change "ao_session_change". An action whose journal record cannot
// be appended is answered 500 "change stored, but its journal record failed" (the change stays).
//
// Life cycle: the host builds the Server, calls the setters before serving, and keeps the store,
// the databases and the journal open while the Server is used. Afterwards any number of threads
// use it. Locks: presence writes are serialised per (zone, person) (KeyedMutex) and a reset of a
// whole zone with all of them (the zone's lock, taken first), so one interval is journaled once
// and none is removed unjournaled; no other lock is held across a store call. A session write is
// one store transaction (closing the exclusive partner and opening), so an exclusive pair never
// stays open twice, whichever API the racing writes come through.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/keyed_mutex.h"
#include "common/text/text.h"
#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_input.h"

namespace acs::accessruntimeapi {

using ActorResolver = std::function<journalapi::Actor(const http::Request&)>;
// Publishes a permission change (change type, JSON payload text) on the back end's topic.
using PermChangeFn =
    std::function<void(const std::string& change_type, const std::string& payload_json)>;
// Appends events in order, committed together where the journal can, and answers one status per
// event (the journal server's AppendBatch).
using JournalBatchFn = std::function<std::vector<Status>(std::vector<journalapi::EventInput>)>;

struct StreamTimings {
  std::chrono::milliseconds check{1500};
  std::chrono::milliseconds heartbeat{15000};
};

class Server {
 public:
  // `store` may be null: every handler then answers 503 and every sweep does nothing.
  Server(accessruntime::Store* store, std::string controller_serial);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters, called before serving.
  void SetContextDBs(std::shared_ptr<db::Store> perm_db, std::shared_ptr<db::Store> hw_db);
  void SetJournalAppender(journalapi::EventAppender* journal) { journal_ = journal; }
  // How the journal drain appends its batches; unset, it appends them one by one through the
  // journal appender.
  void SetJournalBatchAppender(JournalBatchFn fn) { journal_batch_ = std::move(fn); }
  void SetActorResolver(ActorResolver fn) { actor_ = std::move(fn); }
  void SetPermChangePublisher(PermChangeFn fn) { perm_change_ = std::move(fn); }
  void SetStreamTimings(StreamTimings t) { stream_timings_ = t; }
  // Called by a whole-zone presence reset between reading the zone's intervals and writing the
  // reset, with the zone's lock held (tests).
  void SetPresenceZoneResetHookForTest(std::function<void()> fn) {
    presence_zone_reset_hook_ = std::move(fn);
  }

  http::Handler Handler();
  static std::vector<std::string> RoutePatterns();

  // The sweeps of the background loops, each with the current time.
  void SweepQuotaSpendHolds(const CancelToken& ctx, text::TimePoint now);
  void SweepPresenceTimeouts(const CancelToken& ctx, text::TimePoint now);
  void SweepStaleAPBOccupancy(text::TimePoint now);
  void SweepExpiredConditionOverlays(text::TimePoint now);
  // Appends the journal records that passages queued with their changes (a quota debit, a closed
  // presence interval) to the journal, in their order, batches of kJournalDrainBatch in one
  // append each, until none is left, `ctx` is cancelled or the journal fails (the rest waits for
  // the next pass). An appended record leaves the queue; one that can never be built is parked.
  // Answers how many were appended. Without a journal or a store it does nothing.
  static constexpr size_t kJournalDrainBatch = 256;
  size_t DrainJournalOnce(const CancelToken& ctx);

  accessruntime::Store* store() const { return store_; }
  const std::string& serial() const { return serial_; }

 private:
  friend struct Handlers;

  std::string ResolveSerial(const std::string& s) const;
  // The operator of a request, or nullopt for the service token and unknown callers.
  std::optional<journalapi::Actor> OperatorOf(const http::Request& r) const;
  // Journals an operator action, never bound to the request. A failure is returned: the
  // handler then answers httpx::WriteAuditFailure (the change stays made and announced).
  Status AppendOperatorAudit(const http::Request& r, const journalapi::Actor& actor,
                             journalapi::EventInput ev);

  void HandleQuotaDebit(http::ResponseWriter& w, http::Request& r);
  void HandleQuotaSpendPassage(http::ResponseWriter& w, http::Request& r);
  void HandlePassCounter(http::ResponseWriter& w, http::Request& r);
  // The router of the API; `s` may be null for its patterns only.
  static std::shared_ptr<http::Mux> BuildRouter(Server* s);
  void HandleAOSessionList(http::ResponseWriter& w, http::Request& r);
  void HandleAOSessionPut(http::ResponseWriter& w, http::Request& r);
  void HandleAOSessionDelete(http::ResponseWriter& w, http::Request& r);
  void HandleAPBOccupancy(http::ResponseWriter& w, http::Request& r);
  void HandleAPBPassage(http::ResponseWriter& w, http::Request& r);
  void HandleAPBReset(http::ResponseWriter& w, http::Request& r);
  void HandlePresenceOccupancy(http::ResponseWriter& w, http::Request& r);
  void HandlePresencePassage(http::ResponseWriter& w, http::Request& r);
  void HandlePresenceSession(http::ResponseWriter& w, http::Request& r);
  void HandlePresenceReset(http::ResponseWriter& w, http::Request& r);
  void HandleConditions(http::ResponseWriter& w, http::Request& r);
  void HandleConditionSet(http::ResponseWriter& w, http::Request& r);
  void HandleConditionClear(http::ResponseWriter& w, http::Request& r);
  void HandleCurrentAccessEvents(http::ResponseWriter& w, http::Request& r);

  // Journals a condition set or clear made by an operator (nothing for other callers); `ev` holds
  // the serial, type, summary and context, the person and condition references are added.
  Status JournalConditionChange(const http::Request& r, journalapi::EventInput ev, int64_t person,
                                const std::string& condition);

  // Quota helpers.
  struct QuotaRuleResult {
    std::string rule, action;
  };
  struct QuotaSpendRequest {
    std::string source_event_id, direction;
    int64_t pass_id = 0, person_id = 0, access_object_id = 0;
  };
  Result<QuotaRuleResult> ApplyQuotaSpendRule(const std::string& serial, const std::string& rule,
                                              text::TimePoint now, const QuotaSpendRequest& req);
  // The journal record of a debit, queued with it (null without a journal), and the event that
  // the drain builds from its facts and the remaining uses read with them.
  std::optional<accessruntime::JournalNote> QuotaDebitNote(
      const std::string& serial, int64_t pass_id, int64_t person_id, int64_t ao_id,
      const std::string& rule, const std::string& trigger,
      const std::string& source_event_id) const;
  journalapi::EventInput QuotaDebitEvent(const json::Json& facts, std::optional<int64_t> remaining);
  int64_t QuotaRuleGraceSec(const std::string& rule);
  std::string QuotaRuleLabel(const std::string& rule);
  // The counter a decision reads. The "remaining_uses" overlay first follows the permissions
  // store's count less the debits it has not applied yet, whichever way that count moved.
  Result<std::optional<accessruntime::PassCounter>> DecisionCounter(int64_t pass_id,
                                                                    const std::string& code);

  // Presence helpers.
  // The facts of a closed interval's record and its event; JournalPresenceIntervalClosed appends
  // it at once (the closes that are not passages), a passage's exit queues the facts.
  json::Json PresenceClosedFacts(const std::string& serial,
                                 const accessruntime::PresenceInterval& iv, text::TimePoint exit,
                                 const std::string& closed_by, bool by_timeout) const;
  journalapi::EventInput PresenceClosedEvent(const json::Json& facts);
  void JournalPresenceIntervalClosed(const std::string& serial,
                                     const accessruntime::PresenceInterval& iv,
                                     text::TimePoint exit, const std::string& closed_by,
                                     bool by_timeout);
  // The event of a queued journal record, by its kind; an error for a record that can never be
  // built (unknown kind, facts that are not an object).
  Result<journalapi::EventInput> QueuedJournalEvent(const accessruntime::QueuedJournal& q);
  std::string PresenceZoneLabel(const std::string& zone);

  // Label lookups (never fail; defaults on any problem).
  std::string LookupPersonLabel(int64_t person_id);
  std::string LookupPassLabel(int64_t pass_id);
  std::string LookupAOLabel(int64_t ao_id);

  accessruntime::Store* store_;
  std::string serial_;
  std::shared_ptr<db::Store> perm_db_;
  std::shared_ptr<db::Store> hw_db_;
  journalapi::EventAppender* journal_ = nullptr;
  JournalBatchFn journal_batch_;
  ActorResolver actor_;
  PermChangeFn perm_change_;
  StreamTimings stream_timings_;
  // Presence writes of one person hold the zone's lock shared, then the person's lock; a reset of
  // the whole zone holds the zone's lock alone and exclusively.
  SharedKeyedMutex<std::string> presence_zone_locks_;  // per zone
  KeyedMutex<std::string> presence_locks_;             // per zone and person
  std::function<void()> presence_zone_reset_hook_;
};

// "2026-12-15T05:41:02Z" for a time point (the one form this API writes and compares).
std::string UTCSeconds(text::TimePoint tp);
// Reads a presence time: RFC 3339 with or without fraction; nullopt for blank or unreadable text.
std::optional<text::TimePoint> ParsePresenceTime(const std::string& s);
// Whole seconds from entered-at to exit, 0 when unreadable or negative.
int64_t PresenceDurationSec(const std::string& entered_at, text::TimePoint exit);
// Normalises a validity to UTC with whole seconds; an unreadable text fails.
Result<std::string> NormalizeValidUntil(const std::string& s);

}  // namespace acs::accessruntimeapi
