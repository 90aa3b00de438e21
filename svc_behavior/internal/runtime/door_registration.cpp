// Registration of card reads at a door that stands open inside a live session: a granted read is
// recorded as a confirmed passage at once, a denied one is reported as a passage without grant.
#include "svc_behavior/internal/runtime/door.h"

namespace acs::behavior::runtime {

namespace {

const PermPerson* SessionEscortPerson(const Snapshot& snap, const DoorRuntimeState& session) {
  if (!session.escort_person_id) return nullptr;
  auto it = snap.persons.find(*session.escort_person_id);
  return it == snap.persons.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<DoorRuntimeState> DoorMachine::OpenRegistrationSession(const Snapshot* snap,
                                                                     int64_t ao) {
  if (!snap) return std::nullopt;
  auto door = snap->doors.find(ao);
  if (door == snap->doors.end() || !door->second.door_contact) return std::nullopt;
  DoorRuntimeState s = CurrentState(ao);
  if (!DoorSessionLive(s) || s.door_closed != false) return std::nullopt;
  return s;
}

bool DoorMachine::HandleSessionRegistration(const Snapshot* snap, int64_t ao,
                                            const std::string& component_type, int64_t component_no,
                                            int64_t attempt_ms, const Decision& decision) {
  std::optional<DoorRuntimeState> session = OpenRegistrationSession(snap, ao);
  if (!session) return false;
  // A grant that still needs its second factor records nothing here: the engine asks for the
  // factor and hands the completed decision back.
  if (decision.granted && decision.second_factor_required) return false;
  DecisionHooks& hooks = host_.Hooks();
  std::string sid = host_.NewSessionID(ao);
  if (IsRegistrationDecision(decision)) {
    // The retained state keeps the door's whole current state.
    PublishState(ao, false);
    hooks.PublishAccessEvent(ao, sid, component_type, component_no, decision);
    return true;
  }
  Decision d = decision;
  if (d.person) d = SessionEscortCoverage(*snap, *session, ao, component_type, component_no, d);
  auto it = snap->access_objects.find(ao);
  if (d.granted) {
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid,
                                Host::Feedback::kDoorBeep);
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid,
                                Host::Feedback::kGrantLED);
    hooks.PublishAccessEvent(ao, sid, component_type, component_no, d);
    hooks.ConfirmedPassage(*snap, PassageFromDecision(ao, sid, d));
  } else {
    d.severity = "critical";
    d.alarm = true;
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid,
                                Host::Feedback::kDenyBeep);
    host_.PublishReaderFeedback(*snap, ao, component_type, component_no, sid,
                                Host::Feedback::kDenyLED);
    hooks.PublishAccessEvent(ao, sid, component_type, component_no, d);
    Json details = Json::object();
    details["eventSemantic"] = "observed_state";
    details["lifecycleEvent"] = "passage_without_grant";
    details["componentType"] = component_type;
    details["componentAccObjNo"] = component_no;
    host_.PublishObservedEvent(ao, sid, details);
  }
  if (it != snap->access_objects.end()) hooks.DoorAttemptSnapshot(attempt_ms, it->second);
  return true;
}

Decision DoorMachine::SessionEscortCoverage(const Snapshot& snap, const DoorRuntimeState& session,
                                            int64_t ao, const std::string& component_type,
                                            int64_t component_no, Decision d) {
  const PermPerson* escort = SessionEscortPerson(snap, session);
  // Only a grant waits for its escort; a refusal is never covered.
  if (d.granted && d.escort_required) {
    if (escort && escort->can_escort) return EscortGrantDecision(escort, std::move(d));
    return EscortDenyDecision(std::move(d), "deny.escort_required");
  }
  if (d.granted || Trim(d.reason_code) != "deny.ao_not_allowed") return d;
  auto host_pass = host_.Hooks().FindEscortHostPass(snap, d.person->person_id);
  if (!host_pass) return d;
  if (escort && escort->person_id == host_pass->second && escort->can_escort) {
    Decision g = SponsorPassGrantDecision(std::move(d), host_pass->first, escort);
    return host_.Hooks().EnforceSponsoredStages(snap, ao, component_type, component_no,
                                                std::move(g));
  }
  return EscortDenyDecision(std::move(d), "deny.escort_required");
}

}  // namespace acs::behavior::runtime
