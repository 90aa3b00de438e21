// Store operations of the hardware configuration store. Every operation takes the store handle
// first; reads of one row return std::nullopt for a missing row (no error). Operations are
// thread-safe (the store serialises writers) and take no lock of their own.
//
// Error kinds: kInvalidArgument for input the caller must fix (line validation, device props),
// other codes carry the store's message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/accessrules/rules.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

// Controllers.
Status UpsertMasterController(db::Store& db, const std::string& serial);
Result<std::vector<ControllerDTO>> ListControllers(db::Store& db);
Result<std::optional<ControllerDTO>> GetController(db::Store& db, const std::string& serial);
// Returns the number of rows changed (0 for an unknown serial or an empty update).
Result<int64_t> UpdateController(db::Store& db, const std::string& serial,
                                 const ControllerUpdateDTO& upd);

// Lines.
Result<std::vector<LineDTO>> ListLines(db::Store& db, const std::string& serial);
Result<std::optional<LineDTO>> GetLine(db::Store& db, const std::string& serial, int64_t line_no);
Result<std::vector<int64_t>> ListOtherLineNosByPort(db::Store& db, const std::string& serial,
                                                    const std::string& port, int64_t excluded);
Status CreateLine(db::Store& db, LineDTO line);
Status UpdateLine(db::Store& db, const std::string& serial, int64_t line_no,
                  const LineUpdateDTO& upd);
// Returns the number of rows deleted.
Result<int64_t> DeleteLine(db::Store& db, const std::string& serial, int64_t line_no);
Status ValidateLineV5(db::Store& db, const LineDTO& line);
Status ValidateLineAdapterIdentityUnique(db::Store& db, const LineDTO& line);

// Devices.
Result<std::vector<DeviceDTO>> ListDevices(db::Store& db, const std::string& serial,
                                           std::optional<int64_t> line_no = std::nullopt);
Result<std::optional<DeviceDTO>> GetDevice(db::Store& db, int64_t device_id);
// The read-back after a write: the stored record; a record holding only the id when the read
// fails; the empty record (id 0) when no such device exists.
DeviceDTO MustGetDeviceOrEmpty(db::Store& db, int64_t device_id);
// CreateDevice and UpdateDevice refuse a device on a line (line above 0) at an address that another
// device of the same controller holds on that line: the error kFailedPrecondition "requested
// address is already used on this line", told by IsDeviceAddressTaken. The store's triggers make
// the check, so it holds for every writer of the store, other programs on it included.
Result<int64_t> CreateDevice(db::Store& db, const DeviceDTO& dev);
Json EnsureDefaultDeviceSecureProps(const Json& props);
Status UpdateDevice(db::Store& db, int64_t device_id, const DeviceUpdateDTO& upd);
bool IsDeviceAddressTaken(const Status& st);
Status DeleteDevice(db::Store& db, int64_t device_id);
// Whether no device of the line other than `device_id` holds the address.
Result<bool> DeviceAddressFree(db::Store& db, const std::string& serial, int64_t line_no,
                               int64_t osdp_addr, int64_t device_id);
// In one transaction: when the address is free on the line, gives the device that line and address
// and drops the props member `drop_member`; false (nothing changed) when another device holds it.
Result<bool> MoveDeviceAddress(db::Store& db, int64_t device_id, const std::string& serial,
                               int64_t line_no, int64_t osdp_addr, const std::string& drop_member);
// Stores props as given (already normalised).
Status SetDeviceProps(db::Store& db, int64_t device_id, const Json& props);
Result<std::vector<DeviceComponentDTO>> ListDeviceComponents(db::Store& db, int64_t device_id);
Status CreateDeviceComponent(db::Store& db, const DeviceComponentDTO& comp);

// Device revisions.
struct DevicePassport {
  std::optional<int64_t> vendor_code, model, version, serial_number, fw_version;
  bool any() const { return vendor_code || model || version || serial_number || fw_version; }
  Json ToJson() const;  // keys in declared order, absent members left out
  static Result<DevicePassport> FromJson(const Json& j);
};

struct DeviceRevisionDTO {
  int64_t device_id = 0;
  std::string detected_at;
  std::optional<std::string> passport;      // raw JSON, when pending
  std::optional<std::string> capabilities;  // raw JSON, when pending
  Json ToJson() const;
};

struct DeviceCapabilitiesPlan {
  std::string raw_json;
  Json map;  // object or null
  int64_t readers = 0, contacts = 0, relays = 0;
};

