// The main road's latency and throughput.
//
// latency: from a card presented at the simulated reader to the lock relay's output on at the
// simulated I/O module, through svc_osdp, the broker, svc_behavior, the broker and svc_osdp again,
// beside the bare MQTT round trip (publish to subscribe on the same broker) taken before every
// read, with every service running as for the reads. Each read waits for the relay to be off again
// before the next, so every read is a new passage, and then a random moment of the poll cycle.
// Prints p50 and p99 of both, and the share of the card path the round trip explains.
//
// throughput: 32 readers on 4 lines (one simulator and one svc_osdp per line), each reader with
// its own door whose lock is the reader's output 0 and whose exit button and contact are its
// inputs 0 and 1 (the door stays closed, so every read is a grant). Every reader presents the card
// again once the decision of its previous read has been published and its door is locked again
// (back to "idle": the next person comes after the passage), so that every read is a passage of
// its own and never one at a door that stands unlocked. Prints the decisions per second, p50 and
// p99 from card to decision, in milliseconds and in poll cycles of the line (every reader polled
// once, back to back on the wire), beside the bare MQTT round trip taken 50 times a second all
// the while the reads are under way, the polls and other commands the lines carried per read, and
// whether the journal holds every granted passage.
//
// brokerkill: kill -9 of the embedded broker, then a card every 100 ms until the door opens; prints
// p50 and p99 of the time from the kill to the open door (goal: under 5 s).
//
//   bench_main_road_bench [latency|throughput|all|brokerkill] [READS]
//   (default all; latency 1000 reads of about the unlock time of 1 s each, throughput 3200 reads,
//   brokerkill 5 kills; all leaves brokerkill out)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_conditions.h"
#include "bench/mqtt_round_trip.h"
#include "common/fieldsvc/mqtt.h"
#include "common/json/json.h"
#include "common/mqtt/mqtt.h"
#include "common/sync/mutex.h"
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
  std::printf("%-34s n=%zu p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms\n", what, v.size(),
              Percentile(v, 0.50), Percentile(v, 0.90), Percentile(v, 0.99),
              v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
}

