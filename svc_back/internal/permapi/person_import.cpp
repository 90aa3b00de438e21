// The bulk person import: request decoding, card codes, the field plan, the enum extension, the
// identifier defaults and the import of one row.
#include "svc_back/internal/permapi/person_import.h"

#include <algorithm>
#include <set>

#include "common/json/json.h"
#include "common/json/text_bounds.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/text/utf8.h"
#include "svc_back/internal/permapi/store.h"
#include "svc_back/internal/permapi/templates.h"

namespace acs::permapi {
namespace {

// Field names are matched through this folding, so " Email " and "email" meet under one map key. A
// lookup in defs_by_name has to fold its text the same way as the insert did.
std::string Key(std::string_view name) { return text::ToLower(text::TrimSpace(name)); }

// The single reads return nothing here; a missing, mistyped or unknown member surfaces through
// Finish, whose status therefore has to be returned.
Status ReadFieldDef(const Json& v, PersonImportFieldDef* out) {
  if (!v.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) +
                                " into field \"fieldDefinitions\" of type personImportFieldDefDTO");
  ACS_RETURN_IF_ERROR(json::CheckTextBounds(v, "fieldDefinitions"));
  json::ObjectReader rd(v, json::kStrict);
  rd.Str("name", &out->name);
  rd.Str("dataType", &out->data_type);
  rd.Bool("unique", &out->unique);
  rd.StrList("enumOptions", &out->enum_options);
  return rd.Finish();
}

// A row without "fields" is valid and keeps an empty list. The pairs are stored under their column
// names as sent, and the folding happens later, against the plan.
Status ReadRow(const Json& v, PersonImportRow* out) {
  if (!v.is_object())
    return InvalidArgumentError("json: cannot decode " + std::string(v.type_name()) +
                                " into field \"rows\" of type personImportRowDTO");
  json::ObjectReader rd(v, json::kStrict);
  rd.Str("displayName", &out->display_name);
  rd.StrList("cards", &out->cards);
  Json fields;
  bool has_fields = false;
  rd.Raw("fields", &fields, &has_fields);
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (!has_fields) return Status::Ok();
  if (!fields.is_object()) {
    return InvalidArgumentError("json: cannot decode " + std::string(fields.type_name()) +
                                " into field \"fields\" of type map[string]string");
  }
  // Values are refused rather than converted: the number 12 is an error, the string "12" is
  // accepted. One such value fails the decoding of the whole request, not just its row.
  for (const auto& [column, value] : fields.items()) {
    if (!value.is_string()) {
      return InvalidArgumentError("json: cannot decode " + std::string(value.type_name()) +
                                  " into field " + text::Quote("fields." + column) +
                                  " of type string");
    }
    out->fields.emplace_back(column, value.get<std::string>());
  }
  return Status::Ok();
}

// An empty marker means that the body was valid UTF-8. Without the emptiness test, find would
// report an empty marker at position 0 of every text.
bool Holds(std::string_view text, std::string_view marker) {
  return !marker.empty() && text.find(marker) != std::string_view::npos;
}

// The column of the row whose text holds the marker, or "" when none does. A column name that
// holds it itself is shown with "?" in its place.
std::string ColumnNotUtf8(const PersonImportRow& row, std::string_view marker) {
  if (Holds(row.display_name, marker)) return "displayName";
  for (const std::string& card : row.cards) {
    if (Holds(card, marker)) return "cards";
  }
  for (const auto& [column, value] : row.fields) {
    if (!Holds(column, marker) && !Holds(value, marker)) continue;
    std::string shown = column;
    // The replacement is one byte long, so the search can resume at the very next position, right
    // behind the "?".
    for (size_t at = shown.find(marker); at != std::string::npos; at = shown.find(marker, at + 1))
      shown.replace(at, marker.size(), "?");
    return shown;
  }
  return "";
}

// True when a string anywhere inside `v` (member names included) holds the marker.
bool TreeHolds(const Json& v, std::string_view marker) {
  if (v.is_string()) return Holds(v.get_ref<const std::string&>(), marker);
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      if (Holds(k, marker) || TreeHolds(item, marker)) return true;
    }
  }
  if (v.is_array()) {
    for (const Json& item : v) {
      if (TreeHolds(item, marker)) return true;
    }
  }
  return false;
}

// Lower-case letters only: the caller folds the code to lower case before testing it.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string EnumOptionsText(const std::vector<std::string>& options) {
  std::string out;
  for (const std::string& o : options) out += (out.empty() ? "" : ", ") + o;
  return out;
}

// Carries the current attributes of a definition into an update input, so that a caller who wants
// to change one of them, here the enum options, sends the others back as they are.
PersonFieldDefinitionInput InputOf(const PersonFieldDefinitionDTO& d) {
  PersonFieldDefinitionInput in;
  in.name = d.name;
  in.data_type = d.data_type;
  in.category = d.category;
  in.required = d.required;
  in.unique = d.unique;
  in.enum_options = d.enum_options;
  return in;
}

}  // namespace

