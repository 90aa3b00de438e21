// The access-object store of the hardware configuration store: access objects, their component
// rows, bindings, tags and features, the param and binding rules of their types, the unconfigured
// list, and the time-profile rule.
//
// Error kinds: a configuration that the object's type refuses is a configuration error
// (IsAccessObjectConfigError; the routes answer it 400). Other rule failures are
// kInvalidArgument; store errors keep the store's code. Operations take no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/accessrules/rules.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/accessobjects/types.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi::accessobjects {

// ---- configuration errors and binding rules ----
Status AccessObjectConfigError(std::string message);
bool IsAccessObjectConfigError(const Status& st);

std::string AoComponentKey(std::string_view component_type, int64_t no);
std::string AccessObjectSelectParamValue(std::string_view key, const Json& props,
                                         const AoTypeDef& def);
bool AccessObjectSlotRequiredByParam(const Json& props, const AoTypeDef& def,
                                     const AoTypeSlot& slot);
bool AccessObjectSlotRequired(const Json& props, const AoTypeDef& def, const AoTypeSlot& slot);
Result<std::set<std::string>> LoadAccessObjectBoundSlots(db::Conn& c, int64_t access_object_id);
Status ValidateAccessObjectSelectParamValues(const std::string& type, const Json& props,
                                             const AoTypeDef& def);
// Every integer param given is a JSON integer within the bounds its type declares.
Status ValidateAccessObjectIntParamValues(const std::string& type, const Json& props,
                                          const AoTypeDef& def);
Status ValidateAccessObjectBoolParamValues(const std::string& type, const Json& props,
                                           const AoTypeDef& def);
Status ValidateAccessObjectParamBindings(db::Conn& c, int64_t id, const std::string& type,
                                         const Json& old_props, const Json& new_props,
                                         const AoTypeDef& def);
Status ValidateAccessObjectBindingRemovable(db::Conn& c, const BindingDTO& b);

std::string AccessObjectParamLabelRU(const std::string& type, const AoTypeParam& p);
std::string AccessObjectParamOptionLabelRU(const std::string& value, const std::string& type,
                                           const AoTypeParam& p);
std::string AccessObjectParamModeLabelRU(const std::string& type, const Json& props,
                                         const AoTypeDef& def, const AoTypeSlot& slot);
std::string AccessObjectTypeSideLabelGroup(const AoTypeDef& def);
std::string AccessObjectSideLabelRU(const std::string& side, const AoTypeDef& def);
std::string AccessObjectSlotLabelRU(const AoTypeDef& def, const AoTypeSlot& slot);

// ---- time profiles ----
// One slot per five minutes; the rules are shared with the permissions API.
using accessrules::AlwaysOpenTimeProfile;
using accessrules::kTimeProfileSlots;
using accessrules::ValidateAccessObjectTimeProfile;
// Checks props "timeProfiles" of an access object: an object whose members are "normal", "short"
// and "extended", each a valid profile text.
Status ValidateAccessObjectTimeProfilesProp(const Json& value);

// ---- access objects ----
struct AccessObjectCreate {
  std::string controller_serial, type, name;
  std::optional<std::string> uao, status, direction_mode, identification_mode;
  std::optional<bool> enabled, deny_under_duress;
  Json props;  // null: absent
};

struct AccessObjectUpdate {
  std::optional<std::string> name, uao, status, direction_mode, identification_mode;
  std::optional<bool> enabled, deny_under_duress;
  std::optional<Json> props;  // given (an object, or null meaning empty)
  bool allow_incomplete = false;
};

Result<std::optional<AccessObjectDTO>> GetAccessObject(db::Conn& c, int64_t id);
Result<std::optional<AccessObjectDTO>> GetAccessObject(db::Store& db, int64_t id);
Result<std::string> NormalizeIdentificationMode(const std::string& mode);
Status ValidateAccessObjectPropsForType(db::Conn& c, const std::string& type, const Json& props,
                                        const AoTypeDef& def);
Result<int64_t> CreateAccessObject(db::Store& db, AccessObjectCreate in);
// Returns whether the object exists (nothing is written for a missing one).
Result<bool> UpdateAccessObject(db::Store& db, int64_t id, const AccessObjectUpdate& in);
// Returns whether a row was deleted.
Result<bool> DeleteAccessObject(db::Store& db, int64_t id);

// ---- components, bindings, tags ----
struct AccessObjectComponentDTO {
  int64_t access_object_id = 0;
  std::string component_type;
  int64_t component_acc_obj_no = 0;
  Json props;  // null: none
  Json ToJson() const;
};
Result<std::vector<AccessObjectComponentDTO>> ListAccessObjectComponents(db::Store& db, int64_t id);
Status CreateAccessObjectComponent(db::Store& db, int64_t id, const std::string& component_type,
                                   int64_t no, const Json& props);
Status CreateBinding(db::Store& db, const BindingDTO& b);
Result<bool> DeleteBinding(db::Store& db, const BindingDTO& b);
Result<std::vector<std::string>> ListAccessObjectTags(db::Store& db, int64_t id);
Status ReplaceAccessObjectTags(db::Store& db, int64_t id, const std::vector<std::string>& tags);
Status ValidateAccessObjectFunctionalTags(db::Store& db, int64_t id,
                                          const std::vector<std::string>& tags);
bool IsAccessObjectPerimeterTag(std::string_view tag);
bool IsAccessObjectConditionTag(std::string_view tag);
bool IsAccessObjectQuotaSpendTag(std::string_view tag);
bool IsAccessObjectRouteTag(std::string_view tag);
bool IsAccessObjectPresenceTag(std::string_view tag);
std::vector<std::string> NormalizedStringSet(const std::vector<std::string>& in);

// ---- unconfigured objects ----
struct UnconfiguredAccessObject {
  int64_t access_object_id = 0;
  std::string name;
  std::string type;
};
Result<std::vector<UnconfiguredAccessObject>> ListUnconfiguredAccessObjects(
    db::Store& db, const std::string& serial);

// ---- features ----
struct AccessObjectFeatureDTO {
  int64_t id = 0;
  int64_t access_object_id = 0;
  std::string feature_type;
  bool enabled = false;
  Json config;  // object
  std::string updated_at;
  Json ToJson() const;
};
struct AccessObjectFeatureInput {
  std::optional<bool> enabled;
  Json config;  // null: absent
};
bool BoolFromAny(const Json& v);
std::string AccessObjectFeatureStringFromAny(const Json& v);
Result<std::vector<AccessObjectFeatureDTO>> ListAccessObjectFeatures(db::Store& db, int64_t id);
Result<std::optional<AccessObjectFeatureDTO>> GetAccessObjectFeature(
    db::Store& db, int64_t id, const std::string& feature_type);
Result<AccessObjectFeatureDTO> UpsertAccessObjectFeature(db::Store& db, int64_t id,
                                                         const std::string& feature_type,
                                                         const AccessObjectFeatureInput& in);
Status DeleteAccessObjectFeature(db::Store& db, int64_t id, const std::string& feature_type);
Result<std::string> AccessObjectVideoJournalCameraID(db::Store& db, int64_t id);
bool AccessObjectVideoJournalHasCamera(db::Store& db, int64_t id, const std::string& camera_id);

}  // namespace acs::hwapi::accessobjects
