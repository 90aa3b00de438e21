// The firmware store: file names, the listing (hashes kept by name, size and time), uploads,
// deletes and downloads, and the firmware write and cancel commands.
#include "svc_back/internal/hwapi/firmware.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/http/multipart.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/audit_helpers.h"
#include "svc_back/internal/hwapi/reply.h"
#include "svc_back/internal/hwapi/server.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace fs = std::filesystem;

namespace {

// Reads a whole string as a signed 64-bit number or yields none: an empty string, a lone sign, a
// stray character or a value outside the range all fail. Hex digits are accepted in lower case
// only, so callers lower the text first. A leading plus or minus is allowed, so callers that need
// a positive number test the result themselves.
std::optional<int64_t> ParseSigned(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The wider type lets the magnitude pass INT64_MAX before it is tested. The test runs after
  // every digit, so a very long string stops early instead of wrapping.
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * base + static_cast<unsigned>(d);
    // One more than INT64_MAX is let through here because it is the magnitude of INT64_MIN; the
    // test after the loop then refuses it for numbers without a minus.
    if (v > static_cast<unsigned __int128>(INT64_MAX) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return std::nullopt;
  // Negating v directly would overflow for INT64_MIN. For v = 2^63 this gives -(2^63 - 1) - 1,
  // which fits. For "-0" the unsigned subtraction wraps, the cast yields -1, and the result is 1 -
  // 1 = 0.
  return neg ? -static_cast<int64_t>(v - 1) - 1 : static_cast<int64_t>(v);
}

// Writes two lower-case digits for each byte, high half first, so the byte 0x0a becomes "0a".
std::string HexOf(const unsigned char* b, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xf]);
  }
  return out;
}

// A running SHA-256: construct it, call Add for each block in order, then call Hex once. Hex
// finalises the context, so nothing may be added afterwards. The context is freed with the struct.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void Add(const char* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return HexOf(md, len);
  }
};

// Hashes the file in blocks of 64 KiB, so the image is never held in memory as a whole.
Result<std::string> FileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return InternalError("open " + path + ": " + std::strerror(errno));
  Sha256 h;
  char buf[64 << 10];
  while (in) {
    in.read(buf, sizeof buf);
    // The last block is usually short, and such a read sets the end and fail flags while still
    // delivering bytes. Going by gcount rather than by the stream state keeps that tail in the
    // hash.
    if (in.gcount() > 0) h.Add(buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error.
  if (in.bad()) return InternalError("read " + path + ": " + std::strerror(errno));
  return h.Hex();
}

std::string FormatTime(std::chrono::system_clock::time_point tp) {
  return text::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(tp));
}

// Drops the nanoseconds, which the listing does not show. CachedSHA256 takes them from the stat
// itself, so its key stays finer than the displayed time.
std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
}

