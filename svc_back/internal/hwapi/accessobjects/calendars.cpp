// Production calendars: providers, day maps and the store.
#include "svc_back/internal/hwapi/accessobjects/calendars.h"

#include <pugixml.hpp>

#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::hwapi::accessobjects {

namespace {

// Wraps a message as an invalid-argument error. The provider answer parsers use it too, so a
// malformed calendar body surfaces as invalid argument, while a non-2xx HTTP answer surfaces as
// unavailable.
Status Plain(std::string m) { return InvalidArgumentError(std::move(m)); }
std::string Q(std::string_view s) { return text::Quote(s); }

constexpr size_t kMaxOkBody = 2097152;
constexpr size_t kMaxErrorBody = 512;

// Gregorian rule: 2000 is a leap year because it divides by 400, 2100 is not. Both ends of the
// range CheckYear accepts therefore depend on the century terms.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Month is 1-based and must already be in 1..12, because it indexes the table without a check.
int DaysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : d[m - 1];
}
// 0 = Sunday.
int Weekday(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as part of the previous year, so a leap day only shifts dates after
  // it. For 2024-01-01 the sum is 2023 + 505 - 20 + 5 + 0 + 1 = 2514, and 2514 % 7 = 1, a Monday.
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}
// The zero-padded form is the one key format shared by generated, parsed and stored day maps.
// Lookups compare these strings exactly, so "2024-1-5" would not match "2024-01-05".
std::string Key(int y, int m, int d) { return Sprintf("%04d-%02d-%02d", y, m, d); }

// Accepts 2000 through 2100, both ends included.
Status CheckYear(int year) {
  if (year < 2000 || year > 2100)
    return Plain(Sprintf("invalid production calendar year %d", year));
  return Status::Ok();
}

// Fetches one URL and returns the body only for a 2xx status. Errors from the client itself pass
// through unchanged; any other status becomes an unavailable error carrying the code and, if there
// is one, the start of the body.
Result<std::string> HttpGet(const CancelToken& ctx, std::chrono::milliseconds timeout,
                            const std::string& url) {
  httpclient::ClientOptions options;
  options.timeout = timeout;
  options.max_redirects = 10;
  options.max_body_bytes = kMaxOkBody;
  httpclient::Client client(options);
  httpclient::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.cancel = ctx;
  ACS_ASSIGN_OR_RETURN(auto resp, client.Do(req));
  if (resp.status >= 200 && resp.status <= 299) return resp.body;
  // Cuts before trimming, so at most 512 bytes of the provider's answer reach the error message.
  // An empty or blank body falls back to the status code alone.
  std::string t = text::TrimSpace(resp.body.substr(0, kMaxErrorBody));
  if (t.empty()) return UnavailableError(Sprintf("provider http %d", resp.status));
  return UnavailableError(Sprintf("provider http %d: %s", resp.status, t.c_str()));
}

class IsDayOffProvider : public ProductionCalendarProvider {
 public:
  explicit IsDayOffProvider(CalendarProviderOptions o) : o_(std::move(o)) {}
  // Does not check the year itself; LoadProductionCalendarFromProvider does that before calling
  // it.
  Result<DayMap> FetchYear(const CancelToken& ctx, int year) const override {
    ACS_ASSIGN_OR_RETURN(
        std::string body,
        HttpGet(ctx, o_.timeout,
                o_.isdayoff_base + Sprintf("/api/getdata?year=%d&cc=ru&pre=1&holiday=1", year)));
    return ParseIsDayOffAnswer(year, body);
  }
  std::string ID() const override { return "isdayoff"; }
  std::string Name() const override { return "isDayOff"; }

 private:
  CalendarProviderOptions o_;
};

class XmlCalendarProvider : public ProductionCalendarProvider {
 public:
  explicit XmlCalendarProvider(CalendarProviderOptions o) : o_(std::move(o)) {}
  Result<DayMap> FetchYear(const CancelToken& ctx, int year) const override {
    ACS_ASSIGN_OR_RETURN(
        std::string body,
        HttpGet(ctx, o_.timeout, o_.xmlcalendar_base + Sprintf("/data/ru/%d/calendar.xml", year)));
    return ParseXmlCalendarAnswer(year, body);
  }
  std::string ID() const override { return "xmlcalendar"; }
  std::string Name() const override { return "xmlcalendar"; }

