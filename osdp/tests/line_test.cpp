// The control-panel library against simulated devices over a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/testing/wait.h"
#include "osdp/codec/codec.h"
#include "osdp/sim/pd_sim.h"
#include "osdp/tests/line_harness.h"
#include "osdp/tests/test_util.h"

namespace acs::osdp {
namespace {

using sim::Bus;
using sim::Device;
using sim::DeviceConfig;
using testing::Line;
using testing::RecordedEvent;

using testing::Dev;
using testing::Key;
using testing::KeyedDev;
using testing::LogCapture;
using testing::MemFile;

size_t LogCount(const std::string& part) { return LogCapture::Count(part); }

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Install(); }

  // Starts a bus with the given devices at `baud` and a line with one PD per entry of `pds`.
  void Start(std::vector<DeviceConfig> devs, std::vector<Line::PdSpec> pds, int baud = 115200) {
    Bus::Options o;
    o.baud = baud;
    bus_ = std::make_unique<Bus>(o);
    for (auto& d : devs) {
      d.baud = baud;
      auto dev = std::make_shared<Device>(d);
      devices_.push_back(dev);
      bus_->Add(dev);
    }
    auto path = bus_->StartPty();
    ASSERT_TRUE(path.ok()) << path.status().message();
    fd_ = testing::OpenPtySlave(*path, baud);
    ASSERT_GE(fd_, 0);
    line_ = std::make_unique<Line>(fd_, baud, pds);
    ASSERT_TRUE(line_->ok());
  }

  void TearDown() override {
    line_.reset();
    if (bus_) bus_->Stop();
    bus_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Ends the running line and bus, for the next row of a table test.
  void Restart() {
    TearDown();
    devices_.clear();
    LogCapture::Clear();
  }

  bool WaitAck(int pd, int cmd_id, size_t from, int timeout_ms = 2000) {
    return line_->WaitEvent(
        [&](const RecordedEvent& e) {
          return e.pd == pd && e.ev.type == OSDP_EVENT_NOTIFICATION &&
                 e.ev.notif.type == OSDP_NOTIFICATION_COMMAND && e.ev.notif.arg0 == cmd_id &&
                 e.ev.notif.arg1 >= 1;
        },
        timeout_ms, from);
  }

  // The command outcomes recorded for `pd` from index `from` on, as (command id, outcome).
  std::vector<std::pair<int, int>> Outcomes(int pd, size_t from) {
    std::vector<std::pair<int, int>> out;
    auto ev = line_->Events();
    for (size_t i = from; i < ev.size(); ++i) {
      const auto& e = ev[i];
      if (e.pd == pd && e.ev.type == OSDP_EVENT_NOTIFICATION &&
          e.ev.notif.type == OSDP_NOTIFICATION_COMMAND) {
        out.emplace_back(e.ev.notif.arg0, e.ev.notif.arg1);
      }
    }
    return out;
  }

  // Waits for the one outcome of command `cmd_id` from index `from` on; answers it, or 1000 when
  // none came.
  int WaitOutcome(int pd, int cmd_id, size_t from, int timeout_ms) {
    int outcome = 1000;
    line_->WaitEvent(
        [&](const RecordedEvent& e) {
          if (e.pd == pd && e.ev.type == OSDP_EVENT_NOTIFICATION &&
              e.ev.notif.type == OSDP_NOTIFICATION_COMMAND && e.ev.notif.arg0 == cmd_id) {
            outcome = e.ev.notif.arg1;
            return true;
          }
          return false;
        },
        timeout_ms, from);
    return outcome;
  }

  struct FileStatus {
    int size = 0, offset = 0, state = -1, errors = 0;
    uint32_t flags = 0;
  };
  FileStatus FileTx(int pd) {
    FileStatus f;
    line_->With([&](osdp_t* c) {
      return osdp_get_file_tx_status_ex(c, pd, &f.size, &f.offset, &f.state, &f.errors, &f.flags);
    });
    return f;
  }

  std::unique_ptr<Bus> bus_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::unique_ptr<Line> line_;
  int fd_ = -1;
};

TEST_F(LineTest, DevicesComeOnlineWithIdAndCapabilities) {
  Start({Dev(1), Dev(2)}, {{1}, {2}}, 9600);
  ASSERT_TRUE(line_->WaitOnline(0, 3000));
  ASSERT_TRUE(line_->WaitOnline(1, 3000));
  bool id_seen = false, caps_seen = false;
  for (const auto& e : line_->Events()) {
    if (e.pd == 1 && e.ev.type == OSDP_EVENT_STATUS_PDID) {
      id_seen = true;
      EXPECT_EQ(e.ev.pdid.serial_number, 0x1002u);
      EXPECT_EQ(e.ev.pdid.vendor_code, 0xA14C0Du);
    }
    if (e.pd == 0 && e.ev.type == OSDP_EVENT_STATUS_PDCAP) {
      caps_seen = true;
      EXPECT_EQ(e.ev.pdcap.caps[1].num_items, 4);
      EXPECT_EQ(e.ev.pdcap.caps[2].function_code, 2);
      EXPECT_EQ(e.ev.pdcap.caps[6].function_code, 0);
    }
  }
  EXPECT_TRUE(id_seen);
  EXPECT_TRUE(caps_seen);
  uint8_t mask[16];
  line_->With([&](osdp_t* c) {
    osdp_get_status_mask(c, mask);
    EXPECT_GT(osdp_cp_get_pd_phy_link_tstamp(c, 0), 0);
    EXPECT_LE(osdp_cp_get_pd_phy_link_tstamp(c, 0), osdp_cp_now_ms(c));
    EXPECT_EQ(osdp_cp_get_pd_channel_id(c, 0), 1);
    EXPECT_EQ(osdp_cp_get_poll_timeout_streak(c, 0), 0);
    return 0;
  });
  EXPECT_EQ(mask[0] & 0x03, 0x03);
}

TEST_F(LineTest, CardAndKeypadArriveAsEvents) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  devices_[0]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
  devices_[0]->PressKeys(0, {'1', '2', '3', '4'});
  ASSERT_TRUE(line_->WaitEvent(
      [](const RecordedEvent& e) { return e.ev.type == OSDP_EVENT_KEYPRESS; }, 2000));
  bool card = false;
  for (const auto& e : line_->Events()) {
    if (e.ev.type == OSDP_EVENT_CARDREAD) {
      card = true;
      EXPECT_EQ(e.ev.cardread.length, 26);
      EXPECT_EQ(e.ev.cardread.format, 1u);
      EXPECT_EQ(e.ev.cardread.data[0], 0x12);
      EXPECT_EQ(e.ev.cardread.data[3], 0x40);
    }
    if (e.ev.type == OSDP_EVENT_KEYPRESS) {
      EXPECT_EQ(e.ev.keypress.length, 4);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.ev.keypress.data), 4), "1234");
    }
  }
  EXPECT_TRUE(card);
  // Neither the card bytes nor the digits are logged.
  for (const auto& s : LogCapture::Lines()) {
    EXPECT_EQ(s.find("1234"), std::string::npos) << s;
    EXPECT_EQ(s.find("12 34"), std::string::npos) << s;
  }
}

