// Saved journal reports: named presence-report definitions in the journals store (table
// journal_reports), their HTTP API under "/api/v1/journal/reports" (list, create, read, replace,
// delete, download and delete of the built file, build), and the presence report build, which turns
// the closed presence intervals the journal holds ("presence.interval_closed" events) into one CSV
// line per person and day for one zone and period.
//
// Files live in "<base>/reports" and are named "report-<id>-<local YYYYMMDD-HHMMSS>.csv". A build
// writes a temporary file and renames it into place, so a failed write never leaves a half file
// under the report's name and a rebuild within the same second replaces the file instead of
// deleting it; the previous file is removed only when its name differs. Builds of one report are
// serialised (one lock per report id); builds of different reports run side by side.
//
// Every create, update, delete and finished build is journaled (audit events with the operator or
// the service "svc_back" as actor) on a context that does not end with the request.
//
// CSV cells are written with the journal export's quoting, including the leading apostrophe for
// cells that begin with "=", "+", "-" or "@".
//
// Wiring (start-up): construct with the journal server and stores and call Register() before the
// journal API is mounted: the routes then sit in the journal's route table, behind the journal's
// requirement resolver (level "read" on "journal.events" for every path under "/journal/reports").
//
// Thread safety: all methods may be called from any request thread after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/http/mux.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/journalapi/event_input.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi::reports {

using TimePoint = std::chrono::system_clock::time_point;

struct PersonnelFilter {
  std::string field_name;
  std::string value;
};

struct ReportBuild {
  std::string file_name;
  int64_t file_size_bytes = 0;
  std::string built_at;
  std::string zone;
  std::string period_kind;
  int64_t from_ms = 0, to_ms = 0;
  std::vector<int64_t> person_ids;
  int64_t row_count = 0;
};

struct Report {
  int64_t report_id = 0;
  std::string name;
  std::string kind;
  std::string zone;
  std::string period_kind;
  int64_t custom_from_ms = 0, custom_to_ms = 0;
  std::vector<int64_t> person_ids;
  std::vector<PersonnelFilter> personnel_filter;
  std::vector<std::string> include_fields;
  std::string delimiter;
  std::optional<ReportBuild> last_build;
  std::string created_at, updated_at;
};

json::Json ReportToJson(const Report& r);
// Reads a request body's record: undeclared keys are ignored; wrong types fail.
Status ReportFromJson(const json::Json& body, Report* out);
// Whether `kind` is one of today, yesterday, thisWeek, lastWeek, thisMonth, lastMonth, custom.
bool PeriodKindKnown(const std::string& kind);
// Validates and normalises in place; the first violation is returned (kInvalidArgument).
Status NormalizeReportInput(Report* r);

struct Overrides {
  std::optional<std::string> zone;
  std::optional<std::string> period_kind;
  std::optional<int64_t> custom_from_ms, custom_to_ms;
  std::optional<std::vector<int64_t>> person_ids;
};
Status OverridesFromJson(const json::Json& body, Overrides* out);

struct BuildResult {
  std::string file_name;
  int64_t file_size_bytes = 0;
  std::string built_at;
  std::string zone;
  std::string period_kind;
  int64_t from_ms = 0, to_ms = 0;
  std::vector<int64_t> person_ids;  // sorted; written as null when empty
  int64_t row_count = 0;
  bool empty = false;
};
json::Json BuildResultToJson(const BuildResult& b);

// The half-open period [from, to) of a kind in the process's local time zone (calendar days, weeks
// from Monday, months). Errors: "invalid custom period", "unsupported period_kind %q".
Result<std::pair<TimePoint, TimePoint>> ResolveReportPeriod(const std::string& kind,
                                                            int64_t custom_from_ms,
                                                            int64_t custom_to_ms, TimePoint now);

// RFC 3339 with optional fraction and zone, or "YYYY-MM-DD hh:mm:ss" taken as UTC; nullopt when the
// text is blank or unreadable.
std::optional<TimePoint> ParsePresenceTime(std::string_view text);

struct PresenceInterval {
  std::string zone;
  int64_t person_id = 0;
  std::string person_label;
  TimePoint entered{};
  TimePoint exited{};  // zero when unknown
  int64_t duration_sec = 0;
  bool trustworthy = false;
};

struct ReportRow {
  std::string date_key;  // local YYYY-MM-DD of the entry
  int64_t person_id = 0;
  std::string name;
  TimePoint first_entry{};
  TimePoint last_exit{};
  bool has_last_exit = false;
  int64_t total_sec = 0;
  int64_t untrustworthy = 0;
};

