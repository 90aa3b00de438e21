// Sealing and opening with AES-256-GCM, random bytes, and the Base64 and hexadecimal forms the
// secret store and the backup files use. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/status/status.h"
#include "common/text/base64.h"

namespace acs::securitystore {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// `n` bytes from the cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// AES-256-GCM of `plain` under the 32-byte `key` with the 12-byte `nonce` and the additional
// authenticated data `aad` (may be empty): the ciphertext followed by the 16-byte tag.
Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plain,
                         std::string_view aad = {});

// The reverse of Seal. A wrong key, nonce or data fails with
// kDataLoss "cipher: message authentication failed".
Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad = {});

// Standard Base64 with padding (common/text/base64.h).
using text::Base64Decode;
using text::Base64Encode;

// Lower-case hexadecimal form.
std::string HexLower(std::string_view bytes);
// Upper-case hexadecimal form.
std::string HexUpper(std::string_view bytes);
// Decodes hexadecimal digits of either case; an odd count or another character fails.
Result<std::string> HexDecode(std::string_view text);

}  // namespace acs::securitystore
