// Loaded with LD_PRELOAD into a program under test: ends the program with SIGKILL right after the
// rename whose source path ends with the text of ACS_KILL_AFTER_RENAME_FROM (the first one only),
// as a crash at exactly that step would. Without the variable every rename behaves as usual.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using RenameFn = int (*)(const char*, const char*);
  static const RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  const int rc = real(from, to);
  const char* suffix = std::getenv("ACS_KILL_AFTER_RENAME_FROM");
  if (rc == 0 && suffix != nullptr && *suffix != '\0') {
    const size_t n = std::strlen(from), k = std::strlen(suffix);
    if (n >= k && std::strcmp(from + n - k, suffix) == 0) ::raise(SIGKILL);
  }
  return rc;
}
