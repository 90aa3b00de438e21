// Custom person fields: the canonical value of each type, definition rules and the update that
// keeps stored values consistent, field templates with their required-field check, and the two
// HTTP resources with their journal records.
#include "svc_back/internal/permapi/person_fields.h"

#include <gtest/gtest.h>

#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

// Checks the person field code at two levels: the first test hands hand-built definitions straight
// to CanonicalPersonFieldValue, and the others send requests to the HTTP routes through the
// fixture. There, definitions and templates are created by request, while persons and most of the
// values a test starts from go in by direct SQL, so a test can plant states of its own. Results
// are read back from the reply, from the tables and from the journal. Steps inside a test build on
// each other: ids, stored values and journal counts carry over from one block to the next, so
// moving or dropping a step changes what later expectations mean.
PersonFieldDefinitionDTO Def(const std::string& type, bool unique = false,
                             std::vector<std::string> options = {}) {
  PersonFieldDefinitionDTO d;
  // The name matters although no row is stored: the expected error texts quote it, as in: field
  // "Поле" must be an integer.
  d.name = "Поле";
  d.data_type = type;
  d.unique = unique;
  d.enum_options = std::move(options);
  return d;
}

// Table-driven: each row gives a definition and a raw text, and expects either a value with its
// key or an error message.
TEST(PersonFieldValueTest, CanonicalValuesAndKeys) {
  struct Case {
    PersonFieldDefinitionDTO def;
    std::string raw;
    std::string value;  // the canonical value, or the error message when `error`
    std::string key;
    bool error = false;
  };
  const Case cases[] = {
      {Def("integer"), "+007", "7", ""},
      {Def("integer"), "-0", "0", ""},
      {Def("integer", true), " 07 ", "7", "7"},
      {Def("integer"), "1.5", "field \"Поле\" must be an integer", "", true},
      {Def("integer"), "9223372036854775808", "field \"Поле\" must be an integer", "", true},
      {Def("integer"), "1 000", "field \"Поле\" must be an integer", "", true},
      {Def("boolean"), "TRUE", "true", ""},
      {Def("boolean"), "0", "false", ""},
      {Def("boolean", true), "1", "true", "true"},
      {Def("boolean"), "yes", "field \"Поле\" must be true or false", "", true},
      {Def("enum", false, {"Red", "Blue"}), "  red ", "Red", ""},
      {Def("enum", true, {"Red", "Blue"}), "BLUE", "Blue", "Blue"},
      {Def("enum", false, {"Red"}), "green", "field \"Поле\" contains an unknown enum option", "",
       true},
      {Def("string"), "  Иванов\u00a0", "Иванов", ""},
      {Def("string", true), "ИВАНОВ", "ИВАНОВ", "иванов"},
      {Def("string", true), "Иванов", "Иванов", "иванов"},
      {Def("string"), " \t\u3000", "", ""},
      {Def("integer", true), "   ", "", ""},
      {Def("enum", true, {"Red"}), "", "", ""},
      {Def("date"), "x", "field \"Поле\" has unsupported data type", "", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; without it a failure would point at the same loop line
    // for any row.
    SCOPED_TRACE(c.def.data_type + " " + c.raw);
    auto got = CanonicalPersonFieldValue(c.raw, c.def);
    // In an error row the value member holds the message, and the loop moves on because a failed
    // result has no value or key to compare.
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.value);
      continue;
    }
    // The result is dereferenced below, so a failure has to end the test here instead of reading a
    // value that is not there.
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->unique_key, c.key);
  }
}

// Helpers shared by the route tests. CreateDef goes through the API and so passes validation and
// leaves a journal record; AddPerson and StoreValue write rows directly and skip both, which is
// why tests take their journal baseline after the setup.
class PersonFieldsApiTest : public ApiTest {
 protected:
  // Returns the new id, or 0 after recording a failure. EXPECT is used because the ASSERT macros
  // of GoogleTest need a function that returns void, so the test runs on with 0.
  int64_t CreateDef(const std::string& body) {
    auto r = Call("POST", "/api/v1/person-field-definitions", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json()["fieldDefinitionId"].get<int64_t>() : 0;
  }
  // Without a template the column is stored as NULL. Each person gets the same display name, so
  // tests tell persons apart by id. The template is assigned without the required-field check,
  // which lets a test build a person who lacks a required value.
  int64_t AddPerson(std::optional<int64_t> template_id = std::nullopt) {
    auto id = s_.db->ExecReturningId(
        "INSERT INTO persons (display_name, person_field_template_id) VALUES ('P', ?);",
        {db::OptInt(template_id)});
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? *id : 0;
  }
  // A stored value as the value routes write it: canonical, with its key.
  void StoreValue(int64_t person, int64_t def_id, const std::string& name, const std::string& value,
                  std::optional<std::string> key = std::nullopt) {
    // The text goes in exactly as given, so a test can plant an empty value or " Ivanova " with
    // its outer blanks. A key left out is stored as NULL, even for a field that later becomes
    // unique. A failed ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(s_.db
                    ->Exec("INSERT INTO person_field_values (person_id, field_definition_id, "
                           "field_name, value, unique_key) "
                           "VALUES (?,?,?,?,?);",
                           {person, def_id, name, value, db::OptText(key)})
                    .ok());
  }
  // Reads the first column only and shows SQL NULL as the text "NULL". Callers that need several
  // columns join them with || in the query and wrap nullable ones in ifnull, since joining with
  // NULL would turn the whole row into NULL.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    EXPECT_TRUE(s_.db
                    ->Query(sql, {},
                            [&](const db::Row& r) {
                              out.push_back(r.IsNull(0) ? "NULL" : r.Text(0));
                              return Status::Ok();
                            })
                    .ok());
    return out;
  }
};

