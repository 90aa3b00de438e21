/*
 * Decides whether a card may pass at a reader, using only the compiled snapshot and the time
 * handed in. EvaluateCard first resolves the code to an identifier and a person, then walks the
 * person's passes and takes the first that is valid, linked to the access object, not used up and
 * within its schedule. The helpers answer one question each: the link, the tag's direction class,
 * the identifier binding, the dates and the timetable. Nothing is changed in the snapshot and no
 * counter is spent, so the same input gives the same decision.
 */
#include "svc_behavior/internal/engine/decision.h"

#include <ctime>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::behavior::engine {

namespace {

// One character for each five minutes of a day: 24 hours times 12.
constexpr size_t kProfileSlots = 288;

runtime::Decision Deny(std::string reason) {
  runtime::Decision d;
  d.result = "denied";
  d.reason_code = std::move(reason);
  return d;
}

runtime::DecisionPerson PersonOf(const SlicePerson& p) { return {p.person_id, p.display_name}; }

// The lower-cased "direction" prop of the object's reader with that number.
std::string ReaderComponentDirection(const runtime::Snapshot& snap, int64_t ao, int64_t reader_no) {
  auto it = snap.components_by_ao.find(ao);
  if (it == snap.components_by_ao.end()) return "";
  for (const auto& c : it->second) {
    if (!text::EqualFold(c.component_type, "reader") || c.component_acc_obj_no != reader_no)
      continue;
    if (!c.props.is_object()) return "";
    auto d = c.props.find("direction");
    return d != c.props.end() && d->is_string() ? runtime::TrimLower(d->get<std::string>()) : "";
  }
  return "";
}

// Tells whether a tag's class lets this reader be used. A class narrows a tag only where one is
// given: a gap at any level of the lookup, an empty class or "both" allows the reader.
bool TagAccessClassAllows(const CompiledSnapshot& snap, int64_t pass_id, const std::string& tag,
                          int64_t ao, int64_t reader_no) {
  const PermSlice& perm = *snap.perm;
  if (perm.pass_tag_access_classes.empty()) return true;
  auto p = perm.pass_tag_access_classes.find(pass_id);
  if (p == perm.pass_tag_access_classes.end()) return true;
  auto t = p->second.find(tag);
  if (t == p->second.end() || t->second.empty()) return true;
  auto o = snap.access_objects.find(ao);
  if (o == snap.access_objects.end()) return true;
  // The object's type is lower-cased before the lookup, so the keys in the slice must be lower
  // case to match.
  auto c = t->second.find(runtime::TrimLower(o->second.type));
  std::string cls = c == t->second.end() ? "" : runtime::TrimLower(c->second);
  if (cls.empty() || cls == "both") return true;
  // A one-way class needs a reader with the same direction. An unknown reader or one without a
  // direction yields "", which cannot equal the non-empty class, so it is refused.
  return cls == ReaderComponentDirection(snap, ao, reader_no);
}

// How a pass reaches an access object. component_blocked means that a link exists but not for this
// reader; it serves only to choose a more exact refusal reason.
struct Link {
  bool allowed = false;
  std::string matched_via;
  bool component_blocked = false;
};

// Looks for a link in a fixed order: the object itself, then tags, then routes. The first that
// allows the reader wins and names matched_via.
Link PassAllowsAccessObject(const CompiledSnapshot& snap, int64_t pass_id, int64_t ao,
                            int64_t reader_no) {
  const PermSlice& perm = *snap.perm;
  Link l;
  if (auto it = perm.pass_to_access_object_ids.find(pass_id);
      it != perm.pass_to_access_object_ids.end()) {
    for (int64_t id : it->second) {
      if (id != ao) continue;
      // The reader scope is keyed by pass and object, so pass 12 at object 5 is looked up as
      // "12:5". No scope, or an empty one, admits all readers of the object.
      auto scope =
          perm.pass_to_ao_components.find(std::to_string(pass_id) + ":" + std::to_string(ao));
      if (scope == perm.pass_to_ao_components.end() || scope->second.empty())
        return {true, "accessObject", false};
      for (int64_t no : scope->second)
        if (no == reader_no) return {true, "accessObject", false};
      // A direct link whose scope lacks this reader is final: tags and routes are not tried, so
      // they cannot widen it.
      return {false, "", true};
    }
  }
  // Unlike a direct link, a tag refused by its class does not end the search; another tag or a
  // route may still allow the object.
  bool class_blocked = false;
  if (auto it = perm.pass_to_tag_ids.find(pass_id); it != perm.pass_to_tag_ids.end()) {
    for (const auto& tag : it->second) {
      auto objs = perm.tag_to_access_object_ids.find(tag);
      if (objs == perm.tag_to_access_object_ids.end()) continue;
      for (int64_t id : objs->second) {
        if (id != ao) continue;
        if (TagAccessClassAllows(snap, pass_id, tag, ao, reader_no)) return {true, "tag", false};
        class_blocked = true;
      }
    }
  }
  if (auto it = perm.pass_routes.find(pass_id); it != perm.pass_routes.end()) {
    for (const auto& route : it->second) {
      auto objs = perm.ao_routes.find(route);
      if (objs == perm.ao_routes.end()) continue;
      for (int64_t id : objs->second)
        if (id == ao) return {true, "route", false};
    }
  }
  l.component_blocked = class_blocked;
  return l;
}

// A pass with no identifiers listed is not bound to a card and accepts whichever one the person
// uses.
bool PassAllowsIdentifier(const PermSlice& perm, int64_t pass_id, int64_t identifier_id) {
  auto it = perm.pass_to_identifier_ids.find(pass_id);
  if (it == perm.pass_to_identifier_ids.end() || it->second.empty()) return true;
  for (int64_t id : it->second)
    if (id == identifier_id) return true;
  return false;
}

}  // namespace

