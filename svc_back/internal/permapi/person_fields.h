// Custom person fields in the permissions store: field definitions with their value types, the
// canonical form of a value (the one function every writer and reader of values compares
// through), and field templates, the ordered selections of definitions a person is given.
//
// Reads take a db::Conn, so they serve inside a write transaction and outside one (through
// db::Store::Read). Every write runs in one transaction of its own and changes nothing when it
// fails. Custom fields are not part of the permission slice: nothing here moves the permission
// version.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"

namespace acs::permapi {

struct PersonFieldDefinitionDTO {
  int64_t field_definition_id = 0;
  std::string name, data_type, category;
  bool required = false;
  bool unique = false;
  std::vector<std::string> enum_options;
  std::string created_at, updated_at;

  json::Json ToJson() const;
};

struct PersonFieldDefinitionInput {
  std::string name, data_type, category;
  bool required = false;
  bool unique = false;
  std::vector<std::string> enum_options;
};

// Reads a create or update body strictly (unknown members refused).
Status ReadPersonFieldDefinitionInput(const json::Json& body, PersonFieldDefinitionInput* out);
// The options to store for `data_type`: none for every type but "enum"; for "enum" each stripped,
// none empty, none repeating in another letter case, at least one.
Result<std::vector<std::string>> NormalizePersonFieldOptions(
    const std::string& data_type, const std::vector<std::string>& options);
// The input with name stripped, type and category stripped and lower-cased (an empty category is
// "other") and the options normalised; the first rule that fails decides (kInvalidArgument).
Result<PersonFieldDefinitionInput> ValidatePersonFieldDefinitionInput(
    const PersonFieldDefinitionInput& in);

// The canonical value of `raw` for `def` and its unique key ("" when the definition is not
// unique); blanks only give ("", ""). An unacceptable value fails with kInvalidArgument.
struct CanonicalFieldValue {
  std::string value;
  std::string unique_key;
};
Result<CanonicalFieldValue> CanonicalPersonFieldValue(std::string_view raw,
                                                      const PersonFieldDefinitionDTO& def);

Result<std::vector<PersonFieldDefinitionDTO>> ListPersonFieldDefinitions(db::Conn& c);
Result<std::optional<PersonFieldDefinitionDTO>> GetPersonFieldDefinition(db::Conn& c, int64_t id);
Result<std::optional<PersonFieldDefinitionDTO>> GetPersonFieldDefinition(db::Store& s, int64_t id);
Result<PersonFieldDefinitionDTO> CreatePersonFieldDefinition(db::Store& s,
                                                             const PersonFieldDefinitionInput& in);
// Keeps every stored value of the definition in the new definition's canonical form, with keys of
// its uniqueness and its name; refuses a type change once values exist, an enum option a value
// still uses, and a required flag that persons with the field in their template would break.
Result<PersonFieldDefinitionDTO> UpdatePersonFieldDefinition(db::Store& s, int64_t id,
                                                             const PersonFieldDefinitionInput& in);
Status DeletePersonFieldDefinition(db::Store& s, int64_t id);

struct PersonFieldTemplateItemDTO {
  int64_t field_definition_id = 0;
  int64_t position = 0;
  std::string name, data_type, category;
  bool required = false;
  bool unique = false;
  std::vector<std::string> enum_options;

  json::Json ToJson() const;
};

struct PersonFieldTemplateDTO {
  int64_t template_id = 0;
  std::string name, description;
  std::vector<PersonFieldTemplateItemDTO> fields;
  std::string created_at, updated_at;

  // `with_fields` false gives "fields": null (the journal's images: membership goes in a link set).
  json::Json ToJson(bool with_fields = true) const;
};

struct PersonFieldTemplateInput {
  std::string name, description;
  std::vector<int64_t> field_definition_ids;
};

Status ReadPersonFieldTemplateInput(const json::Json& body, PersonFieldTemplateInput* out);
// The input with name and description stripped, every id above 0, none repeated, each naming a
// definition.
Result<PersonFieldTemplateInput> ValidatePersonFieldTemplateInput(
    db::Conn& c, const PersonFieldTemplateInput& in);

Result<std::optional<PersonFieldTemplateDTO>> GetPersonFieldTemplate(db::Conn& c, int64_t id);
Result<std::optional<PersonFieldTemplateDTO>> GetPersonFieldTemplate(db::Store& s, int64_t id);
Result<std::vector<PersonFieldTemplateDTO>> ListPersonFieldTemplates(db::Conn& c);
// Creates a template (id 0) or replaces the one with `id` (not found: kNotFound); every required
// field of the list must have a value for every person assigned to the template.
Result<PersonFieldTemplateDTO> SavePersonFieldTemplate(db::Store& s, int64_t id,
                                                       const PersonFieldTemplateInput& in);
Status DeletePersonFieldTemplate(db::Store& s, int64_t id);

// ---- a person's values ----

// One stored value as answered: `editable` and `position` only for a field of the person's
// current template; type, category and flags from the definition when it still exists.
struct PersonFieldValueDTO {
  int64_t value_id = 0;
  std::optional<int64_t> field_definition_id;
  std::string field_name, value;
  bool editable = false;
  std::string data_type, category;
  bool required = false;
  bool unique = false;
  std::optional<int64_t> position;

