// The expiring-passes and access-denials reports.
#include <ctime>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/status_reads.h"
#include "svc_back/internal/permapi/status_reads.h"
#include "svc_back/internal/systemapi/dates.h"
#include "svc_back/internal/systemapi/reports.h"
#include "svc_back/internal/systemapi/server.h"

namespace acs::systemapi {
namespace {

// Unix milliseconds of local midnight at the start of a YYYY-MM-DD date.
std::optional<int64_t> LocalMidnightMs(const std::string& date) {
  // Also guards the std::stoi calls below, which would throw on text without digits.
  if (!CivilDays(date)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(date.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(date.substr(8, 2));
  // Lets mktime decide whether daylight-saving time applies at that midnight.
  tm.tm_isdst = -1;
  MutexLock lock(LocalTimeMutex());
  const std::time_t t = std::mktime(&tm);
  return static_cast<int64_t>(t) * 1000;
}

int64_t UnixMs(std::chrono::system_clock::time_point tp) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

}  // namespace

// Selects by local dates and reports the same window in milliseconds. Either store error is
// returned to the caller, so there is no partial report.
Result<PassesExpiring> BuildPassesExpiring(db::Store& perm, int days,
                                           std::chrono::system_clock::time_point now) {
  PassesExpiring out;
  const std::string from = LocalDate(now, 0), to = LocalDate(now, days);
  out.days = days;
  out.from_ms = LocalMidnightMs(from).value_or(0);
  // Midnight after the last day, so the window covers that day in full: from 2024-03-01 with 7
  // days, the last date is 2024-03-08 and to_ms is the start of 2024-03-09.
  out.to_ms = LocalMidnightMs(LocalDate(now, days + 1)).value_or(0);
  // The total comes from its own count query and does not depend on how many rows are listed
  // below.
  ACS_ASSIGN_OR_RETURN(
      out.total, permapi::CountStatusPasses(perm, permapi::StatusPasses::kEndingWithin, from, to));
  ACS_ASSIGN_OR_RETURN(auto rows, permapi::ListStatusPasses(
                                      perm, permapi::StatusPasses::kEndingWithin, from, to, 5));
  for (const permapi::StatusPassRow& r : rows) {
    PassExpiringItem it;
    it.pass_id = r.pass_id;
    it.person_id = r.person_id;
    it.person_name =
        r.person_name.empty() ? "Персона #" + std::to_string(it.person_id) : r.person_name;
    // Calendar days, not hours: a pass ending tomorrow has one day left across a change of
    // daylight-saving time.
    if (auto until = LocalMidnightMs(r.valid_to)) {
      it.valid_until_ms = *until;
      // Set together with valid_until_ms: if valid_to is unreadable, both keep their defaults and
      // the pass is still listed.
      it.days_left = DaysBetweenDates(from, r.valid_to);
    }
    out.items.push_back(std::move(it));
  }
  return out;
}

json::Json ToJson(const PassesExpiring& p) {
  json::Json o = json::Json::object();
  o["days"] = p.days;
  o["fromMs"] = p.from_ms;
  o["toMs"] = p.to_ms;
  o["total"] = p.total;
  json::Json items = json::Json::array();
  for (const PassExpiringItem& it : p.items) {
    json::Json j = json::Json::object();
    j["personId"] = it.person_id;
    j["personName"] = it.person_name;
    j["passId"] = it.pass_id;
    j["validUntilMs"] = it.valid_until_ms;
    j["daysLeft"] = it.days_left;
    items.push_back(std::move(j));
  }
  o["items"] = std::move(items);
  return o;
}

// The journal is required and its errors are returned; perm only improves the names and may be
// null.
Result<AccessDenials> BuildAccessDenials(db::Store& journal, db::Store* perm,
                                         const std::string& period,
                                         std::chrono::system_clock::time_point now) {
  AccessDenials out;
  out.period = period;
  out.to_ms = UnixMs(now);
  // A rolling window back from now, not calendar days: "7d" gives 604800000 ms, and every other
  // period text gives 86400000 ms, one day.
  out.from_ms = out.to_ms - (period == "7d" ? 604800000LL : 86400000LL);
  ACS_ASSIGN_OR_RETURN(journalapi::DenialCounts counts,
                       journalapi::CountDenials(journal, out.from_ms, out.to_ms));
  out.total = counts.total;
  out.unknown_cards = counts.unknown_identifier;
  ACS_ASSIGN_OR_RETURN(auto groups,
                       journalapi::DenialsByPerson(journal, out.from_ms, out.to_ms, 5));
  for (const journalapi::DenialRefGroup& g : groups) {
    auto id = text::ParseInt64(g.ref_id);
    if (!id.ok()) continue;  // a reference that names no person id holds its place only
    // Starts with the journal's label as the name. Groups skipped above are not replaced, so
    // persons can be shorter than groups.
    out.persons.push_back({*id, g.label, g.count});
  }
  if (perm != nullptr) {
    for (AccessDenialPerson& p : out.persons) {
      auto row =
          perm->QueryRow("SELECT display_name FROM persons WHERE person_id = ?;", {p.person_id});
      // The stored name replaces the journal's label; a failed read, a missing row or an empty
      // name keeps the label, so a lookup cannot fail the report.
      if (row.ok() && *row && !(*row)->Text(0).empty()) p.person_name = (*row)->Text(0);
    }
  }
  // Runs last, so the numbered placeholder appears only when neither the person record nor the
  // journal gave a name.
  for (AccessDenialPerson& p : out.persons)
    if (p.person_name.empty()) p.person_name = "Персона #" + std::to_string(p.person_id);
  return out;
}

json::Json ToJson(const AccessDenials& a) {
  json::Json o = json::Json::object();
  o["period"] = a.period;
  o["fromMs"] = a.from_ms;
  o["toMs"] = a.to_ms;
  o["unknownCards"] = a.unknown_cards;
  o["total"] = a.total;
  // Stays an empty array when there were no denials, so the member is present in every report.
  json::Json persons = json::Json::array();
  for (const AccessDenialPerson& p : a.persons) {
    json::Json j = json::Json::object();
    j["personId"] = p.person_id;
    j["personName"] = p.person_name;
    j["count"] = p.count;
    persons.push_back(std::move(j));
  }
  o["persons"] = std::move(persons);
  return o;
}

}  // namespace acs::systemapi
