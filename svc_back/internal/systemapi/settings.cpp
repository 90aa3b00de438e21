// The attention thresholds and the appearance settings, kept as JSON rows of the config store's
// maintenance_settings table.
#include <array>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {
namespace {

// Turns two settings rows into typed values and back, falling back to defaults when a row is
// absent or unreadable. A load runs from the row's text through JSON parsing and member decoding
// to Normalized(); a save normalizes first and then upserts the JSON. The threshold functions walk
// one table, so JSON keys, defaults, ranges and error wording come from the same entry. Neither
// load nor save calls Validate(), so range checking is a separate step for the caller.
struct Member {
  const char* key;
  int64_t Thresholds::*field;
  int64_t def, lo, hi;
  const char* name;
  const char* unit;
};

// The amber disk entry must stay ahead of the red one, because Validate() compares the two when it
// reaches red. The array size has to match the number of rows: a larger size would leave zeroed
// entries with null keys and null member pointers, which the loops would then use.
const std::array<Member, 6> kMembers = {{
    {"passExpiringSoonDays", &Thresholds::pass_expiring_soon_days, 7, 1, 3650, "пропуска истекают",
     "дн."},
    {"sessionLongMin", &Thresholds::session_long_min, 60, 1, 525600, "долгая сессия разблокировки",
     "мин"},
    {"diskDbAmberPct", &Thresholds::disk_db_amber_pct, 80, 1, 100, "диск БД (янтарь)", "%"},
    {"diskDbRedPct", &Thresholds::disk_db_red_pct, 90, 1, 100, "диск БД (красный)", "%"},
    {"memoryAmberPct", &Thresholds::memory_amber_pct, 85, 1, 100, "память (янтарь)", "%"},
    {"cpuAmberPct", &Thresholds::cpu_amber_pct, 90, 1, 100, "CPU (янтарь)", "%"},
}};

const char* const kThemes[] = {"light", "dark"};
const char* const kBackgrounds[] = {"none", "indigo-aura", "teal-drift", "graphite"};

// N is deduced from the array, so a name added to a list is picked up without changing a count.
// The match is exact and case-sensitive.
template <size_t N>
bool OneOf(const std::string& v, const char* const (&list)[N]) {
  for (const char* s : list)
    if (v == s) return true;
  return false;
}

// Reads the JSON text of a key: nullopt when there is no store or no row; an error for a failed
// read.
Result<std::optional<std::string>> ReadSetting(db::Store* hw, const char* key) {
  // Having no store counts as having no row, so the loaders return defaults without logging a
  // failure.
  if (hw == nullptr) return std::optional<std::string>();
  auto row =
      hw->QueryRow("SELECT value FROM maintenance_settings WHERE key = ?;", {std::string(key)});
  if (!row.ok()) return row.status();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>((*row)->Text(0));
}

// Unlike a read, a write without a store is an error, so the caller learns that nothing was kept.
// The conflict clause makes a repeated save overwrite the row of that key.
Status Upsert(db::Store* hw, const char* key, const json::Json& value) {
  if (hw == nullptr) return UnavailableError("config DB недоступна");
  return hw->Exec(
      "INSERT INTO maintenance_settings(key, value, updated_at) VALUES(?, ?, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at;",
      {std::string(key), json::Write(value)});
}

}  // namespace

Thresholds DefaultThresholds() {
  Thresholds t;
  for (const Member& m : kMembers) t.*m.field = m.def;
  return t;
}

// Only zero and negative values are replaced. A diskDbRedPct of 0 becomes 90, while 150 stays 150
// and is left for Validate() to refuse.
Thresholds Thresholds::Normalized() const {
  Thresholds t = *this;
  for (const Member& m : kMembers)
    if (t.*m.field <= 0) t.*m.field = m.def;
  return t;
}

// Stops at the first failure in table order, so one call reports one problem even if several
// values are out of range.
Status Thresholds::Validate() const {
  for (const Member& m : kMembers) {
    const int64_t v = this->*m.field;
    if (v < m.lo || v > m.hi) {
      return InvalidArgumentError(std::string(m.name) + ": допустимо " + std::to_string(m.lo) +
                                  "–" + std::to_string(m.hi) + " " + m.unit);
    }
    // Runs at the red entry, when both percentages have passed their own range checks. Amber 89
    // with red 90 passes; 90 with 90 is refused.
    if (m.field == &Thresholds::disk_db_red_pct && disk_db_amber_pct >= disk_db_red_pct) {
      return InvalidArgumentError("диск БД: янтарный порог должен быть меньше красного");
    }
  }
  return Status::Ok();
}

