// The controller over a pseudo-terminal against simulated devices: commands and events, several
// devices on one line, a device that dies and returns, a baud change, raw sessions, file transfer,
// reconfiguration, and a secure session whose whole log carries no secret.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/log/log.h"
#include "common/sync/mutex.h"
#include "common/testing/wait.h"
#include "svc_osdp/internal/osdp/bridge.h"
#include "svc_osdp/internal/osdp/line_fixture.h"

namespace acs::osdpsvc::osdp {
namespace {

using testing::IsNotification;
using testing::SimLine;

Mutex g_log_mu;
std::vector<std::string> g_log GUARDED_BY(g_log_mu);

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      MutexLock l(g_log_mu);
      g_log.clear();
    }
    SetLogSink([](std::string_view s) {
      MutexLock l(g_log_mu);
      g_log.emplace_back(s);
    });
  }
  void TearDown() override {
    line_.Stop();
    SetLogSink({});
  }

  static SimLine::Dev Dev(int64_t id, uint8_t addr) {
    SimLine::Dev d;
    d.id = id;
    d.cfg.address = addr;
    d.cfg.id.serial = 0x1000u + addr;
    return d;
  }

  static bool Logged(const std::string& needle) {
    MutexLock l(g_log_mu);
    for (const auto& s : g_log) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // The position of the first line holding `needle`, or -1.
  static int LogIndex(const std::string& needle) {
    MutexLock l(g_log_mu);
    for (size_t i = 0; i < g_log.size(); ++i) {
      if (g_log[i].find(needle) != std::string::npos) return int(i);
    }
    return -1;
  }
  static bool WaitLogged(const std::string& needle, int timeout_ms = 3000) {
    return acs::testing::WaitUntil([&] { return Logged(needle); },
                                   std::chrono::milliseconds(timeout_ms));
  }

  bool WaitAck(int64_t id, int cmd, size_t from, int timeout_ms = 3000) {
    return line_.events->Wait(
        [&](const OSDPEvent& e) {
          if (e.device_id != id || e.type != kEventNotification) return false;
          const auto& n = std::get<NotificationEvent>(e.data);
          return n.type == kNotificationCommandStatus && n.arg0 == cmd && n.arg1 >= 1;
        },
        timeout_ms, from);
  }

  SimLine line_;
};

// A command that the library refuses to queue (here a KEYSET for a device that is not online) is
// reported to the submitter as that command's outcome.
TEST_F(ControllerTest, ACommandTheLibraryRefusesIsReportedAsItsOutcome) {
  ASSERT_TRUE(line_.Start({Dev(101, 1)}, 115200));
  ASSERT_TRUE(line_.WaitOnline(101, 4000));
  ReconfigureCommand rc;
  rc.baud = 115200;
  rc.devices = {{101, 1, {}, kFlagEnableNotification}, {102, 9, {}, kFlagEnableNotification}};
  size_t from = line_.events->Count();
  ASSERT_TRUE(line_.ctrl->SubmitCommand(0, rc).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, KeySetCommand{1, 16, Bytes(16, 0x11)}).ok());
  EXPECT_TRUE(line_.events->Wait(
      [](const OSDPEvent& e) {
        return IsNotification(e, 102, kNotificationCommandStatus, kLibraryCommandKeyset) &&
               std::get<NotificationEvent>(e.data).arg1 == kCommandOutcomeNotQueued;
      },
      3000, from));
}

// A reader that took a new key the service could not confirm answers its configured key with a
// cryptogram mismatch; the pending key handed beside it is tried next and the session comes up on
// it, which the secure-status notification says (arg1 2).
TEST_F(ControllerTest, AReaderOnThePendingKeyIsTriedWithIt) {
  const Bytes old_key(16, 0x11), new_key(16, 0x22);
  SimLine::Dev d = Dev(101, 1);
  d.cfg.scbk = *acs::osdp::sim::ParseKeyHex("22222222222222222222222222222222");
  d.cfg.accept_default_key = false;
  d.flags = kFlagEnableNotification | kFlagEnforceSecure;
  d.scbk = old_key;
  ASSERT_TRUE(line_.Start({d}, 115200));
  ReconfigureCommand rc;
  rc.baud = 115200;
  rc.devices = {{101, 1, old_key, kFlagEnableNotification | kFlagEnforceSecure, new_key}};
  size_t from = line_.events->Count();
  ASSERT_TRUE(line_.ctrl->SubmitCommand(0, rc).ok());
  EXPECT_TRUE(line_.events->Wait(
      [](const OSDPEvent& e) {
        return IsNotification(e, 101, kNotificationSecureStatus, 1) &&
               std::get<NotificationEvent>(e.data).arg1 == 2;
      },
      6000, from));
  EXPECT_TRUE(line_.WaitOnline(101, 3000, from));
}

