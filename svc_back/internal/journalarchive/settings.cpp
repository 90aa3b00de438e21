/*
 * Turns the archive's stored settings, operator input and the clock into one checked view, and
 * decides from it when a run is due. Load first lets MigrateLegacyOnce import an older file, then
 * reads the two rows, replaces unusable values by defaults, and computes the next run and the
 * state of the password reference. An operator's change goes through ParseSettingsUpdate for
 * types, ApplyUpdate for values and Save for storage. Directories from operators and from the
 * stored row both go through ResolveDir. The schedule functions keep no state and work from the
 * last run's local calendar date.
 */
#include "svc_back/internal/journalarchive/settings.h"

#include <time.h>

#include <filesystem>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::journalarchive {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirRefused =
    "archiveDir must lie below the data directory or an allowed directory";

// Normalises the text of the path without looking at the disk, so the directory need not exist:
// "/data/a/../b/" becomes "/data/b". A lone "/" is kept, since stripping it would leave an empty
// path.
std::string Clean(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// `dir` must already have gone through Clean, because the test is a plain prefix comparison and a
// remaining ".." would defeat it. The root itself counts as below.
bool Below(const std::string& dir, const std::string& root) {
  if (root.empty()) return false;
  const std::string r = Clean(root);
  // The added slash stops "/data2" from passing as below "/data"; for the root "/" it is left out,
  // as no cleaned path starts with "//".
  return dir == r || dir.starts_with(r == "/" ? r : r + "/");
}

// Local calendar arithmetic.
TimePoint LocalAt(int year, int month0, int day, int hour, int minute) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month0;  // mktime carries days past the month's end into the next month
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value makes mktime work out itself whether summer time holds on that date, so the
  // start time stays the same wall clock time all year.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&tm));
}

