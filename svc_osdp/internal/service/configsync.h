// The configuration sync: keeps the running service in step with the back end. Every trigger
// (start-up, poll, data change, reload command, runtime patch) leads to one reload on the reload
// task: fetch the slice, select, compare with the selection in force, and apply the difference
// the cheapest correct way (a full reconfiguration, or only baud, response time-out, enabling and
// disabling single devices). The new selection is installed only once it was applied. Retained
// device states of devices that left the configuration are cleared. A reload that would change
// the line while another line operation holds it waits for that operation to end.
//
// Threads: triggers come from any task and never wait (one pending token); one reload task does
// all reloads. An unexpected failure inside a reload is logged and the task goes on.
#pragma once

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/json/json_fwd.h"
#include "common/sync/cancel.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

using SliceFetcher =
    std::function<Result<OsdpConfigSlice>(const std::string& serial, int64_t line)>;

struct ReloadMetrics {
  std::atomic<uint64_t> triggered{0}, fetched{0}, selected{0}, applied{0}, failed{0};
};

bool SelectionNeedsReconfigure(const Selection* old_sel, const Selection& new_sel);
// (ids to enable, ids to disable), ascending.
std::pair<std::vector<int64_t>, std::vector<int64_t>> DiffDeviceEnabled(const Selection* old_sel,
                                                                        const Selection& new_sel);
int64_t RemovedDeviceCount(const Selection* old_sel, const Selection& new_sel);

// Lists the retained device states under "FEMO/state/<serial>/line/effective/<line>/dev/#" over a
// short-lived client of its own and clears those whose device is not in `desired`.
struct PurgeResult {
  int64_t retained = 0, deleted = 0;
};
Result<PurgeResult> PurgeRetainedEffectiveDeviceStates(const std::string& serial, int64_t line,
                                                       const std::string& mqtt_addr,
                                                       const fieldsvc::MqttLogin& login,
                                                       const std::set<int64_t>& desired);

class ConfigSync {
 public:
  ConfigSync(RuntimeState& rt, SliceFetcher fetch);
  ~ConfigSync();

  void StartLoop();
  void Stop();
  // `force`: reconfigure the controller even when the slice did not change (a device moved).
  void Trigger(const std::string& reason, bool force = false);
  const ReloadMetrics& metrics() const { return metrics_; }
  // Tests: the coalescing window (250 ms).
  void SetCoalesce(std::chrono::milliseconds w) { coalesce_ = w; }

 private:
  void Loop();
  void ReloadOnce(bool force);
  bool WaitToken(bool* force);

  RuntimeState& rt_;
  SliceFetcher fetch_;
  ReloadMetrics metrics_;
  std::chrono::milliseconds coalesce_{250};
  bool purged_once_ = false;  // reload task only

  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool pending_force_ GUARDED_BY(mu_) = false;
  CancelSource stop_;
  std::thread thread_;
};

}  // namespace acs::osdpsvc::service
