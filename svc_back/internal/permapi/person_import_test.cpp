// The bulk person import: card codes, the request's refusals and rank gates, the field plan,
// the rows (create, update by external id and by card, failures that leave nothing behind, enum
// extension), and what a committed import announces, journals and does to the permission version.
#include "svc_back/internal/permapi/person_import.h"

#include <gtest/gtest.h>

#include "svc_back/internal/permapi/test_fixture.h"

namespace acs::permapi {
namespace {

TEST(ImportCardCodeTest, CanonicalFormsAndRefusals) {
  struct Case {
    const char* raw;
    const char* format;
    const char* want;  // the code, or the error
    bool error = false;
  };
  const Case cases[] = {
      {"12345678", "", "00bc614e"},
      {"12345678", "auto", "00bc614e"},
      {"12345678", "dec", "00bc614e"},
      {"12345678", "hex", "12345678"},
      {"4294967295", "", "ffffffff"},
      {"18446744073709551615", "", "ffffffffffffffff"},
      {"0x1A2B", "", "00001a2b"},
      {"  0X00ab \t", "", "000000ab"},
      {"ABCDEF012", "", "0abcdef012"},
      {"000000000000FF", "hex", "000000ff"},
      {"0", "", "00000000"},
      {"18446744073709551616", "", "код карты \"18446744073709551616\" слишком длинный", true},
      {"0x", "hex", "пустой код карты", true},
      {"   ", "", "пустой код карты", true},
      {"12 34", "", "код карты \"12 34\" содержит недопустимые символы", true},
      {"0xfg", "", "код карты \"0xfg\" содержит недопустимые символы", true},
      {"0x10", "dec", "код карты \"0x10\" не является десятичным числом", true},
      {"10", "HEX", "неизвестный формат кодов карт \"HEX\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " / " + c.format);
    auto got = NormalizeImportCardCode(c.raw, c.format);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.status().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
      // What the hand-entry route stores for the same code.
      EXPECT_EQ(NormalizeIdentifierCode("card", *got), *got);
    }
  }
}

class PersonImportTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Ranks per area; unknown caller when `known_` is false.
    server_->SetPrincipalRanksResolver([this](const http::Request&) {
      PrincipalRanks pr;
      if (!known_) return pr;
      pr.known = true;
      pr.rank = [this](std::string_view area) {
        auto it = ranks_.find(std::string(area));
        return it == ranks_.end() ? 4 : it->second;
      };
      return pr;
    });
    auto tpl = Call("POST", "/api/v1/person-field-templates", R"({"name":"Staff"})");
    ASSERT_EQ(tpl.status, 201) << tpl.body;
    template_ = tpl.json()["templateId"].get<int64_t>();
    journal_.Clear();
  }
  Reply Import(const Json& body) {
    return Call("POST", "/api/v1/persons/import", json::Write(body));
  }
  // The options of an import keyed by the unique column "tab".
  Json Options(Json extra = Json::object()) {
    Json o = {
        {"personFieldTemplateId", template_},
        {"externalIdField", "Tab"},
        {"fieldDefinitions",
         Json::array({Json{{"name", "Tab"}},
                      Json{{"name", "Dept"}, {"dataType", "enum"}, {"enumOptions", {"IT", "HR"}}},
                      Json{{"name", "Floor"}, {"dataType", "integer"}}})}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  static Json Row(const std::string& name, Json cards, Json fields) {
    Json r = {{"displayName", name}};
    if (!cards.empty()) r["cards"] = std::move(cards);
    if (!fields.empty()) r["fields"] = std::move(fields);
    return r;
  }
  int64_t Count(const std::string& sql) {
    auto row = s_.db->QueryRow(sql);
    EXPECT_TRUE(row.ok() && *row);
    return row.ok() && *row ? (*row)->Int(0) : -1;
  }
  std::vector<std::string> Statuses(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& r : reply["rows"])
      out.push_back(r["status"].get<std::string>() +
                    (r.contains("message") ? ": " + r["message"].get<std::string>() : ""));
    return out;
  }

  struct Case {
    const char* method;
    std::string target, body;
    int status;
    const char* error;
  };
  void Expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
      auto r = Call(c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.error != nullptr) {
        EXPECT_EQ(r.json()["error"], c.error);
      }
    }
  }

  bool known_ = true;
  std::map<std::string, int> ranks_;
  int64_t template_ = 0;
};

