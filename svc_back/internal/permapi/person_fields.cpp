/*
 * Keeps custom person field definitions, the templates that group them, each person's values,
 * saved searches and import settings in SQL tables, and converts them to and from JSON. Input
 * usually passes a reader that checks the JSON shape, then a validator that normalises the
 * content, then a store function that writes and reads the row back. Field values go through
 * CanonicalPersonFieldValue when saved, searched or hit by a definition change, which is what lets
 * stored texts be compared directly. Functions taking a Conn work inside the caller's read or
 * transaction; those taking a Store open their own. Changes to definitions and templates re-check
 * the persons who already use them.
 */
#include "svc_back/internal/permapi/person_fields.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "common/json/json.h"
#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "svc_back/internal/permapi/store.h"

namespace acs::permapi {
namespace {

using json::Json;

// ScanDefinition reads these columns by index, so the two must change together. The text stops
// after the table name to let callers append WHERE or ORDER BY.
constexpr const char* kDefinitionColumns =
    "SELECT field_definition_id, name, data_type, category, required, is_unique, "
    "enum_options_json, "
    "created_at, updated_at FROM person_field_definitions";

// Lower case, because input is lowered before it is looked up here. A new type also needs its own
// branch in CanonicalPersonFieldValue, which refuses types it does not know.
const std::set<std::string>& DataTypes() {
  static const std::set<std::string> types = {"string", "integer", "boolean", "enum"};
  return types;
}

// Compared after lowering, like the data types. "other" has to stay in the set because a blank
// category is turned into it.
const std::set<std::string>& Categories() {
  static const std::set<std::string> categories = {"personal", "organization", "contacts",
                                                   "service",  "status",       "other"};
  return categories;
}

// Reads back what EncodeOptions wrote. Empty text means no options, while text that is not a JSON
// list of strings is reported as data loss, which fails the whole read instead of showing a
// definition with options missing.
Result<std::vector<std::string>> DecodeOptions(const std::string& text) {
  if (text.empty()) return std::vector<std::string>{};
  auto j = json::ParseFirst(text);
  if (!j.ok() || !j->is_array()) return DataLossError("enum options are not a JSON list: " + text);
  std::vector<std::string> out;
  for (const Json& o : *j) {
    if (!o.is_string()) return DataLossError("enum options are not a JSON list of texts: " + text);
    out.push_back(o.get<std::string>());
  }
  return out;
}

// An empty list is written as "[]", which DecodeOptions reads back as no options.
std::string EncodeOptions(const std::vector<std::string>& options) {
  Json a = Json::array();
  for (const std::string& o : options) a.push_back(o);
  return json::Write(a);
}

// The indexes follow kDefinitionColumns. Unreadable options are the one thing that makes this
// fail.
Result<PersonFieldDefinitionDTO> ScanDefinition(const db::Row& r) {
  PersonFieldDefinitionDTO d;
  d.field_definition_id = r.Int(0);
  d.name = r.Text(1);
  d.data_type = r.Text(2);
  d.category = r.Text(3);
  d.required = r.Bool(4);
  d.unique = r.Bool(5);
  ACS_ASSIGN_OR_RETURN(d.enum_options, DecodeOptions(r.Text(6)));
  d.created_at = r.Text(7);
  d.updated_at = r.Text(8);
  return d;
}

// Persons whose template holds the definition and who have no value for it, or only blanks.
// Blanks are stripped in SQL by trim() of ASCII blanks; values are stored stripped of every
// Unicode blank already, so only an empty stored text is left to count.
Result<int64_t> PersonsMissingValue(db::Conn& c, int64_t def_id,
                                    std::optional<int64_t> template_id) {
  // A person counts only through the assigned template: someone without a template is never
  // counted, whatever values they hold. The second subquery asks for a non-blank value, so a
  // missing row and a blank one count the same.
  std::string sql =
      "SELECT COUNT(*) FROM persons p WHERE p.person_field_template_id IS NOT NULL AND EXISTS ("
      "SELECT 1 FROM person_field_template_items i WHERE i.template_id = "
      "p.person_field_template_id "
      "AND i.field_definition_id = ?) AND NOT EXISTS (SELECT 1 FROM person_field_values v WHERE "
      "v.person_id = p.person_id AND v.field_definition_id = ? AND trim(v.value) <> '')";
  // The id is bound twice, first for the template test and then for the value test; the optional
  // template id has to follow them.
  std::vector<db::Value> args = {def_id, def_id};
  // With a template id the count covers that template's persons, as saving a template needs;
  // without one it covers the persons of every template holding the field, as making a definition
  // required needs.
  if (template_id) {
    sql += " AND p.person_field_template_id = ?";
    args.push_back(*template_id);
  }
  ACS_ASSIGN_OR_RETURN(auto row, c.QueryRow(sql + ";", args));
  return row ? row->Int(0) : 0;
}

}  // namespace

// The flags are always written here, while a template item writes them only when true. Empty
// options and empty timestamps are left out.
Json PersonFieldDefinitionDTO::ToJson() const {
  Json j = Json::object();
  j["fieldDefinitionId"] = field_definition_id;
  j["name"] = name;
  j["dataType"] = data_type;
  j["category"] = category;
  j["required"] = required;
  j["unique"] = unique;
  if (!enum_options.empty()) j["enumOptions"] = enum_options;
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Decodes the shape only; trimming, allowed values and option rules are left to
// ValidatePersonFieldDefinitionInput, which both create and update call.
Status ReadPersonFieldDefinitionInput(const Json& body, PersonFieldDefinitionInput* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("name", &out->name);
  rd.Str("dataType", &out->data_type);
  rd.Str("category", &out->category);
  rd.Bool("required", &out->required);
  rd.Bool("unique", &out->unique);
  rd.StrList("enumOptions", &out->enum_options);
  return rd.Finish();
}

// Trims the options and keeps their order and spelling. For an enum, {" Red ", "Blue"} becomes
// {"Red", "Blue"}, while {"Red", "red"} is refused because repeats are found on the lowered text.
Result<std::vector<std::string>> NormalizePersonFieldOptions(
    const std::string& data_type, const std::vector<std::string>& options) {
  std::vector<std::string> out;
  // Options sent for another data type are dropped without an error, so only enum definitions ever
  // store any.
  if (data_type != "enum") return out;
  std::set<std::string> seen;
  for (const std::string& o : options) {
    std::string t = text::TrimSpace(o);
    if (t.empty()) return InvalidArgumentError("enum options must not be empty");
    // Values are matched to options without regard to case, so two options differing only in case
    // could not be told apart.
    if (!seen.insert(text::ToLower(t)).second)
      return InvalidArgumentError("enum options must be unique");
    out.push_back(std::move(t));
  }
  if (out.empty()) return InvalidArgumentError("enum field requires at least one option");
  return out;
}

// Returns a normalised copy and leaves the input alone. It needs no database, so create and update
// can run it before they open a transaction.
Result<PersonFieldDefinitionInput> ValidatePersonFieldDefinitionInput(
    const PersonFieldDefinitionInput& in) {
  PersonFieldDefinitionInput out = in;
  out.name = text::TrimSpace(in.name);
  if (out.name.empty()) return InvalidArgumentError("name is required");
  out.data_type = text::ToLower(text::TrimSpace(in.data_type));
  if (!DataTypes().count(out.data_type)) {
    return InvalidArgumentError("dataType must be string, integer, boolean, or enum");
  }
  out.category = text::ToLower(text::TrimSpace(in.category));
  // The default is set before the lookup below, so a blank category is accepted while an unknown
  // one is still refused.
  if (out.category.empty()) out.category = "other";
  if (!Categories().count(out.category)) {
    return InvalidArgumentError(
        "category must be personal, organization, contacts, service, status, or other");
  }
  ACS_ASSIGN_OR_RETURN(out.enum_options,
                       NormalizePersonFieldOptions(out.data_type, in.enum_options));
  return out;
}

// Turns a raw text into the one form that is stored and compared, and for unique fields into the
// key that detects duplicates. For a boolean " TRUE " gives "true" and "0" gives "false"; for an
// enum with the option "Red", "red" gives "Red".
Result<CanonicalFieldValue> CanonicalPersonFieldValue(std::string_view raw,
                                                      const PersonFieldDefinitionDTO& def) {
  CanonicalFieldValue out;
  const std::string v = text::TrimSpace(raw);
  // A blank is not an error here: value and key stay empty and each caller decides. A required
  // field raises an issue, an optional one is cleared, and a search refuses it.
  if (v.empty()) return out;
  const std::string quoted = text::Quote(def.name);
  if (def.data_type == "enum") {
    for (const std::string& o : def.enum_options) {
      if (text::EqualFold(o, v)) {
        // The option's own spelling is stored, not the one typed, so values of an enum field can
        // later be compared exactly.
        out.value = o;
        break;
      }
    }
    // Options are never blank, as NormalizePersonFieldOptions refuses those, so an empty value
    // here means that nothing matched.
    if (out.value.empty())
      return InvalidArgumentError("field " + quoted + " contains an unknown enum option");
  } else if (def.data_type == "string") {
    out.value = v;
  } else if (def.data_type == "boolean") {
    const std::string l = text::ToLower(v);
    if (l == "1" || l == "true") {
      out.value = "true";
    } else if (l == "0" || l == "false") {
      out.value = "false";
    } else {
      return InvalidArgumentError("field " + quoted + " must be true or false");
    }
  } else if (def.data_type == "integer") {
    auto n = text::ParseInt64(v);
    if (!n.ok()) return InvalidArgumentError("field " + quoted + " must be an integer");
    // Written back from the parsed number, so different spellings of the same number that the
    // parser accepts end up as one text.
    out.value = std::to_string(*n);
  } else {
    return InvalidArgumentError("field " + quoted + " has unsupported data type");
  }
  // A string keeps its case in the value but not in the key: "Ivanov" and "IVANOV" are stored as
  // typed, yet both have the key "ivanov" and so collide. Other types are already in one form. For
  // a field that is not unique the key stays empty and is stored as NULL.
  if (def.unique) out.unique_key = def.data_type == "string" ? text::ToLower(out.value) : out.value;
  return out;
}

// Sorted by name without regard to ASCII case, with the id deciding between equal names so that
// the order is stable. One definition with unreadable options fails the whole list.
Result<std::vector<PersonFieldDefinitionDTO>> ListPersonFieldDefinitions(db::Conn& c) {
  std::vector<PersonFieldDefinitionDTO> out;
  ACS_RETURN_IF_ERROR(c.Query(
      std::string(kDefinitionColumns) + " ORDER BY name COLLATE NOCASE, field_definition_id;", {},
      [&](const db::Row& r) -> Status {
        ACS_ASSIGN_OR_RETURN(PersonFieldDefinitionDTO d, ScanDefinition(r));
        out.push_back(std::move(d));
        return Status::Ok();
      }));
  return out;
}

// A missing row is an empty optional and not an error, because callers answer it differently: as
// not found for the item itself, as invalid input when a template or a search refers to it.
Result<std::optional<PersonFieldDefinitionDTO>> GetPersonFieldDefinition(db::Conn& c, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row,
      c.QueryRow(std::string(kDefinitionColumns) + " WHERE field_definition_id = ?;", {id}));
  if (!row) return std::optional<PersonFieldDefinitionDTO>();
  ACS_ASSIGN_OR_RETURN(PersonFieldDefinitionDTO d, ScanDefinition(*row));
  return std::optional<PersonFieldDefinitionDTO>(std::move(d));
}

// The same lookup inside its own read, for callers that have no connection open.
Result<std::optional<PersonFieldDefinitionDTO>> GetPersonFieldDefinition(db::Store& s, int64_t id) {
  std::optional<PersonFieldDefinitionDTO> out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(out, GetPersonFieldDefinition(c, id));
    return Status::Ok();
  }));
  return out;
}

