// Lifecycle purge: its settings, the settings route, the scheduler and the two purges.
#include "svc_back/internal/permapi/lifecycle.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/permapi/server.h"

namespace acs::permapi {

using httpx::WriteError;
using httpx::WriteJSON;

namespace {

// Deletes passes past their retention period and persons without recent activity, under settings
// kept as one JSON row of perm_meta. The update handler merges a request into that row, and each
// run loads it again, so a change takes effect at the next run without a restart. The scheduler
// thread calls RunLifecyclePurgeGuarded, which lets one run through at a time to
// RunLifecyclePurge. That calls the pass purge before the person purge, and both add to one
// LifecyclePurgeStats, from which the change notifications are built at the end.
constexpr std::string_view kSettingsKey = "lifecycle_settings";

// Overlays the keys found in j on what s already holds, so a missing key or one of the wrong type
// keeps the caller's value: with "purgeStalePersonsAfterDays":"90" the string is skipped and 180
// stays. Ranges are left to LoadLifecycleSettings.
void ReadSettingsOver(const Json& j, LifecycleSettings* s) {
  if (!j.is_object()) return;
  auto flag = [&](const char* key, bool* out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_boolean()) *out = it->get<bool>();
  };
  auto days = [&](const char* key, int64_t* out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number_integer()) *out = it->get<int64_t>();
  };
  flag("purgeExpiredPassesEnabled", &s->purge_expired_passes_enabled);
  days("purgeExpiredPassesAfterDays", &s->purge_expired_passes_after_days);
  flag("purgeStalePersonsEnabled", &s->purge_stale_persons_enabled);
  days("purgeStalePersonsAfterDays", &s->purge_stale_persons_after_days);
}

// The same local time of day `days` calendar days before `now`. The days are counted on 64-bit day
// numbers and bounded, so no value can wrap into a date after `now`.
std::chrono::system_clock::time_point DaysBefore(std::chrono::system_clock::time_point now,
                                                 int64_t days) {
  // For example -5 becomes 0 and 4294967297 becomes 36500, so the subtraction below cannot
  // overflow.
  days = std::clamp<int64_t>(days, 0, kMaxLifecycleDays);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::optional<int64_t> today = DateDayNumber(LocalDate(now));
  if (!today) return now;
  const std::string date = DateFromDayNumber(*today - days);
  int y = 0, m = 0, d = 0;
  if (std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d) != 3) return now;
  // std::tm counts years from 1900 and months from 0, so 2024-05-01 is stored as 124, 4 and 1. The
  // hour, minute and second from localtime_r stay as they were.
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // With -1, mktime works out whether daylight saving applies on the target date. Keeping the flag
  // of `now` would move the result by an hour when a clock change lies between the two dates.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The bound check of one days setting given in a request.
std::optional<std::string> DaysRefusal(const char* key, const std::optional<int64_t>& days) {
  // A key left out of the request has nothing to check; the stored value stays in force.
  if (!days) return std::nullopt;
  // With 0 days the person threshold would be `now` itself, and a person edited a minute ago
  // without a usable pass would already count as stale.
  if (*days < 1) return std::string(key) + " must be >= 1";
  if (*days > kMaxLifecycleDays)
    return std::string(key) + " must be <= " + std::to_string(kMaxLifecycleDays);
  return std::nullopt;
}

}  // namespace

// The stored row, the settings route and the audit record share these keys, and ReadSettingsOver
// looks them up by the same spelling. A key renamed only here would make the saved value read back
// as its default.
Json LifecycleSettings::ToJson() const {
  Json j = Json::object();
  j["purgeExpiredPassesEnabled"] = purge_expired_passes_enabled;
  j["purgeExpiredPassesAfterDays"] = purge_expired_passes_after_days;
  j["purgeStalePersonsEnabled"] = purge_stale_persons_enabled;
  j["purgeStalePersonsAfterDays"] = purge_stale_persons_after_days;
  return j;
}

