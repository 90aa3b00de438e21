// Device store: devices and their components.
#include "common/text/text.h"
#include "svc_back/internal/hwapi/device_props.h"
#include "svc_back/internal/hwapi/store.h"

namespace acs::hwapi {

namespace {

// Reads and writes device rows and their component rows, turning them into DTOs and back. Device
// reads share this SELECT and ScanDevice, and its left joins keep a device whose vendor or model
// is unknown, with those names unset. Creation and update pass props through NormalizeDeviceProps
// and capabilities through CheckCapabilityCounts before any SQL runs, while SetDeviceProps and
// MoveDeviceAddress write props without that step. Address conflicts can be asked about beforehand
// with DeviceAddressFree, recognised afterwards with IsDeviceAddressTaken, or settled inside the
// transaction of MoveDeviceAddress.
constexpr const char* kDeviceSelect =
    "SELECT d.device_id, d.controller_serial, d.line_no, d.osdp_addr, d.enabled, "
    "d.pid_vendor_code, d.pid_model, "
    "d.pid_version, d.serial_number, d.fw_version, v.vendor_name, m.model_name, "
    "d.capabilities_json, "
    "d.device_props_json, d.state FROM devices d "
    "LEFT JOIN vendors v ON v.vendor_code = d.pid_vendor_code "
    "LEFT JOIN vendor_models m ON m.vendor_code = d.pid_vendor_code AND m.model = d.pid_model ";

// The message of the store's triggers that keep one device per line and address.
constexpr std::string_view kAddressTaken = "requested address is already used on this line";

// Columns are read by position, so a change to the column order in kDeviceSelect must be repeated
// here. The Opt readers keep a NULL column apart from a real 0 or empty text.
DeviceDTO ScanDevice(const db::Row& r) {
  DeviceDTO d;
  d.device_id = r.Int(0);
  d.controller_serial = r.Text(1);
  d.line_no = r.Int(2);
  d.osdp_addr = r.Int(3);
  d.enabled = r.Int(4) != 0;
  d.pid_vendor_code = r.OptInt(5);
  d.pid_model = r.OptInt(6);
  d.pid_version = r.OptInt(7);
  d.serial_number = r.OptInt(8);
  d.fw_version = r.OptInt(9);
  d.vendor_name = r.OptText(10);
  d.model_name = r.OptText(11);
  d.capabilities = ParseObjectColumn(r.OptText(12));
  d.props = ParseObjectColumn(r.OptText(13));
  d.state = r.Text(14);
  return d;
}

// Fallback of EnsureDefaultDeviceSecureProps for props that can't be normalised.
Json DefaultSecureProps() {
  return Json::object({{"secureChannel", Json::object({{"mode", "compatScbkd"}})}});
}

}  // namespace

Result<std::vector<DeviceDTO>> ListDevices(db::Store& db, const std::string& serial,
                                           std::optional<int64_t> line_no) {
  // kDeviceSelect ends in a space, so a WHERE clause can be appended directly.
  std::string sql = std::string(kDeviceSelect) + "WHERE d.controller_serial=?";
  std::vector<db::Value> args{serial};
  if (line_no) {
    sql += " AND d.line_no=?";
    args.push_back(*line_no);
  }
  // device_id comes last to keep the order stable should two rows share a line and address.
  sql += " ORDER BY d.line_no, d.osdp_addr, d.device_id";
  std::vector<DeviceDTO> out;
  ACS_RETURN_IF_ERROR(db.Query(sql, args, [&](const db::Row& r) {
    out.push_back(ScanDevice(r));
    return Status::Ok();
  }));
  return out;
}

Result<std::optional<DeviceDTO>> GetDevice(db::Store& db, int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow(std::string(kDeviceSelect) + "WHERE d.device_id=?", {device_id}));
  // A missing device is an empty optional inside an ok result; an error status means the query
  // itself failed.
  if (!row) return std::optional<DeviceDTO>();
  return std::optional<DeviceDTO>(ScanDevice(*row));
}

// Never reports failure. A failed read gives a DTO carrying just the requested id, while a device
// that doesn't exist gives a default DTO without that id.
DeviceDTO MustGetDeviceOrEmpty(db::Store& db, int64_t device_id) {
  auto dev = GetDevice(db, device_id);
  if (!dev.ok()) {
    DeviceDTO only_id;
    only_id.device_id = device_id;
    return only_id;
  }
  return dev->value_or(DeviceDTO{});
}

