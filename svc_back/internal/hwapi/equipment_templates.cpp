/*
 * Validates, stores and reads equipment settings templates: named sets of settings that apply to a
 * list of device models. Input runs from DecodeEquipmentTemplateInput through
 * NormalizeEquipmentTemplateInput, and the create and update functions take the normalised form.
 * On an update, RestoreMaskedTemplateKeys belongs between those two steps, since answers carry
 * masked card keys that clients send back. Rows are rebuilt by ScanTemplate and leave through
 * ToJson, with keys masked, or ToJournal, with keys removed. Bad input is reported as
 * InvalidArgument and an undecodable stored row as an internal error, so that callers can tell the
 * two apart.
 */
#include "svc_back/internal/hwapi/equipment_templates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "common/json/json.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/device_props.h"
#include "svc_back/internal/hwapi/reply.h"

namespace acs::hwapi {

namespace {

// Gives a validation failure the InvalidArgument code, which the routes turn into a 400; with
// another code the operator's mistake would be answered as a server error.
Status Refuse(std::string message) { return InvalidArgumentError(std::move(message)); }

// Positions count from zero, as in the JSON array: the second rule is "readerProfile.rules[1]".
std::string At(size_t pos) { return "readerProfile.rules[" + std::to_string(pos) + "]"; }

// An integer member: a JSON number without a fraction inside the signed 64-bit range, or a text
// holding a signed decimal integer (blanks around it allowed).
Result<int64_t> CoerceInt(const std::string& label, const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // 5.0 is taken as 5, while 5.5 is refused. The upper bound is exclusive because a double
    // cannot hold the largest int64 and the next value up is 2^63, which does not fit; casting it
    // would be undefined behaviour. The lower bound, -2^63, fits exactly.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  } else if (v.is_string()) {
    auto n = text::ParseInt64(text::TrimSpace(v.get<std::string>()));
    if (n.ok()) return *n;
  }
  return Refuse(label + " must be integer");
}

// A block that must be an object: null reads as an empty one.
Result<Json> AsObject(const Json& v, const std::string& message) {
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Refuse(message);
  return v;
}

// Copies just the members that were given, without filling in defaults: EquipmentTemplateKind
// tells a partial template from a full one by which members exist. Names are checked in a pass of
// their own, so an unknown member is reported before a wrong type.
Result<Json> NormalizeInputMapping(const Json& raw) {
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, "deviceSettings.inputMapping must be an object"));
  for (const auto& [k, v] : in.items()) {
    if (k != "offIsInactive" && k != "offIsActive")
      return Refuse("unknown deviceSettings.inputMapping." + k);
  }
  Json out = Json::object();
  for (const auto& [k, v] : in.items()) {
    if (!v.is_boolean()) return Refuse("deviceSettings.inputMapping." + k + " must be boolean");
    out[k] = v;
  }
  return out;
}

Result<Json> NormalizeDeviceSettings(const Json& raw) {
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, "deviceSettings must be an object"));
  Json out = Json::object();
  for (const auto& [k, v] : in.items()) {
    if (k == "inputMapping") {
      // A null inputMapping becomes an empty object. That does not count towards a full template,
      // which needs both of its members.
      ACS_ASSIGN_OR_RETURN(out[k], NormalizeInputMapping(v));
    } else if (k == "secureChannelOnly" || k == "seriesContacts") {
      if (!v.is_boolean()) return Refuse("deviceSettings." + k + " must be boolean");
      out[k] = v;
    } else {
      return Refuse("unknown deviceSettings." + k);
    }
  }
  return out;
}

Result<Json> NormalizeIOMapping(const Json& raw) {
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, "ioMapping must be an object"));
  for (const auto& [k, v] : in.items()) {
    if (k != "inputsMask" && k != "outputsMask") return Refuse("unknown ioMapping." + k);
  }
  Json out = Json::object();
  for (const auto& [k, v] : in.items()) {
    ACS_ASSIGN_OR_RETURN(int64_t mask, CoerceInt("ioMapping." + k, v));
    // The masks are 16 bits wide. Since CoerceInt also reads texts, "65535" is stored as the
    // number 65535, while 65536 and -1 are refused.
    if (mask < 0 || mask > 65535) return Refuse("ioMapping." + k + " must be in range 0..65535");
    out[k] = mask;
  }
  return out;
}

