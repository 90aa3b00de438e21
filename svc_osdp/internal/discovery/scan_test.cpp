// The free scan against simulated readers on a pseudo-terminal line, through the raw sessions of
// a running line controller.
#include "svc_osdp/internal/discovery/scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/testing/wait.h"
#include "svc_osdp/internal/osdp/line_fixture.h"

namespace acs::osdpsvc::discovery {
namespace {

using namespace std::chrono_literals;

struct Reader {
  int addr;
  int baud;
  uint32_t serial;
};

// A line at `line_baud` whose readers sit at their own speeds; the controller polls the
// configured ones (ids from 1 in the order given).
class ScanLine {
 public:
  bool Start(const std::vector<Reader>& readers, const std::vector<Reader>& configured,
             int line_baud) {
    acs::osdp::sim::Bus::Options o;
    o.baud = line_baud;
    bus = std::make_unique<acs::osdp::sim::Bus>(o);
    for (const auto& r : readers) {
      acs::osdp::sim::DeviceConfig c;
      c.address = static_cast<uint8_t>(r.addr);
      c.baud = r.baud;
      c.id.serial = r.serial;
      devices.push_back(std::make_shared<acs::osdp::sim::Device>(c));
      bus->Add(devices.back());
    }
    auto p = bus->StartPty();
    if (!p.ok()) return false;
    osdpsvc::osdp::SerialMode m = osdpsvc::osdp::Mode8N1(line_baud);
    auto port = osdpsvc::osdp::NewSerialClientPort(*p, &m, 0ms);
    if (!port.ok()) return false;
    ctrl = osdpsvc::osdp::Controller::NewController(*port);
    events = std::make_unique<osdpsvc::osdp::testing::EventRecorder>(ctrl->Events());
    run = std::thread([this] { ctrl->Run(stop.token()); });
    osdpsvc::osdp::ReconfigureCommand rc;
    rc.baud = line_baud;
    int64_t id = 1;
    for (const auto& r : configured)
      rc.devices.push_back({id++, static_cast<uint8_t>(r.addr), {}, 0});
    return ctrl->SubmitCommand(0, rc).ok();
  }
  ~ScanLine() {
    if (run.joinable()) {
      stop.Cancel();
      run.join();
    }
    events.reset();
    if (bus) bus->Stop();
  }
  std::shared_ptr<acs::osdp::sim::Device> At(uint32_t serial) {
    for (size_t i = 0; i < serials.size(); ++i) {
      if (serials[i] == serial) return devices[i];
    }
    return nullptr;
  }
  // Whether a reader answers a POLL at `addr` at the port's present speed.
  bool Answers(int addr) {
    ControllerSessionProvider prov(ctrl.get());
    auto s = prov.BeginSession();
    if (!s.ok()) return false;
    auto frame =
        acs::osdp::codec::BuildPacket(static_cast<uint8_t>(addr), acs::osdp::codec::kCmdPoll, {});
    if (!(*s)->RawWrite(frame).ok()) return false;
    acs::osdp::codec::Bytes buf;
    uint8_t chunk[256];
    return acs::testing::WaitUntil(
        [&] {
          int n = (*s)->RawRead(chunk);
          if (n > 0) buf.insert(buf.end(), chunk, chunk + n);
          for (;;) {
            auto r = acs::osdp::codec::TryExtractPacket(buf);
            if (r.packet && (r.packet->addr & 0x7F) == addr) return true;
            if (!r.progress) return false;
          }
        },
        5s);
  }

