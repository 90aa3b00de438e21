// CSV export of the events that match a filter, streamed while it is produced.
#include <ctime>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/displaymeta/displaymeta.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/csv_writer.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {
namespace {

constexpr int64_t kExportMaxRows = 50000;
constexpr size_t kChunkSize = 500;
constexpr size_t kMaxColumns = 64;
constexpr std::string_view kUtf8BOM = "\xEF\xBB\xBF";

// These names serve three times: as the keys read from the request body, as the keys handed to the
// event filter parser, and as the order of the parts in the journaled filter summary.
const char* const kFilterLists[] = {"category",      "domain", "severity", "result",    "typeCode",
                                    "sourceService", "scope",  "ref",      "hasRefType"};

struct ExportRequest {
  std::map<std::string, std::vector<std::string>> lists;
  std::string q;
  int64_t from_ts_ms = 0, to_ts_ms = 0;
  std::vector<std::string> participants, context_fields;
  std::string delimiter, values_mode;
};

struct ExportConfig {
  std::string delimiter;
  std::string values_mode;
  std::vector<std::string> participants;
  std::vector<std::string> context_fields;
};

// truncated means that more rows matched than the cap allows; aborted means that the file is
// incomplete because of a failure. The two lead to different closing lines in the file.
struct ExportResult {
  int64_t rows_written = 0;
  int64_t total_matched = 0;
  bool truncated = false;
  bool aborted = false;
};

// Trims the items and drops blanks and repeats, keeping the first of each. The set holds trimmed
// text, so {" b", "a", "b"} gives {"b", "a"}, or {"a", "b"} when sorted.
std::vector<std::string> CanonicalExportList(const std::vector<std::string>& items, bool sort) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    std::string t = text::TrimSpace(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

// Fills in the defaults for blank settings (";" and "localized") and refuses other values. The
// column limit is checked after repeats are dropped, so naming a column twice does not use up the
// limit.
Result<ExportConfig> Normalize(const ExportRequest& req) {
  ExportConfig cfg;
  cfg.delimiter = text::TrimSpace(req.delimiter);
  if (cfg.delimiter.empty()) cfg.delimiter = ";";
  if (cfg.delimiter != ";" && cfg.delimiter != ",")
    return InvalidArgumentError("delimiter must be ';' or ','");
  cfg.values_mode = text::TrimSpace(req.values_mode);
  if (cfg.values_mode.empty()) cfg.values_mode = "localized";
  if (cfg.values_mode != "localized" && cfg.values_mode != "raw")
    return InvalidArgumentError("valuesMode must be \"localized\" or \"raw\"");
  // Participant columns are sorted, so their order does not depend on the request; context fields
  // keep the order the caller asked for.
  cfg.participants = CanonicalExportList(req.participants, true);
  cfg.context_fields = CanonicalExportList(req.context_fields, false);
  if (cfg.participants.size() > kMaxColumns || cfg.context_fields.size() > kMaxColumns)
    return InvalidArgumentError(
        Sprintf("too many columns (max %zu participants and %zu context fields)", kMaxColumns,
                kMaxColumns));
  return cfg;
}

// Reshapes the body into the key-to-values form that ParseEventFilterValues and TsValue read. A
// blank search text and a time of 0 or less are left out, which means no such condition was given.
Values FilterValues(const ExportRequest& req) {
  Values v;
  for (const auto& [key, items] : req.lists)
    for (const auto& item : items) v[key].push_back(item);
  if (!text::TrimSpace(req.q).empty()) v["q"].push_back(req.q);
  if (req.from_ts_ms > 0) v["fromTsMs"].push_back(std::to_string(req.from_ts_ms));
  if (req.to_ts_ms > 0) v["toTsMs"].push_back(std::to_string(req.to_ts_ms));
  return v;
}

// Builds the filter text for the export's own journal entry. Severities "info" and "warning" with
// the search " x " give "severity=info,warning; q=x".
std::string ExportFilterSummary(const ExportRequest& req) {
  std::vector<std::string> parts;
  for (const char* key : kFilterLists) {
    auto it = req.lists.find(key);
    if (it == req.lists.end()) continue;
    auto items = CanonicalExportList(it->second, false);
    if (items.empty()) continue;
    std::string part = std::string(key) + "=";
    for (size_t i = 0; i < items.size(); ++i) part += (i ? "," : "") + items[i];
    parts.push_back(std::move(part));
  }
  std::string q = text::TrimSpace(req.q);
  if (!q.empty()) parts.push_back("q=" + q);
  if (req.from_ts_ms > 0) parts.push_back("fromTsMs=" + std::to_string(req.from_ts_ms));
  if (req.to_ts_ms > 0) parts.push_back("toTsMs=" + std::to_string(req.to_ts_ms));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

// Formats in the server process's local time zone. Milliseconds are rounded down to seconds,
// before the epoch too: -1 gives (-1 - 999) / 1000 = -1, where plain division would give 0.
std::string LocalTimeText(int64_t ts_ms, const char* format) {
  std::time_t secs = static_cast<std::time_t>(ts_ms >= 0 ? ts_ms / 1000 : (ts_ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Falls back to the raw value, so a code without a label still shows in the file.
std::string ExportValueLabel(const std::string& group, const std::string& value) {
  auto label = displaymeta::LookupJournalValueLabel(group, value);
  if (label && !text::TrimSpace(*label).empty()) return *label;
  return value;
}

// The order of headings must match the order in which `record` pushes its cells: seven fixed
// columns, then participants, then context fields. The headings are looked up as labels even in
// "raw" mode, which affects only the values.
std::vector<std::string> Header(const ExportConfig& cfg) {
  std::vector<std::string> h = {"Дата/время", "Тип",   "Категория", "Важность",
                                "Результат",  "Актор", "Сводка"};
  for (const auto& p : cfg.participants) h.push_back(ExportValueLabel("journal.refType", p));
  for (const auto& f : cfg.context_fields)
    h.push_back(displaymeta::LookupJournalFieldLabel(f).value_or(f));
  return h;
}

// Maps a context field to the key under which BuildContextDisplay's result is searched. An empty
// answer means that the field has no display form and its raw text stays.
std::string ExportDisplayKey(const std::string& field) {
  if (field == "side") return "side";
  for (const auto& rule : ContextDisplayRules())
    if (rule.context_key == field) return std::string(rule.display_key);
  return "";
}

}  // namespace

// Works in stages: read and check the body, count the matches, stream the rows in chunks, close
// the file with a marker if it is incomplete, then journal the export. Errors get an HTTP status
// only until `start` has run; after that the status line is gone, and a failure can only be told
// inside the file and in the log.
void Server::HandleEventsExport(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody();
  if (!body.ok()) return httpx::WriteError(w, 400, "invalid json: " + body.status().message());
  auto parsed = json::ParseBody(*body);
  if (!parsed.ok()) return httpx::WriteError(w, 400, "invalid json: " + parsed.status().message());
  if (Status twins = json::RefuseCaseTwins(*parsed); !twins.ok())
    return httpx::WriteError(w, 400, "invalid json: " + twins.message());
  ExportRequest req;
  {
    json::ObjectReader reader(*parsed, json::kLenient);
    for (const char* key : kFilterLists) reader.StrList(key, &req.lists[key]);
    reader.Str("q", &req.q);
    reader.Int("fromTsMs", &req.from_ts_ms);
    reader.Int("toTsMs", &req.to_ts_ms);
    reader.StrList("participants", &req.participants);
    reader.StrList("contextFields", &req.context_fields);
    reader.Str("delimiter", &req.delimiter);
    reader.Str("valuesMode", &req.values_mode);
    Status st = reader.Finish();
    if (!st.ok()) return httpx::WriteError(w, 400, "invalid json: " + st.message());
  }
  auto cfg = Normalize(req);
  if (!cfg.ok()) return httpx::WriteBadRequest(w, cfg.status());
  Values values = FilterValues(req);
  ListEventsQuery q;
  Status st = ParseEventFilterValues(values, &q.filter);
  if (st.ok()) {
    auto from = TsValue(values, "fromTsMs");
    auto to = TsValue(values, "toTsMs");
    if (!from.ok())
      st = from.status();
    else if (!to.ok())
      st = to.status();
    else {
      q.from_ts_ms = *from;
      q.to_ts_ms = *to;
    }
  }
  if (!st.ok()) return httpx::WriteBadRequest(w, st);

  // Count and query. Nothing is sent before the query succeeded.
  ExportResult res;
  std::vector<db::Value> args;
  // Fills `args` with the values for the placeholders of `where`; the count and the row query
  // share both.
  std::string where = BuildListEventsWhere(false, q, &args);
  auto count = db_->QueryRow("SELECT COUNT(*) FROM journal_events e WHERE " + where, args);
  if (!count.ok()) return httpx::WriteServerError(w, count.status());
  res.total_matched = count->has_value() ? (*count)->Int(0) : 0;

  const bool localized = cfg->values_mode == "localized";
  const std::vector<std::string> header = Header(*cfg);
  bool started = false;
  CsvWriter csv(w, cfg->delimiter == "," ? ',' : ';');
  std::vector<JournalEvent> chunk;
  chunk.reserve(kChunkSize);
  bool stop = false;

  auto start = [&]() -> bool {
    // Set before anything is written, so that a failed write still counts as a begun answer and no
    // error answer is attempted on top of it.
    started = true;
    w.headers().Set("Content-Type", "text/csv; charset=utf-8");
    w.headers().Set("Content-Disposition",
                    "attachment; filename=\"journal-export-" +
                        LocalTimeText(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count(),
                                      "%Y%m%d-%H%M%S") +
                        ".csv\"");
    w.WriteHeader(200);
    // The byte order mark lets spreadsheets recognise UTF-8 and must be the first bytes of the
    // file. It bypasses the CSV writer, which works only because that writer has buffered nothing
    // yet.
    if (!w.Write(kUtf8BOM) || !csv.WriteRecord(header)) {
      res.aborted = true;
      return false;
    }
    return true;
  };

  // Builds the cells of one event in the order of Header. The event's refs must already be
  // attached, or its participant cells come out empty.
  auto record = [&](const JournalEvent& e) {
    std::vector<std::string> cells;
    cells.reserve(header.size());
    cells.push_back(LocalTimeText(e.ts_ms, "%d.%m.%Y %H:%M:%S"));
    if (localized) {
      const registry::EventType* t = registry_.Find(e.type_code);
      cells.push_back(t && !text::TrimSpace(t->title_ru).empty() ? t->title_ru : e.type_code);
      cells.push_back(ExportValueLabel("journal.category", e.category));
      cells.push_back(ExportValueLabel("journal.severity", e.severity));
      cells.push_back(ExportValueLabel("journal.result", e.result));
    } else {
      cells.push_back(e.type_code);
      cells.push_back(e.category);
      cells.push_back(e.severity);
      cells.push_back(e.result);
    }
    // Without a label the actor is shown by type and id, for example "person:7".
    std::string actor = text::TrimSpace(e.actor_label);
    if (actor.empty() && !e.actor_type.empty()) actor = e.actor_type + ":" + e.actor_id;
    cells.push_back(actor);
    cells.push_back(e.summary);
    // Matches on the ref's type, not its role. Several refs of one type share a cell: a door
    // labelled "A" and an unlabelled one with id 3 give "A; 3".
    for (const auto& p : cfg->participants) {
      std::string cell;
      for (const auto& ref : e.refs) {
        if (ref.type != p) continue;
        std::string label = text::TrimSpace(ref.label);
        if (!cell.empty()) cell += "; ";
        cell += label.empty() ? ref.id : label;
      }
      cells.push_back(cell);
    }
    if (!cfg->context_fields.empty()) {
      std::map<std::string, std::string> display;
      if (localized) display = BuildContextDisplay(e.context);
      for (const auto& field : cfg->context_fields) {
        // A context that is not an object is never searched; the check below gives it an empty
        // cell, as it does for a missing field, so that later columns do not shift.
        auto it = e.context.is_object() ? e.context.find(field) : e.context.end();
        if (!e.context.is_object() || it == e.context.end()) {
          cells.push_back("");
          continue;
        }
        // A non-null value for which there is no plain text is written as JSON instead of
        // vanishing. Sorted keys make equal objects give equal cells.
        std::string raw = DisplayValueString(*it);
        if (raw.empty() && !it->is_null())
          raw = json::Write(*it, json::WriteOptions{.sort_keys = true});
        std::string cell = raw;
        if (localized) {
          std::string key = ExportDisplayKey(field);
          if (!key.empty()) {
            auto d = display.find(key);
            if (d != display.end() && !text::TrimSpace(d->second).empty())
              cell = text::TrimSpace(d->second);
          }
        }
        cells.push_back(std::move(cell));
      }
    }
    return cells;
  };

  // Loads the refs for a whole chunk, writes its rows and flushes them to the client. On failure
  // it sets res.aborted and leaves the chunk filled; the flag keeps the final call after the query
  // from trying those rows again.
  auto write_chunk = [&]() -> bool {
    if (chunk.empty()) return true;
    Status refs = AttachRefs(*db_, chunk);
    if (!refs.ok()) {
      Logf("journalapi: events export refs failed: %s", refs.message().c_str());
      res.aborted = true;
      return false;
    }
    for (const auto& e : chunk) {
      // The row beyond the cap is only noted, not written. With chunks of 500, a hundred full
      // chunks make up 50000 rows, and row 50001 is left for the last call, where it sets
      // truncated.
      if (res.rows_written >= kExportMaxRows) {
        res.truncated = true;
        continue;
      }
      if (!csv.WriteRecord(record(e))) {
        Logf("journalapi: events export record failed: client write failed");
        res.aborted = true;
        return false;
      }
      res.rows_written++;
    }
    chunk.clear();
    if (!csv.Flush()) {
      Logf("journalapi: events export write failed: client write failed");
      res.aborted = true;
      return false;
    }
    return true;
  };

  bool client_failed = false;
  // One row more than the cap is fetched to learn whether anything was cut off: exactly 50000
  // matches do not count as truncated. It is added only now because the count query has no LIMIT
  // placeholder to bind.
  args.push_back(kExportMaxRows + 1);
  Status scan_error;
  Status qst = db_->Query(std::string("SELECT ") + kEventColumns + " FROM journal_events e WHERE " +
                              where + " ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?",
                          args, [&](const db::Row& row) -> Status {
                            // The answer begins with the first row, so a query that fails before
                            // yielding one can still be reported as a server error. The flags set
                            // here tell a stop requested by this callback from a genuine query
                            // error.
                            if (!started && !start()) {
                              client_failed = true;
                              return CancelledError("export stopped");
                            }
                            chunk.push_back(ScanJournalEvent(row));
                            if (chunk.size() >= kChunkSize && !write_chunk()) {
                              stop = true;
                              return CancelledError("export stopped");
                            }
                            return Status::Ok();
                          });
  if (!qst.ok() && !started) return httpx::WriteServerError(w, qst);
  // With no matching rows the answer has not begun yet; the client then gets a file holding just
  // the headings.
  if (!started && !start()) client_failed = true;
  // Only a failure of the query itself is handled here; a stop from the callback has already set
  // res.aborted.
  if (!qst.ok() && !stop && !client_failed) {
    Logf("journalapi: events export rows failed: %s", qst.message().c_str());
    res.aborted = true;
  }
  // Writes the last, partly filled chunk. After an abort it is skipped, so rows still waiting
  // there are neither written nor counted.
  if (!res.aborted && !write_chunk()) client_failed = csv.failed();
  // The marker has as many cells as the header, with the text in the first, so the file keeps an
  // even number of columns.
  if (!res.aborted && res.truncated) {
    std::vector<std::string> marker(header.size());
    marker[0] =
        Sprintf("… выгружены первые %lld событий из %lld; сузьте фильтр для полной выгрузки …",
                (long long)kExportMaxRows, (long long)res.total_matched);
    if (!csv.WriteRecord(marker)) res.aborted = true;
  }
  // Tried only while the CSV writer has seen no failed write, for example after refs could not be
  // loaded.
  if (res.aborted && !csv.failed()) {
    // A read failure after the answer began: say so in the file rather than ending it silently.
    std::vector<std::string> marker(header.size());
    marker[0] =
        Sprintf("… экспорт прерван из-за ошибки: выгружено %lld событий из %lld; файл неполный …",
                (long long)res.rows_written, (long long)res.total_matched);
    csv.WriteRecord(marker);
  }
  // Sends what is still buffered, such as a marker line or the headings of an empty export.
  if (!csv.Flush() && !res.aborted) {
    Logf("journalapi: events export write failed: client write failed");
    res.aborted = true;
  }

  // Journal the export; a client that went away does not stop this append.
  Actor actor = ResolveActor(r);
  // Partial exports are journaled too; the context then carries the truncated or aborted flag
  // beside the number of rows written.
  EventInput in;
  in.type_code = "journal.export.created";
  in.result = "ok";
  in.actor = actor;
  in.summary = res.truncated ? Sprintf("Выполнен экспорт событий журнала (строк: %lld из %lld)",
                                       (long long)res.rows_written, (long long)res.total_matched)
                             : Sprintf("Выполнен экспорт событий журнала (строк: %lld)",
                                       (long long)res.rows_written);
  // An export without an identified operator is tied to the service itself, so the entry has a ref
  // in either case.
  if (actor.type == "operator" && !actor.id.empty())
    in.refs = {{"operator", "operator", actor.id, actor.label}};
  else
    in.refs = {{"service", "service", "svc_back", "svc_back"}};
  json::Json ctx = json::Json::object();
  // The 7 stands for the fixed columns of Header and must follow any change there. Two
  // participants and one context field give 10.
  ctx["columns"] = static_cast<int64_t>(7 + cfg->participants.size() + cfg->context_fields.size());
  ctx["rowCount"] = res.rows_written;
  ctx["totalCount"] = res.total_matched;
  ctx["valuesMode"] = cfg->values_mode;
  ctx["delimiter"] = cfg->delimiter;
  std::string filter = ExportFilterSummary(req);
  if (!filter.empty()) ctx["filter"] = filter;
  if (!cfg->participants.empty()) ctx["participants"] = cfg->participants;
  if (!cfg->context_fields.empty()) ctx["contextFields"] = cfg->context_fields;
  if (res.truncated) ctx["truncated"] = true;
  if (res.aborted) ctx["aborted"] = true;
  in.context = ctx;
  in.source = {"svc_back", "http", "api:journal/events/export"};
  // Uses a fresh token instead of the request's cancellation. The answer is already out, so a
  // failed append can only be logged.
  Status ast = AppendEvent(CancelToken(), std::move(in));
  if (!ast.ok())
    Logf("journalapi: journal.export.created append failed: %s", ast.message().c_str());
}

}  // namespace acs::journalapi