Result<Json> NormalizeParity(const Json& raw, size_t pos) {
  const std::string at = At(pos) + ".output.parity";
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, at + " must be an object"));
  // Unlike the device settings, parity is written in full: it starts with all four members false,
  // and the given ones replace them.
  Json out = {{"leftEnabled", false},
              {"leftInverted", false},
              {"rightEnabled", false},
              {"rightInverted", false}};
  for (const auto& [k, v] : in.items()) {
    if (!v.is_boolean()) return Refuse(at + "." + k + " must be boolean");
    // The defaults double as the list of known names, so a member added to them is accepted here
    // without another change. The type is checked first: an unknown member that is not boolean
    // gets the type message.
    if (!out.contains(k)) return Refuse("unknown " + at + "." + k);
    out[k] = v;
  }
  return out;
}

// Starts from a complete set of defaults and overwrites what was given. Names and types are
// checked here, but not which interfaces or number ranges are valid; the result then goes through
// NormalizeDALVJUVRule with the rest of the rule.
Result<Json> NormalizeOutput(const Json& raw, size_t pos) {
  const std::string at = At(pos) + ".output";
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, at + " must be an object"));
  Json out = {{"interface", "wiegand"}, {"startByte", 0},       {"bitLength", 0},
              {"invertCode", false},    {"speedMultiplier", 1}, {"parity", Json::object()}};
  // Replaces the empty placeholder with the parity defaults by normalising a null, so those
  // defaults are written down in one place.
  ACS_ASSIGN_OR_RETURN(out["parity"], NormalizeParity(Json(), pos));
  for (const auto& [k, v] : in.items()) {
    if (k == "interface") {
      // An interface that is not a text is kept as its JSON text, so 5 becomes "5" instead of
      // being refused for its type.
      out[k] = text::TrimSpace(v.is_string() ? v.get<std::string>() : json::Write(v));
    } else if (k == "startByte" || k == "bitLength" || k == "speedMultiplier") {
      // A null is refused here, because CoerceInt accepts numbers and texts; for parity a null
      // means the defaults.
      ACS_ASSIGN_OR_RETURN(out[k], CoerceInt(at + "." + k, v));
    } else if (k == "invertCode") {
      if (!v.is_boolean()) return Refuse(at + ".invertCode must be boolean");
      out[k] = v;
    } else if (k == "parity") {
      ACS_ASSIGN_OR_RETURN(out[k], NormalizeParity(v, pos));
    } else {
      return Refuse("unknown " + at + "." + k);
    }
  }
  return out;
}