// Every reply wakes the loop: with no periodic refresh within the test's time, the reconfiguration
// sends the first frame and each answer sends the next, through bring-up to online.
TEST_F(ControllerTest, RepliesAndCommandsWakeTheLoopWithoutAPeriodicRefresh) {
  line_.refresh_period = std::chrono::hours(1);
  ASSERT_TRUE(line_.Start({Dev(1, 1)}, 115200));
  EXPECT_TRUE(line_.WaitOnline(1, 10000));
  EXPECT_GE(line_.devices[0]->State().heard, 2);
}

TEST_F(ControllerTest, CommandsAndEventsForSeveralDevicesOnOneLine) {
  ASSERT_TRUE(line_.Start({Dev(101, 1), Dev(102, 2), Dev(103, 3)}, 115200));
  for (int64_t id : {101, 102, 103}) ASSERT_TRUE(line_.WaitOnline(id, 4000)) << id;
  auto* ev = line_.events.get();
  auto pdid =
      ev->Find([](const OSDPEvent& e) { return e.device_id == 102 && e.type == kEventPDID; });
  ASSERT_TRUE(pdid);
  EXPECT_EQ(std::get<PDIDEvent>(pdid->ev.data).serial_number, 0x1002u);
  auto caps =
      ev->Find([](const OSDPEvent& e) { return e.device_id == 101 && e.type == kEventPDCapsAll; });
  ASSERT_TRUE(caps);
  const auto& cl = std::get<PDCapsAllEvent>(caps->ev.data).caps;
  ASSERT_EQ(cl.size(), 6u);  // only the reported capabilities
  EXPECT_EQ(cl[0].function_code, 1);
  EXPECT_EQ(cl[0].number_of_resources, 4);
  auto online = line_.ctrl->IsOnline(103);
  ASSERT_TRUE(online.ok());
  EXPECT_TRUE(*online);
  auto unknown = line_.ctrl->IsOnline(999);
  EXPECT_EQ(unknown.status().message(), "unknown device id 999");

  // Card, keys, input and tamper reports from the devices.
  size_t from = ev->Count();
  line_.devices[1]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
  line_.devices[0]->PresentCard(0, 0, 26, {0x12, 0x34, 0x56, 0x40});
  line_.devices[2]->PressKeys(0, {'7', '9'});
  line_.devices[2]->SetInput(2, true);
  line_.devices[0]->SetTamper(true);
  auto card_of = [&](int64_t id) {
    return ev->Find(
        [id](const OSDPEvent& e) { return e.device_id == id && e.type == kEventCardRead; }, from);
  };
  ASSERT_TRUE(
      ev->Wait([](const OSDPEvent& e) { return e.device_id == 102 && e.type == kEventCardRead; },
               3000, from));
  ASSERT_TRUE(
      ev->Wait([](const OSDPEvent& e) { return e.device_id == 101 && e.type == kEventCardRead; },
               3000, from));
  // Copies: card_of answers a temporary record.
  const auto wiegand = std::get<CardReadEvent>(card_of(102)->ev.data);
  EXPECT_EQ(wiegand.bit_count, 24);
  EXPECT_EQ(wiegand.data, (Bytes{0x24, 0x68, 0xAC}));
  const auto raw = std::get<CardReadEvent>(card_of(101)->ev.data);
  EXPECT_EQ(raw.bit_count, 26);
  EXPECT_EQ(raw.data, (Bytes{0x12, 0x34, 0x56, 0x40}));
  ASSERT_TRUE(
      ev->Wait([](const OSDPEvent& e) { return e.device_id == 103 && e.type == kEventKeypress; },
               3000, from));
  const auto keys = std::get<KeypressEvent>(
      ev->Find([](const OSDPEvent& e) { return e.type == kEventKeypress; }, from)->ev.data);
  EXPECT_EQ(keys.data, (Bytes{'7', '9'}));
  ASSERT_TRUE(ev->Wait(
      [](const OSDPEvent& e) {
        auto* s = std::get_if<InputStatusReport>(&e.data);
        return e.device_id == 103 && s && s->states.size() == 4 && s->states[2];
      },
      3000, from));
  ASSERT_TRUE(ev->Wait(
      [](const OSDPEvent& e) {
        auto* s = std::get_if<LocalStatusReport>(&e.data);
        return e.device_id == 101 && s && s->tamper && !s->power_failure;
      },
      3000, from));

  // Commands to one device reach that device only.
  from = ev->Count();
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, OutputCommand{1, 2, 0}).ok());
  LEDCommand led;
  led.led_no = 1;
  led.permanent = LEDColor{1, 0, 0, 2, 0, 99};
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, led).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, BuzzerCommand{0, 2, 3, 3, 2}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, TextCommand{0, 1, 0, 1, 1, Bytes{'H', 'I'}}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(102, StatusCommand{kStatusReportOutput}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(103, MfgCommand{0xA14C0D, Bytes{0x89, 0x01}}).ok());
  ASSERT_TRUE(ev->Wait(
      [](const OSDPEvent& e) {
        auto* s = std::get_if<OutputStatusReport>(&e.data);
        return e.device_id == 102 && s && s->states.size() == 4 && s->states[1];
      },
      3000, from));
  ASSERT_TRUE(ev->Wait(
      [](const OSDPEvent& e) {
        auto* m = std::get_if<MfgReplyEvent>(&e.data);
        return e.device_id == 103 && m && m->vendor_code == 0xA14C0Du &&
               m->data == Bytes{0x89, 0x01};
      },
      3000, from));
  EXPECT_TRUE(WaitAck(102, OSDP_CMD_TEXT, from));
  auto s = line_.devices[1]->State();
  EXPECT_TRUE(s.outputs[1]);
  ASSERT_EQ(s.leds.count(1), 1u);
  EXPECT_EQ(s.leds[1].permanent.on_color, 2);
  EXPECT_EQ(s.leds[1].temporary.on_color, 0);  // absent setting: all zeros
  ASSERT_TRUE(s.buzzer);
  ASSERT_TRUE(s.text);
  EXPECT_EQ(std::string(s.text->text.begin(), s.text->text.end()), "HI");
  EXPECT_FALSE(line_.devices[0]->State().outputs[1]);

  // Errors of execution and unknown devices are logged, not delivered.
  ASSERT_TRUE(line_.ctrl->SubmitCommand(555, OutputCommand{}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(101, TextCommand{0, 0, 0, 0, 0, Bytes(33, 'x')}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(101, CommandPayload{}).ok());
  EXPECT_TRUE(WaitLogged("osdp.ctrl: unknown device id 555"));
  EXPECT_TRUE(WaitLogged(
      "osdp.ctrl: command execution failed (deviceId 101): text of 33 bytes exceeds 32"));
  EXPECT_TRUE(WaitLogged(
      "osdp.ctrl: command execution failed (deviceId 101): unsupported command payload"));
}

TEST_F(ControllerTest, DeviceThatDiesIsReportedOfflineAndReturns) {
  line_.offline_after = std::chrono::milliseconds(2000);
  ASSERT_TRUE(line_.Start({Dev(7, 1), Dev(8, 2)}, 115200));
  ASSERT_TRUE(line_.WaitOnline(7, 4000));
  ASSERT_TRUE(line_.WaitOnline(8, 4000));
  size_t from = line_.events->Count();
  line_.devices[0]->SetFault(acs::osdp::sim::Fault::kNoReply);
  // The library rides through short losses; a device silent for the offline time (2 s here) is
  // offline, and the log says which time the controller set.
  ASSERT_TRUE(line_.events->Wait(
      [](const OSDPEvent& e) { return IsNotification(e, 7, kNotificationPDStatus, 0); }, 12000,
      from));
  auto on = line_.ctrl->IsOnline(7);
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);
  EXPECT_TRUE(*line_.ctrl->IsOnline(8));
  EXPECT_TRUE(Logged("osdp.ctrl: devices go offline after 2000 ms of silence"));
  from = line_.events->Count();
  line_.devices[0]->SetFault(acs::osdp::sim::Fault::kNone, 0);
  ASSERT_TRUE(line_.WaitOnline(7, 5000, from));
  EXPECT_TRUE(*line_.ctrl->IsOnline(7));
}

