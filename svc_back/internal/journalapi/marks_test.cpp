// Event marks: adding, removing and their records.
#include "svc_back/internal/journalapi/test_fixture.h"

namespace acs::journalapi::testing {
namespace {

// The steps share one database and build on each other: the tags added first feed the listing, the
// filter and the final count of records, so an extra successful add changes the later
// expectations.
TEST_F(QueryTest, Marks) {
  std::string base = "/api/v1/journal/events/" + std::to_string(id_person_) + "/marks/";
  // The encoded spaces around the tag are trimmed before storing, which is why the plain
  // "incident-1" below counts as a repeat.
  Reply add = Do("PUT", base + "%20incident-1%20", "", "5");
  ASSERT_EQ(add.code, 200) << add.body;
  EXPECT_EQ(add.json["tag"], "incident-1");
  EXPECT_EQ(add.json["added"], true);
  EXPECT_EQ(Do("PUT", base + "incident-1", "", "5").json["added"], false);
  EXPECT_EQ(Do("PUT", "/api/v1/journal/events/" + std::to_string(id_denied_) + "/marks/Alpha").code,
            200);
  EXPECT_EQ(Do("PUT", base + "beta").code, 200);
  // The event exists and the tag is valid, so the request gets as far as the method check.
  EXPECT_EQ(Do("GET", base + "beta").code, 405);
  EXPECT_EQ(Do("PUT", base + "x?archive=s").code, 400);
  EXPECT_EQ(Do("PUT", "/api/v1/journal/events/999/marks/x").json["error"], "event not found");
  // Each letter is two bytes in UTF-8: 64 of them are 128 bytes yet within the limit, and one more
  // letter exceeds it.
  std::string cyr64, cyr65;
  for (int i = 0; i < 64; ++i) cyr64 += "ж";
  cyr65 = cyr64 + "ж";
  EXPECT_EQ(Do("PUT", base + cyr64).code, 200);
  EXPECT_EQ(Do("PUT", base + cyr65).json["error"], "invalid mark tag");
  // Two encoded spaces trim to an empty tag of 0 runes, below the minimum of 1.
  EXPECT_EQ(Do("PUT", base + "%20%20").json["error"], "invalid mark tag");

  Reply tags = Do("GET", "/api/v1/journal/marks");
  ASSERT_EQ(tags.code, 200);
  std::vector<std::string> names;
  for (const auto& t : tags.json["items"]) names.push_back(t["tag"]);
  // "incident-1" is listed once despite two PUTs, and the Cyrillic tag sorts last because its
  // bytes are above ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "incident-1", cyr64}));

  Reply marked = Do("GET", "/api/v1/journal/events?mark=incident-1&mark=Alpha");
  // Repeated mark parameters widen the filter: each of these events carries just one of the two
  // tags, and both are returned.
  EXPECT_EQ(Ids(marked), (std::vector<int64_t>{id_person_, id_denied_}));
  Reply one = Do("GET", "/api/v1/journal/events/" + std::to_string(id_person_));
  ASSERT_TRUE(one.json.contains("marks"));
  // Index 1 fits order by tag, after "beta"; in order of insertion "incident-1" would be at 0.
  EXPECT_EQ(one.json["marks"][1]["tag"], "incident-1");
  EXPECT_EQ(one.json["marks"][1]["createdBy"], "op5");
  EXPECT_FALSE(one.json["marks"][1]["createdAt"].get<std::string>().empty());

  Reply del = Do("DELETE", base + "incident-1", "", "5");
  EXPECT_EQ(del.json["removed"], true);
  EXPECT_EQ(Do("DELETE", base + "incident-1").json["removed"], false);
  Reply audits = Do(
      "GET", "/api/v1/journal/events?typeCode=journal.mark.added,journal.mark.removed&limit=500");
  // The adds are incident-1, Alpha, beta and the 64-letter tag; the repeated PUT, the repeated
  // DELETE and the refused requests leave no record.
  EXPECT_EQ(audits.json["totalCount"], 5);  // 4 adds, 1 remove
  // The removal was journaled last and is expected first, so the list runs from newest to oldest.
  const Json& removed = audits.json["items"][0];
  EXPECT_EQ(removed["summary"],
            "Снята метка «incident-1» с события журнала №" + std::to_string(id_person_));
  EXPECT_EQ(removed["refs"].size(), 2u);
  ExpectChainLinks();
}

// A journal that refuses appends (a full disk, say): the mark is stored, and the answer says its
// record failed instead of reporting success.
TEST_F(QueryTest, MarksWhoseRecordFailsAnswerTheFailure) {
  // The trigger matches only the mark records, so writes to journal_event_marks still succeed and
  // just the append after them fails.
  ASSERT_TRUE(store_
                  ->Exec("CREATE TRIGGER refuse_marks BEFORE INSERT ON journal_events "
                         "WHEN NEW.type_code LIKE 'journal.mark.%' BEGIN SELECT RAISE(ABORT, 'disk "
                         "is full'); END;")
                  .ok());
  const std::string mark = "/api/v1/journal/events/" + std::to_string(id_person_) + "/marks/held";
  // PUT must come first: DELETE needs the stored row, as removing nothing would skip the record
  // and answer 200.
  for (const char* method : {"PUT", "DELETE"}) {
    Reply r = Do(method, mark, "", "5");
    EXPECT_EQ(r.code, 500) << method << " " << r.body;
    EXPECT_NE(r.json.value("error", "").find("change stored, but its journal record failed"),
              std::string::npos)
        << r.body;
    // The table shows the change took effect despite the 500: one row after PUT, none after
    // DELETE.
    auto row = store_->QueryRow("SELECT COUNT(*) FROM journal_event_marks WHERE tag = 'held'");
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->Int(0), std::string(method) == "PUT" ? 1 : 0) << method;
  }
  ExpectChainLinks();
}

}  // namespace
}  // namespace acs::journalapi::testing