// Lets a body with foreign bytes still be parsed, so that a single badly encoded row need not sink
// the rest. Each run of such bytes becomes the marker, which the caller passes on to
// ReadPersonImportRequest to find the rows concerned. The marker stays empty when the body was
// valid.
Result<Json> ParsePersonImportBody(std::string_view body, std::string* marker) {
  marker->clear();
  if (text::ValidUtf8(body)) return json::ParseBody(body);
  // A noncharacter the body holds neither as UTF-8 nor as an escape stands for the foreign bytes.
  const std::string lower = text::ToLower(body);
  for (char32_t c = 0xFDD0; c <= 0xFDEF && marker->empty(); ++c) {
    std::string candidate;
    text::AppendRune(candidate, c);
    if (body.find(candidate) != std::string_view::npos) continue;
    if (lower.find(Sprintf("%04x", static_cast<unsigned>(c))) != std::string::npos) continue;
    *marker = candidate;
  }
  // Reached only when all 32 candidates occur in the body. No marker could then be told apart from
  // real text, so the request is refused as a whole.
  if (marker->empty()) return InvalidArgumentError("тело запроса не в кодировке UTF-8");
  std::string fixed;
  // A marker takes three bytes in UTF-8 and may replace a single foreign byte, so the result can
  // be longer than the body. The reserve is only a starting size, and the string grows past it if
  // needed.
  fixed.reserve(body.size() + 16);
  bool in_run = false;
  for (size_t i = 0; i < body.size();) {
    size_t width = 1;
    const char32_t r = text::DecodeRune(body, i, &width);
    // The width separates a bad byte from a real U+FFFD in the text: both decode to kRuneError,
    // but the real character is three bytes wide and is copied unchanged.
    const bool foreign = r == text::kRuneError && width == 1;
    // A run of foreign bytes yields one marker, not one per byte: "a", 0xFF, 0xFE, "b" becomes
    // "a", marker, "b".
    if (foreign && !in_run) fixed += *marker;
    if (!foreign) fixed.append(body.substr(i, width));
    in_run = foreign;
    i += width;
  }
  return json::ParseBody(fixed);
}

// Decodes in two stages: the outer object is read with its two members kept raw, then each member
// is checked and decoded. Rows and definitions are appended to `out`, so it should start empty.
// Missing "rows" leaves no rows, and missing "options" leaves the options as they were. Structural
// errors refuse the whole request, while an encoding error is kept on its row.
Status ReadPersonImportRequest(const Json& body, PersonImportRequest* out,
                               std::string_view marker) {
  if (!body.is_object()) {
    return InvalidArgumentError("json: cannot decode " + std::string(body.type_name()) +
                                " into value of type personImportRequestDTO");
  }
  json::ObjectReader rd(body, json::kStrict);
  Json rows, options;
  bool has_rows = false, has_options = false;
  rd.Raw("rows", &rows, &has_rows);
  rd.Raw("options", &options, &has_options);
  ACS_RETURN_IF_ERROR(rd.Finish());
  if (has_rows) {
    if (!rows.is_array()) {
      return InvalidArgumentError("json: cannot decode " + std::string(rows.type_name()) +
                                  " into field \"rows\" of type []personImportRowDTO");
    }
    for (const Json& r : rows) {
      PersonImportRow row;
      ACS_RETURN_IF_ERROR(ReadRow(r, &row));
      // The row stays in the list with its error, which keeps the positions of the rows after it.
      // The number in the text counts from one: with no rows stored yet it says 1, while the
      // result index of that same row is 0.
      if (const std::string column = ColumnNotUtf8(row, marker); !column.empty()) {
        row.encoding_error = Sprintf("Строка %zu, столбец «%s»: текст не в кодировке UTF-8",
                                     out->rows.size() + 1, column.c_str());
      }
      out->rows.push_back(std::move(row));
    }
  }
  if (!has_options) return Status::Ok();
  // Options govern every row, so foreign bytes in them refuse the request instead of failing a
  // single row. The test comes before decoding, so this message wins over any type error in the
  // options.
  if (TreeHolds(options, marker)) {
    return InvalidArgumentError("options: текст не в кодировке UTF-8");
  }
  if (!options.is_object()) {
    return InvalidArgumentError("json: cannot decode " + std::string(options.type_name()) +
                                " into field \"options\" of type personImportOptionsDTO");
  }
  PersonImportOptions& o = out->options;
  json::ObjectReader ord(options, json::kStrict);
  ord.Int("personFieldTemplateId", &o.person_field_template_id);
  ord.Int("identifierTemplateId", &o.identifier_template_id);
  ord.Str("externalIdField", &o.external_id_field);
  Json defs;
  bool has_defs = false;
  ord.Raw("fieldDefinitions", &defs, &has_defs);
  ord.Str("cardFormat", &o.card_format);
  ord.Bool("allowEnumExtension", &o.allow_enum_extension);
  ord.Bool("matchByCard", &o.match_by_card);
  ACS_RETURN_IF_ERROR(ord.Finish());
  if (has_defs) {
    if (!defs.is_array()) {
      return InvalidArgumentError(
          "json: cannot decode " + std::string(defs.type_name()) +
          " into field \"fieldDefinitions\" of type []personImportFieldDefDTO");
    }
    for (const Json& d : defs) {
      PersonImportFieldDef def;
      ACS_RETURN_IF_ERROR(ReadFieldDef(d, &def));
      o.field_definitions.push_back(std::move(def));
    }
  }
  return Status::Ok();
}

