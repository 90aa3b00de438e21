// Normalisation of device props: the "secureChannel" block and the DALV reader settings profile
// "dalvJuv". Pure functions; every refusal is kInvalidArgument with a message that begins with
// "invalid device props".
#pragma once

#include "common/status/status.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

inline constexpr const char* kErrInvalidDeviceProps = "invalid device props";

// The largest device props a record keeps, as written JSON.
inline constexpr size_t kMaxDevicePropsBytes = 64 << 10;

// Returns a new normalised props object (an object even for absent input); `props` is not changed.
Result<Json> NormalizeDeviceProps(const Json& props);
// Normalises one settings block as an operator sends it.
Result<Json> NormalizeDALVJUVSettingsAny(const Json& value);
// What of the normalised settings `normalised` (without the reader profile when the reader has
// none) an apply sends: the device-wide settings only when the operator's `raw` settings gave
// them (the reader writes them whole, so ones left out would be written all off), the reader
// profile only with its rules. Settings that give neither are refused: "settings name nothing to
// apply (...)".
Result<Json> DALVJUVSettingsToApply(const Json& raw, Json normalised);

// The operator's settings of an apply, before they are normalised: only the blocks
// "deviceSettings" and "readerProfile"; device-wide settings (written whole by the reader) name
// every flag: secureChannelOnly, seriesContacts, inputMapping.offIsInactive and
// inputMapping.offIsActive, and nothing else. A fault gives "unknown settings member %q",
// "unknown deviceSettings member %q" or "deviceSettings must name every flag it writes; missing:
// ...".
Status CheckDALVJUVSettingsWrite(const Json& raw);
// Completes and validates one reader rule at position `pos` of `count` rules: every member of the
// device form written, "transport" included.
Result<Json> NormalizeDALVJUVRule(const Json& rule, size_t pos, size_t count);
bool IsInvalidDeviceProps(const Status& s);

}  // namespace acs::hwapi