// Validates first, inserts in a transaction, then reads the row back so the answer carries the
// timestamps set by the database.
Result<PersonFieldDefinitionDTO> CreatePersonFieldDefinition(
    db::Store& s, const PersonFieldDefinitionInput& raw) {
  ACS_ASSIGN_OR_RETURN(PersonFieldDefinitionInput in, ValidatePersonFieldDefinitionInput(raw));
  int64_t id = 0;
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    auto inserted = tx.ExecReturningId(
        "INSERT INTO person_field_definitions (name, data_type, category, required, is_unique, "
        "enum_options_json, created_at, updated_at) VALUES "
        "(?,?,?,?,?,?,datetime('now'),datetime('now'));",
        {in.name, in.data_type, in.category, db::BoolValue(in.required), db::BoolValue(in.unique),
         EncodeOptions(in.enum_options)});
    if (!inserted.ok())
      return InternalError("create field definition: " + inserted.status().message());
    // Kept outside the callback because the read after the transaction needs it.
    id = *inserted;
    return Status::Ok();
  }));
  ACS_ASSIGN_OR_RETURN(auto saved, GetPersonFieldDefinition(s, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

// Replaces a definition and brings every stored value of the field in line with it, in one
// transaction. The checks against existing values come first, then the definition, the copied
// names and the values themselves. An error from any step ends the callback, so the whole change
// relies on WithTx dropping what was written before it.
Result<PersonFieldDefinitionDTO> UpdatePersonFieldDefinition(
    db::Store& s, int64_t id, const PersonFieldDefinitionInput& raw) {
  ACS_ASSIGN_OR_RETURN(PersonFieldDefinitionInput in, ValidatePersonFieldDefinitionInput(raw));
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(auto current, GetPersonFieldDefinition(tx, id));
    if (!current) return ErrNotFound();
    ACS_ASSIGN_OR_RETURN(
        auto count_row,
        tx.QueryRow("SELECT COUNT(*) FROM person_field_values WHERE field_definition_id = ?;",
                    {id}));
    const int64_t stored = count_row ? count_row->Int(0) : 0;
    // Stored texts are in the form of their type, so the type is fixed as soon as one value
    // exists. Before that it can be changed freely.
    if (stored > 0 && in.data_type != current->data_type) {
      return InvalidArgumentError("dataType cannot be changed after values are stored");
    }
    // The definition as it will be. The checks and the rewriting below apply the new rules through
    // this object, not the ones still in the table.
    PersonFieldDefinitionDTO next;
    next.field_definition_id = id;
    next.name = in.name;
    next.data_type = in.data_type;
    next.category = in.category;
    next.required = in.required;
    next.unique = in.unique;
    next.enum_options = in.enum_options;
    // Distinct values are enough for this check, however many persons share them. If the options
    // shrink from {"Red", "Blue"} to {"Red"} while someone holds "Blue", the change is refused and
    // names "Blue".
    if (next.data_type == "enum" && stored > 0) {
      std::vector<std::string> distinct;
      ACS_RETURN_IF_ERROR(
          tx.Query("SELECT DISTINCT value FROM person_field_values WHERE field_definition_id = ?;",
                   {id}, [&](const db::Row& r) {
                     distinct.push_back(r.Text(0));
                     return Status::Ok();
                   }));
      for (const std::string& v : distinct) {
        if (!CanonicalPersonFieldValue(v, next).ok()) {
          return InvalidArgumentError("enum options do not contain stored value " + text::Quote(v));
        }
      }
    }
    // Counted only when the flag goes from off to on. A field that was already required is not
    // counted again, so other edits do not pay for the query.
    if (next.required && !current->required) {
      ACS_ASSIGN_OR_RETURN(int64_t missing, PersonsMissingValue(tx, id, std::nullopt));
      if (missing > 0) {
        return InvalidArgumentError(
            Sprintf("field cannot become required: %lld persons have no value",
                    static_cast<long long>(missing)));
      }
    }
    if (Status st = tx.Exec(
            "UPDATE person_field_definitions SET name=?, data_type=?, category=?, required=?, "
            "is_unique=?, enum_options_json=?, updated_at=datetime('now') WHERE "
            "field_definition_id=?;",
            {next.name, next.data_type, next.category, db::BoolValue(next.required),
             db::BoolValue(next.unique), EncodeOptions(next.enum_options), id});
        !st.ok()) {
      return InternalError("update field definition: " + st.message());
    }
    // Each value row carries its own copy of the field name, which is what GetPersonCustomFields
    // shows and the journal uses as a key, so a rename has to reach those copies too.
    ACS_RETURN_IF_ERROR(
        tx.Exec("UPDATE person_field_values SET field_name = ? WHERE field_definition_id = ?;",
                {next.name, id}));
    // Pairs a value row with its new form, so that every value is converted before the first row
    // is written.
    struct StoredValue {
      int64_t id;
      CanonicalFieldValue canonical;
    };
    // The rows are collected before any update, so the table is not changed while the query is
    // still walking it.
    std::vector<std::pair<int64_t, std::string>> rows;
    ACS_RETURN_IF_ERROR(
        tx.Query("SELECT value_id, value FROM person_field_values WHERE field_definition_id = ? "
                 "ORDER BY value_id;",
                 {id}, [&](const db::Row& r) {
                   rows.emplace_back(r.Int(0), r.Text(1));
                   return Status::Ok();
                 }));
    std::vector<StoredValue> rewritten;
    for (const auto& [value_id, value] : rows) {
      // Needed even when the type is the same: respelling an option from "red" to "Red" changes
      // stored values, and switching `unique` on or off fills or empties the keys.
      ACS_ASSIGN_OR_RETURN(CanonicalFieldValue c, CanonicalPersonFieldValue(value, next));
      rewritten.push_back({value_id, std::move(c)});
    }
    for (const StoredValue& v : rewritten) {
      Status st = tx.Exec(
          "UPDATE person_field_values SET value = ?, unique_key = ?, updated_at = datetime('now') "
          "WHERE value_id = ?;",
          {v.canonical.value,
           v.canonical.unique_key.empty() ? db::Value(nullptr) : db::Value(v.canonical.unique_key),
           v.id});
      // This is where making a field unique fails if two persons already hold the same value:
      // their rows get equal keys and the second update hits the constraint.
      if (db::IsUniqueViolation(st)) {
        return InvalidArgumentError("field values are not unique: two persons hold the same value");
      }
      ACS_RETURN_IF_ERROR(st);
    }
    return Status::Ok();
  }));
  ACS_ASSIGN_OR_RETURN(auto saved, GetPersonFieldDefinition(s, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

// Zero deleted rows means the id is unknown, which is reported as not found and not as success.
Status DeletePersonFieldDefinition(db::Store& s, int64_t id) {
  return s.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        int64_t n,
        tx.ExecChanges("DELETE FROM person_field_definitions WHERE field_definition_id = ?;",
                       {id}));
    return n == 0 ? ErrNotFound() : Status::Ok();
  });
}

