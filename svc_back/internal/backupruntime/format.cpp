/*
 * Writes and reads backup files: a magic, the manifest's length in decimal, a line feed, the
 * manifest JSON, and a gzipped tar that is sealed when there is a password. Two families of
 * functions share this layout, one holding the archive in memory and one streaming it through file
 * descriptors. The exact manifest bytes are authenticated along with a sealed payload, so readers
 * keep them as read. Writing fixes the manifest before sealing; reading goes from header to key,
 * payload and tag, and then compares every listed member with its digest.
 */
#include "svc_back/internal/backupruntime/format.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "common/digest/digest.h"
#include "common/files/files.h"
#include "common/json/json.h"
#include "common/kdf/kdf.h"
#include "common/text/text.h"
#include "svc_back/internal/securitystore/crypto.h"

namespace acs::backupruntime {
namespace {

using json::Json;

// Must equal the length of kMagic: the readers compare this many leading bytes with the whole of
// it, so any other length would reject every file.
constexpr size_t kMagicLen = 12;

// The client pointer is the output string that TarGz hands to libarchive. Returning n reports the
// whole buffer as consumed.
int WriteToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<int>(n);
}
la_ssize_t WriteCallback(struct archive* a, void* client, const void* buf, size_t n) {
  return WriteToString(a, client, buf, n);
}

// libarchive may have no message, hence the fallback. The text belongs to the archive handle, so
// this must be called before the handle is freed.
std::string ArchiveError(struct archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + ": " + (e != nullptr ? e : "archive error");
}

}  // namespace

// A salt alone marks a file as sealed, so a manifest with a salt but no "encrypted" flag still
// needs a password.
bool Manifest::IsEncrypted() const { return encrypted || !text::TrimSpace(kdf.salt).empty(); }

// For a sealed file these bytes are also the cipher's additional data, so they must go into the
// file exactly as returned. The optional fields appear only when set, while the kdf object is
// written for plain files too, with whatever KdfParams holds.
std::string ManifestJSON(const Manifest& m) {
  Json j = Json::object();
  j["format"] = m.format;
  j["appVersion"] = m.app_version;
  j["createdAt"] = m.created_at;
  j["includeEvents"] = m.include_events;
  if (m.include_secrets) j["includeSecrets"] = true;
  Json files = Json::object();
  for (const auto& [k, v] : m.files) files[k] = v;
  j["files"] = files;
  if (m.encrypted) j["encrypted"] = true;
  if (m.encrypted && !m.password_secret_ref.empty()) j["passwordSecretRef"] = m.password_secret_ref;
  Json kdf = Json::object();
  kdf["name"] = m.kdf.name;
  kdf["salt"] = m.kdf.salt;
  kdf["time"] = m.kdf.time;
  kdf["memoryKiB"] = m.kdf.memory_kib;
  kdf["threads"] = m.kdf.threads;
  kdf["keyLen"] = m.kdf.key_len;
  j["kdf"] = kdf;
  if (m.encrypted) j["nonce"] = m.nonce;
  return json::Write(j);
}

// The target must not exist yet, since it is created exclusively. After a failure a partial copy
// may remain there, and removing it is up to the caller.
Status SqliteSnapshotFile(const std::string& path, const std::string& out) {
  // SQLite's online backup in one step: a read transaction over the whole copy, so the copy is
  // one consistent state of the store, taken page by page without rebuilding its indexes.
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  // sqlite3_close accepts a null handle, so the same cleanup serves every exit, whichever of the
  // two databases has been opened.
  auto close_both = [&] {
    sqlite3_close(src);
    sqlite3_close(dst);
  };
  if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still leaves a handle, which holds the message and has to be closed.
    // The message is copied first because closing destroys it.
    std::string msg = src != nullptr ? sqlite3_errmsg(src) : "unable to open database file";
    close_both();
    return UnavailableError(msg);
  }
  // Lets the copy wait up to 15 seconds for a lock that a writer of the live store holds.
  sqlite3_busy_timeout(src, 15000);
  // The copy is private from its first byte.
  const int fd = ::open(out.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    close_both();
    return ErrnoError("create " + out, errno);
  }
  ::close(fd);
  // SQLite takes the empty file made above for an empty database, so the copy keeps that file's
  // 0600 mode.
  if (sqlite3_open(out.c_str(), &dst) != SQLITE_OK) {
    std::string msg = dst != nullptr ? sqlite3_errmsg(dst) : "unable to open snapshot file";
    close_both();
    return InternalError(msg);
  }
  // A private copy that is read once and removed: it needs no journal and no sync to disk (the
  // backup file made from it is synced).
  sqlite3_exec(dst, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) {
    std::string msg = sqlite3_errmsg(dst);
    close_both();
    return InternalError(msg);
  }
  int rc;
  do {
    // -1 asks for all remaining pages in one step. Busy and locked are passing states and are
    // retried after 50 ms; any other code ends the loop, and only SQLITE_DONE is success.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  // The backup reports its errors on the destination connection, so the text is taken from there,
  // after finish and before the close.
  std::string msg = sqlite3_errmsg(dst);
  close_both();
  if (rc != SQLITE_DONE) return InternalError(msg);
  return Status::Ok();
}

// Copies the store into a fresh private directory and returns the copy's bytes, so the whole
// database is held in memory. mkdtemp replaces the X's in place, which is why the template is a
// mutable string.
Result<std::string> SqliteSnapshot(const std::string& path) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "vlx-sqlite-snapshot-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("snapshot dir", errno);
  const std::string dir = tmpl;
  // Removes the directory on every return; the file has been read into the result by then. The
  // error_code form keeps the destructor from throwing.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string out = dir + "/snapshot.sqlite";
  ACS_RETURN_IF_ERROR(SqliteSnapshotFile(path, out));
  return files::ReadWholeFile(out);
}

