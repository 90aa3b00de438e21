/*
 * Makes, lists and prunes the backup files of the back end and keeps their settings in the config
 * database. RunNow and the scheduler thread both end in RunLocked, which loads the settings,
 * resolves the password, snapshots the stores into a private directory, streams them into a hidden
 * file, renames it into place and then removes surplus backups. The settings are read from the
 * database each time and not cached. Methods named Locked expect the caller to hold mu_, which is
 * held for a whole run, so runs, listings and settings changes wait for each other. Once closed_
 * is set, events go into the restore state file instead of the sink.
 */
#include "svc_back/internal/backupruntime/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/backupruntime/format.h"
#include "svc_back/internal/backupruntime/swap.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/secretpassword/secretpassword.h"

namespace acs::backupruntime {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Clock = std::chrono::system_clock;

constexpr const char* kSettingsKey = "backup_settings";
constexpr const char* kRuntimeKey = "backup_runtime_state";
// Serves both as the pause between scheduler checks and as the first retry delay after a failure.
constexpr auto kTick = std::chrono::seconds(30);
constexpr auto kMaxRetryDelay = std::chrono::hours(1);

std::string UTCText(Clock::time_point tp) { return text::FormatRFC3339(tp); }

// "HH:MM" with one or two hour digits; the hour and minute.
bool ParseStartTime(const std::string& t, int* hour, int* minute) {
  const size_t colon = t.find(':');
  // The colon must follow one or two characters and leave exactly two after it: "3:05" and "03:05"
  // pass, "03:5" and ":30" do not. A second colon fails the digit check below. This also bounds
  // what std::stoi sees, so it cannot throw.
  if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != colon && (t[i] < '0' || t[i] > '9')) return false;
  }
  *hour = std::stoi(t.substr(0, colon));
  *minute = std::stoi(t.substr(colon + 1));
  return *hour <= 23 && *minute <= 59;
}

// Today's local start time at `now`.
std::optional<Clock::time_point> ScheduledToday(const std::string& start_time,
                                                Clock::time_point now) {
  int h = 0, m = 0;
  if (!ParseStartTime(text::TrimSpace(start_time), &h, &m)) return std::nullopt;
  const std::time_t t = Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  // Lets mktime work out whether summer time applies at the start time itself. The flag taken over
  // from now may differ from it on the day the clocks change, and the result would be an hour off.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

Json DetailsOf(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// The hidden name a backup file is written under until it is complete.
constexpr const char* kPartPrefix = ".backup-";
// Because the name does not end in ".vlxbackup", ListLocked passes over unfinished files.
// ClearUnfinishedWork recognises them by this suffix together with the prefix.
constexpr const char* kPartSuffix = ".vlxbackup.part";

// Renames `from` to `to` unless `to` exists (kAlreadyExists then).
Status RenameNoReplace(const std::string& from, const std::string& to) {
  // The kernel tests for the target and renames in one step, so a file that appears at the last
  // moment is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Status::Ok();
  if (errno == EEXIST) return AlreadyExistsError(to + " exists");
  // These two codes mean that the kernel or the file system does not offer the call or its flag,
  // and they lead to the fallback; other errors are returned. In the fallback the file has both
  // names for a moment, until the old one is unlinked.
  if (errno != EINVAL && errno != ENOSYS) return ErrnoError("rename " + from, errno);
  // A file system without the flag: a link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return AlreadyExistsError(to + " exists");
    return ErrnoError("link " + to, errno);
  }
  ::unlink(from.c_str());
  return Status::Ok();
}

// Compares path components rather than characters: "/data/backups" lies below "/data" but
// "/database" does not, although it begins with the same letters. A directory counts as below
// itself.
bool Below(const fs::path& dir, const fs::path& root) {
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

}  // namespace

// The common base of three outputs: this text itself, SettingsJSON and the stored settings row. A
// field added here therefore reaches the database too, and LoadLocked has to read it back. It
// carries the reference to the password secret, not the password.
std::string SettingsAuditJSON(const Settings& s) {
  Json j = Json::object();
  j["autoBackupEnabled"] = s.auto_backup_enabled;
  j["includeEvents"] = s.include_events;
  j["includeSecrets"] = s.include_secrets;
  j["backupDir"] = s.backup_dir;
  j["keepLast"] = s.keep_last;
  j["startTime"] = s.start_time;
  j["frequency"] = s.frequency;
  j["passwordSet"] = s.password_set;
  if (!s.password_secret_ref.empty()) j["passwordSecretRef"] = s.password_secret_ref;
  return json::Write(j);
}

std::string SettingsJSON(const Settings& s) {
  // The result is used unchecked because the text was produced by json::Write just before.
  Json j = *json::ParseFirst(SettingsAuditJSON(s));
  if (!s.last_run_at.empty()) j["lastRunAt"] = s.last_run_at;
  j["lastStatus"] = s.last_status;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
  if (!s.next_run_at.empty()) j["nextRunAt"] = s.next_run_at;
  // Said plainly: without a password the backup files hold the stores in clear.
  j["encrypted"] = s.password_set;
  if (!s.password_set) {
    j["encryptionWarning"] = "резервные копии не шифруются: задайте пароль резервных копий";
  }
  return json::Write(j);
}

namespace {

// Stores the settings (without the password flag) and the runtime state of the last run, each as
// its own row of maintenance_settings.
Status WriteSettingsRows(db::Tx& tx, const Settings& s) {
  Json rec = *json::ParseFirst(SettingsAuditJSON(s));
  // The flag follows from the reference and is worked out again on load, so a stored copy could
  // only come to disagree with it.
  rec.erase("passwordSet");
  Json run = Json::object();
  if (!s.last_run_at.empty()) run["lastRunAt"] = s.last_run_at;
  run["lastStatus"] = s.last_status;
  // The row's value is replaced as a whole, so leaving out an empty error is what clears the error
  // of an earlier run.
  if (!s.last_error.empty()) run["lastError"] = s.last_error;
  // Both rows are written in the caller's transaction, so settings and run state are stored
  // together or not at all.
  for (const auto& [k, v] : {std::pair<std::string, Json>{kSettingsKey, rec}, {kRuntimeKey, run}}) {
    ACS_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO maintenance_settings (key, value, updated_at) VALUES (?, ?, datetime('now'))"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
        "excluded.updated_at",
        {k, json::Write(v)}));
  }
  return Status::Ok();
}

}  // namespace

