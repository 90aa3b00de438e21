/*
 * Finds OSDP readers on a serial bus, either by polling each address at each configured speed or
 * by a vendor broadcast that collects serial numbers, then moves new readers to free addresses and
 * to the line's speed. A run borrows one session from the provider, holds it in session_ and gives
 * it back through CloseSessionCleanly on every way out. Commands that expect one answer go through
 * ExchangeSingle, and ReadPackets cuts the packets out of the byte stream. The runs share
 * session_, active_baud_ and cfg_ without a lock here, so two runs on one Service must not
 * overlap.
 */
#include "svc_osdp/internal/discovery/scan.h"

#include <algorithm>
#include <set>
#include <thread>

#include "common/log/log.h"
#include "svc_osdp/internal/osdp/controller.h"

namespace acs::osdpsvc::discovery {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// Zero and negative durations both mean "use the default", so a wait cannot be switched off with
// 0: an inter_packet_gap of 0 becomes 50 ms.
nanoseconds Or(nanoseconds v, nanoseconds def) { return v.count() < 1 ? def : v; }
int ClampAddr(int v) { return std::clamp(v, 0, kMaxBusAddr); }

// A device answers an identification request with its identity or a refusal; any other reply
// from its address belongs to an earlier command.
bool AnswersId(const acs::osdp::codec::Packet& p) {
  return p.code == acs::osdp::codec::kReplyPdid || p.code == acs::osdp::codec::kReplyNak;
}

// For log lines: the bytes 0D 4C A1 give "0D 4C A1", and an empty payload gives an empty string.
std::string SpacedHex(const acs::osdp::codec::Bytes& b) {
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) s += Sprintf(i ? " %02X" : "%02X", b[i]);
  return s;
}

// Owns the controller's session and shows it through the Session interface, so the scans depend on
// that interface alone.
class ControllerSessionAdapter final : public Session {
 public:
  explicit ControllerSessionAdapter(std::unique_ptr<osdpsvc::osdp::ControllerSession> s)
      : s_(std::move(s)) {}
  Status Close() override { return s_->Close(); }
  void RawFlush() override { s_->RawFlush(); }
  int RawRead(std::span<uint8_t> buf) override { return s_->RawRead(buf); }
  Status RawWrite(std::span<const uint8_t> data) override {
    auto r = s_->RawWrite(data);
    if (!r.status.ok()) return r.status;
    return Status();
  }
  Status SetBaudrate(int baud) override { return s_->SetBaudrate(baud); }
  Status WaitTransportReady(nanoseconds timeout) override {
    return s_->WaitTransportReady(timeout);
  }

 private:
  std::unique_ptr<osdpsvc::osdp::ControllerSession> s_;
};

}  // namespace

// Compares the text as well as the code, so a cancelled status with another message is not
// mistaken for a stop of the scan itself.
bool IsCancelled(const Status& s) {
  return s.code() == StatusCode::kCancelled && s.message() == kCancelledText;
}

Result<std::unique_ptr<Session>> ControllerSessionProvider::BeginSession() {
  if (c_ == nullptr) return FailedPreconditionError("raw transport unavailable");
  auto s = c_->BeginSession();
  if (!s.ok()) return s.status();
  return std::unique_ptr<Session>(new ControllerSessionAdapter(std::move(*s)));
}

Service::Service(SessionProvider* provider, RunConfig cfg)
    : provider_(provider), cfg_(std::move(cfg)) {
  // The start is clamped first because the end is checked against it. An end below the start or
  // past the last bus address widens the range to the last address: start 10 with end 5 scans from
  // 10 to kMaxBusAddr.
  cfg_.addr_start = ClampAddr(cfg_.addr_start);
  if (cfg_.addr_end < cfg_.addr_start || cfg_.addr_end > kMaxBusAddr) cfg_.addr_end = kMaxBusAddr;
  cfg_.assign_start = ClampAddr(cfg_.assign_start);
  cfg_.response_timeout = Or(cfg_.response_timeout, milliseconds(200));
  cfg_.late_reply_grace = Or(cfg_.late_reply_grace, milliseconds(125));
  cfg_.inter_packet_gap = Or(cfg_.inter_packet_gap, milliseconds(50));
  cfg_.baud_settle = Or(cfg_.baud_settle, milliseconds(150));
  cfg_.resume_quiet_gap = Or(cfg_.resume_quiet_gap, milliseconds(200));
  cfg_.resume_ready_wait = Or(cfg_.resume_ready_wait, std::chrono::seconds(3));
  cfg_.collect_window = Or(cfg_.collect_window, std::chrono::seconds(1));
  if (cfg_.max_frame_len < acs::osdp::codec::kMinFrameLenCrc)
    cfg_.max_frame_len = acs::osdp::codec::kDefaultMaxFrameLen;
  // Taken on trust from the configuration: SetBaud skips the switch when the wanted speed equals
  // this value, so it must match the speed the line really has.
  active_baud_ = cfg_.current_baud;
}

