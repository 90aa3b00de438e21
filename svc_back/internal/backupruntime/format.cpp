#include "svc_back/internal/backupruntime/format.h"

#include <archive.h>
#include <archive_entry.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "common/digest/digest.h"
#include "common/files/files.h"
#include "common/json/json.h"
#include "common/kdf/kdf.h"
#include "common/text/text.h"
#include "svc_back/internal/securitystore/crypto.h"

namespace acs::backupruntime {
namespace {

using json::Json;

constexpr size_t kMagicLen = 12;

int WriteToString(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<int>(n);
}
la_ssize_t WriteCallback(struct archive* a, void* client, const void* buf, size_t n) {
  return WriteToString(a, client, buf, n);
}

std::string ArchiveError(struct archive* a, const char* what) {
  const char* e = archive_error_string(a);
  return std::string(what) + ": " + (e != nullptr ? e : "archive error");
}

}  // namespace

bool Manifest::IsEncrypted() const { return encrypted || !text::TrimSpace(kdf.salt).empty(); }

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

Result<std::string> SqliteSnapshot(const std::string& path) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlx-sqlite-snapshot-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return ErrnoError("snapshot dir", errno);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string out = dir + "/snapshot.sqlite";
  // SQLite's online backup in one step: a read transaction over the whole copy, so the copy is
  // one consistent state of the store, taken page by page without rebuilding its indexes.
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  auto close_both = [&] {
    sqlite3_close(src);
    sqlite3_close(dst);
  };
  if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = src != nullptr ? sqlite3_errmsg(src) : "unable to open database file";
    close_both();
    return UnavailableError(msg);
  }
  sqlite3_busy_timeout(src, 15000);
  if (sqlite3_open(out.c_str(), &dst) != SQLITE_OK) {
    std::string msg = dst != nullptr ? sqlite3_errmsg(dst) : "unable to open snapshot file";
    close_both();
    return InternalError(msg);
  }
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (b == nullptr) {
    std::string msg = sqlite3_errmsg(dst);
    close_both();
    return InternalError(msg);
  }
  int rc;
  do {
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(50);
  } while (rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(b);
  std::string msg = sqlite3_errmsg(dst);
  close_both();
  if (rc != SQLITE_DONE) return InternalError(msg);
  return files::ReadWholeFile(out);
}

Result<std::string> TarGz(const std::vector<Member>& members, Manifest* manifest) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_ustar(a);
  archive_write_add_filter_gzip(a);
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
  const bool closed = archive_write_close(a) == ARCHIVE_OK;
  Status st = closed ? Status::Ok() : InternalError(ArchiveError(a, "tar"));
  archive_write_free(a);
  if (!st.ok()) return st;
  return out;
}

Result<std::string> WriteArchive(const std::string& targz, const std::string& password, Manifest manifest) {
  std::string payload;
  std::string manifest_bytes;
  if (text::TrimSpace(password).empty()) {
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
    manifest.kdf = KdfParams{"argon2id", securitystore::HexLower(salt), 3, 65536, 2, 32};
    manifest.nonce = securitystore::HexLower(nonce);
    manifest_bytes = ManifestJSON(manifest);
    unsigned char key[kdf::kKeyBytes];
    ACS_RETURN_IF_ERROR(kdf::DeriveArgon2idKey(password, salt, kdf::Argon2Params{3, 65536, 2}, key));
    Result<std::string> sealed =
        securitystore::Seal(std::string_view(reinterpret_cast<char*>(key), sizeof key), nonce, targz, manifest_bytes);
    std::fill(std::begin(key), std::end(key), 0);
    if (!sealed.ok()) return sealed.status();
    payload = std::move(*sealed);
  }
  std::string out = kMagic;
  out += std::to_string(manifest_bytes.size());
  out += "\n";
  out += manifest_bytes;
  out += payload;
  return out;
}

