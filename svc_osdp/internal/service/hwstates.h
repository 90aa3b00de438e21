// HardwareStates: the live hardware state of each device (communication, inputs and outputs,
// tamper and power, link statistics, secure session, status queries, refusals, identity reports).
//
// Threads: any. mu_ (shared) guards every state; it is held only while a state is read or changed
// (the function given runs under it and must not call out) and never with another lock.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "common/sync/mutex.h"

namespace acs::osdpsvc::service {

template <typename State>
class HardwareStateTable {
 public:
  // Runs `f` on device `id`'s state (made at its first use) with the lock exclusive; its result.
  template <typename F>
  auto Update(int64_t id, F&& f) {
    WriterMutexLock l(mu_);
    return f(states_[id]);
  }
  // Runs `f` on the states by device id with the lock shared; its result.
  template <typename F>
  auto Read(F&& f) const {
    ReaderMutexLock l(mu_);
    return f(std::as_const(states_));
  }
  // A copy of device `id`'s state; the default state when it has none.
  State Get(int64_t id) const {
    ReaderMutexLock l(mu_);
    auto it = states_.find(id);
    return it == states_.end() ? State{} : it->second;
  }
  // Makes the states of the devices `ids` names that have none yet.
  template <typename Map>
  void Ensure(const Map& ids) {
    WriterMutexLock l(mu_);
    for (const auto& [id, unused] : ids) states_.try_emplace(id);
  }

 private:
  mutable SharedMutex mu_;
  std::map<int64_t, State> states_ GUARDED_BY(mu_);
};

}  // namespace acs::osdpsvc::service