// The callback is optional and runs on the scanning thread, so the time it takes is added to the
// scan.
void Service::Report(Progress p) const {
  if (cfg_.on_progress) cfg_.on_progress(p);
}

void Service::Gap() const { std::this_thread::sleep_for(cfg_.inter_packet_gap); }

// An ok status guarantees that reply is set, and callers dereference it on that ground. Nothing is
// flushed before the write, so a late answer to an earlier command can still arrive; `accept` lets
// the caller pass over such packets.
Service::Exchange Service::ExchangeSingle(int addr, uint8_t code, std::span<const uint8_t> data,
                                          nanoseconds timeout, const Accept& accept) {
  if (timeout.count() < 1) timeout = cfg_.response_timeout;
  acs::osdp::codec::Bytes frame =
      acs::osdp::codec::BuildPacket(static_cast<uint8_t>(addr), code, data);
  if (Status st = session_->RawWrite(frame); !st.ok()) return {st, std::nullopt};
  return WaitPacketForAddr(addr, timeout, accept);
}

// Returns true as soon as `take` accepts a packet, false at the deadline and an error on
// cancellation. The buffer lives for one call, so bytes behind an accepted packet are dropped with
// it.
Result<bool> Service::ReadPackets(Clock::time_point deadline, size_t reserve,
                                  const std::function<bool(acs::osdp::codec::Packet&)>& take) {
  acs::osdp::codec::Bytes buf;
  buf.reserve(reserve);
  uint8_t chunk[256];
  while (Clock::now() < deadline) {
    if (Cancelled()) return CancelledError(kCancelledText);
    int n = session_->RawRead(chunk);
    // Zero and negative results both count as "nothing yet": the loop sleeps 5 ms so as not to
    // spin, and goes on until the deadline.
    if (n <= 0) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    buf.insert(buf.end(), chunk, chunk + n);
    // One read may hold several packets or just a part of one. Extraction repeats until it makes
    // no more progress, and the remainder waits in buf for the next chunk.
    for (;;) {
      auto r = acs::osdp::codec::TryExtractPacket(buf, cfg_.max_frame_len);
      if (r.packet && take(*r.packet)) return true;
      if (!r.progress) break;
    }
  }
  return false;
}

Service::Exchange Service::WaitPacketForAddr(int addr, nanoseconds timeout, const Accept& accept) {
  // The grace is added to the time-out for slow devices: with the defaults a silent address costs
  // 200 + 125 = 325 ms.
  const auto hard = Clock::now() + timeout + std::max(nanoseconds(0), cfg_.late_reply_grace);
  std::optional<acs::osdp::codec::Packet> got;
  Result<bool> taken = ReadPackets(hard, 1024, [&](acs::osdp::codec::Packet& p) {
    // The top bit of an OSDP address byte marks a reply, so 0x85 is an answer from address 5.
    // Packets from other addresses, or ones that `accept` turns down, are dropped and the wait
    // goes on.
    if ((p.addr & 0x7F) != (addr & 0x7F) || (accept && !accept(p))) return false;
    got = std::move(p);
    return true;
  });
  if (!taken.ok()) return {taken.status(), std::nullopt};
  if (*taken) return {Status(), std::move(got)};
  return {DeadlineExceededError(kTimeoutText), std::nullopt};
}

// active_baud_ changes only after the session has switched, so a failed switch is tried again by
// the next call instead of being taken as done.
Status Service::SetBaud(int baud) {
  if (baud < 1) return InvalidArgumentError(Sprintf("invalid baudrate %d", baud));
  if (baud == active_baud_) return Status();
  if (!session_) return FailedPreconditionError("baudrate change unsupported");
  if (Status st = session_->SetBaudrate(baud); !st.ok()) return st;
  active_baud_ = baud;
  return Status();
}

// Does nothing without a session. A runtime_baud of 0 leaves the speed alone. Otherwise the speed
// is restored first, so that the flush, the wait for the transport and the quiet gap happen at the
// speed the next user of the line expects.
void Service::CloseSessionCleanly(int runtime_baud) {
  if (!session_) return;
  if (runtime_baud > 0) {
    SetBaud(runtime_baud).IgnoreError();  // the scan's own outcome is the one reported
    std::this_thread::sleep_for(cfg_.baud_settle);
  }
  session_->RawFlush();
  session_->WaitTransportReady(cfg_.resume_ready_wait).IgnoreError();
  std::this_thread::sleep_for(cfg_.resume_quiet_gap);
  // The member is emptied before Close, so a later SetBaud to another speed is refused instead of
  // reaching a closed session.
  std::unique_ptr<Session> s = std::move(session_);
  s->Close().IgnoreError();
}

