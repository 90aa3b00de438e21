// OSDP line figures through the controller: polls per second and card-to-event latency for 1, 8
// and 32 devices on one line at 115200 baud, the polls per second of a saturated line beside its
// wire limit (back-to-back POLL and ACK frames at the line speed, 10 bits a byte) at 9600 and
// 115200 baud, card reads per second of a line of 8 readers at 9600 baud when each read is
// answered with the grant's feedback frames (relay OUT, beep, LED; with and without the output
// status queries that used to follow each OUT), with card-to-event p50/p99 in poll cycles, and
// the CPU use of the controller's loop on an idle line with 8 devices. The devices are simulated
// behind a pseudo-terminal with wire timing.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_conditions.h"
#include "osdp/codec/codec.h"
#include "svc_osdp/internal/osdp/line_fixture.h"

using namespace acs::osdpsvc::osdp;
using testing::SimLine;

namespace {

double ThreadCpuSeconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool StartLine(SimLine& line, int n, int baud = 115200) {
  std::vector<SimLine::Dev> devs;
  for (int i = 0; i < n; ++i) {
    SimLine::Dev d;
    d.id = i + 1;
    d.cfg.address = uint8_t(i + 1);
    d.cfg.id.serial = 0x1000u + uint32_t(i);
    devs.push_back(d);
  }
  if (!line.Start(devs, baud)) return false;
  for (int i = 0; i < n; ++i) {
    if (!line.WaitOnline(i + 1, 10000)) return false;
  }
  return true;
}

int Polls(SimLine& line) {
  int s = 0;
  for (auto& d : line.devices) s += d->State().polls;
  return s;
}

void Measure(int n) {
  SimLine line;
  if (!StartLine(line, n)) {
    std::printf("%2d device(s): bring-up failed\n", n);
    return;
  }
  const int p0 = Polls(line);
  const int64_t t0 = testing::MonoMs();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double polls_per_s = double(Polls(line) - p0) * 1000.0 / double(testing::MonoMs() - t0);

  std::vector<int64_t> lat;
  for (int k = 0; k < 9; ++k) {
    const size_t i = size_t(k) % line.devices.size();
    const size_t from = line.events->Count();
    const int64_t at = testing::MonoMs();
    line.devices[i]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
    const int64_t id = int64_t(i) + 1;
    auto pred = [id](const OSDPEvent& e) { return e.device_id == id && e.type == kEventCardRead; };
    if (!line.events->Wait(pred, 3000, from)) continue;
    if (auto e = line.events->Find(pred, from)) lat.push_back(e->at_ms - at);
  }
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::printf("%2d device(s): %7.1f polls/s, no card event\n", n, polls_per_s);
    return;
  }
  std::printf(
      "%2d device(s): %7.1f polls/s, card-to-event latency median %lld ms, max %lld ms (%zu "
      "reads)\n",
      n, polls_per_s, (long long)lat[lat.size() / 2], (long long)lat.back(), lat.size());
}

// Exchanges per second that the wire carries when it does nothing but poll: one POLL and its ACK
// back to back, 10 bits a byte.
double WireLimitPollsPerSecond(int baud) {
  acs::osdp::codec::FrameSpec poll;
  poll.addr = 0x01;
  poll.code = acs::osdp::codec::kCmdPoll;
  acs::osdp::codec::FrameSpec ack;
  ack.addr = 0x81;
  ack.code = acs::osdp::codec::kReplyAck;
  const size_t bytes =
      acs::osdp::codec::EncodeFrame(poll).size() + acs::osdp::codec::EncodeFrame(ack).size();
  return double(baud) / (10.0 * double(bytes));
}

