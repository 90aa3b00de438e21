// Saved reports and the presence report build: the HTTP routes against a real journal store (with
// its report table), a small permissions store, closed presence intervals appended as the access
// runtime journals them, and the CSV files read back from the reports directory.
#include "svc_back/internal/journalapi/reports/reports.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/testing/recorder.h"
#include "common/text/text.h"
#include "svc_back/internal/db/testing/temp_stores.h"

// The case tables leave trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace acs::journalapi::reports {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kBase = "/api/v1/journal/reports";

// Reads the fields as local time of the process, so TZ must be set first, as SetUp does: under
// Europe/Berlin, Local(2026, 12, 16, 10) is 09:00 UTC. struct tm counts years from 1900 and months
// from 0, hence the two subtractions.
TimePoint Local(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // With -1 mktime finds out itself whether summer time applies. With 0, midnight of 30 March
  // 2026, already summer time in Berlin, would come out an hour late, at 01:00.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// Binary mode keeps the bytes as they are on disk, since the result is compared with an exact CSV
// text. A file that cannot be opened reads as an empty string and so shows up as a mismatch.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the report routes in process against stores of its own. Presence events are seeded through
// the real append path, and now_ chooses the day a build sees. Make gives a second Reports over
// the same journal, so a definition saved through one instance can be built by another with a
// different directory or no permissions store.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected CSV dates and clock times are Berlin ones, so the zone is fixed before the
    // first Local call.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    ASSERT_TRUE(stores_.ok());
    dir_ = stores_.dir();
    auto j = stores_.Open("journals");
    ASSERT_TRUE(j.ok()) << j.status().message();
    db_ = *j;
    auto p = db::Store::Open(dir_ + "/permissions.sqlite");
    ASSERT_TRUE(p.ok());
    perm_ = *p;
    // Rows chosen for the name and field rules: person 5 has blanks around the name, 12 has no
    // name and 13 a blank one, so the label from the journal must stand in. The value under ОТДЕЛ
    // must not reach the CSV, where Отдел shows ИТ for person 5.
    ASSERT_TRUE(
        perm_
            ->Exec(
                "CREATE TABLE persons (person_id INTEGER PRIMARY KEY, display_name TEXT);"
                "CREATE TABLE person_field_values (person_id INTEGER, field_name TEXT, value TEXT);"
                "INSERT INTO persons VALUES (5, ' Иванов Иван '), (9, 'Ким'), (12, NULL), (13, '  "
                "');"
                "INSERT INTO person_field_values VALUES (5, 'dept', 'IT'), (12, 'Dept', 'it'), "
                "(12, 'Отдел', 'Склад;Север'), (5, 'Отдел', 'ИТ'), (5, 'ОТДЕЛ', 'не то'), (13, "
                "'dept', 'Ops');")
            .ok());
    // PrepareEvent refuses an event without a controller serial, and the seeded events bring none,
    // so the server needs a serial of its own.
    server_ = std::move(Server::New(db_, "", "", "CTRL-1")).value();
    reports_ = Make(perm_, dir_);
    // Ten in the morning of 16 December makes "yesterday", the default period, the 15th, the day
    // SeedDay fills.
    now_ = Local(2026, 12, 16, 10, 0, 0);
  }
  // Reports was made on *server_, and the server's destructor joins its indexing thread, so both
  // go before the stores close.
  void TearDown() override {
    reports_.reset();
    server_.reset();
    db_->Close();
    perm_->Close();
  }

  // An empty base leaves the instance unconfigured (503), and a null permissions store rules out
  // personnel filters. The resolver turns the header X-Test-Operator: 7 into the operator with id
  // 7 and label op7; without the header it returns an empty Actor, and the audit then names the
  // service.
  std::unique_ptr<Reports> Make(std::shared_ptr<db::Store> perm, const std::string& base) {
    auto r = std::make_unique<Reports>(
        *server_, db_, std::move(perm), base, [](const http::Request& req) {
          std::string op = req.headers.Get("X-Test-Operator");
          return op.empty() ? Actor{} : Actor{"operator", op, "op" + op};
        });
    // The clock reads now_ at the moment of a call, so a test that moves now_ also moves the time
    // of instances already made.
    r->SetClock([this] { return now_; });
    return r;
  }

  // json stays null when the body does not parse, so plain text and CSV answers have to be checked
  // through body.
  struct Reply {
    int code;
    std::string body;
    Json json;
    http::Headers headers;
  };
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& op = "", Reports* with = nullptr) {
    testing::ResponseRecorder rec;
    http::Request req = testing::NewRequest(method, path, body);
    if (!op.empty()) req.headers.Set("X-Test-Operator", op);
    (with ? with : reports_.get())->Handler()(rec, req);
    Reply r{rec.code(), rec.body(), Json(), rec.result_headers()};
    auto parsed = json::ParseFirst(rec.body());
    if (parsed.ok()) r.json = *parsed;
    return r;
  }
  // EXPECT does not stop the test: after a refused creation the id is 0, and the requests that
  // follow fail with "invalid report id".
  int64_t Create(const Json& body) {
    Reply r = Do("POST", kBase, json::Write(body));
    EXPECT_EQ(r.code, 201) << r.body;
    return r.json.value("reportId", int64_t(0));
  }

  // One closed interval as the access runtime journals it.
  void Interval(const std::string& zone, int64_t person, const std::string& label,
                const std::string& entered, const std::string& exited, Json duration,
                bool timeout = false) {
    EventInput in;
    in.type_code = "presence.interval_closed";
    in.context =
        Json{{"zone", zone},           {"personId", person},     {"enteredAt", entered},
             {"exitedAt", exited},     {"closedBy", "passage"},  {"closedByTimeout", timeout},
             {"intervalKind", "zone"}, {"durationSec", duration}};
    // The person's label travels on the reference, while the context has just the id. The CSV
    // falls back on this label: person 12 has no display name and still appears as Петров, П.
    if (person > 0) in.refs.push_back({"person", "person", std::to_string(person), label});
    in.source = {"svc_back", "runtime", "access_runtime:presence"};
    Status st = server_->AppendEvent(CancelToken(), std::move(in));
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // Intervals around 15 December, Berlin time. For the zone Office six persons must come out: 5,
  // 7, 9, 12, 13 and 42. Person 5 enters twice: 14400 + 16200 = 30600 seconds gives 8:30, from the
  // first entry at 08:00 to the last exit at 16:30 UTC, which is 17:30 local.
  void SeedDay() {
    Interval("Office", 5, "Иванов", "2026-12-15T08:00:00+01:00", "2026-12-15T12:00:00+01:00",
             14400);
    Interval("Office", 5, "Иванов", "2026-12-15T13:00:00+01:00", "2026-12-15T16:30:00Z", 16200);
    // The interval belongs as a whole to the day of its entry, so 6000 seconds give 1:40 on the
    // 15th. The label starting with = must get an apostrophe in front, or a spreadsheet could take
    // it for a formula.
    Interval("Office", 7, "=cmd", "2026-12-15T23:30:00+01:00", "2026-12-16T01:10:00+01:00", 6000);
    // Closed by timeout: the row must show an empty exit, 0:00 and the mark 1, although exitedAt
    // holds a time.
    Interval("Office", 9, "", "2026-12-15T06:00:00+01:00", "2026-12-15T18:00:00+01:00", nullptr,
             true);
    // With no label and no row in persons, the name is made from the id: Персона 42. The 59
    // seconds are cut down to 0:00, not rounded up.
    Interval("Office", 42, "", "2026-12-15T10:00:00+01:00", "2026-12-15T10:00:59+01:00", 59);
    // Entered on the 14th, so it is left out although an hour of it lies on the 15th.
    Interval("Office", 11, "Вчерашний", "2026-12-14T23:00:00+01:00", "2026-12-15T01:00:00+01:00",
             7200);
    // Another zone: counted in, it would raise person 5 from 8:30 to 9:30.
    Interval("Склад", 5, "Иванов", "2026-12-15T09:00:00+01:00", "2026-12-15T10:00:00+01:00", 3600);
    // Zone names match without regard to outer blanks and ASCII case. The 90000 seconds must read
    // 25:00, so hours do not wrap at a day.
    Interval(" office ", 12, "Петров, П.", "2026-12-15T09:00:00+01:00", "2026-12-16T10:00:00+01:00",
             90000);
    // Times without an offset are read as UTC, so 12:00 and 13:00 must appear as 13:00 and 14:00.
    Interval("OFFICE", 13, "Сидоров", "2026-12-15 12:00:00", "2026-12-15 13:00:00", 3600);
    Interval("Office", 14, "Орлов", "2026-12-16T09:00:00+01:00", "2026-12-16T10:00:00+01:00", 3600);
  }

  // Reads the stored events of one type straight from the tables, oldest first, so a test sees
  // what was journaled and not what a route answers. refs joins role:id:label with commas, for
  // example operator:7:op7,journal_report:2:alpha2.
  std::vector<Json> Audits(const std::string& type) {
    std::vector<Json> out;
    // The references in the order they were stored.
    EXPECT_TRUE(db_->Query("SELECT e.summary, e.context_json, e.changes_json, (SELECT "
                           "group_concat(r.role || ':' || r.ref_id || ':' || r.label, ',') FROM "
                           "(SELECT role, ref_id, label FROM journal_event_refs WHERE event_id = "
                           "e.event_id ORDER BY rowid) r) "
                           "FROM journal_events e WHERE e.type_code = ? ORDER BY e.event_id",
                           {type},
                           [&](const db::Row& r) {
                             out.push_back(Json{{"summary", r.Text(0)},
                                                {"context", *json::Parse(r.Text(1))},
                                                {"changes", *json::Parse(r.Text(2))},
                                                {"refs", r.Text(3)}});
                             return Status::Ok();
                           })
                    .ok());
    return out;
  }

  db::testing::TempStores stores_{"reports_test"};
  std::string dir_;
  std::shared_ptr<db::Store> db_, perm_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Reports> reports_;
  TimePoint now_;
};

