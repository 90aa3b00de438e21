// The bus addresses of OSDP devices, one range for every road that names one: device records,
// bus scans, detected devices, address changes, reader rules and the device simulator. A device
// has an address 0..126; 127 is the broadcast address only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acs::osdpaddr {

inline constexpr int64_t kMin = 0;
inline constexpr int64_t kMax = 126;
inline constexpr int64_t kBroadcast = 127;

// Whether a device may have the address `addr`.
constexpr bool Valid(int64_t addr) { return addr >= kMin && addr <= kMax; }

// "<what> must be between 0 and 126": the one text of an address out of range.
std::string RangeError(std::string_view what);

}  // namespace acs::osdpaddr
