// Bus discovery: finds OSDP peripheral devices on one line without the control panel's help.
// While a scan runs it owns the port through a raw session (polling pauses), writes frames it
// builds itself, cuts the replies out of the byte stream and switches the port's speed.
//
// The free scan sends a POLL to every address of a range at each probe speed; each answering
// address is a device. A device that is not configured and answers at an address already taken
// (by a configured device or by one found earlier in the scan) is moved to the lowest free address
// with COMSET; an unknown device found at another speed than the line's is moved to the line's
// speed; a configured device found at its own address is never moved, only reported where it was
// found. Each device is then asked for its identification.
//
// The vendor scan finds the readers of the family with vendor code 0xA14C0D by their serial
// numbers: a broadcast scan request makes every such reader answer with its address and serial
// number; each gets a planned address (a configured reader its registered one, an unknown reader
// its own when it is free and unclaimed, else the lowest free one from the assign start), set by
// serial number, then it is identified and moved to the line's speed.
//
// A Service is used by one task for one scan; IsCancelled may be raised by any task. The session
// is always put back to the line's speed and closed on the way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/osdpaddr/osdpaddr.h"
#include "common/status/status.h"
#include "osdp/codec/codec.h"

namespace acs::osdpsvc::osdp {
class Controller;
class ControllerSession;
}  // namespace acs::osdpsvc::osdp

namespace acs::osdpsvc::discovery {

// The highest address a bus scan probes or assigns (device records go to 126; 127 is the
// broadcast address only).
inline constexpr int kMaxBusAddr = static_cast<int>(osdpaddr::kScanMax);

inline constexpr const char* kCancelledText = "discovery cancelled";
inline constexpr const char* kTimeoutText = "discovery timeout";
// True for the error a cancelled scan ends with.
bool IsCancelled(const Status& s);

// Raw access to the line while the control panel is paused.
class Session {
 public:
  virtual ~Session() = default;
  virtual Status Close() = 0;
  virtual void RawFlush() = 0;
  // Bytes waiting now; 0 when none (never blocks).
  virtual int RawRead(std::span<uint8_t> buf) = 0;
  virtual Status RawWrite(std::span<const uint8_t> data) = 0;
  virtual Status SetBaudrate(int baud) = 0;
  // Waits for the transport to be ready, for transports that can tell.
  virtual Status WaitTransportReady(std::chrono::nanoseconds /*timeout*/) { return Status(); }
};

class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual Result<std::unique_ptr<Session>> BeginSession() = 0;
};

// Raw sessions of the line layer's controller.
class ControllerSessionProvider final : public SessionProvider {
 public:
  explicit ControllerSessionProvider(osdpsvc::osdp::Controller* c) : c_(c) {}
  Result<std::unique_ptr<Session>> BeginSession() override;

 private:
  osdpsvc::osdp::Controller* c_;
};

struct PDID {
  uint32_t vendor_code = 0;
  int model = 0;
  int version = 0;
  uint32_t serial_number = 0;
  uint32_t firmware_version = 0;  // major << 16 | minor << 8 | build
};

struct DetectedDevice {
  int osdp_addr = 0;
  int baudrate = 0;
  std::string discovery_via;  // "poll" or "dalv"
  std::optional<uint64_t> serial_number;
  std::optional<PDID> pdid;
};

struct Progress {
  std::string mode;   // "free_scan" or "dalv"
  std::string phase;  // "baud", "scan", "detected"
  int baudrate = 0, addr = 0, checked = 0, found = 0, total = 0;
  std::string message;
  std::optional<DetectedDevice> device;
  int baud_index = 0, baud_total = 0;
};

struct RunConfig {
  int64_t line_no = 0;
  int current_baud = 0;
  std::vector<int> probe_baudrates;
  int addr_start = 0, addr_end = kMaxBusAddr;
  int assign_start = 2;
  std::map<int, bool> known_addrs;
  std::map<uint64_t, bool> known_serials;
  std::map<uint64_t, int> known_serial_addrs;
  // Zero or less: the defaults (200 ms, 125 ms, 50 ms, 150 ms, 200 ms, 3 s, 1 s).
  std::chrono::nanoseconds response_timeout{0}, late_reply_grace{0}, inter_packet_gap{0},
      baud_settle{0}, resume_quiet_gap{0}, resume_ready_wait{0}, collect_window{0};
  // Longest frame taken from the stream; a start byte with a longer length field is a false start.
  size_t max_frame_len = 0;
  std::function<int(int)> to_wire_addr;  // absent: identity
  std::function<bool()> is_cancelled;    // absent: never
  std::function<void(const Progress&)> on_progress;
};