TEST_F(PersonImportTest, RequestRefusalsComeBeforeAnyRow) {
  const std::string template_path = std::to_string(template_);
  const std::vector<Case> cases = {
      {"GET", "/api/v1/persons/import", "", 405, "method not allowed"},
      {"POST", "/api/v1/persons/import/", R"({"rows":[]})", 400, "нет строк для импорта"},
      {"POST", "/api/v1/persons/import", R"({"rows":[{"displayName":"A","fields":{"Tab":7}}]})",
       400, nullptr},
      {"POST", "/api/v1/persons/import", R"({"rows":[{"displayName":"A","cards":[12]}]})", 400,
       nullptr},
      {"POST", "/api/v1/persons/import", R"({"rows":[{"displayName":"A","extra":1}]})", 400,
       nullptr},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A"}],"options":{"bogus":true}})", 400, nullptr},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A"}],"options":{"identifierTemplateId":-1}})", 400,
       "некорректный идентификатор шаблона"},
      {"POST", "/api/v1/persons/import", R"({"rows":[{"displayName":"A","fields":{"x":"1"}}]})",
       400,
       "укажите шаблон персоны (personFieldTemplateId): импорт создаёт дополнительные поля в "
       "шаблоне"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A","fields":{"x":"1"}}],"options":{"personFieldTemplateId":999}})",
       400, "шаблон персоны 999 не найден"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A","fields":{"C":"x"}}],"options":{"personFieldTemplateId":)" +
           template_path + R"(,"fieldDefinitions":[{"name":"C","dataType":"enum"}]}})",
       400, "поле-перечисление «C» создаётся без списка значений"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A"}],"options":{"personFieldTemplateId":)" + template_path +
           R"(,"externalIdField":"Nope","fieldDefinitions":[{"name":" "}]}})",
       400, "пустое имя дополнительного поля"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A"}],"options":{"personFieldTemplateId":)" + template_path +
           R"(,"externalIdField":"Nope","fieldDefinitions":[{"name":"D"}]}})",
       400, "поле идентификации «Nope» отсутствует в описании колонок импорта"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A","fields":{"E":"x"}}],"options":{"personFieldTemplateId":)" +
           template_path + R"(,"fieldDefinitions":[{"name":"E","dataType":"date"}]}})",
       400, "создание поля «E»: dataType must be string, integer, boolean, or enum"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A","cards":["1"]}],"options":{"identifierTemplateId":77}})", 400,
       "шаблон идентификатора 77 не найден"},
  };
  Expect(cases);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 0);
  // Definitions a failing plan created before its failure stay, as the plan made them, journaled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_field_definitions WHERE name='D';"), 1);
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"person_field.created"});
  // A string field "D" now exists: a column asking for another type is refused, one without a
  // type or with blanks as its type uses it; it cannot be the identification column.
  Expect({
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A","fields":{"d":"1"}}],"options":{"personFieldTemplateId":)" +
           template_path + R"(,"fieldDefinitions":[{"name":"d","dataType":" Integer "}]}})",
       400, "поле «D» уже существует с типом string, а импорт ожидает integer"},
      {"POST", "/api/v1/persons/import",
       R"({"rows":[{"displayName":"A"}],"options":{"personFieldTemplateId":)" + template_path +
           R"(,"externalIdField":"D","fieldDefinitions":[{"name":"d","dataType":"  "}]}})",
       400, "поле «D» не уникально и не может идентифицировать персону при импорте"},
  });
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 0);
}

