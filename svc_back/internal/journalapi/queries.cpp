// Event queries: filter parsing, condition building, newest-first cursor paging, decoration.
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <variant>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/httpx/httpx.h"
#include "svc_back/internal/journalapi/internal.h"
#include "svc_back/internal/journalapi/server.h"

namespace acs::journalapi {
namespace {

const std::vector<std::string> kValidCategories = {"access", "audit", "tech", "live"};
const std::vector<std::string> kValidDomains = {"iam", "access_objects", "equipment", "platform",
                                                "presence"};
const std::vector<std::string> kValidSeverities = {"info", "notice", "warning", "critical"};
const std::vector<std::string> kValidResults = {"granted", "denied", "registered",
                                                "ok",      "failed", "observed"};

bool In(const std::vector<std::string>& set, const std::string& v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string FirstTrimmed(const Values& v, const std::string& key) {
  auto it = v.find(key);
  if (it == v.end() || it->second.empty()) return "";
  return text::TrimSpace(it->second.front());
}

Status CheckSet(const std::vector<std::string>& values, const std::vector<std::string>& set,
                const char* name) {
  for (const auto& v : values)
    if (!In(set, v))
      return InvalidArgumentError(std::string("invalid ") + name + " " + text::Quote(v));
  return Status::Ok();
}

void AppendIn(std::vector<std::string>& conds, std::vector<db::Value>* args, const char* column,
              const std::vector<std::string>& values) {
  if (values.empty()) return;
  conds.push_back(std::string(column) + " IN (" + SqlInPlaceholders(values.size()) + ")");
  for (const auto& v : values) args->push_back(v);
}

}  // namespace

const char* const kEventColumns =
    "e.event_id, e.ts_ms, e.controller_serial, e.category, e.domain, e.type_code, e.severity, "
    "e.result, "
    "e.alarm_relevant, e.actor_type, e.actor_id, e.actor_label, e.summary, e.context_json, "
    "e.changes_json, "
    "e.link_changes_json, e.session_id, e.correlation_id, e.request_id, e.source_service, "
    "e.source_kind, "
    "e.source_topic";

void ScanRowColumns(const db::Row& row, journalintegrity::RowColumns* c) {
  c->event_id = row.Int(0);
  c->ts_ms = row.Int(1);
  c->controller_serial = row.Text(2);
  c->category = row.Text(3);
  c->domain = row.Text(4);
  c->type_code = row.Text(5);
  c->severity = row.Text(6);
  c->result = row.Text(7);
  c->alarm_relevant = row.Int(8) != 0;
  c->actor_type = row.Text(9);
  c->actor_id = row.Text(10);
  c->actor_label = row.Text(11);
  c->summary = row.Text(12);
  c->session_id = row.Text(16);
  c->correlation_id = row.Text(17);
  c->request_id = row.Text(18);
  c->source_service = row.Text(19);
  c->source_kind = row.Text(20);
  c->source_topic = row.Text(21);
}

JournalEvent ScanJournalEvent(const db::Row& row) {
  JournalEvent e;
  ScanRowColumns(row, &e);
  std::string ctx = text::TrimSpace(row.Text(13));
  if (ctx.empty() || ctx == "null") {
    e.context = json::Json::object();
  } else {
    auto parsed = json::Parse(ctx);
    e.context = parsed.ok() ? std::move(parsed).value() : json::Json::object();
  }
  e.changes = ParseChanges(row.Text(14));
  e.link_changes = ParseLinkChanges(row.Text(15));
  return e;
}

Values ValuesFromQuery(std::string_view raw_query) {
  Values v;
  for (auto& [k, val] : http::ParseQuery(raw_query)) v[k].push_back(val);
  return v;
}

std::vector<std::string> ValuesList(const Values& v, const std::string& key) {
  std::vector<std::string> out;
  auto it = v.find(key);
  if (it == v.end()) return out;
  for (const auto& raw : it->second) {
    size_t start = 0;
    for (;;) {
      size_t comma = raw.find(',', start);
      std::string piece = text::TrimSpace(std::string_view(raw).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

Status ParseEventFilterValues(const Values& v, EventFilter* f) {
  f->categories = ValuesList(v, "category");
  f->domains = ValuesList(v, "domain");
  f->severities = ValuesList(v, "severity");
  f->results = ValuesList(v, "result");
  f->type_codes = ValuesList(v, "typeCode");
  f->source_services = ValuesList(v, "sourceService");
  f->has_ref_types = ValuesList(v, "hasRefType");
  f->search = FirstTrimmed(v, "q");
  ACS_RETURN_IF_ERROR(CheckSet(f->categories, kValidCategories, "category"));
  ACS_RETURN_IF_ERROR(CheckSet(f->domains, kValidDomains, "domain"));
  ACS_RETURN_IF_ERROR(CheckSet(f->severities, kValidSeverities, "severity"));
  ACS_RETURN_IF_ERROR(CheckSet(f->results, kValidResults, "result"));
  f->scopes.clear();
  for (const auto& s : ValuesList(v, "scope")) {
    size_t colon = s.find(':');
    ScopeFilter sf;
    sf.category = text::TrimSpace(std::string_view(s).substr(0, colon));
    if (!In(kValidCategories, sf.category))
      return InvalidArgumentError("invalid scope category " + text::Quote(s));
    if (colon != std::string::npos) {
      sf.domain = text::TrimSpace(std::string_view(s).substr(colon + 1));
      if (!In(kValidDomains, sf.domain))
        return InvalidArgumentError("invalid scope domain " + text::Quote(s));
    }
    f->scopes.push_back(std::move(sf));
  }
  f->refs.clear();
  for (const auto& s : ValuesList(v, "ref")) {
    size_t colon = s.find(':');
    RefFilter rf;
    if (colon != std::string::npos) {
      rf.type = text::TrimSpace(std::string_view(s).substr(0, colon));
      rf.id = text::TrimSpace(std::string_view(s).substr(colon + 1));
    }
    if (rf.type.empty() || rf.id.empty())
      return InvalidArgumentError("invalid ref " + text::Quote(s) + " (want type:id)");
    f->refs.push_back(std::move(rf));
  }
  std::string ref_type = FirstTrimmed(v, "refType"), ref_id = FirstTrimmed(v, "refId");
  if (ref_type.empty() != ref_id.empty())
    return InvalidArgumentError("refType and refId must be provided together");
  if (!ref_type.empty()) f->refs.push_back({ref_type, ref_id});
  return Status::Ok();
}

Result<int64_t> TsValue(const Values& v, const std::string& key) {
  std::string s = FirstTrimmed(v, key);
  if (s.empty()) return int64_t(0);
  auto n = text::ParseInt64(s);
  if (!n.ok()) return InvalidArgumentError("invalid " + key);
  return *n;
}

Status ParseListEventsQuery(const Values& v, ListEventsQuery* q) {
  ACS_RETURN_IF_ERROR(ParseEventFilterValues(v, &q->filter));
  q->marks = ValuesList(v, "mark");
  q->limit = 100;
  std::string limit = FirstTrimmed(v, "limit");
  if (!limit.empty()) {
    auto n = text::ParseInt64(limit);
    if (!n.ok() || *n < 1 || *n > 500) return InvalidArgumentError("invalid limit");
    q->limit = *n;
  }
  ACS_ASSIGN_OR_RETURN(q->from_ts_ms, TsValue(v, "fromTsMs"));
  ACS_ASSIGN_OR_RETURN(q->to_ts_ms, TsValue(v, "toTsMs"));
  std::string cursor = FirstTrimmed(v, "cursor");
  if (!cursor.empty()) {
    size_t colon = cursor.find(':');
    if (colon == std::string::npos) return InvalidArgumentError("invalid cursor");
    auto ts = text::ParseInt64(std::string_view(cursor).substr(0, colon));
    auto id = text::ParseInt64(std::string_view(cursor).substr(colon + 1));
    if (!ts.ok() || !id.ok()) return InvalidArgumentError("invalid cursor");
    q->cursor_ts_ms = *ts;
    q->cursor_event_id = *id;
  }
  return Status::Ok();
}

std::string SqlInPlaceholders(size_t n) {
  if (n == 0) return "";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) out += "?,";
  out.pop_back();
  return out;
}

std::string BuildListEventsWhere(bool include_cursor, const ListEventsQuery& q,
                                 std::vector<db::Value>* args) {
  const EventFilter& f = q.filter;
  std::vector<std::string> conds = {"1=1"};
  AppendIn(conds, args, "e.category", f.categories);
  AppendIn(conds, args, "e.domain", f.domains);
  AppendIn(conds, args, "e.severity", f.severities);
  AppendIn(conds, args, "e.result", f.results);
  AppendIn(conds, args, "e.type_code", f.type_codes);
  AppendIn(conds, args, "e.source_service", f.source_services);
  if (!f.scopes.empty()) {
    std::string alt;
    for (const auto& s : f.scopes) {
      if (!alt.empty()) alt += " OR ";
      if (s.domain.empty()) {
        alt += "e.category = ?";
        args->push_back(s.category);
      } else {
        alt += "(e.category = ? AND e.domain = ?)";
        args->push_back(s.category);
        args->push_back(s.domain);
      }
    }
    conds.push_back("(" + alt + ")");
  }
  if (!f.refs.empty()) {
    std::string alt;
    std::vector<int64_t> self_ids;
    for (const auto& r : f.refs) {
      if (!alt.empty()) alt += " OR ";
      alt += "(r.ref_type = ? AND r.ref_id = ?)";
      args->push_back(r.type);
      args->push_back(r.id);
      if (r.type == "journal_event") {
        if (auto id = text::ParseInt64(r.id); id.ok()) self_ids.push_back(*id);
      }
    }
    // Same rows as an EXISTS per event, but the reference index picks the few events directly.
    std::string exists =
        "e.event_id IN (SELECT r.event_id FROM journal_event_refs r WHERE " + alt + ")";
    if (self_ids.empty()) {
      conds.push_back(exists);
    } else {
      std::string c = "(" + exists;
      for (int64_t id : self_ids) {
        c += " OR e.event_id = ?";
        args->push_back(id);
      }
      conds.push_back(c + ")");
    }
  }
  if (!f.has_ref_types.empty()) {
    conds.push_back(
        "(e.category = 'audit' OR EXISTS (SELECT 1 FROM journal_event_refs r WHERE r.event_id = "
        "e.event_id AND "
        "r.ref_type IN (" +
        SqlInPlaceholders(f.has_ref_types.size()) + ")))");
    for (const auto& t : f.has_ref_types) args->push_back(t);
  }
  if (!q.marks.empty()) {
    conds.push_back("e.event_id IN (SELECT m.event_id FROM journal_event_marks m WHERE m.tag IN (" +
                    SqlInPlaceholders(q.marks.size()) + "))");
    for (const auto& t : q.marks) args->push_back(t);
  }
  if (q.from_ts_ms > 0) {
    conds.push_back("e.ts_ms >= ?");
    args->push_back(q.from_ts_ms);
  }
  if (q.to_ts_ms > 0) {
    conds.push_back("e.ts_ms <= ?");
    args->push_back(q.to_ts_ms);
  }
  if (!f.search.empty()) {
    // Both sides folded by the Unicode rules: the case of a letter never matters, in any script.
    const std::string needle = text::CaseFold(f.search);
    conds.push_back(
        "(instr(casefold(e.summary), ?) > 0 OR EXISTS (SELECT 1 FROM journal_event_refs r WHERE "
        "r.event_id = e.event_id AND instr(casefold(r.label), ?) > 0))");
    args->push_back(needle);
    args->push_back(needle);
  }
  if (include_cursor && q.cursor_ts_ms > 0 && q.cursor_event_id > 0) {
    // The plain bound lets the time index seek to the cursor instead of walking to it.
    conds.push_back("e.ts_ms <= ? AND (e.ts_ms < ? OR (e.ts_ms = ? AND e.event_id < ?))");
    args->push_back(q.cursor_ts_ms);
    args->push_back(q.cursor_ts_ms);
    args->push_back(q.cursor_ts_ms);
    args->push_back(q.cursor_event_id);
  }
  std::string out;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i) out += " AND ";
    out += conds[i];
  }
  return out;
}

bool MatchesEventFilter(const JournalEvent& e, const EventFilter& f) {
  auto in_or_empty = [](const std::vector<std::string>& set, const std::string& v) {
    return set.empty() || In(set, v);
  };
  if (!in_or_empty(f.categories, e.category) || !in_or_empty(f.domains, e.domain) ||
      !in_or_empty(f.severities, e.severity) || !in_or_empty(f.results, e.result) ||
      !in_or_empty(f.type_codes, e.type_code) || !in_or_empty(f.source_services, e.source_service))
    return false;
  if (!f.scopes.empty()) {
    bool any = std::any_of(f.scopes.begin(), f.scopes.end(), [&](const ScopeFilter& s) {
      return s.category == e.category && (s.domain.empty() || s.domain == e.domain);
    });
    if (!any) return false;
  }
  if (!f.refs.empty()) {
    bool any = std::any_of(f.refs.begin(), f.refs.end(), [&](const RefFilter& rf) {
      if (rf.type == "journal_event" && rf.id == std::to_string(e.event_id)) return true;
      return std::any_of(e.refs.begin(), e.refs.end(),
                         [&](const Ref& r) { return r.type == rf.type && r.id == rf.id; });
    });
    if (!any) return false;
  }
  if (!f.has_ref_types.empty() && e.category != "audit") {
    bool any = std::any_of(e.refs.begin(), e.refs.end(),
                           [&](const Ref& r) { return In(f.has_ref_types, r.type); });
    if (!any) return false;
  }
  if (!f.search.empty()) {
    std::string needle = text::CaseFold(f.search);
    if (text::CaseFold(e.summary).find(needle) == std::string::npos) {
      bool any = std::any_of(e.refs.begin(), e.refs.end(), [&](const Ref& r) {
        return text::CaseFold(r.label).find(needle) != std::string::npos;
      });
      if (!any) return false;
    }
  }
  return true;
}

namespace {

// Runs `select` (which ends with "WHERE event_id IN (") over the events' ids and hands each row to
// `add` with the event it belongs to. One statement for the whole list.
Status AttachByEventID(db::Store& store, std::vector<JournalEvent>& events,
                       const std::string& select, const std::string& order_by,
                       const std::function<void(JournalEvent&, const db::Row&)>& add) {
  if (events.empty()) return Status::Ok();
  std::unordered_map<int64_t, JournalEvent*> by_id;
  std::vector<db::Value> args;
  for (auto& e : events) {
    by_id[e.event_id] = &e;
    args.push_back(e.event_id);
  }
  return store.Query(select + SqlInPlaceholders(events.size()) + ") ORDER BY " + order_by, args,
                     [&](const db::Row& row) {
                       auto it = by_id.find(row.Int(0));
                       if (it != by_id.end()) add(*it->second, row);
                       return Status::Ok();
                     });
}

}  // namespace

Status Server::AttachRefs(db::Store& store, std::vector<JournalEvent>& events) {
  return AttachByEventID(
      store, events,
      "SELECT event_id, role, ref_type, ref_id, label FROM journal_event_refs WHERE event_id IN (",
      "event_id, role, ref_type, ref_id", [](JournalEvent& e, const db::Row& row) {
        e.refs.push_back({row.Text(1), row.Text(2), row.Text(3), row.Text(4)});
      });
}

Status Server::AttachMarks(db::Store& store, std::vector<JournalEvent>& events) {
  return AttachByEventID(
      store, events,
      "SELECT event_id, tag, created_by, created_at FROM journal_event_marks WHERE event_id IN (",
      "event_id, tag", [](JournalEvent& e, const db::Row& row) {
        e.marks.push_back({row.Text(1), row.Text(2), row.Text(3)});
      });
}

Status Server::DecorateEvents(db::Store& store, std::vector<JournalEvent>& events) {
  if (events.empty()) return Status::Ok();
  ACS_RETURN_IF_ERROR(AttachRefs(store, events));
  ACS_RETURN_IF_ERROR(AttachMarks(store, events));
  for (auto& e : events) e.display = BuildContextDisplay(e.context);
  return Status::Ok();
}

namespace {

// Candidates of a text search from the trigram index of the live journal: every event whose
// summary or labels hold the text with case folded, a superset of the matches (which the kept
// folded text decides). Texts shorter than three characters have no trigram and are searched in
// the kept texts alone. A text held by many events is found sooner by walking the list in time
// order without it:
// the index narrows only when it names fewer candidates than this.
constexpr int64_t kFewCandidates = 20000;

// Searches examine at most this many three-character pieces of their text.
constexpr size_t kSearchPieces = 12;

std::string FtsPhrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

// The trigram phrase of a search, or "" when the index does not narrow it: texts shorter than three
// characters have no trigram, and a text held by many events is found sooner without it.
// Every three characters of the text are in each event that holds it, so the events holding its
// rarest three-character piece are candidates too, and far cheaper to find than those holding the
// whole text when other pieces are common (the index reads each piece's whole event list). The
// pieces are cut at character boundaries; a text that is not valid UTF-8 is looked up whole.
Result<std::string> SearchCandidatesPhrase(db::Store& store, const std::string& search) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < search.size(); ++i) {
    if ((static_cast<unsigned char>(search[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 3) return std::string();
  starts.push_back(search.size());
  std::vector<std::string> pieces;
  if (!text::ValidUtf8(search)) {
    pieces.push_back(search);
  } else {
    const size_t windows = starts.size() - 3;
    const size_t step = (windows + kSearchPieces - 1) / kSearchPieces;
    for (size_t k = 0; k < windows; k += step) {
      std::string piece = search.substr(starts[k], starts[k + 3] - starts[k]);
      if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end())
        pieces.push_back(std::move(piece));
    }
  }
  std::string best;
  int64_t best_count = kFewCandidates + 1;
  for (const auto& piece : pieces) {
    std::string phrase = FtsPhrase(piece);
    // Counting stops at the best count so far: a commoner piece costs no more than that.
    auto many = store.QueryRow(
        "SELECT COUNT(*) FROM (SELECT rowid FROM journal_event_texts WHERE journal_event_texts "
        "MATCH ? LIMIT ?)",
        {phrase, best_count});
    if (!many.ok()) return many.status();
    const int64_t count = many->has_value() ? (*many)->Int(0) : 0;
    if (count < best_count) {
      best = std::move(phrase);
      best_count = count;
      if (count == 0) break;
    }
  }
  return best;
}

// The text of each live event, its summary and then each non-empty reference label on a line of its
// own, case folded, is kept beside the trigram index. A search text without a line break is in that
// text exactly when it is in the summary or one of the labels (no match can span two lines), so
// one look over one row replaces the summary's and each reference's.
constexpr const char* kEventText =
    "(SELECT c.c0 FROM journal_event_texts_content c WHERE c.id = e.event_id)";

// The condition that `column`, a kept event text (folded), holds the search text with case
// folded the same way, and its argument.
std::pair<std::string, std::string> TextHolds(const std::string& column,
                                              const std::string& search) {
  return {"instr(" + column + ", ?) > 0", text::CaseFold(search)};
}

// Whether the list has no condition at all besides the ones handled apart.
bool NoOtherConditions(const ListEventsQuery& q) {
  const EventFilter& f = q.filter;
  return f.categories.empty() && f.domains.empty() && f.severities.empty() && f.results.empty() &&
         f.type_codes.empty() && f.source_services.empty() && f.scopes.empty() && f.refs.empty() &&
         f.has_ref_types.empty() && f.search.empty() && q.marks.empty() && q.from_ts_ms <= 0 &&
         q.to_ts_ms <= 0;
}

std::string CountKey(const std::string& where, const std::vector<db::Value>& args) {
  std::string key = where;
  for (const auto& a : args) {
    key.push_back('\x1f');
    if (const auto* s = std::get_if<std::string>(&a)) {
      key.push_back('s');
      key += *s;
    } else if (const auto* n = std::get_if<int64_t>(&a)) {
      key.push_back('i');
      key += std::to_string(*n);
    } else {
      key.push_back('o');
    }
  }
  return key;
}

// The page of a "has a reference of type" list of rare types: audit events, and per type
// the events that refer to an object of it, each walked newest first from its index and merged
// (UNION drops an event found twice), so a page costs its own rows whatever the filter leaves
// out. Every other condition applies in every part; the result is the list's exact rows.
template <typename WithExtra>
std::string HasRefTypePageSelect(const ListEventsQuery& q, WithExtra& with_extra,
                                 const std::string& columns, std::vector<db::Value>* args) {
  ListEventsQuery rest = q;
  rest.filter.has_ref_types.clear();
  std::vector<std::string> types = q.filter.has_ref_types;
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  // The by-type part selects the type index's own time and id, so its order is the index order.
  std::string by_type_columns = columns;
  by_type_columns.replace(0, std::string("e.event_id, e.ts_ms").size(), "t.event_id, t.ts_ms");
  std::string sql;
  {
    std::vector<db::Value> part_args;
    std::string where = with_extra(BuildListEventsWhere(true, rest, &part_args), part_args);
    sql = "SELECT " + columns + " FROM journal_events e WHERE e.category = 'audit' AND " + where;
    args->insert(args->end(), part_args.begin(), part_args.end());
  }
  for (const auto& type : types) {
    std::vector<db::Value> part_args = {type};
    std::string bounds;
    if (q.from_ts_ms > 0) {
      bounds += " AND t.ts_ms >= ?";
      part_args.push_back(q.from_ts_ms);
    }
    if (q.to_ts_ms > 0) {
      bounds += " AND t.ts_ms <= ?";
      part_args.push_back(q.to_ts_ms);
    }
    if (q.cursor_ts_ms > 0 && q.cursor_event_id > 0) {
      bounds += " AND t.ts_ms <= ?";
      part_args.push_back(q.cursor_ts_ms);
    }
    std::string where = with_extra(BuildListEventsWhere(true, rest, &part_args), part_args);
    sql += " UNION SELECT " + by_type_columns +
           " FROM journal_event_ref_types t CROSS JOIN journal_events e ON e.event_id = t.event_id "
           "WHERE t.ref_type = ?" +
           bounds + " AND " + where;
    args->insert(args->end(), part_args.begin(), part_args.end());
  }
  return sql + " ORDER BY 2 DESC, 1 DESC LIMIT ?";
}

// Whether few events refer to objects of the list's types (the type index holds few rows).
Result<bool> RareRefTypes(db::Store& store, const std::vector<std::string>& types) {
  std::vector<db::Value> args(types.begin(), types.end());
  args.push_back(kFewCandidates + 1);
  auto many = store.QueryRow(
      "SELECT COUNT(*) FROM (SELECT 1 FROM journal_event_ref_types WHERE ref_type IN (" +
          SqlInPlaceholders(types.size()) + ") LIMIT ?)",
      args);
  if (!many.ok()) return many.status();
  return !many->has_value() || (*many)->Int(0) <= kFewCandidates;
}

// The count of a "has a reference of type" list whose types are rare: the audit events counted
// from their index, plus the other events found through the type index, instead of probing the
// references of every event.
template <typename WithExtra>
CountStatement HasRefTypeCount(const ListEventsQuery& q, WithExtra& with_extra) {
  const std::string types = SqlInPlaceholders(q.filter.has_ref_types.size());
  std::vector<db::Value> type_args(q.filter.has_ref_types.begin(), q.filter.has_ref_types.end());
  ListEventsQuery rest = q;
  rest.filter.has_ref_types.clear();
  CountStatement out;
  std::vector<db::Value> audit_args, typed_args;
  const std::string audit_where =
      with_extra(BuildListEventsWhere(false, rest, &audit_args), audit_args);
  const std::string typed_where =
      with_extra(BuildListEventsWhere(false, rest, &typed_args), typed_args);
  out.first =
      "(SELECT COUNT(*) FROM journal_events e WHERE e.category = 'audit' AND " + audit_where +
      ") + (SELECT COUNT(*) FROM journal_events e WHERE e.category <> 'audit' AND " + typed_where +
      " AND e.event_id IN (SELECT event_id FROM journal_event_ref_types WHERE ref_type IN (" +
      types + ")))";
  out.second = audit_args;
  out.second.insert(out.second.end(), typed_args.begin(), typed_args.end());
  out.second.insert(out.second.end(), type_args.begin(), type_args.end());
  return out;
}

}  // namespace

Result<int64_t> Server::CountEvents(db::Store& store, const ListEventsQuery& q,
                                    const std::string& where, const std::vector<db::Value>& args,
                                    const CountStatement* full) {
  if (&store != db_.get() || !q.marks.empty()) {
    auto count = full
                     ? store.QueryRow("SELECT " + full->first, full->second)
                     : store.QueryRow("SELECT COUNT(*) FROM journal_events e WHERE " + where, args);
    if (!count.ok()) return count.status();
    return count->has_value() ? (*count)->Int(0) : 0;
  }
  const std::string key = CountKey(where, args);
  std::optional<KeptCount> kept;
  {
    MutexLock lock(counts_mu_);
    if (auto it = counts_.find(key); it != counts_.end()) kept = it->second;
  }
  // One statement reads the count and the ends of the journal in the same snapshot.
  static constexpr const char* kEnds =
      "(SELECT coalesce(MAX(event_id), 0) FROM journal_events), (SELECT coalesce(MIN(event_id), 0) "
      "FROM "
      "journal_events)";
  KeptCount now;
  if (kept) {
    std::vector<db::Value> since = {kept->max_event_id};
    since.insert(since.end(), args.begin(), args.end());
    // Only the newer events: the id range, taken apart first, drives this count (not a filter's
    // index or the event list of a reference filter). NOT INDEXED keeps it a seek in the id order:
    // with statistics the planner would rather scan a narrow index whole.
    auto row = store.QueryRow(
        std::string("WITH newer AS MATERIALIZED (SELECT event_id FROM journal_events NOT INDEXED "
                    "WHERE event_id > ?) SELECT COUNT(*), ") +
            kEnds +
            " FROM newer CROSS JOIN journal_events e ON e.event_id = newer.event_id WHERE (" +
            where + ")",
        since);
    if (!row.ok()) return row.status();
    if (row->has_value() && (*row)->Int(2) == kept->min_event_id &&
        (*row)->Int(1) >= kept->max_event_id) {
      now = {kept->total + (*row)->Int(0), (*row)->Int(1), kept->min_event_id, 0};
    } else {
      kept.reset();
    }
  }
  if (!kept) {
    auto row = full ? store.QueryRow("SELECT " + full->first + ", " + kEnds, full->second)
                    : store.QueryRow(std::string("SELECT COUNT(*), ") + kEnds +
                                         " FROM journal_events e WHERE " + where,
                                     args);
    if (!row.ok()) return row.status();
    if (!row->has_value()) return int64_t{0};
    now = {(*row)->Int(0), (*row)->Int(1), (*row)->Int(2), 0};
  }
  MutexLock lock(counts_mu_);
  KeptCount& slot = counts_[key];
  // Of two requests counting at once, the one that saw more of the journal is kept.
  if (now.max_event_id >= slot.max_event_id || now.min_event_id != slot.min_event_id) {
    slot = now;
  }
  slot.used = ++counts_used_;
  if (counts_.size() > kKeptCounts) {
    auto oldest = counts_.begin();
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    counts_.erase(oldest);
  }
  return now.total;
}

namespace {

// The count of a "has a reference of type" list without other conditions than categories: the
// audit events (when the categories take them), plus the other events of the categories that have
// a reference of one of the types, each once, read from the reference-type index alone.
// With `column_counts` the audit events are counted from the per-combination counts, and the
// events of one type from the per-type counts.
CountStatement HasRefTypeOnlyCount(const std::vector<std::string>& list,
                                   const std::vector<std::string>& categories, bool column_counts) {
  std::vector<std::string> types = list;
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  CountStatement out;
  std::string in = "ref_type IN (" + SqlInPlaceholders(types.size()) + ") AND audit = 0";
  out.second.assign(types.begin(), types.end());
  if (!categories.empty()) {
    in += " AND category IN (" + SqlInPlaceholders(categories.size()) + ")";
    out.second.insert(out.second.end(), categories.begin(), categories.end());
  }
  const bool audit = categories.empty() ||
                     std::find(categories.begin(), categories.end(), "audit") != categories.end();
  out.first =
      std::string(!audit ? "0"
                  : column_counts
                      ? "(SELECT coalesce(SUM(n), 0) FROM journal_event_counts WHERE category = "
                        "'audit')"
                      : "(SELECT COUNT(*) FROM journal_events e WHERE e.category = 'audit')") +
      " + " +
      (types.size() == 1 && column_counts
           ? "(SELECT coalesce(SUM(n), 0) FROM journal_event_ref_type_counts WHERE " + in + ")"
       : types.size() == 1
           ? "(SELECT COUNT(*) FROM journal_event_ref_types WHERE " + in + ")"
           : "(SELECT COUNT(DISTINCT event_id) FROM journal_event_ref_types WHERE " + in + ")");
  return out;
}

// Whether a reference filter can be answered from the reference indexes alone: no reference names
// a journal event by number (that one also matches the event itself).
bool RefsOnly(const std::vector<RefFilter>& refs) {
  return std::none_of(refs.begin(), refs.end(), [](const RefFilter& r) {
    return r.type == "journal_event" && text::ParseInt64(r.id).ok();
  });
}

// The condition that a row of `table` (with columns ref_type and ref_id) names one of `refs`.
std::string RefAlternatives(const std::vector<RefFilter>& refs, std::vector<db::Value>* args,
                            const std::string& table = "r") {
  std::string alt;
  for (const auto& r : refs) {
    if (!alt.empty()) alt += " OR ";
    alt += "(" + table + ".ref_type = ? AND " + table + ".ref_id = ?)";
    args->push_back(r.type);
    args->push_back(r.id);
  }
  return alt;
}

// A list of the events that refer to given objects, with no other condition: counted from the
// reference index alone (and paged from the objects' rows, as below).
CountStatement RefsOnlyCount(const std::vector<RefFilter>& refs) {
  CountStatement out;
  out.first = "(SELECT COUNT(DISTINCT r.event_id) FROM journal_event_refs r WHERE " +
              RefAlternatives(refs, &out.second) + ")";
  return out;
}

// The distinct reference types of a list, sorted.
std::vector<std::string> DistinctRefTypes(const std::vector<std::string>& list) {
  std::vector<std::string> types = list;
  std::sort(types.begin(), types.end());
  types.erase(std::unique(types.begin(), types.end()), types.end());
  return types;
}

// A list of the events that refer to given objects is answered from the objects' rows in
// journal_object_events, which carry the event's time, id and filterable columns under the names
// the list's conditions use: one object's events are one range of that table in time order, so the
// count reads that range alone and the page walks it newest first up to the page's end, and only
// the page's own events are read from the wide event rows.

// The objects a list names, each once.
std::vector<RefFilter> DistinctRefs(const std::vector<RefFilter>& list) {
  std::vector<RefFilter> refs;
  for (const auto& r : list) {
    if (std::none_of(refs.begin(), refs.end(),
                     [&](const RefFilter& o) { return o.type == r.type && o.id == r.id; }))
      refs.push_back(r);
  }
  return refs;
}

// The conditions of the list on the rows of `refs` (alias e), and their arguments.
// `on_event` adds the conditions on the event's id alone (a short search's look at its kept text),
// which these rows answer as the event's do.
using OnEvent = std::function<std::string(std::string, std::vector<db::Value>&)>;

std::string ObjectEventsWhere(const ListEventsQuery& q, const std::vector<RefFilter>& refs,
                              bool include_cursor, std::vector<db::Value>* args,
                              const OnEvent& on_event) {
  ListEventsQuery others = q;
  others.filter.refs.clear();
  others.filter.has_ref_types.clear();
  // Apart: the arguments go in the order of the conditions.
  std::string where = "(" + RefAlternatives(refs, args, "e") + ")";
  where += " AND " + BuildListEventsWhere(include_cursor, others, args);
  // A reference type is looked up by the event's time and id in the reference-type rows, which
  // the walk in time order reads in their own order.
  const std::vector<std::string> types = DistinctRefTypes(q.filter.has_ref_types);
  if (!types.empty()) {
    where +=
        " AND (e.category = 'audit' OR EXISTS (SELECT 1 FROM journal_event_ref_types t WHERE "
        "t.ref_type IN (" +
        SqlInPlaceholders(types.size()) + ") AND t.ts_ms = e.ts_ms AND t.event_id = e.event_id))";
    args->insert(args->end(), types.begin(), types.end());
  }
  return on_event(std::move(where), *args);
}

// An event may refer to several of the objects: it is counted once.
CountStatement ObjectEventsCount(const ListEventsQuery& q, const OnEvent& on_event) {
  const std::vector<RefFilter> refs = DistinctRefs(q.filter.refs);
  CountStatement out;
  const std::string where = ObjectEventsWhere(q, refs, false, &out.second, on_event);
  out.first = std::string("(SELECT ") +
              (refs.size() > 1 ? "COUNT(DISTINCT e.event_id)" : "COUNT(*)") +
              " FROM journal_object_events e WHERE " + where + ")";
  return out;
}

// Each object's rows are walked newest first up to the page's end, and the pages of several
// objects merged (UNION drops an event found twice).
std::string ObjectEventsPageSelect(const ListEventsQuery& q, const std::string& columns,
                                   std::vector<db::Value>* args, const OnEvent& on_event) {
  std::string parts;
  for (const auto& ref : DistinctRefs(q.filter.refs)) {
    if (!parts.empty()) parts += " UNION ";
    parts += "SELECT * FROM (SELECT e.event_id, e.ts_ms FROM journal_object_events e WHERE " +
             ObjectEventsWhere(q, {ref}, true, args, on_event) +
             " ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?)";
    args->push_back(q.limit + 1);
  }
  return "SELECT " + columns +
         " FROM journal_events e WHERE e.event_id IN (SELECT event_id FROM (" + parts +
         ")) ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?";
}

// Whether the list filters on two or more of the event's own columns, or on several scopes, and on
// nothing else (time bounds aside): such a count is read from the index of all those columns
// alone. One column is counted soonest through its own index; several would fetch every event one
// of them names, and scopes apart would collect the ids of each one's events to drop doubles.
bool FacetsOnly(const ListEventsQuery& q) {
  const EventFilter& f = q.filter;
  const int columns = !f.categories.empty() + !f.domains.empty() + !f.severities.empty() +
                      !f.results.empty() + !f.type_codes.empty() + !f.source_services.empty() +
                      !f.scopes.empty();
  return (columns >= 2 || f.scopes.size() >= 2) && f.refs.empty() && f.has_ref_types.empty() &&
         f.search.empty() && q.marks.empty();
}

// Whether the list filters on the event's own category, domain, severity, result, source service,
// type code or scopes alone, or on nothing: such a count adds up the per-combination counts, whose
// columns carry the same names.
bool ColumnsOnly(const ListEventsQuery& q) {
  const EventFilter& f = q.filter;
  return f.refs.empty() && f.has_ref_types.empty() && f.search.empty() && q.marks.empty() &&
         q.from_ts_ms <= 0 && q.to_ts_ms <= 0;
}

// The count of a list that FacetsOnly accepts. Scopes are first made disjoint (a whole category
// takes in its domains; a scope named twice counts once) and each is counted apart, seeking to its
// category (and domain) in the index: one pass testing every scope on every entry of the categories
// reads far more entries than the scopes hold.
CountStatement FacetsCount(const ListEventsQuery& q, const std::string& where,
                           const std::vector<db::Value>& args) {
  if (q.filter.scopes.empty()) {
    return CountStatement{
        "(SELECT COUNT(*) FROM journal_events e INDEXED BY journal_events_by_facets WHERE " +
            where + ")",
        args};
  }
  std::vector<ScopeFilter> disjoint;
  for (const auto& s : q.filter.scopes) {
    const bool whole = std::any_of(
        q.filter.scopes.begin(), q.filter.scopes.end(),
        [&](const ScopeFilter& o) { return o.category == s.category && o.domain.empty(); });
    ScopeFilter part{s.category, whole ? "" : s.domain};
    const bool seen = std::any_of(disjoint.begin(), disjoint.end(), [&](const ScopeFilter& o) {
      return o.category == part.category && o.domain == part.domain;
    });
    if (!seen) disjoint.push_back(std::move(part));
  }
  CountStatement out;
  for (const auto& scope : disjoint) {
    ListEventsQuery one = q;
    one.filter.scopes = {scope};
    std::vector<db::Value> part_args;
    const std::string part_where = BuildListEventsWhere(false, one, &part_args);
    if (!out.first.empty()) out.first += " + ";
    out.first +=
        "(SELECT COUNT(*) FROM journal_events e INDEXED BY journal_events_by_facets WHERE " +
        part_where + " AND e.category = ?)";
    out.second.insert(out.second.end(), part_args.begin(), part_args.end());
    out.second.push_back(scope.category);
  }
  return out;
}

// The list without its time bounds.
ListEventsQuery WithoutTimeBounds(const ListEventsQuery& q) {
  ListEventsQuery out = q;
  out.from_ts_ms = 0;
  out.to_ts_ms = 0;
  return out;
}

// The time bounds of a list on the column `column`, as conditions (each with " AND " first) and
// their arguments.
std::string TimeBounds(const ListEventsQuery& q, const std::string& column,
                       std::vector<db::Value>* args) {
  std::string out;
  if (q.from_ts_ms > 0) {
    out += " AND " + column + " >= ?";
    args->push_back(q.from_ts_ms);
  }
  if (q.to_ts_ms > 0) {
    out += " AND " + column + " <= ?";
    args->push_back(q.to_ts_ms);
  }
  return out;
}

// The count of a list that FacetsOnly accepts and that has time bounds: the combinations of the
// event columns that the list takes are read from the per-combination counts, and the events of
// each are counted in the index of all those columns within the bounds. One seek per combination,
// instead of a pass over every entry of the list's leading column whatever its time.
CountStatement FacetsInWindowCount(const ListEventsQuery& q) {
  CountStatement out;
  const std::string bounds = TimeBounds(q, "x.ts_ms", &out.second);
  const std::string where = BuildListEventsWhere(false, WithoutTimeBounds(q), &out.second);
  out.first =
      "(SELECT coalesce(SUM((SELECT COUNT(*) FROM journal_events x INDEXED BY "
      "journal_events_by_facets WHERE x.category = e.category AND x.domain = e.domain AND "
      "x.severity = e.severity AND x.result = e.result AND x.source_service = e.source_service AND "
      "x.type_code = e.type_code" +
      bounds + ")), 0) FROM journal_event_counts e WHERE e.n > 0 AND " + where + ")";
  return out;
}

// The count of a "has a reference of type" list of one type whose other conditions are the event's
// own columns: its audit events from the per-combination counts, and its other events, those with
// a reference of the type, from the per-type counts of the same columns.
CountStatement HasRefTypeColumnsCount(const ListEventsQuery& rest, const std::string& type) {
  CountStatement out;
  const std::string audit = BuildListEventsWhere(false, rest, &out.second);
  out.second.push_back(type);
  const std::string typed = BuildListEventsWhere(false, rest, &out.second);
  out.first =
      "(SELECT coalesce(SUM(e.n), 0) FROM journal_event_counts e WHERE e.category = 'audit' AND " +
      audit +
      ") + (SELECT coalesce(SUM(e.n), 0) FROM journal_event_ref_type_counts e WHERE e.ref_type = ? "
      "AND e.audit = 0 AND " +
      typed + ")";
  return out;
}

// The count of a "has a reference of type" list of one type within time bounds, with no other
// condition than categories: its audit events within the bounds from the index by category and
// time, and its other events from the reference-type index by type and time.
CountStatement HasRefTypeInWindowCount(const ListEventsQuery& q, const std::string& type) {
  CountStatement out;
  const auto& categories = q.filter.categories;
  const bool audit = categories.empty() ||
                     std::find(categories.begin(), categories.end(), "audit") != categories.end();
  std::string audit_part = "0";
  if (audit) {
    audit_part = "(SELECT COUNT(*) FROM journal_events e WHERE e.category = 'audit'" +
                 TimeBounds(q, "e.ts_ms", &out.second) + ")";
  }
  out.second.push_back(type);
  std::string typed = "(SELECT COUNT(*) FROM journal_event_ref_types t WHERE t.ref_type = ?" +
                      TimeBounds(q, "t.ts_ms", &out.second) + " AND t.audit = 0";
  if (!categories.empty()) {
    typed += " AND t.category IN (" + SqlInPlaceholders(categories.size()) + ")";
    out.second.insert(out.second.end(), categories.begin(), categories.end());
  }
  out.first = audit_part + " + " + typed + ")";
  return out;
}

// The count of a "has a reference of type" list of one type within time bounds whose other
// conditions are the event's own columns. The combinations of those columns are read from the
// per-combination counts; the events of a combination within the bounds are counted in the index
// of all those columns, whole when the combination's events all qualify (audit events, or every one
// of them refers to an object of the type, as the per-type counts tell), not at all when none does,
// and else event by event with a look at its references.
CountStatement HasRefTypeColumnsInWindowCount(const ListEventsQuery& q, const std::string& type) {
  CountStatement out;
  const std::string combination =
      "x.category = e.category AND x.domain = e.domain AND x.severity = e.severity AND x.result = "
      "e.result AND x.source_service = e.source_service AND x.type_code = e.type_code";
  const std::string whole = TimeBounds(q, "x.ts_ms", &out.second);
  const std::string some = TimeBounds(q, "x.ts_ms", &out.second);
  out.second.push_back(type);
  out.second.push_back(type);
  ListEventsQuery columns = WithoutTimeBounds(q);
  columns.filter.has_ref_types.clear();
  const std::string where = BuildListEventsWhere(false, columns, &out.second);
  out.first =
      "(SELECT coalesce(SUM(CASE WHEN e.category = 'audit' OR coalesce(t.n, 0) = e.n THEN (SELECT "
      "COUNT(*) FROM journal_events x INDEXED BY journal_events_by_facets WHERE " +
      combination + whole +
      ") WHEN coalesce(t.n, 0) = 0 THEN 0 ELSE (SELECT COUNT(*) FROM journal_events x INDEXED BY "
      "journal_events_by_facets WHERE " +
      combination + some +
      " AND EXISTS (SELECT 1 FROM journal_event_refs r WHERE r.event_id = x.event_id AND "
      "r.ref_type = ?)) END), 0) FROM journal_event_counts e LEFT JOIN "
      "journal_event_ref_type_counts t ON t.ref_type = ? AND t.audit = 0 AND t.category = "
      "e.category AND t.domain = e.domain AND t.severity = e.severity AND t.result = e.result AND "
      "t.source_service = e.source_service AND t.type_code = e.type_code WHERE e.n > 0 AND " +
      where + ")";
  return out;
}

// The query of the index of event words (journal_event_search) that names exactly the events of a
// list whose search folds to two characters, or "" when that index does not answer the list: its
// other conditions must be on the event's own columns, scopes and reference types alone (a
// reference, a mark or a time bound is not among the words). Each value is the word of its column;
// a list of values takes any of them.
std::string SearchWordsQuery(const ListEventsQuery& q, const std::string& folded) {
  const EventFilter& f = q.filter;
  if (!f.refs.empty() || !q.marks.empty() || q.from_ts_ms > 0 || q.to_ts_ms > 0) return "";
  if (!text::ValidUtf8(folded) || folded.find('\n') != std::string::npos) return "";
  size_t chars = 0;
  for (char c : folded) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars != 2) return "";
  std::string out = db::TextPairWord(folded);
  auto any_of = [&](char letter, const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string alt;
    for (const auto& v : values) alt += (alt.empty() ? "" : " OR ") + db::HexWord(letter, v);
    out += " AND (" + alt + ")";
  };
  any_of('c', f.categories);
  any_of('d', f.domains);
  any_of('s', f.severities);
  any_of('r', f.results);
  any_of('t', f.type_codes);
  any_of('v', f.source_services);
  if (!f.scopes.empty()) {
    std::string alt;
    for (const auto& sc : f.scopes) {
      alt += alt.empty() ? "" : " OR ";
      alt += sc.domain.empty() ? db::HexWord('c', sc.category)
                               : "(" + db::HexWord('c', sc.category) + " AND " +
                                     db::HexWord('d', sc.domain) + ")";
    }
    out += " AND (" + alt + ")";
  }
  if (!f.has_ref_types.empty()) {
    std::string alt = db::HexWord('c', "audit");
    for (const auto& t : DistinctRefTypes(f.has_ref_types)) alt += " OR " + db::HexWord('k', t);
    out += " AND (" + alt + ")";
  }
  return out;
}

// The events of a search of the index of event words: those the index holds that match, and
// every event above the index's mark (the list's own conditions are then tried on each).
constexpr const char* kSearchWordsIds =
    "SELECT rowid AS id FROM journal_event_search WHERE journal_event_search MATCH ? UNION ALL "
    "SELECT e.event_id AS id FROM journal_events e WHERE e.event_id > (SELECT indexed_to FROM "
    "journal_event_search_state)";

// Past this many events above the index's mark (after the index came to a journal of many events,
// before its indexer has caught up), a search is answered without the index.
constexpr int64_t kUnindexedEvents = 20000;

// Whether the index of event words answers searches now: the events above its mark are few, and
// every text it holds is valid UTF-8 (the pairs of one that is not are cut where its bytes are).
Result<bool> SearchWordsAnswer(db::Store& store) {
  auto row = store.QueryRow(
      "SELECT coalesce((SELECT MAX(event_id) FROM journal_events), 0) - (SELECT indexed_to FROM "
      "journal_event_search_state), EXISTS (SELECT 1 FROM journal_event_search WHERE "
      "journal_event_search MATCH 'x')");
  if (!row.ok()) return row.status();
  return row->has_value() && (*row)->Int(0) <= kUnindexedEvents && (*row)->Int(1) == 0;
}

// A page walked in time order reads about (page size) x (events) / (matches) rows; past this many,
// the page of a list that FacetsOnly accepts is picked from the index of the event columns instead:
// its few matching events are read by id and sorted.
constexpr int64_t kWalkRows = 50000;

// About which share of the kept event texts hold `needle` (folded): counted in a few runs of
// texts spread over the id range, each found by a seek.
Result<double> ShareOfTextsHolding(db::Store& store, const std::string& needle) {
  auto ends = store.QueryRow(
      "SELECT coalesce((SELECT MIN(id) FROM journal_event_texts_content), 0), coalesce((SELECT "
      "MAX(id) FROM journal_event_texts_content), 0)");
  if (!ends.ok()) return ends.status();
  if (!ends->has_value()) return 0.0;
  const int64_t lo = (*ends)->Int(0), hi = (*ends)->Int(1);
  constexpr int64_t kRuns = 16, kRun = 128;
  int64_t seen = 0, holding = 0;
  for (int64_t k = 0; k < kRuns; ++k) {
    const int64_t from = lo + (hi - lo) / kRuns * k;
    auto row = store.QueryRow(
        "SELECT COUNT(*), coalesce(SUM(instr(c0, ?) > 0), 0) FROM journal_event_texts_content "
        "WHERE id BETWEEN ? AND ?",
        {needle, from, from + kRun - 1});
    if (!row.ok()) return row.status();
    if (!row->has_value()) continue;
    seen += (*row)->Int(0);
    holding += (*row)->Int(1);
  }
  return seen == 0 ? 0.0 : static_cast<double>(holding) / static_cast<double>(seen);
}

// The span of the journal's event ids, about as many as its events.
Result<int64_t> EventIdSpan(db::Store& store) {
  // Each end apart, so that each is one step down the id order and not a pass over the events.
  auto span = store.QueryRow(
      "SELECT coalesce((SELECT MAX(event_id) FROM journal_events) - (SELECT MIN(event_id) FROM "
      "journal_events) + 1, 0)");
  if (!span.ok()) return span.status();
  return span->has_value() ? (*span)->Int(0) : 0;
}

Result<bool> PageFromFacets(db::Store& store, const ListEventsQuery& q, int64_t total) {
  if (!FacetsOnly(q)) return false;
  ACS_ASSIGN_OR_RETURN(const int64_t events, EventIdSpan(store));
  return (q.limit + 1) * events > kWalkRows * std::max<int64_t>(total, 1);
}

}  // namespace

Result<int64_t> Server::ListEventRows(db::Store& store, const ListEventsQuery& query,
                                      const std::string& columns, const db::RowFn& each_row) {
  int64_t total_count = 0;
  const bool live = &store == db_.get();
  ListEventsQuery q = query;
  std::vector<std::string> extra;
  std::vector<db::Value> extra_args;
  // The live journal carries the text index and the folded texts; an archive is searched event
  // by event, its texts folded as they are read.
  std::string phrase;
  bool text_search = false;
  const std::string search = q.filter.search;
  if (!q.filter.search.empty() && live) {
    ACS_ASSIGN_OR_RETURN(phrase, SearchCandidatesPhrase(store, text::CaseFold(q.filter.search)));
    if (!phrase.empty()) {
      extra.push_back(
          "e.event_id IN (SELECT rowid FROM journal_event_texts WHERE journal_event_texts MATCH "
          "?)");
      extra_args.push_back(phrase);
    }
    if (q.filter.search.find('\n') == std::string::npos) {
      text_search = true;
      auto [cond, arg] = TextHolds(kEventText, q.filter.search);
      extra.push_back(cond);
      extra_args.push_back(arg);
      q.filter.search.clear();
    }
  }
  auto with_extra = [&](std::string where, std::vector<db::Value>& args) {
    for (const auto& c : extra) where += " AND " + c;
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return where;
  };
  // A search of two characters with conditions the index of event words holds is counted, and
  // its few matches found, from that index and the few events above its mark.
  std::string words;
  if (live && search_words_ && text_search && phrase.empty()) {
    words = SearchWordsQuery(q, text::CaseFold(search));
    if (!words.empty()) {
      ACS_ASSIGN_OR_RETURN(const bool answers, SearchWordsAnswer(store));
      if (!answers) words.clear();
    }
  }
  std::vector<db::Value> count_args;
  std::string count_where = with_extra(BuildListEventsWhere(false, q, &count_args), count_args);
  // Lists of rare reference types are counted and paged through the type index; common ones are
  // found soonest by the plain conditions.
  bool rare_types = false;
  if (!q.filter.has_ref_types.empty() && live) {
    ACS_ASSIGN_OR_RETURN(rare_types, RareRefTypes(store, q.filter.has_ref_types));
  }
  // A list whose events are among few candidates (those of its text phrase, or those with one of
  // its marks) is counted and paged from the candidates: each is looked up and the matches sorted,
  // instead of walking every event in time order to find the few that match.
  std::optional<CountStatement> candidates;
  if (live && !phrase.empty()) {
    candidates = CountStatement{
        "SELECT rowid AS id FROM journal_event_texts WHERE journal_event_texts MATCH ?", {phrase}};
  } else if (live && !q.marks.empty()) {
    std::vector<db::Value> tags(q.marks.begin(), q.marks.end());
    tags.push_back(kFewCandidates + 1);
    auto marked = store.QueryRow(
        "SELECT COUNT(*) FROM (SELECT DISTINCT m.event_id FROM journal_event_marks m WHERE m.tag "
        "IN (" +
            SqlInPlaceholders(q.marks.size()) + ") LIMIT ?)",
        tags);
    if (!marked.ok()) return marked.status();
    if (marked->has_value() && (*marked)->Int(0) <= kFewCandidates) {
      candidates = CountStatement{
          "SELECT DISTINCT m.event_id AS id FROM journal_event_marks m WHERE m.tag IN (" +
              SqlInPlaceholders(q.marks.size()) + ")",
          std::vector<db::Value>(q.marks.begin(), q.marks.end())};
    }
  }
  auto from_candidates = [&](const std::string& select, const std::string& where,
                             const std::vector<db::Value>& args) {
    CountStatement out{select + " FROM (" + candidates->first +
                           ") c CROSS JOIN journal_events e ON e.event_id = c.id WHERE " + where,
                       candidates->second};
    out.second.insert(out.second.end(), args.begin(), args.end());
    return out;
  };
  // References and time bounds narrow a list through their indexes sooner than a pass over every
  // event's text does (a mark makes it a list of candidates).
  const bool short_text_pass = text_search && phrase.empty() && !candidates && words.empty() &&
                               !NoOtherConditions(q) && q.filter.refs.empty() &&
                               q.from_ts_ms <= 0 && q.to_ts_ms <= 0;
  std::optional<CountStatement> full_count;
  ListEventsQuery rest = q;
  rest.filter.has_ref_types.clear();
  ListEventsQuery other_than_categories = rest;
  other_than_categories.filter.categories.clear();
  ListEventsQuery other_than_refs = q;
  other_than_refs.filter.refs.clear();
  const bool refs_only = live && extra.empty() && !q.filter.refs.empty() &&
                         RefsOnly(q.filter.refs) && NoOtherConditions(other_than_refs);
  // The objects' rows carry every condition but a text search (and a reference to an event by its
  // number, which also matches the event itself).
  // A short search (its kept text looked up by the event's id) applies to them as well.
  const bool object_events = live && (extra.empty() || (text_search && phrase.empty())) &&
                             !candidates && q.filter.search.empty() && !q.filter.refs.empty() &&
                             RefsOnly(q.filter.refs);
  if (candidates) {
    full_count = from_candidates("SELECT COUNT(*)", count_where, count_args);
    full_count->first = "(" + full_count->first + ")";
  } else if (live && column_counts_ && extra.empty() && ColumnsOnly(q)) {
    full_count = CountStatement{
        "(SELECT coalesce(SUM(e.n), 0) FROM journal_event_counts e WHERE " + count_where + ")",
        count_args};
  } else if (refs_only) {
    full_count = RefsOnlyCount(q.filter.refs);
  } else if (object_events) {
    full_count = ObjectEventsCount(q, with_extra);
  } else if (live && extra.empty() && !q.filter.has_ref_types.empty() &&
             NoOtherConditions(other_than_categories)) {
    full_count = HasRefTypeOnlyCount(q.filter.has_ref_types, q.filter.categories, column_counts_);
  } else if (live && column_counts_ && extra.empty() &&
             DistinctRefTypes(q.filter.has_ref_types).size() == 1 && ColumnsOnly(rest)) {
    full_count = HasRefTypeColumnsCount(rest, q.filter.has_ref_types.front());
  } else if (live && extra.empty() && DistinctRefTypes(q.filter.has_ref_types).size() == 1 &&
             NoOtherConditions(WithoutTimeBounds(other_than_categories))) {
    full_count = HasRefTypeInWindowCount(q, q.filter.has_ref_types.front());
  } else if (live && column_counts_ && extra.empty() &&
             DistinctRefTypes(q.filter.has_ref_types).size() == 1 &&
             ColumnsOnly(WithoutTimeBounds(rest))) {
    full_count = HasRefTypeColumnsInWindowCount(q, q.filter.has_ref_types.front());
  } else if (!words.empty()) {
    // The matches the index holds, and those of the events above its mark (found by their ids,
    // not through an index of a condition that many events meet), read in one statement (the
    // indexer moves the mark between statements, not within one).
    full_count = CountStatement{
        "((SELECT COUNT(*) FROM journal_event_search WHERE journal_event_search MATCH ?) + (SELECT "
        "COUNT(*) FROM journal_events e NOT INDEXED WHERE e.event_id > (SELECT indexed_to FROM "
        "journal_event_search_state) AND " +
            count_where + "))",
        {words}};
    full_count->second.insert(full_count->second.end(), count_args.begin(), count_args.end());
  } else if (short_text_pass) {
    // A search that the trigram index does not narrow (a text of one or two letters), with other
    // conditions that the event's indexes do not narrow much: one pass over the kept texts, the
    // events of the matches looked up by id and tried on the rest, instead of walking every event
    // and reading its text.
    // Every live event has one kept text: where most texts hold the search, the list's events
    // are those of the other conditions (counted by their own fast ways) less those whose text
    // lacks it, and only those few are looked up.
    ACS_ASSIGN_OR_RETURN(const double share, ShareOfTextsHolding(store, text::CaseFold(search)));
    auto [cond, arg] = TextHolds("c.c0", search);
    if (share > 0.5) {
      ListEventsQuery others = q;
      others.limit = 1;
      ACS_ASSIGN_OR_RETURN(const int64_t of_others,
                           ListEventRows(store, others, "e.event_id, e.ts_ms",
                                         [](const db::Row&) { return Status::Ok(); }));
      full_count = CountStatement{{}, {of_others, arg}};
      const std::string rest_where = BuildListEventsWhere(false, q, &full_count->second);
      full_count->first =
          "(? - (SELECT COUNT(*) FROM journal_event_texts_content c CROSS JOIN journal_events e ON "
          "e.event_id = c.id WHERE NOT (" +
          cond + ") AND " + rest_where + "))";
    } else {
      full_count = CountStatement{{}, {arg}};
      const std::string rest_where = BuildListEventsWhere(false, q, &full_count->second);
      full_count->first =
          "(SELECT COUNT(*) FROM journal_event_texts_content c CROSS JOIN journal_events e ON "
          "e.event_id = c.id WHERE " +
          cond + " AND " + rest_where + ")";
    }
  } else if (rare_types) {
    full_count = HasRefTypeCount(q, with_extra);
  } else if (live && column_counts_ && extra.empty() && FacetsOnly(q) &&
             (q.from_ts_ms > 0 || q.to_ts_ms > 0)) {
    full_count = FacetsInWindowCount(q);
  } else if (live && extra.empty() && FacetsOnly(q)) {
    full_count = FacetsCount(q, count_where, count_args);
  } else if (text_search && phrase.empty() && NoOtherConditions(q)) {
    // A search that the trigram index does not narrow, alone: one pass over the event texts.
    auto [cond, arg] = TextHolds("c.c0", search);
    full_count = CountStatement{
        "(SELECT COUNT(*) FROM journal_event_texts_content c WHERE " + cond + ")", {arg}};
  }
  ACS_ASSIGN_OR_RETURN(total_count, CountEvents(store, q, count_where, count_args,
                                                full_count ? &*full_count : nullptr));
  // Nothing matches: there is no page to look for (a walk would pass every event to find none).
  if (total_count == 0) return total_count;
  // A search the trigram index does not narrow, whose matches are too few for a short walk in
  // time order to find a page: the page is picked from one pass over the kept texts.
  if (short_text_pass && !rare_types) {
    ACS_ASSIGN_OR_RETURN(const int64_t events, EventIdSpan(store));
    if ((q.limit + 1) * events > kWalkRows * total_count) {
      auto [cond, arg] = TextHolds("c.c0", search);
      candidates =
          CountStatement{"SELECT c.id FROM journal_event_texts_content c WHERE " + cond, {arg}};
    }
  }
  // Of a search the index of event words answers, few matches are read from the index and sorted;
  // many are met soon in a walk in time order.
  bool walk_words = false;
  if (!words.empty()) {
    ACS_ASSIGN_OR_RETURN(const int64_t events, EventIdSpan(store));
    if ((q.limit + 1) * events > kWalkRows * total_count) {
      candidates = CountStatement{kSearchWordsIds, {words}};
    } else {
      walk_words = true;
    }
  }
  std::vector<db::Value> args;
  std::string sql;
  if (object_events) {
    sql = ObjectEventsPageSelect(q, columns, &args, with_extra);
  } else if (candidates) {
    std::vector<db::Value> where_args;
    const std::string where = with_extra(BuildListEventsWhere(true, q, &where_args), where_args);
    auto page = from_candidates("SELECT " + columns, where, where_args);
    sql = page.first + " ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?";
    args = std::move(page.second);
  } else if (!rare_types) {
    bool from_facets = false, walk_time = walk_words;
    if (live && extra.empty()) {
      ACS_ASSIGN_OR_RETURN(from_facets, PageFromFacets(store, q, total_count));
      // Otherwise the page of such a list is a short walk in time order; with statistics the
      // planner would rather collect every event of several scopes and sort them all.
      walk_time = !from_facets && FacetsOnly(q);
    }
    std::string where = with_extra(BuildListEventsWhere(true, q, &args), args);
    if (from_facets) {
      sql = "SELECT " + columns +
            " FROM journal_events e WHERE e.event_id IN (SELECT e.event_id FROM journal_events e "
            "INDEXED BY "
            "journal_events_by_facets WHERE " +
            where + ") ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?";
    } else {
      sql = "SELECT " + columns + " FROM journal_events e " +
            (walk_time ? "INDEXED BY journal_events_by_time " : "") + "WHERE " + where +
            " ORDER BY e.ts_ms DESC, e.event_id DESC LIMIT ?";
    }
  } else {
    sql = HasRefTypePageSelect(q, with_extra, columns, &args);
  }
  args.push_back(q.limit + 1);
  ACS_RETURN_IF_ERROR(store.Query(sql, args, each_row));
  return total_count;
}

Result<ListEventsResult> Server::ListEvents(db::Store& store, const ListEventsQuery& q) {
  ListEventsResult res;
  res.items.reserve(static_cast<size_t>(q.limit) + 1);
  ACS_ASSIGN_OR_RETURN(res.total_count,
                       ListEventRows(store, q, kEventColumns, [&](const db::Row& row) {
                         res.items.push_back(ScanJournalEvent(row));
                         return Status::Ok();
                       }));
  if (static_cast<int64_t>(res.items.size()) > q.limit) {
    res.items.resize(static_cast<size_t>(q.limit));
    const auto& last = res.items.back();
    res.next_cursor = std::to_string(last.ts_ms) + ":" + std::to_string(last.event_id);
  }
  ACS_RETURN_IF_ERROR(DecorateEvents(store, res.items));
  return res;
}

Result<std::optional<JournalEvent>> Server::GetEvent(db::Store& store, int64_t event_id) {
  auto row = store.QueryRow(
      std::string("SELECT ") + kEventColumns + " FROM journal_events e WHERE e.event_id = ?",
      {event_id});
  if (!row.ok()) return row.status();
  if (!row->has_value()) return std::optional<JournalEvent>();
  std::vector<JournalEvent> one{ScanJournalEvent(**row)};
  ACS_RETURN_IF_ERROR(DecorateEvents(store, one));
  return std::optional<JournalEvent>(std::move(one.front()));
}

json::Json EventsToJson(const std::vector<JournalEvent>& events) {
  json::Json items = json::Json::array();
  for (const auto& e : events) items.push_back(EventToJson(e));
  return items;
}

namespace {

// What the page of the live journal reads of its events first: the row hash tells a kept
// rendering of an event from a changed row, and marks (which come and go) make an event be written
// afresh.
constexpr const char* kPageKeyColumns =
    "e.event_id, e.ts_ms, e.row_hash, EXISTS (SELECT 1 FROM journal_event_marks m WHERE "
    "m.event_id = e.event_id)";

struct PageKey {
  int64_t event_id = 0;
  int64_t ts_ms = 0;
  std::string row_hash;
  bool marked = false;
};

std::string Rendered(const JournalEvent& e) {
  std::string out;
  json::StreamWriter w([&out](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  WriteEventJson(w, e);
  w.Finish();
  return out;
}

}  // namespace

Result<bool> Server::WriteLivePage(db::Store& store, const ListEventsQuery& q,
                                   json::StreamWriter& out) {
  std::vector<PageKey> keys;
  keys.reserve(static_cast<size_t>(q.limit) + 1);
  ACS_ASSIGN_OR_RETURN(const int64_t total,
                       ListEventRows(store, q, kPageKeyColumns, [&](const db::Row& row) {
                         keys.push_back({row.Int(0), row.Int(1), row.Text(2), row.Int(3) != 0});
                         return Status::Ok();
                       }));
  std::string next_cursor;
  if (static_cast<int64_t>(keys.size()) > q.limit) {
    keys.resize(static_cast<size_t>(q.limit));
    next_cursor = std::to_string(keys.back().ts_ms) + ":" + std::to_string(keys.back().event_id);
  }
  std::vector<std::shared_ptr<const std::string>> rendered(keys.size());
  {
    MutexLock lock(rendered_mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].marked || keys[i].row_hash.empty()) continue;
      auto it = rendered_.find(keys[i].event_id);
      if (it != rendered_.end() && it->second.row_hash == keys[i].row_hash)
        rendered[i] = it->second.json;
    }
  }
  std::unordered_map<int64_t, size_t> missing;
  std::vector<db::Value> ids;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (rendered[i]) continue;
    missing.emplace(keys[i].event_id, i);
    ids.push_back(keys[i].event_id);
  }
  if (!missing.empty()) {
    std::vector<JournalEvent> events;
    std::vector<std::string> hashes;
    events.reserve(ids.size());
    ACS_RETURN_IF_ERROR(store.Query(std::string("SELECT ") + kEventColumns +
                                        ", e.row_hash FROM journal_events e WHERE e.event_id IN (" +
                                        SqlInPlaceholders(ids.size()) + ")",
                                    ids, [&](const db::Row& row) {
                                      events.push_back(ScanJournalEvent(row));
                                      hashes.push_back(row.Text(22));
                                      return Status::Ok();
                                    }));
    // An event of the page gone meanwhile (pruned): the page is read again as one statement.
    if (events.size() != missing.size()) return false;
    ACS_RETURN_IF_ERROR(DecorateEvents(store, events));
    MutexLock lock(rendered_mu_);
    for (size_t k = 0; k < events.size(); ++k) {
      auto json = std::make_shared<const std::string>(Rendered(events[k]));
      rendered[missing.at(events[k].event_id)] = json;
      if (!events[k].marks.empty() || hashes[k].empty()) continue;
      auto [it, added] = rendered_.try_emplace(events[k].event_id);
      if (added) {
        rendered_order_.push_back(events[k].event_id);
      } else {
        rendered_bytes_ -= std::min(rendered_bytes_, it->second.json->size());
      }
      it->second = RenderedEvent{hashes[k], json};
      rendered_bytes_ += json->size();
      while (rendered_bytes_ > kRenderedBytes && !rendered_order_.empty()) {
        auto old = rendered_.find(rendered_order_.front());
        rendered_order_.pop_front();
        if (old == rendered_.end()) continue;
        rendered_bytes_ -= std::min(rendered_bytes_, old->second.json->size());
        rendered_.erase(old);
      }
    }
  }
  // The bytes WriteJSON would send for the tree {"items", "nextCursor", "totalCount"}.
  out.BeginObject();
  out.Key("items");
  out.BeginArray();
  for (const auto& one : rendered) out.WireValue(*one);
  out.EndArray();
  if (!next_cursor.empty()) {
    out.Key("nextCursor");
    out.String(next_cursor);
  }
  out.Key("totalCount");
  out.Int(total);
  out.EndObject();
  return true;
}

void Server::HandleEvents(http::ResponseWriter& w, http::Request& r) {
  auto store = ArchiveReadDB(w, r);
  if (!store) return;
  const bool live_store = store == db_;
  // Taken before the read: a commit during the read makes its answer stale at once.
  const uint64_t commits = live_store ? store->CommitCount() : 0;
  auto answer = [&w](const std::string& body) {
    w.headers().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
  };
  if (live_store) {
    if (auto kept = kept_pages_.Find(r.raw_query, commits)) return answer(*kept);
  }
  ListEventsQuery q;
  Status st = ParseListEventsQuery(ValuesFromQuery(r.raw_query), &q);
  if (!st.ok()) return httpx::WriteError(w, 400, st.message());
  // The page is written event by event through the wire writer, the bytes WriteJSON would send
  // for the tree {"items", "nextCursor", "totalCount"}, without building that tree. The live
  // journal's events are written once and their bytes kept (stored events do not change).
  std::string body;
  body.reserve(1024 * (static_cast<size_t>(q.limit) + 1));
  json::StreamWriter out([&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  bool written = false;
  if (live_store) {
    auto live = WriteLivePage(*store, q, out);
    if (!live.ok()) return httpx::WriteError(w, 500, live.status().message());
    written = *live;
    if (!written) {
      out.Finish();
      body.clear();
    }
  }
  if (!written) {
    auto res = ListEvents(*store, q);
    if (!res.ok()) return httpx::WriteError(w, 500, res.status().message());
    out.BeginObject();
    out.Key("items");
    out.BeginArray();
    for (const auto& e : res->items) WriteEventJson(out, e);
    out.EndArray();
    if (!res->next_cursor.empty()) {
      out.Key("nextCursor");
      out.String(res->next_cursor);
    }
    out.Key("totalCount");
    out.Int(res->total_count);
    out.EndObject();
  }
  out.Raw("\n");
  out.Finish();
  answer(body);
  if (live_store) kept_pages_.Keep(r.raw_query, commits, std::move(body));
}

void Server::HandleEventByID(http::ResponseWriter& w, http::Request& r, const std::string& raw_id) {
  auto store = ArchiveReadDB(w, r);
  if (!store) return;
  auto id = text::ParseInt64(text::TrimSpace(raw_id));
  if (!id.ok() || *id <= 0) return httpx::WriteError(w, 400, "invalid event id");
  auto e = GetEvent(*store, *id);
  if (!e.ok()) return httpx::WriteError(w, 500, e.status().message());
  if (!e->has_value()) return httpx::WriteError(w, 404, "event not found");
  // One event is shown to whom the list shows it: the scope of its own category and domain. An
  // archive viewing session is the archive right's, which reads whole archives.
  const bool archived = !text::TrimSpace(r.Query("archive")).empty();
  if (!archived && event_scope_checker_ && !event_scope_checker_(r, (**e).category, (**e).domain)) {
    return httpx::WriteError(w, 403, "permission denied");
  }
  httpx::WriteJSON(w, 200, EventToJson(**e));
}

}  // namespace acs::journalapi
