// The behaviour service's decision paths: the card and PIN decision driver, the escort and
// sponsor pairings, and the PIN second factor. The service's state, its publications, reloads and
// run loop are in service.cpp.
#include "svc_behavior/internal/engine/service.h"

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_behavior/internal/engine/access_event.h"
#include "svc_behavior/internal/engine/modes.h"
#include "svc_behavior/internal/engine/policies.h"

namespace acs::behavior::engine {

namespace {

// Works on its own copy and overwrites just the verdict fields. Person, pass and card code stay,
// so a grant turned into a refusal still names its holder, while a refusal built from an empty
// Decision names nobody until the caller adds the card code.
runtime::Decision DenyDecision(runtime::Decision d, const char* reason) {
  d.granted = false;
  d.result = "denied";
  d.reason_code = reason;
  return d;
}

}  // namespace

// ---- Escort and sponsor ------------------------------------------------------------------------

bool Service::HandleEscortPairings(const runtime::Snapshot& snap, int64_t ao,
                                   const std::string& component_type, int64_t reader_slot,
                                   const std::string&, bool pin, const runtime::Decision& d) {
  // The place is stamped with the host's wall clock at this call; the attempt time handed in as
  // text is not used.
  return RunEscortPairings(Compiled(snap),
                           ReadPlace{ao, component_type, reader_slot, host_.WallMs()}, pin, d);
}

// Gathers what the two pairings need into one EscortRead, offers it to the sponsor pairing first
// and to the escort pairing if that one leaves it. On true the step has already been carried out
// here, so the caller must stop: going on would execute and report the same read twice.
bool Service::RunEscortPairings(const CompiledSnapshot& snap, const ReadPlace& place, bool pin,
                                const runtime::Decision& d) {
  EscortRead r;
  r.place = place;
  r.decision = d;
  r.pin = pin;
  // The handler test comes first, so the door machine is asked about a registration session just
  // for objects that are doors.
  r.registration_open = snap.Handler(place.ao) == "door" &&
                        machines_->doors.OpenRegistrationSession(&snap, place.ao).has_value();
  // The reader stays unset when the card led to no person, or to one that the snapshot's person
  // table does not hold.
  if (d.person) {
    if (auto it = snap.persons.find(d.person->person_id); it != snap.persons.end())
      r.reader = it->second;
  }
  // Drawn before it is known whether a pairing takes the read. If none does, ProcessAccessDecision
  // draws another id for the execution.
  r.fresh_session_id = host_.NewSessionID(place.ao);
  // Deadlines are kept on the deadline clock, the same one ProcessEscortTimers sweeps with. Wall
  // time must not be mixed in here.
  r.now = host_.DeadlineNow();
  EscortStep step;
  // Without a permission slice there is no host pass to look up, so the sponsor pairing is
  // skipped. This relies on a default-made step counting as not consumed, which lets the escort
  // pairing have its turn.
  if (snap.perm) {
    const std::string today = CheckTime::Local(host_.Now()).date;
    // The lookup captures `snap` and `today` by reference, so it is valid during this call and
    // must not be kept by the escort waits. The date is taken once, before the call, so all
    // lookups for one read use the same day.
    step = escorts_.HandleSponsor(r, [&](int64_t guest) {
      return behavior::engine::FindEscortHostPass(&snap, guest, today);
    });
  }
  if (!step.consumed()) step = escorts_.HandleEscort(r);
  if (!step.consumed()) return false;
  ExecuteEscortStep(snap, std::move(step));
  return true;
}

// Carries out steps from live reads and from the timer sweep alike. The kind decides which
// optional members must be set, as they are dereferenced unchecked: `pin_person` for kEscortPin,
// `sponsor` for kSponsoredOpen, and both for kSponsorPin.
void Service::ExecuteEscortStep(const CompiledSnapshot& snap, EscortStep s) {
  using Kind = EscortStep::Kind;
  switch (s.kind) {
    case Kind::kNotConsumed:
    case Kind::kConsumed: return;
    case Kind::kExecute: return ExecuteAtPlace(snap, s.place, s.decision, s.session_id);
    case Kind::kEscortPin:
      return BeginCompanionSecondFactor(snap, s.place, s.session_id, s.decision, *s.pin_person,
                                        std::nullopt, s.companion_card_code);
    case Kind::kSponsoredOpen:
      return ExecuteSponsoredOpen(snap, *s.sponsor, std::move(s.decision), s.session_id);
    case Kind::kSponsorPin: {
      // Copied out first because the same call moves `s.sponsor` away. A reference into it would
      // reach BeginCompanionSecondFactor pointing at a moved-from decision.
      const runtime::Decision guest = s.sponsor->guest_decision;
      return BeginCompanionSecondFactor(snap, s.place, s.session_id, guest, *s.pin_person,
                                        std::move(s.sponsor), s.companion_card_code);
    }
  }
}

// At a cabinet the second-factor entry points of its machine serve for decisions that never had a
// PIN too, such as the standing refusal of a card read. Elsewhere the decision goes to
// StageExecuteSession with the attempt time of the place.
void Service::ExecuteAtPlace(const CompiledSnapshot& snap, const ReadPlace& place,
                             const runtime::Decision& d, const std::string& session_id) {
  if (snap.cabinets.count(place.ao)) {
    if (d.granted) {
      machines_->cabinets.GrantSecondFactor(place.ao, place.component_type, place.component_no,
                                            session_id, d);
    } else {
      machines_->cabinets.DenySecondFactor(snap, place.ao, place.component_type, place.component_no,
                                           session_id, d);
    }
    return;
  }
  StageExecuteSession(snap, place.ao, place.component_type, place.component_no, d, session_id,
                      place.attempt_ms);
}

// The policy context is built for the place where the guest read, which need not be where the host
// read. Each stage takes the decision the one before it left, and the quota stamp comes last so
// that it works on the verdict of the three checks and not on the grant as it came in.
void Service::ExecuteSponsoredOpen(const CompiledSnapshot& snap, const PendingSponsor& wait,
                                   runtime::Decision d, const std::string& session_id) {
  const PolicyContext c =
      PolicyContextAt(snap, wait.place.ao, wait.place.component_type, wait.place.component_no);
  d = EnforceAPB(c, std::move(d));
  d = EnforceConditions(c, std::move(d));
  d = EnforceQuota(c, std::move(d));
  d = StampQuotaSpend(c, std::move(d));
  ExecuteAtPlace(snap, wait.place, d, session_id);
}

// The entry mixes two people on purpose: `person_id` and the expected PIN length are the
// companion's, so the companion's PIN is verified, while `decision` remains that of the person
// being let in. The cabinet flag is not set, because ExecuteAtPlace finds out by itself whether
// the place is a cabinet.
void Service::BeginCompanionSecondFactor(const CompiledSnapshot& snap, const ReadPlace& place,
                                         const std::string& session_id, const runtime::Decision& d,
                                         const runtime::PermPerson& companion,
                                         std::optional<PendingSponsor> sponsor,
                                         const std::string& companion_card_code) {
  PendingSecondFactor e;
  e.access_object_id = place.ao;
  e.component_type = place.component_type;
  e.component_no = place.component_no;
  e.session_id = session_id;
  e.attempt_ms = place.attempt_ms;
  e.person_id = companion.person_id;
  e.decision = d;
  e.companion = companion;
  // A sponsor entry carries a companion as well, so code that finishes entries has to test
  // `sponsor` before `companion`.
  e.sponsor = std::move(sponsor);
  e.companion_card_code = companion_card_code;
  e.expected_len = PersonPINExpectedLen(snap.perm.get(), companion.person_id);
  pins_.Begin(std::move(e), host_.DeadlineNow());
}

// All steps ended in one round run on the same snapshot, which is fetched after the sweep and just
// when something has ended.
void Service::ProcessEscortTimers() {
  std::vector<EscortStep> ended = escorts_.Sweep(host_.DeadlineNow());
  if (ended.empty()) return;
  CompiledPtr snap = Current();
  if (!snap) return;  // dropped without an event
  for (EscortStep& s : ended) ExecuteEscortStep(*snap, std::move(s));
}

// ---- Decision driver ---------------------------------------------------------------------------

std::optional<runtime::Decision> Service::StandingRefusal(const CompiledSnapshot& snap,
                                                          int64_t ao) const {
  // The disabled test comes first, so a disabled object whose modes are also unknown reports
  // "deny.ao_disabled". An object that the snapshot does not hold is not refused by this test and
  // goes on to the mode check.
  if (auto it = snap.access_objects.find(ao);
      it != snap.access_objects.end() && !it->second.enabled) {
    runtime::Decision d = DenyDecision(runtime::Decision{}, "deny.ao_disabled");
    d.description = "access object disabled";
    return d;
  }
  // Whether the object is blocked is not known before its sessions are read, nor after a change
  // of them was announced and the read that followed failed.
  const std::set<int64_t> stale = ModesStale();
  // The entry -1 stands for all objects. With a stale set of {5}, object 5 is refused and object 7
  // passes if its modes are known; with {-1} both are refused.
  if (!ModesKnown(ao) || stale.count(ao) || stale.count(-1)) {
    runtime::Decision d = DenyDecision(runtime::Decision{}, "deny.ao_modes_unknown");
    d.description = "operator modes not read yet";
    return d;
  }
  return std::nullopt;
}

// Each kind of object has its own machine and its own blocking mode: "door_blocked" on a cabinet
// does not count, nor does "cabinet_blocked" on a door. An object with no persistent mode is not
// blocked.
bool Service::Blocked(const CompiledSnapshot& snap, int64_t ao) {
  const bool cabinet = snap.cabinets.count(ao) > 0;
  auto mode =
      cabinet ? machines_->cabinets.PersistentMode(ao) : machines_->doors.PersistentMode(ao);
  return mode &&
         runtime::Trim(mode->session_type) == (cabinet ? "cabinet_blocked" : "door_blocked");
}

// False without a snapshot, so the answer means "not known to be blocked" and not "may open".
// GuardOpen deals with a missing snapshot by itself before it asks.
bool Service::Blocked(int64_t ao) {
  CompiledPtr snap = Current();
  return snap && Blocked(*snap, ao);
}

// Evaluates the card afresh at the present time, so a schedule that has ended since the read now
// refuses. The policy stages are not run again here.
std::optional<std::string> Service::RefusedNow(const CompiledSnapshot& snap, const ReadPlace& place,
                                               const std::string& card_code, bool sponsored,
                                               const runtime::Decision& d) {
  const CheckTime at = CheckTime::Local(host_.Now());
  const runtime::Decision now =
      behavior::engine::EvaluateCard(&snap, place.ao, place.component_no, card_code, at);
  if (!sponsored) {
    if (now.granted) return std::nullopt;
    return now.reason_code;
  }
  // A sponsored guest's own card is expected to fail with "deny.ao_not_allowed", since the access
  // comes from the host. Any other refusal concerns the guest's card itself and still stands.
  if (!now.granted && runtime::Trim(now.reason_code) != "deny.ao_not_allowed")
    return now.reason_code;
  auto host_pass = d.person
                       ? behavior::engine::FindEscortHostPass(&snap, d.person->person_id, at.date)
                       : std::nullopt;
  // It must be the very pass the decision was made on. If the decision rests on pass 12 and the
  // lookup now finds pass 15, the guest is refused although a host pass exists.
  if (!host_pass || !d.pass || host_pass->first.pass_id != d.pass->pass_id)
    return std::string("deny.ao_not_allowed");
  return std::nullopt;
}

// The first check that fails gives the reason, and the checks go from the object to the holder to
// the companion: at a blocked door a card that has also stopped opening is reported as
// "deny.ao_blocked". A decision that is already denied comes back untouched.
runtime::Decision Service::GuardOpen(int64_t ao, const std::string& component_type,
                                     int64_t component_no, runtime::Decision d) {
  if (!d.granted) return d;
  const std::string reason = runtime::Trim(d.reason_code);
  // A free exit opens for anyone, at a disabled or blocked door too.
  if (reason == "grant.exit_button" || reason == "grant.emergency_open") return d;
  CompiledPtr snap = Current();
  if (!snap) return PolicyDeny(std::move(d), "deny.ao_modes_unknown");
  // Has to stand before StandingRefusal and the block test, or unknown modes and a block would
  // stop a direct unlock too. An object missing from the snapshot is treated like a disabled one.
  if (runtime::Trim(d.matched_via) == "directControl") {
    auto it = snap->access_objects.find(ao);
    if (it == snap->access_objects.end() || !it->second.enabled)
      return PolicyDeny(std::move(d), "deny.ao_disabled");
    return d;
  }
  if (auto refusal = StandingRefusal(*snap, ao))
    return PolicyDeny(std::move(d), refusal->reason_code);
  if (Blocked(*snap, ao)) return PolicyDeny(std::move(d), "deny.ao_blocked");
  // The attempt time is left at 0 because RefusedNow reads just the object and the component
  // number from the place.
  const ReadPlace place{ao, component_type, component_no, 0};
  // The holder's card as it stands now; a sponsored guest passes on the host's pass, which must
  // still be in force.
  if (!runtime::Trim(d.card_code).empty()) {
    // A grant without a card code has nothing to evaluate again and goes straight on to the
    // companion check.
    if (auto why = RefusedNow(*snap, place, d.card_code, d.sponsored, d))
      return PolicyDeny(std::move(d), *why);
  }
  // The escort or the host the passage rests on: still a person who may escort, whose own card
  // still opens here.
  if (d.escort_person_id) {
    auto companion = snap->persons.find(*d.escort_person_id);
    if (companion == snap->persons.end() || !companion->second.can_escort)
      return PolicyDeny(std::move(d), "deny.escort_invalid");
    if (!runtime::Trim(d.escort_card_code).empty()) {
      const runtime::Decision own = behavior::engine::EvaluateCard(
          snap.get(), ao, component_no, d.escort_card_code, CheckTime::Local(host_.Now()));
      // A card that opens is not enough, it must still belong to the same person: if the escort
      // was person 40 and the card now leads to person 41, the passage is refused.
      if (!own.granted || !own.person || own.person->person_id != *d.escort_person_id)
        return PolicyDeny(std::move(d), "deny.escort_no_access");
    }
  }
  return d;
}

// Takes one snapshot for the whole read, so a reload in between cannot mix two configurations. The
// stages run in a fixed order and each return means the read is dealt with. Without a snapshot the
// read is dropped with no event.
void Service::ProcessAccessDecision(int64_t ao, const std::string& component_type,
                                    int64_t component_no, const std::string& card_code) {
  CompiledPtr snap = Current();
  if (!snap) return;
  const int64_t attempt_ms = host_.WallMs();
  if (auto refusal = StandingRefusal(*snap, ao)) {
    // The refusal was built from an empty decision, so the card code is added here for the event
    // to show which card was read.
    refusal->card_code = runtime::Trim(card_code);
    return ExecuteAtPlace(*snap, ReadPlace{ao, component_type, component_no, attempt_ms}, *refusal,
                          host_.NewSessionID(ao));
  }
  // The cabinet machine drives its own reads from here on, so the rest of this method sees just
  // doors, turnstiles, barriers and plain objects.
  if (snap->cabinets.count(ao)) {
    machines_->cabinets.ProcessAccessDecision(*snap, ao, component_type, component_no, card_code);
    return;
  }
  // Checked before the card is evaluated, so the event of a blocked door carries the card code but
  // no person.
  if (auto mode = machines_->doors.PersistentMode(ao);
      mode && runtime::Trim(mode->session_type) == "door_blocked") {
    std::string sid = host_.NewSessionID(ao);
    runtime::Decision d = DenyDecision(runtime::Decision{}, "deny.ao_blocked");
    d.description = "door blocked by session";
    d.card_code = runtime::Trim(card_code);
    machines_->doors.PublishState(ao, false);
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid,
                                runtime::Host::Feedback::kDenyBeep);
    PublishAccessEvent(ao, sid, component_type, component_no, d);
    SnapshotDoorAttempt(*snap, ao, attempt_ms);
    machines_->doors.PublishState(ao, false);
    machines_->doors.PublishState(ao, true);
    return;
  }
  runtime::Decision d = behavior::engine::EvaluateCard(snap.get(), ao, component_no, card_code,
                                                       CheckTime::Local(host_.Now()));
  // Runs before a PIN is asked for: a read that the policies refuse is no longer granted and so
  // opens no PIN entry for its holder.
  d = PolicyStages(*snap, ao, component_type, component_no, std::move(d));
  std::string direction = host_.ComponentDirection(snap.get(), ao, component_type, component_no);
  const bool exit_side = IsExitSideRead(direction);
  // Leaving needs no PIN. At an object in "card_pin_verify" mode an exit read that is otherwise
  // granted goes to execution without a PIN entry, and `pin` below is false for it as well.
  if (exit_side) d.second_factor_required = false;
  const std::string mode = AOIdentificationMode(*snap, ao);
  const bool pin = !exit_side && (mode == "card_pin_verify" || mode == "card_pin_escort");
  // Must come before the escort test further down. This is where a read that needs an escort can
  // wait for one; once past this point it is denied.
  if (RunEscortPairings(*snap, ReadPlace{ao, component_type, component_no, attempt_ms}, pin, d))
    return;