TEST_F(LineTest, OutputLedBuzzerTextAndStatusReachTheDevice) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  size_t from = line_->EventCount();
  osdp_cmd out{};
  out.id = OSDP_CMD_OUTPUT;
  out.output = {1, 2, 0};
  osdp_cmd led{};
  led.id = OSDP_CMD_LED;
  led.led.reader = 0;
  led.led.led_number = 1;
  led.led.temporary = {2, 5, 5, 1, 2, 0, 30};
  led.led.permanent = {1, 0, 0, 2, 0, 0, 0};
  osdp_cmd buz{};
  buz.id = OSDP_CMD_BUZZER;
  buz.buzzer = {0, 2, 3, 3, 2};
  osdp_cmd text{};
  text.id = OSDP_CMD_TEXT;
  text.text.length = 5;
  std::memcpy(text.text.data, "HELLO", 5);
  osdp_cmd st{};
  st.id = OSDP_CMD_STATUS;
  st.status.type = OSDP_STATUS_REPORT_OUTPUT;
  for (const auto* c : {&out, &led, &buz, &text, &st}) ASSERT_EQ(line_->Submit(0, *c), 0);
  ASSERT_TRUE(WaitAck(0, OSDP_CMD_STATUS, from));
  for (int id : {OSDP_CMD_OUTPUT, OSDP_CMD_LED, OSDP_CMD_BUZZER, OSDP_CMD_TEXT})
    EXPECT_TRUE(WaitAck(0, id, from, 10));
  // The OUTPUT's acknowledgement names the output and control code it settled; others name none.
  for (const auto& e : line_->Events()) {
    if (!testing::IsNotification(e, 0, OSDP_NOTIFICATION_COMMAND, e.ev.notif.arg0)) continue;
    EXPECT_EQ(e.ev.notif.arg2, e.ev.notif.arg0 == OSDP_CMD_OUTPUT ? 1 | 2 << 8 : 0)
        << "command " << e.ev.notif.arg0;
  }
  auto s = devices_[0]->State();
  EXPECT_TRUE(s.outputs[1]);
  ASSERT_EQ(s.leds.count(1), 1u);
  EXPECT_EQ(s.leds[1].temporary.timer, 30);
  EXPECT_EQ(s.leds[1].permanent.on_color, 2);
  ASSERT_TRUE(s.buzzer);
  EXPECT_EQ(s.buzzer->count, 2);
  ASSERT_TRUE(s.text);
  EXPECT_EQ(std::string(s.text->text.begin(), s.text->text.end()), "HELLO");
  ASSERT_TRUE(line_->WaitEvent(
      [](const RecordedEvent& e) {
        return e.ev.type == OSDP_EVENT_STATUS && e.ev.status.type == OSDP_STATUS_REPORT_OUTPUT &&
               e.ev.status.nr_entries == 4 && e.ev.status.report[1] == 1;
      },
      1000, from));
  // Invalid records are refused at submission.
  osdp_cmd bad{};
  bad.id = 42;
  EXPECT_LT(line_->Submit(0, bad), 0);
  EXPECT_LT(line_->Submit(5, out), 0);
}

