// Helpers of the access-object model used by the device store, the revisions and the slices:
// capability counts, device component slots, bindings, the access-object list and tag names.
#include <cmath>

#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

// Tries the keys in order and returns a count from 0 to INT64_MAX. A missing or null value, a
// string that is not a positive integer, or a value of another kind lets the next key decide, but
// a number ends the search even when it yields 0: for the keys readersCount, readers,
// {"readersCount":-3,"readers":2} gives 0 and {"readersCount":"x","readers":2} gives 2.
int64_t ExtractCount(const Json& caps, std::initializer_list<const char*> keys) {
  if (!caps.is_object()) return 0;
  for (const char* key : keys) {
    auto it = caps.find(key);
    if (it == caps.end() || it->is_null()) continue;
    // Tested before is_number_integer, which is also true for unsigned values; read as int64_t,
    // one above INT64_MAX would turn negative and be clamped to 0.
    if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    if (it->is_number_integer()) return std::max<int64_t>(0, it->get<int64_t>());
    if (it->is_number_float()) {
      double d = it->get<double>();
      // Written as a negation so that NaN, for which d > 0 is false, also gives 0.
      if (!(d > 0)) return 0;
      // Converting a double beyond the int64_t range is undefined, so values are capped just below
      // 2^63 (about 9.223e18) before the cast.
      if (d >= 9.2e18) return INT64_MAX;
      return static_cast<int64_t>(std::trunc(d));
    }
    if (it->is_string()) {
      auto v = text::ParseInt64(it->get<std::string>());
      if (v.ok() && *v > 0) return *v;
    }
  }
  return 0;
}

// Looks up each key by itself, so an oversized "readers" is refused even when a small
// "readersCount" would hide it in a joint lookup. The message must begin with
// kErrInvalidDeviceCapabilities, by which IsInvalidDeviceCapabilities recognises it.
Status CheckCapabilityCounts(const Json& caps) {
  if (!caps.is_object()) return Status::Ok();
  for (const char* key :
       {"readersCount", "readers", "contactsCount", "contacts", "relaysCount", "relays"}) {
    int64_t n = ExtractCount(caps, {key});
    if (n > kMaxDeviceComponentsPerType) {
      return InvalidArgumentError(Sprintf("%s: %s %lld exceeds %lld", kErrInvalidDeviceCapabilities,
                                          key, static_cast<long long>(n),
                                          static_cast<long long>(kMaxDeviceComponentsPerType)));
    }
  }
  return Status::Ok();
}

bool IsInvalidDeviceCapabilities(const Status& st) {
  return st.code() == StatusCode::kInvalidArgument &&
         st.message().starts_with(kErrInvalidDeviceCapabilities);
}

// Numbers the slots from 0 to count - 1. OR IGNORE passes over a row that conflicts with a stored
// one, leaving its props as they are; a smaller count removes nothing. A failed insert ends the
// loop, and undoing the earlier ones is left to the caller's transaction.
Status AutoCreateSlots(db::Store& db, int64_t device_id, const std::string& type, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    ACS_RETURN_IF_ERROR(
        db.Exec("INSERT OR IGNORE INTO device_components (device_id, component_type, "
                "component_dev_no, props_json) "
                "VALUES (?,?,?,?)",
                {device_id, type, i, std::string("{}")}));
  }
  return Status::Ok();
}

// The join supplies the serial and line number, so a binding without a device row is not listed.
// The pair in `lines` names two line numbers, not a range.
Result<std::vector<BindingDTO>> ListBindings(db::Store& db, const std::string& serial,
                                             std::optional<std::pair<int64_t, int64_t>> lines) {
  std::vector<BindingDTO> out;
  std::string sql =
      "SELECT b.device_id, b.component_type, b.component_dev_no, b.access_object_id, "
      "b.component_acc_obj_no "
      "FROM component_bindings b JOIN devices d ON d.device_id=b.device_id WHERE "
      "d.controller_serial=? ";
  // The arguments must follow the order of the placeholders: the serial first, then the two lines.
  std::vector<db::Value> args{serial};
  if (lines) {
    sql += "AND d.line_no IN (?, ?) ";
    args.push_back(lines->first);
    args.push_back(lines->second);
  }
  sql += "ORDER BY b.device_id, b.component_type, b.component_dev_no";
  ACS_RETURN_IF_ERROR(db.Query(sql, args, [&](const db::Row& r) {
    out.push_back(BindingDTO{r.Int(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4), false});
    return Status::Ok();
  }));
  return out;
}

namespace {

// Turns an object with no members left into null, so props that held only the moved members read
// as absent.
void DropEmpty(Json& props) {
  if (props.is_object() && props.empty()) props = Json(nullptr);
}

}  // namespace

// The column order is the index order read by ScanAccessObjectRow (0 to 8), so the two must change
// together.
const char* const kAccessObjectSelectColumns =
    "SELECT access_object_id, controller_serial, type, name, COALESCE(uao, ''), enabled, status, "
    "direction_mode, "
    "props_json FROM access_objects ";

// Each step checks is_object again because DropEmpty may have made props null in the step before.
// Props {"identificationMode":" card_escort ","denyUnderDuress":"on"} give the mode card_escort,
// the flag true and null props.
AccessObjectDTO ScanAccessObjectRow(const db::Row& r) {
  AccessObjectDTO a;
  a.access_object_id = r.Int(0);
  a.controller_serial = r.Text(1);
  a.type = r.Text(2);
  a.name = r.Text(3);
  a.uao = r.Text(4);
  a.enabled = r.Int(5) != 0;
  a.status = r.Text(6);
  a.direction_mode = r.OptText(7);
  a.props = ParseObjectColumn(r.OptText(8));
  // The identification mode and the duress flag are stored inside props but answered as fields of
  // their own; a retired member is dropped.
  a.identification_mode = "card_only";
  if (a.props.is_object()) {
    if (auto im = a.props.find("identificationMode"); im != a.props.end()) {
      if (im->is_string() && !text::TrimSpace(im->get<std::string>()).empty()) {
        a.identification_mode = text::TrimSpace(im->get<std::string>());
      }
      // Erased even when the value was blank or not a string, in which case the default card_only
      // stands.
      a.props.erase("identificationMode");
    }
    DropEmpty(a.props);
  }
  if (a.props.is_object()) {
    if (auto du = a.props.find("denyUnderDuress"); du != a.props.end()) {
      if (du->is_boolean()) {
        a.deny_under_duress = du->get<bool>();
      } else if (du->is_number()) {
        a.deny_under_duress = du->get<double>() != 0;
      } else if (du->is_string()) {
        std::string v = text::ToLower(text::TrimSpace(du->get<std::string>()));
        // Any other text, such as "off", gives false.
        a.deny_under_duress = v == "true" || v == "1" || v == "yes" || v == "on";
      }
      a.props.erase("denyUnderDuress");
    }
    DropEmpty(a.props);
  }
  if (a.props.is_object()) {
    a.props.erase("denyInternalExit");
    DropEmpty(a.props);
  }
  return a;
}

Result<std::vector<AccessObjectDTO>> ListAccessObjects(db::Store& db, const std::string& serial) {
  std::vector<AccessObjectDTO> out;
  ACS_RETURN_IF_ERROR(db.Query(std::string(kAccessObjectSelectColumns) +
                                   "WHERE controller_serial=? ORDER BY access_object_id",
                               {serial}, [&](const db::Row& r) {
                                 out.push_back(ScanAccessObjectRow(r));
                                 return Status::Ok();
                               }));
  return out;
}

}  // namespace acs::hwapi
