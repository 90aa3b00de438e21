// The bulk person import and the search by custom fields.
//
// Import: 10,000 rows with three custom fields (a unique external id, an enum, an integer) and a
// card each, through the permissions API's router into a fresh store, beside the same rows
// written with plain prepared statements in one transaction. Then the same rows again (every row
// an update by external id).
// Search: 100,000 persons with two field values each; one condition and three conditions.
//
//   bench/bench_person_import_bench [import_rows] [search_persons]   (default 10000 100000)
// Goals: the 10k import under 10 s and within 3x of the plain statements; a search over 100k
// persons under 100 ms.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/perm_bench_stores.h"
#include "common/json/json.h"
#include "common/testing/recorder.h"
#include "svc_back/internal/db/db.h"
#include "svc_back/internal/db/testing/temp_stores.h"
#include "svc_back/internal/permapi/person_fields.h"
#include "svc_back/internal/permapi/server.h"

namespace {

using namespace acs;
using json::Json;
using permbench::Check;
using permbench::Clock;
using permbench::Ms;
using permbench::PeakRssMiB;

// With zero rows the fill loop, which counts from 1, never calls the row callback, and the
// configuration callback does nothing. The result is a pair of stores holding no persons, only the
// built-in access-object types.
permapi::Store Fresh(db::testing::TempStores& stores) {
  return permbench::FillPermStores(
      stores, 0, [](db::Store&) {}, [](db::Tx&, int64_t) { return Status::Ok(); });
}

// Row i takes entry i % 4. The same four names are spelled out again as enum options in
// ImportBody, PlainInserts and Search, so a change here has to be made there as well.
const char* kDepts[] = {"IT", "HR", "Ops", "Sales"};

// Every value is derived from the row number, so equal arguments give an equal body and a second
// post carries the same external ids. Row 7, for example, is "Person 7" with card 3000007, Tab
// "T-7", Dept "Sales" (7 % 4 = 3) and Floor "7".
Json ImportBody(int rows, int64_t template_id) {
  Json list = Json::array();
  for (int i = 0; i < rows; ++i) {
    list.push_back(Json{{"displayName", "Person " + std::to_string(i)},
                        {"cards", {std::to_string(3000000 + i)}},
                        {"fields",
                         {{"Tab", "T-" + std::to_string(i)},
                          {"Dept", kDepts[i % 4]},
                          {"Floor", std::to_string(i % 20)}}}});
  }
  // The definitions travel in the request because the template is saved with nothing but a name.
  Json defs = Json::array(
      {Json{{"name", "Tab"}},
       Json{{"name", "Dept"}, {"dataType", "enum"}, {"enumOptions", {"IT", "HR", "Ops", "Sales"}}},
       Json{{"name", "Floor"}, {"dataType", "integer"}}});
  return Json{{"rows", std::move(list)},
              {"options",
               {{"personFieldTemplateId", template_id},
                {"externalIdField", "Tab"},
                {"fieldDefinitions", defs}}}};
}

// The id belongs to the store passed in, so the body built with it has to be posted to that same
// store.
int64_t CreateTemplate(db::Store& db) {
  permapi::PersonFieldTemplateInput in;
  in.name = "Staff";
  auto t = permapi::SavePersonFieldTemplate(db, 0, in);
  Check(t.status(), "template");
  return t->template_id;
}

// Calls the router's handler directly with a recorder in place of a connection, so the time covers
// handling the request and producing the reply but no network. The server object and the request
// are made before the clock starts, and the reply is parsed after it stops.
double ImportThroughRouter(const permapi::Store& s, const std::string& body, const char* label) {
  permapi::Server server(s, "perm.db", "", "1234", nullptr);
  http::Handler h = server.Handler();
  testing::ResponseRecorder rec;
  http::Request req = testing::NewRequest("POST", "/api/v1/persons/import", body);
  const auto t = Clock::now();
  h(rec, req);
  const double ms = Ms(t);
  if (rec.code() != 200) {
    std::fprintf(stderr, "import: %d %s\n", rec.code(), rec.body().substr(0, 400).c_str());
    std::exit(1);
  }
  auto reply = json::Parse(rec.body());
  Check(reply.status(), "reply");
  // Row errors are only counted and printed here; just a status other than 200 or an unreadable
  // reply ends the program.
  std::printf("%-28s %10.1f ms  created %lld updated %lld errors %lld\n", label, ms,
              static_cast<long long>((*reply)["created"].get<int64_t>()),
              static_cast<long long>((*reply)["updated"].get<int64_t>()),
              static_cast<long long>((*reply)["errors"].get<int64_t>()));
  return ms;
}

// The same rows with prepared statements in one transaction: the floor the import is held to.
double PlainInserts(db::Store& db, int rows) {
  // Definitions are inserted before the clock starts, so the measured time is that of the person
  // rows alone.
  auto def = [&](const char* name, const char* type, const char* options, int unique) {
    auto id = db.ExecReturningId(
        "INSERT INTO person_field_definitions (name, data_type, category, required, is_unique, "
        "enum_options_json) VALUES (?,?, 'other', 0, ?, ?);",
        {std::string(name), std::string(type), int64_t{unique}, std::string(options)});
    Check(id.status(), "definition");
    return *id;
  };
  const int64_t tab = def("Tab", "string", "[]", 1),
                dept = def("Dept", "enum", R"(["IT","HR","Ops","Sales"])", 0),
                floor = def("Floor", "integer", "[]", 0);
  const auto t = Clock::now();
  // One transaction means one commit for the whole set. Each person costs five statements (the
  // person, three field values, one card), so 10,000 rows make 50,000. The first failing statement
  // leaves the lambda with its status, and Check then ends the program.
  Check(db.WithTx([&](db::Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      ACS_ASSIGN_OR_RETURN(
          int64_t person,
          tx.ExecReturningId("INSERT INTO persons (state, display_name, kind, props_json, "
                             "created_at, updated_at) VALUES ('active', ?, 'person', "
                             "'{}', datetime('now'), datetime('now'));",
                             {"Person " + std::to_string(i)}));
      const std::pair<int64_t, std::string> values[] = {
          {tab, "T-" + std::to_string(i)}, {dept, kDepts[i % 4]}, {floor, std::to_string(i % 20)}};
      for (const auto& [id, v] : values) {
        // Only Tab puts its value in unique_key. Dept and Floor repeat between persons (rows 0 and
        // 4 are both "IT") and store null, which SQLite does not treat as a duplicate in a unique
        // index.
        ACS_RETURN_IF_ERROR(tx.Exec(
            "INSERT INTO person_field_values (person_id, field_definition_id, field_name, value, "
            "unique_key, created_at, updated_at) VALUES (?,?,?,?,?,datetime('now'),"
            "datetime('now'));",
            {person, id, std::string("f"), v, id == tab ? db::Value(v) : db::Value(nullptr)}));
      }
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO identifiers (person_id, state, type, code, kind, verification_flags_json, "
          "props_json, created_at, updated_at) VALUES (?, 'active', 'card', ?, 'regular', '[]', "
          "'{}', datetime('now'), datetime('now'));",
          {person, std::to_string(3000000 + i)}));
    }
    return Status::Ok();
  }),
        "plain inserts");
  const double ms = Ms(t);
  std::printf("%-28s %10.1f ms\n", "plain statements, one tx", ms);
  return ms;
}