// Brings the decimal and hex spellings of a number to one code: "500" and "0x1F4" both reach the
// final normalization as "000001f4". Matching and duplicate detection compare these strings, so
// the two spellings have to end up equal.
Result<std::string> NormalizeImportCardCode(std::string_view raw, std::string_view format) {
  const std::string quoted = text::Quote(raw);
  std::string code = text::ToLower(text::TrimSpace(raw));
  if (code.empty()) return InvalidArgumentError("пустой код карты");
  // The text is already lower-cased, so "0X" is recognized too. Cutting the prefix off a bare "0x"
  // leaves nothing, hence the second emptiness test.
  const bool prefixed = code.starts_with("0x");
  if (prefixed) code.erase(0, 2);
  if (code.empty()) return InvalidArgumentError("пустой код карты");
  // Only a to f count as a sign of hex. "12g" has none of them, so in auto mode it is taken for
  // decimal and then refused by the digit check.
  const bool letters =
      std::any_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'f'; });
  const std::string fmt = text::TrimSpace(format);
  bool hex = false;
  // In auto mode a code of digits alone is read as decimal: "1234" becomes "000004d2". A file with
  // hex codes has to say "hex", under which the same text gives "00001234".
  if (fmt.empty() || fmt == "auto") {
    hex = prefixed || letters;
  } else if (fmt == "dec") {
    if (prefixed || letters)
      return InvalidArgumentError("код карты " + quoted + " не является десятичным числом");
  } else if (fmt == "hex") {
    hex = true;
  } else {
    return InvalidArgumentError("неизвестный формат кодов карт " + text::Quote(format));
  }
  if (hex) {
    if (!std::all_of(code.begin(), code.end(), IsHexDigit)) {
      return InvalidArgumentError("код карты " + quoted + " содержит недопустимые символы");
    }
  } else {
    uint64_t n = 0;
    // All characters are checked before any arithmetic, so a long code with a stray character is
    // reported for the character and not for its length.
    for (char c : code) {
      if (c < '0' || c > '9')
        return InvalidArgumentError("код карты " + quoted + " содержит недопустимые символы");
    }
    for (char c : code) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // n = 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while for the digit 6
      // the bound drops to 1844674407370955160 and the code is refused.
      if (n > (UINT64_MAX - digit) / 10)
        return InvalidArgumentError("код карты " + quoted + " слишком длинный");
      n = n * 10 + digit;
    }
    code = Sprintf("%llx", static_cast<unsigned long long>(n));
  }
  // Leading zeros are dropped first, so differently padded spellings agree, and then restored to
  // at least eight digits and an even count. "0" becomes "00000000", and hex "123456789" becomes
  // "0123456789". Hex input has no length limit here; PrepareRow checks the size of the result.
  const size_t first = code.find_first_not_of('0');
  code = first == std::string::npos ? "0" : code.substr(first);
  while (code.size() < 8 || code.size() % 2 != 0) code.insert(code.begin(), '0');
  // Stored as every other writer of card identifiers stores a code.
  return NormalizeIdentifierCode("card", code);
}

