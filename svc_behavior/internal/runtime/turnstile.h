// The turnstile state machine: two sides ("in", "out"), each unlocked for a window by a grant;
// the passage sensors (one for both directions, or one per direction) confirm the passage and
// consume the grant, an unused window relocks its side.
//
// Threads: every entry point may be called from any thread; one mutex guards all turnstile
// states, and commands and publications follow after it is released.
#pragma once

#include <map>
#include <string>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/runtime/host.h"

namespace acs::behavior::runtime {

struct TurnstileConfig {
  int64_t unlock_ms = 5000;
  bool invert_passage = false, invert_passage_in = false, invert_passage_out = false;
};

TurnstileConfig TurnstileConfigFromAO(const AccessObject& ao);

// A side without a grant.
inline PassageGrant IdleGrant() {
  PassageGrant g;
  g.state = "idle";
  return g;
}

struct TurnstileRuntimeState {
  int64_t access_object_id = 0;
  std::string controller_serial;
  PassageGrant in = IdleGrant(), out = IdleGrant();
  PassageSequence passage_seq;
  PassageGrant spent_grant;
};

bool TurnstileSideLive(const PassageGrant& side, int64_t now_ms);
// The side whose grant a passage in `actual` ("in", "out" or "" for one sensor) consumes.
std::string TurnstileGrantDirectionForPassage(const TurnstileRuntimeState& s, int64_t now_ms,
                                              const std::string& actual);

class TurnstileMachine {
 public:
  explicit TurnstileMachine(const Host& host) : host_(host) {}
  TurnstileMachine(const TurnstileMachine&) = delete;
  TurnstileMachine& operator=(const TurnstileMachine&) = delete;

  TurnstileRuntimeState CurrentState(int64_t ao);
  // Reload: one state per configured turnstile; a disabled one is reset to idle.
  void ReplaceStates(const Snapshot& snap);

  // A granted decision read at (component_type, component_no), with the session id drawn for it.
  void ExecuteGrant(const Snapshot& snap, int64_t ao, const std::string& component_type,
                    int64_t component_no, const Decision& d, const std::string& session_id);
  void ProcessDirectUnlock(const Snapshot& snap, int64_t ao);
  // A contact "io_change" of the turnstile.
  void ProcessIOChange(int64_t ao, int64_t component_no, const Json& data);
  void ProcessTimers();
  void PublishState(int64_t ao);

 private:
  TurnstileRuntimeState CurrentLocked(const std::string& serial, int64_t ao) const REQUIRES(mu_);
  std::string GrantDirection(const Snapshot& snap, int64_t ao, const std::string& component_type,
                             int64_t component_no) const;
  std::string ObserveSequence(const Snapshot& snap, int64_t ao, const std::string& side,
                              bool asserted);
  void ConfirmPassage(const Snapshot& snap, const TurnstileBindings& b, const std::string& actual);
  void Timer(const Snapshot& snap, const TurnstileBindings& b, int64_t ao, int64_t now_ms);

  const Host& host_;
  Mutex mu_;
  std::map<int64_t, TurnstileRuntimeState> states_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::runtime
