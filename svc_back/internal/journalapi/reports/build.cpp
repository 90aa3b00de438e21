// The presence report build: closed presence intervals of the journal → lines per person and day
// → CSV file in the reports directory, recorded on the saved report and journaled.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/csv_writer.h"
#include "svc_back/internal/journalapi/reports/reports.h"

namespace acs::journalapi::reports {

using json::Json;
namespace fs = std::filesystem;

namespace {

// Bound parameters per statement stay far below SQLite's limit.
constexpr size_t kChunk = 500;

// Floor rounds towards the past even for times before 1970, where a plain cast would round towards
// zero.
int64_t UnixMillis(TimePoint tp) {
  return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}
TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// Creates `dir` and each missing parent with permission bits 0750; a directory that exists keeps
// the bits it has.
Status MakePrivateDirs(const std::string& dir) {
  // Grows the path one component at a time, so that parents are made before their children: "/a/b"
  // visits "/", "/a" and "/a/b".
  fs::path so_far;
  for (const fs::path& part : fs::path(dir)) {
    so_far /= part;
    // The root is never created, and a trailing slash yields an empty last component that names
    // nothing new.
    if (part.empty() || part == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0750) == 0) {
      ::chmod(so_far.c_str(), 0750);  // the creation mask may have taken bits; never more than 0750
      continue;
    }
    // Saved at once, because the stat call below may overwrite errno.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // The name is taken but is not a usable directory, for instance a plain file. "Not a
    // directory" tells the operator more than "file exists".
    const int reason = err == EEXIST ? ENOTDIR : err;
    return InternalError("mkdir " + so_far.string() + ": " +
                         std::generic_category().message(reason));
  }
  return Status::Ok();
}

// Breaks a time down in the time zone of the process, which therefore decides where report days
// begin and end.
struct tm LocalTm(TimePoint tp) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

// Local midnight of year/month/day, each allowed out of range (normalised as calendar steps).
TimePoint LocalMidnight(int year, int mon, int mday) {
  struct tm t {};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  // A negative value makes mktime work out itself whether daylight saving applies on that date. A
  // fixed 0 or 1 could shift the midnight by an hour.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

std::string Format(const char* fmt, const struct tm& t) {
  char buf[64];
  // strftime returns 0 when the text does not fit the buffer, so the result is then an empty
  // string and never a cut one.
  size_t n = strftime(buf, sizeof buf, fmt, &t);
  return std::string(buf, n);
}

// Returns the ids sorted and without repeats, leaving the caller's list as it was.
std::vector<int64_t> Distinct(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out = ids;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs `fn` over the ids in chunks of kChunk.
Status ForChunks(const std::vector<int64_t>& ids,
                 const std::function<Status(const std::vector<int64_t>&)>& fn) {
  // With 1200 ids `fn` gets 500, 500 and 200 of them. With none it is not called at all, and the
  // first error ends the loop.
  for (size_t i = 0; i < ids.size(); i += kChunk) {
    std::vector<int64_t> part(ids.begin() + i, ids.begin() + std::min(ids.size(), i + kChunk));
    ACS_RETURN_IF_ERROR(fn(part));
  }
  return Status::Ok();
}

// Store and file failures are the server's, never the client's.
Status ServerError(const Status& st) {
  // HandleBuild answers 400 for kInvalidArgument, so a database error that carries this code has
  // to be recoded or it would be blamed on the request.
  return st.code() == StatusCode::kInvalidArgument ? InternalError(st.message()) : st;
}

}  // namespace

Json BuildResultToJson(const BuildResult& b) {
  // No ids means the build was not limited to certain persons, and this is written as null, not as
  // an empty array.
  Json ids = Json();
  if (!b.person_ids.empty()) {
    ids = Json::array();
    for (int64_t id : b.person_ids) ids.push_back(id);
  }
  return Json{{"fileName", b.file_name},
              {"fileSizeBytes", b.file_size_bytes},
              {"builtAt", b.built_at},
              {"zone", b.zone},
              {"periodKind", b.period_kind},
              {"fromMs", b.from_ms},
              {"toMs", b.to_ms},
              {"personIds", ids},
              {"rowCount", b.row_count},
              {"empty", b.empty}};
}

// Fills only what the body names. BuildReport takes the saved report's value for each member left
// unset, so "absent" and "given" must stay distinguishable in `out`.
Status OverridesFromJson(const Json& body, Overrides* out) {
  json::ObjectReader rd(body, json::kLenient);
  rd.OptStr("zone", &out->zone);
  rd.OptStr("periodKind", &out->period_kind);
  rd.OptInt("customFromMs", &out->custom_from_ms);
  rd.OptInt("customToMs", &out->custom_to_ms);
  Json ids;
  bool present = false;
  rd.Raw("personIds", &ids, &present);
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (present) {
    if (!ids.is_array())
      return InvalidArgumentError("json: cannot decode " + std::string(ids.type_name()) +
                                  " into field \"personIds\" of type []int64");
    std::vector<int64_t> list;
    for (const Json& e : ids) {
      if (!e.is_number_integer() && !e.is_number_unsigned())
        return InvalidArgumentError("json: cannot decode " + std::string(e.type_name()) +
                                    " into field \"personIds\" of type int64");
      list.push_back(e.get<int64_t>());
    }
    // An empty array is still an override: it replaces the saved ids with none, which lifts the
    // restriction to certain persons.
    out->person_ids = std::move(list);
  }
  return Status::Ok();
}

// Turns a period kind into a half-open range: the start belongs to the period, the end does not.
// All kinds except "custom" are counted from the local day of `now`, so the same saved report
// covers other days when it is built later.
Result<std::pair<TimePoint, TimePoint>> ResolveReportPeriod(const std::string& kind,
                                                            int64_t custom_from_ms,
                                                            int64_t custom_to_ms, TimePoint now) {
  const struct tm t = LocalTm(now);
  const int y = t.tm_year, m = t.tm_mon, d = t.tm_mday;
  // tm_wday counts from Sunday as 0. Monday gives (1 + 6) % 7 = 0, Wednesday (3 + 6) % 7 = 2 and
  // Sunday (0 + 6) % 7 = 6, so a Sunday still belongs to the week that began six days earlier.
  const int back = (t.tm_wday + 6) % 7;  // days since Monday
  // The end is the next calendar midnight and not the start plus 24 hours, since a day on which
  // the clocks change is shorter or longer than that.
  if (kind == "today") return std::pair{LocalMidnight(y, m, d), LocalMidnight(y, m, d + 1)};
  if (kind == "yesterday") return std::pair{LocalMidnight(y, m, d - 1), LocalMidnight(y, m, d)};
  if (kind == "thisWeek")
    return std::pair{LocalMidnight(y, m, d - back), LocalMidnight(y, m, d - back + 7)};
  if (kind == "lastWeek")
    return std::pair{LocalMidnight(y, m, d - back - 7), LocalMidnight(y, m, d - back)};
  // Months count from 0, so in December m + 1 is 12, which LocalMidnight turns into January of the
  // next year.
  if (kind == "thisMonth") return std::pair{LocalMidnight(y, m, 1), LocalMidnight(y, m + 1, 1)};
  if (kind == "lastMonth") return std::pair{LocalMidnight(y, m - 1, 1), LocalMidnight(y, m, 1)};
  if (kind == "custom") {
    // Together the two tests also force the end to be positive, as it must exceed a start above
    // zero.
    if (custom_from_ms <= 0 || custom_from_ms >= custom_to_ms)
      return InvalidArgumentError("invalid custom period");
    return std::pair{FromMillis(custom_from_ms), FromMillis(custom_to_ms)};
  }
  return InvalidArgumentError("unsupported periodKind " + text::Quote(kind));
}

// Accepts RFC 3339 or the plain "date time" form. Blank or unreadable text gives nullopt, which
// the reader of intervals treats as a missing time and not as a failure.
std::optional<TimePoint> ParsePresenceTime(std::string_view raw) {
  std::string s = text::TrimSpace(raw);
  if (s.empty()) return std::nullopt;
  auto rfc = text::ParseRFC3339(s);
  if (rfc.ok()) return *rfc;
  // "YYYY-MM-DD hh:mm:ss", taken as UTC.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // The shape is already checked, so swapping the blank for "T" and adding "Z" lets the same
  // parser judge the digits and their ranges.
  auto rfc_form = text::ParseRFC3339(s.substr(0, 10) + "T" + s.substr(11) + "Z");
  if (!rfc_form.ok()) return std::nullopt;
  return *rfc_form;
}

// Folds intervals into one row per person and local day. An interval belongs wholly to the day of
// its entry: one from 22:00 to 06:00 adds its eight hours to the first day and nothing to the
// second.
std::vector<ReportRow> AggregateReportRows(const std::vector<PresenceInterval>& intervals) {
  std::map<std::pair<std::string, int64_t>, ReportRow> lines;
  for (const PresenceInterval& iv : intervals) {
    const std::string date = Format("%Y-%m-%d", LocalTm(iv.entered));
    // Finds the row or makes an empty one in a single lookup; `fresh` is true just for the
    // interval that created it.
    auto [it, fresh] = lines.try_emplace({date, iv.person_id});
    ReportRow& row = it->second;
    if (fresh) {
      row.date_key = date;
      row.person_id = iv.person_id;
      row.first_entry = iv.entered;
    }
    // The first label that is not empty names the row, and later ones do not replace it.
    if (row.name.empty() && !iv.person_label.empty()) row.name = iv.person_label;
    // Intervals may come in any order, so the earliest entry is searched for. This runs before the
    // trust check, so a doubtful interval can still supply the first entry.
    if (iv.entered < row.first_entry) row.first_entry = iv.entered;
    // A doubtful interval is counted, but its duration and exit stay out of the figures. A row may
    // thus show a zero total beside a count of such intervals.
    if (!iv.trustworthy) {
      ++row.untrustworthy;
      continue;
    }
    row.total_sec += iv.duration_sec;
    // The default TimePoint stands for "no exit known", as ReadPresenceIntervals stores it, and
    // must not be taken for a real time.
    if (iv.exited != TimePoint{} && (!row.has_last_exit || iv.exited > row.last_exit)) {
      row.last_exit = iv.exited;
      row.has_last_exit = true;
    }
  }
  std::vector<ReportRow> out;
  out.reserve(lines.size());
  for (auto& [key, row] : lines) out.push_back(std::move(row));
  // Sorts by day, then by name without regard to letter case. The person id settles equal names,
  // so the order does not depend on the input.
  std::sort(out.begin(), out.end(), [](const ReportRow& a, const ReportRow& b) {
    if (a.date_key != b.date_key) return a.date_key < b.date_key;
    std::string an = text::ToLower(a.name), bn = text::ToLower(b.name);
    if (an != bn) return an < bn;
    return a.person_id < b.person_id;
  });
  return out;
}

Status WriteReportCSV(const std::string& path, const std::string& delimiter,
                      const std::vector<std::string>& include_fields,
                      const std::map<int64_t, std::map<std::string, std::string>>& field_values,
                      const std::vector<ReportRow>& rows) {
  // Any text other than a comma falls back to the semicolon, so a row is never written without a
  // separator.
  const char sep = delimiter == "," ? ',' : ';';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoError("open " + path, errno);
  // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding of the
  // Cyrillic text.
  std::string buf = "\xEF\xBB\xBF";
  // Holds the first failure. Once it is set, drain does nothing more, so the loops below need no
  // checks of their own and the error is returned at the end.
  Status failed;
  // Writes the buffer out when it has reached kBufferSize, or whatever its size when `all` is set.
  auto drain = [&](bool all) {
    if (!failed.ok() || (!all && buf.size() < CsvWriter::kBufferSize)) return;
    size_t off = 0;
    // write may take only part of the data or be interrupted by a signal, so it is repeated from
    // where it stopped until the buffer is used up.
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = ErrnoError("write " + path, errno);
        return;
      }
      off += size_t(n);
    }
    buf.clear();
  };
  auto record = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) buf.push_back(sep);
      buf += CsvWriter::FormatCell(cells[i], sep);
    }
    buf.push_back('\n');
    drain(false);
  };
  std::vector<std::string> header = {
      "Дата", "Персона", "Первый вход", "Последний выход", "Время в зоне", "Недостоверно"};
  // The chosen fields follow the fixed columns in the order of include_fields. The row loop below
  // has to append its cells in that same order.
  header.insert(header.end(), include_fields.begin(), include_fields.end());
  record(header);
  for (const ReportRow& row : rows) {
    const struct tm entry = LocalTm(row.first_entry);
    char total[32];
    // Hours and minutes, with seconds dropped: 11100 seconds give 3 and 300 / 60 = 5, hence
    // "3:05". Hours do not wrap at a day, so 90000 seconds read "25:00".
    std::snprintf(total, sizeof total, "%lld:%02lld", static_cast<long long>(row.total_sec / 3600),
                  static_cast<long long>(row.total_sec % 3600 / 60));
    // Date and first entry come from the same moment, so they cannot disagree. A missing exit and
    // a count of zero leave their cells blank.
    std::vector<std::string> cells = {
        Format("%d.%m.%Y", entry),
        row.name,
        Format("%H:%M", entry),
        row.has_last_exit ? Format("%H:%M", LocalTm(row.last_exit)) : "",
        total,
        row.untrustworthy ? std::to_string(row.untrustworthy) : ""};
    auto values = field_values.find(row.person_id);
    for (const std::string& f : include_fields) {
      std::string v;
      if (values != field_values.end()) {
        // ReportPersonFieldValues stores its keys in lower case, so the name must be lowered here
        // too or "Dept" would miss "dept". A person without the field gets a blank cell, which
        // keeps the columns aligned.
        auto it = values->second.find(text::ToLower(f));
        if (it != values->second.end()) v = it->second;
      }
      cells.push_back(std::move(v));
    }
    record(cells);
  }
  // Writes the remainder that never reached the buffer limit; a short report is written entirely
  // here.
  drain(true);
  // Forces the data to disk before the caller renames the file, so that the final name does not
  // come to stand for content still in memory.
  if (failed.ok() && ::fsync(fd) != 0) failed = ErrnoError("fsync " + path, errno);
  // The descriptor is closed even after a failure, but an earlier error is kept because it names
  // the real cause.
  if (::close(fd) != 0 && failed.ok()) failed = ErrnoError("close " + path, errno);
  return failed;
}