Manager::Manager(std::string base_dir, std::string config_db, std::string perm_db,
                 std::string journal_db, std::string version)
    : base_dir_(text::TrimSpace(base_dir)),
      config_db_(std::move(config_db)),
      perm_db_(std::move(perm_db)),
      journal_db_(std::move(journal_db)),
      version_(std::move(version)) {}

// The scheduler thread works on this object, so it has to be joined before the members go away.
Manager::~Manager() { StopScheduler(); }

// With an empty path the operator store is simply left out of the backup.
void Manager::SetOperatorDB(const std::string& path) {
  MutexLock l(mu_);
  operator_db_ = text::TrimSpace(path);
}
// Both paths are needed once secrets are included; if either is empty, such a run is refused.
void Manager::SetSecurityStore(const std::string& db_path, const std::string& master_key_path) {
  MutexLock l(mu_);
  security_db_ = text::TrimSpace(db_path);
  master_key_path_ = text::TrimSpace(master_key_path);
}
// The pointer is kept without ownership, so the resolver must stay valid for as long as settings
// can be loaded or backups run.
void Manager::SetSecretResolver(const secretpassword::CheckingResolver* resolver) {
  MutexLock l(mu_);
  resolver_ = resolver;
}
// The sink is called with mu_ held, so it must not call back into methods that take mu_.
void Manager::SetEventSink(std::function<void(const Event&)> sink) {
  MutexLock l(mu_);
  sink_ = std::move(sink);
}
void Manager::SetAfterRestore(std::function<Status()> hook) {
  MutexLock l(mu_);
  after_restore_ = std::move(hook);
}
void Manager::SetRestartDelay(std::chrono::milliseconds d) {
  MutexLock l(mu_);
  // Zero and negative delays fall back to 350 ms.
  restart_delay_ = d.count() > 0 ? d : std::chrono::milliseconds(350);
}
void Manager::SetQuiesce(std::function<void()> quiesce) {
  MutexLock l(mu_);
  quiesce_ = std::move(quiesce);
}
// Replaces the previous list. Blank and relative entries are dropped without an error, and the
// rest are normalised, so "/mnt/a/../b" is kept as "/mnt/b".
void Manager::SetAllowedDirs(std::vector<std::string> dirs) {
  MutexLock l(mu_);
  allowed_dirs_.clear();
  for (std::string& d : dirs) {
    d = text::TrimSpace(d);
    if (!d.empty() && d.front() == '/')
      allowed_dirs_.push_back(fs::path(d).lexically_normal().string());
  }
}

void Manager::EmitLocked(const Event& ev) {
  if (!closed_) {
    if (sink_) sink_(ev);
    return;
  }
  // The stores are closed after a restore: the event waits for the next start's journal.
  const std::string path = RestoreStatePath(base_dir_);
  // Reads the record, appends and writes it back, so events kept earlier survive. A record that
  // cannot be read is replaced by a new one, and an empty phase becomes "done" while a phase
  // already set is left alone.
  Result<RestoreState> state = ReadRestoreState(path);
  RestoreState s = state.ok() ? *std::move(state) : RestoreState{};
  if (s.phase.empty()) s.phase = "done";
  s.events.push_back(ev);
  if (Status st = WriteRestoreState(path, s); !st.ok()) {
    Logf("backupruntime: %s not kept for the journal: %s", ev.type.c_str(), st.message().c_str());
  }
}

