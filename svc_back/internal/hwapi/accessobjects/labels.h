// Display labels of the access-object model (type names, component roles, sides, reader
// directions, param names and option titles), as the operator-facing rule messages use them.
// The rows are fixed; param and option rows come from the built-in type definitions. Thread-safe
// (built once on first use).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acs::hwapi::accessobjects {

// Label of a field path ("ao.param.doorHeldMaxSec", "ao.param.localUnlockTimeSec.door").
std::optional<std::string> FieldLabel(std::string_view path);
// Label of a value within a group ("accessObject.side.vehicle", "in").
std::optional<std::string> ValueLabel(std::string_view group, std::string_view value);

}  // namespace acs::hwapi::accessobjects