// The HTTP date of Last-Modified.
std::string HttpDate(time_t t) {
  char buf[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Percent-decoding of a path segment; none when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  // A plus sign is copied unchanged, since it stands for a space only in query strings, not in a
  // path. Decoding is a single pass: "%2541" becomes "%41" and is not decoded again.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the string. For "%41" the test is 2 >= 3 and passes on; for "%4"
    // it is 2 >= 2 and the escape is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Both slash kinds count as separators, because some clients send a full path from their own
// system as the file name. A string that ends in a separator gives an empty name, which
// ParseFirmwareFilename then rejects.
std::string LastElement(std::string_view s) {
  size_t p = s.find_last_of("/\\");
  return std::string(p == std::string_view::npos ? s : s.substr(p + 1));
}

}  // namespace

// Reads a single "bytes=" range against an image of the given size. A header that is malformed,
// uses another unit or lists several ranges yields a default ByteRange, and the caller then sends
// the whole image. A well-formed range that covers no byte is kUnsatisfiable. For kPart, first <=
// last < size holds, so the caller can seek and subtract without further tests.
ByteRange ParseByteRange(std::string_view header, uint64_t size) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  // A run of decimal digits that fits 64 bits.
  auto number = [](std::string_view v, uint64_t* out) {
    // Nineteen digits make at most 10^19 - 1, which is below 2^64, so the sum below cannot
    // overflow. Longer digit runs are refused even when leading zeros make their value small.
    if (v.empty() || v.size() > 19) return false;
    uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
  };
  std::string_view h = trim(header);
  if (h.size() < 6 || !text::EqualFold(h.substr(0, 6), "bytes=")) return {};
  std::string_view spec = trim(h.substr(6));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return {};
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  std::string_view first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));
  ByteRange out;
  if (first_text.empty()) {  // the last N bytes
    uint64_t n = 0;
    if (!number(last_text, &n)) return {};
    if (n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    // With size 1000, "bytes=-300" gives 700-999. A suffix longer than the image starts at 0,
    // which also keeps the subtraction from wrapping.
    out.first = n >= size ? 0 : size - n;
    out.last = size - 1;
  } else {
    if (!number(first_text, &out.first)) return {};
    // An open end such as "bytes=200-" starts from the largest value and is clamped below to the
    // last byte.
    out.last = UINT64_MAX;
    if (!last_text.empty()) {
      // A reversed range such as "5-2" is malformed rather than unsatisfiable, so it is ignored
      // and does not lead to a 416.
      if (!number(last_text, &out.last) || out.last < out.first) return {};
    }
    // This also covers an empty image, where every first byte is out of range, and so keeps size -
    // 1 below from wrapping.
    if (out.first >= size) return {ByteRange::kUnsatisfiable};
    out.last = std::min(out.last, size - 1);
  }
  out.kind = ByteRange::kPart;
  return out;
}

std::string FirmwareIdentity::FwVersion() const {
  return std::to_string(fw_major) + "." + std::to_string(fw_minor) + "." + std::to_string(fw_build);
}

// Rebuilds the name from the parsed fields, so spelling differences vanish: "0x1a_02_3_1.2.3.BIN"
// becomes "1A_2_3_fw1.2.3.bin". The vendor part is kept as text, so its leading zeros survive. The
// result can differ from the name on disk and must not be used to open the file.
std::string FirmwareIdentity::CanonicalName() const {
  return vendor_code_hex + "_" + std::to_string(model) + "_" + std::to_string(device_version) +
         "_fw" + FwVersion() + ".bin";
}

// Splits a store name into vendor code, model, device version and firmware version. For
// "1A_2_3_fw1.4.7.bin" it gives vendor 26, model 2, version 3 and firmware 1.4.7. The listing,
// uploads, downloads and deletes all pass names through here, so a change of the grammar changes
// which files on disk are visible.
Result<FirmwareIdentity> ParseFirmwareFilename(std::string_view name_in) {
  std::string name = text::TrimSpace(name_in);
  if (name.empty()) return InvalidArgumentError("empty filename");
  // Names are joined to the store directory, so a separator would let one point outside it.
  if (name.find_first_of("/\\") != std::string::npos) {
    return InvalidArgumentError("filename must not contain path separators");
  }
  if (name.size() < 4 || text::ToLower(name.substr(name.size() - 4)) != ".bin") {
    return InvalidArgumentError("filename must end with .bin");
  }
  std::vector<std::string> f = SplitAt(std::string_view(name).substr(0, name.size() - 4), '_');
  if (f.size() != 4)
    return InvalidArgumentError("expected vendorCodeHex_model_version_fwM.m.b.bin");
  FirmwareIdentity id;
  // Lowering comes first because both the "0x" test and the hex digits of ParseSigned expect lower
  // case.
  std::string vendor = text::ToLower(text::TrimSpace(f[0]));
  if (vendor.starts_with("0x")) vendor = vendor.substr(2);
  auto code = ParseSigned(vendor, 16);
  if (vendor.empty() || !code || *code <= 0) return InvalidArgumentError("invalid vendorCode hex");
  id.vendor_code = *code;
  id.vendor_code_hex = text::AsciiUpper(vendor);
  auto model = ParseSigned(text::TrimSpace(f[1]), 10);
  if (!model || *model < 0) return InvalidArgumentError("invalid model");
  id.model = *model;
  auto version = ParseSigned(text::TrimSpace(f[2]), 10);
  if (!version || *version < 0) return InvalidArgumentError("invalid device version");
  id.device_version = *version;
  std::string fw = text::ToLower(text::TrimSpace(f[3]));
  // The "fw" prefix is optional, so "fw1.2.3" and "1.2.3" give the same version.
  if (fw.starts_with("fw")) fw = fw.substr(2);
  std::vector<std::string> parts = SplitAt(fw, '.');
  const char* bad_fw = "invalid firmware version, expected M.m.b";
  if (parts.size() != 3) return InvalidArgumentError(bad_fw);
  int64_t* out[] = {&id.fw_major, &id.fw_minor, &id.fw_build};
  for (int i = 0; i < 3; ++i) {
    auto n = ParseSigned(parts[i], 10);
    if (!n || *n < 0) return InvalidArgumentError(bad_fw);
    *out[i] = *n;
  }
  return id;
}

