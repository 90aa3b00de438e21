/*
 * Carries configuration reloads and device reports through the door, cabinet, turnstile and
 * barrier machines, and switches off outputs that nothing accounts for any more. A reload first
 * compares the new snapshot with the objects in service at the previous one, then replaces the
 * machines' states and modes, reads baselines, publishes the state of each configured object and
 * reconciles outputs. A barrier that leaves service while its close is held is set aside under
 * mu_, and later device reports decide when its drive is released. Off commands are gathered first
 * and sent once mu_ is let go. Timers and input changes are passed on to the machines.
 */
#include "svc_behavior/internal/runtime/machines.h"

#include <set>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::behavior::runtime {

// Compares the snapshot with in_service_, which the previous call left behind, and returns the
// relays to switch off. An object counts as in service only while it is enabled and has bindings,
// so disabling one retires it just as deleting it does. Call it before barriers.ReplaceStates,
// because it reads the barriers' live state.
std::vector<Binding> Machines::TakeRetiredRelays(const Snapshot& snap) {
  std::map<int64_t, InService> now;
  std::set<std::pair<int64_t, int64_t>> driven;
  for (const auto& [ao, object] : snap.access_objects) {
    auto bindings = snap.bindings_by_ao.find(ao);
    if (!object.enabled || bindings == snap.bindings_by_ao.end()) continue;
    InService& in = now[ao];
    if (auto barrier = snap.barriers.find(ao); barrier != snap.barriers.end()) {
      in.barrier = true;
      in.barrier_bindings = barrier->second;
    }
    for (const Binding& b : bindings->second) {
      if (!text::EqualFold(Trim(b.component_type), "relay")) continue;
      in.relays.push_back(b);
      // Keyed by device and output, not by object: if object 7 is retired but object 9 now binds
      // the same output, the relay is left alone, since switching it off would cut the output
      // under object 9.
      driven.insert({b.device_id, b.component_dev_no});
    }
  }
  {
    MutexLock lock(mu_);
    // An object back in service belongs to its own machine again; a leftover entry here could
    // later switch off the drive that machine is using.
    for (const auto& [ao, in] : now) retired_barriers_.erase(ao);
  }
  std::vector<Binding> out;
  for (const auto& [ao, was] : in_service_) {
    if (now.count(ao)) continue;
    if (was.barrier && barriers.CloseHeld(ao)) {
      Logf(
          "svc_behavior: barrier ao=%lld taken out of service while its close is held: its drive "
          "is switched off once its safety and passage inputs read clear",
          static_cast<long long>(ao));
      RetiredBarrier r;
      r.bindings = was.barrier_bindings;
      const BarrierRuntimeState st = barriers.CurrentState(ao);
      // While a safety report is still awaited the level stays unset, which ReleaseRetiredBarriers
      // treats as not clear when a safety input is bound.
      if (!st.awaiting_safety_report) r.safety_active = st.safety_active;
      for (const auto& [side, on] : st.passage_asserted) r.passage_asserted[side] = on;
      MutexLock lock(mu_);
      retired_barriers_[ao] = std::move(r);
      // Skips the relay list below, so a held close is not dropped at the moment of the reload.
      continue;
    }
    for (const Binding& b : was.relays)
      if (!driven.count({b.device_id, b.component_dev_no})) out.push_back(b);
  }
  // From here on this snapshot is the reference, so each retirement is found by one reload only.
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
    // Hold-open sessions end when the object is disabled or gone. A cabinet_service session ends
    // only when the object is gone, so it outlives a disabled cabinet.
    if (!(hold_open && (!configured || !object->second.enabled)) &&
        !(type == "cabinet_service" && !configured))
      continue;
    // A failed delete is only logged, so the remaining sessions are still handled and the reload
    // goes on.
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
  // Runs before any machine is replaced, while the barriers still hold the state of the outgoing
  // configuration.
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
  // Copies taken before the replacements below; ReconcileModeClear needs the modes and states from
  // before the reload to compare with the new ones.
  std::map<int64_t, AOModeState> prev_cabinet_modes = cabinets.SnapshotModes();
  std::map<int64_t, CabinetRuntimeState> prev_cabinet_states = cabinets.SnapshotStates();
  cabinets.ReplaceStates(snap, sessions);
  cabinets.ReplaceModes(r.cabinet_modes);
  doors.ReplaceModes(r.door_modes);
  doors.ReplaceStates(snap, sessions);
  turnstiles.ReplaceStates(snap);
  barriers.ReplaceStates(snap);
  // A failed or cancelled baseline read ends the reload here, before any state is published or
  // output reconciled on incomplete knowledge.
  if (Status st = doors.HydrateBaseline(cancel, snap); !st.ok()) return st;
  if (Status st = doors.HydrateRelayBaseline(cancel, snap, Trim(r.reason) != "perm_change");
      !st.ok())
    return st;
  if (r.sync_modes) r.sync_modes();
  if (Status st = cabinets.HydrateBaseline(cancel, snap); !st.ok()) return st;
  cabinets.ReconcileModeClear(snap, prev_cabinet_modes, prev_cabinet_states, r.reason);
  if (Status st = barriers.HydrateBaseline(cancel, snap); !st.ok()) return st;
  PublishAll(snap);
  ReconcileOutputs(snap, r.device_states);
  return Status::Ok();
}