void Search(int persons) {
  db::testing::TempStores stores("person-search-bench");
  permapi::Store s = Fresh(stores);
  db::Store& db = *s.db;
  auto def = [&](const char* name, const char* type, const char* options) {
    auto id = db.ExecReturningId(
        "INSERT INTO person_field_definitions (name, data_type, category, required, is_unique, "
        "enum_options_json) VALUES (?,?, 'other', 0, 0, ?);",
        {std::string(name), std::string(type), std::string(options)});
    Check(id.status(), "definition");
    return *id;
  };
  const int64_t dept = def("Dept", "enum", R"(["IT","HR","Ops","Sales"])"),
                city = def("City", "string", "[]"), floor = def("Floor", "integer", "[]");
  Check(db.WithTx([&](db::Tx& tx) -> Status {
    for (int i = 0; i < persons; ++i) {
      ACS_ASSIGN_OR_RETURN(int64_t person,
                           tx.ExecReturningId("INSERT INTO persons (display_name) VALUES (?);",
                                              {"Person " + std::to_string(i)}));
      // One statement writes all three value rows of a person, which keeps the untimed fill short.
      ACS_RETURN_IF_ERROR(tx.Exec(
          "INSERT INTO person_field_values (person_id, field_definition_id, field_name, value) "
          "VALUES (?,?,'Dept',?),(?,?,'City',?),(?,?,'Floor',?);",
          {person, dept, std::string(kDepts[i % 4]), person, city,
           "City " + std::to_string(i % 100), person, floor, std::to_string(i % 20)}));
    }
    return Status::Ok();
  }),
        "search fill");
  // Keeps the fastest of five runs, so the cost of a cold cache in the first one does not count.
  auto run = [&](const char* label, std::vector<permapi::PersonFieldSearchCondition> c) {
    double best = 1e18;
    size_t found = 0;
    for (int k = 0; k < 5; ++k) {
      const auto t = Clock::now();
      auto ids = permapi::SearchPersonsByFields(db, c);
      Check(ids.status(), "search");
      best = std::min(best, Ms(t));
      found = ids->size();
    }
    std::printf("%-28s %10.1f ms  (best of 5, %zu persons of %d)\n", label, best, found, persons);
  };
  // Stored values read "City 7", so the lower-case condition also shows in the printed count
  // whether case matters.
  run("search, one condition", {{city, "city 7"}});
  // Persons with i % 100 = 7 also have i % 4 = 3 and i % 20 = 7, since 100 is a multiple of both.
  // The two added conditions therefore exclude nobody: of 100,000 persons, 1,000 meet all three.
  run("search, three conditions", {{dept, "sales"}, {city, "City 7"}, {floor, "7"}});
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int persons = argc > 2 ? std::atoi(argv[2]) : 100000;
  double plain = 0, imported = 0;
  {
    // Each side gets its own store in its own scope, so the plain rows are not there when the
    // import runs.
    db::testing::TempStores stores("person-import-bench-plain");
    permapi::Store s = Fresh(stores);
    plain = PlainInserts(*s.db, rows);
  }
  {
    db::testing::TempStores stores("person-import-bench");
    permapi::Store s = Fresh(stores);
    const std::string body = json::Write(ImportBody(rows, CreateTemplate(*s.db)));
    imported = ImportThroughRouter(s, body, "import, new persons");
    // Same body and same store as the call above, so the external ids already exist. The returned
    // time is dropped: the ratio below compares new persons only.
    ImportThroughRouter(s, body, "import again, updates");
  }
  std::printf("%-28s %10.2fx  (goal: under 10 s and within 3x)\n", "import / plain",
              imported / plain);
  Search(persons);
  // The peak is that of the whole process, so it spans both imports, the request bodies and the
  // search fill.
  std::printf("peak memory %ld MiB\n", PeakRssMiB());
  return 0;
}