TEST_F(LineTest, ManufacturerCommandAndComset) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  size_t from = line_->EventCount();
  osdp_cmd m{};
  m.id = OSDP_CMD_MFG;
  m.mfg.vendor_code = 0xA14C0D;
  m.mfg.length = 2;
  m.mfg.data[0] = 0x89;
  m.mfg.data[1] = 0x00;
  ASSERT_EQ(line_->Submit(0, m), 0);
  ASSERT_TRUE(line_->WaitEvent(
      [](const RecordedEvent& e) {
        return e.ev.type == OSDP_EVENT_MFGREP && e.ev.mfgrep.vendor_code == 0xA14C0D &&
               e.ev.mfgrep.length == 2 && e.ev.mfgrep.data[0] == 0x89;
      },
      2000, from));
  osdp_cmd c{};
  c.id = OSDP_CMD_COMSET;
  c.comset = {9, 115200};
  ASSERT_EQ(line_->Submit(0, c), 0);
  ASSERT_TRUE(line_->WaitEvent(
      [](const RecordedEvent& e) {
        return e.ev.type == OSDP_EVENT_STATUS_COMSET && e.ev.comset.address == 9 &&
               e.ev.comset.baud_rate == 115200;
      },
      2000, from));
  // The library follows the new address: the device keeps answering.
  from = line_->EventCount();
  osdp_cmd o{};
  o.id = OSDP_CMD_OUTPUT;
  o.output = {0, 2, 0};
  EXPECT_TRUE(
      acs::testing::WaitUntil([&] { return line_->Submit(0, o) == 0; }, std::chrono::seconds(1)));
  EXPECT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
  EXPECT_EQ(devices_[0]->State().address, 9);
}

TEST_F(LineTest, SecureChannelOnDefaultKey) {
  DeviceConfig d = Dev(1);  // no key: install state
  Start({d}, {{1, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_TRY_SCBKD}});
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, 0, 1));
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  size_t from = line_->EventCount();
  osdp_cmd led{};
  led.id = OSDP_CMD_LED;
  led.led.led_number = 0;
  led.led.permanent.on_color = 1;
  led.led.permanent.control_code = 1;
  ASSERT_EQ(line_->Submit(0, led), 0);
  ASSERT_TRUE(WaitAck(0, OSDP_CMD_LED, from));
  auto s = devices_[0]->State();
  EXPECT_TRUE(s.secure);
  EXPECT_TRUE(s.secure_on_default);
  EXPECT_EQ(s.leds.size(), 1u);
}

TEST_F(LineTest, SecureChannelWithConfiguredKeyAndEnforcement) {
  sc::Block k = Key(0x21);
  DeviceConfig d = KeyedDev(1, k);
  d.require_secure = true;
  DeviceConfig other = KeyedDev(2, Key(0x55));
  const int enforce = OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE;
  Start({d, other}, {{1, enforce, k.data()}, {2, enforce, k.data()}});
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, 0, 0));
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  // The device with another key never comes online, and nothing is sent to it in plain text.
  EXPECT_FALSE(line_->WaitOnline(1, 1500));
  EXPECT_EQ(devices_[1]->State().polls, 0);
  size_t from = line_->EventCount();
  osdp_cmd o{};
  o.id = OSDP_CMD_OUTPUT;
  o.output = {3, 2, 0};
  ASSERT_EQ(line_->Submit(0, o), 0);
  ASSERT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
  EXPECT_TRUE(devices_[0]->State().outputs[3]);
}

TEST_F(LineTest, DefaultKeyInstallsTheConfiguredKey) {
  sc::Block k = Key(0x31);
  Start({Dev(1)}, {{1, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_TRY_SCBKD, k.data()}});
  // First on SCBK-D, then KEYSET, then on the new key.
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, 0, 1));
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, 0, 0));
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  auto s = devices_[0]->State();
  EXPECT_TRUE(s.has_key);
  EXPECT_EQ(s.keysets, 1);
  EXPECT_TRUE(s.secure);
  EXPECT_FALSE(s.secure_on_default);
  // Promotion at run time: SCBK-D is no longer tried, the channel is enforced.
  line_->With([](osdp_t* c) {
    EXPECT_EQ(osdp_cp_modify_flag(c, 0, OSDP_FLAG_TRY_SCBKD | OSDP_FLAG_INSTALL_MODE, 0), 0);
    EXPECT_EQ(osdp_cp_modify_flag(c, 0, OSDP_FLAG_ENFORCE_SECURE, 1), 0);
    EXPECT_LT(osdp_cp_modify_flag(c, 0, 0x1, 1), 0);
    return 0;
  });
}

TEST_F(LineTest, KeysetRotatesTheKey) {
  sc::Block k1 = Key(0x41), k2 = Key(0x61);
  DeviceConfig d = KeyedDev(1, k1);
  Start({d}, {{1, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE, k1.data()}});
  ASSERT_TRUE(line_->WaitOnline(0, 3000));
  size_t from = line_->EventCount();
  osdp_cmd ks{};
  ks.id = OSDP_CMD_KEYSET;
  ks.keyset.type = 1;
  ks.keyset.length = 15;
  EXPECT_LT(line_->Submit(0, ks), 0);  // a base key must have 16 bytes
  ks.keyset.length = 16;
  std::memcpy(ks.keyset.data, k2.data(), 16);
  ASSERT_EQ(line_->Submit(0, ks), 0);
  ASSERT_TRUE(WaitAck(0, OSDP_CMD_KEYSET, from));
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, from, 0));
  EXPECT_EQ(devices_[0]->State().keysets, 1);
  EXPECT_TRUE(devices_[0]->State().secure);
  // The key never appears in a log line, in hex or otherwise.
  char hex[40];
  for (int i = 0; i < 4; ++i) std::snprintf(hex + 2 * i, 3, "%02x", k2[size_t(i)]);
  for (const auto& s : LogCapture::Lines()) {
    EXPECT_EQ(s.find(hex), std::string::npos) << s;
    EXPECT_EQ(s.find(std::string(reinterpret_cast<const char*>(k2.data()), 4)), std::string::npos)
        << s;
  }
}

