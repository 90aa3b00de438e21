/*
 * Turns hardware configuration records into the JSON the API serves, and reads and writes the JSON
 * text of database columns. Each ToJson builds an object member by member, and the order of the
 * assignments is the order of the output, so moving a line changes what clients receive. Absent
 * optional values are left out rather than written as null. Device props take one more step: a
 * shared walk over their key members either masks or removes them, always on a copy.
 */
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

Json ParseObjectColumn(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json(nullptr);
  auto parsed = json::Parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return Json(nullptr);
  return std::move(parsed).value();
}

Json ObjectWithRoom(size_t members) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Json objects keep insertion order, so sorting here makes equal members give equal text:
// {"b":1,"a":2} and {"a":2,"b":1} are both stored as {"a":2,"b":1}.
std::string EncodeColumn(const Json& value) {
  return json::Write(value, json::WriteOptions{.sort_keys = true});
}

namespace {

// Null and {} both count as nothing to write, so a reader of the output cannot tell an absent
// object from an empty one.
bool NonEmptyObject(const Json& j) { return j.is_object() && !j.empty(); }

// Tests presence, not value: a stored 0 is written, and only nullopt drops the member.
void PutOpt(Json& out, const char* key, const std::optional<int64_t>& v) {
  if (v) out[key] = *v;
}

Json MaskKeys(const Json& props, bool remove) {
  if (!props.is_object()) return props;
  Json out = props;
  // A missing key or a parent that is not an object is left alone. When masking, "" and null stay
  // as they are, and any other value, even a number, becomes kRedactedSecret.
  auto mask = [remove](Json& obj, const char* key) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (remove) {
      obj.erase(key);
    } else if (!(it->is_string() && it->get<std::string>().empty()) && !it->is_null()) {
      *it = kRedactedSecret;
    }
  };
  // The check comes first because operator[] on a missing key would insert a null secureChannel
  // into the result.
  if (out.contains("secureChannel")) {
    mask(out["secureChannel"], "confirmedScbk");
    mask(out["secureChannel"], "pendingScbk");
  }
  mask(out, "encryptionKey");
  // Looked up only after encryptionKey is handled: erasing a member can shift the ones behind it
  // and leave an earlier iterator stale.
  auto dj = out.find("dalvJuv");
  if (dj != out.end() && dj->is_object()) {
    auto rp = dj->find("readerProfile");
    if (rp != dj->end() && rp->is_object()) {
      auto rules = rp->find("rules");
      if (rules != rp->end() && rules->is_array()) {
        // Taken by reference so that the change lands in the copy being returned.
        for (Json& rule : *rules) {
          if (rule.is_object() && rule.contains("storage")) mask(rule["storage"], "keyHex");
        }
      }
    }
  }
  return out;
}

}  // namespace

Json RedactDeviceProps(const Json& props) { return MaskKeys(props, false); }
Json StripDeviceSecrets(const Json& props) { return MaskKeys(props, true); }

Json ControllerDTO::ToJson() const {
  Json out = Json::object();
  out["controllerSerial"] = controller_serial;
  out["enabled"] = enabled;
  out["role"] = role;
  if (ip_or_dns) out["ipOrDns"] = *ip_or_dns;
  if (fw_version) out["fwVersion"] = *fw_version;
  if (NonEmptyObject(timezone_ntp)) out["timezoneNtp"] = timezone_ntp;
  if (NonEmptyObject(backup_config)) out["backupConfig"] = backup_config;
  if (NonEmptyObject(props)) out["props"] = props;
  return out;
}

