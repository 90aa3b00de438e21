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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_conditions.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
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

// Publish to subscribe on one broker: one client subscribed to its own topic, one message at a
// time.
class RoundTrips {
 public:
  RoundTrips(const std::string& address, const std::string& password) {
    acs::mqtt::DialOptions dial;
    dial.address = address;
    dial.username = acs::testing::SupervisorProcess::kObserver;
    dial.password = password;
    dial.client_id = "device-command-bench-" + std::to_string(::getpid());
    topic_ = "bench/device_command/" + std::to_string(::getpid());
    auto client = acs::mqtt::Dial(dial);
    if (!client.ok()) {
      std::fprintf(stderr, "mqtt: %s\n", client.status().message().c_str());
      return;
    }
    client_ = std::move(*client);
    acs::Status sub = acs::mqtt::Subscribe(client_, topic_,
                                           [this](const std::string&, const std::string& payload) {
                                             std::lock_guard<std::mutex> lock(mu_);
                                             last_ = payload;
                                             cv_.notify_all();
                                           });
    if (!sub.ok()) {
      std::fprintf(stderr, "subscribe: %s\n", sub.message().c_str());
      acs::mqtt::Close(client_);
      return;
    }
    ok_ = true;
    // The subscription is in place once a message of our own comes back.
    double ignored = 0;
    for (int i = 0; i < 50 && !One(&ignored, 200ms); ++i) {
    }
  }
  ~RoundTrips() {
    if (client_) acs::mqtt::Close(client_);
  }
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;

  bool ok() const { return ok_; }
  // Also notes when a message on `filter` passes the broker (the command and its result).
  bool Watch(const std::string& filter) {
    return acs::mqtt::Subscribe(client_, filter,
                                [this](const std::string& topic, const std::string&) {
                                  std::lock_guard<std::mutex> lock(mu_);
                                  seen_.push_back({topic, Clock::now()});
                                })
        .ok();
  }
  // The times at which the first message on a topic starting with `prefix` passed since `from`.
  std::optional<Clock::time_point> Seen(const std::string& prefix, Clock::time_point from) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [topic, at] : seen_) {
      if (at >= from && topic.rfind(prefix, 0) == 0) return at;
    }
    return std::nullopt;
  }
  bool One(double* ms, std::chrono::milliseconds limit = 5s) {
    if (!ok_) return false;
    const std::string mine = std::to_string(++sent_);
    const auto t0 = Clock::now();
    if (!acs::mqtt::Publish(client_, topic_, mine, false).ok()) return false;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return last_ == mine; })) return false;
    *ms = Ms(Clock::now() - t0);
    return true;
  }

 private:
  bool ok_ = false;
  std::shared_ptr<acs::mqtt::Client> client_;
  std::string topic_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string last_;                                             // under mu_
  std::vector<std::pair<std::string, Clock::time_point>> seen_;  // under mu_
  int sent_ = 0;
};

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
  RoundTrips mqtt_trips("tcp://" + m.ctrl().mqtt_address(), m.ctrl().observer_password());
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
      double bare = 0;
      if (mqtt_trips.One(&bare)) mqtt_ms.push_back(bare);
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