// Uses the time zone of the process. tm_mon counts from 0, so 2 becomes "03"; the zero padding
// makes the date texts sort in calendar order, which WithinDate depends on.
CheckTime CheckTime::Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  CheckTime c;
  c.date = Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  return c;
}

// Anything but "control" and "internal", blank and unknown kinds included, is ordinary.
std::string NormalizedIdentifierKind(std::string_view kind) {
  std::string k = runtime::TrimLower(kind);
  return k == "control" || k == "internal" ? k : "ordinary";
}

// Works without a permission slice too: no slice, no entry for the object or a blank mode all give
// "card_only".
std::string AOIdentificationMode(const CompiledSnapshot& snap, int64_t ao) {
  const AOMeta* m = snap.perm ? snap.perm->Meta(ao) : nullptr;
  std::string mode = m ? runtime::Trim(m->identification_mode) : "";
  return mode.empty() ? "card_only" : mode;
}

bool IsExitSideRead(std::string_view direction) { return runtime::TrimLower(direction) == "out"; }

// Compares as text, so the bounds must have the same year-month-day form as the date. Both ends
// are included, and a blank bound is open.
bool WithinDate(const std::string& date, std::string_view from, std::string_view to) {
  std::string f = runtime::Trim(from), t = runtime::Trim(to);
  if (!f.empty() && date < f) return false;
  if (!t.empty() && date > t) return false;
  return true;
}

// Returns the refusal reason, or "" when the time is allowed. snap.perm must be set; EvaluateCard
// checks that first.
std::string ScheduleVerdict(const CompiledSnapshot& snap, int64_t ao, const std::string& time_mode,
                            const CheckTime& at) {
  const AOMeta* meta = snap.perm->Meta(ao);
  if (meta && meta->use_production_calendar) {
    auto day = snap.calendar_day_types.find(at.date);
    // A date missing from the calendar counts as a workday, so only listed weekends and holidays
    // refuse.
    std::string type = day == snap.calendar_day_types.end() ? "workday" : day->second;
    if (type == "weekend" || type == "holiday") return "deny.production_calendar";
  }
  auto it = snap.perm->time_profiles.find(std::to_string(ao));
  // An object without a time profile is open at all hours, whereas a profile of the wrong length
  // refuses below.
  if (it == snap.perm->time_profiles.end()) return "";
  const std::string& profile = time_mode == "short"      ? it->second.short_day
                               : time_mode == "extended" ? it->second.extended
                                                         : it->second.normal;
  if (profile.size() != kProfileSlots) return "deny.schedule";
  // 08:37 gives 8 * 12 + 7 = 103, and 23:59 gives 276 + 11 = 287, the last slot.
  size_t slot = static_cast<size_t>(at.hour * 12 + at.minute / 5);
  return slot < profile.size() && profile[slot] == '1' ? "" : "deny.schedule";
}

