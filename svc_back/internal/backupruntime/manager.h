// The backup manager: the one owner of the back end's backups. It keeps its settings and the state
// of its last run as two rows of `maintenance_settings` in the hardware-configuration store (so
// they travel with every backup), writes backup files on demand and once a day, keeps the newest
// `keepLast` files, lists the files with what their manifests say, restores one, and serves all of
// this as the API under "/api/hw/api/v1/backup" (full path).
//
// Safety rules beyond the file format:
//  - the backup directory lies below the data directory or in one of the directories the
//    configuration allows; any other is refused, also when a stored row names it;
//  - a configured password secret that the store no longer knows is never dropped: runs fail with
//    lastStatus "error" and no unencrypted file is written in its place;
//  - a failing automatic run is retried with a growing delay (at most hourly) and reported once per
//    distinct failure;
//  - two backups in one second get distinct names;
//  - restore stages and checks every store first, then has the back end's stores closed (its
//    quiesce hook), swaps all of them or none, and asks for the restart; the swap keeps its state
//    on disk, so that a crash in its middle is undone or finished by the next start
//    (RecoverInterruptedRestore); once the stores are closed, every event (the outcome, the
//    restart request) waits in that state file and is journaled by the next start into the
//    journal then in place (ReportPendingRestore);
//  - one restore at a time: another one is refused at once (kAlreadyExists, answered 409), also
//    after a restore closed the stores and until the back end has started again.
//
// Thread safety: one lock serialises every operation; runs and restores hold it throughout. Events
// go to the sink on the calling thread, with the lock held (the sink must not call back).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"

namespace acs::secretpassword {
class CheckingResolver;
}

namespace acs::backupruntime {

struct RestoreState;

// Start-up, before any store is opened: a restore that a crash interrupted in the middle of its
// file swap is undone (every previous file put back) or, when all its files were in place,
// finished; its outcome waits for ReportPendingRestore. `files` are the paths of every store and
// of the master key: a file staged beside one of them by a restore that never began its swap is
// removed. Leftovers that cannot be placed (a previous copy of a store that no restore state
// explains, a swap that cannot be undone) fail with kFailedPrecondition, naming the files and what
// to do: the start must stop rather than open (and so create) empty stores.
Status RecoverInterruptedRestore(const std::string& data_dir,
                                 const std::vector<std::string>& files);

struct Settings {
  bool auto_backup_enabled = false;
  bool include_events = false;
  bool include_secrets = false;
  std::string backup_dir;
  int64_t keep_last = 7;
  std::string start_time = "03:00";
  std::string frequency = "daily";
  bool password_set = false;
  std::string password_secret_ref;
  std::string last_run_at;
  std::string last_status = "never";
  std::string last_error;
  std::string next_run_at;
};
// The API form of the settings: adds `encrypted` false with a plain warning when no password is
// set.
std::string SettingsJSON(const Settings& s);
// The journaled form (no run state).
std::string SettingsAuditJSON(const Settings& s);

struct UpdateSettingsRequest {
  std::optional<bool> auto_backup_enabled, include_events, include_secrets;
  std::optional<std::string> backup_dir;
  std::optional<int64_t> keep_last;
  std::optional<std::string> start_time;
  std::optional<std::string> password_secret_ref;
};

struct BackupFile {
  std::string name, path;
  int64_t size_bytes = 0;
  std::string modified_at, created_at, app_version, password_secret_ref;
  bool include_events = false, include_secrets = false, encrypted = false;
  // The file carries this system's backup header and a payload (not shown in the API): only such
  // files count for retention.
  bool ours = false;
};

struct Event {
  std::string type, result, summary;
  std::string details_json;  // a JSON object or ""
};

struct RestoreResult {
  bool ok = false;
  bool restart_requested = false;
};

class Manager {
 public:
  Manager(std::string base_dir, std::string config_db, std::string perm_db, std::string journal_db,
          std::string version);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetOperatorDB(const std::string& path);
  void SetSecurityStore(const std::string& db_path, const std::string& master_key_path);
  void SetSecretResolver(const secretpassword::CheckingResolver* resolver);
  void SetEventSink(std::function<void(const Event&)> sink);
  void SetAfterRestore(std::function<Status()> hook);
  void SetRestartDelay(std::chrono::milliseconds d);
  // Closes the back end's stores before a restore swaps their files.
  void SetQuiesce(std::function<void()> quiesce);
  // Directories besides the data directory where backups may be kept.
  void SetAllowedDirs(std::vector<std::string> dirs);

  void StartScheduler(CancelToken stop);
  void StopScheduler();

