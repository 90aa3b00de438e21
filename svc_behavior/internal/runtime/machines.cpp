#include "svc_behavior/internal/runtime/machines.h"

#include "common/text/text.h"

namespace acs::behavior {

Status Machines::ApplySessions(const CancelToken& cancel, const Snapshot& snap, const Reload& r) {
  static const std::vector<AOSession> kNone;
  const std::vector<AOSession>& sessions = r.sessions ? *r.sessions : kNone;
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