// ---- field templates ----

Json PersonFieldTemplateItemDTO::ToJson() const {
  // Only the id and position are always present. The rest comes from the joined definition and is
  // left out when empty or false.
  Json j = Json::object();
  j["fieldDefinitionId"] = field_definition_id;
  j["position"] = position;
  if (!name.empty()) j["name"] = name;
  if (!data_type.empty()) j["dataType"] = data_type;
  if (!category.empty()) j["category"] = category;
  if (required) j["required"] = true;
  if (unique) j["unique"] = true;
  if (!enum_options.empty()) j["enumOptions"] = enum_options;
  return j;
}

// Without fields the member is still there but null, which differs from an empty list: null says
// the fields were not given, [] says the template has none.
Json PersonFieldTemplateDTO::ToJson(bool with_fields) const {
  Json j = Json::object();
  j["templateId"] = template_id;
  j["name"] = name;
  j["description"] = description;
  if (with_fields) {
    Json f = Json::array();
    for (const PersonFieldTemplateItemDTO& i : fields) f.push_back(i.ToJson());
    j["fields"] = std::move(f);
  } else {
    j["fields"] = nullptr;
  }
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Checks that the ids are a list of integers; whether they exist or repeat is left to
// ValidatePersonFieldTemplateInput, which has a connection.
Status ReadPersonFieldTemplateInput(const Json& body, PersonFieldTemplateInput* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("name", &out->name);
  rd.Str("description", &out->description);
  Json ids;
  bool has_ids = false;
  rd.Raw("fieldDefinitionIds", &ids, &has_ids);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // A missing list is accepted and leaves the input without ids. On a replace this empties the
  // template, because saving removes the old items first.
  if (!has_ids) return Status::Ok();
  if (!ids.is_array())
    return InvalidArgumentError("json: cannot decode fieldDefinitionIds: expected a list of ids");
  for (const Json& id : ids) {
    // Fractions and quoted numbers are refused: neither 1.5 nor "3" is taken as an id.
    if (!id.is_number_integer())
      return InvalidArgumentError("json: cannot decode fieldDefinitionIds: expected a list of ids");
    out->field_definition_ids.push_back(id.get<int64_t>());
  }
  return Status::Ok();
}

// Builds a fresh result with trimmed texts and the ids in the order sent, since that order becomes
// the position of each field. It stops at the first id that is below 1, repeated or unknown.
Result<PersonFieldTemplateInput> ValidatePersonFieldTemplateInput(
    db::Conn& c, const PersonFieldTemplateInput& in) {
  PersonFieldTemplateInput out;
  out.name = text::TrimSpace(in.name);
  if (out.name.empty()) return InvalidArgumentError("name is required");
  out.description = text::TrimSpace(in.description);
  std::set<int64_t> seen;
  for (int64_t id : in.field_definition_ids) {
    if (id < 1) return InvalidArgumentError("invalid fieldDefinitionId");
    if (!seen.insert(id).second) return InvalidArgumentError("field definitions must not repeat");
    ACS_ASSIGN_OR_RETURN(auto def, GetPersonFieldDefinition(c, id));
    if (!def)
      return InvalidArgumentError(
          Sprintf("field definition %lld not found", static_cast<long long>(id)));
    out.field_definition_ids.push_back(id);
  }
  return out;
}

// Loads the template row and then its fields with a second query. A missing template is an empty
// optional.
Result<std::optional<PersonFieldTemplateDTO>> GetPersonFieldTemplate(db::Conn& c, int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       c.QueryRow("SELECT template_id, name, description, created_at, updated_at "
                                  "FROM person_field_templates WHERE template_id = ?;",
                                  {id}));
  if (!row) return std::optional<PersonFieldTemplateDTO>();
  PersonFieldTemplateDTO t;
  t.template_id = row->Int(0);
  t.name = row->Text(1);
  t.description = row->Text(2);
  t.created_at = row->Text(3);
  t.updated_at = row->Text(4);
  // The inner join means that an item is listed only while its definition exists, and it gives
  // each item the definition's current name and rules, not a copy from when the template was
  // saved.
  ACS_RETURN_IF_ERROR(c.Query(
      "SELECT i.field_definition_id, i.position, d.name, d.data_type, d.category, d.required, "
      "d.is_unique, "
      "d.enum_options_json FROM person_field_template_items i JOIN person_field_definitions d "
      "ON d.field_definition_id = i.field_definition_id WHERE i.template_id = ? ORDER BY "
      "i.position;",
      {id}, [&](const db::Row& r) -> Status {
        PersonFieldTemplateItemDTO item;
        item.field_definition_id = r.Int(0);
        item.position = r.Int(1);
        item.name = r.Text(2);
        item.data_type = r.Text(3);
        item.category = r.Text(4);
        item.required = r.Bool(5);
        item.unique = r.Bool(6);
        ACS_ASSIGN_OR_RETURN(item.enum_options, DecodeOptions(r.Text(7)));
        t.fields.push_back(std::move(item));
        return Status::Ok();
      }));
  return std::optional<PersonFieldTemplateDTO>(std::move(t));
}