// Settles the columns of the import before any row is read: finds or creates each definition,
// picks the identifying field, then adds what the person template lacks. `changes` is filled as
// each step succeeds, so after an error it still tells the caller what had already been created.
Result<ImportFieldPlan> ResolveImportFieldPlan(db::Store& s, const PersonImportOptions& options,
                                               ImportPlanChanges* changes) {
  ImportFieldPlan plan;
  if (options.person_field_template_id < 1) {
    return InvalidArgumentError(
        "укажите шаблон персоны (personFieldTemplateId): импорт создаёт дополнительные поля в "
        "шаблоне");
  }
  auto tpl = GetPersonFieldTemplate(s, options.person_field_template_id);
  // Two levels are told apart: a failed read is an internal error, while a successful read that
  // found no template is the request's own mistake.
  if (!tpl.ok()) return InternalError(tpl.status().message());
  if (!*tpl) {
    return InvalidArgumentError(Sprintf("шаблон персоны %lld не найден",
                                        static_cast<long long>(options.person_field_template_id)));
  }
  plan.template_ = std::move(**tpl);
  std::map<std::string, PersonFieldDefinitionDTO> existing;
  Status listed = s.Read([&](db::Conn& c) -> Status {
    ACS_ASSIGN_OR_RETURN(auto defs, ListPersonFieldDefinitions(c));
    // Keyed with the same folding as the columns, so a column "email" finds a definition named
    // "Email" instead of creating a second one.
    for (PersonFieldDefinitionDTO& d : defs) existing[Key(d.name)] = std::move(d);
    return Status::Ok();
  });
  if (!listed.ok()) return InternalError(listed.message());
  const std::string external_key = Key(options.external_id_field);
  for (const PersonImportFieldDef& col : options.field_definitions) {
    const std::string name = text::TrimSpace(col.name);
    if (name.empty()) return InvalidArgumentError("пустое имя дополнительного поля");
    const std::string key = text::ToLower(name);
    std::string type = Key(col.data_type);
    if (type.empty()) type = "string";
    const bool is_external = !external_key.empty() && external_key == key;
    if (auto it = existing.find(key); it != existing.end()) {
      const PersonFieldDefinitionDTO& def = it->second;
      // Types are compared only when the column names one. An omitted type has already become
      // "string" above, and comparing that would refuse a column without a type whose existing
      // field is, say, an enum.
      if (!text::TrimSpace(col.data_type).empty() && def.data_type != type) {
        return InvalidArgumentError("поле «" + def.name + "» уже существует с типом " +
                                    def.data_type + ", а импорт ожидает " + type);
      }
      // ImportRowTx finds the person by the unique key of this field and takes a single row, so a
      // field whose value several persons may share cannot identify anyone.
      if (is_external && !def.unique) {
        return InvalidArgumentError(
            "поле «" + def.name + "» не уникально и не может идентифицировать персону при импорте");
      }
      plan.defs_by_name[key] = def;
      continue;
    }
    if (type == "enum" && col.enum_options.empty()) {
      return InvalidArgumentError("поле-перечисление «" + name + "» создаётся без списка значений");
    }
    PersonFieldDefinitionInput in;
    in.name = name;
    in.data_type = type;
    in.category = "other";
    // The identifying field is created unique even when its column does not ask for it, which
    // meets the same condition that is demanded of an existing field.
    in.unique = col.unique || is_external;
    in.enum_options = col.enum_options;
    auto created = CreatePersonFieldDefinition(s, in);
    if (!created.ok())
      return InvalidArgumentError("создание поля «" + name + "»: " + created.status().message());
    // Recording the new definition here makes a repeated column name in the same request take the
    // branch for existing fields instead of creating the field twice. The move into the plan has
    // to stay the last use of `created`.
    existing[key] = *created;
    changes->created.push_back(*created);
    plan.defs_by_name[key] = std::move(*created);
    ++plan.fields_created;
  }
  // The identifying field has to be among the columns of this import; existing in the store is not
  // enough, as defs_by_name holds only the described columns.
  if (!external_key.empty()) {
    auto it = plan.defs_by_name.find(external_key);
    if (it == plan.defs_by_name.end()) {
      return InvalidArgumentError("поле идентификации «" + options.external_id_field +
                                  "» отсутствует в описании колонок импорта");
    }
    plan.external_id_def = it->second;
  }
  // The saved input carries the full field list, so the template's present fields are copied
  // first, in their order, and the new ones are appended behind them.
  PersonFieldTemplateInput extended;
  extended.name = plan.template_.name;
  extended.description = plan.template_.description;
  std::set<int64_t> held;
  for (const PersonFieldTemplateItemDTO& f : plan.template_.fields) {
    extended.field_definition_ids.push_back(f.field_definition_id);
    held.insert(f.field_definition_id);
  }
  const size_t before = extended.field_definition_ids.size();
  // The set refuses ids that the template already holds. When all columns are in it the list does
  // not grow, and the template is not saved at all.
  for (const auto& [key, def] : plan.defs_by_name) {
    if (held.insert(def.field_definition_id).second)
      extended.field_definition_ids.push_back(def.field_definition_id);
  }
  if (extended.field_definition_ids.size() > before) {
    auto saved = SavePersonFieldTemplate(s, plan.template_.template_id, extended);
    if (!saved.ok()) {
      return InvalidArgumentError("добавление полей в шаблон «" + plan.template_.name +
                                  "»: " + saved.status().message());
    }
    // Both snapshots are copied before the next statement overwrites the plan's template and moves
    // the saved one away; reordering these lines would lose the earlier state.
    changes->template_before = plan.template_;
    changes->template_after = *saved;
    plan.template_ = std::move(*saved);
  }
  return plan;
}

// Has to run before ImportPersonRows, which checks values against the options in the plan. It
// gathers the new values over all rows first, so each enum field is updated once however many rows
// bring new values. The allow_enum_extension option is not consulted here: calling this is the
// decision to extend. `done` grows with each update and keeps the earlier ones when a later one
// fails.
Status ExtendImportEnums(db::Store& s, const std::vector<PersonImportRow>& rows,
                         ImportFieldPlan* plan, std::vector<ImportEnumExtension>* done) {
  struct Pending {
    std::string key;
    std::set<std::string> seen;
    std::vector<std::string> values;
  };
  // A vector keeps the fields, and the values within each, in order of first appearance, so the
  // new options are appended in the order of the rows.
  std::vector<Pending> pending;
  for (const PersonImportRow& row : rows) {
    // A row that fails for its encoding offers no options.
    if (!row.encoding_error.empty()) continue;
    for (const auto& [column, raw] : row.fields) {
      const std::string key = Key(column);
      auto it = plan->defs_by_name.find(key);
      if (it == plan->defs_by_name.end() || it->second.data_type != "enum") continue;
      const std::string value = text::TrimSpace(raw);
      // An empty value offers no option, and a value that the definition already accepts needs
      // none.
      if (value.empty() || CanonicalPersonFieldValue(value, it->second).ok()) continue;
      auto p = std::find_if(pending.begin(), pending.end(),
                            [&](const Pending& x) { return x.key == key; });
      if (p == pending.end()) p = pending.insert(pending.end(), Pending{key, {}, {}});
      // The set holds lower-cased text while the list keeps the first spelling: "Red" followed by
      // "red" adds only "Red".
      if (p->seen.insert(text::ToLower(value)).second) p->values.push_back(value);
    }
  }
  for (const Pending& p : pending) {
    // A reference into the plan, so the assignment at the end of the loop body updates the plan
    // itself.
    PersonFieldDefinitionDTO& def = plan->defs_by_name[p.key];
    PersonFieldDefinitionInput in = InputOf(def);
    in.enum_options.insert(in.enum_options.end(), p.values.begin(), p.values.end());
    auto updated = UpdatePersonFieldDefinition(s, def.field_definition_id, in);
    if (!updated.ok()) {
      return InvalidArgumentError("дополнение перечисления «" + def.name +
                                  "»: " + updated.status().message());
    }
    // Stores the definition before and after the update, so it has to come before `def` is
    // overwritten below.
    done->push_back({def, *updated});
    // external_id_def is a separate copy of the definition, not a reference into the map, and
    // would keep the old options if it were not refreshed here.
    if (plan->external_id_def &&
        plan->external_id_def->field_definition_id == def.field_definition_id) {
      plan->external_id_def = *updated;
    }
    def = std::move(*updated);
  }
  return Status::Ok();
}

