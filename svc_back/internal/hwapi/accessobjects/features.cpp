// Access-object features (videoJournal): capability check, configuration normalisation, store.
#include <charconv>
#include <cmath>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/accessobjects/store.h"

namespace acs::hwapi::accessobjects {

namespace {

Status Plain(std::string m) { return InvalidArgumentError(std::move(m)); }

// The match is case-sensitive after trimming, so " videoJournal " passes and "videojournal" is
// rejected. Callers bind the returned trimmed form in SQL, not the raw argument.
Result<std::string> NormalizeFeatureType(const std::string& in) {
  std::string t = text::TrimSpace(in);
  if (t != "videoJournal") return Plain("unsupported access object feature type: " + t);
  return t;
}

// A number in the shortest form that reads back, exponent form below 1e-4 or from 1e6 up.
std::string FormatNumber(double d) {
  if (d == 0) return "0";
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  if (a < 1e-4 || a >= 1e6)
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // Go prints at least two exponent digits: 1e+06.
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) sign = exp[0], exp = exp.substr(1);
    if (exp.size() < 2) exp = "0" + exp;
    s = mant + "e" + sign + exp;
  }
  return s;
}

// Turns an absent object into an error, so callers that need the object to exist have only a
// status to test.
Result<AccessObjectDTO> ExistingObject(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto ao, GetAccessObject(db, id));
  if (!ao) return Plain("access object not found");
  return *ao;
}

// Goes from the object to its type and from there to the type definition, failing at the first
// missing link. The definition is returned because NormalizeConfig takes the default mode from it.
Result<AoTypeDef> CheckCapability(db::Store& db, int64_t id, const std::string& feature) {
  ACS_ASSIGN_OR_RETURN(AccessObjectDTO ao, ExistingObject(db, id));
  ACS_ASSIGN_OR_RETURN(auto def, LoadAccessObjectTypeDef(db, ao.type));
  if (!def) return Plain("unknown access object type: " + ao.type);
  if (feature == "videoJournal" && !def->capabilities.features.video_journal) {
    return Plain(Sprintf("feature %s is not available for access object type %s", feature.c_str(),
                         ao.type.c_str()));
  }
  return *def;
}

// Builds the form that is stored: a valid mode, a cleaned camera array and real booleans for the
// two flags. Keys it does not handle pass through unchanged. Works on its own copy, and a config
// that is not an object counts as empty.
Result<Json> NormalizeConfig(db::Store& db, int64_t id, const std::string& feature,
                             const Json& config) {
  Json cfg = config.is_object() ? json::ParseFirst(json::Write(config)).value() : Json::object();
  if (feature != "videoJournal") return cfg;
  ACS_ASSIGN_OR_RETURN(AoTypeDef def, CheckCapability(db, id, feature));
  std::string mode = cfg.contains("mode") ? AccessObjectFeatureStringFromAny(cfg["mode"]) : "";
  // A missing, null or blank mode takes the default of the type: "clips" for the cabinet model,
  // "snapshots" otherwise. The model is compared without case, but a supplied mode must match
  // exactly.
  if (mode.empty())
    mode = text::EqualFold(def.capabilities.mode_model, "cabinet") ? "clips" : "snapshots";
  if (mode != "clips" && mode != "snapshots" && mode != "two_sided" && mode != "custom") {
    return Plain("invalid videoJournal mode: " + mode);
  }
  cfg["mode"] = mode;
  // Collected apart from cfg because the loop still reads the input array inside it. The result
  // replaces that array only after the loop, and a config without cameras gets an empty one.
  Json cams = Json::array();
  if (cfg.contains("cameras")) {
    const Json& in = cfg["cameras"];
    if (!in.is_array()) return Plain("videoJournal cameras must be an array");
    std::set<std::string> seen;
    for (const auto& e : in) {
      Json entry;
      // A bare string is shorthand for an object with just cameraId. For example ["c1",
      // {"cameraId":" c1 ","side":"in"}, {"cameraId":7,"role":" x "}] becomes [{"cameraId":"c1"},
      // {"cameraId":"7","role":"x"}].
      if (e.is_string())
        entry = Json{{"cameraId", text::TrimSpace(e.get<std::string>())}};
      else if (e.is_object())
        entry = e;
      else
        return Plain("videoJournal camera must be an object");
      std::string cid =
          AccessObjectFeatureStringFromAny(entry.contains("cameraId") ? entry["cameraId"] : Json());
      // Entries without an id are dropped silently, and of several with the same id the first
      // wins, even if a later one carries a side or role.
      if (cid.empty() || !seen.insert(cid).second) continue;
      // Rebuilt from scratch so that only cameraId and non-blank string values of side and role
      // are kept.
      Json out = Json::object();
      out["cameraId"] = cid;
      for (const char* k : {"side", "role"}) {
        if (entry.contains(k) && entry[k].is_string() &&
            !text::TrimSpace(entry[k].get<std::string>()).empty()) {
          out[k] = text::TrimSpace(entry[k].get<std::string>());
        }
      }
      cams.push_back(std::move(out));
    }
  }
  cfg["cameras"] = std::move(cams);
  for (const char* k : {"snapshotOnAccessAttempt", "recordAccessSession"}) {
    // An absent flag stays absent; it is not stored as false.
    if (cfg.contains(k)) cfg[k] = BoolFromAny(cfg[k]);
  }
  if (cfg.contains("recording")) {
    // An explicit null removes the key, so a stored recording is always an object.
    if (cfg["recording"].is_null())
      cfg.erase("recording");
    else if (!cfg["recording"].is_object())
      return Plain("videoJournal recording must be an object");
  }
  return cfg;
}