int Latency(int reads) {
  auto road = acs::testing::MainRoad::Start();
  if (!road.ok()) {
    std::fprintf(stderr, "start: %s\n", road.status().message().c_str());
    return 1;
  }
  auto& m = **road;
  acs::Status st = m.Configure();
  if (st.ok()) st = m.Ready();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n%s\n", st.message().c_str(), m.ctrl().ReadLog().c_str());
    return 1;
  }
  // The bare round trip under the same load: one before every read, on the installation's broker
  // with every service running as it does for the reads.
  acs::bench::MqttRoundTrip round_trips("tcp://" + m.ctrl().mqtt_address(),
                                        m.ctrl().observer_password(), "main-road-bench-rtt");
  if (!round_trips.ok()) return 1;
  // Where the time goes: the card read as svc_osdp publishes it, the relay command as the
  // behaviour service publishes it, each with its arrival time here.
  struct Marks {
    acs::Mutex mu;
    std::optional<Clock::time_point> read GUARDED_BY(mu), command GUARDED_BY(mu);
    // A relay-off command published after the relay command of the read, with its request id.
    std::string off_after GUARDED_BY(mu);
  } marks;
  acs::mqtt::DialOptions dial;
  dial.address = "tcp://" + m.ctrl().mqtt_address();
  dial.client_id = "main-road-bench-marks-" + std::to_string(::getpid());
  dial.username = acs::testing::SupervisorProcess::kObserver;
  dial.password = m.ctrl().observer_password();
  auto marker = acs::mqtt::Dial(dial);
  if (!marker.ok()) return 1;
  st = acs::mqtt::Subscribe(
      *marker, "FEMO/event/" + m.serial() + "/access_obj/+",
      [&](const std::string&, const std::string& payload) {
        const auto now = Clock::now();
        auto body = acs::fieldsvc::DecodeEnvelopePayload(payload);
        if (!body.ok() || !body->is_object() || body->value("eventType", "") != "card_read") return;
        acs::MutexLock lock(marks.mu);
        if (!marks.read) marks.read = now;
      });
  if (st.ok()) {
    st = acs::mqtt::Subscribe(
        *marker, m.DeviceCommandTopic(acs::testing::MainRoad::kIO),
        [&](const std::string&, const std::string& payload) {
          const auto now = Clock::now();
          auto body = acs::fieldsvc::DecodeEnvelopePayload(payload);
          if (!body.ok() || !body->is_object() || body->value("cmdType", "") != "set_output")
            return;
          const acs::json::Json& params = (*body)["params"];
          if (!params.is_object()) return;
          acs::MutexLock lock(marks.mu);
          if (params.value("value", 0) != 1) {
            if (marks.command && marks.off_after.empty())
              marks.off_after = body->value("requestId", std::string("?"));
            return;
          }
          if (!marks.command) marks.command = now;
        });
  }
  if (!st.ok()) return 1;
  std::vector<double> card_to_relay, card_to_read, read_to_command, command_to_relay;
  // A person comes at any moment of the line's poll cycle. The relay goes off a fixed time after
  // its command, so a card presented as soon as it is off would come at much the same moment of
  // the cycle every time: each card waits a random 0 to 100 ms more (three cycles), the same
  // sequence in every run.
  constexpr int kIOAddr = 1;  // the I/O module's bus address (MainRoadOptions::io_addr)
  std::mt19937 phase(7);
  std::uniform_int_distribution<int> phase_us(0, 100000);
  for (int i = 0; i < reads; ++i) {
    if (!acs::testing::WaitUntil([&] { return !m.RelayOn(); }, 10s)) {
      std::fprintf(stderr, "read %d: the relay stays on\n", i);
      break;
    }
    const std::string ons_before = m.sim().StateField(kIOAddr, "output_ons");
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(phase)));
    round_trips.One();
    {
      acs::MutexLock lock(marks.mu);
      marks.read.reset();
      marks.command.reset();
      marks.off_after.clear();
    }
    const auto t0 = Clock::now();
    if (!m.PresentCard(acs::testing::MainRoad::kCard).ok()) break;
    // The relay's state is asked for every 200 us: asked back to back, the questions kept this
    // thread and the simulator's control thread busy on two cores for every read, and the
    // simulator's bus and the services then waited for a core (frames reached the simulator more
    // than 10 ms late 25 times as often during the reads as between them).
    bool on = false;
    while (!(on = m.RelayOn()) && Clock::now() - t0 < 10s) std::this_thread::sleep_for(200us);
    if (!on) {
      acs::MutexLock lock(marks.mu);
      // Outputs the module switched on (the relay's command reached it) before and now, and a
      // relay-off command that came after the relay's own.
      const std::string ons_now = m.sim().StateField(kIOAddr, "output_ons");
      std::fprintf(stderr,
                   "read %d: the relay never went on at the I/O module (card read published: %s, "
                   "relay command published: %s; outputs switched on at the module before the "
                   "read %s, now %s; relay-off command after it: %s)\n%s\n",
                   i, marks.read ? "yes" : "no", marks.command ? "yes" : "no", ons_before.c_str(),
                   ons_now.c_str(), marks.off_after.empty() ? "none" : marks.off_after.c_str(),
                   m.ctrl().ReadLog().c_str());
      break;
    }
    const auto t_relay = Clock::now();
    card_to_relay.push_back(Ms(t_relay - t0));
    acs::MutexLock lock(marks.mu);
    if (marks.read && marks.command) {
      card_to_read.push_back(Ms(*marks.read - t0));
      read_to_command.push_back(Ms(*marks.command - *marks.read));
      command_to_relay.push_back(Ms(t_relay - *marks.command));
    }
  }
  acs::mqtt::Close(*marker);
  const std::vector<double>& rtt = round_trips.times();
  Report("bare MQTT publish -> subscribe", rtt);
  Report("card at reader -> relay on at I/O", card_to_relay);
  Report("  card -> card read published", card_to_read);
  Report("  card read -> relay command published", read_to_command);
  Report("  relay command -> relay on at I/O", command_to_relay);
  // A poll cycle of the quiet line: both devices polled once, POLL and ACK back to back at 9600
  // baud (8 bytes each, 10 bits a byte).
  const double cycle_ms = 2 * 16 * 10 * 1000.0 / 9600;
  std::printf(
      "card -> relay in poll cycles of %.0f ms: p50 %.2f, p99 %.2f (goals: p50 <= 2, p99 <= 2.6)\n",
      cycle_ms, Percentile(card_to_relay, 0.50) / cycle_ms,
      Percentile(card_to_relay, 0.99) / cycle_ms);
  if (!card_to_relay.empty() && !rtt.empty()) {
    std::printf(
        "card p99 / (2 x MQTT p99) = %.1f (the line's poll interval comes on top of the round "
        "trips)\n",
        Percentile(card_to_relay, 0.99) / (2 * Percentile(rtt, 0.99)));
  }
  return card_to_relay.size() == static_cast<size_t>(reads) ? 0 : 1;
}

