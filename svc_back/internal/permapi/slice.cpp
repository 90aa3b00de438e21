// Building and writing the permission slice.
#include "svc_back/internal/permapi/slice.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <tuple>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"

namespace acs::permapi {
namespace {

using Clock = std::chrono::system_clock;

// Indices of `ids` in the order of their decimal texts (how the document orders its maps).
template <typename T, typename IdOf>
std::vector<size_t> TextOrder(const std::vector<T>& items, IdOf id_of) {
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(std::to_string(id_of(items[i])), i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<size_t> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

// The keys of an id-keyed map in text order.
template <typename V>
std::vector<std::pair<std::string, const V*>> TextKeyed(const std::map<int64_t, V>& m) {
  std::vector<std::pair<std::string, const V*>> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace_back(std::to_string(k), &v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

std::string TrimLowerText(const Json* v) {
  return v != nullptr && v->is_string() ? text::ToLower(text::TrimSpace(v->get<std::string>())) : "";
}

bool JsonTrue(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

void WriteIntList(json::StreamWriter& w, const std::vector<int64_t>& v) {
  w.BeginArray();
  for (int64_t x : v) w.Int(x);
  w.EndArray();
}

void WriteStringList(json::StreamWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& x : v) w.String(x);
  w.EndArray();
}

void WriteNameMap(json::StreamWriter& w, std::string_view key, const AONames& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, names] : m) {
    w.Key(k);
    WriteStringList(w, names);
  }
  w.EndObject();
}

void WriteIdMap(json::StreamWriter& w, std::string_view key, const std::map<std::string, std::vector<int64_t>>& m) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, ids] : m) {
    w.Key(k);
    WriteIntList(w, ids);
  }
  w.EndObject();
}

void WriteClasses(json::StreamWriter& w, const AccessClasses& c) {
  w.BeginObject();
  for (const auto& [type, cls] : c) {
    w.Key(type);
    w.String(cls);
  }
  w.EndObject();
}

void WriteIdentifier(json::StreamWriter& w, const IdentifierDTO& d) {
  w.BeginObject();
  w.Key("identifierId");
  w.Int(d.identifier_id);
  if (d.person_id) {
    w.Key("personId");
    w.Int(*d.person_id);
  }
  w.Key("state");
  w.String(d.state);
  w.Key("kind");
  w.String(d.kind);
  if (!d.verification_flags.empty()) {
    w.Key("verificationFlags");
    WriteStringList(w, d.verification_flags);
  }
  if (d.valid_from) {
    w.Key("validFrom");
    w.String(*d.valid_from);
  }
  if (d.valid_to) {
    w.Key("validTo");
    w.String(*d.valid_to);
  }
  w.EndObject();
}

void WritePerson(json::StreamWriter& w, const PersonDTO& p, const std::map<std::string, AuthFactorRow>* factors) {
  w.BeginObject();
  w.Key("personId");
  w.Int(p.person_id);
  w.Key("state");
  w.String(p.state);
  w.Key("displayName");
  w.String(p.display_name);
  w.Key("kind");
  w.String(p.kind);
  w.Key("requiresEscort");
  w.Bool(p.requires_escort);
  w.Key("canEscort");
  w.Bool(p.can_escort);
  if (factors != nullptr && !factors->empty()) {
    w.Key("authFactors");
    w.BeginObject();
    for (const auto& [type, f] : *factors) {
      w.Key(type);
      w.BeginObject();
      w.Key("factorType");
      w.String(f.factor_type);
      w.Key("algorithm");
      w.String(f.algorithm);
      w.Key("verifier");
      w.String(f.verifier);
      w.Key("salt");
      w.String(f.salt);
      w.Key("status");
      w.String(f.status);
      if (f.pin_length != 0) {
        w.Key("pinLength");
        w.Int(f.pin_length);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteOptText(json::StreamWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

void WriteOptInt(json::StreamWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}

void WritePass(json::StreamWriter& w, const PassDTO& p) {
  w.BeginObject();
  w.Key("passId");
  w.Int(p.pass_id);
  w.Key("personId");
  w.Int(p.person_id);
  w.Key("state");
  w.String(p.state);
  WriteOptText(w, "number", p.number);
  WriteOptText(w, "validFrom", p.valid_from);
  WriteOptText(w, "validTo", p.valid_to);
  w.Key("timeMode");
  w.String(p.time_mode);
  w.Key("ignoreTime");
  w.Bool(p.ignore_time);
  WriteOptInt(w, "quota", p.quota);
  WriteOptInt(w, "remainingUses", p.remaining_uses);
  WriteOptInt(w, "escortHostPersonId", p.escort_host_person_id);
  w.EndObject();
}

void WriteFlag(json::StreamWriter& w, std::string_view key, bool v) {
  if (!v) return;
  w.Key(key);
  w.Bool(true);
}

void WriteNonEmpty(json::StreamWriter& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void WriteMeta(json::StreamWriter& w, const AOMeta& m) {
  w.BeginObject();
  w.Key("identificationMode");
  w.String(m.identification_mode);
  WriteFlag(w, "denyUnderDuress", m.deny_under_duress);
  WriteFlag(w, "useProductionCalendar", m.use_production_calendar);
  WriteNonEmpty(w, "semantic", m.semantic);
  WriteNonEmpty(w, "passageSides", m.passage_sides);
  WriteFlag(w, "confirmedPassage", m.confirmed_passage);
  WriteNonEmpty(w, "modeModel", m.mode_model);
  WriteNonEmpty(w, "runtimeHandler", m.runtime_handler);
  if (m.features.Any()) {
    const AOFeatures& f = m.features;
    w.Key("features");
    w.BeginObject();
    WriteFlag(w, "accessSchedule", f.access_schedule);
    WriteFlag(w, "productionCalendar", f.production_calendar);
    WriteFlag(w, "antiPassback", f.anti_passback);
    WriteFlag(w, "conditionalAccess", f.conditional_access);
    WriteFlag(w, "componentScopedGrants", f.component_scoped_grants);
    WriteFlag(w, "videoJournal", f.video_journal);
    WriteFlag(w, "operatorSessions", f.operator_sessions);
    w.EndObject();
  }
  w.EndObject();
}

// The pool-and-index form: ids walked in text order, each distinct triple pooled once.
void WriteTimeProfiles(json::StreamWriter& w, const std::map<int64_t, TimeProfiles>& profiles) {
  std::vector<const TimeProfiles*> pool;
  std::map<std::tuple<std::string_view, std::string_view, std::string_view>, size_t> pooled;
  std::vector<std::pair<std::string, size_t>> idx;
  for (const auto& [key, tp] : TextKeyed(profiles)) {
    auto [it, added] = pooled.try_emplace({tp->normal, tp->short_profile, tp->extended}, pool.size());
    if (added) pool.push_back(tp);
    idx.emplace_back(key, it->second);
  }
  w.BeginObject();
  w.Key("pool");
  w.BeginArray();
  for (const TimeProfiles* tp : pool) {
    w.BeginObject();
    w.Key("normal");
    w.String(tp->normal);
    w.Key("short");
    w.String(tp->short_profile);
    w.Key("extended");
    w.String(tp->extended);
    w.EndObject();
  }
  w.EndArray();
  w.Key("idx");
  w.BeginObject();
  for (const auto& [key, at] : idx) {
    w.Key(key);
    w.Int(static_cast<int64_t>(at));
  }
  w.EndObject();
  w.EndObject();
}

}  // namespace

bool AOFeatures::Any() const {
  return access_schedule || production_calendar || anti_passback || conditional_access || component_scoped_grants ||
         video_journal || operator_sessions;
}

// ---- access-object inputs ----

std::string NormalizeProductionCalendarDayType(std::string_view t) {
  std::string v = text::ToLower(text::TrimSpace(t));
  if (v == "short" || v == "holiday" || v == "weekend") return v;
  return "workday";
}

TimeProfiles ExtractTimeProfiles(std::string_view props_text, std::vector<std::string>* closed) {
  const std::string open = hwapi::accessobjects::AlwaysOpenTimeProfile();
  const std::string shut(hwapi::accessobjects::kTimeProfileSlots, '0');
  TimeProfiles tp{open, open, open};
  if (text::TrimSpace(props_text).empty()) return tp;
  auto props = json::Parse(props_text);
  const Json* profiles = props.ok() ? Member(*props, "timeProfiles") : nullptr;
  if (!props.ok() || !props->is_object() || (profiles != nullptr && !profiles->is_null() && !profiles->is_object())) {
    if (closed != nullptr) closed->push_back(props.ok() && props->is_object() ? "timeProfiles" : "props");
    return {shut, shut, shut};
  }
  if (profiles == nullptr || profiles->is_null()) return tp;
  for (auto [key, slot] : {std::pair{"normal", &tp.normal}, std::pair{"short", &tp.short_profile},
                           std::pair{"extended", &tp.extended}}) {
    const Json* v = Member(*profiles, key);
    if (v == nullptr || v->is_null()) continue;
    Result<std::string> valid = v->is_string()
                                    ? hwapi::accessobjects::ValidateAccessObjectTimeProfile(key, v->get<std::string>())
                                    : Result<std::string>(InvalidArgumentError("not a text"));
    if (valid.ok()) {
      *slot = *valid;
    } else {
      *slot = shut;
      if (closed != nullptr) closed->push_back(key);
    }
  }
  return tp;
}

std::string ExtractIdentificationMode(const Json& props) {
  const Json* v = Member(props, "identificationMode");
  if (v != nullptr && v->is_string()) {
    std::string t = text::TrimSpace(v->get<std::string>());
    if (!t.empty()) return t;
  }
  return "card_only";
}

bool ExtractPropFlag(const Json& props, std::string_view key) {
  const Json* v = Member(props, key);
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string t = text::ToLower(text::TrimSpace(v->get<std::string>()));
    return t == "true" || t == "1" || t == "yes" || t == "on";
  }
  return false;
}

std::string RuntimeHandlerFromAOCaps(std::string_view mode_model, std::string_view type) {
  const std::string m = text::ToLower(text::TrimSpace(mode_model));
  if (m == "door" || m == "static" || m == "barrier" || m == "cabinet" || m == "turnstile") return m;
  const std::string t = text::ToLower(text::TrimSpace(type));
  if (t == "door" || t == "barrier" || t == "cabinet" || t == "turnstile") return t;
  return "";
}

Result<std::map<std::string, std::vector<int64_t>>> LoadTagToAccessObjectIDs(db::Store* hw, const std::string& serial) {
  std::map<std::string, std::vector<int64_t>> out;
  ACS_RETURN_IF_ERROR(ScanControllerTags(hw, serial, true, [&](int64_t id, const std::string& tag) {
    if (IsPolicyTag(tag)) return;
    std::string key = TagMatchKey(tag);
    if (key.empty()) return;
    auto& ids = out[key];
    // Several spellings of one tag on one object name it once.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }));
  for (auto& [k, ids] : out) std::sort(ids.begin(), ids.end());
  return out;
}

Result<std::map<int64_t, TimeProfiles>> LoadAccessObjectTimeProfiles(db::Store* hw, const std::string& serial,
                                                                     const std::set<int64_t>& relevant) {
  std::map<int64_t, TimeProfiles> out;
  if (hw == nullptr || relevant.empty()) return out;
  ACS_RETURN_IF_ERROR(hw->Query("SELECT access_object_id, props_json FROM access_objects WHERE controller_serial=? "
                                "ORDER BY access_object_id;",
                                {serial}, [&](const db::Row& r) {
                                  const int64_t id = r.Int(0);
                                  if (!relevant.count(id)) return Status::Ok();
                                  std::vector<std::string> closed;
                                  out[id] = ExtractTimeProfiles(r.Text(1), &closed);
                                  if (!closed.empty()) {
                                    std::string keys;
                                    for (const auto& k : closed) keys += (keys.empty() ? "" : ",") + k;
                                    Logf("permapi: access object %lld: malformed time profile (%s): access closed",
                                         static_cast<long long>(id), keys.c_str());
                                  }
                                  return Status::Ok();
                                }));
  return out;
}

Result<std::map<int64_t, AOMeta>> LoadAccessObjectMeta(db::Store* hw, const std::string& serial,
                                                       const std::set<int64_t>& relevant) {
  std::map<int64_t, AOMeta> out;
  if (hw == nullptr || relevant.empty()) return out;
  Status st = hw->Query(
      "SELECT a.access_object_id, a.type, a.props_json, t.components_json FROM access_objects a LEFT JOIN "
      "access_object_types t ON t.type=a.type WHERE a.controller_serial=? ORDER BY a.access_object_id;",
      {serial}, [&](const db::Row& r) -> Status {
        const int64_t id = r.Int(0);
        if (!relevant.count(id)) return Status::Ok();
        AOMeta m;
        auto props_r = json::Parse(r.Text(2));
        const Json props = props_r.ok() ? *props_r : Json();
        m.identification_mode = ExtractIdentificationMode(props);
        m.deny_under_duress = ExtractPropFlag(props, "denyUnderDuress");
        m.use_production_calendar = ExtractPropFlag(props, "useProductionCalendar");
        const std::string def_text = text::TrimSpace(r.Text(3));
        if (!def_text.empty()) {
          auto def = json::Parse(def_text);
          if (!def.ok()) {
            return InvalidArgumentError(Sprintf("decode access_object_types.components_json for AO %lld: %s",
                                                static_cast<long long>(id), def.status().message().c_str()));
          }
          const Json* schema = Member(*def, "schema");
          if (schema != nullptr && schema->is_string() && text::TrimSpace(schema->get<std::string>()) == "aoType.v2") {
            const Json* caps = Member(*def, "capabilities");
            if (caps != nullptr) {
              m.semantic = TrimLowerText(Member(*caps, "semantic"));
              m.passage_sides = TrimLowerText(Member(*caps, "passageSides"));
              m.confirmed_passage = JsonTrue(Member(*caps, "confirmedPassage"));
              m.mode_model = TrimLowerText(Member(*caps, "modeModel"));
              if (const Json* f = Member(*caps, "features")) {
                m.features = {JsonTrue(Member(*f, "accessSchedule")),   JsonTrue(Member(*f, "productionCalendar")),
                              JsonTrue(Member(*f, "antiPassback")),     JsonTrue(Member(*f, "conditionalAccess")),
                              JsonTrue(Member(*f, "componentScopedGrants")), JsonTrue(Member(*f, "videoJournal")),
                              JsonTrue(Member(*f, "operatorSessions"))};
              }
            }
            m.runtime_handler = RuntimeHandlerFromAOCaps(m.mode_model, r.Text(1));
          }
        }
        out[id] = std::move(m);
        return Status::Ok();
      });
  if (!st.ok()) return st;
  return out;
}

Result<std::map<std::string, std::string>> LoadProductionCalendarDays(db::Store* hw, int year) {
  std::map<std::string, std::string> out;
  if (hw == nullptr) return out;
  ACS_ASSIGN_OR_RETURN(auto row, hw->QueryRow("SELECT days_json FROM production_calendars WHERE year=?;",
                                              {int64_t{year}}));
  if (!row || row->IsNull(0) || text::TrimSpace(row->Text(0)).empty()) return out;
  auto days = json::Parse(row->Text(0));
  if (!days.ok() || !days->is_object()) {
    return InvalidArgumentError(Sprintf("decode production_calendars(%d).days_json: %s", year,
                                        days.ok() ? "not an object of texts" : days.status().message().c_str()));
  }
  for (const auto& [date, type] : days->items()) {
    if (!type.is_string()) {
      return InvalidArgumentError(Sprintf("decode production_calendars(%d).days_json: day %s is not a text", year,
                                          date.c_str()));
    }
    out[date] = type.get<std::string>();
  }
  return out;
}

Result<std::vector<CalendarDay>> BuildProductionCalendarWindowAt(db::Store* hw, Clock::time_point now) {
  const std::string today = LocalDate(now);
  const int64_t day = *DateDayNumber(today);
  std::vector<CalendarDay> out;
  std::map<int, std::map<std::string, std::string>> years;
  for (int64_t off = -2; off <= 2; ++off) out.push_back({DateFromDayNumber(day + off), ""});
  for (const auto& d : out) years.emplace(std::stoi(d.date.substr(0, 4)), std::map<std::string, std::string>{});
  if (hw != nullptr) {
    for (auto& [year, days] : years) {
      ACS_ASSIGN_OR_RETURN(days, LoadProductionCalendarDays(hw, year));
    }
  }
  for (auto& d : out) {
    const auto& days = years[std::stoi(d.date.substr(0, 4))];
    auto it = days.find(d.date);
    d.type = NormalizeProductionCalendarDayType(it == days.end() ? "" : it->second);
  }
  return out;
}

// ---- the build ----

Result<PermSlice> BuildPermSlice(const Store& s, const std::string& serial, Clock::time_point now) {
  PermSlice out;
  db::Store& db = *s.db;
  db::Store* hw = s.hw.get();
  out.controller_serial = serial;
  ACS_ASSIGN_OR_RETURN(out.version, CurrentPermVersion(db));
  ACS_ASSIGN_OR_RETURN(out.persons, ListPersons(db));
  ACS_ASSIGN_OR_RETURN(out.identifiers, ListIdentifiers(db));
  ACS_ASSIGN_OR_RETURN(out.passes, ListPasses(db));
  out.generated_at = text::FormatRFC3339(now);

  ACS_ASSIGN_OR_RETURN(out.auth_factors, LoadAllPersonAuthFactors(db));
  std::set<int64_t> person_ids, archived;
  for (const auto& p : out.persons) {
    person_ids.insert(p.person_id);
    out.person_to_pass[p.person_id];
    if (IsArchivedState(p.state)) archived.insert(p.person_id);
  }
  // Factors of persons outside the list are never handed out.
  for (auto it = out.auth_factors.begin(); it != out.auth_factors.end();) {
    it = person_ids.count(it->first) ? std::next(it) : out.auth_factors.erase(it);
  }

  // Identifiers by code: of two with the same key the higher id wins.
  std::map<std::string, size_t> by_code;
  for (size_t i = 0; i < out.identifiers.size(); ++i) {
    by_code[out.identifiers[i].type + "|" + out.identifiers[i].code] = i;
  }
  out.identifiers_by_code.assign(by_code.begin(), by_code.end());

  ACS_ASSIGN_OR_RETURN(auto valid_aos, LoadValidAccessObjectIDSet(hw, serial));
  ACS_ASSIGN_OR_RETURN(auto valid_tags, LoadValidTagSet(hw, serial));
  ACS_ASSIGN_OR_RETURN(auto ident_links, LoadAllPassIdentifierLinks(db));
  ACS_ASSIGN_OR_RETURN(auto ao_links, LoadAllPassAccessObjectLinks(db));
  ACS_ASSIGN_OR_RETURN(auto ao_scopes, LoadAllPassAccessObjectComponents(db));
  ACS_ASSIGN_OR_RETURN(auto tag_links, LoadAllPassTagLinks(db));
  ACS_ASSIGN_OR_RETURN(auto tag_classes, LoadAllPassTagAccessClasses(db));
  ACS_ASSIGN_OR_RETURN(auto route_links, LoadAllPassRouteLinks(&db));

  out.grants.resize(out.passes.size());
  for (size_t i = 0; i < out.passes.size(); ++i) {
    const PassDTO& p = out.passes[i];
    PassGrants& g = out.grants[i];
    out.person_to_pass[p.person_id].push_back(p.pass_id);
    if (auto it = ident_links.find(p.pass_id); it != ident_links.end()) g.identifier_ids = std::move(it->second);
    // A blacklisted owner is granted nothing, whatever the pass says.
    if (archived.count(p.person_id)) continue;
    if (auto it = ao_links.find(p.pass_id); it != ao_links.end()) {
      const auto* scopes = ao_scopes.count(p.pass_id) ? &ao_scopes[p.pass_id] : nullptr;
      for (int64_t ao : it->second) {
        if (!valid_aos.count(ao)) continue;
        g.access_object_ids.push_back(ao);
        if (scopes != nullptr) {
          if (auto sc = scopes->find(ao); sc != scopes->end()) g.components.emplace_back(ao, sc->second);
        }
      }
    }
    if (auto it = tag_links.find(p.pass_id); it != tag_links.end()) {
      const auto* classes = tag_classes.count(p.pass_id) ? &tag_classes[p.pass_id] : nullptr;
      std::set<std::string> seen;
      for (const auto& tag : it->second) {
        std::string key = TagMatchKey(tag);
        if (!valid_tags.keys.count(key) || !seen.insert(key).second) continue;
        g.tags.push_back(key);
        if (classes != nullptr) {
          if (auto c = classes->find(text::TrimSpace(tag)); c != classes->end()) g.tag_classes[key] = c->second;
        }
      }
    }
    if (auto it = route_links.find(p.pass_id); it != route_links.end()) g.routes = std::move(it->second);
  }

  ACS_ASSIGN_OR_RETURN(out.tag_to_aos, LoadTagToAccessObjectIDs(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.ao_routes, LoadAccessObjectRoutes(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.ao_presence, LoadAccessObjectPresence(hw, serial));

  std::set<int64_t> relevant;
  for (const auto& g : out.grants) {
    relevant.insert(g.access_object_ids.begin(), g.access_object_ids.end());
    for (const auto& t : g.tags) {
      if (auto it = out.tag_to_aos.find(t); it != out.tag_to_aos.end()) relevant.insert(it->second.begin(), it->second.end());
    }
    for (const auto& r : g.routes) {
      if (auto it = out.ao_routes.find(r); it != out.ao_routes.end()) relevant.insert(it->second.begin(), it->second.end());
    }
  }
  for (const auto& [zone, ids] : out.ao_presence) relevant.insert(ids.begin(), ids.end());

  ACS_ASSIGN_OR_RETURN(out.time_profiles, LoadAccessObjectTimeProfiles(hw, serial, relevant));
  ACS_ASSIGN_OR_RETURN(out.ao_meta, LoadAccessObjectMeta(hw, serial, relevant));
  ACS_ASSIGN_OR_RETURN(out.calendar, BuildProductionCalendarWindowAt(hw, now));

  ACS_ASSIGN_OR_RETURN(out.ao_perimeters, LoadAccessObjectPerimeters(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.perimeters, LoadPerimeterPolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.conditions, LoadConditionPolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.condition_badges, LoadAccessObjectConditionBadges(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.quota_rules, LoadQuotaRulePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.ao_quota_spend, LoadAccessObjectQuotaBadges(hw, serial));
  ACS_ASSIGN_OR_RETURN(out.routes, LoadRoutePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.presence_zones, LoadPresenceZonePolicies(&db));
  ACS_ASSIGN_OR_RETURN(out.person_presence, LoadAllPersonPresenceZones(&db, &person_ids));

  out.content_hash = ComputePermSliceContentHash(out);
  return out;
}

// ---- writing ----

void WritePermSlice(const PermSlice& s, json::StreamWriter& w, bool for_hash) {
  w.BeginObject();
  w.Key("schema");
  w.String(kPermSliceSchema);
  w.Key("controllerSerial");
  w.String(s.controller_serial);
  w.Key("version");
  w.Int(for_hash ? 0 : s.version);
  w.Key("contentHash");
  w.String(for_hash ? "" : s.content_hash);
  w.Key("generatedAt");
  w.String(for_hash ? "" : s.generated_at);

  w.Key("identifiersByCode");
  w.BeginObject();
  for (const auto& [key, i] : s.identifiers_by_code) {
    w.Key(key);
    WriteIdentifier(w, s.identifiers[i]);
  }
  w.EndObject();

  const auto person_order = TextOrder(s.persons, [](const PersonDTO& p) { return p.person_id; });
  w.Key("personsById");
  w.BeginObject();
  for (size_t i : person_order) {
    const PersonDTO& p = s.persons[i];
    auto f = s.auth_factors.find(p.person_id);
    w.Key(std::to_string(p.person_id));
    WritePerson(w, p, f == s.auth_factors.end() ? nullptr : &f->second);
  }
  w.EndObject();

  const auto pass_order = TextOrder(s.passes, [](const PassDTO& p) { return p.pass_id; });
  w.Key("passesById");
  w.BeginObject();
  for (size_t i : pass_order) {
    w.Key(std::to_string(s.passes[i].pass_id));
    WritePass(w, s.passes[i]);
  }
  w.EndObject();

  w.Key("personToPassIds");
  w.BeginObject();
  for (const auto& [key, ids] : TextKeyed(s.person_to_pass)) {
    w.Key(key);
    WriteIntList(w, *ids);
  }
  w.EndObject();

  auto per_pass = [&](std::string_view key, auto write_value) {
    w.Key(key);
    w.BeginObject();
    for (size_t i : pass_order) {
      w.Key(std::to_string(s.passes[i].pass_id));
      write_value(s.grants[i]);
    }
    w.EndObject();
  };
  per_pass("passToIdentifierIds", [&](const PassGrants& g) { WriteIntList(w, g.identifier_ids); });
  per_pass("passToAccessObjectIds", [&](const PassGrants& g) { WriteIntList(w, g.access_object_ids); });

  std::vector<std::pair<std::string, const std::vector<int64_t>*>> scoped;
  for (size_t i = 0; i < s.passes.size(); ++i) {
    for (const auto& [ao, comps] : s.grants[i].components) {
      scoped.emplace_back(AccessObjectComponentScopeKey(s.passes[i].pass_id, ao), &comps);
    }
  }
  std::sort(scoped.begin(), scoped.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.Key("passToAccessObjectComponents");
  w.BeginObject();
  for (const auto& [key, comps] : scoped) {
    w.Key(key);
    WriteIntList(w, *comps);
  }
  w.EndObject();

  per_pass("passToTagIds", [&](const PassGrants& g) { WriteStringList(w, g.tags); });
  bool any_classes = false;
  for (const auto& g : s.grants) any_classes |= !g.tag_classes.empty();
  if (any_classes) {
    w.Key("passTagAccessClasses");
    w.BeginObject();
    for (size_t i : pass_order) {
      const PassGrants& g = s.grants[i];
      if (g.tag_classes.empty()) continue;
      w.Key(std::to_string(s.passes[i].pass_id));
      w.BeginObject();
      for (const auto& [tag, classes] : g.tag_classes) {
        w.Key(tag);
        WriteClasses(w, classes);
      }
      w.EndObject();
    }
    w.EndObject();
  }

  WriteIdMap(w, "tagToAccessObjectIds", s.tag_to_aos);
  w.Key("accessObjectTimeProfiles");
  WriteTimeProfiles(w, s.time_profiles);
  w.Key("aoMeta");
  w.BeginObject();
  for (const auto& [key, meta] : TextKeyed(s.ao_meta)) {
    w.Key(key);
    WriteMeta(w, *meta);
  }
  w.EndObject();
  w.Key("productionCalendarWindow");
  w.BeginArray();
  for (const auto& d : s.calendar) {
    w.BeginObject();
    w.Key("date");
    w.String(d.date);
    w.Key("type");
    w.String(d.type);
    w.EndObject();
  }
  w.EndArray();

  WriteNameMap(w, "aoPerimeters", s.ao_perimeters);
  w.Key("perimeters");
  w.BeginObject();
  for (const auto& [name, p] : s.perimeters) {
    w.Key(name);
    w.BeginObject();
    w.Key("mode");
    w.String(p.mode);
    w.Key("repeatEntryCooldownSec");
    w.Int(p.repeat_entry_cooldown_sec);
    w.Key("autoClearAfterSec");
    w.Int(p.auto_clear_after_sec);
    w.Key("denyInternalExit");
    w.Bool(p.deny_internal_exit);
    w.EndObject();
  }
  w.EndObject();
  w.Key("conditions");
  w.BeginObject();
  for (const auto& [name, c] : s.conditions) {
    w.Key(name);
    w.BeginObject();
    w.Key("label");
    w.String(c.label);
    w.Key("ttlSec");
    w.Int(c.ttl_sec);
    WriteNonEmpty(w, "setOn", c.set_on);
    WriteNonEmpty(w, "clearOn", c.clear_on);
    w.EndObject();
  }
  w.EndObject();
  WriteNameMap(w, "aoConditionSets", s.condition_badges.sets);
  WriteNameMap(w, "aoConditionRequiresAbsent", s.condition_badges.requires_absent);
  WriteNameMap(w, "aoConditionRequiresPresent", s.condition_badges.requires_present);
  w.Key("quotaRules");
  w.BeginObject();
  for (const auto& [name, q] : s.quota_rules) {
    w.Key(name);
    w.BeginObject();
    w.Key("label");
    w.String(q.label);
    w.Key("graceSec");
    w.Int(q.grace_sec);
    w.EndObject();
  }
  w.EndObject();
  WriteNameMap(w, "aoQuotaSpend", s.ao_quota_spend);
  w.Key("routes");
  w.BeginObject();
  for (const auto& [name, r] : s.routes) {
    w.Key(name);
    w.BeginObject();
    w.Key("label");
    w.String(r.label);
    w.EndObject();
  }
  w.EndObject();
  WriteIdMap(w, "aoRoutes", s.ao_routes);
  per_pass("passRoutes", [&](const PassGrants& g) { WriteStringList(w, g.routes); });
  w.Key("presenceZones");
  w.BeginObject();
  for (const auto& [name, z] : s.presence_zones) {
    w.Key(name);
    w.BeginObject();
    w.Key("label");
    w.String(z.label);
    w.Key("timeoutSec");
    w.Int(z.timeout_sec);
    w.EndObject();
  }
  w.EndObject();
  WriteIdMap(w, "aoPresence", s.ao_presence);
  WriteNameMap(w, "personPresence", s.person_presence);
  w.EndObject();
}

std::string PermSliceText(const PermSlice& slice) {
  std::string out;
  json::StreamWriter w([&](std::string_view p) {
    out.append(p);
    return true;
  });
  WritePermSlice(slice, w, false);
  w.Finish();
  return out;
}

std::string ComputePermSliceContentHash(const PermSlice& slice) {
  // The hash is taken over the document text alone: the line feed that ends the HTTP reply is not
  // part of it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  json::StreamWriter w([&](std::string_view p) { return EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1; });
  WritePermSlice(slice, w, true);
  w.Finish();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace acs::permapi
