#include "common/osdpaddr/osdpaddr.h"

namespace acs::osdpaddr {

std::string RangeError(std::string_view what) {
  return std::string(what) + " must be between " + std::to_string(kMin) + " and " +
         std::to_string(kMax);
}

}  // namespace acs::osdpaddr
