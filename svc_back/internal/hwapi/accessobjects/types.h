// Access-object type definitions ("aoType.v2"): the record, its decoding, shape check and
// normalisation, the six built-in documents compiled into the program, the start-up seeding of
// the table access_object_types, the loading of a stored definition and the component rows and
// props written from the slots of a type.
//
// All functions are stateless and thread-safe; store operations run on the connection or
// transaction handed in (db::Conn) or on the store. Errors are plain messages (kInvalidArgument
// for rule failures, the store's own codes otherwise).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::hwapi::accessobjects {

using json::Json;

inline constexpr const char* kFeatureNames[7] = {
    "accessSchedule",        "productionCalendar", "antiPassback",    "conditionalAccess",
    "componentScopedGrants", "videoJournal",       "operatorSessions"};

struct AoTypeFeatures {
  bool access_schedule = false;
  bool production_calendar = false;
  bool anti_passback = false;
  bool conditional_access = false;
  bool component_scoped_grants = false;
  bool video_journal = false;
  bool operator_sessions = false;
  bool* Flag(int i);
  bool Flag(int i) const;
};

struct AoTypeCapabilities {
  std::string semantic;
  std::string passage_sides;
  bool confirmed_passage = false;
  std::string mode_model;
  AoTypeFeatures features;
  // Texts empty, confirmedPassage false and every flag false.
  bool Empty() const;
  Json ToJson() const;
};

struct AoTypeSlotRequiredWhen {
  std::string param;
  std::vector<std::string> in;
};

struct AoTypeSlot {
  std::string key;
  std::string component_type;
  std::string role;
  bool required = false;
  std::string direction;
  std::string side;
  std::optional<AoTypeSlotRequiredWhen> required_when;
  Json ToJson() const;
};

struct AoTypeParamOption {
  std::string value;
  std::string title;
};

struct AoTypeParam {
  std::string key, label_key, title, type, group, group_key, group_title, unit;
  Json default_value;  // null: absent (numbers as decoded)
  Json min, max;       // null: absent
  std::vector<AoTypeParamOption> options;
  Json ToJson() const;
};

struct AoTypeDef {
  std::string schema;
  std::string type;
  AoTypeCapabilities capabilities;
  std::vector<std::string> sides;
  std::string side_label_group;
  std::vector<AoTypeSlot> slots;
  std::vector<AoTypeParam> params;
  // Members in the document order of the format; empty optional members left out.
  Json ToJson() const;
};

// A slot with its component number (position among the slots of its component type, from 0).
struct AoTypeSlotRef {
  const AoTypeSlot* slot = nullptr;
  size_t index = 0;  // position in slots
  std::string component_type;
  int64_t component_acc_obj_no = 0;
};

// ---- decoding and normalisation ----
Status ValidateAOTypesV2CapabilitiesJSON(const std::string& path, std::string_view document);
// Shape check, then decoding into the record ("decode %s: %w").
Result<AoTypeDef> DecodeAccessObjectTypeDef(const std::string& path, std::string_view document);
// Decoding into the record only (stored documents).
Result<AoTypeDef> DecodeAccessObjectTypeRecord(const std::string& path, const Json& value);
Status NormalizeAccessObjectTypeDef(const std::string& path, AoTypeDef& def,
                                    std::set<std::string>* seen);
Result<std::set<std::string>> NormalizeAccessObjectTypeSides(const std::string& path,
                                                             AoTypeDef& def);
Status ValidateAccessObjectTypeCapabilities(const std::string& path, const AoTypeDef& def);
Status ValidateAccessObjectTypeSlotConditions(const std::string& path, const AoTypeDef& def);
const AoTypeParam* AccessObjectTypeParamByKey(std::string_view key, const AoTypeDef& def);

// ---- built-in documents ----
struct EmbeddedDocument {
  std::string name;  // "ao_types/definitions/door.json"
  std::string_view content;
};
// The embedded documents sorted by name.
std::vector<EmbeddedDocument> EmbeddedAccessObjectTypeDocuments();
// nullopt when no built-in document has the code.
Result<std::optional<AoTypeDef>> EmbeddedAccessObjectTypeDefByType(std::string_view code);

// ---- defaults and capability merging ----
AoTypeCapabilities DefaultAOTypeCapabilities(std::string_view code);
AoTypeCapabilities MergeAOTypeCapabilities(const AoTypeCapabilities& base,
                                           const AoTypeCapabilities& over);
void ApplyAccessObjectTypeDBDefaults(AoTypeDef& def, std::string_view code);
// Display name of a type ("accessObject.type" value label, else the code).
std::string AccessObjectTypeNameRU(std::string_view code);

// ---- store ----
// Seeds the built-in types and syncs component props of every access object in one
// transaction; called once at start-up before the API serves. An error must end the start-up.
Status EnsureAccessObjectTypes(db::Store& db);
// The stored definition of the code, completed and normalised; nullopt when not found.
Result<std::optional<AoTypeDef>> LoadAccessObjectTypeDef(db::Conn& c, std::string_view code);
Result<std::optional<AoTypeDef>> LoadAccessObjectTypeDef(db::Store& db, std::string_view code);

std::vector<AoTypeSlotRef> AccessObjectTypeSlotRefs(const AoTypeDef& def);
Json AccessObjectComponentPropsFromSlot(const AoTypeDef& def, const AoTypeSlot& slot);
Status CreateAccessObjectComponentsFromTypeDef(db::Conn& c, int64_t access_object_id,
                                               const AoTypeDef& def);
Status SyncAccessObjectComponentsFromTypeDefs(db::Conn& tx, const std::vector<AoTypeDef>& defs);

struct AccessObjectTypeDTO {
  int64_t id = 0;
  std::string type;
  std::string type_name;
  std::optional<AoTypeCapabilities> capabilities;
  Json components;  // object
  Json ToJson() const;
};
Result<std::vector<AccessObjectTypeDTO>> ListAccessObjectTypes(db::Store& db);

}  // namespace acs::hwapi::accessobjects