// Gives the kind and validity dates for identifiers that the import inserts. Without a template
// the built-in rule applies; with one, its own rule and card kind do.
Result<ImportIdentifierDefaults> ResolveImportIdentifierDefaults(db::Store& s,
                                                                 int64_t identifier_template_id,
                                                                 const std::string& today) {
  ImportIdentifierDefaults out;
  out.kind = "regular";
  if (identifier_template_id <= 0) {
    auto window = ResolvePeriodRule("6m", std::nullopt, today);
    // The rule is fixed in the code here, so a failure is internal. A failing template rule
    // further down is reported as an invalid argument with the template's name.
    if (!window.ok()) return InternalError(window.status().message());
    out.valid_from = window->from;
    out.valid_to = window->to;
    return out;
  }
  auto tpl = GetIdentifierTemplate(s, identifier_template_id);
  if (!tpl.ok()) return InternalError(tpl.status().message());
  if (!*tpl) {
    return InvalidArgumentError(Sprintf("шаблон идентификатора %lld не найден",
                                        static_cast<long long>(identifier_template_id)));
  }
  const IdentifierTemplateDTO& t = **tpl;
  // A missing or blank card kind in the template leaves "regular" in place.
  if (t.card_kind && !text::TrimSpace(*t.card_kind).empty())
    out.kind = text::TrimSpace(*t.card_kind);
  auto window = ResolvePeriodRule(t.validity_rule, t.validity_until, today);
  if (!window.ok())
    return InvalidArgumentError("шаблон идентификатора «" + t.name +
                                "»: " + window.status().message());
  out.valid_from = window->from;
  out.valid_to = window->to;
  return out;
}

Json PersonImportRowResult::ToJson() const {
  Json j = Json::object();
  j["index"] = index;
  j["status"] = status;
  // Zero ids and counts and empty messages are left out, while the index is written even when it
  // is 0, as that is the first row.
  if (person_id != 0) j["personId"] = person_id;
  if (cards_added != 0) j["cardsAdded"] = cards_added;
  if (!message.empty()) j["message"] = message;
  return j;
}

