// The control-panel library on a stepped clock against simulated devices behind an in-memory
// channel: ride-through, the offline time, probe back-off, BUSY, false starts, key changes and
// the secure channel's fall back, each exact to the millisecond and without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "osdp/codec/codec.h"
#include "osdp/cp/control_panel.h"
#include "osdp/tests/clocked_line.h"
#include "osdp/tests/test_util.h"

namespace acs::osdp {
namespace {

using sim::DeviceConfig;
using testing::ClockedLine;
using testing::IsOffline;
using testing::IsOnline;
using testing::RecordedEvent;

constexpr int kRespTimeoutMs = 200;  // the library's default

using testing::Dev;
using testing::Key;
using testing::KeyedDev;
using testing::LogCapture;
using testing::MemFile;

osdp_cmd Output(uint8_t n) { return testing::OutputCmd(n); }
size_t LogCount(const std::string& part) { return LogCapture::Count(part); }
void ClearLog() { LogCapture::Clear(); }

constexpr int kNotify = OSDP_FLAG_ENABLE_NOTIFICATION;
constexpr int kEnforce = OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE;

// `n` readers at the addresses 1 to n, and their PDs.
std::pair<std::vector<DeviceConfig>, std::vector<testing::PdSpec>> Readers(uint8_t n) {
  std::vector<DeviceConfig> devs;
  std::vector<testing::PdSpec> pds;
  for (uint8_t a = 1; a <= n; ++a) {
    devs.push_back(Dev(a));
    pds.push_back({a});
  }
  return {devs, pds};
}

// Addresses and codes of the frames the panel sent from index `from` on.
std::vector<std::pair<uint8_t, uint8_t>> SentFrames(ClockedLine& l, size_t from) {
  std::vector<std::pair<uint8_t, uint8_t>> out;
  for (size_t i = from; i < l.bus().sent().size(); ++i) {
    auto f = codec::DecodeFrame(l.bus().sent()[i].bytes);
    if (f.ok()) out.emplace_back(uint8_t(f->addr & 0x7F), f->code);
  }
  return out;
}

osdp_cmd Beep() {
  osdp_cmd c{};
  c.id = OSDP_CMD_BUZZER;
  c.buzzer = {0, 2, 2, 1, 2};
  return c;
}

class ClockedTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }
};

// A device silent for 3 s rides through (its card read arrives afterwards, at its next try: on
// a shared line a device that keeps silent is tried again at once, then every 2 s). Unplugged,
// it is declared offline 8 s after its last valid reply, while the other device keeps its turns;
// every command submitted meanwhile gets exactly one "offline" outcome. Probes of the silent
// device then back off 1, 2, 4, 8, 8 s, each probe a single ID, and it comes back at the next
// probe once plugged in again.
TEST_F(ClockedTest, RideThroughOfflineTimeAndProbeBackoff) {
  ClockedLine l({Dev(1), Dev(2)}, {{1}, {2}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  ASSERT_TRUE(l.RunUntilOnline(1, 500));

  size_t from = l.EventCount();
  const int64_t silence_end = l.now() + 3000;
  l.dev(0).SetSilentFor(3000);
  l.dev(0).PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
  long card = l.RunUntilEvent(
      [](const RecordedEvent& e) { return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD; }, 6000,
      from);
  ASSERT_GE(card, 0);
  EXPECT_GE(l.events()[size_t(card)].at_ms, silence_end);
  EXPECT_LE(l.events()[size_t(card)].at_ms, silence_end + 10 * (kRespTimeoutMs + 10));
  EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 0); }, from));

  from = l.EventCount();
  l.dev(0).SetFault(sim::Fault::kNoReply);  // unplugged
  l.Run(20);                                // the reply already on its way arrives
  const int64_t last_reply = osdp_cp_get_pd_phy_link_tstamp(l.ctx(), 0);
  const int64_t unplugged = l.now();
  for (int id : {OSDP_CMD_OUTPUT, OSDP_CMD_LED, OSDP_CMD_BUZZER}) {
    osdp_cmd c{};
    c.id = id;
    ASSERT_EQ(l.Submit(0, c), 0);
  }
  long off = l.RunUntilEvent([](const RecordedEvent& e) { return IsOffline(e, 0); }, 9000, from);
  ASSERT_GE(off, 0);
  const int64_t t_off = l.events()[size_t(off)].at_ms;
  EXPECT_GE(t_off - last_reply, 8000);
  EXPECT_LE(t_off - last_reply, 8000 + kRespTimeoutMs + 5);
  for (int id : {OSDP_CMD_OUTPUT, OSDP_CMD_LED, OSDP_CMD_BUZZER}) {
    EXPECT_EQ(l.Outcomes(0, id, from), std::vector<int>{OSDP_CMD_OUTCOME_OFFLINE}) << id;
  }
  // One exchange at a time, but the silent device does not hold the line: after its first retry
  // it waits nine times as long as each miss took, and the other is polled meanwhile.
  std::vector<int64_t> tries_silent = l.SentTimes(1, codec::kCmdOut, unplugged);
  for (int64_t t : l.SentTimes(1, codec::kCmdPoll, unplugged)) tries_silent.push_back(t);
  std::sort(tries_silent.begin(), tries_silent.end());
  EXPECT_GE(tries_silent.size(), 4u);
  for (size_t i = 2; i < tries_silent.size(); ++i) {
    EXPECT_GE(tries_silent[i] - tries_silent[i - 1], 10 * kRespTimeoutMs) << i;
  }
  EXPECT_GE(l.SentTimes(2, codec::kCmdPoll, unplugged).size(), size_t(0.8 * 8000 / 20));
  EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 1); }));

  l.Run(30000);
  const std::vector<int64_t> starts = l.SentTimes(1, codec::kCmdId, t_off);
  ASSERT_GE(starts.size(), 5u);
  EXPECT_EQ(starts[0] - t_off, 1000);
  const int64_t tries = kRespTimeoutMs;
  const int64_t want[] = {2000, 4000, 8000, 8000};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(starts[k + 1] - starts[k], tries + want[k]) << k;

  from = l.EventCount();
  const int64_t plugged = l.now();
  l.dev(0).SetFault(sim::Fault::kNone, 0);
  long on = l.RunUntilEvent([](const RecordedEvent& e) { return IsOnline(e, 0); }, 9000, from);
  ASSERT_GE(on, 0);
  EXPECT_LE(l.events()[size_t(on)].at_ms - plugged, 8000 + tries + 50);
}