TEST_F(ReportsTest, CreateValidatesAndNormalises) {
  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  // The error is a prefix: after "invalid json: " comes the parser's own text, which is not
  // pinned. "Presence" is refused because kinds are compared with case, and 5 to 5 because a
  // custom period must not be empty.
  const Case cases[] = {
      {R"({"name":"A","zone":"Office","kind":"Presence"})", 400,
       "unsupported report kind \"Presence\""},
      {R"({"name":"  ","zone":"Office"})", 400, "name is required"},
      {R"({"name":"A"})", 400, "zone is required"},
      {R"({"name":"A","zone":"Z","periodKind":"weekly"})", 400,
       "unsupported periodKind \"weekly\""},
      {R"({"name":"A","zone":"Z","periodKind":"custom","customFromMs":5,"customToMs":5})", 400,
       "customToMs must be greater than customFromMs"},
      {R"({"name":"A","zone":"Z","periodKind":"custom","customFromMs":5})", 400,
       "custom period requires customFromMs and customToMs"},
      {R"({"name":"A","zone":"Z","delimiter":"|"})", 400, "delimiter must be ';' or ','"},
      {R"({"name":"A")", 400, "invalid json: "},
      {R"({"name":5,"zone":"Z"})", 400, "invalid json: "},
      {R"({"name":"A","zone":"Z","personIds":["x"]})", 400, "invalid json: "},
      {R"({"name":"A","zone":"Z","personnelFilter":[{"fieldName":1}]})", 400, "invalid json: "},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", kBase, c.body);
    EXPECT_EQ(r.code, c.code) << c.body << " " << r.body;
    EXPECT_EQ(r.json.value("error", "").rfind(c.error, 0), 0u) << c.body << " " << r.body;
  }
  // The refused bodies must have left no definition behind.
  EXPECT_EQ(Do("GET", kBase).json, Json::parse(R"({"items":[]})"));

  // Shows what is repaired rather than refused: blanks around texts are cut, blank include fields
  // and filters with a blank field name are dropped, unknown members and text after the object are
  // ignored. A blank filter value is kept as an empty string.
  Reply made = Do(
      "POST", kBase,
      R"({"name":" Смена ","zone":" Office ","extra":1,"reportId":77,"includeFields":[" Отдел ",""," "],)"
      R"("personnelFilter":[{"fieldName":" ","value":"x"},{"fieldName":" dept ","value":" "}],)"
      R"("personIds":[9,3,9]} trailing)");
  ASSERT_EQ(made.code, 201) << made.body;
  EXPECT_EQ(made.json["name"], "Смена");
  EXPECT_EQ(made.json["kind"], "presence");
  EXPECT_EQ(made.json["zone"], "Office");
  EXPECT_EQ(made.json["periodKind"], "yesterday");
  EXPECT_EQ(made.json["delimiter"], ";");
  EXPECT_EQ(made.json["customFromMs"], 0);
  EXPECT_EQ(made.json["includeFields"], Json::parse(R"(["Отдел"])"));
  EXPECT_EQ(made.json["personnelFilter"], Json::parse(R"([{"fieldName":"dept","value":""}])"));
  // The definition keeps the order and the repeated 9. Sorting happens in a build, where 12, 5 is
  // recorded as 5, 12.
  EXPECT_EQ(made.json["personIds"], Json::parse("[9,3,9]"));
  EXPECT_NE(made.json["reportId"], 77);
  EXPECT_FALSE(made.json.contains("lastBuild"));
  EXPECT_TRUE(text::ParseRFC3339(made.json.value("createdAt", "")).ok()) << made.body;
  EXPECT_TRUE(made.json.contains("updatedAt"));
}

