// The compiled snapshot of the behaviour engine: the access objects, components, bindings and
// tags of the controller's behaviour configuration, the permission slice, the production-calendar
// day types and the state machines' binding records, built whole at a reload and never changed
// afterwards. It is the runtime's Snapshot (what the state machines read) with the decision's
// additions; every Snapshot the engine hands to the machines is a CompiledSnapshot.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_behavior/internal/engine/permslice.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior::engine {

struct CompiledSnapshot : runtime::Snapshot {
  int64_t perm_version = 0;
  std::shared_ptr<const PermSlice> perm;
  std::map<std::string, std::string> calendar_day_types;   // "YYYY-MM-DD" -> normalised day type
  std::map<int64_t, std::vector<std::string>> tags_by_ao;  // sorted ascending
};

using CompiledPtr = std::shared_ptr<const CompiledSnapshot>;

// The engine's view of a snapshot the machines handed back.
inline const CompiledSnapshot& Compiled(const runtime::Snapshot& s) {
  return static_cast<const CompiledSnapshot&>(s);
}

// Compiles the behaviour configuration slice (a JSON object: accessObjects,
// accessObjectComponents, bindings, accessObjectTags) with the permission slice. Errors: "nil
// behavior config slice", "nil perm slice", "invalid accessObjectTimeProfiles key %q".
Result<std::shared_ptr<CompiledSnapshot>> CompileSnapshot(const json::Json* config_slice,
                                                          std::shared_ptr<const PermSlice> perm);

// The runtime handler of an object: the meta's runtimeHandler, else its modeModel (one of "door",
// "static", "barrier", "cabinet", "turnstile"), else the object's type when it is one of those
// but "static"; else "".
std::string AORuntimeHandler(const PermSlice* perm, const runtime::AccessObject& ao);

// "short", "holiday" and "weekend" stay (trimmed, lower-cased); anything else is "workday".
std::string NormalizeDayType(std::string_view type);

}  // namespace acs::behavior::engine
