/*
 * Turns loosely written device settings JSON into one canonical, filled-in form, or refuses it
 * with an error that names the offending field. Props go through a size check, then the "dalvJuv"
 * settings, then each reader rule; at the two inner levels the input is decoded in full first, and
 * the result is rebuilt from the decoded values. Errors from this path start with a common marker,
 * which the predicate at the end looks for. Two further helpers serve settings writes: one checks
 * the raw request strictly, the other needs both the raw request and its normalised form to decide
 * what is really to be applied. No state is kept between calls.
 */
#include "svc_back/internal/hwapi/device_props.h"

#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/osdpaddr/osdpaddr.h"
#include "common/text/text.h"

namespace acs::hwapi {

namespace {

Status PropsError(const std::string& detail) {
  // The marker has to stay at the very start of the message, since IsInvalidDeviceProps matches it
  // as a prefix.
  return InvalidArgumentError(std::string(kErrInvalidDeviceProps) + ": " + detail);
}

// Lenient record reader: member names match regardless of letter case (an exact match first),
// unknown members are ignored, null counts as absent, a member of the wrong JSON type fails.
class Lenient {
 public:
  explicit Lenient(const Json* obj) : obj_(obj) {}

  // An exact match that is null ends the search: it counts as absent even if another spelling of
  // the name holds a value. The pointer returned points into the wrapped JSON.
  const Json* Find(const char* name) const {
    if (obj_ == nullptr || !obj_->is_object()) return nullptr;
    auto it = obj_->find(name);
    if (it != obj_->end()) return it->is_null() ? nullptr : &*it;
    for (auto i = obj_->begin(); i != obj_->end(); ++i) {
      if (text::EqualFold(i.key(), name)) return i->is_null() ? nullptr : &*i;
    }
    return nullptr;
  }
  // An absent member leaves *out as it was, so the value the caller initialised it with is the
  // default. Int and Str follow the same rule.
  Status Bool(const char* name, bool* out) const {
    const Json* v = Find(name);
    if (!v) return Status::Ok();
    if (!v->is_boolean()) return TypeError(name, "bool");
    *out = v->get<bool>();
    return Status::Ok();
  }
  Status Int(const char* name, int64_t* out) const {
    const Json* v = Find(name);
    if (!v) return Status::Ok();
    if (v->is_number_integer()) {
      *out = v->get<int64_t>();
      return Status::Ok();
    }
    if (v->is_number_unsigned())
      return InvalidArgumentError(std::string("json: number out of range for field \"") + name +
                                  "\"");
    return TypeError(name, "int64");
  }
  Status Str(const char* name, std::string* out) const {
    const Json* v = Find(name);
    if (!v) return Status::Ok();
    if (!v->is_string()) return TypeError(name, "string");
    *out = v->get<std::string>();
    return Status::Ok();
  }
  // An absent object yields a reader over nothing, so nested reads need no presence check: they
  // find no members and the defaults stand.
  Status Obj(const char* name, Lenient* out) const {
    const Json* v = Find(name);
    if (!v) {
      *out = Lenient(nullptr);
      return Status::Ok();
    }
    if (!v->is_object()) return TypeError(name, "object");
    *out = Lenient(v);
    return Status::Ok();
  }