Result<LifecycleSettings> LoadLifecycleSettings(db::Store& db) {
  LifecycleSettings s;
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT value FROM perm_meta WHERE key=?;",
                                             {std::string(kSettingsKey)}));
  if (!row) return s;
  auto j = json::Parse(row->Text(0));
  if (!j.ok()) return s;
  ReadSettingsOver(*j, &s);
  // The fallbacks 30 and 180 repeat the member initializers of LifecycleSettings; the two places
  // have to change together.
  if (s.purge_expired_passes_after_days < 1) s.purge_expired_passes_after_days = 30;
  if (s.purge_stale_persons_after_days < 1) s.purge_stale_persons_after_days = 180;
  // A value above the bound (stored before the bound existed) keeps the longest retention.
  s.purge_expired_passes_after_days =
      std::min(s.purge_expired_passes_after_days, kMaxLifecycleDays);
  s.purge_stale_persons_after_days = std::min(s.purge_stale_persons_after_days, kMaxLifecycleDays);
  return s;
}

// Replaces the whole stored text, so a key in the old row that ToJson does not write is dropped by
// the next save.
Status SaveLifecycleSettings(db::Store& db, const LifecycleSettings& s) {
  return db.Exec(
      "INSERT INTO perm_meta (key, value) VALUES (?,?) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value;",
      {std::string(kSettingsKey), json::Write(s.ToJson())});
}

std::optional<std::chrono::system_clock::time_point> LifecycleParseTime(std::string_view raw) {
  std::string t = text::TrimSpace(raw);
  if (t.empty()) return std::nullopt;
  // Ten characters is the length of YYYY-MM-DD. DateDayNumber refuses a date that is not in the
  // calendar, such as 2024-02-30, before midnight UTC is appended.
  if (t.size() == 10) {
    if (!DateDayNumber(t)) return std::nullopt;
    t += "T00:00:00Z";
  } else if (t.size() > 10 && t[10] == ' ') {
    // SQLite's form differs from RFC 3339 only in the separator and the missing zone: "2024-05-01
    // 13:45:00" becomes "2024-05-01T13:45:00Z".
    t[10] = 'T';
    t += "Z";
  }
  auto tp = text::ParseRFC3339(t);
  if (!tp.ok()) return std::nullopt;
  return *tp;
}

// ---- the settings route ----

void Server::HandleLifecycleSettingsRead(http::ResponseWriter& w, http::Request& r) {
  auto s = LoadLifecycleSettings(*store_.db);
  if (!s.ok()) return httpx::WriteServerError(w, s.status());
  WriteJSON(w, 200, s->ToJson());
}