json::Json Thresholds::ToJson() const {
  json::Json o = json::Json::object();
  for (const Member& m : kMembers) o[m.key] = this->*m.field;
  return o;
}

Result<Thresholds> ThresholdsFromJson(const json::Json& v) {
  Thresholds t;
  json::ObjectReader r(v, json::kLenient);
  for (const Member& m : kMembers) r.Int(m.key, &(t.*m.field));
  // The results of the single reads are not looked at, so this is where a decoding error is picked
  // up; it has to come before t is returned.
  ACS_RETURN_IF_ERROR(r.Finish());
  return t;
}

// Each field falls back on its own: theme "blue" with background "teal-drift" gives "light" with
// "teal-drift".
UISettings UISettings::Normalized() const {
  UISettings s = *this;
  if (!OneOf(s.theme, kThemes)) s.theme = "light";
  if (!OneOf(s.background, kBackgrounds)) s.background = "graphite";
  return s;
}

Status UISettings::Validate() const {
  // The allowed values are spelled out by hand here and below, so a change to kThemes or
  // kBackgrounds needs the message changed too.
  if (!OneOf(theme, kThemes)) return InvalidArgumentError("theme: допустимо light|dark");
  if (!OneOf(background, kBackgrounds)) {
    return InvalidArgumentError("background: допустимо none|indigo-aura|teal-drift|graphite");
  }
  return Status::Ok();
}

json::Json UISettings::ToJson() const {
  json::Json o = json::Json::object();
  o["theme"] = theme;
  o["background"] = background;
  return o;
}

Result<UISettings> UISettingsFromJson(const json::Json& v) {
  UISettings s;
  json::ObjectReader r(v, json::kLenient);
  r.Str("theme", &s.theme);
  r.Str("background", &s.background);
  ACS_RETURN_IF_ERROR(r.Finish());
  return s;
}

Thresholds LoadThresholds(db::Store* hw) {
  auto text = ReadSetting(hw, kThresholdsKey);
  if (!text.ok()) {
    Logf("systemapi: thresholds read failed, defaults used: %s", text.status().message().c_str());
    return DefaultThresholds();
  }
  if (!*text) return DefaultThresholds();
  auto parsed = json::ParseFirst(**text);
  // Folds a parse error and a decoding error into one Result, so a single branch below logs either
  // and returns defaults.
  Result<Thresholds> t =
      parsed.ok() ? ThresholdsFromJson(*parsed) : Result<Thresholds>(parsed.status());
  if (!t.ok()) {
    Logf("systemapi: thresholds %s invalid, defaults used: %s", text::Quote(kThresholdsKey).c_str(),
         t.status().message().c_str());
    return DefaultThresholds();
  }
  return t->Normalized();
}

UISettings LoadUISettings(db::Store* hw) {
  // Must agree with the fallbacks in UISettings::Normalized(), or a missing row and an unknown
  // name would lead to different looks.
  const UISettings defaults{"light", "graphite"};
  auto text = ReadSetting(hw, kUISettingsKey);
  if (!text.ok()) {
    Logf("systemapi: ui settings read failed, defaults used: %s", text.status().message().c_str());
    return defaults;
  }
  if (!*text) return defaults;
  auto parsed = json::ParseFirst(**text);
  Result<UISettings> s =
      parsed.ok() ? UISettingsFromJson(*parsed) : Result<UISettings>(parsed.status());
  if (!s.ok()) {
    Logf("systemapi: ui settings %s invalid, defaults used: %s",
         text::Quote(kUISettingsKey).c_str(), s.status().message().c_str());
    return defaults;
  }
  return s->Normalized();
}

Status SaveThresholds(db::Store* hw, const Thresholds& t) {
  return Upsert(hw, kThresholdsKey, t.Normalized().ToJson());
}

// An unknown theme or background is stored as its fallback, not refused.
Status SaveUISettings(db::Store* hw, const UISettings& s) {
  return Upsert(hw, kUISettingsKey, s.Normalized().ToJson());
}

}  // namespace acs::systemapi
