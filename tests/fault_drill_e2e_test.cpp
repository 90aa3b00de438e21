// The installation under faults as a site runs it: svc_ctrl with the real programs and the example
// configuration's timings (config/quorvalen_acs.yaml), a simulated reader and I/O module, and a
// burst of card reads around each fault: the OSDP service, the behaviour service, the back end and
// the broker killed in turn, the back end hung past the supervisor's start time-out (so that it is
// replaced) while cards are read, the supervisor itself killed and started again, and the back end
// killed while the disk under its stores is full.
//
// After each fault: every grant that the drill's observer saw on the broker is in the journal, the
// journal's hash chain is whole, one process of each program runs and no relay is left on. The
// goals (door opening during a hung back end under 3 s, the next opened door after a broker kill or
// an OSDP service kill under 5 s) are asserted on every run; a fault that misses one fails the test
// with the goal's name and what it took.
//
// The full disk is a small tmpfs of the test's own under the back end's data directory (mounting it
// needs root); without it the full-disk fault is skipped and says why.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/testing/build_paths.h"
#include "common/testing/small_disk.h"
#include "common/testing/wait.h"
#include "svc_back/internal/db/db.h"
#include "tests/support/journal_chain.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// The supervisor and its programs, as their processes are named.
const std::vector<std::string> kPrograms = {"svc_ctrl", "mosquitto", "tolm-server", "svc_behavior",
                                            "svc_osdp"};

// The goals a site holds the installation to.
constexpr Millis kHungBackEndOpening = 3s;  // door opening while the back end hangs
constexpr Millis kAfterBrokerKill = 5s;     // next opened door after the broker is killed
constexpr Millis kAfterOSDPKill = 5s;       // next opened door after svc_osdp is killed

// SVC_CTRL's numbers in the example configuration.
std::map<std::string, int64_t> ExampleSupervisorTimings() {
  std::ifstream in(testing::SourceDir() + "/config/quorvalen_acs.yaml");
  std::map<std::string, int64_t> out;
  std::string line;
  bool in_ctrl = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') in_ctrl = line == "SVC_CTRL:";
    if (!in_ctrl) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(line.find_first_not_of(' '), colon - 2);
    const std::string value = line.substr(colon + 1);
    if (value.find_first_of("0123456789") != std::string::npos)
      out[key.substr(0, key.find(':'))] = std::stoll(value);
  }
  return out;
}

Millis Since(Clock::time_point t) { return std::chrono::duration_cast<Millis>(Clock::now() - t); }

class FaultDrillTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (road_ && HasFailure())
      std::cerr << "---- svc_ctrl and its programs ----\n" << road_->ctrl().ReadLog() << "\n";
  }

  void Start() {
    auto disk = testing::SmallDisk::Mount(96 << 20);
    if (disk.ok()) {
      disk_ = std::move(*disk);
    } else {
      no_disk_ = disk.status().message();
    }
    const auto t = ExampleSupervisorTimings();
    ASSERT_EQ(t.size(), 5u) << "the example configuration's SVC_CTRL timings";
    testing::MainRoadOptions o;
    o.supervisor.health_poll_ms = t.at("healthPollMs");
    o.supervisor.start_timeout_ms = t.at("startTimeoutMs");
    o.supervisor.stop_timeout_ms = t.at("stopTimeoutMs");
    o.supervisor.restart_backoff_ms = t.at("restartBackoffMs");
    o.supervisor.max_restart_backoff_ms = t.at("maxRestartBackoffMs");
    // The programs' own MQTT connection timings, as the example configuration leaves them.
    o.supervisor.mqtt_connect_retry_ms = 0;
    if (disk_) o.supervisor.data_dir = disk_->path() + "/data";
    start_timeout_ = Millis(t.at("startTimeoutMs"));
    auto road = MainRoad::Start(std::move(o));
    ASSERT_TRUE(road.ok()) << road.status().message();
    road_ = std::move(*road);
    Status configured = road_->Configure();
    ASSERT_TRUE(configured.ok()) << configured.message();
    Status ready = road_->Ready(90s);
    ASSERT_TRUE(ready.ok()) << ready.message();
  }

  std::string Journal() const { return road_->ctrl().data_dir() + "/db/journals.sqlite"; }

  static bool Granted(const Json& m) {
    return m["payload"]["result"] == "granted" && m["payload"].value("eventId", "") != "";
  }
  std::set<std::string> GrantsSeen() {
    std::set<std::string> out;
    for (const Json& m : road_->inbox().Seen(road_->AccessEventsTopic(), Granted))
      out.insert(m["payload"].value("eventId", ""));
    return out;
  }

  // One live process of each program, and a supervisor.
  std::string Census() {
    std::string out;
    for (const std::string& p : kPrograms) {
      const size_t n = road_->ctrl().PidsOf(p).size();
      if (n != 1) out += " " + p + "=" + std::to_string(n);
    }
    return out;
  }

  int PidOf(const std::string& program) {
    const std::vector<int> pids = road_->ctrl().PidsOf(program);
    EXPECT_EQ(pids.size(), 1u) << program;
    return pids.empty() ? -1 : pids[0];
  }

  // One card read; true when the door opened for it within `limit`: the relay, off before the
  // read (the door closed again after its unlock time), came on. A relay still on from before (its
  // service away) opens nothing.
  bool Read(Millis limit, Millis* took = nullptr) {
    const bool closed = WaitUntil([&] { return !road_->RelayOn(); }, 5s);
    const auto t0 = Clock::now();
    // A reader whose service is away holds or drops the read; either way no door opens for it.
    road_->PresentCard(MainRoad::kCard).IgnoreError();
    const bool opened = closed && WaitUntil([&] { return road_->RelayOn(); }, limit);
    if (took) *took = Since(t0);
    return opened;
  }
  void Burst(int reads) {
    for (int i = 0; i < reads; ++i) Read(1500ms);
  }
  // Cards presented every 200 ms (while the relay is off) until the door opens for one: the
  // relay, off, comes on. How long that took from `since`. A card that a program away holds and
  // decides once it is back counts when its door opens.
  Millis NextOpening(Clock::time_point since, Millis limit = 90s) {
    bool was_off = false;
    Clock::time_point presented{};
    while (Since(since) < limit) {
      const bool on = road_->RelayOn();
      if (on && was_off) break;
      if (!on) {
        was_off = true;
        if (Clock::now() - presented >= 200ms) {
          road_->PresentCard(MainRoad::kCard).IgnoreError();
          presented = Clock::now();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return Since(since);
  }

  void Goal(const std::string& goal, Millis took, Millis bound) {
    std::cerr << "goal " << goal << " under " << bound.count() << " ms: " << took.count()
              << " ms\n";
    EXPECT_LT(took, bound) << "missed goal: " << goal << " under " << bound.count()
                           << " ms; it took " << took.count() << " ms";
  }

  // Every grant the observer saw is in the journal (the ingest may still be catching up), and the
  // chain is whole.
  void JournalHoldsEveryGrant(const std::string& fault) {
    const std::set<std::string> granted = GrantsSeen();
    std::vector<std::string> missing;
    WaitUntil(
        [&] {
          auto ids = testing::JournalIngestIds(Journal());
          if (!ids.ok()) return false;
          const std::set<std::string> stored(ids->begin(), ids->end());
          missing.clear();
          for (const std::string& id : granted)
            if (stored.count("access:" + id) == 0) missing.push_back(id);
          return missing.empty();
        },
        90s);
    EXPECT_TRUE(missing.empty()) << fault << ": " << missing.size() << " of " << granted.size()
                                 << " grants seen on the broker are not in the journal, the first "
                                 << (missing.empty() ? "" : missing.front());
    auto rows = testing::VerifyJournalChain(Journal());
    EXPECT_TRUE(rows.ok()) << fault << ": the journal's chain: " << rows.status().message();
    std::cerr << fault << ": " << granted.size() << " grants, all journaled; chain of "
              << (rows.ok() ? *rows : 0) << " rows whole\n";
  }

  // After a fault: the reads still queued are decided, the relay falls off, each program runs once,
  // every grant is journaled, the chain is whole, and a card opens the door again.
  void Recovered(const std::string& fault) {
    SCOPED_TRACE(fault);
    size_t last = GrantsSeen().size();
    auto quiet_since = Clock::now();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const size_t now = GrantsSeen().size();
          if (now != last) {
            last = now;
            quiet_since = Clock::now();
          }
          return Since(quiet_since) > 3s;
        },
        120s))
        << "grants never ended";
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 20s)) << "the relay stayed on";
    ASSERT_TRUE(WaitUntil([&] { return Census().empty() && road_->ctrl().Healthy(); }, 120s))
        << "not one program of each kind:" << Census();
    JournalHoldsEveryGrant(fault);
    EXPECT_TRUE(Read(10s)) << "no card opened the door after the fault";
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 20s))
        << "the relay stayed on after the unlock time";
    EXPECT_EQ(Census(), "");
  }

  void Kill(const std::string& program) {
    const int pid = PidOf(program);
    ASSERT_GT(pid, 0) << program;
    ASSERT_EQ(::kill(pid, SIGKILL), 0) << program;
  }

  // A program killed amid reads, once the door has closed after the last; the time to the next
  // opened door from the kill.
  Millis KillAmidReads(const std::string& program) {
    Burst(4);
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 10s)) << "the relay stayed on";
    Kill(program);
    const auto killed = Clock::now();
    const Millis next = NextOpening(killed);
    Burst(4);
    return next;
  }

  std::unique_ptr<testing::SmallDisk> disk_;
  std::string no_disk_;
  Millis start_timeout_{0};
  std::unique_ptr<MainRoad> road_;
};