// kill -9 of the embedded broker, then a card presented every 100 ms until the door opens: the
// time from the kill to the lock relay's output on, for each of `rounds` kills (goal: under 5 s).
int BrokerKill(int rounds) {
  auto road = acs::testing::MainRoad::Start();
  if (!road.ok()) {
    std::fprintf(stderr, "start: %s\n", road.status().message().c_str());
    return 1;
  }
  auto& m = **road;
  acs::Status st = m.Configure();
  if (st.ok()) st = m.Ready();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n%s\n", st.message().c_str(), m.ctrl().ReadLog().c_str());
    return 1;
  }
  std::vector<double> kill_to_open;
  for (int i = 0; i < rounds; ++i) {
    if (!acs::testing::WaitUntil([&] { return !m.RelayOn(); }, 10s)) break;
    std::vector<int> brokers = m.ctrl().PidsOf("mosquitto");
    if (brokers.size() != 1) {
      std::fprintf(stderr, "round %d: %zu brokers\n", i, brokers.size());
      break;
    }
    const auto t0 = Clock::now();
    ::kill(brokers[0], SIGKILL);
    bool on = false;
    while (!on && Clock::now() - t0 < 120s) {
      m.PresentCard(acs::testing::MainRoad::kCard).IgnoreError();
      const auto next = Clock::now() + 100ms;
      while (!(on = m.RelayOn()) && Clock::now() < next) {
      }
    }
    if (!on) {
      std::fprintf(stderr, "round %d: the door never opened\n%s\n", i, m.ctrl().ReadLog().c_str());
      break;
    }
    kill_to_open.push_back(Ms(Clock::now() - t0));
    std::this_thread::sleep_for(3s);  // a run of the new broker before the next kill
  }
  Report("broker kill -9 -> door opened", kill_to_open);
  return kill_to_open.size() == static_cast<size_t>(rounds) ? 0 : 1;
}

constexpr int kLines = 4;
constexpr int kReadersPerLine = 8;

