// The backup file: the magic line "VLXBACKUPv1", the manifest's length in decimal and a line
// feed, the manifest (compact JSON), and the payload up to the end of the file: a gzip-compressed
// ustar stream of the store copies, or, with a password, that stream sealed with AES-256-GCM
// under an Argon2id key of the password with the manifest bytes as additional data.
//
// Reading checks the manifest's digests against the members: a member that does not match, or a
// listed member that is missing, is refused. All functions are stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/status/status.h"

namespace acs::backupruntime {

inline constexpr const char* kMagic = "VLXBACKUPv1\n";
inline constexpr const char* kFormat = "vlxbackup.v1";

struct KdfParams {
  std::string name;  // "argon2id", or "" for a plain file
  std::string salt;  // hexadecimal
  uint32_t time = 0;
  uint32_t memory_kib = 0;
  uint32_t threads = 0;
  uint32_t key_len = 0;
};

struct Manifest {
  std::string format = kFormat;
  std::string app_version;
  std::string created_at;
  bool include_events = false;
  bool include_secrets = false;
  std::map<std::string, std::string> files;  // member name → lower-case hex SHA-256
  bool encrypted = false;
  std::string password_secret_ref;
  KdfParams kdf;
  std::string nonce;  // hexadecimal

  // A file counts as encrypted when it says so or carries a salt.
  bool IsEncrypted() const;
};

// The manifest's JSON text, as written into the file.
std::string ManifestJSON(const Manifest& m);

// One member of the payload, in the order written.
struct Member {
  std::string name;
  std::string content;
};

// A consistent online copy of the SQLite file at `path` (SQLite's online backup into a private
// temporary file).
Result<std::string> SqliteSnapshot(const std::string& path);

// The tar.gz stream of `members`; records each digest in `manifest->files`.
Result<std::string> TarGz(const std::vector<Member>& members, Manifest* manifest);

// The complete file of `targz`; with a non-blank password the payload is sealed and the manifest
// gets the key derivation and the nonce.
Result<std::string> WriteArchive(const std::string& targz, const std::string& password, Manifest manifest);

struct Blob {
  std::string manifest_bytes;
  std::string payload;
  Manifest manifest;
};
// Splits a file's bytes. Errors: "invalid backup format", "invalid backup header", "invalid backup
// manifest length", "unsupported backup format", or the JSON decoder's.
Result<Blob> ParseArchive(const std::string& bytes);
// ParseArchive of the file at `path`.
Result<Blob> ReadManifestBlob(const std::string& path);

// The tar.gz stream of a file and its manifest. Errors of ParseArchive, "backup password is
// required", "invalid backup key derivation parameters", "invalid password or corrupted backup".
Result<std::pair<std::string, Manifest>> OpenArchive(const std::string& bytes, const std::string& password);

// The regular-file members of a tar.gz stream by the last element of their names; then the
// manifest's digests are checked against them ("backup member %s does not match its digest",
// "backup member %s is missing").
Result<std::map<std::string, std::string>> Untar(const std::string& targz, const Manifest& manifest);

}  // namespace acs::backupruntime