namespace {

struct FieldWrite {
  // Points into the plan's defs_by_name, so the plan has to outlive the write and its map must not
  // change meanwhile.
  const PersonFieldDefinitionDTO* def;
  // An empty `key` is stored as NULL, which no "unique_key = ?" lookup matches.
  std::string value, key;
};

// The row's steps inside its transaction; an error is the row's message. Every check (matches,
// rights, unique values, card owners) runs before the first write; `*wrote` tells whether a write
// had begun when an error came (only a store failure can come then).
Status ImportRowTx(db::Tx& tx, const std::string& name, const std::vector<std::string>& cards,
                   const std::vector<FieldWrite>& writes, const std::string& external_key,
                   const ImportFieldPlan& plan, const PersonImportOptions& options,
                   const ImportIdentifierDefaults& defaults, bool may_update,
                   PersonImportRowResult* result, std::vector<int64_t>* inserted, bool* wrote) {
  // Stays empty when neither the identifying field nor a card finds anyone; the row then creates a
  // new person.
  std::optional<int64_t> matched;
  const PersonFieldDefinitionDTO* ext = plan.external_id_def ? &*plan.external_id_def : nullptr;
  if (ext != nullptr && !external_key.empty()) {
    ACS_ASSIGN_OR_RETURN(
        auto found,
        tx.QueryRow("SELECT person_id FROM person_field_values WHERE field_definition_id = ? "
                    "AND unique_key = ? ORDER BY value_id LIMIT 1;",
                    {ext->field_definition_id, external_key}));
    if (found) matched = found->Int(0);
  }
  if (options.match_by_card && !cards.empty()) {
    std::optional<int64_t> owner;
    // Cards that are unknown or have no owner say nothing about the person and are skipped. Cards
    // with owners must all lead to the same one, otherwise the row is refused.
    for (const std::string& code : cards) {
      ACS_ASSIGN_OR_RETURN(
          auto found,
          tx.QueryRow("SELECT person_id FROM identifiers WHERE type = 'card' AND code = ? "
                      "AND person_id IS NOT NULL ORDER BY identifier_id LIMIT 1;",
                      {code}));
      if (!found) continue;
      if (owner && *owner != found->Int(0)) {
        return InvalidArgumentError(
            "Карты строки принадлежат разным сотрудникам — непонятно, кого обновлять");
      }
      owner = found->Int(0);
    }
    if (owner && matched) {
      if (*owner != *matched) {
        return InvalidArgumentError("Конфликт: поле «" + ext->name +
                                    "» указывает на одного сотрудника, а карта — на другого");
      }
    } else if (owner) {
      // The card names a person, but nobody holds the row's identifying value. If that person has
      // a different value stored, say "100" against "200" in the row, the row is refused. If
      // theirs is missing or blank, the match stands and the row's value is written to them.
      if (ext != nullptr && !external_key.empty()) {
        ACS_ASSIGN_OR_RETURN(
            auto stored,
            tx.QueryRow("SELECT value FROM person_field_values WHERE person_id = ? AND "
                        "field_definition_id = ?;",
                        {*owner, ext->field_definition_id}));
        if (stored && !text::TrimSpace(stored->Text(0)).empty()) {
          return InvalidArgumentError("Карта уже принадлежит сотруднику с другим значением поля «" +
                                      ext->name + "» (" + stored->Text(0) + ")");
        }
      }
      matched = owner;
    }
  }
  // Every check comes before the first write: a row refused by them has changed nothing.
  if (matched && !may_update) {
    return InvalidArgumentError(
        "Персона уже существует, а прав на изменение персон нет (iam.persons.full)");
  }
  const int64_t known_id =
      matched ? *matched : 0;  // a new person has no id yet: every holder is another
  for (const FieldWrite& fw : writes) {
    if (!fw.def->unique) continue;
    ACS_ASSIGN_OR_RETURN(
        auto taken,
        tx.QueryRow("SELECT 1 FROM person_field_values WHERE field_definition_id = ? AND "
                    "unique_key = ? AND person_id <> ? LIMIT 1;",
                    {fw.def->field_definition_id, fw.key, known_id}));
    if (taken)
      return InvalidArgumentError("Значение поля «" + fw.def->name +
                                  "» уже используется другой персоной");
  }
  std::vector<std::optional<int64_t>> attach;  // per card: none to insert, else the free identifier
  std::vector<bool> held;                      // per card: already this person's
  for (const std::string& code : cards) {
    ACS_ASSIGN_OR_RETURN(
        auto found,
        tx.QueryRow("SELECT identifier_id, person_id FROM identifiers WHERE type = 'card' "
                    "AND code = ? ORDER BY identifier_id LIMIT 1;",
                    {code}));
    const std::optional<int64_t> owner = found ? found->OptInt(1) : std::nullopt;
    // For a new person any owner is a conflict. This also covers a row whose card belongs to
    // somebody while matchByCard is off: it is refused, and the card does not change hands.
    if (owner && (known_id == 0 || *owner != known_id)) {
      // The refusal names the holder, so that the operator knows whose card the file gives.
      ACS_ASSIGN_OR_RETURN(
          auto holder,
          tx.QueryRow("SELECT display_name FROM persons WHERE person_id = ?;", {*owner}));
      const std::string name = holder ? text::TrimSpace(holder->Text(0)) : std::string();
      return InvalidArgumentError(
          "Карта " + code + " уже принадлежит " +
          (name.empty() ? "персоне №" + std::to_string(*owner) : "персоне «" + name + "»"));
    }
    // Both vectors get one entry per card, in the order of `cards`, and the write loop reads them
    // by index. A card is either held already, free to attach by its id, or, when neither is set,
    // to be inserted.
    held.push_back(owner.has_value());
    attach.push_back(found && !owner ? std::optional<int64_t>(found->Int(0)) : std::nullopt);
  }

  *wrote = true;
  int64_t person_id = known_id;
  // The template reference is stored as NULL, not 0, when the plan has no template id.
  const db::Value plan_template =
      plan.template_.template_id > 0 ? db::Value(plan.template_.template_id) : db::Value(nullptr);
  if (matched) {
    // IS NOT compares NULL as a value, so a person without a name gets one too, while an unchanged
    // name leaves updated_at alone.
    ACS_RETURN_IF_ERROR(tx.Exec(
        "UPDATE persons SET display_name = ?, updated_at = datetime('now') WHERE person_id = ? "
        "AND display_name IS NOT ?;",
        {name, person_id, name}));
    result->status = "updated";
  } else {
    ACS_ASSIGN_OR_RETURN(
        person_id, tx.ExecReturningId(
                       "INSERT INTO persons (state, display_name, kind, person_field_template_id, "
                       "requires_escort, can_escort, props_json, created_at, updated_at) VALUES "
                       "('active', ?, 'person', ?, 0, 0, '{}', datetime('now'), datetime('now'));",
                       {name, plan_template}));
    result->status = "created";
  }
  // Only the fields that the row gives are written, and an existing value is replaced in place. If
  // two columns fold to the same field, the later write stands.
  for (const FieldWrite& fw : writes) {
    Status st = tx.Exec(
        "INSERT INTO person_field_values (person_id, field_definition_id, field_name, value, "
        "unique_key, created_at, "
        "updated_at) VALUES (?,?,?,?,?,datetime('now'),datetime('now')) ON CONFLICT (person_id, "
        "field_definition_id) "
        "DO UPDATE SET field_name = excluded.field_name, value = excluded.value, unique_key = "
        "excluded.unique_key, "
        "updated_at = excluded.updated_at;",
        {person_id, fw.def->field_definition_id, fw.def->name, fw.value,
         fw.key.empty() ? db::Value(nullptr) : db::Value(fw.key)});
    if (!st.ok()) return InternalError("Поле «" + fw.def->name + "»: " + st.message());
  }
  // Fills in the template only where the person has none; a different template already assigned is
  // kept. A new person received it in the INSERT above.
  if (matched && plan.template_.template_id > 0) {
    ACS_RETURN_IF_ERROR(tx.Exec(
        "UPDATE persons SET person_field_template_id = ?, updated_at = datetime('now') WHERE "
        "person_id = ? AND person_field_template_id IS NULL;",
        {plan.template_.template_id, person_id}));
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    const std::string& code = cards[i];
    if (held[i]) continue;
    // A free identifier only changes its owner: its kind, state and validity stay, and the
    // defaults are not applied. It counts as an added card but is not listed in `inserted`, which
    // holds newly created identifiers only.
    if (attach[i]) {
      ACS_RETURN_IF_ERROR(
          tx.Exec("UPDATE identifiers SET person_id = ?, updated_at = datetime('now') WHERE "
                  "identifier_id = ?;",
                  {person_id, *attach[i]}));
      ++result->cards_added;
      continue;
    }
    auto id = tx.ExecReturningId(
        "INSERT INTO identifiers (person_id, state, type, code, kind, verification_flags_json, "
        "valid_from, valid_to, "
        "props_json, created_at, updated_at) VALUES (?, 'active', 'card', ?, ?, '[]', ?, ?, '{}', "
        "datetime('now'), "
        "datetime('now'));",
        {person_id, code, defaults.kind, NullIfBlank(defaults.valid_from),
         NullIfBlank(defaults.valid_to)});
    if (!id.ok()) return InternalError("Карта " + code + ": " + id.status().message());
    inserted->push_back(*id);
    ++result->cards_added;
  }
  result->person_id = person_id;
  return Status::Ok();
}

}  // namespace

