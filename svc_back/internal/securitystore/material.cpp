/*
 * Checks a secret's value according to its material type and gives the form to be stored.
 * NormalizeSecretValue picks the path: hexadecimal keys are compacted and measured in decoded
 * bytes, PEM types are cut up by PemBlocks and parsed by OpenSSL, and other values pass through
 * unchanged. Certificates also yield a description, which Derived turns into metadata members.
 * OpenSSL's error queue belongs to the thread and outlives a call, so the parsers clear it first
 * and OpenSSLError empties it after a failure.
 */
#include "svc_back/internal/securitystore/material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <memory>

#include "common/text/text.h"
#include "svc_back/internal/securitystore/crypto.h"

namespace acs::securitystore {
namespace {

// A type's name with the algorithm and encoding that DefaultsFor gives for it.
struct Material {
  const char* type;
  const char* algorithm;
  const char* encoding;
};

// A new type needs a row here and a higher array size, or it does not compile or is refused by
// IsMaterialType. If its value needs checking it also needs a branch in NormalizeSecretValue;
// without one the value is accepted as it stands.
constexpr std::array<Material, 9> kMaterials = {{
    {"passphrase", "raw", "text"},
    {"symmetric_key", "raw", "hex"},
    {"osdp_scbk", "osdp_scbk", "hex"},
    {"card_key", "raw", "hex"},
    {"private_key", "pem_private_key", "pem"},
    {"certificate", "x509_pem", "pem"},
    {"certificate_pair", "x509_key_pair_pem", "pem"},
    {"api_token", "raw", "text"},
    {"credential", "raw", "text"},
}};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason of the last OpenSSL error (the queue is emptied), or `fallback`.
std::string OpenSSLError(const std::string& prefix, const std::string& fallback) {
  // One failure can queue several errors; the peek takes the most recent, and the rest are dropped
  // so that they do not show up in a later message.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return prefix + fallback;
  const char* reason = ERR_reason_error_string(e);
  return prefix + (reason != nullptr ? reason : fallback);
}

// Removes every blank character (white space of any kind) and converts to upper case.
std::string CompactUpper(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    // Changes ASCII letters only, independent of the locale: "0a 1b" becomes "0A1B". Characters
    // that are not hexadecimal stay in, for HexDecode to refuse.
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The BIO reads the caller's memory without copying it, so the text must outlive the BIO. The
// parsers below meet this by passing their own string argument.
BioPtr MemBio(std::string_view s) {
  return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

Result<X509Ptr> ParseCertificate(const std::string& block_text) {
  // Drops errors left by earlier calls, so the message below can only come from this parse.
  ERR_clear_error();
  BioPtr bio = MemBio(block_text);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return InvalidArgumentError(OpenSSLError("x509: ", "malformed certificate"));
  return cert;
}

Result<PKeyPtr> ParsePrivateKey(const std::string& block_text) {
  ERR_clear_error();
  BioPtr bio = MemBio(block_text);
  // An empty pass phrase callback result: an encrypted key fails instead of prompting.
  PKeyPtr key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) return InvalidArgumentError(OpenSSLError("x509: ", "malformed private key"));
  return key;
}

std::string NameRFC2253(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so it is copied into the string before the BIO is
  // freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The tm fields count years from 1900 and months from 0: tm_year 125 and tm_mon 0 print as
// 2025-01. A time that cannot be converted gives an empty string. The buffer fits even six ints of
// 11 characters with the 6 separators, 72 in all.
std::string TimeRFC3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Borrows the certificate; the caller keeps ownership. If the digest fails, the fingerprint stays
// empty and the other fields still stand.
CertificateInfo Describe(X509* cert) {
  CertificateInfo info;
  info.subject = NameRFC2253(X509_get_subject_name(cert));
  info.issuer = NameRFC2253(X509_get_issuer_name(cert));
  info.not_before = TimeRFC3339(X509_get0_notBefore(cert));
  info.not_after = TimeRFC3339(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &md_len) == 1) {
    info.fingerprint = HexUpper(std::string_view(reinterpret_cast<char*>(md), md_len));
  }
  return info;
}

// These names become members of the stored metadata and replace members of the same name supplied
// by the caller.
std::vector<std::pair<std::string, std::string>> Derived(const CertificateInfo& info) {
  return {{"subject", info.subject},
          {"issuer", info.issuer},
          {"notBefore", info.not_before},
          {"notAfter", info.not_after},
          {"fingerprint", info.fingerprint}};
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap around for a string
  // shorter than the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsMaterialType(std::string_view type) {
  for (const Material& m : kMaterials) {
    if (type == m.type) return true;
  }
  return false;
}

MaterialDefaults DefaultsFor(std::string_view type) {
  for (const Material& m : kMaterials) {
    if (type == m.type) return {m.algorithm, m.encoding};
  }
  return {"raw", "text"};
}

// Searches for markers instead of reading line by line, and skips text outside the blocks. The
// Base64 bodies are not decoded here, so a block can be returned and still fail to parse later.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN ";
  for (;;) {
    const size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    const size_t type_start = b + kBegin.size();
    const size_t type_end = text.find("-----", type_start);
    if (type_end == std::string_view::npos) break;
    const std::string type(text.substr(type_start, type_end - type_start));
    // A line break before the closing dashes means this BEGIN is not a whole header line. The
    // search resumes just past the marker, so a proper block further on is still found.
    if (type.find('\n') != std::string::npos) {
      pos = type_start;
      continue;
    }
    // The END line must carry the same type as the BEGIN line. If it is absent the scan stops, and
    // the blocks found so far are returned.
    const std::string end_line = "-----END " + type + "-----";
    const size_t e = text.find(end_line, type_end + 5);
    if (e == std::string_view::npos) break;
    out.push_back({type, std::string(text.substr(b, e + end_line.size() - b)) + "\n"});
    pos = e + end_line.size();
  }
  return out;
}

Result<CertificateInfo> DescribeCertificatePEM(std::string_view pem) {
  std::vector<PemBlock> blocks = PemBlocks(pem);
  // Only the first block counts: text with a key ahead of its certificate is refused. That holds
  // for certificate pairs too, which also come through here.
  if (blocks.empty() || blocks.front().type != "CERTIFICATE") {
    return InvalidArgumentError("certificate must be PEM encoded");
  }
  ACS_ASSIGN_OR_RETURN(X509Ptr cert, ParseCertificate(blocks.front().text));
  return Describe(cert.get());
}

// Both arguments may be the same text, as in NormalizeSecretValue, since each side selects its
// blocks by type.
Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<PemBlock> cert_blocks;
  // Tells input without any PEM block from input that has blocks but no certificate, for the two
  // messages below.
  bool any_cert_input = false;
  for (PemBlock& b : PemBlocks(cert_pem)) {
    any_cert_input = true;
    if (b.type == "CERTIFICATE") cert_blocks.push_back(std::move(b));
  }
  if (cert_blocks.empty()) {
    if (!any_cert_input)
      return InvalidArgumentError("tls: failed to find any PEM data in certificate input");
    return InvalidArgumentError("tls: failed to find certificate PEM data in certificate input");
  }
  const PemBlock* key_block = nullptr;
  // `key_block` points into this vector, so the vector must stay alive and unchanged until the key
  // is parsed.
  std::vector<PemBlock> key_blocks = PemBlocks(key_pem);
  for (const PemBlock& b : key_blocks) {
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) {
    if (key_blocks.empty())
      return InvalidArgumentError("tls: failed to find any PEM data in key input");
    return InvalidArgumentError(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input");
  }
  // Parses the whole chain so that one malformed certificate after the leaf fails the pair too;
  // the results are not kept. The order of the chain and its signatures are not checked.
  for (const PemBlock& b : cert_blocks) {
    ACS_ASSIGN_OR_RETURN(X509Ptr c, ParseCertificate(b.text));
    (void)c;
  }
  ACS_ASSIGN_OR_RETURN(X509Ptr leaf, ParseCertificate(cert_blocks.front().text));
  ACS_ASSIGN_OR_RETURN(PKeyPtr key, ParsePrivateKey(key_block->text));
  ERR_clear_error();
  // Compares the public half of the key with the one in the leaf. A mismatch leaves errors in the
  // queue, which are cleared before returning.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return InvalidArgumentError("tls: private key does not match public key");
  }
  return Status::Ok();
}

// The hexadecimal branches return early with their own value and length. The PEM branches only
// check and describe, then share the ending that keeps the text unchanged.
Result<NormalizedValue> NormalizeSecretValue(std::string_view material_type,
                                             std::string_view encoding, const std::string& value) {
  NormalizedValue out;
  if (material_type == "osdp_scbk") {
    std::string v = CompactUpper(value);
    // Blanks are already gone, so digits in spaced groups pass. 32 digits are 16 bytes, hence the
    // fixed length below. The encoding argument plays no part for this type.
    if (v.size() != 32) return InvalidArgumentError("osdp_scbk must be 32 hex chars");
    if (!HexDecode(v).ok()) return InvalidArgumentError("osdp_scbk must be hex");
    out.value = std::move(v);
    out.length_bytes = 16;
    return out;
  }
  // "00 ff" is kept as "00FF" with a length of 2, its decoded bytes. Under another encoding these
  // types fall through and are kept as given. An empty value passes with length 0; whether it is
  // allowed is decided by the store's ValidateInput.
  if ((material_type == "symmetric_key" || material_type == "card_key") && encoding == "hex") {
    std::string v = CompactUpper(value);
    Result<std::string> raw = HexDecode(v);
    if (!raw.ok()) return InvalidArgumentError("key must be hex");
    out.length_bytes = static_cast<int64_t>(raw->size());
    out.value = std::move(v);
    return out;
  }
  if (material_type == "certificate") {
    ACS_ASSIGN_OR_RETURN(CertificateInfo info, DescribeCertificatePEM(value));
    out.derived = Derived(info);
  } else if (material_type == "private_key") {
    std::vector<PemBlock> blocks = PemBlocks(value);
    if (blocks.empty()) return InvalidArgumentError("private key must be PEM encoded");
    const std::string& t = blocks.front().type;
    if (t != "EC PRIVATE KEY" && t != "RSA PRIVATE KEY" && t != "PRIVATE KEY") {
      return InvalidArgumentError("unsupported private key PEM type");
    }
    ACS_ASSIGN_OR_RETURN(PKeyPtr key, ParsePrivateKey(blocks.front().text));
    // Two of the labels name an algorithm, and the parsed key must be of that kind. "PRIVATE KEY"
    // names none, so it is not compared.
    const int id = EVP_PKEY_get_base_id(key.get());
    if ((t == "EC PRIVATE KEY" && id != EVP_PKEY_EC) ||
        (t == "RSA PRIVATE KEY" && id != EVP_PKEY_RSA)) {
      return InvalidArgumentError("x509: private key does not match its PEM type");
    }
  } else if (material_type == "certificate_pair") {
    // Certificate and key sit in one text, so it serves as both inputs.
    ACS_RETURN_IF_ERROR(CheckKeyPair(value, value));
    ACS_ASSIGN_OR_RETURN(CertificateInfo info, DescribeCertificatePEM(value));
    out.derived = Derived(info);
  }
  out.value = value;
  // Counts the bytes of the text itself: for PEM that includes the header lines and Base64, not
  // the decoded size.
  out.length_bytes = static_cast<int64_t>(value.size());
  return out;
}

}  // namespace acs::securitystore
