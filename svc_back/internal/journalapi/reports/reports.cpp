// Saved reports: the record, its store operations, the HTTP routes and the audit events.
#include "svc_back/internal/journalapi/reports/reports.h"

#include <filesystem>
#include <system_error>

#include "common/files/files.h"
#include "common/http/mux.h"
#include "common/httpjson/httpjson.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"

namespace acs::journalapi::reports {

using json::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCollectionPath = "/api/v1/journal/reports";
// ScanReport reads these columns by position, from 0 for report_id to 21 for updated_at. A column
// added in the middle shifts every index after it.
constexpr const char* kReportColumns =
    "report_id, name, kind, zone, period_kind, custom_from_ms, custom_to_ms, person_ids_json, "
    "personnel_filter_json, include_fields_json, delimiter, file_name, file_size_bytes, built_at, "
    "built_zone, "
    "built_period_kind, built_from_ms, built_to_ms, built_person_ids_json, built_row_count, "
    "created_at, updated_at";
// An SQL expression that is pasted into the statement text. Bound as a parameter it would be
// stored as these very characters and not evaluated.
constexpr const char* kNowSQL = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The accepted names, matched with exact letter case. ResolveReportPeriod has a branch for each of
// them, so a new kind must be added in both places.
const std::set<std::string>& PeriodKinds() {
  static const std::set<std::string> kinds = {"today",     "yesterday", "thisWeek", "lastWeek",
                                              "thisMonth", "lastMonth", "custom"};
  return kinds;
}

// An empty list gives [] and not null; callers that want null for "no restriction" test for that
// themselves.
Json IdsToJson(const std::vector<int64_t>& ids) {
  Json a = Json::array();
  for (int64_t id : ids) a.push_back(id);
  return a;
}

Json FilterToJson(const std::vector<PersonnelFilter>& f) {
  Json a = Json::array();
  for (const PersonnelFilter& p : f)
    a.push_back(Json{{"fieldName", p.field_name}, {"value", p.value}});
  return a;
}

Json StringsToJson(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

// Blank text, null or text that is not JSON gives an empty list; members of the wrong kind are
// skipped.
Json DecodeList(const std::string& text) {
  if (text::TrimSpace(text).empty()) return Json::array();
  auto parsed = json::Parse(text);
  if (!parsed.ok() || !parsed->is_array()) return Json::array();
  return *parsed;
}

// Keeps whole numbers only: [1, "2", 3.5, 4] gives 1 and 4. Stored text never makes the reading of
// a report fail.
std::vector<int64_t> DecodeIds(const std::string& text) {
  std::vector<int64_t> out;
  for (const Json& v : DecodeList(text))
    if (v.is_number_integer() || v.is_number_unsigned()) out.push_back(v.get<int64_t>());
  return out;
}

// Builds a record from a row selected with kReportColumns, and depends on that order. List columns
// are read forgivingly, so a damaged one shows up as an empty or shorter list.
Report ScanReport(const db::Row& row) {
  Report r;
  r.report_id = row.Int(0);
  r.name = row.Text(1);
  r.kind = row.Text(2);
  r.zone = row.Text(3);
  r.period_kind = row.Text(4);
  r.custom_from_ms = row.Int(5);
  r.custom_to_ms = row.Int(6);
  r.person_ids = DecodeIds(row.Text(7));
  for (const Json& v : DecodeList(row.Text(8))) {
    // An entry that is not an object is dropped, while an object without a usable member is kept
    // with that member left at its initial value.
    if (!v.is_object()) continue;
    PersonnelFilter f;
    if (v.contains("fieldName") && v["fieldName"].is_string())
      f.field_name = v["fieldName"].get<std::string>();
    if (v.contains("value") && v["value"].is_string()) f.value = v["value"].get<std::string>();
    r.personnel_filter.push_back(std::move(f));
  }
  for (const Json& v : DecodeList(row.Text(9)))
    if (v.is_string()) r.include_fields.push_back(v.get<std::string>());
  r.delimiter = row.Text(10);
  // The file name alone tells whether a build exists. ClearReportFile relies on this: emptying the
  // name makes last_build disappear.
  if (!text::TrimSpace(row.Text(11)).empty()) {
    ReportBuild b;
    b.file_name = row.Text(11);
    b.file_size_bytes = row.Int(12);
    b.built_at = row.Text(13);
    b.zone = row.Text(14);
    b.period_kind = row.Text(15);
    b.from_ms = row.Int(16);
    b.to_ms = row.Int(17);
    b.person_ids = DecodeIds(row.Text(18));
    b.row_count = row.Int(19);
    r.last_build = std::move(b);
  }
  r.created_at = row.Text(20);
  r.updated_at = row.Text(21);
  return r;
}

// Writes a value as JSON text. If that fails, the fallback is stored instead, so the column still
// holds valid JSON.
std::string CompactOr(const Json& v, const char* fallback) {
  auto out = json::TryWrite(v);
  return out.ok() ? *out : fallback;
}

// The ten definition columns, in table order, as bound values.
std::vector<db::Value> DefinitionValues(const Report& r) {
  // The order must match the column lists in both CreateReport and UpdateReport, which bind these
  // values by position.
  return {r.name,
          r.kind,
          r.zone,
          r.period_kind,
          r.custom_from_ms,
          r.custom_to_ms,
          CompactOr(IdsToJson(r.person_ids), "[]"),
          CompactOr(FilterToJson(r.personnel_filter), "[]"),
          CompactOr(StringsToJson(r.include_fields), "[]"),
          r.delimiter};
}

// The audited state of a report: the ten definition keys.
Json AuditState(const Report& r) {
  // Holds only what a user can set. The id, the build data and the timestamps stay out, so they do
  // not appear as changes in the journal.
  return Json{{"name", r.name},
              {"kind", r.kind},
              {"zone", r.zone},
              {"periodKind", r.period_kind},
              {"customFromMs", r.custom_from_ms},
              {"customToMs", r.custom_to_ms},
              {"personIds", IdsToJson(r.person_ids)},
              {"personnelFilter", FilterToJson(r.personnel_filter)},
              {"includeFields", StringsToJson(r.include_fields)},
              {"delimiter", r.delimiter}};
}

// Reads an array of integers; a member of another type is a decoding error.
Status ReadIdList(const Json& v, std::string_view key, std::vector<int64_t>* out) {
  // Clears the target first, so null or a missing key leaves an empty list and not the ids from
  // before.
  out->clear();
  if (v.is_null()) return Status::Ok();
  if (!v.is_array())
    return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) +
                                " into field " + text::Quote(key) + " of type []int64");
  for (const Json& e : v) {
    if (!e.is_number_integer() && !e.is_number_unsigned())
      return InvalidArgumentError("json: cannot decode " + std::string(e.type_name()) +
                                  " into field " + text::Quote(key) + " of type int64");
    out->push_back(e.get<int64_t>());
  }
  return Status::Ok();
}