  std::unique_ptr<acs::osdp::sim::Bus> bus;
  std::vector<std::shared_ptr<acs::osdp::sim::Device>> devices;
  std::vector<uint32_t> serials;
  std::unique_ptr<osdpsvc::osdp::Controller> ctrl;
  std::unique_ptr<osdpsvc::osdp::testing::EventRecorder> events;
  CancelSource stop;
  std::thread run;
};

// How long the scans wait for a reply. A reply crosses three threads and a pseudo-terminal here
// (the scan's reads, the simulator's bus, the port's reader), and on a loaded machine (two cores,
// the address sanitizer) some took over 200 ms; one that came after the wait was over was counted
// as no reader. The scan stops waiting as soon as the reply is in, so only an address without a
// reader costs the whole wait: the scans below keep those few.
constexpr auto kReplyWait = 1s;

RunConfig FastConfig(int line_baud, std::vector<int> probes, int addr_end) {
  RunConfig c;
  c.line_no = 1;
  c.current_baud = line_baud;
  c.probe_baudrates = std::move(probes);
  c.addr_start = 0;
  c.addr_end = addr_end;
  c.response_timeout = kReplyWait;
  c.late_reply_grace = 30ms;
  c.inter_packet_gap = 5ms;
  c.baud_settle = 20ms;
  c.resume_quiet_gap = 10ms;
  return c;
}

const DetectedDevice* FindAt(const std::vector<DetectedDevice>& ds, int addr) {
  for (const auto& d : ds) {
    if (d.osdp_addr == addr) return &d;
  }
  return nullptr;
}

// Four readers: two unknown ones on address 1 at two speeds, an unknown one on address 3 and the
// configured reader of address 5 left at another speed. All four are found; the second reader of
// address 1 moves to the lowest free address and to the line's speed; the configured reader stays
// where it is and is reported at the speed where it answered.
TEST(FreeScan, FindsFourReadersAndResolvesTheConflict) {
  const std::vector<Reader> readers = {
      {1, 9600, 0x2001}, {1, 19200, 0x2002}, {3, 9600, 0x2003}, {5, 38400, 0x1005}};
  ScanLine line;
  for (const auto& r : readers) line.serials.push_back(r.serial);
  ASSERT_TRUE(line.Start(readers, {{5, 9600, 0x1005}}, 9600));

  // Addresses 1 to 5. The wait for an absent address is longer than the 250 ms between two
  // throttled progress reports, so the last address of the scan is always reported.
  RunConfig cfg = FastConfig(9600, {9600, 19200, 9600, 0, 38400}, 5);
  cfg.addr_start = 1;
  cfg.known_addrs[5] = true;
  cfg.known_serials[0x1005] = true;
  cfg.known_serial_addrs[0x1005] = 5;
  std::vector<Progress> reports;
  cfg.on_progress = [&](const Progress& p) { reports.push_back(p); };
  ControllerSessionProvider prov(line.ctrl.get());
  Service svc(&prov, cfg);
  ScanResult r = svc.RunFreeScan();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ASSERT_EQ(r.devices.size(), 4u);

  struct Want {
    int addr, baud;
    uint32_t serial;
  };
  for (const Want& w : {Want{1, 9600, 0x2001}, Want{3, 9600, 0x2003}, Want{2, 9600, 0x2002},
                        Want{5, 38400, 0x1005}}) {
    const DetectedDevice* d = FindAt(r.devices, w.addr);
    ASSERT_NE(d, nullptr) << "address " << w.addr;
    EXPECT_EQ(d->baudrate, w.baud) << "address " << w.addr;
    EXPECT_EQ(d->discovery_via, "poll");
    ASSERT_TRUE(d->pdid) << "address " << w.addr;
    EXPECT_EQ(d->pdid->serial_number, w.serial);
    ASSERT_TRUE(d->serial_number);
    EXPECT_EQ(*d->serial_number, w.serial);
  }
  // What the readers themselves now hold.
  EXPECT_EQ(line.At(0x2002)->State().address, 2);
  EXPECT_EQ(line.At(0x2002)->State().baud, 9600);
  EXPECT_EQ(line.At(0x2001)->State().address, 1);
  EXPECT_EQ(line.At(0x1005)->State().address, 5);
  EXPECT_EQ(line.At(0x1005)->State().baud, 38400);
  // Three distinct speeds; at 9600 address 5 is skipped: 4 + 5 + 5 checks.
  int bauds = 0, detected = 0;
  for (const auto& p : reports) {
    EXPECT_EQ(p.mode, "free_scan");
    EXPECT_EQ(p.total, 14);
    EXPECT_EQ(p.baud_total, 3);
    if (p.phase == "baud") ++bauds;
    if (p.phase == "detected") {
      ++detected;
      ASSERT_TRUE(p.device);
      EXPECT_EQ(p.addr, p.device->osdp_addr);
      EXPECT_EQ(p.found, detected);
    }
  }
  EXPECT_EQ(bauds, 3);
  EXPECT_EQ(detected, 4);
  EXPECT_EQ(reports.back().checked, 14);
  // The port is back at the line's speed: the readers there answer.
  EXPECT_TRUE(line.Answers(2));
  EXPECT_TRUE(line.Answers(3));
}

// A cancel noticed while scanning at another speed ends the scan with the cancel error and the
// devices found so far, and leaves the port at the line's speed.
TEST(FreeScan, CancelRestoresTheLineSpeed) {
  const std::vector<Reader> readers = {{2, 9600, 0x2001}, {4, 19200, 0x2002}};
  ScanLine line;
  for (const auto& r : readers) line.serials.push_back(r.serial);
  ASSERT_TRUE(line.Start(readers, {}, 9600));
  // Addresses 2 to 4: the cancel comes at 19200 before the scan reaches the reader there.
  RunConfig cfg = FastConfig(9600, {9600, 19200}, 4);
  cfg.addr_start = 2;
  std::atomic<bool> cancel{false};
  cfg.is_cancelled = [&] { return cancel.load(); };
  cfg.on_progress = [&](const Progress& p) {
    if (p.phase == "scan" && p.baudrate == 19200 && p.addr >= 1) cancel = true;
  };
  ControllerSessionProvider prov(line.ctrl.get());
  Service svc(&prov, cfg);
  ScanResult r = svc.RunFreeScan();
  EXPECT_TRUE(IsCancelled(r.status)) << r.status.message();
  EXPECT_EQ(r.status.message(), "discovery cancelled");
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].osdp_addr, 2);
  EXPECT_TRUE(line.Answers(2));
  EXPECT_EQ(line.At(0x2002)->State().address, 4);
}