  // An open registration session of the door takes the read as a registration. The call comes
  // before the PIN branch, so the decision handed over may still have its second factor due.
  if (snap->Handler(ao) == "door" &&
      machines_->doors.HandleSessionRegistration(snap.get(), ao, component_type, component_no,
                                                 host_.WallMs(), d))
    return;
  // Never opened without its companion.
  if (d.granted && d.escort_required) d = DenyDecision(d, "deny.escort_required");
  if (d.granted && d.second_factor_required)
    return BeginSecondFactorRouted(*snap, ao, component_type, component_no, d, attempt_ms);
  StageExecuteSession(*snap, ao, component_type, component_no, d, host_.NewSessionID(ao),
                      attempt_ms);
}

// The door, turnstile and barrier machines publish their own state, so `status` and `session_id`
// matter for plain objects alone. A turnstile or barrier without an entry in its snapshot table
// falls through to the plain state and still gets one.
void Service::PublishDeniedState(const CompiledSnapshot& snap, int64_t ao,
                                 const std::string& status, const std::string& session_id) {
  std::string handler = snap.Handler(ao);
  if (handler == "door") {
    machines_->doors.PublishState(ao, false);
  } else if (handler == "turnstile" && snap.turnstiles.count(ao)) {
    machines_->turnstiles.PublishState(ao);
  } else if (handler == "barrier" && snap.barriers.count(ao)) {
    machines_->barriers.PublishState(ao);
  } else {
    PublishPlainState(ao, status, session_id);
  }
}