 private:
  CalendarProviderOptions o_;
};

class GeneratedProvider : public ProductionCalendarProvider {
 public:
  // Works offline, so the cancel token is ignored. The result knows only workdays and weekends,
  // with no holidays or short days.
  Result<DayMap> FetchYear(const CancelToken&, int year) const override {
    ACS_RETURN_IF_ERROR(CheckYear(year));
    return DefaultProductionCalendarDays(year);
  }
  std::string ID() const override { return "generated"; }
  std::string Name() const override { return "generated"; }
};

// Turns user input into the canonical id and rejects ids the registry lacks. For example, "
// IsDayOff " becomes "isdayoff", which is the form that gets stored.
Result<std::string> NormalizeProvider(const ProductionCalendarProviderRegistry& reg,
                                      const std::string& raw) {
  std::string id = text::ToLower(text::TrimSpace(raw));
  if (!reg.Get(id))
    return Plain(Sprintf("unknown production calendar provider %s", Q(raw).c_str()));
  return id;
}

json::Json MapJson(const DayMap& m) {
  json::Json o = json::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Reads one stored JSON column back into a day map. Only the shape is checked (an object with
// string values); day types and completeness are enforced on write by
// NormalizeProductionCalendarDays.
Result<DayMap> DecodeDayColumn(int year, const char* column, const std::string& text_col) {
  DayMap out;
  // An empty column is read as JSON null, and both give an empty map instead of an error.
  auto parsed = json::Parse(text_col.empty() ? "null" : text_col);
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
    return DataLossError(
        Sprintf("decode production_calendars(%d).%s: %s", year, column,
                parsed.ok() ? "not an object" : parsed.status().message().c_str()));
  }
  if (parsed->is_object()) {
    for (const auto& [k, v] : parsed->items()) {
      if (!v.is_string()) {
        return DataLossError(Sprintf("decode production_calendars(%d).%s: day %s is not a string",
                                     year, column, k.c_str()));
      }
      out[k] = v.get<std::string>();
    }
  }
  return out;
}

// Columns are read by position, so the SELECT lists in ListProductionCalendars and
// GetProductionCalendar must keep the order year, provider, loaded_at, source_days_json,
// days_json.
Result<ProductionCalendarDTO> Scan(const db::Row& r) {
  ProductionCalendarDTO c;
  c.year = static_cast<int>(r.Int(0));
  c.provider = r.Text(1);
  c.loaded_at = r.Text(2);
  ACS_ASSIGN_OR_RETURN(c.source_days, DecodeDayColumn(c.year, "source_days_json", r.Text(3)));
  ACS_ASSIGN_OR_RETURN(c.days, DecodeDayColumn(c.year, "days_json", r.Text(4)));
  return c;
}

std::string NowRFC3339() { return text::FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace

ProductionCalendarProviderRegistry::ProductionCalendarProviderRegistry(
    std::vector<std::shared_ptr<ProductionCalendarProvider>> providers) {
  // Ids are stored trimmed and lowercased, matching what Get does to its argument. If two
  // providers share an id, the later one replaces the earlier.
  for (auto& p : providers) by_id_[text::ToLower(text::TrimSpace(p->ID()))] = p;
}

// Returns null for an unknown id, so callers must test the result before using it.
std::shared_ptr<ProductionCalendarProvider> ProductionCalendarProviderRegistry::Get(
    const std::string& id) const {
  auto it = by_id_.find(text::ToLower(text::TrimSpace(id)));
  return it == by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<ProductionCalendarProviderRegistry> NewProductionCalendarProviderRegistry(
    const CalendarProviderOptions& options) {
  return std::make_shared<ProductionCalendarProviderRegistry>(
      std::vector<std::shared_ptr<ProductionCalendarProvider>>{
          std::make_shared<IsDayOffProvider>(options),
          std::make_shared<XmlCalendarProvider>(options), std::make_shared<GeneratedProvider>()});
}

json::Json ProductionCalendarDTO::ToJson() const {
  json::Json o = json::Json::object();
  o["year"] = year;
  o["provider"] = provider;
  o["loadedAt"] = loaded_at;
  o["sourceDays"] = MapJson(source_days);
  o["days"] = MapJson(days);
  return o;
}

// Builds an entry for every date of the year from the weekday alone. Besides being the generated
// calendar, it is the base for XML overrides and the reference set of valid dates in
// NormalizeProductionCalendarDays.
DayMap DefaultProductionCalendarDays(int year) {
  DayMap out;
  for (int m = 1; m <= 12; ++m) {
    for (int d = 1; d <= DaysIn(year, m); ++d) {
      int wd = Weekday(year, m, d);
      out[Key(year, m, d)] = (wd == 0 || wd == 6) ? "weekend" : "workday";
    }
  }
  return out;
}

// Accepts a map only if it covers exactly the dates of the year, each with one of the four known
// day types. Types are trimmed and lowercased, so " Holiday" is stored as "holiday", but keys must
// match exactly.
Result<DayMap> NormalizeProductionCalendarDays(int year, const DayMap& raw) {
  DayMap def = DefaultProductionCalendarDays(year);
  DayMap out;
  for (const auto& [k, v] : raw) {
    if (!def.count(k)) return Plain(Sprintf("date %s is outside year %d", k.c_str(), year));
    std::string t = text::ToLower(text::TrimSpace(v));
    if (t != "workday" && t != "weekend" && t != "holiday" && t != "short") {
      return Plain(Sprintf("invalid day type %s for %s", Q(v).c_str(), k.c_str()));
    }
    out[k] = t;
  }
  // Every key in out is already known to belong to the year, so finding no gap here proves the two
  // key sets are equal. An empty map fails at this point.
  for (const auto& [k, _] : def) {
    if (!out.count(k)) return Plain(Sprintf("missing day %s", k.c_str()));
  }
  return out;
}

// Two codes, 0 and 4, both map to workday. An unknown code is an error, which makes the whole year
// fail to parse.
Result<std::string> MapIsDayOffCode(const std::string& code_in) {
  std::string c = text::TrimSpace(code_in);
  if (c == "0" || c == "4") return std::string("workday");
  if (c == "1") return std::string("weekend");
  if (c == "2") return std::string("short");
  if (c == "8") return std::string("holiday");
  return Plain(Sprintf("unknown isdayoff day code %s", Q(code_in).c_str()));
}

// Accepts day codes either separated by non-digit characters or packed into one string. "0 1 1"
// yields three runs of one digit, while "011" yields a single run that is split up later.
Result<DayMap> ParseIsDayOffAnswer(int year, const std::string& body) {
  std::vector<std::string> runs;
  std::string cur;
  for (char ch : body) {
    if (ch >= '0' && ch <= '9')
      cur.push_back(ch);
    else if (!cur.empty())
      runs.push_back(std::move(cur)), cur.clear();
  }
  // The loop stores a run only when a non-digit follows it, so a body ending in a digit leaves its
  // last run here.
  if (!cur.empty()) runs.push_back(cur);
  size_t want = Leap(year) ? 366 : 365;
  if (runs.size() == 1 && runs[0].size() == want) {
    // The copy is needed because clearing runs destroys the string being split.
    std::string one = runs[0];
    runs.clear();
    for (char ch : one) runs.emplace_back(1, ch);
  }
  // Must precede the loop below, which takes one run per date without a bounds check.
  if (runs.size() != want)
    return Plain(Sprintf("isdayoff returned %zu day codes, want %zu", runs.size(), want));
  DayMap out;
  size_t n = 0;
  for (int m = 1; m <= 12; ++m) {
    for (int d = 1; d <= DaysIn(year, m); ++d) {
      // Codes are consumed in calendar order: index 0 is 1 January and index 31 is 1 February.
      ACS_ASSIGN_OR_RETURN(out[Key(year, m, d)], MapIsDayOffCode(runs[n++]));
    }
  }
  return out;
}

// Converts a month-first "month.day" text into a full key: "01.08" for 2024 gives "2024-01-08".
// Exactly one dot is required.
Result<std::string> XmlCalendarDateKey(int year, const std::string& raw) {
  std::string t = text::TrimSpace(raw);
  auto dot = t.find('.');
  if (dot == std::string::npos || t.find('.', dot + 1) != std::string::npos) {
    return Plain(Sprintf("invalid xmlcalendar date %s", Q(raw).c_str()));
  }
  auto m = text::ParseInt64(t.substr(0, dot));
  if (!m.ok()) return Plain(Sprintf("invalid xmlcalendar month %s", Q(raw).c_str()));
  auto d = text::ParseInt64(t.substr(dot + 1));
  if (!d.ok()) return Plain(Sprintf("invalid xmlcalendar day %s", Q(raw).c_str()));
  // The month is tested before DaysIn uses it as a table index, and both values are range-checked
  // before being narrowed to int. "02.29" passes for 2024 but fails for 2023.
  if (*m < 1 || *m > 12 || *d < 1 || *d > DaysIn(year, static_cast<int>(*m))) {
    return Plain(Sprintf("invalid xmlcalendar date %s", Q(raw).c_str()));
  }
  return Key(year, static_cast<int>(*m), static_cast<int>(*d));
}

// No code maps to weekend; in an XML calendar, weekends come only from the generated base.
Result<std::string> MapXMLCalendarType(const std::string& raw) {
  std::string t = text::TrimSpace(raw);
  if (t == "1") return std::string("holiday");
  if (t == "2") return std::string("short");
  if (t == "3") return std::string("workday");
  return Plain(Sprintf("unknown xmlcalendar day type %s", Q(raw).c_str()));
}

// The XML lists only exceptions, so they are laid over the generated weekday calendar and unlisted
// dates keep their default. If a date appears twice, the later entry wins.
Result<DayMap> ParseXmlCalendarAnswer(int year, const std::string& body) {
  DayMap out = DefaultProductionCalendarDays(year);
  pugi::xml_document doc;
  // No DTD handling: pugixml never loads external entities.
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!res) return Plain(Sprintf("decode xmlcalendar: %s", res.description()));
  pugi::xml_node root = doc.document_element();
  if (std::string(root.name()) != "calendar") {
    return Plain(Sprintf("decode xmlcalendar: expected element calendar, got %s", root.name()));
  }
  bool any = false;
  for (pugi::xml_node days : root.children("days")) {
    for (pugi::xml_node day : days.children("day")) {
      any = true;
      // A missing attribute reads as an empty string in pugixml, so a day without "d" or "t" fails
      // the conversion instead of being skipped.
      ACS_ASSIGN_OR_RETURN(std::string key, XmlCalendarDateKey(year, day.attribute("d").value()));
      ACS_ASSIGN_OR_RETURN(std::string type, MapXMLCalendarType(day.attribute("t").value()));
      out[key] = type;
    }
  }
  // Without this check, an answer with no entries would pass as a plain weekday calendar that has
  // no holidays.
  if (!any) return Plain("xmlcalendar returned no day overrides");
  return out;
}

// Returns the newest year first. Rows are collected first and decoded after the query ends, and a
// single undecodable row fails the whole list.
Result<std::vector<ProductionCalendarDTO>> ListProductionCalendars(db::Store& db) {
  std::vector<db::Row> rows;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT year, provider, loaded_at, source_days_json, days_json FROM "
               "production_calendars ORDER BY year DESC;",
               {}, [&](const db::Row& r) {
                 rows.push_back(r);
                 return Status::Ok();
               }));
  std::vector<ProductionCalendarDTO> out;
  for (const auto& r : rows) {
    ACS_ASSIGN_OR_RETURN(auto c, Scan(r));
    out.push_back(std::move(c));
  }
  return out;
}