// COMSET sets address and speed together, so the device's present speed is sent along to change
// the address alone. The answer is awaited from the old address, and d takes the new one only when
// the reply confirms both values. A device already at new_addr succeeds without any traffic.
bool Service::ReassignDetectedAddress(DetectedDevice& d, int new_addr) {
  if (!osdpaddr::ValidScan(new_addr)) return false;
  if (new_addr == d.osdp_addr) return true;
  acs::osdp::codec::Bytes data = acs::osdp::codec::EncodeCom(
      {static_cast<uint8_t>(new_addr), static_cast<uint32_t>(d.baudrate)});
  Exchange ex =
      ExchangeSingle(Wire(d.osdp_addr), acs::osdp::codec::kCmdComset, data, cfg_.response_timeout);
  bool ok = false;
  if (!ex.status.ok()) {
    ACS_LOGF("discovery/free_scan: COMSET addr failed addr_from=%d addr_to=%d baud=%d err=%s",
             d.osdp_addr, new_addr, d.baudrate, ex.status.message().c_str());
  } else if (acs::osdp::codec::IsComsetReply(&*ex.reply, static_cast<uint8_t>(new_addr),
                                             static_cast<uint32_t>(d.baudrate))) {
    d.osdp_addr = new_addr;
    ok = true;
  } else {
    ACS_LOGF(
        "discovery/free_scan: COMSET addr negative/unexpected reply addr_from=%d addr_to=%d "
        "baud=%d reply_code=%s",
        d.osdp_addr, new_addr, d.baudrate, acs::osdp::codec::PacketCodeName(&*ex.reply).c_str());
  }
  Gap();
  return ok;
}

// The counterpart of ReassignDetectedAddress: keeps the address and changes the speed. After
// success the device listens at the line's speed while the session may still be at the scan's, so
// whatever must be asked at the scan speed has to be asked before. Without a configured line speed
// there is nothing to change and the call succeeds.
bool Service::ConfigureDetectedDeviceToCurrentBaud(DetectedDevice& d) {
  if (cfg_.current_baud < 1 || cfg_.current_baud == d.baudrate) return true;
  acs::osdp::codec::Bytes data = acs::osdp::codec::EncodeCom(
      {static_cast<uint8_t>(d.osdp_addr), static_cast<uint32_t>(cfg_.current_baud)});
  Exchange ex =
      ExchangeSingle(Wire(d.osdp_addr), acs::osdp::codec::kCmdComset, data, cfg_.response_timeout);
  bool ok = false;
  if (!ex.status.ok()) {
    ACS_LOGF("discovery/dalv: COMSET failed addr=%d baud_from=%d baud_to=%d err=%s", d.osdp_addr,
             d.baudrate, cfg_.current_baud, ex.status.message().c_str());
  } else if (acs::osdp::codec::IsComsetReply(&*ex.reply, static_cast<uint8_t>(d.osdp_addr),
                                             static_cast<uint32_t>(cfg_.current_baud))) {
    d.baudrate = cfg_.current_baud;
    ok = true;
  } else {
    ACS_LOGF(
        "discovery/dalv: COMSET negative/unexpected reply addr=%d baud_from=%d baud_to=%d "
        "reply_code=%s",
        d.osdp_addr, d.baudrate, cfg_.current_baud,
        acs::osdp::codec::PacketCodeName(&*ex.reply).c_str());
  }
  Gap();
  return ok;
}

// Returns whether the device answered, not whether its identity was read: a refusal or an
// unreadable identity also gives true and leaves d.pdid empty.
bool Service::IdentifyDetected(DetectedDevice& d, int bus_addr) {
  const uint8_t zero = 0;
  Exchange ex =
      ExchangeSingle(bus_addr, acs::osdp::codec::kCmdId, std::span<const uint8_t>(&zero, 1),
                     cfg_.response_timeout, AnswersId);
  if (!ex.status.ok()) {
    ACS_LOGF("discovery/dalv: PDID failed addr=%d err=%s", d.osdp_addr,
             ex.status.message().c_str());
    Gap();
    return false;
  }
  if (ex.reply->code == acs::osdp::codec::kReplyPdid) {
    auto id = acs::osdp::codec::ParsePdId(ex.reply->data);
    if (!id) {
      ACS_LOGF("discovery/dalv: PDID parse failed addr=%d payload=%s", d.osdp_addr,
               SpacedHex(ex.reply->data).c_str());
    } else {
      d.pdid = PDID{id->vendor_code, id->model, id->version, id->serial, id->firmware()};
      // A serial number already known, such as the one from the vendor scan, is kept.
      if (!d.serial_number) d.serial_number = id->serial;
    }
  }
  Gap();
  return true;
}