Result<Blob> ParseArchive(const std::string& bytes) {
  if (bytes.size() < kMagicLen || bytes.compare(0, kMagicLen, kMagic) != 0) {
    return InvalidArgumentError("invalid backup format");
  }
  const size_t lf = bytes.find('\n', kMagicLen);
  if (lf == std::string::npos) return InvalidArgumentError("invalid backup header");
  const std::string len_text = bytes.substr(kMagicLen, lf - kMagicLen);
  Result<int64_t> len = text::ParseInt64(len_text);
  if (!len.ok() || *len <= 0 || static_cast<uint64_t>(*len) > bytes.size() - lf - 1) {
    return InvalidArgumentError("invalid backup manifest length");
  }
  Blob blob;
  blob.manifest_bytes = bytes.substr(lf + 1, static_cast<size_t>(*len));
  blob.payload = bytes.substr(lf + 1 + static_cast<size_t>(*len));
  ACS_ASSIGN_OR_RETURN(Json j, json::Parse(blob.manifest_bytes));
  json::ObjectReader rd(j, json::kLenient);
  Manifest& m = blob.manifest;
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
  if (files.is_object()) {
    for (const auto& [k, v] : files.items()) {
      if (!v.is_string()) return InvalidArgumentError("json: cannot decode files member " + text::Quote(k));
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
    auto u32 = [](int64_t v) { return v < 0 || v > 0xffffffffLL ? 0u : static_cast<uint32_t>(v); };
    m.kdf.time = u32(t);
    m.kdf.memory_kib = u32(mem);
    m.kdf.threads = u32(th);
    m.kdf.key_len = u32(kl);
  }
  if (m.format != kFormat) return InvalidArgumentError("unsupported backup format");
  return blob;
}

Result<Blob> ReadManifestBlob(const std::string& path) {
  ACS_ASSIGN_OR_RETURN(std::string bytes, files::ReadWholeFile(path));
  return ParseArchive(bytes);
}

Result<std::pair<std::string, Manifest>> OpenArchive(const std::string& bytes, const std::string& password) {
  ACS_ASSIGN_OR_RETURN(Blob blob, ParseArchive(bytes));
  if (!blob.manifest.IsEncrypted()) return std::make_pair(std::move(blob.payload), std::move(blob.manifest));
  if (text::TrimSpace(password).empty()) return InvalidArgumentError("backup password is required");
  const KdfParams& k = blob.manifest.kdf;
  Result<std::string> salt = securitystore::HexDecode(k.salt);
  Result<std::string> nonce = securitystore::HexDecode(blob.manifest.nonce);
  // Parameters from the file are bounded before any derivation: a crafted file must not make the
  // back end spend unbounded memory or time.
  if (!salt.ok() || salt->size() != kdf::kSaltBytes || !nonce.ok() || nonce->size() != securitystore::kNonceLen ||
      k.key_len != kdf::kKeyBytes || k.time < kdf::kMinTimeCost || k.time > kdf::kMaxTimeCost ||
      k.threads < kdf::kMinLanes || k.threads > kdf::kMaxLanes ||
      k.memory_kib < kdf::kMinMemoryKiBPerLane * k.threads || k.memory_kib > kdf::kMaxMemoryKiB) {
    return InvalidArgumentError("invalid backup key derivation parameters");
  }
  unsigned char key[kdf::kKeyBytes];
  ACS_RETURN_IF_ERROR(kdf::DeriveArgon2idKey(password, *salt, kdf::Argon2Params{k.time, k.memory_kib, k.threads}, key));
  Result<std::string> plain = securitystore::Open(std::string_view(reinterpret_cast<char*>(key), sizeof key), *nonce,
                                                  blob.payload, blob.manifest_bytes);
  std::fill(std::begin(key), std::end(key), 0);
  if (!plain.ok()) return InvalidArgumentError("invalid password or corrupted backup");
  return std::make_pair(std::move(*plain), std::move(blob.manifest));
}

Result<std::map<std::string, std::string>> Untar(const std::string& targz, const Manifest& manifest) {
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
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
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
    if (digest::Sha256Hex(it->second) != digest) return InvalidArgumentError("backup member " + name + " does not match its digest");
  }
  for (auto it = out.begin(); it != out.end();) {
    // Only members the manifest vouches for are used.
    if (manifest.files.count(it->first) == 0) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace acs::backupruntime
