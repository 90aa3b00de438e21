/*
 * Keeps a map of device blocks in memory and mirrors it to one JSON file, rewriting the whole file
 * at each change. Open loads the map; Put, ReplaceIf and EraseIf change it under the mutex and
 * call WriteLocked before they answer. Blocks are held and compared as written JSON text, so a
 * caller can act only if the block is still the one it saw. Put and ReplaceIf restore the old
 * entry when the write fails.
 */
#include "svc_osdp/internal/service/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "common/files/files.h"
#include "common/files/paths.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace acs::osdpsvc::service {

namespace {

Status WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data: if 4 of 10 bytes go out, the next round continues at
    // offset 4 with 6 left. A signal before any byte is written just repeats the call.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write " + path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

}  // namespace

std::string KeyStorePath(const std::string& data_dir, const std::string& instance_id) {
  // The instance id is trimmed, so " a1 " and "a1" name the same file.
  return files::Join({data_dir, "svc_osdp_" + text::TrimSpace(instance_id) + ".keys"});
}

Result<std::unique_ptr<KeyStore>> KeyStore::Open(const std::string& path) {
  std::unique_ptr<KeyStore> s(new KeyStore(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means an empty store; any other failure to look at it is reported.
    if (errno == ENOENT) return s;
    return ErrnoError("stat " + path, errno);
  }
  ACS_ASSIGN_OR_RETURN(std::string text, files::ReadWholeFile(path));
  auto doc = json::ParseFirst(text);
  if (!doc.ok() || !doc->is_object() || !doc->contains("devices") ||
      !(*doc)["devices"].is_object()) {
    return InvalidArgumentError("kept keys file " + path + " is not readable; it is left as it is");
  }
  MutexLock l(s->mu_);  // not shared yet: taken for the analysis
  for (auto it = (*doc)["devices"].begin(); it != (*doc)["devices"].end(); ++it) {
    auto id = text::ParseInt64(it.key());
    if (!id.ok() || !it.value().is_object()) continue;
    // Written anew rather than kept as found, so the text matches what Put, ReplaceIf and EraseIf
    // produce for an equal block, whatever the spacing in the file.
    s->blocks_[*id] = json::Write(it.value());
  }
  return s;
}

Status KeyStore::Put(int64_t device_id, const json::Json& block) {
  const std::string text = json::Write(block);
  MutexLock l(mu_);
  auto it = blocks_.find(device_id);
  // An equal block is already on disk, because a failed write does not leave its block in the map;
  // the file is not touched.
  if (it != blocks_.end() && it->second == text) return Status::Ok();
  // Remembers whether there was an entry at all, so that a failed write either restores the old
  // block or removes the new one.
  std::optional<std::string> before;
  if (it != blocks_.end()) before = it->second;
  blocks_[device_id] = text;
  Status st = WriteLocked();
  if (!st.ok()) {
    if (before) {
      blocks_[device_id] = *before;
    } else {
      blocks_.erase(device_id);
    }
  }
  return st;
}

Result<bool> KeyStore::ReplaceIf(int64_t device_id, const json::Json& was, const json::Json& now) {
  const std::string was_text = json::Write(was);
  MutexLock l(mu_);
  auto it = blocks_.find(device_id);
  // A missing block counts as changed too, so this never adds an entry.
  if (it == blocks_.end() || it->second != was_text) return false;
  it->second = json::Write(now);
  if (Status st = WriteLocked(); !st.ok()) {
    blocks_[device_id] = was_text;
    return st;
  }
  return true;
}

Status KeyStore::EraseIf(int64_t device_id, const json::Json& block) {
  const std::string text = json::Write(block);
  MutexLock l(mu_);
  auto it = blocks_.find(device_id);
  // Nothing to forget, or a newer block is kept: both are success and leave the file alone.
  if (it == blocks_.end() || it->second != text) return Status::Ok();
  blocks_.erase(it);
  return WriteLocked();
}

bool KeyStore::Get(int64_t device_id, json::Json* block) const {
  MutexLock l(mu_);
  auto it = blocks_.find(device_id);
  if (it == blocks_.end()) return false;
  auto doc = json::ParseFirst(it->second);
  // The caller's block is left untouched whenever the answer is false.
  if (!doc.ok()) return false;
  *block = std::move(*doc);
  return true;
}

std::vector<int64_t> KeyStore::Ids() const {
  MutexLock l(mu_);
  std::vector<int64_t> out;
  for (const auto& [id, b] : blocks_) out.push_back(id);
  return out;
}

Status KeyStore::WriteLocked() {
  if (blocks_.empty()) {
    // Nothing left to keep: the file goes (with whatever an older version left in it).
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      return ErrnoError("remove " + path_, errno);
    return Status::Ok();
  }
  json::Json devices = json::Json::object();
  for (const auto& [id, b] : blocks_) {
    auto doc = json::ParseFirst(b);
    if (doc.ok()) devices[std::to_string(id)] = std::move(*doc);
  }
  std::string data = json::Write(json::Json::object({{"devices", devices}}));
  const std::string tmp = path_ + ".tmp";
  // The new content goes to a temporary file beside the real one, so the old file stays whole
  // until the rename. O_NOFOLLOW makes the open fail if that name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A missing directory is made once and the open repeated. Only the last level is created, so its
  // parent must exist.
  if (fd < 0 && errno == ENOENT && ::mkdir(files::Dir(path_).c_str(), 0700) == 0) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return ErrnoError("open " + tmp, errno);
  Status st = WriteAll(fd, data, tmp);
  // The mode given to open applies only to a file it creates; a leftover temporary file would keep
  // its old mode without this.
  if (st.ok() && ::fchmod(fd, 0600) != 0) st = ErrnoError("chmod " + tmp, errno);
  // Must precede the rename: otherwise a crash could leave the real name pointing to content that
  // never reached the disk.
  if (st.ok() && ::fsync(fd) != 0) st = ErrnoError("fsync " + tmp, errno);
  ::close(fd);
  if (st.ok() && std::rename(tmp.c_str(), path_.c_str()) != 0)
    st = ErrnoError("rename " + tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  int dfd = ::open(files::Dir(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // the file itself is synced and renamed: this only hurries the entry
    ::close(dfd);
  }
  return Status::Ok();
}

}  // namespace acs::osdpsvc::service
