// CSV export: round trip, errors, the row limit and clients that go away.
#include "svc_back/internal/journalapi/test_fixture.h"

namespace acs::journalapi::testing {
namespace {

// A small RFC 4180 reader, to check that the export parses back.
std::vector<std::vector<std::string>> ParseCsv(const std::string& s, char sep) {
  // Rows are collected only at a line feed, so text after the last one is not returned. The row
  // counts checked below therefore also show that the export ends its last row with a line break.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // in_quotes is true between the opening and closing quote. quoted stays true until the cell
  // ends, so a cell can open its quotes only once.
  bool quoted = false, in_quotes = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_quotes) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character, and the extra step skips
        // its second half. The cell "a""b" reads as a"b.
        if (i + 1 < s.size() && s[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        // Separators and line feeds inside quotes are plain text here, which is what lets the
        // multi-line summary below come back as one cell.
        cell.push_back(c);
      }
    } else if (c == '"' && cell.empty() && !quoted) {
      // A quote opens a quoted cell only as its first character; anywhere else outside quotes it
      // is kept as text.
      in_quotes = quoted = true;
    } else if (c == sep) {
      row.push_back(cell);
      cell.clear();
      quoted = false;
    } else if (c == '\n') {
      row.push_back(cell);
      rows.push_back(row);
      row.clear();
      cell.clear();
      quoted = false;
    } else {
      cell.push_back(c);
    }
  }
  return rows;
}

// Every value of this event is chosen to strain one rule of the export: a formula, quotes, a comma
// and a line break in the summary, an actor and a reference without a usable label, and context
// values of different JSON kinds.
TEST_F(QueryTest, CsvExportRoundTrip) {
  EventInput tricky = Simple("person.updated", 5000, "=SUM(A1);\"quoted\", line\nbreak");
  tricky.actor = {"operator", "3", ""};
  // The first label starts with a character that spreadsheets read as a formula. The second is
  // blank, so the cell must fall back to the id 12.
  tricky.refs = {{"person", "person", "11", "@evil"}, {"person", "person", "12", " "}};
  tricky.context = Json{{"side", "out"}, {"obj", {{"b", 1}, {"a", "<"}}}, {"n", -5}, {"empty", ""}};
  int64_t tid = Append(tricky);

  // The blank and the repeated participant must fall away, leaving one "person" column. With the 7
  // fixed columns and the 5 context fields that makes 13, the count checked again in the journal
  // record.
  Reply r = Do(
      "POST", "/api/v1/journal/events/export",
      R"({"participants":["person"," ","person"],"contextFields":["side","obj","n","empty","missing"],)"
      R"("category":["audit","access"]})",
      "5");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Disposition").rfind("attachment; filename=\"journal-export-", 0),
            0u);
  // The file opens with the three-byte UTF-8 mark. It has to be cut off before parsing, or it
  // would become part of the first header cell.
  ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
  auto rows = ParseCsv(r.body.substr(3), ';');
  ASSERT_EQ(rows.size(), 5u);  // header + 4 events (tricky, tamper, person, denied)
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"Дата/время", "Тип", "Категория", "Важность", "Результат",
                                      "Актор", "Сводка", "Персона", "Сторона объекта доступа",
                                      "obj", "n", "empty", "missing"}));
  const auto& t = rows[1];
  // 5000 ms after the epoch, shown as local text with no zone offset.
  EXPECT_EQ(t[0], "01.01.1970 00:00:05");
  EXPECT_EQ(t[1], "Изменена персона");
  EXPECT_EQ(t[2], "Аудит");
  EXPECT_EQ(t[3], "Внимание");
  EXPECT_EQ(t[4], "Успешно");
  EXPECT_EQ(t[5], "operator:3");
  EXPECT_EQ(t[6], "'=SUM(A1);\"quoted\", line\nbreak");  // formula neutralised
  // Both person references share one cell, joined by "; ". Since ";" is also the delimiter here,
  // the cell parses back whole only because it is quoted.
  EXPECT_EQ(t[7], "'@evil; 12");
  EXPECT_EQ(t[8], "Выход");
  // The object is written as compact JSON with sorted keys and "<" escaped, although the input
  // named "b" first.
  EXPECT_EQ(t[9], "{\"a\":\"\\u003c\",\"b\":1}");
  // A negative number also starts with a formula character, so -5 gets the apostrophe too.
  EXPECT_EQ(t[10], "'-5");
  // An empty string that is present is written as two quote characters, which tells it apart from
  // the missing field in the next cell.
  EXPECT_EQ(t[11], "\"\"");
  EXPECT_EQ(t[12], "");
  EXPECT_EQ(rows[4][1], "Доступ запрещён");
  EXPECT_EQ(rows[4][4], "Запрещено");

  // Raw mode with ",".
  Reply raw = Do("POST", "/api/v1/journal/events/export",
                 R"({"valuesMode":"raw","delimiter":",","typeCode":["access.denied"]})");
  // Raw mode begins with the same three-byte mark, so it is cut off here as well.
  auto raw_rows = ParseCsv(raw.body.substr(3), ',');
  ASSERT_EQ(raw_rows.size(), 2u);
  EXPECT_EQ(raw_rows[1][1], "access.denied");
  EXPECT_EQ(raw_rows[1][4], "denied");
  EXPECT_EQ(raw_rows[1][6], "Доступ запрещён 50%_off");

  // The export journals itself.
  Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created");
  // Both exports above were journaled. The list is newest first, so the first export is item 1 and
  // the raw one item 0.
  ASSERT_EQ(ev.json["items"].size(), 2u);
  const Json& first = ev.json["items"][1];
  EXPECT_EQ(first["summary"], "Выполнен экспорт событий журнала (строк: 4)");
  EXPECT_EQ(first["context"]["columns"], 13);
  EXPECT_EQ(first["context"]["participants"], Json::array({"person"}));
  EXPECT_EQ(first["context"]["filter"], "category=audit,access");
  // The first request passed "5" to Do and is recorded with an operator reference; the raw one
  // passed nothing and is recorded against svc_back.
  EXPECT_EQ(first["refs"][0]["type"], "operator");
  EXPECT_EQ(ev.json["items"][0]["refs"][0]["id"], "svc_back");
  (void)tid;
}