// Reads columns by position, so the indexes must follow the order in kFeatureColumns. The config
// of the result is an object whatever the column held.
AccessObjectFeatureDTO ScanFeature(const db::Row& r) {
  AccessObjectFeatureDTO f;
  f.id = r.Int(0);
  f.access_object_id = r.Int(1);
  f.feature_type = r.Text(2);
  f.enabled = r.Int(3) != 0;
  f.config = ParseObjectColumn(r.OptText(4));
  if (!f.config.is_object()) f.config = Json::object();
  f.updated_at = r.Text(5);
  return f;
}

// The trailing space matters: callers append their WHERE clause directly.
constexpr const char* kFeatureColumns =
    "SELECT id, access_object_id, feature_type, enabled, config_json, updated_at FROM "
    "access_object_features ";

}  // namespace

Json AccessObjectFeatureDTO::ToJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["accessObjectId"] = access_object_id;
  o["featureType"] = feature_type;
  o["enabled"] = enabled;
  o["config"] = config;
  if (!updated_at.empty()) o["updatedAt"] = updated_at;
  return o;
}

// Unrecognised text, null, arrays and objects count as false; "Yes" and " 1 " are true, as is any
// non-zero number.
bool BoolFromAny(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = text::ToLower(text::TrimSpace(v.get<std::string>()));
    return s == "true" || s == "1" || s == "yes" || s == "on";
  }
  return false;
}