// Besides returning the compressed tar it records each member's digest in the manifest, so it must
// run before that manifest is passed to WriteArchive.
Result<std::string> TarGz(const std::vector<Member>& members, Manifest* manifest) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
  // A last block of one byte means the output is not padded to a full tar block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open(a, &out, nullptr, WriteCallback, nullptr) != ARCHIVE_OK) {
    Status st = InternalError(ArchiveError(a, "tar"));
    archive_write_free(a);
    return st;
  }
  const std::time_t now = std::time(nullptr);
  for (const Member& m : members) {
    manifest->files[m.name] = digest::Sha256Hex(m.content);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    archive_entry_set_mtime(e, now, 0);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    size_t off = 0;
    while (ok && off < m.content.size()) {
      const la_ssize_t n = archive_write_data(a, m.content.data() + off, m.content.size() - off);
      // libarchive may take less than it was offered, so the loop goes on from the new offset.
      // Taking nothing counts as failure, or the loop would not end.
      if (n <= 0) ok = false;
      off += n > 0 ? static_cast<size_t>(n) : 0;
    }
    archive_entry_free(e);
    if (!ok) {
      Status st = InternalError(ArchiveError(a, "tar"));
      archive_write_free(a);
      return st;
    }
  }
  // Closing writes the end of the tar and of the gzip stream into `out`, so the string is complete
  // only after it succeeds.
  const bool closed = archive_write_close(a) == ARCHIVE_OK;
  Status st = closed ? Status::Ok() : InternalError(ArchiveError(a, "tar"));
  archive_write_free(a);
  if (!st.ok()) return st;
  return out;
}

// The manifest is taken by value, so the caller's copy does not receive the salt, nonce and flags
// set here. A password of nothing but spaces counts as none.
Result<std::string> WriteArchive(const std::string& targz, const std::string& password,
                                 Manifest manifest) {
  std::string payload;
  std::string manifest_bytes;
  if (text::TrimSpace(password).empty()) {
    // Clears whatever encryption fields the caller left, since a remaining salt would make readers
    // treat the plain file as sealed.
    manifest.encrypted = false;
    manifest.password_secret_ref.clear();
    manifest.kdf = KdfParams{};
    manifest.nonce.clear();
    manifest_bytes = ManifestJSON(manifest);
    payload = targz;
  } else {
    ACS_ASSIGN_OR_RETURN(std::string salt, securitystore::RandomBytes(kdf::kSaltBytes));
    ACS_ASSIGN_OR_RETURN(std::string nonce, securitystore::RandomBytes(securitystore::kNonceLen));
    manifest.encrypted = true;
    manifest.password_secret_ref = text::TrimSpace(manifest.password_secret_ref);
    // These numbers must match the ones given to the key derivation below: 3 passes, 65536 KiB (64
    // MiB), 2 lanes and a 32-byte key. A reader derives its key from the manifest's values, so a
    // difference would make the file impossible to open.
    manifest.kdf = KdfParams{"argon2id", securitystore::HexLower(salt), 3, 65536, 2, 32};
    manifest.nonce = securitystore::HexLower(nonce);
    // Serialized once, after the last change to the manifest, because the same bytes are
    // authenticated by the seal and written to the file.
    manifest_bytes = ManifestJSON(manifest);
    unsigned char key[kdf::kKeyBytes];
    ACS_RETURN_IF_ERROR(
        kdf::DeriveArgon2idKey(password, salt, kdf::Argon2Params{3, 65536, 2}, key));
    Result<std::string> sealed = securitystore::Seal(
        std::string_view(reinterpret_cast<char*>(key), sizeof key), nonce, targz, manifest_bytes);
    std::fill(std::begin(key), std::end(key), 0);
    if (!sealed.ok()) return sealed.status();
    payload = std::move(*sealed);
  }
  std::string out = kMagic;
  // A manifest of 512 bytes gives the magic, "512", a line feed, those 512 bytes and then the
  // payload.
  out += std::to_string(manifest_bytes.size());
  out += "\n";
  out += manifest_bytes;
  out += payload;
  return out;
}

namespace {

// One MiB per read or cipher call. It also keeps the lengths handed to OpenSSL well within an int.
constexpr size_t kChunk = 1 << 20;
// The gzip level of new files: the stores compress well at the fast levels already, and the
// default level costs several times the time for a few percent.
constexpr int kGzipLevel = 1;

// write may take only part of the buffer or be interrupted by a signal, so it is repeated until
// everything is out.
Status WriteAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write backup", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status::Ok();
}

// The context may be null when allocation fails; users test it before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestCtx() { EVP_DigestInit_ex(ctx, digest::Sha256(), nullptr); }
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  // Finalizes the digest, so it can be called once and no Update may follow.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    return securitystore::HexLower(std::string_view(reinterpret_cast<char*>(md), len));
  }
};

// Owns the descriptor and closes it on scope exit; -1 means none. It must not be copied, as both
// copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the file in chunks, so a large store is digested without being held in memory.
Result<std::string> FileDigest(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return ErrnoError("open " + path, errno);
  DigestCtx d;
  std::vector<unsigned char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, errno);
    if (n == 0) break;
    d.Update(buf.data(), static_cast<size_t>(n));
  }
  return d.Hex();
}

// The payload's way into the file: through the cipher when sealing.
struct PayloadSink {
  int fd = -1;
  // Null for a plain file. The context is borrowed and must be keyed, with the manifest already
  // fed in, before the first Write.
  EVP_CIPHER_CTX* enc = nullptr;
  std::vector<unsigned char> sealed;
  // The first failure stays here and makes every later Write return false. Callers report it in
  // preference to libarchive's message, which only knows that a callback failed.
  Status error;

