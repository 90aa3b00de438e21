// The staged card decision: from the compiled snapshot alone (no back-end call), may the holder of
// a card pass this reader of this access object at this moment? Stages in order: context,
// identity, grants (passes, links, dates, schedules, calendar), identification-mode flags.
// Pure functions over one immutable snapshot; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "svc_behavior/internal/engine/snapshot.h"

namespace acs::behavior::engine {

// The moment of a decision in the host's local time.
struct CheckTime {
  std::string date;  // "YYYY-MM-DD"
  int hour = 0, minute = 0;

  static CheckTime Local(std::chrono::system_clock::time_point t);
};

runtime::Decision EvaluateCard(const CompiledSnapshot* snap, int64_t ao, int64_t reader_no,
                               std::string_view card_code, const CheckTime& at);

// "control" and "internal" stay (trimmed, lower-cased); anything else is "ordinary".
std::string NormalizedIdentifierKind(std::string_view kind);
// The trimmed identification mode of the object's meta; "card_only" when absent or blank.
std::string AOIdentificationMode(const CompiledSnapshot& snap, int64_t ao);
// True when the direction, trimmed, is "out" in any letter case.
bool IsExitSideRead(std::string_view direction);
// Date bounds compared as text; blank bounds are open.
bool WithinDate(const std::string& date, std::string_view from, std::string_view to);
// "" when allowed, else "deny.production_calendar" or "deny.schedule". A profile that is not
// exactly 288 characters (one per five minutes) refuses: a damaged profile never opens.
std::string ScheduleVerdict(const CompiledSnapshot& snap, int64_t ao, const std::string& time_mode,
                            const CheckTime& at);

}  // namespace acs::behavior::engine
