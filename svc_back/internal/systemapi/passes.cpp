// The passes and persons domains, and the local calendar dates they count by.
#include <cstdio>
#include <ctime>
#include <set>

#include "svc_back/internal/accessruntime/store.h"
#include "svc_back/internal/systemapi/dates.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {

std::mutex& LocalTimeMutex() {
  static std::mutex mu;
  return mu;
}

std::string LocalDate(std::chrono::system_clock::time_point tp, int add_days) {
  std::lock_guard lock(LocalTimeMutex());
  const std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Calendar arithmetic at noon, so a daylight-saving change never moves the date.
  tm.tm_mday += add_days;
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::optional<int64_t> CivilDays(const std::string& date) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return std::nullopt;
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  for (size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (date[i] < '0' || date[i] > '9') return std::nullopt;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  // Days since 1970-01-01 of the proleptic Gregorian calendar.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int64_t DaysBetweenDates(const std::string& a, const std::string& b) {
  auto da = CivilDays(a), db = CivilDays(b);
  if (!da || !db) return 0;
  return *db - *da;
}

std::string DisplayDate(const std::string& date) {
  if (!CivilDays(date)) return date;
  return date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4);
}

namespace {

ActionLink PersonLink(int64_t person_id) {
  if (person_id <= 0) return {"granted", "", 0, ""};
  return {"granted", "person", person_id, ""};
}

std::string PersonLabel(const std::string& name, int64_t id) {
  return name.empty() ? "Персона #" + std::to_string(id) : name;
}

Result<int64_t> Count(db::Store& s, const std::string& sql, const std::vector<db::Value>& args) {
  auto row = s.QueryRow(sql, args);
  if (!row.ok()) return row.status();
  return *row ? (*row)->Int(0) : 0;
}

Probe Counted(const char* id, std::string label, int64_t n, const char* sev) {
  Probe p;
  p.probe_id = id;
  p.label = std::move(label);
  p.value = std::to_string(n);
  p.severity = n > 0 ? sev : "ok";
  return p;
}

// The conditions of the pass counts; ?1 is today, ?2 the end of the "soon" window. Constants of
// this file only: no outside text is ever put into the SQL.
constexpr const char* kValidToday =
    "p.state = 'active' AND (p.valid_from IS NULL OR p.valid_from = '' OR date(p.valid_from) <= date(?1)) "
    "AND (p.valid_to IS NULL OR p.valid_to = '' OR date(p.valid_to) >= date(?1))";
constexpr const char* kNotStarted =
    "p.state = 'active' AND p.valid_from IS NOT NULL AND p.valid_from <> '' AND date(p.valid_from) > date(?1)";
constexpr const char* kExpired =
    "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND date(p.valid_to) < date(?1)";
constexpr const char* kSuspended = "p.state = 'suspended' AND ?1 IS NOT NULL";
constexpr const char* kEndingToday =
    "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND date(p.valid_to) = date(?1)";
constexpr const char* kEndingSoon =
    "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND date(p.valid_to) > date(?1) "
    "AND date(p.valid_to) <= date(?2)";

struct PassRow {
  int64_t pass_id = 0, person_id = 0;
  std::string person_name, number, valid_to;
};

Result<std::vector<PassRow>> PassList(db::Store& s, const char* cond, const char* order,
                                      const std::vector<db::Value>& args) {
  std::vector<PassRow> out;
  ACS_RETURN_IF_ERROR(s.Query(std::string("SELECT p.pass_id, p.person_id, COALESCE(h.display_name, ''), "
                                          "COALESCE(p.number, ''), COALESCE(p.valid_to, '') FROM passes p "
                                          "LEFT JOIN persons h ON h.person_id = p.person_id WHERE ") +
                                  cond + " ORDER BY " + order + ";",
                              args, [&](const db::Row& r) {
                                out.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4)});
                                return Status::Ok();
                              }));
  return out;
}

}  // namespace

