// Small file-system helpers shared by the programs.
#pragma once

#include <string>

#include "common/status/status.h"

namespace acs::files {

// The whole content of the file at `path`. Errors carry the operation and the path
// ("open <path>: No such file or directory").
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace acs::files
