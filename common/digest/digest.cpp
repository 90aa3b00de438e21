/*
 * Computes SHA-256 through OpenSSL, sharing one algorithm object across the process and keeping
 * one digest context per thread.
 */
#include "common/digest/digest.h"

#include <openssl/evp.h>

namespace acs::digest {

const evp_md_st* Sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // If the fetch fails, the library's built-in algorithm object serves instead, so the result is
    // not null.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

namespace {

// One digest context per thread, reset for every digest instead of made and freed each time.
struct ThreadContext {
  ThreadContext() : ctx(EVP_MD_CTX_new()) {}
  ~ThreadContext() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

bool DigestSha256(std::string_view data, unsigned char* md, unsigned int* len) {
  thread_local ThreadContext t;
  // Without a context for this thread, the one-shot call does the same work.
  if (t.ctx == nullptr)
    return EVP_Digest(data.data(), data.size(), md, len, Sha256(), nullptr) == 1;
  // Initialising again discards whatever an earlier digest left in the context.
  return EVP_DigestInit_ex2(t.ctx, Sha256(), nullptr) == 1 &&
         EVP_DigestUpdate(t.ctx, data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(t.ctx, md, len) == 1;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields an empty string, not 64 characters.
  if (!DigestSha256(data, md, &len)) len = 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t{len} * 2, '\0');
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: 0xba becomes "ba".
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

}  // namespace acs::digest
