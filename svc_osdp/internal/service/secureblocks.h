// SecureBlocks: what the secure channel keeps beside the device table: the per-device lock that
// serialises every read-modify-write of a device's secure block, the key creations that got no
// answer (so a try again takes the secret the lost answer named instead of making a second one),
// and the store of the blocks the back end has not taken yet.
//
// Threads: any. mu_ guards the lock table and the unanswered creations and is never held across a
// call. A device's own lock is held across that device's back-end write and taken before the
// other locks of the runtime state, which are taken under it one at a time and never across the
// write.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/sync/mutex.h"
#include "svc_osdp/internal/service/keystore.h"

namespace acs::osdpsvc::service {

class SecureBlocks {
 public:
  SecureBlocks() = default;
  SecureBlocks(const SecureBlocks&) = delete;
  SecureBlocks& operator=(const SecureBlocks&) = delete;

  // The lock of device `id`'s secure block (made at its first use).
  std::shared_ptr<Mutex> DeviceLock(int64_t id);

  // The mark a creation of the secret for (`id`, `key_hex`) was sent with and got no answer for;
  // empty when none.
  std::string UnansweredMark(int64_t id, const std::string& key_hex);
  // A creation is sent with `mark`; `drawn`: the key was drawn here for a rotation.
  void NoteSent(int64_t id, const std::string& key_hex, const std::string& mark, bool drawn);
  // The creation was answered (or its secret found): it is forgotten.
  void NoteAnswered(int64_t id, const std::string& key_hex);
  // A key drawn for a rotation of `id` whose creation went unanswered.
  std::optional<std::string> DrawnKey(int64_t id);

  // Where the blocks the back end has not taken yet are kept; set before any task runs.
  void SetKeyStore(std::shared_ptr<KeyStore> keys) { keys_ = std::move(keys); }
  KeyStore* keys() const { return keys_.get(); }
  // Whether no kept block holds a key as text any more.
  bool KeptKeysMigrated() const { return kept_keys_migrated_.load(); }
  void SetKeptKeysMigrated() { kept_keys_migrated_.store(true); }

 private:
  // A key secret whose creation got no answer, by device and key: the mark it was sent with.
  struct UnansweredCreation {
    std::string mark;
    bool drawn = false;
  };

  std::shared_ptr<KeyStore> keys_;
  std::atomic<bool> kept_keys_migrated_{false};
  Mutex mu_;
  std::map<int64_t, std::shared_ptr<Mutex>> locks_ GUARDED_BY(mu_);
  std::map<std::pair<int64_t, std::string>, UnansweredCreation> unanswered_ GUARDED_BY(mu_);
};

}  // namespace acs::osdpsvc::service