// The members of a lenient record that have the type the rule's reader expects; members of
// another type (and unknown ones) are dropped, so they keep their start values.
enum class Want { kBool, kInt, kStr };
Json KeepTyped(const Json& v, std::initializer_list<std::pair<const char*, Want>> members) {
  Json out = Json::object();
  // A record of the wrong type counts as an empty one, where the blocks read through AsObject
  // would be refused.
  if (!v.is_object()) return out;
  for (const auto& [name, want] : members) {
    const Json* found = nullptr;
    // Names match regardless of case, and the result uses the spelling from `members`: "BLOCKNO":
    // 4 becomes "blockNo": 4. If several spellings are present, the last one visited is chosen,
    // even if its type then gets it dropped.
    for (const auto& [k, x] : v.items()) {
      if (text::EqualFold(k, name)) found = &x;
    }
    if (found == nullptr) continue;
    bool fits = want == Want::kBool ? found->is_boolean()
                : want == Want::kStr
                    ? found->is_string()
                    : found->is_number_integer() ||
                          (found->is_number_unsigned() &&
                           found->get<uint64_t>() <=
                               static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (fits) out[name] = *found;
  }
  return out;
}

// Works in three steps: copies the known members into a clean rule, has NormalizeDALVJUVRule check
// and complete it, then strips what the operator did not set. Unknown names directly in the rule,
// a bad slot and a bad output are refused, whereas a wrong type elsewhere is ignored.
Result<Json> NormalizeRule(const Json& in, size_t pos, size_t count) {
  static const std::set<std::string> kMembers = {"slot",        "isLast",   "name",   "cardType",
                                                 "lfReceivers", "readMode", "output", "storage"};
  for (const auto& [k, v] : in.items()) {
    if (!kMembers.contains(k)) return Refuse("unknown " + At(pos) + "." + k);
  }
  Json rule = Json::object();
  // Returns null when the member is absent, but a JSON null comes back as a valid pointer; the
  // is_null checks below treat that case as absent too.
  auto member = [&](const char* k) -> const Json* {
    auto it = in.find(k);
    return it == in.end() ? nullptr : &*it;
  };
  // A missing or null slot is left out of the rule, so it is up to NormalizeDALVJUVRule, which is
  // given the position and the rule count.
  if (const Json* v = member("slot"); v && !v->is_null()) {
    ACS_ASSIGN_OR_RETURN(rule["slot"], CoerceInt(At(pos) + ".slot", *v));
  }
  if (const Json* v = member("isLast"); v && v->is_boolean()) rule["isLast"] = *v;
  bool has_name = false;
  if (const Json* v = member("name"); v && v->is_string()) {
    rule["name"] = *v;
    // A blank name counts as not set. The flag is remembered because the normalised rule may carry
    // a name of its own, which is then removed below.
    has_name = !text::TrimSpace(v->get<std::string>()).empty();
  }
  if (const Json* v = member("cardType"); v && v->is_string()) rule["cardType"] = *v;
  if (const Json* v = member("lfReceivers"); v) {
    rule["lfReceivers"] = KeepTyped(*v, {{"emmEnabled", Want::kBool},
                                         {"hid125Enabled", Want::kBool},
                                         {"indalaEnabled", Want::kBool}});
  }
  const Json* read_mode = member("readMode");
  if (read_mode && !read_mode->is_null()) {
    Json rm = KeepTyped(*read_mode, {{"source", Want::kStr},
                                     {"authRequired", Want::kBool},
                                     {"stripUidManufacturerCode", Want::kBool}});
    // proximityCheck is an object, and KeepTyped keeps booleans, integers and texts only, so it is
    // picked out by hand with the same case-insensitive match.
    if (read_mode->is_object()) {
      for (const auto& [k, x] : read_mode->items()) {
        if (text::EqualFold(k, "proximityCheck")) {
          rm["proximityCheck"] = KeepTyped(x, {{"supported", Want::kBool}, {"stage", Want::kStr}});
        }
      }
    }
    rule["readMode"] = rm;
  }
  const Json* storage = member("storage");
  if (storage && !storage->is_null()) {
    rule["storage"] = KeepTyped(*storage, {{"blockNo", Want::kInt},
                                           {"fileId", Want::kInt},
                                           {"aid", Want::kStr},
                                           {"keyHex", Want::kStr},
                                           {"secretStore", Want::kStr},
                                           {"secretRef", Want::kStr}});
  }
  if (const Json* v = member("output"); v && !v->is_null()) {
    ACS_ASSIGN_OR_RETURN(rule["output"], NormalizeOutput(*v, pos));
  }
  ACS_ASSIGN_OR_RETURN(Json out, NormalizeDALVJUVRule(rule, pos, count));

  // This reference points into `out`, so it may be used only before the erasures further down,
  // which can remove the storage block itself.
  const Json& sto = out["storage"];
  auto trimmed = [&](const char* k) {
    auto it = sto.find(k);
    return it != sto.end() && it->is_string() ? text::TrimSpace(it->get<std::string>())
                                              : std::string();
  };
  // The check runs on the normalised rule, so a source that was filled in is covered as well.
  // Either a secret reference or a key satisfies it, though the message names the reference; a
  // value made of blanks counts as missing.
  if (out["readMode"]["source"] == "secureArea" && trimmed("secretRef").empty() &&
      trimmed("keyHex").empty()) {
    return Refuse(At(pos) + ".storage.secretRef is required for secure profile");
  }
  // The stored rule: what the operator set plus the members that are always written. The
  // reader's address belongs to the device, not to a template.
  out.erase("transport");
  if (!has_name) out.erase("name");
  // When the operator sent no readMode, the block holds nothing but filled-in values and is
  // dropped whole; storage is treated the same way below.
  if (read_mode == nullptr || read_mode->is_null()) {
    out.erase("readMode");
  } else {
    Json& rm = out["readMode"];
    // A false flag is not stored even when the operator sent it, so the stored rule lists the
    // flags that are switched on.
    if (rm["authRequired"] == false) rm.erase("authRequired");
    if (rm["stripUidManufacturerCode"] == false) rm.erase("stripUidManufacturerCode");
  }
  if (storage == nullptr || storage->is_null()) {
    out.erase("storage");
  } else {
    Json& s = out["storage"];
    // Zero is handled like the false flags above: a blockNo or fileId of 0 is left out of the
    // stored rule.
    if (s["blockNo"] == 0) s.erase("blockNo");
    if (s["fileId"] == 0) s.erase("fileId");
  }
  return out;
}

Result<Json> NormalizeReaderProfile(const Json& raw) {
  ACS_ASSIGN_OR_RETURN(Json in, AsObject(raw, "readerProfile must be an object"));
  for (const auto& [k, v] : in.items()) {
    if (k != "rules") return Refuse("unknown readerProfile." + k);
  }
  Json rules = Json::array();
  auto it = in.find("rules");
  // A profile without rules is kept as {"rules": []}, not dropped, so the template still counts as
  // having a reader profile.
  if (it == in.end() || it->is_null()) return Json{{"rules", rules}};
  if (!it->is_array()) return Refuse("readerProfile.rules must be an array");
  // The limit is checked before the rules are read, so a list of nine is refused for its length
  // whatever its entries hold.
  if (it->size() > 8) {
    return Refuse(std::string(kErrInvalidDeviceProps) +
                  ": dalvJuv.readerProfile.rules supports at most 8 entries");
  }
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& entry = (*it)[i];
    if (!entry.is_object()) return Refuse(At(i) + " must be an object");
    ACS_ASSIGN_OR_RETURN(Json rule, NormalizeRule(entry, i, it->size()));
    // One rule per reader slot, as on the device itself.
    for (size_t j = 0; j < rules.size(); ++j) {
      // Slots are compared after normalisation, so a slot given as "2" clashes with the number 2.
      // The message names the later rule first: if rules 0 and 2 both use slot 1, rules[2] is
      // refused as already used by rules[0]. With at most eight rules the nested loop costs
      // little.
      if (rules[j]["slot"] == rule["slot"]) {
        return Refuse(std::string(kErrInvalidDeviceProps) + ": dalvJuv.readerProfile.rules[" +
                      std::to_string(i) + "].slot " + json::Write(rule["slot"]) +
                      " is already used by rules[" + std::to_string(j) + "]");
      }
    }
    rules.push_back(std::move(rule));
  }
  return Json{{"rules", rules}};
}

