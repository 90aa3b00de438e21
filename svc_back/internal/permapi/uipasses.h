// The pass list read model of the web application: one display row per pass (owner, validity as
// display dates and local-midnight milliseconds, access objects, tags and routes of one
// controller, time mode in words, card code and PIN mark, counters, display status), built fresh
// from the permissions store and the hardware configuration on every request.
//
// The build reads without a transaction and holds every person, identifier and pass of the store;
// the links of all passes are read in one query per link kind. A PIN's code never enters a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {

struct UIPassRow {
  int64_t pass_id = 0;
  std::string start, end;
  int64_t start_ms = 0, end_ms = 0;
  std::vector<std::string> tags, access_objects, routes;
  std::string access_time;
  int64_t person_id = 0;
  std::string person_name, person_photo_url;
  std::string ident_card, ident_pin;
  bool ident_specific = false;
  std::optional<int64_t> quota, remaining_uses, escort_host_person_id;
  std::string status, state, request_comment;
  Json ToJson() const;
};

// The same mark for every PIN, whatever its code or length.
inline constexpr std::string_view kPinMask = "••••";

// All passes with what the controller `serial` knows of their links, ordered by owner name (bytes),
// then pass id; `now` gives today's local date.
Result<std::vector<UIPassRow>> BuildUIPasses(const Store& s, const std::string& serial,
                                             std::chrono::system_clock::time_point now);

// Display texts of one pass.
std::string DisplayAccessTime(const PassDTO& p);
std::string DisplayPassStatus(const PassDTO& p, const std::string& today);
// "DD.MM.YYYY" and the local midnight in Unix milliseconds of a "YYYY-MM-DD" date; blank gives
// ("", 0); any other text is shown as it is with 0.
std::pair<std::string, int64_t> UIDateFields(const std::optional<std::string>& date);

}  // namespace acs::permapi