Result<std::string> Manager::ResolveDirLocked(const std::string& dir_in) {
  const std::string dir = text::TrimSpace(dir_in);
  // A relative path is taken from the base directory: with base "/data", "b" becomes "/data/b",
  // and "../x" becomes "/x", which is refused unless an allowed directory covers it.
  fs::path p = !dir.empty() && dir.front() == '/' ? fs::path(dir) : fs::path(base_dir_) / dir;
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Resolved through links, so a link below the data directory cannot lead elsewhere.
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and appends the rest, so a backup
  // directory that has not been created yet can be checked too. If resolving fails, the plain
  // normalised path is checked.
  const fs::path real = fs::weakly_canonical(s, ec);
  const fs::path check = ec ? fs::path(s) : real;
  std::vector<std::string> roots = {base_dir_};
  roots.insert(roots.end(), allowed_dirs_.begin(), allowed_dirs_.end());
  // The roots are resolved in the same way; otherwise a base directory that is itself reached
  // through a link would not contain its own subdirectories.
  for (const std::string& root : roots) {
    std::error_code ec2;
    const fs::path r = fs::weakly_canonical(root, ec2);
    // The check uses the resolved path, but the path handed back keeps its links as they were
    // written.
    if (Below(check, ec2 ? fs::path(root) : r)) return s;
  }
  return InvalidArgumentError(
      "backupDir " + s +
      " must lie below the data directory or in a directory of SVC_BACK.backup.allowedDirs");
}

void Manager::MigrateLegacyLocked() {
  if (migrated_) return;
  // Set before the work, so one process tries once; a migration that failed is tried again after
  // the next start.
  migrated_ = true;
  const std::string path = base_dir_ + "/secrets/backup/backup_config.json";
  Result<std::string> text = files::ReadWholeFile(path);
  // No such file is the normal case and needs no log line.
  if (!text.ok()) return;
  Result<Json> j = json::ParseFirst(*text);
  Settings s;
  Status decoded = j.ok() ? Status::Ok() : j.status();
  if (decoded.ok()) {
    json::ObjectReader rd(*j, json::kLenient);
    rd.Bool("autoBackupEnabled", &s.auto_backup_enabled);
    rd.Bool("includeEvents", &s.include_events);
    rd.Bool("includeSecrets", &s.include_secrets);
    rd.Str("backupDir", &s.backup_dir);
    rd.Int("keepLast", &s.keep_last);
    rd.Str("startTime", &s.start_time);
    rd.Str("frequency", &s.frequency);
    rd.Str("passwordSecretRef", &s.password_secret_ref);
    rd.Str("lastRunAt", &s.last_run_at);
    rd.Str("lastStatus", &s.last_status);
    rd.Str("lastError", &s.last_error);
    decoded = rd.Finish();
  }
  if (!decoded.ok()) {
    Logf("backupruntime: legacy settings file %s is invalid, migration skipped: %s", path.c_str(),
         decoded.message().c_str());
    return;
  }
  Result<std::shared_ptr<db::Store>> store = db::Store::Open(config_db_);
  if (!store.ok()) {
    Logf("backupruntime: legacy settings migration failed: %s", store.status().message().c_str());
    return;
  }
  bool exists = false;
  Status st = (*store)->WithTx([&](db::Tx& tx) -> Status {
    // The look-up and the insert share a transaction, so no row can appear between them. Settings
    // already in the database win over the file, which then stays where it is.
    ACS_ASSIGN_OR_RETURN(auto row, tx.QueryRow("SELECT value FROM maintenance_settings WHERE key=?",
                                               {kSettingsKey}));
    if (row) {
      exists = true;
      return Status::Ok();
    }
    return WriteSettingsRows(tx, s);
  });
  (*store)->Close();
  if (!st.ok()) {
    Logf("backupruntime: legacy settings migration failed: %s", st.message().c_str());
    return;
  }
  if (exists) return;
  // Renamed only after the commit. If the rename fails, the next start finds the row already there
  // and does not import the file again.
  if (::rename(path.c_str(), (path + ".migrated").c_str()) != 0) {
    Logf("backupruntime: migrated settings file rename failed: %s", std::strerror(errno));
  }
}

// The result is for display: empty when automatic backups are off or the start time cannot be
// read. SchedulerTick does not use it and decides from the start time and the last run.
std::string Manager::ComputeNextRun(const Settings& s, Clock::time_point now) {
  if (!s.auto_backup_enabled) return "";
  std::optional<Clock::time_point> today = ScheduledToday(s.start_time, now);
  if (!today) return "";
  // With a start time of 03:00, 02:00 gives today and 14:00 gives tomorrow; a start time equal to
  // now counts as passed.
  Clock::time_point next = *today > now ? *today : *today + std::chrono::hours(24);
  return text::FormatRFC3339Local(next);
}

std::string Manager::DefaultDir() const { return base_dir_ + "/backups"; }