// A powered-off device on a line with a healthy one: over 12 s from the moment it goes dark
// (its retries, its offline state and two probes), the healthy device answers at least 80% of the
// polls it answered in 12 s while both answered.
TEST_F(ClockedTest, DeadDeviceLeavesTheOtherItsPolls) {
  ClockedLine l({Dev(1), Dev(2)}, {{1}, {2}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  ASSERT_TRUE(l.RunUntilOnline(1, 500));
  constexpr int64_t kWindowMs = 12000;
  int polls = l.dev(1).State().polls;
  l.Run(kWindowMs);
  const int alive = l.dev(1).State().polls - polls;
  ASSERT_GT(alive, 0);

  const size_t from = l.EventCount();
  const int64_t dark_at = l.now();
  polls = l.dev(1).State().polls;
  l.dev(0).SetFault(sim::Fault::kNoReply);  // powered off
  l.Run(kWindowMs);
  const int dark = l.dev(1).State().polls - polls;
  EXPECT_TRUE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 0); }, from));
  EXPECT_GE(l.SentTimes(1, codec::kCmdId, dark_at).size(), 2u);
  EXPECT_GE(dark * 10, alive * 8) << "polls answered in " << kWindowMs << " ms: " << alive
                                  << " with both, " << dark << " with one dark";
  EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 1); }, from));
}

// The offline time and the link statistics window are settings: an unplugged device is offline
// 2 s after its last valid reply and not before, the counts come every 3 s and say so, and values
// out of range are refused and change nothing.
TEST_F(ClockedTest, OfflineTimeAndLinkStatsWindowAreSettings) {
  ClockedLine l({Dev(1)}, {{1}});
  for (int bad : {0, -1, 600001}) EXPECT_EQ(osdp_cp_set_offline_after(l.ctx(), bad), -1) << bad;
  for (int bad : {0, -1, 3601}) EXPECT_EQ(osdp_cp_set_link_stats_window(l.ctx(), bad), -1) << bad;
  EXPECT_EQ(osdp_cp_set_offline_after(nullptr, 2000), -1);
  ASSERT_EQ(osdp_cp_set_offline_after(l.ctx(), 2000), 0);
  ASSERT_EQ(osdp_cp_set_link_stats_window(l.ctx(), 3), 0);
  ASSERT_TRUE(l.RunUntilOnline(0, 500));

  auto is_stats = [](const RecordedEvent& e) { return e.ev.type == OSDP_EVENT_STATUS_LINK_STATS; };
  size_t from = l.EventCount();
  long first = l.RunUntilEvent(is_stats, 3100, from);
  ASSERT_GE(first, 0);
  long second = l.RunUntilEvent(is_stats, 3100, size_t(first) + 1);
  ASSERT_GE(second, 0);
  EXPECT_EQ(l.events()[size_t(second)].at_ms - l.events()[size_t(first)].at_ms, 3000);
  EXPECT_EQ(l.events()[size_t(second)].ev.link_stats.window_sec, 3u);

  from = l.EventCount();
  l.dev(0).SetFault(sim::Fault::kNoReply);
  l.Run(20);
  const int64_t last_reply = osdp_cp_get_pd_phy_link_tstamp(l.ctx(), 0);
  long off = l.RunUntilEvent([](const RecordedEvent& e) { return IsOffline(e, 0); }, 3000, from);
  ASSERT_GE(off, 0);
  const int64_t t_off = l.events()[size_t(off)].at_ms;
  EXPECT_GE(t_off - last_reply, 2000);
  EXPECT_LE(t_off - last_reply, 2000 + kRespTimeoutMs + 5);
}

// BUSY for four polls, in plain text, MAC'd inside the secure channel, and with sequence number
// 0: each is repeated 50 ms later, the session survives, the next command is acknowledged.
TEST_F(ClockedTest, BusyIsRepeatedAfterFiftyMillisecondsAndKeepsTheSession) {
  struct Case {
    const char* name;
    sim::Fault fault;
    bool secured;
  };
  const Case cases[] = {
      {"plain busy", sim::Fault::kBusy, false},
      {"busy with sequence 0", sim::Fault::kBusySqn0, false},
      {"plain busy in SC", sim::Fault::kBusy, true},
      {"secured busy", sim::Fault::kBusySecured, true},
      {"busy 0 in SC", sim::Fault::kBusySqn0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sc::Block k = Key(0x5A);
    ClockedLine l({c.secured ? KeyedDev(1, k) : Dev(1)},
                  {{1, c.secured ? kEnforce : kNotify, c.secured ? k.data() : nullptr}});
    ASSERT_TRUE(l.RunUntilOnline(0, 500));
    const size_t from = l.EventCount();
    const size_t sent_before = l.bus().sent().size();
    l.dev(0).SetFault(c.fault, 4, codec::kCmdPoll);
    ASSERT_TRUE(l.RunUntil([&] { return l.dev(0).State().busy_replies == 4; }, 1000));
    l.Run(100);
    // The five sends of the one poll: four answered BUSY, each repeated 50 ms after the answer.
    const auto& sent = l.bus().sent();
    ASSERT_GE(sent.size(), sent_before + 5);
    for (size_t i = sent_before + 1; i < sent_before + 5; ++i) {
      const int64_t gap = sent[i].at_ms - sent[i - 1].at_ms;
      EXPECT_GE(gap, 50);
      EXPECT_LE(gap, 55);
    }
    ASSERT_EQ(l.Submit(0, Output(2)), 0);
    EXPECT_EQ(l.RunUntilEvent(
                  [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_OUTPUT); },
                  500, from) >= 0,
              true);
    EXPECT_EQ(l.Outcomes(0, OSDP_CMD_OUTPUT, from), std::vector<int>{1});
    EXPECT_TRUE(l.dev(0).State().outputs[2]);
    EXPECT_EQ(l.dev(0).State().secure, c.secured);
    EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 0); }, from));
    EXPECT_FALSE(l.Any(
        [](const RecordedEvent& e) {
          return testing::IsNotification(e, 0, OSDP_NOTIFICATION_SC_STATUS, 0);
        },
        from));
  }
}