TEST_F(PersonFieldsApiTest, DefinitionInputRules) {
  // The rows for id 12 fix the order of checks: a valid body for a missing definition gives 404,
  // but a blank name gives 400, so the body is judged before the definition is looked up. An id
  // that does not parse ("abc", "12/x") is 400, while 0 and a missing id with a trailing slash are
  // 404. Options "a" and "A" count as a repeat because letter case is ignored. Rows with nullptr
  // name no message.
  ExpectRoutes({
      {"POST", "/api/v1/person-field-definitions", R"({"name":"  ","dataType":"string"})", 400,
       "name is required"},
      {"POST", "/api/v1/person-field-definitions", R"({"name":"A","dataType":"date"})", 400,
       "dataType must be string, integer, boolean, or enum"},
      {"POST", "/api/v1/person-field-definitions",
       R"({"name":"A","dataType":"string","category":"home"})", 400,
       "category must be personal, organization, contacts, service, status, or other"},
      {"POST", "/api/v1/person-field-definitions",
       R"({"name":"A","dataType":"enum","enumOptions":["a","A"]})", 400,
       "enum options must be unique"},
      {"POST", "/api/v1/person-field-definitions", R"({"name":"A","dataType":"enum"})", 400,
       "enum field requires at least one option"},
      {"POST", "/api/v1/person-field-definitions",
       R"({"name":"A","dataType":"enum","enumOptions":["a"," "]})", 400,
       "enum options must not be empty"},
      {"POST", "/api/v1/person-field-definitions", R"({"name":"A","dataType":"string","extra":1})",
       400, nullptr},
      {"POST", "/api/v1/person-field-definitions", R"([1])", 400, nullptr},
      {"PUT", "/api/v1/person-field-definitions", R"({})", 405, "method not allowed"},
      {"GET", "/api/v1/person-field-definitions/abc", "", 400, "invalid fieldDefinitionId"},
      {"GET", "/api/v1/person-field-definitions/12/x", "", 400, "invalid fieldDefinitionId"},
      {"GET", "/api/v1/person-field-definitions/12/", "", 404, "not found"},
      {"GET", "/api/v1/person-field-definitions/0", "", 404, "not found"},
      {"POST", "/api/v1/person-field-definitions/12", R"({})", 405, "method not allowed"},
      {"PUT", "/api/v1/person-field-definitions/12", R"({"name":"A","dataType":"string"})", 404,
       "not found"},
      {"PUT", "/api/v1/person-field-definitions/12", R"({"name":"","dataType":"string"})", 400,
       "name is required"},
      {"DELETE", "/api/v1/person-field-definitions/12", "", 404, "not found"},
  });
  // None of the refused requests above may leave a journal record; the count of three creations
  // further down also relies on this.
  EXPECT_TRUE(journal_.Events().empty());

  // Type and category normalised; options kept stripped, in order and case; dropped for a string.
  auto r = Call("POST", "/api/v1/person-field-definitions/",
                R"({"name":" Отдел ","dataType":" Integer ","category":"","required":true})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["name"], "Отдел");
  EXPECT_EQ(r.json()["dataType"], "integer");
  // An empty category is replaced by "other" rather than refused, unlike the unknown category
  // "home" above.
  EXPECT_EQ(r.json()["category"], "other");
  EXPECT_EQ(r.json()["required"], true);
  r = Call(
      "POST", "/api/v1/person-field-definitions",
      R"({"name":"Цвет","dataType":"enum","category":"Status","enumOptions":[" Red ","blue"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json()["category"], "status");
  // Stripping turns " Red " into "Red" but does not touch its case: the spelling given here is the
  // one that values are later rewritten to.
  EXPECT_EQ(r.json()["enumOptions"], Json::array({"Red", "blue"}));
  r = Call("POST", "/api/v1/person-field-definitions",
           R"({"name":"Имя","dataType":"string","enumOptions":["x"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  // For a string the given option "x" is dropped before storage, not just hidden from the reply:
  // the reply has no enumOptions member and the column holds an empty list.
  EXPECT_FALSE(r.json().contains("enumOptions"));
  EXPECT_EQ(Column("SELECT enum_options_json FROM person_field_definitions WHERE name='Имя';"),
            std::vector<std::string>{"[]"});

  // Listed by name, case-insensitively; each creation journaled once.
  auto list = Call("GET", "/api/v1/person-field-definitions").json();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"person_field.created", "person_field.created",
                                                    "person_field.created"}));
  EXPECT_EQ(journal_.Events()[0].summary, "Создано поле персонала: Отдел");
  bool field_ref = false;
  // The loop runs over a named copy, so it does not depend on how long the result of Events()
  // lives.
  const std::vector<journalapi::Ref> refs = journal_.Events()[0].refs;
  for (const journalapi::Ref& ref : refs) {
    field_ref = field_ref || (ref.type == "person_field" && ref.label == "Отдел");
  }
  EXPECT_TRUE(field_ref);
  // Custom fields do not move the permission version, so creating definitions must publish
  // nothing.
  EXPECT_TRUE(published_.empty());
}

