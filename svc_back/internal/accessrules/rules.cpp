/*
 * Extracts policy names from prefixed tags and checks day profiles, with the route and presence
 * functions differing only in the prefix they pass to one shared parser.
 */
#include "svc_back/internal/accessrules/rules.h"

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::accessrules {

std::string AccessObjectTagName(std::string_view tag, std::string_view prefix) {
  std::string t = text::TrimSpace(tag);
  if (t.size() < prefix.size()) return "";
  if (!text::EqualFold(std::string_view(t).substr(0, prefix.size()), prefix)) return "";
  // The length check above keeps this substr from throwing. " Route: Main Gate " gives "Main
  // Gate", while a bare "route:" gives "", the same result as a foreign tag.
  return text::TrimSpace(std::string_view(t).substr(prefix.size()));
}

std::string AccessObjectRouteNameFromTag(std::string_view tag) {
  return AccessObjectTagName(tag, "route:");
}
std::string AccessObjectPresenceZoneNameFromTag(std::string_view tag) {
  return AccessObjectTagName(tag, "presence:");
}

std::string AlwaysOpenTimeProfile() { return std::string(kTimeProfileSlots, '1'); }

Result<std::string> ValidateAccessObjectTimeProfile(const std::string& key,
                                                    const std::string& value) {
  // Trimming comes before the count, so a trailing newline does not fail a full profile. Callers
  // should keep the returned text, not their input.
  std::string v = text::TrimSpace(value);
  if (v.size() != kTimeProfileSlots) {
    return InvalidArgumentError(
        Sprintf("time profile %s must contain 288 slots", text::Quote(key).c_str()));
  }
  for (char ch : v) {
    if (ch != '0' && ch != '1') {
      return InvalidArgumentError(
          Sprintf("time profile %s must contain only 0 or 1", text::Quote(key).c_str()));
    }
  }
  return v;
}

}  // namespace acs::accessrules
