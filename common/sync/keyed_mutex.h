// KeyedMutex: one mutex per key, made on first use and dropped when no holder is left, so work on
// one key (one person in one zone, one access object) is serialised while other keys run freely.
//
//   KeyedMutex<std::string> locks;
//   auto guard = locks.Lock("zone\x1f" "7");   // held until guard goes out of scope
//
// SharedKeyedMutex takes a key's mutex shared with LockShared: work on parts of a key (each
// person of a zone) holds it shared and runs side by side, work on the whole key holds it
// exclusively.
//
//   SharedKeyedMutex<std::string> zones;
//   auto part = zones.LockShared("zone");
//
// Thread-safe; the map's own mutex is held only to find or make a key's mutex, never while waiting
// for it. The keys' locks are made at run time, so the thread-safety analysis does not check them:
// what they guard says so in a comment.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/sync/mutex.h"

namespace acs {

template <typename Key, typename Mutex = std::mutex>
class KeyedMutex {
 public:
  template <typename HeldLock>
  class BasicGuard {
   public:
    explicit BasicGuard(std::shared_ptr<Mutex> mu) : mu_(std::move(mu)), lock_(*mu_) {}

   private:
    std::shared_ptr<Mutex> mu_;  // keeps the mutex alive while it is held
    HeldLock lock_;
  };
  using Guard = BasicGuard<std::unique_lock<Mutex>>;
  using SharedGuard = BasicGuard<std::shared_lock<Mutex>>;

  Guard Lock(const Key& key) { return Guard(For(key)); }
  // Only for a shared mutex type.
  SharedGuard LockShared(const Key& key) { return SharedGuard(For(key)); }

 private:
  std::shared_ptr<Mutex> For(const Key& key) {
    MutexLock lock(map_mu_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    std::shared_ptr<Mutex> mu = locks_[key].lock();
    if (!mu) {
      mu = std::make_shared<Mutex>();
      locks_[key] = mu;
    }
    return mu;
  }

  acs::Mutex map_mu_;
  std::map<Key, std::weak_ptr<Mutex>> locks_ GUARDED_BY(map_mu_);
};

template <typename Key>
using SharedKeyedMutex = KeyedMutex<Key, std::shared_mutex>;

}  // namespace acs
