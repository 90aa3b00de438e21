// The bus addresses of OSDP devices. A device record, a detected device, a reader rule and the
// device simulator take 0..126; 127 is the broadcast address only and refused everywhere. Two
// roads are narrower on purpose: a bus scan probes and assigns 0..125, and an address change
// moves a device to 0..63 only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace acs::osdpaddr {

inline constexpr int64_t kMin = 0;
inline constexpr int64_t kMax = 126;
inline constexpr int64_t kBroadcast = 127;
inline constexpr int64_t kScanMax = 125;
inline constexpr int64_t kChangeMax = 63;

// Whether a device may have the address `addr`.
constexpr bool Valid(int64_t addr) { return addr >= kMin && addr <= kMax; }
// Whether a bus scan may probe or assign `addr`.
constexpr bool ValidScan(int64_t addr) { return addr >= kMin && addr <= kScanMax; }
// Whether an address change may move a device to `addr`.
constexpr bool ValidChange(int64_t addr) { return addr >= kMin && addr <= kChangeMax; }

// "<what> must be between 0 and <max>": the one text of an address out of range.
std::string RangeError(std::string_view what, int64_t max = kMax);

}  // namespace acs::osdpaddr