// Masks (answers) or removes (journal copies) the card keys of the reader rules.
Json WithKeys(Json settings, bool remove) {
  // `settings` was passed by value, so the changes below touch a copy and the template keeps its
  // real keys. A missing level on the way to the rules just means there is nothing to hide.
  auto rp = settings.find("readerProfile");
  if (rp == settings.end() || !rp->is_object()) return settings;
  auto rules = rp->find("rules");
  if (rules == rp->end() || !rules->is_array()) return settings;
  for (Json& rule : *rules) {
    if (!rule.is_object()) continue;
    auto sto = rule.find("storage");
    if (sto == rule.end() || !sto->is_object() || !sto->contains("keyHex")) continue;
    // When masking, an empty key stays empty, so the answer shows that none is set; a value that
    // is not a text is masked too.
    if (remove) {
      sto->erase("keyHex");
    } else if (!((*sto)["keyHex"].is_string() && (*sto)["keyHex"].get<std::string>().empty())) {
      (*sto)["keyHex"] = kRedactedSecret;
    }
  }
  return settings;
}

// Tests for presence, not content: a member that is false, null or empty still counts as existing.
// A step into something that is not an object ends the search with false.
bool PathExists(const Json& root, std::initializer_list<const char*> path) {
  const Json* at = &root;
  for (const char* k : path) {
    if (!at->is_object()) return false;
    auto it = at->find(k);
    if (it == at->end()) return false;
    at = &*it;
  }
  return true;
}

// `settings` is the copy with its keys masked or removed, while the kind is worked out from the
// template's own settings. Both give the same kind, since card keys play no part in it.
Json TemplateJson(const EquipmentTemplate& t, Json settings) {
  Json out = Json::object();
  out["templateId"] = t.template_id;
  out["name"] = t.name;
  out["vendorCode"] = t.vendor_code;
  out["models"] = t.models;
  out["settings"] = std::move(settings);
  out["kind"] = EquipmentTemplateKind(t.models, t.settings);
  out["schemaRef"] = t.schema_ref;
  return out;
}

// ScanTemplate reads these columns by position, 0 to 5, so a change in their order has to be made
// there as well.
constexpr const char* kColumns =
    "SELECT template_id, name, vendor_code, models_json, settings_json, schema_ref "
    "FROM equipment_settings_templates";