// Names who acted and which report it concerned. An actor that is not an operator with an id is
// recorded as the service itself, so the first reference is always there.
std::vector<Ref> ReportAuditRefs(const Actor& actor, const Report& r) {
  std::vector<Ref> refs;
  if (actor.type == "operator" && !actor.id.empty())
    refs.push_back({"operator", "operator", actor.id, actor.label});
  else
    refs.push_back({"service", "service", "svc_back", "svc_back"});
  // The report is referred to only once it has an id, that is, after it has been stored.
  if (r.report_id > 0)
    refs.push_back({"journal_report", "journal_report", std::to_string(r.report_id), r.name});
  return refs;
}

}  // namespace

bool PeriodKindKnown(const std::string& kind) { return PeriodKinds().count(kind) > 0; }

// The form sent to clients. The lists are always arrays, while lastBuild and the two timestamps
// are left out when there is nothing to show.
Json ReportToJson(const Report& r) {
  Json o = Json::object();
  o["reportId"] = r.report_id;
  o["name"] = r.name;
  o["kind"] = r.kind;
  o["zone"] = r.zone;
  o["periodKind"] = r.period_kind;
  o["customFromMs"] = r.custom_from_ms;
  o["customToMs"] = r.custom_to_ms;
  o["personIds"] = IdsToJson(r.person_ids);
  o["personnelFilter"] = FilterToJson(r.personnel_filter);
  o["includeFields"] = StringsToJson(r.include_fields);
  o["delimiter"] = r.delimiter;
  if (r.last_build) {
    const ReportBuild& b = *r.last_build;
    o["lastBuild"] = Json{{"fileName", b.file_name},
                          {"fileSizeBytes", b.file_size_bytes},
                          {"builtAt", b.built_at},
                          {"zone", b.zone},
                          {"periodKind", b.period_kind},
                          {"fromMs", b.from_ms},
                          {"toMs", b.to_ms},
                          {"personIds", IdsToJson(b.person_ids)},
                          {"rowCount", b.row_count}};
  }
  if (!r.created_at.empty()) o["createdAt"] = r.created_at;
  if (!r.updated_at.empty()) o["updatedAt"] = r.updated_at;
  return o;
}