// A device that acknowledges KEYSET in plain text and drops its session at once: the key is
// taken, the KEYSET succeeds, the session restarts on the new key and the device never goes
// offline, for a caller's KEYSET and for the install of the configured key over SCBK-D.
TEST_F(LineTest, KeysetAcknowledgedInPlainTextIsTaken) {
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "install over SCBK-D" : "rotation");
    const sc::Block k1 = Key(0x43), k2 = Key(0x63);
    DeviceConfig d = install ? Dev(1) : KeyedDev(1, k1);
    d.keyset_plain_ack = true;
    Start({d}, {{1,
                 OSDP_FLAG_ENABLE_NOTIFICATION |
                     (install ? OSDP_FLAG_TRY_SCBKD : OSDP_FLAG_ENFORCE_SECURE),
                 install ? k2.data() : k1.data()}});
    size_t from = 0;
    if (!install) {
      ASSERT_TRUE(line_->WaitOnline(0, 3000));
      from = line_->EventCount();
      osdp_cmd ks{};
      ks.id = OSDP_CMD_KEYSET;
      ks.keyset.type = 1;
      ks.keyset.length = 16;
      std::memcpy(ks.keyset.data, k2.data(), 16);
      ASSERT_EQ(line_->Submit(0, ks), 0);
      EXPECT_EQ(WaitOutcome(0, OSDP_CMD_KEYSET, from, 3000), 1);
    }
    ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, from, 0));
    ASSERT_TRUE(line_->WaitOnline(0, 3000));
    const size_t after = line_->EventCount();
    ASSERT_EQ(line_->Submit(0, testing::OutputCmd(3)), 0);
    EXPECT_EQ(WaitOutcome(0, OSDP_CMD_OUTPUT, after, 3000), 1);
    const auto s = devices_[0]->State();
    EXPECT_EQ(s.keysets, 1);
    EXPECT_TRUE(s.secure);
    EXPECT_FALSE(s.secure_on_default);
    EXPECT_TRUE(s.outputs[3]);
    EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, from));
    EXPECT_EQ(LogCount("secure channel broken"), 0u);
    Restart();
  }
}

