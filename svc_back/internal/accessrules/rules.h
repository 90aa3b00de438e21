// Rules of access objects that the hardware API (which stores the objects) and the permissions
// API (which builds the slice and the policies from them) both apply: the policy name carried by
// a functional tag, and the 288-slot time profiles. Pure functions, no store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::accessrules {

// The policy name of a functional tag: the trimmed tag must begin with the ASCII `prefix` in any
// letter case; the rest, trimmed, case kept ("" when the tag has another prefix).
std::string AccessObjectTagName(std::string_view tag, std::string_view prefix);
std::string AccessObjectRouteNameFromTag(std::string_view tag);
std::string AccessObjectPresenceZoneNameFromTag(std::string_view tag);

// A time profile: one "0" or "1" per five minutes of the day.
inline constexpr size_t kTimeProfileSlots = 288;
std::string AlwaysOpenTimeProfile();
// The trimmed profile, or "time profile %q must contain 288 slots" / "... only 0 or 1".
Result<std::string> ValidateAccessObjectTimeProfile(const std::string& key,
                                                    const std::string& value);

}  // namespace acs::accessrules
