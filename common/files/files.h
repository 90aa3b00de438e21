// Small file-system helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::files {

// The whole content of the file at `path`. Errors carry the operation and the path
// ("open <path>: No such file or directory").
Result<std::string> ReadWholeFile(const std::string& path);

// Opens `path` for writing with O_CREAT and `flags` added (O_EXCL, O_TRUNC, ...), mode 0600 for a
// new file, writes all of `content`, flushes it to disk and closes it. On failure the descriptor
// is closed and the error names the step and the path ("write <path>: No space left on device");
// the file may be left partly written, for the caller to remove.
Status WritePrivateFileSynced(const std::string& path, std::string_view content, int flags);

// Flushes the entries of the directory `dir` (names made, renamed or removed in it) to disk, so
// that they survive a crash or a power cut.
Status SyncDir(const std::string& dir);

// Replaces the file at `path` in one step: `content` goes to `path` + ".tmp" (mode 0600, flushed),
// which is renamed over `path`, and the directory is flushed. A crash leaves the old file or the
// new one, never a part of either.
Status ReplaceFileSynced(const std::string& path, std::string_view content);

}  // namespace acs::files
