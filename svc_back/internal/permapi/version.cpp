// The permission version, the versioned mutations and the shared value rules.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

// The versioned updates and deletes below return this when no row matched, and IsNotFound lets a
// caller tell it from a database error by its code.
Status ErrNotFound() { return NotFoundError("not found"); }
bool IsNotFound(const Status& st) { return st.code() == StatusCode::kNotFound; }
Status ErrEscortFlagsConflict() {
  return InvalidArgumentError(std::string(kEscortFlagsConflictMessage));
}

namespace {

Result<int64_t> ParseVersion(const std::string& v) { return text::ParseInt64(v); }

}  // namespace

// This read can write: on a store without a version row it first creates one with the value 1, so
// it needs a writable database.
Result<int64_t> CurrentPermVersion(db::Store& db) {
  // Two first readers at once must both succeed: the insert is one that never conflicts.
  ACS_RETURN_IF_ERROR(
      db.Exec("INSERT OR IGNORE INTO perm_meta (key, value) VALUES ('version', '1');"));
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow("SELECT value FROM perm_meta WHERE key='version';"));
  if (!row) return int64_t{1};
  return ParseVersion(row->Text(0));
}

// Must run in the transaction that changes the data, so that the new version and the change become
// visible together. A stored value that is not a number is returned as an error, which lets the
// caller's transaction fail.
Status BumpPermVersionTx(db::Tx& tx) {
  ACS_ASSIGN_OR_RETURN(auto row, tx.QueryRow("SELECT value FROM perm_meta WHERE key='version';"));
  // A missing row counts as version 1, the value CurrentPermVersion reports for it, so the first
  // raise has to store 2.
  if (!row) return tx.Exec("INSERT INTO perm_meta (key, value) VALUES ('version', '2');");
  ACS_ASSIGN_OR_RETURN(int64_t v, ParseVersion(row->Text(0)));
  return tx.Exec("UPDATE perm_meta SET value=? WHERE key='version';", {std::to_string(v + 1)});
}

// For changes made outside this store; without a store there is nothing to raise and the call
// succeeds.
Status BumpPermVersion(db::Store* db) {
  if (db == nullptr) return Status::Ok();
  return db->WithTx([](db::Tx& tx) { return BumpPermVersionTx(tx); });
}

// Raises the version only if the statement changed rows. Zero rows is a success with the result 0
// here, unlike in ExecVersionedDelete and ExecVersionedUpdate, which report it as not found.
Result<int64_t> ExecPermMutation(db::Store& db, std::string_view sql,
                                 const std::vector<db::Value>& args) {
  int64_t changed = 0;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(changed, tx.ExecChanges(sql, args));
    if (changed > 0) return BumpPermVersionTx(tx);
    return Status::Ok();
  }));
  return changed;
}

Status ExecVersionedDeleteTx(db::Tx& tx, std::string_view sql, int64_t id) {
  ACS_ASSIGN_OR_RETURN(int64_t n, tx.ExecChanges(sql, {id}));
  // Checked before the version is touched, so deleting an unknown id does not count as a change.
  if (n == 0) return ErrNotFound();
  return BumpPermVersionTx(tx);
}

Status ExecVersionedDelete(db::Store& db, std::string_view sql, int64_t id) {
  return db.WithTx([&](db::Tx& tx) { return ExecVersionedDeleteTx(tx, sql, id); });
}

// Builds one UPDATE from the fragments. With {"name=?", "A"} and id 7 the text is "SET name=?,
// updated_at=datetime('now') WHERE <key>=?;" with "A" and 7 bound. The table, key and fragments
// enter the SQL as they are, so they must come from code and not from input.
Status ExecVersionedUpdateTx(db::Tx& tx, std::string_view table, std::string_view key, int64_t id,
                             std::vector<PermSet> sets) {
  // Added even to an empty list, so the statement stays valid SQL, and such a call still raises
  // the version if the row exists.
  sets.push_back({"updated_at=datetime('now')", nullptr});
  std::vector<db::Value> args;
  std::string sql = "UPDATE " + std::string(table) + " SET ";
  for (size_t i = 0; i < sets.size(); ++i) {
    if (i) sql += ", ";
    sql += sets[i].sql;
    // One argument is bound per fragment with a mark, so a fragment may hold at most one '?'. The
    // argument of a fragment without a mark is ignored, as with updated_at above.
    if (sets[i].sql.find('?') != std::string::npos) args.push_back(sets[i].arg);
  }
  sql += " WHERE " + std::string(key) + "=?;";
  // The id goes last because its mark is the last one in the text.
  args.push_back(id);
  ACS_ASSIGN_OR_RETURN(int64_t n, tx.ExecChanges(sql, args));
  if (n == 0) return ErrNotFound();
  return BumpPermVersionTx(tx);
}