struct tm LocalTm(TimePoint t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

// A blank or unreadable time counts as no earlier run, so the schedule then starts from today
// instead of failing.
std::optional<TimePoint> LastRun(const ArchiveSettings& s) {
  if (text::TrimSpace(s.last_run_at).empty()) return std::nullopt;
  auto t = text::ParseRFC3339(s.last_run_at);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// `now` matters only without an earlier run; the result is then today's start time, even if that
// has passed. Otherwise the period is added to the local date of `last` and its time of day is
// dropped: a run at 03:30:40 on 10 March with a period of 1 day gives 03:30 on 11 March, so the
// start does not drift later with each run.
std::optional<TimePoint> ScheduledAfter(TimePoint now, const ArchiveSettings& s,
                                        std::optional<TimePoint> last) {
  int hour = 0, minute = 0;
  if (!ParseStartTime(text::TrimSpace(s.start_time), &hour, &minute)) return std::nullopt;
  if (!last) {
    struct tm d = LocalTm(now);
    return LocalAt(d.tm_year + 1900, d.tm_mon, d.tm_mday, hour, minute);
  }
  struct tm d = LocalTm(*last);
  if (s.frequency_unit == "days")
    return LocalAt(d.tm_year + 1900, d.tm_mon, d.tm_mday + static_cast<int>(s.frequency_count),
                   hour, minute);
  // Any unit other than "days" is counted in months.
  return LocalAt(d.tm_year + 1900, d.tm_mon + static_cast<int>(s.frequency_count), d.tm_mday, hour,
                 minute);
}

// `key` serves only to label the error, which is why the migration can pass "legacy". `out` is
// written on success alone.
Status Decode(const std::string& key, const std::string& value, json::Json* out) {
  auto parsed = json::Parse(value);
  if (!parsed.ok())
    return InvalidArgumentError("maintenance_settings[" + key + "]: " + parsed.status().message());
  if (!parsed->is_object())
    return InvalidArgumentError("maintenance_settings[" + key + "]: not an object");
  *out = std::move(parsed).value();
  return Status::Ok();
}

// Reads the members a record declares; a member of another type fails.
Status ReadSettingsFields(const json::Json& o, ArchiveSettings* s, const std::string& key) {
  // `key` also selects the group of members to read, so the migration can call this twice on one
  // object that holds both groups. Members read before a failure stay in `s`; the callers drop it
  // on error.
  auto fail = [&](const char* m) {
    return InvalidArgumentError("maintenance_settings[" + key + "]: " + m + " has the wrong type");
  };
  auto str = [&](const char* m, std::string* out) -> Status {
    auto it = o.find(m);
    if (it == o.end() || it->is_null()) {
      // A missing member clears the field and so overwrites the struct's default, such as "03:30"
      // for the start time. Load puts the defaults back for the settings it normalises.
      out->clear();
      return Status::Ok();
    }
    if (!it->is_string()) return fail(m);
    *out = it->get<std::string>();
    return Status::Ok();
  };
  if (key == kSettingsKey) {
    auto a = o.find("autoArchiveEnabled");
    if (a != o.end() && !a->is_null() && !a->is_boolean()) return fail("autoArchiveEnabled");
    s->auto_archive_enabled = a != o.end() && a->is_boolean() && a->get<bool>();
    auto c = o.find("frequencyCount");
    if (c != o.end() && !c->is_null() && !c->is_number_integer()) return fail("frequencyCount");
    // A missing or null count becomes 0, which Load then raises to 1.
    s->frequency_count = c != o.end() && c->is_number_integer() ? c->get<int64_t>() : 0;
    ACS_RETURN_IF_ERROR(str("archiveDir", &s->archive_dir));
    ACS_RETURN_IF_ERROR(str("frequencyUnit", &s->frequency_unit));
    ACS_RETURN_IF_ERROR(str("startTime", &s->start_time));
    ACS_RETURN_IF_ERROR(str("passwordSecretRef", &s->password_secret_ref));
  } else {
    ACS_RETURN_IF_ERROR(str("lastRunAt", &s->last_run_at));
    ACS_RETURN_IF_ERROR(str("lastStatus", &s->last_status));
    ACS_RETURN_IF_ERROR(str("lastError", &s->last_error));
  }
  return Status::Ok();
}

// Holds what is stored, without values computed on load such as `password_set`. Save trims the
// reference; the migration passes false and copies it as the file had it.
json::Json SettingsRecord(const ArchiveSettings& s, bool trim_ref) {
  json::Json o = json::Json::object();
  o["autoArchiveEnabled"] = s.auto_archive_enabled;
  o["archiveDir"] = s.archive_dir;
  o["frequencyCount"] = s.frequency_count;
  o["frequencyUnit"] = s.frequency_unit;
  o["startTime"] = s.start_time;
  const std::string ref = trim_ref ? text::TrimSpace(s.password_secret_ref) : s.password_secret_ref;
  if (!ref.empty()) o["passwordSecretRef"] = ref;
  return o;
}

// Empty time and error are left out, and ReadSettingsFields reads a missing member back as empty,
// so the round trip loses nothing.
json::Json RuntimeRecord(const std::string& last_run_at, const std::string& last_status,
                         const std::string& last_error) {
  json::Json o = json::Json::object();
  if (!last_run_at.empty()) o["lastRunAt"] = last_run_at;
  o["lastStatus"] = last_status;
  if (!last_error.empty()) o["lastError"] = last_error;
  return o;
}

// Takes a transaction, not the store, so that a caller can write both rows together or neither.
Status Upsert(db::Tx& tx, const std::string& key, const std::string& value) {
  return tx.Exec(
      "INSERT INTO maintenance_settings (key, value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {key, value});
}

// Keeps a failed query apart from a missing row: the first is an error, the second an empty
// optional, on which Load falls back to defaults and the migration goes ahead.
Result<std::optional<std::string>> ReadValue(db::Store& db, const std::string& key) {
  auto row = db.QueryRow("SELECT value FROM maintenance_settings WHERE key = ?", {key});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Text(0));
}

}  // namespace

bool ParseStartTime(std::string_view t, int* hour, int* minute) {
  const size_t colon = t.find(':');
  // The length test leaves room for exactly two characters after the first colon: "7:05" has its
  // colon at 1 and length 4, while "07:05:00" has its colon at 2 and length 8, not 5. It also
  // keeps the indexing below within the text. The outputs are written only on success.
  if (colon == std::string_view::npos || colon < 1 || colon > 2 || t.size() != colon + 3)
    return false;
  int h = 0;
  for (size_t i = 0; i < colon; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    h = h * 10 + (t[i] - '0');
  }
  if (t[colon + 1] < '0' || t[colon + 1] > '5' || t[colon + 2] < '0' || t[colon + 2] > '9')
    return false;
  if (h > 23) return false;
  *hour = h;
  *minute = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  return true;
}

std::optional<TimePoint> ScheduledAt(TimePoint now, const ArchiveSettings& s) {
  return ScheduledAfter(now, s, LastRun(s));
}

bool Due(TimePoint now, const ArchiveSettings& s) {
  if (!s.auto_archive_enabled) return false;
  auto at = ScheduledAt(now, s);
  // A slot that was missed stays due, because any `now` at or after it passes.
  if (!at || *at > now) return false;
  auto last = LastRun(s);
  // Without an earlier run the archive is due from today's start time until a last run time is
  // recorded.
  return !last || *last < *at;
}

// The result can lie in the past: a first run scheduled for 03:30 still shows today's 03:30 at
// 14:00.
std::string NextRunAt(TimePoint now, const ArchiveSettings& s) {
  if (!s.auto_archive_enabled) return "";
  auto at = ScheduledAt(now, s);
  if (!at) return "";
  auto last = LastRun(s);
  if (last && *last >= *at) {
    // The slot stands in for the last run, so the period is counted from the slot's own date.
    at = ScheduledAfter(now, s, *at);
    if (!at) return "";
  }
  return text::FormatRFC3339Local(*at);
}

// Empty optional values are left out, while the status is shown even when empty. A lost secret has
// no member of its own; it reaches the reader through "lastError".
json::Json SettingsToJson(const ArchiveSettings& s) {
  json::Json o = json::Json::object();
  o["autoArchiveEnabled"] = s.auto_archive_enabled;
  o["archiveDir"] = s.archive_dir;
  o["frequencyCount"] = s.frequency_count;
  o["frequencyUnit"] = s.frequency_unit;
  o["startTime"] = s.start_time;
  if (!s.password_secret_ref.empty()) o["passwordSecretRef"] = s.password_secret_ref;
  o["passwordSet"] = s.password_set;
  if (!s.last_run_at.empty()) o["lastRunAt"] = s.last_run_at;
  o["lastStatus"] = s.last_status;
  if (!s.last_error.empty()) o["lastError"] = s.last_error;
  if (!s.next_run_at.empty()) o["nextRunAt"] = s.next_run_at;
  return o;
}

// Checks types only; ranges, units and directories are left to ApplyUpdate, which knows the
// permitted roots. Unknown members are ignored.
Result<SettingsUpdate> ParseSettingsUpdate(const json::Json& body) {
  if (!body.is_object()) return InvalidArgumentError("request body must be a JSON object");
  SettingsUpdate u;
  auto get = [&](const char* k) -> const json::Json* {
    auto it = body.find(k);
    return it == body.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = get("autoArchiveEnabled")) {
    if (!v->is_boolean()) return InvalidArgumentError("autoArchiveEnabled must be a boolean");
    u.auto_archive_enabled = v->get<bool>();
  }
  if (auto* v = get("frequencyCount")) {
    if (!v->is_number_integer()) return InvalidArgumentError("frequencyCount must be an integer");
    // An unsigned value above the signed range would turn negative on conversion and be refused as
    // not positive. It is capped instead: 9223372036854775808 becomes 9223372036854775807.
    u.frequency_count = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)
                            ? INT64_MAX
                            : v->get<int64_t>();
  }
  // The order of this table decides which error is reported when several members have the wrong
  // type.
  for (auto [key, field] :
       {std::pair{"archiveDir", &u.archive_dir}, std::pair{"frequencyUnit", &u.frequency_unit},
        std::pair{"startTime", &u.start_time},
        std::pair{"passwordSecretRef", &u.password_secret_ref}}) {
    if (auto* v = get(key)) {
      if (!v->is_string()) return InvalidArgumentError(std::string(key) + " must be a string");
      *field = v->get<std::string>();
    }
  }
  return u;
}

