// The OSDP command flood: device commands handed to the line layer's controller as fast as it
// takes them, on one line of simulated readers behind a pseudo-terminal with wire timing, in plain
// text and inside the secure channel. Each device keeps a window of commands outstanding (LED
// commands, the feedback a grant sends); a command counts once its acknowledgement has come back
// from the device. Prints the acknowledged commands per second of each round, min / median / max
// over the rounds, and the wire limit of one command a frame: a command frame and its
// acknowledgement back to back at the line speed, 10 bits a byte, and nothing else on the line (a
// control panel that puts several commands' records in one frame can pass it).
//
// The same source builds against an earlier tree, so that two builds can be run side by side on
// one machine: it uses only the controller's public interface. A command counts when its
// outcome is an acknowledgement or a refusal alike (the simulated readers refuse none).
//
//   bench_osdp_flood_bench [ROUNDS] [SECONDS] [DEVICES] [BAUD]   (default 5 rounds of 4 s, 4
//   devices, 115200 baud)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "osdp/codec/codec.h"
#include "osdp/sc/secure_channel.h"
#include "osdp/sim/pd_sim.h"
#include "svc_osdp/internal/osdp/controller.h"
#include "svc_osdp/internal/osdp/serial_port.h"

using namespace acs::osdpsvc::osdp;