int Throughput(int reads) {
  using acs::json::Json;
  using acs::testing::MainRoad;
  std::vector<std::string> sim_args = {"--pty"};
  for (int a = 0; a < kReadersPerLine; ++a) {
    sim_args.push_back("--device");
    sim_args.push_back(std::to_string(a));
  }
  acs::testing::MainRoadOptions o;
  o.sim_args = sim_args;
  auto road = MainRoad::Start(o);
  if (!road.ok()) {
    std::fprintf(stderr, "start: %s\n", road.status().message().c_str());
    return 1;
  }
  auto& m = **road;
  std::vector<std::unique_ptr<acs::testing::SimProcess>> more;
  std::vector<acs::testing::SimProcess*> sims = {&m.sim()};
  for (int l = 1; l < kLines; ++l) {
    auto sim = acs::testing::SimProcess::Start(sim_args);
    if (!sim.ok()) {
      std::fprintf(stderr, "simulator: %s\n", sim.status().message().c_str());
      return 1;
    }
    sims.push_back(sim->get());
    more.push_back(std::move(*sim));
  }
  // Line l (1..4), reader a: device l*100+a, door index (l-1)*8+a.
  struct Door {
    acs::testing::SimProcess* sim;
    int addr;
    int64_t id = 0;
  };
  std::vector<Door> doors;
  acs::Status st;
  const Json plain = Json{{"secureChannel", {{"mode", "plaintext"}}}};
  for (int l = 1; l <= kLines && st.ok(); ++l) {
    st = m.AddLine(l, *sims[l - 1], false);
    for (int a = 0; a < kReadersPerLine && st.ok(); ++a) {
      st = m.AddDevice(l * 100 + a, l, a, plain,
                       {{"reader", 0}, {"relay", 0}, {"contact", 0}, {"contact", 1}});
      if (!st.ok()) break;
      // The contact reads closed while its input is off.
      auto door = m.AddDoor("Дверь " + std::to_string(l) + "." + std::to_string(a),
                            Json{{"localUnlockTimeSec", 1}, {"invertDoorClosed", true}});
      if (!door.ok()) {
        st = door.status();
        break;
      }
      doors.push_back(Door{sims[l - 1], a, *door});
    }
  }
  std::vector<int64_t> ids;
  for (const Door& d : doors) ids.push_back(d.id);
  if (st.ok()) st = m.Enroll(ids);
  for (size_t i = 0; i < doors.size() && st.ok(); ++i) {
    const int64_t device = (static_cast<int64_t>(i) / kReadersPerLine + 1) * 100 + doors[i].addr;
    st = m.WireDoor(doors[i].id, MainRoad::DoorWiring{device, device, 0, device});
  }
  if (st.ok()) st = m.Loaded(doors.size(), 60s);
  if (st.ok() && !acs::testing::WaitUntil(
                     [&] {
                       for (const Door& d : doors)
                         if (!MainRoad::Polled(*d.sim, d.addr)) return false;
                       return true;
                     },
                     60s)) {
    st = acs::InternalError("the readers are not polled");
  }
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n%s\n", st.message().c_str(), m.ctrl().ReadLog().c_str());
    return 1;
  }
  std::map<int64_t, size_t> index;
  for (size_t i = 0; i < doors.size(); ++i) index[doors[i].id] = i;
  // What the line carries: polls and other commands of every reader, before and after the reads.
  auto line_counts = [&] {
    std::pair<long long, long long> n{0, 0};
    for (const Door& door : doors) {
      const std::string polls = door.sim->StateField(door.addr, "polls");
      const std::string commands = door.sim->StateField(door.addr, "commands");
      n.first += polls.empty() ? 0 : std::stoll(polls);
      n.second += commands.empty() ? 0 : std::stoll(commands);
    }
    return n;
  };
  const auto counts_before = line_counts();

  // Decisions as they are published: one client of our own, with the arrival time.
  struct Decisions {
    acs::Mutex mu;
    acs::CondVar cv;
    std::vector<Clock::time_point> sent GUARDED_BY(mu);
    std::vector<bool> busy GUARDED_BY(mu);
    // The door is locked again after the decision of its last read (or has had no read yet).
    std::vector<bool> relocked GUARDED_BY(mu);
    std::vector<double> latency GUARDED_BY(mu);
    int granted GUARDED_BY(mu) = 0;
    int other GUARDED_BY(mu) = 0;
    // The card reads as svc_osdp publishes them, to tell the line's share from the decision's.
    std::vector<double> to_read GUARDED_BY(mu);
    std::vector<bool> read_seen GUARDED_BY(mu);
  } d;
  {
    acs::MutexLock lock(d.mu);
    d.sent.resize(doors.size());
    d.busy.assign(doors.size(), false);
    d.relocked.assign(doors.size(), true);
    d.read_seen.assign(doors.size(), true);
  }
  acs::mqtt::DialOptions dial;
  dial.address = "tcp://" + m.ctrl().mqtt_address();
  dial.client_id = "main-road-bench-decisions-" + std::to_string(::getpid());
  dial.username = acs::testing::SupervisorProcess::kObserver;
  dial.password = m.ctrl().observer_password();
  auto client = acs::mqtt::Dial(dial);
  if (!client.ok()) {
    std::fprintf(stderr, "mqtt: %s\n", client.status().message().c_str());
    return 1;
  }
  st = acs::mqtt::Subscribe(*client, m.AccessEventsTopic(),
                            [&](const std::string&, const std::string& payload) {
                              const auto now = Clock::now();
                              auto body = acs::fieldsvc::DecodeEnvelopePayload(payload);
                              if (!body.ok() || !body->is_object()) return;
                              const std::string result = body->value("result", "");
                              if (result != "granted" && result != "denied") return;
                              auto it = index.find(body->value("accessObjectId", int64_t(0)));
                              if (it == index.end()) return;
                              acs::MutexLock lock(d.mu);
                              if (!d.busy[it->second]) return;
                              d.busy[it->second] = false;
                              d.relocked[it->second] = false;
                              d.latency.push_back(Ms(now - d.sent[it->second]));
                              ++(result == "granted" ? d.granted : d.other);
                              d.cv.NotifyAll();
                            });
  if (st.ok()) {
    st = acs::mqtt::Subscribe(
        *client, "FEMO/event/" + m.serial() + "/access_obj/+",
        [&](const std::string&, const std::string& payload) {
          const auto now = Clock::now();
          auto body = acs::fieldsvc::DecodeEnvelopePayload(payload);
          if (!body.ok() || !body->is_object() || body->value("eventType", "") != "card_read")
            return;
          auto it = index.find(body->value("accessObjectId", int64_t(0)));
          if (it == index.end()) return;
          acs::MutexLock lock(d.mu);
          if (d.read_seen[it->second]) return;
          d.read_seen[it->second] = true;
          d.to_read.push_back(Ms(now - d.sent[it->second]));
        });
  }
  if (st.ok()) {
    // A door is ready for the next person once it is back to "idle" after its decision.
    st = acs::mqtt::Subscribe(
        *client, "FEMO/state/" + m.serial() + "/access_obj/+",
        [&](const std::string&, const std::string& payload) {
          auto body = acs::fieldsvc::DecodeEnvelopePayload(payload);
          if (!body.ok() || !body->is_object() || body->value("doorState", "") != "idle") return;
          auto it = index.find(body->value("accessObjectId", int64_t(0)));
          if (it == index.end()) return;
          acs::MutexLock lock(d.mu);
          if (d.busy[it->second]) return;
          d.relocked[it->second] = true;
          d.cv.NotifyAll();
        });
  }
  if (!st.ok()) {
    std::fprintf(stderr, "subscribe: %s\n", st.message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(200ms);

  // The bare round trip under the same load: one at a time on a client of its own, 50 a second
  // (so that it adds little load of its own), all the while the reads are under way.
  acs::bench::MqttRoundTrip round_trips("tcp://" + m.ctrl().mqtt_address(),
                                        m.ctrl().observer_password(), "main-road-bench-rtt");
  if (!round_trips.ok()) return 1;
  std::atomic<bool> reading{true};
  std::thread round_tripper([&] {
    for (auto next = Clock::now(); reading.load(); next += 20ms) {
      round_trips.One();
      std::this_thread::sleep_until(next + 20ms);
    }
  });

  int presented = 0;
  const auto t0 = Clock::now();
  acs::ReleasableMutexLock lock(d.mu);
  while (static_cast<int>(d.latency.size()) < reads) {
    for (size_t i = 0; i < doors.size() && presented < reads; ++i) {
      if (d.busy[i] || !d.relocked[i]) continue;
      d.busy[i] = true;
      d.read_seen[i] = false;
      d.sent[i] = Clock::now();
      ++presented;
      lock.Unlock();
      const std::string reply =
          doors[i].sim->Send("card " + std::to_string(doors[i].addr) + " " + MainRoad::kCard + " " +
                             std::to_string(std::strlen(MainRoad::kCard) * 4));
      lock.Lock();
      if (reply != "ok") {
        std::fprintf(stderr, "card at door %zu: %s\n", i, reply.c_str());
        lock.Unlock();
        reading = false;
        round_tripper.join();
        return 1;
      }
    }
    const size_t done = d.latency.size();
    auto ready = [&]() REQUIRES(d.mu) {
      if (d.latency.size() > done) return true;
      for (size_t i = 0; i < doors.size() && presented < reads; ++i)
        if (!d.busy[i] && d.relocked[i]) return true;
      return false;
    };
    const auto until = Clock::now() + 10s;
    while (!ready() && d.cv.WaitUntil(d.mu, until)) {
    }
    if (!ready()) {
      std::fprintf(stderr, "no decision and no door locked again for 10 s after %zu of %d reads\n",
                   done, reads);
      break;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::vector<double> lat = d.latency, reads_published = d.to_read;
  const int ok = d.granted, refused = d.other;
  lock.Unlock();
  reading = false;
  round_tripper.join();
  acs::mqtt::Close(*client);

  std::printf(
      "%d readers on %d lines: %zu decisions in %.1f s = %.1f reads/s (%d granted, %d other)\n",
      kLines * kReadersPerLine, kLines, lat.size(), seconds,
      seconds > 0 ? lat.size() / seconds : 0.0, ok, refused);
  const auto counts_after = line_counts();
  const double per_read = lat.empty() ? 0.0 : 1.0 / static_cast<double>(lat.size());
  std::printf(
      "on the lines: %.1f polls and %.1f other commands a read (%lld polls, %lld commands)\n",
      static_cast<double>(counts_after.first - counts_before.first) * per_read,
      static_cast<double>(counts_after.second - counts_before.second) * per_read,
      counts_after.first - counts_before.first, counts_after.second - counts_before.second);
  Report("bare MQTT publish -> subscribe", round_trips.times());
  Report("card at reader -> card read published", reads_published);
  Report("card at reader -> decision published", lat);
  // A poll cycle: every reader of a line polled once, POLL and ACK back to back at 9600 baud
  // (8 bytes each, 10 bits a byte): 133 ms for 8 readers.
  const double cycle_ms = kReadersPerLine * 16 * 10 * 1000.0 / 9600;
  std::printf("card -> decision in poll cycles of %.0f ms: p50 %.2f, p99 %.2f (goal 2 and 4)\n",
              cycle_ms, Percentile(lat, 0.50) / cycle_ms, Percentile(lat, 0.99) / cycle_ms);

  // Every granted passage reaches the journal.
  int64_t journaled = -1;
  acs::testing::WaitUntil(
      [&] {
        auto r = m.Op("GET", "/api/journal/api/v1/journal/events?typeCode=access.granted&limit=1");
        journaled = r.status == 200 ? r.body.value("totalCount", int64_t(-1)) : -1;
        return journaled >= ok;
      },
      60s);
  std::printf("journal: %lld of %d granted passages%s\n", static_cast<long long>(journaled), ok,
              journaled == ok ? "" : "  <-- events lost or extra");
  return static_cast<int>(lat.size()) == reads && refused == 0 && journaled == ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "all";
  int arg = 1;
  if (argc > arg && std::atoi(argv[arg]) == 0) mode = argv[arg++];
  const int reads = argc > arg ? std::max(1, std::atoi(argv[arg])) : 0;
  if (mode == "brokerkill") {
    acs::bench::PrintConditions("brokerkill, " + std::to_string(reads > 0 ? reads : 5) + " kills");
    const int rc = BrokerKill(reads > 0 ? reads : 5);
    acs::bench::PrintLoad("at the end");
    return rc;
  }
  if (mode != "all" && mode != "latency" && mode != "throughput") {
    std::fprintf(stderr, "usage: %s [latency|throughput|all|brokerkill] [READS]\n", argv[0]);
    return 2;
  }
  acs::bench::PrintConditions(mode + ", " +
                              (reads > 0 ? std::to_string(reads) : std::string("default")) +
                              " reads; throughput on " + std::to_string(kLines) + " lines of " +
                              std::to_string(kReadersPerLine) + " readers");
  int rc = 0;
  if (mode != "throughput") rc |= Latency(reads > 0 ? reads : 1000);
  if (mode == "all") acs::bench::PrintLoad("after the latency part");
  if (mode != "latency") rc |= Throughput(reads > 0 ? reads : 3200);
  acs::bench::PrintLoad("at the end");
  return rc;
}
