// Disk, memory and processor figures of the controller host.
#include <sys/statvfs.h>

#include <fstream>
#include <sstream>

#include "common/text/text.h"
#include "svc_back/internal/systemapi/internal.h"

namespace acs::systemapi {
namespace {

// Reads to the end of the stream without asking for a size first, which suits /proc, where files
// usually report a length of zero.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return !in.bad();
}

std::vector<std::vector<std::string>> LinesOfFields(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    out.push_back(std::move(f));
  }
  return out;
}

// The digit check runs first so that signs, as in "-1" or "+5", are refused before the parser sees
// them.
Result<uint64_t> Unsigned(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return InvalidArgumentError("invalid number " + text::Quote(s));
  return text::ParseUint64(s);
}

// A total of 0 counts as a failed read. The outputs are written only on success.
bool ReadCPUTicks(const std::string& proc_dir, uint64_t* idle, uint64_t* total) {
  std::string text;
  if (!ReadFile(proc_dir + "/stat", &text)) return false;
  auto ticks = ParseProcCPUStat(text);
  if (!ticks.ok() || ticks->second == 0) return false;
  *idle = ticks->first;
  *total = ticks->second;
  return true;
}

}  // namespace

Result<std::pair<uint64_t, uint64_t>> ParseProcMemInfo(const std::string& text) {
  uint64_t total = 0, available = 0;
  for (const auto& f : LinesOfFields(text)) {
    if (f.size() < 2) continue;
    std::string name = f[0];
    if (!name.empty() && name.back() == ':') name.pop_back();
    if (name != "MemTotal" && name != "MemAvailable") continue;
    auto n = Unsigned(f[1]);
    if (!n.ok()) return n.status();
    if (f[0] == "MemTotal:") total = *n;
    if (name == "MemAvailable") available = *n;
  }
  if (total == 0) return InvalidArgumentError("meminfo: no MemTotal");
  return std::make_pair(total, available);
}

// Returns idle and total ticks from the summed "cpu" line; per-core lines such as "cpu0" do not
// match. For "cpu 10 0 20 60 5 1" idle is 60 + 5 = 65 and total is 96.
Result<std::pair<uint64_t, uint64_t>> ParseProcCPUStat(const std::string& text) {
  for (const auto& f : LinesOfFields(text)) {
    if (f.size() < 5 || f[0] != "cpu") continue;
    std::vector<uint64_t> n;
    for (size_t i = 1; i < f.size(); ++i) {
      auto v = Unsigned(f[i]);
      if (!v.ok()) return v.status();
      n.push_back(*v);
    }
    // The size check above guarantees n[3]; the fifth figure, the I/O wait, is added to idle when
    // present.
    uint64_t idle = n[3] + (n.size() > 4 ? n[4] : 0), total = 0;
    for (uint64_t v : n) total += v;
    return std::make_pair(idle, total);
  }
  return InvalidArgumentError("stat: no cpu line");
}

Measured ReadDiskUsagePct(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return {};
  // f_blocks is counted in units of f_frsize; f_bsize stands in when that is zero.
  const double block = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
  const double total = static_cast<double>(st.f_blocks) * block;
  if (total <= 0) return {};
  // f_bavail leaves out blocks reserved for the superuser, so these count as used.
  double available = static_cast<double>(st.f_bavail) * block;
  if (available > total) available = total;
  return {true, (total - available) * 100.0 / total};
}

Measured HostMetrics::DiskUsagePct() const {
  if (text::TrimSpace(db_dir_).empty()) return {};
  return ReadDiskUsagePct(db_dir_);
}

Measured HostMetrics::MemoryUsagePct() const {
  std::string text;
  if (!ReadFile(proc_dir_ + "/meminfo", &text)) return {};
  auto m = ParseProcMemInfo(text);
  // The subtraction below is unsigned and would wrap if available exceeded total.
  if (!m.ok() || m->first == 0 || m->second > m->first) return {};
  return {true, static_cast<double>(m->first - m->second) * 100.0 / static_cast<double>(m->first)};
}

// Ticks only grow from boot, so usage is measured between two calls: the first one just stores a
// baseline and returns no figure. Moving from idle 800 of 1000 to 860 of 1100 gives (100 - 60) /
// 100, or 40%.
Measured HostMetrics::CPUUsagePct() {
  uint64_t idle = 0, total = 0;
  if (!ReadCPUTicks(proc_dir_, &idle, &total)) return {};
  MutexLock lock(mu_);
  // A total that has not grown would mean dividing by zero, and counters that went back make the
  // difference meaningless; both cases start a new baseline.
  if (prev_valid_ && total > prev_total_ && idle >= prev_idle_) {
    const uint64_t d_total = total - prev_total_, d_idle = idle - prev_idle_;
    prev_total_ = total;
    prev_idle_ = idle;
    // The baseline has already moved on, so an inconsistent sample costs one reading and not the
    // next.
    if (d_idle > d_total) return {};
    return {true, static_cast<double>(d_total - d_idle) * 100.0 / static_cast<double>(d_total)};
  }
  prev_total_ = total;
  prev_idle_ = idle;
  prev_valid_ = true;
  return {};
}

}  // namespace acs::systemapi
