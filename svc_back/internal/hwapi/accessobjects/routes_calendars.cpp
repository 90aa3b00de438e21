// Routes of the production calendars: the list, one year's calendar, and loading a year from a
// provider.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/calendars.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

// Serves production calendars by year: listing, reading, storing and deleting them in the
// database, and fetching a year from a provider. Loading only returns the fetched calendar, merged
// on request with the stored day changes; a later PUT is what stores it. Storing and deleting
// first read the previous calendar, then change the database, then append an audit event, and a
// failed audit is reported although the store call has succeeded. The provider registry is shared
// by the load and the store paths. Years are limited to 2000 to 2100 by the route parameter before
// a handler runs.
class CalendarRoutes {
 public:
  CalendarRoutes(Server& s, std::shared_ptr<ProductionCalendarProviderRegistry> reg)
      : s_(s), reg_(std::move(reg)) {}

  void List(ResponseWriter& w) { WriteList(w, ListProductionCalendars(s_.db())); }

  void Read(ResponseWriter& w, int year) {
    auto c = GetProductionCalendar(s_.db(), year);
    if (!c.ok()) return WriteServerError(w, c.status());
    if (!*c) return WriteError(w, 404, "not found");
    WriteJSON(w, 200, (*c)->ToJson());
  }

  void Delete(ResponseWriter& w, Request& r, int year) {
    // Read before the deletion, since the event needs the old contents. A failed read does not
    // stop the deletion; the event then goes out without its before state.
    auto prev = GetProductionCalendar(s_.db(), year);
    Status st = DeleteProductionCalendar(s_.db(), year);
    if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
    if (!st.ok()) return WriteServerError(w, st);
    journalapi::EventInput ev;
    ev.type_code = "production_calendar.deleted";
    ev.summary = Sprintf("Удалён производственный календарь: %d", year);
    ev.refs = {CalendarRef(year)};
    if (prev.ok() && *prev) ev.changes_before = (*prev)->ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, StatusOK());
  }

  static journalapi::Ref CalendarRef(int year) {
    return {"production_calendar", "production_calendar", std::to_string(year),
            "календарь " + std::to_string(year)};
  }

  static Result<DayMap> DayMember(const Json& body, const char* key, bool* present) {
    DayMap out;
    *present = false;
    // Collects a map of date to day type from the member named key, in any letter case. A null
    // member counts as absent and leaves present false, while an empty object sets it to true.
    for (const auto& [k, v] : body.items()) {
      if (!text::EqualFold(k, key) || v.is_null()) continue;
      if (!v.is_object()) {
        return InvalidArgumentError(
            Sprintf("json: cannot decode %s into field \"%s\" of type map", v.type_name(), key));
      }
      // Two spellings in one body, such as days and Days, are not merged: the one visited later
      // replaces the earlier map.
      out.clear();
      *present = true;
      for (const auto& [d, t] : v.items()) {
        if (!t.is_string()) {
          return InvalidArgumentError(Sprintf(
              "json: cannot decode %s into field \"%s\" of type string", t.type_name(), key));
        }
        out[d] = t.get<std::string>();
      }
    }
    return out;
  }

  void PutCalendar(ResponseWriter& w, Request& r, int year) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    std::string provider;
    std::optional<std::string> loaded_at;
    Json raw;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("loadedAt", &loaded_at);
    // Both names are read into the same throwaway value only so that the strict reader accepts
    // them; DayMember takes the contents from the body itself.
    rd.Raw("sourceDays", &raw);
    rd.Raw("days", &raw);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    bool has_src = false, has_days = false;
    auto src = DayMember(*body, "sourceDays", &has_src);
    if (!src.ok()) return WriteBadRequest(w, src.status());
    auto days = DayMember(*body, "days", &has_days);
    if (!days.ok()) return WriteBadRequest(w, days.status());
    auto prev = GetProductionCalendar(s_.db(), year);
    // True only when the read worked and found a calendar, which is what allows prev to be
    // dereferenced twice for the before state. It also picks between the created and updated
    // event.
    bool had = prev.ok() && prev->has_value();
    auto stored = UpsertProductionCalendar(s_.db(), *reg_, year, provider, loaded_at.value_or(""),
                                           &*src, &*days);
    if (!stored.ok()) return WriteBadRequest(w, stored.status());
    journalapi::EventInput ev;
    ev.type_code = had ? "production_calendar.updated" : "production_calendar.created";
    ev.summary = Sprintf("%s производственный календарь: %d", had ? "Изменён" : "Создан", year);
    ev.refs = {CalendarRef(year)};
    if (had) ev.changes_before = (*prev)->ToJson();
    ev.changes_after = stored->ToJson();
    Status audited = s_.AppendChangeAudit(&r, std::move(ev));
    if (!audited.ok()) return WriteAuditFailure(w, audited);
    WriteJSON(w, 200, stored->ToJson());
  }

  void LoadCalendar(ResponseWriter& w, Request& r, int year) {
    auto body = DecodeObject(r);
    if (!body.ok()) return WriteBadRequest(w, body.status());
    std::string provider;
    std::optional<std::string> mode_in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("mode", &mode_in);
    if (Status st = rd.Finish(); !st.ok()) return WriteBadRequest(w, st);
    // The request's cancel handle goes into the load, and a failure of the load is answered 502,
    // apart from the 400 of a bad body.
    auto loaded = LoadProductionCalendarFromProvider(r.cancel, *reg_, year, provider);
    if (!loaded.ok()) return WriteError(w, 502, loaded.status().message());
    // The mode is trimmed and lowercased, so " Replace " equals replace, and a missing or blank
    // mode means replace.
    std::string mode = text::ToLower(text::TrimSpace(mode_in.value_or("")));
    if (mode.empty()) mode = "replace";
    if (mode == "replace") return WriteJSON(w, 200, loaded->ToJson());
    if (mode != "merge-unchanged") return WriteError(w, 400, "invalid load mode");
    auto stored = GetProductionCalendar(s_.db(), year);
    if (!stored.ok()) return WriteServerError(w, stored.status());
    if (*stored) {
      // Carries stored changes over the fresh load. A day stored as A whose source was B, and
      // loaded again as B, is returned as A; a day stored as B whose source was B takes whatever
      // was loaded. A stored day without a source entry counts as changed.
      for (const auto& [date, type] : (*stored)->days) {
        auto src = (*stored)->source_days.find(date);
        if (src != (*stored)->source_days.end() && src->second == type) continue;
        // Only dates present in the load are overwritten, so a stored date the provider did not
        // return is not added.
        if (loaded->days.count(date)) loaded->days[date] = type;
      }
    }
    WriteJSON(w, 200, loaded->ToJson());
  }

  Server& s_;
  std::shared_ptr<ProductionCalendarProviderRegistry> reg_;
};