TEST_F(PersonFieldsApiTest, UpdateKeepsStoredValuesConsistent) {
  // The three fields cover different starting points: the enum has two values in use, the string
  // has two values that differ only in case, and the integer field has none. The string values are
  // planted with NULL keys because the field is not unique yet.
  const int64_t color =
      CreateDef(R"({"name":"Цвет","dataType":"enum","enumOptions":["red","blue"]})");
  const int64_t surname = CreateDef(R"({"name":"Фамилия","dataType":"string"})");
  const int64_t tab = CreateDef(R"({"name":"Табель","dataType":"integer"})");
  const int64_t a = AddPerson(), b = AddPerson();
  StoreValue(a, color, "Цвет", "red");
  StoreValue(b, color, "Цвет", "blue");
  StoreValue(a, surname, "Фамилия", "Иванов");
  StoreValue(b, surname, "Фамилия", "ИВАНОВ");
  const std::string item = "/api/v1/person-field-definitions/";
  const size_t events = journal_.Events().size();

  // The first three updates are refused and must change nothing. The last one succeeds and turns
  // the field behind tab into a string; the later updates of it send "string" again, so they are
  // not type changes and are not stopped by the value stored in between.
  ExpectRoutes({
      // The type is fixed once values exist.
      {"PUT", item + std::to_string(color), R"({"name":"Цвет","dataType":"string"})", 400,
       "dataType cannot be changed after values are stored"},
      // An option still used cannot go.
      {"PUT", item + std::to_string(color),
       R"({"name":"Цвет","dataType":"enum","enumOptions":["red"]})", 400,
       "enum options do not contain stored value \"blue\""},
      // Two values that differ only in case cannot become unique.
      {"PUT", item + std::to_string(surname),
       R"({"name":"Фамилия","dataType":"string","unique":true})", 400,
       "field values are not unique: two persons hold the same value"},
      // Without values any type change passes.
      {"PUT", item + std::to_string(tab), R"({"name":"Табель","dataType":"string"})", 200, nullptr},
  });
  // Four updates were sent but one succeeded, so the journal grows by one.
  EXPECT_EQ(journal_.Events().size(), events + 1);
  // The refused switch to unique must leave no half-done work: both rows still have NULL keys, not
  // the key of the row that would have been handled first.
  EXPECT_EQ(Column("SELECT unique_key FROM person_field_values WHERE field_definition_id=" +
                   std::to_string(surname) + " ORDER BY value_id;"),
            (std::vector<std::string>{"NULL", "NULL"}));

  // Respelling an option rewrites its values; a rename moves every value to the new name.
  auto r =
      Call("PUT", item + std::to_string(color),
           R"({"name":"Цвет формы","dataType":"enum","enumOptions":["RED","blue"],"unique":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // "red" still matches the option "RED" when case is ignored, so the update is accepted and the
  // stored value takes the new spelling. Turning unique on in the same request also fills keys
  // that were NULL: the two rows end as RED with key RED and blue with key blue.
  EXPECT_EQ(Column("SELECT value || '|' || field_name || '|' || ifnull(unique_key, 'NULL') FROM "
                   "person_field_values "
                   "WHERE field_definition_id=" +
                   std::to_string(color) + " ORDER BY value_id;"),
            (std::vector<std::string>{"RED|Цвет формы|RED", "blue|Цвет формы|blue"}));
  EXPECT_EQ(journal_.Events().back().type_code, "person_field.updated");
  EXPECT_EQ(journal_.Events().back().summary, "Изменено поле персонала: Цвет формы");
  // The journal image taken before the change has to hold the old name, although the summary
  // already shows the new one.
  ASSERT_TRUE(journal_.Events().back().changes_before.has_value());
  EXPECT_EQ((*journal_.Events().back().changes_before)["name"], "Цвет");

  // A field in a person's template cannot become required while that person has no value; a
  // person whose template lacks the field does not count.
  auto t = Call("POST", "/api/v1/person-field-templates",
                R"({"name":"Штат","fieldDefinitionIds":[)" + std::to_string(tab) + "]}");
  ASSERT_EQ(t.status, 201) << t.body;
  const int64_t tpl = t.json()["templateId"].get<int64_t>();
  // This person is the one the required check must count. The person added next has no template,
  // and neither do the two from the start, so four persons exist but the message below reports 1.
  const int64_t c = AddPerson(tpl);
  AddPerson();
  // An empty stored value is planted on purpose: a row that exists but holds no text counts as
  // having no value.
  StoreValue(c, tab, "Табель", "");
  r = Call("PUT", item + std::to_string(tab),
           R"({"name":"Табель","dataType":"string","required":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"], "field cannot become required: 1 persons have no value");
  // Giving the row a text is the single difference between the refused request above and the
  // accepted one below, which ties the refusal to the missing value.
  ASSERT_TRUE(
      s_.db->Exec("UPDATE person_field_values SET value='15' WHERE person_id=?;", {c}).ok());
  EXPECT_EQ(Call("PUT", item + std::to_string(tab),
                 R"({"name":"Табель","dataType":"string","required":true})")
                .status,
            200);

  // A deleted definition leaves its values under their name, without a definition.
  EXPECT_EQ(Call("DELETE", item + std::to_string(surname)).status, 200);
  EXPECT_EQ(Call("DELETE", item + std::to_string(surname)).status, 404);
  // The rows are found by their text because their definition id is NULL once the definition is
  // deleted. They keep the field name, so the old values can still be shown under it.
  EXPECT_EQ(Column("SELECT ifnull(field_definition_id, 'NULL') || '|' || field_name FROM "
                   "person_field_values "
                   "WHERE value IN ('Иванов', 'ИВАНОВ') ORDER BY value_id;"),
            (std::vector<std::string>{"NULL|Фамилия", "NULL|Фамилия"}));
  EXPECT_EQ(journal_.Events().back().type_code, "person_field.deleted");
}