// Corrupt check bytes, a late reply and BUSY on a command: retried, acknowledged once, online.
TEST_F(ClockedTest, TransientFaultsAreRetried) {
  for (auto f : {sim::Fault::kBadCheck, sim::Fault::kLateReply, sim::Fault::kBusy}) {
    ClockedLine l({Dev(1)}, {{1}});
    ASSERT_TRUE(l.RunUntilOnline(0, 500));
    const size_t from = l.EventCount();
    l.dev(0).SetFault(f, 2, codec::kCmdOut);
    ASSERT_EQ(l.Submit(0, Output(1)), 0);
    l.Run(3000);
    EXPECT_EQ(l.Outcomes(0, OSDP_CMD_OUTPUT, from), std::vector<int>{1});
    EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 0); }, from));
  }
}

// The simulated device times its outputs: a temporary state holds for the timer (100 ms units),
// then the permanent state is back; codes 1 and 2 cancel a running timer, 3 and 4 let it end.
TEST_F(ClockedTest, SimulatedOutputsFollowTheirTimers) {
  struct Step {
    uint8_t code;
    uint16_t timer;
    bool now, after;  // output 0 right after the ACK, and 1.5 s later
  };
  const std::vector<std::vector<Step>> cases = {
      {{5, 10, true, false}},                      // on for 1 s, back to off
      {{2, 0, true, true}, {6, 10, false, true}},  // off for 1 s, back to on
      {{5, 10, true, false}, {1, 0, false, false}},
      {{5, 10, true, true}, {4, 0, true, true}},  // the timer ends on the new permanent state
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ClockedLine l({Dev(1)}, {{1}});
    ASSERT_TRUE(l.RunUntilOnline(0, 500));
    for (const Step& st : cases[i]) {
      const size_t from = l.EventCount();
      osdp_cmd c = Output(0);
      c.output = {0, st.code, st.timer};
      ASSERT_EQ(l.Submit(0, c), 0);
      ASSERT_GE(
          l.RunUntilEvent(
              [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_OUTPUT); }, 500,
              from),
          0);
      EXPECT_EQ(l.dev(0).State().outputs[0], st.now) << int(st.code);
    }
    l.Run(1500);
    EXPECT_EQ(l.dev(0).State().outputs[0], cases[i].back().after);
  }
}

// Eight readers on a saturated 9600 baud line. A grant's relay, buzzer and LED for one reader go
// out as the next three exchanges, ahead of the routine polls of the others. A burst of commands
// for one reader goes out at most kCommandsAhead in a row ahead of the round, so the others keep
// being polled while it lasts.
TEST_F(ClockedTest, CommandsGoAheadOfRoutinePollsOfTheOtherReaders) {
  auto [devs, pds] = Readers(8);
  ClockedLine l(devs, pds, 9600);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.RunUntilOnline(i, 5000));
  l.Run(500);

  auto frames = [&](size_t from) { return SentFrames(l, from); };

  // The grant, submitted while another reader's exchange is on the line.
  ASSERT_TRUE(l.RunUntil(
      [&] {
        auto f = frames(l.bus().sent().size() - 1);
        return !f.empty() && f[0].first == 4;
      },
      1000));
  const size_t grant_from = l.bus().sent().size();
  osdp_cmd out = Output(0);
  out.output = {0, 5, 30};
  osdp_cmd led{};
  led.id = OSDP_CMD_LED;
  led.led.temporary = {2, 1, 1, 2, 0, 5};
  for (const osdp_cmd& c : {out, Beep(), led}) ASSERT_EQ(l.Submit(0, c), 0);
  const size_t events_from = l.EventCount();
  ASSERT_GE(
      l.RunUntilEvent([](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_LED); },
                      1000, events_from),
      0);
  const std::vector<std::pair<uint8_t, uint8_t>> want = {
      {1, codec::kCmdOut}, {1, codec::kCmdBuz}, {1, codec::kCmdLed}};
  std::vector<std::pair<uint8_t, uint8_t>> got = frames(grant_from);
  got.resize(std::min(got.size(), want.size()));
  EXPECT_EQ(got, want);
  for (int id : {OSDP_CMD_OUTPUT, OSDP_CMD_BUZZER, OSDP_CMD_LED}) {
    EXPECT_EQ(l.Outcomes(0, id, events_from), std::vector<int>{1}) << id;
  }

  // A burst of 24 commands for the first reader.
  l.Run(500);
  const size_t burst_from = l.bus().sent().size();
  for (int i = 0; i < 24; ++i) ASSERT_EQ(l.Submit(0, Output(uint8_t(i % 4))), 0);
  ASSERT_TRUE(
      l.RunUntil([&] { return l.Outcomes(0, OSDP_CMD_OUTPUT, events_from).size() >= 25; }, 5000));
  size_t run = 0, longest = 0, others = 0;
  for (const auto& [addr, code] : frames(burst_from)) {
    if (addr == 1) {
      longest = std::max(longest, ++run);
    } else {
      run = 0;
      ++others;
    }
  }
  // kCommandsAhead ahead of the round, the reader's own turn in it, and again kCommandsAhead.
  EXPECT_LE(longest, size_t(2 * cp::kCommandsAhead + 1));
  EXPECT_GE(others, size_t(24 / (2 * cp::kCommandsAhead + 1)));
}