Result<int64_t> CreateDevice(db::Store& db, const DeviceDTO& dev) {
  // Both checks come before the insert, so rejected props or capabilities leave no row behind.
  ACS_ASSIGN_OR_RETURN(Json props, NormalizeDeviceProps(dev.props));
  ACS_RETURN_IF_ERROR(CheckCapabilityCounts(dev.capabilities));
  db::Value caps = nullptr;
  if (!dev.capabilities.is_null()) caps = EncodeColumn(dev.capabilities);
  // A null id leaves the choice to the database; a positive one from the caller is inserted as
  // given.
  db::Value id = nullptr;
  if (dev.device_id > 0) id = dev.device_id;
  ACS_ASSIGN_OR_RETURN(
      int64_t new_id,
      db.ExecReturningId(
          "INSERT INTO devices (device_id, controller_serial, line_no, osdp_addr, enabled, "
          "pid_vendor_code, pid_model, pid_version, serial_number, fw_version, capabilities_json, "
          "device_props_json, state) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {id, dev.controller_serial, dev.line_no, dev.osdp_addr, db::BoolValue(dev.enabled),
           db::OptInt(dev.pid_vendor_code), db::OptInt(dev.pid_model), db::OptInt(dev.pid_version),
           db::OptInt(dev.serial_number), db::OptInt(dev.fw_version), caps, EncodeColumn(props),
           dev.StateOrDefault()}));
  if (dev.device_id > 0) new_id = dev.device_id;
  // Slots need new_id, hence their place after the insert. Null capabilities store a NULL column
  // and create no slots.
  if (!dev.capabilities.is_null()) {
    // Slot creation is best effort: the device exists even when a slot insert fails.
    AutoCreateSlots(db, new_id, "reader",
                    ExtractCount(dev.capabilities, {"readersCount", "readers"}))
        .IgnoreError();
    AutoCreateSlots(db, new_id, "contact",
                    ExtractCount(dev.capabilities, {"contactsCount", "contacts"}))
        .IgnoreError();
    AutoCreateSlots(db, new_id, "relay", ExtractCount(dev.capabilities, {"relaysCount", "relays"}))
        .IgnoreError();
  }
  return new_id;
}

// The code and the exact text must both match, so rewording the trigger message without changing
// kAddressTaken would make conflicts look like other failures.
bool IsDeviceAddressTaken(const Status& st) {
  return st.code() == StatusCode::kFailedPrecondition && st.message() == kAddressTaken;
}

// Gives the caller usable props in every case: the normalised ones, or the secure channel default
// when normalisation fails. The error is dropped.
Json EnsureDefaultDeviceSecureProps(const Json& props) {
  auto normalized = NormalizeDeviceProps(props);
  if (!normalized.ok()) return DefaultSecureProps();
  return std::move(normalized).value();
}

Status UpdateDevice(db::Store& db, int64_t device_id, const DeviceUpdateDTO& upd) {
  // sets and args grow in step, one placeholder to one value, because the values bind by position.
  std::vector<std::string> sets;
  std::vector<db::Value> args;
  // col is a fragment such as "line_no=?", always a literal from this function, so no caller text
  // enters the SQL.
  auto num = [&](const char* col, const std::optional<int64_t>& v) {
    if (!v) return;
    sets.push_back(col);
    args.push_back(*v);
  };
  num("line_no=?", upd.line_no);
  num("osdp_addr=?", upd.osdp_addr);
  if (upd.enabled) {
    sets.push_back("enabled=?");
    args.push_back(db::BoolValue(*upd.enabled));
  }
  num("pid_vendor_code=?", upd.pid_vendor_code);
  num("pid_model=?", upd.pid_model);
  num("pid_version=?", upd.pid_version);
  num("serial_number=?", upd.serial_number);
  num("fw_version=?", upd.fw_version);
  // Unlike CreateDevice, new capabilities here change the column alone and create no slots.
  if (upd.capabilities) {
    ACS_RETURN_IF_ERROR(CheckCapabilityCounts(*upd.capabilities));
    sets.push_back("capabilities_json=?");
    args.push_back(EncodeColumn(*upd.capabilities));
  }
  if (upd.props) {
    ACS_ASSIGN_OR_RETURN(Json props, NormalizeDeviceProps(*upd.props));
    sets.push_back("device_props_json=?");
    args.push_back(EncodeColumn(props));
  }
  if (upd.state) {
    sets.push_back("state=?");
    args.push_back(*upd.state);
  }
  // With nothing to change the row isn't touched, so updated_at stays as it was and the id isn't
  // checked.
  if (sets.empty()) return Status::Ok();
  std::string sql = "UPDATE devices SET ";
  // Each fragment ends in a comma because updated_at always follows. With line_no and state set,
  // the text is "UPDATE devices SET line_no=?, state=?, updated_at=datetime('now') WHERE
  // device_id=?", and device_id binds last.
  for (const auto& s : sets) sql += s + ", ";
  sql += "updated_at=datetime('now') WHERE device_id=?";
  args.push_back(device_id);
  return db.Exec(sql, args);
}

