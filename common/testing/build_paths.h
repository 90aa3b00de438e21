// Where the source tree and the build tree are, for tests and benchmarks that read files of the
// sources (API descriptions, golden files, scripts) or run the programs of the build (laid out as
// an installation: programs in bin/, migrations beside them).
//
// Only this library's one source is compiled with the two paths, so every other test source
// compiles to the same object whichever folder the tree was checked out in, and the compiler cache
// serves a second checkout from the first one's objects.
#pragma once

#include <string>

namespace acs::testing {

// The top of the source tree, absolute.
const std::string& SourceDir();
// The top of the build tree (the installation root of its programs), absolute.
const std::string& BuildRoot();

}  // namespace acs::testing
