#include "svc_behavior/internal/runtime/machines.h"

#include <set>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::behavior {

std::vector<Binding> Machines::TakeRetiredRelays(const Snapshot& snap) {
  std::map<int64_t, InService> now;
  std::set<std::pair<int64_t, int64_t>> driven;
  for (const auto& [ao, object] : snap.access_objects) {
    auto bindings = snap.bindings_by_ao.find(ao);
    if (!object.enabled || bindings == snap.bindings_by_ao.end()) continue;
    InService& in = now[ao];
    in.barrier = snap.barriers.count(ao) > 0;
    for (const Binding& b : bindings->second) {
      if (!text::EqualFold(Trim(b.component_type), "relay")) continue;
      in.relays.push_back(b);
      driven.insert({b.device_id, b.component_dev_no});
    }
  }
  std::vector<Binding> out;
  for (const auto& [ao, was] : in_service_) {
    if (now.count(ao)) continue;
    if (was.barrier && barriers.CloseHeld(ao)) {
      Logf(
          "svc_behavior: barrier ao=%lld taken out of service while its close is held: its drive "
          "is left as it is",
          static_cast<long long>(ao));
      continue;
    }
    for (const Binding& b : was.relays)
      if (!driven.count({b.device_id, b.component_dev_no})) out.push_back(b);
  }
  in_service_ = std::move(now);
  return out;
}

void Machines::CloseSessionsOutOfService(const Snapshot& snap,
                                         const std::vector<AOSession>& sessions) {
  if (!host_.back) return;
  for (const AOSession& s : sessions) {
    const std::string type = Trim(s.session_type);
    auto object = snap.access_objects.find(s.access_object_id);
    const bool configured = object != snap.access_objects.end();
    const bool hold_open = type == "door_hold_open" || type == "cabinet_hold_open";
    if (!(hold_open && (!configured || !object->second.enabled)) &&
        !(type == "cabinet_service" && !configured))
      continue;
    if (Status st = host_.back->DeleteAOSession(snap.controller_serial, s.access_object_id, type);
        !st.ok()) {
      Logf("svc_behavior: delete %s session of an object out of service ao=%lld failed: %s",
           type.c_str(), static_cast<long long>(s.access_object_id), st.message().c_str());
    }
  }
}

Status Machines::ApplySessions(const CancelToken& cancel, const Snapshot& snap, const Reload& r) {
  static const std::vector<AOSession> kNone;
  const std::vector<AOSession>& sessions = r.sessions ? *r.sessions : kNone;
  for (const Binding& relay : TakeRetiredRelays(snap)) {
    Logf(
        "svc_behavior: object out of service, switching its relay off ao=%lld deviceId=%lld "
        "output=%lld",
        static_cast<long long>(relay.access_object_id), static_cast<long long>(relay.device_id),
        static_cast<long long>(relay.component_dev_no));
    host_.PublishDeviceCommandValue(relay, 0, 0,
                                    host_.NewSessionID(relay.access_object_id) + "-retire");
  }
  CloseSessionsOutOfService(snap, sessions);
  std::map<int64_t, AOModeState> prev_cabinet_modes = cabinets.SnapshotModes();
  std::map<int64_t, CabinetRuntimeState> prev_cabinet_states = cabinets.SnapshotStates();
  cabinets.ReplaceStates(snap, sessions);
  cabinets.ReplaceModes(r.cabinet_modes);
  doors.ReplaceModes(r.door_modes);
  doors.ReplaceStates(snap, sessions);
  turnstiles.ReplaceStates(snap);
  barriers.ReplaceStates(snap);
  if (Status st = doors.HydrateBaseline(cancel, snap); !st.ok()) return st;
  if (Status st = doors.HydrateRelayBaseline(cancel, snap, Trim(r.reason) != "perm_change");
      !st.ok())
    return st;
  if (r.sync_modes) r.sync_modes();
  if (Status st = cabinets.HydrateBaseline(cancel, snap); !st.ok()) return st;
  cabinets.ReconcileModeClear(snap, prev_cabinet_modes, prev_cabinet_states, r.reason);
  if (Status st = barriers.HydrateBaseline(cancel, snap); !st.ok()) return st;
  PublishAll(snap);
  return Status::Ok();
}

void Machines::PublishAll(const Snapshot& snap) {
  for (const auto& [ao, object] : snap.access_objects) {  // ascending ids
    if (auto c = snap.cabinets.find(ao); c != snap.cabinets.end()) {
      CabinetRuntimeState s = CabinetEnsureSides(cabinets.CurrentState(ao), c->second);
      cabinets.PublishState(c->second, s);
      cabinets.ApplySignals(c->second, s, false);
    } else if (snap.doors.count(ao)) {
      doors.PublishState(ao, false);
    } else if (snap.turnstiles.count(ao)) {
      turnstiles.PublishState(ao);
    } else if (snap.barriers.count(ao)) {
      barriers.PublishState(ao);
    } else {
      // An object without a state machine (opened through its relay alone) is at rest after a
      // reload: a "granted" state it showed before is replaced.
      host_.PublishAOStateDetails(ao, "idle", "", Json::object());
    }
  }
}

void Machines::ProcessTimers() {
  cabinets.ProcessTimers();
  doors.ProcessTimers();
  turnstiles.ProcessTimers();
  barriers.ProcessTimers();
}

void Machines::ProcessIOChange(int64_t ao, const std::string& component_type, int64_t no,
                               const Json& data) {
  SnapshotPtr snap = host_.Snap();
  if (!snap || !snap->access_objects.count(ao)) return;
  bool contact = text::EqualFold(Trim(component_type), "contact");
  if (snap->cabinets.count(ao))
    cabinets.ProcessIOChange(ao, component_type, no, data);
  else if (snap->doors.count(ao))
    doors.ProcessIOChange(ao, no, data);
  else if (contact && snap->turnstiles.count(ao))
    turnstiles.ProcessIOChange(ao, no, data);
  else if (contact && snap->barriers.count(ao))
    barriers.ProcessIOChange(ao, no, data);
}

}  // namespace acs::behavior
