// The journal archive file: one sealed segment of the journal as a manifest and one line per row
// (its canonical image, the row hash stored for it, its marks). The format is described for
// readers without this code in docs/journal-archive-format.md.
//
// Plain file ("<name>.jsonl.gz"): one gzip stream whose content is the manifest line and the row
// lines, each ended by a line feed. Encrypted file ("<name>.jsonl.gz.enc"): the manifest bytes and
// a line feed in clear, then the AES-256-GCM box (ciphertext and 16-byte tag) of a gzip stream of
// the row lines, with the manifest's nonce and the manifest bytes as additional authenticated
// data, under an Argon2id key of the password (unchanged, surrounding white space included).
//
// Readers protect the server from hostile files: key-derivation costs are bounded (memory at most
// 256 MiB, 1 to 10 passes, 1 to 16 threads, key length 32), a line at most kMaxLineBytes, and the
// decompressed content by the rows the manifest counts (ContentBound, never above
// kMaxContentBytes), so a small file that inflates far beyond its rows is refused as soon as it
// passes that size. No hash is checked here; callers verify the chain. Stateless apart from a
// Writer, which belongs to one caller; no file is written here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status/status.h"

namespace acs::journalarchive {

inline constexpr const char* kFormat = "vlx-journal-archive.v1";
inline constexpr const char* kSchemaVersion = "journal-registry.v1";
inline constexpr size_t kMaxLineBytes = 16u << 20;
inline constexpr size_t kMaxContentBytes = size_t(2) << 30;
// A row line of an archive (its image, its stored hash and its marks) is at most this long on
// average: far beyond what the journal's events take (an event's context arrives in MQTT messages
// of at most 256 KiB, most rows take well under 1 KiB).
inline constexpr size_t kMaxAverageRowBytes = 16u << 10;
inline constexpr uint32_t kMaxKdfMemoryKiB = 262144;
inline constexpr uint32_t kMaxKdfTime = 10;
inline constexpr uint32_t kMaxKdfThreads = 16;

struct Compromise {
  int64_t first_event_id = 0;
  int64_t bad_rows = 0;
  std::string detail;
  std::string marked_at;
};

struct KDFParams {
  std::string name;
  std::string salt;  // hexadecimal
  uint32_t time = 0;
  uint32_t memory_kib = 0;
  uint32_t threads = 0;
  uint32_t key_len = 0;
};

struct Encryption {
  std::string cipher;
  KDFParams kdf;
  std::string nonce;  // hexadecimal
  std::string password_secret_ref;
};

struct Manifest {
  std::string format;
  std::string controller_serial;
  int64_t segment_id = 0;
  int64_t from_event_id = 0;
  int64_t to_event_id = 0;
  int64_t from_ts_ms = 0;
  int64_t to_ts_ms = 0;
  int64_t count = 0;
  std::string prev_segment_root;
  std::string root_hash;
  int hash_v = 0;
  std::string schema_version;
  std::string app_version;
  std::string created_at;
  std::optional<Compromise> compromised;
  std::optional<Encryption> encryption;
};

struct Mark {
  std::string tag;
  std::string created_by;
  std::string created_at;
};

struct Line {
  std::string image;  // the canonical row image, byte for byte
  std::string row_hash;
  std::vector<Mark> marks;
};

// The manifest's compact JSON text (keys in the documented order).
std::string ManifestJSON(const Manifest& m);

// The serial with surrounding white space removed and every character other than an ASCII letter,
// digit, "-" or "_" replaced by one "_"; "unknown" when nothing remains.
std::string SanitizeSerial(std::string_view serial);
// "journal-<serial>-seg-<id>-<first local date>-<last local date>.jsonl.gz" (+ ".enc").
std::string FileName(std::string_view serial, int64_t segment_id, int64_t from_ts_ms,
                     int64_t to_ts_ms, bool encrypted);

// Builds one file in memory. A password blank after trimming gives a plain file. A failure (the
// random source, encoding, compression) is kept and returned by every later call.
class Writer {
 public:
  Writer(const std::string& password, const std::string& secret_ref, Manifest manifest);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // "journalarchive: empty image" for a line without an image (not written, not counted).
  Status AppendLine(const Line& line);
  // The whole file. Without a compromise record the lines written must equal the manifest's count
  // ("journalarchive: wrote %d lines, manifest count %d"). Call once, after the last line.
  Result<std::string> Bytes();
  const Manifest& manifest() const { return manifest_; }

 private:
  struct Gzip;
  Manifest manifest_;
  std::string manifest_bytes_;
  std::string password_;
  std::unique_ptr<Gzip> gz_;
  int64_t lines_ = 0;
  Status first_error_;
};

struct Contents {
  Manifest manifest;
  std::vector<Line> lines;
};

// The manifest of a file's bytes (the first decompressed line of a gzip stream, else the first raw
// line), readable without the password.
Result<Manifest> ReadManifestBytes(std::string_view bytes);
Result<Manifest> ReadManifest(const std::string& path);
// The manifest and row lines in file order.
Result<Contents> ReadBytes(std::string_view bytes, const std::string& password);
Result<Contents> ReadFile(const std::string& path, const std::string& password);

// The decompressed size a file of `count` rows may have: kMaxAverageRowBytes a row, and room for
// the manifest and one line of the longest kind; at most kMaxContentBytes.
size_t ContentBound(int64_t count);

// Decompresses a whole gzip stream (concatenated members as one), at most `max_bytes` of output.
Result<std::string> Gunzip(std::string_view gz, size_t max_bytes = kMaxContentBytes);

}  // namespace acs::journalarchive
