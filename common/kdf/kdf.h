// Argon2id key derivation for stored secrets (operator passwords, PIN verifiers): the cost
// parameters, the descriptor text stored beside every hash, and the raw derivation.
//
// A descriptor has exactly the form "argon2id$v=1$m=<memory KiB>,t=<passes>,p=<lanes>" with
// canonical decimals; at the default cost it is "argon2id$v=1$m=65536,t=3,p=2". A reader takes
// the cost of a stored hash from its descriptor: any other text beginning "argon2id$", or a cost
// outside the bounds below, reads as the default cost, so a descriptor that was only a label
// keeps verifying as it always did. All functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status/status.h"

namespace acs::kdf {

inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// Bounds of a cost that is written or read: passes, lanes, and memory (at least 8 KiB per lane).
inline constexpr uint32_t kMinTimeCost = 1;
inline constexpr uint32_t kMaxTimeCost = 10;
inline constexpr uint32_t kMinLanes = 1;
inline constexpr uint32_t kMaxLanes = 8;
inline constexpr uint32_t kMinMemoryKiBPerLane = 8;
inline constexpr uint32_t kMaxMemoryKiB = 1048576;  // 1 GiB

struct Argon2Params {
  uint32_t time_cost = 3;       // passes
  uint32_t memory_kib = 65536;  // 64 MiB
  uint32_t lanes = 2;           // parallelism
  bool operator==(const Argon2Params&) const = default;
};

// Whether every parameter lies within the bounds above.
bool InBounds(const Argon2Params& params);

// The descriptor of `params` (see above).
std::string Argon2Descriptor(const Argon2Params& params);

// Whether a stored descriptor names Argon2id: it begins with "argon2id$".
bool IsArgon2idDescriptor(std::string_view descriptor);

// The cost a descriptor stands for: its parameters when it has exactly the descriptor form with
// parameters within the bounds, else the default cost.
Argon2Params Argon2ParamsOf(std::string_view descriptor);

// The 32-byte Argon2id key (version 0x13, no secret key, no associated data) of `secret` with a
// 16-byte `salt`. A salt of another length fails with kInvalidArgument, a derivation failure
// (parameters the algorithm refuses, memory) with kInternal "argon2id: <reason>".
Status DeriveArgon2idKey(std::string_view secret, std::string_view salt, const Argon2Params& params,
                         unsigned char (&key)[kKeyBytes]);

// The same derivation under a process-wide bound: a derivation at the default cost takes 64 MiB,
// so at most kMaxConcurrentDerivations of these run at once and further callers wait for a free
// slot (they are never refused); a burst of sign-ins or PIN checks cannot exhaust memory. Stored
// operator passwords and PIN verifiers of the back end derive through it. Safe from any thread.
inline constexpr int kMaxConcurrentDerivations = 4;
Status DeriveBoundedArgon2idKey(std::string_view secret, std::string_view salt,
                                const Argon2Params& params, unsigned char (&key)[kKeyBytes]);
// The key as bytes in a string (wiped from the stack copy).
Result<std::string> DeriveBoundedArgon2idKey(std::string_view secret, std::string_view salt,
                                             const Argon2Params& params);

// Highest number of bounded derivations seen running at once since the process started.
int PeakConcurrentDerivationsForTest();
// Bounded derivations started since the process started.
int64_t DerivationCountForTest();

}  // namespace acs::kdf
