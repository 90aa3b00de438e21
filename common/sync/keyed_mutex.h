// KeyedMutex: one mutex per key, made on first use and dropped when no holder is left, so work on
// one key (one person in one zone, one access object) is serialised while other keys run freely.
//
//   KeyedMutex<std::string> locks;
//   auto guard = locks.Lock("zone\x1f" "7");   // held until guard goes out of scope
//
// Thread-safe; the map's own mutex is held only to find or make a key's mutex, never while waiting
// for it.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace acs {

template <typename Key>
class KeyedMutex {
 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<std::mutex> mu) : mu_(std::move(mu)), lock_(*mu_) {}

   private:
    std::shared_ptr<std::mutex> mu_;  // keeps the mutex alive while it is held
    std::unique_lock<std::mutex> lock_;
  };

  Guard Lock(const Key& key) { return Guard(For(key)); }

 private:
  std::shared_ptr<std::mutex> For(const Key& key) {
    std::lock_guard<std::mutex> lock(map_mu_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    }
    std::shared_ptr<std::mutex> mu = locks_[key].lock();
    if (!mu) {
      mu = std::make_shared<std::mutex>();
      locks_[key] = mu;
    }
    return mu;
  }

  std::mutex map_mu_;  // guards locks_
  std::map<Key, std::weak_ptr<std::mutex>> locks_;
};

}  // namespace acs