 private:
  static Status TypeError(const char* name, const char* type) {
    return InvalidArgumentError(std::string("json: cannot decode value into field \"") + name +
                                "\" of type " + type);
  }
  // Not owned: the JSON must outlive this reader and the readers Obj derives from it. Null stands
  // for an absent object.
  const Json* obj_;
};

// Returns true for an empty string, so callers that need digits must check the length themselves.
bool IsHex(const std::string& s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Decodes, completes and validates one rule at position `pos` of `count`; writes it to *out.
Status NormalizeRule(const Json& in, size_t pos, size_t count, Json* out) {
  if (!in.is_object()) return PropsError("dalvJuv decode: json: cannot decode rule: not an object");
  Lenient r(&in);
  int64_t slot = 0;
  bool is_last = false;
  std::string name, card_type;
  Status st;
  // Keeps the first failure only. Later reads still run, harmlessly, because a failed Obj leaves
  // its reader empty; the error reported is thus the first in the order of the calls below.
  auto dec = [&](Status s) {
    if (st.ok() && !s.ok()) st = s;
  };
  dec(r.Int("slot", &slot));
  dec(r.Bool("isLast", &is_last));
  dec(r.Str("name", &name));
  dec(r.Str("cardType", &card_type));
  Lenient lf(nullptr), rm(nullptr), pc(nullptr), op(nullptr), par(nullptr), sto(nullptr),
      tr(nullptr);
  bool emm = false, hid = false, ind = false;
  dec(r.Obj("lfReceivers", &lf));
  dec(lf.Bool("emmEnabled", &emm));
  dec(lf.Bool("hid125Enabled", &hid));
  dec(lf.Bool("indalaEnabled", &ind));
  std::string source, stage;
  bool auth = false, pc_supported = false, strip = false;
  dec(r.Obj("readMode", &rm));
  dec(rm.Str("source", &source));
  dec(rm.Bool("authRequired", &auth));
  dec(rm.Obj("proximityCheck", &pc));
  dec(pc.Bool("supported", &pc_supported));
  dec(pc.Str("stage", &stage));
  dec(rm.Bool("stripUidManufacturerCode", &strip));
  std::string iface;
  int64_t start_byte = 0, bit_length = 0, speed = 0;
  bool invert = false, le = false, li = false, re = false, ri = false;
  dec(r.Obj("output", &op));
  dec(op.Str("interface", &iface));
  dec(op.Int("startByte", &start_byte));
  dec(op.Int("bitLength", &bit_length));
  dec(op.Bool("invertCode", &invert));
  dec(op.Int("speedMultiplier", &speed));
  dec(op.Obj("parity", &par));
  dec(par.Bool("leftEnabled", &le));
  dec(par.Bool("leftInverted", &li));
  dec(par.Bool("rightEnabled", &re));
  dec(par.Bool("rightInverted", &ri));
  int64_t block_no = 0, file_id = 0, osdp_address = 0;
  std::string aid, crypto, key_hex, secret_store, secret_ref;
  dec(r.Obj("storage", &sto));
  dec(sto.Int("blockNo", &block_no));
  dec(sto.Int("fileId", &file_id));
  dec(sto.Str("aid", &aid));
  dec(sto.Str("cryptoMethod", &crypto));
  dec(sto.Str("keyHex", &key_hex));
  dec(sto.Str("secretStore", &secret_store));
  dec(sto.Str("secretRef", &secret_ref));
  dec(r.Obj("transport", &tr));
  dec(tr.Int("osdpAddress", &osdp_address));
  // Types are settled for the whole rule before any value is checked, so a wrong type is reported
  // ahead of a value out of range.
  if (!st.ok()) return PropsError("dalvJuv decode: " + st.message());

  const std::string at = "dalvJuv.readerProfile.rules[" + std::to_string(pos) + "].";
  // The cast folds two checks into one: a negative number becomes a huge unsigned one, so -1 turns
  // into 18446744073709551615 and fails against a maximum of 7.
  auto out_of = [](int64_t v, uint64_t max) { return static_cast<uint64_t>(v) > max; };
  // An omitted slot and an explicit 0 look the same here. Past the first rule both become the
  // rule's index, so the rule at index 3 gets slot 3, and slot 0 can belong only to the first
  // rule.
  if (slot == 0 && pos != 0) slot = static_cast<int64_t>(pos);
  if (out_of(slot, 7)) return PropsError(at + "slot must be in 0..7");
  // The final rule is marked last whatever the input says; earlier rules keep the flag they were
  // given.
  if (pos + 1 == count) is_last = true;
  name = text::TrimSpace(name);
  // The default name counts from one: the rule at index 2 becomes "Rule 3".
  if (name.empty()) name = "Rule " + std::to_string(pos + 1);
  if (name.size() > 16) return PropsError(at + "name must be <= 16 ASCII chars");
  for (unsigned char c : name) {
    if (c >= 128) return PropsError(at + "name must be ASCII");
  }
  // A blank value takes the default. Unlike member names, values are compared with regard to
  // letter case.
  auto pick = [](std::string& v, const char* def, std::initializer_list<const char*> allowed) {
    std::string t = text::TrimSpace(v);
    if (t.empty() || t == def) {
      v = def;
      return true;
    }
    for (const char* a : allowed) {
      if (t == a) return true;
    }
    return false;
  };
  if (!pick(card_type, "mifare",
            {"ble", "nfc", "lf125", "desfire", "iso15693", "lf125_variant_1", "lf125_variant_2",
             "lf125_variant_3"})) {
    return PropsError(at + "cardType is invalid");
  }
  // With no receiver enabled, all three are switched on. This covers an explicit false for each as
  // well as omitted flags, so a rule never comes out with all of them off.
  if (!emm && !hid && !ind) emm = hid = ind = true;
  if (!pick(source, "uid", {"secureArea"})) return PropsError(at + "readMode.source is invalid");
  if (!pick(stage, "beforeAuth", {"afterAuth"}))
    return PropsError(at + "readMode.proximityCheck.stage is invalid");
  if (!pick(iface, "wiegand", {"tm_ds1990a"}))
    return PropsError(at + "output.interface is invalid");
  if (out_of(start_byte, 127)) return PropsError(at + "output.startByte must be in 0..127");
  if (out_of(bit_length, 128)) return PropsError(at + "output.bitLength must be in 0..128");
  // Zero, which is also what an omitted multiplier decodes to, means no multiplication.
  if (speed == 0) speed = 1;
  if (speed != 1 && speed != 2 && speed != 4 && speed != 8) {
    return PropsError(at + "output.speedMultiplier must be 1/2/4/8");
  }
  if (out_of(block_no, 14)) return PropsError(at + "storage.blockNo must be in 0..14");
  if (out_of(file_id, 255)) return PropsError(at + "storage.fileId must be in 0..255");
  aid = text::AsciiUpper(text::TrimSpace(aid));
  if (aid.empty()) aid = "000001";
  if (aid.size() != 6) return PropsError(at + "storage.aid must be 6 hex chars");
  if (!IsHex(aid)) return PropsError(at + "storage.aid must be hex");
  // The member's type was checked during decoding, but its value is dropped and does not appear in
  // the resulting rule.
  crypto.clear();
  key_hex = text::AsciiUpper(text::TrimSpace(key_hex));
  // Two hex digits make one byte, so an odd count cannot be a whole key. An empty key passes both
  // checks and is left out of the result.
  if (key_hex.size() % 2 != 0) return PropsError(at + "storage.keyHex must have even length");
  if (!IsHex(key_hex)) return PropsError(at + "storage.keyHex must be hex");
  secret_store = text::TrimSpace(secret_store);
  secret_ref = text::TrimSpace(secret_ref);
  if (!secret_ref.empty()) {
    // A reference given without a store gets this default before the store is checked.
    if (secret_store.empty()) secret_store = "security";
    if (secret_store != "security") return PropsError(at + "storage.secretStore is invalid");
  }
  if (!osdpaddr::Valid(osdp_address))
    return PropsError(at + osdpaddr::RangeError("transport.osdpAddress"));

  // Building a fresh object drops unknown members and gives the known ones their exact spelling.
  // *out is not touched until every check has passed.
  Json rule = Json::object();
  rule["slot"] = slot;
  rule["isLast"] = is_last;
  rule["name"] = name;
  rule["cardType"] = card_type;
  rule["lfReceivers"] = {{"emmEnabled", emm}, {"hid125Enabled", hid}, {"indalaEnabled", ind}};
  Json read_mode = Json::object();
  read_mode["source"] = source;
  read_mode["authRequired"] = auth;
  read_mode["proximityCheck"] = {{"supported", pc_supported}, {"stage", stage}};
  read_mode["stripUidManufacturerCode"] = strip;
  rule["readMode"] = read_mode;
  Json output = Json::object();
  output["interface"] = iface;
  output["startByte"] = start_byte;
  output["bitLength"] = bit_length;
  output["invertCode"] = invert;
  output["speedMultiplier"] = speed;
  output["parity"] = {
      {"leftEnabled", le}, {"leftInverted", li}, {"rightEnabled", re}, {"rightInverted", ri}};
  rule["output"] = output;
  Json storage = Json::object();
  storage["blockNo"] = block_no;
  storage["fileId"] = file_id;
  storage["aid"] = aid;
  // Empty strings are omitted here, so a reader of the rule must treat these three members as
  // optional.
  if (!key_hex.empty()) storage["keyHex"] = key_hex;
  if (!secret_store.empty()) storage["secretStore"] = secret_store;
  if (!secret_ref.empty()) storage["secretRef"] = secret_ref;
  rule["storage"] = storage;
  rule["transport"] = {{"osdpAddress", osdp_address}};
  *out = std::move(rule);
  return Status::Ok();
}

}  // namespace

// Normalising fills in both sections even when the request named neither, so applying its result
// directly would write defaults nobody asked for. The raw request shows which device settings were
// really sent; normalised is a by-value copy that can be trimmed freely.
Result<Json> DALVJUVSettingsToApply(const Json& raw, Json normalised) {
  if (!raw.is_object() || !normalised.is_object())
    return InvalidArgumentError("settings must be a JSON object");
  if (auto ds = raw.find("deviceSettings"); ds == raw.end() || ds->is_null())
    normalised.erase("deviceSettings");
  // An empty rule list still counts as something to apply. For a request of
  // {"readerProfile":{"rules":[]}}, deviceSettings is removed above and the profile stays with its
  // empty list.
  if (auto rp = normalised.find("readerProfile");
      rp != normalised.end() && !(rp->is_object() && rp->contains("rules")))
    normalised.erase(rp);
  if (normalised.empty()) {
    return InvalidArgumentError(
        "settings name nothing to apply (deviceSettings or, on the Juv reader, readerProfile)");
  }
  return normalised;
}

// Stricter than the normaliser: names must match exactly and unknown ones are refused. An omitted
// flag would later be read as false, so a partial deviceSettings is rejected here instead. The
// types of the flags and the contents of readerProfile are not examined.
Status CheckDALVJUVSettingsWrite(const Json& raw) {
  if (!raw.is_object()) return InvalidArgumentError("settings must be a JSON object");
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (it.key() != "deviceSettings" && it.key() != "readerProfile")
      return InvalidArgumentError("unknown settings member " + json::Write(Json(it.key())));
  }
  auto ds = raw.find("deviceSettings");
  if (ds == raw.end() || ds->is_null()) return Status::Ok();
  if (!ds->is_object()) return InvalidArgumentError("deviceSettings must be an object");
  // Gathers all the gaps so that one error lists them together. For {"secureChannelOnly":true} the
  // list is "seriesContacts, inputMapping.offIsInactive, inputMapping.offIsActive".
  std::vector<std::string> missing;
  for (auto it = ds->begin(); it != ds->end(); ++it) {
    if (it.key() != "secureChannelOnly" && it.key() != "seriesContacts" &&
        it.key() != "inputMapping")
      return InvalidArgumentError("unknown deviceSettings member " + json::Write(Json(it.key())));
  }
  for (const char* k : {"secureChannelOnly", "seriesContacts"}) {
    if (auto v = ds->find(k); v == ds->end() || v->is_null()) missing.push_back(k);
  }
  auto im = ds->find("inputMapping");
  const bool mapping = im != ds->end() && im->is_object();
  if (im != ds->end() && !im->is_null() && !mapping)
    return InvalidArgumentError("deviceSettings.inputMapping must be an object");
  if (mapping) {
    for (auto it = im->begin(); it != im->end(); ++it) {
      if (it.key() != "offIsInactive" && it.key() != "offIsActive")
        return InvalidArgumentError("unknown deviceSettings member " +
                                    json::Write(Json("inputMapping." + it.key())));
    }
  }
  for (const char* k : {"offIsInactive", "offIsActive"}) {
    // The order of the tests matters: im is dereferenced only when it points at an object, and the
    // key is indexed only once it is known to exist.
    if (!mapping || !im->contains(k) || (*im)[k].is_null())
      missing.push_back(std::string("inputMapping.") + k);
  }
  if (missing.empty()) return Status::Ok();
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return InvalidArgumentError("deviceSettings must name every flag it writes; missing: " + list);
}

// Accepts null as well as an object; null gives every flag as false and an empty profile. The two
// top-level sections are present in every successful result.
Result<Json> NormalizeDALVJUVSettingsAny(const Json& value) {
  // Remembers that a list was given, because an empty list and an absent one look alike once the
  // rules have been copied.
  bool explicit_rules = false;
  if (value.is_object()) {
    auto rp = value.find("readerProfile");
    if (rp != value.end() && rp->is_object()) {
      auto rules = rp->find("rules");
      explicit_rules = rules != rp->end() && !rules->is_null();
    }
  }
  if (!value.is_null() && !value.is_object()) {
    return PropsError("dalvJuv decode: json: cannot decode settings: not an object");
  }
  Lenient s(&value);
  Lenient ds(nullptr), im(nullptr), rp(nullptr);
  bool sco = false, series = false, off_inactive = false, off_active = false;
  Status st;
  auto dec = [&](Status x) {
    if (st.ok() && !x.ok()) st = x;
  };
  dec(s.Obj("deviceSettings", &ds));
  dec(ds.Bool("secureChannelOnly", &sco));
  dec(ds.Bool("seriesContacts", &series));
  dec(ds.Obj("inputMapping", &im));
  dec(im.Bool("offIsInactive", &off_inactive));
  dec(im.Bool("offIsActive", &off_active));
  dec(s.Obj("readerProfile", &rp));
  const Json* rules = rp.Find("rules");
  if (st.ok() && rules && !rules->is_array()) {
    st = InvalidArgumentError("json: cannot decode value into field \"rules\" of type list");
  }
  if (!st.ok()) return PropsError("dalvJuv decode: " + st.message());
  Json out_rules = Json::array();
  if (rules) {
    // Slots run from 0 to 7 and may not repeat, so more than eight rules could never fit.
    if (rules->size() > 8)
      return PropsError("dalvJuv.readerProfile.rules supports at most 8 entries");
    for (size_t i = 0; i < rules->size(); ++i) {
      Json rule;
      ACS_RETURN_IF_ERROR(NormalizeRule((*rules)[i], i, rules->size(), &rule));
      // One rule per reader slot: a second one would leave the reader's behaviour to chance.
      for (size_t j = 0; j < out_rules.size(); ++j) {
        // Compares slots after defaults are applied, so a clash can involve a slot nobody wrote.
        // If the first rule asks for slot 1 and the second omits its slot, the second is given 1
        // from its index and is refused.
        if (out_rules[j]["slot"] == rule["slot"]) {
          return PropsError("dalvJuv.readerProfile.rules[" + std::to_string(i) + "].slot " +
                            json::Write(rule["slot"]) + " is already used by rules[" +
                            std::to_string(j) + "]");
        }
      }
      out_rules.push_back(std::move(rule));
    }
  }
  Json out = Json::object();
  Json device = Json::object();
  device["secureChannelOnly"] = sco;
  device["seriesContacts"] = series;
  device["inputMapping"] = {{"offIsInactive", off_inactive}, {"offIsActive", off_active}};
  out["deviceSettings"] = device;
  Json profile = Json::object();
  // Keeps "rules": [] when it was sent explicitly; otherwise the member is absent, which
  // DALVJUVSettingsToApply takes as no profile to apply.
  if (!out_rules.empty() || explicit_rules) profile["rules"] = out_rules;
  out["readerProfile"] = profile;
  return out;
}

// The size limit applies to the JSON as received; the result can be larger once defaults are
// filled in. Props that are not an object are replaced by an empty one, while other members of an
// object pass through unchanged.
Result<Json> NormalizeDeviceProps(const Json& props) {
  if (const size_t n = json::Write(props).size(); n > kMaxDevicePropsBytes) {
    return PropsError("props must be at most " + std::to_string(kMaxDevicePropsBytes) +
                      " bytes of JSON, got " + std::to_string(n));
  }
  Json copy = props.is_object() ? props : Json::object();
  Json sc = Json::object();
  auto it = copy.find("secureChannel");
  if (it != copy.end() && it->is_object()) sc = *it;
  auto mode = sc.find("mode");
  // A missing, non-string or blank mode gets the default. Any other string is kept as it is,
  // without a check against known modes.
  if (mode == sc.end() || !mode->is_string() || text::TrimSpace(mode->get<std::string>()).empty()) {
    sc["mode"] = "compatScbkd";
  }
  copy["secureChannel"] = sc;
  auto dj = copy.find("dalvJuv");
  // A null section stays null and is not expanded into defaults.
  if (dj != copy.end() && !dj->is_null()) {
    ACS_ASSIGN_OR_RETURN(Json normalized, NormalizeDALVJUVSettingsAny(*dj));
    copy["dalvJuv"] = std::move(normalized);
  }
  return copy;
}

// Handles one rule on its own, so slot clashes with other rules are not detected. Pass the rule's
// real index and the full rule count: they decide the default slot, the default name and the
// forced isLast.
Result<Json> NormalizeDALVJUVRule(const Json& rule, size_t pos, size_t count) {
  Json out;
  ACS_RETURN_IF_ERROR(NormalizeRule(rule, pos, count, &out));
  return out;
}

// Both tests are needed, since the write helpers above return the same status code without the
// marker. Text put in front of the message further up the call chain would make this return false.
bool IsInvalidDeviceProps(const Status& s) {
  return s.code() == StatusCode::kInvalidArgument &&
         s.message().starts_with(kErrInvalidDeviceProps);
}

}  // namespace acs::hwapi
