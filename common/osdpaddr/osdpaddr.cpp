/*
 * Builds the out-of-range message with the caller's maximum, so narrower ranges share the wording.
 */
#include "common/osdpaddr/osdpaddr.h"

namespace acs::osdpaddr {

std::string RangeError(std::string_view what, int64_t max) {
  return std::string(what) + " must be between " + std::to_string(kMin) + " and " +
         std::to_string(max);
}

}  // namespace acs::osdpaddr