// `secrets` is not owned and must outlive the store.
SettingsStore::SettingsStore(std::shared_ptr<db::Store> journal_db, std::string base_dir,
                             std::vector<std::string> allowed_dirs,
                             const secretpassword::CheckingResolver* secrets)
    : db_(std::move(journal_db)),
      base_dir_(text::TrimSpace(base_dir)),
      allowed_dirs_(std::move(allowed_dirs)),
      secrets_(secrets) {}

std::string SettingsStore::DefaultDir() const { return Clean(base_dir_ + "/journal-archive"); }

std::string SettingsStore::LegacyPath() const {
  return base_dir_ + "/secrets/archive/archive_config.json";
}

Result<std::string> SettingsStore::ResolveDir(std::string_view value) const {
  const std::string v = text::TrimSpace(value);
  if (v.empty()) return InvalidArgumentError("archiveDir is required");
  // The ".." parts are folded before the check: with base "/data", "a/../../x" becomes "/x" and is
  // refused.
  const std::string dir = Clean(v.front() == '/' ? v : base_dir_ + "/" + v);
  if (Below(dir, base_dir_)) return dir;
  // Blank and relative entries are skipped, so a permitted directory has to be absolute.
  for (const auto& a : allowed_dirs_)
    if (!text::TrimSpace(a).empty() && text::TrimSpace(a).front() == '/' &&
        Below(dir, text::TrimSpace(a)))
      return dir;
  return InvalidArgumentError(kDirRefused);
}