void Service::OpenThroughRelay(const CompiledSnapshot& snap, int64_t ao,
                               const std::string& component_type, int64_t component_no,
                               const runtime::Decision& d, const std::string& sid, bool remote,
                               int64_t attempt_ms) {
  const bool door = snap.Handler(ao) == "door";
  runtime::Decision guarded = d;
  // The guard works on a copy, as it may rewrite the decision. When it refuses, no grant is
  // started and no relay command is sent; the state goes to denied and back to idle.
  if (!host_.GuardOpen(snap, ao, component_type, component_no, sid, guarded)) {
    PublishDeniedState(snap, ao, "denied", sid);
    SnapshotDoorAttempt(snap, ao, attempt_ms);
    PublishDeniedState(snap, ao, "idle", "");
    return;
  }
  // The relay is looked up before StartGrant, so an object without one does not leave a grant
  // running in the door machine.
  auto target = runtime::EnsureAOAction(&snap, ao);
  if (!target.ok()) {
    if (door)
      machines_->doors.PublishState(ao, false);
    else
      PublishPlainState(ao, "error", sid);
    // Reports the failed dispatch in place of `d`, which is still a grant and would record a
    // passage that did not open.
    PublishAccessEvent(ao, sid, component_type, component_no, runtime::FailedDispatchDecision());
    if (door)
      machines_->doors.PublishState(ao, false);
    else
      PublishPlainState(ao, "idle", "");
    Logf("svc_behavior: %s target missing ao=%lld err=%s", remote ? "direct control" : "command",
         static_cast<long long>(ao), target.status().message().c_str());
    return;
  }
  const auto& [object, relay] = *target;
  const int64_t unlock_ms = runtime::UnlockDurationMs(remote, object);
  if (door) {
    // The grant is in the door machine before the relay is commanded, so that door reports, which
    // arrive on other threads, find it there. The same `unlock_ms` goes to both, which keeps the
    // grant and the relay pulse equally long.
    machines_->doors.StartGrant(ao, sid, remote ? "direct_control" : "", unlock_ms, d);
    machines_->doors.PublishState(ao, false);
  } else {
    PublishPlainState(ao, "granted", sid);
  }
  host_.PublishDeviceCommandValue(relay, 1, unlock_ms, sid);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid,
                              runtime::Host::Feedback::kDoorBeep);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid,
                              runtime::Host::Feedback::kGrantLED);
  PublishAccessEvent(ao, sid, component_type, component_no, d);
  // A plain object has no machine to end the grant later, so it returns to idle at once, without
  // waiting for `unlock_ms` to run out.
  if (!door) return PublishPlainState(ao, "idle", "");
  SnapshotDoorAttempt(snap, ao, attempt_ms);
  machines_->doors.PublishState(ao, true);
}