// A transfer the line ends without completing says why, at once and without an error count: a
// device that restarts its link (and loses what it had received), a link that was lost and made
// again (a new TCP connection: what is behind it may have restarted without a sign on the wire),
// or a device that drops off the line. The
// file's next transfer starts from its beginning (registering the file operations again shows no
// trace of the last one), and the device then holds the file exactly.
TEST_F(ClockedTest, TransferEndedByTheLineSaysWhyAndTheNextStartsAfresh) {
  struct Case {
    const char* name;
    std::function<void(ClockedLine&)> fault;
    int outcome;
  };
  const std::vector<Case> cases = {
      {"restart", [](ClockedLine& l) { l.dev(0).Restart(300); }, OSDP_CMD_OUTCOME_LINK_RESTARTED},
      {"link made again",
       [](ClockedLine& l) {
         EXPECT_EQ(osdp_cp_channel_link_remade(l.ctx(), osdp_cp_get_pd_channel_id(l.ctx(), 0)), 1);
       },
       OSDP_CMD_OUTCOME_LINK_RESTARTED},
      {"drop off", [](ClockedLine& l) { l.dev(0).SetSilentFor(9000); }, OSDP_CMD_OUTCOME_OFFLINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedLine l({Dev(1)}, {{1}});
    ASSERT_TRUE(l.RunUntilOnline(0, 500));
    MemFile file = MemFile::Pattern(20000, 31, 7);
    osdp_file_ops ops = file.Ops();
    ASSERT_EQ(osdp_file_register_ops(l.ctx(), 0, &ops), 0);
    const osdp_cmd ft = testing::FileTxCmd(1);
    ASSERT_EQ(l.Submit(0, ft), 0);
    int size = 0, offset = 0, state = 0, errors = 0, outcome = 0;
    auto status = [&] {
      EXPECT_EQ(osdp_get_file_tx_status_ex(l.ctx(), 0, &size, &offset, &state, &errors, nullptr),
                0);
      EXPECT_EQ(osdp_get_file_tx_outcome(l.ctx(), 0, &outcome), 0);
    };
    ASSERT_TRUE(l.RunUntil([&] { return l.dev(0).State().file_bytes > 5000; }, 5000));
    status();
    EXPECT_EQ(outcome, 0);
    const size_t from = l.EventCount();
    c.fault(l);
    ASSERT_GE(l.RunUntilEvent(
                  [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_FILE_TX); },
                  10000, from),
              0);
    status();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(state, OSDP_FILE_TX_STATE_IDLE);
    EXPECT_EQ(errors, 0);
    EXPECT_LT(offset, size);
    EXPECT_EQ(l.Outcomes(0, OSDP_CMD_FILE_TX, from), std::vector<int>{c.outcome});

    ASSERT_TRUE(l.RunUntil(
        [&] {
          uint8_t mask[16];
          osdp_get_status_mask(l.ctx(), mask);
          return (mask[0] & 1) != 0;
        },
        20000));
    l.Run(500);
    ASSERT_EQ(osdp_file_register_ops(l.ctx(), 0, &ops), 0);
    status();
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(state, OSDP_FILE_TX_STATE_IDLE);
    EXPECT_EQ(offset, 0);
    ASSERT_EQ(l.Submit(0, ft), 0);
    const size_t again = l.EventCount();
    ASSERT_GE(l.RunUntilEvent(
                  [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_FILE_TX); },
                  20000, again),
              0);
    status();
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(state, OSDP_FILE_TX_STATE_DONE);
    EXPECT_EQ(l.dev(0).State().file, file.data);
    // Registering again after a completed transfer does not leave it "done" for the next one.
    ASSERT_EQ(osdp_file_register_ops(l.ctx(), 0, &ops), 0);
    status();
    EXPECT_EQ(state, OSDP_FILE_TX_STATE_IDLE);
    EXPECT_EQ(outcome, 0);
  }
}

// A file transfer to one reader of a shared line leaves the others their polls: between two
// fragments every other reader that is due is polled, so a card at another reader arrives within
// a fragment and a poll or two, also when the reader asks for no delay between fragments.
TEST_F(ClockedTest, FileFragmentsLeaveTheOtherReadersTheirPolls) {
  DeviceConfig a = Dev(1);
  a.rx_buffer = 128;
  ClockedLine l({a, Dev(2), Dev(3)}, {{1}, {2}, {3}}, 9600);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.RunUntilOnline(i, 5000));
  l.Run(500);
  MemFile file = MemFile::Pattern(6000, 13, 1);
  osdp_file_ops ops = file.Ops();
  ASSERT_EQ(osdp_file_register_ops(l.ctx(), 0, &ops), 0);
  const size_t sent_from = l.bus().sent().size();
  ASSERT_EQ(l.Submit(0, testing::FileTxCmd(1)), 0);
  ASSERT_TRUE(l.RunUntil([&] { return l.dev(0).State().file_bytes > 1000; }, 20000));
  const size_t from = l.EventCount();
  const int64_t presented = l.now();
  l.dev(2).PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
  long card = l.RunUntilEvent(
      [](const RecordedEvent& e) { return e.pd == 2 && e.ev.type == OSDP_EVENT_CARDREAD; }, 5000,
      from);
  ASSERT_GE(card, 0);
  // A fragment of 109 bytes and its status take about 190 ms at 9600 baud, a poll about 20 ms.
  EXPECT_LE(l.events()[size_t(card)].at_ms - presented, 2 * (190 + 2 * 20) + 50);
  ASSERT_GE(l.RunUntilEvent(
                [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_FILE_TX); },
                60000, from),
            0);
  EXPECT_EQ(l.dev(0).State().file, file.data);
  // No two fragments in a row while the others wait.
  size_t run = 0, longest = 0, fragments = 0;
  for (size_t i = sent_from; i < l.bus().sent().size(); ++i) {
    auto f = codec::DecodeFrame(l.bus().sent()[i].bytes);
    if (!f.ok()) continue;
    if (f->code == codec::kCmdFileTransfer) {
      ++fragments;
      longest = std::max(longest, ++run);
    } else if ((f->addr & 0x7F) != 1) {
      run = 0;
    }
  }
  EXPECT_GT(fragments, 40u);
  EXPECT_LE(longest, 1u);
}