// A year with no stored row is a success holding an empty optional, unlike
// DeleteProductionCalendar, which reports not found.
Result<std::optional<ProductionCalendarDTO>> GetProductionCalendar(db::Store& db, int year) {
  ACS_RETURN_IF_ERROR(CheckYear(year));
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT year, provider, loaded_at, source_days_json, days_json FROM "
                            "production_calendars WHERE year=?;",
                            {int64_t(year)}));
  if (!row) return std::optional<ProductionCalendarDTO>();
  ACS_ASSIGN_OR_RETURN(auto c, Scan(*row));
  return std::optional<ProductionCalendarDTO>(std::move(c));
}

// Validates and normalizes everything before touching the database, then returns the values as
// written. Both day maps must be complete: a null pointer counts as an empty map and is rejected
// for its missing days.
Result<ProductionCalendarDTO> UpsertProductionCalendar(
    db::Store& db, const ProductionCalendarProviderRegistry& reg, int year,
    const std::string& provider, const std::string& loaded_at, const DayMap* source_days,
    const DayMap* days) {
  ACS_RETURN_IF_ERROR(CheckYear(year));
  ProductionCalendarDTO c;
  c.year = year;
  ACS_ASSIGN_OR_RETURN(c.provider, NormalizeProvider(reg, provider));
  static const DayMap kEmpty;
  ACS_ASSIGN_OR_RETURN(c.source_days,
                       NormalizeProductionCalendarDays(year, source_days ? *source_days : kEmpty));
  ACS_ASSIGN_OR_RETURN(c.days, NormalizeProductionCalendarDays(year, days ? *days : kEmpty));
  std::string la = text::TrimSpace(loaded_at);
  if (!la.empty()) {
    auto tp = text::ParseRFC3339(la);
    if (!tp.ok()) return Plain("invalid loadedAt: " + tp.status().message());
    // Parsing only validates the timestamp; the caller's trimmed text is kept as is, including its
    // offset.
    c.loaded_at = la;
  } else {
    c.loaded_at = NowRFC3339();
  }
  // One row exists per year, so saving an existing year replaces its provider, load time and both
  // day maps together.
  ACS_RETURN_IF_ERROR(db.Exec(
      "INSERT INTO production_calendars (year, provider, loaded_at, source_days_json, days_json, "
      "updated_at) VALUES "
      "(?,?,?,?,?,datetime('now')) ON CONFLICT(year) DO UPDATE SET provider=excluded.provider, "
      "loaded_at=excluded.loaded_at, source_days_json=excluded.source_days_json, "
      "days_json=excluded.days_json, "
      "updated_at=excluded.updated_at;",
      {int64_t(year), c.provider, c.loaded_at, json::Write(MapJson(c.source_days)),
       json::Write(MapJson(c.days))}));
  return c;
}