// The template and its fields are loaded within one Read call.
Result<std::optional<PersonFieldTemplateDTO>> GetPersonFieldTemplate(db::Store& s, int64_t id) {
  std::optional<PersonFieldTemplateDTO> out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(out, GetPersonFieldTemplate(c, id));
    return Status::Ok();
  }));
  return out;
}

// Collects the sorted ids first and then loads each template with its fields, so the cost is two
// further queries per template. The order of the ids is the order of the result.
Result<std::vector<PersonFieldTemplateDTO>> ListPersonFieldTemplates(db::Conn& c) {
  std::vector<int64_t> ids;
  ACS_RETURN_IF_ERROR(c.Query(
      "SELECT template_id FROM person_field_templates ORDER BY name COLLATE NOCASE, template_id;",
      {}, [&](const db::Row& r) {
        ids.push_back(r.Int(0));
        return Status::Ok();
      }));
  std::vector<PersonFieldTemplateDTO> out;
  for (int64_t id : ids) {
    ACS_ASSIGN_OR_RETURN(auto t, GetPersonFieldTemplate(c, id));
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

// Inserts when `id` is 0 and replaces otherwise. Validation runs in a read before the write
// transaction; inside it the row is written, the items are rebuilt and required fields are checked
// against the persons already assigned to the template.
Result<PersonFieldTemplateDTO> SavePersonFieldTemplate(db::Store& s, int64_t id,
                                                       const PersonFieldTemplateInput& raw) {
  PersonFieldTemplateInput in;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(in, ValidatePersonFieldTemplateInput(c, raw));
    return Status::Ok();
  }));
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    if (id != 0) {
      auto changed = tx.ExecChanges(
          "UPDATE person_field_templates SET name=?, description=?, updated_at=datetime('now') "
          "WHERE template_id=?;",
          {in.name, in.description, id});
      if (!changed.ok())
        return InternalError("update person field template: " + changed.status().message());
      // No changed row means there is no such template. Leaving here keeps items from being
      // written under an unknown id.
      if (*changed == 0) return ErrNotFound();
      // Items are replaced as a whole and not compared with the old ones, so removed fields
      // disappear and positions start from 0 again.
      ACS_RETURN_IF_ERROR(
          tx.Exec("DELETE FROM person_field_template_items WHERE template_id = ?;", {id}));
    } else {
      auto inserted = tx.ExecReturningId(
          "INSERT INTO person_field_templates (name, description, created_at, updated_at) "
          "VALUES (?,?,datetime('now'),datetime('now'));",
          {in.name, in.description});
      if (!inserted.ok())
        return InternalError("create person field template: " + inserted.status().message());
      // From here on a new template is treated like an existing one: the items and the final read
      // use this id.
      id = *inserted;
    }
    for (size_t pos = 0; pos < in.field_definition_ids.size(); ++pos) {
      const int64_t def_id = in.field_definition_ids[pos];
      // The position is the index in the list: ids {7, 3} give field 7 position 0 and field 3
      // position 1.
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO person_field_template_items (template_id, field_definition_id, position) "
          "VALUES (?,?,?);",
          {id, def_id, static_cast<int64_t>(pos)}));
      // Read again inside the transaction, because the validation ran in an earlier read and the
      // definition may have changed or gone since.
      ACS_ASSIGN_OR_RETURN(auto def, GetPersonFieldDefinition(tx, def_id));
      if (!def)
        return InvalidArgumentError(
            Sprintf("field definition %lld not found", static_cast<long long>(def_id)));
      if (!def->required) continue;
      // The item has to be inserted before this count, since PersonsMissingValue finds persons
      // through the template's items and would otherwise miss a newly added field. For a new
      // template nobody is assigned yet, so the count is 0.
      ACS_ASSIGN_OR_RETURN(int64_t missing, PersonsMissingValue(tx, def_id, id));
      if (missing > 0) {
        return InvalidArgumentError(
            "template cannot require field " + text::Quote(def->name) +
            Sprintf(": %lld assigned persons have no value", static_cast<long long>(missing)));
      }
    }
    return Status::Ok();
  }));
  ACS_ASSIGN_OR_RETURN(auto saved, GetPersonFieldTemplate(s, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

// As with definitions, deleting nothing is reported as not found.
Status DeletePersonFieldTemplate(db::Store& s, int64_t id) {
  return s.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        int64_t n,
        tx.ExecChanges("DELETE FROM person_field_templates WHERE template_id = ?;", {id}));
    return n == 0 ? ErrNotFound() : Status::Ok();
  });
}

}  // namespace acs::permapi

// ---- a person's values ----

