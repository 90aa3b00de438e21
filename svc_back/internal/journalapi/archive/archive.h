// Archive runs: the journal's sealed segments written into archive files and, once safely there,
// pruned from the live journal.
//
// A run (at most one at a time):
//   1. loads the settings; a password reference whose secret is gone fails the run with a clear
//      status and the alarm "journal.archive_failed" (never a silent switch to plain files);
//   2. exports every sealed segment not yet archived, oldest first: the rows are walked from the
//      segment's previous root, each stored hash checked against the chain (a mismatch, missing
//      rows or a root that does not match make a compromise record; the chain goes on from the
//      stored hash), the file is written as "<name>.tmp", flushed, renamed, the directory flushed,
//      and the file read back and compared with what was written (manifest, every image and
//      hash) before the segment is recorded as archived, in one update with its compromise mark;
//   3. prunes archived segments oldest first, up to the first segment that still holds an
//      unacknowledged alarm or is not archived: before a segment's rows go, its file is read again
//      and must hold exactly the segment's live rows (same event ids, same stored hashes); the
//      rows are then deleted, under the journal write lock, in one transaction that re-reads them
//      and their operator marks. Marks set or removed since the file was written (while an alarm
//      held the segment back, say) make the segment be exported again first, so no mark is
//      deleted that is in no file; when they change again meanwhile, pruning stops there with
//      the reason in the run ("pruneBlockedReason");
//   4. moves the integrity watermark past the pruned rows and journals what it did.
// A failure ends the run with "ok" false and its message; work done before it stays done. A kill
// at any step leaves every row in the journal or in a verified file (or both, until the next run
// prunes it), never in neither.
//
// Thread safety: Run may be called from any thread; a second call while one runs is refused.
// Runs take the journal write lock only while one segment's rows are deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/journalapi/integrity/integrity.h"
#include "svc_back/internal/journalapi/server.h"
#include "svc_back/internal/journalarchive/format.h"
#include "svc_back/internal/journalarchive/settings.h"
#include "svc_back/internal/journalintegrity/verify.h"
#include "svc_back/internal/secretpassword/secretpassword.h"

namespace acs::journalapi::archive {

struct RunSummary {
  bool ok = false;
  std::string trigger;
  std::string started_at, finished_at;
  bool encrypted = false;
  int segments_exported = 0;
  int64_t events_exported = 0;
  int64_t from_segment_id = 0, to_segment_id = 0;
  int64_t from_event_id = 0, to_event_id = 0;
  std::string first_prev_root, last_root;
  std::vector<std::string> files;
  std::vector<int64_t> compromised_segment_ids;
  int segments_pruned = 0;
  int64_t events_pruned = 0;
  int64_t prune_blocked_segment_id = 0;
  std::string prune_blocked_reason;  // when the block is not an unacknowledged alarm
  // Archived segments whose files were written again before pruning (their marks had changed).
  std::vector<int64_t> reexported_segment_ids;
  std::string error;
};
json::Json SummaryToJson(const RunSummary& s);

class Archiver {
 public:
  static constexpr const char* kPasswordUsage = "journal_archive_encryption";

  // `secrets` resolves the archive password (may be null: an encrypted setting then fails the
  // run); `integrity` receives the violations found while exporting (may be null).
  Archiver(Server& journal, journalarchive::SettingsStore& settings,
           const secretpassword::Resolver* secrets, integrity::Integrity* integrity);

  ~Archiver();

  // One run with the trigger ("auto", "manual") and the actor; kFailedPrecondition "archive run
  // already in progress" while another runs. A failed run is a summary with ok false.
  Result<RunSummary> Run(const CancelToken& ctx, const std::string& trigger, const Actor& actor);
  bool running();
  std::optional<RunSummary> last_run();

  // Called on the run's thread as a run passes each of its steps (tests stop a run there, and
  // kill the process, to show that no row is lost): "file_written" (the ".tmp" file flushed),
  // "file_renamed" (renamed into place, directory flushed), "read_back" (the file read back and
  // compared, the segment not yet recorded), "archived" (recorded), "prune_deleting" (inside the
  // deleting transaction, before its commit), "pruned" (committed), "watermark" (the watermark
  // step done, before the prune is journaled), with the segment id (the last pruned one for
  // "watermark"). Set before any run.
  using StepHook = std::function<void(std::string_view step, int64_t segment_id)>;
  void SetStepHook(StepHook hook) { step_hook_ = std::move(hook); }

