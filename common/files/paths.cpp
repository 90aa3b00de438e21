#include "common/files/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace acs::files {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(e);
    any = true;
  }
  return any ? Clean(joined) : "";
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

Result<std::string> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Clean(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ErrnoError("getwd", errno);
  return Join({cwd, path});
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return ErrnoError("readlink /proc/self/exe", errno);
  std::string exe(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr) return ErrnoError("resolve " + exe, errno);
  return std::string(resolved);
}

Result<std::string> InstallRootOf(const std::string& executable_path) {
  char resolved[PATH_MAX];
  if (::realpath(executable_path.c_str(), resolved) == nullptr) {
    return ErrnoError("resolve " + executable_path, errno);
  }
  return Dir(Dir(resolved));
}

Result<std::string> InstallRoot() {
  ACS_ASSIGN_OR_RETURN(std::string exe, Executable());
  return InstallRootOf(exe);
}

}  // namespace acs::files
