// The operator modes of one kind of access object (doors or cabinets) as the engine last set
// them, and the relay mode the engine's mode synchronisation last applied to each object; and the
// base of the machines that keep them.
//
// Threads: OperatorModes is not locked; ModeKeepingMachine guards it with the machine's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::runtime {

class OperatorModes {
 public:
  // `hold_open_type`: the session type of this kind's hold-open mode ("door_hold_open", ...).
  explicit OperatorModes(std::string hold_open_type) : hold_open_type_(std::move(hold_open_type)) {}

  const std::map<int64_t, AOModeState>& all() const { return modes_; }
  void Replace(std::map<int64_t, AOModeState> modes) { modes_ = std::move(modes); }
  void Erase(int64_t ao) { modes_.erase(ao); }
  // The object's mode, or null.
  const AOModeState* Find(int64_t ao) const;
  // The object's mode (normalised) when it is persistent.
  std::optional<AOModeState> Persistent(int64_t ao) const;
  // A persistent hold-open mode is set for the object.
  bool HoldOpen(int64_t ao) const;
  // True when `m` is this kind's hold-open mode.
  bool IsHoldOpen(const AOModeState& m) const;

  std::map<int64_t, std::string>& applied() { return applied_; }
  const std::map<int64_t, std::string>& applied() const { return applied_; }

 private:
  const std::string hold_open_type_;
  std::map<int64_t, AOModeState> modes_;
  std::map<int64_t, std::string> applied_;
};

// The base of a machine that keeps operator modes (doors, cabinets): the machine's one mutex, its
// modes, and the mode entry points the engine calls, each under that mutex.
class ModeKeepingMachine {
 public:
  // The object's mode (normalised) when it is persistent.
  std::optional<AOModeState> PersistentMode(int64_t ao);
  // The relay mode last applied by the engine's mode synchronisation, per object.
  std::map<int64_t, std::string> AppliedModes();
  void SetAppliedMode(int64_t ao, const std::string& mode);

 protected:
  explicit ModeKeepingMachine(std::string hold_open_type) : modes_(std::move(hold_open_type)) {}
  ~ModeKeepingMachine() = default;

  Mutex mu_;  // guards modes_ and every map of the machine
  OperatorModes modes_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::runtime
