/*
 * Keeps secrets in a database table, their values sealed under one master key that lives in a file
 * below the base directory. Create and Update normalize and check the input, load the key, seal
 * the value with a fresh nonce, write the row and read it back through GetMeta. Resolve goes the
 * other way: it finds the row, checks the usage and only then loads the key and opens the value.
 * The key file has to exist before any secret sealed with it, so LoadMasterKey makes a new key
 * only after finding the table empty.
 */
#include "svc_back/internal/securitystore/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "common/files/files.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/securitystore/crypto.h"
#include "svc_back/internal/securitystore/material.h"

namespace acs::securitystore {
namespace {

using json::Json;

// MetaFromRow reads these columns by position, so the two must change together. The ciphertext and
// nonce are left out, which keeps them out of listings.
constexpr const char* kSelectMeta =
    "SELECT id, ref, provider, name, description, material_type, algorithm, encoding, length_bytes,"
    " usages_json, metadata_json, created_at, updated_at FROM secrets";

// Tolerant by design of its checks: text that does not parse or is not an array gives no usages,
// and elements other than strings are skipped. The "null" that UsagesJSON writes for an empty list
// therefore comes back as an empty list.
std::vector<std::string> ParseUsages(const std::string& text) {
  std::vector<std::string> out;
  Result<Json> j = json::ParseFirst(text);
  if (!j.ok() || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return NormalizeUsages(out);
}

std::string UsagesJSON(const std::vector<std::string>& usages) {
  if (usages.empty()) return "null";
  Json a = Json::array();
  for (const std::string& u : usages) a.push_back(u);
  return json::Write(a);
}

// The stored metadata as an object; an unreadable or missing text gives an empty one.
Json MetadataObject(const std::string& text) {
  Result<Json> j = json::ParseFirst(text);
  if (!j.ok() || !j->is_object()) return Json::object();
  return *j;
}

SecretMeta MetaFromRow(const db::Row& row) {
  SecretMeta m;
  m.id = row.Int(0);
  m.ref = row.Text(1);
  m.provider = row.Text(2);
  m.name = row.Text(3);
  m.description = row.Text(4);
  m.material_type = row.Text(5);
  m.algorithm = row.Text(6);
  m.encoding = row.Text(7);
  m.length_bytes = row.Int(8);
  m.usages = ParseUsages(row.Text(9));
  // Parsing and rewriting the text means that readers get a JSON object even when the column is
  // empty or damaged.
  m.metadata_json = json::Write(MetadataObject(row.Text(10)));
  m.created_at = row.Text(11);
  m.updated_at = row.Text(12);
  return m;
}

// A card key whose metadata says it is not encrypted (`cryptoMethod` "none").
bool IsNoEncryptionCardKey(const SecretInput& in) {
  if (in.material_type != "card_key" || !in.metadata_json) return false;
  Json md = MetadataObject(*in.metadata_json);
  auto it = md.find("cryptoMethod");
  // Blanks around the word are ignored but case is not: " none " matches, "None" does not.
  return it != md.end() && it->is_string() && text::TrimSpace(it->get<std::string>()) == "none";
}

// After this call `usages` and `metadata_json` hold a value, which Create and Update rely on when
// they dereference them. The material type is settled before the defaults are looked up, as they
// depend on it: an input with all three left empty ends as passphrase, raw, text.
void NormalizeInput(SecretInput* in) {
  in->name = text::TrimSpace(in->name);
  in->description = text::TrimSpace(in->description);
  in->material_type = text::TrimSpace(in->material_type);
  in->algorithm = text::TrimSpace(in->algorithm);
  in->encoding = text::TrimSpace(in->encoding);
  in->value = text::TrimSpace(in->value);
  if (in->material_type.empty()) in->material_type = "passphrase";
  const MaterialDefaults d = DefaultsFor(in->material_type);
  if (in->algorithm.empty()) in->algorithm = d.algorithm;
  if (in->encoding.empty()) in->encoding = d.encoding;
  in->usages = NormalizeUsages(in->usages.value_or(std::vector<std::string>{}));
  if (!in->metadata_json) in->metadata_json = "{}";
}

// Expects input that NormalizeInput has trimmed, so a name of blanks only counts as empty. Update
// passes false for `require_value`, because there an empty value means that the stored one stays.
Status ValidateInput(const SecretInput& in, bool require_value) {
  if (in.name.empty()) return InvalidArgumentError("name is required");
  if (!IsMaterialType(in.material_type)) return InvalidArgumentError("invalid materialType");
  if (require_value && in.value.empty() && !IsNoEncryptionCardKey(in)) {
    return InvalidArgumentError("value is required");
  }
  return Status::Ok();
}

// The caller's metadata with the members derived from the value written over it.
std::string MergeMetadata(const std::string& supplied,
                          const std::vector<std::pair<std::string, std::string>>& derived) {
  Json md = MetadataObject(supplied);
  // A derived member wins: a "subject" sent by the caller is replaced by the one read from the
  // certificate. Other members are kept.
  for (const auto& [k, v] : derived) md[k] = v;
  return json::Write(md);
}

Status ErrnoStatus(const std::string& what, int e) { return ErrnoError(what, e); }

}  // namespace

// Trims, drops empty and repeated entries, and sorts: {" b", "a", "b", ""} gives {"a", "b"}.
// Sorting gives equal sets the same stored text.
std::vector<std::string> NormalizeUsages(const std::vector<std::string>& usages) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& u : usages) {
    std::string t = text::TrimSpace(u);
    // `insert` takes a copy, so `t` is still whole when it is moved into the result below.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Metadata goes in as a nested object, not as a quoted string, and an empty usage list becomes
// null, matching the stored form.
std::string SecretMetaJSON(const SecretMeta& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["ref"] = m.ref;
  j["provider"] = m.provider;
  j["name"] = m.name;
  j["description"] = m.description;
  j["materialType"] = m.material_type;
  j["algorithm"] = m.algorithm;
  j["encoding"] = m.encoding;
  j["lengthBytes"] = m.length_bytes;
  if (m.usages.empty()) {
    j["usages"] = nullptr;
  } else {
    j["usages"] = m.usages;
  }
  j["metadata"] = MetadataObject(m.metadata_json);
  j["createdAt"] = m.created_at;
  j["updatedAt"] = m.updated_at;
  return json::Write(j);
}

Server::Server(std::shared_ptr<db::Store> db, std::string base_dir)
    : db_(std::move(db)), base_dir_(std::move(base_dir)) {}

std::string MasterKeyPathFor(const std::string& base_dir) {
  return base_dir + "/secrets/security/master.key";
}

std::string Server::MasterKeyPath() const { return MasterKeyPathFor(base_dir_); }

Result<int64_t> Server::CountSecrets() const {
  ACS_ASSIGN_OR_RETURN(std::optional<db::Row> row, db_->QueryRow("SELECT COUNT(*) FROM secrets"));
  return row ? row->Int(0) : 0;
}

// Sets `missing` only when the file is known to be absent. Other failures, such as a damaged key
// or a read error, leave it false, and LoadMasterKey then reports them instead of making a new
// key.
Result<std::string> Server::ReadMasterKey(bool* missing) const {
  *missing = false;
  const std::string path = MasterKeyPath();
  Result<std::string> content = files::ReadWholeFile(path);
  if (!content.ok()) {
    std::error_code ec;
    // An error from the existence test itself, say on a directory that cannot be searched, does
    // not count as absence.
    if (!std::filesystem::exists(path, ec) && !ec) {
      *missing = true;
      return NotFoundError("security master key " + path + " is missing");
    }
    return Status(content.status().code(),
                  "read security master key: " + content.status().message());
  }
  // The file holds the key as Base64, 44 characters for 32 bytes. Trimming accepts a file that
  // ends in a line feed.
  ACS_ASSIGN_OR_RETURN(std::string key, Base64Decode(text::TrimSpace(*content)));
  if (key.size() != kKeyLen) return FailedPreconditionError("invalid security master key length");
  return key;
}

// Returns the key now in the file, which is another caller's key if that one was linked first.
// Callers must use the returned key and not assume that it is new.
Result<std::string> Server::CreateMasterKey() const {
  const std::string path = MasterKeyPath();
  const std::string dir = base_dir_ + "/secrets/security";
  // Directories made here get 0700; the key's own directory always ends at 0700.
  for (const std::string& d : {base_dir_ + "/secrets", dir}) {
    // An existing directory is fine; parents above "secrets" are not created.
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoStatus("mkdir " + d, errno);
  }
  ::chmod(dir.c_str(), 0700);
  ACS_ASSIGN_OR_RETURN(std::string key, RandomBytes(kKeyLen));
  const std::string encoded = Base64Encode(key);
  // A candidate file, complete and synced, linked into place: the name appears with its whole
  // content or not at all, and of two first uses at once exactly one link succeeds.
  std::string tmpl = dir + "/.master.key-XXXXXX";
  // mkostemp fills in the X characters in place, so the real name is known only afterwards. The
  // candidate sits in the key's own directory because a hard link cannot cross file systems.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("create security master key", errno);
  const std::string tmp = tmpl;
  // The error number is passed by value, taken before close and unlink can overwrite errno.
  auto fail = [&](const std::string& what, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return ErrnoStatus(what, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod security master key", errno);
  size_t off = 0;
  while (off < encoded.size()) {
    // A write may take fewer bytes than asked or be interrupted by a signal; `off` records the
    // progress and the loop goes on from there.
    const ssize_t n = ::write(fd, encoded.data() + off, encoded.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write security master key", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The content must reach the disk before the final name exists, or a crash could leave the name
  // on an incomplete key.
  if (::fsync(fd) != 0) return fail("sync security master key", errno);
  // Does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoStatus("close security master key", e);
  }
  // Unlike rename, link refuses with EEXIST when the name is taken, so an existing key is not
  // overwritten. Its errno is saved because the unlink may change it.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    if (link_errno != EEXIST) return ErrnoStatus("create security master key", link_errno);
    bool missing = false;
    return ReadMasterKey(&missing);  // another first use won: its key is the key
  }
  // Syncing the directory makes the new name itself durable. It is a best effort: the key is
  // already in place, so a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return key;
}

// Tries the file first, and counts the stored secrets only when it is absent. With none stored a
// key is created; with some stored it fails, since a new key could not open them.
Result<std::string> Server::LoadMasterKey() const {
  bool missing = false;
  Result<std::string> key = ReadMasterKey(&missing);
  if (key.ok() || !missing) return key;
  ACS_ASSIGN_OR_RETURN(int64_t count, CountSecrets());
  if (count > 0) {
    // A first use beside this one may have made the key, and stored a secret with it, since the
    // key was read: the key file comes before any secret sealed with it.
    key = ReadMasterKey(&missing);
    if (key.ok() || !missing) return key;
    return FailedPreconditionError(
        "security master key " + MasterKeyPath() + " is missing while " + std::to_string(count) +
        " secrets are stored; restore the key file (a new key cannot open them)");
  }
  return CreateMasterKey();
}

// Reads but does not create: with no secrets stored a missing key is fine, because the first
// Create will make it. The key's form is checked; no secret is opened with it.
Status Server::CheckMasterKey() const {
  ACS_ASSIGN_OR_RETURN(int64_t count, CountSecrets());
  if (count == 0) return Status::Ok();
  bool missing = false;
  Result<std::string> key = ReadMasterKey(&missing);
  if (key.ok()) return Status::Ok();
  if (missing) {
    return FailedPreconditionError(
        "security master key " + MasterKeyPath() + " is missing while " + std::to_string(count) +
        " secrets are stored; restore the key file (a new key cannot open them)");
  }
  return key.status().WithContext("security master key " + MasterKeyPath());
}

Result<std::vector<SecretMeta>> Server::List(const std::string& usage_filter) const {
  const std::string filter = text::TrimSpace(usage_filter);
  std::vector<SecretMeta> out;
  // Usages sit in a JSON column, so the filter is applied row by row here, as an exact match on a
  // trimmed usage; an empty filter lets all rows through. The id breaks ties between rows with
  // equal update times.
  ACS_RETURN_IF_ERROR(db_->Query(
      std::string(kSelectMeta) + " ORDER BY updated_at DESC, id DESC", {}, [&](const db::Row& row) {
        SecretMeta m = MetaFromRow(row);
        if (!filter.empty() &&
            std::find(m.usages.begin(), m.usages.end(), filter) == m.usages.end()) {
          return Status::Ok();
        }
        out.push_back(std::move(m));
        return Status::Ok();
      }));
  return out;
}

Result<SecretMeta> Server::GetMeta(const std::string& ref) const {
  ACS_ASSIGN_OR_RETURN(
      std::optional<db::Row> row,
      db_->QueryRow(std::string(kSelectMeta) + " WHERE ref = ?", {text::TrimSpace(ref)}));
  // A ref that matches no row is an error here, and Update and Delete rely on that to refuse an
  // unknown ref before writing.
  if (!row) return NotFoundError(kNoRows);
  return MetaFromRow(*row);
}

Result<SecretMeta> Server::Create(const SecretInput& input) const {
  SecretInput in = input;
  NormalizeInput(&in);
  ACS_RETURN_IF_ERROR(ValidateInput(in, true));
  ACS_ASSIGN_OR_RETURN(NormalizedValue nv,
                       NormalizeSecretValue(in.material_type, in.encoding, in.value));
  const std::string metadata = MergeMetadata(*in.metadata_json, nv.derived);
  // Comes after the checks, so refused input does not cause a key file to be created.
  ACS_ASSIGN_OR_RETURN(std::string key, LoadMasterKey());
  // GCM breaks down if a nonce repeats under one key, so each sealing draws a new one, and it is
  // stored beside the ciphertext for Open.
  ACS_ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kNonceLen));
  ACS_ASSIGN_OR_RETURN(std::string sealed, Seal(key, nonce, nv.value));
  ACS_ASSIGN_OR_RETURN(std::string ref_bytes, RandomBytes(12));
  // 12 random bytes become 24 digits, so a ref is 28 characters long.
  const std::string ref = "sec_" + HexLower(ref_bytes);
  ACS_RETURN_IF_ERROR(
      db_->Exec("INSERT INTO secrets (ref, provider, external_id, name, description, "
                "material_type, algorithm, encoding,"
                " length_bytes, usages_json, metadata_json, value_ciphertext, nonce, key_version)"
                " VALUES (?, 'local', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {ref, ref, in.name, in.description, in.material_type, in.algorithm, in.encoding,
                 nv.length_bytes, UsagesJSON(*in.usages), metadata, db::Blob{sealed},
                 db::Blob{nonce}, kKeyVersion}));
  // Reads the row back to pick up what the database fills in, such as the id and the times.
  return GetMeta(ref);
}

// Name, material type, algorithm and encoding keep their stored values when sent blank, and usages
// and metadata when not sent at all. The description has no such fallback: a blank one clears it.
Result<SecretMeta> Server::Update(const std::string& ref_in, const SecretInput& input) const {
  const std::string ref = text::TrimSpace(ref_in);
  ACS_ASSIGN_OR_RETURN(SecretMeta cur, GetMeta(ref));
  SecretInput in = input;
  // These fallbacks must precede NormalizeInput, which would otherwise fill the gaps with
  // defaults: a blank material type would turn into "passphrase" instead of staying as stored.
  if (text::TrimSpace(in.name).empty()) in.name = cur.name;
  if (text::TrimSpace(in.material_type).empty()) in.material_type = cur.material_type;
  if (text::TrimSpace(in.algorithm).empty()) in.algorithm = cur.algorithm;
  if (text::TrimSpace(in.encoding).empty()) in.encoding = cur.encoding;
  if (!in.usages) in.usages = cur.usages;
  if (!in.metadata_json) in.metadata_json = cur.metadata_json;
  NormalizeInput(&in);
  ACS_RETURN_IF_ERROR(ValidateInput(in, false));
  // A card key marked as unencrypted may have an empty value, so for it an empty value is sealed
  // and replaces the stored one. For other secrets it means that the value stays.
  if (!in.value.empty() || IsNoEncryptionCardKey(in)) {
    ACS_ASSIGN_OR_RETURN(NormalizedValue nv,
                         NormalizeSecretValue(in.material_type, in.encoding, in.value));
    const std::string metadata = MergeMetadata(*in.metadata_json, nv.derived);
    ACS_ASSIGN_OR_RETURN(std::string key, LoadMasterKey());
    ACS_ASSIGN_OR_RETURN(std::string nonce, RandomBytes(kNonceLen));
    ACS_ASSIGN_OR_RETURN(std::string sealed, Seal(key, nonce, nv.value));
    // Ciphertext and nonce change in a single statement, because neither can be opened with the
    // other's old counterpart.
    ACS_RETURN_IF_ERROR(db_->Exec(
        "UPDATE secrets SET name = ?, description = ?, material_type = ?, algorithm = ?, encoding "
        "= ?,"
        " usages_json = ?, metadata_json = ?, length_bytes = ?, value_ciphertext = ?, nonce = ?,"
        " updated_at = datetime('now') WHERE ref = ?",
        {in.name, in.description, in.material_type, in.algorithm, in.encoding,
         UsagesJSON(*in.usages), metadata, nv.length_bytes, db::Blob{sealed}, db::Blob{nonce},
         ref}));
  } else {
    // The ciphertext and nonce are left alone, so the length is carried over from the current row
    // too.
    ACS_RETURN_IF_ERROR(
        db_->Exec("UPDATE secrets SET name = ?, description = ?, material_type = ?, algorithm = ?, "
                  "encoding = ?,"
                  " usages_json = ?, metadata_json = ?, length_bytes = ?, updated_at = "
                  "datetime('now') WHERE ref = ?",
                  {in.name, in.description, in.material_type, in.algorithm, in.encoding,
                   UsagesJSON(*in.usages), json::Write(MetadataObject(*in.metadata_json)),
                   cur.length_bytes, ref}));
  }
  return GetMeta(ref);
}

Result<SecretMeta> Server::Delete(const std::string& ref_in) const {
  const std::string ref = text::TrimSpace(ref_in);
  // Read before deleting, so an unknown ref fails and the caller gets back the metadata of the
  // removed secret.
  ACS_ASSIGN_OR_RETURN(SecretMeta cur, GetMeta(ref));
  ACS_RETURN_IF_ERROR(db_->Exec("DELETE FROM secrets WHERE ref = ?", {ref}));
  return cur;
}

// Returns the value in plain form. A failed lookup and a refused usage are each passed to Emit
// before returning.
Result<std::string> Server::Resolve(const ResolveRequest& req) const {
  const std::string ref = text::TrimSpace(req.ref);
  if (ref.empty()) return InvalidArgumentError("secret ref is required");
  // The result is kept instead of returned at once by a macro, so that a database error and a
  // missing row both reach the audit event below.
  Result<std::optional<db::Row>> row = db_->QueryRow(
      "SELECT name, usages_json, value_ciphertext, nonce FROM secrets WHERE ref = ?", {ref});
  Status lookup =
      row.ok() ? (row->has_value() ? Status::Ok() : NotFoundError(kNoRows)) : row.status();
  if (!lookup.ok()) {
    Json details = Json::object();
    details["usage"] = req.usage;
    details["error"] = lookup.message();
    details["actor"] = req.actor;
    // No row means no name, so the ref stands in its place as well.
    Emit({"secret_resolve_failed", "failed", "Секрет не разрешен", "", "", ref, ref,
          json::Write(details)});
    return lookup;
  }
  const db::Row& r = **row;
  const std::string name = r.Text(0);
  const std::vector<std::string> usages = ParseUsages(r.Text(1));
  const std::string usage = text::TrimSpace(req.usage);
  // The check applies when the request names a usage. A secret stored without usages matches no
  // named one.
  if (!usage.empty() && std::find(usages.begin(), usages.end(), usage) == usages.end()) {
    Json details = Json::object();
    details["usage"] = req.usage;
    details["actor"] = req.actor;
    Emit({"secret_resolve_failed", "failed", "Секрет не подходит для применения", "", "", ref, name,
          json::Write(details)});
    return PermissionDeniedError("secret " + req.ref + " cannot be used for " + req.usage);
  }
  // Accepts a column that comes back as a blob or as text; the indexes follow the SELECT above.
  auto blob = [&](size_t i) -> std::string {
    const db::Value& v = r.Get(i);
    if (const db::Blob* b = std::get_if<db::Blob>(&v)) return b->bytes;
    return r.Text(i);
  };
  ACS_ASSIGN_OR_RETURN(std::string key, LoadMasterKey());
  // Column 3 is the nonce and 2 the ciphertext. No additional data is passed, just as in Create
  // and Update; adding it on one side only would make the values fail to open.
  return Open(key, blob(3), blob(2));
}

Result<std::string> Server::CreateCertificatePair(const std::string& name,
                                                  const std::string& cert_pem,
                                                  const std::string& key_pem,
                                                  const std::string& usage) const {
  SecretInput in;
  in.name = text::TrimSpace(name);
  in.material_type = "certificate_pair";
  in.algorithm = "x509_key_pair_pem";
  in.encoding = "pem";
  in.usages = std::vector<std::string>{text::TrimSpace(usage)};
  // The certificate has to come first, because DescribeCertificatePEM looks at the first block
  // only. The line feed between them keeps the END and BEGIN markers on separate lines.
  in.value = text::TrimSpace(cert_pem) + "\n" + text::TrimSpace(key_pem) + "\n";
  ACS_ASSIGN_OR_RETURN(SecretMeta m, Create(in));
  return m.ref;
}

void Server::Emit(const AuditEvent& ev) const {
  // The sink is optional; without one the event is dropped and the operation goes on.
  if (audit_sink_) audit_sink_(ev);
}

}  // namespace acs::securitystore
