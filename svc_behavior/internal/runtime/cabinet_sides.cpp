// Side views of a cabinet record and the fold of the sides into the whole record.
#include "svc_behavior/internal/runtime/cabinet.h"

namespace acs::behavior::runtime {

namespace {

// Binds to the part that a whole record and a side record share, so an assignment through it
// copies that part between the two types.
CabinetSideFields& Fields(CabinetSideFields& s) { return s; }

// An empty `v` leaves `acc` alone and an empty `acc` takes the first value, so sides without a
// time do not disturb the result.
void Earlier(OptMs& acc, const OptMs& v) {
  if (v && (!acc || *v < *acc)) acc = v;
}
void Later(OptMs& acc, const OptMs& v) {
  if (v && (!acc || *v > *acc)) acc = v;
}

// One open reading decides at once. Unreported contacts equal neither value and are skipped:
// closed plus unreported gives closed, and nothing reported gives nullopt.
std::optional<bool> FoldContact(const std::vector<std::optional<bool>>& readings) {
  bool any_closed = false;
  for (const auto& r : readings) {
    if (r == false) return false;
    if (r == true) any_closed = true;
  }
  if (any_closed) return true;
  return std::nullopt;
}

}  // namespace

// A one-sided record yields one empty name, so a caller can loop over it too; `CabinetSideView`
// ignores the name when there are no sides.
std::vector<std::string> CabinetStateSides(const CabinetRuntimeState& s) {
  if (s.sides.empty()) return {""};
  std::vector<std::string> out;
  for (const auto& side : s.sides) out.push_back(side.side);
  return out;
}

// Rebuilds the sides in binding order: a side known by name keeps its fields, a side no longer
// bound is dropped, and the whole record is folded again. A one-sided cabinet loses its sides but
// keeps the whole record's fields.
CabinetRuntimeState CabinetEnsureSides(CabinetRuntimeState s, const CabinetBindings& b) {
  if (!b.TwoSided()) {
    s.sides.clear();
    return s;
  }
  std::map<std::string, CabinetSideRuntimeState> existing;
  for (const auto& side : s.sides) existing[side.side] = side;
  CabinetSideRuntimeState seed;
  // A side not seen before starts from the whole record's fields, so a one-sided record that gains
  // sides keeps its readings and session.
  Fields(seed) = static_cast<const CabinetSideFields&>(s);
  std::vector<CabinetSideRuntimeState> next;
  for (const auto& binding : b.sides) {
    auto it = existing.find(binding.side);
    CabinetSideRuntimeState side = it != existing.end() ? it->second : seed;
    side.side = binding.side;
    if (Trim(side.state).empty()) side.state = "idle";
    next.push_back(std::move(side));
  }
  s.sides = std::move(next);
  return CabinetFoldSides(std::move(s));
}

// Lays one side's fields over a copy without sides, so code written for a one-sided record can
// work on it. An unknown name leaves the folded fields in place.
CabinetRuntimeState CabinetSideView(const CabinetRuntimeState& s, const std::string& side) {
  if (s.sides.empty()) return s;
  CabinetRuntimeState view = s;
  view.sides.clear();
  for (const auto& r : s.sides)
    if (r.side == side) {
      Fields(view) = static_cast<const CabinetSideFields&>(r);
      break;
    }
  return view;
}

// Counterpart of `CabinetSideView`: writes the changed view back to its side and folds again, so
// the whole record follows. Without sides the view itself becomes the record.
CabinetRuntimeState CabinetApplySideView(const CabinetRuntimeState& s, const std::string& side,
                                         const CabinetRuntimeState& view) {
  if (s.sides.empty()) {
    CabinetRuntimeState out = view;
    out.sides.clear();
    return out;
  }
  CabinetRuntimeState out = s;
  for (auto& r : out.sides)
    if (r.side == side) {
      Fields(r) = static_cast<const CabinetSideFields&>(view);
      break;
    }
  return CabinetFoldSides(std::move(out));
}

// The outer loop runs over states, so rank decides and side order does not: a breach beside
// `handle_open_await_door` gives `handle_open_await_door`. A state outside the list counts as
// idle.
std::string CabinetFoldState(const std::vector<CabinetSideRuntimeState>& sides) {
  for (const char* want : {"session_active", "handle_open_overdue", "handle_open_await_door",
                           "breach", "grant_pending"})
    for (const auto& s : sides)
      if (s.state == want) return want;
  return "idle";
}

CabinetRuntimeState CabinetFoldSides(CabinetRuntimeState s) {
  if (s.sides.empty()) return s;
  CabinetRuntimeState out = s;
  // The folding below accumulates into these fields, so they must start empty; an old start of 500
  // would otherwise beat sides that started at 1000.
  out.granted_at_ms.reset();
  out.grant_expires_at_ms.reset();
  out.started_at_ms.reset();
  out.first_door_open_at_ms.reset();
  out.ended_at_ms.reset();
  out.handle_warning_due_at_ms.reset();
  out.handle_warning_active = false;
  out.door_open_seen = false;
  out.breach_active = false;
  out.breach_reason.clear();
  bool any_live = false, all_ended = true;
  int participating = 0;
  const CabinetSideRuntimeState* owner = nullptr;
  const CabinetSideRuntimeState* latest = nullptr;
  std::vector<std::optional<bool>> doors, handles;
  for (const auto& side : s.sides) {
    if (CabinetSessionLive(CabinetSideView(s, side.side))) any_live = true;
    if (side.started_at_ms) {
      participating++;
      if (!side.ended_at_ms) all_ended = false;
      // Strictly earlier, so on equal starts the side listed first stays the owner.
      if (!owner || *side.started_at_ms < *owner->started_at_ms) owner = &side;
    }
    if (side.granted_at_ms && (!latest || *side.granted_at_ms > *latest->granted_at_ms))
      latest = &side;
    Earlier(out.started_at_ms, side.started_at_ms);
    Earlier(out.first_door_open_at_ms, side.first_door_open_at_ms);
    Later(out.ended_at_ms, side.ended_at_ms);
    Later(out.granted_at_ms, side.granted_at_ms);
    Later(out.grant_expires_at_ms, side.grant_expires_at_ms);
    Earlier(out.handle_warning_due_at_ms, side.handle_warning_due_at_ms);
    out.handle_warning_active |= side.handle_warning_active;
    out.door_open_seen |= side.door_open_seen;
    if (side.breach_active) {
      out.breach_active = true;
      if (out.breach_reason.empty()) out.breach_reason = side.breach_reason;
    }
    doors.push_back(side.door_closed);
    handles.push_back(side.handle_closed);
  }
  out.door_closed = FoldContact(doors);
  out.handle_closed = FoldContact(handles);
  out.state = CabinetFoldState(s.sides);
  // The whole has an end when at least one side started, the started ones have ended and none is
  // live.
  if (any_live || participating == 0 || !all_ended) out.ended_at_ms.reset();
  // Identity comes from the side that started first, else from the latest grant; with neither, the
  // fields are emptied.
  const CabinetSideRuntimeState* source = owner ? owner : latest;
  out.session_id = source ? source->session_id : "";
  out.actor_type = source ? source->actor_type : "";
  out.person_id = source ? source->person_id : std::nullopt;
  out.person_label = source ? source->person_label : "";
  out.identifier_id = source ? source->identifier_id : std::nullopt;
  out.identifier_label = source ? source->identifier_label : "";
  out.pass_id = source ? source->pass_id : std::nullopt;
  out.pass_label = source ? source->pass_label : "";
  return out;
}

// The named side is left out of the check. A record without sides gives false.
bool CabinetSessionLiveExcept(const CabinetRuntimeState& s, const std::string& side) {
  for (const auto& r : s.sides)
    if (r.side != side && CabinetSessionLive(CabinetSideView(s, r.side))) return true;
  return false;
}

}  // namespace acs::behavior::runtime