// Polls per second of a line whose devices ask for more polls than the wire carries (each device
// is polled every 20 ms when the line has room), over three runs, beside the wire limit.
void WireFraction(int baud, int n) {
  std::vector<double> runs;
  for (int r = 0; r < 3; ++r) {
    SimLine line;
    if (!StartLine(line, n, baud)) {
      std::printf("%6d baud, %2d devices: bring-up failed\n", baud, n);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int p0 = Polls(line);
    const int64_t t0 = testing::MonoMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    runs.push_back(double(Polls(line) - p0) * 1000.0 / double(testing::MonoMs() - t0));
  }
  std::sort(runs.begin(), runs.end());
  const double limit = WireLimitPollsPerSecond(baud);
  std::printf(
      "%6d baud, %2d devices: %7.1f / %7.1f / %7.1f polls/s (min/median/max of 3), wire limit "
      "%7.1f polls/s, fraction %.2f / %.2f / %.2f\n",
      baud, n, runs[0], runs[1], runs[2], limit, runs[0] / limit, runs[1] / limit, runs[2] / limit);
}

// Reads presented one after another on the readers of a line (the next read once the last one's
// event has come), each answered with the frames of a grant: a timed relay OUT, a beep and an LED
// blink, with `queries` the output status query after the OUT and after its timer too.
void ReadsWithFeedback(int baud, int n, bool queries) {
  constexpr int kReads = 30;
  std::vector<double> rates;
  std::vector<int64_t> lat, feedback;
  for (int r = 0; r < 3; ++r) {
    SimLine line;
    if (!StartLine(line, n, baud)) {
      std::printf("reads with feedback: bring-up failed\n");
      return;
    }
    const int64_t t0 = testing::MonoMs();
    int done = 0;
    std::vector<std::pair<int64_t, size_t>> reads;  // device id, index of its card event
    for (int k = 0; k < kReads; ++k) {
      const size_t i = size_t(k) % line.devices.size();
      const int64_t id = int64_t(i) + 1;
      const size_t from = line.events->Count();
      const int64_t at = testing::MonoMs();
      line.devices[i]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
      auto pred = [id](const OSDPEvent& e) {
        return e.device_id == id && e.type == kEventCardRead;
      };
      if (!line.events->Wait(pred, 5000, from)) continue;
      if (auto e = line.events->Find(pred, from)) lat.push_back(e->at_ms - at);
      reads.emplace_back(id, line.events->Count());
      ++done;
      (void)line.ctrl->SubmitCommand(id, OutputCommand{0, 5, 3});
      if (queries) (void)line.ctrl->SubmitCommand(id, StatusCommand{kStatusReportOutput});
      (void)line.ctrl->SubmitCommand(id, BuzzerCommand{0, 2, 2, 1, 2});
      LEDCommand led;
      led.temporary = LEDColor{2, 1, 1, 2, 0, 5};
      (void)line.ctrl->SubmitCommand(id, led);
      if (queries) (void)line.ctrl->SubmitCommand(id, StatusCommand{kStatusReportOutput});
    }
    rates.push_back(double(done) * 1000.0 / double(testing::MonoMs() - t0));
    // From the card event to the acknowledgement of the grant's last frame (the LED).
    line.events->Wait([](const OSDPEvent&) { return false; }, 1500);
    const auto all = line.events->All();
    for (const auto& [id, from] : reads) {
      const int64_t card_at = all[from - 1].at_ms;
      for (size_t i = from; i < all.size(); ++i) {
        const auto& e = all[i].ev;
        if (e.device_id != id || e.type != kEventNotification) continue;
        const auto& n = std::get<NotificationEvent>(e.data);
        if (n.type != kNotificationCommandStatus || n.arg0 != OSDP_CMD_LED) continue;
        if (n.arg1 >= 1) feedback.push_back(all[i].at_ms - card_at);
        break;
      }
    }
  }
  std::sort(rates.begin(), rates.end());
  std::sort(lat.begin(), lat.end());
  // A poll cycle: every device of the line polled once, back to back on the wire.
  const double cycle_ms = 1000.0 * double(n) / WireLimitPollsPerSecond(baud);
  const double p50 = lat.empty() ? -1 : double(lat[lat.size() / 2]);
  auto pct = [](std::vector<int64_t>& v, size_t num) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, v.size() * num / 100)]);
  };
  const double p99 = pct(lat, 99);
  const double fb50 = pct(feedback, 50), fb99 = pct(feedback, 99);
  std::printf(
      "%6d baud, %d readers, feedback OUT+BUZ+LED%s: %.1f / %.1f / %.1f reads/s (min/median/max "
      "of 3; wire limit %.1f polls/s), card-to-event p50 %.0f ms p99 %.0f ms = %.1f poll cycles "
      "of %.0f ms; event to the grant's last frame acknowledged p50 %.0f ms p99 %.0f ms = %.1f "
      "poll cycles (%zu reads)\n",
      baud, n, queries ? "+2 OSTAT" : "", rates[0], rates[1], rates[2],
      WireLimitPollsPerSecond(baud), p50, p99, p99 / cycle_ms, cycle_ms, fb50, fb99,
      fb99 / cycle_ms, feedback.size());
}

void IdleCpu(int n) {
  SimLine line;
  if (!StartLine(line, n)) {
    std::printf("idle line, %d devices: bring-up failed\n", n);
    return;
  }
  const double c0 = ThreadCpuSeconds(line.run);
  const int64_t t0 = testing::MonoMs();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu = ThreadCpuSeconds(line.run) - c0;
  const double wall = double(testing::MonoMs() - t0) / 1000.0;
  std::printf("idle line, %d devices: controller loop uses %.1f%% of one core\n", n,
              100.0 * cpu / wall);
}

}  // namespace

int main() {
  acs::bench::PrintConditions(
      "1, 8 and 32 devices on a line; saturated lines: 8 devices at 9600 baud, 32 at 115200; 30 "
      "reads with feedback x 3 on 8 readers at 9600 baud; idle CPU with 8");
  for (int n : {1, 8, 32}) Measure(n);
  WireFraction(9600, 8);
  WireFraction(115200, 32);
  ReadsWithFeedback(9600, 8, true);
  ReadsWithFeedback(9600, 8, false);
  IdleCpu(8);
  acs::bench::PrintLoad("at the end");
  return 0;
}
