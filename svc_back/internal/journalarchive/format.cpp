/*
 * Writes and reads journal archives: a manifest line followed by one JSON line per event,
 * compressed with gzip. Without a password the manifest is the first line inside the gzip stream;
 * with one it stands in plain text before the compressed lines, which are sealed with a key
 * derived from the password. A Writer fixes the manifest in its constructor, takes the lines
 * through AppendLine and gives the file from Bytes, and it keeps its first stream error and
 * returns it from then on. Reading decodes the manifest first, because it decides the layout, the
 * key parameters and the limit on decompressed size.
 */
#include "svc_back/internal/journalarchive/format.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/kdf/kdf.h"
#include "common/text/text.h"
#include "svc_back/internal/securitystore/crypto.h"

namespace acs::journalarchive {
namespace {

// The usual nonce length of AES-GCM. The manifest holds it in hex, so as 24 digits.
constexpr size_t kNonceBytes = 12;
constexpr size_t kSaltBytes = 16;

Status Bad(std::string m) { return InvalidArgumentError("journalarchive: " + std::move(m)); }

std::string UtcNow() { return text::FormatRFC3339(std::chrono::system_clock::now()); }

// The day in the time zone of the process. Negative times are rounded down: -1 gives (-1 - 999) /
// 1000 = -1, the last second of 1969 in UTC, where a plain division would give 0 and so the next
// day.
std::string LocalDate(int64_t ts_ms) {
  time_t t = static_cast<time_t>(ts_ms >= 0 ? ts_ms / 1000 : (ts_ms - 999) / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Optional members are left out when empty or zero. Fields leaves absent members at their
// defaults, so a decoded manifest gets the same values back.
json::Json ManifestTree(const Manifest& m) {
  json::Json o = json::Json::object();
  o["format"] = m.format;
  o["controllerSerial"] = m.controller_serial;
  o["segmentId"] = m.segment_id;
  o["fromEventId"] = m.from_event_id;
  o["toEventId"] = m.to_event_id;
  o["fromTsMs"] = m.from_ts_ms;
  o["toTsMs"] = m.to_ts_ms;
  o["count"] = m.count;
  o["prevSegmentRoot"] = m.prev_segment_root;
  o["rootHash"] = m.root_hash;
  o["hashV"] = m.hash_v;
  o["schemaVersion"] = m.schema_version;
  if (!m.app_version.empty()) o["appVersion"] = m.app_version;
  o["createdAt"] = m.created_at;
  if (m.compromised) {
    json::Json c = json::Json::object();
    if (m.compromised->first_event_id != 0) c["firstEventId"] = m.compromised->first_event_id;
    if (m.compromised->bad_rows != 0) c["badRows"] = m.compromised->bad_rows;
    if (!m.compromised->detail.empty()) c["detail"] = m.compromised->detail;
    if (!m.compromised->marked_at.empty()) c["markedAt"] = m.compromised->marked_at;
    o["compromised"] = std::move(c);
  }
  if (m.encryption) {
    const Encryption& e = *m.encryption;
    json::Json k = json::Json::object();
    k["name"] = e.kdf.name;
    k["salt"] = e.kdf.salt;
    k["time"] = e.kdf.time;
    k["memoryKiB"] = e.kdf.memory_kib;
    k["threads"] = e.kdf.threads;
    k["keyLen"] = e.kdf.key_len;
    json::Json x = json::Json::object();
    x["cipher"] = e.cipher;
    x["kdf"] = std::move(k);
    x["nonce"] = e.nonce;
    if (!e.password_secret_ref.empty()) x["passwordSecretRef"] = e.password_secret_ref;
    o["encryption"] = std::move(x);
  }
  return o;
}

// Typed reads of a decoded object: an absent member leaves the field as it is, a member of
// another type fails.
struct Fields {
  // Only a reference: the decoded object must outlive this reader and any pointer that Obj
  // returns.
  const json::Json& o;
  // The first failure stays, and each later read then does nothing. Callers can read all members
  // in a row and check once at the end.
  Status st;
  // A null member counts as absent.
  void Str(const char* key, std::string* out) {
    auto it = o.find(key);
    if (!st.ok() || it == o.end() || it->is_null()) return;
    if (!it->is_string()) {
      st = Bad(std::string("member ") + key + " is not a string");
      return;
    }
    *out = it->get<std::string>();
  }
  // `lo` and `hi` are inclusive and are checked on the 64-bit value, before the cast to the
  // field's type, so a number too large for the field is refused and not cut off.
  template <typename T>
  void Int(const char* key, T* out, int64_t lo, int64_t hi) {
    auto it = o.find(key);
    if (!st.ok() || it == o.end() || it->is_null()) return;
    if (!it->is_number_integer()) {
      st = Bad(std::string("member ") + key + " is not an integer");
      return;
    }
    // An unsigned value above INT64_MAX would turn negative in the conversion, so it is held at
    // INT64_MAX. For 9223372036854775808 this means that "threads", with its limit of 255, fails,
    // while "count" reads as 9223372036854775807.
    const int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                          ? INT64_MAX
                          : it->get<int64_t>();
    if (v < lo || v > hi) {
      st = Bad(std::string("member ") + key + " out of range");
      return;
    }
    *out = static_cast<T>(v);
  }
  // Null stands for an absent or null member as well as for a failure; only `st` tells them apart.
  const json::Json* Obj(const char* key) {
    auto it = o.find(key);
    if (!st.ok() || it == o.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      st = Bad(std::string("member ") + key + " is not an object");
      return nullptr;
    }
    return &*it;
  }
};

// Unknown members are ignored, and absent ones keep their defaults without an error, except that a
// missing format fails the last check. On failure `*m` may be partly filled.
Status DecodeManifest(std::string_view line, Manifest* m) {
  auto parsed = json::Parse(line);
  if (!parsed.ok()) return Bad("bad manifest: " + parsed.status().message());
  if (!parsed->is_object()) return Bad("bad manifest: not an object");
  Fields f{*parsed, Status::Ok()};
  f.Str("format", &m->format);
  f.Str("controllerSerial", &m->controller_serial);
  f.Int("segmentId", &m->segment_id, INT64_MIN, INT64_MAX);
  f.Int("fromEventId", &m->from_event_id, INT64_MIN, INT64_MAX);
  f.Int("toEventId", &m->to_event_id, INT64_MIN, INT64_MAX);
  f.Int("fromTsMs", &m->from_ts_ms, INT64_MIN, INT64_MAX);
  f.Int("toTsMs", &m->to_ts_ms, INT64_MIN, INT64_MAX);
  f.Int("count", &m->count, INT64_MIN, INT64_MAX);
  f.Str("prevSegmentRoot", &m->prev_segment_root);
  f.Str("rootHash", &m->root_hash);
  f.Int("hashV", &m->hash_v, INT32_MIN, INT32_MAX);
  f.Str("schemaVersion", &m->schema_version);
  f.Str("appVersion", &m->app_version);
  f.Str("createdAt", &m->created_at);
  if (const json::Json* c = f.Obj("compromised")) {
    Compromise x;
    // Each nested object gets a reader with its own status, which must be checked before the
    // result is stored.
    Fields g{*c, Status::Ok()};
    g.Int("firstEventId", &x.first_event_id, INT64_MIN, INT64_MAX);
    g.Int("badRows", &x.bad_rows, INT64_MIN, INT64_MAX);
    g.Str("detail", &x.detail);
    g.Str("markedAt", &x.marked_at);
    if (!g.st.ok()) return Bad("bad manifest: " + g.st.message());
    m->compromised = std::move(x);
  }
  if (const json::Json* e = f.Obj("encryption")) {
    Encryption x;
    Fields g{*e, Status::Ok()};
    g.Str("cipher", &x.cipher);
    g.Str("nonce", &x.nonce);
    g.Str("passwordSecretRef", &x.password_secret_ref);
    if (const json::Json* k = g.Obj("kdf")) {
      Fields h{*k, Status::Ok()};
      h.Str("name", &x.kdf.name);
      h.Str("salt", &x.kdf.salt);
      // These ranges only make the values fit their fields. The real limits on the costs are
      // applied in DeriveKey, so a manifest with excessive costs can still be read and shown.
      h.Int("time", &x.kdf.time, 0, UINT32_MAX);
      h.Int("memoryKiB", &x.kdf.memory_kib, 0, UINT32_MAX);
      h.Int("threads", &x.kdf.threads, 0, 255);
      h.Int("keyLen", &x.kdf.key_len, 0, UINT32_MAX);
      if (!h.st.ok()) return Bad("bad manifest: " + h.st.message());
    }
    if (!g.st.ok()) return Bad("bad manifest: " + g.st.message());
    m->encryption = std::move(x);
  }
  // Once `f` has failed, Obj returns null and the nested blocks above are skipped, so this reports
  // the first error.
  if (!f.st.ok()) return Bad("bad manifest: " + f.st.message());
  if (m->format != kFormat) return Bad("unsupported format \"" + m->format + "\"");
  return Status::Ok();
}

// The key of `password` under the file's parameters; costs outside the bounds are refused before
// any memory is taken.
Result<std::string> DeriveKey(const std::string& password, const KDFParams& p) {
  if (p.name != "argon2id") return Bad("unsupported kdf \"" + p.name + "\"");
  auto salt = securitystore::HexDecode(p.salt);
  if (!salt.ok()) return Bad("bad kdf salt: " + salt.status().message());
  if (salt->size() != kSaltBytes)
    return Bad("bad kdf salt: length " + std::to_string(salt->size()));
  // Argon2 needs at least 8 KiB of memory per thread, so two threads need 16. The key length must
  // match the buffer below exactly.
  if (p.time < 1 || p.time > kMaxKdfTime || p.threads < 1 || p.threads > kMaxKdfThreads ||
      p.memory_kib < 8 * p.threads || p.memory_kib > kMaxKdfMemoryKiB ||
      p.key_len != kdf::kKeyBytes)
    return Bad("kdf parameters out of bounds");
  unsigned char key[kdf::kKeyBytes];
  ACS_RETURN_IF_ERROR(kdf::DeriveArgon2idKey(
      password, *salt, kdf::Argon2Params{p.time, p.memory_kib, p.threads}, key));
  std::string out(reinterpret_cast<char*>(key), sizeof key);
  std::fill(std::begin(key), std::end(key), 0);
  return out;
}

// The end of the JSON value that starts at `pos` (after white space), or npos when it is malformed.
size_t SkipValue(std::string_view s, size_t pos) {
  // Counts open brackets of both kinds together, which is enough because the callers pass text
  // that has already been parsed. Brackets inside strings are not counted.
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the enclosing object and ends a bare value before
      // it. In {"a":12} the value starts at 5 and the result is 7, the place of the brace.
      if (--depth < 0) return i;
      if (depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  // A bare value may run to the end of the text; an open string or bracket there means malformed.
  return depth == 0 && !in_string ? s.size() : std::string_view::npos;
}

// The raw bytes of the top-level member "image" of an object text known to be valid JSON.
std::string_view RawImage(std::string_view s) {
  // The index of the next character that is not JSON white space, or the size of the text.
  auto ws = [&](size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
  };
  size_t i = ws(0);
  if (i >= s.size() || s[i] != '{') return {};
  i = ws(i + 1);
  // Goes from member to member. SkipValue jumps over whole values, so an "image" nested inside
  // another member is not taken for the top-level one.
  while (i < s.size() && s[i] == '"') {
    const size_t key_end = SkipValue(s, i);
    if (key_end == std::string_view::npos) return {};
    const std::string_view key = s.substr(i, key_end - i);
    i = ws(key_end);
    if (i >= s.size() || s[i] != ':') return {};
    const size_t v = ws(i + 1);
    const size_t v_end = SkipValue(s, v);
    if (v_end == std::string_view::npos) return {};
    // The key is compared with its quotes, as spelled in the text. The result points into `s` and
    // must be copied before that text goes away.
    if (key == "\"image\"") return s.substr(v, v_end - v);
    i = ws(v_end);
    if (i < s.size() && s[i] == ',') i = ws(i + 1);
  }
  return {};
}

// Parsing checks the line and supplies the small members, but the image is cut from the original
// text. The row hash covers the exact bytes of the image, and writing the parsed tree out again
// could change spacing, member order or escapes.
Status DecodeLine(std::string_view text, Line* out) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return Bad("bad event line: " + parsed.status().message());
  if (!parsed->is_object()) return Bad("bad event line: not an object");
  Fields f{*parsed, Status::Ok()};
  f.Str("rowHash", &out->row_hash);
  auto marks = parsed->find("marks");
  // Missing and null marks are the same as none; the same holds for the image, which then stays
  // empty.
  if (marks != parsed->end() && !marks->is_null()) {
    if (!marks->is_array()) return Bad("bad event line: member marks is not an array");
    for (const auto& m : *marks) {
      if (!m.is_object()) return Bad("bad event line: a mark is not an object");
      Mark mk;
      Fields g{m, Status::Ok()};
      g.Str("tag", &mk.tag);
      g.Str("createdBy", &mk.created_by);
      g.Str("createdAt", &mk.created_at);
      if (!g.st.ok()) return Bad("bad event line: " + g.st.message());
      out->marks.push_back(std::move(mk));
    }
  }
  if (!f.st.ok()) return Bad("bad event line: " + f.st.message());
  auto image = parsed->find("image");
  if (image != parsed->end() && !image->is_null()) {
    if (!image->is_object()) return Bad("bad event line: member image is not an object");
    out->image = std::string(RawImage(text));
  }
  return Status::Ok();
}

// Tests the two magic bytes of gzip. It tells the layouts apart, since an encrypted archive begins
// with the "{" of its manifest.
bool IsGzip(std::string_view b) {
  return b.size() >= 2 && uint8_t(b[0]) == 0x1f && uint8_t(b[1]) == 0x8b;
}

}  // namespace

std::string ManifestJSON(const Manifest& m) { return json::Write(ManifestTree(m)); }

// Makes a serial usable in a file name: "A/1 б" becomes "A_1__", one "_" each for the slash, the
// blank and the two-byte letter. White space at the ends is trimmed, and a serial with nothing
// left becomes "unknown".
std::string SanitizeSerial(std::string_view serial) {
  const std::string s = text::TrimSpace(serial);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // isalnum depends on the locale for bytes from 0x80 up, so those are excluded here.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" for one character: a well-formed multi-byte sequence counts once.
    size_t len = 1;
    // The lead byte gives the length of a UTF-8 sequence. 0xC0, 0xC1 and 0xF5 upwards start no
    // valid one and, like stray continuation bytes, keep length 1.
    if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    out.push_back('_');
    // After a cut or broken sequence only the lead byte is passed, and the bytes behind it are
    // judged on their own.
    i += ok ? len : 1;
  }
  return out.empty() ? "unknown" : out;
}

// With serial "CTRL-1", segment 3 and the times 0 and 86400000 in UTC the name is
// journal-CTRL-1-seg-3-19700101-19700102.jsonl.gz, with .enc added for an encrypted archive.
std::string FileName(std::string_view serial, int64_t segment_id, int64_t from_ts_ms,
                     int64_t to_ts_ms, bool encrypted) {
  std::string n = "journal-" + SanitizeSerial(serial) + "-seg-" + std::to_string(segment_id) + "-" +
                  LocalDate(from_ts_ms) + "-" + LocalDate(to_ts_ms) + ".jsonl.gz";
  if (encrypted) n += ".enc";
  return n;
}

struct Writer::Gzip {
  z_stream z{};
  // True only between a successful deflateInit2 and deflateEnd, so the stream is ended exactly
  // once, by Bytes or by the destructor.
  bool open = false;
  std::string out;
  ~Gzip() {
    if (open) deflateEnd(&z);
  }
  // Compresses `data` and collects the output. A completely filled buffer means that more may be
  // waiting, so the loop goes on; with Z_FINISH it goes on until zlib reports the end of the
  // stream.
  Status Write(std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    unsigned char buf[64 * 1024];
    do {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return InternalError("journalarchive: gzip: stream error");
      out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
      if (flush == Z_FINISH && rc == Z_STREAM_END) return Status::Ok();
    } while (z.avail_out == 0 || (flush == Z_FINISH));
    return Status::Ok();
  }
};

// A constructor cannot return a status, so failures go to first_error_ and come out of the next
// AppendLine or Bytes. Whatever the caller set as format or encryption is replaced.
Writer::Writer(const std::string& password, const std::string& secret_ref, Manifest manifest)
    : manifest_(std::move(manifest)), password_(password), gz_(std::make_unique<Gzip>()) {
  manifest_.format = kFormat;
  if (manifest_.created_at.empty()) manifest_.created_at = UtcNow();
  manifest_.encryption.reset();
  // A password of white space alone counts as none, and ReadBytes applies the same test. The key
  // is still derived from the password untrimmed.
  if (!text::TrimSpace(password).empty()) {
    auto salt = securitystore::RandomBytes(kSaltBytes);
    auto nonce = securitystore::RandomBytes(kNonceBytes);
    if (!salt.ok() || !nonce.ok()) {
      first_error_ = (!salt.ok() ? salt.status() : nonce.status())
                         .WithContext("journalarchive: random source");
      return;
    }
    Encryption e;
    e.cipher = "aes-256-gcm";
    // The costs must stay within the bounds of DeriveKey, and the key length must equal
    // kdf::kKeyBytes. Otherwise Bytes fails, after all the lines have been written.
    e.kdf = KDFParams{"argon2id", securitystore::HexLower(*salt), 3, 65536, 2, 32};
    e.nonce = securitystore::HexLower(*nonce);
    e.password_secret_ref = text::TrimSpace(secret_ref);
    manifest_.encryption = std::move(e);
  }
  // The manifest is turned into bytes once, and these same bytes are stored and sealed. Count,
  // root hash and the rest must therefore be final before the Writer is made.
  auto bytes = json::TryWrite(ManifestTree(manifest_));
  if (!bytes.ok()) {
    first_error_ = bytes.status();
    return;
  }
  manifest_bytes_ = std::move(bytes).value();
  // 15 asks for the largest window, and the added 16 makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&gz_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    first_error_ = InternalError("journalarchive: gzip: cannot start the compressor");
    return;
  }
  gz_->open = true;
  // An encrypted archive gets its manifest in Bytes, outside the compressed data.
  if (!manifest_.encryption) first_error_ = gz_->Write(manifest_bytes_ + "\n", Z_NO_FLUSH);
}

Writer::~Writer() { std::fill(password_.begin(), password_.end(), '\0'); }

// The image must be valid JSON on a single line: it is not checked here, and a line break in it
// would split the record when it is read back. An empty image is refused without setting
// first_error_, so the Writer can go on.
Status Writer::AppendLine(const Line& line) {
  if (!first_error_.ok()) return first_error_;
  if (line.image.empty()) return Bad("empty image");
  // The image goes in byte for byte, as the image function produced it.
  std::string text = "{\"image\":" + line.image + ",\"rowHash\":";
  json::Append(text, json::Json(line.row_hash));
  if (!line.marks.empty()) {
    json::Json marks = json::Json::array();
    for (const Mark& m : line.marks) {
      json::Json o = json::Json::object();
      o["tag"] = m.tag;
      if (!m.created_by.empty()) o["createdBy"] = m.created_by;
      if (!m.created_at.empty()) o["createdAt"] = m.created_at;
      marks.push_back(std::move(o));
    }
    text += ",\"marks\":";
    json::Append(text, marks);
  }
  text += "}\n";
  Status st = gz_->Write(text, Z_NO_FLUSH);
  if (!st.ok()) {
    first_error_ = st;
    return st;
  }
  // Counted only after a successful write, for the comparison in Bytes.
  ++lines_;
  return Status::Ok();
}

// Call it once, after the last line: it ends the compressor and moves the output away.
Result<std::string> Writer::Bytes() {
  if (!first_error_.ok()) return first_error_;
  // A segment marked as compromised may hold another number of lines than its manifest says; for
  // any other a difference is an error.
  if (!manifest_.compromised && lines_ != manifest_.count) {
    char m[128];
    std::snprintf(m, sizeof m, "journalarchive: wrote %lld lines, manifest count %lld",
                  static_cast<long long>(lines_), static_cast<long long>(manifest_.count));
    first_error_ = FailedPreconditionError(m);
    return first_error_;
  }
  if (Status st = gz_->Write({}, Z_FINISH); !st.ok()) {
    first_error_ = st;
    return st;
  }
  deflateEnd(&gz_->z);
  gz_->open = false;
  std::string gz = std::move(gz_->out);
  if (!manifest_.encryption) return gz;
  // The key is derived only now, since this is slow by design and is needed for a single seal over
  // the whole stream.
  auto key = DeriveKey(password_, manifest_.encryption->kdf);
  if (!key.ok()) return key.status();
  auto nonce = securitystore::HexDecode(manifest_.encryption->nonce);
  if (!nonce.ok()) return nonce.status();
  // The manifest bytes take part in the seal, so a manifest changed later makes opening fail
  // although it is stored in plain text.
  auto sealed = securitystore::Seal(*key, *nonce, gz, manifest_bytes_);
  std::fill(key->begin(), key->end(), '\0');
  if (!sealed.ok()) return sealed.status();
  return manifest_bytes_ + "\n" + *sealed;
}

// Allows one line of the greatest length plus count + 1 rows of the average limit, so a count of
// 99 gives room for 100 rows. A negative count is treated as one row. Capping the rows instead of
// the product keeps the sum within kMaxContentBytes and the multiplication from overflowing.
size_t ContentBound(int64_t count) {
  const size_t most = (kMaxContentBytes - kMaxLineBytes) / kMaxAverageRowBytes;
  const size_t rows = count < 0 ? 1 : std::min(static_cast<size_t>(count) + 1, most);
  return kMaxLineBytes + rows * kMaxAverageRowBytes;
}

// The size is checked after every chunk, so a small input that expands enormously is stopped at
// most one 64 KiB buffer above `max_bytes`.
Result<std::string> Gunzip(std::string_view gz, size_t max_bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Bad("gzip: cannot start the decompressor");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  unsigned char buf[64 * 1024];
  Status st = Status::Ok();
  while (true) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    if (out.size() > max_bytes) {
      st = Bad("decompressed content exceeds " + std::to_string(max_bytes) + " bytes");
      break;
    }
    if (rc == Z_STREAM_END) {
      // The end of a member is the end of the data only when no input is left. Otherwise the rest
      // must be another gzip member, and anything else fails as invalid.
      if (z.avail_in == 0) break;
      inflateReset(&z);  // a further gzip member
      continue;
    }
    if (rc == Z_OK) continue;
    // No progress and no input left means that the data was cut off. Empty input ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      st = Bad("gzip: unexpected end of stream");
      break;
    }
    st = Bad(std::string("gzip: ") + (z.msg ? z.msg : "invalid stream"));
    break;
  }
  inflateEnd(&z);
  if (!st.ok()) return st;
  return out;
}