// Output and LED commands queued together for one reader go out together, their records in one
// frame no longer than the reader's receive buffer (or 128 bytes), each with its own outcome; a
// frame the reader refuses sends its commands again one a frame, so that each gets its own
// answer. Other commands never share a frame.
TEST_F(ClockedTest, QueuedOutputsAndLedsShareFramesWithTheirOwnOutcomes) {
  struct Case {
    const char* name;
    uint16_t rx_buffer;
    bool refuse_first;
    size_t max_frame;
  };
  const Case cases[] = {
      {"told no buffer", 0, false, 128},
      {"small buffer", 64, false, 64},
      {"refused frame", 0, true, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig d = Dev(1);
    d.rx_buffer = c.rx_buffer;
    ClockedLine l({d}, {{1}});
    ASSERT_TRUE(l.RunUntilOnline(0, 500));
    l.Run(100);
    const size_t sent_from = l.bus().sent().size(), from = l.EventCount();
    if (c.refuse_first) l.dev(0).SetFault(sim::Fault::kNak, 1, codec::kCmdLed);
    for (uint8_t i = 0; i < 12; ++i) {
      osdp_cmd led{};
      led.id = OSDP_CMD_LED;
      led.led.led_number = i;
      led.led.permanent = {1, 0, 0, uint8_t(i % 7), 0, 0};
      ASSERT_EQ(l.Submit(0, led), 0);
    }
    osdp_cmd buz{};
    buz.id = OSDP_CMD_BUZZER;
    buz.buzzer = {0, 2, 1, 1, 1};
    ASSERT_EQ(l.Submit(0, buz), 0);
    ASSERT_TRUE(l.RunUntil(
        [&] {
          return l.Outcomes(0, OSDP_CMD_LED, from).size() == 12 &&
                 l.Outcomes(0, OSDP_CMD_BUZZER, from).size() == 1;
        },
        3000));
    EXPECT_EQ(l.Outcomes(0, OSDP_CMD_LED, from), std::vector<int>(12, 1));
    EXPECT_EQ(l.Outcomes(0, OSDP_CMD_BUZZER, from), std::vector<int>{1});
    EXPECT_EQ(l.dev(0).State().leds.size(), 12u);
    size_t led_frames = 0, records = 0, longest = 0;
    for (size_t i = sent_from; i < l.bus().sent().size(); ++i) {
      auto f = codec::DecodeFrame(l.bus().sent()[i].bytes);
      if (!f.ok() || f->code != codec::kCmdLed) continue;
      ++led_frames;
      records += f->data.size() / 14;
      longest = std::max(longest, l.bus().sent()[i].bytes.size());
    }
    EXPECT_LE(longest, c.max_frame);
    if (c.refuse_first) {
      // The refused frame, then every one of its commands alone, then the rest together.
      EXPECT_GT(records, 12u);
    } else {
      EXPECT_EQ(records, 12u);
      EXPECT_LT(led_frames, 12u / 2);
    }
  }
}

// A line busy with commands for some readers still polls the others every few cycles: no routine
// poll waits for more than two poll cycles (every reader polled once, back to back) and the
// commands that take turns with the polls of the readers that waited as long, so their card
// reads keep coming, and so do the commands.
TEST_F(ClockedTest, CommandsNeverHoldTheOtherReadersPollsBackForLong) {
  auto [devs, pds] = Readers(8);
  ClockedLine l(devs, pds, 9600);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.RunUntilOnline(i, 5000));
  l.Run(500);
  const int64_t from_ms = l.now();
  const size_t from = l.EventCount();
  // Readers 1 to 4 always have commands waiting: an output, a beep and an LED in turn.
  std::vector<int> submitted(4, 0);
  auto outcomes = [&](int pd) {
    size_t n = 0;
    for (int id : {OSDP_CMD_OUTPUT, OSDP_CMD_BUZZER, OSDP_CMD_LED})
      n += l.Outcomes(pd, id, from).size();
    return int(n);
  };
  for (int64_t t = 0; t < 6000; ++t) {
    if (t % 10 == 0) {
      for (int pd = 0; pd < 4; ++pd) {
        while (submitted[size_t(pd)] - outcomes(pd) < 4) {
          osdp_cmd c{};
          switch (submitted[size_t(pd)] % 3) {
            case 0: c = Output(0); break;
            case 1:
              c.id = OSDP_CMD_BUZZER;
              c.buzzer = {0, 2, 1, 1, 1};
              break;
            default: c.id = OSDP_CMD_LED; c.led.permanent = {1, 0, 0, 2, 0, 0};
          }
          ASSERT_EQ(l.Submit(pd, c), 0);
          ++submitted[size_t(pd)];
        }
      }
    }
    l.Step();
  }
  // A poll cycle: 8 readers, POLL and ACK of 8 bytes each at 9600 baud (about 17 ms a poll).
  const int64_t cycle = 8 * 17;
  for (uint8_t addr = 5; addr <= 8; ++addr) {
    SCOPED_TRACE(int(addr));
    std::vector<int64_t> polls = l.SentTimes(addr, codec::kCmdPoll, from_ms);
    ASSERT_GE(polls.size(), 10u);
    int64_t gap = 0;
    for (size_t i = 1; i < polls.size(); ++i) gap = std::max(gap, polls[i] - polls[i - 1]);
    EXPECT_LE(gap, 3 * cycle);
  }
  // The commands keep flowing meanwhile.
  for (int pd = 0; pd < 4; ++pd) EXPECT_GT(outcomes(pd), 20) << pd;
}

