// The journal archive's settings and runtime state, kept as two JSON rows of the journal store's
// `maintenance_settings` ("journal_archive_settings": automatic archiving, directory, period,
// start time, password reference; "journal_archive_runtime_state": time, outcome and error of the
// last run), the merged view the API shows, the operator update rules, the one-time migration of
// an older settings file, and the schedule rule.
//
// The archive directory always lies below the data directory or below one of the directories the
// configuration allows; a relative value is taken below the data directory, and a value that
// leaves those directories is refused ("archiveDir must lie below the data directory or an
// allowed directory"). A loaded view never writes the store: a password reference whose secret
// is gone stays in the settings and the view says so in "lastError" (the archive run then fails
// with that notice instead of writing unencrypted files).
//
// Thread safety: all methods may be called from any thread; the store serialises the writes; the
// legacy migration runs once per process (concurrent first loads wait for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/secretpassword/secretpassword.h"

namespace acs::journalarchive {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kSettingsKey = "journal_archive_settings";
inline constexpr const char* kRuntimeStateKey = "journal_archive_runtime_state";
inline constexpr const char* kLostSecretNotice =
    "секрет с паролем архивации не найден в хранилище (возможно, потерян при переезде) — задайте "
    "пароль заново";

struct ArchiveSettings {
  bool auto_archive_enabled = false;
  std::string archive_dir;
  int64_t frequency_count = 1;
  std::string frequency_unit = "months";
  std::string start_time = "03:30";
  std::string password_secret_ref;
  bool password_set = false;
  std::string last_run_at;
  std::string last_status = "never";
  std::string last_error;
  std::string next_run_at;
  // The reference names no secret any more (computed on load, never stored).
  bool password_secret_missing = false;
};

// The view in the API's key order.
json::Json SettingsToJson(const ArchiveSettings& s);

// An operator's update: absent or null members leave their field as it is.
struct SettingsUpdate {
  std::optional<bool> auto_archive_enabled;
  std::optional<std::string> archive_dir;
  std::optional<int64_t> frequency_count;
  std::optional<std::string> frequency_unit;
  std::optional<std::string> start_time;
  std::optional<std::string> password_secret_ref;
};
// Reads an update body; a member of the wrong type fails with "<member> must be a <type>".
Result<SettingsUpdate> ParseSettingsUpdate(const json::Json& body);

// Hour (one or two digits, 0-23), ":" and two minute digits (00-59), nothing else.
bool ParseStartTime(std::string_view text, int* hour, int* minute);

// The moment of the next scheduled run, none when the start time cannot be read; whether a
// scheduled run is due; the next run time in RFC 3339 with the local offset ("" when none).
std::optional<TimePoint> ScheduledAt(TimePoint now, const ArchiveSettings& s);
bool Due(TimePoint now, const ArchiveSettings& s);
std::string NextRunAt(TimePoint now, const ArchiveSettings& s);

class SettingsStore {
 public:
  // `base_dir` is the data directory (blank: the archive is off); `allowed_dirs` further
  // directories an operator may name; `secrets` may be null (references are then not checked).
  SettingsStore(std::shared_ptr<db::Store> journal_db, std::string base_dir,
                std::vector<std::string> allowed_dirs,
                const secretpassword::CheckingResolver* secrets);

  const std::string& base_dir() const { return base_dir_; }
  std::string DefaultDir() const;
  // The cleaned directory a value names, or the refusal.
  Result<std::string> ResolveDir(std::string_view value) const;

  // The view: defaults, the stored records, normalisation, the reference check. Store and
  // decoding errors are returned.
  Result<ArchiveSettings> Load(TimePoint now);
  // Both records in one transaction.
  Status Save(const ArchiveSettings& s);
  // The runtime state record alone (the end of a run); the settings record is left as it is.
  Status SaveRuntimeState(const std::string& last_run_at, const std::string& last_status,
                          const std::string& last_error);
  // The operator rules, field by field; the first failure is returned (kInvalidArgument) and `s`
  // is then left unchanged.
  Status ApplyUpdate(const SettingsUpdate& u, ArchiveSettings* s) const;

  // The older settings file: <base>/secrets/archive/archive_config.json.
  std::string LegacyPath() const;

 private:
  void MigrateLegacyOnce();

  std::shared_ptr<db::Store> db_;
  std::string base_dir_;
  std::vector<std::string> allowed_dirs_;
  const secretpassword::CheckingResolver* secrets_;
  std::once_flag migrated_;
};

}  // namespace acs::journalarchive