  Result<Settings> CurrentSettings();
  Result<Settings> UpdateSettings(const UpdateSettingsRequest& req);
  Result<BackupFile> RunNow(const std::string& password_secret_ref);
  // `may_replace_operators`: the caller may replace operator accounts (a backup carrying them
  // needs it).
  Result<RestoreResult> Restore(const std::string& name, const std::string& password_secret_ref,
                                const std::string& password, bool may_replace_operators);
  Result<std::vector<BackupFile>> ListFiles();

  // Start-up: removes what runs that did not end left behind (their private store copies and
  // their unfinished files in the backup directory).
  void ClearUnfinishedWork();

  // Journals what a restore of the previous run (or the start-up recovery) left for the journal:
  // its outcome and its restart request.
  void ReportPendingRestore();

  // One due check of the scheduler and the run it calls for (the scheduler's tick; tests call it).
  void SchedulerTick(std::chrono::system_clock::time_point now);

  // The HTTP API; `may_replace_operators` tells whether a request's operator may replace operator
  // accounts.
  void Handle(http::ResponseWriter& w, http::Request& r,
              const std::function<bool(const http::Request&)>& may_replace_operators);
  static std::vector<std::string> RoutePatterns();
  // The restore's route, and the refusal (409) of a restore while another one runs or after one
  // has closed the stores, until the back end has started again.
  static constexpr const char* kRestoreRoute = "/api/hw/api/v1/backup/restore";
  static constexpr const char* kRestoreRunning = "a restore is already running";

  // Tests: a failure injected at a step of a restore for a member ("stage", "swap",
  // "moved-aside"), or at a step of the whole ("quiesced", "placed"; its result is ignored).
  void SetFaultForTest(
      std::function<Status(const std::string& step, const std::string& member)> fault);

 private:
  // The router of Handle; its handlers call this manager.
  std::shared_ptr<const http::Mux> BuildRouter();
  Result<Settings> LoadLocked() REQUIRES(mu_);
  Status SaveLocked(const Settings& s) REQUIRES(mu_);
  void MigrateLegacyLocked() REQUIRES(mu_);
  Result<std::string> ResolveDirLocked(const std::string& dir) REQUIRES(mu_);
  std::string DefaultDir() const;
  // <data dir>/backup-work: the private store copies of a running backup.
  std::string WorkDir() const;
  Result<BackupFile> RunLocked(const std::string& trigger, const std::string& ref) REQUIRES(mu_);
  void EmitLocked(const Event& ev) REQUIRES(mu_);
  std::string ComputeNextRun(const Settings& s, std::chrono::system_clock::time_point now);
  Result<std::vector<BackupFile>> ListLocked(const std::string& dir) REQUIRES(mu_);
  Result<RestoreResult> RestoreLocked(const std::string& name, const std::string& ref,
                                      const std::string& password, bool may_replace_operators,
                                      bool* quiesced) REQUIRES(mu_);
  void ScheduleAfterRestoreLocked() REQUIRES(mu_);
  // The outcome of a swap: journaled now while the stores are open, else kept in the state file
  // (phase "done") for the next start.
  void FinishRestoreLocked(const Event& outcome, const RestoreState& state) REQUIRES(mu_);
  void ReportPendingRestoreLocked() REQUIRES(mu_);

  const std::string base_dir_;
  const std::string config_db_, perm_db_, journal_db_, version_;
  Mutex mu_;
  bool migrated_ GUARDED_BY(mu_) = false;
  std::string operator_db_ GUARDED_BY(mu_);
  std::string security_db_ GUARDED_BY(mu_);
  std::string master_key_path_ GUARDED_BY(mu_);
  const secretpassword::CheckingResolver* resolver_ GUARDED_BY(mu_) = nullptr;
  std::function<void(const Event&)> sink_ GUARDED_BY(mu_);
  std::function<Status()> after_restore_ GUARDED_BY(mu_);
  std::chrono::milliseconds restart_delay_ GUARDED_BY(mu_){350};
  std::function<void()> quiesce_ GUARDED_BY(mu_);
  // A restore runs, or closed the stores and the back end has not started again yet.
  std::atomic<bool> restoring_{false};
  // The back end's stores are closed: events wait in the restore's state file.
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::string> allowed_dirs_ GUARDED_BY(mu_);
  std::function<Status(const std::string&, const std::string&)> fault_ GUARDED_BY(mu_);
  // Automatic runs: when the next attempt may be made after a failure, the current delay, and the
  // failure last reported.
  std::chrono::system_clock::time_point retry_at_ GUARDED_BY(mu_){};
  std::chrono::seconds retry_delay_ GUARDED_BY(mu_){0};
  std::string reported_failure_ GUARDED_BY(mu_);

  std::thread scheduler_;
  std::unique_ptr<CancelSource> scheduler_stop_;
  std::thread restart_thread_ GUARDED_BY(mu_);
  const std::shared_ptr<const http::Mux> router_ = BuildRouter();
};

}  // namespace acs::backupruntime