TEST_F(ReportsTest, ListReadReplaceDeleteAndRoutes) {
  const int64_t gamma = Create({{"name", "gamma"}, {"zone", "Z"}});
  // Set to today so that the PUT below, which leaves periodKind out, has something to reset.
  const int64_t alpha = Create({{"name", "alpha"}, {"zone", "Z"}, {"periodKind", "today"}});
  const int64_t beta = Create({{"name", "Beta"}, {"zone", "Z"}});
  const int64_t alpha2 = Create({{"name", "alpha"}, {"zone", "Y"}});
  std::vector<int64_t> order;
  const Json list = Do("GET", kBase).json;
  for (const Json& it : list["items"]) order.push_back(it["reportId"].get<int64_t>());
  // Names sort without regard to case, so Beta stands between alpha and gamma; in byte order its
  // capital would come first. The two reports named alpha follow in order of creation.
  EXPECT_EQ(order, (std::vector<int64_t>{alpha, alpha2, beta, gamma}));

  const std::string one = std::string(kBase) + "/" + std::to_string(alpha);
  EXPECT_EQ(Do("GET", one + "/").json["name"], "alpha");
  // PUT replaces the whole definition: what is left out takes the empty-field value.
  Reply put = Do("PUT", one, R"({"name":"alpha2","zone":"Office","unknown":true})", "7");
  ASSERT_EQ(put.code, 200) << put.body;
  EXPECT_EQ(put.json["periodKind"], "yesterday");
  // A refused PUT must change nothing: the deletion further down still names alpha2, and a single
  // update is journaled.
  EXPECT_EQ(Do("PUT", one, R"({"name":"x","zone":"Z","delimiter":"|"})").json["error"],
            "delimiter must be ';' or ','");

  struct Route {
    std::string method, path;
    int code;
    std::string error;
  };
  // The table fixes the order of checks. A malformed id is refused before its report is looked
  // for, and the report is looked for before the method is judged: POST on 999 gives 404, on an
  // existing report 405.
  const Route routes[] = {
      {"GET", std::string(kBase) + "/0", 400, "invalid report id"},
      {"GET", std::string(kBase) + "/-1", 400, "invalid report id"},
      {"GET", std::string(kBase) + "/abc/file", 400, "invalid report id"},
      {"POST", std::string(kBase) + "/x1/build", 400, "invalid report id"},
      {"GET", std::string(kBase) + "/999", 404, "report not found"},
      {"POST", std::string(kBase) + "/999", 404, "report not found"},
      {"POST", one, 405, "method not allowed"},
      {"PATCH", kBase, 405, "method not allowed"},
      {"GET", one + "/file", 404, "report has no file"},
      {"DELETE", one + "/file", 404, "report has no file"},
      {"GET", one + "/build", 405, "method not allowed"},
      {"POST", std::string(kBase) + "/999/build", 404, "report not found"},
  };
  for (const Route& r : routes) {
    Reply got = Do(r.method, r.path);
    EXPECT_EQ(got.code, r.code) << r.method << " " << r.path << " " << got.body;
    EXPECT_EQ(got.json.value("error", ""), r.error) << r.method << " " << r.path;
  }
  for (const std::string& deeper : {one + "/other", one + "/file/x"}) {
    Reply got = Do("GET", deeper);
    EXPECT_EQ(got.code, 404) << deeper;
    EXPECT_EQ(got.body, "404 page not found\n") << deeper;
  }

  Reply del = Do("DELETE", one, "", "7");
  EXPECT_EQ(del.code, 200);
  EXPECT_EQ(del.json, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(Do("GET", one).code, 404);

  // Audits: operator or service reference, the report reference, the changed fields.
  auto created = Audits("journal.report.created");
  ASSERT_EQ(created.size(), 4u);
  EXPECT_EQ(created[0]["summary"], "Создан отчёт журнала: gamma");
  EXPECT_EQ(created[0]["refs"],
            "service:svc_back:svc_back,journal_report:" + std::to_string(gamma) + ":gamma");
  EXPECT_EQ(created[0]["context"],
            Json::parse("{\"kind\":\"presence\",\"reportId\":" + std::to_string(gamma) + "}"));
  auto updated = Audits("journal.report.updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["summary"], "Изменён отчёт журнала: alpha2");
  EXPECT_EQ(updated[0]["refs"],
            "operator:7:op7,journal_report:" + std::to_string(alpha) + ":alpha2");
  std::set<std::string> fields;
  // From alpha, Z and today to alpha2, Office and yesterday: three fields differ, and the
  // unchanged ones must not be listed.
  for (const Json& c : updated[0]["changes"]) fields.insert(c["field"].get<std::string>());
  EXPECT_EQ(fields, (std::set<std::string>{"name", "periodKind", "zone"}));
  auto deleted = Audits("journal.report.deleted");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["summary"], "Удалён отчёт журнала: alpha2");
  EXPECT_EQ(deleted[0]["changes"], Json::array());

  // With an empty base directory even reading the definitions is answered 503, though they lie in
  // the journal store and not on disk.
  auto unconfigured = Make(perm_, "");
  EXPECT_EQ(Do("GET", kBase, "", "", unconfigured.get()).code, 503);
  EXPECT_EQ(Do("GET", one, "", "", unconfigured.get()).json["error"], "reports are not configured");
  // Before the id and the method.
  for (const std::string& path : {std::string(kBase) + "/abc", one + "/build", one + "/x"})
    EXPECT_EQ(Do("PATCH", path, "", "", unconfigured.get()).code, 503) << path;
}

TEST_F(ReportsTest, BuildWritesTheCsvRecordsAndReplacesTheFile) {
  SeedDay();
  // DEPT in capitals shows that the header repeats the definition's spelling while the values are
  // found under dept and Dept.
  const int64_t id =
      Create({{"name", "Офис"}, {"zone", "Office"}, {"includeFields", {"Отдел", "DEPT"}}});
  const std::string one = std::string(kBase) + "/" + std::to_string(id);
  Reply b = Do("POST", one + "/build", "", "3");
  ASSERT_EQ(b.code, 200) << b.body;
  EXPECT_EQ(b.json["empty"], false);
  // The name holds the id and the local build time to the second, so two builds within one second
  // share a name.
  const std::string name = "report-" + std::to_string(id) + "-20261216-100000.csv";
  EXPECT_EQ(b.json["build"]["fileName"], name);
  EXPECT_EQ(b.json["build"]["rowCount"], 6);
  // No person was named in the definition or the request: the build answer says null, while the
  // saved lastBuild has an empty list.
  EXPECT_EQ(b.json["build"]["personIds"], nullptr);
  EXPECT_EQ(b.json["build"]["periodKind"], "yesterday");
  // Periods start at local midnight: the 15th begins at 23:00 UTC on the 14th.
  EXPECT_EQ(b.json["build"]["fromMs"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                           Local(2026, 12, 15).time_since_epoch())
                                           .count());
  EXPECT_EQ(b.json["build"]["builtAt"], "2026-12-16T09:00:00Z");
  EXPECT_EQ(b.json["report"]["lastBuild"]["fileName"], name);
  EXPECT_EQ(b.json["report"]["lastBuild"]["personIds"], Json::array());

  // The bytes in front are the UTF-8 byte order mark and count in the file size. The rows follow
  // the labels in the journal, not the names printed: 9 and 42 have none and come first, then
  // =cmd, Иванов, Петров, Сидоров. A field that holds the delimiter is quoted, so Склад;Север has
  // quotes and Петров, П. has none.
  const std::string want =
      "\xEF\xBB\xBF"
      "Дата;Персона;Первый вход;Последний выход;Время в зоне;Недостоверно;Отдел;DEPT\n"
      "15.12.2026;Ким;06:00;;0:00;1;;\n"
      "15.12.2026;Персона 42;10:00;10:00;0:00;;;\n"
      "15.12.2026;'=cmd;23:30;01:10;1:40;;;\n"
      "15.12.2026;Иванов Иван;08:00;17:30;8:30;;ИТ;IT\n"
      "15.12.2026;Петров, П.;09:00;10:00;25:00;;\"Склад;Север\";it\n"
      "15.12.2026;Сидоров;13:00;14:00;1:00;;;Ops\n";
  const std::string path = reports_->reports_dir() + "/" + name;
  EXPECT_EQ(ReadFile(path), want);
  EXPECT_EQ(b.json["build"]["fileSizeBytes"], int64_t(want.size()));

  Reply file = Do("GET", one + "/file");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.body, want);
  EXPECT_EQ(file.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(file.headers.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(file.headers.Get("Content-Length"), std::to_string(want.size()));

  auto built = Audits("journal.report.built");
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["summary"], "Построен отчёт журнала: Офис (строк: 6)");
  EXPECT_EQ(built[0]["refs"], "operator:3:op3,journal_report:" + std::to_string(id) + ":Офис");
  EXPECT_EQ(built[0]["context"]["file"], name);
  EXPECT_EQ(built[0]["context"]["personIds"], nullptr);

  // A rebuild within the same second keeps the file it has just written.
  ASSERT_EQ(Do("POST", one + "/build").code, 200);
  EXPECT_EQ(ReadFile(path), want);

  // A later build with overrides writes a new file and removes the previous one.
  now_ += std::chrono::minutes(1);
  // A blank zone counts as not given, so the saved Office stays, while personIds narrows this one
  // build to person 5.
  Reply only5 = Do("POST", one + "/build", R"({"personIds":[5],"zone":"  "})");
  ASSERT_EQ(only5.code, 200) << only5.body;
  EXPECT_EQ(only5.json["build"]["rowCount"], 1);
  EXPECT_EQ(only5.json["build"]["personIds"], Json::parse("[5]"));
  EXPECT_EQ(only5.json["report"]["lastBuild"]["personIds"], Json::parse("[5]"));
  EXPECT_FALSE(fs::exists(path));
  const std::string path2 =
      reports_->reports_dir() + "/report-" + std::to_string(id) + "-20261216-100100.csv";
  EXPECT_TRUE(fs::exists(path2));

  // Nothing in the period: empty, and the file and record stay.
  Reply empty = Do("POST", one + "/build", R"({"periodKind":"lastMonth"})");
  ASSERT_EQ(empty.code, 200) << empty.body;
  // Compared as text to pin the exact members: an empty build answers without a build or report
  // member.
  EXPECT_EQ(json::Write(empty.json),
            "{\"empty\":true,\"fromMs\":" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Local(2026, 11, 1).time_since_epoch())
                                   .count()) +
                ",\"periodKind\":\"lastMonth\",\"rowCount\":0,\"toMs\":" +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Local(2026, 12, 1).time_since_epoch())
                                   .count()) +
                ",\"zone\":\"Office\"}");
  EXPECT_TRUE(fs::exists(path2));
  EXPECT_EQ(Do("GET", one).json["lastBuild"]["rowCount"], 1);

  struct Bad {
    std::string body;
    int code;
    std::string error;
  };
  const Bad bad[] = {
      {R"({"periodKind":"custom"})", 400, "invalid custom period"},
      {R"({"periodKind":"Today"})", 400, "unsupported periodKind \"Today\""},
      {"[", 400, "invalid json: "},
      {R"({"personIds":"5"})", 400, "invalid json: "},
  };
  for (const Bad& c : bad) {
    Reply r = Do("POST", one + "/build", c.body);
    EXPECT_EQ(r.code, c.code) << c.body << " " << r.body;
    EXPECT_EQ(r.json.value("error", "").rfind(c.error, 0), 0u) << c.body << " " << r.body;
  }

  // The file gone from disk; then the file record cleared.
  fs::remove(path2);
  // The record outlives the file here, so the error differs from "report has no file". Deleting
  // still succeeds and clears the record.
  EXPECT_EQ(Do("GET", one + "/file").json["error"], "report file is missing");
  EXPECT_EQ(Do("DELETE", one + "/file").json, Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(Do("GET", one).json.contains("lastBuild"));
}

