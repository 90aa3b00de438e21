// The passes and persons domains, and the local calendar dates they count by.
#include <cstdio>
#include <ctime>
#include <set>

#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/permapi/status_reads.h"
#include "svc_back/internal/systemapi/dates.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {

// Builds the passes and persons domains from counts and row lists read through perm_db, and
// supplies the local date helpers they count by. Dates travel as YYYY-MM-DD text: a builder turns
// the current instant into local dates, hands them to the queries, and turns returned dates into
// display text or day differences. Object rows are read only when their count is above zero. A
// failed perm_db read replaces the whole domain with a one-probe gray fallback, while a failed
// occupancy read grays only its own probe. Local time conversions share one mutex.
Mutex& LocalTimeMutex() {
  static Mutex mu;
  return mu;
}

// Lets mktime carry day overflow into month and year: 2024-01-30 plus 3 becomes day 33 of January,
// which comes out as 2024-02-02.
std::string LocalDate(std::chrono::system_clock::time_point tp, int add_days) {
  MutexLock lock(LocalTimeMutex());
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Calendar arithmetic at noon, so a daylight-saving change never moves the date.
  tm.tm_mday += add_days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // The flag filled in by localtime_r describes the starting day; -1 makes mktime work it out for
  // the target day.
  tm.tm_isdst = -1;
  // Called for its side effect of normalizing tm; the returned instant is not needed.
  std::mktime(&tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Accepts only a real calendar date in exact YYYY-MM-DD form, so callers also use it as a validity
// test before cutting the text by position.
std::optional<int64_t> CivilDays(const std::string& date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return std::nullopt;
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  // sscanf skips blanks before a number, so "2024- 1-05" gets past it; checking each digit
  // position rejects such text.
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  // February is given 29 days here, and the leap test below then refuses the 29th in common years.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  // Days since 1970-01-01 of the proleptic Gregorian calendar.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for a negative year, which January and
  // February of year 0000 produce.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March, so a leap day falls at its end: 1 March gives 0, 1
  // January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 era is 4, yoe 369 and doe 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Positive when b is later: 2024-02-28 to 2024-03-01 is 2. An unreadable date gives 0, the same as
// two equal dates.
int64_t DaysBetweenDates(const std::string& a, const std::string& b) {
  auto da = CivilDays(a), db = CivilDays(b);
  if (!da || !db) return 0;
  return *db - *da;
}

// Turns 2024-03-05 into 05.03.2024 and hands back unreadable text unchanged.
std::string DisplayDate(const std::string& date) {
  if (!CivilDays(date)) return date;
  return date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4);
}

namespace {

// Without a positive id the link names only the tool; the empty kind and zero id are then left out
// of the JSON.
ActionLink PersonLink(int64_t person_id) {
  if (person_id <= 0) return {"granted", "", 0, ""};
  return {"granted", "person", person_id, ""};
}

std::string PersonLabel(const std::string& name, int64_t id) {
  return name.empty() ? "Персона #" + std::to_string(id) : name;
}

// The given severity applies only to a count above zero, so purely informative counts pass "ok".
Probe Counted(const char* id, std::string label, int64_t n, const char* sev) {
  Probe p;
  p.probe_id = id;
  p.label = std::move(label);
  p.value = std::to_string(n);
  p.severity = n > 0 ? sev : "ok";
  return p;
}

}  // namespace

Domain BuildPassesDomain(const ProbeDeps& d) {
  const Domain fallback =
      FinishDomain("passes", "Пропуска", "", {GrayProbe("passes.active", "Активные")});
  if (!d.perm_db) return fallback;
  db::Store& s = *d.perm_db;
  const int64_t soon_days = d.thr().pass_expiring_soon_days;
  const std::string today = LocalDate(d.now, 0);
  // Both bounds come from the same d.now, so they cannot straddle midnight between two clock
  // reads.
  const std::string soon = LocalDate(d.now, static_cast<int>(soon_days));
  auto counts = permapi::CountStatusPasses(s, today, soon);
  if (!counts.ok()) return fallback;
  std::vector<Probe> items;
  items.push_back(Counted("passes.active", "Активные", counts->valid_today, "ok"));
  items.push_back(Counted("passes.notStarted", "Не наступил", counts->not_started, "ok"));
  using permapi::StatusPasses;
  struct Listed {
    StatusPasses which;
    int64_t n;
    const char* id;
    std::string label;
    const char* sev;
  };
  // Table order is the order of the probes in the reply.
  const Listed listed[] = {
      {StatusPasses::kExpired, counts->expired, "passes.expired", "Истек срок", "amber"},
      {StatusPasses::kSuspended, counts->suspended, "passes.suspended", "Приостановлено", "amber"},
      {StatusPasses::kEndingToday, counts->ending_today, "passes.expiringToday", "Истекает сегодня",
       "red"},
      {StatusPasses::kEndingSoon, counts->ending_soon, "passes.expiringSoon",
       "Истекает < " + std::to_string(soon_days) + " дн", "amber"},
  };
  for (const Listed& l : listed) {
    Probe p = Counted(l.id, l.label, l.n, l.sev);
    if (l.which == StatusPasses::kEndingSoon)
      p.threshold = "< " + std::to_string(soon_days) + " дн.";
    if (l.n > 0) {
      auto rows = permapi::ListStatusPasses(s, l.which, today, soon);
      // Probes already collected are dropped too, so the domain never shows a partial set.
      if (!rows.ok()) return fallback;
      for (const permapi::StatusPassRow& r : *rows) {
        std::string value;
        if (l.which == StatusPasses::kExpired) value = "истёк " + DisplayDate(r.valid_to);
        if (l.which == StatusPasses::kEndingToday) value = "сегодня";
        if (l.which == StatusPasses::kEndingSoon)
          value = std::to_string(DaysBetweenDates(today, r.valid_to)) + " дн";
        // Suspended passes keep an empty value, which the JSON omits.
        p.objects.push_back(
            {r.pass_id, PersonLabel(r.person_name, r.person_id), value, PersonLink(r.person_id)});
      }
      CutObjectsView(p);
    }
    items.push_back(p);
  }
  return FinishDomain("passes", "Пропуска", "Активных: " + std::to_string(counts->valid_today),
                      std::move(items));
}

Domain BuildPersonsDomain(const ProbeDeps& d) {
  const Domain fallback =
      FinishDomain("persons", "Персоны / карты", "", {GrayProbe("persons.total", "Всего")});
  if (!d.perm_db) return fallback;
  db::Store& s = *d.perm_db;
  const std::string today = LocalDate(d.now, 0);
  auto c = permapi::CountStatusPersons(s, today);
  if (!c.ok()) return fallback;
  // Stays empty when occupancy cannot be read, which keeps "unknown" (gray) apart from a real
  // zero.
  std::optional<int64_t> on_territory;
  if (d.access_runtime != nullptr) {
    auto occ = d.access_runtime->ListOccupancy("");
    if (occ.ok()) {
      // A person listed in several occupancy entries is counted once.
      std::set<int64_t> persons;
      for (const auto& o : *occ) persons.insert(o.person_id);
      on_territory = static_cast<int64_t>(persons.size());
    }
  }
  std::vector<Probe> items;
  items.push_back(Counted("persons.total", "Всего", c->persons, "ok"));
  items.push_back(Counted("persons.withAccess", "С доступом", c->with_access, "ok"));
  Probe blocked = Counted("persons.blocked", "Заблокировано", c->blocked, "amber");
  if (c->blocked > 0) {
    auto rows = permapi::ListSuspendedPersons(s);
    if (!rows.ok()) return fallback;
    for (const auto& [id, name] : *rows)
      blocked.objects.push_back({id, PersonLabel(name, id), "", PersonLink(id)});
    CutObjectsView(blocked);
  }
  items.push_back(blocked);
  if (on_territory) {
    items.push_back(Counted("persons.onTerritory", "На территории", *on_territory, "ok"));
  } else {
    items.push_back(GrayProbe("persons.onTerritory", "На территории"));
  }
  items.push_back(Counted("cards.total", "Всего карт", c->cards, "ok"));
  items.push_back(Counted("cards.free", "Свободно карт", c->free_cards, "ok"));
  // Fills the probe's objects from the card rows and cuts them; false means the read failed and
  // the caller must return the fallback.
  auto cards = [&](Probe& p, bool overdue) -> bool {
    auto rows = permapi::ListStatusCards(s, overdue, today);
    if (!rows.ok()) return false;
    for (const permapi::StatusCardRow& r : *rows) {
      std::string value = overdue ? "истекла " + DisplayDate(r.valid_to)
                                  : (r.state == "lost" ? "Утеряно" : "Приостановлено");
      p.objects.push_back({r.id, r.code, value, PersonLink(r.person_id)});
    }
    CutObjectsView(p);
    return true;
  };
  Probe overdue = Counted("cards.overdue", "Просрочено карт", c->overdue_cards, "amber");
  // The count is tested first, so no card query runs for an empty category.
  if (c->overdue_cards > 0 && !cards(overdue, true)) return fallback;
  items.push_back(overdue);
  Probe lost =
      Counted("cards.blockedLost", "Заблокировано / потеряно", c->blocked_or_lost_cards, "amber");
  if (c->blocked_or_lost_cards > 0 && !cards(lost, false)) return fallback;
  items.push_back(lost);
  return FinishDomain(
      "persons", "Персоны / карты",
      "Персоны: " + std::to_string(c->persons) + " · Карты: " + std::to_string(c->cards),
      std::move(items));
}

}  // namespace acs::systemapi