// Reads just the definition from a request. The id, the build data and the timestamps are not
// looked at, so a client that sends back a whole report cannot change them. The values are still
// raw until NormalizeReportInput has run.
Status ReportFromJson(const Json& body, Report* out) {
  json::ObjectReader rd(body, json::kLenient);
  rd.Str("name", &out->name);
  rd.Str("kind", &out->kind);
  rd.Str("zone", &out->zone);
  rd.Str("periodKind", &out->period_kind);
  rd.Int("customFromMs", &out->custom_from_ms);
  rd.Int("customToMs", &out->custom_to_ms);
  rd.StrList("includeFields", &out->include_fields);
  rd.Str("delimiter", &out->delimiter);
  Json ids, filter;
  // The two lists are taken raw and decoded after Finish, by code that can name the member of the
  // wrong type.
  rd.Raw("personIds", &ids);
  rd.Raw("personnelFilter", &filter);
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(ReadIdList(ids, "personIds", &out->person_ids));
  out->personnel_filter.clear();
  // A null or missing filter leaves the list empty, which means no filter.
  if (!filter.is_null()) {
    if (!filter.is_array())
      return InvalidArgumentError(
          "json: cannot decode " + std::string(filter.type_name()) +
          " into field \"personnelFilter\" of type []reportPersonnelFilterDTO");
    for (const Json& e : filter) {
      // Each entry gets its own reader, and the first one that fails ends the decoding of the
      // whole body.
      PersonnelFilter f;
      json::ObjectReader fr(e, json::kLenient);
      fr.Str("fieldName", &f.field_name);
      fr.Str("value", &f.value);
      ACS_RETURN_IF_ERROR(fr.Finish());
      out->personnel_filter.push_back(std::move(f));
    }
  }
  return Status::Ok();
}

// Trims, fills in defaults and checks, all in place, and stops at the first problem. After an
// error the record may be partly changed and should not be stored. The defaults are kind
// "presence", period "yesterday" and delimiter ";".
Status NormalizeReportInput(Report* r) {
  r->name = text::TrimSpace(r->name);
  if (r->name.empty()) return InvalidArgumentError("name is required");
  r->kind = text::TrimSpace(r->kind);
  if (r->kind.empty()) r->kind = "presence";
  if (r->kind != "presence")
    return InvalidArgumentError("unsupported report kind " + text::Quote(r->kind));
  r->zone = text::TrimSpace(r->zone);
  if (r->zone.empty()) return InvalidArgumentError("zone is required");
  r->period_kind = text::TrimSpace(r->period_kind);
  if (r->period_kind.empty()) r->period_kind = "yesterday";
  if (!PeriodKinds().count(r->period_kind))
    return InvalidArgumentError("unsupported periodKind " + text::Quote(r->period_kind));
  // The bounds are checked for a custom period alone; with any other kind they are stored as sent
  // and play no part in the dates.
  if (r->period_kind == "custom") {
    if (r->custom_from_ms <= 0 || r->custom_to_ms <= 0)
      return InvalidArgumentError("custom period requires customFromMs and customToMs");
    // Equal bounds are refused as well, since the end is exclusive and such a period would contain
    // nothing.
    if (r->custom_from_ms >= r->custom_to_ms)
      return InvalidArgumentError("customToMs must be greater than customFromMs");
  }
  r->delimiter = text::TrimSpace(r->delimiter);
  if (r->delimiter.empty()) r->delimiter = ";";
  if (r->delimiter != ";" && r->delimiter != ",")
    return InvalidArgumentError("delimiter must be ';' or ','");
  std::vector<std::string> fields;
  // Blank names are dropped, as each would become a column without a heading. The order is kept,
  // because it is the order of the columns in the file.
  for (const std::string& f : r->include_fields) {
    std::string t = text::TrimSpace(f);
    if (!t.empty()) fields.push_back(std::move(t));
  }
  r->include_fields = std::move(fields);
  std::vector<PersonnelFilter> filter;
  for (const PersonnelFilter& f : r->personnel_filter) {
    PersonnelFilter n{text::TrimSpace(f.field_name), text::TrimSpace(f.value)};
    // Only a blank field name drops a filter. A blank value stays and matches persons whose stored
    // value is empty.
    if (!n.field_name.empty()) filter.push_back(std::move(n));
  }
  r->personnel_filter = std::move(filter);
  return Status::Ok();
}

