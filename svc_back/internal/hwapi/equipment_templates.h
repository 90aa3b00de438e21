// Equipment settings templates: named sets of DALV reader settings that operators keep in the
// configuration store for later use on devices of that family. A template applies to all models of
// the family or to a list of model numbers; its settings hold up to three blocks (device-wide
// settings, per-point I/O masks and, for templates of model 7 alone, a reader profile).
//
// The normalisation functions are pure and safe on any thread. Their refusals are
// kInvalidArgument with the message the operator sees; a failed model lookup in the store keeps
// the store's status. The store operations take no lock of their own (each statement is atomic).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/hwapi/records.h"

namespace acs::hwapi {

inline constexpr int64_t kDALVVendorCode = 10570765;
inline constexpr const char* kEquipmentTemplateSchemaRef = "dalvJuv/v1";

// Whether model `model` of the DALV family is known (vendor_models); a store failure as its status.
using DALVModelLookup = std::function<Result<bool>(int64_t model)>;
// The lookup against table vendor_models of `db`; models 6, 7 and 10 are known without a row.
DALVModelLookup StoreDALVModelLookup(db::Store& db);

// ["all"], or the model numbers as decimal texts in ascending order without repeats.
Result<std::vector<std::string>> NormalizeEquipmentTemplateModels(
    const std::vector<std::string>& models, const DALVModelLookup& known);
// True when the models are exactly one entry, "7" (the reader profile is kept only then).
bool EquipmentTemplateStrictJUV(const std::vector<std::string>& models);
// The stored form of the settings blocks; `settings` may be null (no blocks).
Result<Json> NormalizeEquipmentTemplateSettings(const Json* settings,
                                                const std::vector<std::string>& models);
// "full" when the settings set the whole reader configuration, else "partial".
std::string EquipmentTemplateKind(const std::vector<std::string>& models, const Json& settings);

// A create or update body.
struct EquipmentTemplateInput {
  std::string name;
  std::vector<std::string> models;
  std::optional<Json> settings;  // absent or null: no blocks
};
// Decodes a body strictly (a member not in the input is refused); the decoder's message on error.
Result<EquipmentTemplateInput> DecodeEquipmentTemplateInput(const Json& body);

// A template as it is stored and answered.
struct EquipmentTemplate {
  int64_t template_id = 0;
  std::string name;
  int64_t vendor_code = 0;
  std::vector<std::string> models;
  Json settings;  // an object
  std::string schema_ref;
  // {templateId, name, vendorCode, models, settings, kind, schemaRef}; card keys (keyHex of the
  // reader rules' storage) masked in answers and left out of journal copies.
  Json ToJson() const;
  Json ToJournal() const;
};

// The normalised input: name, models and settings ready to store.
struct NormalizedEquipmentTemplate {
  std::string name;
  std::vector<std::string> models;
  Json settings;
};
Result<NormalizedEquipmentTemplate> NormalizeEquipmentTemplateInput(
    const EquipmentTemplateInput& in, const DALVModelLookup& known);
// A PUT body that sends back a masked card key keeps the key stored at the same rule position.
void RestoreMaskedTemplateKeys(EquipmentTemplateInput& in, const EquipmentTemplate& stored);

// Store operations. Ordered by lower(name), then id; a row whose JSON no longer decodes fails.
Result<std::vector<EquipmentTemplate>> ListEquipmentTemplates(db::Store& db);
Result<std::optional<EquipmentTemplate>> GetEquipmentTemplate(db::Store& db, int64_t id);
Result<int64_t> CreateEquipmentTemplate(db::Store& db, const NormalizedEquipmentTemplate& t);
// kNotFound when no row has the id.
Status UpdateEquipmentTemplate(db::Store& db, int64_t id, const NormalizedEquipmentTemplate& t);
Status DeleteEquipmentTemplate(db::Store& db, int64_t id);

}  // namespace acs::hwapi
