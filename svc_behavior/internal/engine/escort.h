// Accompanied passages: two card reads at the same reader within 15 s.
//
//  - Escort: at an object whose identification mode asks for escorts, a person who needs an escort
//    (and may not escort) is granted but waits; a person who may escort and is granted at this
//    reader then lets the waiting person pass ("grant.escort", naming the escort).
//  - Sponsor: a guest refused because the passes do not cover the object ("deny.ao_not_allowed"),
//    who holds an active, in-date pass naming an escort host, waits for that host; the host's
//    granted read lets the guest pass on that pass ("grant.escort_sponsored", naming the host).
//
// EscortWaits keeps at most one wait of each kind per reader (the reader key of the PIN entries),
// each kind under its own mutex. Every call decides under the lock and returns what the caller
// executes after it is released (an EscortStep): nothing is published while a person waits, and a
// read that ends a wait produces no event of its own. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/mutex.h"
#include "svc_behavior/internal/engine/decision.h"

namespace acs::behavior::engine {

inline constexpr std::chrono::seconds kEscortPairingWindow{15};
inline constexpr std::chrono::seconds kEscortSponsorWindow{15};

// Where a read happened: the object, its reader component and the time of the read.
struct ReadPlace {
  int64_t ao = 0;
  std::string component_type;
  int64_t component_no = 0;
  int64_t attempt_ms = 0;
};

struct PendingEscort {
  ReadPlace place;
  std::string session_id;  // of the waiting passage
  int64_t person_id = 0;
  std::string person_label;
  runtime::Decision decision;  // granted, escort_required
  std::chrono::system_clock::time_point expires_at;
};

struct PendingSponsor {
  ReadPlace place;
  std::string session_id;
  int64_t guest_person_id = 0;
  std::string guest_label;
  int64_t host_person_id = 0;
  runtime::DecisionPass guest_pass;
  runtime::Decision guest_decision;  // the refusal
  std::chrono::system_clock::time_point expires_at;
};

// The guest's first pass (in the slice's order) that names an escort host above 0, is "active"
// and whose dates hold `date` ("YYYY-MM-DD"): the pass and the host's person id.
std::optional<std::pair<runtime::DecisionPass, int64_t>> FindEscortHostPass(
    const CompiledSnapshot* snap, int64_t guest_person_id, const std::string& date);

// The guest passes on the wait's pass, named with the host as escort; no stamp of the refusal
// survives.
runtime::Decision SponsorGrantDecision(const PendingSponsor& wait, const runtime::PermPerson* host);
// As EscortDenyDecision, and the pass is cleared.
runtime::Decision SponsorDenyDecision(runtime::Decision d, std::string reason_code);

// What one read or one sweep leaves to the caller.
struct EscortStep {
  enum class Kind {
    kNotConsumed,    // the read goes on to the next stage
    kConsumed,       // the read started or extended a wait: nothing to do
    kExecute,        // execute `decision` at `place` under `session_id`
    kEscortPin,      // open the escort's PIN entry (`pin_person`) for the escorted `decision`
    kSponsoredOpen,  // run the sponsored grant `decision` of `sponsor` through its live checks
    kSponsorPin,     // open the host's PIN entry (`pin_person`) for `sponsor`
  };
  Kind kind = Kind::kNotConsumed;
  ReadPlace place;
  std::string session_id;
  runtime::Decision decision;
  std::optional<runtime::PermPerson> pin_person;
  std::optional<PendingSponsor> sponsor;
  // The card of the escort or host whose read resolved the wait (kEscortPin, kSponsorPin).
  std::string companion_card_code;

  bool consumed() const { return kind != Kind::kNotConsumed; }
};

// One card read as the waits see it.
struct EscortRead {
  ReadPlace place;
  runtime::Decision decision;      // after the live policy stages
  bool pin = false;                // the object asks for a PIN and the read is not on the exit side
  bool registration_open = false;  // a door whose open session registers this read instead
  std::optional<runtime::PermPerson> reader;  // the person the decision names, from the slice
  std::string fresh_session_id;               // for a wait this read starts
  std::chrono::system_clock::time_point now;
};

class EscortWaits {
 public:
  using Time = std::chrono::system_clock::time_point;
  using HostPassLookup =
      std::function<std::optional<std::pair<runtime::DecisionPass, int64_t>>(int64_t guest)>;

  // The sponsor pairing: starts, extends, resolves or ends the guest's wait at the read's reader.
  EscortStep HandleSponsor(const EscortRead& read, const HostPassLookup& host_pass);
  // The escort pairing: starts, extends, resolves or ends the escorted person's wait.
  EscortStep HandleEscort(const EscortRead& read);

  // Removes the waits whose deadline lies before `now` and returns their timeout denials, escort
  // waits first.
  std::vector<EscortStep> Sweep(Time now);

  size_t EscortWaitCount();
  size_t SponsorWaitCount();

 private:
  Mutex escort_mu_;
  std::map<std::string, PendingEscort> escorts_ GUARDED_BY(escort_mu_);
  Mutex sponsor_mu_;
  std::map<std::string, PendingSponsor> sponsors_ GUARDED_BY(sponsor_mu_);
};

}  // namespace acs::behavior::engine
