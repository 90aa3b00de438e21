// DeviceTables: the selection in force and the device and binding tables built from it, with the
// devices that are not run (and why) and the count of changes made here to the selection in
// force (a device's secure block, its line and address).
//
// Threads: any. mu_ (shared) guards everything here; it is taken after the line operations' lock
// and never held while calling out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/model.h"

namespace acs::osdpsvc::service {

class DeviceTables {
 public:
  struct Patched {
    DeviceDTO before, after;
  };

  DeviceTables() = default;
  DeviceTables(const DeviceTables&) = delete;
  DeviceTables& operator=(const DeviceTables&) = delete;

  Selection CurrentSelection() const;
  int64_t LineB() const;
  uint64_t LocalChanges() const;
  // Installs the selection with fresh tables, unless `unchanged_since` is set and the selection in
  // force changed here since LocalChanges() read it; the devices installed, none when refused.
  // What the devices reported of themselves (capabilities, identity) stays known across a reload
  // whose slice does not carry it yet.
  std::optional<std::map<int64_t, DeviceDTO>> Install(Selection sel,
                                                      std::optional<uint64_t> unchanged_since);
  void SetRefused(std::map<int64_t, std::string> refused);
  int64_t ToWireAddr(int64_t line, int64_t addr) const;
  std::optional<DeviceDTO> Device(int64_t id) const;
  std::optional<BindingDTO> Binding(int64_t id, const std::string& type, int64_t no) const;
  std::vector<DeviceDTO> Devices() const;  // ascending id
  std::vector<int64_t> DeviceIdsOnLine(int64_t line) const;
  void UpdatePassport(int64_t id, const DevicePassport& p);
  void UpdateCapabilities(int64_t id, const json::Json& caps);
  std::optional<Patched> Patch(int64_t id, int64_t line, int64_t addr);
  bool OwnsLineNo(int64_t line_a, int64_t line) const;
  std::string LineMode(int64_t line) const;
  void LocalUpdateProps(int64_t id, const json::Json& props);
  bool HasPollTargets() const;
  Result<int64_t> RuntimeTargetBaud(int64_t line) const;

 private:
  mutable SharedMutex mu_;
  Selection sel_ GUARDED_BY(mu_);
  int64_t line_b_ GUARDED_BY(mu_) = 0;
  std::map<int64_t, DeviceDTO> dev_by_id_ GUARDED_BY(mu_);
  std::map<std::string, BindingDTO> bindings_ GUARDED_BY(mu_);
  std::map<int64_t, std::string> refused_ GUARDED_BY(mu_);  // devices not run, and why
  uint64_t local_changes_ GUARDED_BY(mu_) = 0;
};

}  // namespace acs::osdpsvc::service
