/*
 * Looks up operator modes by object and tells whether one is persistent or holds the object open;
 * the machine's entry points do so under its mutex and hand out copies.
 */
#include "svc_behavior/internal/runtime/modes.h"

namespace acs::behavior::runtime {

const AOModeState* OperatorModes::Find(int64_t ao) const {
  auto it = modes_.find(ao);
  // Points into modes_, so it is good only until that entry is erased or the map replaced.
  return it == modes_.end() ? nullptr : &it->second;
}

std::optional<AOModeState> OperatorModes::Persistent(int64_t ao) const {
  const AOModeState* m = Find(ao);
  if (!m || !m->persistent) return std::nullopt;
  return NormalizeAOModeState(*m);
}

bool OperatorModes::IsHoldOpen(const AOModeState& m) const {
  // The record comes as stored, not normalised, so its type is trimmed before the comparison.
  return m.persistent && Trim(m.session_type) == hold_open_type_;
}

bool OperatorModes::HoldOpen(int64_t ao) const {
  const AOModeState* m = Find(ao);
  return m && IsHoldOpen(*m);
}

std::optional<AOModeState> ModeKeepingMachine::PersistentMode(int64_t ao) {
  MutexLock lock(mu_);
  return modes_.Persistent(ao);
}

std::map<int64_t, std::string> ModeKeepingMachine::AppliedModes() {
  MutexLock lock(mu_);
  return modes_.applied();
}

void ModeKeepingMachine::SetAppliedMode(int64_t ao, const std::string& mode) {
  MutexLock lock(mu_);
  modes_.applied()[ao] = mode;
}

}  // namespace acs::behavior::runtime
