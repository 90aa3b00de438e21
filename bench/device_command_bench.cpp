// The round trip of an operator's device command that answers with the device's outcome, beside
// the bare MQTT round trip on the same broker.
//
// The whole installation runs as for the end-to-end tests (svc_ctrl with its embedded broker,
// tolm-server, svc_behavior, svc_osdp and the simulator with one reader). One command round trip
// is an address change over HTTP: the back end publishes the command, svc_osdp moves the
// simulated reader on the bus and publishes the result, and the back end answers the request with
// it. The reader moves between two addresses, so every change is a real one. Before every command
// one bare MQTT round trip (publish to subscribe, one client) is taken on the same broker.
//
// Each run prints min, median and max of both, the command's time split at the broker into the
// field side (from the command passing the broker to its result passing it: svc_osdp and the bus)
// and the rest (HTTP, the back end's store reads, publish and waiter, and the test client); after
// the runs, min, median and max of the run medians and the ratios of the medians.
//
//   bench_device_command_bench [RUNS] [COMMANDS]   (default 3 runs of 20 commands)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_conditions.h"
#include "bench/mqtt_round_trip.h"
#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/main_road.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using acs::json::Json;
using acs::testing::MainRoad;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Report(const char* what, const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("  %-28s no samples\n", what);
    return;
  }
  std::printf("  %-28s n=%zu min=%.2f ms median=%.2f ms max=%.2f ms\n", what, v.size(),
              *std::min_element(v.begin(), v.end()), Median(v),
              *std::max_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int commands = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  acs::bench::PrintConditions(std::to_string(runs) + " runs of " + std::to_string(commands) +
                              " address changes, 1 reader on a pseudo-terminal line");

  acs::testing::MainRoadOptions options;
  options.sim_args = {"--pty", "--device", "0"};
  auto road = MainRoad::Start(options);
  if (!road.ok()) {
    std::fprintf(stderr, "start: %s\n", road.status().message().c_str());
    return 1;
  }
  MainRoad& m = **road;
  acs::Status st = m.AddLine(MainRoad::kLine, m.sim(), false);
  if (st.ok()) {
    st = m.AddDevice(MainRoad::kReader, MainRoad::kLine, 0,
                     Json{{"secureChannel", {{"mode", "plaintext"}}}}, {{"reader", 0}});
  }
  if (st.ok() && !acs::testing::WaitUntil([&] { return MainRoad::Polled(m.sim(), 0); }))
    st = acs::InternalError("the reader is not polled");
  if (!st.ok()) {
    std::fprintf(stderr, "configure: %s\n", st.message().c_str());
    return 1;
  }
  acs::bench::MqttRoundTrip mqtt_trips("tcp://" + m.ctrl().mqtt_address(),
                                       m.ctrl().observer_password(), "device-command-bench");
  if (!mqtt_trips.ok()) return 1;
  const std::string cmd_topic =
      "FEMO/cmd/" + m.serial() + "/dev/" + std::to_string(MainRoad::kReader);
  const std::string result_topic = "FEMO/cmd_result/" + m.serial() + "/dev/";
  if (!mqtt_trips.Watch(cmd_topic) || !mqtt_trips.Watch(result_topic + "#")) return 1;

  int addr = 0;
  std::vector<double> command_medians, mqtt_medians, backend_medians;
  for (int run = 1; run <= runs; ++run) {
    std::vector<double> command_ms, mqtt_ms, field_ms, backend_ms;
    for (int i = 0; i < commands; ++i) {
      if (mqtt_trips.One()) mqtt_ms.push_back(mqtt_trips.times().back());
      const int next = addr == 0 ? 5 : 0;
      const auto t0 = Clock::now();
      acs::testing::HttpAnswer a =
          m.Hw("POST", "/devices/" + std::to_string(MainRoad::kReader) + "/change-address",
               Json{{"lineNo", MainRoad::kLine}, {"osdpAddr", next}});
      const double took = Ms(Clock::now() - t0);
      if (a.status != 200) {
        std::fprintf(stderr, "address change to %d: %d %s\n", next, a.status, a.text.c_str());
        return 1;
      }
      command_ms.push_back(took);
      // The field side: from the command on the broker to its result on the broker; the rest is
      // the back end's (HTTP, the store, the publish and the waiter) and the client's.
      auto sent = mqtt_trips.Seen(cmd_topic, t0);
      auto back = sent ? mqtt_trips.Seen(result_topic, *sent) : std::nullopt;
      if (sent && back) {
        field_ms.push_back(Ms(*back - *sent));
        backend_ms.push_back(took - Ms(*back - *sent));
      }
      addr = next;
      // The next change starts once the reader answers its polls at the new address.
      const std::string polls = m.sim().StateField(addr, "polls");
      acs::testing::WaitUntil([&] {
        const std::string now = m.sim().StateField(addr, "polls");
        return !now.empty() && now != polls;
      });
    }
    std::printf("run %d\n", run);
    Report("device command round trip", command_ms);
    Report("  of which svc_osdp and bus", field_ms);
    Report("  of which back end", backend_ms);
    Report("bare MQTT round trip", mqtt_ms);
    backend_medians.push_back(Median(backend_ms));
    command_medians.push_back(Median(command_ms));
    mqtt_medians.push_back(Median(mqtt_ms));
  }
  std::printf("over %d runs (run medians)\n", runs);
  Report("device command round trip", command_medians);
  Report("  of which back end", backend_medians);
  Report("bare MQTT round trip", mqtt_medians);
  const double bare = Median(mqtt_medians);
  if (bare > 0) {
    std::printf("  command / bare MQTT: %.1fx; back end's part / bare MQTT: %.1fx\n",
                Median(command_medians) / bare, Median(backend_medians) / bare);
  }
  acs::bench::PrintLoad("at the end");
  return 0;
}