void Service::StageExecuteSession(const CompiledSnapshot& snap, int64_t ao,
                                  const std::string& component_type, int64_t component_no,
                                  const runtime::Decision& d, const std::string& sid,
                                  int64_t attempt_ms) {
  const std::string handler = snap.Handler(ao);
  // A registration neither opens nor refuses, so it is taken out before the verdict is looked at.
  // It gets an idle state and an event, but no relay command and no reader feedback.
  if (runtime::IsRegistrationDecision(d)) {
    PublishPlainState(ao, "idle", "");
    PublishAccessEvent(ao, sid, component_type, component_no, d);
    return;
  }
  // The table lookup matters: a turnstile that is missing from the snapshot's table is opened
  // through its relay like a plain object. The barrier branch below follows the same rule.
  if (d.granted && handler == "turnstile" && snap.turnstiles.count(ao)) {
    machines_->turnstiles.ExecuteGrant(snap, ao, component_type, component_no, d, sid);
    return;
  }
  if (d.granted && handler == "barrier" && snap.barriers.count(ao)) {
    machines_->barriers.ExecuteGrant(snap, ao, component_type, component_no, d, sid);
    return;
  }
  if (d.granted) {
    OpenThroughRelay(snap, ao, component_type, component_no, d, sid, false, attempt_ms);
    return;
  }
  // The denied state carries the session id and the closing idle state an empty one, so a plain
  // object does not stay tied to a finished session.
  PublishDeniedState(snap, ao, "denied", sid);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid,
                              runtime::Host::Feedback::kDenyBeep);
  host_.PublishReaderFeedback(snap, ao, component_type, component_no, sid,
                              runtime::Host::Feedback::kDenyLED);
  PublishAccessEvent(ao, sid, component_type, component_no, d);
  SnapshotDoorAttempt(snap, ao, attempt_ms);
  PublishDeniedState(snap, ao, "idle", "");
}