void Server::HandleLifecycleSettingsUpdate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (Status st = httpx::DecodeJSON(r, &body); !st.ok()) return httpx::WriteBadRequest(w, st);
  // The optionals tell an absent key from false or 0: an empty one leaves the current setting
  // alone when `next` is put together.
  std::optional<bool> expired_on, stale_on;
  std::optional<int64_t> expired_days, stale_days;
  json::ObjectReader rd(body, json::kStrict);
  rd.OptBool("purgeExpiredPassesEnabled", &expired_on);
  rd.OptInt("purgeExpiredPassesAfterDays", &expired_days);
  rd.OptBool("purgeStalePersonsEnabled", &stale_on);
  rd.OptInt("purgeStalePersonsAfterDays", &stale_days);
  // Reports what the reader found wrong, including a key that none of the four calls above asked
  // for, such as "x" in {"x":1}.
  if (Status st = rd.Finish(); !st.ok()) return httpx::WriteBadRequest(w, st);
  auto current = LoadLifecycleSettings(*store_.db);
  if (!current.ok()) return httpx::WriteServerError(w, current.status());
  if (auto refused = DaysRefusal("purgeExpiredPassesAfterDays", expired_days))
    return WriteError(w, 400, *refused);
  if (auto refused = DaysRefusal("purgeStalePersonsAfterDays", stale_days))
    return WriteError(w, 400, *refused);
  LifecycleSettings next = *current;
  if (expired_on) next.purge_expired_passes_enabled = *expired_on;
  if (expired_days) next.purge_expired_passes_after_days = *expired_days;
  if (stale_on) next.purge_stale_persons_enabled = *stale_on;
  if (stale_days) next.purge_stale_persons_after_days = *stale_days;
  // An update that changes nothing is neither saved nor journaled. The comparison uses the loaded,
  // already corrected values: sending 180 over a stored 0 counts as no change.
  if (next == *current) return WriteJSON(w, 200, next.ToJson());
  if (Status st = SaveLifecycleSettings(*store_.db, next); !st.ok()) {
    Logf("permapi: store error: %s", st.message().c_str());
    return httpx::WriteServerError(w, st);
  }
  journalapi::EventInput ev;
  ev.type_code = "pass_lifecycle.settings_updated";
  ev.summary = "Изменены настройки жизненного цикла пропусков";
  ev.changes_before = current->ToJson();
  ev.changes_after = next.ToJson();
  // The new settings are already saved here, so a failure to journal them is reported to the
  // client without undoing them.
  if (Status audited = AppendAudit(&r, std::move(ev)); !audited.ok())
    return httpx::WriteAuditFailure(w, audited);
  WriteJSON(w, 200, next.ToJson());
}

// ---- scheduler ----

void Server::SetLifecycleTimings(std::chrono::milliseconds first_run,
                                 std::chrono::milliseconds interval) {
  // The scheduler thread reads both fields without a lock, so they have to be set before
  // StartLifecycleScheduler.
  lifecycle_first_run_ = first_run;
  lifecycle_interval_ = interval;
}

void Server::StartLifecycleScheduler(const CancelToken& stop) {
  // A second start is ignored while a thread exists: assigning to a joinable std::thread would
  // terminate the process.
  if (!store_.db || lifecycle_thread_.joinable()) return;
  lifecycle_stop_ = std::make_unique<CancelSource>(stop);
  lifecycle_thread_ = std::thread([this, token = lifecycle_stop_->token()] {
    // WaitFor returning true means stop, even before the first run; false means the time has
    // passed. The interval is counted from the end of one run, so a long purge delays the next
    // one.
    if (token.WaitFor(lifecycle_first_run_)) return;
    RunLifecyclePurgeGuarded();
    while (!token.WaitFor(lifecycle_interval_)) RunLifecyclePurgeGuarded();
  });
}

// Cancels before joining, since otherwise the join would sit out the rest of the interval. A purge
// in progress receives no token, so the join waits until it is finished.
void Server::StopLifecycleScheduler() {
  if (lifecycle_stop_) lifecycle_stop_->Cancel();
  if (lifecycle_thread_.joinable()) lifecycle_thread_.join();
}

void Server::RunLifecyclePurgeGuarded() {
  {
    MutexLock lock(lifecycle_mu_);
    // A call that arrives during another run is dropped, not queued. The mutex guards only the
    // flag and is not held during the purge.
    if (lifecycle_running_) return;
    lifecycle_running_ = true;
  }
  auto stats = RunLifecyclePurge(std::chrono::system_clock::now());
  if (!stats.ok()) Logf("permapi: lifecycle purge failed: %s", stats.status().message().c_str());
  // Reached after a failed run too, as errors come back in the Result; with the flag left set,
  // later calls would return at once.
  MutexLock lock(lifecycle_mu_);
  lifecycle_running_ = false;
}

// ---- one run ----