// Reads both rows, fills in defaults and derives passwordSet and nextRunAt. Loading can also
// write: when the stored directory is not allowed, it is replaced, reported as an event and saved.
// SaveLocked must not call back into this method, or the two would recurse.
Result<Settings> Manager::LoadLocked() {
  MigrateLegacyLocked();
  Settings s;
  s.backup_dir = DefaultDir();
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(config_db_));
  Status st = store->Read([&](db::Conn& c) -> Status {
    for (const char* key : {kSettingsKey, kRuntimeKey}) {
      ACS_ASSIGN_OR_RETURN(auto row,
                           c.QueryRow("SELECT value FROM maintenance_settings WHERE key=?", {key}));
      // A missing row leaves the defaults in place, as on a new installation.
      if (!row) continue;
      Result<Json> j = json::ParseFirst(row->Text(0));
      Status dec = j.ok() ? Status::Ok() : j.status();
      if (dec.ok()) {
        json::ObjectReader rd(*j, json::kLenient);
        if (std::string(key) == kSettingsKey) {
          s.password_secret_ref.clear();
          rd.Bool("autoBackupEnabled", &s.auto_backup_enabled);
          rd.Bool("includeEvents", &s.include_events);
          rd.Bool("includeSecrets", &s.include_secrets);
          // Cleared so that the row alone decides. An empty value ends up as the base directory
          // itself in the join below, while the default directory applies when there is no
          // settings row.
          s.backup_dir.clear();
          rd.Str("backupDir", &s.backup_dir);
          rd.Int("keepLast", &s.keep_last);
          // Cleared so that a row without a start time gets "03:00" below.
          s.start_time.clear();
          rd.Str("startTime", &s.start_time);
          rd.Str("frequency", &s.frequency);
          rd.Str("passwordSecretRef", &s.password_secret_ref);
        } else {
          rd.Str("lastRunAt", &s.last_run_at);
          rd.Str("lastStatus", &s.last_status);
          rd.Str("lastError", &s.last_error);
        }
        dec = rd.Finish();
      }
      // One unreadable row fails the whole load, with its key in the message, so no caller goes on
      // with half-read settings.
      if (!dec.ok()) return dec.WithContext(std::string("maintenance_settings[") + key + "]");
    }
    return Status::Ok();
  });
  store->Close();
  // Looked at only after Close, so the store is closed on failure as well.
  ACS_RETURN_IF_ERROR(st);
  const std::string dir = text::TrimSpace(s.backup_dir);
  fs::path p = !dir.empty() && dir.front() == '/' ? fs::path(dir) : fs::path(base_dir_) / dir;
  s.backup_dir = p.lexically_normal().string();
  while (s.backup_dir.size() > 1 && s.backup_dir.back() == '/') s.backup_dir.pop_back();
  bool dir_replaced = false;
  if (Result<std::string> allowed = ResolveDirLocked(s.backup_dir); !allowed.ok()) {
    // A directory this installation does not allow (settings restored from another one, or
    // stored by hand) gives way to the default directory: said in the status, saved, and so
    // journaled once.
    const std::string rejected = s.backup_dir;
    s.backup_dir = DefaultDir();
    s.last_error = "каталог резервных копий " + rejected +
                   " здесь не разрешён; используется каталог по умолчанию " + s.backup_dir;
    Logf("backupruntime: backupDir %s is not allowed here; the default %s is used",
         rejected.c_str(), s.backup_dir.c_str());
    dir_replaced = true;
    EmitLocked({"settings_updated", "ok",
                "Каталог резервных копий заменён каталогом по умолчанию: " + rejected +
                    " здесь не разрешён",
                json::Write(DetailsOf({{"backupDir", s.backup_dir},
                                       {"rejectedBackupDir", rejected},
                                       {"error", allowed.status().message()}}))});
  }
  // Retention counts up from one and deletes what exceeds this number, so a value of zero would
  // delete even the backup just made.
  if (s.keep_last <= 0) s.keep_last = 7;
  if (text::TrimSpace(s.start_time).empty()) s.start_time = "03:00";
  s.frequency = "daily";
  s.password_secret_ref = text::TrimSpace(s.password_secret_ref);
  s.password_set = !s.password_secret_ref.empty();
  s.next_run_at = ComputeNextRun(s, Clock::now());
  // Saved only now, when the remaining fields have their final values. If the save fails, the next
  // load finds the old directory again and repeats the replacement and its event.
  if (dir_replaced) {
    if (Status saved = SaveLocked(s); !saved.ok())
      Logf("backupruntime: default backupDir not saved: %s", saved.message().c_str());
  }
  // This check only logs. Loading succeeds even when the secret is missing or the security store
  // does not answer, so the settings can still be shown and corrected.
  if (s.password_set && resolver_ != nullptr) {
    Result<bool> exists = resolver_->SecretExists(s.password_secret_ref);
    if (!exists.ok()) {
      Logf("backupruntime: secret ref %s check failed, ref kept: %s",
           text::Quote(s.password_secret_ref).c_str(), exists.status().message().c_str());
    } else if (!*exists) {
      // Kept: a backup meant to be encrypted never silently becomes a plain one. Runs fail until
      // the operator names a password secret again.
      Logf("backupruntime: secret ref %s not found in security store, ref kept and runs refused",
           text::Quote(s.password_secret_ref).c_str());
    }
  }
  return s;
}

Status Manager::SaveLocked(const Settings& s) {
  // The migration has to come before the write: a settings row written first would make it skip
  // the legacy file.
  MigrateLegacyLocked();
  ACS_ASSIGN_OR_RETURN(std::shared_ptr<db::Store> store, db::Store::Open(config_db_));
  Status st = store->WithTx([&](db::Tx& tx) { return WriteSettingsRows(tx, s); });
  store->Close();
  return st;
}

Result<Settings> Manager::CurrentSettings() {
  MutexLock l(mu_);
  return LoadLocked();
}

