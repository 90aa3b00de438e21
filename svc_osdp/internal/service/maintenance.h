// Line maintenance jobs of the service: bus discovery ("discover", "discover_cancel") and the
// baud repair of configured readers left at another speed ("fix_baud") and the move of a reader
// to another bus address ("change_address"), and the firmware write of one device
// ("firmware_write", "firmware_cancel"), and the vendor commands of the reader family with vendor
// code 0xA14C0D (key clear, factory reset, input/output map, reader settings), all answered with a
// command result. Each job
// runs on a task of its own as an exclusive line operation, reports itself through instance
// events and publishes what it finds. The command handlers only decode and start jobs.
//
// Threads: jobs run on their own tasks; Stop (also run by the destructor) cancels every running
// job and waits for it, so a job never outlives the runtime state or the controller it uses. A
// cancelled scan still puts the line back to its configured speed before it ends.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/discovery/scan.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

// Baud rates a discovery tries when the command names none, in this order.
const std::vector<int>& DefaultDiscoveryBaudrates();

struct DiscoverParams {
  int64_t line_no = 0;
  std::string mode;
  std::optional<int64_t> addr_start, addr_end, assign_start;
  std::vector<int> probe_baudrates;
  bool engage_now = false;
};
// A member of the wrong type is an error naming it.
Result<DiscoverParams> DecodeDiscoverParams(const json::Json& params);

// The detected-device record of the discovery messages.
json::Json DetectedDevicePayload(const discovery::DetectedDevice& d);

// How long a file transfer should take and may take: `size` bytes in fragments of `fragment` data
// bytes on a line at `baud`, the device and `others` devices beside it polled between fragments.
// The expected time counts the wire time of every fragment, its status reply and the polls, with
// a turnaround per exchange; the limit is twice that and a minute more.
struct FileTransferEstimate {
  std::chrono::milliseconds expected{0}, limit{0};
};
FileTransferEstimate EstimateFileTransfer(int64_t size, int fragment, int baud, int others);

class LineMaintenance {
 public:
  explicit LineMaintenance(RuntimeState& rt);
  ~LineMaintenance();
  LineMaintenance(const LineMaintenance&) = delete;
  LineMaintenance& operator=(const LineMaintenance&) = delete;

  // "discover" starts a scan task; "discover_cancel" stops the scan of the line.
  void HandleDiscoverCommand(const std::string& topic, const std::string& cmd_type,
                             const json::Json& params);
  // "fix_baud": starts the baud repair of the line's readers that are not online.
  void HandleFixBaudCommand(const json::Json& params);
  // "change_address" of a device of this process: moves it to `osdpAddr` on its line.
  void HandleChangeAddress(const DeviceDTO& d, const json::Json& params,
                           const std::string& trace_id);
  // "firmware_write": downloads, checks, transfers and activates an image on the device. At most
  // one write per device; the line keeps polling meanwhile.
  void HandleFirmwareWrite(const DeviceDTO& d, const json::Json& params,
                           const std::string& trace_id);
  // "firmware_cancel": stops the device's running write ("ok"), or answers "noop".
  void HandleFirmwareCancel(const DeviceDTO& d, const std::string& trace_id);
  // The follow-up of address changes whose outcome the back end never heard (a device record
  // marked "addressCheck"): for each, once its line is free, the device is asked for its
  // identification at its old and its new address; where it answers is reported to the back end
  // as a late result of the change (with "addressCheck"), and when it moved the line follows it.
  // A device that answers at neither is asked again at a later call.
  void CheckMarkedAddresses();
  // The vendor commands: "dalv_clear_key", "dalv_factory_reset", "dalv_io_map_read",
  // "dalv_io_map_write", "dalv_juv_read_settings", "dalv_juv_apply_settings"; false for others.
  bool HandleVendorCommand(const DeviceDTO& d, const std::string& cmd_type,
                           const json::Json& params, const std::string& trace_id);
  // Waits until the device's communication state is `want`; "timeout waiting for comm=%s".
  Status WaitForDeviceComm(const CancelToken& cancel, int64_t id, const std::string& want,
                           std::chrono::milliseconds timeout);
  // Waits for a COMSET reply from the device naming `addr` (and `baud` when `match_baud`) on a
  // waiter registered before the command went out; the waiter is removed on every way out.
  Status WaitForCOMSET(const CancelToken& cancel, int64_t id,
                       const std::shared_ptr<BoundedQueue<COMSETSignal>>& q, int addr, int baud,
                       bool match_baud, std::chrono::milliseconds timeout);
  // The run configuration of a scan from the line's configuration.
  Result<discovery::RunConfig> DiscoveryRunConfig(const DiscoverParams& p) const;
  // Cancels the running jobs and waits until they have ended.
  void Stop();