// Needs no password, since the manifest is readable in both layouts. Only the first line is looked
// at, so success says nothing about the rest of the archive.
Result<Manifest> ReadManifestBytes(std::string_view bytes) {
  std::string first;
  if (IsGzip(bytes)) {
    // The first line of the content: decompress only as far as needed (bounded by the line limit).
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return Bad("gzip: cannot start the decompressor");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    unsigned char buf[16 * 1024];
    Status st = Status::Ok();
    while (first.find('\n') == std::string::npos) {
      z.next_out = buf;
      z.avail_out = sizeof buf;
      const int rc = inflate(&z, Z_NO_FLUSH);
      first.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
      // Checked per chunk, so a stream without a line break cannot grow without limit.
      if (first.size() > kMaxLineBytes + sizeof buf) {
        st = Bad("manifest line too long");
        break;
      }
      // Content that ends without a line break is taken as the manifest as a whole.
      if (rc == Z_STREAM_END) break;
      if (rc == Z_BUF_ERROR && z.avail_in == 0) {
        st = Bad("gzip: unexpected end of stream");
        break;
      }
      if (rc != Z_OK) {
        st = Bad(std::string("gzip: ") + (z.msg ? z.msg : "invalid stream"));
        break;
      }
    }
    inflateEnd(&z);
    if (!st.ok()) return st;
    const size_t lf = first.find('\n');
    if (lf != std::string::npos) first.resize(lf);
  } else {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return Bad("missing manifest line");
    first = std::string(bytes.substr(0, lf));
  }
  Manifest m;
  ACS_RETURN_IF_ERROR(DecodeManifest(first, &m));
  return m;
}