void SettingsStore::MigrateLegacyOnce() {
  // An early return also counts as done, so a failed import is not tried again by this object; a
  // new SettingsStore tries afresh.
  std::call_once(migrated_, [this] {
    if (base_dir_.empty()) return;
    const std::string path = LegacyPath();
    auto bytes = files::ReadWholeFile(path);
    // No readable file is the normal case and is not logged.
    if (!bytes.ok()) return;
    ArchiveSettings file;
    json::Json o;
    Status st = Decode("legacy", *bytes, &o);
    if (st.ok()) st = ReadSettingsFields(o, &file, kSettingsKey);
    if (st.ok()) st = ReadSettingsFields(o, &file, kRuntimeStateKey);
    if (!st.ok()) {
      Logf("journalapi: legacy archive settings file %s is invalid, migration skipped: %s",
           path.c_str(), st.message().c_str());
      return;
    }
    auto existing = ReadValue(*db_, kSettingsKey);
    if (!existing.ok()) {
      Logf("journalapi: legacy archive settings migration failed: %s",
           existing.status().message().c_str());
      return;
    }
    // Stored settings win over the file, which then stays where it is.
    if (existing->has_value()) return;
    st = db_->WithTx([&](db::Tx& tx) {
      ACS_RETURN_IF_ERROR(Upsert(tx, kSettingsKey, json::Write(SettingsRecord(file, false))));
      return Upsert(
          tx, kRuntimeStateKey,
          json::Write(RuntimeRecord(file.last_run_at, file.last_status, file.last_error)));
    });
    if (!st.ok()) {
      Logf("journalapi: legacy archive settings migration failed: %s", st.message().c_str());
      return;
    }
    std::error_code ec;
    // The rename follows the commit, so an interruption between the two loses nothing: the next
    // start finds the stored row and skips the file. That is also why a failed rename is only
    // logged.
    fs::rename(path, path + ".migrated", ec);
    if (ec)
      Logf("journalapi: migrated archive settings file rename failed: %s", ec.message().c_str());
  });
}

