// svc_osdp on one line of 32 simulated devices (a pseudo-terminal bus at 115200 baud), a real
// broker and a stand-in back end: the time from a card presented at a simulated reader to the
// access-object event on the broker (p50, p99 over the reads), and the CPU the idle service uses
// (user + system time over a quiet window, as a share of one core).
//
// Usage: bench_osdp_service_bench [reads (default 200)] [idle seconds (default 10)]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench/bench_conditions.h"
#include "common/mqtt/mqtt.h"
#include "tests/support/osdp_service_fixture.h"

using acs::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr int kDevices = 32;
constexpr int kBaud = 115200;

// utime + stime of a process in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  int reads = argc > 1 ? std::atoi(argv[1]) : 200;
  int idle_s = argc > 2 ? std::atoi(argv[2]) : 10;
  acs::bench::PrintConditions(std::to_string(reads) + " reads, " + std::to_string(idle_s) +
                              " s idle, " + std::to_string(kDevices) + " devices at " +
                              std::to_string(kBaud) + " baud");
  acs::testing::OsdpServiceRig rig;
  std::vector<std::shared_ptr<acs::osdp::sim::Device>> readers;
  for (int i = 0; i < kDevices; ++i)
    readers.push_back(rig.AddDevice(static_cast<uint8_t>(i + 1), kBaud));
  if (auto st = rig.Start(kBaud); !st.ok()) {
    std::fprintf(stderr, "rig: %s\n", st.message().c_str());
    return 1;
  }
  Json devices = Json::array(), bindings = Json::array();
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(
        {{"deviceId", 100 + i}, {"lineNo", 1}, {"osdpAddr", i + 1}, {"enabled", true}});
    bindings.push_back({{"deviceId", 100 + i},
                        {"componentType", "reader"},
                        {"componentDevNo", 0},
                        {"accessObjectId", 1000 + i},
                        {"componentAccObjNo", 0}});
  }
  rig.back.SetSlice(rig.LineSlice(devices, bindings, kBaud));
  rig.StartService("  logLevel: NOTICE\n");
  for (int i = 0; i < kDevices; ++i) {
    auto online = rig.inbox.Wait(
        rig.DeviceStateTopic(100 + i), 1,
        [](const Json& e) { return acs::testing::PayloadOf(e)["comm"] == "online"; }, 60s);
    if (online.empty()) {
      std::fprintf(stderr, "device %d did not come online\n%s\n", 100 + i, rig.Log().c_str());
      return 1;
    }
  }

  // Card read to access-object event. Each read has its own card code, so the event is known.
  std::vector<double> ms;
  for (int n = 0; n < reads; ++n) {
    int dev = n % kDevices;
    std::string topic = std::string("FEMO/event/") + acs::testing::kRigSerial + "/access_obj/" +
                        std::to_string(1000 + dev);
    uint8_t hi = static_cast<uint8_t>(n >> 8), lo = static_cast<uint8_t>(n);
    char code[16];
    std::snprintf(code, sizeof code, "%02x%02xa5c3", hi, lo);
    auto t0 = std::chrono::steady_clock::now();
    readers[dev]->PresentCard(0, 0, 32, {hi, lo, 0xA5, 0xC3});
    auto got = rig.inbox.Wait(
        topic, 1,
        [&](const Json& e) { return acs::testing::PayloadOf(e)["data"]["cardCode"] == code; }, 10s);
    if (got.empty()) {
      std::fprintf(stderr, "read %d: no access-object event\n", n);
      continue;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf(
      "card read -> access-object event, %zu reads, %d devices at %d baud: p50 %.1f ms, p99 %.1f "
      "ms, max %.1f ms\n",
      ms.size(), kDevices, kBaud, Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));

  // Idle CPU.
  long long hz = ::sysconf(_SC_CLK_TCK);
  long long c0 = CpuTicks(rig.child.pid());
  auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  long long c1 = CpuTicks(rig.child.pid());
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  std::printf("idle svc_osdp with %d devices polled: %.1f%% of one core over %.0f s\n", kDevices,
              100.0 * static_cast<double>(c1 - c0) / static_cast<double>(hz) / wall, wall);
  acs::bench::PrintLoad("at the end");
  return rig.Stop() == 0 ? 0 : 1;
}