// ---- PIN second factor -------------------------------------------------------------------------

void Service::BeginSecondFactorRouted(const CompiledSnapshot& snap, int64_t ao,
                                      const std::string& component_type, int64_t component_no,
                                      const runtime::Decision& d, int64_t attempt_ms) {
  if (!d.person)
    return StageExecuteSession(snap, ao, component_type, component_no, d, host_.NewSessionID(ao),
                               attempt_ms);
  PendingSecondFactor e;
  e.access_object_id = ao;
  e.component_type = component_type;
  e.component_no = component_no;
  // Drawn now and kept in the entry, so that the later grant or refusal is published under the
  // session of the card read.
  e.session_id = host_.NewSessionID(ao);
  // The time of the card read, not of the last key, so a door attempt is photographed for the
  // moment the card was shown.
  e.attempt_ms = attempt_ms;
  e.person_id = d.person->person_id;
  e.decision = d;
  e.expected_len = PersonPINExpectedLen(snap.perm.get(), e.person_id);
  pins_.Begin(std::move(e), host_.DeadlineNow());
}

// For reads that the cabinet machine drives: the session id is the machine's own, and the cabinet
// flag sends the outcome back to it. On false no entry was opened and the caller has to finish the
// read itself.
bool Service::BeginSecondFactor(const runtime::Snapshot& snap, int64_t ao,
                                const std::string& component_type, int64_t reader_slot,
                                const std::string& session_id, const runtime::Decision& d) {
  if (!d.person) return false;
  PendingSecondFactor e;
  e.access_object_id = ao;
  e.component_type = component_type;
  e.component_no = reader_slot;
  e.session_id = session_id;
  e.person_id = d.person->person_id;
  e.decision = d;
  e.cabinet = true;
  e.expected_len = PersonPINExpectedLen(Compiled(snap).perm.get(), e.person_id);
  pins_.Begin(std::move(e), host_.DeadlineNow());
  return true;
}

