// The bulk person import: rows of persons with their cards and custom field values, each row
// created or matched to an existing person and written in a transaction of its own.
//
// Before the rows, the request settles what holds for all of them: the field plan (which field
// definition each described column writes to, creating missing ones and adding them to the chosen
// person field template), the optional extension of enum option lists, and the kind and validity
// of the card identifiers the import inserts. Card codes are read as decimal or hexadecimal and
// kept in one canonical form, so an imported card matches at the reader exactly as one entered by
// hand. Written rows also move the permission version in the same transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json_fwd.h"
#include "common/status/status.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/permapi/person_fields.h"

namespace acs::permapi {

struct PersonImportFieldDef {
  std::string name, data_type;
  bool unique = false;
  std::vector<std::string> enum_options;
};

struct PersonImportOptions {
  int64_t person_field_template_id = 0;
  int64_t identifier_template_id = 0;
  std::string external_id_field;
  std::vector<PersonImportFieldDef> field_definitions;
  std::string card_format;
  bool allow_enum_extension = false;
  bool match_by_card = false;
};

struct PersonImportRow {
  std::string display_name;
  std::vector<std::string> cards;
  std::vector<std::pair<std::string, std::string>> fields;  // column name as sent, raw value
  // Set when a text of the row was not UTF-8: the row fails with it and writes nothing.
  std::string encoding_error;
};

struct PersonImportRequest {
  std::vector<PersonImportRow> rows;
  PersonImportOptions options;
};

// The import's body as JSON. Bytes that are not UTF-8 (a file sent in another encoding) never
// become text: each run of them is read as `*marker`, a character that the body holds nowhere
// else, so that the request reader can tell which row and column held them. `*marker` stays empty
// for a body that is UTF-8 throughout. Errors: those of the body decoder, or kInvalidArgument when
// no marker is free.
Result<json::Json> ParsePersonImportBody(std::string_view body, std::string* marker);

// Reads {"rows": [...], "options": {...}} strictly: an undeclared member anywhere, or a value of
// another type (a card or a field value given as a number), fails with the decoder's message. A
// row whose text holds `marker` (not empty) gets its `encoding_error`, naming the row and the
// column; a request option that holds it fails the request.
Status ReadPersonImportRequest(const json::Json& body, PersonImportRequest* out,
                               std::string_view marker = {});

// The canonical form of a card code: lower-case hexadecimal without leading zeros, padded with
// "0" to at least 8 digits and an even count. `format` "" or "auto" reads a code as hexadecimal
// when it has a "0x" prefix or a letter a-f, else as decimal; "dec" and "hex" force one reading.
Result<std::string> NormalizeImportCardCode(std::string_view raw, std::string_view format);

// What the import's columns write to. Failures carry kInvalidArgument (answered 400) or kInternal
// (a store failure, answered 500).
struct ImportFieldPlan {
  PersonFieldTemplateDTO template_;  // id 0 when the import has no fields
  std::map<std::string, PersonFieldDefinitionDTO> defs_by_name;  // trimmed, lower-cased column name
  std::optional<PersonFieldDefinitionDTO> external_id_def;
  int64_t fields_created = 0;
};
// What the plan changed in the store, kept also when a later step fails (nothing is rolled back),
// so that every change can be journaled.
struct ImportPlanChanges {
  std::vector<PersonFieldDefinitionDTO> created;
  std::optional<PersonFieldTemplateDTO> template_before, template_after;
};
Result<ImportFieldPlan> ResolveImportFieldPlan(db::Store& s, const PersonImportOptions& options,
                                               ImportPlanChanges* changes);

struct ImportEnumExtension {
  PersonFieldDefinitionDTO before, after;
};
// Adds the rows' values of enum columns that are no option yet to their fields (in the case of
// their first occurrence); the plan holds the updated definitions afterwards. Fields extended
// before a failure keep their new options; the done ones are in `*done` either way.
Status ExtendImportEnums(db::Store& s, const std::vector<PersonImportRow>& rows,
                         ImportFieldPlan* plan, std::vector<ImportEnumExtension>* done);

struct ImportIdentifierDefaults {
  std::string kind;
  std::optional<std::string> valid_from, valid_to;
};
// Kind and validity of new card identifiers on the local date `today`: from the identifier
// template, or "regular" for six months without one.
Result<ImportIdentifierDefaults> ResolveImportIdentifierDefaults(db::Store& s,
                                                                 int64_t identifier_template_id,
                                                                 const std::string& today);

struct PersonImportRowResult {
  int64_t index = 0;
  std::string status;  // "created", "updated", "error"
  int64_t person_id = 0;
  int64_t cards_added = 0;
  std::string message;

  json::Json ToJson() const;
};

// Rows are written in batches of this many, one store transaction each.
inline constexpr size_t kPersonImportBatchRows = 200;

// Imports the rows in order, each all or nothing: a row's checks (matches, rights, unique values,
// card owners) all run before its first write, so a refused row has changed nothing and is
// answered "error" with its message; a store failure after a row's first write undoes its batch,
// which runs again with a savepoint around every row, so that only that row fails. Rows go to the
// store in batches, each one transaction that also moves the permission version when a row of it
// was written (so a written row never misses its version move); a batch whose commit fails stores
// none of its rows, and each of them fails with the store's message. After each commit the created
// persons' ids and the inserted identifiers' ids are appended to the two lists.
std::vector<PersonImportRowResult> ImportPersonRows(
    db::Store& s, const std::vector<PersonImportRow>& rows, const ImportFieldPlan& plan,
    const PersonImportOptions& options, const ImportIdentifierDefaults& defaults, bool may_update,
    std::vector<int64_t>* created_persons, std::vector<int64_t>* inserted_identifiers);

}  // namespace acs::permapi