Domain BuildPassesDomain(const ProbeDeps& d) {
  const Domain fallback = FinishDomain("passes", "Пропуска", "", {GrayProbe("passes.active", "Активные")});
  if (!d.perm_db) return fallback;
  db::Store& s = *d.perm_db;
  const int64_t soon_days = d.thr().pass_expiring_soon_days;
  const std::string today = LocalDate(d.now, 0);
  const std::string soon = LocalDate(d.now, static_cast<int>(soon_days));
  const std::vector<db::Value> args = {today, soon};
  const char* conds[] = {kValidToday, kNotStarted, kExpired, kSuspended, kEndingToday, kEndingSoon};
  // The six counts in one pass over the table.
  std::string sql = "SELECT ";
  for (int i = 0; i < 6; ++i) sql += std::string(i ? ", " : "") + "COALESCE(SUM(" + conds[i] + "), 0)";
  auto counts = s.QueryRow(sql + " FROM passes p;", args);
  if (!counts.ok() || !*counts) return fallback;
  int64_t n[6];
  for (int i = 0; i < 6; ++i) n[i] = (*counts)->Int(static_cast<size_t>(i));
  std::vector<Probe> items;
  items.push_back(Counted("passes.active", "Активные", n[0], "ok"));
  items.push_back(Counted("passes.notStarted", "Не наступил", n[1], "ok"));
  struct Listed {
    int index;
    const char* id;
    std::string label;
    const char* sev;
    const char* order;
  };
  const Listed listed[] = {
      {2, "passes.expired", "Истек срок", "amber", "date(p.valid_to) DESC, h.display_name"},
      {3, "passes.suspended", "Приостановлено", "amber", "h.display_name"},
      {4, "passes.expiringToday", "Истекает сегодня", "red", "h.display_name"},
      {5, "passes.expiringSoon", "Истекает < " + std::to_string(soon_days) + " дн", "amber",
       "date(p.valid_to) ASC, h.display_name"},
  };
  for (const Listed& l : listed) {
    Probe p = Counted(l.id, l.label, n[l.index], l.sev);
    if (l.index == 5) p.threshold = "< " + std::to_string(soon_days) + " дн.";
    if (n[l.index] > 0) {
      auto rows = PassList(s, (std::string(conds[l.index]) + " AND ?2 IS NOT NULL").c_str(), l.order, args);
      if (!rows.ok()) return fallback;
      for (const PassRow& r : *rows) {
        std::string value;
        if (l.index == 2) value = "истёк " + DisplayDate(r.valid_to);
        if (l.index == 4) value = "сегодня";
        if (l.index == 5) value = std::to_string(DaysBetweenDates(today, r.valid_to)) + " дн";
        p.objects.push_back({r.pass_id, PersonLabel(r.person_name, r.person_id), value, PersonLink(r.person_id)});
      }
      CutObjectsView(p);
    }
    items.push_back(p);
  }
  return FinishDomain("passes", "Пропуска", "Активных: " + std::to_string(n[0]), std::move(items));
}

