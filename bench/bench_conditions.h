// The conditions a benchmark ran under, printed beside its figures: the machine's load (the first
// line of /proc/loadavg: 1, 5 and 15 minute load, runnable/all tasks, last pid), the cores online,
// and the sizes the run was given; the spread of figures over rounds, and a process's CPU time.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace acs::bench {

// The first line of /proc/loadavg, or "unknown" where it cannot be read.
inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  if (!std::getline(f, line) || line.empty()) return "unknown";
  return line;
}

// "conditions: <n> cores online, load average <loadavg>; <sizes>" on one line of stdout.
inline void PrintConditions(const std::string& sizes) {
  std::printf("conditions: %ld cores online, load average %s%s%s\n", sysconf(_SC_NPROCESSORS_ONLN),
              LoadAverage().c_str(), sizes.empty() ? "" : "; ", sizes.c_str());
  std::fflush(stdout);
}

// The load at a later point of the run ("load average <what>: <loadavg>").
inline void PrintLoad(const char* what) {
  std::printf("load average %s: %s\n", what, LoadAverage().c_str());
  std::fflush(stdout);
}

// The least, middle and greatest of a benchmark's rounds.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The fields of /proc/<pid>/stat after the command (from the state on); empty where they cannot
// be read.
inline std::string ProcStatFields(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return "";
  char buf[2048];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  return p == nullptr || p[1] == 0 ? "" : std::string(p + 2);
}

// The CPU time of process `pid` (user and system time of every thread, from /proc/<pid>/stat),
// in ms; 0 where it cannot be read.
inline double ProcessCpuMs(int pid) {
  unsigned long utime = 0, stime = 0;
  // The state and fields 4 to 13, then utime (14) and stime (15).
  if (std::sscanf(ProcStatFields(pid).c_str(),
                  "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The minor page faults of process `pid` so far (every thread): each is a page of memory touched
// for the first time since the process took it from the system; 0 where it cannot be read.
inline double ProcessMinorFaults(int pid) {
  unsigned long minflt = 0;
  // The state and fields 4 to 9, then minflt (10).
  if (std::sscanf(ProcStatFields(pid).c_str(), "%*c %*d %*d %*d %*d %*d %*u %lu", &minflt) != 1)
    return 0;
  return static_cast<double>(minflt);
}

}  // namespace acs::bench
