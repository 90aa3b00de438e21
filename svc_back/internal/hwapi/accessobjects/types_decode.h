// What the type store needs of the definition decoder.
#pragma once

#include <string>

#include "svc_back/internal/hwapi/accessobjects/types.h"

namespace acs::hwapi::accessobjects::internal {

// Decodes a stored capabilities object; `where` names the definition in the error.
Status DecodeTypeCapabilities(const std::string& where, const Json& v, AoTypeCapabilities* c);

}  // namespace acs::hwapi::accessobjects::internal
