// Production calendars: the yearly records of the hardware configuration store and the providers
// that deliver a year (a day-off web service, an XML calendar service, the plain week).
//
// Providers are stateless and thread-safe; the registry is built once and only read afterwards.
// Web providers fetch with the toolkit's HTTP client (certificate checks on, whole-request
// time-out 12 s); the request's cancellation token aborts a fetch.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "svc_back/internal/db/db.h"

namespace acs::hwapi::accessobjects {

using DayMap = std::map<std::string, std::string>;  // "YYYY-MM-DD" -> workday|weekend|holiday|short

class ProductionCalendarProvider {
 public:
  virtual ~ProductionCalendarProvider() = default;
  virtual Result<DayMap> FetchYear(const CancelToken& ctx, int year) const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Name() const = 0;
};

struct CalendarProviderOptions {
  std::string isdayoff_base = "https://isdayoff.ru";
  std::string xmlcalendar_base = "https://xmlcalendar.ru";
  std::chrono::milliseconds timeout{12000};
};

class ProductionCalendarProviderRegistry {
 public:
  explicit ProductionCalendarProviderRegistry(
      std::vector<std::shared_ptr<ProductionCalendarProvider>> providers);
  // The id is trimmed and lower-cased first.
  std::shared_ptr<ProductionCalendarProvider> Get(const std::string& id) const;

 private:
  std::map<std::string, std::shared_ptr<ProductionCalendarProvider>> by_id_;
};

// The three built-in providers in registration order (isdayoff, xmlcalendar, generated).
std::shared_ptr<ProductionCalendarProviderRegistry> NewProductionCalendarProviderRegistry(
    const CalendarProviderOptions& options = {});

struct ProductionCalendarDTO {
  int year = 0;
  std::string provider;
  std::string loaded_at;
  DayMap source_days;
  DayMap days;
  json::Json ToJson() const;
};

DayMap DefaultProductionCalendarDays(int year);
Result<DayMap> NormalizeProductionCalendarDays(int year, const DayMap& raw);
Result<std::string> MapIsDayOffCode(const std::string& code);
Result<std::string> XmlCalendarDateKey(int year, const std::string& raw);
Result<std::string> MapXMLCalendarType(const std::string& raw);
// Parses the two answer forms (exposed for tests).
Result<DayMap> ParseIsDayOffAnswer(int year, const std::string& body);
Result<DayMap> ParseXmlCalendarAnswer(int year, const std::string& body);

Result<std::vector<ProductionCalendarDTO>> ListProductionCalendars(db::Store& db);
Result<std::optional<ProductionCalendarDTO>> GetProductionCalendar(db::Store& db, int year);
Result<ProductionCalendarDTO> UpsertProductionCalendar(
    db::Store& db, const ProductionCalendarProviderRegistry& reg, int year,
    const std::string& provider, const std::string& loaded_at, const DayMap* source_days,
    const DayMap* days);
// kNotFound when the year has no record.
Status DeleteProductionCalendar(db::Store& db, int year);
Result<ProductionCalendarDTO> LoadProductionCalendarFromProvider(
    const CancelToken& ctx, const ProductionCalendarProviderRegistry& reg, int year,
    const std::string& provider_id);

}  // namespace acs::hwapi::accessobjects