// A blank JSON column is read as its default, but one that cannot be decoded fails with the row
// and column in the message, as in "equipment_settings_templates(12).models_json", so that a
// damaged row can be found.
Result<EquipmentTemplate> ScanTemplate(const db::Row& r) {
  EquipmentTemplate t;
  t.template_id = r.Int(0);
  t.name = r.Text(1);
  t.vendor_code = r.Int(2);
  t.schema_ref = r.Text(5);
  const std::string where = "equipment_settings_templates(" + std::to_string(t.template_id) + ")";
  std::string models = r.Text(3);
  if (!text::TrimSpace(models).empty()) {
    auto v = json::Parse(models);
    Status st = v.ok() ? Status::Ok() : v.status();
    if (st.ok() && !v->is_array()) st = InvalidArgumentError("json: cannot decode into a list");
    if (st.ok()) {
      for (const Json& m : *v) {
        if (!m.is_string()) {
          st = InvalidArgumentError("json: cannot decode " + std::string(m.type_name()) +
                                    " into a text");
          break;
        }
        t.models.push_back(m.get<std::string>());
      }
    }
    if (!st.ok()) return InternalError("decode " + where + ".models_json: " + st.message());
  }
  // A blank column or an empty list means all models, the same form that normalisation writes.
  if (t.models.empty()) t.models = {"all"};
  t.settings = Json::object();
  std::string settings = r.Text(4);
  if (!text::TrimSpace(settings).empty()) {
    auto v = json::Parse(settings);
    Status st = v.ok() ? Status::Ok() : v.status();
    // A stored null is accepted and leaves the empty object set above; any other type is an error.
    if (st.ok() && !v->is_object() && !v->is_null())
      st = InvalidArgumentError("json: cannot decode into an object");
    if (!st.ok()) return InternalError("decode " + where + ".settings_json: " + st.message());
    if (v->is_object()) t.settings = std::move(*v);
  }
  return t;
}

Json ModelsJson(const std::vector<std::string>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(m);
  return out;
}

}  // namespace

// The returned function holds a reference to the store and must not outlive it. A failed query
// comes back as an error, not as false, so a broken store is not reported as an unknown model.
DALVModelLookup StoreDALVModelLookup(db::Store& db) {
  return [&db](int64_t model) -> Result<bool> {
    ACS_ASSIGN_OR_RETURN(auto row,
                         db.QueryRow("SELECT COUNT(*) FROM vendor_models WHERE vendor_code=? AND "
                                     "model=?",
                                     {kDALVVendorCode, model}));
    return row.has_value() && row->Int(0) > 0;
  };
}

// Brings the list to one form: {" 7 ", "10", "7"} becomes {"7", "10"}, without duplicates and in
// numeric order, because the set holds numbers and not texts. An empty list is refused, yet a list
// of blanks means "all".
Result<std::vector<std::string>> NormalizeEquipmentTemplateModels(
    const std::vector<std::string>& models, const DALVModelLookup& known) {
  if (models.empty()) {
    return Refuse("equipment settings template models must contain all or at least one DALV model");
  }
  bool all = false;
  std::set<int64_t> numbers;
  for (const std::string& entry : models) {
    std::string m = text::ToLower(text::TrimSpace(entry));
    if (m.empty()) continue;
    if (m == "all") {
      // "all" wins over any numbers in the list, but the loop goes on, so a wrong model next to it
      // is still refused.
      all = true;
      continue;
    }
    auto n = text::ParseInt64(m);
    if (!n.ok() || *n < 1) return Refuse("invalid DALV model " + text::Quote(entry));
    // Models 6, 7 and 10 are accepted without a query; any other number must be found through
    // `known`.
    if (*n != 6 && *n != 7 && *n != 10) {
      ACS_ASSIGN_OR_RETURN(bool found, known(*n));
      if (!found) return Refuse("unknown DALV model " + std::to_string(*n));
    }
    numbers.insert(*n);
  }
  if (all || numbers.empty()) return std::vector<std::string>{"all"};
  std::vector<std::string> out;
  for (int64_t n : numbers) out.push_back(std::to_string(n));
  return out;
}

// True for model 7 alone: {"6", "7"} and {"all"} do not qualify. The answer decides whether a
// reader profile is kept and whether a full template needs one.
bool EquipmentTemplateStrictJUV(const std::vector<std::string>& models) {
  return models.size() == 1 && text::TrimSpace(models[0]) == "7";
}

