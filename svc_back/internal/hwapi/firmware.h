// The firmware store: device firmware images as files of one directory, each named
// VENDORHEX_model_deviceVersion_fwM.m.b.bin. Pure name functions here; the routes are the Server's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::hwapi {

struct FirmwareIdentity {
  int64_t vendor_code = 0;
  std::string vendor_code_hex;  // as written, without "0x", upper case
  int64_t model = 0;
  int64_t device_version = 0;
  int64_t fw_major = 0, fw_minor = 0, fw_build = 0;
  std::string FwVersion() const;      // "M.m.b"
  std::string CanonicalName() const;  // VENDORHEX_model_version_fwM.m.b.bin
  bool SameTriple(const FirmwareIdentity& o) const {
    return vendor_code == o.vendor_code && model == o.model && device_version == o.device_version;
  }
};

// The identity in a file name (trimmed first), or the first rule the name breaks.
Result<FirmwareIdentity> ParseFirmwareFilename(std::string_view name);
// The stricter rule of stored names: no control character and no white space inside.
Status CheckFirmwareNameCharacters(std::string_view name);

// What a "Range" request header asks of a body of `size` bytes. Only a single range of unit
// "bytes" is served: a header of another unit, with several ranges or that does not parse is
// ignored (kWhole, the whole body with 200), as HTTP lets a server do. kUnsatisfiable when the
// range starts at or beyond the end (or asks for an empty suffix); `last` is clamped to the end.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t first = 0, last = 0;  // kPart: the bytes first..last, both included
};
ByteRange ParseByteRange(std::string_view header, uint64_t size);

// The largest image the store takes.
inline constexpr uint64_t kMaxFirmwareBytes = 64ull << 20;

}  // namespace acs::hwapi
