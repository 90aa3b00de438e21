// Writing the permission slice: the document's wire form, in the key order its readers expect,
// and its content hash. Building it is in slice.cpp.
#include "svc_back/internal/permapi/slice_writer.h"
#include "svc_back/internal/permapi/slice.h"

#include <openssl/evp.h>

#include <charconv>
#include <tuple>

#include "common/digest/digest.h"

namespace acs::permapi {
namespace {

// Orders integers as their decimal texts compare (the document's map key order) without writing
// them: a minus sign sorts before every digit, and digits compare left-aligned, a prefix first.
// The key of v: its sign, |v| padded with zeros to 20 digits, its digit count.
struct TextOrderKey {
  bool non_negative;
  uint64_t high;  // the first 19 padded digits
  uint8_t last;   // the twentieth
  uint8_t digits;
  auto operator<=>(const TextOrderKey&) const = default;
};

TextOrderKey TextOrderKeyOf(int64_t v) {
  static constexpr uint64_t kPow10[] = {1ULL,
                                        10ULL,
                                        100ULL,
                                        1000ULL,
                                        10000ULL,
                                        100000ULL,
                                        1000000ULL,
                                        10000000ULL,
                                        100000000ULL,
                                        1000000000ULL,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL};
  const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  uint8_t digits = 1;
  while (digits < 19 && mag >= kPow10[digits]) ++digits;
  if (digits == 19 && mag >= 10000000000000000000ULL) digits = 20;
  // 19 digits or fewer fill `high` left-aligned; a 20-digit magnitude keeps its last digit apart.
  if (digits == 20) return {v >= 0, mag / 10, static_cast<uint8_t>(mag % 10), digits};
  return {v >= 0, mag * kPow10[19 - digits], 0, digits};
}

// Indices of `items` in the text order of their ids.
template <typename T, typename IdOf>
std::vector<size_t> TextOrder(const std::vector<T>& items, IdOf id_of) {
  std::vector<std::pair<TextOrderKey, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(TextOrderKeyOf(id_of(items[i])), i);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<size_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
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

// A decimal id as a member key, without a heap text.
void IdKey(json::StreamWriter& w, int64_t id) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, id);
  w.Key(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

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

void WriteIdMap(json::StreamWriter& w, std::string_view key,
                const std::map<std::string, std::vector<int64_t>>& m) {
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

void WriteIdentifier(json::StreamWriter& w, const SliceIdentifier& d) {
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

void WritePerson(json::StreamWriter& w, const SlicePerson& p) {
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
  if (!p.auth_factors.empty()) {
    w.Key("authFactors");
    w.BeginObject();
    for (const auto& f : p.auth_factors) {
      w.Key(f.factor_type);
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

void WriteOptText(json::StreamWriter& w, std::string_view key,
                  const std::optional<std::string>& v) {
  if (!v) return;
  w.Key(key);
  w.String(*v);
}

void WriteOptInt(json::StreamWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (!v) return;
  w.Key(key);
  w.Int(*v);
}

void WritePass(json::StreamWriter& w, const SlicePass& p) {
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
    auto [it, added] =
        pooled.try_emplace({tp->normal, tp->short_profile, tp->extended}, pool.size());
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

// Every member after generatedAt, the writer standing inside the document object.
void WriteSliceBody(const PermSlice& s, json::StreamWriter& w) {
  w.Key("identifiersByCode");
  w.BeginObject();
  for (const auto& [key, i] : s.identifiers_by_code) {
    w.Key(key);
    WriteIdentifier(w, s.identifiers[i]);
  }
  w.EndObject();

  const auto person_order = TextOrder(s.persons, [](const SlicePerson& p) { return p.person_id; });
  w.Key("personsById");
  w.BeginObject();
  for (size_t i : person_order) {
    IdKey(w, s.persons[i].person_id);
    WritePerson(w, s.persons[i]);
  }
  w.EndObject();

  const auto pass_order = TextOrder(s.passes, [](const SlicePass& p) { return p.pass_id; });
  w.Key("passesById");
  w.BeginObject();
  for (size_t i : pass_order) {
    IdKey(w, s.passes[i].pass_id);
    WritePass(w, s.passes[i]);
  }
  w.EndObject();

  w.Key("personToPassIds");
  w.BeginObject();
  // Built slices key this map by the persons (in the same id order) unless a pass lost its owner.
  const bool same_keys =
      s.person_to_pass.size() == s.persons.size() &&
      std::equal(s.persons.begin(), s.persons.end(), s.person_to_pass.begin(),
                 [](const SlicePerson& p, const auto& e) { return p.person_id == e.first; });
  for (size_t i : same_keys ? person_order
                            : TextOrder(s.person_to_pass, [](const auto& e) { return e.first; })) {
    IdKey(w, s.person_to_pass[i].first);
    WriteIntList(w, s.person_to_pass[i].second);
  }
  w.EndObject();

  auto per_pass = [&](std::string_view key, auto write_value) {
    w.Key(key);
    w.BeginObject();
    for (size_t i : pass_order) {
      IdKey(w, s.passes[i].pass_id);
      write_value(s.grants[i]);
    }
    w.EndObject();
  };
  per_pass("passToIdentifierIds", [&](const PassGrants& g) { WriteIntList(w, g.identifier_ids); });
  per_pass("passToAccessObjectIds",
           [&](const PassGrants& g) { WriteIntList(w, g.access_object_ids); });

  std::vector<std::pair<std::string, const std::vector<int64_t>*>> scoped;
  for (size_t i = 0; i < s.passes.size(); ++i) {
    for (const auto& [ao, comps] : s.grants[i].components) {
      scoped.emplace_back(AccessObjectComponentScopeKey(s.passes[i].pass_id, ao), &comps);
    }
  }
  std::sort(scoped.begin(), scoped.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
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
      IdKey(w, s.passes[i].pass_id);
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
}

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
  if (s.body_pieces.empty()) {
    WriteSliceBody(s, w);
  } else {
    w.Finish();
    for (const auto& piece : s.body_pieces) {
      w.Raw(piece);
      w.Finish();
    }
  }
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
  EVP_DigestInit_ex(ctx.get(), digest::Sha256(), nullptr);
  json::StreamWriter w(
      [&](std::string_view p) { return EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1; });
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