Domain BuildPersonsDomain(const ProbeDeps& d) {
  const Domain fallback = FinishDomain("persons", "Персоны / карты", "", {GrayProbe("persons.total", "Всего")});
  if (!d.perm_db) return fallback;
  db::Store& s = *d.perm_db;
  const std::string today = LocalDate(d.now, 0);
  const std::vector<db::Value> args = {today};
  // persons, with access, blocked, cards, free, overdue, blocked or lost: three passes over the tables.
  int64_t n[7];
  auto people = s.QueryRow("SELECT COUNT(*), COALESCE(SUM(state = 'suspended'), 0) FROM persons WHERE ?1 IS NOT NULL;",
                           args);
  auto with_access = Count(s, std::string("SELECT COUNT(DISTINCT p.person_id) FROM passes p WHERE ") + kValidToday + ";",
                           args);
  auto card_counts = s.QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(state = 'active' AND person_id IS NULL), 0), "
      "COALESCE(SUM(state = 'active' AND valid_to IS NOT NULL AND valid_to <> '' AND date(valid_to) < date(?1)), 0), "
      "COALESCE(SUM(state IN ('blocked', 'lost')), 0) FROM identifiers WHERE type = 'card';",
      args);
  if (!people.ok() || !*people || !with_access.ok() || !card_counts.ok() || !*card_counts) return fallback;
  n[0] = (*people)->Int(0);
  n[1] = *with_access;
  n[2] = (*people)->Int(1);
  for (int i = 0; i < 4; ++i) n[3 + i] = (*card_counts)->Int(static_cast<size_t>(i));
  std::optional<int64_t> on_territory;
  if (d.access_runtime != nullptr) {
    auto occ = d.access_runtime->ListOccupancy("");
    if (occ.ok()) {
      std::set<int64_t> persons;
      for (const auto& o : *occ) persons.insert(o.person_id);
      on_territory = static_cast<int64_t>(persons.size());
    }
  }
  std::vector<Probe> items;
  items.push_back(Counted("persons.total", "Всего", n[0], "ok"));
  items.push_back(Counted("persons.withAccess", "С доступом", n[1], "ok"));
  Probe blocked = Counted("persons.blocked", "Заблокировано", n[2], "amber");
  if (n[2] > 0) {
    Status st = s.Query("SELECT person_id, display_name FROM persons WHERE state = 'suspended' ORDER BY display_name;",
                        {}, [&](const db::Row& r) {
                          blocked.objects.push_back({r.Int(0), PersonLabel(r.Text(1), r.Int(0)), "", PersonLink(r.Int(0))});
                          return Status::Ok();
                        });
    if (!st.ok()) return fallback;
    CutObjectsView(blocked);
  }
  items.push_back(blocked);
  if (on_territory) {
    items.push_back(Counted("persons.onTerritory", "На территории", *on_territory, "ok"));
  } else {
    items.push_back(GrayProbe("persons.onTerritory", "На территории"));
  }
  items.push_back(Counted("cards.total", "Всего карт", n[3], "ok"));
  items.push_back(Counted("cards.free", "Свободно карт", n[4], "ok"));
  auto cards = [&](Probe& p, const char* cond, const std::vector<db::Value>& a, bool overdue) -> Status {
    ACS_RETURN_IF_ERROR(s.Query(std::string("SELECT identifier_id, COALESCE(code, ''), COALESCE(person_id, 0), "
                                            "COALESCE(valid_to, ''), state FROM identifiers WHERE type = 'card' AND ") +
                                    cond + " ORDER BY code;",
                                a, [&](const db::Row& r) {
                                  std::string value = overdue ? "истекла " + DisplayDate(r.Text(3))
                                                              : (r.Text(4) == "lost" ? "Утеряно" : "Приостановлено");
                                  p.objects.push_back({r.Int(0), r.Text(1), value, PersonLink(r.Int(2))});
                                  return Status::Ok();
                                }));
    CutObjectsView(p);
    return Status::Ok();
  };
  Probe overdue = Counted("cards.overdue", "Просрочено карт", n[5], "amber");
  if (n[5] > 0 &&
      !cards(overdue, "state = 'active' AND valid_to IS NOT NULL AND valid_to <> '' AND date(valid_to) < date(?1)",
             args, true)
           .ok()) {
    return fallback;
  }
  items.push_back(overdue);
  Probe lost = Counted("cards.blockedLost", "Заблокировано / потеряно", n[6], "amber");
  if (n[6] > 0 && !cards(lost, "state IN ('blocked', 'lost')", {}, false).ok()) return fallback;
  items.push_back(lost);
  return FinishDomain("persons", "Персоны / карты",
                      "Персоны: " + std::to_string(n[0]) + " · Карты: " + std::to_string(n[3]), std::move(items));
}

}  // namespace acs::systemapi