Result<ArchiveSettings> SettingsStore::Load(TimePoint now) {
  ArchiveSettings s;
  s.archive_dir = DefaultDir();
  MigrateLegacyOnce();
  ACS_ASSIGN_OR_RETURN(std::optional<std::string> settings, ReadValue(*db_, kSettingsKey));
  if (settings) {
    json::Json o;
    ACS_RETURN_IF_ERROR(Decode(kSettingsKey, *settings, &o));
    ACS_RETURN_IF_ERROR(ReadSettingsFields(o, &s, kSettingsKey));
  }
  ACS_ASSIGN_OR_RETURN(std::optional<std::string> state, ReadValue(*db_, kRuntimeStateKey));
  if (state) {
    json::Json o;
    ACS_RETURN_IF_ERROR(Decode(kRuntimeStateKey, *state, &o));
    ACS_RETURN_IF_ERROR(ReadSettingsFields(o, &s, kRuntimeStateKey));
  }
  if (text::TrimSpace(s.archive_dir).empty()) {
    // Covers a stored record without a directory, whose reading cleared the default set at the
    // top.
    s.archive_dir = DefaultDir();
  } else {
    auto dir = ResolveDir(s.archive_dir);
    if (dir.ok()) {
      s.archive_dir = *dir;
    } else {
      // A stored directory outside the permitted ones is never written to.
      Logf("journalapi: stored archive directory %s refused, using %s: %s", s.archive_dir.c_str(),
           DefaultDir().c_str(), dir.status().message().c_str());
      s.archive_dir = DefaultDir();
    }
  }
  // Unusable stored values are replaced rather than refused, so an odd record still loads. A start
  // time that is present but unreadable, such as "25:00", is kept, and the schedule then yields no
  // run.
  if (s.frequency_count <= 0) s.frequency_count = 1;
  if (s.frequency_unit != "days" && s.frequency_unit != "months") s.frequency_unit = "months";
  if (text::TrimSpace(s.start_time).empty()) s.start_time = "03:30";
  const std::string ref = text::TrimSpace(s.password_secret_ref);
  s.password_set = !ref.empty();
  // Needs the normalised count, unit and start time, so it must come after them.
  s.next_run_at = NextRunAt(now, s);
  if (!ref.empty() && secrets_ != nullptr) {
    auto exists = secrets_->SecretExists(ref);
    if (!exists.ok()) {
      // A failed check does not prove the secret is gone, so the view is not marked as missing.
      Logf("journalapi: archive secret ref \"%s\" check failed, ref kept: %s", ref.c_str(),
           exists.status().message().c_str());
    } else if (!*exists) {
      Logf("journalapi: archive secret ref \"%s\" not found in security store (lost on migration?)",
           ref.c_str());
      s.password_secret_missing = true;
      // Replaces the last run's error in the returned view; no row is written here.
      s.last_error = kLostSecretNotice;
    }
  }
  return s;
}

// Both records are serialised before anything is written, so text that cannot be written as JSON
// leaves the rows untouched.
Status SettingsStore::Save(const ArchiveSettings& s) {
  auto settings = json::TryWrite(SettingsRecord(s, true));
  if (!settings.ok()) return settings.status();
  auto state = json::TryWrite(RuntimeRecord(s.last_run_at, s.last_status, s.last_error));
  if (!state.ok()) return state.status();
  MigrateLegacyOnce();
  return db_->WithTx([&](db::Tx& tx) {
    ACS_RETURN_IF_ERROR(Upsert(tx, kSettingsKey, *settings));
    return Upsert(tx, kRuntimeStateKey, *state);
  });
}

Status SettingsStore::SaveRuntimeState(const std::string& last_run_at,
                                       const std::string& last_status,
                                       const std::string& last_error) {
  // The migration looks only for a settings row. Run after this write, it could replace the new
  // runtime state with the old file's.
  MigrateLegacyOnce();
  auto state = json::TryWrite(RuntimeRecord(last_run_at, last_status, last_error));
  if (!state.ok()) return state.status();
  return db_->WithTx([&](db::Tx& tx) { return Upsert(tx, kRuntimeStateKey, *state); });
}

Status SettingsStore::ApplyUpdate(const SettingsUpdate& u, ArchiveSettings* out) const {
  // Rules are applied to a copy that is handed over at the end, so a failure halfway leaves the
  // caller's settings whole.
  ArchiveSettings s = *out;
  if (u.auto_archive_enabled) s.auto_archive_enabled = *u.auto_archive_enabled;
  if (u.archive_dir) {
    ACS_ASSIGN_OR_RETURN(s.archive_dir, ResolveDir(*u.archive_dir));
  }
  if (u.frequency_count) {
    if (*u.frequency_count <= 0) return InvalidArgumentError("frequencyCount must be positive");
    s.frequency_count = *u.frequency_count;
  }
  if (u.frequency_unit) {
    const std::string unit = text::TrimSpace(*u.frequency_unit);
    if (unit != "days" && unit != "months")
      return InvalidArgumentError("frequencyUnit must be days or months");
    s.frequency_unit = unit;
  }
  if (u.start_time) {
    const std::string t = text::TrimSpace(*u.start_time);
    int h, m;
    // The parsed hour and minute are discarded; the trimmed text is stored as typed, so "7:05"
    // stays "7:05".
    if (!ParseStartTime(t, &h, &m)) return InvalidArgumentError("startTime must be HH:MM");
    s.start_time = t;
  }
  if (u.password_secret_ref) {
    // A blank reference is accepted and removes the password.
    s.password_secret_ref = text::TrimSpace(*u.password_secret_ref);
    s.password_set = !s.password_secret_ref.empty();
  }
  *out = std::move(s);
  return Status::Ok();
}

}  // namespace acs::journalarchive