namespace {

// A row checked before any store work: its name, its cards in canonical form without repeats,
// and the field values to write; or its failure.
struct PreparedRow {
  // Empty means that the row passed; otherwise the other members may be only partly filled and
  // must not be used.
  std::string failure;
  // external_key stays empty when the import has no identifying field or the row gives no value
  // for it, and matching by that field is then skipped.
  std::string name, external_key;
  std::vector<std::string> cards;
  std::vector<FieldWrite> writes;
};

// Stops at the first failure, so the order of the checks decides which message the operator sees.
// The result depends on the arguments alone, so a second run of a batch prepares its rows
// identically.
PreparedRow PrepareRow(const PersonImportRow& row, const ImportFieldPlan& plan,
                       const PersonImportOptions& options) {
  PreparedRow out;
  if (!row.encoding_error.empty()) {
    out.failure = row.encoding_error;
    return out;
  }
  out.name = text::TrimSpace(row.display_name);
  if (out.name.empty()) {
    out.failure = "Пустое ФИО";
    return out;
  }
  if (Status st = text::CheckTextBytes("displayName", out.name); !st.ok()) {
    out.failure = st.message();
    return out;
  }
  for (const std::string& raw : row.cards) {
    auto code = NormalizeImportCardCode(raw, options.card_format);
    // The size limit applies to the canonical code, the form that gets stored, and not to the text
    // as typed.
    Status st =
        code.ok() ? text::CheckTextBytes("cards", *code, text::kMaxCardCodeBytes) : code.status();
    if (!st.ok()) {
      out.failure = st.message();
      return out;
    }
    // Compared in canonical form, so "500" and "0x1F4" in one row give one card. A repeat left in
    // the list would be inserted twice, since ImportRowTx looks up all cards before it writes any.
    if (std::find(out.cards.begin(), out.cards.end(), *code) == out.cards.end())
      out.cards.push_back(std::move(*code));
  }
  for (const auto& [column, raw] : row.fields) {
    auto it = plan.defs_by_name.find(Key(column));
    // A column outside the plan fails the row even when its value is empty.
    if (it == plan.defs_by_name.end()) {
      out.failure = "Колонка «" + column + "» не описана в настройках импорта";
      return out;
    }
    const PersonFieldDefinitionDTO& def = it->second;
    if (Status st = text::CheckTextBytes("fields." + column, raw); !st.ok()) {
      out.failure = st.message();
      return out;
    }
    auto canonical = CanonicalPersonFieldValue(raw, def);
    if (!canonical.ok()) {
      out.failure = def.data_type == "enum"
                        ? "Значение «" + text::TrimSpace(raw) +
                              "» не входит в перечисление поля «" + def.name +
                              "» (допустимые: " + EnumOptionsText(def.enum_options) + ")"
                        : canonical.status().message();
      return out;
    }
    // An empty value writes nothing, so a blank cell leaves the stored value of an existing person
    // as it is and does not clear it.
    if (canonical->value.empty()) continue;
    // Compared by id, because external_id_def is a copy and its address differs from that of the
    // map entry.
    if (plan.external_id_def &&
        plan.external_id_def->field_definition_id == def.field_definition_id) {
      out.external_key = canonical->unique_key;
    }
    out.writes.push_back({&def, canonical->value, canonical->unique_key});
  }
  return out;
}

PersonImportRowResult ErrorRow(int64_t index, std::string message) {
  PersonImportRowResult r;
  r.index = index;
  r.status = "error";
  r.message = std::move(message);
  return r;
}

}  // namespace