namespace acs::permapi {

using json::Json;

// Members that come from the definition are left out when they are empty, so a value without a
// definition shows only its stored name, its text and `editable` false.
Json PersonFieldValueDTO::ToJson() const {
  Json j = Json::object();
  j["valueId"] = value_id;
  if (field_definition_id) j["fieldDefinitionId"] = *field_definition_id;
  j["fieldName"] = field_name;
  j["value"] = value;
  j["editable"] = editable;
  if (!data_type.empty()) j["dataType"] = data_type;
  if (!category.empty()) j["category"] = category;
  if (required) j["required"] = true;
  if (unique) j["unique"] = true;
  if (position) j["position"] = *position;
  return j;
}

// The id and the template body are separate members: the id is what the person's row holds, and
// the body is added only when the template was found.
Json PersonCustomFieldsDTO::ToJson() const {
  Json j = Json::object();
  j["personId"] = person_id;
  if (template_id) j["templateId"] = *template_id;
  if (template_) j["template"] = template_->ToJson();
  Json v = Json::array();
  for (const PersonFieldValueDTO& x : values) v.push_back(x.ToJson());
  j["values"] = std::move(v);
  return j;
}

// Three cases have to stay apart: no templateId sets nothing and is refused later, null removes
// the template, and an integer selects one. `template_set` and `template_id` together carry that
// difference.
Status ReadPersonCustomFieldsUpdate(const Json& body, PersonCustomFieldsUpdate* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  Json tpl, values;
  bool has_tpl = false, has_values = false;
  rd.Raw("templateId", &tpl, &has_tpl);
  rd.Raw("values", &values, &has_values);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // Raw leaves a null member out of `present`; the member's presence decides "absent" from "null".
  out->template_set = body.is_object() && body.contains("templateId");
  if (has_tpl) {
    if (!tpl.is_number_integer())
      return InvalidArgumentError("json: cannot decode templateId: expected an integer or null");
    out->template_id = tpl.get<int64_t>();
  }
  // Leaving the values out is allowed and changes only the template; the stored values are then
  // checked against the new one.
  if (!has_values) return Status::Ok();
  if (!values.is_array())
    return InvalidArgumentError("json: cannot decode values: expected a list of field values");
  for (const Json& item : values) {
    json::ObjectReader ir(item, json::kStrict);
    PersonFieldValueInput in;
    ir.Int("fieldDefinitionId", &in.field_definition_id);
    ir.Str("value", &in.value);
    ACS_RETURN_IF_ERROR(ir.Finish());
    out->values.push_back(std::move(in));
  }
  return Status::Ok();
}

// Collects a person's template and every stored value, including those outside the template, which
// are marked as not editable. An unknown person is an error here, not an empty result.
Result<PersonCustomFieldsDTO> GetPersonCustomFields(db::Conn& c, int64_t person_id) {
  ACS_ASSIGN_OR_RETURN(
      auto person,
      c.QueryRow("SELECT person_field_template_id FROM persons WHERE person_id = ?;", {person_id}));
  if (!person) return ErrNotFound();
  PersonCustomFieldsDTO out;
  out.person_id = person_id;
  out.template_id = person->OptInt(0);
  // A person without a template still has their values listed; the template parameter is then
  // NULL, matches no item, and every value comes out as not editable.
  if (out.template_id) {
    ACS_ASSIGN_OR_RETURN(out.template_, GetPersonFieldTemplate(c, *out.template_id));
  }
  std::vector<PersonFieldValueDTO> in_template, others;
  // The left joins keep values whose definition or template item is gone. `position IS NULL` is 0
  // for template fields and 1 for the rest, so template fields come first in template order and
  // the others follow by value id. The template id is bound first because its placeholder stands
  // in the join, ahead of the person's.
  ACS_RETURN_IF_ERROR(c.Query(
      "SELECT v.value_id, v.field_definition_id, v.field_name, v.value, d.field_definition_id, "
      "d.data_type, "
      "d.category, d.required, d.is_unique, i.position FROM person_field_values v "
      "LEFT JOIN person_field_definitions d ON d.field_definition_id = v.field_definition_id "
      "LEFT JOIN person_field_template_items i ON i.field_definition_id = v.field_definition_id "
      "AND i.template_id = ? "
      "WHERE v.person_id = ? ORDER BY (i.position IS NULL), i.position, v.value_id;",
      {db::OptInt(out.template_id), person_id}, [&](const db::Row& r) {
        PersonFieldValueDTO v;
        v.value_id = r.Int(0);
        v.field_definition_id = r.OptInt(1);
        v.field_name = r.Text(2);
        v.value = r.Text(3);
        // Tests the joined definition's id, not the one in the value row, so a value with no
        // definition keeps the defaults.
        if (!r.IsNull(4)) {
          v.data_type = r.Text(5);
          v.category = r.Text(6);
          v.required = r.Bool(7);
          v.unique = r.Bool(8);
        }
        v.position = r.OptInt(9);
        // A field of the template whose definition still exists (a template lists only those).
        v.editable = v.position.has_value() && !r.IsNull(4);
        // Keeps the rule that a position is present exactly when the value is editable.
        if (!v.editable) v.position.reset();
        out.values.push_back(std::move(v));
        return Status::Ok();
      }));
  return out;
}

// Puts the person, template and value queries inside one Read call.
Result<PersonCustomFieldsDTO> GetPersonCustomFields(db::Store& s, int64_t person_id) {
  PersonCustomFieldsDTO out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(out, GetPersonCustomFields(c, person_id));
    return Status::Ok();
  }));
  return out;
}

