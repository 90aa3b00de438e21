// The length bounds of the texts inside a JSON value, checked in one walk: the check of a message
// or request body whose texts the field services or the journal will read.
#pragma once

#include <string>

#include "common/json/json_fwd.h"
#include "common/status/status.h"

namespace acs::json {

// kInvalidArgument "<where>: text of N bytes, at most M" for the first text of `value` (a string,
// or a string or member name anywhere inside an object or array) longer than its bound: a member
// "cardCode" by text::kMaxCardCodeBytes, every other text by text::kMaxTextBytes. `where` names
// `value` in the message; members and items add ".name" and "[i]" to it (an empty `where`: a
// request body, whose members are named as they stand).
Status CheckTextBounds(const Json& value, const std::string& where);

}  // namespace acs::json
