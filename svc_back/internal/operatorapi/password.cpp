#include "svc_back/internal/operatorapi/password.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <semaphore>

#include "common/text/text.h"

namespace acs::operatorapi {
namespace {

constexpr size_t kSaltLen = kdf::kSaltBytes;
constexpr size_t kKeyLen = kdf::kKeyBytes;

std::counting_semaphore<kMaxConcurrentDerivations>& DerivationSlots() {
  static std::counting_semaphore<kMaxConcurrentDerivations> slots(kMaxConcurrentDerivations);
  return slots;
}

std::atomic<int> running_derivations{0};
std::atomic<int> peak_derivations{0};
std::atomic<int64_t> total_derivations{0};

// Holds one derivation slot for its lifetime.
class SlotGuard {
 public:
  SlotGuard() {
    DerivationSlots().acquire();
    int now = ++running_derivations;
    ++total_derivations;
    int peak = peak_derivations.load();
    while (now > peak && !peak_derivations.compare_exchange_weak(peak, now)) {
    }
  }
  ~SlotGuard() {
    --running_derivations;
    DerivationSlots().release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};

Status Derive(std::string_view secret, std::string_view salt, const kdf::Argon2Params& params,
              unsigned char (&key)[kKeyLen]) {
  SlotGuard slot;
  return kdf::DeriveArgon2idKey(secret, salt, params, key);
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Raw(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
  }
  return out;
}

int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> DeriveArgon2idKey(std::string_view secret, std::string_view salt,
                                      const kdf::Argon2Params& params) {
  unsigned char key[kKeyLen];
  ACS_RETURN_IF_ERROR(Derive(secret, salt, params, key));
  std::string out(reinterpret_cast<const char*>(key), kKeyLen);
  OPENSSL_cleanse(key, sizeof key);
  return out;
}

int PeakConcurrentDerivationsForTest() { return peak_derivations.load(); }
int64_t DerivationCountForTest() { return total_derivations.load(); }

std::string Base64RawStdEncode(std::string_view bytes) { return Base64Raw(bytes, kStdAlphabet); }
std::string Base64RawURLEncode(std::string_view bytes) { return Base64Raw(bytes, kURLAlphabet); }

Result<std::string> Base64RawStdDecode(std::string_view text) {
  if (text.size() % 4 == 1) return InvalidArgumentError("illegal base64 data: bad length");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = StdValue(c);
    if (v < 0) return InvalidArgumentError("illegal base64 data");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Unused trailing bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return InvalidArgumentError("illegal base64 data: trailing bits");
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> RandomToken(size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return InternalError("random source failed");
  }
  return Base64RawURLEncode(bytes);
}

Result<PasswordHash> HashPassword(std::string_view password, const kdf::Argon2Params& params) {
  unsigned char buf[kSaltLen + kKeyLen];
  if (RAND_bytes(buf, kSaltLen) != 1) return InternalError("random source failed");
  unsigned char key[kKeyLen];
  ACS_RETURN_IF_ERROR(
      Derive(password, std::string_view(reinterpret_cast<char*>(buf), kSaltLen), params, key));
  std::memcpy(buf + kSaltLen, key, kKeyLen);
  PasswordHash out;
  out.hash = Base64RawStdEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
  out.kdf = kdf::Argon2Descriptor(params);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view hash, std::string_view descriptor) {
  if (!kdf::IsArgon2idDescriptor(descriptor)) return false;
  auto raw = Base64RawStdDecode(hash);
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
  if (runes < 6) return InvalidArgumentError("password must be at least 6 characters");
  return Status::Ok();
}

}  // namespace acs::operatorapi