// Sets the template and writes only the values named in the update, but checks every field of the
// template. Problems with single fields are collected in `issues` and returned together under one
// error; problems with the request itself stop at once and leave `issues` empty. The handler uses
// that difference to choose its answer.
Result<PersonCustomFieldsDTO> UpdatePersonCustomFields(db::Store& s, int64_t person_id,
                                                       const PersonCustomFieldsUpdate& update,
                                                       std::vector<PersonFieldIssue>* issues) {
  issues->clear();
  // Refused before a transaction is opened: removing the template needs an explicit null, so a
  // forgotten member cannot do it by accident.
  if (!update.template_set) return InvalidArgumentError("templateId is required");
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(auto person,
                         tx.QueryRow("SELECT 1 FROM persons WHERE person_id = ?;", {person_id}));
    if (!person) return ErrNotFound();
    // Removing the template leaves the stored values in place. They are shown as not editable
    // until a template with their fields is assigned or the cleanup deletes them.
    if (!update.template_id) {
      if (!update.values.empty()) return InvalidArgumentError("values require a template");
      return tx.Exec(
          "UPDATE persons SET person_field_template_id = NULL, updated_at = datetime('now') WHERE "
          "person_id = ?;",
          {person_id});
    }
    const int64_t template_id = *update.template_id;
    ACS_ASSIGN_OR_RETURN(auto tpl, GetPersonFieldTemplate(tx, template_id));
    if (!tpl) return InvalidArgumentError("person field template not found");
    // The definitions of the template's fields by id. It also serves as the test of whether a
    // value belongs to the template.
    std::map<int64_t, PersonFieldDefinitionDTO> defs;
    for (const PersonFieldTemplateItemDTO& f : tpl->fields) {
      ACS_ASSIGN_OR_RETURN(auto def, GetPersonFieldDefinition(tx, f.field_definition_id));
      if (!def)
        return InvalidArgumentError(Sprintf("field definition %lld not found",
                                            static_cast<long long>(f.field_definition_id)));
      defs.emplace(f.field_definition_id, std::move(*def));
    }
    std::set<int64_t> named;
    for (const PersonFieldValueInput& in : update.values) {
      if (!defs.count(in.field_definition_id)) {
        return InvalidArgumentError(Sprintf("field definition %lld is not in the selected template",
                                            static_cast<long long>(in.field_definition_id)));
      }
      // Two values for one field would make the result depend on their order, so the request is
      // refused.
      if (!named.insert(in.field_definition_id).second) {
        return InvalidArgumentError(Sprintf("field definition %lld is repeated",
                                            static_cast<long long>(in.field_definition_id)));
      }
    }
    // The effective values: the stored ones of the template's fields, each input over its field's.
    std::map<int64_t, std::string> effective;
    ACS_RETURN_IF_ERROR(
        tx.Query("SELECT field_definition_id, value FROM person_field_values WHERE person_id = ? "
                 "AND field_definition_id IS NOT NULL;",
                 {person_id}, [&](const db::Row& r) {
                   // Values of fields outside the chosen template are skipped: they take no part
                   // in the checks and stay stored as they are.
                   if (defs.count(r.Int(0))) effective[r.Int(0)] = r.Text(1);
                   return Status::Ok();
                 }));
    for (const PersonFieldValueInput& in : update.values)
      effective[in.field_definition_id] = in.value;

    std::map<int64_t, CanonicalFieldValue> canonical;
    for (const PersonFieldTemplateItemDTO& f : tpl->fields) {
      const PersonFieldDefinitionDTO& def = defs.at(f.field_definition_id);
      // A field with neither a stored nor a sent value gets an empty text from operator[] and is
      // then treated as blank. If the template has required field 7 and optional field 3, an
      // update naming only 3 still reports field 7 as required when nothing is stored for it.
      auto c = CanonicalPersonFieldValue(effective[f.field_definition_id], def);
      if (!c.ok()) {
        issues->push_back({def.field_definition_id, "invalid_value", c.status().message()});
        continue;
      }
      if (def.required && c->value.empty()) {
        issues->push_back({def.field_definition_id, "required",
                           "Поле «" + def.name + "» обязательно для заполнения"});
        continue;
      }
      // A blank optional field gets no entry in `canonical`; the write loop below reads that
      // absence as "delete the value".
      if (c->value.empty()) continue;
      if (def.unique) {
        // The person's own row is excluded, so saving an unchanged value again is not reported as
        // a duplicate. The comparison is on the key, so strings that differ only in case do
        // collide.
        ACS_ASSIGN_OR_RETURN(
            auto taken,
            tx.QueryRow("SELECT 1 FROM person_field_values WHERE field_definition_id = ? "
                        "AND unique_key = ? AND person_id <> ? LIMIT 1;",
                        {def.field_definition_id, c->unique_key, person_id}));
        if (taken) {
          issues->push_back({def.field_definition_id, "not_unique",
                             "Значение поля «" + def.name + "» уже используется другой персоной"});
          continue;
        }
      }
      canonical.emplace(f.field_definition_id, std::move(*c));
    }
    // Left until after the loop so that the client learns about all faulty fields at once. Nothing
    // has been written up to this point.
    if (!issues->empty()) return InvalidArgumentError(std::string(kPersonFieldValidationFailed));

    // Only fields named in the request are written; stored values that were merely checked keep
    // their rows and timestamps.
    for (const PersonFieldValueInput& in : update.values) {
      const PersonFieldDefinitionDTO& def = defs.at(in.field_definition_id);
      auto c = canonical.find(in.field_definition_id);
      // The field passed the checks without a value, so it was sent blank and is optional, and its
      // row is removed instead of being stored empty.
      if (c == canonical.end() || c->second.value.empty()) {
        ACS_RETURN_IF_ERROR(tx.Exec(
            "DELETE FROM person_field_values WHERE person_id = ? AND field_definition_id = ?;",
            {person_id, in.field_definition_id}));
        continue;
      }
      const db::Value key =
          c->second.unique_key.empty() ? db::Value(nullptr) : db::Value(c->second.unique_key);
      // One row per person and field: a second save updates the existing row, which keeps its id
      // and created_at, and refreshes the copied field name.
      Status st = tx.Exec(
          "INSERT INTO person_field_values (person_id, field_definition_id, field_name, value, "
          "unique_key, created_at, "
          "updated_at) VALUES (?,?,?,?,?,datetime('now'),datetime('now')) ON CONFLICT (person_id, "
          "field_definition_id) "
          "DO UPDATE SET field_name = excluded.field_name, value = excluded.value, unique_key = "
          "excluded.unique_key, "
          "updated_at = excluded.updated_at;",
          {person_id, in.field_definition_id, def.name, c->second.value, key});
      // The lookup above already reports a value that is taken; here the constraint itself has the
      // last word, and its violation is reported as invalid input and not as an internal error.
      if (db::IsUniqueViolation(st)) {
        return InvalidArgumentError("save field " + text::Quote(def.name) +
                                    ": the value is already used by another person");
      }
      if (!st.ok())
        return InternalError("save field " + text::Quote(def.name) + ": " + st.message());
    }
    // The template is set even when no values were sent, so switching templates alone works.
    return tx.Exec(
        "UPDATE persons SET person_field_template_id = ?, updated_at = datetime('now') WHERE "
        "person_id = ?;",
        {template_id, person_id});
  }));
  // Read back after the transaction, so the answer includes the values outside the template and
  // the new timestamps.
  return GetPersonCustomFields(s, person_id);
}

// Deletes values whose field is not in the person's current template, together with those that
// have no definition id. The template itself is not changed.
Result<PersonCustomFieldsDTO> DeletePersonCustomFieldsOutsideTemplate(db::Store& s,
                                                                      int64_t person_id) {
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    ACS_ASSIGN_OR_RETURN(
        auto person,
        tx.QueryRow("SELECT person_field_template_id FROM persons WHERE person_id = ?;",
                    {person_id}));
    if (!person) return ErrNotFound();
    // NULL needs its own test because NOT IN is never true for it. For a person without a template
    // the subquery is empty, NOT IN then holds for every id, and all the person's values are
    // deleted.
    return tx.Exec(
        "DELETE FROM person_field_values WHERE person_id = ? AND (field_definition_id IS NULL OR "
        "field_definition_id NOT IN (SELECT field_definition_id FROM person_field_template_items "
        "WHERE template_id = ?));",
        {person_id, db::OptInt(person->OptInt(0))});
  }));
  return GetPersonCustomFields(s, person_id);
}

}  // namespace acs::permapi

// ---- search by field values ----