Result<Json> NormalizeEquipmentTemplateSettings(const Json* settings,
                                                const std::vector<std::string>& models) {
  Json out = Json::object();
  if (settings == nullptr || settings->is_null()) return out;
  if (!settings->is_object()) return Refuse("settings must be an object");
  for (const auto& [k, v] : settings->items()) {
    if (k != "deviceSettings" && k != "ioMapping" && k != "readerProfile")
      return Refuse("unknown equipment settings block " + text::Quote(k));
  }
  // A block set to null is treated as absent, so it leaves no empty object in the result.
  auto block = [&](const char* k) -> const Json* {
    auto it = settings->find(k);
    return it == settings->end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = block("deviceSettings")) {
    ACS_ASSIGN_OR_RETURN(out["deviceSettings"], NormalizeDeviceSettings(*v));
  }
  if (const Json* v = block("ioMapping")) {
    ACS_ASSIGN_OR_RETURN(out["ioMapping"], NormalizeIOMapping(*v));
  }
  // For other models the profile is dropped without being checked or refused, so changing a
  // template from "7" to "all" removes its reader rules from the stored settings.
  if (const Json* v = block("readerProfile"); v && EquipmentTemplateStrictJUV(models)) {
    ACS_ASSIGN_OR_RETURN(out["readerProfile"], NormalizeReaderProfile(*v));
  }
  return out;
}

// Full means both device flags, one complete pair (the two input mapping members or the two masks)
// and, for model 7 alone, a reader profile. Having inputsMask together with offIsActive completes
// neither pair, so that template is partial.
std::string EquipmentTemplateKind(const std::vector<std::string>& models, const Json& settings) {
  bool full = PathExists(settings, {"deviceSettings", "secureChannelOnly"}) &&
              PathExists(settings, {"deviceSettings", "seriesContacts"}) &&
              ((PathExists(settings, {"deviceSettings", "inputMapping", "offIsInactive"}) &&
                PathExists(settings, {"deviceSettings", "inputMapping", "offIsActive"})) ||
               (PathExists(settings, {"ioMapping", "inputsMask"}) &&
                PathExists(settings, {"ioMapping", "outputsMask"}))) &&
              (!EquipmentTemplateStrictJUV(models) || PathExists(settings, {"readerProfile"}));
  return full ? "full" : "partial";
}

Result<EquipmentTemplateInput> DecodeEquipmentTemplateInput(const Json& body) {
  EquipmentTemplateInput in;
  int64_t ignored_vendor = 0;
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("name", &in.name);
  // Read so that the strict reader does not refuse the member as unknown; the value is discarded,
  // and both writes store the fixed vendor code.
  rd.Int("vendorCode", &ignored_vendor);
  rd.StrList("models", &in.models);
  Status settings = OptObjectMember(rd, "settings", &in.settings);
  // The reader's own errors are returned before that of the settings member, so a body with both
  // faults is reported by the first.
  ACS_RETURN_IF_ERROR(rd.Finish());
  ACS_RETURN_IF_ERROR(settings);
  return in;
}

Result<NormalizedEquipmentTemplate> NormalizeEquipmentTemplateInput(
    const EquipmentTemplateInput& in, const DALVModelLookup& known) {
  NormalizedEquipmentTemplate out;
  out.name = text::TrimSpace(in.name);
  if (out.name.empty()) return Refuse("name is required");
  // The models come first because the settings step below depends on the normalised list: " 7 "
  // has to be "7" and any "all" resolved before the reader profile is kept or dropped.
  ACS_ASSIGN_OR_RETURN(out.models, NormalizeEquipmentTemplateModels(in.models, known));
  ACS_ASSIGN_OR_RETURN(out.settings,
                       NormalizeEquipmentTemplateSettings(
                           in.settings.has_value() ? &*in.settings : nullptr, out.models));
  return out;
}

