/*
 * Turns stored door and cabinet sessions into mode states, and brings lock relays in line with the
 * modes the machines hold. ModesFromSessions filters the sessions by object and handler and
 * converts each through a fixed table of session types. SyncPersistentModes compares each object's
 * persistent mode with the last state recorded in its machine and publishes a relay command on a
 * change. It reads the modes from the machines and not from the result of ModesFromSessions, so
 * the caller has to hand them over first.
 */
#include "svc_behavior/internal/engine/modes.h"

namespace acs::behavior::engine {

namespace {

struct ModeRow {
  const char* type;
  const char* status;
  const char* mode;
  const char* mode_ru;
  const char* importance;
};

constexpr ModeRow kRows[] = {
    {"door_blocked", "blocked", "blocked", "Заблокирована", "warning"},
    {"door_hold_open", "active", "unlocked", "Разблокирована", "info"},
    {"cabinet_blocked", "blocked", "blocked", "Заблокирован", "warning"},
    {"cabinet_hold_open", "active", "unlocked", "Разблокирован", "info"},
};

// A mode with a session id lends it to the command: "7-door_hold_open-1000" becomes
// "7-door_hold_open-1000-mode". Otherwise the host supplies a new id.
std::string ModeRequestID(const runtime::Host& host, int64_t ao,
                          const std::optional<runtime::AOModeState>& mode) {
  std::string id = mode ? runtime::Trim(mode->session_id) : "";
  return (id.empty() ? host.NewSessionID(ao) : id) + "-mode";
}

// Records the wanted lock state; true when a command must go out. An object that never had a
// mode and wants "closed" is recorded without a command.
template <class Machine>
bool NoteAppliedMode(Machine& m, int64_t ao, const std::string& desired) {
  auto applied_modes = m.AppliedModes();
  auto it = applied_modes.find(ao);
  std::string applied = it == applied_modes.end() ? "" : runtime::Trim(it->second);
  if (applied == desired) return false;
  // Recorded even when no command follows, so the next sync with the same wish returns false at
  // once.
  m.SetAppliedMode(ao, desired);
  return !(applied.empty() && desired == "closed");
}

}  // namespace

std::string NormalizeAOModeImportance(std::string_view importance) {
  std::string i = runtime::TrimLower(importance);
  return i == "info" || i == "warning" || i == "alarm" ? i : "normal";
}

// A stated "normal" counts as blank too: "normal" with the fallback "warning" gives "warning".
std::string FirstNonBlankImportance(std::string_view importance, std::string_view fallback) {
  std::string i = NormalizeAOModeImportance(importance);
  return i == "normal" ? NormalizeAOModeImportance(fallback) : i;
}

// The prefix keeps a cabinet session from giving a door a mode, and the type must then equal a
// table row, so other door sessions give none.
std::optional<runtime::AOModeState> ModeStateFromSession(const std::string& family, int64_t ao,
                                                         const runtime::AOSession& s) {
  const std::string type = runtime::Trim(s.session_type);
  if (type.rfind(family + "_", 0) != 0) return std::nullopt;
  for (const auto& row : kRows) {
    if (type != row.type) continue;
    runtime::AOModeState m;
    m.access_object_id = ao;
    m.status = row.status;
    m.mode = row.mode;
    m.mode_ru = row.mode_ru;
    m.importance = FirstNonBlankImportance(s.importance, row.importance);
    m.session_type = row.type;
    // Built from the object, type and start time alone, so converting the same session again gives
    // the same id.
    m.session_id = std::to_string(ao) + "-" + row.type + "-" + std::to_string(s.started_at_ms);
    m.persistent = true;
    return runtime::NormalizeAOModeState(m);
  }
  return std::nullopt;
}

// If several sessions of one object give a mode, the last in the list wins.
SessionModes ModesFromSessions(const runtime::Snapshot& snap,
                               const std::vector<runtime::AOSession>& sessions) {
  SessionModes out;
  for (const auto& s : sessions) {
    // A disabled object keeps no mode: its hold-open drives no relay (its session is closed).
    auto object = snap.access_objects.find(s.access_object_id);
    if (object == snap.access_objects.end() || !object->second.enabled) continue;
    const std::string handler = snap.Handler(s.access_object_id);
    if (handler == "door") {
      if (auto m = ModeStateFromSession("door", s.access_object_id, s))
        out.doors[s.access_object_id] = *m;
    } else if (handler == "cabinet") {
      if (auto m = ModeStateFromSession("cabinet", s.access_object_id, s))
        out.cabinets[s.access_object_id] = *m;
    }
  }
  return out;
}

void SyncPersistentModes(const runtime::Snapshot& snap, const runtime::Host& host,
                         runtime::Machines& machines) {
  for (const auto& [ao, cab] : snap.cabinets) {
    std::vector<runtime::Binding> relays;
    for (const auto& side : cab.SideList())
      if (side.lock_relay) relays.push_back(*side.lock_relay);
    // Skipped before anything is recorded, so a relay bound later does not meet a state that was
    // never sent.
    if (relays.empty()) continue;
    auto mode = machines.cabinets.PersistentMode(ao);
    // A blocked cabinet and one without a mode both want "closed", so a change between the two
    // sends nothing.
    const bool open = mode && runtime::Trim(mode->session_type) == "cabinet_hold_open";
    if (!NoteAppliedMode(machines.cabinets, ao, open ? "cabinet_hold_open" : "closed")) continue;
    // Taken once before the loop, so all relays of the cabinet get the same request id.
    const std::string request = ModeRequestID(host, ao, mode);
    for (const auto& relay : relays)
      host.PublishDeviceCommandValue(relay, open ? 1 : 0, 0, request);
  }
  for (const auto& [ao, object] : snap.access_objects) {
    if (snap.Handler(ao) != "door") continue;
    auto target = runtime::EnsureAOAction(&snap, ao);
    if (!target.ok()) continue;
    const runtime::Binding& relay = target->second;
    auto mode = machines.doors.PersistentMode(ao);
    const bool open = mode && runtime::Trim(mode->session_type) == "door_hold_open";
    bool send = NoteAppliedMode(machines.doors, ao, open ? "door_hold_open" : "closed");
    if (!send && open) {
      // A held-open door whose relay the OSDP service reports off lost its command: send it again.
      auto live = machines.doors.CurrentRelayState(relay.device_id);
      // Without a live state or an entry for this output nothing is sent again; only a reported
      // "off" repeats the command.
      if (live) {
        auto out = live->outputs.find(std::to_string(relay.component_dev_no));
        send = out != live->outputs.end() && !out->second;
      }
    }
    if (send) host.PublishDeviceCommandValue(relay, open ? 1 : 0, 0, ModeRequestID(host, ao, mode));
  }
}

}  // namespace acs::behavior::engine