// Fields absent from the request keep their stored value. A refused field returns before
// SaveLocked, so none of the request's changes is stored. The run state loaded along with the
// settings is written back unchanged.
Result<Settings> Manager::UpdateSettings(const UpdateSettingsRequest& req) {
  MutexLock l(mu_);
  ACS_ASSIGN_OR_RETURN(Settings s, LoadLocked());
  if (req.auto_backup_enabled) s.auto_backup_enabled = *req.auto_backup_enabled;
  if (req.include_events) s.include_events = *req.include_events;
  if (req.include_secrets) s.include_secrets = *req.include_secrets;
  if (req.backup_dir) {
    if (text::TrimSpace(*req.backup_dir).empty())
      return InvalidArgumentError("backupDir is required");
    ACS_ASSIGN_OR_RETURN(s.backup_dir, ResolveDirLocked(*req.backup_dir));
  }
  if (req.keep_last) {
    if (*req.keep_last <= 0) return InvalidArgumentError("keepLast must be positive");
    s.keep_last = *req.keep_last;
  }
  if (req.start_time) {
    const std::string t = text::TrimSpace(*req.start_time);
    int h = 0, m = 0;
    if (!ParseStartTime(t, &h, &m)) return InvalidArgumentError("startTime must be HH:MM");
    s.start_time = t;
  }
  if (req.password_secret_ref) s.password_secret_ref = text::TrimSpace(*req.password_secret_ref);
  s.frequency = "daily";
  s.password_set = !s.password_secret_ref.empty();
  // Tests the merged settings, not the request, so removing the password while secrets are already
  // included is refused just like switching secrets on without one.
  if (s.include_secrets && s.password_secret_ref.empty()) {
    return InvalidArgumentError(
        "перенос секретов требует пароль резервных копий: сначала задайте его");
  }
  s.next_run_at = ComputeNextRun(s, Clock::now());
  ACS_RETURN_IF_ERROR(SaveLocked(s));
  return s;
}

Result<std::vector<BackupFile>> Manager::ListLocked(const std::string& dir) {
  std::vector<std::pair<int64_t, BackupFile>> found;  // with the modification time in nanoseconds
  std::vector<BackupFile> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Before the first run the directory may not exist yet, and that counts as an empty list.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return ErrnoError("read " + dir, ec.value());
  }
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    std::error_code fe;
    if (e.is_directory(fe) || !name.ends_with(".vlxbackup")) continue;
    struct stat st {};
    // A file that vanished meanwhile or a dangling link is left out and does not fail the listing.
    if (::stat(e.path().c_str(), &st) != 0) continue;
    BackupFile f;
    f.name = name;
    f.path = dir + "/" + name;
    f.size_bytes = st.st_size;
    f.modified_at = UTCText(Clock::from_time_t(st.st_mtime));
    Result<ArchiveHeader> header = ReadArchiveHeader(f.path);
    // A file whose header cannot be read stays in the list, with name, size and time but without
    // the manifest's fields.
    if (header.ok()) {
      const Manifest& mf = header->manifest;
      f.encrypted = mf.IsEncrypted();
      f.password_secret_ref = text::TrimSpace(mf.password_secret_ref);
      f.created_at = mf.created_at;
      f.include_events = mf.include_events;
      f.include_secrets = mf.include_secrets;
      f.app_version = mf.app_version;
      // Needs at least one payload byte after the manifest. Retention looks only at files with
      // this mark, so a file that ends with its manifest neither counts nor is removed.
      f.ours = header->file_size > header->payload_offset;
    }
    found.emplace_back(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                       std::move(f));
  }
  // Newest first, to the nanosecond; within one clock tick the longer (later) name first.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // "-2" makes a name longer than the one without a number, and "-10" is longer than "-9". At
    // equal length the text decides, so "-3" comes before "-2".
    if (a.second.name.size() != b.second.name.size())
      return a.second.name.size() > b.second.name.size();
    return a.second.name > b.second.name;
  });
  for (auto& [t, f] : found) out.push_back(std::move(f));
  return out;
}

Result<std::vector<BackupFile>> Manager::ListFiles() {
  MutexLock l(mu_);
  ACS_ASSIGN_OR_RETURN(Settings s, LoadLocked());
  ACS_ASSIGN_OR_RETURN(std::string dir, ResolveDirLocked(s.backup_dir));
  return ListLocked(dir);
}

// A reference given here takes the place of the configured one for this run and is not saved in
// the settings.
Result<BackupFile> Manager::RunNow(const std::string& ref) {
  MutexLock l(mu_);
  return RunLocked("manual", ref);
}