// A reader (address 1) and the I/O module with the door's lock relay (address 2) on a quiet 9600
// baud line. The decision's relay command, queued before the reader's beep and LED, goes out as
// the next exchange once the one on the line has ended, whichever device that exchange was for
// and whichever device had the last command (also when that command was the module's last turn
// and its poll is owed): the lock opens first. Devices whose commands wait
// together take turns in the order they began to wait, the one that has just sent going last.
TEST_F(ClockedTest, CommandsGoInTheOrderTheirDevicesBeganToWait) {
  struct Case {
    const char* name;
    uint8_t in_flight;    // the device whose poll is on the line when the commands are queued
    uint8_t last_served;  // the device of the line's last command before them
    bool just_served;     // that command was the last exchange of its device: its poll is owed
  };
  const Case cases[] = {
      {"relay's device on the line, reader served last", 2, 1, false},
      {"relay's device on the line, relay's device served last", 2, 2, false},
      {"reader on the line, relay's device served last", 1, 2, false},
      {"reader on the line, relay's device served just before, its poll owed", 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedLine l({Dev(1), Dev(2)}, {{1}, {2}}, 9600);
    ASSERT_TRUE(l.RunUntilOnline(0, 2000));
    ASSERT_TRUE(l.RunUntilOnline(1, 2000));
    // A module's command queued while the reader's poll is on the line takes the module's turn:
    // its poll is then owed after the reader's next one.
    auto reader_poll_sent = [&] {
      auto f = SentFrames(l, l.bus().sent().size() - 1);
      return !f.empty() && f[0] == std::make_pair(uint8_t(1), codec::kCmdPoll) &&
             l.bus().sent().back().at_ms == l.now();
    };
    if (c.just_served) {
      l.Run(200);
      ASSERT_TRUE(l.RunUntil(reader_poll_sent, 1000));
    }
    const size_t served_from = l.EventCount();
    ASSERT_EQ(l.Submit(c.last_served - 1, Beep()), 0);
    ASSERT_GE(l.RunUntilEvent(
                  [&](const RecordedEvent& e) {
                    return testing::IsOutcome(e, c.last_served - 1, OSDP_CMD_BUZZER);
                  },
                  1000, served_from),
              0);
    if (!c.just_served) l.Run(200);
    // Queued in the millisecond after the poll went out, as the decision's commands come.
    ASSERT_TRUE(l.RunUntil(
        [&] {
          auto f = SentFrames(l, l.bus().sent().size() - 1);
          return !f.empty() && f[0] == std::make_pair(c.in_flight, codec::kCmdPoll) &&
                 l.bus().sent().back().at_ms == l.now();
        },
        1000));
    l.Step();
    const size_t from = l.bus().sent().size();
    const size_t events_from = l.EventCount();
    osdp_cmd relay = Output(0);
    relay.output = {0, 5, 10};
    osdp_cmd led{};
    led.id = OSDP_CMD_LED;
    led.led.temporary = {2, 2, 0, 2, 0, 2};
    ASSERT_EQ(l.Submit(1, relay), 0);
    ASSERT_EQ(l.Submit(0, Beep()), 0);
    ASSERT_EQ(l.Submit(0, led), 0);
    ASSERT_GE(l.RunUntilEvent(
                  [](const RecordedEvent& e) { return testing::IsOutcome(e, 0, OSDP_CMD_LED); },
                  1000, events_from),
              0);
    // The relay first; the module's overdue poll may come between the reader's two.
    const std::vector<std::pair<uint8_t, uint8_t>> sent = SentFrames(l, from);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], std::make_pair(uint8_t(2), codec::kCmdOut));
    std::vector<std::pair<uint8_t, uint8_t>> commands;
    for (const auto& f : sent) {
      if (f.second != codec::kCmdPoll) commands.push_back(f);
    }
    EXPECT_EQ(commands, (std::vector<std::pair<uint8_t, uint8_t>>{
                            {2, codec::kCmdOut}, {1, codec::kCmdBuz}, {1, codec::kCmdLed}}));
    // The relay went out as soon as the poll on the line had ended: its 16 bytes take 17 ms at
    // 9600 baud, its reply is read in the millisecond after, and a device that has just answered
    // sends in the millisecond after that.
    const int64_t poll_at = l.bus().sent()[from - 1].at_ms;
    const std::vector<int64_t> relay_at = l.SentTimes(2, codec::kCmdOut, poll_at);
    ASSERT_FALSE(relay_at.empty());
    EXPECT_LE(relay_at[0] - poll_at, 17 + 1 + 1);
  }

  // Three beeps for the reader, then one for the I/O module: the module's goes second.
  ClockedLine l({Dev(1), Dev(2)}, {{1}, {2}}, 9600);
  ASSERT_TRUE(l.RunUntilOnline(0, 2000));
  ASSERT_TRUE(l.RunUntilOnline(1, 2000));
  l.Run(200);
  const size_t from = l.bus().sent().size(), events_from = l.EventCount();
  for (int pd : {0, 0, 0, 1}) ASSERT_EQ(l.Submit(pd, Beep()), 0);
  ASSERT_TRUE(l.RunUntil(
      [&] {
        return l.Outcomes(0, OSDP_CMD_BUZZER, events_from).size() == 3 &&
               l.Outcomes(1, OSDP_CMD_BUZZER, events_from).size() == 1;
      },
      1000));
  std::vector<uint8_t> beeps;
  for (const auto& [addr, code] : SentFrames(l, from)) {
    if (code == codec::kCmdBuz) beeps.push_back(addr);
  }
  EXPECT_EQ(beeps, (std::vector<uint8_t>{1, 2, 1, 1}));
}

