// The integrity runtime of the journal: keeps the hash chain under watch while the back end runs,
// and its HTTP API under "/api/v1/journal/integrity/" (status, full verification in the
// background, verification of the unsealed tail within the request).
//
// Start() runs one task: a start-up check (at most 50000 rows and 10 s, from the watermark or the
// last segment, with the anchors), then a tick every 60 s. A tick, each step whatever the others
// did:
//   1. compares the watermark with the journal: its row must still be there with the hash that was
//      verified (a tail cut below the watermark or a rewritten verified row shows here), and so
//      must the row of the watermark's anchor in the hardware-configuration store, with the
//      journal's watermark not behind it (a cut with the head and the watermark moved to match);
//   2. verifies up to 20000 rows after the watermark and moves the watermark over the rows
//      confirmed (incremental check), then its anchor (the rows appended since the last tick are
//      the window that the journal store alone vouches for);
//   3. seals verified rows into segments: a segment holds 100000 rows, or the rows of days that
//      have passed; rows not yet below the watermark are never sealed, so an edited row is found
//      before its segment's root is anchored;
//   4. copies each new segment's root into the hardware-configuration store (anchors);
//   5. re-verifies the sealed rows in turn, up to 20000 rows a tick from where the last tick
//      stopped, starting over at the oldest live row once the last segment is passed;
//   6. while the watermark holds, re-verifies the verified rows not yet sealed (those of the
//      current day, up to a segment's 100000 rows) the same way, from the end of the last segment
//      to the watermark: a row edited after its first check is found within five ticks, whatever
//      the site's event rate (at a million rows a day the unsealed rows never exceed one segment).
// The start-up, full and tail checks compare the anchors, the watermark's among them, and name
// the finding of a head alarm in the journal as their violation (see journalintegrity/verify.h).
// Every violation found is journaled once as an alarm ("journal.integrity_violation"; the same
// violation found again raises no second event while it is the last one journaled); every full
// and tail check is journaled as "journal.integrity_checked". A check cut short (its deadline, a
// client that went away, shutdown) is reported as interrupted, never as clean.
//
// At most one full verification runs at a time (a further request answers 409), and at most one
// tail verification (bounded to 200000 rows) at a time (409 as well).
//
// Threads: the task thread (Start), one thread per full verification (started by a request,
// detached from it, cancelled by Stop), and request threads for the status and tail check. `mu_`
// guards the state shown by the status; no lock is held while verifying or appending. The journal
// write lock is never taken. Stop() (also run by the destructor) cancels and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/journalintegrity/verify.h"

namespace acs::journalapi::integrity {

using TimePoint = std::chrono::system_clock::time_point;

// One finished check.
struct RunView {
  std::string trigger;  // "startup", "manual", "manual_tail"
  std::string started_at, finished_at;
  journalintegrity::VerifyResult result;
  std::string error;
};
json::Json RunViewToJson(const RunView& v);

// The summary of a violation event: "Нарушение целостности журнала (<kind>, событие №<id>)" etc.
std::string ViolationSummary(const journalintegrity::Violation& v);

class Integrity {
 public:
  static constexpr int64_t kSealLimit = 100000;
  static constexpr int64_t kTickRows = 20000;
  static constexpr int64_t kStartupRows = 50000;
  static constexpr std::chrono::seconds kStartupBudget{10};
  static constexpr int64_t kTailRows = 200000;
  static constexpr std::chrono::seconds kTickInterval{60};

  // `hw_db` may be null: anchors are then neither written nor checked. `actor` resolves the
  // operator of a request (may be empty).
  Integrity(Server& journal, std::shared_ptr<db::Store> hw_db, Server::ActorResolver actor);
  ~Integrity();
  Integrity(const Integrity&) = delete;
  Integrity& operator=(const Integrity&) = delete;

  // Adds the routes to the journal's route table (before serving).
  void Register();
  // Starts the task (start-up check, then ticks); it ends when `ctx` is cancelled or Stop() runs.
  void Start(const CancelToken& ctx);
  void Stop();