TEST_F(PersonImportTest, RankGates) {
  const std::string cards = R"({"rows":[{"displayName":"A","cards":["1"]}]})";
  struct RankCase {
    std::map<std::string, int> ranks;
    std::string body;
    int status;
    const char* error;
  };
  const std::string tpl = std::to_string(template_);
  const RankCase cases[] = {
      {{{"iam.persons", 2}}, cards, 403, "недостаточно прав для создания персон (iam.persons.add)"},
      {{{"iam.passes", 2}},
       cards,
       403,
       "недостаточно прав для создания идентификаторов (iam.passes.add)"},
      {{{"iam.passes", 2}}, R"({"rows":[{"displayName":"B"}]})", 200, nullptr},
      {{{"iam.templates", 2}},
       R"({"rows":[{"displayName":"A"}],"options":{"personFieldTemplateId":)" + tpl +
           R"(,"fieldDefinitions":[{"name":"F"}]}})",
       403,
       "недостаточно прав для создания полей персонала (iam.templates.add)"},
      {{{"iam.templates", 3}},
       R"({"rows":[{"displayName":"A"}],"options":{"allowEnumExtension":true}})",
       403,
       "недостаточно прав для дополнения списков вариантов (iam.templates.full)"},
      {{{"iam.persons", 3}},
       R"({"rows":[{"displayName":"A"}],"options":{"matchByCard":true}})",
       403,
       "недостаточно прав для обновления персон по картам (iam.persons.full)"},
  };
  for (const RankCase& c : cases) {
    SCOPED_TRACE(c.body);
    ranks_ = c.ranks;
    auto r = Call("POST", "/api/v1/persons/import", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 1);  // only "B"
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers;"), 0);

  // A caller without an operator behind it (the service token) is refused where operators exist.
  known_ = false;
  auto r = Call("POST", "/api/v1/persons/import", cards);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json()["error"], "импорт персонала доступен только оператору");
  // A server without operators has no ranks to ask: every gate passes.
  server_->SetPrincipalRanksResolver(nullptr);
  handler_ = server_->Handler();
  r = Call("POST", "/api/v1/persons/import", cards);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["created"], 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 2);
}