struct DeviceRevisionApplyResult {
  std::string status;
  bool needs_confirm = false;
  bool applied_passport = false;
  bool applied_capabilities = false;
  std::vector<BindingDTO> removed_bindings;
  std::vector<DeviceComponentKeyDTO> removed_device_components;
  Json ToJson() const;
};

Result<std::optional<DeviceRevisionDTO>> GetDeviceRevision(db::Store& db, int64_t device_id);
Status DeleteDeviceRevision(db::Store& db, int64_t device_id);
Status UpsertDeviceRevisionParts(db::Store& db, int64_t device_id, const DevicePassport& passport,
                                 const std::string& capabilities_raw);
Status ValidateDevicePassport(const DevicePassport& p);
Result<DeviceCapabilitiesPlan> ParseDeviceCapabilitiesPlan(const std::string& text);
Status ApplyDeviceRevisionPassport(db::Store& db, int64_t device_id);
Status ApplyDeviceRevisionCapabilities(db::Store& db, int64_t device_id);
Result<DeviceRevisionApplyResult> ApplyDeviceRevisionAll(db::Store& db, int64_t device_id,
                                                         bool confirm);
Result<std::string> ComputeDeviceStateFromSavedData(db::Store& db, int64_t device_id);
// What a device reported, applied at once in one transaction: the passport (when any member is
// given) replaces the saved one, the capabilities (when not empty) are applied reconciling, the
// pending revision is deleted and the state follows the saved identity ("configured"/"unknown").
Status DirectApplyDeviceReport(db::Store& db, int64_t device_id, const DevicePassport& passport,
                               const std::string& capabilities_raw);
// The saved identity of a device: its passport columns and capabilities (an object, empty when
// none are saved); none when the device does not exist.
struct SavedDeviceIdentity {
  DevicePassport passport;
  Json caps;
  bool has_passport = false, has_caps = false;
};
Result<std::optional<SavedDeviceIdentity>> LoadSavedDeviceIdentity(db::Store& db,
                                                                   int64_t device_id);
Status SetDeviceState(db::Store& db, int64_t device_id, const std::string& state);

// Vendors.
Status UpsertVendor(db::Store& db, int64_t code, const std::string& name);
Status UpsertVendorModel(db::Store& db, int64_t code, int64_t model, const std::string& name);
Result<std::vector<VendorDTO>> ListVendorsWithModels(db::Store& db);
Result<std::optional<VendorDTO>> GetVendorWithModels(db::Store& db, int64_t code);
Status UpsertVendorsFromConfig(db::Store& db, const std::vector<VendorSeed>& vendors);

// Access-object helpers shared with the access-object model.
int64_t ExtractCount(const Json& capabilities, std::initializer_list<const char*> keys);
// The most component slots of one type that a device may declare: a capability record of a device
// carries its count in one byte.
inline constexpr int64_t kMaxDeviceComponentsPerType = 255;
inline constexpr const char* kErrInvalidDeviceCapabilities = "invalid device capabilities";
// Refuses capabilities in which any count key ("readersCount", "readers", "contactsCount",
// "contacts", "relaysCount", "relays") reads above kMaxDeviceComponentsPerType: an
// InvalidArgument error whose message begins with kErrInvalidDeviceCapabilities.
Status CheckCapabilityCounts(const Json& capabilities);
bool IsInvalidDeviceCapabilities(const Status& st);
Status AutoCreateSlots(db::Store& db, int64_t device_id, const std::string& type, int64_t count);
// The bindings of the controller's devices; with `lines`, only of the devices on those two lines
// (the same number twice for one line).
Result<std::vector<BindingDTO>> ListBindings(
    db::Store& db, const std::string& serial,
    std::optional<std::pair<int64_t, int64_t>> lines = std::nullopt);
Result<std::vector<AccessObjectDTO>> ListAccessObjects(db::Store& db, const std::string& serial);
// The columns ScanAccessObjectRow reads, as a SELECT ... FROM access_objects prefix (a WHERE
// clause follows).
extern const char* const kAccessObjectSelectColumns;
// One access_objects row read with kAccessObjectSelectColumns, props unfolded into their fields.
AccessObjectDTO ScanAccessObjectRow(const db::Row& r);
// The policy name of a functional tag (shared with the permissions API).
using accessrules::AccessObjectPresenceZoneNameFromTag;
using accessrules::AccessObjectRouteNameFromTag;
using accessrules::AccessObjectTagName;

}  // namespace acs::hwapi