 private:
  void Spawn(std::function<void(const CancelToken&)> job);
  void Discover(const DiscoverParams& p, const CancelToken& stop);
  void DiscoverCancel(int64_t line);
  void ChangeAddress(int64_t device_id, int64_t line_no, int64_t new_addr,
                     const std::string& trace_id, const CancelToken& stop);
  struct FirmwareParams {
    // `fw_version`: the version the image carries ("M.m.b", from the firmware store's record).
    std::string name, sha256, fw_version;
    int64_t size = 0, file_id = 0, serial_number = 0, vendor_code = 0;
  };
  struct Flash {
    CancelSource cancel;
    int file_id = 0;
    std::atomic<bool> cancelled{false};
  };
  void FirmwareWrite(int64_t device_id, const FirmwareParams& p, const std::string& trace_id,
                     const CancelToken& stop);
  // The line a transfer runs on: its speed and how many other devices are polled beside it.
  struct TransferLine {
    int baud = 9600;
    int others = 0;
  };
  TransferLine TransferLineOf(int64_t device_id) const;
  // `identity`: the device as the write found it; another identity reported on the line ends
  // the wait.
  Status WaitFileTransfer(
      const CancelToken& cancel, osdpsvc::osdp::Controller* flasher, int64_t id, Flash& h,
      const TransferLine& line, const DevicePassport& identity,
      const std::function<void(int percent, const json::Json& extra)>& progress);
  // After the device restarted its link: its link is started afresh so that it identifies
  // itself, and the write goes on only with the same device (vendor, model, serial number).
  Status ConfirmSameDevice(const CancelToken& cancel, int64_t id, const DevicePassport& identity);
  bool ConfirmFileTransferCancelled(osdpsvc::osdp::Controller* flasher, int64_t id, int file_id);
  // The version the device reported after its restart that followed `since`, and the verdict.
  std::pair<std::string, std::string> VerifyPostFlashFirmware(
      const CancelToken& cancel, osdpsvc::osdp::Controller* flasher, int64_t id,
      const std::string& previous, const std::string& expected, TimePoint since);
  // Writes the rules (a JSON list) into the Juv reader's profile cells with their card keys
  // from the secret store; every check and key comes before the first cell command.
  Status WriteJuvReaderProfile(const CancelToken& cancel, int64_t device_id,
                               const json::Json& rules,
                               BoundedQueue<osdpsvc::osdp::MfgReplyEvent>& replies);
  void VendorCommand(int64_t device_id, const std::string& cmd_type, const json::Json& params,
                     const std::string& trace_id, const CancelToken& stop);
  void FixBaud(int64_t line, const std::vector<int>& probes, const CancelToken& stop);
  // Who answers at `addrs` (logical addresses of the line) in a raw session of the line; the
  // caller holds the line's operation.
  Result<std::map<int, std::optional<discovery::PDID>>> IdentifyOnLine(
      osdpsvc::osdp::Controller* raw, int64_t line_no, const std::vector<int>& addrs,
      const CancelToken& op_token, const CancelToken& stop);
  void CheckAddress(int64_t device_id, int64_t old_addr, int64_t new_addr,
                    const std::string& trace_id, const CancelToken& stop);
  // Publishes what the tables, the device and its line show after a move of the device.
  void PublishMoved(const RuntimeState::Patched& patched);
  void PublishDevDetected(const DiscoverParams& p, const json::Json& device);

  RuntimeState& rt_;
  CancelSource stop_;
  Mutex mu_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  Mutex fw_mu_;
  std::map<int64_t, std::shared_ptr<Flash>> fw_active_ GUARDED_BY(fw_mu_);
  // Address checks by trace id of their mark: running now, or reported.
  Mutex check_mu_;
  std::set<std::string> checks_running_ GUARDED_BY(check_mu_), checks_done_ GUARDED_BY(check_mu_);
};

}  // namespace acs::osdpsvc::service