void Server::AppendLifecycleAudit(journalapi::EventInput ev) {
  ev.actor = journalapi::Actor{"service", "svc_back", "Сервис svc_back"};
  ev.source.kind = "scheduler";
  ev.source.topic = "lifecycle:purge";
  // No request waits for the purge: its record's failure is logged, the purge itself stands.
  const std::string type = ev.type_code;
  if (Status st = AppendAudit(nullptr, std::move(ev)); !st.ok()) {
    Logf("permapi: audit append %s failed: %s", type.c_str(), st.message().c_str());
  }
}

Result<LifecyclePurgeStats> Server::RunLifecyclePurge(std::chrono::system_clock::time_point now) {
  ACS_ASSIGN_OR_RETURN(LifecycleSettings settings, LoadLifecycleSettings(*store_.db));
  LifecyclePurgeStats stats;
  if (!settings.purge_expired_passes_enabled && !settings.purge_stale_persons_enabled) return stats;
  // A purge whose lists cannot be read ends the run, but what was removed before is announced.
  Status st = Status::Ok();
  // Expired passes go first, so each gets its own pass.purged record instead of being listed only
  // in its owner's person.purged record.
  if (settings.purge_expired_passes_enabled) st = PurgeExpiredPasses(settings, now, &stats);
  if (st.ok() && settings.purge_stale_persons_enabled)
    st = PurgeStalePersons(settings, now, &stats);
  // Tests the id list, not passes_purged: passes deleted along with a person are in the list but
  // not in that counter.
  if (!stats.removed_pass_ids.empty()) {
    PublishPermChange("pass_list_change",
                      Json{{"reason", "lifecycle_purge"},
                           {"addedPassIds", Json::array()},
                           {"removedPassIds", IdJsonArray(stats.removed_pass_ids)}});
  }
  if (stats.persons_purged > 0) {
    PublishPermChange("person_list_change",
                      Json{{"reason", "lifecycle_purge"},
                           {"addedPersonIds", Json::array()},
                           {"removedPersonIds", IdJsonArray(stats.removed_person_ids)}});
  }
  if (stats.passes_purged + stats.persons_purged + stats.identifiers_purged > 0) {
    Logf("permapi: lifecycle purge: passes=%lld persons=%lld identifiers=%lld",
         static_cast<long long>(stats.passes_purged), static_cast<long long>(stats.persons_purged),
         static_cast<long long>(stats.identifiers_purged));
  }
  if (!st.ok()) return st;
  return stats;
}

Status Server::PurgeExpiredPasses(const LifecycleSettings& settings,
                                  std::chrono::system_clock::time_point now,
                                  LifecyclePurgeStats* stats) {
  const int64_t days = settings.purge_expired_passes_after_days;
  // Whole local dates are compared. On 2024-05-31 with 30 days the cutoff is 2024-05-01: a pass
  // valid to 2024-04-30 goes, one valid to 2024-05-01 stays one more day.
  const std::string cutoff = LocalDate(DaysBefore(now, days));
  ACS_ASSIGN_OR_RETURN(auto passes, ListPasses(*store_.db));
  for (const auto& p : passes) {
    const std::string valid_to = text::TrimSpace(p.valid_to.value_or(""));
    // YYYY-MM-DD text sorts in date order. Blank means no end date and must be tested first, since
    // an empty string sorts before any date. The pass state plays no part.
    if (valid_to.empty() || !(valid_to < cutoff)) continue;
    const journalapi::Ref owner = PersonRefByID(store_, p.person_id);
    if (Status st = DeletePass(*store_.db, p.pass_id); !st.ok()) {
      // Removed meanwhile (by an operator): nothing left to purge. Any other failure stops this
      // row only.
      if (!IsNotFound(st)) {
        Logf("permapi: lifecycle purge: pass %lld: %s", static_cast<long long>(p.pass_id),
             st.message().c_str());
      }
      continue;
    }
    PurgeRuntimeForPass(p.pass_id);
    journalapi::EventInput ev;
    ev.type_code = "pass.purged";
    ev.summary = "Пропуск удалён по сроку хранения: " + PassAuditLabel(p);
    ev.refs = {PassAuditRef(p.pass_id, p), owner};
    ev.changes_before = p.ToJson();
    ev.change_labels = PassChangeLabels(p, std::nullopt);
    ev.context = Json{{"validTo", valid_to}, {"afterDays", days}};
    AppendLifecycleAudit(std::move(ev));
    stats->passes_purged++;
    stats->removed_pass_ids.push_back(p.pass_id);
  }
  return Status::Ok();
}

