// Base64 (RFC 4648) in the three forms the system stores and sends: standard with padding (key
// files, data URLs, the broker's password file), standard without padding (password hashes and PIN
// verifiers) and URL-safe without padding (tokens). Decoding is strict: white space, padding where
// the form has none, a misplaced "=", other characters and non-zero unused trailing bits all fail,
// so each byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::text {

std::string Base64Encode(std::string_view bytes);
std::string Base64RawStdEncode(std::string_view bytes);
std::string Base64RawURLEncode(std::string_view bytes);

// kInvalidArgument "illegal base64 data at input byte N" (N the first offending byte).
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64RawStdDecode(std::string_view text);

}  // namespace acs::text
