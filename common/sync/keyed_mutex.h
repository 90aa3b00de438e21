// KeyedMutex: one mutex per key, made on first use and dropped when no holder is left, so work on
// one key (one person in one zone, one access object) is serialised while other keys run freely.
//
//   KeyedMutex<std::string> locks;
//   auto guard = locks.Lock("zone\x1f" "7");   // held until guard goes out of scope
//
// With std::shared_mutex as the mutex type, LockShared takes a key's mutex shared: work on parts
// of a key (each person of a zone) holds it shared and runs side by side, work on the whole key
// holds it exclusively.
//
//   KeyedMutex<std::string, std::shared_mutex> zones;
//   auto part = zones.LockShared("zone");
//
// Thread-safe; the map's own mutex is held only to find or make a key's mutex, never while waiting
// for it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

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
    std::lock_guard<std::mutex> lock(map_mu_);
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

  std::mutex map_mu_;  // guards locks_
  std::map<Key, std::weak_ptr<Mutex>> locks_;
};

}  // namespace acs