Result<BackupFile> Manager::RunLocked(const std::string& trigger, const std::string& request_ref) {
  // Without settings there is no run state to save, so this failure is reported by the event
  // alone.
  Result<Settings> loaded = LoadLocked();
  if (!loaded.ok()) {
    EmitLocked(
        {"backup_failed", "failed", "Backup не создан",
         json::Write(DetailsOf({{"trigger", trigger}, {"error", loaded.status().message()}}))});
    return loaded.status();
  }
  Settings s = *loaded;
  // Records the failure, reports it and hands the status back. It leaves last_run_at alone, so a
  // scheduled run that failed is still due. If saving fails too, that is only logged and the
  // caller gets the first error.
  auto fail = [&](const Status& st, const std::string& status_word, Json details,
                  bool with_summary) REQUIRES(mu_) {
    s.last_status = status_word;
    s.last_error = st.message();
    if (Status saved = SaveLocked(s); !saved.ok())
      Logf("backupruntime: save run state failed: %s", saved.message().c_str());
    details["trigger"] = trigger;
    EmitLocked({"backup_failed", "failed",
                with_summary ? "Backup не создан: " + st.message() : "Backup не создан",
                json::Write(details)});
    return st;
  };
  // The password.
  const std::string ref =
      !text::TrimSpace(request_ref).empty() ? text::TrimSpace(request_ref) : s.password_secret_ref;
  std::string password;
  // With neither a requested nor a configured reference the password stays empty and the file is
  // written in plain form.
  if (!ref.empty()) {
    if (resolver_ == nullptr)
      return fail(FailedPreconditionError("secret resolver is not configured"), "failed",
                  Json::object(), true);
    Result<std::string> p = resolver_->ResolveString(ref, "backup_encryption");
    if (!p.ok()) {
      // A configured password that cannot be had never turns into a plain backup.
      Status st(p.status().code(),
                "backup password secret " + ref + " cannot be used: " + p.status().message());
      return fail(st, "error", Json::object(), true);
    }
    password = std::move(*p);
  }
  // Tests the resolved password and not the reference, so a secret that holds only blanks is
  // refused as well.
  if (s.include_secrets && text::TrimSpace(password).empty()) {
    return fail(FailedPreconditionError("включён перенос секретов, но не задан пароль бэкапа — "
                                        "архив с секретами должен быть зашифрован"),
                "failed", Json::object(), true);
  }
  if (s.include_secrets && (security_db_.empty() || master_key_path_.empty())) {
    return fail(
        FailedPreconditionError("перенос секретов не настроен: security store не подключён"),
        "failed", Json::object(), true);
  }
  Result<std::string> dir = ResolveDirLocked(s.backup_dir);
  if (!dir.ok())
    return fail(dir.status(), "failed",
                DetailsOf({{"backupDir", s.backup_dir}, {"error", dir.status().message()}}), false);
  {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // Applied on each run, so a directory that already existed also becomes accessible to its
    // owner alone.
    if (!ec) ::chmod(dir->c_str(), 0700);
    if (ec) {
      Status st = ErrnoError("mkdir " + *dir, ec.value());
      EmitLocked({"backup_failed", "failed", "Backup не создан",
                  json::Write(DetailsOf(
                      {{"trigger", trigger}, {"backupDir", *dir}, {"error", st.message()}}))});
      return st;
    }
  }
  // This one instant gives both the manifest's UTC creation time and the local time in the file
  // name.
  const Clock::time_point now = Clock::now();
  Manifest m;
  m.app_version = version_;
  m.created_at = UTCText(now);
  m.include_events = s.include_events;
  m.include_secrets = s.include_secrets;
  m.password_secret_ref = ref;
  // Failures inside are plain returns, so they all reach the single fail call below, and the
  // snapshot directory is cleaned up on each way out.
  auto archive = [&]() REQUIRES(mu_) -> Result<BackupFile> {
    // The store copies go to a private directory of their own and are streamed into the file
    // from there; nothing of them is held in memory.
    // Below the data directory, where the next start removes what a killed run left.
    const std::string work = WorkDir();
    std::error_code wec;
    fs::create_directories(work, wec);
    if (wec) return ErrnoError("mkdir " + work, wec.value());
    ::chmod(work.c_str(), 0700);
    std::string tmpl = work + "/run-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the directory for the owner only, so
    // tmpl holds the real name from here on.
    if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("backup snapshot dir", errno);
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{tmpl};
    // The sealing key (a slow derivation by design) is made beside the store copies.
    std::future<Result<SealKey>> sealing;
    // std::async copies the password for its thread. If a snapshot fails and the function returns
    // early, the future's destructor still waits for the derivation to finish.
    if (!text::TrimSpace(password).empty())
      sealing = std::async(std::launch::async, NewSealKey, password);
    std::vector<FileMember> members;
    std::vector<std::pair<std::string, std::string>> stores = {{"config.sqlite", config_db_},
                                                               {"permissions.sqlite", perm_db_}};
    if (s.include_events) stores.push_back({"journals.sqlite", journal_db_});
    if (!operator_db_.empty()) stores.push_back({"operators.sqlite", operator_db_});
    if (s.include_secrets) stores.push_back({"security.sqlite", security_db_});
    for (const auto& [name, path] : stores) {
      // A store that belongs in the backup but has no path fails the run, so an archive is not
      // made without it.
      if (text::TrimSpace(path).empty()) return FailedPreconditionError(name + " path is empty");
      const std::string copy = cleanup.dir + "/" + name;
      // Takes a snapshot instead of copying the file, because the stores are in use while the
      // backup runs.
      Status snap = SqliteSnapshotFile(path, copy);
      if (!snap.ok()) return snap.WithContext(name + " snapshot");
      members.push_back({name, copy});
    }
    if (s.include_secrets) {
      // Checked before any archive is begun, so an unreadable key file is named in the error. The
      // key is read from its own place and not copied into the snapshot directory.
      if (::access(master_key_path_.c_str(), R_OK) != 0) {
        return ErrnoError("open " + master_key_path_, errno).WithContext("master.key");
      }
      members.push_back({"master.key", master_key_path_});
    }
    std::optional<SealKey> seal;
    // The future is valid only if a password was given. Otherwise seal stays empty, and the null
    // pointer passed below makes a plain file.
    if (sealing.valid()) {
      Result<SealKey> key = sealing.get();
      if (!key.ok()) return key.status();
      seal.emplace(std::move(key).value());
    }
    // backup-YYYYMMDD-HHMMSS.vlxbackup in local time; a second file in the same second gets "-2",
    // "-3", ... before the extension, so none replaces another. The file is written under a
    // hidden name that no listing takes for a backup, and gets its name only once it is complete.
    const std::time_t t = Clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string part = *dir + "/" + kPartPrefix + stamp + kPartSuffix;
    ::unlink(part.c_str());
    // A leftover of the same name has just been removed, so O_EXCL makes sure the run writes into
    // a new file, which is readable by its owner only.
    const int fd = ::open(part.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("open " + part, errno);
    Result<Manifest> written = WriteArchiveFileSealed(fd, members, seal ? &*seal : nullptr, m);
    Status st = written.status();
    // The content has to reach the disk before the rename; otherwise a power failure could leave a
    // finished name on an incomplete file.
    if (st.ok() && ::fsync(fd) != 0) st = ErrnoError("fsync " + part, errno);
    // The descriptor is closed whatever happened before, but its error counts only if there was
    // none yet.
    if (::close(fd) != 0 && st.ok()) st = ErrnoError("close " + part, errno);
    if (!st.ok()) {
      ::unlink(part.c_str());
      return st;
    }
    for (int n = 1; n < 1000; ++n) {
      const std::string name =
          std::string("backup-") + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".vlxbackup";
      const std::string path = *dir + "/" + name;
      Status placed = RenameNoReplace(part, path);
      if (placed.code() == StatusCode::kAlreadyExists) continue;
      // Syncing the directory makes the new name itself survive a power failure.
      if (placed.ok()) placed = files::SyncDir(*dir);
      if (!placed.ok()) {
        ::unlink(part.c_str());
        return placed;
      }
      struct stat info {};
      ::stat(path.c_str(), &info);
      BackupFile f;
      f.name = name;
      f.path = path;
      f.size_bytes = info.st_size;
      f.modified_at = UTCText(Clock::from_time_t(info.st_mtime));
      f.created_at = m.created_at;
      f.include_events = m.include_events;
      f.include_secrets = m.include_secrets;
      f.app_version = m.app_version;
      f.encrypted = !text::TrimSpace(password).empty();
      f.password_secret_ref = f.encrypted ? ref : "";
      f.ours = true;
      return f;
    }
    ::unlink(part.c_str());
    return ResourceExhaustedError("too many backups in one second");
  };
  Result<BackupFile> file = archive();
  if (!file.ok()) {
    return fail(file.status(), "failed",
                DetailsOf({{"backupDir", *dir},
                           {"includeEvents", s.include_events},
                           {"error", file.status().message()}}),
                false);
  }
  // The end of the run, not its start. Manual runs set it too: one at 04:00 covers an automatic
  // run planned for 03:00 that day, while one at 01:00 does not.
  s.last_run_at = UTCText(Clock::now());
  s.last_status = "ok";
  s.last_error.clear();
  s.next_run_at = ComputeNextRun(s, Clock::now());
  // Retention: the newest keepLast backups stay. Only files with this system's backup header
  // count and go: a foreign or broken file never pushes a real backup out.
  Result<std::vector<BackupFile>> all = ListLocked(*dir);
  // If the directory cannot be listed, nothing is removed and the run still counts as successful.
  if (all.ok()) {
    int64_t kept = 0;
    for (const BackupFile& f : *all) {
      // The list is newest first, so with keepLast 7 the eighth file of this system and the ones
      // after it go. The mark is tested before the counter is raised, so other files do not use up
      // a place.
      if (f.ours && ++kept > s.keep_last) ::unlink(f.path.c_str());
    }
  }
  // The backup file exists by now, so a failed save of the state does not turn the run into a
  // failure.
  SaveLocked(s).IgnoreError();
  EmitLocked({"backup_created", "ok", "Backup создан",
              json::Write(DetailsOf({{"trigger", trigger},
                                     {"name", file->name},
                                     {"path", file->path},
                                     {"sizeBytes", file->size_bytes},
                                     {"includeEvents", file->include_events}}))});
  return file;
}

void Manager::SchedulerTick(Clock::time_point now) {
  MutexLock l(mu_);
  // After a restore closed the stores nothing runs until the back end has started again.
  if (closed_ || now < retry_at_) return;
  Result<Settings> s = LoadLocked();
  Status check = s.ok() ? Status::Ok() : s.status();
  bool due = false;
  if (check.ok() && s->auto_backup_enabled) {
    std::optional<Clock::time_point> today = ScheduledToday(s->start_time, now);
    if (!today) {
      check = InvalidArgumentError("startTime " + text::Quote(s->start_time) + " must be HH:MM");
    } else if (*today <= now) {
      // Due when the last successful run was before today's start time or has no readable time. A
      // back end that was down at 03:00 therefore makes the backup at its first check later that
      // day.
      Result<text::TimePoint> last = text::ParseRFC3339(s->last_run_at);
      due = !last.ok() || *last < *today;
    }
  }
  auto backoff = [&](const std::string& failure, const Event& ev) REQUIRES(mu_) {
    // The same failure is reported once; the next attempt waits longer each time, at most an hour.
    if (failure != reported_failure_) {
      EmitLocked(ev);
      reported_failure_ = failure;
    }
    // The delays run 30 s, 60 s, 120 s and so on to 1920 s; the next doubling would give 3840 s
    // and is cut to 3600 s.
    retry_delay_ = retry_delay_.count() == 0
                       ? kTick
                       : std::min<std::chrono::seconds>(retry_delay_ * 2, kMaxRetryDelay);
    retry_at_ = now + retry_delay_;
  };
  if (!check.ok()) {
    // The prefixes "check:" and "run:" keep the two kinds of failure apart, so the same message
    // from the other stage is reported again.
    backoff("check:" + check.message(),
            {"backup_failed", "failed", "Автобэкап не проверен",
             json::Write(DetailsOf({{"trigger", "auto"}, {"error", check.message()}}))});
    return;
  }
  if (!due) return;
  // Events of a repeated failure are held back: the run reports through a sink that passes only a
  // failure not reported yet.
  std::function<void(const Event&)> sink = sink_;
  std::string last_failure;
  // Other events, such as a replaced backup directory, still pass through. mu_ is held throughout,
  // so no other thread sees the exchanged sink.
  sink_ = [&](const Event& ev) {
    if (ev.type == "backup_failed") {
      last_failure = ev.summary + "|" + ev.details_json;
      return;
    }
    if (sink) sink(ev);
  };
  Result<BackupFile> run = RunLocked("auto", "");
  // The temporary sink refers to local variables, so the real one must be back before this
  // function returns.
  sink_ = sink;
  if (run.ok()) {
    // A success ends the waiting and forgets the reported failure, so the same error is reported
    // anew if it comes back.
    retry_delay_ = std::chrono::seconds(0);
    retry_at_ = {};
    reported_failure_.clear();
    return;
  }
  Result<Settings> after = LoadLocked();
  (void)after;
  backoff("run:" + run.status().message(),
          {"backup_failed", "failed", "Backup не создан",
           json::Write(DetailsOf({{"trigger", "auto"}, {"error", run.status().message()}}))});
}

std::string Manager::WorkDir() const { return base_dir_ + "/backup-work"; }

// Meant for the start, before backups run. It holds mu_, so no run of this manager can be using
// the directory while its contents are removed.
void Manager::ClearUnfinishedWork() {
  MutexLock l(mu_);
  // The store copies of runs that did not end (plain copies of the stores: they go at once).
  std::error_code ec;
  if (fs::exists(WorkDir(), ec)) {
    for (const fs::directory_entry& e : fs::directory_iterator(WorkDir(), ec)) {
      std::error_code rec;
      fs::remove_all(e.path(), rec);
      if (rec) Logf("backupruntime: %s not removed: %s", e.path().c_str(), rec.message().c_str());
    }
  }
  // Backup files that a killed run left unfinished under their hidden names.
  Result<Settings> s = LoadLocked();
  // Without readable settings the backup directory is unknown, so hidden files in it stay until a
  // later call.
  if (!s.ok()) return;
  Result<std::string> dir = ResolveDirLocked(s->backup_dir);
  if (!dir.ok()) return;
  // A directory that cannot be opened sets the error code and yields an empty loop.
  for (const fs::directory_entry& e : fs::directory_iterator(*dir, ec)) {
    const std::string name = e.path().filename().string();
    // Prefix and suffix must both match, so finished backups and unrelated files are left alone.
    if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) continue;
    Logf("backupruntime: removing %s, left by a backup run that did not end", e.path().c_str());
    ::unlink(e.path().c_str());
  }
}

// Must not be called again before StopScheduler: assigning to a std::thread that is still joinable
// ends the process.
void Manager::StartScheduler(CancelToken stop) {
  scheduler_stop_ = std::make_unique<CancelSource>(stop);
  CancelToken token = scheduler_stop_->token();
  scheduler_ = std::thread([this, token] {
    // The first check comes at once, not after the first pause. The loop ends when WaitFor returns
    // true, so a stop request need not wait out the 30 seconds.
    do {
      SchedulerTick(Clock::now());
    } while (!token.WaitFor(kTick));
  });
}

// Cancels first and joins second; a backup in progress is finished before the join returns. The
// caller must not hold mu_, because the scheduler thread needs it to end its check. A second call
// finds nothing left to join.
void Manager::StopScheduler() {
  if (scheduler_stop_) scheduler_stop_->Cancel();
  if (scheduler_.joinable()) scheduler_.join();
  // The restart request after a restore has been made and its record kept.
  std::thread restart;
  {
    // The thread is moved out under the lock and joined after its release, so it can still take
    // mu_ on its way to the end.
    MutexLock l(mu_);
    restart = std::move(restart_thread_);
  }
  if (restart.joinable()) restart.join();
}

}  // namespace acs::backupruntime
