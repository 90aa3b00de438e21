// Operator modes of doors and cabinets: the back end keeps "door_blocked", "door_hold_open",
// "cabinet_blocked" and "cabinet_hold_open" as access-object sessions; at every application of
// the session list the engine mirrors them as the machines' modes and keeps the lock relays in
// line: a hold-open mode switches the lock relay (every side of a cabinet) on with no time limit,
// leaving it switches it off again, and an object that never had a mode gets no command. The
// relay of a held-open or released door whose live output (as the OSDP service last reported it)
// differs from the mode is commanded again, so a lost command is mended at the next reload.
//
// Run from the run task at a reload; the machines' own locks guard their maps.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "svc_behavior/internal/runtime/host.h"
#include "svc_behavior/internal/runtime/machines.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

// "info", "warning" and "alarm" stay (trimmed, lower-cased); anything else is "normal".
std::string NormalizeAOModeImportance(std::string_view importance);
// The session's importance, or the fallback when it normalises to "normal".
std::string FirstNonBlankImportance(std::string_view importance, std::string_view fallback);

// The mode of a session of that family ("door" or "cabinet"); nullopt for any other type.
std::optional<runtime::AOModeState> ModeStateFromSession(const std::string& family, int64_t ao,
                                                         const runtime::AOSession& s);

struct SessionModes {
  std::map<int64_t, runtime::AOModeState> doors, cabinets;
};
// The modes of the session list by the objects' handlers; a later session replaces an earlier.
// A disabled object, or one the snapshot lacks, has none.
SessionModes ModesFromSessions(const runtime::Snapshot& snap,
                               const std::vector<runtime::AOSession>& sessions);

// Drives the lock relays of cabinets, then doors, as their modes want them.
void SyncPersistentModes(const runtime::Snapshot& snap, const runtime::Host& host,
                         runtime::Machines& machines);

}  // namespace acs::behavior::engine