// Returns one result per input row, in input order, with zero-based indexes. Batches commit
// separately, so a failed batch leaves the others in place. The two output lists are appended to,
// and only with ids from batches that were committed.
std::vector<PersonImportRowResult> ImportPersonRows(
    db::Store& s, const std::vector<PersonImportRow>& rows, const ImportFieldPlan& plan,
    const PersonImportOptions& options, const ImportIdentifierDefaults& defaults, bool may_update,
    std::vector<int64_t>* created_persons, std::vector<int64_t>* inserted_identifiers) {
  std::vector<PersonImportRowResult> out;
  out.reserve(rows.size());
  // A row whose checks refuse it has written nothing, so rows need no savepoint of their own. A
  // store failure after a row's first write undoes its batch, which then runs again with a
  // savepoint around every row, so that only that row fails.
  for (size_t first = 0; first < rows.size(); first += kPersonImportBatchRows) {
    const size_t end = std::min(rows.size(), first + kPersonImportBatchRows);
    std::vector<PersonImportRowResult> batch;
    std::vector<int64_t> inserted;
    bool redo = false;
    auto run = [&](bool savepoints) {
      return s.WithTx([&](db::Tx& tx) -> Status {
        // The body may run twice for one batch, so whatever an undone first run collected has to
        // be dropped.
        batch.clear();
        inserted.clear();
        bool committed_any = false;
        for (size_t i = first; i < end; ++i) {
          const int64_t index = static_cast<int64_t>(i);
          PreparedRow prepared = PrepareRow(rows[i], plan, options);
          if (!prepared.failure.empty()) {
            batch.push_back(ErrorRow(index, std::move(prepared.failure)));
            continue;
          }
          if (savepoints) ACS_RETURN_IF_ERROR(tx.Exec("SAVEPOINT import_row;"));
          PersonImportRowResult result;
          result.index = index;
          const size_t inserted_before = inserted.size();
          bool wrote = false;
          // Rows of a batch share the transaction and see each other's writes: when two rows carry
          // the same identifying value, the first creates the person and the second matches that
          // person as an update.
          Status row =
              ImportRowTx(tx, prepared.name, prepared.cards, prepared.writes, prepared.external_key,
                          plan, options, defaults, may_update, &result, &inserted, &wrote);
          // Returning the error makes the transaction undo the whole batch, including rows that
          // had succeeded. The flag tells the code after it to try again, this time with
          // savepoints.
          if (!row.ok() && wrote && !savepoints) {
            redo = true;
            return row;
          }
          if (!row.ok()) {
            // ROLLBACK TO undoes the row's writes but leaves the savepoint open, so the RELEASE
            // below is needed after a failed row as well as after a good one.
            if (savepoints) ACS_RETURN_IF_ERROR(tx.Exec("ROLLBACK TO import_row;"));
            // Ids collected by the failed row belong to undone inserts and must not reach the
            // caller.
            inserted.resize(inserted_before);
            batch.push_back(ErrorRow(index, row.message()));
          } else {
            // Set only by a row that succeeded: a batch made up entirely of refused rows leaves
            // the permission version where it was.
            committed_any = true;
            batch.push_back(std::move(result));
          }
          if (savepoints) ACS_RETURN_IF_ERROR(tx.Exec("RELEASE import_row;"));
        }
        // The rows reach the field services with the permission version their commit moves.
        return committed_any ? BumpPermVersionTx(tx) : Status::Ok();
      });
    };
    Status st = run(false);
    // Only a row that failed after beginning to write triggers the second run. Any other failure
    // of the transaction goes straight to the error branch.
    if (redo) st = run(true);
    if (!st.ok()) {
      // Nothing of the batch was stored: every row of it failed with the store's message.
      for (size_t i = first; i < end; ++i)
        out.push_back(ErrorRow(static_cast<int64_t>(i), st.message()));
      continue;
    }
    for (PersonImportRowResult& r : batch) {
      // The status and id are read before the result is moved into the output, and only after the
      // batch has been stored, so ids from an undone run are not reported.
      if (r.status == "created") created_persons->push_back(r.person_id);
      out.push_back(std::move(r));
    }
    inserted_identifiers->insert(inserted_identifiers->end(), inserted.begin(), inserted.end());
  }
  return out;
}

}  // namespace acs::permapi