// The device's own row is left out, so keeping its present address counts as free. The answer
// holds for the moment of the query; MoveDeviceAddress repeats the test in its own transaction.
Result<bool> DeviceAddressFree(db::Store& db, const std::string& serial, int64_t line_no,
                               int64_t osdp_addr, int64_t device_id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, db.QueryRow("SELECT 1 FROM devices WHERE controller_serial=? AND line_no=? AND "
                            "osdp_addr=? AND device_id<>? LIMIT 1",
                            {serial, line_no, osdp_addr, device_id}));
  return !row.has_value();
}

Result<bool> MoveDeviceAddress(db::Store& db, int64_t device_id, const std::string& serial,
                               int64_t line_no, int64_t osdp_addr, const std::string& drop_member) {
  // Stays false when the address is taken or the device is missing. Both end the transaction with
  // Ok and no writes, so the caller sees false rather than an error.
  bool moved = false;
  ACS_RETURN_IF_ERROR(db.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        auto taken, tx.QueryRow("SELECT 1 FROM devices WHERE controller_serial=? AND line_no=? AND "
                                "osdp_addr=? AND device_id<>? LIMIT 1",
                                {serial, line_no, osdp_addr, device_id}));
    if (taken) return Status::Ok();
    ACS_ASSIGN_OR_RETURN(
        auto props_row,
        tx.QueryRow("SELECT device_props_json FROM devices WHERE device_id=?", {device_id}));
    if (!props_row) return Status::Ok();
    Json props = ParseObjectColumn(props_row->OptText(0));
    // Props are rewritten only when they hold drop_member, and in the same transaction as the
    // move, so the two changes belong together.
    if (props.is_object() && props.contains(drop_member)) {
      props.erase(drop_member);
      ACS_RETURN_IF_ERROR(tx.Exec("UPDATE devices SET device_props_json=? WHERE device_id=?",
                                  {EncodeColumn(props), device_id}));
    }
    ACS_RETURN_IF_ERROR(tx.Exec(
        "UPDATE devices SET line_no=?, osdp_addr=?, updated_at=datetime('now') WHERE device_id=?",
        {line_no, osdp_addr, device_id}));
    // Set after the last write, so true means both updates ran.
    moved = true;
    return Status::Ok();
  }));
  return moved;
}

// Replaces the whole props column with what is passed, without merging or normalising.
Status SetDeviceProps(db::Store& db, int64_t device_id, const Json& props) {
  return db.Exec(
      "UPDATE devices SET device_props_json=?, updated_at=datetime('now') WHERE device_id=?",
      {EncodeColumn(props), device_id});
}

Status DeleteDevice(db::Store& db, int64_t device_id) {
  return db.Exec("DELETE FROM devices WHERE device_id=?", {device_id});
}

Result<std::vector<DeviceComponentDTO>> ListDeviceComponents(db::Store& db, int64_t device_id) {
  std::vector<DeviceComponentDTO> out;
  ACS_RETURN_IF_ERROR(
      db.Query("SELECT device_id, component_type, component_dev_no, props_json FROM "
               "device_components WHERE device_id=? "
               "ORDER BY component_type, component_dev_no",
               {device_id}, [&](const db::Row& r) {
                 // Brace initialisation ties the selected column order to the member order of
                 // DeviceComponentDTO.
                 out.push_back(DeviceComponentDTO{r.Int(0), r.Text(1), r.Int(2),
                                                  ParseObjectColumn(r.OptText(3))});
                 return Status::Ok();
               }));
  return out;
}

// Null props are stored as the JSON text "null", not as SQL NULL.
Status CreateDeviceComponent(db::Store& db, const DeviceComponentDTO& comp) {
  return db.Exec(
      "INSERT INTO device_components (device_id, component_type, component_dev_no, props_json) "
      "VALUES (?,?,?,?)",
      {comp.device_id, comp.component_type, comp.component_dev_no,
       comp.props.is_null() ? std::string("null") : EncodeColumn(comp.props)});
}

}  // namespace acs::hwapi