// The reports directory is made 0750 (with its missing parents) when the build needs it; one that
// exists keeps its bits, however tight.
TEST_F(ReportsTest, BuildMakesTheReportsDirectoryPrivateAndNeverLoosensIt) {
  // Rows are needed: a build that finds nothing in its period writes no file.
  SeedDay();
  struct Case {
    const char* name;
    int existing;  // bits of an existing reports directory; -1: missing, -2: its parent missing too
    int want;
  };
  const Case cases[] = {
      {"missing", -1, 0750},   {"parent missing", -2, 0750},      {"tight", 0700, 0700},
      {"private", 0750, 0750}, {"operator's choice", 0755, 0755},
  };
  // Under umask 022 a plain mkdir would give 0755, so finding 0750 shows that the build sets the
  // mode itself.
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index of the case gives it a base of its own, data-0 to data-4. For the missing parent
    // the base is data-1/sub, which is not made here, so the build has to create the directories
    // above reports too.
    const std::string base =
        dir_ + "/data-" + std::to_string(&c - cases) + (c.existing == -2 ? "/sub" : "");
    if (c.existing != -2) {
      ASSERT_TRUE(fs::create_directories(base));
    }
    if (c.existing >= 0) {
      ASSERT_TRUE(fs::create_directory(base + "/reports"));
      ASSERT_EQ(::chmod((base + "/reports").c_str(), mode_t(c.existing)), 0);
    }
    auto reports = Make(perm_, base);
    // Saved through the fixture's reports_ and built through the local instance; both use the same
    // journal store.
    const int64_t id = Create({{"name", std::string("Офис ") + c.name}, {"zone", "Office"}});
    Reply b =
        Do("POST", std::string(kBase) + "/" + std::to_string(id) + "/build", "", "", reports.get());
    ASSERT_EQ(b.code, 200) << b.body;
    EXPECT_EQ(reports->reports_dir(), base + "/reports");
    struct stat st {};
    ASSERT_EQ(::stat(reports->reports_dir().c_str(), &st), 0);
    // 07777 takes in the set-id and sticky bits besides the permissions. The 0755 case must stay
    // 0755: an existing directory is not tightened either.
    EXPECT_EQ(st.st_mode & 07777, mode_t(c.want));
    if (c.existing == -2) {
      ASSERT_EQ(::stat(base.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode_t(0750));
    }
    EXPECT_TRUE(
        fs::exists(reports->reports_dir() + "/" + b.json["build"]["fileName"].get<std::string>()));
  }
  ::umask(old_mask);
}