TEST_F(PersonFieldsApiTest, Templates) {
  // The digits in the variable names echo the field names and are not the ids. The first field is
  // required, the second has options and the third is unique, so each extra member of a template
  // item shows up once.
  const int64_t d7 = CreateDef(R"({"name":"Семь","dataType":"string","required":true})");
  const int64_t d3 = CreateDef(R"({"name":"Три","dataType":"enum","enumOptions":["x"]})");
  const int64_t d9 = CreateDef(R"({"name":"Девять","dataType":"boolean","unique":true})");
  // Writes ids as a JSON array: two ids 4 and 5 become "[4,5]", and an empty list becomes "[]".
  auto ids = [](std::vector<int64_t> v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  const std::string coll = "/api/v1/person-field-templates";
  // Kept in a named string because the table row takes its c_str() pointer, which must stay valid
  // while the rows are run.
  const std::string repeated = R"({"name":"T","fieldDefinitionIds":)" + ids({d3, d3}) + "}";
  // Ids 0 and -4 are refused as invalid, while 999 is well formed and fails as a definition that
  // is not found. For the template id, a valid body sent to 0 is 404 but a blank name is 400, so
  // the body is checked first here too.
  ExpectRoutes({
      {"POST", coll, R"({"name":" ","description":""})", 400, "name is required"},
      {"POST", coll, R"({"name":"T","fieldDefinitionIds":[0]})", 400, "invalid fieldDefinitionId"},
      {"POST", coll, R"({"name":"T","fieldDefinitionIds":[-4]})", 400, "invalid fieldDefinitionId"},
      {"POST", coll, repeated.c_str(), 400, "field definitions must not repeat"},
      {"POST", coll, R"({"name":"T","fieldDefinitionIds":[999]})", 400,
       "field definition 999 not found"},
      {"POST", coll, R"({"name":"T","fieldDefinitionIds":"1"})", 400, nullptr},
      {"GET", coll + "/abc", "", 400, "invalid templateId"},
      {"PUT", coll + "/0", R"({"name":"T"})", 404, "not found"},
      {"PUT", coll + "/0", R"({"name":""})", 400, "name is required"},
      {"PUT", coll + "/55", R"({"name":"T"})", 404, "not found"},
      {"DELETE", coll + "/55", "", 404, "not found"},
      {"PATCH", coll + "/55", "", 405, "method not allowed"},
  });
  // The refused creations must leave no template row behind, not even one without fields.
  EXPECT_TRUE(Column("SELECT template_id FROM person_field_templates;").empty());

  // Fields in the order given, positions from 0; an empty template shows an empty list.
  auto r =
      Call("POST", coll,
           R"({"name":"Штат","description":"  ","fieldDefinitionIds":)" + ids({d7, d3, d9}) + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t tpl = r.json()["templateId"].get<int64_t>();
  EXPECT_EQ(r.json()["description"], "");
  ASSERT_EQ(r.json()["fields"].size(), 3u);
  // Positions are numbered from 0 in the order of the request: three ids get 0, 1 and 2.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.json()["fields"][i]["fieldDefinitionId"], (std::vector<int64_t>{d7, d3, d9})[i]);
    EXPECT_EQ(r.json()["fields"][i]["position"], static_cast<int64_t>(i));
  }
  EXPECT_EQ(r.json()["fields"][0]["required"], true);
  // A flag that is false is left out of the item instead of being written as false, so a client
  // has to read a missing member as false.
  EXPECT_FALSE(r.json()["fields"][1].contains("required"));
  EXPECT_EQ(r.json()["fields"][1]["enumOptions"], Json::array({"x"}));
  EXPECT_EQ(r.json()["fields"][2]["unique"], true);
  auto empty = Call("POST", coll, R"({"name":"Пусто"})");
  ASSERT_EQ(empty.status, 201);
  EXPECT_EQ(empty.json()["fields"], Json::array());

  // The creation's journal record: the template without its fields, membership as a link set.
  const journalapi::EventInput created = journal_.Events()[journal_.Events().size() - 2];
  // The record looked at is the second from the end, because creating the empty template added one
  // after it.
  EXPECT_EQ(created.type_code, "person_field_template.created");
  EXPECT_EQ(created.summary, "Создан шаблон полей персоны: Штат");
  ASSERT_TRUE(created.changes_after.has_value());
  // The image has null for the fields so that membership is recorded in one place, the link set
  // checked next.
  EXPECT_TRUE((*created.changes_after)["fields"].is_null());
  ASSERT_EQ(created.link_sets.size(), 1u);
  EXPECT_EQ(created.link_sets[0].relation, "fields");
  // The link set keeps the order of the template, so index 1 is the second field given, and its
  // label is the name of that field.
  ASSERT_EQ(created.link_sets[0].after.size(), 3u);
  EXPECT_EQ(created.link_sets[0].after[1].label, "Три");

  // A required field joins a template only when every assigned person has a value for it.
  const int64_t person = AddPerson(tpl);
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO person_field_values (person_id, field_definition_id, "
                         "field_name, value) VALUES (?,?,?,?);",
                         {person, d3, "Три", "x"})
                  .ok());
  // The person has a value for d3 but none for the required d7. That field was already in the
  // template, yet the update is refused: the check covers the whole new list, not just the fields
  // it adds.
  r = Call("PUT", coll + "/" + std::to_string(tpl),
           R"({"name":"Штат","fieldDefinitionIds":)" + ids({d3, d7}) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["error"],
            "template cannot require field \"Семь\": 1 assigned persons have no value");
  // Three fields are still there, so the refused update neither removed the old selection nor
  // stored part of the new one.
  EXPECT_EQ(Call("GET", coll + "/" + std::to_string(tpl)).json()["fields"].size(), 3u);
  // The same field in a template nobody has is accepted.
  EXPECT_EQ(Call("PUT", coll + "/" + std::to_string(empty.json()["templateId"].get<int64_t>()),
                 R"({"name":"Пусто","fieldDefinitionIds":)" + ids({d7}) + "}")
                .status,
            200);

  // Removing a field keeps the persons' values of it.
  r = Call("PUT", coll + "/" + std::to_string(tpl),
           R"({"name":"Штат 2","fieldDefinitionIds":)" + ids({d9}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["fields"].size(), 1u);
  // The field of this value has left the template, but the row stays. Leaving d7 out of the new
  // list is also what lets this update pass, since the person still has no value for it.
  EXPECT_EQ(Column("SELECT value FROM person_field_values WHERE person_id=" +
                   std::to_string(person) + ";"),
            std::vector<std::string>{"x"});
  const journalapi::EventInput updated = journal_.Events().back();
  EXPECT_EQ(updated.type_code, "person_field_template.updated");
  // The link set holds both sides of the change. Three fields before and one after also show that
  // the refused update in between left no trace.
  EXPECT_EQ(updated.link_sets[0].before.size(), 3u);
  EXPECT_EQ(updated.link_sets[0].after.size(), 1u);

  // Listed by name; delete once.
  auto list = Call("GET", coll + "/").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Пусто");
  // The person added above still has this template, and that does not stop its deletion; deleting
  // it again gives 404.
  EXPECT_EQ(Call("DELETE", coll + "/" + std::to_string(tpl)).status, 200);
  EXPECT_EQ(Call("DELETE", coll + "/" + std::to_string(tpl)).status, 404);
  EXPECT_EQ(journal_.Events().back().type_code, "person_field_template.deleted");
  EXPECT_TRUE(published_.empty());
}

TEST_F(PersonFieldsApiTest, PersonValues) {
  // The fields are chosen for the checks below: a is required, b is a plain integer, c is unique
  // and d is a required enum.
  const int64_t a = CreateDef(R"({"name":"Фамилия","dataType":"string","required":true})");
  const int64_t b = CreateDef(R"({"name":"Табель","dataType":"integer"})");
  const int64_t c = CreateDef(R"({"name":"Логин","dataType":"string","unique":true})");
  const int64_t d = CreateDef(
      R"({"name":"Смена","dataType":"enum","enumOptions":["День","Ночь"],"required":true})");
  auto make_template = [&](const std::string& name, const std::vector<int64_t>& ids) {
    std::string list;
    for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
    auto r = Call("POST", "/api/v1/person-field-templates",
                  R"({"name":")" + name + R"(","fieldDefinitionIds":[)" + list + "]}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["templateId"].get<int64_t>();
  };
  // The two templates share b but have different required fields, a in the first and d in the
  // second, so a switch has to apply the rules of the new template.
  const int64_t t1 = make_template("Первый", {a, b, c});
  const int64_t t2 = make_template("Второй", {b, d});
  const int64_t p1 = AddPerson(), p2 = AddPerson();
  const std::string path = "/api/v1/persons/" + std::to_string(p1) + "/custom-fields";
  auto put = [&](const std::string& body) { return Call("PUT", path, body); };
  // Puts the value into the JSON without escaping, so values passed here must not contain quotes
  // or backslashes.
  auto v = [](int64_t id, const std::string& value) {
    return R"({"fieldDefinitionId":)" + std::to_string(id) + R"(,"value":")" + value + R"("})";
  };
  const size_t events = journal_.Events().size();

  // Compares the raw body, which also fixes what is left out: without a template there is no
  // templateId or template member, while values is still an empty list.
  EXPECT_EQ(Call("GET", path + "/").body, R"({"personId":)" + std::to_string(p1) +
                                              R"(,"values":[]})"
                                              "\n");
  const std::string outside =
      R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(d, "День") + "]}";
  const std::string twice = R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" +
                            v(b, "1") + "," + v(b, "2") + "]}";
  const std::string null_with_values = R"({"templateId":null,"values":[)" + v(b, "1") + "]}";
  // These faults concern the request as a whole and end it with one message, unlike the per-field
  // issues tested next. Unlike the definition and template routes, where 0 is 404, a person id of
  // 0 is refused as invalid.
  ExpectRoutes({
      {"PUT", path, R"({"values":[]})", 400, "templateId is required"},
      {"PUT", path, null_with_values.c_str(), 400, "values require a template"},
      {"PUT", path, R"({"templateId":999})", 400, "person field template not found"},
      {"PUT", path, outside.c_str(), 400,
       ("field definition " + std::to_string(d) + " is not in the selected template").c_str()},
      {"PUT", path, twice.c_str(), 400,
       ("field definition " + std::to_string(b) + " is repeated").c_str()},
      {"PUT", path, R"({"templateId":"1"})", 400, nullptr},
      {"PUT", path, R"({"templateId":null,"extra":1})", 400, nullptr},
      {"POST", path, R"({})", 405, "method not allowed"},
      {"POST", path + "/out-of-template", "", 405, "method not allowed"},
      {"GET", "/api/v1/persons/999/custom-fields", "", 404, "not found"},
      {"PUT", "/api/v1/persons/999/custom-fields", R"({"templateId":null})", 404, "not found"},
      {"DELETE", "/api/v1/persons/999/custom-fields/out-of-template", "", 404, "not found"},
      {"GET", "/api/v1/persons/0/custom-fields", "", 400, "invalid personId"},
      {"GET", "/api/v1/persons/x/custom-fields", "", 400, "invalid personId"},
  });

  // Every issue of every field together, in template order; nothing written.
  auto r = put(R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(b, "12a") + "," +
               v(a, "  ") + "]}");
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["code"], "person_field_validation");
  EXPECT_EQ(r.json()["error"], "person field validation failed");
  // The request names b first, but the issues follow the template, so a comes first. Blanks become
  // an empty value, which for a required field is reported as "required", not "invalid_value".
  ASSERT_EQ(r.json()["fieldErrors"].size(), 2u);
  EXPECT_EQ(r.json()["fieldErrors"][0]["fieldDefinitionId"], a);
  EXPECT_EQ(r.json()["fieldErrors"][0]["code"], "required");
  EXPECT_EQ(r.json()["fieldErrors"][0]["message"], "Поле «Фамилия» обязательно для заполнения");
  EXPECT_EQ(r.json()["fieldErrors"][1]["code"], "invalid_value");
  EXPECT_EQ(r.json()["fieldErrors"][1]["message"], "field \"Табель\" must be an integer");
  EXPECT_EQ(journal_.Events().size(), events);
  // The template is set in the same transaction as the values, so a refused value also keeps the
  // template from being assigned.
  EXPECT_EQ(Column("SELECT ifnull(person_field_template_id, 'NULL') FROM persons WHERE person_id=" +
                   std::to_string(p1) + ";"),
            std::vector<std::string>{"NULL"});

  // Stored in canonical form, in template order.
  r = put(R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(c, "Smith") + "," +
          v(a, " Иванов ") + "," + v(b, "+07") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["templateId"], t1);
  EXPECT_EQ(r.json()["template"]["name"], "Первый");
  // The values were sent as c, a, b and come back as a, b, c by their position in the template.
  ASSERT_EQ(r.json()["values"].size(), 3u);
  EXPECT_EQ(r.json()["values"][0]["value"], "Иванов");
  EXPECT_EQ(r.json()["values"][0]["position"], 0);
  EXPECT_EQ(r.json()["values"][0]["editable"], true);
  EXPECT_EQ(r.json()["values"][0]["required"], true);
  EXPECT_EQ(r.json()["values"][1]["value"], "7");
  EXPECT_EQ(r.json()["values"][2]["unique"], true);
  ASSERT_EQ(journal_.Events().size(), events + 1);
  EXPECT_EQ(journal_.Events().back().type_code, "person.fields.updated");
  // The journal image is keyed by field name and holds the canonical value, so "+07" appears as
  // "7".
  EXPECT_EQ((*journal_.Events().back().changes_after)["fields"]["Табель"], "7");
  EXPECT_EQ((*journal_.Events().back().changes_after)["templateId"], t1);
  // One label is enough here, as the person had no template before. The later switch between two
  // templates needs a label for each.
  ASSERT_EQ(journal_.Events().back().change_labels.size(), 1u);
  EXPECT_EQ(journal_.Events().back().change_labels[0].label, "Первый");

  // Another person cannot take a unique value in another letter case; the owner may save it again.
  r = Call("PUT", "/api/v1/persons/" + std::to_string(p2) + "/custom-fields",
           R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(a, "Петров") + "," +
               v(c, "SMITH") + "]}");
  ASSERT_EQ(r.status, 400) << r.body;
  // "SMITH" and the stored "Smith" share the key "smith", so just the login is reported; the valid
  // surname in the same request gives no issue.
  ASSERT_EQ(r.json()["fieldErrors"].size(), 1u);
  EXPECT_EQ(r.json()["fieldErrors"][0]["code"], "not_unique");
  EXPECT_EQ(r.json()["fieldErrors"][0]["message"],
            "Значение поля «Логин» уже используется другой персоной");
  // The owner's own row does not count as a duplicate. The request also omits the required surname
  // and still passes, because the value already stored satisfies the rule.
  EXPECT_EQ(put(R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(c, "smith") + "]}")
                .status,
            200);

  // An empty value removes the stored one.
  r = put(R"({"templateId":)" + std::to_string(t1) + R"(,"values":[)" + v(b, "") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Removing b is allowed because it is not required; a and c are left.
  EXPECT_EQ(r.json()["values"].size(), 2u);

  // Switching templates keeps every value; the required field of the new one must be given.
  r = put(R"({"templateId":)" + std::to_string(t2) + R"(,"values":[]})");
  ASSERT_EQ(r.status, 400);
  // Rules are taken from the new template: d is missing and is reported.
  EXPECT_EQ(r.json()["fieldErrors"][0]["fieldDefinitionId"], d);
  r = put(R"({"templateId":)" + std::to_string(t2) + R"(,"values":[)" + v(d, "ночь") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json()["values"].size(), 3u);
  // The text "ночь" matches an option when case is ignored and is stored with the spelling of that
  // option, "Ночь".
  EXPECT_EQ(r.json()["values"][0]["value"], "Ночь");
  // Position comes from the template and not from the place in the answer: b holds position 0 but
  // has no stored value, so the first value shown has position 1.
  EXPECT_EQ(r.json()["values"][0]["position"], 1);
  // The values after it belong to fields of the first template. They are kept and shown, but
  // cannot be edited and have no position.
  EXPECT_EQ(r.json()["values"][1]["editable"], false);
  EXPECT_FALSE(r.json()["values"][1].contains("position"));
  EXPECT_EQ(journal_.Events().back().change_labels.size(), 2u);

  // The clean-up removes the values outside the template, and a value whose definition is gone.
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO person_field_values (person_id, field_definition_id, "
                         "field_name, value) VALUES (?,NULL,'Старое','x');",
                         {p1})
                  .ok());
  r = Call("DELETE", path + "/out-of-template/");
  ASSERT_EQ(r.status, 200) << r.body;
  // Of four values three go: the two fields of the first template that the second lacks, and the
  // row without a definition. The one left belongs to the current template.
  ASSERT_EQ(r.json()["values"].size(), 1u);
  EXPECT_EQ(r.json()["values"][0]["fieldName"], "Смена");
  ASSERT_TRUE(journal_.Events().back().context.has_value());
  // The context tells the clean-up apart from an ordinary change of values in the journal.
  EXPECT_EQ((*journal_.Events().back().context)["operation"], "deleteOutOfTemplate");

  // No template: the values stay, none editable; the clean-up then removes them all.
  r = put(R"({"templateId":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.json().contains("templateId"));
  // Setting the template to null drops the assignment and not the data, so removing the values
  // takes the separate clean-up call below.
  ASSERT_EQ(r.json()["values"].size(), 1u);
  EXPECT_EQ(r.json()["values"][0]["editable"], false);
  r = Call("DELETE", path + "/out-of-template");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["values"], Json::array());
  EXPECT_TRUE(published_.empty());
}

TEST_F(PersonFieldsApiTest, SearchByFieldsAndSearchTemplates) {
  const int64_t surname = CreateDef(R"({"name":"Фамилия","dataType":"string"})");
  const int64_t active = CreateDef(R"({"name":"Активен","dataType":"boolean"})");
  const int64_t tab = CreateDef(R"({"name":"Табель","dataType":"integer"})");
  const int64_t color =
      CreateDef(R"({"name":"Цвет","dataType":"enum","enumOptions":["Red","Blue"]})");
  const int64_t p1 = AddPerson(), p2 = AddPerson(), p3 = AddPerson();
  // The first surname is planted with outer blanks and the second in capitals, to show that the
  // stored side is also stripped and compared without case. The third is a prefix of the others
  // and must not match them.
  StoreValue(p1, surname, "Фамилия", " Ivanova ");
  StoreValue(p1, active, "Активен", "true");
  StoreValue(p1, tab, "Табель", "7");
  StoreValue(p2, surname, "Фамилия", "IVANOVA");
  StoreValue(p2, color, "Цвет", "Red");
  StoreValue(p3, surname, "Фамилия", "Ivan");
  StoreValue(p3, active, "Активен", "true");
  // As the value goes into the JSON unescaped, it must not contain quotes or backslashes.
  auto cond = [](int64_t id, const std::string& value) {
    return R"({"fieldDefinitionId":)" + std::to_string(id) + R"(,"value":")" + value + R"("})";
  };
  auto search = [&](const std::vector<std::string>& conds) {
    std::string list;
    for (const std::string& c : conds) list += (list.empty() ? "" : ",") + c;
    return Call("POST", "/api/v1/person-field-search", R"({"conditions":[)" + list + "]}");
  };
  auto ids = [](std::vector<int64_t> v) { return Json(v); };
  struct Case {
    std::vector<std::string> conditions;
    Json want;
  };
  // Conditions are converted to canonical form before matching, so "1" finds "true" and "007"
  // finds "7". Several conditions must all hold: surname gives p1 and p2, active gives p1 and p3,
  // so together they give p1. Adding the colour, held by p2 alone, leaves nobody. No match is an
  // empty list with status 200, not an error.
  const std::vector<Case> found = {
      {{cond(surname, "ivanova")}, ids({p1, p2})},
      {{cond(surname, "IVANOVA")}, ids({p1, p2})},
      {{cond(surname, "Ivan")}, ids({p3})},
      {{cond(active, "1")}, ids({p1, p3})},
      {{cond(tab, "007")}, ids({p1})},
      {{cond(color, "red")}, ids({p2})},
      {{cond(surname, "ivanova"), cond(active, "true")}, ids({p1})},
      {{cond(surname, "ivanova"), cond(color, "RED"), cond(active, "1")}, ids({})},
      {{cond(tab, "8")}, ids({})},
  };
  for (const Case& c : found) {
    // The trace shows the first condition alone, so rows that start with the same condition look
    // alike in a failure message.
    SCOPED_TRACE(c.conditions[0]);
    auto r = search(c.conditions);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["personIds"], c.want);
  }
  // Four different fields with acceptable values, so the number of conditions is the one rule this
  // request breaks.
  const std::string four = R"({"conditions":[)" + cond(surname, "a") + "," + cond(active, "1") +
                           "," + cond(tab, "1") + "," + cond(color, "Red") + "]}";
  const std::string twice = R"({"conditions":[)" + cond(tab, "1") + "," + cond(tab, "2") + "]}";
  const std::string blank = R"({"conditions":[)" + cond(surname, "  ") + "]}";
  const std::string bad_int = R"({"conditions":[)" + cond(tab, "x") + "]}";
  // An empty list and a missing conditions member are refused with the same message. A blank value
  // is refused here, although it is a normal value when a person's fields are saved: searching for
  // "no value" is not supported.
  ExpectRoutes({
      {"POST", "/api/v1/person-field-search", R"({"conditions":[]})", 400,
       "at least one search condition is required"},
      {"POST", "/api/v1/person-field-search/", R"({})", 400,
       "at least one search condition is required"},
      {"POST", "/api/v1/person-field-search", four.c_str(), 400,
       "at most 3 search conditions are allowed"},
      {"POST", "/api/v1/person-field-search", twice.c_str(), 400,
       ("fieldDefinitionId " + std::to_string(tab) + " is used more than once").c_str()},
      {"POST", "/api/v1/person-field-search",
       R"({"conditions":[{"fieldDefinitionId":0,"value":"a"}]})", 400,
       "fieldDefinitionId is required"},
      {"POST", "/api/v1/person-field-search",
       R"({"conditions":[{"fieldDefinitionId":99,"value":"a"}]})", 400,
       "field definition 99 not found"},
      {"POST", "/api/v1/person-field-search", blank.c_str(), 400,
       "search value for field \"Фамилия\" is required"},
      {"POST", "/api/v1/person-field-search", bad_int.c_str(), 400,
       "field \"Табель\" must be an integer"},
      {"POST", "/api/v1/person-field-search", R"({"conditions":[],"x":1})", 400, nullptr},
      {"GET", "/api/v1/person-field-search", "", 405, "method not allowed"},
      {"POST", "/api/v1/person-field-search/more", R"({})", 404, "not found"},
  });
  // Baseline for the journal counts below, taken after the definitions and searches.
  const size_t events = journal_.Events().size();

  // Templates keep canonical values in their order, listed by name case-insensitively.
  const std::string tcoll = "/api/v1/person-field-search-templates";
  auto save = [&](const std::string& name) {
    auto r = Call("POST", tcoll,
                  R"({"name":")" + name + R"(","conditions":[)" + cond(active, "1") + "," +
                      cond(color, "blue") + "]}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r;
  };
  auto beta = save("beta");
  // The texts sent were "1" and "blue"; the template keeps what a search would compare with,
  // "true" and "Blue".
  EXPECT_EQ(beta.json()["conditions"][0]["value"], "true");
  EXPECT_EQ(beta.json()["conditions"][1]["value"], "Blue");
  save("Alpha");
  save("alpha");
  auto list = Call("GET", tcoll + "/").json();
  // Both "Alpha" and "alpha" were accepted, so names may repeat even apart from case. They sort
  // before "beta" although it was created first.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "alpha");
  EXPECT_EQ(list[2]["name"], "beta");
  const std::string item =
      tcoll + "/" + std::to_string(beta.json()["searchTemplateId"].get<int64_t>());
  auto r = Call("PUT", item, R"({"name":" gamma ","conditions":[)" + cond(tab, "+5") + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], "gamma");
  // An update replaces the whole list: the two earlier conditions are gone and the single new one
  // is stored as "5" for "+5".
  EXPECT_EQ(r.json()["conditions"],
            Json::parse(R"([{"fieldDefinitionId":)" + std::to_string(tab) + R"(,"value":"5"}])"));
  // Three creations and one update make four records.
  EXPECT_EQ(journal_.Events().size(), events + 4);
  EXPECT_EQ(journal_.Events().back().type_code, "person_search_template.updated");
  EXPECT_EQ(journal_.Events().back().summary, "Изменён шаблон поиска персон: gamma");

  // The id is judged before the body here: "-1" with an empty object gives 404, not a complaint
  // about the name. Ids that do not parse are 404 as well, where the definition and field template
  // routes answer 400. When both the name and the conditions are bad, the name is reported.
  ExpectRoutes({
      {"POST", tcoll, R"({"name":" ","conditions":[]})", 400, "search template name is required"},
      {"POST", tcoll, R"({"name":"x","conditions":[]})", 400,
       "at least one search condition is required"},
      {"GET", tcoll + "/0", "", 404, "not found"},
      {"PUT", tcoll + "/-1", R"({})", 404, "not found"},
      {"DELETE", tcoll + "/abc", "", 404, "not found"},
      {"GET", tcoll + "/1/x", "", 404, "not found"},
      {"PUT", tcoll + "/999", (R"({"name":"x","conditions":[)" + cond(tab, "1") + "]}").c_str(),
       404, "not found"},
      {"DELETE", tcoll + "/999", "", 404, "not found"},
      {"PATCH", item.c_str(), "", 405, "method not allowed"},
      {"PUT", tcoll, R"({})", 405, "method not allowed"},
  });
  // The count is still four, so none of the refused requests was journaled.
  EXPECT_EQ(journal_.Events().size(), events + 4);
  EXPECT_EQ(Call("DELETE", item).status, 200);
  EXPECT_EQ(Call("GET", item).status, 404);
  EXPECT_EQ(journal_.Events().back().type_code, "person_search_template.deleted");
  // Counts conditions whose template no longer exists; 0 means the deletion removed them along
  // with their template.
  EXPECT_EQ(
      Column(
          "SELECT COUNT(*) FROM person_field_search_template_items WHERE search_template_id NOT IN "
          "(SELECT search_template_id FROM person_field_search_templates);"),
      std::vector<std::string>{"0"});
}