void Service::ProcessKeypress(int64_t ao, const std::string& component_type, int64_t component_no,
                              const std::string& keys) {
  bool expired = false;
  // Entries are found by object, component type and component number, so keys typed at another
  // reader of the same object do not reach this one. Whether the returned entry was completed or
  // had expired makes no difference to what follows.
  auto done =
      pins_.Keys(ReaderKey(ao, component_type, component_no), keys, host_.DeadlineNow(), &expired);
  if (done) FinishSecondFactor(std::move(*done));
}

void Service::ProcessSecondFactorTimers() {
  // An expired entry is judged by what was typed so far: a full correct PIN that was never closed
  // still grants, and an empty one is refused with "deny.factor_required".
  for (auto& e : pins_.Sweep(host_.DeadlineNow())) FinishSecondFactor(std::move(e));
}

// Verifies against the snapshot of this moment, not that of the card read, so a PIN changed in
// between counts as changed. Without a snapshot the entry ends with no event.
void Service::FinishSecondFactor(PendingSecondFactor e) {
  CompiledPtr snap = Current();
  if (!snap) return;
  if (runtime::Trim(e.buffer).empty())
    return DenySecondFactor(*snap, e, "deny.factor_required", false);
  PinOutcome o = VerifyPendingPIN(snap->perm.get(), e.person_id, e.buffer);
  const AOMeta* meta = snap->perm ? snap->perm->Meta(e.access_object_id) : nullptr;
  // A duress PIN is refused just where the object's permission data says so. Without that data, or
  // with the flag off, it grants like a normal PIN but is reported as "grant.duress".
  if (o.duress && meta && meta->deny_under_duress)
    return DenySecondFactor(*snap, e, "deny.duress", true);
  if (o.match || o.duress) return GrantSecondFactor(*snap, e, o.duress);
  DenySecondFactor(*snap, e, "deny.pin_invalid", false);
}