namespace {

constexpr int kWindow = 8;  // commands outstanding per device

LEDCommand Led(int k) {
  LEDCommand c;
  c.temporary = LEDColor{2, 1, 1, (k % 2) ? 2 : 1, 0, 5};
  return c;
}

acs::osdp::sc::Block TestKey(int seed) {
  acs::osdp::sc::Block k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

// Acknowledged commands per second over `seconds`, or -1 when the line did not come up. One task
// takes the controller's events; each acknowledgement puts the device's next command in at once,
// so that every device always has kWindow commands outstanding.
double Round(bool secure, int devices, int baud, int seconds) {
  acs::osdp::sim::Bus::Options o;
  o.baud = baud;
  acs::osdp::sim::Bus bus(o);
  ReconfigureCommand rc;
  rc.baud = baud;
  for (int i = 0; i < devices; ++i) {
    acs::osdp::sim::DeviceConfig c;
    c.address = uint8_t(i + 1);
    c.baud = baud;
    c.id.serial = 0x1000u + uint32_t(i);
    DeviceConfig d{i + 1, i + 1, {}, kFlagEnableNotification};
    if (secure) {
      const auto k = TestKey(0x31 + i);
      c.scbk = k;
      c.accept_default_key = false;
      c.require_secure = true;
      d.scbk.assign(k.begin(), k.end());
      d.flags |= kFlagEnforceSecure;
    }
    bus.Add(std::make_shared<acs::osdp::sim::Device>(c));
    rc.devices.push_back(d);
  }
  auto path = bus.StartPty();
  if (!path.ok()) return -1;
  SerialMode m = Mode8N1(baud);
  auto port = NewSerialClientPort(*path, &m, std::chrono::milliseconds(0));
  if (!port.ok()) return -1;
  std::unique_ptr<Controller> ctrl = Controller::NewController(*port);
  acs::CancelSource stop;
  std::thread run([&] { ctrl->Run(stop.token()); });
  if (!ctrl->SubmitCommand(0, rc).ok()) return -1;

  std::vector<std::atomic<long>> acked(static_cast<size_t>(devices));
  std::vector<std::atomic<bool>> ready(static_cast<size_t>(devices));
  std::vector<long> sent(size_t(devices), 0);  // the drain task's
  std::atomic<bool> feeding{false};            // set once: the drain task fills every window
  auto submit = [&](int i) {
    if (ctrl->SubmitCommand(i + 1, Led(int(sent[size_t(i)]))).ok()) ++sent[size_t(i)];
  };
  std::thread drain([&] {
    auto& q = ctrl->Events();
    bool filled = false;
    while (!stop.token().cancelled()) {
      if (feeding && !filled) {
        for (int i = 0; i < devices; ++i)
          for (int k = 0; k < kWindow; ++k) submit(i);
        filled = true;
      }
      auto e = q.PopFor(std::chrono::milliseconds(5), stop.token());
      if (!e || e->device_id < 1 || e->device_id > devices) continue;
      const size_t i = size_t(e->device_id - 1);
      if (e->type != kEventNotification) continue;
      const auto& n = std::get<NotificationEvent>(e->data);
      if (n.type == (secure ? kNotificationSecureStatus : kNotificationPDStatus) && n.arg0 == 1)
        ready[i] = true;
      if (n.type == kNotificationCommandStatus && n.arg0 == kLibraryCommandLed) {
        ++acked[i];
        if (feeding) submit(int(i));
      }
    }
  });
  auto all_ready = [&] {
    for (auto& r : ready)
      if (!r) return false;
    return true;
  };
  bool up = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       std::chrono::steady_clock::now() < until && !(up = all_ready());)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double rate = -1;
  if (up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    feeding = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    auto total = [&] {
      long t = 0;
      for (auto& a : acked) t += a.load();
      return t;
    };
    const long base = total();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long done = total() - base;
    rate =
        double(done) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  feeding = false;
  stop.Cancel();
  drain.join();
  run.join();
  bus.Stop();
  return rate;
}

// Commands per second the wire carries when it carries nothing but LED commands and their
// acknowledgements (inside the secure channel: each with its security block and MAC, the
// command's data padded to whole blocks).
double WireLimit(int baud, bool secure) {
  acs::osdp::codec::FrameSpec cmd;
  cmd.addr = 0x01;
  cmd.code = acs::osdp::codec::kCmdLed;
  cmd.data = acs::osdp::codec::Bytes(14, 0);
  acs::osdp::codec::FrameSpec ack;
  ack.addr = 0x81;
  ack.code = acs::osdp::codec::kReplyAck;
  size_t bytes =
      acs::osdp::codec::EncodeFrame(cmd).size() + acs::osdp::codec::EncodeFrame(ack).size();
  if (secure) bytes += 2 + 4 + 2 + 2 + 4;  // two security blocks and MACs; 14 data bytes -> 16
  return double(baud) / (10.0 * double(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  const int devices = argc > 3 ? std::clamp(std::atoi(argv[3]), 1, 32) : 4;
  const int baud = argc > 4 ? std::max(1200, std::atoi(argv[4])) : 115200;
  acs::bench::PrintConditions(std::to_string(rounds) + " rounds of " + std::to_string(seconds) +
                              " s, " + std::to_string(devices) + " devices at " +
                              std::to_string(baud) + " baud, " + std::to_string(kWindow) +
                              " LED commands outstanding per device");
  for (bool secure : {false, true}) {
    std::vector<double> r;
    for (int k = 0; k < rounds; ++k) {
      const double v = Round(secure, devices, baud, seconds);
      std::printf("  %s round %d: %.1f commands/s\n", secure ? "secure" : "plain ", k + 1, v);
      std::fflush(stdout);
      if (v >= 0) r.push_back(v);
    }
    if (r.empty()) {
      std::printf("%s: the line did not come up\n", secure ? "secure" : "plain");
      continue;
    }
    std::sort(r.begin(), r.end());
    const double limit = WireLimit(baud, secure);
    std::printf(
        "flood %s: %.1f / %.1f / %.1f commands/s (min/median/max of %zu), wire limit of one "
        "command a frame %.1f commands/s, median %.2f of it\n",
        secure ? "secure" : "plain ", r.front(), r[r.size() / 2], r.back(), r.size(), limit,
        r[r.size() / 2] / limit);
    acs::bench::PrintLoad(secure ? "after the secure rounds" : "after the plain rounds");
  }
  return 0;
}