namespace {

bool IsRelay(const Binding& b) { return text::EqualFold(Trim(b.component_type), "relay"); }

// The outputs whose families reconcile them against their own state: the lock relays of doors and
// cabinets and the held drives of hold and pulse barriers, of objects in service.
std::set<std::pair<int64_t, int64_t>> FamilyOutputs(const Snapshot& snap) {
  std::set<std::pair<int64_t, int64_t>> out;
  auto add = [&](const OptBinding& b) {
    if (b) out.insert({b->device_id, b->component_dev_no});
  };
  for (const auto& [ao, relay] : snap.relay_by_ao)
    if (snap.doors.count(ao) && snap.Handler(ao) == "door") add(relay);
  for (const auto& [ao, c] : snap.cabinets)
    for (const auto& side : c.SideList()) add(side.lock_relay);
  // A drive in another mode, such as open_close, is left out, so ReconcileOutputs may switch it
  // off once its pulse has run out.
  for (const auto& [ao, b] : snap.barriers)
    if (b.drive_mode == "hold" || b.drive_mode == "pulse") add(b.drive);
  return out;
}

}  // namespace

void Machines::HandleDeviceReport(int64_t device_id, const EffectiveDeviceState& state) {
  SnapshotPtr snap = host_.Snap();
  if (!snap) return;
  // Holding just the reporting device, this map keeps reconciliation from judging outputs of
  // devices that said nothing.
  const std::map<int64_t, EffectiveDeviceState> seen{{device_id, state}};
  doors.HandleEffectiveDeviceState(device_id, state);
  barriers.HandleDeviceReport(*snap, device_id, state);
  cabinets.ReconcileLockRelays(*snap, seen);
  ReconcileOutputs(*snap, seen);
}

// Updates the remembered input levels of the set-aside barriers from the report and lets go of
// those whose inputs all read clear. Entries persist across calls, so inputs on different devices
// can clear in separate reports.
std::vector<Binding> Machines::ReleaseRetiredBarriers(
    const std::map<int64_t, EffectiveDeviceState>& seen) {
  std::vector<Binding> out;
  MutexLock lock(mu_);
  for (auto it = retired_barriers_.begin(); it != retired_barriers_.end();) {
    RetiredBarrier& r = it->second;
    const BarrierBindings& b = r.bindings;
    const BarrierConfig cfg = BarrierConfigFromAO(b.access_object);
    auto note = [&](const OptBinding& input, bool invert, std::optional<bool>& level) {
      // No news from the input's device keeps the last known level.
      if (!input || !seen.count(input->device_id)) return;
      std::optional<bool> raw = OnlineInputLevel(seen, input);
      // With invert false, a raw level of false counts as asserted and true as clear; invert true
      // swaps them. A device that reported but yields no level resets the input to unknown,
      // discarding an earlier clear reading.
      level = raw ? std::optional<bool>(*raw == invert) : std::nullopt;
    };
    note(b.safety, cfg.invert_safety, r.safety_active);
    const PassageSensors sensors = b.Sensors();
    note(sensors.contact, cfg.invert_passage, r.passage_asserted["both"]);
    note(sensors.contact_in, cfg.invert_passage_in, r.passage_asserted["in"]);
    note(sensors.contact_out, cfg.invert_passage_out, r.passage_asserted["out"]);
    // Unknown is not clear: an unset optional differs from false, so a bound input must have
    // positively read clear. Inputs that are not bound do not block, and a barrier with none is
    // released on the first call.
    bool clear = !b.safety || r.safety_active == false;
    auto sensor_clear = [&](const OptBinding& input, const char* side) {
      if (input && r.passage_asserted[side] != false) clear = false;
    };
    sensor_clear(sensors.contact, "both");
    sensor_clear(sensors.contact_in, "in");
    sensor_clear(sensors.contact_out, "out");
    if (!clear) {
      ++it;
      continue;
    }
    // An open_close drive gets no off command here; its entry is simply dropped.
    if (b.drive && b.drive_mode != "open_close") out.push_back(*b.drive);
    it = retired_barriers_.erase(it);
  }
  return out;
}