// Takes shared ownership of both databases but only a reference to the journal, which must
// therefore outlive this object. The clock is held as a function, and the build asks it for the
// time.
Reports::Reports(Server& journal, std::shared_ptr<db::Store> journal_db,
                 std::shared_ptr<db::Store> perm_db, std::string base_dir,
                 ActorResolver actor_resolver)
    : journal_(journal),
      db_(std::move(journal_db)),
      perm_db_(std::move(perm_db)),
      actor_resolver_(std::move(actor_resolver)),
      now_([] { return std::chrono::system_clock::now(); }) {
  std::string base = text::TrimSpace(base_dir);
  // A blank base directory leaves reports_dir_ empty, and this marks reports as not configured:
  // the routes answer 503 and RemoveReportFile does nothing.
  if (!base.empty()) reports_dir_ = (fs::path(base) / "reports").string();
}

// ---- Store ----------------------------------------------------------------------------------

Result<std::vector<Report>> Reports::ListReports() {
  // Sorted by name without regard to letter case. The id settles equal names, so the list keeps
  // one order between calls.
  std::vector<Report> out;
  if (!db_) return UnavailableError("journal store unavailable");
  Status st = db_->Query(std::string("SELECT ") + kReportColumns +
                             " FROM journal_reports ORDER BY name COLLATE NOCASE, report_id",
                         {}, [&](const db::Row& row) {
                           out.push_back(ScanReport(row));
                           return Status::Ok();
                         });
  if (!st.ok()) return st;
  return out;
}