// Decides whether a device found at a configured address is the one registered there. With serial
// 111 registered at address 5, a device with 111 gives true and one with 222 gives false, which
// lets the free scan move it away.
bool Service::IsConfiguredDeviceAt(const DetectedDevice& d, int addr) const {
  bool addr_has_serial = false;
  for (const auto& [serial, a] : cfg_.known_serial_addrs) {
    if (a != addr) continue;
    addr_has_serial = true;
    if (d.serial_number && *d.serial_number == serial) return true;
  }
  // Without a serial number on either side the two cannot be told apart: the configured device
  // is never moved away from its address.
  return !addr_has_serial || !d.serial_number;
}

// An address missing from the result gave no usable answer; one present with an empty value
// answered but refused or sent an unreadable identity. Addresses outside the scan range are
// skipped, and a cancellation seen between addresses discards what was collected.
Result<std::map<int, std::optional<PDID>>> Service::Identify(const std::vector<int>& addrs) {
  auto s = provider_ != nullptr
               ? provider_->BeginSession()
               : Result<std::unique_ptr<Session>>(FailedPreconditionError("no session provider"));
  if (!s.ok()) return s.status();
  session_ = std::move(*s);
  struct Closer {
    Service* self;
    // Runs on each return below, cancellation included; 0 because this method does not change the
    // speed.
    ~Closer() { self->CloseSessionCleanly(0); }
  } closer{this};
  // Bytes received before the first request could otherwise be parsed as answers to it.
  session_->RawFlush();
  std::map<int, std::optional<PDID>> out;
  for (int a : addrs) {
    if (Cancelled()) return CancelledError(kCancelledText);
    if (!osdpaddr::ValidScan(a)) continue;
    const uint8_t zero = 0;
    Exchange ex =
        ExchangeSingle(Wire(a), acs::osdp::codec::kCmdId, std::span<const uint8_t>(&zero, 1),
                       cfg_.response_timeout, AnswersId);
    if (ex.status.ok()) {
      std::optional<PDID> id;
      if (ex.reply->code == acs::osdp::codec::kReplyPdid) {
        if (auto p = acs::osdp::codec::ParsePdId(ex.reply->data))
          id = PDID{p->vendor_code, p->model, p->version, p->serial, p->firmware()};
      }
      out[a] = id;
    }
    Gap();
  }
  return out;
}

// The frame both scans share: opens the session, filters the speeds, runs the body and closes.
// Without a session the status tells why; without a usable speed the body is not run and the
// result stays as constructed.
ScanResult Service::WithScanSession(
    const std::function<void(const std::vector<int>& bauds, ScanResult& out)>& body) {
  ScanResult out;
  auto s = provider_ != nullptr
               ? provider_->BeginSession()
               : Result<std::unique_ptr<Session>>(FailedPreconditionError("no session provider"));
  if (!s.ok()) {
    out.status = s.status();
    return out;
  }
  session_ = std::move(*s);
  struct Closer {
    Service* self;
    // Puts the line back to its configured speed however the body ends, so the bodies may return
    // at any point.
    ~Closer() { self->CloseSessionCleanly(self->cfg_.current_baud); }
  } closer{this};
  std::vector<int> bauds;
  for (int b : cfg_.probe_baudrates) {
    // Drops invalid and repeated speeds but keeps the order: 9600, 0, 9600, 115200 becomes 9600,
    // 115200.
    if (b >= 1 && std::find(bauds.begin(), bauds.end(), b) == bauds.end()) bauds.push_back(b);
  }
  if (bauds.empty()) return out;
  body(bauds, out);
  return out;
}

// False has two meanings, told apart by *stop: an error there ends the scan, while an untouched
// *stop means this speed is just skipped. The second happens only when the single speed to probe
// is the line's own.
bool Service::ProbeAt(int baud, int baud_total, Status* stop) {
  if (Status st = SetBaud(baud); !st.ok()) {
    if (!(baud_total == 1 && baud == cfg_.current_baud)) *stop = st;
    return false;
  }
  std::this_thread::sleep_for(cfg_.baud_settle);
  return true;
}