Result<Manifest> ReadManifest(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(std::string bytes, files::ReadWholeFile(path));
  return ReadManifestBytes(bytes);
}

// Returns the manifest and the lines as they stand; it does not compare their number or hashes
// with the manifest. A password given for an unencrypted archive is ignored.
Result<Contents> ReadBytes(std::string_view bytes, const std::string& password) {
  Contents c;
  ACS_ASSIGN_OR_RETURN(c.manifest, ReadManifestBytes(bytes));
  std::string stream;
  if (c.manifest.encryption) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return Bad("missing manifest line");
    if (text::TrimSpace(password).empty()) return Bad("password required for encrypted archive");
    const Encryption& e = *c.manifest.encryption;
    ACS_ASSIGN_OR_RETURN(std::string key, DeriveKey(password, e.kdf));
    auto nonce = securitystore::HexDecode(e.nonce);
    if (!nonce.ok() || nonce->size() != kNonceBytes) return Bad("bad nonce");
    // Only the first line break separates the parts, as the sealed bytes may contain others. The
    // manifest line is passed exactly as found, because it must equal the bytes used in sealing.
    auto opened = securitystore::Open(key, *nonce, bytes.substr(lf + 1), bytes.substr(0, lf));
    std::fill(key.begin(), key.end(), '\0');
    // A wrong password and altered bytes fail the same check and cannot be told apart, hence one
    // message for both.
    if (!opened.ok()) return Bad("invalid password or corrupted archive");
    ACS_ASSIGN_OR_RETURN(stream, Gunzip(*opened, ContentBound(c.manifest.count)));
  } else {
    ACS_ASSIGN_OR_RETURN(std::string content, Gunzip(bytes, ContentBound(c.manifest.count)));
    const size_t lf = content.find('\n');
    if (lf == std::string::npos) return Bad("missing manifest line");
    // Here the manifest is part of the decompressed content and must be dropped; the sealed stream
    // above holds event lines only.
    stream = content.substr(lf + 1);
  }
  size_t pos = 0;
  while (pos < stream.size()) {
    size_t lf = stream.find('\n', pos);
    // The last line may lack its line break; `pos` then moves past the end and the loop stops.
    if (lf == std::string::npos) lf = stream.size();
    if (lf - pos > kMaxLineBytes)
      return Bad("bad event line: line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    std::string_view line(stream.data() + pos, lf - pos);
    pos = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = text::TrimSpace(line);
    // Blank lines are skipped and do not appear in the result.
    if (trimmed.empty()) continue;
    Line l;
    ACS_RETURN_IF_ERROR(DecodeLine(trimmed, &l));
    c.lines.push_back(std::move(l));
  }
  return c;
}

Result<Contents> ReadFile(const std::string& path, const std::string& password) {
  ACS_ASSIGN_OR_RETURN(std::string bytes, files::ReadWholeFile(path));
  return ReadBytes(bytes, password);
}

}  // namespace acs::journalarchive