  bool Write(const void* p, size_t n) {
    if (!error.ok()) return false;
    if (enc == nullptr) {
      error = WriteAll(fd, static_cast<const unsigned char*>(p), n);
      return error.ok();
    }
    const auto* in = static_cast<const unsigned char*>(p);
    while (n > 0) {
      const size_t piece = std::min(n, kChunk);
      // Leaves room beyond the input, as an EVP update may in general return up to a block more
      // than it was given.
      sealed.resize(piece + 32);
      int len = 0;
      if (EVP_EncryptUpdate(enc, sealed.data(), &len, in, static_cast<int>(piece)) != 1) {
        error = InternalError("cipher: encrypt failed");
        return false;
      }
      error = WriteAll(fd, sealed.data(), static_cast<size_t>(len));
      if (!error.ok()) return false;
      in += piece;
      n -= piece;
    }
    return true;
  }
};

// The tar stream's gzip (one gzip member, as any gzip reader takes it), deflated piece by piece
// on a few threads at once: every piece of the tar is deflated on its own and ends on a byte
// boundary (a sync flush), the last one closes the stream, and the pieces are written in their
// order. Each piece's checksum is taken beside its deflate and joined in order. The buffers and
// deflate states are made once and reused: the writing thread touches a slot only once its job is
// done.
class ParallelGzip {
 public:
  // Uses one to four slots; hardware_concurrency may return 0, which the clamp raises to 1. The
  // vector must not be resized later, because running jobs hold pointers to its slots.
  explicit ParallelGzip(PayloadSink* out)
      : out_(out), slots_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads)) {
    static const unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    // The result needs no check here: a failed write stays in the sink and stops the next one.
    out_->Write(kHeader, sizeof kHeader);
    for (Slot& s : slots_) {
      // Raw deflate: the gzip header and trailer are written around all pieces.
      s.ready = deflateInit2(&s.z, kGzipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
      s.in.reserve(kPiece);
      // deflateBound is the worst case for one piece, and the extra bytes leave room for the flush
      // that ends it. If the setup failed, the buffer stays empty and the slot's first job reports
      // the failure.
      s.out.resize(s.ready ? deflateBound(&s.z, kPiece) + 16 : 0);
    }
  }
  // After an early error jobs may still be running, so each is waited for before the deflate state
  // it works on is released.
  ~ParallelGzip() {
    for (Slot& s : slots_) {
      if (s.job.valid()) s.job.wait();
      if (s.ready) deflateEnd(&s.z);
    }
  }

  // Cuts the input into 1 MiB pieces and submits each as soon as it is full. A first write of 2.5
  // MiB with four slots starts two jobs and leaves half a piece waiting in the third slot.
  bool Write(const void* p, size_t n) {
    const auto* in = static_cast<const unsigned char*>(p);
    size_ += n;
    while (n > 0) {
      Slot& s = slots_[next_];
      const size_t take = std::min(n, kPiece - s.in.size());
      s.in.insert(s.in.end(), in, in + take);
      in += take;
      n -= take;
      if (s.in.size() == kPiece && !Submit(false)) return false;
    }
    return out_->error.ok();
  }

  // Deflates what is left, closes the stream and writes the gzip trailer.
  bool Finish() {
    // Called even when no bytes are left over, because the stream still needs its final block.
    if (!Submit(true)) return false;
    // The current slot is now the one after the last piece, hence the oldest, so one full round
    // writes the rest in order. With four slots and the last piece in slot 2, the order is 3, 0,
    // 1, 2; slots without a job are passed over.
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!Collect(slots_[next_])) return false;
      next_ = (next_ + 1) % slots_.size();
    }
    unsigned char tail[8];
    for (int i = 0; i < 4; ++i) {
      // The trailer is the checksum and then the uncompressed length, four bytes each, lowest byte
      // first. The length is kept modulo 2^32, as gzip defines it; 258 bytes give 2, 1, 0, 0.
      tail[i] = static_cast<unsigned char>(crc_ >> (8 * i));
      tail[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
    }
    return out_->Write(tail, sizeof tail);
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  static constexpr size_t kMaxThreads = 4;

  // One piece on its way through. From the start of its job until the job has been waited for, the
  // buffers and the deflate state belong to the worker thread.
  struct Slot {
    z_stream z{};
    bool ready = false;
    std::vector<unsigned char> in, out;
    size_t out_len = 0;
    uLong crc = 0;
    // Valid from Submit until Collect takes the result, which is how a slot with an unwritten
    // piece is recognized.
    std::future<bool> job;
  };

  // Runs on a worker and touches only its slot. The reset makes the piece independent of the ones
  // before it. Success means that all input was consumed: a finished stream for the last piece, an
  // ordinary return with nothing left over for the others. An empty last piece is fine and yields
  // just the closing block.
  static bool Deflate(Slot* s, bool last) {
    if (!s->ready || deflateReset(&s->z) != Z_OK) return false;
    s->z.next_in = s->in.data();
    s->z.avail_in = static_cast<uInt>(s->in.size());
    s->z.next_out = s->out.data();
    s->z.avail_out = static_cast<uInt>(s->out.size());
    s->crc = crc32_z(crc32(0L, Z_NULL, 0), s->in.data(), s->in.size());
    const int rc = deflate(&s->z, last ? Z_FINISH : Z_SYNC_FLUSH);
    s->out_len = s->out.size() - s->z.avail_out;
    return last ? rc == Z_STREAM_END : (rc == Z_OK && s->z.avail_in == 0);
  }

  // Writes the slot's finished piece, if it has one.
  bool Collect(Slot& s) {
    if (!s.job.valid()) return true;
    if (!s.job.get()) {
      // An error already in the sink is kept, as it came first.
      if (out_->error.ok()) out_->error = InternalError("gzip: deflate failed");
      return false;
    }
    // Joining two checksums needs the length of the second piece, so this must come before the
    // input is cleared.
    crc_ = crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.in.size()));
    s.in.clear();
    return out_->Write(s.out.data(), s.out_len);
  }

  // Starts the current slot's piece, then makes the next slot (its older piece written) current.
  bool Submit(bool last) {
    Slot& s = slots_[next_];
    // The explicit launch policy makes the piece start on a thread at once; a deferred one would
    // run only when its result is asked for.
    s.job = std::async(std::launch::async, &ParallelGzip::Deflate, &s, last);
    next_ = (next_ + 1) % slots_.size();
    // Moving on waits for the slot's older piece and writes it. That keeps the output in order and
    // limits the pieces in memory to the number of slots. After the last piece Finish does the
    // collecting.
    return last || Collect(slots_[next_]);
  }

  PayloadSink* out_;
  std::vector<Slot> slots_;
  size_t next_ = 0;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  // Counts the uncompressed bytes for the trailer.
  uint64_t size_ = 0;
};

