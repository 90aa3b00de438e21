// The command side of the service's MQTT face: the device commands of every device of the
// controller (acted on only for devices in this process's table), the instance commands of this
// process and its lines, the data-change notices that request a reload, and the runtime patch of
// a device's line and address. Handlers run on the MQTT delivery tasks, concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json/json_fwd.h"
#include "common/mqtt/mqtt.h"
#include "svc_osdp/internal/service/maintenance.h"
#include "svc_osdp/internal/service/state.h"

namespace acs::osdpsvc::service {

// 100 ms units of a duration in milliseconds, rounded up; 0 for m <= 0.
int64_t OsdpUnits(int64_t ms);
// (supported, known) of a timed function from the device's capabilities.
std::pair<bool, bool> OutputTimedSupportedFromCaps(const json::Json& caps);
std::pair<bool, bool> BuzzerTimedSupportedFromCaps(const json::Json& caps);
std::pair<bool, bool> LEDTimedSupportedFromCaps(const json::Json& caps);

class CommandHandlers {
 public:
  // `reload` requests a configuration reload with a reason; `set_logging` applies the
  // "set_logging" parameters and answers the resulting level name, MQTT and file flags.
  CommandHandlers(RuntimeState& rt, std::function<void(const std::string&)> reload,
                  std::function<Result<json::Json>(const json::Json& params)> set_logging);

  void HandleDeviceCommand(const std::string& topic, const std::string& payload);
  void HandleInstanceCommand(const std::string& topic, const std::string& payload);
  void HandleDataChange(const std::string& topic);
  void HandleRuntimePatch(const std::string& topic, const std::string& payload);

  // Cancels the running line-maintenance jobs and waits for them (they restore the line first).
  void StopMaintenance() { maintenance_.Stop(); }
  // Starts the checks of devices whose address change has no known outcome (LineMaintenance).
  void CheckMarkedAddresses() { maintenance_.CheckMarkedAddresses(); }

  // Makes every subscription (failures logged, the registry retries them on reconnect).
  void Subscribe(const std::shared_ptr<mqtt::Client>& client);

 private:
  void SetOutput(const DeviceDTO& d, int64_t output_no, const json::Json& params);
  void Beep(const DeviceDTO& d, const json::Json& params);
  void Blink(const DeviceDTO& d, const json::Json& params);
  void AnswerNotBuilt(const DeviceDTO& d, const std::string& cmd_type, const std::string& trace_id);

  RuntimeState& rt_;
  std::function<void(const std::string&)> reload_;
  std::function<Result<json::Json>(const json::Json&)> set_logging_;
  LineMaintenance maintenance_;
};

}  // namespace acs::osdpsvc::service