// Lets ids and modes arrive as JSON strings or numbers and still compare as text. Arrays and
// objects yield their JSON text, so they are not treated as empty.
std::string AccessObjectFeatureStringFromAny(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return text::TrimSpace(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return FormatNumber(static_cast<double>(v.get<int64_t>()));
  if (v.is_number()) return FormatNumber(v.get<double>());
  return text::TrimSpace(json::Write(v));
}

Result<std::optional<AccessObjectFeatureDTO>> GetAccessObjectFeature(
    db::Store& db, int64_t id, const std::string& feature_type) {
  ACS_ASSIGN_OR_RETURN(std::string t, NormalizeFeatureType(feature_type));
  ACS_ASSIGN_OR_RETURN(auto row, db.QueryRow(std::string(kFeatureColumns) +
                                                 "WHERE access_object_id=? AND feature_type=?;",
                                             {id, t}));
  if (row) {
    // The column is parsed here first so that malformed JSON is returned as an error. Empty text
    // counts as an empty object.
    auto parsed = json::Parse(row->Text(4).empty() ? "{}" : row->Text(4));
    if (!parsed.ok()) return parsed.status();
    return std::optional<AccessObjectFeatureDTO>(ScanFeature(*row));
  }
  // Without a row, this separates an unknown object, which is an error, from an existing object
  // that has no such feature, which is an empty optional.
  ACS_RETURN_IF_ERROR(ExistingObject(db, id).status());
  return std::optional<AccessObjectFeatureDTO>();
}

Result<std::vector<AccessObjectFeatureDTO>> ListAccessObjectFeatures(db::Store& db, int64_t id) {
  // Makes an unknown object an error instead of an empty list.
  ACS_RETURN_IF_ERROR(ExistingObject(db, id).status());
  std::vector<AccessObjectFeatureDTO> out;
  ACS_RETURN_IF_ERROR(
      db.Query(std::string(kFeatureColumns) + "WHERE access_object_id=? ORDER BY feature_type;",
               {id}, [&](const db::Row& r) {
                 out.push_back(ScanFeature(r));
                 return Status::Ok();
               }));
  return out;
}

Result<AccessObjectFeatureDTO> UpsertAccessObjectFeature(db::Store& db, int64_t id,
                                                         const std::string& feature_type,
                                                         const AccessObjectFeatureInput& in) {
  ACS_ASSIGN_OR_RETURN(std::string t, NormalizeFeatureType(feature_type));
  ACS_RETURN_IF_ERROR(CheckCapability(db, id, t).status());
  // An omitted flag means enabled, also when the existing row is disabled; a caller changing only
  // the config of a disabled feature must send false.
  bool enabled = in.enabled.value_or(true);
  Json config = in.config;
  // A null config keeps the stored one, so switching the feature on or off does not lose its
  // cameras. An empty object, by contrast, resets it to the default mode and no cameras. Either
  // way the result is normalised again.
  if (config.is_null()) {
    ACS_ASSIGN_OR_RETURN(auto cur, GetAccessObjectFeature(db, id, t));
    config = cur ? cur->config : Json::object();
  }
  ACS_ASSIGN_OR_RETURN(Json norm, NormalizeConfig(db, id, t, config));
  // The upsert relies on a unique key over access_object_id and feature_type. Sorted keys give
  // equal configs the same stored text.
  ACS_RETURN_IF_ERROR(
      db.Exec("INSERT INTO access_object_features (access_object_id, feature_type, enabled, "
              "config_json, updated_at) VALUES "
              "(?,?,?,?,datetime('now')) ON CONFLICT(access_object_id, feature_type) DO UPDATE SET "
              "enabled=excluded.enabled, "
              "config_json=excluded.config_json, updated_at=excluded.updated_at;",
              {id, t, int64_t(enabled ? 1 : 0), json::Write(norm, {.sort_keys = true})}));
  // Read back because the id and updated_at are set by the database.
  ACS_ASSIGN_OR_RETURN(auto saved, GetAccessObjectFeature(db, id, t));
  if (!saved) return Plain("feature was not saved");
  return *saved;
}

// The capability is not checked, so a row can be removed even when the object's type does not
// offer the feature. A missing object is an error, while a missing row simply matches nothing.
Status DeleteAccessObjectFeature(db::Store& db, int64_t id, const std::string& feature_type) {
  ACS_ASSIGN_OR_RETURN(std::string t, NormalizeFeatureType(feature_type));
  ACS_RETURN_IF_ERROR(ExistingObject(db, id).status());
  return db.Exec("DELETE FROM access_object_features WHERE access_object_id=? AND feature_type=?;",
                 {id, t});
}

// Picks the first usable camera in stored order. An absent or disabled feature, or one without
// cameras, gives an empty string; lookup failures such as an unknown object stay errors.
Result<std::string> AccessObjectVideoJournalCameraID(db::Store& db, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto f, GetAccessObjectFeature(db, id, "videoJournal"));
  if (!f || !f->enabled) return std::string();
  auto it = f->config.find("cameras");
  if (it == f->config.end() || !it->is_array()) return std::string();
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("cameraId") || !e["cameraId"].is_string()) continue;
    std::string cid = text::TrimSpace(e["cameraId"].get<std::string>());
    if (!cid.empty()) return cid;
  }
  return std::string();
}

// Answers false for lookup errors too, so a caller cannot tell a failure from a camera that is not
// listed. Ids are compared as text, so a stored number 7 matches "7".
bool AccessObjectVideoJournalHasCamera(db::Store& db, int64_t id, const std::string& camera_id) {
  std::string want = text::TrimSpace(camera_id);
  if (want.empty()) return false;
  auto f = GetAccessObjectFeature(db, id, "videoJournal");
  if (!f.ok() || !*f || !(*f)->enabled) return false;
  auto it = (*f)->config.find("cameras");
  if (it == (*f)->config.end() || !it->is_array()) return false;
  for (const auto& e : *it) {
    if (e.is_object() &&
        AccessObjectFeatureStringFromAny(e.contains("cameraId") ? e["cameraId"] : Json()) == want) {
      return true;
    }
  }
  return false;
}

}  // namespace acs::hwapi::accessobjects
