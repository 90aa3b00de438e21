// OSDP line figures: polls per second and card-to-event latency at 9600 and 115200 baud for 1 and
// 8 devices, and the CPU use of an idle line's refresh loop. The devices are simulated on the
// other side of a pseudo-terminal with wire timing at the line speed.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bench_conditions.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"

using namespace acs::osdp;
using testing::Line;
using testing::RecordedEvent;

namespace {

// Members are torn down by the destructor in a fixed order, so a Start that fails halfway needs no
// cleanup of its own.
struct Setup {
  std::unique_ptr<sim::Bus> bus;
  std::vector<std::shared_ptr<sim::Device>> devs;
  std::unique_ptr<Line> line;
  int fd = -1;

  // Gives the devices bus addresses from 1 up, while the line's own calls index them from 0.
  // Returns true only once each device is online; they are awaited in turn, up to 5 s each, so 8
  // devices can take 40 s to fail.
  bool Start(int baud, int n) {
    sim::Bus::Options o;
    o.baud = baud;
    bus = std::make_unique<sim::Bus>(o);
    std::vector<Line::PdSpec> pds;
    for (int i = 0; i < n; ++i) {
      sim::DeviceConfig c;
      c.address = uint8_t(i + 1);
      c.baud = baud;
      devs.push_back(std::make_shared<sim::Device>(c));
      bus->Add(devs.back());
      pds.push_back({i + 1});
    }
    auto path = bus->StartPty();
    if (!path.ok()) return false;
    fd = testing::OpenPtySlave(*path, baud);
    line = std::make_unique<Line>(fd, baud, pds);
    for (int i = 0; i < n; ++i) {
      if (!line->WaitOnline(i, 5000)) return false;
    }
    return true;
  }
  // The line goes first because it works on fd, then the bus behind the pseudo-terminal stops, and
  // fd is closed last. The checks cover a Start that gave up before the bus or fd existed.
  ~Setup() {
    line.reset();
    if (bus) bus->Stop();
    if (fd >= 0) close(fd);
  }
  // Sum over the devices since bring-up, so callers take the difference of two readings.
  int Polls() {
    int s = 0;
    for (auto& d : devs) s += d->State().polls;
    return s;
  }
};

void Measure(int baud, int n) {
  Setup s;
  if (!s.Start(baud, n)) {
    std::printf("%6d baud %d device(s): bring-up failed\n", baud, n);
    return;
  }
  const int p0 = s.Polls();
  const int64_t t0 = testing::MonoMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Divides by the time measured, not the nominal 2 s, so a late wake-up does not inflate the
  // rate.
  const double polls_per_s = double(s.Polls() - p0) * 1000.0 / double(testing::MonoMs() - t0);

  std::vector<int64_t> lat;
  for (int k = 0; k < 7; ++k) {
    // Reads go round the devices: with 8 of them, the 7 reads reach the first seven once each.
    auto& dev = s.devs[size_t(k) % s.devs.size()];
    // Taken before the card is presented, so that an event arriving at once still counts as new.
    const size_t from = s.line->EventCount();
    const int64_t at = testing::MonoMs();
    dev->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
    bool got = s.line->WaitEvent(
        [](const RecordedEvent& e) { return e.ev.type == OSDP_EVENT_CARDREAD; }, 3000, from);
    if (!got) continue;
    // The list still holds earlier reads; the time check skips those from before this card.
    for (const auto& e : s.line->Events()) {
      if (e.ev.type == OSDP_EVENT_CARDREAD && e.at_ms >= at) {
        lat.push_back(e.at_ms - at);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
  }
  std::sort(lat.begin(), lat.end());
  // With 7 reads this is index 3, the fourth smallest; -1 marks a run with no reads.
  const long median = lat.empty() ? -1 : long(lat[lat.size() / 2]);
  const long worst = lat.empty() ? -1 : long(lat.back());
  std::printf(
      "%6d baud %d device(s): %7.1f polls/s, card-to-event %ld ms median, %ld ms worst (%zu "
      "reads)\n",
      baud, n, polls_per_s, median, worst, lat.size());
}

void MeasureIdleCpu() {
  Setup s;
  if (!s.Start(115200, 1)) {
    std::printf("idle line: bring-up failed\n");
    return;
  }
  // Baseline after bring-up, so its cost stays out: 0.03 CPU-seconds over 3 s would print as
  // 1.00%.
  const double c0 = s.line->CpuSeconds();
  const int64_t t0 = testing::MonoMs();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu = s.line->CpuSeconds() - c0;
  const double wall = double(testing::MonoMs() - t0) / 1000.0;
  std::printf(
      "idle line (1 device, 115200 baud, 1 ms refresh): refresh thread %.2f%% of one core\n",
      100.0 * cpu / wall);
}

}  // namespace

int main() {
  acs::bench::PrintConditions("9600 and 115200 baud, 1 and 8 devices on a line");
  for (int baud : {9600, 115200}) {
    for (int n : {1, 8}) Measure(baud, n);
  }
  MeasureIdleCpu();
  acs::bench::PrintLoad("at the end");
  return 0;
}