// The devices detected, and the error that ended the scan (ok when it ran through).
struct ScanResult {
  std::vector<DetectedDevice> devices;
  Status status;
};

class Service {
 public:
  // Applies the defaults and clamps of RunConfig; the port is believed to run at current_baud.
  Service(SessionProvider* provider, RunConfig cfg);
  const RunConfig& config() const { return cfg_; }

  ScanResult RunFreeScan();
  ScanResult RunDALVScan();
  // Asks the devices at `addrs` (logical addresses, at the current speed) for their
  // identification: one entry per address that answered, with the identification when its reply
  // could be read. An error when the session could not be had or the scan was cancelled.
  Result<std::map<int, std::optional<PDID>>> Identify(const std::vector<int>& addrs);

  // A reader's answer to the vendor scan.
  struct DalvReply {
    int addr = 0;
    bool has_addr = false;
    std::optional<uint64_t> serial;
  };
  struct DalvAssignment {
    DalvReply reply;
    int target_addr = 0;
  };
  // The MFGREP data of a scan answer (vendor code first); none when unreadable.
  static std::optional<DalvReply> ParseDALVReply(const acs::osdp::codec::Bytes& data);
  static std::vector<DalvAssignment> PlanDALVCandidates(
      const std::vector<DalvReply>& replies, const std::map<int, bool>& known_addrs,
      const std::map<uint64_t, bool>& known_serials, const std::map<uint64_t, int>& serial_addrs,
      int assign_start);
  static bool IsDALVSetAddrReply(const acs::osdp::codec::Packet* p, int addr, uint64_t serial);

 private:
  struct Exchange {
    Status status;
    std::optional<acs::osdp::codec::Packet> reply;
  };
  // Whether a packet from the awaited address is the answer waited for (absent: any packet is);
  // one that is not is passed over.
  using Accept = std::function<bool(const acs::osdp::codec::Packet&)>;
  Exchange ExchangeSingle(int addr, uint8_t code, std::span<const uint8_t> data,
                          std::chrono::nanoseconds timeout, const Accept& accept = nullptr);
  Exchange WaitPacketForAddr(int addr, std::chrono::nanoseconds timeout,
                             const Accept& accept = nullptr);
  // Reads the line's packets until `deadline` and hands each to `take` until it takes one:
  // true then, false when the deadline passed first; a cancelled scan is the error.
  Result<bool> ReadPackets(std::chrono::steady_clock::time_point deadline, size_t reserve,
                           const std::function<bool(acs::osdp::codec::Packet&)>& take);
  Status SetBaud(int baud);
  void CloseSessionCleanly(int runtime_baud);
  // A scan: begins the session (closed cleanly on every exit, the line back at its own speed)
  // and runs `body` with the probe speeds (those above 0, each once, in order); without one
  // the scan ends at once. The result is `body`'s (or the session's error).
  ScanResult WithScanSession(
      const std::function<void(const std::vector<int>& bauds, ScanResult& out)>& body);
  // Sets the line to the probe speed `baud` and lets it settle: true to scan at it; false to
  // pass it over (it cannot be set, but it is the line's own speed and the only one) or, with
  // `*stop` set, to end the scan with that error.
  bool ProbeAt(int baud, int baud_total, Status* stop);
  // The two scans' work at their probe speeds, inside the session of WithScanSession.
  void FreeScanAtBauds(const std::vector<int>& bauds, ScanResult& out);
  void DalvScanAtBauds(const std::vector<int>& bauds, ScanResult& out);
  bool Cancelled() const { return cfg_.is_cancelled && cfg_.is_cancelled(); }
  void Report(Progress p) const;
  int Wire(int addr) const { return cfg_.to_wire_addr ? cfg_.to_wire_addr(addr) : addr; }
  void Gap() const;

  Result<std::vector<DalvReply>> ScanDALV(std::chrono::nanoseconds window);
  bool ReassignDetectedAddress(DetectedDevice& d, int new_addr);
  bool ConfigureDetectedDeviceToCurrentBaud(DetectedDevice& d);
  bool IdentifyDetected(DetectedDevice& d, int bus_addr);
  // Whether a device that answered at `addr`, a configured device's address, is that configured
  // device (its serial number matches, or cannot be told apart).
  bool IsConfiguredDeviceAt(const DetectedDevice& d, int addr) const;

  SessionProvider* provider_;
  RunConfig cfg_;
  std::unique_ptr<Session> session_;
  int active_baud_ = 0;
};

}  // namespace acs::osdpsvc::discovery