TEST_F(ReportsTest, DelimiterFilterAndServerFaults) {
  SeedDay();
  const int64_t comma =
      Create({{"name", "c"}, {"zone", "office"}, {"delimiter", ","}, {"personIds", {12, 5}}});
  Reply b = Do("POST", std::string(kBase) + "/" + std::to_string(comma) + "/build");
  ASSERT_EQ(b.code, 200) << b.body;
  EXPECT_EQ(b.json["build"]["personIds"], Json::parse("[5,12]"));
  // With a comma as the delimiter it is Петров, П. that needs quotes. The blank last field is the
  // mark for unreliable times.
  EXPECT_EQ(
      ReadFile(reports_->reports_dir() + "/" + b.json["build"]["fileName"].get<std::string>()),
      "\xEF\xBB\xBF"
      "Дата,Персона,Первый вход,Последний выход,Время в зоне,Недостоверно\n"
      "15.12.2026,Иванов Иван,08:00,17:30,8:30,\n"
      "15.12.2026,\"Петров, П.\",09:00,10:00,25:00,\n");

  // The personnel filter matches field names and values without regard to ASCII case; every entry
  // must match.
  const int64_t filtered =
      Create({{"name", "f"},
              {"zone", "Office"},
              {"personnelFilter", {{{"fieldName", "DEPT"}, {"value", "it"}}}}});
  Reply f = Do("POST", std::string(kBase) + "/" + std::to_string(filtered) + "/build");
  ASSERT_EQ(f.code, 200) << f.body;
  // Person 5 has dept IT and 12 has Dept it; 13 has Ops, and 7, 9 and 42 have no such field.
  EXPECT_EQ(f.json["build"]["rowCount"], 2);
  // One person's dept cannot be both it and ops, so no row is left and the build is empty.
  const int64_t none = Create(
      {{"name", "n"},
       {"zone", "Office"},
       {"personnelFilter",
        {{{"fieldName", "dept"}, {"value", "it"}}, {{"fieldName", "dept"}, {"value", "ops"}}}}});
  EXPECT_EQ(Do("POST", std::string(kBase) + "/" + std::to_string(none) + "/build").json["empty"],
            true);

  // Without the permissions store the filter cannot be decided, and the build is refused rather
  // than run unfiltered.
  auto no_perm = Make(nullptr, dir_);
  Reply np = Do("POST", std::string(kBase) + "/" + std::to_string(filtered) + "/build", "", "",
                no_perm.get());
  EXPECT_EQ(np.code, 400);
  EXPECT_EQ(np.json["error"], "personnel filter requires the permissions database");
  // Without a permissions store the journal labels stay.
  Reply labels = Do("POST", std::string(kBase) + "/" + std::to_string(comma) + "/build", "", "",
                    no_perm.get());
  ASSERT_EQ(labels.code, 200);

  // A reports directory that cannot be made is the server's fault.
  auto broken_base = dir_ + "/broken";
  fs::create_directories(broken_base);
  std::ofstream(broken_base + "/reports") << "not a directory";
  auto broken = Make(perm_, broken_base);
  Reply fault =
      Do("POST", std::string(kBase) + "/" + std::to_string(comma) + "/build", "", "", broken.get());
  EXPECT_EQ(fault.code, 500) << fault.body;
}