// The refusal of a path below the calendars that names no route, or whose year is refused: the
// first of its checks it fails.
std::string CalendarPathError(const std::string& path) {
  static const std::string kBase = "/api/v1/production-calendars/";
  // The path must start with the base, or substr throws. After it, an empty rest gives "invalid
  // year path", abc gives "invalid year", 1999 gives "invalid production calendar year 1999", and
  // 2024/foo passes the year checks and gives "invalid production calendar path".
  auto parts = Split(TrimSlashes(path.substr(kBase.size())));
  if (parts.empty() || text::TrimSpace(parts[0]).empty()) return "invalid year path";
  auto y = text::ParseInt64(parts[0]);
  if (!y.ok()) return "invalid year";
  // The year parameter of the routes has the same bounds; change both together, or the refusal
  // text will not match the reason.
  if (*y < 2000 || *y > 2100)
    return Sprintf("invalid production calendar year %lld", (long long)*y);
  return "invalid production calendar path";
}

}  // namespace

void RegisterCalendarRoutes(Server& server,
                            std::shared_ptr<ProductionCalendarProviderRegistry> providers) {
  auto api = std::make_shared<CalendarRoutes>(server, std::move(providers));
  static const std::string kBase = "/api/v1/production-calendars";
  const http::Handler refuse = PathRefusal(&CalendarPathError);
  const http::RouteOptions year = RouteOptionsWith(
      {{"year", DecimalParam([](int64_t y) { return y >= 2000 && y <= 2100; }, refuse)}});
  using YearHandler = void (CalendarRoutes::*)(ResponseWriter&, Request&, int);
  // Binds a member function to the shared handler object. The cast to int loses nothing, because
  // the parameter check has already held the year within 2000 to 2100.
  auto with_year = [api](YearHandler fn) -> http::Handler {
    return [api, fn](ResponseWriter& w, Request& r) {
      ((*api).*fn)(w, r, static_cast<int>(r.PathInt("year")));
    };
  };
  server.AddRoute(
      "GET " + kBase, [api](ResponseWriter& w, Request&) { api->List(w); }, RouteOptionsWith());
  server.AddRoute(
      "GET " + kBase + "/{year}",
      [api](ResponseWriter& w, Request& r) { api->Read(w, static_cast<int>(r.PathInt("year"))); },
      year);
  server.AddRoute("PUT " + kBase + "/{year}", with_year(&CalendarRoutes::PutCalendar), year);
  server.AddRoute("DELETE " + kBase + "/{year}", with_year(&CalendarRoutes::Delete), year);
  server.AddRoute("POST " + kBase + "/{year}/load", with_year(&CalendarRoutes::LoadCalendar), year);
  server.AddRoute(kBase + "/", refuse);
}

}  // namespace acs::hwapi::accessobjects::internal