Result<std::optional<Report>> Reports::GetReport(int64_t id) {
  // There are three outcomes to tell apart: an error status, an empty optional for an id that does
  // not exist, and the record.
  if (!db_) return UnavailableError("journal store unavailable");
  auto row = db_->QueryRow(
      std::string("SELECT ") + kReportColumns + " FROM journal_reports WHERE report_id = ?", {id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<Report>();
  return std::optional<Report>(ScanReport(**row));
}

Result<int64_t> Reports::CreateReport(const Report& r) {
  if (!db_) return UnavailableError("journal store unavailable");
  // The build columns are not named in the statement, so a new report starts with whatever the
  // table gives them by default. The result is the new id, which HandleCreate uses to read the row
  // back.
  return db_->ExecReturningId(
      "INSERT INTO journal_reports (name, kind, zone, period_kind, custom_from_ms, custom_to_ms, "
      "person_ids_json, "
      "personnel_filter_json, include_fields_json, delimiter) VALUES (?,?,?,?,?,?,?,?,?,?)",
      DefinitionValues(r));
}

Status Reports::UpdateReport(int64_t id, const Report& r) {
  if (!db_) return UnavailableError("journal store unavailable");
  std::vector<db::Value> args = DefinitionValues(r);
  // The id comes last, after the ten definition values, because its placeholder stands in the
  // WHERE clause.
  args.push_back(id);
  // The build columns are left alone, so an edited report keeps its last file along with the
  // period and zone that file was built for.
  return db_->Exec(
      std::string(
          "UPDATE journal_reports SET name = ?, kind = ?, zone = ?, period_kind = ?, "
          "custom_from_ms = ?, custom_to_ms = ?, person_ids_json = ?, personnel_filter_json = ?, "
          "include_fields_json = ?, delimiter = ?, updated_at = ") +
          kNowSQL + " WHERE report_id = ?",
      args);
}

Status Reports::ClearReportFile(int64_t id) {
  if (!db_) return UnavailableError("journal store unavailable");
  // Resets all the build columns together, so that no size or row count is left behind without a
  // file.
  return db_->Exec(
      std::string("UPDATE journal_reports SET file_name = '', file_size_bytes = 0, built_at = '', "
                  "built_zone = '', built_period_kind = '', built_from_ms = 0, built_to_ms = 0, "
                  "built_person_ids_json = '[]', built_row_count = 0, updated_at = ") +
          kNowSQL + " WHERE report_id = ?",
      {id});
}

// Deletes one file of the reports directory. Failures are logged and not returned, so a file that
// cannot be removed never blocks the change of the record.
void Reports::RemoveReportFile(const std::string& file_name) {
  std::string name = text::TrimSpace(file_name);
  if (name.empty() || reports_dir_.empty()) return;
  // Only the last component is used: "../x/a.csv" becomes "a.csv" in the reports directory. The
  // check below also stops names with no last component, which would point at the directory
  // itself.
  std::string base = fs::path(name).filename().string();
  if (base.empty() || base == "." || base == "..") return;
  std::error_code ec;
  fs::remove(fs::path(reports_dir_) / base, ec);
  // A file that is already gone is the wanted result and is not logged.
  if (ec && ec != std::errc::no_such_file_or_directory)
    Logf("journalapi: report file remove failed: %s", ec.message().c_str());
}

Status Reports::SaveReportBuild(int64_t id, const BuildResult& b) {
  if (!db_) return UnavailableError("journal store unavailable");
  // A build for everybody stores the text null in place of a list; DecodeIds reads it back as an
  // empty list.
  Json ids = b.person_ids.empty() ? Json() : IdsToJson(b.person_ids);
  // Writes all the build columns in one statement, so a reader never sees a new file name beside
  // the old period or row count.
  return db_->Exec(
      std::string("UPDATE journal_reports SET file_name = ?, file_size_bytes = ?, built_at = ?, "
                  "built_zone = ?, built_period_kind = ?, built_from_ms = ?, built_to_ms = ?, "
                  "built_person_ids_json = ?, built_row_count = ?, updated_at = ") +
          kNowSQL + " WHERE report_id = ?",
      {b.file_name, b.file_size_bytes, b.built_at, b.zone, b.period_kind, b.from_ms, b.to_ms,
       CompactOr(ids, "[]"), b.row_count, id});
}

// ---- Audits ---------------------------------------------------------------------------------

Actor Reports::ResolveActor(const http::Request& r) const {
  return actor_resolver_ ? actor_resolver_(r) : Actor{};
}

Status Reports::EmitReportAudit(const http::Request& r, const std::string& type_code,
                                const Report* before, const Report* after, const Report& record) {
  // Journals a change of a report. `before` and `after` say which states to record and may be
  // null: creation passes only the second, replacement both and deletion neither. `record` is
  // never optional, as it supplies the name, the id and the kind.
  Actor actor = ResolveActor(r);
  EventInput in;
  in.type_code = type_code;
  in.result = "ok";
  in.actor = actor;
  // Any type code other than the first two gets the wording for a deletion, so a new code needs a
  // branch of its own.
  const char* prefix = type_code == "journal.report.created" ? "Создан отчёт журнала: "
                       : type_code == "journal.report.updated" ? "Изменён отчёт журнала: "
                                                               : "Удалён отчёт журнала: ";
  in.summary = prefix + record.name;
  in.refs = ReportAuditRefs(actor, record);
  in.context = Json{{"reportId", record.report_id}, {"kind", record.kind}};
  if (before) in.changes_before = AuditState(*before);
  if (after) in.changes_after = AuditState(*after);
  in.source = {"svc_back", "http", "api:journal/reports"};
  // A committed change is journaled even when the client has already gone.
  return journal_.AppendEvent(CancelToken(), std::move(in));
}

// Records what the build really used, overrides included: zone, period and persons come from the
// result, while name, kind and id come from the saved report.
Status Reports::EmitReportBuilt(const Actor& actor, const Report& record, const BuildResult& b) {
  EventInput in;
  in.type_code = "journal.report.built";
  in.result = "ok";
  in.actor = actor;
  in.summary =
      "Построен отчёт журнала: " + record.name + " (строк: " + std::to_string(b.row_count) + ")";
  in.refs = ReportAuditRefs(actor, record);
  in.context = Json{{"reportId", record.report_id},
                    {"kind", record.kind},
                    {"zone", b.zone},
                    {"periodKind", b.period_kind},
                    {"fromMs", b.from_ms},
                    {"toMs", b.to_ms},
                    {"rows", b.row_count},
                    {"personIds", b.person_ids.empty() ? Json() : IdsToJson(b.person_ids)},
                    {"file", b.file_name}};
  in.source = {"svc_back", "http", "api:journal/reports"};
  return journal_.AppendEvent(CancelToken(), std::move(in));
}

// ---- Routes ---------------------------------------------------------------------------------

http::Handler Reports::Handler() {
  // Serves the routes from a mux of their own, whereas Register adds the same ones to the journal
  // server. Both go through AddRoutes, so the two ways cannot drift apart.
  auto mux = std::make_shared<http::Mux>();
  mux->SetMethodNotAllowed(httpjson::MethodNotAllowedAnswer());
  // The mux can be captured by reference because AddRoutes calls the function only while it runs
  // and does not keep it.
  AddRoutes([&mux](const std::string& pattern, http::Handler handler,
                   std::optional<http::RouteOptions> options) {
    if (options) return mux->Handle(pattern, std::move(handler), *std::move(options));
    mux->Handle(pattern, std::move(handler));
  });
  return http::SharedMuxHandler(std::move(mux));
}

void Reports::Register() {
  AddRoutes([this](const std::string& pattern, http::Handler handler,
                   std::optional<http::RouteOptions> options) {
    if (options) return journal_.AddRoute(pattern, std::move(handler), *std::move(options));
    journal_.AddRoute(pattern, std::move(handler));
  });
}

void Reports::AddRoutes(const RouteSink& add) {
  // Every path below the reports answers 503 while no reports directory is set, whatever its
  // method.
  auto configured = [this](http::Handler next) -> http::Handler {
    // The directory is tested on each request, before the wrapped handler runs. This is why every
    // handler below is wrapped, even those that only answer with an error.
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (reports_dir_.empty()) return httpx::WriteError(w, 503, "reports are not configured");
      next(w, r);
    };
  };
  // Accepts whole numbers above zero, so "0", "-3" and "abc" fail. `n` is written only on success.
  auto valid_id = [](std::string_view segment, int64_t* n) {
    auto id = text::ParseInt64(segment);
    if (!id.ok() || *id <= 0) return false;
    *n = *id;
    return true;
  };
  const http::Handler not_allowed = httpjson::MethodNotAllowedAnswer();
  http::RouteOptions collection;
  collection.trailing_slash = true;
  http::RouteOptions item = collection;
  // A bad id answers 400 through the same wrapper, so an unconfigured service still says 503
  // first, whatever the path holds.
  item.params.emplace(
      "id", http::ParamType{valid_id, configured(httpjson::ErrorAnswer(400, "invalid report id"))});
  const std::string c(kCollectionPath);
  add("GET " + c, configured(http::BindHandler(this, &Reports::HandleList)), collection);
  add("POST " + c, configured(http::BindHandler(this, &Reports::HandleCreate)), collection);
  // A pattern without a method takes the requests that the GET and POST patterns do not.
  add(c, configured(not_allowed), collection);
  // A report and its file are read before the method is looked at: the other methods of their
  // paths answer 405 only for a report that exists.
  auto item_route = [&](const char* method, const std::string& path, ItemOp op, bool file) {
    // `op` and `file` are captured by value, since the handler lives on long after this call has
    // returned.
    add(method + path, configured([this, op, file](http::ResponseWriter& w, http::Request& r) {
          file ? HandleFile(w, r, r.PathInt("id"), op) : HandleByID(w, r, r.PathInt("id"), op);
        }),
        item);
  };
  item_route("GET ", c + "/{id}", ItemOp::kRead, false);
  item_route("PUT ", c + "/{id}", ItemOp::kReplace, false);
  item_route("DELETE ", c + "/{id}", ItemOp::kDelete, false);
  // With an empty method this catches the remaining ones. kOther makes HandleByID look the report
  // up and only then answer 405, so an unknown id gives 404 instead.
  item_route("", c + "/{id}", ItemOp::kOther, false);
  item_route("GET ", c + "/{id}/file", ItemOp::kRead, true);
  item_route("DELETE ", c + "/{id}/file", ItemOp::kDelete, true);
  item_route("", c + "/{id}/file", ItemOp::kOther, true);
  add("POST " + c + "/{id}/build", configured([this](http::ResponseWriter& w, http::Request& r) {
        HandleBuild(w, r, r.PathInt("id"));
      }),
      item);
  // Unlike the two paths above, this one refuses other methods without looking for the report.
  add(c + "/{id}/build", configured(not_allowed), item);
  // Below a report, a path no route names: its id is checked first.
  add(c + "/", configured([c](http::ResponseWriter& w, http::Request& r) {
        // Takes what follows the slash after the collection path. For ".../reports/12/foo" that is
        // "12/foo", whose first segment 12 is a valid id, so the answer is 404; "abc/foo" gets
        // 400. Without a further slash the whole rest is the segment.
        std::string_view rest = std::string_view(r.path).substr(c.size() + 1);
        auto id = text::ParseInt64(rest.substr(0, rest.find('/')));
        if (!id.ok() || *id <= 0) return httpx::WriteError(w, 400, "invalid report id");
        http::NotFound(w, r);
      }),
      std::nullopt);
}

namespace {

// Reads the body into a record; false after answering 400.
bool DecodeReportBody(http::ResponseWriter& w, http::Request& r, Report* out) {
  Json body;
  Status st = httpx::DecodeJSON(r, &body);
  // Both syntax errors and members of a wrong type end in the same 400 answer below. On false a
  // response has already been written, so the caller must return without writing another.
  if (st.ok()) st = ReportFromJson(body, out);
  if (!st.ok()) {
    httpx::WriteError(w, 400, "invalid json: " + st.message());
    return false;
  }
  return true;
}

}  // namespace

void Reports::HandleList(http::ResponseWriter& w, http::Request& r) {
  auto list = ListReports();
  if (!list.ok()) return httpx::WriteServerError(w, list.status());
  Json items = Json::array();
  for (const Report& rep : *list) items.push_back(ReportToJson(rep));
  httpx::WriteJSON(w, 200, Json{{"items", std::move(items)}});
}

void Reports::HandleCreate(http::ResponseWriter& w, http::Request& r) {
  Report in;
  if (!DecodeReportBody(w, r, &in)) return;
  if (Status st = NormalizeReportInput(&in); !st.ok()) return httpx::WriteBadRequest(w, st);
  auto id = CreateReport(in);
  if (!id.ok()) return httpx::WriteServerError(w, id.status());
  // Read back so that the event and the answer show the row as stored, with the id and the
  // timestamps that the request did not have.
  auto stored = GetReport(*id);
  if (!stored.ok()) return httpx::WriteServerError(w, stored.status());
  if (!stored->has_value()) return httpx::WriteError(w, 500, "report not found after insert");
  // The event follows the insert because it needs the id. If journaling fails, the client gets the
  // audit failure in place of 201, though the row already exists.
  if (Status audited = EmitReportAudit(r, "journal.report.created", nullptr, &**stored, **stored);
      !audited.ok())
    return httpx::WriteAuditFailure(w, audited);
  httpx::WriteJSON(w, 201, ReportToJson(**stored));
}

// Looks the report up before anything else, so each operation on an unknown id answers 404, and a
// malformed body is noticed only for a report that exists.
void Reports::HandleByID(http::ResponseWriter& w, http::Request& r, int64_t id, ItemOp op) {
  auto current = GetReport(id);
  if (!current.ok()) return httpx::WriteServerError(w, current.status());
  if (!current->has_value()) return httpx::WriteError(w, 404, "report not found");
  // Stays the state from before the change, as `current` is not read again; the replacement and
  // the deletion both journal from it.
  const Report& before = **current;
  if (op == ItemOp::kRead) return httpx::WriteJSON(w, 200, ReportToJson(before));
  if (op == ItemOp::kReplace) {
    // Starts from an empty record, not from the stored one, so a key missing from the body is not
    // carried over from the old definition.
    Report in;
    if (!DecodeReportBody(w, r, &in)) return;
    if (Status st = NormalizeReportInput(&in); !st.ok()) return httpx::WriteBadRequest(w, st);
    if (Status st = UpdateReport(id, in); !st.ok()) return httpx::WriteServerError(w, st);
    auto stored = GetReport(id);
    if (!stored.ok()) return httpx::WriteServerError(w, stored.status());
    // The report may have been deleted by another request between the lookup and this read.
    if (!stored->has_value()) return httpx::WriteError(w, 404, "report not found");
    if (Status audited = EmitReportAudit(r, "journal.report.updated", &before, &**stored, **stored);
        !audited.ok())
      return httpx::WriteAuditFailure(w, audited);
    return httpx::WriteJSON(w, 200, ReportToJson(**stored));
  }
  if (op == ItemOp::kDelete) {
    // The file goes first, and its removal cannot fail the request, so the row is deleted even if
    // the file has to stay.
    if (before.last_build) RemoveReportFile(before.last_build->file_name);
    if (Status st = db_->Exec("DELETE FROM journal_reports WHERE report_id = ?", {id}); !st.ok())
      return httpx::WriteServerError(w, st);
    // The row is gone by now, so the name and id in the event come from the copy read at the
    // start.
    if (Status audited = EmitReportAudit(r, "journal.report.deleted", nullptr, nullptr, before);
        !audited.ok())
      return httpx::WriteAuditFailure(w, audited);
    return httpx::WriteJSON(w, 200, Json{{"ok", true}});
  }
  // Reached for the methods that have no operation of their own, and only once the report is known
  // to exist.
  httpx::WriteError(w, 405, "method not allowed");
}

void Reports::HandleFile(http::ResponseWriter& w, http::Request& r, int64_t id, ItemOp op) {
  auto current = GetReport(id);
  if (!current.ok()) return httpx::WriteServerError(w, current.status());
  if (!current->has_value()) return httpx::WriteError(w, 404, "report not found");
  // A report that was never built and one whose file was deleted look the same here, as both lack
  // a last build.
  if (!(*current)->last_build) return httpx::WriteError(w, 404, "report has no file");
  const std::string base =
      fs::path(text::TrimSpace((*current)->last_build->file_name)).filename().string();
  if (op == ItemOp::kRead) {
    // The file is read completely before any header goes out. A missing file can therefore still
    // be answered with 404, and Content-Length is the exact size of what is sent.
    auto bytes = files::ReadWholeFile((fs::path(reports_dir_) / base).string());
    if (!bytes.ok() || base.empty()) return httpx::WriteError(w, 404, "report file is missing");
    w.headers().Set("Content-Type", "text/csv; charset=utf-8");
    w.headers().Set("Content-Disposition", "attachment; filename=\"" + base + "\"");
    w.headers().Set("Content-Length", std::to_string(bytes->size()));
    w.WriteHeader(200);
    (void)w.Write(*bytes);  // fails only when the client is gone
    return;
  }
  if (op == ItemOp::kDelete) {
    // A failed removal is only logged, so the record is cleared either way and the report then
    // counts as having no file.
    RemoveReportFile(base);
    if (Status st = ClearReportFile(id); !st.ok()) return httpx::WriteServerError(w, st);
    return httpx::WriteJSON(w, 200, Json{{"ok", true}});
  }
  httpx::WriteError(w, 405, "method not allowed");
}

}  // namespace acs::journalapi::reports
