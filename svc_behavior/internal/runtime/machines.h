// The four state-machine families behind one object, with the calls the behaviour engine makes:
// the reload step (replace, hydrate, republish, in the one order that keeps them consistent), the
// once-a-second timer pass and the routing of field input changes.
//
// The engine keeps one Machines for the life of the process, calls ApplySessions from its run task
// at every reload after fetching the back end's access-object sessions, ProcessTimers from the same
// task once a second, and the family operations (grants, direct unlocks, card decisions at
// cabinets, effective device states) from its MQTT handlers. Thread-safe like the families.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "svc_behavior/internal/runtime/barrier.h"
#include "svc_behavior/internal/runtime/cabinet.h"
#include "svc_behavior/internal/runtime/door.h"
#include "svc_behavior/internal/runtime/host.h"
#include "svc_behavior/internal/runtime/turnstile.h"

namespace acs::behavior::runtime {

class Machines {
 public:
  explicit Machines(const Host& host)
      : doors(host), turnstiles(host), barriers(host), cabinets(host), host_(host) {}

  struct Reload {
    const std::vector<AOSession>* sessions = nullptr;  // the back end's open sessions (may be null)
    std::map<int64_t, AOModeState> door_modes, cabinet_modes;  // operator modes from the sessions
    std::string reason;  // "startup", "poll", "data_change" or "perm_change"
    // Drives the lock relays of doors and cabinets in a persistent operator mode (the engine's
    // mode synchronisation); called between the door and the cabinet hydration. May be empty.
    std::function<void()> sync_modes;
    // The latest effective state of every device known at the reload: reconciled at its end.
    std::map<int64_t, EffectiveDeviceState> device_states;
  };

  // The session step of a reload with `snap` (already the current snapshot): puts off the relays
  // of objects taken out of service and closes their hold-open sessions, replaces every
  // family's states and modes, hydrates the door contacts and relays, synchronises the modes,
  // hydrates the cabinets, clears ended cabinet modes, hydrates the barriers, then republishes
  // every access object in ascending id order. A hydration error ends the step with that error; the
  // states stay as the step left them and nothing is republished.
  Status ApplySessions(const CancelToken& cancel, const Snapshot& snap, const Reload& reload);

  // Publishes the state of every access object of the snapshot in ascending id order.
  void PublishAll(const Snapshot& snap);
  // The once-a-second pass: cabinets, doors, turnstiles, barriers.
  void ProcessTimers();
  // A field "io_change" of an access object, routed to its family (cabinet, door, and for
  // contacts turnstile and barrier).
  void ProcessIOChange(int64_t ao, const std::string& component_type, int64_t component_no,
                       const Json& data);

  // A live effective state of one device: the doors', cabinets' and barriers' reconciliation of
  // their outputs with it, what the barriers know of their safety and passage inputs, and the
  // outputs no object in service explains (ReconcileOutputs).
  void HandleDeviceReport(int64_t device_id, const EffectiveDeviceState& state);
  // Every output that an online device of `seen` reports on and that neither an object in service
  // drives (a door's or cabinet's lock relay, a hold or pulse barrier drive: their families
  // reconcile those) nor a pulse still running explains is switched off: its object was deleted,
  // disabled or unbound, or it was never known. The drive of a barrier taken out of service is
  // switched off only once its safety and passage inputs are known clear.
  void ReconcileOutputs(const Snapshot& snap, const std::map<int64_t, EffectiveDeviceState>& seen);
  // A report on an output is taken to lag a pulse's end by this much.
  static constexpr int64_t kPulseReportGraceMs = 3000;

  DoorMachine doors;
  TurnstileMachine turnstiles;
  BarrierMachine barriers;
  CabinetMachine cabinets;

 private:
  struct InService {
    std::vector<Binding> relays;
    bool barrier = false;
    BarrierBindings barrier_bindings;
  };
  // A barrier taken out of service while its close was held: its drive stays until its inputs
  // read clear.
  struct RetiredBarrier {
    BarrierBindings bindings;
    std::optional<bool> safety_active;
    std::map<std::string, std::optional<bool>> passage_asserted;  // by side
  };
  // The drive relays (at most two) of retired barriers whose inputs are now known clear, dropped
  // from the list.
  std::vector<Binding> ReleaseRetiredBarriers(const std::map<int64_t, EffectiveDeviceState>& seen);
  bool RetiredDriveHeld(int64_t device_id, int64_t output_no);
  // The relays of the objects that left the configuration or were disabled since the last step
  // (an output still bound to an object in service stays with it), and the step's record of the
  // objects in service. A barrier's drive stays while its close is held (safety contact).
  std::vector<Binding> TakeRetiredRelays(const Snapshot& snap);
  // Deletes the hold-open sessions of objects out of service and the cabinet sessions of objects
  // no longer configured: they would hold a relay that nothing drives any more.
  void CloseSessionsOutOfService(const Snapshot& snap, const std::vector<AOSession>& sessions);

  const Host& host_;
  // Run task only: the relays of the objects in service at the last session step.
  std::map<int64_t, InService> in_service_;
  Mutex mu_;
  std::map<int64_t, RetiredBarrier> retired_barriers_ GUARDED_BY(mu_);
};

}  // namespace acs::behavior::runtime