namespace acs::permapi {

Json PersonFieldSearchCondition::ToJson() const {
  return Json{{"fieldDefinitionId", field_definition_id}, {"value", value}};
}

// The conditions keep the order in which they were saved.
Json PersonFieldSearchTemplateDTO::ToJson() const {
  Json j = Json::object();
  j["searchTemplateId"] = search_template_id;
  j["name"] = name;
  Json c = Json::array();
  for (const PersonFieldSearchCondition& x : conditions) c.push_back(x.ToJson());
  j["conditions"] = std::move(c);
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Shared by the search and by saved searches. `name` is used only when `with_name` is true and may
// be null otherwise. Conditions are appended to `out`, so callers pass an empty vector.
Status ReadPersonFieldSearchConditions(const Json& body, bool with_name, std::string* name,
                                       std::vector<PersonFieldSearchCondition>* out) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  if (with_name) rd.Str("name", name);
  Json list;
  bool has_list = false;
  rd.Raw("conditions", &list, &has_list);
  ACS_RETURN_IF_ERROR(rd.Finish());
  // A missing list is not refused here; the validator reports the lack of conditions in its own
  // words.
  if (!has_list) return Status::Ok();
  if (!list.is_array())
    return InvalidArgumentError("json: cannot decode conditions: expected a list of conditions");
  for (const Json& item : list) {
    json::ObjectReader ir(item, json::kStrict);
    PersonFieldSearchCondition c;
    ir.Int("fieldDefinitionId", &c.field_definition_id);
    ir.Str("value", &c.value);
    ACS_RETURN_IF_ERROR(ir.Finish());
    out->push_back(std::move(c));
  }
  return Status::Ok();
}

// Checks the conditions against the current definitions and returns them with canonical values;
// the definitions go to `defs_out` when the caller wants them, and are handed over only if every
// condition passes.
Result<std::vector<PersonFieldSearchCondition>> ValidatePersonFieldSearchConditions(
    db::Conn& c, const std::vector<PersonFieldSearchCondition>& conditions,
    std::map<int64_t, PersonFieldDefinitionDTO>* defs_out) {
  if (conditions.empty()) return InvalidArgumentError("at least one search condition is required");
  if (conditions.size() > kMaxPersonFieldSearchConditions) {
    return InvalidArgumentError(
        Sprintf("at most %zu search conditions are allowed", kMaxPersonFieldSearchConditions));
  }
  std::map<int64_t, PersonFieldDefinitionDTO> defs;
  std::vector<PersonFieldSearchCondition> out;
  for (const PersonFieldSearchCondition& cond : conditions) {
    const long long id = static_cast<long long>(cond.field_definition_id);
    if (cond.field_definition_id < 1) return InvalidArgumentError("fieldDefinitionId is required");
    // `defs` also records which fields were already seen. The search relies on one condition per
    // field, as it counts matches per person.
    if (defs.count(cond.field_definition_id)) {
      return InvalidArgumentError(Sprintf("fieldDefinitionId %lld is used more than once", id));
    }
    ACS_ASSIGN_OR_RETURN(auto def, GetPersonFieldDefinition(c, cond.field_definition_id));
    if (!def) return InvalidArgumentError(Sprintf("field definition %lld not found", id));
    ACS_ASSIGN_OR_RETURN(CanonicalFieldValue canonical,
                         CanonicalPersonFieldValue(cond.value, *def));
    // A blank would ask for persons without a value, and those have no row to match.
    if (canonical.value.empty()) {
      return InvalidArgumentError("search value for field " + text::Quote(def->name) +
                                  " is required");
    }
    // The canonical form is kept, so "1" for a boolean field is searched and saved as "true".
    out.push_back({cond.field_definition_id, canonical.value});
    defs.emplace(cond.field_definition_id, std::move(*def));
  }
  if (defs_out != nullptr) *defs_out = std::move(defs);
  return out;
}

// Finds the persons who meet all conditions. One query fetches every value of the fields involved,
// the comparison is done here in memory, and a person is kept when the number of matches equals
// the number of conditions.
Result<std::vector<int64_t>> SearchPersonsByFields(
    db::Store& s, const std::vector<PersonFieldSearchCondition>& raw) {
  std::vector<int64_t> out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    std::map<int64_t, PersonFieldDefinitionDTO> defs;
    ACS_ASSIGN_OR_RETURN(std::vector<PersonFieldSearchCondition> conditions,
                         ValidatePersonFieldSearchConditions(c, raw, &defs));
    // The wanted value per field: folded for a string field, as it is for the others.
    std::map<int64_t, std::pair<bool, std::string>> wanted;
    std::string placeholders;
    std::vector<db::Value> args;
    for (const PersonFieldSearchCondition& cond : conditions) {
      const bool fold = defs.at(cond.field_definition_id).data_type == "string";
      // Strings are folded on both sides because they are stored as typed. Enum, boolean and
      // integer values are already in one form, so an exact comparison is enough for them.
      wanted[cond.field_definition_id] = {fold, fold ? text::CaseFold(cond.value) : cond.value};
      // Grows together with `args`, one placeholder per condition: three conditions give "?,?,?".
      placeholders += placeholders.empty() ? "?" : ",?";
      args.push_back(cond.field_definition_id);
    }
    // A person holds at most one value per field, so a person whose matching values number the
    // conditions matches them all; persons that no longer exist are left out by the join. The
    // store hands the rows over unsorted (sorting every value of the fields costs more than the
    // matching), the matches are counted per person and the persons sorted at the end.
    std::unordered_map<int64_t, size_t> matched;
    std::string stored;
    ACS_RETURN_IF_ERROR(
        c.Query("SELECT v.person_id, v.field_definition_id, v.value FROM person_field_values v "
                "JOIN persons p "
                "ON p.person_id = v.person_id WHERE v.field_definition_id IN (" +
                    placeholders + ");",
                args, [&](const db::Row& r) {
                  const auto& [fold, value] = wanted.at(r.Int(1));
                  // A text cell is compared in place, without a copy per row. A cell of another
                  // type is first turned into text in `stored`, which is declared outside the
                  // callback so that `text` has something lasting to point to.
                  const db::Value& cell = r.Get(2);
                  const std::string* text = std::get_if<std::string>(&cell);
                  if (text == nullptr) {
                    stored = r.Text(2);
                    text = &stored;
                  }
                  if (fold ? text::CaseFold(text::TrimSpace(*text)) == value : *text == value)
                    ++matched[r.Int(0)];
                  return Status::Ok();
                }));
    for (const auto& [person, n] : matched) {
      // With two conditions, a person with two matches is kept and one with a single match is not.
      if (n == conditions.size()) out.push_back(person);
    }
    // The hash map gives no fixed order; sorting makes the same search return the same list.
    std::sort(out.begin(), out.end());
    return Status::Ok();
  }));
  return out;
}

// Loads the saved search and its conditions in position order. The values come back as saved and
// are not checked against the definitions again.
Result<std::optional<PersonFieldSearchTemplateDTO>> GetPersonFieldSearchTemplate(db::Conn& c,
                                                                                 int64_t id) {
  ACS_ASSIGN_OR_RETURN(auto row,
                       c.QueryRow("SELECT search_template_id, name, created_at, updated_at FROM "
                                  "person_field_search_templates WHERE search_template_id = ?;",
                                  {id}));
  if (!row) return std::optional<PersonFieldSearchTemplateDTO>();
  PersonFieldSearchTemplateDTO t;
  t.search_template_id = row->Int(0);
  t.name = row->Text(1);
  t.created_at = row->Text(2);
  t.updated_at = row->Text(3);
  ACS_RETURN_IF_ERROR(
      c.Query("SELECT field_definition_id, value FROM person_field_search_template_items "
              "WHERE search_template_id = ? ORDER BY position;",
              {id}, [&](const db::Row& r) {
                t.conditions.push_back({r.Int(0), r.Text(1)});
                return Status::Ok();
              }));
  return std::optional<PersonFieldSearchTemplateDTO>(std::move(t));
}

// Wraps the row and condition queries in one Read call.
Result<std::optional<PersonFieldSearchTemplateDTO>> GetPersonFieldSearchTemplate(db::Store& s,
                                                                                 int64_t id) {
  std::optional<PersonFieldSearchTemplateDTO> out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(out, GetPersonFieldSearchTemplate(c, id));
    return Status::Ok();
  }));
  return out;
}

// Takes the sorted ids first and then loads each saved search with its conditions, all within one
// read.
Result<std::vector<PersonFieldSearchTemplateDTO>> ListPersonFieldSearchTemplates(db::Store& s) {
  std::vector<PersonFieldSearchTemplateDTO> out;
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    std::vector<int64_t> ids;
    ACS_RETURN_IF_ERROR(c.Query(
        "SELECT search_template_id FROM person_field_search_templates ORDER BY name COLLATE "
        "NOCASE, search_template_id;",
        {}, [&](const db::Row& r) {
          ids.push_back(r.Int(0));
          return Status::Ok();
        }));
    for (int64_t id : ids) {
      ACS_ASSIGN_OR_RETURN(auto t, GetPersonFieldSearchTemplate(c, id));
      if (t) out.push_back(std::move(*t));
    }
    return Status::Ok();
  }));
  return out;
}