Json LineDTO::ToJson() const {
  // Room for all fourteen members, props included; adjust it when a member is added.
  Json out = ObjectWithRoom(14);
  out["controllerSerial"] = controller_serial;
  out["lineNo"] = line_no;
  out["port"] = port;
  if (!line_type.empty()) out["lineType"] = line_type;
  if (!line_adapter.empty()) out["lineAdapter"] = line_adapter;
  if (!line_adapter_serial.empty()) out["lineAdapterSerial"] = line_adapter_serial;
  if (!line_adapter_mac.empty()) out["lineAdapterMac"] = line_adapter_mac;
  if (!line_adapter_model.empty()) out["lineAdapterModel"] = line_adapter_model;
  out["supportsBaudrate"] = supports_baudrate;
  out["baudrate"] = baudrate;
  out["enabled"] = enabled;
  out["mode"] = mode;
  out["readTimeoutMs"] = read_timeout_ms;
  if (NonEmptyObject(props)) out["props"] = props;
  return out;
}

Json DeviceDTO::ToJsonWithSecrets() const {
  Json out = ObjectWithRoom(16);
  out["deviceId"] = device_id;
  out["controllerSerial"] = controller_serial;
  out["lineNo"] = line_no;
  out["osdpAddr"] = osdp_addr;
  out["enabled"] = enabled;
  PutOpt(out, "pidVendorCode", pid_vendor_code);
  PutOpt(out, "pidModel", pid_model);
  PutOpt(out, "pidVersion", pid_version);
  PutOpt(out, "serialNumber", serial_number);
  PutOpt(out, "fwVersion", fw_version);
  if (vendor_name) out["vendorName"] = *vendor_name;
  if (model_name) out["modelName"] = *model_name;
  if (NonEmptyObject(capabilities)) out["capabilities"] = capabilities;
  if (NonEmptyObject(props)) out["props"] = props;
  // An empty state is omitted here, not replaced by the "unknown" of StateOrDefault.
  if (!state.empty()) out["state"] = state;
  return out;
}

Json DeviceDTO::ToJson() const {
  Json out = ToJsonWithSecrets();
  // Masking replaces props in the output only, so the record itself keeps its keys.
  if (out.contains("props")) out["props"] = RedactDeviceProps(out["props"]);
  return out;
}

Json DeviceComponentDTO::ToJson() const {
  Json out = Json::object();
  out["deviceId"] = device_id;
  out["componentType"] = component_type;
  out["componentDevNo"] = component_dev_no;
  if (NonEmptyObject(props)) out["props"] = props;
  return out;
}

Json DeviceComponentKeyDTO::ToJson() const {
  Json out = Json::object();
  out["componentType"] = component_type;
  out["componentDevNo"] = component_dev_no;
  return out;
}

Json BindingDTO::ToJson() const {
  Json out = Json::object();
  out["deviceId"] = device_id;
  out["componentType"] = component_type;
  out["componentDevNo"] = component_dev_no;
  out["accessObjectId"] = access_object_id;
  out["componentAccObjNo"] = component_acc_obj_no;
  // Written only when true; a missing member therefore means false.
  if (allow_incomplete) out["allowIncomplete"] = true;
  return out;
}

Json AccessObjectDTO::ToJson() const {
  Json out = Json::object();
  out["accessObjectId"] = access_object_id;
  out["controllerSerial"] = controller_serial;
  out["type"] = type;
  out["name"] = name;
  if (!uao.empty()) out["uao"] = uao;
  out["enabled"] = enabled;
  out["status"] = status;
  if (direction_mode) out["directionMode"] = *direction_mode;
  out["identificationMode"] = identification_mode;
  out["denyUnderDuress"] = deny_under_duress;
  if (NonEmptyObject(props)) out["props"] = props;
  return out;
}

Json VendorModelDTO::ToJson() const {
  Json out = Json::object();
  out["vendorCode"] = vendor_code;
  out["model"] = model;
  out["modelName"] = model_name;
  return out;
}

Json VendorDTO::ToJson() const {
  Json out = Json::object();
  out["vendorCode"] = vendor_code;
  out["vendorName"] = vendor_name;
  // A vendor without models has no models member at all, neither null nor [].
  if (!models.empty()) out["models"] = ListOrEmpty(models);
  return out;
}

}  // namespace acs::hwapi