Status ExecVersionedUpdate(db::Store& db, std::string_view table, std::string_view key, int64_t id,
                           std::vector<PermSet> sets) {
  return db.WithTx([&](db::Tx& tx) { return ExecVersionedUpdateTx(tx, table, key, id, sets); });
}

// ---- value rules ----

std::vector<std::string> UniqueTrimmedStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    std::string t = text::TrimSpace(s);
    // The first occurrence decides the position: {" a", "b", "a", ""} gives {"a", "b"}.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in) {
  std::vector<std::string> out = UniqueTrimmedStrings(in);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> NormalizedInt64Set(const std::vector<int64_t>& in) {
  // The ordered set sorts and removes duplicates at once, and ids below 1 are dropped: {5, -1, 3,
  // 5} gives {3, 5}.
  std::set<int64_t> s;
  for (int64_t v : in) {
    if (v > 0) s.insert(v);
  }
  return {s.begin(), s.end()};
}

db::Value NullIfBlank(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  std::string t = text::TrimSpace(*s);
  if (t.empty()) return nullptr;
  return t;
}

std::string MarshalJSONObject(const std::optional<Json>& v) {
  if (!v || !v->is_object()) return "{}";
  // Sorted keys give equal objects the same text, whatever order their keys arrived in.
  return json::Write(*v, {.sort_keys = true});
}

std::string MarshalStringArray(const std::vector<std::string>& v) { return json::Write(Json(v)); }

Json ParseJSONObject(std::string_view text) {
  auto j = json::Parse(text);
  // Text that does not parse, or is not an object, reads as an empty object, so callers get no
  // error and can look up keys directly.
  if (!j.ok() || !j->is_object()) return Json::object();
  return *j;
}

std::string RequestCommentFromProps(const Json& props) {
  if (!props.is_object()) return "";
  auto it = props.find("requestComment");
  if (it == props.end() || !it->is_string()) return "";
  return text::TrimSpace(it->get<std::string>());
}

Status ValidateQuotaFields(std::optional<int64_t> quota, std::optional<int64_t> remaining) {
  if (quota && *quota < 0) return InvalidArgumentError("quota must be >= 0");
  if (remaining && *remaining < 0) return InvalidArgumentError("remainingUses must be >= 0");
  // The two are compared only when both are given; a remaining count without a quota just has to
  // be non-negative. Equal values pass, so 5 of 5 is valid.
  if (quota && remaining && *remaining > *quota)
    return InvalidArgumentError("remainingUses cannot exceed quota");
  return Status::Ok();
}

namespace {

bool ValidCalendarDate(std::string_view s) {
  // The length test has to come first, as the fixed positions are indexed right after it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // from_chars stops quietly at the first character that is not a digit, so "1x" would read as 1
  // without this loop.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int y = 0, m = 0, d = 0;
  std::from_chars(s.data(), s.data() + 4, y);
  std::from_chars(s.data() + 5, s.data() + 7, m);
  std::from_chars(s.data() + 8, s.data() + 10, d);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[m - 1];
  // Years divisible by 100 are leap years only when 400 divides them too: 2000 has a February 29,
  // 1900 does not.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

}  // namespace

Status ValidateDateField(std::string_view field, const std::optional<std::string>& value) {
  if (!value) return Status::Ok();
  std::string t = text::TrimSpace(*value);
  // Blank is accepted like an absent value, so a caller that stores the field has to treat blank
  // as "no date" itself.
  if (t.empty() || ValidCalendarDate(t)) return Status::Ok();
  return InvalidArgumentError("invalid " + std::string(field) + " " + text::Quote(t) +
                              ": expected YYYY-MM-DD");
}

// Days since 1970-01-01 of a "YYYY-MM-DD" text, or nullopt.
std::optional<int64_t> DateDayNumber(const std::string& s) {
  if (!ValidCalendarDate(s)) return std::nullopt;
  int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)), d = std::stoi(s.substr(8, 2));
  // Days from civil (proleptic Gregorian).
  y -= m <= 2;
  // The count runs in 400-year blocks of 146097 days, with years that begin in March so that a
  // leap day falls at the end. For 2027-03-01 the block is 5, the year in it 27 and the day of the
  // year 0, so doe is 9861 and the result 5*146097 + 9861 - 719468 = 20878.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DateDayNumber: 20878 becomes 740346, which is block 5 and day 9861, then year 27,
// day 0, and so "2027-03-01".
std::string DateFromDayNumber(int64_t z) {
  z += 719468;
  // Integer division rounds towards zero, so negative values are shifted first to land in the
  // block below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  // January and February close the March-based year, so they belong to the next calendar year.
  y += m <= 2;
  return Sprintf("%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                 static_cast<long long>(d));
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so requests running at once do not share the static
  // buffer of localtime.
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Tags must be compared through this key on both sides; " Lobby " and "lobby" give the same one.
std::string TagMatchKey(std::string_view tag) { return text::CaseFold(text::TrimSpace(tag)); }

}  // namespace acs::permapi
