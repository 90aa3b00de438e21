#include "svc_behavior/internal/engine/permslice.h"

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_behavior/internal/runtime/model.h"

namespace acs::behavior {

namespace {

using json::Json;

const Json& Member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

std::string Str(const Json& obj, const char* key) { return MemberText(obj, key); }
std::optional<int64_t> OptInt(const Json& obj, const char* key) { return MemberOptInt(obj, key); }
int64_t Int(const Json& obj, const char* key) { return MemberInt(obj, key); }

bool Bool(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  return v.is_boolean() && v.get<bool>();
}

std::optional<int64_t> IdKey(const std::string& key) {
  auto v = text::ParseInt64(key);
  if (!v.ok()) return std::nullopt;
  return *v;
}

std::vector<int64_t> IntList(const Json& v) {
  std::vector<int64_t> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_number()) out.push_back(e.is_number_integer() ? e.get<int64_t>() : static_cast<int64_t>(e.get<double>()));
  return out;
}

std::vector<std::string> StrList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

template <class Fn>
void EachMember(const Json& obj, const char* key, Fn fn) {
  const Json& m = Member(obj, key);
  if (!m.is_object()) return;
  for (auto it = m.begin(); it != m.end(); ++it) fn(it.key(), it.value());
}

template <class Map>
void IdToInts(const Json& doc, const char* key, Map& out) {
  EachMember(doc, key, [&](const std::string& k, const Json& v) {
    if (auto id = IdKey(k)) out[*id] = IntList(v);
  });
}

template <class Map>
void IdToNames(const Json& doc, const char* key, Map& out) {
  EachMember(doc, key, [&](const std::string& k, const Json& v) {
    if (auto id = IdKey(k)) out[*id] = StrList(v);
  });
}

TimeProfiles ProfilesOf(const Json& v) { return {Str(v, "normal"), Str(v, "short"), Str(v, "extended")}; }

}  // namespace

