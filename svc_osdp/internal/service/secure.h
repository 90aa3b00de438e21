// The secure-channel settings of a device, kept in its props as the "secureChannel" object, and
// the pure rules over them: reading and writing the block, the PD flags and key handed to the
// line layer, the signature the configuration sync compares, key text checks and key generation.
//
// Keys travel as exactly 32 hexadecimal digits; anything else is refused, never padded or cut.
// A mode that is not one of the five names exactly is refused too: such a device is not run (it
// never falls back to plain text), and its state says why. Keys are never logged or published.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_osdp/internal/osdp/model.h"

namespace acs::osdpsvc::service {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline constexpr std::chrono::seconds kKeysetResultWindow{20};
inline constexpr std::chrono::seconds kAutoRotateInterval{7200};
inline constexpr int kSCBKKeyType = 1;

struct SecureChannelConfig {
  std::string mode = "plaintext";
  std::string
      mode_error;  // set when the block names a mode that is not known: the device is not run
  std::string confirmed_scbk;
  std::string pending_scbk;
  std::string secret_ref;
  std::string pending_secret_ref;
  std::string last_keyset_status = "idle";
  std::string last_keyset_error;
  TimePoint last_key_activated_at{};
  TimePoint next_rotate_at{};
  std::string key_error;  // a stored key that is not 32 hex digits
};

// Upper-cased 32 hex digits, or an error ("SCBK must be exactly 32 hexadecimal digits").
Result<std::string> NormalizeSCBKHex(std::string_view text);
// 16 bytes of a valid key text; none otherwise.
std::optional<osdpsvc::osdp::Bytes> DecodeSCBKHex(const std::string& text);
// 16 random bytes as 32 upper-case hex digits.
Result<std::string> GenerateSCBKHex();

SecureChannelConfig SecureConfigFromProps(const json::Json& props);
// A copy of props with "secureChannel" rebuilt from cfg and "encryptionKey" mirrored (removed
// when there is no confirmed key or a secretRef holds it).
json::Json WithSecureConfig(const json::Json& props, const SecureChannelConfig& cfg);

// The flags and key of a device for the line layer, given its (resolved) block and enabled flag.
struct RuntimeSecure {
  std::optional<osdpsvc::osdp::Bytes> scbk;
  std::optional<osdpsvc::osdp::Bytes>
      pending_scbk;  // enforced modes: a key the reader may have taken
  int flags = 0;
};
RuntimeSecure SecureForRuntime(const SecureChannelConfig& cfg, bool enabled);
// What the configuration sync compares: the flags without the enable and notification bits and
// the key or its reference. Never logged or published.
std::string SecureSignature(const json::Json& props);

std::string FormatTime(TimePoint t);  // RFC 3339 UTC nano, "0001-01-01T00:00:00Z" for unset

}  // namespace acs::osdpsvc::service