  json::Json ToJson() const;
};

struct PersonCustomFieldsDTO {
  int64_t person_id = 0;
  std::optional<int64_t> template_id;
  std::optional<PersonFieldTemplateDTO> template_;  // absent when none or gone
  // The values of the template's fields by position, then the others by value id.
  std::vector<PersonFieldValueDTO> values;

  json::Json ToJson() const;
};

struct PersonFieldValueInput {
  int64_t field_definition_id = 0;
  std::string value;  // raw; empty removes the stored value
};

struct PersonFieldIssue {
  int64_t field_definition_id = 0;
  std::string code;  // "invalid_value", "required", "not_unique"
  std::string message;
};

// The message of a refused value set; the issues come beside it.
inline constexpr std::string_view kPersonFieldValidationFailed = "person field validation failed";

// The body of a change: "templateId" (absent refused, null none, a number) and "values".
struct PersonCustomFieldsUpdate {
  bool template_set = false;
  std::optional<int64_t> template_id;
  std::vector<PersonFieldValueInput> values;
};
Status ReadPersonCustomFieldsUpdate(const json::Json& body, PersonCustomFieldsUpdate* out);

Result<PersonCustomFieldsDTO> GetPersonCustomFields(db::Conn& c, int64_t person_id);
Result<PersonCustomFieldsDTO> GetPersonCustomFields(db::Store& s, int64_t person_id);
// Sets the person's template and the given values in one transaction. Values the request does not
// name are never rewritten. Invalid, missing required and duplicate unique values fail with
// kPersonFieldValidationFailed and every issue in `*issues`, in template order; nothing changes.
Result<PersonCustomFieldsDTO> UpdatePersonCustomFields(db::Store& s, int64_t person_id,
                                                       const PersonCustomFieldsUpdate& update,
                                                       std::vector<PersonFieldIssue>* issues);
// Removes the person's values whose field is not in the person's template (all of them without a
// template), and those whose definition is gone.
Result<PersonCustomFieldsDTO> DeletePersonCustomFieldsOutsideTemplate(db::Store& s,
                                                                      int64_t person_id);

// ---- search by field values ----

struct PersonFieldSearchCondition {
  int64_t field_definition_id = 0;
  std::string value;

  json::Json ToJson() const;
};

inline constexpr size_t kMaxPersonFieldSearchConditions = 3;

// Reads {"conditions": [...]} (the search) or {"name", "conditions"} (a template) strictly.
Status ReadPersonFieldSearchConditions(const json::Json& body, bool with_name, std::string* name,
                                       std::vector<PersonFieldSearchCondition>* out);
// One to three conditions on distinct existing fields, each value canonical and not blank; the
// conditions come back with their canonical values, in order.
Result<std::vector<PersonFieldSearchCondition>> ValidatePersonFieldSearchConditions(
    db::Conn& c, const std::vector<PersonFieldSearchCondition>& conditions,
    std::map<int64_t, PersonFieldDefinitionDTO>* defs = nullptr);
// The ids (ascending) of the persons whose stored values match every condition: a string field
// matches its whole stripped value in any letter case, the other types byte for byte.
Result<std::vector<int64_t>> SearchPersonsByFields(
    db::Store& s, const std::vector<PersonFieldSearchCondition>& conditions);

struct PersonFieldSearchTemplateDTO {
  int64_t search_template_id = 0;
  std::string name;
  std::vector<PersonFieldSearchCondition> conditions;
  std::string created_at, updated_at;

  json::Json ToJson() const;
};

Result<std::optional<PersonFieldSearchTemplateDTO>> GetPersonFieldSearchTemplate(db::Conn& c,
                                                                                 int64_t id);
Result<std::optional<PersonFieldSearchTemplateDTO>> GetPersonFieldSearchTemplate(db::Store& s,
                                                                                 int64_t id);
Result<std::vector<PersonFieldSearchTemplateDTO>> ListPersonFieldSearchTemplates(db::Store& s);
// Creates (id 0) or replaces a search template; the canonical values are stored.
Result<PersonFieldSearchTemplateDTO> SavePersonFieldSearchTemplate(
    db::Store& s, int64_t id, const std::string& name,
    const std::vector<PersonFieldSearchCondition>& conditions);
Status DeletePersonFieldSearchTemplate(db::Store& s, int64_t id);

// ---- import templates ----

// Settings of the bulk import kept for the web application: a JSON object the back end stores and
// answers without reading its members.
struct PersonImportTemplateDTO {
  int64_t template_id = 0;
  std::string name;
  std::string settings_json;  // the object's JSON text
  std::string created_at, updated_at;

  json::Json ToJson() const;  // "settings" as the object itself
};

// Reads {"name", "settings"} strictly; missing settings are {}; settings that are not an object
// fail with "settings must be a JSON object", a blank name with "template name is required".
Status ReadPersonImportTemplateInput(const json::Json& body, std::string* name,
                                     std::string* settings_json);
Result<std::vector<PersonImportTemplateDTO>> ListPersonImportTemplates(db::Store& s);
Result<std::optional<PersonImportTemplateDTO>> GetPersonImportTemplate(db::Store& s, int64_t id);
Result<PersonImportTemplateDTO> SavePersonImportTemplate(db::Store& s, int64_t id,
                                                         const std::string& name,
                                                         const std::string& settings_json);
Status DeletePersonImportTemplate(db::Store& s, int64_t id);

}  // namespace acs::permapi