TEST_F(QueryTest, CsvExportErrors) {
  struct Case {
    std::string body, error;
  };
  std::string many = "[";
  // Builds 65 distinct names, f0 to f64, one above the limit of 64. Being distinct, they cannot be
  // reduced by dropping duplicates.
  for (int i = 0; i < 65; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]";
  const Case cases[] = {
      {"", "invalid json: EOF"},
      {R"({"delimiter":"|"})", "delimiter must be ';' or ','"},
      {R"({"delimiter":";;"})", "delimiter must be ';' or ','"},
      {R"({"valuesMode":"Raw"})", "valuesMode must be \"localized\" or \"raw\""},
      {R"({"contextFields":)" + many + "}",
       "too many columns (max 64 participants and 64 context fields)"},
      {R"({"category":["nope"]})", "invalid category \"nope\""},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/api/v1/journal/events/export", c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    EXPECT_EQ(r.json["error"], c.error) << c.body;
  }
  EXPECT_EQ(Do("GET", "/api/v1/journal/events/export").code, 405);
  // A refused request must leave no export record, so the count stays at zero after all the cases.
  Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created");
  EXPECT_EQ(ev.json["totalCount"], 0);
}

// An answer whose client goes away after `limit` bytes.
class DroppingWriter : public acs::testing::ResponseRecorder {
 public:
  explicit DroppingWriter(size_t limit) : limit_(limit) {}
  bool Write(std::string_view data) override {
    // A chunk that would cross the limit is refused whole, not cut, and written_ stays as it was.
    // With a limit of 0 the first non-empty write already fails.
    if (written_ + data.size() > limit_) return false;
    written_ += data.size();
    return ResponseRecorder::Write(data);
  }

 private:
  size_t limit_;
  size_t written_ = 0;
};