// A provider without a session ends the scan at once with its error; a probe list without a
// usable speed opens and closes the session and finds nothing.
TEST(FreeScan, NoSessionAndEmptyProbeList) {
  ControllerSessionProvider none(nullptr);
  Service a(&none, FastConfig(9600, {9600}, 3));
  ScanResult ra = a.RunFreeScan();
  EXPECT_FALSE(ra.status.ok());
  EXPECT_TRUE(ra.devices.empty());

  ScanLine line;
  line.serials.push_back(0x2001);
  ASSERT_TRUE(line.Start({{1, 9600, 0x2001}}, {}, 9600));
  ControllerSessionProvider prov(line.ctrl.get());
  Service b(&prov, FastConfig(9600, {0, -5, 0}, 3));
  ScanResult rb = b.RunFreeScan();
  EXPECT_TRUE(rb.status.ok());
  EXPECT_TRUE(rb.devices.empty());
  EXPECT_TRUE(line.Answers(1));  // the session was closed: a new one opens
}

// A reader that the line keeps polling is read by its identity whenever an identification
// comes, though the line is seldom quiet at 9600 baud: the session waits for the poll on the line
// to be answered, and no reply to an earlier command is taken for the identity.
TEST(Identify, AReaderThatTheLinePollsAnswersWithItsIdentityEveryTime) {
  ScanLine line;
  line.serials.push_back(0x4001);
  ASSERT_TRUE(line.Start({{1, 9600, 0x4001}}, {{1, 9600, 0x4001}}, 9600));
  ASSERT_TRUE(acs::testing::WaitUntil([&] {
    auto on = line.ctrl->IsOnline(1);
    return on.ok() && *on;
  })) << "the reader is not polled";
  RunConfig cfg = FastConfig(9600, {9600}, 125);
  cfg.response_timeout = 200ms;
  ControllerSessionProvider prov(line.ctrl.get());
  int read = 0;
  for (int i = 0; i < 20; ++i) {
    // Back to polling between identifications, each at another moment of the poll cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * i));
    Service svc(&prov, cfg);
    auto found = svc.Identify({1});
    ASSERT_TRUE(found.ok()) << found.status().message();
    auto it = found->find(1);
    if (it != found->end() && it->second && it->second->serial_number == 0x4001u) ++read;
  }
  EXPECT_EQ(read, 20);
  Service svc(&prov, cfg);
  auto found = svc.Identify({7, 1});
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_FALSE(found->count(7)) << "nothing is at address 7";
  EXPECT_TRUE(found->count(1));
}

