// KeyStore: the secure blocks of devices that this service changed and the back end has not taken
// yet, kept in one small file under the service's data directory, so that a key a reader holds is
// never lost when the back end refuses or times out the props write, nor when the service stops
// before the write went through. A block enters before the KEYSET that installs its key is sent
// (and at every change of the block), and leaves once the back end answered the props write, or
// once a slice of the back end carries the same block.
//
// The file ("svc_osdp_<instance>.keys", mode 0600, written whole into a temporary file that is
// then renamed over it, removed when nothing is kept) names the keys this service installs by
// their secret-store reference; a block the back end handed out with a key as text, or a file of
// an older version, may still hold one: nothing here logs its content.
//
// Threads: every operation takes the store's mutex; the file is written under it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

class KeyStore {
 public:
  // The store of `path`, with the blocks the file holds (none when it does not exist). An
  // unreadable or undecodable file is an error: its keys must not be dropped silently.
  static Result<std::unique_ptr<KeyStore>> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // Keeps `block` for the device, durably once this answers ok.
  Status Put(int64_t device_id, const json::Json& block);
  // Replaces the device's block by `now` when it is still `was`; false (and nothing written) when
  // it changed meanwhile.
  Result<bool> ReplaceIf(int64_t device_id, const json::Json& was, const json::Json& now);
  // Forgets the device's block when it is still `block` (a later change stays kept).
  Status EraseIf(int64_t device_id, const json::Json& block);
  // The device's kept block into `block`; false when none is kept.
  bool Get(int64_t device_id, json::Json* block) const;
  std::vector<int64_t> Ids() const;

 private:
  explicit KeyStore(std::string path) : path_(std::move(path)) {}
  Status WriteLocked() REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;
  std::map<int64_t, std::string> blocks_ GUARDED_BY(mu_);  // each block as written JSON text
};

// "<dataDir>/svc_osdp_<instance>.keys".
std::string KeyStorePath(const std::string& data_dir, const std::string& instance_id);

}  // namespace acs::osdpsvc::service