// A journal that refuses the report records (a full disk, say): each change stays as committed and
// its answer says the record failed instead of reporting success.
TEST_F(ReportsTest, ChangesWhoseRecordFailsAnswerTheFailure) {
  SeedDay();
  // The trigger stops just the report records: the presence events were stored before it, and the
  // definitions live in another table.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_reports BEFORE INSERT ON journal_events "
                        "WHEN NEW.type_code LIKE 'journal.report.%' BEGIN SELECT RAISE(ABORT, "
                        "'disk is full'); END;")
                  .ok());
  auto failed = [](const Reply& r) {
    return r.code == 500 &&
           r.json.value("error", "").find("change stored, but its journal record failed") == 0;
  };
  Reply created = Do("POST", kBase, R"({"name":"held","zone":"Office"})");
  EXPECT_TRUE(failed(created)) << created.code << " " << created.body;
  // The id is taken from the list, since the creation answered with an error; finding the item
  // also proves that the definition was stored.
  const Json items = Do("GET", kBase).json["items"];
  ASSERT_EQ(items.size(), 1u);
  const std::string one =
      std::string(kBase) + "/" + std::to_string(items[0]["reportId"].get<int64_t>());

  Reply put = Do("PUT", one, R"({"name":"held2","zone":"Office","periodKind":"yesterday"})");
  EXPECT_TRUE(failed(put)) << put.code << " " << put.body;
  EXPECT_EQ(Do("GET", one).json["name"], "held2");

  Reply built = Do("POST", one + "/build");
  EXPECT_TRUE(failed(built)) << built.code << " " << built.body;
  EXPECT_TRUE(Do("GET", one).json.contains("lastBuild"));

  Reply del = Do("DELETE", one);
  EXPECT_TRUE(failed(del)) << del.code << " " << del.body;
  EXPECT_EQ(Do("GET", one).code, 404);
}

