/*
 * Turns passwords into salted Argon2id text and checks them against it, judges new passwords by
 * policy, and supplies random tokens and a constant-time comparison. Hashing and checking share
 * one layout, salt first and key after it, and one derivation helper, so a change to the layout
 * must be made on both sides. No state is kept here between calls.
 */
#include "svc_back/internal/operatorapi/password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/text/base64.h"
#include "common/text/text.h"

namespace acs::operatorapi {
namespace {

constexpr size_t kSaltLen = kdf::kSaltBytes;
constexpr size_t kKeyLen = kdf::kKeyBytes;

Status Derive(std::string_view secret, std::string_view salt, const kdf::Argon2Params& params,
              unsigned char (&key)[kKeyLen]) {
  return kdf::DeriveBoundedArgon2idKey(secret, salt, params, key);
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null data pointer, so the comparison is not called for it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomToken(size_t n) {
  std::string bytes(n, '\0');
  // RAND_bytes reports success only as 1 and takes an int count, so `n` must fit in an int. Zero
  // bytes give an empty token.
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return InternalError("random source failed");
  }
  return text::Base64RawURLEncode(bytes);
}

Result<PasswordHash> HashPassword(std::string_view password, const kdf::Argon2Params& params) {
  unsigned char buf[kSaltLen + kKeyLen];
  if (RAND_bytes(buf, kSaltLen) != 1) return InternalError("random source failed");
  unsigned char key[kKeyLen];
  ACS_RETURN_IF_ERROR(
      Derive(password, std::string_view(reinterpret_cast<char*>(buf), kSaltLen), params, key));
  std::memcpy(buf + kSaltLen, key, kKeyLen);
  PasswordHash out;
  out.hash = text::Base64RawStdEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
  out.kdf = kdf::Argon2Descriptor(params);
  // OPENSSL_cleanse is used because a plain memset of a buffer about to go out of scope may be
  // optimized away.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view hash, std::string_view descriptor) {
  if (!kdf::IsArgon2idDescriptor(descriptor)) return false;
  auto raw = text::Base64RawStdDecode(hash);
  // The exact length check must come first: the salt and key offsets below rely on all 48 bytes
  // being there.
  if (!raw.ok() || raw->size() != kSaltLen + kKeyLen) return false;
  const std::string_view stored(*raw);
  unsigned char key[kKeyLen];
  if (!Derive(password, stored.substr(0, kSaltLen), kdf::Argon2ParamsOf(descriptor), key).ok())
    return false;
  bool equal = CRYPTO_memcmp(key, stored.data() + kSaltLen, kKeyLen) == 0;
  OPENSSL_cleanse(key, sizeof key);
  return equal;
}

Status ValidatePasswordPolicy(std::string_view password, std::string_view policy,
                              bool allow_empty) {
  if (password.empty()) {
    if (allow_empty) return Status::Ok();
    return InvalidArgumentError("password must not be empty");
  }
  if (policy == kPolicyNone) return Status::Ok();
  // Characters are counted, not bytes: "пароль" is 12 bytes in UTF-8 but 6 characters.
  size_t runes = acs::text::RuneCount(password);
  if (policy == kPolicyStrict) {
    if (runes < 10) {
      return InvalidArgumentError("password must be at least 10 characters (strict policy)");
    }
    bool letter = false, digit = false;
    for (char32_t r : acs::text::ToRunes(password)) {
      letter = letter || acs::text::IsLetter(r);
      digit = digit || acs::text::IsDigit(r);
    }
    if (!letter || !digit) {
      return InvalidArgumentError("password must contain both letters and digits (strict policy)");
    }
    return Status::Ok();
  }
  // Any policy name other than none and strict, even an unknown one, ends up at this minimum of 6.
  if (runes < 6) return InvalidArgumentError("password must be at least 6 characters");
  return Status::Ok();
}

}  // namespace acs::operatorapi