void Service::GrantSecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e,
                                bool duress) {
  const ReadPlace place{e.access_object_id, e.component_type, e.component_no, e.attempt_ms};
  runtime::Decision d;
  // Tested before `companion`, since sponsor entries have both set and would otherwise be granted
  // as an escorted passage.
  if (e.sponsor) {
    d = SponsorGrantDecision(*e.sponsor, e.companion ? &*e.companion : nullptr);
    d.escort_card_code = e.companion_card_code;
  } else if (e.companion) {
    d = runtime::EscortGrantDecision(&*e.companion, e.decision);
    d.escort_card_code = e.companion_card_code;
  } else {
    d = e.decision;
    d.granted = true;
    d.result = "granted";
    d.reason_code = "grant.card_pin";
    d.second_factor_required = false;
  }
  // Comes after all three ways of building the grant, so a duress PIN typed by an escort or a host
  // marks the passage too.
  if (duress) {
    d.duress = true;
    d.reason_code = "grant.duress";
  }
  // A sponsored grant still has its policy stages ahead of it, so it leaves here and is executed
  // where the guest read.
  if (e.sponsor) return ExecuteSponsoredOpen(snap, *e.sponsor, std::move(d), e.session_id);
  // Time has passed since the card was read, and the card, the modes or the escort may have
  // changed. The check has to come before the registration below, which would otherwise confirm a
  // passage that is no longer allowed.
  d = GuardOpen(place.ao, place.component_type, place.component_no, std::move(d));
  if (!d.granted) return ExecuteAtPlace(snap, place, d, e.session_id);
  // At a door that stands open in its session the completed read is registered there, as a
  // confirmed passage, instead of starting a grant of its own.
  if (!e.companion && !e.cabinet && snap.Handler(e.access_object_id) == "door" &&
      machines_->doors.HandleSessionRegistration(&snap, e.access_object_id, e.component_type,
                                                 e.component_no, e.attempt_ms, d))
    return;
  // Companion entries go by place even at a cabinet, as BeginCompanionSecondFactor does not set
  // the cabinet flag.
  if (e.companion || !e.cabinet) return ExecuteAtPlace(snap, place, d, e.session_id);
  machines_->cabinets.GrantSecondFactor(e.access_object_id, e.component_type, e.component_no,
                                        e.session_id, d);
}

// Builds the refusal in the same order as GrantSecondFactor builds the grant: sponsor, escort,
// then the holder's own read.
void Service::DenySecondFactor(const CompiledSnapshot& snap, const PendingSecondFactor& e,
                               const char* reason, bool duress) {
  const ReadPlace place{e.access_object_id, e.component_type, e.component_no, e.attempt_ms};
  runtime::Decision d;
  if (e.sponsor) {
    d = SponsorDenyDecision(e.decision, reason);
  } else if (e.companion) {
    d = runtime::EscortDenyDecision(e.decision, reason);
  } else {
    d = e.decision;
    d.granted = false;
    d.result = "denied";
    d.reason_code = reason;
    // These two describe how access was obtained, which no longer applies to a refusal.
    d.time_mode.clear();
    d.matched_via.clear();
  }
  // Assigned in every case and not just set when true, so a refusal without duress cannot carry a
  // mark over from the earlier decision.
  d.duress = duress;
  if (e.companion || !e.cabinet) return ExecuteAtPlace(snap, place, d, e.session_id);
  machines_->cabinets.DenySecondFactor(snap, e.access_object_id, e.component_type, e.component_no,
                                       e.session_id, d);
}

}  // namespace acs::behavior::engine