TEST_F(LineTest, FileTransferCompletes) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  MemFile file;
  for (int i = 0; i < 3000; ++i) file.data.push_back(uint8_t(i * 13));
  osdp_file_ops ops{&file, &MemFile::Open, &MemFile::Read, &MemFile::Write, &MemFile::Close};
  line_->With([&](osdp_t* c) {
    EXPECT_LT(osdp_get_file_tx_status_ex(c, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(osdp_file_register_ops(c, 0, &ops), 0);
    return 0;
  });
  osdp_cmd ft{};
  ft.id = OSDP_CMD_FILE_TX;
  ft.file_tx.id = 1;
  ASSERT_EQ(line_->Submit(0, ft), 0);
  int state = 0, size = 0, offset = 0, errors = 0;
  uint32_t flags = 0;
  acs::testing::WaitUntil(
      [&] {
        line_->With([&](osdp_t* c) {
          return osdp_get_file_tx_status_ex(c, 0, &size, &offset, &state, &errors, &flags);
        });
        return state == OSDP_FILE_TX_STATE_DONE;
      },
      std::chrono::seconds(6));
  ASSERT_EQ(state, OSDP_FILE_TX_STATE_DONE);
  EXPECT_EQ(size, 3000);
  EXPECT_EQ(offset, 3000);
  EXPECT_TRUE(flags & OSDP_FILE_TX_FLAG_EXCLUSIVE);
  EXPECT_EQ(file.closes, 1);
  auto s = devices_[0]->State();
  EXPECT_EQ(s.files_done, 1);
  EXPECT_EQ(s.file, file.data);
  EXPECT_EQ(line_->With([](osdp_t* c) { return osdp_cp_file_tx_in_progress(c, 0); }), 0);
}

// A fragment whose reply is lost is sent again: the transfer completes and reports no error
// (an error count above zero is what makes the OSDP service give the firmware write up).
TEST_F(LineTest, FileTransferRidesThroughALostFragmentReply) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  MemFile file;
  for (int i = 0; i < 3000; ++i) file.data.push_back(uint8_t(i * 7));
  osdp_file_ops ops{&file, &MemFile::Open, &MemFile::Read, &MemFile::Write, &MemFile::Close};
  line_->With([&](osdp_t* c) { return osdp_file_register_ops(c, 0, &ops); });
  devices_[0]->SetFault(sim::Fault::kNoReply, 2,
                        codec::kCmdFileTransfer);  // the next two fragments go unanswered
  osdp_cmd ft{};
  ft.id = OSDP_CMD_FILE_TX;
  ft.file_tx.id = 1;
  ASSERT_EQ(line_->Submit(0, ft), 0);
  int state = 0, size = 0, offset = 0, errors = 0;
  uint32_t flags = 0;
  EXPECT_TRUE(::acs::testing::WaitUntil(
      [&] {
        line_->With([&](osdp_t* c) {
          return osdp_get_file_tx_status_ex(c, 0, &size, &offset, &state, &errors, &flags);
        });
        return state == OSDP_FILE_TX_STATE_DONE;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(state, OSDP_FILE_TX_STATE_DONE);
  EXPECT_EQ(offset, 3000);
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(devices_[0]->State().file, file.data);
}

// A device that asks for a delay between file fragments is polled during each delay: a card
// presented while the transfer runs arrives before the transfer ends, in plain text and inside
// the secure channel, and the transfer still completes.
TEST_F(LineTest, FileTransferDelayKeepsPolling) {
  for (bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "in SC" : "plain");
    const sc::Block k = Key(0x21);
    DeviceConfig d = secured ? KeyedDev(1, k) : Dev(1);
    d.ft_delay_ms = 250;
    Start({d}, {{1, OSDP_FLAG_ENABLE_NOTIFICATION | (secured ? OSDP_FLAG_ENFORCE_SECURE : 0),
                 secured ? k.data() : nullptr}});
    ASSERT_TRUE(line_->WaitOnline(0, 3000));
    MemFile file;
    for (int i = 0; i < 1500; ++i) file.data.push_back(uint8_t(i * 7));
    osdp_file_ops ops{&file, &MemFile::Open, &MemFile::Read, &MemFile::Write, &MemFile::Close};
    ASSERT_EQ(line_->With([&](osdp_t* c) { return osdp_file_register_ops(c, 0, &ops); }), 0);
    const size_t from = line_->EventCount();
    osdp_cmd ft{};
    ft.id = OSDP_CMD_FILE_TX;
    ft.file_tx.id = 1;
    ASSERT_EQ(line_->Submit(0, ft), 0);
    acs::testing::WaitUntil([&] { return devices_[0]->State().file_bytes > 0; },
                            std::chrono::seconds(1));
    ASSERT_GT(devices_[0]->State().file_bytes, 0u);
    const int polls_at_start = devices_[0]->State().polls;
    devices_[0]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
    ASSERT_EQ(WaitOutcome(0, OSDP_CMD_FILE_TX, from, 8000), 1);
    const auto ev = line_->Events();
    long card = -1, done = -1;
    for (size_t i = from; i < ev.size(); ++i) {
      if (card < 0 && ev[i].pd == 0 && ev[i].ev.type == OSDP_EVENT_CARDREAD) card = long(i);
      if (done < 0 && testing::IsOutcome(ev[i], 0, OSDP_CMD_FILE_TX)) done = long(i);
    }
    ASSERT_GE(card, 0) << "the card was not delivered during the transfer";
    EXPECT_LT(card, done);
    EXPECT_GT(devices_[0]->State().polls, polls_at_start);
    EXPECT_EQ(devices_[0]->State().file, file.data);
    EXPECT_EQ(devices_[0]->State().secure, secured);
    Restart();
  }
}

TEST_F(LineTest, EnableDisableAndRuntimeSettings) {
  Start({Dev(1), Dev(2)}, {{1}, {2, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_START_DISABLED}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  EXPECT_FALSE(line_->WaitOnline(1, 300));
  EXPECT_EQ(devices_[1]->State().commands, 0);
  line_->With([](osdp_t* c) {
    EXPECT_LT(osdp_cp_disable_pd(c, 1), 0);
    EXPECT_EQ(osdp_cp_enable_pd(c, 1), 0);
    EXPECT_LT(osdp_cp_enable_pd(c, 1), 0);
    EXPECT_EQ(osdp_cp_set_resp_timeout(c, 150), 0);
    EXPECT_LT(osdp_cp_set_resp_timeout(c, 0), 0);
    EXPECT_EQ(osdp_cp_get_resp_timeout(c), 150);
    return 0;
  });
  ASSERT_TRUE(line_->WaitOnline(1, 3000));
  size_t from = line_->EventCount();
  line_->With([](osdp_t* c) { return osdp_cp_disable_pd(c, 0); });
  EXPECT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1000, from));
}

TEST_F(LineTest, SimulatorDropsOverlongFrames) {
  Start({Dev(1)}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  // A start byte and a length field of 4000: dropped without waiting for the rest.
  uint8_t junk[] = {0x53, 0x01, 0xA0, 0x0F, 0x04, 0x60};
  // The line is non-blocking and shared with the control panel's own writes: retry until the
  // junk is out.
  size_t sent = 0;
  acs::testing::WaitUntil(
      [&] {
        ssize_t n = write(fd_, junk + sent, sizeof junk - sent);
        if (n > 0) sent += static_cast<size_t>(n);
        return sent == sizeof junk;
      },
      std::chrono::seconds(1));
  ASSERT_EQ(sent, sizeof junk);
  acs::testing::WaitUntil([&] { return bus_->frames_dropped() > 0; }, std::chrono::seconds(5));
  // The control panel keeps polling on the same line, so the junk may also break one of its
  // frames: at least the overlong one is dropped, and the bus recovers.
  EXPECT_GE(bus_->frames_dropped(), 1u);
  size_t from = line_->EventCount();
  osdp_cmd o{};
  o.id = OSDP_CMD_OUTPUT;
  ASSERT_EQ(line_->Submit(0, o), 0);
  EXPECT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
}

// A reader that reports a 256-byte receive buffer and drops anything longer: every frame of a
// 5000-byte transfer fits it, in plain text and in the secure channel.
TEST_F(LineTest, FileTransferFitsTheDeviceReceiveBuffer) {
  for (bool secured : {false, true}) {
    SCOPED_TRACE(secured ? "secured" : "plain");
    Restart();
    sc::Block k = Key(0x29);
    DeviceConfig d = Dev(1);
    d.rx_buffer = 256;
    if (secured) {
      d.scbk = k;
      d.accept_default_key = false;
    }
    const int flags = OSDP_FLAG_ENABLE_NOTIFICATION | (secured ? OSDP_FLAG_ENFORCE_SECURE : 0);
    Start({d}, {{1, flags, secured ? k.data() : nullptr}});
    ASSERT_TRUE(line_->WaitOnline(0, 3000));
    ASSERT_TRUE(line_->WaitEvent(
        [](const RecordedEvent& e) {
          return e.ev.type == OSDP_EVENT_STATUS_PDCAP &&
                 e.ev.pdcap.caps[10].compliance_level == 0 && e.ev.pdcap.caps[10].num_items == 1;
        },
        10));
    MemFile file;
    for (int i = 0; i < 5000; ++i) file.data.push_back(uint8_t(i * 7 + 3));
    osdp_file_ops ops{&file, &MemFile::Open, &MemFile::Read, &MemFile::Write, &MemFile::Close};
    line_->With([&](osdp_t* c) { return osdp_file_register_ops(c, 0, &ops); });
    size_t from = line_->EventCount();
    osdp_cmd ft{};
    ft.id = OSDP_CMD_FILE_TX;
    ft.file_tx.id = 2;
    ASSERT_EQ(line_->Submit(0, ft), 0);
    EXPECT_EQ(WaitOutcome(0, OSDP_CMD_FILE_TX, from, 10000), 1);
    EXPECT_EQ(FileTx(0).state, OSDP_FILE_TX_STATE_DONE);
    auto st = devices_[0]->State();
    EXPECT_EQ(st.oversize_dropped, 0);
    EXPECT_EQ(st.files_done, 1);
    EXPECT_EQ(st.file, file.data);
    EXPECT_EQ(st.secure, secured);
    EXPECT_EQ(Outcomes(0, from).size(), 1u);
  }
}

// The library never sends a frame above the device's buffer, for any command.
TEST_F(LineTest, CommandLongerThanTheReceiveBufferIsRefusedWithItsOutcome) {
  DeviceConfig d = Dev(1);
  d.rx_buffer = 64;
  Start({d}, {{1}});
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  size_t from = line_->EventCount();
  osdp_cmd m{};
  m.id = OSDP_CMD_MFG;
  m.mfg.vendor_code = 0xA14C0D;
  m.mfg.length = 60;
  osdp_cmd o{};
  o.id = OSDP_CMD_OUTPUT;
  o.output = {1, 2, 0};
  ASSERT_EQ(line_->Submit(0, m), 0);
  ASSERT_EQ(line_->Submit(0, o), 0);
  EXPECT_EQ(WaitOutcome(0, OSDP_CMD_MFG, from, 2000), OSDP_CMD_OUTCOME_TOO_LONG);
  EXPECT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
  EXPECT_EQ(devices_[0]->State().oversize_dropped, 0);
}

// Noise on the line: stray bytes and false start bytes with large length fields, in the idle gap
// and between command and reply. Devices still come online and every card read arrives, and the
// noise is logged once per burst rather than once per false start.
TEST_F(LineTest, NoisyLineLosesNoCardRead) {
  struct Case {
    const char* name;
    bool idle, before_reply;
  };
  for (const Case& c : {Case{"idle gap", true, false}, Case{"before reply", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    Restart();
    Bus::Options o;
    o.baud = 115200;
    bus_ = std::make_unique<Bus>(o);
    Bus::Noise noise;
    noise.idle = c.idle;
    noise.before_reply = c.before_reply;
    bus_->SetNoise(noise);
    DeviceConfig d = Dev(1);
    d.baud = 115200;
    devices_.push_back(std::make_shared<Device>(d));
    bus_->Add(devices_[0]);
    auto path = bus_->StartPty();
    ASSERT_TRUE(path.ok());
    fd_ = testing::OpenPtySlave(*path, 115200);
    line_ = std::make_unique<Line>(fd_, 115200, std::vector<Line::PdSpec>{{1}});
    ASSERT_TRUE(line_->WaitOnline(0, 5000));
    size_t from = line_->EventCount();
    constexpr int kCards = 8;
    for (int i = 0; i < kCards; ++i) {
      devices_[0]->PresentCard(0, 1, 26, {uint8_t(i), 0x34, 0x56, 0x40});
      ASSERT_TRUE(line_->WaitEvent(
          [&](const RecordedEvent& e) {
            return e.ev.type == OSDP_EVENT_CARDREAD && e.ev.cardread.data[0] == i;
          },
          3000, from))
          << "card " << i;
    }
    int cards = 0;
    for (const auto& e : line_->Events()) cards += e.ev.type == OSDP_EVENT_CARDREAD ? 1 : 0;
    EXPECT_EQ(cards, kCards);  // none lost, none doubled
    EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, 0));
    EXPECT_GE(bus_->noise_bursts(), 10u);
    EXPECT_LE(LogCount("line noise"), 2u);
  }
}

// A MAC'd BUSY inside the secure channel keeps the session (the full table, with exact timing,
// runs on the stepped clock in cp_test).
TEST_F(LineTest, SecuredBusyKeepsTheSession) {
  sc::Block k = Key(0x5A);
  Start({KeyedDev(1, k)},
        {{1, OSDP_FLAG_ENABLE_NOTIFICATION | OSDP_FLAG_ENFORCE_SECURE, k.data()}});
  ASSERT_TRUE(line_->WaitOnline(0, 3000));
  size_t from = line_->EventCount();
  devices_[0]->SetFault(sim::Fault::kBusySecured, 4, codec::kCmdPoll);
  acs::testing::WaitUntil([&] { return devices_[0]->State().busy_replies >= 4; },
                          std::chrono::seconds(2));
  ASSERT_EQ(devices_[0]->State().busy_replies, 4);
  osdp_cmd o{};
  o.id = OSDP_CMD_OUTPUT;
  o.output = {2, 2, 0};
  ASSERT_EQ(line_->Submit(0, o), 0);
  EXPECT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
  EXPECT_TRUE(devices_[0]->State().outputs[2]);
  EXPECT_TRUE(devices_[0]->State().secure);
  EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, from));
  EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 0, 1, from));
}