// Stricter than the parser, which trims the outer name and its fields and so accepts "1A
// _2_3_fw1.2.3.bin". Uploads call this as well, so that such a name is not stored.
Status CheckFirmwareNameCharacters(std::string_view name) {
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and would
  // count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return InvalidArgumentError("filename must not contain control characters or white space");
    }
  }
  return Status::Ok();
}

// Creates the directory on demand and returns its path, so each handler can call it first. An
// existing directory is not an error. A blank setting falls back to "firmware", relative to the
// working directory.
Result<std::string> Server::EnsureFirmwareDir() {
  std::string dir = text::TrimSpace(firmware_dir_);
  if (dir.empty()) dir = "firmware";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return InternalError("mkdir " + dir + ": " + ec.message());
  return dir;
}

Result<std::vector<Server::FirmwareEntry>> Server::ListFirmwareEntries() {
  ACS_ASSIGN_OR_RETURN(std::string dir, EnsureFirmwareDir());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return InternalError("read " + dir + ": " + ec.message());
  std::vector<FirmwareEntry> out;
  // Lives for one listing, so a vendor with many images is looked up once.
  std::map<int64_t, std::optional<VendorDTO>> vendors;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return InternalError("read " + dir + ": " + ec.message());
    std::string name = it->path().filename().string();
    auto id = ParseFirmwareFilename(name);
    // Files that do not follow the grammar are passed over without an error. This also hides the
    // ".upload-" temporary files of uploads in progress, which end in ".tmp".
    if (!id.ok()) continue;
    struct stat st;
    // A file deleted between the directory read and this stat is skipped, so a concurrent delete
    // does not fail the listing.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FirmwareEntry e;
    e.name = name;
    e.id = *id;
    e.size = static_cast<int64_t>(st.st_size);
    e.mtime = FormatTime(ModTime(st));
    e.sha256 = CachedSHA256(it->path().string(), name, st);
    NameFirmware(e, vendors);
    out.push_back(std::move(e));
  }
  // Directory order is unspecified. FindFirmwareForDevice relies on this order when it falls back
  // to the first match, and the name breaks ties within a triple.
  std::sort(out.begin(), out.end(), [](const FirmwareEntry& a, const FirmwareEntry& b) {
    return std::tie(a.id.vendor_code, a.id.model, a.id.device_version, a.name) <
           std::tie(b.id.vendor_code, b.id.model, b.id.device_version, b.name);
  });
  return out;
}

// Returns the stored hash while size, modification time and inode are unchanged, and otherwise
// reads the file again. A failed read returns an empty string and is not stored, so the next
// listing tries again.
std::string Server::CachedSHA256(const std::string& path, const std::string& name,
                                 const struct stat& st) {
  const FirmwareHashKey key{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                            static_cast<int64_t>(st.st_ino)};
  {
    // The lock covers only the map, not the hashing, so one large image does not block other
    // listings. Two threads may hash the same file at once; each then stores its own result under
    // the name.
    MutexLock lock(firmware_hash_mu_);
    auto it = firmware_hashes_.find(name);
    if (it != firmware_hashes_.end() && it->second.first == key) return it->second.second;
  }
  auto sum = FileSHA256(path);
  if (!sum.ok()) return "";
  MutexLock lock(firmware_hash_mu_);
  // Bounded: names that left the store go with the next full reset.
  if (firmware_hashes_.size() > 4096) firmware_hashes_.clear();
  firmware_hashes_[name] = {key, *sum};
  return *sum;
}

