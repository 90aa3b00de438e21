// Line types and the adapter identity kept in a line's props ("lineType", "lineAdapter",
// "lineAdapterSerial", "lineAdapterMac", "lineAdapterModel"). Pure functions, no store access.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status/status.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

inline constexpr const char* kErrLineTypeRequired = "lineType is required";
inline constexpr const char* kErrGatewayOnlySharedPort =
    "shared port is allowed only for lineType GATEWAY";
inline constexpr const char* kErrInvalidBaudrate = "baudrate must be > 0";
// A line's port: a device path or tcp://host:port, never longer than a path may be.
inline constexpr size_t kMaxLinePortBytes = 255;
inline constexpr const char* kErrInvalidLineAdapter = "lineAdapter must be empty or usr-dr134";
inline constexpr const char* kErrLineAdapterRequiresTCP =
    "lineAdapter is supported only for lineType TCP";

// One of "TCP", "USB", "SSB_IP", "GATEWAY" (trimmed, upper-cased) or "".
std::string NormalizeLineType(std::string_view s);
std::string LineTypeFromProps(const Json& props);
// "usr-dr134" or "".
std::string NormalizeLineAdapter(std::string_view s);
std::string NormalizeLineAdapterMac(std::string_view s);
// The trimmed value when props[key] is a string, else "".
std::string StringProp(const Json& props, const char* key);

void ApplyLineAdapterIdentityFromProps(LineDTO& line);
void ApplyLineCapabilities(LineDTO& line);

struct ClearFlags {
  bool adapter = false, serial = false, mac = false, model = false;
};
// Normalises the identity fields and writes them into a copy of the props (replacing line.props).
Status NormalizeLineAdapterIdentityForStore(LineDTO& line, ClearFlags clear);

struct ResolvedLineType {
  std::string type;
  Json props;
};
Result<ResolvedLineType> ResolveLineTypeForStore(std::string_view explicit_type, const Json& props,
                                                 std::string_view port, bool shared);

// Errors of line validation answer 400 at the routes.
bool IsLineRequestError(const Status& s);

}  // namespace acs::hwapi
