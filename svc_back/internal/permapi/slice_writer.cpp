// Writing the permission slice: the document's wire form, in the key order its readers expect,
// and its content hash. Building it is in slice.cpp.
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

// Indices of `items` in the text order of their ids, into `out` (its room kept).
template <typename T, typename IdOf>
const std::vector<size_t>& TextOrder(const std::vector<T>& items, IdOf id_of,
                                     std::vector<size_t>* out) {
  std::vector<std::pair<TextOrderKey, size_t>> keyed;
  keyed.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) keyed.emplace_back(TextOrderKeyOf(id_of(items[i])), i);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out->clear();
  out->reserve(keyed.size());
  for (const auto& k : keyed) out->push_back(k.second);
  return *out;
}

const std::vector<size_t>& PersonTextOrder(const PermSlice& s, std::vector<size_t>* out) {
  return TextOrder(
      s.persons, [](const SlicePerson& p) { return p.person_id; }, out);
}

const std::vector<size_t>& PassTextOrder(const PermSlice& s, std::vector<size_t>* out) {
  return TextOrder(
      s.passes, [](const SlicePass& p) { return p.pass_id; }, out);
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

// One member each: the key, then the value. (Separate names: a text literal would take a bool
// overload.)
void PutText(json::StreamWriter& w, std::string_view key, std::string_view v) {
  w.Key(key);
  w.String(v);
}
void PutInt(json::StreamWriter& w, std::string_view key, int64_t v) {
  w.Key(key);
  w.Int(v);
}
void PutBool(json::StreamWriter& w, std::string_view key, bool v) {
  w.Key(key);
  w.Bool(v);
}
// The members the document leaves out when they carry nothing.
void PutOptText(json::StreamWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) PutText(w, key, *v);
}
void PutOptInt(json::StreamWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) PutInt(w, key, *v);
}
void PutNonEmpty(json::StreamWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) PutText(w, key, v);
}
void PutFlag(json::StreamWriter& w, std::string_view key, bool v) {
  if (v) PutBool(w, key, true);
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

// Member `key`: an object of the entries of `entries` (pairs of a text key and a value, in the
// order given), each value written by `write_value`.
template <typename Entries, typename WriteValue>
void WriteMap(json::StreamWriter& w, std::string_view key, const Entries& entries,
              WriteValue write_value) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : entries) {
    w.Key(k);
    write_value(v);
  }
  w.EndObject();
}

// WriteMap whose values are objects, their members written by `members`.
template <typename Entries, typename Members>
void WriteObjectMap(json::StreamWriter& w, std::string_view key, const Entries& entries,
                    Members members) {
  WriteMap(w, key, entries, [&](const auto& v) {
    w.BeginObject();
    members(v);
    w.EndObject();
  });
}

void WriteIdentifier(json::StreamWriter& w, const SliceIdentifier& d) {
  w.BeginObject();
  PutInt(w, "identifierId", d.identifier_id);
  PutOptInt(w, "personId", d.person_id);
  PutText(w, "state", d.state);
  PutText(w, "kind", d.kind);
  if (!d.verification_flags.empty()) {
    w.Key("verificationFlags");
    WriteStringList(w, d.verification_flags);
  }
  PutOptText(w, "validFrom", d.valid_from);
  PutOptText(w, "validTo", d.valid_to);
  w.EndObject();
}