// Lines per (entry date, person), sorted by date, lower-cased name, person id.
std::vector<ReportRow> AggregateReportRows(const std::vector<PresenceInterval>& intervals);

// Writes the CSV (byte order mark, header, one record per line) to `path`; delimiter "," or ";".
Status WriteReportCSV(const std::string& path, const std::string& delimiter,
                      const std::vector<std::string>& include_fields,
                      const std::map<int64_t, std::map<std::string, std::string>>& field_values,
                      const std::vector<ReportRow>& rows);

class Reports {
 public:
  using ActorResolver = std::function<Actor(const http::Request&)>;

  // `journal_db` is the journals store (the report table and the presence events); `perm_db` may
  // be null (no names, no person fields, no personnel filter). `base_dir` empty: reports are not
  // configured and every route answers 503.
  Reports(Server& journal, std::shared_ptr<db::Store> journal_db,
          std::shared_ptr<db::Store> perm_db, std::string base_dir, ActorResolver actor_resolver);

  // Serves "/api/v1/journal/reports" and everything below it (paths after the module prefix).
  http::Handler Handler();
  // Adds the routes Handler() serves to the journal server's route table.
  void Register();

  // The reports directory ("" when unconfigured).
  const std::string& reports_dir() const { return reports_dir_; }
  // Replaces the clock (tests).
  void SetClock(std::function<TimePoint()> now) { now_ = std::move(now); }

  // Store operations.
  Result<std::vector<Report>> ListReports();
  Result<std::optional<Report>> GetReport(int64_t id);
  Result<int64_t> CreateReport(const Report& r);
  Status UpdateReport(int64_t id, const Report& r);
  Status ClearReportFile(int64_t id);
  void RemoveReportFile(const std::string& file_name);

  // The build without recording it. Client errors are kInvalidArgument; store and file errors
  // carry other codes.
  Result<BuildResult> BuildReport(const Overrides& o, const Report& saved);
  Result<std::vector<PresenceInterval>> ReadPresenceIntervals(
      const std::string& zone, TimePoint from, TimePoint to,
      const std::vector<int64_t>& person_ids);
  // nullopt: no filter.
  Result<std::optional<std::set<int64_t>>> ReportFilterPersonIDs(
      const std::vector<PersonnelFilter>& filter);
  Result<std::map<int64_t, std::string>> ReportPersonNames(const std::vector<int64_t>& person_ids);
  Result<std::map<int64_t, std::map<std::string, std::string>>> ReportPersonFieldValues(
      const std::vector<int64_t>& person_ids, const std::vector<std::string>& fields);
  Status SaveReportBuild(int64_t id, const BuildResult& b);

 private:
  // Takes each route: its pattern, its handler and the options of its template (none for the
  // subtree pattern below the reports).
  using RouteSink = std::function<void(const std::string& pattern, http::Handler handler,
                                       std::optional<http::RouteOptions> options)>;
  void AddRoutes(const RouteSink& add);
  // What a route of one report or its file does once the report is read: `kOther` is a method
  // the path has no route for (405).
  enum class ItemOp { kRead, kReplace, kDelete, kOther };
  void HandleList(http::ResponseWriter& w, http::Request& r);
  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  void HandleByID(http::ResponseWriter& w, http::Request& r, int64_t id, ItemOp op);
  void HandleFile(http::ResponseWriter& w, http::Request& r, int64_t id, ItemOp op);
  void HandleBuild(http::ResponseWriter& w, http::Request& r, int64_t id);
  // The audits of committed changes, on a context that does not end with the request; an error is
  // the handler's 500 (the change stays).
  Status EmitReportAudit(const http::Request& r, const std::string& type_code, const Report* before,
                         const Report* after, const Report& record);
  Status EmitReportBuilt(const Actor& actor, const Report& record, const BuildResult& b);
  Actor ResolveActor(const http::Request& r) const;
  bool PermTableExists(const std::string& table);
  std::shared_ptr<Mutex> BuildLock(int64_t id);

  Server& journal_;
  std::shared_ptr<db::Store> db_;
  std::shared_ptr<db::Store> perm_db_;
  std::string reports_dir_;
  ActorResolver actor_resolver_;
  std::function<TimePoint()> now_;

  Mutex locks_mu_;
  std::map<int64_t, std::weak_ptr<Mutex>> build_locks_ GUARDED_BY(locks_mu_);
};

}  // namespace acs::journalapi::reports