TEST_F(ControllerTest, ComsetToANewSpeedFollowedByABaudChange) {
  ASSERT_TRUE(line_.Start({Dev(5, 3)}, 9600));
  ASSERT_TRUE(line_.WaitOnline(5, 4000));
  size_t from = line_.events->Count();
  ASSERT_TRUE(line_.ctrl->SubmitCommand(5, CommunicationSetCommand{3, 38400}).ok());
  ASSERT_TRUE(line_.events->Wait(
      [](const OSDPEvent& e) {
        auto* c = std::get_if<COMSETEvent>(&e.data);
        return e.device_id == 5 && c && c->baud_rate == 38400 && c->address == 3;
      },
      4000, from));
  // The device now listens at 38400 only; the port follows it, and the device answers again.
  ASSERT_TRUE(line_.ctrl->SetBaudrate(38400).ok());
  from = line_.events->Count();
  ASSERT_TRUE(line_.ctrl->SubmitCommand(5, OutputCommand{0, 2, 0}).ok());
  ASSERT_TRUE(WaitAck(5, OSDP_CMD_OUTPUT, from, 5000));
  EXPECT_EQ(line_.devices[0]->State().baud, 38400);
  EXPECT_TRUE(Logged("osdp.ctrl: SetBaudrate start baud=38400 channel=1; pausing CP loop"));
  EXPECT_TRUE(Logged("osdp.ctrl: SetBaudrate finish baud=38400 channel=1; resuming CP loop"));
  // Speed 0 keeps the speed; a negative one is refused; channel 2 does not exist here.
  ASSERT_TRUE(line_.ctrl->SetBaudrate(0).ok());
  const int a = LogIndex("SetBaudrate start baud=0"),
            b = LogIndex("keeping current transport speed"),
            c = LogIndex("SetBaudrate finish baud=0");
  EXPECT_TRUE(a >= 0 && a < b && b < c);
  EXPECT_EQ(line_.ctrl->SetBaudrate(-5).message(), "invalid baudrate: -5");
  EXPECT_EQ(line_.ctrl->SetBaudrateForChannel(2, 9600).message(),
            "raw transport unavailable on channel 2");
  EXPECT_TRUE(*line_.ctrl->IsOnline(5));
}