// Fills in the vendor and model names where the database knows them. Unknown vendors and failed
// lookups are remembered as none for this map's lifetime, so they are not queried again, and the
// names stay empty.
void Server::NameFirmware(FirmwareEntry& e, std::map<int64_t, std::optional<VendorDTO>>& vendors) {
  auto it = vendors.find(e.id.vendor_code);
  if (it == vendors.end()) {
    auto v = GetVendorWithModels(*db_, e.id.vendor_code);
    it = vendors.emplace(e.id.vendor_code, v.ok() ? *v : std::nullopt).first;
  }
  if (!it->second) return;
  e.vendor_name = it->second->vendor_name;
  for (const auto& m : it->second->models) {
    if (m.model == e.id.model) {
      e.model_name = m.model_name;
      break;
    }
  }
}

Json Server::FirmwareEntry::ToJson() const {
  Json out = Json::object();
  out["name"] = name;
  out["vendorCode"] = id.vendor_code;
  out["vendorCodeHex"] = id.vendor_code_hex;
  out["model"] = id.model;
  out["deviceVersion"] = id.device_version;
  out["fwVersion"] = id.FwVersion();
  out["fwMajor"] = id.fw_major;
  out["fwMinor"] = id.fw_minor;
  out["fwBuild"] = id.fw_build;
  // Empty names are left out rather than sent as empty strings, so clients must treat both keys as
  // optional.
  if (!vendor_name.empty()) out["vendorName"] = vendor_name;
  if (!model_name.empty()) out["modelName"] = model_name;
  out["size"] = size;
  out["mtime"] = mtime;
  out["sha256"] = sha256;
  return out;
}