// Takes mu_ itself, so it must not be called with the lock held.
bool Machines::RetiredDriveHeld(int64_t device_id, int64_t output_no) {
  MutexLock lock(mu_);
  for (const auto& [ao, r] : retired_barriers_)
    if (r.bindings.drive && r.bindings.drive->device_id == device_id &&
        r.bindings.drive->component_dev_no == output_no)
      return true;
  return false;
}

void Machines::ReconcileOutputs(const Snapshot& snap,
                                const std::map<int64_t, EffectiveDeviceState>& seen) {
  // Comes first so that a drive released by this very report is no longer protected by
  // RetiredDriveHeld below.
  std::vector<Binding> off = ReleaseRetiredBarriers(seen);
  const auto family = FamilyOutputs(snap);
  // The deadline clock, since the ledger records its pulse ends on it; wall time could jump
  // against them.
  const int64_t now = host_.NowMs();
  for (const auto& [device, state] : seen) {
    // Outputs of a device that is not online are not judged, as its reported levels may be stale.
    if (TrimLower(state.comm) != "online") continue;
    for (const auto& [key, on] : state.outputs) {
      if (!on) continue;
      Result<int64_t> parsed = text::ParseInt64(key);
      if (!parsed.ok()) continue;
      const int64_t output = *parsed;
      if (family.count({device, output}) || RetiredDriveHeld(device, output)) continue;
      // A report may trail the end of its pulse: with an end at 10000, an output reported on is
      // excused up to and including 10000 + kPulseReportGraceMs.
      if (auto end = host_.outputs ? host_.outputs->PulseEnd(device, output) : std::nullopt;
          end && now <= *end + kPulseReportGraceMs)
        continue;
      // Built from the report because the output may belong to no configured object; if several
      // objects bind it, the last one visited names the command.
      Binding b;
      b.device_id = device;
      b.component_type = "relay";
      b.component_dev_no = output;
      // The object it serves now, when it still has one, names the command.
      for (const auto& [ao, bindings] : snap.bindings_by_ao)
        for (const Binding& bound : bindings)
          if (IsRelay(bound) && bound.device_id == device && bound.component_dev_no == output)
            b.access_object_id = ao;
      off.push_back(b);
    }
  }
  for (const Binding& b : off) {
    Logf(
        "svc_behavior: output on without a reason, switching it off deviceId=%lld output=%lld "
        "ao=%lld",
        static_cast<long long>(b.device_id), static_cast<long long>(b.component_dev_no),
        static_cast<long long>(b.access_object_id));
    host_.PublishDeviceCommandValue(
        b, 0, 0, host_.NewSessionID(b.access_object_id) + "-output-reconcile-off");
  }
}

// Covers disabled objects too. An object found in several families is published by the first
// match, in the order cabinet, door, turnstile, barrier.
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

// Cabinets and doors get changes of any component type, whereas turnstiles and barriers get
// contacts only. Changes for an object outside the current snapshot are dropped.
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

}  // namespace acs::behavior::runtime
