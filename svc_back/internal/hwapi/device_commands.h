// The device command channel: trace ids, validation and publication of device commands, and the
// wait for a command's result. Results arrive through the MQTT bridge, which hands each to the
// waiter registered under its trace id (Server::ResolveCmdResult).
//
// Thread-safe: the functions keep no state; the waiter registry is the Server's own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/status/status.h"
#include "common/sync/cancel.h"

namespace acs::hwapi {

// One device command: the component it addresses, the command type and its parameters (an object,
// or null for none), the controller whose field service runs it (empty: the server's own) and the
// trace id of its result (may be empty).
struct DeviceCmd {
  std::string component_type;
  int64_t component_dev_no = 0;
  std::string cmd_type;
  json::Json params;
  std::string controller_serial;
  std::string trace_id;
};

// prefix + "-" + 16 lower-case hexadecimal digits from the system's cryptographic random source
// (the digits alone for an empty prefix). A failing random source is an error: an id that is not
// unique could hand one request's result to another.
Result<std::string> NewTraceID(std::string_view prefix);

// Ids that callers choose (trace ids, request ids) are 1 to 64 characters of [A-Za-z0-9._-], so
// they cannot add topic levels or wildcards.
bool ValidCallerID(std::string_view id);

// Whether the pair (both trimmed) is one of the commands the device command channel carries.
bool AllowedDeviceCommand(std::string_view component_type, std::string_view cmd_type);
// The commands an operator may send through the generic command route: outputs, buzzers and LEDs.
// Address change, key clear, factory reset and firmware have their own routes and checks.
bool OperatorDeviceCommand(std::string_view component_type, std::string_view cmd_type);

// How long an operation waits for its command's result.
inline constexpr std::chrono::seconds kCmdResultWait{12};

}  // namespace acs::hwapi
