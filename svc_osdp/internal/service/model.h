// The records the OSDP service keeps of its back end's configuration slice (lines, devices,
// device components, bindings), the instance selection (the lines and devices one process
// serves), their JSON forms, and the selection rules: from the slice, from the seed lines of the
// configuration file, and the seeding of missing lines into the back end.
//
// All values are plain copies; the functions are pure unless they say otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/status/status.h"
#include "svc_osdp/internal/service/config.h"

namespace acs::osdpsvc::service {

using json::Json;

struct DevicePassport {
  std::optional<int64_t> vendor_code, model, version, serial_number, fw_version;
  bool Any() const { return vendor_code || model || version || serial_number || fw_version; }
  Json ToJson() const;  // members that are set, sorted
};

struct DeviceDTO {
  int64_t device_id = 0;
  int64_t line_no = 0;
  int64_t osdp_addr = 0;
  bool enabled = false;
  std::optional<DevicePassport> passport;
  Json capabilities = Json::object();  // always an object
  Json props = Json::object();         // always an object
};

struct BindingDTO {
  int64_t device_id = 0;
  std::string component_type;
  int64_t component_dev_no = 0;
  int64_t access_object_id = 0;
  int64_t component_acc_obj_no = 0;
};

struct LineDTO {
  std::string controller_serial;
  int64_t line_no = 0;
  std::string port;
  std::string line_type;
  std::string line_adapter;
  int64_t baudrate = 0;
  bool enabled = false;
  std::string mode;
  int64_t read_timeout_ms = 0;
  Json props = Json::object();
};

struct OsdpConfigSlice {
  std::string controller_serial;
  std::vector<LineDTO> lines;
  std::vector<DeviceDTO> devices;
  std::vector<BindingDTO> bindings;
};

// Decodes the slice document (members the service does not know are ignored).
Result<OsdpConfigSlice> DecodeOsdpConfigSlice(const Json& doc);
Result<DeviceDTO> DecodeDevice(const Json& j);

// "%d|%s|%d": device id, component type, component number.
std::string BindingKey(int64_t device_id, const std::string& component_type, int64_t component_no);

struct Selection {
  LineDTO line_a;
  std::optional<LineDTO> line_b;
  std::vector<DeviceDTO> devices;
  std::vector<DeviceDTO> configured;
  std::vector<BindingDTO> bindings;
  std::string serial_port;
  int64_t read_timeout_ms = 40;
  bool paired = false;
  bool reserved = false;

  int64_t LineBNo() const { return line_b ? line_b->line_no : 0; }
};

// The highest address a configured device may have; 127 is the broadcast address.
inline constexpr int64_t kMaxDeviceAddr = osdpaddr::kMax;

Result<Selection> SelectInstanceConfig(const OsdpConfigSlice* slice, const std::string& serial,
                                       int64_t line_a);
Result<Selection> SelectInstanceConfigFromSeed(const std::vector<SeedLine>& seeds,
                                               const std::string& serial, int64_t line_a);
// The seed lines this process owns: line A and, for a GATEWAY line A with a port, the partner the
// seed selection pairs it with.
std::vector<SeedLine> SeedLinesForInstance(const std::vector<SeedLine>& seeds, int64_t line_a);

struct SeedLinesResult {
  std::vector<int64_t> created;
  std::vector<int64_t> skipped;
  std::map<int64_t, std::string> failed;
  Json ToJson() const;
};
// Empty when no line failed, else "seed lines failed: N: reason; ...".
Status ValidateRequiredSeedResult(const SeedLinesResult* r);

// The line's adapter trimmed and lower-cased: "usr-dr134" for "usr-dr134" and "usr_dr134", else "".
std::string NormalizeLineAdapter(std::string_view s);
// False exactly for a TCP line without the usr-dr134 adapter.
bool LineSupportsBaudrate(const LineDTO& l);

}  // namespace acs::osdpsvc::service