TEST_F(ReportsTest, PeriodsFollowTheLocalCalendar) {
  struct Case {
    std::string kind;
    TimePoint now;
    TimePoint from, to;
  };
  // from is the first local midnight of the period and to the first one after it. Weeks begin on
  // Monday, so Sunday the 20th belongs to the week from the 14th to the 21st. Half an hour into
  // New Year's Day, yesterday lies in the old year.
  const Case cases[] = {
      {"today", Local(2026, 12, 16, 10), Local(2026, 12, 16), Local(2026, 12, 17)},
      {"yesterday", Local(2026, 1, 1, 0, 30), Local(2025, 12, 31), Local(2026, 1, 1)},
      {"thisWeek", Local(2026, 12, 20, 12), Local(2026, 12, 14), Local(2026, 12, 21)},  // a Sunday
      {"thisWeek", Local(2026, 12, 14, 0, 0), Local(2026, 12, 14),
       Local(2026, 12, 21)},  // a Monday
      {"lastWeek", Local(2026, 12, 20, 12), Local(2026, 12, 7), Local(2026, 12, 14)},
      {"thisMonth", Local(2026, 12, 31, 23), Local(2026, 12, 1), Local(2027, 1, 1)},
      {"lastMonth", Local(2026, 1, 10), Local(2025, 12, 1), Local(2026, 1, 1)},
      {"today", Local(2026, 3, 29, 12), Local(2026, 3, 29), Local(2026, 3, 30)},  // 23 hours long
  };
  for (const Case& c : cases) {
    auto p = ResolveReportPeriod(c.kind, 0, 0, c.now);
    ASSERT_TRUE(p.ok()) << c.kind;
    EXPECT_EQ(p->first, c.from) << c.kind << " " << text::FormatRFC3339(c.now);
    EXPECT_EQ(p->second, c.to) << c.kind << " " << text::FormatRFC3339(c.now);
  }
  // Clocks go forward that night, so adding 24 hours to the start would end the day at 01:00 on
  // the 30th.
  auto dst = ResolveReportPeriod("today", 0, 0, Local(2026, 3, 29, 12));
  EXPECT_EQ(dst->second - dst->first, std::chrono::hours(23));
  EXPECT_EQ(ResolveReportPeriod("custom", 5, 5, now_).status().message(), "invalid custom period");
  // A start of 0 is refused although 5 is greater than it.
  EXPECT_EQ(ResolveReportPeriod("custom", 0, 5, now_).status().message(), "invalid custom period");
  EXPECT_EQ(ResolveReportPeriod("weekly", 0, 0, now_).status().message(),
            "unsupported periodKind \"weekly\"");
  // Custom bounds are milliseconds since the epoch, taken as they are with no rounding to days.
  auto custom = ResolveReportPeriod("custom", 1000, 2000, now_);
  EXPECT_EQ(custom->first.time_since_epoch(), std::chrono::milliseconds(1000));

  EXPECT_FALSE(ParsePresenceTime(" ").has_value());
  EXPECT_FALSE(ParsePresenceTime("15.12.2026").has_value());
  // A time without an offset is UTC, the rule that puts person 13's entry at 13:00 local.
  EXPECT_EQ(ParsePresenceTime("2026-12-15 12:00:00"), ParsePresenceTime("2026-12-15T12:00:00Z"));
}

}  // namespace
}  // namespace acs::journalapi::reports