// A device that goes silent for a moment rides through (its card read arrives afterwards); one
// that stays silent is declared offline, and every command submitted before it was unplugged,
// the one in flight, the queued ones and a running file transfer, gets exactly one failure.
TEST_F(LineTest, ShortSilenceRidesThroughAndUnpluggingFailsEveryCommand) {
  DeviceConfig d = Dev(1);
  d.ft_delay_ms = 150;  // a slow receiver: the transfer is still running when it is unplugged
  Start({d, Dev(2)}, {{1}, {2}});
  // Offline after 4 s of silence instead of 8: the 1.5 s silence below still rides through.
  ASSERT_EQ(line_->With([](osdp_t* c) { return osdp_cp_set_offline_after(c, 4000); }), 0);
  ASSERT_TRUE(line_->WaitOnline(0, 2000));
  ASSERT_TRUE(line_->WaitOnline(1, 2000));
  size_t from = line_->EventCount();
  devices_[0]->SetSilentFor(1500);
  devices_[0]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
  ASSERT_TRUE(line_->WaitEvent(
      [](const RecordedEvent& e) { return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD; }, 4000,
      from));
  EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, from));

  MemFile file;
  file.data.assign(4000, 0x5C);
  osdp_file_ops ops{&file, &MemFile::Open, &MemFile::Read, &MemFile::Write, &MemFile::Close};
  line_->With([&](osdp_t* c) { return osdp_file_register_ops(c, 0, &ops); });
  osdp_cmd ft{};
  ft.id = OSDP_CMD_FILE_TX;
  ft.file_tx.id = 1;
  ASSERT_EQ(line_->Submit(0, ft), 0);
  acs::testing::WaitUntil([&] { return FileTx(0).offset > 0; }, std::chrono::seconds(2));
  ASSERT_GT(FileTx(0).offset, 0);

  from = line_->EventCount();
  devices_[0]->SetFault(sim::Fault::kNoReply);  // unplugged
  osdp_cmd out{};
  out.id = OSDP_CMD_OUTPUT;
  osdp_cmd led{};
  led.id = OSDP_CMD_LED;
  osdp_cmd buz{};
  buz.id = OSDP_CMD_BUZZER;
  for (const auto* c : {&out, &led, &buz}) ASSERT_EQ(line_->Submit(0, *c), 0);
  ASSERT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 12000, from));
  auto outcomes = Outcomes(0, from);
  std::map<int, std::vector<int>> by_id;
  for (auto [id, outcome] : outcomes) by_id[id].push_back(outcome);
  for (int id : {OSDP_CMD_FILE_TX, OSDP_CMD_OUTPUT, OSDP_CMD_LED, OSDP_CMD_BUZZER}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(by_id[id].size(), 1u);
    EXPECT_EQ(by_id[id][0], OSDP_CMD_OUTCOME_OFFLINE);
  }
  EXPECT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(file.closes, 1);
  EXPECT_EQ(FileTx(0).state, OSDP_FILE_TX_STATE_IDLE);
  // The other device stayed online throughout; the first one comes back once plugged in again.
  EXPECT_FALSE(line_->WaitNotification(1, OSDP_NOTIFICATION_PD_STATUS, 0, 1, 0));
  devices_[0]->SetFault(sim::Fault::kNone, 0);
  EXPECT_TRUE(line_->WaitOnline(0, 4000, from));
}