void WritePerson(json::StreamWriter& w, const SlicePerson& p) {
  w.BeginObject();
  PutInt(w, "personId", p.person_id);
  PutText(w, "state", p.state);
  PutText(w, "displayName", p.display_name);
  PutText(w, "kind", p.kind);
  PutBool(w, "requiresEscort", p.requires_escort);
  PutBool(w, "canEscort", p.can_escort);
  if (!p.auth_factors.empty()) {
    w.Key("authFactors");
    w.BeginObject();
    for (const auto& f : p.auth_factors) {
      w.Key(f.factor_type);
      w.BeginObject();
      PutText(w, "factorType", f.factor_type);
      PutText(w, "algorithm", f.algorithm);
      PutText(w, "verifier", f.verifier);
      PutText(w, "salt", f.salt);
      PutText(w, "status", f.status);
      if (f.pin_length != 0) PutInt(w, "pinLength", f.pin_length);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

void WritePass(json::StreamWriter& w, const SlicePass& p) {
  w.BeginObject();
  PutInt(w, "passId", p.pass_id);
  PutInt(w, "personId", p.person_id);
  PutText(w, "state", p.state);
  PutOptText(w, "number", p.number);
  PutOptText(w, "validFrom", p.valid_from);
  PutOptText(w, "validTo", p.valid_to);
  PutText(w, "timeMode", p.time_mode);
  PutBool(w, "ignoreTime", p.ignore_time);
  PutOptInt(w, "quota", p.quota);
  PutOptInt(w, "remainingUses", p.remaining_uses);
  PutOptInt(w, "escortHostPersonId", p.escort_host_person_id);
  w.EndObject();
}

void WriteMeta(json::StreamWriter& w, const AOMeta& m) {
  w.BeginObject();
  PutText(w, "identificationMode", m.identification_mode);
  PutFlag(w, "denyUnderDuress", m.deny_under_duress);
  PutFlag(w, "useProductionCalendar", m.use_production_calendar);
  PutNonEmpty(w, "semantic", m.semantic);
  PutNonEmpty(w, "passageSides", m.passage_sides);
  PutFlag(w, "confirmedPassage", m.confirmed_passage);
  PutNonEmpty(w, "modeModel", m.mode_model);
  PutNonEmpty(w, "runtimeHandler", m.runtime_handler);
  if (m.features.Any()) {
    const AOFeatures& f = m.features;
    w.Key("features");
    w.BeginObject();
    PutFlag(w, "accessSchedule", f.access_schedule);
    PutFlag(w, "productionCalendar", f.production_calendar);
    PutFlag(w, "antiPassback", f.anti_passback);
    PutFlag(w, "conditionalAccess", f.conditional_access);
    PutFlag(w, "componentScopedGrants", f.component_scoped_grants);
    PutFlag(w, "videoJournal", f.video_journal);
    PutFlag(w, "operatorSessions", f.operator_sessions);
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
    PutText(w, "normal", tp->normal);
    PutText(w, "short", tp->short_profile);
    PutText(w, "extended", tp->extended);
    w.EndObject();
  }
  w.EndArray();
  WriteMap(w, "idx", idx, [&](size_t at) { w.Int(static_cast<int64_t>(at)); });
  w.EndObject();
}

// Every member after generatedAt, the writer standing inside the document object.
void WriteSliceBody(const PermSlice& s, json::StreamWriter& w) {
  auto write_ids = [&](const std::vector<int64_t>& ids) { WriteIntList(w, ids); };
  auto write_names = [&](const std::vector<std::string>& names) { WriteStringList(w, names); };

  w.Key("identifiersByCode");
  w.BeginObject();
  for (const auto& [key, i] : s.identifiers_by_code) {
    w.Key(key);
    WriteIdentifier(w, s.identifiers[i]);
  }
  w.EndObject();

  std::vector<size_t> persons_worked_out, passes_worked_out;
  const std::vector<size_t>& person_order = s.person_text_order.size() == s.persons.size()
                                                ? s.person_text_order
                                                : PersonTextOrder(s, &persons_worked_out);
  const std::vector<size_t>& pass_order = s.pass_text_order.size() == s.passes.size()
                                              ? s.pass_text_order
                                              : PassTextOrder(s, &passes_worked_out);
  // Member `key`: an object keyed by the ids of `items` in the text order `order`.
  auto by_id = [&](std::string_view key, const auto& items, const std::vector<size_t>& order,
                   auto id_of, auto write_value) {
    w.Key(key);
    w.BeginObject();
    for (size_t i : order) {
      IdKey(w, id_of(items[i]));
      write_value(i);
    }
    w.EndObject();
  };
  auto person_id = [](const auto& p) { return p.person_id; };
  auto pass_id = [](const SlicePass& p) { return p.pass_id; };
  by_id("personsById", s.persons, person_order, person_id,
        [&](size_t i) { WritePerson(w, s.persons[i]); });
  by_id("passesById", s.passes, pass_order, pass_id, [&](size_t i) { WritePass(w, s.passes[i]); });

  // Built slices key this map by the persons (in the same id order) unless a pass lost its owner.
  const bool same_keys =
      s.person_to_pass.size() == s.persons.size() &&
      std::equal(s.persons.begin(), s.persons.end(), s.person_to_pass.begin(),
                 [](const SlicePerson& p, const auto& e) { return p.person_id == e.first; });
  auto owner_of = [](const auto& e) { return e.first; };
  std::vector<size_t> owners_worked_out;
  by_id("personToPassIds", s.person_to_pass,
        same_keys ? person_order : TextOrder(s.person_to_pass, owner_of, &owners_worked_out),
        owner_of, [&](size_t i) { WriteIntList(w, s.person_to_pass[i].second); });

  // Member `key`: an object keyed by every pass, its value written from the pass's grants.
  auto per_pass = [&](std::string_view key, auto write_value) {
    by_id(key, s.passes, pass_order, pass_id, [&](size_t i) { write_value(s.grants[i]); });
  };
  per_pass("passToIdentifierIds", [&](const PassGrants& g) { write_ids(g.identifier_ids); });
  per_pass("passToAccessObjectIds", [&](const PassGrants& g) { write_ids(g.access_object_ids); });

  std::vector<std::pair<std::string, const std::vector<int64_t>*>> scoped;
  for (size_t i = 0; i < s.passes.size(); ++i) {
    for (const auto& [ao, comps] : s.grants[i].components) {
      scoped.emplace_back(AccessObjectComponentScopeKey(s.passes[i].pass_id, ao), &comps);
    }
  }
  std::sort(scoped.begin(), scoped.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  WriteMap(w, "passToAccessObjectComponents", scoped,
           [&](const std::vector<int64_t>* comps) { write_ids(*comps); });

  per_pass("passToTagIds", [&](const PassGrants& g) { write_names(g.tags); });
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
        WriteMap(w, tag, classes, [&](const std::string& cls) { w.String(cls); });
      }
      w.EndObject();
    }
    w.EndObject();
  }

  WriteMap(w, "tagToAccessObjectIds", s.tag_to_aos, write_ids);
  w.Key("accessObjectTimeProfiles");
  WriteTimeProfiles(w, s.time_profiles);
  WriteMap(w, "aoMeta", TextKeyed(s.ao_meta), [&](const AOMeta* meta) { WriteMeta(w, *meta); });
  w.Key("productionCalendarWindow");
  w.BeginArray();
  for (const auto& d : s.calendar) {
    w.BeginObject();
    PutText(w, "date", d.date);
    PutText(w, "type", d.type);
    w.EndObject();
  }
  w.EndArray();

  WriteMap(w, "aoPerimeters", s.ao_perimeters, write_names);
  WriteObjectMap(w, "perimeters", s.perimeters, [&](const PerimeterDTO& p) {
    PutText(w, "mode", p.mode);
    PutInt(w, "repeatEntryCooldownSec", p.repeat_entry_cooldown_sec);
    PutInt(w, "autoClearAfterSec", p.auto_clear_after_sec);
    PutBool(w, "denyInternalExit", p.deny_internal_exit);
  });
  WriteObjectMap(w, "conditions", s.conditions, [&](const SliceCondition& c) {
    PutText(w, "label", c.label);
    PutInt(w, "ttlSec", c.ttl_sec);
    PutNonEmpty(w, "setOn", c.set_on);
    PutNonEmpty(w, "clearOn", c.clear_on);
  });
  WriteMap(w, "aoConditionSets", s.condition_badges.sets, write_names);
  WriteMap(w, "aoConditionRequiresAbsent", s.condition_badges.requires_absent, write_names);
  WriteMap(w, "aoConditionRequiresPresent", s.condition_badges.requires_present, write_names);
  WriteObjectMap(w, "quotaRules", s.quota_rules, [&](const QuotaRuleDTO& q) {
    PutText(w, "label", q.label);
    PutInt(w, "graceSec", q.grace_sec);
  });
  WriteMap(w, "aoQuotaSpend", s.ao_quota_spend, write_names);
  WriteObjectMap(w, "routes", s.routes, [&](const RouteDTO& r) { PutText(w, "label", r.label); });
  WriteMap(w, "aoRoutes", s.ao_routes, write_ids);
  per_pass("passRoutes", [&](const PassGrants& g) { write_names(g.routes); });
  WriteObjectMap(w, "presenceZones", s.presence_zones, [&](const PresenceZoneDTO& z) {
    PutText(w, "label", z.label);
    PutInt(w, "timeoutSec", z.timeout_sec);
  });
  WriteMap(w, "aoPresence", s.ao_presence, write_ids);
  WriteMap(w, "personPresence", s.person_presence, write_names);
}

}  // namespace