TEST_F(PersonImportTest, RowsCreateUpdateAndFailWithoutTrace) {
  const int64_t v0 = Version(*s_.db);
  auto r = Import(
      Json{{"rows",
            {Row("Иванова", {"169552957"}, {{"Tab", "T-1"}, {"dept", "it"}, {"Floor", "+3"}}),
             Row("  ", {"1"}, {{"Tab", "T-9"}}),
             Row("Петров", {"0x10", "16"}, {{"Tab", "T-2"}}),  // one card, twice
             Row("Сидоров", {}, {{"Dept", "Ops"}}), Row("Орлов", {}, {{"Floor", "x"}}),
             Row("Котов", {}, {{"Room", "1"}}),
             Row("Иванова М.", {}, {{"TAB", "t-1"}}),  // the same person by external id
             Row("Лисин", {"777", "0x0a1b2c3d"}, {{"Tab", "T-3"}}),  // its last card is Иванова's
             Row("Волков", {"5"}, {}),
             Row("Сомов", {}, {{"Tab", "t-2"}})}},  // Петров's tab in another case
           {"options", Options()}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(Statuses(j),
            (std::vector<std::string>{
                "created",
                "error: Пустое ФИО",
                "created",
                "error: Значение «Ops» не входит в перечисление поля «Dept» (допустимые: IT, HR)",
                "error: field \"Floor\" must be an integer",
                "error: Колонка «Room» не описана в настройках импорта",
                "updated",
                "error: Карта 0a1b2c3d уже принадлежит персоне «Иванова М.»",
                "created",
                "updated",
            }));
  EXPECT_EQ(j["created"], 3);
  EXPECT_EQ(j["updated"], 2);
  EXPECT_EQ(j["errors"], 5);
  EXPECT_EQ(j["skipped"], 0);
  EXPECT_EQ(j["fieldsCreated"], 3);
  EXPECT_EQ(j["identifiersCreated"], 3);
  EXPECT_EQ(j["rows"][2]["cardsAdded"], 1);
  EXPECT_FALSE(j["rows"][6].contains("cardsAdded"));
  const int64_t ivanova = j["rows"][0]["personId"].get<int64_t>();
  EXPECT_EQ(j["rows"][6]["personId"], ivanova);
  EXPECT_EQ(j["rows"][9]["personId"], j["rows"][2]["personId"]);

  // The failed row left no person, value or card behind; the matched person took the new name.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers WHERE code='00000309';"), 0);  // 777
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_field_values WHERE value='T-3';"), 0);
  auto p = GetPerson(*s_.db, ivanova);
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->display_name, "Иванова М.");
  EXPECT_EQ((*p)->person_field_template_id, template_);
  // Values in their canonical forms; the card as a hand-entered card is stored.
  auto fields = GetPersonCustomFields(*s_.db, ivanova);
  ASSERT_TRUE(fields.ok());
  std::map<std::string, std::string> values;
  for (const auto& v : fields->values) values[v.field_name] = v.value;
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{{"Dept", "IT"}, {"Floor", "3"}, {"Tab", "t-1"}}));
  auto ids = ListIdentifiers(*s_.db, ivanova);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].code, "0a1b2c3d");
  EXPECT_EQ((*ids)[0].type, "card");
  EXPECT_EQ((*ids)[0].kind, "regular");
  EXPECT_EQ((*ids)[0].valid_from, LocalDate(std::chrono::system_clock::now()));
  EXPECT_EQ((*ids)[0].valid_to, AddMonthsClamped(LocalDate(std::chrono::system_clock::now()), 6));
  // The template gained the three columns' fields.
  auto tpl = GetPersonFieldTemplate(*s_.db, template_);
  ASSERT_TRUE(tpl.ok() && *tpl);
  EXPECT_EQ((*tpl)->fields.size(), 3u);

  // The rows' commit moved the permission version.
  EXPECT_EQ(Version(*s_.db), v0 + 1);
  // The new persons and cards are announced once each; the import is journaled once.
  EXPECT_EQ(Topics(), (std::vector<std::string>{"person_list_change", "identifier_list_change"}));
  const std::vector<int64_t> added = {ivanova, j["rows"][2]["personId"].get<int64_t>(),
                                      j["rows"][8]["personId"].get<int64_t>()};
  EXPECT_EQ(published_[0].body["payload"]["addedPersonIds"], Json(added));
  EXPECT_EQ(published_[0].body["payload"]["removedPersonIds"], Json::array());
  EXPECT_EQ(published_[1].body["payload"]["addedIdentifierIds"].size(), 3u);
  // The three new fields and the template's extension are journaled as the field routes do.
  ASSERT_EQ(EventTypes(),
            (std::vector<std::string>{"person_field.created", "person_field.created",
                                      "person_field.created", "person_field_template.updated",
                                      "person.imported"}));
  const auto ev = journal_.Events()[4];
  EXPECT_EQ(ev.summary, "Импорт персонала: создано 3, обновлено 2, ошибок 5");
  ASSERT_EQ(ev.refs.size(), 2u);  // the template, then the operator
  EXPECT_EQ(ev.refs[0].id, std::to_string(template_));
  EXPECT_EQ(ev.refs[0].label, "Staff");
  EXPECT_EQ(ev.context, (Json{{"importRows", 10},
                              {"importCreated", 3},
                              {"importUpdated", 2},
                              {"importSkipped", 0},
                              {"importErrors", 5},
                              {"importIdentifiers", 3},
                              {"importFieldsCreated", 3}}));

  // The same rows again update by external id, create nothing new and add no definition.
  published_.clear();
  r = Import(
      Json{{"rows", {Row("Иванова М.", {"169552957"}, {{"Tab", "T-1"}})}}, {"options", Options()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Statuses(r.json()), std::vector<std::string>{"updated"});
  EXPECT_EQ(r.json()["fieldsCreated"], 0);
  EXPECT_EQ(Topics(), std::vector<std::string>{"person_list_change"});
  EXPECT_EQ(published_[0].body["payload"]["addedPersonIds"], Json::array());
}

TEST_F(PersonImportTest, MatchByCardAndItsConflicts) {
  auto first = Import(Json{{"rows",
                            {Row("A", {"0xaa"}, {{"Tab", "A"}}), Row("B", {"0xbb"}, {{"Tab", "B"}}),
                             Row("C", {"0xcc"}, {})}},
                           {"options", Options()}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json j0 = first.json();
  // An unowned identifier with a known code: the import attaches it.
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO identifiers (state, type, code, kind) VALUES "
                         "('active','card','000000dd','card');")
                  .ok());
  auto r = Import(Json{{"rows",
                        {Row("A2", {"0xAA"}, {}),             // updates A by card
                         Row("X", {"0xaa", "0xbb"}, {}),      // two owners
                         Row("Y", {"0xbb"}, {{"Tab", "A"}}),  // card B, tab A
                         Row("Z", {"0xcc"}, {{"Tab", "Z"}}),  // C has no tab: matched, gets one
                         Row("W", {"0xaa"}, {{"Tab", "W"}}),  // A holds tab "A"
                         Row("C", {"0xdd", "0xcc"}, {})}},    // attaches the free card
                       {"options", Options({{"matchByCard", true}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_EQ(Statuses(j),
            (std::vector<std::string>{
                "updated",
                "error: Карты строки принадлежат разным сотрудникам — непонятно, кого обновлять",
                "error: Конфликт: поле «Tab» указывает на одного сотрудника, а карта — на другого",
                "updated",
                "error: Карта уже принадлежит сотруднику с другим значением поля «Tab» (A)",
                "updated",
            }));
  EXPECT_EQ(j["rows"][0]["personId"], j0["rows"][0]["personId"]);
  EXPECT_EQ(j["rows"][3]["personId"], j0["rows"][2]["personId"]);
  EXPECT_EQ(j["rows"][5]["cardsAdded"], 1);
  EXPECT_EQ(j["identifiersCreated"], 0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM identifiers WHERE code='000000dd' AND person_id IS NOT NULL;"),
      1);
  // Without matchByCard the card of another person fails the row.
  r = Import(Json{{"rows", {Row("Y", {"0xbb"}, {{"Tab", "A"}})}}, {"options", Options()}});
  EXPECT_EQ(Statuses(r.json()),
            std::vector<std::string>{"error: Карта 000000bb уже принадлежит персоне «B»"});

  // An operator who may add but not change persons: new persons come in, matches fail.
  ranks_ = {{"iam.persons", 3}};
  r = Import(Json{{"rows", {Row("New", {}, {{"Tab", "N"}}), Row("A3", {}, {{"Tab", "A"}})}},
                  {"options", Options()}});
  EXPECT_EQ(
      Statuses(r.json()),
      (std::vector<std::string>{
          "created",
          "error: Персона уже существует, а прав на изменение персон нет (iam.persons.full)"}));
}

TEST_F(PersonImportTest, EnumExtensionAndIdentifierTemplate) {
  auto tpl = Call("POST", "/api/v1/identifier-templates",
                  R"({"name":"guest","cardKind":" internal ","validityRule":"unlimited"})");
  ASSERT_EQ(tpl.status, 201) << tpl.body;
  journal_.Clear();
  auto r = Import(Json{{"rows",
                        {Row("A", {"1"}, {{"Dept", "Red"}}), Row("B", {}, {{"Dept", "red"}}),
                         Row("C", {}, {{"Dept", "RED"}}), Row("D", {}, {{"Dept", "hr"}})}},
                       {"options", Options({{"allowEnumExtension", true},
                                            {"identifierTemplateId", tpl.json()["templateId"]}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["created"], 4);
  auto defs =
      s_.db->QueryRow("SELECT enum_options_json FROM person_field_definitions WHERE name='Dept';");
  ASSERT_TRUE(defs.ok() && *defs);
  EXPECT_EQ((*defs)->Text(0), R"(["IT","HR","Red"])");
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"person_field.created", "person_field.created",
                                      "person_field.created", "person_field_template.updated",
                                      "person_field.updated", "person.imported"}));
  EXPECT_EQ(journal_.Events()[4].summary,
            "Дополнено перечисление поля «Dept» при импорте персонала");
  auto ids = ListIdentifiers(*s_.db);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0].kind, "internal");
  EXPECT_FALSE((*ids)[0].valid_from.has_value());
  EXPECT_FALSE((*ids)[0].valid_to.has_value());

  // A past end date of the identifier template fails the request.
  auto past = Call("POST", "/api/v1/identifier-templates",
                   R"({"name":"old","validityRule":"until_date","validityUntil":"2001-01-01"})");
  ASSERT_EQ(past.status, 201) << past.body;
  r = Import(Json{{"rows", {Row("E", {"2"}, {})}},
                  {"options", {{"identifierTemplateId", past.json()["templateId"]}}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("шаблон идентификатора «old»: ", 0), 0u)
      << r.body;
}

// Many rows go to the store in several commits, each moving the permission version; a failed
// row among them leaves only itself out.
TEST_F(PersonImportTest, ManyRowsInSeveralCommits) {
  const int n = 2 * static_cast<int>(kPersonImportBatchRows) + 1;
  Json rows = Json::array();
  for (int i = 0; i < n; ++i)
    rows.push_back(Row(i == 250 ? "" : "P" + std::to_string(i), {std::to_string(i + 1)}, {}));
  const int64_t v0 = Version(*s_.db);
  auto r = Import(Json{{"rows", rows}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.json()["created"], n - 1);
  EXPECT_EQ(r.json()["errors"], 1);
  EXPECT_EQ(r.json()["rows"][250]["message"], "Пустое ФИО");
  EXPECT_EQ(r.json()["rows"][n - 1]["index"], n - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), n - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers WHERE person_id IS NOT NULL;"), n - 1);
  EXPECT_EQ(Version(*s_.db), v0 + 3);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[0].body["payload"]["addedPersonIds"].size(), static_cast<size_t>(n - 1));
}

// A store failure after a row has begun writing (here a refused card insert) leaves that row out
// whole and the other rows of its commit in.
TEST_F(PersonImportTest, StoreFailureMidRowLeavesOnlyThatRowOut) {
  ASSERT_TRUE(
      s_.db
          ->Exec(
              "CREATE TRIGGER refuse_card BEFORE INSERT ON identifiers WHEN NEW.code = 'deadbeef' "
              "BEGIN SELECT RAISE(ABORT, 'card refused'); END;")
          .ok());
  auto r = Import(Json{
      {"rows", {Row("A", {"1"}, {}), Row("B", {"2", "0xDEADBEEF"}, {}), Row("C", {"3"}, {})}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> got = Statuses(r.json());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "created");
  EXPECT_EQ(got[1].rfind("error: Карта deadbeef: ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "created");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons WHERE display_name='B';"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers WHERE code='00000002';"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 2);
  EXPECT_EQ(r.json()["identifiersCreated"], 2);
  ASSERT_EQ(published_.size(), 2u);
  EXPECT_EQ(published_[1].body["payload"]["addedIdentifierIds"].size(), 2u);
}

TEST(ImportIdentifierDefaultsTest, SixMonthsClampedToTheMonthEnd) {
  db::testing::TempStores stores("import-defaults");
  auto perm = stores.Open("permissions");
  ASSERT_TRUE(perm.ok()) << perm.status().message();
  auto d = ResolveImportIdentifierDefaults(**perm, 0, "2026-08-31");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->kind, "regular");
  EXPECT_EQ(d->valid_from, "2026-08-31");
  EXPECT_EQ(d->valid_to, "2027-02-28");
}

// An unknown card format fails only the rows that have cards.
TEST_F(PersonImportTest, UnknownCardFormatFailsRowsWithCards) {
  auto r = Import(Json{{"rows", {Row("A", {"1"}, {}), Row("B", {}, {})}},
                       {"options", {{"cardFormat", "HEX"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Statuses(r.json()),
            (std::vector<std::string>{"error: неизвестный формат кодов карт \"HEX\"", "created"}));
  // A failing row of every kind still answers 200 and is journaled; nothing moved the version.
  const int64_t v = Version(*s_.db);
  r = Import(Json{{"rows", {Row(" ", {}, {})}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["errors"], 1);
  EXPECT_EQ(Version(*s_.db), v);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"person.imported", "person.imported"}));
}

// A body sent in another encoding (a UTF-16 mark, cp1251 Cyrillic) never becomes persons with
// replacement characters: the row that holds such bytes fails naming its row and column, the
// others are imported, and a real U+FFFD typed by the sender stays as it is.
TEST_F(PersonImportTest, TextThatIsNotUtf8FailsItsRowNamingTheColumn) {
  auto row = [](const std::string& name, const std::string& extra = "") {
    return "{\"displayName\":\"" + name + "\"" + extra + "}";
  };
  const std::string options = json::Write(Options());
  const std::string body = "{\"rows\":[" + row("Ivanov") + "," +
                           row("\xFF\xFE"
                               "A") +
                           "," + row("\xC8\xE2\xE0\xED\xEE\xE2") + "," +
                           row("Petrov", ",\"cards\":[\"12\xFF\"]") + "," +
                           row("Sidorov", ",\"fields\":{\"Dept\":\"\xCE\xD2\xC4\"}") + "," +
                           row("Orlov",
                               ",\"fields\":{\"T\xE0"
                               "b\":\"7\"}") +
                           "," + row("Real \xEF\xBF\xBD mark") + "],\"options\":" + options + "}";
  auto r = Call("POST", "/api/v1/persons/import", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Statuses(r.json()),
            (std::vector<std::string>{
                "created", "error: Строка 2, столбец «displayName»: текст не в кодировке UTF-8",
                "error: Строка 3, столбец «displayName»: текст не в кодировке UTF-8",
                "error: Строка 4, столбец «cards»: текст не в кодировке UTF-8",
                "error: Строка 5, столбец «Dept»: текст не в кодировке UTF-8",
                "error: Строка 6, столбец «T?b»: текст не в кодировке UTF-8", "created"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons WHERE display_name = 'Real \xEF\xBF\xBD mark';"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers;"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_field_values;"), 0);

  // With enum extension on, a foreign value adds no option; in the options it fails the request.
  r = Call("POST", "/api/v1/persons/import",
           "{\"rows\":[" + row("Sidorov", ",\"fields\":{\"Dept\":\"\xCE\xD2\xC4\"}") +
               "],\"options\":" + json::Write(Options({{"allowEnumExtension", true}})) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto defs =
      s_.db->QueryRow("SELECT enum_options_json FROM person_field_definitions WHERE name='Dept';");
  ASSERT_TRUE(defs.ok() && *defs);
  EXPECT_EQ((*defs)->Text(0), R"(["IT","HR"])");
  r = Call("POST", "/api/v1/persons/import",
           "{\"rows\":[" + row("A") + "],\"options\":{\"externalIdField\":\"\xD2\"}}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json()["error"], "options: текст не в кодировке UTF-8");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 2);
}

// Rows committed stay committed: a journal that cannot take the import's record changes nothing
// in the reply (a client that retried on an error would import every person twice).
// A text longer than the bound its readers take fails its own row, named, and the other rows are
// taken: a name or field value over the text bound, a card code over what a reader reports.
TEST_F(PersonImportTest, TextsOverTheirBoundsFailTheirRowsOnly) {
  const std::string text(text::kMaxTextBytes + 1, 'x');
  auto r = Import(Json{
      {"rows",
       {Row("Иванова", {"0x" + std::string(text::kMaxCardCodeBytes, 'f')}, {}), Row(text, {}, {}),
        Row("Петров", {"0x" + std::string(300, 'f')}, {}), Row("Сидоров", {}, {{"Tab", text}})}},
      {"options", Options()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Statuses(r.json()),
            (std::vector<std::string>{"created", "error: displayName must be at most 1024 bytes",
                                      "error: cards must be at most 256 bytes",
                                      "error: fields.Tab must be at most 1024 bytes"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM identifiers;"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_field_values;"), 0);
}

TEST_F(PersonImportTest, FailedJournalAppendKeepsTheReply) {
  journal_.FailWith(UnavailableError("journal is full"));
  auto r = Import(Json{{"rows", {Row("A", {"1"}, {{"Dept", "Ops"}}), Row("B", {}, {})}},
                       {"options", Options({{"allowEnumExtension", true}})}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["created"], 2);
  EXPECT_EQ(r.json()["identifiersCreated"], 1);
  EXPECT_EQ(r.json()["fieldsCreated"], 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM persons;"), 2);
  EXPECT_EQ(journal_.Events().size(), 0u);
}

}  // namespace
}  // namespace acs::permapi