TEST_F(ControllerTest, RawSessionPausesPollingAndDelaysCommands) {
  ASSERT_TRUE(line_.Start({Dev(1, 1)}, 115200));
  ASSERT_TRUE(line_.WaitOnline(1, 4000));
  auto session = line_.ctrl->BeginSession();
  ASSERT_TRUE(session.ok());
  const int polls = line_.devices[0]->State().polls;
  ASSERT_TRUE(line_.ctrl->SubmitCommand(1, OutputCommand{0, 2, 0}).ok());
  ASSERT_TRUE(line_.ctrl->SubmitCommand(1, OutputCommand{2, 2, 0}).ok());
  // A raw POLL frame of our own gets its answer while the loop is held off.
  (*session)->RawFlush();
  acs::osdp::codec::FrameSpec f;
  f.addr = 1;
  f.sqn = 0;
  f.code = acs::osdp::codec::kCmdPoll;
  Bytes frame = acs::osdp::codec::EncodeFrame(f);
  ASSERT_EQ((*session)->RawWrite(frame).n, int(frame.size()));
  Bytes got;
  acs::testing::WaitUntil(
      [&] {
        uint8_t buf[64];
        int n = (*session)->RawRead(buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
        return got.size() >= 8;
      },
      std::chrono::seconds(2));
  ASSERT_GE(got.size(), 8u);
  EXPECT_EQ(got[1], 0x81);  // the reply of address 1
  // Our frame was answered, and the loop sends nothing while the session lasts.
  const int after = line_.devices[0]->State().polls;
  EXPECT_GE(after, polls + 1);
  // Kept as a sleep: the check is that nothing happens (no POLL of the loop while the session
  // lasts); there is nothing to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(line_.devices[0]->State().polls, after);
  EXPECT_FALSE(line_.devices[0]->State().outputs[0]);  // queued behind the session
  ASSERT_TRUE((*session)->Close().ok());
  ASSERT_TRUE((*session)->Close().ok());  // only the first has an effect
  // The bit is read while the state it belongs to still lives.
  acs::testing::WaitUntil([&]() -> bool { return line_.devices[0]->State().outputs[2]; },
                          std::chrono::seconds(3));
  auto st = line_.devices[0]->State();
  EXPECT_TRUE(st.outputs[0]);
  EXPECT_TRUE(st.outputs[2]);
  EXPECT_FALSE(line_.ctrl->BeginSessionForChannel(2).ok());
}

TEST_F(ControllerTest, FileTransferThroughASource) {
  ASSERT_TRUE(line_.Start({Dev(9, 1)}, 115200));
  ASSERT_TRUE(line_.WaitOnline(9, 4000));
  char tmpl[] = "/tmp/osdp_line_file_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Bytes content(1500);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 31 + 7);
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  EXPECT_EQ(line_.ctrl->StartFileTransfer(9, 1, "/nonexistent/image.bin")
                .message()
                .rfind("file source not accessible: ", 0),
            0u);
  ASSERT_TRUE(line_.ctrl->StartFileTransfer(9, 1, tmpl).ok());
  FileTxStatus st;
  acs::testing::WaitUntil(
      [&] {
        auto s = line_.ctrl->QueryFileTxStatus(9);
        if (s.ok()) st = *s;
        return s.ok() && st.done;
      },
      std::chrono::seconds(8));
  EXPECT_TRUE(st.done);
  EXPECT_EQ(st.size, 1500);
  EXPECT_EQ(st.offset, 1500);
  EXPECT_TRUE(st.exclusive);
  EXPECT_FALSE(st.interleave);
  auto dev = line_.devices[0]->State();
  EXPECT_EQ(dev.files_done, 1);
  EXPECT_EQ(dev.file, content);
  // A reconfiguration ends every registration; a device that left the table is unknown.
  ASSERT_TRUE(
      line_.ctrl
          ->SubmitCommand(0, ReconfigureCommand{{{10, 1, {}, kFlagEnableNotification}}, 115200})
          .ok());
  Status gone;
  acs::testing::WaitUntil(
      [&] {
        gone = line_.ctrl->QueryFileTxStatus(9).status();
        return gone.message() == "unknown device id 9";
      },
      std::chrono::seconds(2));
  EXPECT_EQ(gone.message(), "unknown device id 9");
  EXPECT_EQ(line_.ctrl->QueryFileTxStatus(10).status().message(),
            "file ops not registered for device 10");
  unlink(tmpl);
}

// A transfer to one reader of a busy line at 9600 baud (a small receive buffer, so fragments of
// about 100 bytes) leaves the other readers their polls: a card presented at another reader while
// the transfer runs arrives within a few fragments' time, every time.
TEST_F(ControllerTest, AFileTransferLeavesTheOtherReadersTheirPolls) {
  std::vector<SimLine::Dev> devs;
  for (uint8_t a = 1; a <= 4; ++a) devs.push_back(Dev(a, a));
  devs[0].cfg.rx_buffer = 128;
  ASSERT_TRUE(line_.Start(devs, 9600));
  for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(line_.WaitOnline(id, 6000));
  char tmpl[] = "/tmp/osdp_line_file_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Bytes content(12000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 29 + 3);
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  ASSERT_TRUE(line_.ctrl->StartFileTransfer(1, 1, tmpl).ok());
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return line_.devices[0]->State().file_bytes > 500; },
                                      std::chrono::seconds(10)));
  std::vector<int64_t> waited;
  for (int k = 0; k < 6 && !line_.devices[0]->State().files_done; ++k) {
    const int64_t id = 2 + k % 3;
    const size_t from = line_.events->Count();
    const int64_t at = testing::MonoMs();
    line_.devices[size_t(id - 1)]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
    auto card = [id](const OSDPEvent& e) { return e.device_id == id && e.type == kEventCardRead; };
    ASSERT_TRUE(line_.events->Wait(card, 5000, from));
    waited.push_back(line_.events->Find(card, from)->at_ms - at);
  }
  ASSERT_FALSE(waited.empty());
  // A fragment takes about 190 ms on the wire, a poll of each other reader about 20 ms.
  EXPECT_LE(*std::max_element(waited.begin(), waited.end()), 2 * (190 + 3 * 20) + 100);
  ASSERT_TRUE(acs::testing::WaitUntil([&] { return line_.devices[0]->State().files_done == 1; },
                                      std::chrono::seconds(60)));
  EXPECT_EQ(line_.devices[0]->State().file, content);
  unlink(tmpl);
}