void OrderForWriting(PermSlice& s) {
  PersonTextOrder(s, &s.person_text_order);
  PassTextOrder(s, &s.pass_text_order);
}

namespace {

void WriteHead(const PermSlice& s, json::StreamWriter& w, bool for_hash) {
  PutText(w, "schema", kPermSliceSchema);
  PutText(w, "controllerSerial", s.controller_serial);
  PutInt(w, "version", for_hash ? 0 : s.version);
  PutText(w, "contentHash", for_hash ? "" : s.content_hash);
  PutText(w, "generatedAt", for_hash ? "" : s.generated_at);
}

// The document's members before the body, from "{" on: the object written with them alone, less
// its closing brace (the writer's text of a member does not depend on what follows it).
std::string HeadText(const PermSlice& s, bool for_hash) {
  std::string out;
  json::StreamWriter w([&](std::string_view p) {
    out.append(p);
    return true;
  });
  w.BeginObject();
  WriteHead(s, w, for_hash);
  w.EndObject();
  w.Finish();
  out.pop_back();
  return out;
}

// The digest's value in lower-case hex.
std::string DigestHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

}  // namespace

bool ForEachPermSliceBodyPiece(const PermSlice& s,
                               const std::function<bool(std::string_view)>& piece) {
  size_t skip = s.body_at;
  for (const std::string& chunk : s.hash_form) {
    std::string_view v = chunk;
    if (skip >= v.size()) {
      skip -= v.size();
      continue;
    }
    v.remove_prefix(skip);
    skip = 0;
    if (!piece(v)) return false;
  }
  return true;
}

