// SHA-256 for the whole tree: session tokens, the journal's hash chain and slice digests.
//
// The algorithm is fetched from the crypto provider once per process and reused: naming it afresh
// on every call looks it up in the provider tables again, under a lock, which shows on hot paths
// (every signed-in request, every journal append). All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

// OpenSSL's message digest type (EVP_MD), declared here so that this header needs no OpenSSL one.
struct evp_md_st;

namespace acs::digest {

// The SHA-256 algorithm, fetched once; for callers that feed a digest context piece by piece.
const evp_md_st* Sha256();

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace acs::digest
