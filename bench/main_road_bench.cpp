// The main road's latency: from a card presented at the simulated reader to the lock relay's
// output on at the simulated I/O module, through svc_osdp, the broker, svc_behavior, the broker and
// svc_osdp again, beside the bare MQTT round trip (publish to subscribe on the same broker) of the
// same run. Each read waits for the relay to be off again before the next, so every read is a new
// passage. Prints p50 and p99 of both, and the share of the card path the round trip explains.
//
//   bench_main_road_bench [READS]   (default 1000; every read takes about the unlock time of 1 s)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mqtt/mqtt.h"
#include "tests/support/main_road.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Report(const char* what, const std::vector<double>& v) {
  std::printf("%-34s n=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms\n", what, v.size(), Percentile(v, 0.50),
              Percentile(v, 0.99), v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

// Publish to subscribe on one broker: one client subscribed to its own topic, one message at a
// time.
std::vector<double> MqttRoundTrips(const std::string& address, int rounds) {
  std::vector<double> out;
  acs::mqtt::DialOptions dial;
  dial.address = address;
  dial.client_id = "main-road-bench-rtt-" + std::to_string(::getpid());
  auto client = acs::mqtt::Dial(dial);
  if (!client.ok()) {
    std::fprintf(stderr, "mqtt: %s\n", client.status().message().c_str());
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  const std::string topic = "bench/main_road/rtt/" + std::to_string(::getpid());
  acs::Status sub = acs::mqtt::Subscribe(*client, topic, [&](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    ++seen;
    cv.notify_all();
  });
  if (!sub.ok()) {
    std::fprintf(stderr, "subscribe: %s\n", sub.message().c_str());
    return out;
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (!acs::mqtt::Publish(*client, topic, "x", false).ok()) break;
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return seen > i; })) break;
    out.push_back(Ms(Clock::now() - t0));
  }
  acs::mqtt::Close(*client);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  auto road = acs::testing::MainRoad::Start();
  if (!road.ok()) {
    std::fprintf(stderr, "start: %s\n", road.status().message().c_str());
    return 1;
  }
  auto& m = **road;
  // The round trip first: it needs only the broker of the installation.
  const std::vector<double> rtt = MqttRoundTrips("tcp://" + m.ctrl().mqtt_address(), std::max(reads, 1000));
  Report("bare MQTT publish -> subscribe", rtt);

  acs::Status st = m.Configure();
  if (st.ok()) st = m.Ready();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n%s\n", st.message().c_str(), m.ctrl().ReadLog().c_str());
    return 1;
  }
  std::vector<double> card_to_relay;
  for (int i = 0; i < reads; ++i) {
    if (!acs::testing::WaitUntil([&] { return !m.RelayOn(); }, 10s)) {
      std::fprintf(stderr, "read %d: the relay stays on\n", i);
      break;
    }
    const auto t0 = Clock::now();
    if (!m.PresentCard(acs::testing::MainRoad::kCard).ok()) break;
    bool on = false;
    while (!(on = m.RelayOn()) && Clock::now() - t0 < 10s) {
    }
    if (!on) {
      std::fprintf(stderr, "read %d: no relay command at the I/O module\n%s\n", i, m.ctrl().ReadLog().c_str());
      break;
    }
    card_to_relay.push_back(Ms(Clock::now() - t0));
  }
  Report("card at reader -> relay on at I/O", card_to_relay);
  if (!card_to_relay.empty() && !rtt.empty()) {
    std::printf("card p99 / (2 x MQTT p99) = %.1f (the line's poll interval comes on top of the round trips)\n",
                Percentile(card_to_relay, 0.99) / (2 * Percentile(rtt, 0.99)));
  }
  return card_to_relay.size() == static_cast<size_t>(reads) ? 0 : 1;
}
