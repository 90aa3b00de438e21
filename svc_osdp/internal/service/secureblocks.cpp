/*
 * Tracks key creations from NoteSent until NoteAnswered erases them, with each method holding mu_
 * for its map access only.
 */
#include "svc_osdp/internal/service/secureblocks.h"

namespace acs::osdpsvc::service {

// Entries are never erased, so every caller for one id shares the same mutex, returned unlocked.
std::shared_ptr<Mutex> SecureBlocks::DeviceLock(int64_t id) {
  MutexLock l(mu_);
  auto& m = locks_[id];
  if (!m) m = std::make_shared<Mutex>();
  return m;
}

std::string SecureBlocks::UnansweredMark(int64_t id, const std::string& key_hex) {
  MutexLock l(mu_);
  auto it = unanswered_.find({id, key_hex});
  return it != unanswered_.end() ? it->second.mark : std::string();
}

void SecureBlocks::NoteSent(int64_t id, const std::string& key_hex, const std::string& mark,
                            bool drawn) {
  MutexLock l(mu_);
  // Sending the same pair again overwrites its earlier mark and flag.
  unanswered_[{id, key_hex}] = {mark, drawn};
}

void SecureBlocks::NoteAnswered(int64_t id, const std::string& key_hex) {
  MutexLock l(mu_);
  unanswered_.erase({id, key_hex});
}

std::optional<std::string> SecureBlocks::DrawnKey(int64_t id) {
  MutexLock l(mu_);
  // Pairs sort by id, then key text: of two drawn keys, the lower text wins, not the newer.
  for (auto it = unanswered_.lower_bound({id, ""});
       it != unanswered_.end() && it->first.first == id; ++it) {
    if (it->second.drawn) return it->first.second;
  }
  return std::nullopt;
}

}  // namespace acs::osdpsvc::service
