// Local calendar dates of the system status reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/sync/mutex.h"

namespace acs::systemapi {

// Held around every conversion to or from local time of this package: the C library's time-zone
// state is shared by the process, and the domains are read on threads of their own.
Mutex& LocalTimeMutex();

// The local calendar date of `tp` plus `add_days` calendar days, as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point tp, int add_days);
// Days since 1970-01-01 of an exact YYYY-MM-DD text; nullopt when it does not read as one.
std::optional<int64_t> CivilDays(const std::string& date);
// Calendar days from date a to date b (0 when either does not read).
int64_t DaysBetweenDates(const std::string& a, const std::string& b);
// DD.MM.YYYY of a YYYY-MM-DD text; any other text as it is.
std::string DisplayDate(const std::string& date);

}  // namespace acs::systemapi