// Works from identity to grant and returns at the first failure. A null snapshot or a missing
// slice is reported as "error", not as a refusal, so the two can be told apart.
runtime::Decision EvaluateCard(const CompiledSnapshot* snap, int64_t ao, int64_t reader_no,
                               std::string_view card_code, const CheckTime& at) {
  const std::string code = runtime::Trim(card_code);
  // Each return goes through this, so refusals and errors also carry the trimmed code.
  auto finish = [&](runtime::Decision d) {
    d.card_code = code;
    return d;
  };
  // Context.
  if (!snap || !snap->perm) {
    runtime::Decision d;
    d.result = "error";
    d.reason_code = "error.perm_slice_unavailable";
    return finish(d);
  }
  if (code.empty()) return finish(Deny("deny.identifier_not_found"));
  const PermSlice& perm = *snap->perm;

  // Identity.
  auto idit = perm.identifiers_by_code.find(CardKey(code));
  if (idit == perm.identifiers_by_code.end()) return finish(Deny("deny.identifier_not_found"));
  const SliceIdentifier& ident = idit->second;
  runtime::Decision d = Deny("");
  d.identifier = runtime::DecisionIdentifier{ident.identifier_id, ident.kind};
  // Works on the shared d, so a refusal keeps the identifier and person found up to that point.
  auto deny = [&](const char* reason) {
    d.result = "denied";
    d.granted = false;
    d.reason_code = reason;
    return finish(d);
  };
  if (ident.state != "active" || !WithinDate(at.date, ident.valid_from, ident.valid_to))
    return deny("deny.identifier_inactive");
  if (!ident.person_id) return deny("deny.person_not_found");
  auto pit = perm.persons.find(*ident.person_id);
  if (pit == perm.persons.end()) return deny("deny.person_not_found");
  const SlicePerson& person = pit->second;
  d.person = PersonOf(person);
  if (person.state != "active") return deny("deny.person_inactive");
  // A control card only registers its holder: it returns before passes, schedules and quotas are
  // looked at, and granted is not set.
  if (NormalizedIdentifierKind(ident.kind) == "control") {
    d.result = "registered";
    d.reason_code = "access.person_registered";
    d.matched_via = "registrationPoint";
    return finish(d);
  }
  auto candidates = perm.person_to_pass_ids.find(person.person_id);
  if (candidates == perm.person_to_pass_ids.end() || candidates->second.empty())
    return deny("deny.no_active_passes");

  // Grants.
  bool quota = false, calendar = false, schedule = false, component = false;
  const SlicePass* granted = nullptr;
  std::string matched;
  for (int64_t pass_id : candidates->second) {
    auto ps = perm.passes.find(pass_id);
    if (ps == perm.passes.end()) continue;
    const SlicePass& pass = ps->second;
    // A pass dropped here sets no flag; if all are dropped this way, the refusal is
    // "deny.ao_not_allowed".
    if (pass.state != "active" || !WithinDate(at.date, pass.valid_from, pass.valid_to) ||
        !PassAllowsIdentifier(perm, pass_id, ident.identifier_id))
      continue;
    Link link = PassAllowsAccessObject(*snap, pass_id, ao, reader_no);
    if (link.component_blocked) component = true;
    if (!link.allowed) continue;
    // No value means no limit; 0 means used up. Tested before the time, so a used-up pass outside
    // its hours counts as a quota failure.
    if (pass.remaining_uses && *pass.remaining_uses < 1) {
      quota = true;
      continue;
    }
    // ignore_time skips the production calendar as well as the time profile, since ScheduleVerdict
    // covers both.
    if (!pass.ignore_time) {
      std::string verdict = ScheduleVerdict(*snap, ao, pass.time_mode, at);
      if (verdict == "deny.production_calendar") calendar = true;
      if (verdict == "deny.schedule") schedule = true;
      if (!verdict.empty()) continue;
    }
    // Points into the snapshot's slice, which must stay alive until the pass is copied into the
    // decision below.
    granted = &pass;
    matched = link.matched_via;
    break;
  }
  // One reason is given by fixed rank, whatever the order of the passes: if one pass is out of
  // hours and another used up, the answer is the quota.
  if (!granted) {
    return deny(quota       ? "deny.quota_exhausted"
                : calendar  ? "deny.production_calendar"
                : schedule  ? "deny.schedule"
                : component ? "deny.component_not_allowed"
                            : "deny.ao_not_allowed");
  }
  d.granted = true;
  d.result = "granted";
  d.reason_code = "grant.pass_match";
  d.pass = runtime::DecisionPass{granted->pass_id, granted->number, granted->time_mode};
  d.time_mode = granted->time_mode;
  d.matched_via = matched;

  // Identification-mode flags.
  std::string mode = AOIdentificationMode(*snap, ao);
  // The grant stands and only a flag is added, at most one. In "card_pin_escort" a person who
  // needs an escort gets the escort flag and not the second factor; everyone else gets the second
  // factor.
  if (!person.can_escort && person.requires_escort &&
      (mode == "card_escort" || mode == "card_pin_escort")) {
    d.escort_required = true;
  } else if (mode == "card_pin_verify" || mode == "card_pin_escort") {
    d.second_factor_required = true;
  }
  return finish(d);
}

}  // namespace acs::behavior::engine