void WritePermSlice(const PermSlice& s, json::StreamWriter& w, bool for_hash) {
  if (!s.hash_form.empty()) {
    // The text written once: its head as asked, then the body as kept.
    w.Raw(HeadText(s, for_hash));
    ForEachPermSliceBodyPiece(s, [&](std::string_view p) {
      w.Raw(p);
      return true;
    });
    return;
  }
  w.BeginObject();
  WriteHead(s, w, for_hash);
  WriteSliceBody(s, w);
  w.EndObject();
}

void SealPermSlice(PermSlice& s) {
  // The chunks of a text written before into this slice are written over (the spare ones first).
  std::vector<std::string> chunks = std::move(s.spare_text);
  s.spare_text.clear();
  for (std::string& c : s.hash_form) chunks.push_back(std::move(c));
  s.hash_form.clear();
  size_t used = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), digest::Sha256(), nullptr);
  // Each chunk is hashed as it is written, while its bytes are in the cache.
  json::StreamWriter w([&](std::string_view p) {
    if (used == chunks.size()) {
      // Room for the writer's chunk and a value beyond it, so that a later text fits as well.
      chunks.emplace_back().reserve(p.size() + 8192);
    }
    chunks[used++].assign(p);
    return EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  });
  WritePermSlice(s, w, true);
  w.Finish();
  chunks.resize(used);
  s.content_hash = DigestHex(ctx.get());
  s.body_at = HeadText(s, true).size();
  s.hash_form = std::move(chunks);
}

std::string PermSliceReplyHead(const PermSlice& s) { return HeadText(s, false); }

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
  return DigestHex(ctx.get());
}

}  // namespace acs::permapi
