// The backup file: the magic line "VLXBACKUPv1", the manifest's length in decimal and a line
// feed, the manifest (compact JSON), and the payload up to the end of the file: a gzip-compressed
// ustar stream of the store copies, or, with a password, that stream sealed with AES-256-GCM
// under an Argon2id key of the password with the manifest bytes as additional data.
//
// Reading checks the manifest's digests against the members: a member that does not match, or a
// listed member that is missing, is refused. All functions are stateless and safe from any thread.
//
// The file functions stream: store copies are taken into files, digested, archived, compressed
// at a fast gzip level and sealed in pieces straight into the backup file, and a restore unseals,
// unpacks and digests in pieces straight into the staged files, so memory stays a few buffers
// whatever the stores' size. The in-memory functions give and read the same bytes.
#pragma once

#include <cstdint>
#include <functional>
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

// SQLite's online copy of the store at `path` into the new file `out` (mode 0600).
Status SqliteSnapshotFile(const std::string& path, const std::string& out);

// A member taken from a file on disk.
struct FileMember {
  std::string name;
  std::string path;
};

// The sealing key of a new file: a fresh salt and nonce and the Argon2id key of the password under
// the file's fixed costs. Made on its own, so that a run can derive it beside the store copies.
// The key is wiped when the value goes.
struct SealKey {
  std::string salt;   // raw bytes
  std::string nonce;  // raw bytes
  std::string key;    // raw bytes
  SealKey() = default;
  SealKey(SealKey&&) = default;
  SealKey& operator=(SealKey&&) = default;
  ~SealKey();
};
Result<SealKey> NewSealKey(const std::string& password);

// Writes the complete backup file of `members` to the open descriptor `fd` (positioned at its
// start, of a new empty file): the header with each member's digest in the manifest, then the
// tar.gz stream, sealed when `password` is not blank. Returns the manifest as written. The caller
// syncs and closes `fd`, and removes the file on failure.
Result<Manifest> WriteArchiveFile(int fd, const std::vector<FileMember>& members,
                                  const std::string& password, Manifest manifest);
// The same with the key made beforehand: sealed under `seal`, or plain when it is null. A plain
// file's members are digested beside their compression and its header written last, in place.
Result<Manifest> WriteArchiveFileSealed(int fd, const std::vector<FileMember>& members,
                                        const SealKey* seal, Manifest manifest);

// The tar.gz stream of `members`; records each digest in `manifest->files`.
Result<std::string> TarGz(const std::vector<Member>& members, Manifest* manifest);

// The complete file of `targz`; with a non-blank password the payload is sealed and the manifest
// gets the key derivation and the nonce.
Result<std::string> WriteArchive(const std::string& targz, const std::string& password,
                                 Manifest manifest);

struct Blob {
  std::string manifest_bytes;
  std::string payload;
  Manifest manifest;
};
// Splits a file's bytes. Errors: "invalid backup format", "invalid backup header", "invalid backup
// manifest length", "unsupported backup format", or the JSON decoder's.
Result<Blob> ParseArchive(const std::string& bytes);
// The header of the file at `path` (its magic, manifest bytes and manifest), read without the
// payload: `payload` stays empty and `payload_offset` tells where it begins. Errors of
// ParseArchive, or the file's.
struct ArchiveHeader {
  std::string manifest_bytes;
  Manifest manifest;
  uint64_t payload_offset = 0;
  uint64_t file_size = 0;
};
Result<ArchiveHeader> ReadArchiveHeader(const std::string& path);
// The manifest of the file at `path` as a Blob without payload.
Result<Blob> ReadManifestBlob(const std::string& path);

// Unseals (with `password` when the file is encrypted) and unpacks the payload of the file at
// `path` in pieces. Every regular member is digested; a member for which `target_of` gives a path
// is written to that new file (mode 0600, synced). Then, as Untar and OpenArchive do, a member
// that does not match its digest or is missing is refused, and a sealed payload whose tag does not
// verify fails with "invalid password or corrupted backup". `sizes` receives each member's size.
// On failure the files written may remain, for the caller to remove.
Status ExtractArchiveFile(const std::string& path, const ArchiveHeader& header,
                          const std::string& password,
                          const std::function<std::string(const std::string& member)>& target_of,
                          std::map<std::string, uint64_t>* sizes);

// The tar.gz stream of a file and its manifest. Errors of ParseArchive, "backup password is
// required", "invalid backup key derivation parameters", "invalid password or corrupted backup".
Result<std::pair<std::string, Manifest>> OpenArchive(const std::string& bytes,
                                                     const std::string& password);

// The regular-file members of a tar.gz stream by the last element of their names; then the
// manifest's digests are checked against them ("backup member %s does not match its digest",
// "backup member %s is missing").
Result<std::map<std::string, std::string>> Untar(const std::string& targz,
                                                 const Manifest& manifest);

}  // namespace acs::backupruntime
