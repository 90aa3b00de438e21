// Operator passwords: the stored form, Argon2id hashing and checking, and the password policy.
//
// Stored form: `hash` is standard Base64 without padding of 48 bytes (16-byte salt, then the
// 32-byte Argon2id key, version 0x13) and `kdf` is the descriptor of the cost it was hashed at
// (common/kdf): "argon2id$v=1$m=65536,t=3,p=2" at the default cost (3 passes, 64 MiB, 2 lanes).
// A new hash takes the cost its caller passes (the back end's setting); a check always takes the
// cost of the stored descriptor, whatever the setting is now.
//
// Hashing and checking derive under the process-wide bound of kdf::DeriveBoundedArgon2idKey.
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/digest/digest.h"
#include "common/kdf/kdf.h"
#include "common/status/status.h"

namespace acs::operatorapi {

struct PasswordHash {
  std::string hash;  // Base64 of salt + key
  std::string kdf;   // kdf::Argon2Descriptor of the cost
};

// Hashes `password` (its bytes as given) with a fresh random salt at the cost `params`. Fails
// (kInternal) only when the random source or the key derivation fails.
Result<PasswordHash> HashPassword(std::string_view password, const kdf::Argon2Params& params);

// Whether `password` matches the stored hash and descriptor, derived at the descriptor's cost
// (kdf::Argon2ParamsOf). A descriptor of another scheme, a hash that is not unpadded standard
// Base64 of exactly 48 bytes, or a derivation failure gives false. The key comparison is
// constant-time.
bool VerifyPassword(std::string_view password, std::string_view hash, std::string_view descriptor);

// Password policies of the security settings.
inline constexpr std::string_view kPolicyNone = "none";
inline constexpr std::string_view kPolicyStandard = "standard";
inline constexpr std::string_view kPolicyStrict = "strict";

// Checks a new password against a policy (lengths in Unicode characters). Errors are
// kInvalidArgument with the policy's message, e.g. "password must be at least 6 characters".
Status ValidatePasswordPolicy(std::string_view password, std::string_view policy, bool allow_empty);

// Constant-time equality of two texts: the time depends on their lengths only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// n bytes from the cryptographic random source, URL-safe Base64 without padding (32 → 43 chars).
Result<std::string> RandomToken(size_t n);

// Lower-case hexadecimal SHA-256 of the bytes (the session tokens' stored form).
using digest::Sha256Hex;

}  // namespace acs::operatorapi