ScanResult Service::RunFreeScan() {
  return WithScanSession(
      [this](const std::vector<int>& bauds, ScanResult& out) { FreeScanAtBauds(bauds, out); });
}

// `configured` holds the addresses set in the configuration and stays fixed; `occupied` starts
// equal to it and grows with each device accepted, so that no moved device is given an address
// already in use.
void Service::FreeScanAtBauds(const std::vector<int>& bauds, ScanResult& out) {
  session_->RawFlush();
  std::set<int> occupied, configured;
  for (const auto& [a, set] : cfg_.known_addrs) {
    if (!set) continue;
    occupied.insert(a);
    configured.insert(a);
  }

  // Progress total: ten addresses at two speeds with three of them configured give 7 + 10 = 17,
  // because configured addresses are not polled at the line's own speed. It is an upper bound:
  // addresses that become occupied during the scan are skipped at that speed too.
  const int range = cfg_.addr_end - cfg_.addr_start + 1;
  int total = 0;
  for (int b : bauds) {
    int n = range;
    if (b == cfg_.current_baud) {
      for (int a : configured) n -= (a >= cfg_.addr_start && a <= cfg_.addr_end) ? 1 : 0;
    }
    total += std::max(0, n);
  }
  int checked = 0;
  auto last_scan_report = Clock::now();
  const int baud_total = static_cast<int>(bauds.size());
  // Captures by reference, so each report carries the counts of the moment it is built.
  auto base = [&](const std::string& phase, int baud, int index) {
    Progress p;
    p.mode = "free_scan";
    p.phase = phase;
    p.baudrate = baud;
    p.baud_index = index;
    p.baud_total = baud_total;
    p.checked = checked;
    p.found = static_cast<int>(out.devices.size());
    p.total = total;
    return p;
  };
  // Devices found before the cancellation stay in the result.
  auto cancelled = [&] { out.status = CancelledError(kCancelledText); };

  for (int bi = 0; bi < baud_total; ++bi) {
    const int baud = bauds[bi];
    if (Cancelled()) return cancelled();
    Report(base("baud", baud, bi + 1));
    if (!ProbeAt(baud, baud_total, &out.status)) {
      if (!out.status.ok()) return;
      continue;
    }
    // Drops what was received around the speed change, before it can be read as an answer to the
    // first poll.
    session_->RawFlush();
    const bool at_line_baud = baud == cfg_.current_baud;
    for (int addr = cfg_.addr_start; addr <= cfg_.addr_end; ++addr) {
      if (Cancelled()) return cancelled();
      // At other speeds occupied addresses are still polled, since a device there can clash once
      // it is brought to the line's speed.
      if (at_line_baud && occupied.count(addr)) continue;
      const int bus = Wire(addr);
      ++checked;
      auto now = Clock::now();
      // Limits the reports to the first address, every fifth, and any that comes 250 ms or more
      // after the last report. With the default times a silent address takes about 325 + 50 = 375
      // ms, so the address after it is reported.
      if (checked == 1 || checked % 5 == 0 || now - last_scan_report >= milliseconds(250)) {
        Progress p = base("scan", baud, bi + 1);
        p.addr = addr;
        Report(p);
        last_scan_report = now;
      }
      // No filter is passed: any packet from the address, even a refusal, proves that a device is
      // there.
      Exchange ex = ExchangeSingle(bus, acs::osdp::codec::kCmdPoll, {}, cfg_.response_timeout);
      if (IsCancelled(ex.status)) return cancelled();
      if (!ex.status.ok()) {
        Gap();
        continue;
      }
      Gap();
      DetectedDevice d{addr, baud, "poll", std::nullopt, std::nullopt};
      bool known_here = false;  // the configured device of this address, found at another speed
      // Reached only at a speed other than the line's. A configured address may hold its own
      // device at the wrong speed, so the identity decides; an address taken during this scan
      // belongs to another device, so the newcomer has to move.
      if (occupied.count(addr)) {
        if (configured.count(addr)) {
          IdentifyDetected(d, bus);
          known_here = IsConfiguredDeviceAt(d, addr);
        }
        if (!known_here) {
          int free_addr = -1;
          // Takes the lowest free address from 2 up, so 0 and 1 are not given out here: with 2, 3
          // and 5 occupied the device goes to 4.
          for (int a = 2; a <= kMaxBusAddr; ++a) {
            if (!occupied.count(a)) {
              free_addr = a;
              break;
            }
          }
          if (free_addr < 0) {
            ACS_LOGF("discovery/free_scan: conflict addr=%d baud=%d but no free address available",
                     addr, baud);
            Gap();
            continue;
          }
          // A device that could not be moved is left out of the result, as its address still
          // belongs to another.
          if (!ReassignDetectedAddress(d, free_addr)) continue;
        }
      }
      occupied.insert(d.osdp_addr);
      // A configured device found at another speed is only listed, with the speed it answered at;
      // its settings are not touched.
      if (!known_here) {
        // Identified while it still answers at the scan speed, then moved to the line's speed.
        if (!d.pdid) IdentifyDetected(d, Wire(d.osdp_addr));
        // The outcome is not checked: a device that does not confirm the change is still listed,
        // with baudrate left at the speed it was found at.
        if (d.baudrate != cfg_.current_baud) ConfigureDetectedDeviceToCurrentBaud(d);
      }
      out.devices.push_back(d);
      Progress p = base("detected", baud, bi + 1);
      p.addr = d.osdp_addr;
      p.device = d;
      Report(p);
      Gap();
    }
  }
}

}  // namespace acs::osdpsvc::discovery