// Every device on the line answers late, so that a whole round of polls takes longer than two
// poll cycles and every reader is overdue for its poll all the time. A relay command still goes
// out after at most one overdue poll: the exchange on the line ends, one overdue reader is polled,
// then the command goes; a round of overdue polls never goes first.
TEST_F(ClockedTest, AnOverduePollLetsTheRelayThroughAfterIt) {
  auto [devs, pds] = Readers(8);
  for (auto& d : devs) d.late_reply_ms = 30;
  ClockedLine l(devs, pds, 9600);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.RunUntilOnline(i, 5000));
  for (int i = 0; i < 8; ++i) l.dev(size_t(i)).SetFault(sim::Fault::kLateReply);
  l.Run(3000);
  int behind_a_poll = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    l.Run(37 * (round % 5 + 1));
    const size_t from = l.bus().sent().size(), events_from = l.EventCount();
    const int pd = round % 8;
    ASSERT_EQ(l.Submit(pd, Output(0)), 0);
    ASSERT_GE(
        l.RunUntilEvent(
            [&](const RecordedEvent& e) { return testing::IsOutcome(e, pd, OSDP_CMD_OUTPUT); },
            2000, events_from),
        0);
    std::vector<std::pair<uint8_t, uint8_t>> sent = SentFrames(l, from);
    size_t before = 0;
    while (before < sent.size() && sent[before] != std::make_pair(uint8_t(pd + 1), codec::kCmdOut))
      ++before;
    ASSERT_LT(before, sent.size());
    EXPECT_LE(before, 1u);
    behind_a_poll += before == 1;
  }
  // Overdue polls did come first: the readers were overdue, and the rule was what let it through.
  EXPECT_GT(behind_a_poll, 0);
}

// Before another user takes the line over, the exchange on it ends: the reply in flight is taken
// as a refresh takes it (the card read it carries is delivered), or, from a silent device, its
// time-out runs; nothing new goes out meanwhile, the silent device's retry included, which waits
// for the next refresh. A line with no frame awaiting its reply is quiet at once.
TEST_F(ClockedTest, FinishingTheExchangesOnTheLineSendsNothingAndLosesNoReply) {
  struct Case {
    const char* name;
    bool silent;
    bool online;  // a device in bring-up retries its step at once; an online one at its turn
  };
  for (const Case& c :
       {Case{"card in the reply", false, true}, Case{"online device silent", true, true},
        Case{"bring-up step unanswered", true, false}}) {
    SCOPED_TRACE(c.name);
    ClockedLine l({Dev(1)}, {{1}}, 9600);
    if (c.online) {
      ASSERT_TRUE(l.RunUntilOnline(0, 2000));
      l.Run(40);
    }
    if (c.silent) l.dev(0).SetFault(sim::Fault::kNoReply);
    if (!c.silent) l.dev(0).PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
    const size_t events_from = l.EventCount();
    // Refreshed until a frame has just gone out: its reply is not in yet.
    size_t sent = l.bus().sent().size();
    ASSERT_TRUE(l.RunUntil([&] { return l.bus().sent().size() > sent; }, 2000));
    sent = l.bus().sent().size();
    const int64_t started = l.now();
    int rounds = 0;
    while (osdp_cp_finish_exchanges(l.ctx()) == 0 && rounds++ < 2000) l.Tick();
    EXPECT_EQ(osdp_cp_finish_exchanges(l.ctx()), 1);
    EXPECT_EQ(l.bus().sent().size(), sent) << "a frame went out while the exchange was finished";
    if (c.silent) {
      // The reply time-out runs from the moment the frame left the line.
      EXPECT_GE(l.now() - started, kRespTimeoutMs - 2);
      EXPECT_LE(l.now() - started, kRespTimeoutMs + 20);
    } else {
      EXPECT_LT(l.now() - started, kRespTimeoutMs);
      EXPECT_TRUE(l.Any(
          [](const RecordedEvent& e) { return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD; },
          events_from));
    }
    // The line is the panel's again at the next refresh: the retry goes out.
    l.Step();
    if (c.silent) {
      EXPECT_GT(l.bus().sent().size(), sent);
    }
  }
  ClockedLine idle({Dev(1)}, {{1}});
  EXPECT_EQ(osdp_cp_finish_exchanges(idle.ctx()), 1);
  EXPECT_EQ(osdp_cp_finish_exchanges(nullptr), -1);
}

// A false start (start byte, length field of 600) between a command and its reply: the reply is
// found 20 ms after the line went quiet, instead of the exchange timing out. Noise in the idle
// gap is flushed before the next command and costs nothing. Fifty bursts make one log line,
// written once the line has been clean for a second.
TEST_F(ClockedTest, FalseStartsAndIdleNoise) {
  ClockedLine l({Dev(1)}, {{1}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  const codec::Bytes false_start{0x07, 0x53, 0x81, 0x58, 0x02, 0x04, 0x33};
  ClearLog();
  for (int burst = 0; burst < 50; ++burst) {
    const bool between = burst % 2 == 0;
    // Wait for the next poll to go out, then put the noise on the line at once (between command
    // and reply) or after its reply has been taken (idle gap).
    const size_t n = l.bus().sent().size();
    ASSERT_TRUE(l.RunUntil([&] { return l.bus().sent().size() > n; }, 100));
    const int64_t sent_at = l.bus().sent().back().at_ms;
    if (between) {
      l.bus().Inject(false_start);
    } else {
      l.Run(5);
      l.bus().Inject(false_start);
    }
    const int64_t before = osdp_cp_get_pd_phy_link_tstamp(l.ctx(), 0);
    ASSERT_TRUE(l.RunUntil(
        [&] { return osdp_cp_get_pd_phy_link_tstamp(l.ctx(), 0) > before || !between; }, 300));
    if (between) {
      const int64_t took = osdp_cp_get_pd_phy_link_tstamp(l.ctx(), 0) - sent_at;
      EXPECT_GE(took, 20);
      EXPECT_LE(took, 25);
    }
  }
  EXPECT_EQ(LogCount("line noise"), 0u);
  l.Run(1100);
  EXPECT_EQ(LogCount("line noise"), 1u);
  EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOffline(e, 0); }));
  EXPECT_EQ(osdp_cp_get_poll_timeout_streak(l.ctx(), 0), 0);
}