// ---- Reads ----------------------------------------------------------------------------------

Result<std::vector<PresenceInterval>> Reports::ReadPresenceIntervals(
    const std::string& zone, TimePoint from, TimePoint to, const std::vector<int64_t>& person_ids) {
  // The statement picks candidate events, and the callback `each` reads their context and makes
  // the final decision. An event with unusable context is skipped, so one bad record does not stop
  // a report.
  std::vector<PresenceInterval> out;
  const std::string want_zone = text::CaseFold(text::TrimSpace(zone));
  // Only the start of the period is tested in SQL. An interval entered near the end may be closed,
  // and so journaled, after the period is over, so an upper bound on ts_ms would lose it.
  const std::string base =
      "SELECT e.event_id, e.context_json, COALESCE((SELECT r.label FROM journal_event_refs r WHERE "
      "r.event_id = "
      "e.event_id AND r.ref_type = 'person' ORDER BY r.rowid LIMIT 1), '') FROM journal_events e "
      "WHERE e.domain = 'presence' AND e.type_code = 'presence.interval_closed' AND e.ts_ms >= ?";
  // An event that refers to persons from two chunks is returned by both statements; remembering
  // its id keeps its duration from being counted twice.
  std::set<int64_t> seen;
  auto each = [&](const db::Row& row) {
    if (!seen.insert(row.Int(0)).second) return Status::Ok();
    auto ctx = json::Parse(row.Text(1));
    if (!ctx.ok() || !ctx->is_object()) return Status::Ok();
    const Json& c = *ctx;
    auto text_of = [&](const char* key) {
      auto it = c.find(key);
      return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The zone is compared trimmed and case-folded on both sides, so spelling that differs just in
    // letter case still matches.
    if (text::CaseFold(text::TrimSpace(text_of("zone"))) != want_zone) return Status::Ok();
    auto pid = c.find("personId");
    int64_t person = 0;
    if (pid != c.end() && pid->is_number())
      person = pid->is_number_float() ? int64_t(pid->get<double>()) : pid->get<int64_t>();
    // A missing or non-numeric personId leaves 0 here and drops the event, as a row needs a
    // person.
    if (person <= 0) return Status::Ok();
    auto entered = ParsePresenceTime(text_of("enteredAt"));
    // The entry time alone decides whether an interval belongs to the period, with `from` included
    // and `to` left out. Adjacent periods therefore never share an interval.
    if (!entered || *entered < from || *entered >= to) return Status::Ok();
    PresenceInterval iv;
    iv.zone = text_of("zone");
    iv.person_id = person;
    iv.person_label = text::TrimSpace(row.Text(2));
    iv.entered = *entered;
    auto by_timeout = c.find("closedByTimeout");
    const bool timeout =
        by_timeout != c.end() && by_timeout->is_boolean() && by_timeout->get<bool>();
    auto dur = c.find("durationSec");
    const bool has_duration = dur != c.end() && dur->is_number();
    // An interval closed by timeout has no observed exit, and one without a duration cannot be
    // summed; either makes it doubtful.
    iv.trustworthy = !timeout && has_duration;
    iv.exited = ParsePresenceTime(text_of("exitedAt")).value_or(TimePoint{});
    iv.duration_sec =
        has_duration ? (dur->is_number_float() ? int64_t(dur->get<double>()) : dur->get<int64_t>())
                     : 0;
    out.push_back(std::move(iv));
    return Status::Ok();
  };
  // No ids means everybody, so the statement runs without the restriction. An empty list passed to
  // ForChunks would run nothing and give an empty report.
  if (person_ids.empty()) {
    ACS_RETURN_IF_ERROR(db_->Query(base, {UnixMillis(from)}, each));
    return out;
  }
  ACS_RETURN_IF_ERROR(ForChunks(Distinct(person_ids), [&](const std::vector<int64_t>& part) {
    // The time must be bound first, because its placeholder stands in `base`, ahead of the id list
    // appended below.
    std::vector<db::Value> args = {UnixMillis(from)};
    // The ids are bound as text for the comparison with ref_id.
    for (int64_t id : part) args.push_back(std::to_string(id));
    return db_->Query(
        base +
            " AND EXISTS (SELECT 1 FROM journal_event_refs p WHERE p.event_id = e.event_id AND "
            "p.ref_type = 'person' AND p.ref_id IN (" +
            SqlInPlaceholders(part.size()) + "))",
        args, each);
  }));
  return out;
}

// A missing permissions database and a failed lookup both count as "no table". The name and field
// lookups then return nothing instead of failing the build.
bool Reports::PermTableExists(const std::string& table) {
  if (!perm_db_) return false;
  auto row =
      perm_db_->QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  return row.ok() && row->has_value();
}

Result<std::optional<std::set<int64_t>>> Reports::ReportFilterPersonIDs(
    const std::vector<PersonnelFilter>& filter) {
  // nullopt means that no filter is set and everyone passes. A set that is empty means that a
  // filter is set and nobody matches it, so callers must not confuse the two.
  if (filter.empty()) return std::optional<std::set<int64_t>>();
  // A store that has no person fields yet cannot answer the filter either.
  if (!PermTableExists("person_field_values"))
    return InvalidArgumentError("personnel filter requires the permissions database");
  std::optional<std::set<int64_t>> allowed;
  for (const PersonnelFilter& f : filter) {
    std::set<int64_t> ids;
    ACS_RETURN_IF_ERROR(
        perm_db_->Query("SELECT DISTINCT person_id FROM person_field_values WHERE field_name = ? "
                        "COLLATE NOCASE AND value = ? "
                        "COLLATE NOCASE",
                        {f.field_name, f.value}, [&](const db::Row& r) {
                          ids.insert(r.Int(0));
                          return Status::Ok();
                        }));
    // The first filter supplies the starting set and each further one narrows it, so a person must
    // satisfy all of them. Testing for "not set yet" and not for "empty" matters, or a filter
    // after one without matches would start afresh.
    if (!allowed) {
      allowed = std::move(ids);
    } else {
      std::set<int64_t> both;
      // set_intersection needs both inputs in ascending order, which std::set guarantees.
      std::set_intersection(allowed->begin(), allowed->end(), ids.begin(), ids.end(),
                            std::inserter(both, both.end()));
      allowed = std::move(both);
    }
  }
  return allowed;
}

Result<std::map<int64_t, std::string>> Reports::ReportPersonNames(
    const std::vector<int64_t>& person_ids) {
  std::map<int64_t, std::string> out;
  // Without the table the map stays empty, and BuildReport keeps the labels from the journal.
  if (person_ids.empty() || !PermTableExists("persons")) return out;
  ACS_RETURN_IF_ERROR(ForChunks(Distinct(person_ids), [&](const std::vector<int64_t>& part) {
    std::vector<db::Value> args(part.begin(), part.end());
    return perm_db_->Query("SELECT person_id, display_name FROM persons WHERE person_id IN (" +
                               SqlInPlaceholders(part.size()) + ")",
                           args, [&](const db::Row& r) {
                             out[r.Int(0)] = r.Text(1);
                             return Status::Ok();
                           });
  }));
  return out;
}

Result<std::map<int64_t, std::map<std::string, std::string>>> Reports::ReportPersonFieldValues(
    const std::vector<int64_t>& person_ids, const std::vector<std::string>& fields) {
  std::map<int64_t, std::map<std::string, std::string>> out;
  if (person_ids.empty() || fields.empty() || !PermTableExists("person_field_values")) return out;
  // The field names are bound again with every chunk, so a statement carries up to 500 ids plus
  // all the fields.
  ACS_RETURN_IF_ERROR(ForChunks(Distinct(person_ids), [&](const std::vector<int64_t>& part) {
    std::vector<db::Value> args(part.begin(), part.end());
    // The fields come after the ids because their placeholders stand second in the statement.
    for (const std::string& f : fields) args.push_back(f);
    return perm_db_->Query(
        "SELECT person_id, field_name, value FROM person_field_values WHERE person_id IN (" +
            SqlInPlaceholders(part.size()) + ") AND field_name COLLATE NOCASE IN (" +
            SqlInPlaceholders(fields.size()) + ")",
        args, [&](const db::Row& r) {
          // The name is lowered as the key under which WriteReportCSV looks it up.
          out[r.Int(0)][text::ToLower(r.Text(1))] = r.Text(2);
          return Status::Ok();
        });
  }));
  return out;
}

// ---- The build ------------------------------------------------------------------------------

Result<BuildResult> Reports::BuildReport(const Overrides& o, const Report& saved) {
  // Runs the whole build without touching the saved record: settle the parameters, read and filter
  // the intervals, fold them into rows, add names and fields, write the file. HandleBuild records
  // the result afterwards.
  BuildResult res;
  res.zone = o.zone && !text::TrimSpace(*o.zone).empty() ? text::TrimSpace(*o.zone) : saved.zone;
  int64_t from_ms = saved.custom_from_ms, to_ms = saved.custom_to_ms;
  res.period_kind = saved.period_kind;
  if (o.period_kind && !text::TrimSpace(*o.period_kind).empty()) {
    res.period_kind = text::TrimSpace(*o.period_kind);
    // Saved bounds belong to the saved kind, so a new kind discards them. A request that gives
    // "custom" without bounds ends with 0 and 0 and is refused as an invalid period. The bounds in
    // the request are applied after this, or they would be wiped too.
    from_ms = to_ms = 0;
  }
  if (o.custom_from_ms) from_ms = *o.custom_from_ms;
  if (o.custom_to_ms) to_ms = *o.custom_to_ms;
  std::vector<int64_t> persons = o.person_ids ? *o.person_ids : saved.person_ids;
  if (!PeriodKindKnown(res.period_kind))
    return InvalidArgumentError("unsupported periodKind " + text::Quote(res.period_kind));

  auto period = ResolveReportPeriod(res.period_kind, from_ms, to_ms, now_());
  if (!period.ok()) return period.status();
  const auto [from, to] = *period;

  auto intervals = ReadPresenceIntervals(res.zone, from, to, persons);
  if (!intervals.ok()) return ServerError(intervals.status());
  // The filter comes from the saved report alone; the overrides have no member for it. Its
  // kInvalidArgument is passed on unchanged, unlike that of the interval read, so the client gets
  // a 400 for it.
  auto allowed = ReportFilterPersonIDs(saved.personnel_filter);
  if (!allowed.ok())
    return allowed.status().code() == StatusCode::kInvalidArgument ? allowed.status()
                                                                   : ServerError(allowed.status());
  if (*allowed) {
    std::vector<PresenceInterval> kept;
    for (PresenceInterval& iv : *intervals)
      if ((*allowed)->count(iv.person_id)) kept.push_back(std::move(iv));
    *intervals = std::move(kept);
  }
  std::vector<ReportRow> rows = AggregateReportRows(*intervals);

  res.from_ms = UnixMillis(from);
  res.to_ms = UnixMillis(to);
  res.person_ids = persons;
  std::sort(res.person_ids.begin(), res.person_ids.end());
  res.row_count = int64_t(rows.size());
  // Returns before the directory or a file is made. The result keeps an empty file name, and
  // HandleBuild checks `empty` before recording anything.
  if (rows.empty()) {
    res.empty = true;
    return res;
  }

  std::vector<int64_t> line_persons;
  // A person present on several days appears here several times; the two lookups remove the
  // repeats.
  for (const ReportRow& row : rows) line_persons.push_back(row.person_id);
  auto names = ReportPersonNames(line_persons);
  if (!names.ok()) return ServerError(names.status());
  // The name in the permissions database wins, then the label from the journal, and last a text
  // made from the id, so the name cell is never blank.
  for (ReportRow& row : rows) {
    auto it = names->find(row.person_id);
    if (it != names->end() && !text::TrimSpace(it->second).empty())
      row.name = text::TrimSpace(it->second);
    if (text::TrimSpace(row.name).empty()) row.name = "Персона " + std::to_string(row.person_id);
  }
  auto values = ReportPersonFieldValues(line_persons, saved.include_fields);
  if (!values.ok()) return ServerError(values.status());

  if (Status made = MakePrivateDirs(reports_dir_); !made.ok()) return made;
  std::error_code ec;

  const TimePoint built = now_();
  // Takes the same moment as builtAt, so the local time in the name and the recorded time agree.
  // Its resolution is one second.
  res.file_name = "report-" + std::to_string(saved.report_id) + "-" +
                  Format("%Y%m%d-%H%M%S", LocalTm(built)) + ".csv";
  const std::string path = (fs::path(reports_dir_) / res.file_name).string();
  // Written beside its final name and renamed into place: a failed write leaves the previous file,
  // and a rebuild within the same second replaces it whole.
  std::random_device rd;
  // The temporary file lies in the same directory as the target, because rename cannot move a file
  // to another file system.
  const std::string tmp = path + ".tmp-" + std::to_string(rd());
  Status written = WriteReportCSV(tmp, saved.delimiter, saved.include_fields, *values, rows);
  if (written.ok() && std::rename(tmp.c_str(), path.c_str()) != 0)
    written = ErrnoError("rename " + tmp, errno);
  if (!written.ok()) {
    // The outcome of this clean-up is ignored, so that the write error is what gets reported.
    fs::remove(tmp, ec);
    return ServerError(written);
  }
  auto size = fs::file_size(path, ec);
  if (ec) return InternalError("stat " + path + ": " + ec.message());
  res.file_size_bytes = int64_t(size);
  res.built_at = text::FormatRFC3339(built);
  return res;
}

void Reports::HandleBuild(http::ResponseWriter& w, http::Request& r, int64_t id) {
  // One build of a report at a time: the file name, the removal of the previous file and the
  // record then follow each other.
  std::shared_ptr<Mutex> lock = BuildLock(id);
  // The guard is declared after the shared pointer and so is destroyed first: the mutex is
  // unlocked while the pointer still keeps it alive.
  MutexLock guard(*lock);
  // Read only after the lock is held, so last_build shows the result of a build that has just
  // finished and its file can be removed below.
  auto current = GetReport(id);
  if (!current.ok()) return httpx::WriteServerError(w, current.status());
  if (!current->has_value()) return httpx::WriteError(w, 404, "report not found");
  const Report saved = **current;

  Overrides o;
  auto body = r.ReadBody(http::kDefaultBodyLimit);
  if (!body.ok()) return httpx::WriteError(w, 400, "invalid json: " + body.status().message());
  // A blank body is a plain request to build with the saved settings.
  if (!text::TrimSpace(*body).empty()) {
    auto parsed = json::ParseFirst(*body);
    Status st = parsed.ok() ? OverridesFromJson(*parsed, &o) : parsed.status();
    if (!st.ok()) return httpx::WriteError(w, 400, "invalid json: " + st.message());
  }

  auto built = BuildReport(o, saved);
  if (!built.ok()) {
    const Status& st = built.status();
    return httpx::WriteError(w, st.code() == StatusCode::kInvalidArgument ? 400 : 500,
                             st.message());
  }
  // Nothing was written, so the previous file and its record stay as they are and no event is
  // journaled.
  if (built->empty) {
    return httpx::WriteJSON(w, 200,
                            json::SortedObject({{"empty", true},
                                                {"rowCount", 0},
                                                {"zone", built->zone},
                                                {"periodKind", built->period_kind},
                                                {"fromMs", built->from_ms},
                                                {"toMs", built->to_ms}}));
  }
  // A rebuild within the same second has the same file name, and removing the "previous" file
  // would then delete the new one.
  if (saved.last_build &&
      fs::path(text::TrimSpace(saved.last_build->file_name)).filename() != built->file_name)
    RemoveReportFile(saved.last_build->file_name);
  if (Status st = SaveReportBuild(id, *built); !st.ok()) return httpx::WriteServerError(w, st);
  if (Status audited = EmitReportBuilt(ResolveActor(r), saved, *built); !audited.ok())
    return httpx::WriteAuditFailure(w, audited);
  // Read again so that the answer shows the stored build and the new updatedAt.
  auto after = GetReport(id);
  if (!after.ok()) return httpx::WriteServerError(w, after.status());
  if (!after->has_value()) return httpx::WriteError(w, 404, "report not found");
  httpx::WriteJSON(w, 200,
                   json::SortedObject({{"build", BuildResultToJson(*built)},
                                       {"empty", false},
                                       {"report", ReportToJson(**after)}}));
}

// Hands out one mutex per report. The map holds weak references, so a mutex lives only as long as
// some request uses it, and requests for different reports do not wait for each other.
std::shared_ptr<Mutex> Reports::BuildLock(int64_t id) {
  MutexLock lock(locks_mu_);
  // Each call sweeps out entries whose mutex is gone, which keeps the map from growing with every
  // report ever built.
  for (auto it = build_locks_.begin(); it != build_locks_.end();)
    it = it->second.expired() ? build_locks_.erase(it) : std::next(it);
  // The lookup and the creation both happen under locks_mu_, or two requests could each make a
  // mutex for the same report. That lock is released on return and does not cover the build.
  std::shared_ptr<Mutex> m = build_locks_[id].lock();
  if (!m) {
    m = std::make_shared<Mutex>();
    build_locks_[id] = m;
  }
  return m;
}

}  // namespace acs::journalapi::reports
