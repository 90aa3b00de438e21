// Type definitions: record, JSON forms, shape check and normalisation. The built-in documents and
// the type store are in types_store.cpp.
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/accessobjects/types_decode.h"

#include <algorithm>

#include "common/log/log.h"
#include "common/text/text.h"

namespace acs::hwapi::accessobjects {

namespace {

// Rule and decode failures below all leave through here, so callers see one status code and tell
// cases apart by the message.
Status Err(std::string m) { return InvalidArgumentError(std::move(m)); }
std::string Q(std::string_view s) { return text::Quote(s); }
// Used for codes that are compared with fixed lower-case lists: " Reader " becomes "reader". Slot
// keys, roles, param keys and option values are only trimmed, so their case stays significant.
std::string TL(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// Closed list for aoType.v2 documents. A new top-level member has to be added here as well as to
// the decoder, or documents that use it are refused as having an unknown field.
const char* kTopLevelFields[] = {"schema",         "type",  "capabilities", "sides",
                                 "sideLabelGroup", "slots", "params"};
// Read in two directions by the shape check: a member outside the list is refused and a listed one
// that is absent is refused. Adding a name therefore makes it mandatory in v2 documents.
const char* kCapabilityFields[] = {"semantic", "passageSides", "confirmedPassage", "modeModel",
                                   "features"};

// Whether `name` is one of `names`.
template <size_t N>
bool Listed(const char* const (&names)[N], const std::string& name) {
  // The comparison is exact and case-sensitive. N is deduced from the array, so a list can grow
  // without a separate length to maintain.
  return std::find_if(std::begin(names), std::end(names),
                      [&](const char* f) { return name == f; }) != std::end(names);
}

// Exact match, so callers normalise the value first. An empty value matches only if the set
// contains "", as the unit check relies on.
bool In(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Kind name for decode errors.
std::string KindName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Lenient record decoder: members that are absent or null keep their default, a member of the
// wrong JSON kind fails.
struct Dec {
  // Held by reference: the path string must outlive the decoder.
  const std::string& path;
  // Holds the first error. Most member readers return nothing, so a decode is good only if this is
  // still ok at the end.
  Status st;
  // Later failures do not overwrite the first one, and the returned status is that first error. A
  // number in "type" gives "cannot unmarshal number into field type of type string".
  Status Fail(std::string_view field, const Json& got, std::string_view want) {
    if (st.ok()) {
      st = Err(Sprintf("decode %s: json: cannot unmarshal %s into field %s of type %s",
                       path.c_str(), KindName(got).c_str(), std::string(field).c_str(),
                       std::string(want).c_str()));
    }
    return st;
  }
  // Treats a non-object, a missing key and an explicit null alike, which is what lets null stand
  // for "use the default". The pointer refers into obj and is valid only while obj is unchanged.
  const Json* Get(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // A member of one JSON kind (is_kind) read as T; want names T in the error.
  template <typename T>
  void Scalar(const Json& obj, const char* key, T* out, bool (Json::*is_kind)() const noexcept,
              std::string_view want) {
    // The kind test arrives as a pointer to a Json member function. On a mismatch *out keeps its
    // old value and decoding goes on; the failure shows only through st.
    if (const Json* v = Get(obj, key)) {
      if ((v->*is_kind)())
        *out = v->get<T>();
      else
        Fail(key, *v, want).IgnoreError();  // kept in st, returned by the decoder
    }
  }
  void Str(const Json& obj, const char* key, std::string* out) {
    Scalar(obj, key, out, &Json::is_string, "string");
  }
  void Bool(const Json& obj, const char* key, bool* out) {
    Scalar(obj, key, out, &Json::is_boolean, "bool");
  }
  void StrList(const Json& obj, const char* key, std::vector<std::string>* out) {
    if (const Json* v = Get(obj, key)) {
      if (!v->is_array()) {
        Fail(key, *v, "[]string").IgnoreError();  // kept in st, returned by the decoder
        return;
      }
      // Cleared only once the member is known to be an array, so an absent list keeps its earlier
      // contents while [] empties it.
      out->clear();
      for (const auto& e : *v) {
        // A null element keeps its position as an empty string. For sides, [null, "in"] decodes to
        // ["", "in"] and normalisation then reports sides[0] as empty.
        if (e.is_null())
          out->emplace_back();
        else if (e.is_string())
          out->push_back(e.get<std::string>());
        else {
          // Elements before the bad one stay in *out, but st now fails the whole decode, so the
          // partial list is not returned.
          Fail(key, e, "string").IgnoreError();  // kept in st, returned by the decoder
          return;
        }
      }
    }
  }
  // An array of records named want: null elements stay default-constructed, other elements go
  // through fill (which returns false to stop). False when the decode must stop; st then holds
  // the error.
  template <typename T, typename Fill>
  bool Records(const Json& obj, const char* key, std::string_view want, std::vector<T>* out,
               Fill fill) {
    const Json* a = Get(obj, key);
    // An absent or null array counts as success and leaves the list as it was.
    if (!a) return true;
    if (!a->is_array()) {
      Fail(key, *a, "[]" + std::string(want)).IgnoreError();  // kept in st, returned by the decoder
      return false;
    }
    for (const auto& e : *a) {
      T item;
      if (!e.is_null()) {
        if (!e.is_object()) {
          Fail(key, e, want).IgnoreError();  // kept in st, returned by the decoder
          return false;
        }
        // Stops before the push, so a record whose fill gave up is not added to the list.
        if (!fill(e, item)) return false;
      }
      out->push_back(std::move(item));
    }
    // True means only that the loop ran to its end. A wrong scalar inside an element is recorded
    // in st without stopping, so the caller still has to check st.
    return true;
  }
};

// Returns d.st and not just the result of its own fields, so an error recorded earlier in the same
// decoder also comes back from here.
Status DecodeCapabilities(Dec& d, const Json& v, AoTypeCapabilities* c) {
  if (!v.is_object()) return d.Fail("capabilities", v, "aoTypeCapabilities");
  d.Str(v, "semantic", &c->semantic);
  d.Str(v, "passageSides", &c->passage_sides);
  d.Bool(v, "confirmedPassage", &c->confirmed_passage);
  d.Str(v, "modeModel", &c->mode_model);
  if (const Json* f = d.Get(v, "features")) {
    if (!f->is_object()) return d.Fail("features", *f, "aoTypeCapabilityFeatures");
    // Name and flag are paired by index alone, so kFeatureNames and the table in Flag must keep
    // the same order and length.
    for (int i = 0; i < 7; ++i) d.Bool(*f, kFeatureNames[i], c->features.Flag(i));
  }
  return d.st;
}

}  // namespace

// Single index-to-field table used by decoding, ToJson and Empty. The index is not checked and
// must be 0 to 6; the pointer refers into this object. A new feature needs an entry here, in
// kFeatureNames, and a higher bound in the loops that count to 7.
bool* AoTypeFeatures::Flag(int i) {
  bool* f[7] = {&access_schedule,    &production_calendar,     &anti_passback,
                &conditional_access, &component_scoped_grants, &video_journal,
                &operator_sessions};
  return f[i];
}
// Reuses the table above instead of keeping a second one that could drift. The const_cast only
// reads, since the flag is returned by value.
bool AoTypeFeatures::Flag(int i) const { return *const_cast<AoTypeFeatures*>(this)->Flag(i); }

// Compares with the defaults, so a block that spells out false for each flag and has no codes is
// as empty as one that was never given.
bool AoTypeCapabilities::Empty() const {
  if (!semantic.empty() || !passage_sides.empty() || !mode_model.empty() || confirmed_passage)
    return false;
  for (int i = 0; i < 7; ++i)
    if (features.Flag(i)) return false;
  return true;
}

// Codes are left out when empty, but confirmedPassage and the full feature set are written even
// when false. The v2 shape check demands those members, so dropping false values would make the
// output unreadable as v2.
Json AoTypeCapabilities::ToJson() const {
  Json o = Json::object();
  if (!semantic.empty()) o["semantic"] = semantic;
  if (!passage_sides.empty()) o["passageSides"] = passage_sides;
  o["confirmedPassage"] = confirmed_passage;
  if (!mode_model.empty()) o["modeModel"] = mode_model;
  Json f = Json::object();
  for (int i = 0; i < 7; ++i) f[kFeatureNames[i]] = features.Flag(i);
  o["features"] = std::move(f);
  return o;
}

// Only side and requiredWhen are optional in the output; the other members are written even when
// empty.
Json AoTypeSlot::ToJson() const {
  Json o = Json::object();
  o["key"] = key;
  o["componentType"] = component_type;
  o["role"] = role;
  o["required"] = required;
  o["direction"] = direction;
  if (!side.empty()) o["side"] = side;
  if (required_when) {
    Json rw = Json::object();
    rw["param"] = required_when->param;
    // An empty list is written as null, not []. The decoder treats null as absent, so it reads
    // back as an empty list.
    rw["in"] = required_when->in.empty() ? Json(nullptr) : Json(required_when->in);
    o["requiredWhen"] = std::move(rw);
  }
  return o;
}

Json AoTypeParam::ToJson() const {
  Json o = Json::object();
  o["key"] = key;
  if (!label_key.empty()) o["labelKey"] = label_key;
  if (!title.empty()) o["title"] = title;
  o["type"] = type;
  if (!group.empty()) o["group"] = group;
  if (!group_key.empty()) o["groupKey"] = group_key;
  if (!group_title.empty()) o["groupTitle"] = group_title;
  if (!unit.empty()) o["unit"] = unit;
  // The test is for null, not for a falsy value: a default of false or 0 is still written, and so
  // are a min or max of 0.
  if (!default_value.is_null()) o["default"] = default_value;
  if (!min.is_null()) o["min"] = min;
  if (!max.is_null()) o["max"] = max;
  if (!options.empty()) {
    Json arr = Json::array();
    for (const auto& op : options) {
      Json e = Json::object();
      e["value"] = op.value;
      if (!op.title.empty()) e["title"] = op.title;
      arr.push_back(std::move(e));
    }
    o["options"] = std::move(arr);
  }
  return o;
}

Json AoTypeDef::ToJson() const {
  Json o = Json::object();
  o["schema"] = schema;
  o["type"] = type;
  o["capabilities"] = capabilities.ToJson();
  if (!sides.empty()) o["sides"] = sides;
  if (!side_label_group.empty()) o["sideLabelGroup"] = side_label_group;
  Json s = Json::array();
  for (const auto& slot : slots) s.push_back(slot.ToJson());
  // The key is present even without slots, then as null, unlike sides and params, which are
  // dropped when empty.
  o["slots"] = slots.empty() ? Json(nullptr) : s;
  if (!params.empty()) {
    Json p = Json::array();
    for (const auto& param : params) p.push_back(param.ToJson());
    o["params"] = std::move(p);
  }
  return o;
}

// Checks JSON kinds only. Unknown members are ignored, absent ones keep their defaults, and no
// text is trimmed or lower-cased; NormalizeAccessObjectTypeDef applies the rules for the values.
Result<AoTypeDef> DecodeAccessObjectTypeRecord(const std::string& path, const Json& v) {
  Dec d{path, Status::Ok()};
  AoTypeDef def;
  if (!v.is_object()) {
    d.Fail("aoTypeDef", v, "aoTypeDef").IgnoreError();  // kept in d.st, returned below
    return d.st;
  }
  d.Str(v, "schema", &def.schema);
  d.Str(v, "type", &def.type);
  // Since DecodeCapabilities returns the shared status, a wrong kind in schema or type already
  // ends the decode here when capabilities is present. Without capabilities it surfaces at a later
  // status check.
  if (const Json* c = d.Get(v, "capabilities"))
    ACS_RETURN_IF_ERROR(DecodeCapabilities(d, *c, &def.capabilities));
  d.StrList(v, "sides", &def.sides);
  d.Str(v, "sideLabelGroup", &def.side_label_group);
  bool go_on =
      d.Records(v, "slots", "aoTypeSlot", &def.slots, [&](const Json& e, AoTypeSlot& slot) {
        d.Str(e, "key", &slot.key);
        d.Str(e, "componentType", &slot.component_type);
        d.Str(e, "role", &slot.role);
        d.Bool(e, "required", &slot.required);
        d.Str(e, "direction", &slot.direction);
        d.Str(e, "side", &slot.side);
        if (const Json* rw = d.Get(e, "requiredWhen")) {
          if (!rw->is_object()) {
            d.Fail("requiredWhen", *rw, "aoTypeSlotRequiredWhen")
                .IgnoreError();  // kept in d.st, returned below
            return false;
          }
          // Built apart and moved in, so required_when is set only when an object was given. An
          // empty object {} does set it, with a blank param that normalisation then refuses.
          AoTypeSlotRequiredWhen w;
          d.Str(*rw, "param", &w.param);
          d.StrList(*rw, "in", &w.in);
          slot.required_when = std::move(w);
        }
        return true;
      });
  if (!go_on) return d.st;
  go_on =
      d.Records(v, "params", "aoTypeParam", &def.params, [&](const Json& e, AoTypeParam& param) {
        d.Str(e, "key", &param.key);
        d.Str(e, "labelKey", &param.label_key);
        d.Str(e, "title", &param.title);
        d.Str(e, "type", &param.type);
        d.Str(e, "group", &param.group);
        d.Str(e, "groupKey", &param.group_key);
        d.Str(e, "groupTitle", &param.group_title);
        d.Str(e, "unit", &param.unit);
        // Copied as raw JSON because the allowed kind depends on the param's type; normalisation
        // checks the default of a bool or select param.
        if (const Json* x = d.Get(e, "default")) param.default_value = *x;
        if (const Json* x = d.Get(e, "min")) param.min = *x;
        if (const Json* x = d.Get(e, "max")) param.max = *x;
        // The nested result is passed on as the result of this fill, so a malformed options list
        // also stops the loop over params.
        return d.Records(e, "options", "aoTypeParamOption", &param.options,
                         [&](const Json& oe, AoTypeParamOption& op) {
                           d.Str(oe, "value", &op.value);
                           d.Str(oe, "title", &op.title);
                           return true;
                         });
      });
  if (!go_on) return d.st;
  // Catches the scalar and string-list errors that did not stop the loops. Without it a record
  // with a wrong member would be returned with that member silently at its default.
  ACS_RETURN_IF_ERROR(d.st);
  return def;
}

// Works on the raw JSON because the record decoder ignores unknown members and cannot tell a
// missing flag from false. Documents of another schema pass once they parse to an object whose
// schema, if present, is a string.
Status ValidateAOTypesV2CapabilitiesJSON(const std::string& path, std::string_view document) {
  auto parsed = json::Parse(document);
  if (!parsed.ok())
    return Err(Sprintf("decode %s: %s", path.c_str(), parsed.status().message().c_str()));
  const Json& v = *parsed;
  if (!v.is_object()) return Err(Sprintf("decode %s: not an object", path.c_str()));
  std::string schema;
  if (auto it = v.find("schema"); it != v.end()) {
    if (!it->is_string()) return Err(Sprintf("%s: schema must be string", path.c_str()));
    schema = it->get<std::string>();
  }
  // An absent schema leaves the string empty and ends here with Ok; normalisation later refuses
  // it. Surrounding spaces are tolerated, different case is not.
  if (text::TrimSpace(schema) != "aoType.v2") return Status::Ok();
  for (const auto& [k, _] : v.items()) {
    if (!Listed(kTopLevelFields, k)) {
      return Err(Sprintf("%s: unknown top-level field %s", path.c_str(), k.c_str()));
    }
  }
  if (auto it = v.find("sides"); it != v.end() && !it->is_null()) {
    bool ok = it->is_array();
    // Null elements are let through at this stage; they decode to empty strings, which the sides
    // normalisation rejects by index.
    if (ok)
      for (const auto& e : *it) ok = ok && (e.is_string() || e.is_null());
    if (!ok) return Err(Sprintf("%s: sides must be an array of strings", path.c_str()));
  }
  // Null is not accepted here, in contrast to sides above.
  if (auto it = v.find("sideLabelGroup"); it != v.end() && !it->is_string()) {
    return Err(Sprintf("%s: sideLabelGroup must be string", path.c_str()));
  }
  auto caps_it = v.find("capabilities");
  if (caps_it == v.end()) return Err(Sprintf("%s: aoType.v2 requires capabilities", path.c_str()));
  const Json& caps = *caps_it;
  if (!caps.is_object()) return Err(Sprintf("%s: capabilities must be object", path.c_str()));
  for (const auto& [k, _] : caps.items()) {
    if (!Listed(kCapabilityFields, k)) {
      return Err(Sprintf("%s: unknown capabilities.%s", path.c_str(), k.c_str()));
    }
  }
  // Together with the loop above this pins capabilities to exactly the listed members. A null
  // value counts as present here and is caught by the kind checks that follow.
  for (const char* f : kCapabilityFields) {
    if (!caps.contains(f)) return Err(Sprintf("%s: missing capabilities.%s", path.c_str(), f));
  }
  // at() cannot miss, because the loop above has already returned if a member was absent. Moving
  // these checks before it would lose that guarantee.
  for (const char* f : {"semantic", "passageSides", "modeModel"}) {
    if (!caps.at(f).is_string())
      return Err(Sprintf("%s: capabilities.%s must be string", path.c_str(), f));
  }
  if (!caps.at("confirmedPassage").is_boolean()) {
    return Err(Sprintf("%s: capabilities.confirmedPassage must be boolean", path.c_str()));
  }
  const Json& features = caps.at("features");
  if (!features.is_object())
    return Err(Sprintf("%s: capabilities.features must be object", path.c_str()));
  for (const auto& [k, val] : features.items()) {
    if (!Listed(kFeatureNames, k)) {
      return Err(Sprintf("%s: unknown capabilities.features.%s", path.c_str(), k.c_str()));
    }
    if (!val.is_boolean())
      return Err(Sprintf("%s: capabilities.features.%s must be boolean", path.c_str(), k.c_str()));
  }
  // The loop above refuses extra names and this one refuses gaps, so a v2 document has to state
  // each feature explicitly, including those that are off.
  for (const char* f : kFeatureNames) {
    if (!features.contains(f))
      return Err(Sprintf("%s: missing capabilities.features.%s", path.c_str(), f));
  }
  return Status::Ok();
}

// The shape check has to see the text first, since unknown and missing members can no longer be
// told once the record is decoded. The result is not normalised yet.
Result<AoTypeDef> DecodeAccessObjectTypeDef(const std::string& path, std::string_view document) {
  ACS_RETURN_IF_ERROR(ValidateAOTypesV2CapabilitiesJSON(path, document));
  auto parsed = json::Parse(document);
  if (!parsed.ok())
    return Err(Sprintf("decode %s: %s", path.c_str(), parsed.status().message().c_str()));
  return DecodeAccessObjectTypeRecord(path, *parsed);
}

// Both sides are trimmed but case counts, and the first match wins. A blank key gives nullptr. The
// result points into def.params, so it is invalid after that vector is changed or def is
// destroyed.
const AoTypeParam* AccessObjectTypeParamByKey(std::string_view key, const AoTypeDef& def) {
  std::string k = text::TrimSpace(key);
  if (k.empty()) return nullptr;
  for (const auto& p : def.params)
    if (text::TrimSpace(p.key) == k) return &p;
  return nullptr;
}

// Rewrites def in place and returns the declared codes as a set for the slot checks. On success
// the set is empty, meaning no sides are declared, or has at least two entries.
Result<std::set<std::string>> NormalizeAccessObjectTypeSides(const std::string& path,
                                                             AoTypeDef& def) {
  const char* p = path.c_str();
  def.side_label_group = text::TrimSpace(def.side_label_group);
  std::set<std::string> out;
  for (size_t i = 0; i < def.sides.size(); ++i) {
    def.sides[i] = TL(def.sides[i]);
    const std::string& s = def.sides[i];
    if (s.empty()) return Err(Sprintf("%s: sides[%zu] is empty", p, i));
    if (!In(s, {"in", "out", "front", "rear"}))
      return Err(Sprintf("%s: sides[%zu] unknown side code %s", p, i, Q(s).c_str()));
    // Checked after trimming and lower-casing, so "In" and "in " count as the same side.
    if (!out.insert(s).second) return Err(Sprintf("%s: duplicate side %s", p, Q(s).c_str()));
  }
  const std::string& g = def.side_label_group;
  if (!g.empty() && out.empty())
    return Err(Sprintf("%s: sideLabelGroup=%s without sides", p, Q(g).c_str()));
  // rfind with position 0 is a prefix test: "accessObject.side.gate" passes, "accessObject.sides"
  // does not.
  if (!g.empty() && g != "accessObject.side" && g.rfind("accessObject.side.", 0) != 0) {
    return Err(Sprintf("%s: sideLabelGroup=%s must be %s or %s.<scope>", p, Q(g).c_str(),
                       "accessObject.side", "accessObject.side"));
  }
  if (out.size() == 1) {
    return Err(Sprintf("%s: sides declares a single side %s — a domain of one restricts nothing", p,
                       Q(*out.begin()).c_str()));
  }
  return out;
}

// Compares codes literally, so it expects a def whose capabilities and slots are already trimmed
// and lower-cased. Other schemas are skipped, which lets v1 types leave the codes empty.
Status ValidateAccessObjectTypeCapabilities(const std::string& path, const AoTypeDef& def) {
  if (text::TrimSpace(def.schema) != "aoType.v2") return Status::Ok();
  const char* p = path.c_str();
  const auto& c = def.capabilities;
  if (c.semantic.empty()) return Err(Sprintf("%s: empty capabilities.semantic", p));
  if (c.passage_sides.empty()) return Err(Sprintf("%s: empty capabilities.passageSides", p));
  if (c.mode_model.empty()) return Err(Sprintf("%s: empty capabilities.modeModel", p));
  // All three conditions must hold together: semantic "passage" with passageSides "two" still
  // fails if confirmedPassage is false.
  if (c.features.anti_passback &&
      !(c.semantic == "passage" && c.confirmed_passage && c.passage_sides != "none")) {
    return Err(
        Sprintf("%s: capabilities.features.antiPassback requires semantic=passage, "
                "confirmedPassage=true and "
                "passageSides!=none",
                p));
  }
  // Two or multi passage sides satisfy the rule on their own. Otherwise the reader slots have to
  // be distinguishable, which the loop measures in two ways.
  if (c.features.component_scoped_grants && c.passage_sides != "two" &&
      c.passage_sides != "multi") {
    int directed = 0;
    std::set<std::string> sides;
    for (const auto& s : def.slots) {
      if (s.component_type != "reader") continue;
      // A "both" reader counts once, not twice, so a single bidirectional reader does not reach
      // the required two.
      if (In(s.direction, {"in", "out", "both"})) ++directed;
      if (!s.side.empty()) sides.insert(s.side);
    }
    // Either measure is enough. Two readers with directions in and out give directed = 2 and pass;
    // two with direction none on sides front and rear give directed = 0 but two sides, and pass
    // too.
    if (directed < 2 && sides.size() < 2) {
      return Err(
          Sprintf("%s: capabilities.features.componentScopedGrants requires two/multi "
                  "passageSides, multiple "
                  "directed reader slots or reader slots distinguished by side",
                  p));
    }
  }
  if (c.features.production_calendar && !c.features.access_schedule) {
    return Err(Sprintf("%s: capabilities.features.productionCalendar requires accessSchedule", p));
  }
  if (c.features.operator_sessions && c.mode_model == "static") {
    return Err(
        Sprintf("%s: capabilities.features.operatorSessions requires non-static modeModel", p));
  }
  return Status::Ok();
}

// Needs trimmed param keys, lower-cased param types and trimmed option values, so normalisation
// calls it last.
Status ValidateAccessObjectTypeSlotConditions(const std::string& path, const AoTypeDef& def) {
  for (size_t i = 0; i < def.slots.size(); ++i) {
    const auto& s = def.slots[i];
    if (!s.required_when) continue;
    const AoTypeParam* param = AccessObjectTypeParamByKey(s.required_when->param, def);
    const char* rp = s.required_when->param.c_str();
    if (param == nullptr) {
      return Err(Sprintf("%s: slot[%zu] requiredWhen.param=%s is not declared in params",
                         path.c_str(), i, Q(rp).c_str()));
    }
    if (param->type != "select") {
      return Err(Sprintf("%s: slot[%zu] requiredWhen.param=%s must be a select param, got %s",
                         path.c_str(), i, Q(rp).c_str(), Q(param->type).c_str()));
    }
    for (const auto& v : s.required_when->in) {
      bool found = false;
      // Exact comparison: a condition value "Auto" does not match an option "auto". Each value
      // must be found, and one unknown value fails the type.
      for (const auto& op : param->options) found = found || op.value == v;
      if (!found) {
        return Err(Sprintf("%s: slot[%zu] requiredWhen.in value %s is not an option of param %s",
                           path.c_str(), i, Q(v).c_str(), Q(rp).c_str()));
      }
    }
  }
  return Status::Ok();
}

// Rewrites def in place while checking it, so after an error def may be partly normalised and
// should be discarded. Passing the same seen set for several definitions makes type names unique
// across them; nullptr skips that check.
Status NormalizeAccessObjectTypeDef(const std::string& path, AoTypeDef& def,
                                    std::set<std::string>* seen) {
  const char* p = path.c_str();
  // Only this local copy is trimmed. def.schema keeps its original text, which is why the
  // capability check trims it again.
  std::string schema = text::TrimSpace(def.schema);
  if (schema != "aoType.v1" && schema != "aoType.v2")
    return Err(Sprintf("%s: invalid schema=%s", p, Q(def.schema).c_str()));
  def.type = TL(def.type);
  if (def.type.empty()) return Err(Sprintf("%s: empty type", p));
  if (seen != nullptr) {
    // The name is compared after lower-casing, so "Door" and "door" collide. It stays in the set
    // even if a later check refuses this definition.
    if (!seen->insert(def.type).second)
      return Err(Sprintf("%s: duplicate type %s", p, Q(def.type).c_str()));
  }
  if (def.slots.empty()) return Err(Sprintf("%s: empty slots", p));
  auto& c = def.capabilities;
  c.semantic = TL(c.semantic);
  c.passage_sides = TL(c.passage_sides);
  c.mode_model = TL(c.mode_model);
  // Empty codes are accepted here because v1 may omit them; for v2 the capability check further
  // down refuses them.
  if (!c.semantic.empty() && !In(c.semantic, {"passage", "resource", "observation"})) {
    return Err(Sprintf("%s: invalid capabilities.semantic=%s", p, Q(c.semantic).c_str()));
  }
  if (!c.passage_sides.empty() && !In(c.passage_sides, {"one", "two", "none", "multi"})) {
    return Err(Sprintf("%s: invalid capabilities.passageSides=%s", p, Q(c.passage_sides).c_str()));
  }
  if (!c.mode_model.empty() &&
      !In(c.mode_model, {"door", "turnstile", "barrier", "cabinet", "static"})) {
    return Err(Sprintf("%s: invalid capabilities.modeModel=%s", p, Q(c.mode_model).c_str()));
  }
  // Must come before the slot loop, which looks up each slot's side in the returned set.
  ACS_ASSIGN_OR_RETURN(auto side_set, NormalizeAccessObjectTypeSides(path, def));
  std::set<std::string> keys;
  for (size_t i = 0; i < def.slots.size(); ++i) {
    auto& s = def.slots[i];
    s.key = text::TrimSpace(s.key);
    s.role = text::TrimSpace(s.role);
    s.component_type = TL(s.component_type);
    s.direction = TL(s.direction);
    s.side = TL(s.side);
    if (s.key.empty()) return Err(Sprintf("%s: slot[%zu] empty key", p, i));
    // Only trimmed, so keys that differ in case are distinct slots.
    if (!keys.insert(s.key).second)
      return Err(Sprintf("%s: duplicate slot key %s", p, Q(s.key).c_str()));
    if (!In(s.component_type, {"relay", "reader", "contact"})) {
      return Err(
          Sprintf("%s: slot[%zu] invalid componentType=%s", p, i, Q(s.component_type).c_str()));
    }
    if (s.role.empty()) return Err(Sprintf("%s: slot[%zu] empty role", p, i));
    if (!In(s.direction, {"in", "out", "both", "none"})) {
      return Err(Sprintf("%s: slot[%zu] invalid direction=%s", p, i, Q(s.direction).c_str()));
    }
    if (!s.side.empty()) {
      if (side_set.empty()) {
        return Err(Sprintf("%s: slot[%zu] side=%s requires the type to declare sides", p, i,
                           Q(s.side).c_str()));
      }
      if (!side_set.count(s.side)) {
        return Err(Sprintf("%s: slot[%zu] side=%s is not one of the declared sides", p, i,
                           Q(s.side).c_str()));
      }
      // A one-way slot may only name its own direction as side: direction "in" with side "front"
      // is refused. With both or none, any declared side is allowed.
      if ((s.direction == "in" || s.direction == "out") && s.side != s.direction) {
        return Err(Sprintf("%s: slot[%zu] side=%s contradicts direction=%s", p, i,
                           Q(s.side).c_str(), Q(s.direction).c_str()));
      }
    }
    if (s.required_when) {
      // Only the condition's own form is checked here. Whether the param exists and offers these
      // values has to wait until the params below are normalised.
      auto& rw = *s.required_when;
      rw.param = text::TrimSpace(rw.param);
      if (rw.param.empty()) return Err(Sprintf("%s: slot[%zu] requiredWhen.param is empty", p, i));
      if (rw.in.empty()) return Err(Sprintf("%s: slot[%zu] requiredWhen.in is empty", p, i));
      std::set<std::string> vals;
      for (size_t j = 0; j < rw.in.size(); ++j) {
        rw.in[j] = text::TrimSpace(rw.in[j]);
        if (rw.in[j].empty())
          return Err(Sprintf("%s: slot[%zu] requiredWhen.in[%zu] is empty", p, i, j));
        if (!vals.insert(rw.in[j]).second) {
          return Err(Sprintf("%s: slot[%zu] duplicate requiredWhen.in value %s", p, i,
                             Q(rw.in[j]).c_str()));
        }
      }
      // An unconditional requirement and a conditional one exclude each other, so a slot with
      // requiredWhen has to leave required false.
      if (s.required)
        return Err(Sprintf("%s: slot[%zu] required=true must not define requiredWhen", p, i));
    }
  }
  // Placed after the slot loop because the reader count compares componentType, direction and side
  // in their normalised form.
  ACS_RETURN_IF_ERROR(ValidateAccessObjectTypeCapabilities(path, def));
  std::set<std::string> pkeys;
  for (size_t i = 0; i < def.params.size(); ++i) {
    auto& pa = def.params[i];
    pa.key = text::TrimSpace(pa.key);
    pa.label_key = text::TrimSpace(pa.label_key);
    pa.title = text::TrimSpace(pa.title);
    pa.group_key = text::TrimSpace(pa.group_key);
    pa.group_title = text::TrimSpace(pa.group_title);
    pa.type = TL(pa.type);
    pa.group = TL(pa.group);
    pa.unit = TL(pa.unit);
    if (pa.key.empty()) return Err(Sprintf("%s: param[%zu] empty key", p, i));
    if (!pkeys.insert(pa.key).second)
      return Err(Sprintf("%s: duplicate param key %s", p, Q(pa.key).c_str()));
    if (pa.type.empty()) return Err(Sprintf("%s: param[%zu] empty type", p, i));
    if (!In(pa.type, {"int", "bool", "select"}))
      return Err(Sprintf("%s: param[%zu] invalid type=%s", p, i, Q(pa.type).c_str()));
    if (pa.type == "int") {
      // The empty string is in the set, so an int param may go without a unit. The branch below
      // refuses a unit on any other type.
      if (!In(pa.unit, {"", "ms", "sec", "min"}))
        return Err(Sprintf("%s: param[%zu] invalid unit=%s", p, i, Q(pa.unit).c_str()));
    } else if (!pa.unit.empty()) {
      return Err(Sprintf("%s: param[%zu] %s must not define unit=%s", p, i, pa.type.c_str(),
                         Q(pa.unit).c_str()));
    }
    if (pa.type == "bool") {
      if (!pa.options.empty())
        return Err(Sprintf("%s: param[%zu] bool must not define options", p, i));
      // Tests for null, so even a min of 0 counts as defined and is refused on a bool.
      if (!pa.min.is_null() || !pa.max.is_null())
        return Err(Sprintf("%s: param[%zu] bool must not define min/max", p, i));
      if (!pa.default_value.is_null() && !pa.default_value.is_boolean()) {
        return Err(Sprintf("%s: param[%zu] bool default must be boolean", p, i));
      }
    }
    if (pa.type == "select") {
      if (pa.options.empty()) return Err(Sprintf("%s: param[%zu] select requires options", p, i));
      std::set<std::string> vals;
      for (size_t j = 0; j < pa.options.size(); ++j) {
        auto& op = pa.options[j];
        op.value = text::TrimSpace(op.value);
        op.title = text::TrimSpace(op.title);
        if (op.value.empty())
          return Err(Sprintf("%s: param[%zu] option[%zu] empty value", p, i, j));
        if (!vals.insert(op.value).second)
          return Err(
              Sprintf("%s: param[%zu] duplicate option value %s", p, i, Q(op.value).c_str()));
        // Fills the title so that each option has one after normalisation; an option "auto"
        // without a title gets the title "auto".
        if (op.title.empty()) op.title = op.value;
      }
      if (!pa.default_value.is_null()) {
        if (!pa.default_value.is_string())
          return Err(Sprintf("%s: param[%zu] select default must be string", p, i));
        std::string dv = pa.default_value.get<std::string>();
        // Runs after the loop because vals must hold all option values first. The match is
        // case-sensitive.
        if (!vals.count(text::TrimSpace(dv))) {
          return Err(Sprintf("%s: param[%zu] select default=%s is not one of options", p, i,
                             Q(dv).c_str()));
        }
      }
    }
  }
  // Last step on purpose: slot conditions refer to params, whose keys, types and options are in
  // final form only now.
  return ValidateAccessObjectTypeSlotConditions(path, def);
}

namespace internal {

// Gives other code the capabilities decoder without exposing Dec. It checks JSON kinds only, not
// the code values or the v2 member lists; where takes the place of the path in error messages.
Status DecodeTypeCapabilities(const std::string& where, const Json& v, AoTypeCapabilities* c) {
  Dec d{where, Status::Ok()};
  return DecodeCapabilities(d, v, c);
}

}  // namespace internal

}  // namespace acs::hwapi::accessobjects