class BulkExportTest : public QueryTest {
 protected:
  // `n` more device.comm_status events at ts 10001..10000+n, written directly (the export does not
  // look at the chain).
  void Bulk(int n) {
    // The recursive query counts i from 1 to n, giving each event the time 10000 + i and the
    // summary "bulk i", so a test can tell from a summary which rows were exported. The first row
    // does not depend on n, so even n = 0 inserts one.
    Status st = store_->Exec(
        "INSERT INTO journal_events (ts_ms, controller_serial, category, domain, type_code, "
        "severity, result, "
        "alarm_relevant, actor_type, actor_id, actor_label, summary, context_json, changes_json, "
        "link_changes_json, "
        "session_id, correlation_id, request_id, source_service, source_kind, source_topic, "
        "row_hash, hash_v) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT 10000 + i, 'CTRL-1', 'tech', 'equipment', 'device.comm_status', 'info', "
        "'observed', 0, '', '', '', "
        "'bulk ' || i, '{}', '[]', '[]', '', '', '', 'svc_behavior', 'mqtt', 't', 'x', 1 FROM n",
        {int64_t(n)});
    // A fatal assertion in a helper leaves only the helper; the calling test carries on and fails
    // on its own counts.
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Json LastExportRecord() {
    // The list is newest first, so a limit of 1 yields the latest export. Without one the result
    // is a null Json, which the callers can test.
    Reply ev = Do("GET", "/api/v1/journal/events?typeCode=journal.export.created&limit=1");
    return ev.json["items"].empty() ? Json() : ev.json["items"][0];
  }
};

TEST_F(BulkExportTest, MoreThanTheRowLimitEndsWithAMarkerRowAndSaysSoInTheJournal) {
  Bulk(50001);  // with the fixture's own device.comm_status event: 50002 matching
  Reply r = Do("POST", "/api/v1/journal/events/export",
               R"({"typeCode":["device.comm_status"],"valuesMode":"raw"})");
  ASSERT_EQ(r.code, 200);
  auto rows = ParseCsv(r.body.substr(3), ';');
  // The header, 50000 events and the marker. Of the 50002 matches, "bulk 1" and the fixture's
  // event are the ones left out, as the last event row is "bulk 2".
  ASSERT_EQ(rows.size(), 1u + 50000u + 1u);
  EXPECT_EQ(rows[1][6], "bulk 50001");  // newest first
  EXPECT_EQ(rows[50000][6], "bulk 2");
  const auto& marker = rows.back();
  // The marker has as many cells as the header, its text in the first and the rest empty, so the
  // table stays rectangular.
  ASSERT_EQ(marker.size(), rows[0].size());
  EXPECT_EQ(marker[0],
            "… выгружены первые 50000 событий из 50002; сузьте фильтр для полной выгрузки …");
  for (size_t i = 1; i < marker.size(); ++i) EXPECT_EQ(marker[i], "");
  Json rec = LastExportRecord();
  EXPECT_EQ(rec["summary"], "Выполнен экспорт событий журнала (строк: 50000 из 50002)");
  EXPECT_EQ(rec["context"]["truncated"], true);
  EXPECT_EQ(rec["context"]["rowCount"], 50000);
  EXPECT_EQ(rec["context"]["totalCount"], 50002);
  EXPECT_FALSE(rec["context"].contains("aborted"));

  // Exactly the limit: every row, no marker, not truncated.
  Reply exact = Do("POST", "/api/v1/journal/events/export",
                   R"({"typeCode":["device.comm_status"],"fromTsMs":10002,"valuesMode":"raw"})");
  // The lower bound is inclusive: 10002 keeps "bulk 2" and cuts "bulk 1" at 10001, leaving 2 to
  // 50001, exactly 50000 events.
  auto exact_rows = ParseCsv(exact.body.substr(3), ';');
  ASSERT_EQ(exact_rows.size(), 1u + 50000u);
  EXPECT_EQ(exact_rows.back()[6], "bulk 2");
  rec = LastExportRecord();
  EXPECT_EQ(rec["summary"], "Выполнен экспорт событий журнала (строк: 50000)");
  EXPECT_FALSE(rec["context"].contains("truncated"));
}

TEST_F(BulkExportTest, AClientThatGoesAwayAbortsTheFileAndTheJournalSaysSo) {
  Bulk(3000);
  DroppingWriter w(64 * 1024);
  http::Request req = acs::testing::NewRequest("POST", "/api/v1/journal/events/export",
                                               R"({"typeCode":["device.comm_status"]})");
  handler_(w, req);
  EXPECT_EQ(w.code(), 200);  // the answer had begun
  EXPECT_LE(w.body().size(), 64u * 1024);
  Json rec = LastExportRecord();
  ASSERT_TRUE(rec.is_object());
  EXPECT_EQ(rec["context"]["aborted"], true);
  // The total counts every match, 3000 bulk events and the fixture's one, while rowCount stays
  // below it because the writer refused data on the way.
  EXPECT_EQ(rec["context"]["totalCount"], 3001);
  EXPECT_LT(rec["context"]["rowCount"].get<int64_t>(), 3001);
  EXPECT_FALSE(rec["context"].contains("truncated"));

  // A client gone before the first byte: nothing written, still journaled as aborted.
  DroppingWriter none(0);
  http::Request again = acs::testing::NewRequest("POST", "/api/v1/journal/events/export", "{}");
  handler_(none, again);
  rec = LastExportRecord();
  EXPECT_EQ(rec["context"]["aborted"], true);
  EXPECT_EQ(rec["context"]["rowCount"], 0);
}

}  // namespace
}  // namespace acs::journalapi::testing