// A return of -1 makes libarchive stop; the reason is in the sink's error.
la_ssize_t SinkCallback(struct archive*, void* client, const void* buf, size_t n) {
  return static_cast<ParallelGzip*>(client)->Write(buf, n) ? static_cast<la_ssize_t>(n) : -1;
}

// The key of a sealed file from its manifest's parameters, bounded before any derivation: a
// crafted file must not make the back end spend unbounded memory or time.
Status DeriveFileKey(const Manifest& m, const std::string& password,
                     unsigned char (&key)[kdf::kKeyBytes], std::string* nonce_out) {
  if (text::TrimSpace(password).empty()) return InvalidArgumentError("backup password is required");
  const KdfParams& k = m.kdf;
  Result<std::string> salt = securitystore::HexDecode(k.salt);
  Result<std::string> nonce = securitystore::HexDecode(m.nonce);
  // The two decodes are tested before their sizes are read. The smallest memory allowed grows with
  // the lanes, so two lanes need at least twice the per-lane minimum.
  if (!salt.ok() || salt->size() != kdf::kSaltBytes || !nonce.ok() ||
      nonce->size() != securitystore::kNonceLen || k.key_len != kdf::kKeyBytes ||
      k.time < kdf::kMinTimeCost || k.time > kdf::kMaxTimeCost || k.threads < kdf::kMinLanes ||
      k.threads > kdf::kMaxLanes || k.memory_kib < kdf::kMinMemoryKiBPerLane * k.threads ||
      k.memory_kib > kdf::kMaxMemoryKiB) {
    return InvalidArgumentError("invalid backup key derivation parameters");
  }
  *nonce_out = std::move(*nonce);
  return kdf::DeriveArgon2idKey(password, *salt, kdf::Argon2Params{k.time, k.memory_kib, k.threads},
                                key);
}

}  // namespace

// OPENSSL_cleanse is used because a plain fill of memory about to be freed may be optimized away.
SealKey::~SealKey() { OPENSSL_cleanse(key.data(), key.size()); }

// Draws a new salt and nonce and derives the key from them. A seal key should serve one file only:
// AES-GCM loses its protection when the same key and nonce are used twice.
Result<SealKey> NewSealKey(const std::string& password) {
  SealKey k;
  ACS_ASSIGN_OR_RETURN(k.salt, securitystore::RandomBytes(kdf::kSaltBytes));
  ACS_ASSIGN_OR_RETURN(k.nonce, securitystore::RandomBytes(securitystore::kNonceLen));
  unsigned char key[kdf::kKeyBytes];
  // WriteArchiveFileSealed writes these same numbers into the manifest, and they must stay equal
  // for the file to be opened again.
  Status st = kdf::DeriveArgon2idKey(password, k.salt, kdf::Argon2Params{3, 65536, 2}, key);
  if (st.ok()) k.key.assign(reinterpret_cast<const char*>(key), sizeof key);
  // The local copy is wiped before the status is looked at, so a failed derivation clears it as
  // well.
  OPENSSL_cleanse(key, sizeof key);
  ACS_RETURN_IF_ERROR(st);
  return k;
}

// Chooses between the two forms: a blank password passes a null seal, which means a plain file,
// and any other gets a key of its own first.
Result<Manifest> WriteArchiveFile(int fd, const std::vector<FileMember>& members,
                                  const std::string& password, Manifest manifest) {
  if (text::TrimSpace(password).empty())
    return WriteArchiveFileSealed(fd, members, nullptr, std::move(manifest));
  ACS_ASSIGN_OR_RETURN(SealKey seal, NewSealKey(password));
  return WriteArchiveFileSealed(fd, members, &seal, std::move(manifest));
}

namespace {

std::string HeaderOf(const std::string& manifest_bytes) {
  return std::string(kMagic) + std::to_string(manifest_bytes.size()) + "\n" + manifest_bytes;
}

// Reads each file completely and stops at the first failure. The map is keyed by the member's name
// in the archive, not by its path on disk.
Result<std::map<std::string, std::string>> MemberDigests(const std::vector<FileMember>& members) {
  std::map<std::string, std::string> out;
  for (const FileMember& m : members) {
    ACS_ASSIGN_OR_RETURN(out[m.name], FileDigest(m.path));
  }
  return out;
}

}  // namespace

