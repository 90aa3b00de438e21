// Loaded with LD_PRELOAD into a program under test: ends the program with SIGKILL right after the
// rename whose source path ends with the text of ACS_KILL_AFTER_RENAME_FROM (the first one only),
// or right before the rename whose source path ends with the text of ACS_KILL_BEFORE_RENAME_FROM
// (the first one, or the n-th with ACS_KILL_RENAME_NTH=n), as a crash at exactly that step would.
// Without the variables every rename behaves as usual.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

bool EndsWith(const char* s, const char* suffix) {
  if (suffix == nullptr || *suffix == '\0') return false;
  const size_t n = std::strlen(s), k = std::strlen(suffix);
  return n >= k && std::strcmp(s + n - k, suffix) == 0;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using RenameFn = int (*)(const char*, const char*);
  static const RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  static std::atomic<int> seen{0};
  if (EndsWith(from, std::getenv("ACS_KILL_BEFORE_RENAME_FROM"))) {
    const char* nth = std::getenv("ACS_KILL_RENAME_NTH");
    if (seen.fetch_add(1) + 1 >= (nth != nullptr ? std::atoi(nth) : 1)) ::raise(SIGKILL);
  }
  const int rc = real(from, to);
  if (rc == 0 && EndsWith(from, std::getenv("ACS_KILL_AFTER_RENAME_FROM"))) ::raise(SIGKILL);
  return rc;
}
