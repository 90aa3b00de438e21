/*
 * Pairs two card reads at one reader, so that the second settles the passage the first left
 * waiting. HandleSponsor looks after refused guests who wait for the host of their pass,
 * HandleEscort looks after granted people who need an escort, and Sweep turns expired waits of
 * both kinds into timeout denials. The two maps use the same reader key but separate mutexes, and
 * no method holds both at once. Neither handler looks at the other's map, so offering a read to
 * both, and in which order, is up to the caller, who also carries out the returned EscortStep.
 */
#include "svc_behavior/internal/engine/escort.h"

#include "svc_behavior/internal/engine/pin.h"

namespace acs::behavior::engine {

namespace {

using Kind = EscortStep::Kind;

EscortStep Step(Kind kind) {
  EscortStep s;
  s.kind = kind;
  return s;
}

EscortStep Execute(ReadPlace place, std::string session_id, runtime::Decision d) {
  EscortStep s = Step(Kind::kExecute);
  s.place = std::move(place);
  s.session_id = std::move(session_id);
  s.decision = std::move(d);
  return s;
}

// The time of the read stays out of the key, so a later read at the same component finds the wait.
std::string KeyOf(const ReadPlace& p) { return ReaderKey(p.ao, p.component_type, p.component_no); }

// The decision must name a person, as it is dereferenced unchecked; HandleEscort returns early
// otherwise. The session id taken here is the one the final outcome is executed under.
PendingEscort NewEscortWait(const EscortRead& r) {
  PendingEscort w;
  w.place = r.place;
  w.session_id = r.fresh_session_id;
  w.person_id = r.decision.person->person_id;
  w.person_label = r.decision.person->display_name;
  w.decision = r.decision;
  w.expires_at = r.now + kEscortPairingWindow;
  return w;
}

PendingSponsor NewSponsorWait(const EscortRead& r,
                              const std::pair<runtime::DecisionPass, int64_t>& host_pass) {
  PendingSponsor w;
  w.place = r.place;
  w.session_id = r.fresh_session_id;
  w.guest_person_id = r.decision.person->person_id;
  w.guest_label = runtime::Trim(r.decision.person->display_name);
  w.host_person_id = host_pass.second;
  w.guest_pass = host_pass.first;
  w.guest_decision = r.decision;
  w.expires_at = r.now + kEscortSponsorWindow;
  return w;
}

bool RefusedAsNotAllowed(const runtime::Decision& d) {
  return !d.granted && runtime::Trim(d.reason_code) == "deny.ao_not_allowed";
}

// A read without a reader record counts as one that may not escort. A true result is also what
// makes dereferencing r.reader valid further on.
bool ReaderMayEscort(const EscortRead& r) { return r.reader && r.reader->can_escort; }

// Only a read that is granted but for its escort waits for one; a refusal stays a refusal.
bool WaitsForEscort(const runtime::Decision& d) { return d.granted && d.escort_required; }

// A sponsor wait ends with the guest's refusal, executed where the guest read.
EscortStep DenyGuest(const PendingSponsor& w, const char* reason) {
  return Execute(w.place, w.session_id, SponsorDenyDecision(w.guest_decision, reason));
}

}  // namespace

// Passes are tried in the listed order and the first match wins, with no ranking by dates. A
// missing snapshot, slice or person gives no pass, and a listed id without a pass record is
// skipped.
std::optional<std::pair<runtime::DecisionPass, int64_t>> FindEscortHostPass(
    const CompiledSnapshot* snap, int64_t guest_person_id, const std::string& date) {
  if (!snap || !snap->perm) return std::nullopt;
  const PermSlice& perm = *snap->perm;
  auto ids = perm.person_to_pass_ids.find(guest_person_id);
  if (ids == perm.person_to_pass_ids.end()) return std::nullopt;
  for (int64_t id : ids->second) {
    auto it = perm.passes.find(id);
    if (it == perm.passes.end()) continue;
    const SlicePass& p = it->second;
    if (!p.escort_host_person_id || *p.escort_host_person_id <= 0) continue;
    if (p.state != "active" || !WithinDate(date, p.valid_from, p.valid_to)) continue;
    return std::make_pair(runtime::DecisionPass{p.pass_id, p.number, p.time_mode},
                          *p.escort_host_person_id);
  }
  return std::nullopt;
}

// The grant is built from the guest's refusal, not from the host's decision, so the person and
// card in it stay the guest's.
runtime::Decision SponsorGrantDecision(const PendingSponsor& wait,
                                       const runtime::PermPerson* host) {
  runtime::Decision d =
      runtime::SponsorPassGrantDecision(wait.guest_decision, wait.guest_pass, host);
  runtime::ClearPassageStamps(d);
  return d;
}

// Dropping the pass matters when the input is already a grant: otherwise the denial would still
// report the guest's host pass. Escort denials, in contrast, keep the pass of the waiting person.
runtime::Decision SponsorDenyDecision(runtime::Decision d, std::string reason_code) {
  d = runtime::EscortDenyDecision(std::move(d), std::move(reason_code));
  d.pass.reset();
  return d;
}

// The guest's own read extends the wait, the host's read settles it, and a read by another known
// person ends it. The host_pass lookup runs while sponsor_mu_ is held, so a slow one also delays
// sponsor reads at other readers.
EscortStep EscortWaits::HandleSponsor(const EscortRead& r, const HostPassLookup& host_pass) {
  const std::string key = KeyOf(r.place);
  MutexLock lock(sponsor_mu_);
  auto it = sponsors_.find(key);
  if (it != sponsors_.end()) {
    PendingSponsor& w = it->second;
    // A read that names nobody (an unknown card) goes on to its own decision; the wait stays.
    if (!r.decision.person) return Step(Kind::kNotConsumed);
    const int64_t person = r.decision.person->person_id;
    if (person == w.guest_person_id) {
      // Only the deadline moves; pass, refusal and session id stay those of the first read. Reads
      // at 0 s and 5 s give a deadline of 20 s under the first id.
      w.expires_at = r.now + kEscortSponsorWindow;
      return Step(Kind::kConsumed);
    }
    // w refers into the map, so the wait is moved out before erase destroys the entry.
    PendingSponsor ended = std::move(w);
    sponsors_.erase(it);
    if (person == ended.host_person_id) {
      if (!ReaderMayEscort(r)) return DenyGuest(ended, "deny.escort_invalid");
      if (!r.decision.granted) return DenyGuest(ended, "deny.escort_no_access");
      // Where a PIN is still due, no grant is built yet; the step carries the whole wait in
      // sponsor instead.
      EscortStep s = Step(r.pin ? Kind::kSponsorPin : Kind::kSponsoredOpen);
      s.place = ended.place;
      s.session_id = ended.session_id;
      if (!r.pin) {
        s.decision = SponsorGrantDecision(ended, &*r.reader);
        s.decision.escort_card_code = runtime::Trim(r.decision.card_code);
      }
      s.companion_card_code = runtime::Trim(r.decision.card_code);
      s.pin_person = r.reader;
      // Moved last, because the place, session id and grant above are still taken from it.
      s.sponsor = std::move(ended);
      return s;
    }
    // Anybody else ends the wait: another refused guest with a host pass takes the reader over.
    if (RefusedAsNotAllowed(r.decision)) {
      if (auto hp = host_pass(person)) {
        sponsors_[key] = NewSponsorWait(r, *hp);
        return DenyGuest(ended, "deny.escort_superseded");
      }
    }
    // A refused guest for whom the lookup finds no host pass ends up here too.
    return DenyGuest(ended, "deny.escort_invalid");
  }
  if (!r.decision.person || !RefusedAsNotAllowed(r.decision) || r.registration_open) {
    return Step(Kind::kNotConsumed);
  }
  auto hp = host_pass(r.decision.person->person_id);
  if (!hp) return Step(Kind::kNotConsumed);
  sponsors_[key] = NewSponsorWait(r, *hp);
  return Step(Kind::kConsumed);
}

// The order of the checks picks the reason: somebody who may not escort and was also refused
// yields deny.escort_invalid, not deny.escort_no_access.
EscortStep EscortWaits::HandleEscort(const EscortRead& r) {
  if (!r.decision.person) return Step(Kind::kNotConsumed);
  const std::string key = KeyOf(r.place);
  MutexLock lock(escort_mu_);
  auto it = escorts_.find(key);
  if (it == escorts_.end()) {
    if (!WaitsForEscort(r.decision) || r.registration_open) return Step(Kind::kNotConsumed);
    escorts_[key] = NewEscortWait(r);
    return Step(Kind::kConsumed);
  }
  PendingEscort& w = it->second;
  if (r.decision.person->person_id == w.person_id) {
    w.expires_at = r.now + kEscortPairingWindow;
    return Step(Kind::kConsumed);
  }
  // From here on the old wait is gone on every path, so an unsuitable companion costs the waiting
  // person the passage.
  PendingEscort ended = std::move(w);
  escorts_.erase(it);
  // Every outcome is executed at this read's reader and time, under the waiting passage's id.
  if (WaitsForEscort(r.decision)) {
    escorts_[key] = NewEscortWait(r);
    return Execute(r.place, ended.session_id,
                   runtime::EscortDenyDecision(ended.decision, "deny.escort_superseded"));
  }
  if (!ReaderMayEscort(r)) {
    return Execute(r.place, ended.session_id,
                   runtime::EscortDenyDecision(ended.decision, "deny.escort_invalid"));
  }
  if (!r.decision.granted) {
    return Execute(r.place, ended.session_id,
                   runtime::EscortDenyDecision(ended.decision, "deny.escort_no_access"));
  }
  // The wait has already left the map, so Sweep cannot time it out while the PIN is being entered.
  if (r.pin) {
    EscortStep s = Step(Kind::kEscortPin);
    s.place = r.place;
    s.session_id = ended.session_id;
    s.decision = ended.decision;
    s.pin_person = r.reader;
    s.companion_card_code = runtime::Trim(r.decision.card_code);
    return s;
  }
  runtime::Decision granted = runtime::EscortGrantDecision(&*r.reader, ended.decision);
  granted.escort_card_code = runtime::Trim(r.decision.card_code);
  return Execute(r.place, ended.session_id, std::move(granted));
}

// The mutexes are taken one after the other, so sponsor waits may still change while the escort
// waits are swept.
std::vector<EscortStep> EscortWaits::Sweep(Time now) {
  std::vector<EscortStep> out;
  {
    MutexLock lock(escort_mu_);
    for (auto it = escorts_.begin(); it != escorts_.end();) {
      // A deadline equal to now still holds: a wait until 25 s survives a sweep at 25 s and ends
      // at 25.5 s.
      if (it->second.expires_at >= now) {
        ++it;
        continue;
      }
      const PendingEscort& w = it->second;
      // Uses the place stored with the wait, since a sweep has no read of its own, and must run
      // before erase because w refers to the entry.
      out.push_back(Execute(w.place, w.session_id,
                            runtime::EscortDenyDecision(w.decision, "deny.escort_timeout")));
      it = escorts_.erase(it);
    }
  }
  MutexLock lock(sponsor_mu_);
  for (auto it = sponsors_.begin(); it != sponsors_.end();) {
    if (it->second.expires_at >= now) {
      ++it;
      continue;
    }
    out.push_back(DenyGuest(it->second, "deny.escort_timeout"));
    it = sponsors_.erase(it);
  }
  return out;
}

// Includes waits past their deadline that no sweep has removed yet.
size_t EscortWaits::EscortWaitCount() {
  MutexLock lock(escort_mu_);
  return escorts_.size();
}

size_t EscortWaits::SponsorWaitCount() {
  MutexLock lock(sponsor_mu_);
  return sponsors_.size();
}

}  // namespace acs::behavior::engine