// The device takes a new key but every answer to the KEYSET is garbled on the way back: the
// command ends "offline" 8 s later, and the panel finds the device again on the key it never
// heard confirmed.
TEST_F(ClockedTest, KeysetWhoseAnswerIsLostEndsOnTheNewKey) {
  const sc::Block k1 = Key(0x11), k2 = Key(0x77);
  ClockedLine l({KeyedDev(1, k1)}, {{1, kEnforce, k1.data()}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  const size_t from = l.EventCount();
  l.dev(0).SetFault(sim::Fault::kBadCheck, -1, codec::kCmdKeyset);
  osdp_cmd ks{};
  ks.id = OSDP_CMD_KEYSET;
  ks.keyset.type = 1;
  ks.keyset.length = 16;
  std::memcpy(ks.keyset.data, k2.data(), 16);
  ASSERT_EQ(l.Submit(0, ks), 0);
  long off = l.RunUntilEvent([](const RecordedEvent& e) { return IsOffline(e, 0); }, 9000, from);
  ASSERT_GE(off, 0);
  EXPECT_EQ(l.Outcomes(0, OSDP_CMD_KEYSET, from), std::vector<int>{OSDP_CMD_OUTCOME_OFFLINE});
  ASSERT_TRUE(l.RunUntilOnline(0, 2000, size_t(off)));
  EXPECT_EQ(osdp_cp_get_pd_sc_state(l.ctx(), 0), OSDP_SC_STATE_ACTIVE);
  EXPECT_EQ(l.dev(0).State().keysets, 1);
  EXPECT_TRUE(l.dev(0).State().secure);
  EXPECT_EQ(l.dev(0).State().plain_commands, 0);
}

// A key is configured but the handshake fails: without enforcement the device runs in plain
// text and says so (notification, error line, state); with enforcement it never gets an
// application command in plain text, and SCBK-D is tried only in install mode.
TEST_F(ClockedTest, SecureChannelFallBackIsReportedAndEnforcementHoldsIt) {
  struct Case {
    const char* name;
    bool device_has_key;  // a key other than the panel's; else only SCBK-D (install state)
    int flags;
    bool online;
    int sc_state;
  };
  const Case cases[] = {
      {"wrong key, fall back", true, kNotify, true, OSDP_SC_STATE_FALLBACK},
      {"install state, fall back", false, kNotify, true, OSDP_SC_STATE_FALLBACK},
      {"wrong key, enforced", true, kEnforce, false, OSDP_SC_STATE_PENDING},
      {"install state, enforced, try SCBK-D", false, kEnforce | OSDP_FLAG_TRY_SCBKD, false,
       OSDP_SC_STATE_PENDING},
      // SCBK-D, then the panel's key is installed and the channel restarts on it.
      {"install state, enforced, install mode", false, kEnforce | OSDP_FLAG_INSTALL_MODE, true,
       OSDP_SC_STATE_ACTIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const sc::Block panel_key = Key(0x70);
    ClockedLine l({c.device_has_key ? KeyedDev(1, Key(0x90)) : Dev(1)},
                  {{1, c.flags, panel_key.data()}});
    EXPECT_EQ(l.RunUntilOnline(0, 5000), c.online);
    if (c.online) {
      ASSERT_EQ(l.Submit(0, Output(0)), 0);
      l.Run(100);
      EXPECT_EQ(l.Outcomes(0, OSDP_CMD_OUTPUT), std::vector<int>{1});
    }
    EXPECT_EQ(osdp_cp_get_pd_sc_state(l.ctx(), 0), c.sc_state);
    if (c.flags & OSDP_FLAG_ENFORCE_SECURE) {
      EXPECT_EQ(l.dev(0).State().plain_commands, 0);
    }
    if (c.sc_state == OSDP_SC_STATE_FALLBACK) {
      EXPECT_TRUE(l.Any([](const RecordedEvent& e) {
        return testing::IsNotification(e, 0, OSDP_NOTIFICATION_SC_STATUS, 0);
      }));
      EXPECT_EQ(LogCount("PD 0 (address 1): secure channel could not be established"), 1u);
      EXPECT_FALSE(l.dev(0).State().secure);
    }
  }
}

// Deployed readers: replies labelled with the command block type are accepted when their MAC
// verifies (logged once per device); a cryptogram reply with the wrong key type is named as such.
TEST_F(ClockedTest, MislabelledSecureRepliesAndKeyTypeMismatch) {
  const sc::Block k = Key(0x3C);
  DeviceConfig mislabelled = KeyedDev(1, k);
  mislabelled.reply_plain_scb = codec::kScs15;
  DeviceConfig wrong_type = KeyedDev(2, k);
  wrong_type.ccrypt_key_type = sc::kKeyTypeDefault;
  ClockedLine l({mislabelled, wrong_type}, {{1, kEnforce, k.data()}, {2, kEnforce, k.data()}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(l.Submit(0, Output(i)), 0);
  l.Run(1000);
  EXPECT_EQ(l.Outcomes(0, OSDP_CMD_OUTPUT), (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(l.dev(0).State().secure);
  EXPECT_EQ(LogCount("labels its secured replies as commands"), 1u);
  EXPECT_FALSE(l.Any([](const RecordedEvent& e) { return IsOnline(e, 1); }));
  EXPECT_GE(LogCount("key type mismatch"), 1u);
}

// The clock is the caller's until the first refresh, and every timestamp is on it.
TEST_F(ClockedTest, ClockIsSetBeforeTheFirstRefresh) {
  ClockedLine l({Dev(1)}, {{1}});
  ASSERT_TRUE(l.RunUntilOnline(0, 500));
  EXPECT_EQ(osdp_cp_now_ms(l.ctx()), l.now());
  EXPECT_LE(osdp_cp_get_pd_last_cmd_tstamp(l.ctx(), 0), l.now());
  EXPECT_GT(osdp_cp_get_pd_last_cmd_tstamp(l.ctx(), 0), l.now() - 50);
  EXPECT_LT(osdp_cp_set_clock(l.ctx(), nullptr, nullptr), 0);
}

}  // namespace
}  // namespace acs::osdp