Status DeleteProductionCalendar(db::Store& db, int year) {
  ACS_RETURN_IF_ERROR(CheckYear(year));
  ACS_ASSIGN_OR_RETURN(
      int64_t n, db.ExecChanges("DELETE FROM production_calendars WHERE year=?;", {int64_t(year)}));
  // No deleted row means the year was not stored, which is reported as an error, so a repeated
  // delete fails.
  if (n == 0) return NotFoundError("sql: no rows in result set");
  return Status::Ok();
}

// Fetches and validates a calendar but does not save it; storing takes a separate
// UpsertProductionCalendar call. The year and provider are checked first, so bad input never
// causes a network request.
Result<ProductionCalendarDTO> LoadProductionCalendarFromProvider(
    const CancelToken& ctx, const ProductionCalendarProviderRegistry& reg, int year,
    const std::string& provider_id) {
  ACS_RETURN_IF_ERROR(CheckYear(year));
  ACS_ASSIGN_OR_RETURN(std::string id, NormalizeProvider(reg, provider_id));
  auto provider = reg.Get(id);
  if (!provider) return Plain(Sprintf("unknown production calendar provider %s", Q(id).c_str()));
  ACS_ASSIGN_OR_RETURN(DayMap fetched, provider->FetchYear(ctx, year));
  ACS_ASSIGN_OR_RETURN(DayMap norm, NormalizeProductionCalendarDays(year, fetched));
  ProductionCalendarDTO c;
  c.year = year;
  c.provider = provider->ID();
  c.loaded_at = NowRFC3339();
  // Both maps start out identical: source_days holds what the provider returned, while days can be
  // given different values when the calendar is saved.
  c.source_days = norm;
  c.days = norm;
  return c;
}

}  // namespace acs::hwapi::accessobjects