// A key is configured but the handshake fails and enforcement is not set: the device runs in
// plain text and says so (notification, error line naming it, state). Every key mode, enforced
// ones included, runs on the stepped clock in cp_test.
TEST_F(LineTest, SecureChannelFallBackIsReported) {
  sc::Block panel_key = Key(0x70);
  Start({KeyedDev(1, Key(0x90))}, {{1, OSDP_FLAG_ENABLE_NOTIFICATION, panel_key.data()}});
  ASSERT_TRUE(line_->WaitOnline(0, 3000));
  EXPECT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 0, 10, 0));
  EXPECT_EQ(LogCount("PD 0 (address 1): secure channel could not be established"), 1u);
  EXPECT_EQ(line_->With([](osdp_t* ctx) { return osdp_cp_get_pd_sc_state(ctx, 0); }),
            OSDP_SC_STATE_FALLBACK);
  size_t from = line_->EventCount();
  ASSERT_EQ(line_->Submit(0, testing::OutputCmd(0)), 0);
  EXPECT_TRUE(WaitAck(0, OSDP_CMD_OUTPUT, from));
  EXPECT_FALSE(devices_[0]->State().secure);
}

// A device that restarts its side of the link answers with sequence number 0, its reply to a poll
// (carrying a card) or a sequence NAK to a command, and then answers nothing but sequence 0. The
// panel restarts the sequence at once, and the secure session where one runs: the card is
// delivered, the refused command goes out again and is acknowledged, the device never goes
// offline, and the caller learns that its link restarted.
TEST_F(LineTest, SequenceZeroReplyRestartsTheSequenceAtOnce) {
  struct Case {
    const char* name;
    bool secured;
    sim::Fault fault;
    uint8_t code;
  };
  const Case cases[] = {
      {"card with sequence 0", false, sim::Fault::kReplySqn0, codec::kCmdPoll},
      {"card with sequence 0 in SC", true, sim::Fault::kReplySqn0, codec::kCmdPoll},
      {"NAK with sequence 0", false, sim::Fault::kNakSqn0, codec::kCmdOut},
      {"NAK with sequence 0 in SC", true, sim::Fault::kNakSqn0, codec::kCmdOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sc::Block k = Key(0x3C);
    Start({c.secured ? KeyedDev(1, k) : Dev(1)},
          {{1, OSDP_FLAG_ENABLE_NOTIFICATION | (c.secured ? OSDP_FLAG_ENFORCE_SECURE : 0),
            c.secured ? k.data() : nullptr}});
    ASSERT_TRUE(line_->WaitOnline(0, 3000));
    const size_t from = line_->EventCount();
    devices_[0]->SetFault(c.fault, 1, c.code);
    if (c.code == codec::kCmdPoll) {
      devices_[0]->PresentCard(0, 1, 26, {0x12, 0x34, 0x56, 0x40});
      EXPECT_TRUE(line_->WaitEvent(
          [](const RecordedEvent& e) {
            return e.pd == 0 && e.ev.type == OSDP_EVENT_CARDREAD && e.ev.cardread.data[0] == 0x12;
          },
          3000, from));
    }
    ASSERT_EQ(line_->Submit(0, testing::OutputCmd(2)), 0);
    EXPECT_EQ(WaitOutcome(0, OSDP_CMD_OUTPUT, from, 3000), 1);
    EXPECT_EQ(Outcomes(0, from), (std::vector<std::pair<int, int>>{{OSDP_CMD_OUTPUT, 1}}));
    EXPECT_TRUE(devices_[0]->State().outputs[2]);
    if (c.secured) {
      EXPECT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 1, 3000, from));
      EXPECT_TRUE(devices_[0]->State().secure);
    }
    EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, from));
    // Still online, and the caller is told that the device restarted its link.
    EXPECT_TRUE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 1, 1000, from, 1));
    EXPECT_EQ(LogCount("the device restarted its link"), 1u);
    Restart();
  }
}