TEST(FreeScan, RangeClampsToBusAddresses) {
  ControllerSessionProvider none(nullptr);
  RunConfig c;
  c.addr_start = -4;
  c.addr_end = 127;
  c.assign_start = 300;
  Service s(&none, c);
  // A scan probes and assigns 0..125.
  EXPECT_EQ(s.config().addr_start, 0);
  EXPECT_EQ(s.config().addr_end, 125);
  EXPECT_EQ(s.config().assign_start, 125);
  c.addr_start = 200;
  c.addr_end = 100;
  Service t(&none, c);
  EXPECT_EQ(t.config().addr_start, 125);
  EXPECT_EQ(t.config().addr_end, 125);
}

// The vendor scan: two unknown readers on one address get the lowest free addresses from the
// assign start, a configured reader answering at a foreign address goes back to its registered
// one, a configured reader at its own address is left alone, and a reader at another speed is
// readdressed past the taken addresses and moved to the line's speed.
TEST(VendorScan, AssignsAddressesBySerialNumber) {
  const std::vector<Reader> readers = {{1, 9600, 0x3001},
                                       {1, 9600, 0x3002},
                                       {9, 9600, 0x1005},
                                       {6, 9600, 0x1006},
                                       {3, 19200, 0x3004}};
  ScanLine line;
  for (const auto& r : readers) line.serials.push_back(r.serial);
  ASSERT_TRUE(line.Start(readers, {}, 9600));
  RunConfig cfg = FastConfig(9600, {9600, 19200}, 125);
  cfg.collect_window = 500ms;
  cfg.known_addrs = {{5, true}, {6, true}};
  cfg.known_serials = {{0x1005, true}, {0x1006, true}};
  cfg.known_serial_addrs = {{0x1005, 5}, {0x1006, 6}};
  std::vector<Progress> reports;
  cfg.on_progress = [&](const Progress& p) { reports.push_back(p); };
  ControllerSessionProvider prov(line.ctrl.get());
  Service svc(&prov, cfg);
  ScanResult r = svc.RunDALVScan();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ASSERT_EQ(r.devices.size(), 4u);
  struct Want {
    uint32_t serial;
    int addr;
  };
  for (const Want& w : {Want{0x3001, 2}, Want{0x3002, 3}, Want{0x1005, 5}, Want{0x3004, 4}}) {
    const DetectedDevice* d = FindAt(r.devices, w.addr);
    ASSERT_NE(d, nullptr) << w.addr;
    EXPECT_EQ(d->discovery_via, "dalv");
    EXPECT_EQ(d->baudrate, 9600);
    ASSERT_TRUE(d->serial_number);
    EXPECT_EQ(*d->serial_number, w.serial);
    EXPECT_EQ(line.At(w.serial)->State().address, w.addr);
    EXPECT_EQ(line.At(w.serial)->State().baud, 9600);
  }
  EXPECT_EQ(line.At(0x1006)->State().address, 6);
  int windows = 0;
  for (const auto& p : reports) {
    EXPECT_EQ(p.mode, "dalv");
    if (p.phase == "scan") {
      ++windows;
      EXPECT_NE(p.message.find("(3с)"), std::string::npos);
    }
  }
  EXPECT_EQ(windows, 4);
}

// A reader that answers late: its answer to the second bus scan comes only while the scan waits
// for its answer to the set-address. That late scan answer is not taken for it: the reader, which
// does move, is reported at its new address.
TEST(VendorScan, ALateScanAnswerIsNotTakenForTheSetAddressAnswer) {
  ScanLine line;
  line.serials.push_back(0x3001);
  ASSERT_TRUE(line.Start({{1, 9600, 0x3001}}, {}, 9600));
  // The scan answers and the set-address answer, 400 ms late each: the first scan answer comes in
  // the second window, the second one after it.
  line.devices[0]->SetFault(acs::osdp::sim::Fault::kLateReply, 3, acs::osdp::codec::kCmdMfg);
  RunConfig cfg = FastConfig(9600, {9600}, 125);
  cfg.collect_window = 300ms;
  ControllerSessionProvider prov(line.ctrl.get());
  Service svc(&prov, cfg);
  ScanResult r = svc.RunDALVScan();
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(line.At(0x3001)->State().address, 2);
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].osdp_addr, 2);
  ASSERT_TRUE(r.devices[0].serial_number);
  EXPECT_EQ(*r.devices[0].serial_number, 0x3001u);
}