Status Server::PurgeStalePersons(const LifecycleSettings& settings,
                                 std::chrono::system_clock::time_point now,
                                 LifecyclePurgeStats* stats) {
  const int64_t days = settings.purge_stale_persons_after_days;
  ACS_ASSIGN_OR_RETURN(auto persons, ListPersons(*store_.db));
  // Read again after the pass purge, so a pass it has just deleted no longer counts as its owner's
  // activity.
  ACS_ASSIGN_OR_RETURN(auto passes, ListPasses(*store_.db));
  std::map<int64_t, std::vector<const PassDTO*>> passes_of;
  // The map points into `passes`, which must not be changed while the map is in use.
  for (const auto& p : passes) passes_of[p.person_id].push_back(&p);
  const std::string today = LocalDate(now);
  const auto threshold = DaysBefore(now, days);
  for (const auto& person : persons) {
    if (person.state == "archived") continue;
    const auto& own = passes_of[person.person_id];
    bool usable = false;
    auto last = LifecycleParseTime(person.updated_at);
    for (const PassDTO* p : own) {
      const std::string valid_to = text::TrimSpace(p->valid_to.value_or(""));
      // An active pass is usable through its last day, so valid_to equal to today still protects
      // the owner, whatever the age of the other dates.
      if (p->state == "active" && (valid_to.empty() || !(valid_to < today))) {
        usable = true;
        break;
      }
      for (const std::string& t : {p->updated_at, valid_to}) {
        auto parsed = LifecycleParseTime(t);
        // The latest time wins: a person updated 2024-01-10 with a pass valid to 2024-03-01 was
        // last active on 2024-03-01. A revoked pass with a future valid_to keeps its owner in the
        // same way.
        if (parsed && (!last || *parsed > *last)) last = parsed;
      }
    }
    // A person with no readable time at all is kept, as its age is unknown.
    if (usable || !last || !(*last < threshold)) continue;
    const int64_t id = person.person_id;
    // The person goes with its identifiers in one transaction: a failure leaves all of them.
    auto removed = PurgePersonWithIdentifiers(*store_.db, id);
    if (!removed.ok()) {
      if (!IsNotFound(removed.status())) {
        Logf("permapi: lifecycle purge: person %lld: %s", static_cast<long long>(id),
             removed.status().message().c_str());
      }
      continue;
    }
    stats->identifiers_purged += static_cast<int64_t>(removed->identifier_ids.size());
    PurgeRuntimeForPerson(id, removed->pass_ids);
    journalapi::EventInput ev;
    ev.type_code = "person.purged";
    ev.summary = "Персона удалена по сроку хранения: " + PersonAuditLabel(person);
    ev.refs = {PersonAuditRef(id, person)};
    ev.changes_before = person.ToJson();
    ev.change_labels = PersonChangeLabels(person, std::nullopt);
    ev.context = Json{{"afterDays", days},
                      {"lastActivity", text::FormatRFC3339(*last)},
                      {"deletedIdentifierIds", IdJsonArray(removed->identifier_ids)},
                      {"deletedPassIds", IdJsonArray(removed->pass_ids)}};
    AppendLifecycleAudit(std::move(ev));
    stats->persons_purged++;
    stats->removed_person_ids.push_back(id);
    stats->removed_pass_ids.insert(stats->removed_pass_ids.end(), removed->pass_ids.begin(),
                                   removed->pass_ids.end());
  }
  return Status::Ok();
}

}  // namespace acs::permapi
