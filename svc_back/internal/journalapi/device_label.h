#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acs::journalapi {

// How the journal and the pages name a device: by its number, which tells apart devices of one
// model (a reader and an I/O module both report model 1), with the catalogue's make after it
// when the vendor or model has a name: "устройство №5 (Acme R10)", "устройство №5".
inline std::string DeviceLabel(int64_t device_id, const std::optional<std::string>& vendor_name,
                               const std::optional<std::string>& model_name) {
  auto trim = [](const std::optional<std::string>& s) {
    std::string_view v = s ? std::string_view(*s) : std::string_view();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return std::string(v);
  };
  std::string make = trim(vendor_name);
  std::string model = trim(model_name);
  if (!make.empty() && !model.empty()) make += " ";
  make += model;
  std::string label = "устройство";
  if (device_id > 0) label += " №" + std::to_string(device_id);
  if (!make.empty()) label += " (" + make + ")";
  return label;
}

}  // namespace acs::journalapi
