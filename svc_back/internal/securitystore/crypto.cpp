/*
 * Wraps OpenSSL's EVP cipher interface and random generator in functions that report failure
 * through Result, and converts bytes to hexadecimal and back. Seal appends the tag to the
 * ciphertext and Open cuts the same layout apart, so the two must change together. The nonce is
 * not part of the sealed string: the caller has to keep it and hand the same one to Open, along
 * with the same additional data. Each call builds its own cipher context, so calls share no state
 * here.
 */
#include "svc_back/internal/securitystore/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace acs::securitystore {
namespace {

// Lets CtxPtr free the context on each early return of Seal and Open.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives 0 to 15 for a digit of either case ('b' is 11) and -1 for other characters, which
// HexDecode tests for.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `digits` must hold 16 characters, as each half of a byte indexes it: 0xAB picks digits[10], then
// digits[11]. The loop variable is unsigned so that bytes from 0x80 up do not shift to a negative
// index.
std::string Hex(std::string_view bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only with 1, so the comparison catches both of its failure values.
  // A zero `n` skips the call and gives an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return InternalError("random source failed");
  }
  return out;
}

Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plain,
                         std::string_view aad) {
  // OpenSSL gets bare pointers below and cannot see the lengths; a shorter key or nonce would be
  // read past its end.
  if (key.size() != kKeyLen) return InvalidArgumentError("crypto/aes: invalid key size");
  if (nonce.size() != kNonceLen)
    return InvalidArgumentError("cipher: incorrect nonce length given to GCM");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return InternalError("cipher: out of memory");
  int len = 0;
  // GCM ciphertext is as long as the plaintext, so 5 bytes of input need 5 + 16 = 21 here.
  std::string out(plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded under those settings.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    return InternalError("cipher: init failed");
  }
  // A null output pointer marks the input as additional data: the tag covers it but it adds
  // nothing to the output. It has to go in before the plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return InternalError("cipher: aad failed");
  }
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), static_cast<int>(plain.size())) != 1) {
      return InternalError("cipher: encrypt failed");
    }
    written = len;
  }
  // Completes the tag, so it must run before the tag is fetched below.
  if (EVP_EncryptFinal_ex(ctx.get(), o + written, &len) != 1)
    return InternalError("cipher: encrypt failed");
  written += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          o + written) != 1) {
    return InternalError("cipher: tag failed");
  }
  out.resize(static_cast<size_t>(written) + kTagLen);
  return out;
}

Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view sealed,
                         std::string_view aad) {
  if (key.size() != kKeyLen) return InvalidArgumentError("crypto/aes: invalid key size");
  if (nonce.size() != kNonceLen)
    return InvalidArgumentError("cipher: incorrect nonce length given to GCM");
  // Input that is too short, altered or sealed under another key gives this one status, so the
  // caller cannot tell these cases apart.
  const Status auth_failed = DataLossError("cipher: message authentication failed");
  if (sealed.size() < kTagLen) return auth_failed;
  // 21 sealed bytes split into a body of 5 and a tag of 16. Exactly 16 bytes is valid: an empty
  // plaintext with its tag.
  const std::string_view body = sealed.substr(0, sealed.size() - kTagLen);
  std::string tag(sealed.substr(sealed.size() - kTagLen));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return InternalError("cipher: out of memory");
  int len = 0;
  std::string out(body.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1) {
    return InternalError("cipher: init failed");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return auth_failed;
  }
  int written = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, U(body), static_cast<int>(body.size())) != 1)
      return auth_failed;
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) !=
      1) {
    return auth_failed;
  }
  // The tag is compared only here. Until this succeeds `out` holds unverified plaintext, so it is
  // wiped before the failure is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), o + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return auth_failed;
  }
  written += len;
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string HexLower(std::string_view bytes) { return Hex(bytes, "0123456789abcdef"); }
std::string HexUpper(std::string_view bytes) { return Hex(bytes, "0123456789ABCDEF"); }

Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return InvalidArgumentError("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // "aB" gives 10 and 11, and (10 << 4) | 11 is 171, the byte 0xAB. The even length checked
    // above keeps i + 1 in range.
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return InvalidArgumentError("encoding/hex: invalid byte");
    out.push_back(char((hi << 4) | lo));
  }
  return out;
}

}  // namespace acs::securitystore
