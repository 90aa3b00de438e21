/*
 * Turns two paths fixed at compile time by macros into strings, each built on the first call of
 * its function and kept.
 */
#include "common/testing/build_paths.h"

#if !defined(ACS_SOURCE_DIR) || !defined(ACS_ROOT_DIR)
#error "ACS_SOURCE_DIR and ACS_ROOT_DIR must name the source tree and the build root"
#endif

namespace acs::testing {

const std::string& SourceDir() {
  static const std::string dir = ACS_SOURCE_DIR;
  return dir;
}

const std::string& BuildRoot() {
  static const std::string dir = ACS_ROOT_DIR;
  return dir;
}

}  // namespace acs::testing