// Inserts when `id` is 0 and replaces otherwise, as with field templates. The name is checked
// before the database is used, and the conditions in a read before the write transaction.
Result<PersonFieldSearchTemplateDTO> SavePersonFieldSearchTemplate(
    db::Store& s, int64_t id, const std::string& raw_name,
    const std::vector<PersonFieldSearchCondition>& raw) {
  const std::string name = text::TrimSpace(raw_name);
  if (name.empty()) return InvalidArgumentError("search template name is required");
  std::vector<PersonFieldSearchCondition> conditions;
  // What is saved is the validated list, so the stored conditions hold canonical values and not
  // the texts that were sent.
  ACS_RETURN_IF_ERROR(s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(conditions, ValidatePersonFieldSearchConditions(c, raw));
    return Status::Ok();
  }));
  ACS_RETURN_IF_ERROR(s.WithTx([&](db::Tx& tx) -> Status {
    if (id != 0) {
      auto changed = tx.ExecChanges(
          "UPDATE person_field_search_templates SET name = ?, updated_at = datetime('now') "
          "WHERE search_template_id = ?;",
          {name, id});
      if (!changed.ok())
        return InternalError("update search template: " + changed.status().message());
      // Stops before any item is deleted or inserted for an id that does not exist.
      if (*changed == 0) return ErrNotFound();
      // The conditions are replaced as a whole; the loop below numbers them again from 0.
      ACS_RETURN_IF_ERROR(tx.Exec(
          "DELETE FROM person_field_search_template_items WHERE search_template_id = ?;", {id}));
    } else {
      auto inserted = tx.ExecReturningId(
          "INSERT INTO person_field_search_templates (name, created_at, updated_at) "
          "VALUES (?, datetime('now'), datetime('now'));",
          {name});
      if (!inserted.ok())
        return InternalError("create search template: " + inserted.status().message());
      id = *inserted;
    }
    for (size_t pos = 0; pos < conditions.size(); ++pos) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO person_field_search_template_items (search_template_id, "
                  "field_definition_id, value, position) VALUES (?,?,?,?);",
                  {id, conditions[pos].field_definition_id, conditions[pos].value,
                   static_cast<int64_t>(pos)}));
    }
    return Status::Ok();
  }));
  ACS_ASSIGN_OR_RETURN(auto saved, GetPersonFieldSearchTemplate(s, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

// A single statement, so it runs without an explicit transaction. No deleted row means not found.
Status DeletePersonFieldSearchTemplate(db::Store& s, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      int64_t n,
      s.ExecChanges("DELETE FROM person_field_search_templates WHERE search_template_id = ?;",
                    {id}));
  return n == 0 ? ErrNotFound() : Status::Ok();
}

}  // namespace acs::permapi

// ---- import templates ----

namespace acs::permapi {
namespace {

// Shared by the list and the single read. ScanImportTemplate depends on this column order.
constexpr const char* kImportTemplateColumns =
    "SELECT template_id, name, settings_json, created_at, updated_at FROM person_import_templates";

// Fills the members by position, so the order of the columns, of these arguments and of the
// struct's members has to agree.
PersonImportTemplateDTO ScanImportTemplate(const db::Row& r) {
  return {r.Int(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4)};
}

}  // namespace

// Settings are stored as text and parsed for each answer. Text that cannot be parsed is shown as
// an empty object, so one bad row does not fail the whole list.
Json PersonImportTemplateDTO::ToJson() const {
  Json j = Json::object();
  j["templateId"] = template_id;
  j["name"] = name;
  auto settings = json::ParseFirst(settings_json);
  j["settings"] = settings.ok() ? *settings : Json::object();
  if (!created_at.empty()) j["createdAt"] = created_at;
  if (!updated_at.empty()) j["updatedAt"] = updated_at;
  return j;
}

// Decodes and checks in one step, as the rules need no database: it gives a trimmed name and the
// settings as JSON text ready to store.
Status ReadPersonImportTemplateInput(const Json& body, std::string* name,
                                     std::string* settings_json) {
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(body, ""));
  json::ObjectReader rd(body, json::kStrict);
  rd.Str("name", name);
  Json settings;
  bool has_settings = false;
  rd.Raw("settings", &settings, &has_settings);
  ACS_RETURN_IF_ERROR(rd.Finish());
  *name = text::TrimSpace(*name);
  if (name->empty()) return InvalidArgumentError("template name is required");
  // `has_settings` is false both for a missing member and for null, so the body is asked directly.
  // A missing member means empty settings, while null is refused.
  const bool given = body.is_object() && body.contains("settings");
  if (!given) {
    *settings_json = "{}";
    return Status::Ok();
  }
  // Lists, texts and numbers are refused along with null, so what is stored is always the text of
  // a JSON object.
  if (!has_settings || !settings.is_object())
    return InvalidArgumentError("settings must be a JSON object");
  *settings_json = json::Write(settings);
  return Status::Ok();
}

Result<std::vector<PersonImportTemplateDTO>> ListPersonImportTemplates(db::Store& s) {
  std::vector<PersonImportTemplateDTO> out;
  ACS_RETURN_IF_ERROR(
      s.Query(std::string(kImportTemplateColumns) + " ORDER BY name COLLATE NOCASE, template_id;",
              {}, [&](const db::Row& r) {
                out.push_back(ScanImportTemplate(r));
                return Status::Ok();
              }));
  return out;
}

// An unknown id gives an empty optional; the caller decides how to answer it.
Result<std::optional<PersonImportTemplateDTO>> GetPersonImportTemplate(db::Store& s, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      auto row, s.QueryRow(std::string(kImportTemplateColumns) + " WHERE template_id = ?;", {id}));
  if (!row) return std::optional<PersonImportTemplateDTO>();
  return std::optional<PersonImportTemplateDTO>(ScanImportTemplate(*row));
}

// Inserts when `id` is 0 and replaces otherwise. Name and settings are stored as given, so they
// must come from ReadPersonImportTemplateInput. Each branch is a single statement, which is why no
// explicit transaction is opened.
Result<PersonImportTemplateDTO> SavePersonImportTemplate(db::Store& s, int64_t id,
                                                         const std::string& name,
                                                         const std::string& settings_json) {
  if (id != 0) {
    auto changed = s.ExecChanges(
        "UPDATE person_import_templates SET name = ?, settings_json = ?, "
        "updated_at = datetime('now') WHERE template_id = ?;",
        {name, settings_json, id});
    if (!changed.ok())
      return InternalError("update person import template: " + changed.status().message());
    // Without this check an update of an unknown id would only be noticed by the read that
    // follows.
    if (*changed == 0) return ErrNotFound();
  } else {
    auto inserted = s.ExecReturningId(
        "INSERT INTO person_import_templates (name, settings_json, created_at, updated_at) "
        "VALUES (?, ?, datetime('now'), datetime('now'));",
        {name, settings_json});
    if (!inserted.ok())
      return InternalError("create person import template: " + inserted.status().message());
    id = *inserted;
  }
  // Reads the row again to return the timestamps the database has set; if it is gone by then, the
  // answer is not found.
  ACS_ASSIGN_OR_RETURN(auto saved, GetPersonImportTemplate(s, id));
  if (!saved) return ErrNotFound();
  return std::move(*saved);
}

// Like the other deletes here, it reports an id that matches no row as not found, so a second
// delete of the same template does not succeed.
Status DeletePersonImportTemplate(db::Store& s, int64_t id) {
  ACS_ASSIGN_OR_RETURN(
      int64_t n, s.ExecChanges("DELETE FROM person_import_templates WHERE template_id = ?;", {id}));
  return n == 0 ? ErrNotFound() : Status::Ok();
}

}  // namespace acs::permapi
