// The installation under faults, through svc_ctrl with the real programs: during a burst of card
// reads at the simulated reader each program is killed in turn (the OSDP service, the behaviour
// service, the back end, the broker and the supervisor itself), and the back end is stopped for a
// while and resumed. After each fault the lock relay is off, one program of each kind runs and the
// next card opens the door; at the end every granted passage the broker carried is in the journal
// and the journal's hash chain is intact.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "common/testing/wait.h"
#include "tests/support/journal_chain.h"
#include "tests/support/main_road.h"

namespace acs {
namespace {

using json::Json;
using testing::MainRoad;
using testing::WaitUntil;
using namespace std::chrono_literals;

// The supervisor and its programs, as their processes are named.
const std::vector<std::string> kPrograms = {"svc_ctrl", "mosquitto", "tolm-server", "svc_behavior",
                                            "svc_osdp"};

class FaultDrillTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (road_ && HasFailure())
      std::cerr << "---- svc_ctrl and its programs ----\n" << road_->ctrl().ReadLog() << "\n";
  }

  void Start() {
    testing::MainRoadOptions o;
    auto road = MainRoad::Start(std::move(o));
    ASSERT_TRUE(road.ok()) << road.status().message();
    road_ = std::move(*road);
    Status configured = road_->Configure();
    ASSERT_TRUE(configured.ok()) << configured.message();
    Status ready = road_->Ready();
    ASSERT_TRUE(ready.ok()) << ready.message();
  }

  static bool Granted(const Json& m) {
    return m["payload"]["result"] == "granted" && m["payload"].value("eventId", "") != "";
  }
  size_t GrantsSeen() { return road_->inbox().Seen(road_->AccessEventsTopic(), Granted).size(); }

  // One live process of each program, and a supervisor.
  std::string Census() {
    std::string out;
    for (const std::string& p : kPrograms) {
      const size_t n = road_->ctrl().PidsOf(p).size();
      if (n != 1) out += " " + p + "=" + std::to_string(n);
    }
    return out;
  }

  // `reads` card reads a few tens of milliseconds apart; `fault` runs before read `fault_at` and
  // `after` (if any) before read `after_at`.
  void Burst(int reads, int fault_at, const std::function<void()>& fault, int after_at = -1,
             const std::function<void()>& after = nullptr) {
    for (int i = 0; i < reads; ++i) {
      if (i == fault_at) fault();
      if (i == after_at && after) after();
      // A reader whose service is away holds or drops the read; either way no door opens for it.
      road_->PresentCard(MainRoad::kCard).IgnoreError();
      std::this_thread::sleep_for(40ms);  // the pace of the reads, not a wait for an outcome
    }
  }

  // After a fault: the relay falls off, each program runs once, and a card opens the door again.
  void Recovered(const std::string& fault) {
    SCOPED_TRACE(fault);
    // Reads still queued at the reader are decided first; each grant releases the lock again.
    size_t last = GrantsSeen();
    auto quiet_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil(
        [&] {
          const size_t now = GrantsSeen();
          if (now != last) {
            last = now;
            quiet_since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - quiet_since > 3s;
        },
        120s))
        << "grants never ended";
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 20s)) << "the relay stayed on";
    std::cerr << fault << ": " << GrantsSeen() << " grants so far\n";
    ASSERT_TRUE(WaitUntil([&] { return Census().empty() && road_->ctrl().Healthy(); }, 60s))
        << "not one program of each kind:" << Census();
    const size_t before = GrantsSeen();
    bool opened = WaitUntil(
        [&] {
          road_->PresentCard(MainRoad::kCard).IgnoreError();
          return road_->inbox().Wait(road_->AccessEventsTopic(), before + 1, Granted, 3s).size() >
                 before;
        },
        60s);
    ASSERT_TRUE(opened) << "no card opened the door after the fault";
    EXPECT_TRUE(WaitUntil([&] { return road_->RelayOn(); }, 10s))
        << "the granted card released no relay";
    EXPECT_TRUE(WaitUntil([&] { return !road_->RelayOn(); }, 20s))
        << "the relay stayed on after the unlock time";
    EXPECT_EQ(Census(), "");
  }

  void Kill(const std::string& program) {
    const std::vector<int> pids = road_->ctrl().PidsOf(program);
    ASSERT_EQ(pids.size(), 1u) << program;
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0) << program;
  }

  std::unique_ptr<MainRoad> road_;
};

TEST_F(FaultDrillTest, EveryProgramKilledOrStoppedDuringABurstOfReadsLosesNoPassage) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // Each program killed during a burst.
  for (const std::string program : {"svc_osdp", "svc_behavior", "tolm-server", "mosquitto"}) {
    // The back end's restart is the one the journal must ride out: 200 reads.
    const int reads = program == "tolm-server" ? 200 : 40;
    Burst(reads, reads / 4, [&] { Kill(program); });
    ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 " + program));
  }

  // The back end stopped for a while during 200 reads, then resumed (or, if its supervisor found it
  // unhealthy meanwhile, replaced).
  int stopped = -1;
  Burst(
      200, 20,
      [&] {
        const std::vector<int> pids = road_->ctrl().PidsOf("tolm-server");
        ASSERT_EQ(pids.size(), 1u);
        stopped = pids[0];
        ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
      },
      120, [&] { ::kill(stopped, SIGCONT); });
  ASSERT_NO_FATAL_FAILURE(Recovered("SIGSTOP tolm-server"));

  // The supervisor killed during a burst and started again: its programs end with it, and the new
  // one runs one of each.
  Burst(40, 10, [&] {
    EXPECT_EQ(road_->ctrl().Stop(SIGKILL, 10s), 128 + SIGKILL);
    ASSERT_TRUE(road_->ctrl().Start().ok());
  });
  ASSERT_NO_FATAL_FAILURE(Recovered("kill -9 svc_ctrl"));

  // The grants the broker carried; then the installation stops and the journal is read.
  std::set<std::string> granted;
  for (const Json& m : road_->inbox().Seen(road_->AccessEventsTopic(), Granted)) {
    granted.insert(m["payload"].value("eventId", ""));
  }
  EXPECT_GT(granted.size(), 8u);
  EXPECT_EQ(road_->ctrl().Stop(SIGTERM, 60s), 0);
  const std::string journal = road_->ctrl().dir() + "/data/db/journals.sqlite";
  auto rows = testing::VerifyJournalChain(journal);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  auto ids = testing::JournalIngestIds(journal);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  const std::set<std::string> stored(ids->begin(), ids->end());
  std::vector<std::string> missing;
  for (const std::string& id : granted) {
    if (stored.count("access:" + id) == 0) missing.push_back(id);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << granted.size()
                               << " granted passages are not in the journal, the first "
                               << missing.front();
}

}  // namespace
}  // namespace acs
