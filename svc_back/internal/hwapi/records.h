// Records of the hardware configuration store as the hardware API reads, stores and serves them,
// with their JSON forms. Optional JSON objects are held as a Json that is null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"

namespace acs::hwapi {

using json::Json;

struct ControllerDTO {
  std::string controller_serial;
  bool enabled = false;
  std::string role;
  std::optional<std::string> ip_or_dns;
  std::optional<std::string> fw_version;
  Json timezone_ntp;   // object or null
  Json backup_config;  // object or null
  Json props;          // object or null
  Json ToJson() const;
};

struct ControllerUpdateDTO {
  std::optional<bool> enabled;
  std::optional<std::string> role, ip_or_dns, fw_version;
  std::optional<Json> timezone_ntp, backup_config, props;
  bool empty() const {
    return !enabled && !role && !ip_or_dns && !fw_version && !timezone_ntp && !backup_config &&
           !props;
  }
};

struct LineDTO {
  std::string controller_serial;
  int64_t line_no = 0;
  std::string port;
  std::string line_type;
  std::string line_adapter;
  std::string line_adapter_serial;
  std::string line_adapter_mac;
  std::string line_adapter_model;
  bool supports_baudrate = false;
  int64_t baudrate = 0;
  bool enabled = false;
  std::string mode;
  int64_t read_timeout_ms = 0;
  Json props;  // object or null
  Json ToJson() const;
};

struct LineUpdateDTO {
  std::optional<std::string> port, line_type, line_adapter, line_adapter_serial, line_adapter_mac,
      line_adapter_model, mode;
  std::optional<int64_t> baudrate, read_timeout_ms;
  std::optional<bool> enabled;
  std::optional<Json> props;
};

struct DeviceDTO {
  int64_t device_id = 0;
  std::string controller_serial;
  int64_t line_no = 0;
  int64_t osdp_addr = 0;
  bool enabled = false;
  std::optional<int64_t> pid_vendor_code, pid_model, pid_version, serial_number, fw_version;
  std::optional<std::string> vendor_name, model_name;
  Json capabilities;  // object or null
  Json props;         // object or null
  std::string state;
  std::string StateOrDefault() const { return state.empty() ? "unknown" : state; }
  // The record with its secret key members masked (see RedactDeviceProps).
  Json ToJson() const;
  // The record as stored, keys included; only the OSDP slice and internal callers use it.
  Json ToJsonWithSecrets() const;
};

struct DeviceUpdateDTO {
  std::optional<int64_t> line_no, osdp_addr;
  std::optional<bool> enabled;
  std::optional<int64_t> pid_vendor_code, pid_model, pid_version, serial_number, fw_version;
  std::optional<Json> capabilities, props;
  std::optional<std::string> state;
};

struct DeviceComponentDTO {
  int64_t device_id = 0;
  std::string component_type;
  int64_t component_dev_no = 0;
  Json props;  // object or null
  Json ToJson() const;
};

struct DeviceComponentKeyDTO {
  std::string component_type;
  int64_t component_dev_no = 0;
  Json ToJson() const;
};

struct BindingDTO {
  int64_t device_id = 0;
  std::string component_type;
  int64_t component_dev_no = 0;
  int64_t access_object_id = 0;
  int64_t component_acc_obj_no = 0;
  bool allow_incomplete = false;
  Json ToJson() const;
};

struct AccessObjectDTO {
  int64_t access_object_id = 0;
  std::string controller_serial;
  std::string type;
  std::string name;
  std::string uao;
  bool enabled = false;
  std::string status;
  std::optional<std::string> direction_mode;
  std::string identification_mode;
  bool deny_under_duress = false;
  Json props;  // object or null
  Json ToJson() const;
};

struct VendorModelDTO {
  int64_t vendor_code = 0;
  int64_t model = 0;
  std::string model_name;
  Json ToJson() const;
};

struct VendorDTO {
  int64_t vendor_code = 0;
  std::string vendor_name;
  std::vector<VendorModelDTO> models;
  Json ToJson() const;
};

// A vendor of the configuration file's VENDORS section.
struct VendorSeed {
  int64_t vendor_code = 0;
  std::string vendor_name;
  struct Model {
    int64_t model = 0;
    std::string model_name;
  };
  std::vector<Model> models;
};

// Helpers shared by the store files.
// A JSON column read leniently: null, empty, invalid or non-object text gives null.
Json ParseObjectColumn(const std::optional<std::string>& text);
// Compact JSON text with object keys sorted, as the store writes JSON columns.
std::string EncodeColumn(const Json& value);
// An empty JSON object with room for `members` members, so that filling it does not move the
// members built so far again and again (each move copies the keys).
Json ObjectWithRoom(size_t members);
// A list of records as JSON: null when empty (the lists the API serves as null).
template <typename T>
Json ListOrEmpty(const std::vector<T>& items) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(item.ToJson());
  return out;
}
template <typename T>
Json ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return Json(nullptr);
  return ListOrEmpty(items);
}
// Masks the key members of device props: secureChannel.confirmedScbk/pendingScbk, the top-level
// encryptionKey and dalvJuv.readerProfile.rules[].storage.keyHex. A non-empty key is replaced by
// kRedactedSecret so that a reader sees that a key is set; an empty one stays empty.
inline constexpr const char* kRedactedSecret = "********";
Json RedactDeviceProps(const Json& props);
// Removes those key members entirely (journal copies).
Json StripDeviceSecrets(const Json& props);

}  // namespace acs::hwapi
