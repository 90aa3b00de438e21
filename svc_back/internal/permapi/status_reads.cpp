// Counts and short lists of passes, persons and cards for the system status dashboard.
#include "svc_back/internal/permapi/status_reads.h"

namespace acs::permapi {
namespace {

// ?1 is today, ?2 the end of the window.
const char* Condition(StatusPasses which) {
  // A blank date, NULL or empty, means an open end: a pass without dates is valid today, yet can
  // never be not started, expired or ending. date() yields NULL for text it cannot parse, so the
  // comparison is not true and the pass is left out.
  switch (which) {
    case StatusPasses::kValidToday:
      return "p.state = 'active' AND (p.valid_from IS NULL OR p.valid_from = '' OR "
             "date(p.valid_from) <= date(?1)) "
             "AND (p.valid_to IS NULL OR p.valid_to = '' OR date(p.valid_to) >= date(?1))";
    case StatusPasses::kNotStarted:
      return "p.state = 'active' AND p.valid_from IS NOT NULL AND p.valid_from <> '' "
             "AND date(p.valid_from) > date(?1)";
    case StatusPasses::kExpired:
      // The state is tested as well as the date, so a suspended pass that has ended counts as
      // suspended, not as expired.
      return "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND "
             "date(p.valid_to) < date(?1)";
    case StatusPasses::kSuspended: return "p.state = 'suspended'";
    case StatusPasses::kEndingToday:
      return "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND "
             "date(p.valid_to) = date(?1)";
    // The start is not tested here, unlike kEndingWithin. With today 2024-05-10 and until
    // 2024-05-17, a pass from 05-12 to 05-15 is both ending soon and not started, but not ending
    // within. One that started earlier and ends on 05-10 is ending within, but not ending soon.
    case StatusPasses::kEndingSoon:
      return "p.state = 'active' AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND "
             "date(p.valid_to) > date(?1) "
             "AND date(p.valid_to) <= date(?2)";
    case StatusPasses::kEndingWithin:
      return "p.state = 'active' AND (p.valid_from IS NULL OR p.valid_from = '' OR "
             "date(p.valid_from) <= date(?1)) "
             "AND p.valid_to IS NOT NULL AND p.valid_to <> '' AND date(p.valid_to) >= date(?1) "
             "AND date(p.valid_to) <= date(?2)";
  }
  // A value outside the enum gets a false condition, so its count is 0 and its list is empty.
  return "0";
}

// These texts name the alias h, so they fit only a query that joins persons under it. COALESCE
// sorts a missing name as an empty one, ahead of the others.
const char* Order(StatusPasses which) {
  switch (which) {
    case StatusPasses::kExpired: return "date(p.valid_to) DESC, COALESCE(h.display_name, '')";
    case StatusPasses::kEndingSoon:
    case StatusPasses::kEndingWithin: return "date(p.valid_to) ASC, COALESCE(h.display_name, '')";
    default: return "COALESCE(h.display_name, '')";
  }
}

// Both dates are bound to every statement (a statement names ?2 even when it does not use it).
std::string WithBothDates(const std::string& cond) { return "(" + cond + ") AND ?2 IS NOT NULL"; }

}  // namespace

Result<StatusPassCounts> CountStatusPasses(db::Store& db, const std::string& today,
                                           const std::string& until) {
  // The order here fixes the result columns: position i is read back as Int(i) below. A new kind
  // needs its place in this array, the loop bound and the reads changed together.
  const StatusPasses kinds[] = {StatusPasses::kValidToday,  StatusPasses::kNotStarted,
                                StatusPasses::kExpired,     StatusPasses::kSuspended,
                                StatusPasses::kEndingToday, StatusPasses::kEndingSoon};
  std::string sql = "SELECT ";
  // A condition evaluates to 1 or 0, so its SUM is the number of matching passes. SUM over no rows
  // is NULL, which COALESCE turns into 0. The kinds overlap: a started pass that ends today adds
  // to both valid_today and ending_today.
  for (size_t i = 0; i < 6; ++i)
    sql += std::string(i ? ", " : "") + "COALESCE(SUM(" + Condition(kinds[i]) + "), 0)";
  sql += " FROM passes p WHERE ?2 IS NOT NULL;";
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(sql, {today, until}));
  StatusPassCounts c;
  if (!row) return c;
  c.valid_today = row->Int(0);
  c.not_started = row->Int(1);
  c.expired = row->Int(2);
  c.suspended = row->Int(3);
  c.ending_today = row->Int(4);
  c.ending_soon = row->Int(5);
  return c;
}

