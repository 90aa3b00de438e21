// Routes of the production calendars: the list, one year's calendar, and loading a year from a
// provider.
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/calendars.h"
#include "svc_back/internal/hwapi/accessobjects/route_helpers.h"

namespace acs::hwapi::accessobjects::internal {

namespace {

class CalendarRoutes {
 public:
  CalendarRoutes(Server& s, std::shared_ptr<ProductionCalendarProviderRegistry> reg)
      : s_(s), reg_(std::move(reg)) {}

  void Calendars(ResponseWriter& w, Request& r) {
    static const std::string kBase = "/api/v1/production-calendars";
    if (r.path == kBase || r.path == kBase + "/") {
      if (r.method != "GET") return MethodNotAllowed(w);
      return WriteList(w, ListProductionCalendars(s_.db()));
    }
    auto parts = Split(TrimSlashes(r.path.substr(kBase.size() + 1)));
    if (parts.empty() || text::TrimSpace(parts[0]).empty())
      return WriteError(w, 400, "invalid year path");
    auto y = text::ParseInt64(parts[0]);
    if (!y.ok()) return WriteError(w, 400, "invalid year");
    if (*y < 2000 || *y > 2100)
      return WriteError(w, 400, Sprintf("invalid production calendar year %lld", (long long)*y));
    int year = static_cast<int>(*y);
    if (parts.size() == 2 && parts[1] == "load") {
      if (r.method != "POST") return MethodNotAllowed(w);
      return LoadCalendar(w, r, year);
    }
    if (parts.size() != 1) return WriteError(w, 400, "invalid production calendar path");
    if (r.method == "GET") {
      auto c = GetProductionCalendar(s_.db(), year);
      if (!c.ok()) return WriteError(w, 500, c.status().message());
      if (!*c) return WriteError(w, 404, "not found");
      return WriteJSON(w, 200, (*c)->ToJson());
    }
    if (r.method == "PUT") return PutCalendar(w, r, year);
    if (r.method == "DELETE") {
      auto prev = GetProductionCalendar(s_.db(), year);
      Status st = DeleteProductionCalendar(s_.db(), year);
      if (st.code() == StatusCode::kNotFound) return WriteError(w, 404, "not found");
      if (!st.ok()) return WriteError(w, 500, st.message());
      journalapi::EventInput ev;
      ev.type_code = "production_calendar.deleted";
      ev.summary = Sprintf("Удалён производственный календарь: %d", year);
      ev.refs = {CalendarRef(year)};
      if (prev.ok() && *prev) ev.changes_before = (*prev)->ToJson();
      Status audited = s_.AppendChangeAudit(&r, std::move(ev));
      if (!audited.ok()) return WriteAuditFailure(w, audited);
      return WriteJSON(w, 200, StatusOK());
    }
    MethodNotAllowed(w);
  }

 private:
  static journalapi::Ref CalendarRef(int year) {
    return {"production_calendar", "production_calendar", std::to_string(year),
            "календарь " + std::to_string(year)};
  }

  static Result<DayMap> DayMember(const Json& body, const char* key, bool* present) {
    DayMap out;
    *present = false;
    for (const auto& [k, v] : body.items()) {
      if (!text::EqualFold(k, key) || v.is_null()) continue;
      if (!v.is_object()) {
        return InvalidArgumentError(
            Sprintf("json: cannot decode %s into field \"%s\" of type map", v.type_name(), key));
      }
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
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    std::string provider;
    std::optional<std::string> loaded_at;
    Json raw;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("loadedAt", &loaded_at);
    rd.Raw("sourceDays", &raw);
    rd.Raw("days", &raw);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    bool has_src = false, has_days = false;
    auto src = DayMember(*body, "sourceDays", &has_src);
    if (!src.ok()) return WriteError(w, 400, src.status().message());
    auto days = DayMember(*body, "days", &has_days);
    if (!days.ok()) return WriteError(w, 400, days.status().message());
    auto prev = GetProductionCalendar(s_.db(), year);
    bool had = prev.ok() && prev->has_value();
    auto stored = UpsertProductionCalendar(s_.db(), *reg_, year, provider, loaded_at.value_or(""),
                                           &*src, &*days);
    if (!stored.ok()) return WriteError(w, 400, stored.status().message());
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
    if (!body.ok()) return WriteError(w, 400, body.status().message());
    std::string provider;
    std::optional<std::string> mode_in;
    json::ObjectReader rd(*body, json::kStrict);
    rd.Str("provider", &provider);
    rd.OptStr("mode", &mode_in);
    if (Status st = rd.Finish(); !st.ok()) return WriteError(w, 400, st.message());
    auto loaded = LoadProductionCalendarFromProvider(r.cancel, *reg_, year, provider);
    if (!loaded.ok()) return WriteError(w, 502, loaded.status().message());
    std::string mode = text::ToLower(text::TrimSpace(mode_in.value_or("")));
    if (mode.empty()) mode = "replace";
    if (mode == "replace") return WriteJSON(w, 200, loaded->ToJson());
    if (mode != "merge-unchanged") return WriteError(w, 400, "invalid load mode");
    auto stored = GetProductionCalendar(s_.db(), year);
    if (!stored.ok()) return WriteError(w, 500, stored.status().message());
    if (*stored) {
      for (const auto& [date, type] : (*stored)->days) {
        auto src = (*stored)->source_days.find(date);
        if (src != (*stored)->source_days.end() && src->second == type) continue;
        if (loaded->days.count(date)) loaded->days[date] = type;
      }
    }
    WriteJSON(w, 200, loaded->ToJson());
  }

  Server& s_;
  std::shared_ptr<ProductionCalendarProviderRegistry> reg_;
};

}  // namespace

void RegisterCalendarRoutes(Server& server,
                            std::shared_ptr<ProductionCalendarProviderRegistry> providers) {
  auto api = std::make_shared<CalendarRoutes>(server, std::move(providers));
  AddRouteWithSlash(server, "/api/v1/production-calendars",
                    [api](ResponseWriter& w, Request& r) { api->Calendars(w, r); });
}

}  // namespace acs::hwapi::accessobjects::internal
