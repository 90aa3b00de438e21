// Where a back-end program lives and the fixed paths below its installation root and its data
// directory. The installation root is the parent of the directory that holds the program's own
// executable, with every symbolic link resolved: a program at /opt/acs/bin/tolm-server (also when
// started through a link elsewhere) has the root /opt/acs.
//
// Path helpers are lexical, like the rest of the system expects: Clean resolves repeated "/",
// "." and ".." elements without touching the file system and drops a trailing "/".
// All functions are safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/files/paths.h"
#include "common/status/status.h"

namespace acs::runtimepaths {

// The installation root of the running program; fails when the executable's path cannot be read
// or resolved.
Result<std::string> BundleRoot();
// The installation root for an executable at `executable_path` (symbolic links resolved; the path
// must exist).
Result<std::string> BundleRootOf(const std::string& executable_path);

// <data_dir>/db/<store>.sqlite
std::string DB(std::string_view data_dir, std::string_view store);
// <root>/migrations_<store>
std::string Migration(std::string_view root, std::string_view store);
// <root>/Docs
std::string Docs(std::string_view root);

// The lexical helpers of common/files, under the names the back end uses.
using files::Clean;
using files::Dir;
using files::Join;

}  // namespace acs::runtimepaths