// Replaces each mask with the stored key of the rule at the same position: a mask in rules[1]
// takes the key of the stored rules[1]. It runs on raw input, so a wrong shape at any level is
// skipped and left for normalisation to refuse.
void RestoreMaskedTemplateKeys(EquipmentTemplateInput& in, const EquipmentTemplate& stored) {
  if (!in.settings || !in.settings->is_object()) return;
  auto rp = in.settings->find("readerProfile");
  if (rp == in.settings->end() || !rp->is_object()) return;
  auto rules = rp->find("rules");
  if (rules == rp->end() || !rules->is_array()) return;
  const Json* stored_rules = nullptr;
  if (PathExists(stored.settings, {"readerProfile", "rules"}))
    stored_rules = &stored.settings.at("readerProfile").at("rules");
  for (size_t i = 0; i < rules->size(); ++i) {
    Json& rule = (*rules)[i];
    if (!rule.is_object()) continue;
    auto sto = rule.find("storage");
    if (sto == rule.end() || !sto->is_object()) continue;
    auto key = sto->find("keyHex");
    // Only the exact mask is replaced; a new key or an empty text stays as it was sent.
    if (key == sto->end() || *key != kRedactedSecret) continue;
    const Json* old = nullptr;
    if (stored_rules && stored_rules->is_array() && i < stored_rules->size() &&
        PathExists((*stored_rules)[i], {"storage", "keyHex"})) {
      old = &(*stored_rules)[i].at("storage").at("keyHex");
    }
    if (old) {
      *key = *old;
    } else {
      // No stored key stands behind the mask, so the member is removed to keep the mask from being
      // saved as a key. A secure rule left without a secretRef is then refused during
      // normalisation.
      sto->erase("keyHex");
    }
  }
}

Json EquipmentTemplate::ToJson() const { return TemplateJson(*this, WithKeys(settings, false)); }
Json EquipmentTemplate::ToJournal() const { return TemplateJson(*this, WithKeys(settings, true)); }

Result<std::vector<EquipmentTemplate>> ListEquipmentTemplates(db::Store& db) {
  std::vector<EquipmentTemplate> out;
  // The id settles the order of templates whose names differ only in case.
  ACS_RETURN_IF_ERROR(db.Query(std::string(kColumns) + " ORDER BY lower(name), template_id", {},
                               [&](const db::Row& r) -> Status {
                                 ACS_ASSIGN_OR_RETURN(EquipmentTemplate t, ScanTemplate(r));
                                 out.push_back(std::move(t));
                                 return Status::Ok();
                               }));
  return out;
}

Result<std::optional<EquipmentTemplate>> GetEquipmentTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(std::string(kColumns) + " WHERE template_id=?", {id}));
  // A missing row is a success with an empty value, so callers can answer 404 for it and 500 for a
  // failed read.
  if (!row) return std::optional<EquipmentTemplate>();
  ACS_ASSIGN_OR_RETURN(EquipmentTemplate t, ScanTemplate(*row));
  return std::optional<EquipmentTemplate>(std::move(t));
}

// Takes the normalised form because nothing is checked here. The five bound values follow the
// column list, and updated_at is filled in by the database, so a new column needs its place in
// both lists.
Result<int64_t> CreateEquipmentTemplate(db::Store& db, const NormalizedEquipmentTemplate& t) {
  return db.ExecReturningId(
      "INSERT INTO equipment_settings_templates (name, vendor_code, models_json, settings_json, "
      "schema_ref, updated_at) VALUES (?,?,?,?,?,datetime('now'))",
      {t.name, kDALVVendorCode, json::Write(ModelsJson(t.models)), json::Write(t.settings),
       std::string(kEquipmentTemplateSchemaRef)});
}

Status UpdateEquipmentTemplate(db::Store& db, int64_t id, const NormalizedEquipmentTemplate& t) {
  ACS_ASSIGN_OR_RETURN(
      int64_t changed,
      db.ExecChanges("UPDATE equipment_settings_templates SET name=?, vendor_code=?, "
                     "models_json=?, settings_json=?, schema_ref=?, updated_at=datetime('now') "
                     "WHERE template_id=?",
                     {t.name, kDALVVendorCode, json::Write(ModelsJson(t.models)),
                      json::Write(t.settings), std::string(kEquipmentTemplateSchemaRef), id}));
  // No changed row means that the id does not exist. SQLite counts the rows an UPDATE matches, so
  // saving a template without any difference is not mistaken for a missing one.
  if (changed == 0) return NotFoundError("not found");
  return Status::Ok();
}

Status DeleteEquipmentTemplate(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      int64_t changed,
      db.ExecChanges("DELETE FROM equipment_settings_templates WHERE template_id=?", {id}));
  // A second deletion of the same id ends here as not found, which keeps the route from journaling
  // it again.
  if (changed == 0) return NotFoundError("not found");
  return Status::Ok();
}

}  // namespace acs::hwapi