// The road of a granted card on a reader and I/O module line: the lock relay's command, queued
// while the line waits for the reader's answer to its poll, is the very next frame on the line,
// also when the module's last turn was a command of its own (so that its poll is owed) and with
// the grant beep and LED queued after it for the reader; the module's poll follows within the
// next turns, and the reader is polled between two commands of the module.
TEST_F(ControllerTest, AQueuedRelayCommandTakesTheNextTurnOfTheLine) {
  constexpr uint8_t kReaderAddr = 0, kIOAddr = 1;
  constexpr int64_t kReader = 100, kIO = 101;
  line_.keep_frame_log = true;
  ASSERT_TRUE(line_.Start({Dev(kReader, kReaderAddr), Dev(kIO, kIOAddr)}, 9600));
  ASSERT_TRUE(line_.WaitOnline(kReader, 10000));
  ASSERT_TRUE(line_.WaitOnline(kIO, 10000));
  using Heard = acs::osdp::sim::Bus::HeardFrame;
  using acs::osdp::codec::kCmdOut;
  using acs::osdp::codec::kCmdPoll;
  auto is = [](const Heard& f, uint8_t addr, uint8_t code) {
    return f.addr == addr && f.code == code;
  };
  // Waits for the next frame heard; true when it is `code` to `addr` and the frame before it
  // is `before_code` to `before_addr` (any frame when `before_addr` is negative).
  auto next_is = [&](uint8_t addr, uint8_t code, int before_addr, uint8_t before_code) {
    const size_t n = line_.bus->FrameLog().size();
    EXPECT_TRUE(line_.bus->WaitFrameLog(n, std::chrono::seconds(10)));
    const std::vector<Heard> log = line_.bus->FrameLog();
    if (log.size() < 2 || !is(log.back(), addr, code)) return false;
    return before_addr < 0 || is(log[log.size() - 2], uint8_t(before_addr), before_code);
  };
  // The index of the first `code` to `addr` from `from` on, once it is on the line.
  auto find = [&](size_t from, uint8_t addr, uint8_t code) {
    size_t at = 0;
    EXPECT_TRUE(acs::testing::WaitUntil(
        [&] {
          const std::vector<Heard> log = line_.bus->FrameLog();
          for (size_t i = from; i < log.size(); ++i) {
            if (is(log[i], addr, code)) {
              at = i;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10)));
    return at;
  };
  const size_t first = line_.bus->FrameLog().size();
  for (const bool with_feedback : {false, true}) {
    int sent = 0, missed = 0;
    while (sent < 6 && missed < 100) {
      // The module's last turn was its poll: its relay goes off at its next turn.
      if (!next_is(kReaderAddr, kCmdPoll, kIOAddr, kCmdPoll)) continue;
      ASSERT_TRUE(line_.ctrl->SubmitCommand(kIO, OutputCommand{0, 1, 0}).ok());
      const size_t off = find(line_.bus->FrameLog().size() - 1, kIOAddr, kCmdOut);
      // The reader's poll after it is on the line: the relay comes on.
      if (!next_is(kReaderAddr, kCmdPoll, -1, 0)) {
        ++missed;
        continue;
      }
      const size_t arrival = line_.bus->FrameLog().size();
      ASSERT_TRUE(line_.ctrl->SubmitCommand(kIO, OutputCommand{0, 2, 0}).ok());
      if (with_feedback) {
        ASSERT_TRUE(line_.ctrl->SubmitCommand(kReader, BuzzerCommand{0, 2, 1, 1, 2}).ok());
        LEDCommand led;
        led.temporary = LEDColor{2, 2, 0, 2, 0, 2};
        ASSERT_TRUE(line_.ctrl->SubmitCommand(kReader, led).ok());
      }
      // The answer came and another frame went out while the commands were submitted: they
      // did not arrive while the reader's exchange was on the line.
      if (line_.bus->FrameLog().size() != arrival || arrival != off + 2) {
        ++missed;
        continue;
      }
      const size_t on = find(arrival, kIOAddr, kCmdOut);
      const size_t polled = find(on, kIOAddr, kCmdPoll);
      const std::vector<Heard> log = line_.bus->FrameLog();
      std::string seen;
      for (size_t i = off; i <= polled && i < log.size(); ++i)
        seen += " " + std::to_string(log[i].addr) + ":" + std::to_string(log[i].code);
      // Frames between the command's arrival and its own: none.
      EXPECT_EQ(on - arrival, 0u) << "feedback " << with_feedback << ", frames" << seen;
      EXPECT_LE(polled - on, 3u) << "feedback " << with_feedback << ", frames" << seen;
      ++sent;
    }
    EXPECT_EQ(sent, 6) << "feedback " << with_feedback << ", missed " << missed;
  }
  // Between two polls of the reader the line carried at most one command of the module.
  const std::vector<Heard> log = line_.bus->FrameLog();
  int io_commands = 0, most = 0;
  for (size_t i = first; i < log.size(); ++i) {
    if (is(log[i], kReaderAddr, kCmdPoll)) io_commands = 0;
    if (log[i].addr == kIOAddr && log[i].code != kCmdPoll) most = std::max(most, ++io_commands);
  }
  EXPECT_LE(most, 1);
}

TEST_F(ControllerTest, ReconfigurationAndTheUnconfiguredController) {
  acs::osdp::sim::Bus::Options o;
  o.baud = 9600;
  acs::osdp::sim::Bus bus(o);
  acs::osdp::sim::DeviceConfig dc;
  dc.address = 4;
  bus.Add(std::make_shared<acs::osdp::sim::Device>(dc));
  auto path = bus.StartPty();
  ASSERT_TRUE(path.ok());
  SerialMode m = Mode8N1(9600);
  auto port = NewSerialClientPort(*path, &m, std::chrono::milliseconds(0));
  ASSERT_TRUE(port.ok());
  auto ctrl = Controller::NewController(*port);
  testing::EventRecorder events(ctrl->Events());
  CancelSource stop;
  std::thread run([&] { ctrl->Run(stop.token()); });
  // Before any reconfiguration commands are dropped, queries answer "not configured".
  ASSERT_TRUE(ctrl->SubmitCommand(44, OutputCommand{}).ok());
  ASSERT_TRUE(ctrl->SubmitCommand(0, SetRespTimeoutCommand{100}).ok());
  EXPECT_TRUE(
      WaitLogged("osdp.ctrl: controller not configured, ignoring command for device id 44"));
  EXPECT_TRUE(WaitLogged("osdp.ctrl: SetRespTimeout ignored (controller not configured) ms=100"));
  EXPECT_EQ(ctrl->IsOnline(44).status().message(), "controller not configured");
  EXPECT_EQ(ctrl->QueryFileTxStatus(44).status().message(), "controller not configured");
  // Baud 0 means 9600; a key of 15 bytes configures the device without one (and says so).
  ASSERT_TRUE(ctrl->SubmitCommand(
                      0, ReconfigureCommand{{{44, 4, Bytes(15, 0xAB), kFlagEnableNotification}}, 0})
                  .ok());
  ASSERT_TRUE(events.Wait(
      [](const OSDPEvent& e) { return IsNotification(e, 44, kNotificationPDStatus, 1); }, 4000));
  EXPECT_TRUE(Logged("osdp.ctrl: device 44: secure channel key of 15 bytes refused (16 expected)"));
  EXPECT_TRUE(Logged("osdp.ctrl: controller reconfigured with 1 devices"));
  ASSERT_TRUE(ctrl->SubmitCommand(0, SetRespTimeoutCommand{0}).ok());
  ASSERT_TRUE(ctrl->SubmitCommand(0, SetRespTimeoutCommand{150}).ok());
  EXPECT_TRUE(WaitLogged("osdp.ctrl: SetRespTimeout invalid ms=0"));
  EXPECT_TRUE(WaitLogged("osdp.ctrl: applied CP response timeout ms=150"));
  EXPECT_TRUE(Logged("osdp.ctrl: stale-RX tolerance enabled="));
  // An empty list tears the context down.
  ASSERT_TRUE(ctrl->SubmitCommand(0, ReconfigureCommand{}).ok());
  EXPECT_TRUE(WaitLogged("osdp.ctrl: config empty, pausing"));
  EXPECT_EQ(ctrl->IsOnline(44).status().message(), "controller not configured");
  // A full queue refuses at once.
  auto session = ctrl->BeginSession();
  ASSERT_TRUE(session.ok());
  // The loop may still take a command or two while the session settles, so submit until the
  // first refusal (well past the queue's 100 places) instead of exactly 101 times.
  Status last;
  for (int i = 0; i < 1000 && last.ok(); ++i) last = ctrl->SubmitCommand(44, OutputCommand{});
  EXPECT_EQ(last.message(), "command queue full");
  (*session)->Close().IgnoreError();
  stop.Cancel();
  run.join();
  EXPECT_TRUE(Logged("osdp.ctrl: polling loop started (idle)"));
}

// A secure session with card reads and key presses: neither the controller's log nor the library's
// log (at its most verbose level) shows frame bytes, the key, card data or digits.
TEST_F(ControllerTest, SecureSessionLogHoldsNoSecrets) {
  auto [queue, stop_logger] = LoggerInitWithChannel(kLogLevelDebug);
  const Bytes key = {0x5E, 0xC7, 0xE1, 0x4B, 0x9A, 0x33, 0xD2, 0x61,
                     0x0F, 0x88, 0x7C, 0x45, 0xB6, 0x29, 0xE3, 0x1D};
  auto d = Dev(77, 2);
  acs::osdp::sc::Block k;
  std::copy(key.begin(), key.end(), k.begin());
  d.cfg.scbk = k;
  d.cfg.accept_default_key = false;
  d.cfg.require_secure = true;
  d.scbk = key;
  d.flags = kFlagEnableNotification | kFlagEnforceSecure;
  ASSERT_TRUE(line_.Start({d}, 115200));
  ASSERT_TRUE(line_.events->Wait(
      [](const OSDPEvent& e) {
        if (e.device_id != 77 || e.type != kEventNotification) return false;
        const auto& n = std::get<NotificationEvent>(e.data);
        return n.type == kNotificationSecureStatus && n.arg0 == 1 && n.arg1 == 0;
      },
      5000));
  const Bytes card = {0xC0, 0xFF, 0xEE, 0x5A, 0xA5, 0x42};
  for (int i = 0; i < 3; ++i) {
    size_t from = line_.events->Count();
    line_.devices[0]->PresentCard(0, 0, 48, card);
    line_.devices[0]->PressKeys(0, {'9', '1', '8', '2', '7', '3'});
    ASSERT_TRUE(line_.events->Wait([](const OSDPEvent& e) { return e.type == kEventKeypress; },
                                   3000, from));
    auto c = line_.events->Find([](const OSDPEvent& e) { return e.type == kEventCardRead; }, from);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<CardReadEvent>(c->ev.data).data, card);
  }
  ASSERT_TRUE(line_.ctrl->SubmitCommand(77, OutputCommand{1, 2, 0}).ok());
  ASSERT_TRUE(WaitAck(77, OSDP_CMD_OUTPUT, 0));
  line_.Stop();
  stop_logger();
  std::vector<std::string> all;
  {
    MutexLock l(g_log_mu);
    all = g_log;
  }
  size_t library_lines = 0;
  while (auto m = queue->TryPop()) {
    all.push_back(m->source + " " + m->message);
    ++library_lines;
  }
  EXPECT_GT(library_lines, 0u);
  auto hex = [](const Bytes& b, const char* fmt, const char* sep) {
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) s += sep;
      s += Sprintf(fmt, b[i]);
    }
    return s;
  };
  std::vector<std::string> secrets;
  for (const Bytes* b : {&key, &card}) {
    for (const char* fmt : {"%02x", "%02X"}) {
      for (const char* sep : {"", " ", ":"}) {
        // Any three consecutive bytes of the secret give the secret away.
        for (size_t i = 0; i + 3 <= b->size(); ++i)
          secrets.push_back(hex(Bytes(b->begin() + i, b->begin() + i + 3), fmt, sep));
      }
    }
  }
  secrets.push_back("918273");
  secrets.push_back("9 1 8 2 7 3");
  for (const auto& line : all) {
    for (const auto& s : secrets)
      EXPECT_EQ(line.find(s), std::string::npos) << "log line \"" << line << "\" holds " << s;
  }
}

}  // namespace
}  // namespace acs::osdpsvc::osdp