// A command refused with a plain NAK leaves the MAC chain where it stood, on the device and on
// the panel: the next command is acknowledged and the session goes on, as it does in plain text.
TEST_F(LineTest, PlainNakKeepsTheSession) {
  for (bool secured : {true, false}) {
    SCOPED_TRACE(secured ? "in SC" : "plain");
    const sc::Block k = Key(0x4D);
    Start({secured ? KeyedDev(1, k) : Dev(1)},
          {{1, OSDP_FLAG_ENABLE_NOTIFICATION | (secured ? OSDP_FLAG_ENFORCE_SECURE : 0),
            secured ? k.data() : nullptr}});
    ASSERT_TRUE(line_->WaitOnline(0, 3000));
    const size_t from = line_->EventCount();
    devices_[0]->SetFault(sim::Fault::kNak, 1, codec::kCmdOut);
    ASSERT_EQ(line_->Submit(0, testing::OutputCmd(1)), 0);
    EXPECT_EQ(WaitOutcome(0, OSDP_CMD_OUTPUT, from, 2000), -int(codec::kNakUnable));
    const size_t next = line_->EventCount();
    ASSERT_EQ(line_->Submit(0, testing::OutputCmd(2)), 0);
    EXPECT_EQ(WaitOutcome(0, OSDP_CMD_OUTPUT, next, 2000), 1);
    EXPECT_FALSE(devices_[0]->State().outputs[1]);
    EXPECT_TRUE(devices_[0]->State().outputs[2]);
    EXPECT_EQ(devices_[0]->State().secure, secured);
    EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_PD_STATUS, 0, 1, from));
    EXPECT_FALSE(line_->WaitNotification(0, OSDP_NOTIFICATION_SC_STATUS, 0, 1, from));
    Restart();
  }
}

// The simulated device answers a challenge with a client UID made of its identity.
TEST(SimDevice, ChallengeReplyCarriesTheClientUid) {
  DeviceConfig c;
  c.address = 4;
  c.id.vendor_code = 0x123456;
  c.id.model = 0x21;
  c.id.serial = 0xA1B2C3D4;
  Device dev(c);
  codec::FrameSpec s;
  s.addr = 4;
  s.sqn = 1;
  s.scb = {3, codec::kScs11, sc::kKeyTypeDefault};
  s.code = codec::kCmdChlng;
  s.data = codec::Bytes(8, 0x11);
  auto f = codec::DecodeFrame(codec::EncodeFrame(s));
  ASSERT_TRUE(f.ok());
  auto r = dev.HandleFrame(*f);
  ASSERT_TRUE(r);
  auto reply = codec::DecodeFrame(r->bytes);
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ(reply->code, codec::kReplyCcrypt);
  ASSERT_GE(reply->data.size(), 8u);
  EXPECT_EQ(codec::Bytes(reply->data.begin(), reply->data.begin() + 8),
            (codec::Bytes{0x56, 0x34, 0x12, 0x21, 0xD4, 0xC3, 0xB2, 0xA1}));
}

}  // namespace
}  // namespace acs::osdp