TEST_F(FaultDrillTest, EveryFaultASiteMeetsLosesNoGrantAndKeepsTheDoorsGoals) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Burst(4);
  ASSERT_NO_FATAL_FAILURE(Recovered("start"));

  Goal("next opened door after an svc_osdp kill", KillAmidReads("svc_osdp"), kAfterOSDPKill);
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 svc_osdp"));

  KillAmidReads("svc_behavior");
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 svc_behavior"));

  KillAmidReads("tolm-server");
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 tolm-server"));

  Goal("next opened door after a broker kill", KillAmidReads("mosquitto"), kAfterBrokerKill);
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 mosquitto"));

  // The back end hung (SIGSTOP) while cards are read, past the supervisor's start time-out: the
  // supervisor gives up on it and stops it (SIGTERM, which waits for the resumption); resumed, it
  // ends and its replacement takes over.
  {
    const int hung = PidOf("tolm-server");
    const size_t log_from = road_->ctrl().ReadLog().size();
    auto replacing = [&] {
      return road_->ctrl().ReadLog().find("restarting svc_back", log_from) != std::string::npos;
    };
    Burst(2);
    ASSERT_EQ(::kill(hung, SIGSTOP), 0);
    const auto stopped = Clock::now();
    Millis slowest{0};
    int opened = 0;
    while (!replacing() && Since(stopped) < start_timeout_ + 30s) {
      Millis took{0};
      if (Read(5s, &took)) ++opened;
      slowest = std::max(slowest, took);
    }
    const bool replaced = replacing();
    ::kill(hung, SIGCONT);
    ASSERT_TRUE(replaced) << "the supervisor never gave up on the hung back end";
    EXPECT_GT(opened, 0) << "no door opened while the back end hung";
    Goal("door opening during a hung back end", slowest, kHungBackEndOpening);
    EXPECT_TRUE(WaitUntil([&] { return ::kill(hung, 0) != 0; }, 60s))
        << "the hung back end never ended";
    Burst(4);
  }
  ASSERT_NO_FATAL_FAILURE(Recovered("SIGSTOP tolm-server past the start time-out"));

  // The supervisor killed during a burst and started again: its programs end with it, and the new
  // one runs one of each.
  Burst(2);
  EXPECT_EQ(road_->ctrl().Stop(SIGKILL, 10s), 128 + SIGKILL);
  ASSERT_TRUE(road_->ctrl().Start().ok());
  Burst(4);
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 svc_ctrl"));

  // The back end killed while the disk under its stores is full: the doors keep opening, the grants
  // of that time wait at the broker, and they are journaled once there is room again and the back
  // end has been started again.
  if (!disk_) GTEST_SKIP() << "the full-disk fault needs a file system of its own: " << no_disk_;
  {
    // The stores' write-ahead logs give back the room they hold, so that the next write needs new
    // room; then the disk is filled.
    for (const char* store : {"journals", "access_runtime"}) {
      auto st = db::Store::Open(road_->ctrl().data_dir() + "/db/" + store + ".sqlite");
      ASSERT_TRUE(st.ok()) << st.status().message();
      EXPECT_TRUE((*st)->Exec("PRAGMA wal_checkpoint(TRUNCATE)").ok()) << store;
      (*st)->Close();
    }
    ASSERT_TRUE(disk_->Fill().ok());
    const size_t before = GrantsSeen().size();
    Burst(6);
    EXPECT_GT(GrantsSeen().size(), before) << "no grant while the disk was full";
    auto degraded = [&] {
      auto r = road_->ctrl().Back("GET", "/health");
      return r.ok() && r->status == 503 && r->body.starts_with("degraded: ");
    };
    EXPECT_TRUE(WaitUntil(degraded, 30s)) << "the back end never said it cannot journal";
    const int full = PidOf("tolm-server");
    Kill("tolm-server");
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::vector<int> pids = road_->ctrl().PidsOf("tolm-server");
          return pids.size() == 1 && pids[0] != full;
        },
        90s))
        << "the back end was not started again on the full disk";
    Burst(4);
    ASSERT_TRUE(disk_->Free().ok());
    Burst(2);
  }
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 tolm-server on a full disk"));

  // The installation stops in order; the journal is whole and holds every grant.
  const std::set<std::string> granted = GrantsSeen();
  EXPECT_GT(granted.size(), 40u);
  EXPECT_EQ(road_->ctrl().Stop(SIGTERM, 90s), 0);
  JournalHoldsEveryGrant("stopped");
}

}  // namespace
}  // namespace acs
