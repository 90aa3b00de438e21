// Lexical path helpers and the running program's own location.
//
// Clean, Join and Dir work on the text only, the way the whole system expects: Clean resolves
// repeated "/", "." and ".." elements without touching the file system and drops a trailing "/".
// All functions are safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::files {

// Lexical cleaning: "a//b/./c/../d/" → "a/b/d"; "/../x" → "/x"; "" → ".".
std::string Clean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);
// Everything before the last "/", cleaned: "/opt/acs/bin/x" → "/opt/acs/bin"; "x" → ".".
std::string Dir(std::string_view path);

// `path` made absolute against the current directory and cleaned.
Result<std::string> Absolute(std::string_view path);

// The resolved path of the running executable (every symbolic link resolved).
Result<std::string> Executable();
// The parent of the directory that holds the executable at `executable_path` (symbolic links
// resolved; the path must exist): /opt/acs/bin/x → /opt/acs.
Result<std::string> InstallRootOf(const std::string& executable_path);
// InstallRootOf the running executable.
Result<std::string> InstallRoot();

}  // namespace acs::files