TEST(VendorScan, PlanningAndReplyRules) {
  using R = Service::DalvReply;
  // Two unknown readers claiming address 4 both move; a single unknown reader at a free address
  // at or above the assign start keeps it; one below the assign start moves.
  auto plan = Service::PlanDALVCandidates(
      {R{4, true, 0xA}, R{4, true, 0xB}, R{9, true, 0xC}, R{1, true, 0xD}}, {{2, true}}, {}, {}, 2);
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].target_addr, 3);
  EXPECT_EQ(plan[1].target_addr, 4);
  EXPECT_EQ(plan[2].target_addr, 9);
  EXPECT_EQ(plan[3].target_addr, 5);
  // A known serial without a registered address is left alone; a reply without serial is dropped.
  EXPECT_TRUE(Service::PlanDALVCandidates({R{7, true, 0xE}, R{8, true, std::nullopt}}, {},
                                          {{0xE, true}}, {}, 2)
                  .empty());
  auto reply = [](acs::osdp::codec::Bytes tail) {
    acs::osdp::codec::Packet p;
    p.code = acs::osdp::codec::kReplyMfgrep;
    const acs::osdp::codec::Bytes head{0x0D, 0x4C, 0xA1, 0x88};
    p.data.resize(head.size() + tail.size());
    std::copy(head.begin(), head.end(), p.data.begin());
    std::copy(tail.begin(), tail.end(), p.data.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return p;
  };
  struct Case {
    acs::osdp::codec::Bytes tail;
    bool ok;
  };
  for (const Case& c :
       {Case{{0x01, 0x00}, true}, Case{{0x01, 0x03}, false},
        Case{{0x05, 7, 0x44, 0x33, 0x22, 0x11}, true},
        Case{{0x05, 8, 0x44, 0x33, 0x22, 0x11}, false}, Case{{0x04, 0x44, 0x33, 0x22, 0x11}, true},
        Case{{0x04, 0x45, 0x33, 0x22, 0x11}, false}, Case{{}, false}}) {
    acs::osdp::codec::Packet p = reply(c.tail);
    EXPECT_EQ(Service::IsDALVSetAddrReply(&p, 7, 0x11223344), c.ok) << c.tail.size();
  }
  EXPECT_FALSE(Service::ParseDALVReply({0x0D, 0x4C, 0xA1, 0x87, 0x05, 0x00, 0x01}));
  auto full =
      Service::ParseDALVReply({0x0D, 0x4C, 0xA1, 0x87, 0x05, 0x00, 0x03, 0x44, 0x33, 0x22, 0x11});
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->has_addr);
  EXPECT_EQ(full->addr, 3);
  EXPECT_EQ(*full->serial, 0x11223344u);
  auto serial_only =
      Service::ParseDALVReply({0x0D, 0x4C, 0xA1, 0x87, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11});
  ASSERT_TRUE(serial_only);
  EXPECT_FALSE(serial_only->has_addr);
  EXPECT_FALSE(
      Service::ParseDALVReply({0x0E, 0x4C, 0xA1, 0x87, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(acs::osdp::codec::BuildPacket(0x7F, acs::osdp::codec::kCmdMfg,
                                          acs::osdp::codec::BuildVendorRequest(0xA14C0D, 0x87, {})),
            (acs::osdp::codec::Bytes{0x53, 0x7F, 0x0D, 0x00, 0x04, 0x80, 0x0D, 0x4C, 0xA1, 0x87,
                                     0x00, 0x8C, 0x8B}));
}

}  // namespace
}  // namespace acs::osdpsvc::discovery