  // The routes under "/api/v1/journal/archive/" (run, status, files, settings) in the journal's
  // route table; `actor` resolves a request's operator. Call before serving.
  void Register(Server::ActorResolver actor);
  // The scheduler: every 60 s an automatic run when the settings make one due; ends with `ctx`
  // or Stop(). Does nothing without a data directory.
  void StartScheduler(const CancelToken& ctx);
  void Stop();
  // One scheduler check (tests).
  void SchedulerTick(const CancelToken& ctx, std::chrono::system_clock::time_point now);

  // Viewing sessions: archive files loaded into a temporary store read through the journal's read
  // routes with "?archive=<session>". `migrations_dir` is the journal store's; `hw_db` holds the
  // live anchors that files of this installation are compared with (may be null). Installs the
  // journal's session resolver. Session files live in <dataDir>/tmp/journal-archive-sessions,
  // which this removes (files of an earlier process).
  void EnableSessions(std::string migrations_dir, std::shared_ptr<db::Store> hw_db);
  static constexpr size_t kMaxSessions = 3;
  static constexpr uint64_t kMaxUploadBytes = uint64_t(1) << 30;
  static constexpr std::chrono::seconds kSessionIdle{1800};
  // The store of an open session, renewing its idle time; nullptr when none.
  std::shared_ptr<db::Store> SessionStore(const std::string& id);
  // Closes sessions idle for longer than kSessionIdle at `now` (the scheduler calls it each tick).
  void SweepSessions(std::chrono::system_clock::time_point now);

 private:
  void HandleRun(http::ResponseWriter& w, http::Request& r);
  void HandleStatus(http::ResponseWriter& w, http::Request& r);
  void HandleFiles(http::ResponseWriter& w, http::Request& r);
  void HandleSettings(http::ResponseWriter& w, http::Request& r);

  Status Export(const CancelToken& ctx, const Actor& actor, const std::string& dir,
                const std::string& password, const std::string& secret_ref, RunSummary* sum);
  Result<std::optional<journalarchive::Compromise>> ExportOne(
      const CancelToken& ctx, const std::string& dir, const std::string& password,
      const std::string& secret_ref, const journalintegrity::Segment& seg, std::string* file_name);
  // ExportOne, then the segment recorded as archived (with its compromise mark, reported and
  // journaled, when it failed its checks); the file name in *file_name.
  Status ExportAndRecord(const CancelToken& ctx, const Actor& actor, const std::string& dir,
                         const std::string& password, const std::string& secret_ref,
                         const journalintegrity::Segment& seg, std::string* file_name,
                         RunSummary* sum);
  Status Prune(const CancelToken& ctx, const Actor& actor, const std::string& dir,
               const std::string& password, const std::string& secret_ref, RunSummary* sum);
  // The rows deleted; nullopt (nothing deleted) when the segment's marks differ from its file's.
  Result<std::optional<int64_t>> PruneOne(const journalintegrity::Segment& seg,
                                          const std::string& dir, const std::string& password);
  Result<bool> HasUnackedAlarm(int64_t from, int64_t to);
  void Emit(const CancelToken& ctx, const Actor& actor, EventInput in);
  void Step(std::string_view step, int64_t segment_id) const {
    if (step_hook_) step_hook_(step, segment_id);
  }

  Server& journal_;
  std::shared_ptr<db::Store> db_;
  journalarchive::SettingsStore& settings_;
  const secretpassword::Resolver* secrets_;
  integrity::Integrity* integrity_;
  StepHook step_hook_;

  struct Session {
    std::string id;
    std::shared_ptr<db::Store> db;
    std::string db_path;
    std::vector<std::string> uploads;  // uploaded files saved for the session, deleted with it
    std::chrono::system_clock::time_point last_used;
  };
  void HandleSessions(http::ResponseWriter& w, http::Request& r);
  void HandleSessionByID(http::ResponseWriter& w, http::Request& r, const std::string& id);
  std::string SessionsDir() const;
  static void CloseSession(Session& s);

  std::string migrations_dir_;
  std::shared_ptr<db::Store> hw_db_;
  bool sessions_enabled_ = false;
  Mutex sessions_mu_;
  std::map<std::string, Session> sessions_ GUARDED_BY(sessions_mu_);
  bool loading_ GUARDED_BY(sessions_mu_) = false;  // archive loads run one at a time

  Server::ActorResolver actor_;
  CancelSource stop_;
  std::thread scheduler_;

  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::optional<RunSummary> last_ GUARDED_BY(mu_);
};

}  // namespace acs::journalapi::archive