Result<int64_t> CountStatusPasses(db::Store& db, StatusPasses which, const std::string& today,
                                  const std::string& until) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT COUNT(*) FROM passes p WHERE " +
                                                 WithBothDates(Condition(which)) + ";",
                                             {today, until}));
  return row ? row->Int(0) : 0;
}

Result<std::vector<StatusPassRow>> ListStatusPasses(db::Store& db, StatusPasses which,
                                                    const std::string& today,
                                                    const std::string& until, int limit) {
  std::vector<StatusPassRow> out;
  // The LEFT JOIN keeps a pass whose person row is missing. The columns follow the field order of
  // StatusPassRow, which the callback fills by position.
  std::string sql =
      "SELECT p.pass_id, p.person_id, COALESCE(h.display_name, ''), COALESCE(p.number, ''), "
      "COALESCE(p.valid_to, '') "
      "FROM passes p LEFT JOIN persons h ON h.person_id = p.person_id WHERE " +
      WithBothDates(Condition(which)) + " ORDER BY " + Order(which);
  std::vector<db::Value> args = {today, until};
  // The third value is bound only when the text names ?3, so placeholders and arguments stay equal
  // in number. A negative limit also means all.
  if (limit > 0) {
    sql += " LIMIT ?3";
    args.push_back(static_cast<int64_t>(limit));
  }
  ACS_RETURN_IF_ERROR(db.Query(sql + ";", args, [&](const db::Row& r) {
    out.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4)});
    return Status::Ok();
  }));
  return out;
}

Result<StatusPersonCounts> CountStatusPersons(db::Store& db, const std::string& today) {
  StatusPersonCounts c;
  ACS_ASSIGN_OR_RETURN(
      auto people,
      db.QueryRow("SELECT COUNT(*), COALESCE(SUM(state = 'suspended'), 0) FROM persons;"));
  if (people) {
    c.persons = people->Int(0);
    c.blocked = people->Int(1);
  }
  // DISTINCT counts a person with two valid passes once. This condition names only ?1, so today
  // alone is bound. The person's own state is not consulted.
  ACS_ASSIGN_OR_RETURN(
      auto access,
      db.QueryRow(std::string("SELECT COUNT(DISTINCT p.person_id) FROM passes p WHERE ") +
                      Condition(StatusPasses::kValidToday) + ";",
                  {today}));
  if (access) c.with_access = access->Int(0);
  // The card counts may overlap: an active card without an owner whose end has passed is both free
  // and overdue.
  ACS_ASSIGN_OR_RETURN(
      auto cards,
      db.QueryRow(
          "SELECT COUNT(*), COALESCE(SUM(state = 'active' AND person_id IS NULL), 0), "
          "COALESCE(SUM(state = 'active' AND valid_to IS NOT NULL AND valid_to <> '' "
          "AND date(valid_to) < date(?1)), 0), COALESCE(SUM(state IN ('blocked', 'lost')), 0) "
          "FROM identifiers WHERE type = 'card';",
          {today}));
  if (cards) {
    c.cards = cards->Int(0);
    c.free_cards = cards->Int(1);
    c.overdue_cards = cards->Int(2);
    c.blocked_or_lost_cards = cards->Int(3);
  }
  return c;
}

Result<std::vector<std::pair<int64_t, std::string>>> ListSuspendedPersons(db::Store& db) {
  std::vector<std::pair<int64_t, std::string>> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT person_id, display_name FROM persons WHERE state = 'suspended' ORDER BY "
               "display_name;",
               {}, [&](const db::Row& r) {
                 out.emplace_back(r.Int(0), r.Text(1));
                 return Status::Ok();
               }));
  return out;
}

Result<std::vector<StatusCardRow>> ListStatusCards(db::Store& db, bool overdue,
                                                   const std::string& today) {
  std::vector<StatusCardRow> out;
  // Both conditions repeat those of the card counts in CountStatusPersons; change them together,
  // or a list stops matching its number. The second needs no date and names ?1 only because today
  // is bound either way.
  const std::string cond = overdue ? "state = 'active' AND valid_to IS NOT NULL AND valid_to <> '' "
                                     "AND date(valid_to) < date(?1)"
                                   : "state IN ('blocked', 'lost') AND ?1 IS NOT NULL";
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT identifier_id, COALESCE(code, ''), COALESCE(person_id, 0), "
               "COALESCE(valid_to, ''), state "
               "FROM identifiers WHERE type = 'card' AND " +
                   cond + " ORDER BY code;",
               {today}, [&](const db::Row& r) {
                 out.push_back({r.Int(0), r.Text(1), r.Int(2), r.Text(3), r.Text(4)});
                 return Status::Ok();
               }));
  return out;
}

}  // namespace acs::permapi