  // The steps, for the task and for tests. `now` gives the day of the sealing rule (local zone).
  void Tick(const CancelToken& ctx, TimePoint now);
  // Whether the watermark's row is gone or changed (reported as a violation).
  Result<bool> CheckWatermark(const CancelToken& ctx);
  Status IncrementalVerify(const CancelToken& ctx);
  Status SealSegments(const CancelToken& ctx, TimePoint now);
  Status AnchorPendingSegments(const CancelToken& ctx);
  Status RecheckSealed(const CancelToken& ctx);
  Status RecheckUnsealed(const CancelToken& ctx);
  void RunStartupCheck(const CancelToken& ctx);
  // Journals the violation unless it is the last one journaled.
  void ReportViolation(const CancelToken& ctx, const std::string& trigger,
                       const journalintegrity::Violation& v);

  // Rows per segment (tests use small segments); 0 or less: kSealLimit.
  void SetSealLimit(int64_t rows) { seal_limit_ = rows; }
  // Waits until no full verification is running (tests).
  void WaitFullVerify();
  // Called with the trigger ("manual", "manual_tail") when a full or tail check begins its walk,
  // on the thread of the check (tests hold a check there). Set before serving.
  void SetCheckStartHook(std::function<void(const std::string& trigger)> hook) {
    check_start_hook_ = std::move(hook);
  }

 private:
  void RunFullVerify(const CancelToken& ctx, Actor actor, std::string trigger);
  Status AppendChecked(const CancelToken& ctx, const Actor& actor, const std::string& trigger,
                       const journalintegrity::VerifyResult& r, bool tail);
  // What is wrong with the journal's own watermark (its row gone or changed), if anything.
  Result<std::optional<journalintegrity::Violation>> WatermarkViolation(
      const CancelToken& ctx, journalintegrity::SQLiteSource& src, int64_t pruned_to);
  // Moves the journal's watermark to the last row `r` confirmed, then its anchor.
  Status AdvanceWatermark(const CancelToken& ctx, journalintegrity::SQLiteSource& src,
                          const journalintegrity::VerifyResult& r);
  Status SealOneSegment(const CancelToken& ctx, int64_t after, int64_t to,
                        const std::string& prev_root);
  std::unique_ptr<journalintegrity::SQLiteAnchors> AnchorSource() const;

  void HandleStatus(http::ResponseWriter& w, http::Request& r);
  void HandleVerify(http::ResponseWriter& w, http::Request& r);
  void HandleVerifyTail(http::ResponseWriter& w, http::Request& r);

  Server& journal_;
  std::shared_ptr<db::Store> db_;
  std::shared_ptr<db::Store> hw_db_;
  std::string serial_;
  Server::ActorResolver actor_;
  int64_t seal_limit_ = 0;
  std::function<void(const std::string&)> check_start_hook_;

  CancelSource stop_;
  std::thread task_;

  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool tail_running_ GUARDED_BY(mu_) = false;
  std::optional<RunView> last_full_ GUARDED_BY(mu_);
  std::optional<RunView> last_startup_ GUARDED_BY(mu_);
  std::string last_violation_key_ GUARDED_BY(mu_);
  std::thread full_ GUARDED_BY(mu_);
  CondVar full_done_;
  // Where a re-verification goes on: after this event, chained on this hash (0: from the start of
  // its rows).
  struct Recheck {
    int64_t after = 0;
    std::string hash;
  };
  // One step of a re-verification over the rows (from, to] (from chained on from_hash): up to
  // kTickRows rows from where the last step stopped, starting over at `from` once `to` is reached.
  Status RecheckStep(const CancelToken& ctx, Recheck& at, int64_t from,
                     const std::string& from_hash, int64_t to);
  // Of the sealed rows and of the verified rows after them. Used by the task thread only.
  Recheck sealed_at_;
  Recheck unsealed_at_;
};

}  // namespace acs::journalapi::integrity
