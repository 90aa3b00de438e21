// The event record's JSON form: the tree (EventToJson) and the stream (WriteEventJson) give the
// same bytes, for an event with every member and for one with only the required ones.
#include "svc_back/internal/journalapi/event_record.h"

#include <gtest/gtest.h>

#include <string>

namespace acs::journalapi {
namespace {

// Every list is filled and every flag is set, so each conditional branch of WriteEvent runs at
// least once.
JournalEvent FullEvent() {
  JournalEvent e;
  e.event_id = 42;
  e.ts_ms = 1700000000123;
  e.controller_serial = "CS-1";
  e.category = "access";
  e.domain = "door";
  e.type_code = "access.granted";
  e.severity = "info";
  e.result = "ok";
  e.alarm_relevant = true;
  e.actor_type = "person";
  e.actor_id = "7";
  e.actor_label = "Иванов \"И.\"";
  e.summary = "Проход разрешён";
  // The second ref has no label, and the second mark below has neither author nor time, so
  // omission inside nested objects is covered as well.
  e.refs = {{"subject", "person", "7", "Иванов"}, {"target", "door", "3", ""}};
  e.changes = {{"name", json::Json("a"), json::Json("b"), "", ""}};
  e.link_changes = {{"groups", "added", {"group", "5", "Ночная смена"}}};
  e.context = json::Json::object();
  e.context["reader"] = 2;
  e.context["list"] = json::Json::array({1, "x", nullptr});
  // Given out of order on purpose: "a" must come out before "z".
  e.display = {{"z", "last"}, {"a", "first"}};
  e.marks = {{"checked", "op1", "2024-01-01T00:00:00Z"}, {"seen", "", ""}};
  e.session_id = "s";
  e.correlation_id = "c";
  e.request_id = "r";
  e.source_service = "tolm-server";
  e.source_kind = "http";
  e.source_topic = "api:/api/v1/doors";
  e.live_only = true;
  e.live_key = "k";
  return e;
}

// The context has to be set to null explicitly, since the default empty object would be written as
// a member.
JournalEvent BareEvent() {
  JournalEvent e;
  e.event_id = 1;
  e.context = nullptr;
  return e;
}

TEST(EventRecord, TreeAndStreamGiveTheSameBytes) {
  struct {
    const char* name;
    JournalEvent event;
  } cases[] = {{"every member", FullEvent()}, {"required members only", BareEvent()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string streamed;
    json::StreamWriter w([&](std::string_view piece) {
      streamed.append(piece);
      return true;
    });
    WriteEventJson(w, c.event);
    // Checked before the comparison, so that a failed stream shows up as such and not as a
    // difference in bytes.
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(json::Write(EventToJson(c.event)), streamed);
  }
  // The members stand in their fixed order, the display map sorted.
  const std::string full = json::Write(EventToJson(FullEvent()));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(full.rfind(R"({"eventId":42,"tsMs":1700000000123,"controllerSerial":"CS-1",)", 0), 0u)
      << full;
  EXPECT_NE(full.find(R"("display":{"a":"first","z":"last"})"), std::string::npos) << full;
  EXPECT_EQ(
      json::Write(EventToJson(BareEvent())),
      R"({"eventId":1,"tsMs":0,"controllerSerial":"","category":"","domain":"","typeCode":"",)"
      R"("severity":"","result":"","summary":""})");
}

}  // namespace
}  // namespace acs::journalapi
