// The material types of the secret store: their default algorithm and encoding, and the check and
// normal form of each type's value (hexadecimal keys, secure-channel base keys, PEM private keys,
// X.509 certificates and certificate pairs). Stateless; safe from any thread. Error messages never
// carry the value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status/status.h"

namespace acs::securitystore {

struct MaterialDefaults {
  std::string algorithm;
  std::string encoding;
};

// Whether `type` is one of the nine material types.
bool IsMaterialType(std::string_view type);
// The default algorithm and encoding of `type` ("raw" and "text" for an unknown type).
MaterialDefaults DefaultsFor(std::string_view type);

// A value as the store keeps it.
struct NormalizedValue {
  std::string value;
  // Members derived from the value (certificates: subject, issuer, notBefore, notAfter,
  // fingerprint), written over the caller's metadata.
  std::vector<std::pair<std::string, std::string>> derived;
  int64_t length_bytes = 0;
};

// Checks the trimmed `value` of a secret of `material_type` with `encoding` and gives its stored
// form. Errors: "osdp_scbk must be 32 hex chars", "osdp_scbk must be hex", "key must be hex",
// "certificate must be PEM encoded", "private key must be PEM encoded", "unsupported private key
// PEM type", or the parser's message.
Result<NormalizedValue> NormalizeSecretValue(std::string_view material_type,
                                             std::string_view encoding, const std::string& value);

// What a certificate says of itself.
struct CertificateInfo {
  std::string subject;     // RFC 2253 form
  std::string issuer;      // RFC 2253 form
  std::string not_before;  // RFC 3339, UTC, whole seconds
  std::string not_after;
  std::string fingerprint;  // SHA-256 of the DER bytes, upper-case hexadecimal
};

// The first PEM block of `pem` must be a certificate; its description.
Result<CertificateInfo> DescribeCertificatePEM(std::string_view pem);

// A TLS certificate and key pair from PEM text: every CERTIFICATE block of `cert_pem` (the leaf
// first), the first block of `key_pem` whose type ends in "PRIVATE KEY"; the key must belong to
// the leaf. Errors name what is missing or wrong, never the key.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// The PEM blocks of `text` in order, each with its type and its whole text (BEGIN to END line, with
// a final line feed).
struct PemBlock {
  std::string type;
  std::string text;
};
std::vector<PemBlock> PemBlocks(std::string_view text);

}  // namespace acs::securitystore