TEST_F(PersonFieldsApiTest, ImportTemplates) {
  const std::string coll = "/api/v1/person-import-templates";
  // Settings that are given must be an object: null, a list and a text that itself contains "{}"
  // are all refused. Leaving the member out is different and is accepted below.
  ExpectRoutes({
      {"GET", coll, "", 200, nullptr},
      {"POST", coll, R"({"name":"  "})", 400, "template name is required"},
      {"POST", coll, R"({"name":"x","settings":[1]})", 400, "settings must be a JSON object"},
      {"POST", coll, R"({"name":"x","settings":"{}"})", 400, "settings must be a JSON object"},
      {"POST", coll, R"({"name":"x","settings":null})", 400, "settings must be a JSON object"},
      {"POST", coll, R"({"name":"x","other":1})", 400, nullptr},
      {"GET", coll + "/abc", "", 400, "invalid templateId"},
      {"GET", coll + "/1/x", "", 400, "invalid templateId"},
      {"GET", coll + "/0", "", 404, "not found"},
      {"PUT", coll + "/0", R"({"name":"x"})", 404, "not found"},
      {"DELETE", coll + "/7", "", 404, "not found"},
      {"PATCH", coll, "", 405, "method not allowed"},
  });
  // The exact body shows that an empty collection is an empty list followed by a newline, and that
  // the refused requests stored nothing.
  EXPECT_EQ(Call("GET", coll).body, "[]\n");
  EXPECT_TRUE(journal_.Events().empty());

  auto beta = Call("POST", coll, R"({"name":" beta "})");
  ASSERT_EQ(beta.status, 201) << beta.body;
  EXPECT_EQ(beta.json()["name"], "beta");
  // Missing settings become an empty object, so a reader gets an object in this case too.
  EXPECT_EQ(beta.json()["settings"], Json::object());
  // Mixes nested lists and objects, null, a decimal number and Cyrillic text, to show that the
  // settings come back equal without being interpreted. The comparison is between parsed values,
  // so it does not depend on spacing or member order.
  const Json nested = Json::parse(
      R"({"columns":[{"name":"ФИО","to":"displayName"},{"skip":true}],"delimiter":";","n":{"a":[1,2.5,null]}})");
  auto alpha = Call("POST", coll, R"({"name":"Alpha","settings":)" + nested.dump() + "}");
  ASSERT_EQ(alpha.status, 201) << alpha.body;
  EXPECT_EQ(alpha.json()["settings"], nested);
  auto list = Call("GET", coll + "/").json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[0]["settings"], nested);

  const std::string item = coll + "/" + std::to_string(beta.json()["templateId"].get<int64_t>());
  auto r = Call("PUT", item, R"({"name":"gamma","settings":{"x":1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A replacement keeps the creation time, so it must update the existing row and not delete and
  // insert it.
  EXPECT_EQ(r.json()["createdAt"], beta.json()["createdAt"]);
  EXPECT_EQ(journal_.Events().back().type_code, "person_import_template.updated");
  // The journal keeps the settings as JSON text, unlike the route, which answers them as an
  // object; hence the comparison with the string "{}".
  EXPECT_EQ((*journal_.Events().back().changes_before)["settings"], "{}");
  EXPECT_EQ((*journal_.Events().back().changes_after)["settings"], "{\"x\":1}");
  EXPECT_EQ(Call("DELETE", item).status, 200);
  EXPECT_EQ(Call("GET", item).status, 404);
  // The full history in order: the refused requests and the reads in between added nothing.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{
                              "person_import_template.created", "person_import_template.created",
                              "person_import_template.updated", "person_import_template.deleted"}));
}

}  // namespace
}  // namespace acs::permapi