std::optional<int64_t> MemberOptInt(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

int64_t MemberInt(const Json& obj, const char* key) { return MemberOptInt(obj, key).value_or(0); }

std::string MemberText(const Json& obj, const char* key) {
  const Json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string CardKey(std::string_view code) { return "card|" + TrimLower(code); }

const AOMeta* PermSlice::Meta(int64_t ao) const {
  auto it = ao_meta.find(ao);
  return it == ao_meta.end() ? nullptr : &it->second;
}

Result<PermSlice> ParsePermSlice(const Json& doc) {
  if (!doc.is_object()) return InvalidArgumentError("json: cannot decode permission slice: not an object");
  PermSlice s;
  s.schema = Str(doc, "schema");
  s.controller_serial = Str(doc, "controllerSerial");
  s.version = Int(doc, "version");
  EachMember(doc, "identifiersByCode", [&](const std::string& k, const Json& v) {
    SliceIdentifier id;
    id.identifier_id = Int(v, "identifierId");
    id.person_id = OptInt(v, "personId");
    id.state = Str(v, "state");
    id.kind = Str(v, "kind");
    id.valid_from = Str(v, "validFrom");
    id.valid_to = Str(v, "validTo");
    auto bar = k.find('|');
    std::string key = bar != std::string::npos && k.substr(0, bar) == "card" ? CardKey(k.substr(bar + 1)) : k;
    s.identifiers_by_code[key] = std::move(id);
  });
  EachMember(doc, "personsById", [&](const std::string& k, const Json& v) {
    auto key = IdKey(k);
    if (!key) return;
    SlicePerson p;
    p.person_id = Int(v, "personId");
    p.state = Str(v, "state");
    p.display_name = Str(v, "displayName");
    p.kind = Str(v, "kind");
    p.requires_escort = Bool(v, "requiresEscort");
    p.can_escort = Bool(v, "canEscort");
    EachMember(v, "authFactors", [&](const std::string& type, const Json& f) {
      p.auth_factors[type] = AuthFactor{Str(f, "factorType"), Str(f, "algorithm"), Str(f, "verifier"),
                                        Str(f, "salt"), Str(f, "status"), Int(f, "pinLength")};
    });
    s.persons[*key] = std::move(p);
  });
  EachMember(doc, "passesById", [&](const std::string& k, const Json& v) {
    auto key = IdKey(k);
    if (!key) return;
    SlicePass p;
    p.pass_id = Int(v, "passId");
    p.person_id = Int(v, "personId");
    p.state = Str(v, "state");
    p.number = Str(v, "number");
    p.valid_from = Str(v, "validFrom");
    p.valid_to = Str(v, "validTo");
    p.time_mode = Str(v, "timeMode");
    p.ignore_time = Bool(v, "ignoreTime");
    p.remaining_uses = OptInt(v, "remainingUses");
    p.escort_host_person_id = OptInt(v, "escortHostPersonId");
    s.passes[*key] = std::move(p);
  });
  IdToInts(doc, "personToPassIds", s.person_to_pass_ids);
  IdToInts(doc, "passToIdentifierIds", s.pass_to_identifier_ids);
  IdToInts(doc, "passToAccessObjectIds", s.pass_to_access_object_ids);
  EachMember(doc, "passToAccessObjectComponents",
             [&](const std::string& k, const Json& v) { s.pass_to_ao_components[k] = IntList(v); });
  EachMember(doc, "passToTagIds", [&](const std::string& k, const Json& v) {
    if (auto id = IdKey(k)) s.pass_to_tag_ids[*id] = StrList(v);
  });
  EachMember(doc, "passRoutes", [&](const std::string& k, const Json& v) {
    if (auto id = IdKey(k)) s.pass_routes[*id] = StrList(v);
  });
  EachMember(doc, "passTagAccessClasses", [&](const std::string& k, const Json& v) {
    auto id = IdKey(k);
    if (!id || !v.is_object()) return;
    auto& tags = s.pass_tag_access_classes[*id];
    for (auto t = v.begin(); t != v.end(); ++t) {
      auto& classes = tags[t.key()];
      if (!t.value().is_object()) continue;
      for (auto c = t.value().begin(); c != t.value().end(); ++c)
        if (c.value().is_string()) classes[c.key()] = c.value().get<std::string>();
    }
  });
  EachMember(doc, "tagToAccessObjectIds",
             [&](const std::string& k, const Json& v) { s.tag_to_access_object_ids[k] = IntList(v); });
  EachMember(doc, "aoRoutes", [&](const std::string& k, const Json& v) { s.ao_routes[k] = IntList(v); });

  const Json& profiles = Member(doc, "accessObjectTimeProfiles");
  if (profiles.is_object()) {
    const Json& pool = Member(profiles, "pool");
    size_t pool_size = pool.is_array() ? pool.size() : 0;
    const Json& idx = Member(profiles, "idx");
    if (idx.is_object()) {
      for (auto it = idx.begin(); it != idx.end(); ++it) {
        int64_t i = it.value().is_number() ? it.value().get<int64_t>() : -1;
        if (i < 0 || static_cast<size_t>(i) >= pool_size) {
          return InvalidArgumentError(Sprintf("permSlice timeProfile idx %lld out of range (pool=%zu) for key %s",
                                              static_cast<long long>(i), pool_size,
                                              text::Quote(it.key()).c_str()));
        }
        s.time_profiles[it.key()] = ProfilesOf(pool[static_cast<size_t>(i)]);
      }
    }
  }
  EachMember(doc, "aoMeta", [&](const std::string& k, const Json& v) {
    auto id = IdKey(k);
    if (!id) return;
    AOMeta m;
    m.identification_mode = Str(v, "identificationMode");
    m.runtime_handler = Str(v, "runtimeHandler");
    m.mode_model = Str(v, "modeModel");
    m.use_production_calendar = Bool(v, "useProductionCalendar");
    m.deny_under_duress = Bool(v, "denyUnderDuress");
    s.ao_meta[*id] = std::move(m);
  });
  const Json& window = Member(doc, "productionCalendarWindow");
  if (window.is_array())
    for (const auto& day : window) s.calendar_window.emplace_back(Str(day, "date"), Str(day, "type"));
  IdToNames(doc, "aoPerimeters", s.ao_perimeters);
  IdToNames(doc, "aoConditionSets", s.ao_condition_sets);
  IdToNames(doc, "aoConditionRequiresAbsent", s.ao_condition_requires_absent);
  IdToNames(doc, "aoConditionRequiresPresent", s.ao_condition_requires_present);
  IdToNames(doc, "aoQuotaSpend", s.ao_quota_spend);
  IdToNames(doc, "personPresence", s.person_presence);
  EachMember(doc, "aoPresence", [&](const std::string& k, const Json& v) { s.ao_presence[k] = IntList(v); });
  EachMember(doc, "perimeters", [&](const std::string& k, const Json& v) {
    Perimeter p;
    p.mode = Str(v, "mode");
    p.repeat_entry_cooldown_sec = Int(v, "repeatEntryCooldownSec");
    p.auto_clear_after_sec = Int(v, "autoClearAfterSec");
    const Json& deny = Member(v, "denyInternalExit");
    if (deny.is_boolean()) p.deny_internal_exit = deny.get<bool>();
    s.perimeters[k] = std::move(p);
  });
  EachMember(doc, "conditions", [&](const std::string& k, const Json& v) {
    s.conditions[k] = ConditionPolicy{Str(v, "label"), Int(v, "ttlSec"), Str(v, "setOn"), Str(v, "clearOn")};
  });
  return s;
}

}  // namespace acs::behavior