// Streams the members into fd and returns the manifest as written, digests included. The
// descriptor stays the caller's; a plain file needs a seekable one, since its header is put at
// offset 0 at the end. The member files must not change meanwhile, because digests and contents
// come from separate reads.
Result<Manifest> WriteArchiveFileSealed(int fd, const std::vector<FileMember>& members,
                                        const SealKey* seal, Manifest manifest) {
  CipherCtx cipher;
  PayloadSink sink;
  sink.fd = fd;
  // A plain file's digests are taken beside the compression: its header goes in last, in the
  // room kept for it (a digest's text has a fixed length, so the header's length is known).
  std::future<Result<std::map<std::string, std::string>>> digests;
  std::string head;
  if (seal == nullptr) {
    manifest.encrypted = false;
    manifest.password_secret_ref.clear();
    manifest.kdf = KdfParams{};
    manifest.nonce.clear();
    // 64 characters is the length of a SHA-256 in hex, so the header measured here is as long as
    // the one written at the end.
    for (const FileMember& m : members) manifest.files[m.name] = std::string(64, '0');
    head = HeaderOf(ManifestJSON(manifest));
    // The payload starts right behind the reserved header: a header of 700 bytes puts its first
    // byte at offset 700.
    if (::lseek(fd, static_cast<off_t>(head.size()), SEEK_SET) < 0)
      return ErrnoError("seek backup", errno);
    digests = std::async(std::launch::async, MemberDigests, std::cref(members));
  } else {
    // A sealed file's manifest, digests included, is the cipher's additional data: it comes first.
    ACS_ASSIGN_OR_RETURN(manifest.files, MemberDigests(members));
    manifest.encrypted = true;
    manifest.password_secret_ref = text::TrimSpace(manifest.password_secret_ref);
    // The salt and numbers recorded here must be those the seal's key was derived with in
    // NewSealKey.
    manifest.kdf = KdfParams{"argon2id", securitystore::HexLower(seal->salt), 3, 65536, 2, 32};
    manifest.nonce = securitystore::HexLower(seal->nonce);
    const std::string manifest_bytes = ManifestJSON(manifest);
    const auto* n = reinterpret_cast<const unsigned char*>(seal->nonce.data());
    const auto* key = reinterpret_cast<const unsigned char*>(seal->key.data());
    const auto* aad = reinterpret_cast<const unsigned char*>(manifest_bytes.data());
    int len = 0;
    // The order matters: the cipher is chosen, then the nonce length set, then key and nonce
    // given, and last the manifest is fed in with a null output, which marks it as additional
    // data. The chain stops at the first failure.
    const bool ok =
        seal->key.size() == kdf::kKeyBytes && cipher.ctx != nullptr &&
        EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN,
                            static_cast<int>(seal->nonce.size()), nullptr) == 1 &&
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key, n) == 1 &&
        EVP_EncryptUpdate(cipher.ctx, nullptr, &len, aad,
                          static_cast<int>(manifest_bytes.size())) == 1;
    if (!ok) return InternalError("cipher: init failed");
    sink.enc = cipher.ctx;
    head = HeaderOf(manifest_bytes);
    ACS_RETURN_IF_ERROR(
        WriteAll(fd, reinterpret_cast<const unsigned char*>(head.data()), head.size()));
  }
  // The digests' thread reads the members as they are compressed; it is joined on every way out.
  struct Join {
    std::future<Result<std::map<std::string, std::string>>>* f;
    ~Join() {
      if (f->valid()) f->wait();
    }
  } join{&digests};

  // Its constructor already writes the gzip header to the sink, so the file position, the cipher
  // and the sealed file's header must be in place by now.
  ParallelGzip gz(&sink);
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  // Unblocked: the tar's bytes go straight to the compressor (a tar without padding, as before).
  archive_write_set_bytes_per_block(a, 0);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open2(a, &gz, nullptr, SinkCallback, nullptr, nullptr) != ARCHIVE_OK) {
    // The sink's own error is preferred, as it names the actual cause.
    Status st = sink.error.ok() ? InternalError(ArchiveError(a, "tar")) : sink.error;
    archive_write_free(a);
    return st;
  }
  const std::time_t now = std::time(nullptr);
  std::vector<char> buf(kChunk);
  Status st;
  for (const FileMember& m : members) {
    Fd in{::open(m.path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (in.fd < 0 || ::fstat(in.fd, &info) != 0) {
      st = ErrnoError("open " + m.path, errno);
      break;
    }
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(info.st_size));
    archive_entry_set_mtime(e, now, 0);
    bool ok = archive_write_header(a, e) == ARCHIVE_OK;
    archive_entry_free(e);
    // Exactly the size stated in the tar header is read, so bytes appended to the file since then
    // are not archived.
    int64_t left = info.st_size;
    while (ok && left > 0) {
      const ssize_t n =
          ::read(in.fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The member's size is in its header already: a file that shrank cannot be archived.
        st = n < 0 ? ErrnoError("read " + m.path, errno)
                   : InternalError("read " + m.path + ": file shrank");
        ok = false;
        break;
      }
      for (ssize_t off = 0; ok && off < n;) {
        const la_ssize_t w = archive_write_data(a, buf.data() + off, static_cast<size_t>(n - off));
        if (w <= 0) ok = false;
        off += w > 0 ? w : 0;
      }
      left -= n;
    }
    if (!ok) {
      // A read error has set the status already; otherwise the failure came from writing.
      if (st.ok()) st = sink.error.ok() ? InternalError(ArchiveError(a, "tar")) : sink.error;
      break;
    }
  }
  // Closing sends the end of the tar through the compressor, so it must come before gz.Finish.
  if (st.ok() && archive_write_close(a) != ARCHIVE_OK) {
    st = sink.error.ok() ? InternalError(ArchiveError(a, "tar")) : sink.error;
  }
  archive_write_free(a);
  ACS_RETURN_IF_ERROR(st);
  // Only now have all pieces been written, and the sink has seen the last byte that the tag must
  // cover.
  if (!gz.Finish()) return sink.error.ok() ? InternalError("gzip: write failed") : sink.error;
  if (digests.valid()) {
    ACS_ASSIGN_OR_RETURN(manifest.files, digests.get());
    const std::string done = HeaderOf(ManifestJSON(manifest));
    // A longer header would overwrite the start of the payload and a shorter one would leave a gap
    // before it.
    if (done.size() != head.size()) return InternalError("backup header changed its length");
    for (size_t off = 0; off < done.size();) {
      // pwrite puts the header at the start of the file without moving the descriptor's position.
      const ssize_t w = ::pwrite(fd, done.data() + off, done.size() - off, static_cast<off_t>(off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return ErrnoError("write backup", errno);
      off += static_cast<size_t>(w);
    }
  }
  if (sink.enc != nullptr) {
    unsigned char tail[32 + securitystore::kTagLen];
    int len = 0;
    // Finalizing must come before the tag can be fetched. GCM leaves no bytes over at this point,
    // but the length is honoured, so the tag follows directly whatever was returned.
    if (EVP_EncryptFinal_ex(sink.enc, tail, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(sink.enc, EVP_CTRL_GCM_GET_TAG,
                            static_cast<int>(securitystore::kTagLen), tail + len) != 1) {
      return InternalError("cipher: tag failed");
    }
    ACS_RETURN_IF_ERROR(WriteAll(fd, tail, static_cast<size_t>(len) + securitystore::kTagLen));
  }
  return manifest;
}

// Splits a file into manifest and payload without opening the payload. It also accepts a file cut
// off right after its manifest, which is how ReadArchiveHeader uses it; the payload is then empty.
Result<Blob> ParseArchive(const std::string& bytes) {
  if (bytes.size() < kMagicLen || bytes.compare(0, kMagicLen, kMagic) != 0) {
    return InvalidArgumentError("invalid backup format");
  }
  const size_t lf = bytes.find('\n', kMagicLen);
  if (lf == std::string::npos) return InvalidArgumentError("invalid backup header");
  const std::string len_text = bytes.substr(kMagicLen, lf - kMagicLen);
  Result<int64_t> len = text::ParseInt64(len_text);
  // The line feed lies inside the buffer, so the subtraction cannot wrap. The manifest may take up
  // all the remaining bytes but no more.
  if (!len.ok() || *len <= 0 || static_cast<uint64_t>(*len) > bytes.size() - lf - 1) {
    return InvalidArgumentError("invalid backup manifest length");
  }
  Blob blob;
  // Kept exactly as stored: writing the parsed manifest out again could give different bytes, and
  // the tag would not verify.
  blob.manifest_bytes = bytes.substr(lf + 1, static_cast<size_t>(*len));
  blob.payload = bytes.substr(lf + 1 + static_cast<size_t>(*len));
  ACS_ASSIGN_OR_RETURN(Json j, json::Parse(blob.manifest_bytes));
  json::ObjectReader rd(j, json::kLenient);
  Manifest& m = blob.manifest;
  // Emptied so that a default value cannot stand in for a missing format field.
  m.format.clear();
  rd.Str("format", &m.format);
  rd.Str("appVersion", &m.app_version);
  rd.Str("createdAt", &m.created_at);
  rd.Bool("includeEvents", &m.include_events);
  rd.Bool("includeSecrets", &m.include_secrets);
  rd.Bool("encrypted", &m.encrypted);
  rd.Str("passwordSecretRef", &m.password_secret_ref);
  rd.Str("nonce", &m.nonce);
  Json files, kdf;
  rd.Raw("files", &files);
  rd.Raw("kdf", &kdf);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // Without a files object the list stays empty and no member is checked later. A digest that is
  // not a string is refused.
  if (files.is_object()) {
    for (const auto& [k, v] : files.items()) {
      if (!v.is_string())
        return InvalidArgumentError("json: cannot decode files member " + text::Quote(k));
      m.files[k] = v.get<std::string>();
    }
  }
  if (kdf.is_object()) {
    json::ObjectReader kr(kdf, json::kLenient);
    int64_t t = 0, mem = 0, th = 0, kl = 0;
    kr.Str("name", &m.kdf.name);
    kr.Str("salt", &m.kdf.salt);
    kr.Int("time", &t);
    kr.Int("memoryKiB", &mem);
    kr.Int("threads", &th);
    kr.Int("keyLen", &kl);
    ACS_RETURN_IF_ERROR(kr.Finish());
    // Numbers outside 32 bits become 0 instead of wrapping: 4294967299 would otherwise turn into 3
    // and look like an ordinary cost.
    auto u32 = [](int64_t v) { return v < 0 || v > 0xffffffffLL ? 0u : static_cast<uint32_t>(v); };
    m.kdf.time = u32(t);
    m.kdf.memory_kib = u32(mem);
    m.kdf.threads = u32(th);
    m.kdf.key_len = u32(kl);
  }
  if (m.format != kFormat) return InvalidArgumentError("unsupported backup format");
  return blob;
}

// Reads just the start of the file and the manifest, so listing or checking a large backup does
// not load its payload.
Result<ArchiveHeader> ReadArchiveHeader(const std::string& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat info {};
  if (in.fd < 0 || ::fstat(in.fd, &info) != 0) return ErrnoError("open " + path, errno);
  // Returns fewer bytes than asked for, with an ok status, when the file ends early; callers have
  // to look at the resulting length.
  auto read_at = [&](uint64_t off, size_t n, std::string* out) -> Status {
    out->resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(in.fd, out->data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError("read " + path, errno);
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    out->resize(got);
    return Status::Ok();
  };
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // The magic and the length line: 12 bytes and at most 20 digits with the line feed.
  std::string head;
  ACS_RETURN_IF_ERROR(
      read_at(0, static_cast<size_t>(std::min<uint64_t>(size, kMagicLen + 21)), &head));
  if (head.size() < kMagicLen || head.compare(0, kMagicLen, kMagic) != 0) {
    return InvalidArgumentError("invalid backup format");
  }
  const size_t lf = head.find('\n', kMagicLen);
  if (lf == std::string::npos) return InvalidArgumentError("invalid backup header");
  Result<int64_t> len = text::ParseInt64(head.substr(kMagicLen, lf - kMagicLen));
  // Compared with the file's size before the manifest buffer is allocated, so an absurd length in
  // the header cannot demand memory.
  if (!len.ok() || *len <= 0 || static_cast<uint64_t>(*len) > size - lf - 1) {
    return InvalidArgumentError("invalid backup manifest length");
  }
  std::string manifest;
  ACS_RETURN_IF_ERROR(read_at(lf + 1, static_cast<size_t>(*len), &manifest));
  // The pieces go through ParseArchive so that both ways of reading apply the same rules. A
  // manifest that came back short fails its length check there.
  ACS_ASSIGN_OR_RETURN(Blob blob, ParseArchive(head.substr(0, lf + 1) + manifest));
  ArchiveHeader h;
  h.manifest_bytes = std::move(blob.manifest_bytes);
  h.manifest = std::move(blob.manifest);
  // With a length line of "512" the line feed is at offset 15, the manifest starts at 16 and the
  // payload at 528.
  h.payload_offset = lf + 1 + static_cast<uint64_t>(*len);
  h.file_size = size;
  return h;
}

// Gives the manifest in the form ParseArchive returns, with the payload left empty.
Result<Blob> ReadManifestBlob(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(ArchiveHeader h, ReadArchiveHeader(path));
  Blob b;
  b.manifest_bytes = std::move(h.manifest_bytes);
  b.manifest = std::move(h.manifest);
  return b;
}

namespace {

// The payload's way out of the file: through the cipher when the file is sealed. The tag (the
// last 16 bytes of a sealed file) is held back from the stream and checked by Verify.
struct PayloadSource {
  int fd = -1;
  uint64_t left = 0;  // payload bytes still to read, the tag excluded
  EVP_CIPHER_CTX* dec = nullptr;
  // libarchive is given pointers into these buffers, so they must stay untouched until it asks for
  // the next block.
  std::vector<unsigned char> raw, plain;
  Status error;

  // Hands out the next block: its length, 0 at the end of the payload, or -1 with the error set.
  la_ssize_t Next(const void** out) {
    for (;;) {
      if (left == 0) return 0;
      raw.resize(static_cast<size_t>(std::min<uint64_t>(left, kChunk)));
      const ssize_t n = ::read(fd, raw.data(), raw.size());
      if (n < 0 && errno == EINTR) continue;
      // The file ended although bytes are still due, so it is shorter than its header was read to
      // promise.
      if (n <= 0) {
        error = n < 0 ? ErrnoError("read backup", errno)
                      : InvalidArgumentError("backup file is truncated");
        return -1;
      }
      left -= static_cast<uint64_t>(n);
      if (dec == nullptr) {
        *out = raw.data();
        return n;
      }
      plain.resize(static_cast<size_t>(n) + 32);
      int len = 0;
      if (EVP_DecryptUpdate(dec, plain.data(), &len, raw.data(), static_cast<int>(n)) != 1) {
        error = InvalidArgumentError("invalid password or corrupted backup");
        return -1;
      }
      // A return of 0 would mean the end of the data, so an empty result from the cipher leads to
      // another read.
      if (len == 0) continue;
      *out = plain.data();
      return len;
    }
  }
  // Reads what the unpacking left and checks the tag.
  bool Verify() {
    const void* ignored = nullptr;
    // Unpacking can stop before the payload's end, but the tag covers all of it, so the rest is
    // decrypted too. This also leaves the file position at the tag.
    while (left > 0) {
      if (Next(&ignored) < 0) return false;
    }
    unsigned char tag[securitystore::kTagLen];
    size_t got = 0;
    while (got < sizeof tag) {
      const ssize_t n = ::read(fd, tag + got, sizeof tag - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    unsigned char rest[32];
    int len = 0;
    // The tag must be set before the final call, which does the comparing. It needs a cipher
    // context, so Verify is for sealed files only.
    return EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1 &&
           EVP_DecryptFinal_ex(dec, rest, &len) == 1;
  }
};

la_ssize_t SourceCallback(struct archive*, void* client, const void** buf) {
  return static_cast<PayloadSource*>(client)->Next(buf);
}

}  // namespace

// Unpacks to the paths that target_of returns; an empty path means the member is digested but not
// written. Files are written before the tag and digests have been checked, so after any error the
// caller must discard them. The header must come from the same file, and `sizes` may be null.
Status ExtractArchiveFile(const std::string& path, const ArchiveHeader& header,
                          const std::string& password,
                          const std::function<std::string(const std::string& member)>& target_of,
                          std::map<std::string, uint64_t>* sizes) {
  const Manifest& manifest = header.manifest;
  const bool sealed = manifest.IsEncrypted();
  CipherCtx cipher;
  PayloadSource src;
  if (sealed) {
    unsigned char key[kdf::kKeyBytes];
    std::string nonce;
    ACS_RETURN_IF_ERROR(DeriveFileKey(manifest, password, key, &nonce));
    const auto* aad = reinterpret_cast<const unsigned char*>(header.manifest_bytes.data());
    int len = 0;
    const bool ok =
        cipher.ctx != nullptr &&
        EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) == 1 &&
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key,
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_DecryptUpdate(cipher.ctx, nullptr, &len, aad,
                          static_cast<int>(header.manifest_bytes.size())) == 1;
    std::fill(std::begin(key), std::end(key), 0);
    if (!ok) return InternalError("cipher: init failed");
    src.dec = cipher.ctx;
  }
  const uint64_t payload = header.file_size - header.payload_offset;
  // Checked before the subtraction below, which would otherwise wrap around for a payload shorter
  // than the tag.
  if (sealed && payload < securitystore::kTagLen)
    return InvalidArgumentError("invalid password or corrupted backup");
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0 || ::lseek(in.fd, static_cast<off_t>(header.payload_offset), SEEK_SET) < 0) {
    return ErrnoError("open " + path, errno);
  }
  src.fd = in.fd;
  // For a sealed payload of 1000 bytes the stream ends after 984, and the last 16 are left for
  // Verify.
  src.left = sealed ? payload - securitystore::kTagLen : payload;

  std::map<std::string, std::string> digests;
  Status st;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open(a, &src, nullptr, SourceCallback, nullptr) != ARCHIVE_OK) {
    st = src.error.ok() ? InvalidArgumentError(ArchiveError(a, "gzip")) : src.error;
  }
  std::vector<char> buf(kChunk);
  // A failure in here only sets the status and leaves the loop, so that the tag can be checked
  // before the error is reported.
  while (st.ok()) {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      st = src.error.ok() ? InvalidArgumentError(ArchiveError(a, "tar")) : src.error;
      break;
    }
    // Directories, links and other special entries are skipped.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    const size_t slash = name.rfind('/');
    // Only the part after the last slash counts, so "a/b.sqlite" is "b.sqlite" and target_of never
    // sees a directory.
    if (slash != std::string::npos) name = name.substr(slash + 1);
    const std::string target = name.empty() ? std::string() : target_of(name);
    Fd out;
    if (!target.empty()) {
      ::unlink(target.c_str());
      // The old file has just been unlinked, and exclusive creation ensures that the data goes
      // into a new private file and not through a link placed there.
      out.fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      if (out.fd < 0) {
        st = ErrnoError("open " + target, errno);
        break;
      }
    }
    DigestCtx d;
    uint64_t size = 0;
    la_ssize_t n;
    while ((n = archive_read_data(a, buf.data(), buf.size())) > 0) {
      d.Update(buf.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
      if (out.fd >= 0) {
        st = WriteAll(out.fd, reinterpret_cast<const unsigned char*>(buf.data()),
                      static_cast<size_t>(n));
        if (!st.ok()) break;
      }
    }
    // A failed write leaves the loop with n still positive, so its status is not replaced here.
    if (st.ok() && n < 0)
      st = src.error.ok() ? InvalidArgumentError(ArchiveError(a, "tar")) : src.error;
    if (st.ok() && out.fd >= 0 && ::fsync(out.fd) != 0) st = ErrnoError("fsync " + target, errno);
    if (!st.ok()) break;
    if (name.empty()) continue;
    digests[name] = d.Hex();
    if (sizes != nullptr) (*sizes)[name] = size;
  }
  archive_read_free(a);
  // A sealed payload is trusted only once its tag verifies; a wrong password or a changed byte
  // shows there first, whatever the unpacking made of it.
  if (sealed && !src.Verify()) return InvalidArgumentError("invalid password or corrupted backup");
  ACS_RETURN_IF_ERROR(st);
  // Every member the manifest lists must have been seen and must match, which is the check that
  // plain files depend on too.
  for (const auto& [name, digest] : manifest.files) {
    auto it = digests.find(name);
    if (it == digests.end()) return InvalidArgumentError("backup member " + name + " is missing");
    if (it->second != digest)
      return InvalidArgumentError("backup member " + name + " does not match its digest");
  }
  return Status::Ok();
}

// Returns the payload still as a gzipped tar, for Untar to unpack with the returned manifest. The
// digests are not checked here, so a plain file comes back unverified.
Result<std::pair<std::string, Manifest>> OpenArchive(const std::string& bytes,
                                                     const std::string& password) {
  ACS_ASSIGN_OR_RETURN(Blob blob, ParseArchive(bytes));
  if (!blob.manifest.IsEncrypted())
    return std::make_pair(std::move(blob.payload), std::move(blob.manifest));
  unsigned char key[kdf::kKeyBytes];
  std::string nonce;
  ACS_RETURN_IF_ERROR(DeriveFileKey(blob.manifest, password, key, &nonce));
  Result<std::string> plain =
      securitystore::Open(std::string_view(reinterpret_cast<char*>(key), sizeof key), nonce,
                          blob.payload, blob.manifest_bytes);
  std::fill(std::begin(key), std::end(key), 0);
  // The cipher cannot tell a wrong password from damaged data, so one message covers both.
  if (!plain.ok()) return InvalidArgumentError("invalid password or corrupted backup");
  return std::make_pair(std::move(*plain), std::move(blob.manifest));
}

// Unpacks into memory, keyed by bare file name; if a name occurs twice, the later entry replaces
// the earlier one before the digests are compared.
Result<std::map<std::string, std::string>> Untar(const std::string& targz,
                                                 const Manifest& manifest) {
  std::map<std::string, std::string> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, targz.data(), targz.size()) != ARCHIVE_OK) {
    Status st = InvalidArgumentError(ArchiveError(a, "gzip"));
    archive_read_free(a);
    return st;
  }
  struct archive_entry* e = nullptr;
  Status st;
  for (;;) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      st = InvalidArgumentError(ArchiveError(a, "tar"));
      break;
    }
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    std::string name = archive_entry_pathname(e) != nullptr ? archive_entry_pathname(e) : "";
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::string content;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
      content.append(buf, static_cast<size_t>(n));
    if (n < 0) {
      st = InvalidArgumentError(ArchiveError(a, "tar"));
      break;
    }
    if (!name.empty()) out[name] = std::move(content);
  }
  archive_read_free(a);
  if (!st.ok()) return st;
  for (const auto& [name, digest] : manifest.files) {
    auto it = out.find(name);
    if (it == out.end()) return InvalidArgumentError("backup member " + name + " is missing");
    if (digest::Sha256Hex(it->second) != digest)
      return InvalidArgumentError("backup member " + name + " does not match its digest");
  }
  for (auto it = out.begin(); it != out.end();) {
    // Only members the manifest vouches for are used.
    if (manifest.files.count(it->first) == 0) {
      // erase returns the next element, so the iterator is advanced only in the other branch.
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace acs::backupruntime
