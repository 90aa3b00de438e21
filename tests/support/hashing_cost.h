// The Argon2id cost the test installations give tolm-server for new password hashes and PIN
// verifiers: 1 pass, 64 KiB, 1 lane instead of 3 passes of 64 MiB on 2 lanes, so that the first
// account, sign-ins and password or PIN changes cost next to nothing. Stored hashes are checked
// at the cost their descriptor names, so every check a test makes stays the same.
#pragma once

namespace acs::testing {

// Lines of the SVC_BACK section (indented by two spaces).
inline constexpr const char* kLowHashingCostYaml =
    "  security:\n    argon2TimeCost: 1\n    argon2MemoryKiB: 64\n    argon2Lanes: 1\n";

}  // namespace acs::testing