namespace acs::osdpsvc::discovery {

namespace {

// Compared low byte first, so a payload from this vendor begins 0D 4C A1.
constexpr uint32_t kDalvVendor = 0xA14C0D;
constexpr uint8_t kDalvScan = 0x87, kDalvSetAddr = 0x88;

// Low byte first: 78 56 34 12 gives 0x12345678. The caller must make sure that four bytes exist
// from `at` on.
uint32_t U32(const acs::osdp::codec::Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
bool VendorIs(const acs::osdp::codec::Bytes& b) {
  return b.size() >= 3 &&
         (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16) == kDalvVendor;
}

// Whether an answer from the broadcast address is the set-address's: the readers answer the bus
// scan from there too, and a late scan answer comes while the set-address waits. Any answer but a
// vendor report (a refusal) is the set-address's.
bool IsSetAddrAnswer(const acs::osdp::codec::Packet& p) {
  return p.code != acs::osdp::codec::kReplyMfgrep ||
         (p.data.size() >= 4 && VendorIs(p.data) && p.data[3] == kDalvSetAddr);
}

}  // namespace

// Two layouts are told apart by length. From 11 bytes on, byte 6 is the address and bytes 7 to 10
// the serial; exactly 10 bytes carry no address and the serial sits in bytes 6 to 9. Anything
// shorter is refused.
std::optional<Service::DalvReply> Service::ParseDALVReply(const acs::osdp::codec::Bytes& data) {
  if (data.size() < 6 || !VendorIs(data)) return std::nullopt;
  DalvReply r;
  if (data.size() >= 11) {
    r.addr = data[6];
    r.has_addr = true;
    r.serial = U32(data, 7);
  } else if (data.size() == 10) {
    r.serial = U32(data, 6);
  } else {
    return std::nullopt;
  }
  return r;
}

// Picks an address for each reader without touching the bus. A registered serial gets its
// registered address; a new reader keeps its own if that is free and claimed once; others get the
// next free one. With assign_start 2, address 2 occupied, and new readers A at 3, B at 4 and C at
// 4, in that order, A keeps 3, B gets 4 and C gets 5.
std::vector<Service::DalvAssignment> Service::PlanDALVCandidates(
    const std::vector<DalvReply>& replies, const std::map<int, bool>& known_addrs,
    const std::map<uint64_t, bool>& known_serials, const std::map<uint64_t, int>& serial_addrs,
    int assign_start) {
  std::set<int> occupied;
  for (const auto& [a, set] : known_addrs) {
    if (set) occupied.insert(a);
  }
  // Registered addresses are reserved even if their readers stay silent, so that a new reader is
  // not put in their place.
  for (const auto& [s, a] : serial_addrs) {
    if (osdpaddr::ValidScan(a)) occupied.insert(a);
  }
  std::vector<DalvReply> kept;
  std::map<int, int> claims;
  for (const DalvReply& r : replies) {
    if (!r.serial) continue;
    auto reg = serial_addrs.find(*r.serial);
    // Already where it is registered, so it needs no assignment and does not appear in the plan.
    if (reg != serial_addrs.end() && r.has_addr && r.addr == reg->second) continue;
    kept.push_back(r);
    if (r.has_addr && osdpaddr::ValidScan(r.addr)) ++claims[r.addr];
  }
  // `occupied` stays as configured, while `taken` also collects the addresses handed out by this
  // plan.
  std::set<int> taken = occupied;
  int next = assign_start;
  std::vector<DalvAssignment> out;
  for (const DalvReply& r : kept) {
    if (auto reg = serial_addrs.find(*r.serial); reg != serial_addrs.end()) {
      taken.insert(reg->second);
      out.push_back({r, reg->second});
      continue;
    }
    // Known by serial but without a registered address: left as it is.
    if (known_serials.count(*r.serial) && known_serials.at(*r.serial)) continue;
    if (r.has_addr && r.addr >= assign_start && r.addr <= kMaxBusAddr && !occupied.count(r.addr) &&
        claims[r.addr] == 1 && !taken.count(r.addr)) {
      taken.insert(r.addr);
      out.push_back({r, r.addr});
      continue;
    }
    int target = -1;
    for (int a = std::max(next, 0); a <= kMaxBusAddr; ++a) {
      if (!taken.count(a)) {
        target = a;
        break;
      }
    }
    if (target < 0) break;
    taken.insert(target);
    out.push_back({r, target});
    next = target + 1;
  }
  return out;
}

// Byte 4 equal to 1 makes byte 5 the result, with 0 for success. Otherwise the reply must echo the
// request, either address and serial or, with exactly four bytes left, the serial alone. Serials
// are compared by their low 32 bits, as many as the request carries.
bool Service::IsDALVSetAddrReply(const acs::osdp::codec::Packet* p, int addr, uint64_t serial) {
  if (p == nullptr || p->code != acs::osdp::codec::kReplyMfgrep || p->data.size() < 5 ||
      !VendorIs(p->data) || p->data[3] != kDalvSetAddr) {
    return false;
  }
  const acs::osdp::codec::Bytes& d = p->data;
  if (d[4] == 1 && d.size() > 5) return d[5] == 0;
  const size_t rest = d.size() - 5;
  if (rest >= 5) return d[5] == addr && U32(d, 6) == static_cast<uint32_t>(serial);
  if (rest == 4) return U32(d, 5) == static_cast<uint32_t>(serial);
  return false;
}

// One broadcast can bring many answers, so the read runs to the end of the window instead of
// stopping at the first: with the defaults 1000 + 125 = 1125 ms. Repeated serials are kept once.
Result<std::vector<Service::DalvReply>> Service::ScanDALV(nanoseconds window) {
  session_->RawFlush();
  acs::osdp::codec::Bytes req = acs::osdp::codec::BuildVendorRequest(kDalvVendor, kDalvScan, {});
  if (Status st = session_->RawWrite(acs::osdp::codec::BuildPacket(acs::osdp::codec::kAddrBroadcast,
                                                                   acs::osdp::codec::kCmdMfg, req));
      !st.ok())
    return st;
  if (window.count() < 1) window = cfg_.collect_window;
  const auto until = Clock::now() + window + std::max(nanoseconds(0), cfg_.late_reply_grace);
  std::vector<DalvReply> out;
  Result<bool> read = ReadPackets(until, 2048, [&](acs::osdp::codec::Packet& p) {
    if (p.code != acs::osdp::codec::kReplyMfgrep) return false;
    auto rep = ParseDALVReply(p.data);
    if (!rep) {
      ACS_LOGF("discovery/dalv: recv vendor reply parse failed addr=%d payload=%s", p.addr & 0x7F,
               SpacedHex(p.data).c_str());
    } else if (std::none_of(out.begin(), out.end(),
                            [&](const DalvReply& o) { return o.serial == rep->serial; })) {
      out.push_back(*rep);
    }
    return false;  // every reply of the window
  });
  if (!read.ok()) return read.status();
  return out;
}

ScanResult Service::RunDALVScan() {
  return WithScanSession(
      [this](const std::vector<int>& bauds, ScanResult& out) { DalvScanAtBauds(bauds, out); });
}

// At each speed: collect readers, plan their addresses, then assign, identify and bring them to
// the line's speed one by one. `handled` spans the speeds, so a serial seen at one speed is not
// planned again at the next.
void Service::DalvScanAtBauds(const std::vector<int>& bauds, ScanResult& out) {
  const int baud_total = static_cast<int>(bauds.size());
  std::set<uint64_t> handled;
  auto cancelled = [&] { out.status = CancelledError(kCancelledText); };
  for (int bi = 0; bi < baud_total; ++bi) {
    const int baud = bauds[bi];
    if (Cancelled()) return cancelled();
    if (!ProbeAt(baud, baud_total, &out.status)) {
      if (!out.status.ok()) return;
      continue;
    }
    std::vector<DalvReply> list;
    // The second window gives readers missed in the first another chance; the two lists are merged
    // by serial.
    for (int w = 1; w <= 2; ++w) {
      Progress p;
      p.mode = "dalv";
      p.phase = "scan";
      p.baudrate = baud;
      p.found = static_cast<int>(out.devices.size());
      p.baud_index = bi + 1;
      p.baud_total = baud_total;
      p.message = Sprintf("SSB: baud %d/%d, окно %d/%d (3с)", bi + 1, baud_total, w, 2);
      Report(p);
      auto replies = ScanDALV(cfg_.collect_window);
      if (!replies.ok()) {
        out.status = replies.status();
        return;
      }
      for (const DalvReply& r : *replies) {
        if (!r.serial || handled.count(*r.serial)) continue;
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const DalvReply& o) { return o.serial == r.serial; });
        if (same == list.end()) {
          list.push_back(r);
        } else if (!same->has_addr && r.has_addr) {
          same->addr = r.addr;
          same->has_addr = true;
        }
      }
    }
    // Marked before the assignments, so a reader whose assignment fails is not tried again at a
    // later speed either.
    for (const DalvReply& r : list) handled.insert(*r.serial);
    auto plan = PlanDALVCandidates(list, cfg_.known_addrs, cfg_.known_serials,
                                   cfg_.known_serial_addrs, cfg_.assign_start);
    const int total = static_cast<int>(plan.size());
    for (int i = 0; i < total; ++i) {
      const DalvAssignment& a = plan[i];
      if (Cancelled()) return cancelled();
      Progress p;
      p.mode = "dalv";
      p.phase = "assign";
      p.baudrate = baud;
      p.addr = a.target_addr;
      p.checked = i + 1;
      p.found = static_cast<int>(out.devices.size());
      p.total = total;
      p.baud_index = bi + 1;
      p.baud_total = baud_total;
      p.message = Sprintf("serial=%llu -> addr=%d",
                          static_cast<unsigned long long>(*a.reply.serial), a.target_addr);
      Report(p);
      // A reader already at its planned address skips the command and goes straight to
      // identification.
      if (!a.reply.has_addr || a.reply.addr != a.target_addr) {
        const uint32_t sn = static_cast<uint32_t>(*a.reply.serial);
        // The command goes to the broadcast address and the serial selects the reader, low byte
        // first: address 5 with serial 0x12345678 is sent as 05 78 56 34 12.
        acs::osdp::codec::Bytes payload{static_cast<uint8_t>(a.target_addr), uint8_t(sn),
                                        uint8_t(sn >> 8), uint8_t(sn >> 16), uint8_t(sn >> 24)};
        Exchange ex =
            ExchangeSingle(acs::osdp::codec::kAddrBroadcast, acs::osdp::codec::kCmdMfg,
                           acs::osdp::codec::BuildVendorRequest(kDalvVendor, kDalvSetAddr, payload),
                           cfg_.response_timeout, IsSetAddrAnswer);
        if (!ex.status.ok()) {
          ACS_LOGF("discovery/dalv: vendor setaddr failed baud=%d serial=%llu new_addr=%d err=%s",
                   baud, static_cast<unsigned long long>(*a.reply.serial), a.target_addr,
                   ex.status.message().c_str());
          Gap();
          // The reader is not listed and its planned address is not recorded as known.
          continue;
        }
        if (!IsDALVSetAddrReply(&*ex.reply, a.target_addr, *a.reply.serial)) {
          ACS_LOGF(
              "discovery/dalv: vendor setaddr negative/unexpected reply baud=%d serial=%llu "
              "new_addr=%d reply_code=%s",
              baud, static_cast<unsigned long long>(*a.reply.serial), a.target_addr,
              acs::osdp::codec::PacketCodeName(&*ex.reply).c_str());
          Gap();
          continue;
        }
        Gap();
      }
      DetectedDevice d{a.target_addr, baud, "dalv", a.reply.serial, std::nullopt};
      // At the line's speed the reader must answer at its address to be listed. At another speed a
      // missing identity is tolerated, because the confirmed speed change that follows proves the
      // reader is there.
      if (baud == cfg_.current_baud) {
        if (!IdentifyDetected(d, Wire(a.target_addr))) continue;
      } else {
        IdentifyDetected(d, Wire(a.target_addr));
        if (!ConfigureDetectedDeviceToCurrentBaud(d)) continue;
      }
      out.devices.push_back(d);
      // Changes the configuration copy of this Service, so the plan for the next speed, and later
      // runs on the same object, treat the address as taken.
      cfg_.known_addrs[a.target_addr] = true;
      Progress dp = p;
      dp.phase = "detected";
      dp.message.clear();
      dp.found = static_cast<int>(out.devices.size());
      dp.device = d;
      Report(dp);
      Gap();
    }
  }
}

}  // namespace acs::osdpsvc::discovery