// Prefers an image for the exact device version and otherwise takes the first one for the vendor
// and model, which is the lowest version in the listing order. With versions 1 and 3 stored, a
// device of version 3 gets 3, while version 2 or an unknown version gets 1. A failed listing also
// looks like no match.
std::optional<Server::FirmwareEntry> Server::FindFirmwareForDevice(
    int64_t vendor_code, int64_t model, std::optional<int64_t> device_version) {
  auto list = ListFirmwareEntries();
  if (!list.ok()) return std::nullopt;
  // Points into the list, which outlives it; the return copies the entry out.
  const FirmwareEntry* first = nullptr;
  for (const auto& e : *list) {
    if (e.id.vendor_code != vendor_code || e.id.model != model) continue;
    if (device_version && e.id.device_version == *device_version) return e;
    if (first == nullptr) first = &e;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

void Server::HandleFirmwareList(http::ResponseWriter& w, http::Request& r) {
  auto list = ListFirmwareEntries();
  if (!list.ok()) return WriteServerError(w, list.status());
  Json items = Json::array();
  for (const auto& e : *list) items.push_back(e.ToJson());
  WriteJSON(w, 200, json::SortedObject({{"items", std::move(items)}}));
}

// Serves two operations on one stored file: the download when content is true, the delete
// otherwise. Both share the name checks, so neither can reach a file outside the grammar.
void Server::HandleFirmwareFile(http::ResponseWriter& w, http::Request& r, bool content) {
  auto decoded = PathUnescape(r.PathValue("name"));
  if (!decoded) return WriteError(w, 400, "invalid firmware name encoding");
  // The last element is taken after decoding, because an escaped "%2F" turns into a separator only
  // then.
  std::string name = LastElement(text::TrimSpace(*decoded));
  auto id = ParseFirmwareFilename(name);
  if (!id.ok()) return WriteBadRequest(w, id.status());
  // The parser trims its own copy, so the name has to be trimmed here too before it becomes part
  // of the path.
  name = text::TrimSpace(name);
  auto dir = EnsureFirmwareDir();
  if (!dir.ok()) return WriteServerError(w, dir.status());
  const std::string path = *dir + "/" + name;
  if (content) return ServeFirmwareContent(w, r, path, *id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return WriteError(w, 404, "firmware not found");
    return WriteError(w, 500, std::string("stat ") + name + ": " + std::strerror(errno));
  }
  if (::unlink(path.c_str()) != 0)
    return WriteError(w, 500, std::string("remove ") + name + ": " + std::strerror(errno));
  // The journal entry follows the removal, so when it fails the client gets an error although the
  // file is already gone.
  journalapi::EventInput ev;
  ev.type_code = "firmware.deleted";
  ev.summary = "Удалена микропрограмма устройства: " + name;
  ev.refs = {journalapi::Ref{"firmware", "firmware", name, name}};
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(w, 200, json::SortedObject({{"status", "ok"}}));
}

void Server::ServeFirmwareContent(http::ResponseWriter& w, http::Request& r,
                                  const std::string& path, const FirmwareIdentity& id) {
  // The file is opened first and then examined through the descriptor. If an upload renames a new
  // image over the name meanwhile, the size, the time and the bytes sent still belong to the same
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return WriteError(w, 404, "firmware not found");
    return WriteError(w, 500, std::string("open: ") + std::strerror(errno));
  }
  // Closes the descriptor on every return below, including the early 304 and 416 answers.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return WriteError(w, 500, std::string("stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return WriteError(w, 404, "firmware not found");
  const std::string modified = HttpDate(st.st_mtim.tv_sec);
  w.headers().Set("Content-Type", "application/octet-stream");
  // The canonical name: only the grammar's characters reach the header.
  w.headers().Set("Content-Disposition", "attachment; filename=\"" + id.CanonicalName() + "\"");
  w.headers().Set("Last-Modified", modified);
  w.headers().Set("Accept-Ranges", "bytes");
  // An exact text comparison, not a date comparison: it matches when the client sends back the
  // Last-Modified value it was given. Another date, even a later one, gets the full answer.
  if (r.headers.Get("If-Modified-Since") == modified) {
    w.WriteHeader(304);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ByteRange range;
  const std::string range_header = r.headers.Get("Range");
  // A range is served only of the image the client already holds a part of: an "If-Range" that
  // names another time asks for the whole image.
  if (!range_header.empty()) {
    const std::string if_range = r.headers.Get("If-Range");
    if (if_range.empty() || if_range == modified) range = ParseByteRange(range_header, size);
  }
  if (range.kind == ByteRange::kUnsatisfiable) {
    // Tells the client the real size, so that it can ask again with a valid range.
    w.headers().Set("Content-Range", "bytes */" + std::to_string(size));
    return WriteError(w, 416, "requested range not satisfiable");
  }
  uint64_t left = size;
  if (range.kind == ByteRange::kPart) {
    if (::lseek(fd, static_cast<off_t>(range.first), SEEK_SET) < 0)
      return WriteError(w, 500, std::string("seek: ") + std::strerror(errno));
    // Both ends are inclusive, hence the one: bytes 700-999 make 300.
    left = range.last - range.first + 1;
    w.headers().Set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                         std::to_string(range.last) + "/" + std::to_string(size));
  }
  w.headers().Set("Content-Length", std::to_string(left));
  w.WriteHeader(range.kind == ByteRange::kPart ? 206 : 200);
  char buf[64 << 10];
  while (left > 0) {
    ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank while being sent ends the loop early. The status and length have already
    // gone out, so the body is just shorter than announced.
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
    if (!w.Write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
}

// Streams the image into a temporary file while hashing it, checks the name once all parts are
// read, and then renames the file into place. The name may arrive after the file, which is why no
// final path is known during the copy. The older images of the same triple are removed only after
// the rename has succeeded.
void Server::HandleFirmwareUpload(http::ResponseWriter& w, http::Request& r) {
  auto dir = EnsureFirmwareDir();
  if (!dir.ok()) return WriteServerError(w, dir.status());
  http::MultipartLimits limits;
  limits.max_part_bytes = kMaxFirmwareBytes;
  // The extra 1 MiB leaves room for the other parts and the multipart framing around an image of
  // the largest size.
  limits.max_total_bytes = kMaxFirmwareBytes + (1 << 20);
  limits.max_parts = 16;
  auto mr = http::NewMultipartReader(r, limits);
  if (!mr.ok()) return WriteError(w, 400, "invalid multipart form: " + mr.status().message());

  // The temporary file is removed on every exit that does not rename it.
  std::string tmp_path;
  struct TmpGuard {
    std::string* path;
    ~TmpGuard() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } tmp_guard{&tmp_path};
  bool have_file = false;
  std::string part_file_name, form_name;
  uint64_t size = 0;
  std::string sha256;
  for (;;) {
    auto more = mr->NextPart();
    if (!more.ok()) {
      if (more.status().code() == StatusCode::kResourceExhausted) {
        return WriteError(w, 413, "firmware image exceeds size limit");
      }
      return WriteError(w, 400, "invalid multipart form: " + more.status().message());
    }
    if (!*more) break;
    const std::string form = mr->part().FormName();
    // The name part may come before or after the file; if it is repeated, the last one wins.
    if (form == "name" && !have_file) {
      auto v = mr->ReadAll();
      if (!v.ok()) return WriteError(w, 400, "invalid multipart form: " + v.status().message());
      form_name = *v;
      continue;
    }
    if (form == "name") {
      auto v = mr->ReadAll();
      if (!v.ok()) return WriteError(w, 400, "invalid multipart form: " + v.status().message());
      form_name = *v;
      continue;
    }
    // Unknown parts and any further "file" part are skipped, so only the first image is stored.
    if (form != "file" || have_file) continue;
    have_file = true;
    part_file_name = mr->part().FileName();
    // The temporary file lies in the store directory itself, because rename works only within one
    // file system and there replaces the target in one step.
    std::string templ = *dir + "/.upload-XXXXXX.tmp";
    // The 4 is the length of ".tmp", which mkstemps must leave alone when it fills in the X
    // characters.
    int fd = ::mkstemps(templ.data(), 4);
    if (fd < 0)
      return WriteError(w, 500, std::string("create temporary file: ") + std::strerror(errno));
    // Set only once the file exists; from here on the guard removes it unless the path is cleared.
    tmp_path = templ;
    Sha256 h;
    char buf[64 << 10];
    Status failed;
    bool too_big = false;
    for (;;) {
      auto n = mr->Read(buf, sizeof buf);
      if (!n.ok()) {
        too_big = n.status().code() == StatusCode::kResourceExhausted;
        failed = n.status();
        break;
      }
      if (*n == 0) break;
      size += *n;
      h.Add(buf, *n);
      size_t off = 0;
      // A write may take fewer bytes than asked for, so the rest of the block is offered again
      // until it is all written.
      while (off < *n) {
        ssize_t wr = ::write(fd, buf + off, *n - off);
        if (wr < 0 && errno == EINTR) continue;
        if (wr <= 0) {
          failed = InternalError(std::string("write: ") + std::strerror(errno));
          break;
        }
        off += static_cast<size_t>(wr);
      }
      if (!failed.ok()) break;
    }
    // Some file systems report a failed write only at close, so its result counts, but it must not
    // replace an earlier error.
    if (::close(fd) != 0 && failed.ok())
      failed = InternalError(std::string("close: ") + std::strerror(errno));
    if (too_big) return WriteError(w, 413, "firmware image exceeds size limit");
    if (!failed.ok()) return WriteServerError(w, failed);
    sha256 = h.Hex();
  }
  if (!have_file) return WriteError(w, 400, "missing 'file' part");
  // The name is taken from the query first, then from the "name" part, then from the file name of
  // the part itself; a blank value passes to the next.
  std::string name = r.Query("name");
  if (text::TrimSpace(name).empty()) name = form_name;
  name = text::TrimSpace(name);
  if (name.empty()) name = part_file_name;
  name = LastElement(text::TrimSpace(name));
  auto id = ParseFirmwareFilename(name);
  if (!id.ok()) return WriteError(w, 400, "invalid firmware filename: " + id.status().message());
  if (Status chars = CheckFirmwareNameCharacters(name); !chars.ok()) {
    return WriteError(w, 400, "invalid firmware filename: " + chars.message());
  }
  if (size > kMaxFirmwareBytes) return WriteError(w, 413, "firmware image exceeds size limit");
  if (size == 0) return WriteError(w, 400, "empty firmware image");

  std::vector<std::string> evicted;
  {
    // One upload at a time: the rename and the eviction of the same triple never interleave.
    MutexLock lock(firmware_upload_mu_);
    const std::string final_path = *dir + "/" + name;
    if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
      return WriteError(w, 500, std::string("rename: ") + std::strerror(errno));
    }
    // The temporary name no longer exists after the rename; clearing the path disarms the guard.
    tmp_path.clear();
    std::error_code ec;
    std::vector<std::string> others;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string other = it->path().filename().string();
      std::error_code kind_ec;
      // The image just stored has the same triple as itself and would otherwise be evicted.
      if (other == name || it->is_directory(kind_ec)) continue;
      auto oid = ParseFirmwareFilename(other);
      if (oid.ok() && oid->SameTriple(*id)) others.push_back(other);
    }
    std::sort(others.begin(), others.end());
    for (const auto& o : others) {
      // An image that cannot be removed is left out of the evicted list and does not fail the
      // upload, since the new image is already in place.
      if (::unlink((*dir + "/" + o).c_str()) == 0) evicted.push_back(o);
    }
  }
  FirmwareEntry e;
  e.name = name;
  e.id = *id;
  e.size = static_cast<int64_t>(size);
  // The current time stands in for the file's own modification time, so a later listing may show a
  // slightly different value.
  e.mtime = FormatTime(std::chrono::system_clock::now());
  e.sha256 = sha256;
  std::map<int64_t, std::optional<VendorDTO>> vendors;
  NameFirmware(e, vendors);
  // With nothing evicted the field is null rather than an empty array, and the loop below adds
  // nothing.
  Json evicted_json = evicted.empty() ? Json(nullptr) : Json::array();
  for (const auto& n : evicted) evicted_json.push_back(n);
  journalapi::EventInput ev;
  ev.type_code = "firmware.uploaded";
  ev.summary = "Загружена микропрограмма устройства: " + name;
  // Trimming removes the joining space when either name is missing. With both missing the label is
  // empty and the file name takes its place.
  std::string label = text::TrimSpace(e.vendor_name + " " + e.model_name);
  ev.refs = {journalapi::Ref{"firmware", "firmware", name, label.empty() ? name : label}};
  ev.context = json::SortedObject({{"evicted", evicted_json}, {"firmware", e.ToJson()}});
  Status audited = AppendChangeAudit(&r, std::move(ev));
  if (!audited.ok()) return WriteAuditFailure(w, audited);
  WriteJSON(
      w, 201,
      json::SortedObject({{"evicted", evicted_json}, {"item", e.ToJson()}, {"status", "ok"}}));
}

namespace {

struct FirmwareWriteBody {
  int64_t device_id = 0;
  std::optional<int64_t> file_id;
};

// Reads the body of both commands. Only the write declares "fileId". The device number starts at
// 0, a value the handler refuses.
Result<FirmwareWriteBody> DecodeFirmwareBody(const Json& body, bool with_file_id) {
  FirmwareWriteBody b;
  json::ObjectReader rd(body, json::kStrict);
  rd.Int("deviceId", &b.device_id);
  if (with_file_id) rd.OptInt("fileId", &b.file_id);
  ACS_RETURN_IF_ERROR(rd.Finish());
  return b;
}

}  // namespace

// Sends a firmware write or cancel command to a device and answers 202 without waiting for the
// outcome. The write needs a known vendor and model, a matching image and a serial number; the
// cancel needs only the device. The trace id returned is the one sent in the command and written
// to the journal.
void Server::HandleFirmwareWrite(http::ResponseWriter& w, http::Request& r, bool cancel) {
  if (!MQTTEnabled()) return WriteError(w, 503, "mqtt is not configured");
  auto body = DecodeBodyAs(r, [cancel](const Json& j) { return DecodeFirmwareBody(j, !cancel); });
  if (!body.ok()) return WriteBadRequest(w, body.status());
  if (body->device_id <= 0) return WriteError(w, 400, "deviceId is required");
  auto dev = GetDevice(*db_, body->device_id);
  if (!dev.ok()) return WriteServerError(w, dev.status());
  if (!*dev) return WriteError(w, 404, "device not found");
  // Refers into dev, which has to stay alive until the end of the function.
  const DeviceDTO& d = **dev;
  DeviceCmd cmd;
  cmd.component_type = "device";
  cmd.component_dev_no = 0;
  cmd.controller_serial = d.controller_serial;
  std::optional<FirmwareEntry> image;
  if (!cancel) {
    if (!d.pid_vendor_code || !d.pid_model) {
      return WriteError(w, 409, "device passport (vendor/model) is unknown; cannot match firmware");
    }
    // The image is chosen from the passport data of the device. The fileId of the request plays no
    // part in the choice and is only passed on in the command.
    image = FindFirmwareForDevice(*d.pid_vendor_code, *d.pid_model, d.pid_version);
    if (!image)
      return WriteError(w, 404, "no firmware file uploaded for this device (vendor/model)");
    if (!d.serial_number || *d.serial_number == 0) {
      return WriteError(w, 409, "device serial number is unknown; required for activation");
    }
  }
  auto trace_id = NewTraceID(cancel ? "fw-cancel" : "fw-write");
  if (!trace_id.ok()) return WriteServerError(w, trace_id.status());
  cmd.trace_id = *trace_id;
  if (cancel) {
    cmd.cmd_type = "firmware_cancel";
    cmd.params = Json::object();
  } else {
    cmd.cmd_type = "firmware_write";
    // The dereferences rely on the checks of the write branch above: vendor, model, image and
    // serial number are all present here.
    cmd.params = json::FromMap({{"fileId", body->file_id.value_or(0)},
                                {"fwVersion", image->id.FwVersion()},
                                {"name", image->name},
                                {"serialNumber", *d.serial_number},
                                {"sha256", image->sha256},
                                {"size", image->size},
                                {"vendorCode", *d.pid_vendor_code}});
  }
  Status st = PublishDeviceCmd(body->device_id, std::move(cmd));
  if (!st.ok()) return WriteBadRequest(w, st);
  journalapi::EventInput ev;
  if (cancel) {
    ev.type_code = "firmware.write.cancelled";
    ev.summary = "Запрошена отмена записи микропрограммы в устройство";
    ev.refs = {DeviceAuditRef(body->device_id, d)};
    ev.context = json::SortedObject({{"deviceId", body->device_id}, {"traceId", *trace_id}});
  } else {
    ev.type_code = "firmware.write.requested";
    ev.summary = "Запущена запись микропрограммы в устройство: " + image->name;
    ev.refs = {DeviceAuditRef(body->device_id, d),
               journalapi::Ref{"firmware", "firmware", image->name, image->name}};
    ev.context = json::SortedObject(
        {{"deviceId", body->device_id}, {"firmware", image->name}, {"traceId", *trace_id}});
  }
  Status audited = AppendChangeAudit(&r, std::move(ev));
  // The command has already been published and cannot be taken back, so a journal failure is only
  // logged and the client still gets its 202. Uploads and deletes report such a failure instead.
  if (!audited.ok())
    Logf("hwapi: firmware %s journal failed: %s", cancel ? "cancel" : "write",
         audited.message().c_str());
  std::map<std::string, Json> answer = {
      {"deviceId", body->device_id}, {"status", "accepted"}, {"traceId", *trace_id}};
  // Only a write has an image, so the answer to a cancel carries no "firmware" key.
  if (image) answer["firmware"] = image->ToJson();
  WriteJSON(w, 202, json::FromMap(answer));
}

}  // namespace acs::hwapi
